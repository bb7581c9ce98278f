"""The package's layering, read from its sources: the modules' imports form
no cycle (each imports only modules below it), and no module reaches
another's private names, so that each can change inside without the others
breaking."""

import ast
import os
import unittest

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linear_viscoelastic_model")


def modules(root):
    """Dotted module name (relative to the package, '' for the package
    itself) to its parsed source."""
    found = {}
    for folder, _, files in os.walk(root):
        for f in files:
            if f.endswith(".py"):
                path = os.path.join(folder, f)
                dotted = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
                dotted = "" if dotted == "__init__" else dotted.removesuffix(".__init__")
                with open(path, encoding="utf-8") as source:
                    found[dotted] = (ast.parse(source.read()), f == "__init__.py")
    return found


def _absolute(name, is_package, level, module):
    base = name.split(".") if name else []
    if not is_package:
        base = base[:-1]
    base = base[:len(base) - (level - 1)]
    return ".".join(base + ([module] if module else []))


def layering(root):
    """(imports: module -> the package's modules it imports, faults)."""
    found = modules(root)
    imports, faults = {}, []
    for name, (tree, is_package) in found.items():
        targets, aliases = set(), set()
        for node in ast.walk(tree):
            if not (isinstance(node, ast.ImportFrom) and node.level):
                continue
            where = _absolute(name, is_package, node.level, node.module)
            for alias in node.names:
                sub = f"{where}.{alias.name}".lstrip(".")
                if node.module is None or sub in found:  # a module (compiled ones too)
                    targets.add(sub)
                    aliases.add(alias.asname or alias.name)
                else:
                    targets.add(where)
                    if alias.name.startswith("_") and not alias.name.startswith("__"):
                        faults.append(f"{name or '__init__'} imports {alias.name} from {where or 'the package'}")
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                    and node.value.id in aliases and node.attr.startswith("_") \
                    and not node.attr.startswith("__"):
                faults.append(f"{name} reads {node.value.id}.{node.attr}")
        imports[name] = targets - {name}

    state = {}

    def visit(module, path):
        state[module] = "open"
        for target in sorted(imports.get(module, ())):
            if state.get(target) == "open":
                faults.append("import cycle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target, path + [target])
        state[module] = "done"

    for module in sorted(imports):
        if module not in state:
            visit(module, [module])
    return imports, faults


class Layering(unittest.TestCase):
    def test_no_import_cycle_and_no_private_name_across_modules(self):
        imports, faults = layering(SOURCES)
        self.assertIn("_superposition", imports["_master"])  # the reading finds imports at all
        self.assertEqual(faults, [])


if __name__ == "__main__":
    unittest.main()
