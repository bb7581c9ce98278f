#!/usr/bin/python3
"""Mutation run over the Python package: how many small faults do the tests catch?

Each mutant changes one operator, constant or statement of one module (an
AST rewrite, so a mutant always parses), is copied into a private copy of the
built package, and is tested with that module's Examples and test files. A mutant whose
tests fail is killed; one whose tests pass survived, and either needs a test
or is equivalent to the original. The draw is seeded, so a run can be
repeated after a test is added.

    /usr/bin/python3 tests/mutate.py build/python --count 200 --jobs 8
    /usr/bin/python3 tests/mutate.py build/python --list            # every mutant
    /usr/bin/python3 tests/mutate.py build/python --match "_superposition.py:150:"

It is a developer's tool, not part of the test run: 200 mutants take about
ten minutes on eight workers.
"""

import argparse
import ast
import concurrent.futures
import copy
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "python", "linear_viscoelastic_model")
TESTS = os.path.join(HERE, "..", "python", "tests")

# The test files that exercise each module: its own, and those that reach it
# through another surface (a card through the command line, say).
COVERAGE = {
    "_cli.py": ["test_cli.py", "test_report.py", "test_progress.py"],
    "_commands.py": ["test_cli.py", "test_report.py"],
    "_common.py": ["test_stress.py", "test_model.py", "test_master.py", "test_fit.py"],
    "_conversion.py": ["test_model.py", "test_properties.py"],
    "_fit/__init__.py": ["test_fit.py"],
    "_fit/_engine.py": ["test_fit.py"],
    "_fit/_histories.py": ["test_fit.py"],
    "_fit/_problem.py": ["test_fit.py"],
    "_fit/_noise.py": ["test_fit.py", "test_master.py"],
    "_fit/_results.py": ["test_fit.py", "test_plot.py", "test_report.py"],
    "_fit/_tables.py": ["test_fit.py"],
    "_formats.py": ["test_formats.py", "test_cli.py"],
    "_lab.py": ["test_lab.py", "test_cli.py"],
    "_library.py": ["test_stress.py"],
    "_master.py": ["test_master.py"],
    "_model.py": ["test_model.py", "test_properties.py"],
    "_plot.py": ["test_plot.py"],
    "_progress.py": ["test_progress.py"],
    "_report.py": ["test_report.py"],
    "_series.py": ["test_model.py", "test_cli.py"],
    "_shift.py": ["test_shift.py", "test_master.py"],
    "_stress.py": ["test_stress.py"],
    "_superposition.py": ["test_superposition.py", "test_master.py"],
    "_validation.py": ["test_validation.py", "test_model.py", "test_stress.py"],
}

_SWAPS = {
    ast.Lt: ast.LtE, ast.LtE: ast.Lt, ast.Gt: ast.GtE, ast.GtE: ast.Gt,
    ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.Is: ast.IsNot, ast.IsNot: ast.Is,
    ast.In: ast.NotIn, ast.NotIn: ast.In,
    ast.Add: ast.Sub, ast.Sub: ast.Add, ast.Mult: ast.Div, ast.Div: ast.Mult,
    ast.FloorDiv: ast.Div, ast.Pow: ast.Mult, ast.And: ast.Or, ast.Or: ast.And,
}


def _is_docstring(node, parent):
    return (isinstance(parent, (ast.Module, ast.FunctionDef, ast.ClassDef))
            and parent.body and parent.body[0] is node and isinstance(node, ast.Expr)
            and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str))


def _sites(tree):
    """(path of child indices, what to do, description) for every mutation."""
    sites = []

    def walk(node, path, parent):
        if _is_docstring(node, parent):
            return
        if isinstance(node, (ast.BinOp, ast.AugAssign, ast.BoolOp)) and type(node.op) in _SWAPS:
            sites.append((path, "op", f"{type(node.op).__name__} -> "
                                      f"{_SWAPS[type(node.op)].__name__}", node.lineno))
        if isinstance(node, ast.Compare):
            for k, op in enumerate(node.ops):
                if type(op) in _SWAPS:
                    sites.append((path, ("cmp", k), f"{type(op).__name__} -> "
                                                    f"{_SWAPS[type(op)].__name__}", node.lineno))
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.Not, ast.USub)):
            sites.append((path, "unary", f"drop {type(node.op).__name__}", node.lineno))
        if isinstance(node, ast.Constant) and type(node.value) in (int, float) \
                and not isinstance(parent, ast.JoinedStr):
            sites.append((path, "const", f"{node.value!r} -> {_bumped(node.value)!r}",
                          node.lineno))
        if isinstance(node, ast.Constant) and type(node.value) is bool:
            sites.append((path, "const", f"{node.value} -> {not node.value}", node.lineno))
        if isinstance(node, (ast.Raise, ast.Expr)) and not _is_docstring(node, parent) \
                and not isinstance(getattr(node, "value", None), ast.Constant):
            sites.append((path, "delete", f"delete {type(node).__name__}", node.lineno))
        for name, value in ast.iter_fields(node):
            if isinstance(value, list):
                for k, child in enumerate(value):
                    if isinstance(child, ast.AST):
                        walk(child, path + ((name, k),), node)
            elif isinstance(value, ast.AST):
                walk(value, path + ((name, None),), node)

    walk(tree, (), None)
    return sites


def _bumped(value):
    if type(value) is bool:
        return not value
    if type(value) is int:
        return value + 1
    return value * 2 if value else 1.0


def _apply(tree, site):
    tree = copy.deepcopy(tree)
    path, what, _, _ = site
    node = tree
    parent, slot = None, None
    for name, k in path:
        parent, slot = node, (name, k)
        node = getattr(node, name) if k is None else getattr(node, name)[k]
    if what == "op":
        node.op = _SWAPS[type(node.op)]()
    elif isinstance(what, tuple):
        node.ops[what[1]] = _SWAPS[type(node.ops[what[1]])]()
    elif what == "unary":
        replacement = node.operand
        _replace(parent, slot, replacement)
    elif what == "const":
        node.value = _bumped(node.value)
    elif what == "delete":
        _replace(parent, slot, ast.Pass())
    return ast.fix_missing_locations(tree)


def _replace(parent, slot, new):
    name, k = slot
    if k is None:
        setattr(parent, name, new)
    else:
        getattr(parent, name)[k] = new


def _all_mutants():
    mutants = []
    for module in sorted(COVERAGE):
        with open(os.path.join(SOURCES, module)) as f:
            tree = ast.parse(f.read())
        for site in _sites(tree):
            mutants.append((module, site))
    return mutants


def _run(package, module, site, timeout):
    with open(os.path.join(SOURCES, module)) as f:
        tree = ast.parse(f.read())
    text = ast.unparse(_apply(tree, site))
    with tempfile.TemporaryDirectory() as tmp:
        copy_dir = os.path.join(tmp, "linear_viscoelastic_model")
        shutil.copytree(os.path.join(package, "linear_viscoelastic_model"), copy_dir)
        with open(os.path.join(copy_dir, module), "w") as f:
            f.write(text)
        env = dict(os.environ, PYTHONPATH=tmp, PYTHONDONTWRITEBYTECODE="1")
        # The module's own Examples first (they are part of the test run),
        # then its test files.
        for args, cwd in (([os.path.join(copy_dir, module), "--doctest-modules"], tmp),
                          (COVERAGE[module], TESTS)):
            try:
                done = subprocess.run([sys.executable, "-m", "pytest", "-x", "-q", "-p",
                                       "no:cacheprovider", *args], cwd=cwd, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      timeout=timeout)
            except subprocess.TimeoutExpired:
                return "timeout"
            # 5: no test collected (a module without Examples).
            if done.returncode not in (0, 5):
                return "killed"
    return "survived"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("package", help="the built package's parent directory (build/python)")
    parser.add_argument("--count", type=int, default=200, help="mutants drawn (default 200)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per mutant")
    parser.add_argument("--module", action="append", help="only these modules")
    parser.add_argument("--match", action="append",
                        help="run every mutant whose listing line holds this text, undrawn")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = parser.parse_args()
    mutants = _all_mutants()
    if args.module:
        mutants = [m for m in mutants if m[0] in args.module]
    name = lambda m: f"{m[0]}:{m[1][3]}: {m[1][2]}"  # noqa: E731
    if args.list:
        for m in mutants:
            print(name(m))
        return 0
    if args.match:
        drawn = [m for m in mutants if any(text in name(m) for text in args.match)]
    else:
        drawn = random.Random(args.seed).sample(mutants, min(args.count, len(mutants)))
    package = os.path.abspath(args.package)
    tally = {"killed": 0, "survived": 0, "timeout": 0}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = {pool.submit(_run, package, module, site, args.timeout): (module, site)
                for module, site in drawn}
        for k, run in enumerate(concurrent.futures.as_completed(runs), 1):
            module, site = runs[run]
            outcome = run.result()
            tally[outcome] += 1
            if outcome != "killed":
                print(f"{outcome}: {module}:{site[3]}: {site[2]}", flush=True)
            if k % 20 == 0:
                print(f"[{k}/{len(drawn)}] {tally}", file=sys.stderr, flush=True)
    caught = tally["killed"] + tally["timeout"]
    print(f"{len(drawn)} mutants of {len(mutants)}: {tally['killed']} killed, "
          f"{tally['timeout']} timed out, {tally['survived']} survived; "
          f"{caught / len(drawn):.3f} caught before equivalents are set aside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
