"""The tree's files depend on each other one way: no two C++ units include
each other and no two Python modules import each other, directly or round
a loop. A loop means that neither side can be read, changed or tested
without the other."""

from __future__ import annotations

import ast
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LEFT_OUT = {"build", "dist"}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def tree_files(pattern: str) -> list[Path]:
    found = []
    for path in ROOT.rglob(pattern):
        top = path.relative_to(ROOT).parts[0]
        if top not in LEFT_OUT and not top.startswith("."):
            found.append(path)
    return found


def unit(path: Path) -> Path:
    """A header and its source file are one unit: function.h and
    function.cpp together are what another unit depends on."""
    return path.with_suffix("") if path.suffix in (".h", ".cpp") else path


def cxx_edges() -> dict[Path, set[Path]]:
    edges: dict[Path, set[Path]] = {}
    for path in tree_files("*.h") + tree_files("*.cpp"):
        own = edges.setdefault(unit(path), set())
        for included in INCLUDE.findall(path.read_text()):
            target = (path.parent / included).resolve()
            if target.exists() and unit(target) != unit(path):
                own.add(unit(target))
    return edges


def module_names() -> dict[tuple[str, str], Path]:
    """Each Python file under the dotted names it is imported by: its path
    from the root (src/ left out), and for the script folders also from
    inside the folder, as their scripts import each other."""
    names: dict[tuple[str, str], Path] = {}
    for path in tree_files("*.py") + tree_files("*.pyi"):
        parts = list(path.relative_to(ROOT).with_suffix("").parts)
        if parts[0] == "src":
            parts = parts[1:]
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names.setdefault((".".join(parts), path.suffix), path)
        if parts[0] in ("tests", "tools", "fuzz", "bench") and len(parts) > 1:
            names.setdefault((".".join(parts[1:]), path.suffix), path)
    return names


def imported_names(tree: ast.Module, package: str) -> set[str]:
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                parts = parts[: len(parts) - node.level + 1]
                base = ".".join([*parts, base] if base else parts)
            names.add(base)
            names.update(f"{base}.{alias.name}" for alias in node.names)
    return names


def python_edges() -> dict[Path, set[Path]]:
    names = module_names()

    def file_of(name: str, suffix: str) -> Path | None:
        while name:
            for kind in (suffix, ".py"):
                if (name, kind) in names:
                    return names[name, kind]
            name = name.rpartition(".")[0]
        return None

    edges: dict[Path, set[Path]] = {}
    for (name, suffix), path in names.items():
        if path in edges:
            continue
        package = name if path.stem == "__init__" else name.rpartition(".")[0]
        own = edges.setdefault(path, set())
        for imported in imported_names(ast.parse(path.read_text()), package):
            # A module's own packages are loaded before it whatever it imports.
            if name == imported or name.startswith(imported + "."):
                continue
            target = file_of(imported, suffix)
            if target is not None and target != path:
                own.add(target)
    return edges


def loops(edges: dict[Path, set[Path]]) -> list[list[str]]:
    """The strongly connected parts of more than one node (Tarjan's walk,
    with an explicit stack)."""
    index: dict[Path, int] = {}
    low: dict[Path, int] = {}
    stack: list[Path] = []
    on_stack: set[Path] = set()
    found = []
    for start in edges:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, ())))))
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    part = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        part.append(str(member.relative_to(ROOT)))
                        if member == node:
                            break
                    if len(part) > 1:
                        found.append(sorted(part))
    return found


def test_no_two_cxx_units_include_each_other():
    edges = cxx_edges()
    assert ROOT / "src" / "frame" / "function" in edges
    assert loops(edges) == []


def test_no_two_python_modules_import_each_other():
    edges = python_edges()
    assert ROOT / "src" / "veltrane" / "testing" / "_server.py" in edges
    assert loops(edges) == []


def test_a_loop_is_found():
    a, b, c, d = (ROOT / name for name in "abcd")
    assert loops({a: {b}, b: {c}, c: {a}, d: {a}}) == [["a", "b", "c"]]
