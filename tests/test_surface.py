"""The documented surface, checked against one statement of it: every
public callable of the package, and its stub, against its twin in the
reference SDK (reference/).

The table is made by walking the three compiled modules: each module, each
class defined there, each function in a class or at module level. Every
entry must have its twin in the reference, of the same name, and agree
with it on the docstring, the signature inspect shows (names, defaults and
annotation texts, in order), the defaults and the annotations themselves,
the qualified name, and how it sits in its class (class method or plain
function); a record's fields, defaults and dataclass options too. Each stub
in the .pyi beside the modules must carry the same docstrings, parameter
names and defaults. A docstring or a signature is written in two places,
the stub (which the build makes the modules' declaration tables from) and
the reference, and is checked here alone.
"""

import ast
import dataclasses
import inspect
import pydoc
import types
from pathlib import Path

import pytest

import reference
import reference.client
import reference.errors
import reference.models
import veltrane
from veltrane import _client, _errors, _models

PACKAGE = Path(veltrane.__file__).parent
TWIN_MODULES = {_client: reference.client, _models: reference.models, _errors: reference.errors}
# The reference's module names, read as the package's.
MODULE_NAMES = {twin.__name__: module.__name__ for module, twin in TWIN_MODULES.items()}


def is_routine(value):
    return inspect.isroutine(getattr(value, "__func__", value))


def surface():
    """(path, package object, reference object) of every public callable,
    with the raw class members (a classmethod stays one)."""
    found = []
    for module, twin_module in TWIN_MODULES.items():
        found.append((module.__name__, module, twin_module))
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                twin_class = vars(twin_module).get(name)
                found.append((f"{module.__name__}.{name}", value, twin_class))
                for member_name, member in vars(value).items():
                    function = getattr(member, "__func__", member)
                    # The records' dataclass-made methods are Python functions
                    # on both sides; their signatures are the classes'.
                    if is_routine(member) and type(function) is not types.FunctionType:
                        twin = vars(twin_class).get(member_name) if twin_class is not None else None
                        found.append((f"{module.__name__}.{name}.{member_name}", member, twin))
            elif is_routine(value) and getattr(value, "__module__", None) == module.__name__:
                found.append((f"{module.__name__}.{name}", value, vars(twin_module).get(name)))
    return found


SURFACE = surface()
IDS = [path for path, _, _ in SURFACE]


def signature_text(obj):
    try:
        return str(inspect.signature(obj))
    except ValueError as error:  # a built-in base class: both say so
        return f"no signature: {error}".replace(obj.__module__, MODULE_NAMES.get(obj.__module__, obj.__module__))


def facts(obj):
    """What the surface promises of one object, with the module names
    left out (the twin's module is reference's)."""
    function = getattr(obj, "__func__", obj)
    found = {"doc": function.__doc__, "kind": type(obj).__name__ if isinstance(obj, (classmethod, staticmethod)) else None}
    if isinstance(obj, types.ModuleType):
        return found
    found["qualname"] = function.__qualname__
    found["module"] = MODULE_NAMES.get(function.__module__, function.__module__)
    found["signature"] = signature_text(function)
    if isinstance(obj, type):
        found["bases"] = [base.__name__ for base in obj.__bases__]
        found["metaclass"] = type(obj).__name__
        if dataclasses.is_dataclass(obj):
            params = obj.__dataclass_params__
            found["fields"] = [(f.name, f.type, f.default, f.default_factory) for f in dataclasses.fields(obj)]
            found["dataclass"] = (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen)
            found["annotations"] = list(obj.__annotations__.items())
            found["match_args"] = obj.__match_args__
        return found
    found["name"] = function.__name__
    found["defaults"] = function.__defaults__
    found["kwdefaults"] = function.__kwdefaults__
    found["annotations"] = list(function.__annotations__.items())
    found["parameter kinds"] = sorted({p.kind.name for p in inspect.signature(function).parameters.values()})
    return found


@pytest.mark.parametrize("path, ours, twin", SURFACE, ids=IDS)
def test_callable_is_as_the_reference_states(path, ours, twin):
    assert twin is not None, f"{path} has no twin in the reference"
    assert facts(ours) == facts(twin)


@pytest.mark.parametrize("name", ["DEFAULT_BASE_URL", "DEFAULT_TIMEOUT", "Period"])
def test_constant_is_the_references(name):
    ours, twin = getattr(_client, name), getattr(reference.client, name)
    assert type(ours) is type(twin) and ours == twin


@pytest.mark.parametrize("path, ours, twin", [entry for entry in SURFACE if isinstance(entry[1], type)],
                         ids=[path for path, ours, _ in SURFACE if isinstance(ours, type)])
def test_class_method_order_is_the_references(path, ours, twin):
    def methods(cls):
        return [n for n, v in vars(cls).items() if is_routine(v) and (not n.startswith("__") or n == "__init__")]

    assert methods(ours) == methods(twin)


@pytest.mark.parametrize("name", ["vector", "vectors", "analytics", "compare", "market", "__init__"])
def test_help_shows_the_references_signature(name):
    """help() lays a signature out from what inspect shows; on 3.13 it
    wraps a long one over several lines, with a trailing comma."""

    def shown(cls):
        lines = pydoc.render_doc(cls, renderer=pydoc.plaintext).splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith(f" |  {name}("))
        text = ""
        for line in lines[start:]:
            text += line.removeprefix(" |  ").strip()
            if text.count("(") == text.count(")"):
                return "".join(text.split()).replace(",)", ")")
        raise AssertionError(f"unbalanced signature of {name}: {text}")

    assert shown(_client.VeltraneClient) == shown(reference.client.VeltraneClient)


def stub_path(module_name):
    return PACKAGE / ("__init__.pyi" if module_name == "veltrane" else module_name.split(".")[1] + ".pyi")


def stub_entries(module_name):
    """(dotted path, node) of the module and of every class and function
    its stub defines."""
    tree = ast.parse(stub_path(module_name).read_text(encoding="utf-8"))
    found = [(module_name, tree)]

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                found.append((f"{prefix}.{node.name}", node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}.{node.name}")

    walk(tree.body, module_name)
    return found


def twin_at(path):
    """The reference's object at the dotted path of the package's."""
    parts = path.split(".")
    module = {m.__name__: t for m, t in TWIN_MODULES.items()}[".".join(parts[:2])]
    target = module
    for name in parts[2:]:
        target = vars(target)[name] if isinstance(target, type) else getattr(target, name)
    return target


def stub_defaults(node):
    """The literal defaults of a stub function, None where it writes `...`."""
    values = []
    for default in node.args.defaults:
        values.append(None if isinstance(default, ast.Constant) and default.value is Ellipsis
                      else ast.literal_eval(default))
    return values


STUBS = [entry for name in TWIN_MODULES for entry in stub_entries(name.__name__)]


@pytest.mark.parametrize("path, node", STUBS, ids=[path for path, _ in STUBS])
def test_stub_is_as_the_reference_states(path, node):
    # Editors read documentation from the stubs of a compiled module, so the
    # stubs carry the modules' own texts and parameters.
    twin = twin_at(path)
    assert ast.get_docstring(node, clean=False) == twin.__doc__
    if isinstance(node, ast.FunctionDef):
        function = getattr(twin, "__func__", twin)
        parameters = [a.arg for a in node.args.args] + ([node.args.kwarg.arg] if node.args.kwarg else [])
        assert parameters == list(inspect.signature(function).parameters)
        defaults = function.__defaults__ or ()
        assert len(stub_defaults(node)) == len(defaults)
        for stub_default, default in zip(stub_defaults(node), defaults):
            assert stub_default is None or stub_default == default


def test_package_stub_docstring_is_the_packages():
    (_, tree), *_ = stub_entries("veltrane")
    assert ast.get_docstring(tree, clean=False) == veltrane.__doc__


def test_the_table_covers_every_compiled_function():
    """Nothing of the package is left out of the walk: every function object
    the three shared libraries made is in it."""
    compiled = {type(_client._safe_detail), type(_models.MacroVector.from_dict.__func__),
                type(_errors.VeltraneAPIError.__init__)}
    walked = {id(getattr(obj, "__func__", obj)) for _, obj, _ in SURFACE}
    for module in TWIN_MODULES:
        for name, value in vars(module).items():
            members = vars(value).values() if isinstance(value, type) else [value]
            for member in members:
                function = getattr(member, "__func__", member)
                if type(function) in compiled:
                    assert id(function) in walked, f"{module.__name__}.{name}"
