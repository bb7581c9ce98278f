"""The type stub (__init__.pyi, behind py.typed) says what the package
has: every public name, and each callable's parameters by name, kind and
order, so that the stub cannot drift from the code."""

import ast
import inspect
import os
import unittest

import linear_viscoelastic_model as lvm

STUB = os.path.join(os.path.dirname(lvm.__file__), "__init__.pyi")
KINDS = {"posonly": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "vararg": inspect.Parameter.VAR_POSITIONAL, "kwonly": inspect.Parameter.KEYWORD_ONLY,
         "kwarg": inspect.Parameter.VAR_KEYWORD}


def stub_parameters(node):
    """(name, kind) of a stub function's parameters, self and cls left out."""
    a = node.args
    out = [(p.arg, KINDS["posonly"]) for p in a.posonlyargs]
    out += [(p.arg, KINDS["args"]) for p in a.args]
    if a.vararg:
        out.append((a.vararg.arg, KINDS["vararg"]))
    out += [(p.arg, KINDS["kwonly"]) for p in a.kwonlyargs]
    if a.kwarg:
        out.append((a.kwarg.arg, KINDS["kwarg"]))
    return [p for p in out if p[0] not in ("self", "cls")]


def real_parameters(obj):
    return [(p.name, p.kind) for p in inspect.signature(obj).parameters.values()
            if p.name not in ("self", "cls")]


class Stub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(STUB) as f:
            cls.tree = ast.parse(f.read())
        cls.top = {}
        for node in cls.tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                cls.top[node.name] = node
            elif isinstance(node, ast.AnnAssign):
                cls.top[node.target.id] = node

    def test_every_public_name_is_in_the_stub(self):
        self.assertEqual(sorted(set(lvm.__all__) - set(self.top)), [])

    def test_the_stub_signatures_are_the_code_signatures(self):
        for name in lvm.__all__:
            node, obj = self.top[name], getattr(lvm, name)
            if isinstance(node, ast.FunctionDef):
                with self.subTest(name):
                    self.assertEqual(stub_parameters(node), real_parameters(obj))
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if not isinstance(item, ast.FunctionDef) or item.name.startswith("__") and \
                            item.name != "__init__":
                        continue
                    decorators = {getattr(d, "id", None) for d in item.decorator_list}
                    if "property" in decorators:
                        with self.subTest(f"{name}.{item.name}"):
                            self.assertIsInstance(inspect.getattr_static(obj, item.name), property)
                        continue
                    with self.subTest(f"{name}.{item.name}"):
                        self.assertEqual(stub_parameters(item), real_parameters(getattr(obj, item.name)))


if __name__ == "__main__":
    unittest.main()
