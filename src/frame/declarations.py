"""Makes the declaration tables of a compiled module from its stub.

The stub of a module (``src/veltrane/_client.pyi``...) is where the texts of
its functions and classes are written: docstrings, parameter names and
order, annotations. The build runs this script with the interpreter it
builds for (standard library only), and the module's source file includes
what it writes: the ``frame::Parameter`` and ``frame::FunctionSpec`` tables
of declarations.h, the docstrings, and the field tables of the records.

    python declarations.py STUB HEADER [CLASS=PREFIX ...]

The body of the method ``m`` of class ``C`` is the C++ function
``PREFIX_m``, with the prefix given for ``C`` and ``m`` stripped of its
underscores (``VeltraneClient._headers``, with ``VeltraneClient=client``, is
``client_headers``; ``__init__`` is ``client_init``). A module function's body
is its name without underscores round it (``_safe_detail``: ``safe_detail``).

The annotation texts that inspect shows at runtime are the SDK's own older
spellings, which the stub reads as: ``X | None`` as ``Optional[X]``,
``dict[...]`` and ``list[...]`` as ``Dict[...]`` and ``List[...]``,
``SupportsIndex`` as ``int`` and ``Self`` as the class name in quotes. A
result declared ``X | None`` reads as ``X`` (the result check lets None
pass), ``-> None`` and the ``**`` collector carry no text. Where the runtime
text is another, a comment line directly above the definition gives it:

    # runtime periods: "List[Dict[str, str]]"
    # runtime return: None

(``None``: no annotation at all). The checks follow the stub's annotation:
``str``, ``int`` or ``SupportsIndex``, ``dict[...]``, ``list[...]`` and
``Exception`` ask for that type, ``X | None`` or a ``None`` default lets
None through; a result declared ``str``, ``dict`` or ``list`` is checked.
"""

from __future__ import annotations

import ast
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

# The checks of declarations.h, by the name the stub's annotation gives.
PARAMETER_CHECKS = {
    "str": "str",
    "int": "integer",
    "SupportsIndex": "integer",
    "dict": "dict",
    "list": "list",
    "Exception": "exception",
}
RESULT_CHECKS = {"str": "str", "dict": "dict", "list": "list"}
# The SDK's spellings of the stub's names.
RUNTIME_NAMES = {"SupportsIndex": "int"}
RUNTIME_GENERICS = {"dict": "Dict", "list": "List"}

RUNTIME_LINE = re.compile(r"#\s*runtime\b(.*)$")
RUNTIME_ENTRY = re.compile(r"\s+(\w+):\s*(.+?)\s*$")
NO_TEXT = object()


class StubError(Exception):
    """A definition of the stub that the tables cannot express."""


def is_none(node: ast.expr) -> bool:
    return isinstance(node, ast.Constant) and node.value is None


def without_none(node: ast.expr) -> tuple[ast.expr, bool]:
    """The annotation without its ``| None``, and whether it had one."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        if is_none(node.right):
            return node.left, True
        if is_none(node.left):
            return node.right, True
    return node, False


def base_name(node: ast.expr) -> str | None:
    """``dict`` of ``dict[str, Any]``, ``str`` of ``str``; None for anything else."""
    if isinstance(node, ast.Subscript):
        node = node.value
    return node.id if isinstance(node, ast.Name) else None


def runtime_text(node: ast.expr, owner: str | None) -> str:
    """The SDK's spelling of the stub's annotation `node`."""
    inner, optional = without_none(node)
    if optional:
        return f"Optional[{runtime_text(inner, owner)}]"
    if isinstance(node, ast.Subscript):
        generic = runtime_text(node.value, owner)
        generic = RUNTIME_GENERICS.get(generic, generic)
        elements = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        return f"{generic}[{', '.join(runtime_text(e, owner) for e in elements)}]"
    if isinstance(node, ast.Name):
        if node.id == "Self":
            if owner is None:
                raise StubError("Self outside a class")
            return f"'{owner}'"
        return RUNTIME_NAMES.get(node.id, node.id)
    if isinstance(node, ast.Attribute) or is_none(node):
        return ast.unparse(node)
    raise StubError(f"no runtime text for the annotation {ast.unparse(node)}")


def c_string(text: str | None, indent: str) -> str:
    """`text` as a C++ string literal, one literal per line of the text."""
    if text is None:
        return "nullptr"
    lines, current = [], []
    for character in text:
        code = ord(character)
        if character in '\\"':
            current.append("\\" + character)
        elif character == "\n":
            current.append("\\n")
            lines.append("".join(current))
            current = []
        elif character == "\t":
            current.append("\\t")
        elif 0x20 <= code < 0x7F:
            current.append(character)
        elif code < 0x20 or code == 0x7F:
            current.append(f"\\{code:03o}")
        elif code <= 0xFFFF:
            current.append(f"\\u{code:04x}")
        else:
            current.append(f"\\U{code:08x}")
    if current or not lines:
        lines.append("".join(current))
    return f"\n{indent}".join(f'"{line}"' for line in lines)


def camel(name: str) -> str:
    return "".join(part[:1].upper() + part[1:] for part in name.strip("_").split("_"))


@dataclass
class Parameter:
    name: str
    annotation: str | None = None
    check: str = "none"
    accepts_none: bool = False


@dataclass
class Function:
    name: str
    owner: str | None
    doc: str | None
    parameters: list[Parameter]
    extra_keywords: str | None
    return_annotation: str | None
    result: str

    @property
    def identifier(self) -> str:
        return f"k{self.owner or ''}{camel(self.name)}"


@dataclass
class Class:
    name: str
    doc: str | None
    is_record: bool
    fields: list[tuple[str, str]] = field(default_factory=list)
    init: Function | None = None
    methods: list[Function] = field(default_factory=list)


def runtime_texts_above(lines: list[str], node: ast.stmt) -> dict[str, object]:
    """The ``# runtime NAME: TEXT`` lines directly above `node` (and its
    decorators), by name: the text, or NO_TEXT for ``None``."""
    first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
    found: dict[str, object] = {}
    index = first - 2
    while index >= 0 and lines[index].strip().startswith("#"):
        match = RUNTIME_LINE.match(lines[index].strip())
        if match:
            entry = RUNTIME_ENTRY.fullmatch(match.group(1))
            if entry is None:
                raise StubError(f"line {index + 1}: expected `# runtime NAME: TEXT`")
            value = ast.literal_eval(entry.group(2))
            if value is not None and not isinstance(value, str):
                raise StubError(f"line {index + 1}: the runtime text is a string or None")
            found[entry.group(1)] = NO_TEXT if value is None else value
        index -= 1
    return found


def overridden(texts: dict[str, object], name: str, derived: str | None) -> str | None:
    if name not in texts:
        return derived
    text = texts.pop(name)
    return None if text is NO_TEXT else str(text)


def read_function(node: ast.FunctionDef, owner: str | None, lines: list[str]) -> Function:
    arguments = node.args
    if arguments.posonlyargs or arguments.vararg or arguments.kwonlyargs:
        raise StubError(f"{node.name}: only positional-or-keyword parameters and a ** collector are declared")
    texts = runtime_texts_above(lines, node)
    defaults: list[ast.expr | None] = [None] * (len(arguments.args) - len(arguments.defaults))
    defaults += arguments.defaults
    parameters = []
    for argument, default in zip(arguments.args, defaults, strict=True):
        parameter = Parameter(argument.arg)
        if argument.annotation is not None:
            inner, optional = without_none(argument.annotation)
            parameter.annotation = runtime_text(argument.annotation, owner)
            parameter.check = PARAMETER_CHECKS.get(base_name(inner) or "", "none")
            parameter.accepts_none = optional or (default is not None and is_none(default))
        parameter.annotation = overridden(texts, argument.arg, parameter.annotation)
        parameters.append(parameter)
    returns, result = None, "none"
    if node.returns is not None and not is_none(node.returns):
        inner, _ = without_none(node.returns)
        returns = runtime_text(inner, owner)
        result = RESULT_CHECKS.get(base_name(inner) or "", "none")
    returns = overridden(texts, "return", returns)
    if texts:
        raise StubError(f"{node.name}: `# runtime` names no parameter {', '.join(texts)}")
    return Function(
        name=node.name,
        owner=owner,
        doc=ast.get_docstring(node, clean=False),
        parameters=parameters,
        extra_keywords=arguments.kwarg.arg if arguments.kwarg else None,
        return_annotation=returns,
        result=result,
    )


def read_class(node: ast.ClassDef, lines: list[str]) -> Class:
    is_record = any(isinstance(d, ast.Name) and d.id == "dataclass" for d in node.decorator_list)
    cls = Class(node.name, ast.get_docstring(node, clean=False), is_record)
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            function = read_function(item, node.name, lines)
            if item.name == "__init__":
                cls.init = function
            else:
                cls.methods.append(function)
        elif is_record and isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            cls.fields.append((item.target.id, runtime_text(item.annotation, node.name)))
    return cls


def parameter_line(parameter: Parameter) -> str:
    parts = [f'.name = "{parameter.name}"']
    if parameter.annotation is not None:
        parts.append(f".annotation = {c_string(parameter.annotation, '')}")
    if parameter.check != "none":
        parts.append(f".check = frame::Check::{parameter.check}")
    if parameter.accepts_none:
        parts.append(".accepts_none = true")
    return "    {" + ", ".join(parts) + "},"


def body_name(function: Function, prefixes: dict[str, str]) -> str:
    stripped = function.name.strip("_")
    if function.owner is None:
        return stripped
    if function.owner not in prefixes:
        raise StubError(f"no body prefix given for the class {function.owner} (CLASS=PREFIX)")
    return f"{prefixes[function.owner]}_{stripped}"


def function_spec(function: Function, prefixes: dict[str, str]) -> list[str]:
    parameters = f"{function.identifier}Parameters"
    out = [f"// {function.owner + '.' if function.owner else ''}{function.name}"]
    out.append(f"[[maybe_unused]] constexpr frame::Parameter {parameters}[] = {{")
    out += [parameter_line(p) for p in function.parameters]
    out.append("};")
    if function.owner is None:
        maker = f'frame::function<"{function.name}">'
    else:
        maker = f'frame::method<"{function.owner}", "{function.name}">'
    out.append(f"[[maybe_unused]] constexpr frame::FunctionSpec {function.identifier} = {maker}({{")
    if function.doc is not None:
        out.append(f"    .doc = {c_string(function.doc, '           ')},")
    out.append(f"    .parameters = {parameters},")
    if function.extra_keywords is not None:
        out.append(f'    .extra_keywords = "{function.extra_keywords}",')
    if function.return_annotation is not None:
        out.append(f"    .return_annotation = {c_string(function.return_annotation, '')},")
    if function.result != "none":
        out.append(f"    .result = frame::Check::{function.result},")
    out.append(f"    .body = {body_name(function, prefixes)},")
    out.append("});")
    return out


def spec_array(name: str, functions: list[Function]) -> list[str]:
    if not functions:
        return []
    out = [f"[[maybe_unused]] constexpr frame::FunctionSpec {name}[] = {{"]
    out += [f"    {f.identifier}," for f in functions]
    return out + ["};"]


def text_constant(name: str, text: str) -> list[str]:
    literal = c_string(text, "    ")
    if "\n" in literal:
        return [f"[[maybe_unused]] constexpr const char {name}[] =", f"    {literal};"]
    return [f"[[maybe_unused]] constexpr const char {name}[] = {literal};"]


def header(stub: Path, prefixes: dict[str, str]) -> str:
    source = stub.read_text(encoding="utf-8")
    lines = source.splitlines()
    tree = ast.parse(source, filename=str(stub))
    functions = [read_function(n, None, lines) for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = [read_class(n, lines) for n in tree.body if isinstance(n, ast.ClassDef)]
    identifiers = [f.identifier for f in functions]
    identifiers += [f.identifier for c in classes for f in ([c.init] if c.init else []) + c.methods]
    if len(set(identifiers)) != len(identifiers):
        raise StubError(f"two definitions make the same C++ name: {sorted(identifiers)}")

    out = [
        f"// Made from {stub.name} by {Path(__file__).name} when the module is built: edit",
        "// the stub, not this file. Included by the module's source file, inside its",
        "// own namespace, where the bodies named here are defined.",
        "namespace declared {",
        "",
    ]
    module_doc = ast.get_docstring(tree, clean=False)
    if module_doc is not None:
        out += text_constant("kModuleDoc", module_doc) + [""]
    for function in functions:
        out += function_spec(function, prefixes) + [""]
    out += spec_array("kFunctions", functions)
    for cls in classes:
        out += ["", f"// class {cls.name}"]
        if cls.doc is not None:
            out += text_constant(f"k{cls.name}Doc", cls.doc)
        if cls.fields:
            out.append(f"[[maybe_unused]] const Field k{cls.name}Fields[] = {{")
            out += [f"    {{k{camel(name)}, {c_string(text, '')}}}," for name, text in cls.fields]
            out.append("};")
        for function in ([cls.init] if cls.init else []) + cls.methods:
            out += function_spec(function, prefixes)
        out += spec_array(f"k{cls.name}Methods", cls.methods)
    out += ["", "}  // namespace declared", ""]
    return "\n".join(out)


def main(arguments: list[str]) -> int:
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    stub, target = Path(arguments[0]), Path(arguments[1])
    prefixes = dict(entry.split("=", 1) for entry in arguments[2:])
    try:
        text = header(stub, prefixes)
    except (StubError, SyntaxError, ValueError) as error:
        print(f"{stub}: {error}", file=sys.stderr)
        return 1
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
