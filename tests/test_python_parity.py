"""The compiled functions against the same code written in Python, through the
tools that users test, document and introspect with.

Every case runs twice: on the package and on the reference SDK of
reference/ (or a fresh Python function of the same shape), and both runs
must end alike. The reference has the package's docstrings and annotation
texts, so what is compared is how the tools treat a function.
"""

import builtins
import copy
import dis
import functools
import importlib
import inspect
import io
import pickle
import pydoc
import re
import sys
import threading
import types
import typing
from pathlib import Path
from unittest import mock

import pytest
import requests

from helpers import StubSession, response, run_python
import veltrane
from veltrane import _client, _errors, _models

REFERENCE = {
    "veltrane._client": "reference.client",
    "veltrane._models": "reference.models",
    "veltrane._errors": "reference.errors",
}
for _name in REFERENCE.values():
    importlib.import_module(_name)

# Each module's shared library makes its own function type.
COMPILED_FUNCTIONS = {
    type(_client._safe_detail),
    type(_models.MacroVector.from_dict.__func__),
    type(_errors.VeltraneAPIError.__init__),
}
VECTOR_BODY = {
    "vector": {"growth": 0.4, "inflation": -0.1, "liquidity": None, "labor": 0.3, "risk": -0.2, "external": 0.05},
    "regime": {"quadrant": "Recovery", "description": "Growth up."},
}


def exported_functions():
    """(module, qualified name) of every function the compiled modules
    define, at module level and in their classes."""
    found = []
    for module in (_client, _models, _errors):
        for name, value in vars(module).items():
            if type(value) in COMPILED_FUNCTIONS and value.__module__ == module.__name__:
                found.append((module.__name__, name))
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for member_name, member in vars(value).items():
                    if type(getattr(member, "__func__", member)) in COMPILED_FUNCTIONS:
                        found.append((module.__name__, f"{name}.{member_name}"))
    return found


EXPORTED = exported_functions()
EXPORTED_IDS = [qualname for _, qualname in EXPORTED]


def is_class_method(module_name, qualname):
    owner, name = qualname.rsplit(".", 1) if "." in qualname else (None, qualname)
    return owner is not None and isinstance(vars(getattr(sys.modules[module_name], owner))[name], classmethod)


# The functions that the tables compare. A class method's own function is
# reached through its class only as a bound method, and is held to other
# rules (see TestClassMethodFunctions).
PLAIN = [(module_name, qualname) for module_name, qualname in EXPORTED if not is_class_method(module_name, qualname)]
PLAIN_IDS = [qualname for _, qualname in PLAIN]
CLASS_METHODS = [entry for entry in EXPORTED if entry not in PLAIN]
CLASS_METHOD_IDS = [qualname for _, qualname in CLASS_METHODS]


def function_at(module_name, qualname):
    """The function object itself (a class method's underlying function)."""
    owner = sys.modules[module_name]
    *path, name = qualname.split(".")
    for part in path:
        owner = getattr(owner, part)
    value = vars(owner)[name] if isinstance(owner, type) else getattr(owner, name)
    return getattr(value, "__func__", value)


def twin_of(module_name, qualname):
    return function_at(REFERENCE[module_name], qualname)


def normalise(text):
    """`text` with the reference's module names read as the package's and
    object addresses left out."""
    for ours, theirs in REFERENCE.items():
        text = text.replace(theirs, ours)
    return re.sub(r"0x[0-9a-f]+", "0x…", text)


def outcome(action):
    """What `action()` ends in: its normalised repr, or the exception's type and text."""
    try:
        return ("returned", normalise(repr(action())))
    except Exception as error:
        return (type(error).__name__, normalise(str(error)))


def fresh_copy(function):
    """A new Python function of the same shape as `function`."""
    copied = types.FunctionType(
        function.__code__, function.__globals__, function.__name__, function.__defaults__, function.__closure__
    )
    copied.__qualname__, copied.__doc__ = function.__qualname__, function.__doc__
    copied.__annotations__ = dict(function.__annotations__)
    if HAS_ANNOTATE:
        copied.__annotate__ = function.__annotate__
    return copied


class Side:
    """One implementation: its three modules and an instance of each of its classes."""

    def __init__(self, client_module, models, errors, modules=None):
        self.client_module, self.models, self.errors = client_module, models, errors
        self.modules = modules or {}
        self.VeltraneClient = client_module.VeltraneClient
        self.MacroVector = models.MacroVector
        self.VeltraneAPIError = errors.VeltraneAPIError
        self.session = StubSession(*[response(200, VECTOR_BODY)] * 8)
        self.client = self.VeltraneClient(session=self.session, max_retries=0)
        self.error = self.VeltraneAPIError(500, "m")

    def function(self, module_name, qualname):
        return function_at(self.modules.get(module_name, module_name), qualname)


@pytest.fixture
def package():
    return Side(_client, _models, _errors)


@pytest.fixture
def python():
    return Side(*(sys.modules[REFERENCE[name]] for name in REFERENCE), modules=REFERENCE)


@pytest.fixture
def sides(package, python):
    return package, python


def same_on_both(sides, probe, raises=False):
    """Runs `probe` on both sides: they must end alike, and unless `raises`
    is set, by returning."""
    ours, theirs = (outcome(lambda side=side: probe(side)) for side in sides)
    assert ours == theirs
    assert raises or ours[0] == "returned", ours
    return ours


# ---------------------------------------------------------------------------
# unittest.mock: autospec of the client, its instances and its methods


def autospec_of_instance(side):
    return mock.create_autospec(side.VeltraneClient, instance=True)


def autospec_of_class_instance(side):
    return mock.create_autospec(side.VeltraneClient)(session=side.session)


def autospec_of_an_instance(side):
    return mock.create_autospec(side.client)


MOCKS = [autospec_of_instance, autospec_of_class_instance, autospec_of_an_instance]

CALLS = [
    pytest.param("vector", ("TR", 2024), {}, id="missing"),
    pytest.param("vector", ("TR", 2024, "Q2", "x"), {}, id="extra"),
    pytest.param("vector", ("TR", 2024, "Q2"), {"colour": "red"}, id="unknown"),
    pytest.param("vector", ("TR", 2024), {"country": "TR", "quarter": "Q2"}, id="multiple"),
    pytest.param("vector", ("TR",), {"year": 2024, "quarter": "Q2"}, id="mixed"),
    pytest.param("health", (), {}, id="no-arguments"),
    pytest.param("health", (1,), {}, id="health-extra"),
    pytest.param("_request", ("GET", "/api/health"), {"params": {"a": "1"}}, id="collector"),
    pytest.param("_request", ("GET",), {"json": {}}, id="collector-missing"),
    pytest.param("compare", ("TR", "2024", "Q1", "2024"), {}, id="compare-missing"),
]


class TestMock:
    @pytest.mark.parametrize("make", MOCKS)
    @pytest.mark.parametrize("name, args, kwargs", CALLS)
    def test_autospec_checks_calls_as_for_python(self, sides, make, name, args, kwargs):
        same_on_both(sides, lambda side: getattr(make(side), name)(*args, **kwargs) and None, raises=True)

    def test_the_missing_argument_is_named(self, package):
        with pytest.raises(TypeError, match="^missing a required argument: 'quarter'$"):
            autospec_of_instance(package).vector("TR", 2024)

    @pytest.mark.parametrize("make", MOCKS)
    @pytest.mark.parametrize(
        "args, kwargs",
        [
            (("TR", 2024, "Q2"), {}),
            ((), {"country": "TR", "year": 2024, "quarter": "Q2"}),
            (("TR",), {"quarter": "Q2", "year": 2024}),
        ],
        ids=["positional", "keyword", "mixed"],
    )
    def test_assert_called_with_matches_any_form_of_the_same_call(self, sides, make, args, kwargs):
        def probe(side):
            client = make(side)
            client.vector(*args, **kwargs)
            client.vector.assert_called_with("TR", 2024, "Q2")
            client.vector.assert_called_with(country="TR", year=2024, quarter="Q2")
            client.vector.assert_called_with("TR", quarter="Q2", year=2024)
            with pytest.raises(AssertionError):
                client.vector.assert_called_with("TR", 2024, "Q3")

        assert same_on_both(sides, probe) == ("returned", "None")

    @pytest.mark.parametrize("name, args, kwargs", CALLS)
    def test_patch_object_with_autospec_records_the_instance(self, sides, name, args, kwargs):
        def probe(side):
            with mock.patch.object(side.VeltraneClient, name, autospec=True) as patched:
                getattr(side.client, name)(*args, **kwargs)
                assert patched.call_args == mock.call(side.client, *args, **kwargs)
                patched.assert_called_once_with(side.client, *args, **kwargs)
                return patched.call_args.args[0] is side.client

        same_on_both(sides, probe, raises=True)

    @pytest.mark.parametrize(
        "args, kwargs",
        [(({},), {}), ((), {"d": {}}), ((), {}), (({}, {}), {}), ((), {"data": {}})],
        ids=["positional", "keyword", "missing", "extra", "unknown"],
    )
    def test_class_methods_autospec_alike(self, sides, args, kwargs):
        def probe(side):
            spec = mock.create_autospec(side.MacroVector)
            spec.from_dict(*args, **kwargs)
            with mock.patch.object(side.MacroVector, "from_dict", autospec=True) as patched:
                side.MacroVector.from_dict(*args, **kwargs)
                return normalise(repr(patched.call_args))

        same_on_both(sides, probe, raises=True)

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((500, "m"), {}),
            ((500,), {}),
            ((), {"status_code": 1, "message": "m", "payload": {}}),
            ((1, "m", {}, 4), {}),
        ],
        ids=["defaults", "missing", "keywords", "extra"],
    )
    def test_error_classes_autospec_alike(self, sides, args, kwargs):
        same_on_both(
            sides, lambda side: mock.create_autospec(side.VeltraneAPIError)(*args, **kwargs) and None, raises=True
        )


# ---------------------------------------------------------------------------
# inspect, typing and pydoc


def bound_forms(side):
    return {
        "client.vector": side.client.vector,
        "client._request": side.client._request,
        "MacroVector.from_dict": side.MacroVector.from_dict,
        "error.__init__": side.error.__init__,
    }


TARGETS = PLAIN + [
    ("bound", name) for name in ("client.vector", "client._request", "MacroVector.from_dict", "error.__init__")
]
TARGET_IDS = [f"{kind.removeprefix('veltrane.')}-{name}" for kind, name in TARGETS]


def target(side, kind, name):
    """A function (`kind` is its module) or a bound method (`kind` is "bound")."""
    return bound_forms(side)[name] if kind == "bound" else side.function(kind, name)


TOOLS = {
    "isfunction": inspect.isfunction,
    "ismethod": inspect.ismethod,
    "isroutine": inspect.isroutine,
    "isbuiltin": inspect.isbuiltin,
    "ismethoddescriptor": inspect.ismethoddescriptor,
    "iscoroutinefunction": inspect.iscoroutinefunction,
    "isgeneratorfunction": inspect.isgeneratorfunction,
    "signature": lambda obj: str(inspect.signature(obj)),
    "getfullargspec": inspect.getfullargspec,
    "getdoc": inspect.getdoc,
    "get_type_hints": typing.get_type_hints,
    "render_doc": lambda obj: pydoc.render_doc(obj, renderer=pydoc.plaintext),
    "getmodule": lambda obj: inspect.getmodule(obj).__name__,
    "unwrap": lambda obj: inspect.unwrap(obj) is obj,
    "callable": callable,
}


class TestIntrospection:
    @pytest.mark.parametrize("tool", TOOLS.values(), ids=TOOLS.keys())
    @pytest.mark.parametrize("kind, name", TARGETS, ids=TARGET_IDS)
    def test_tool_sees_what_it_sees_in_python(self, sides, tool, kind, name):
        same_on_both(sides, lambda side: tool(target(side, kind, name)))

    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_type_hints_resolve_in_the_module_namespace(self, module_name, qualname):
        function = function_at(module_name, qualname)
        hints = typing.get_type_hints(function)
        assert hints.keys() == function.__annotations__.keys()
        assert not any(isinstance(hint, (str, typing.ForwardRef)) for hint in hints.values())

    def test_help_titles_a_function_by_its_name(self, package):
        title = pydoc.render_doc(package.VeltraneClient.vector).splitlines()[0]
        assert title == "Python Library Documentation: function vector in module veltrane._client"

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            (("TR", 2024, "Q2"), {}),
            (("TR",), {"year": 2024, "quarter": "Q2"}),
            (("TR", 2024), {}),
            (("TR", 2024, "Q2", "x"), {}),
            (("TR", 2024, "Q2"), {"colour": 1}),
            (("TR", 2024), {"country": "TR", "quarter": "Q2"}),
        ],
        ids=["positional", "keywords", "missing", "extra", "unknown", "multiple"],
    )
    @pytest.mark.parametrize("bound", [False, True], ids=["function", "bound"])
    def test_getcallargs(self, sides, args, kwargs, bound):
        def probe(side):
            if bound:
                return inspect.getcallargs(side.client.vector, *args, **kwargs) | {"self": "client"}
            return inspect.getcallargs(side.VeltraneClient.vector, "client", *args, **kwargs)

        same_on_both(sides, probe, raises=True)

    @pytest.mark.parametrize(
        "tool", [inspect.getsource, inspect.getsourcelines, inspect.findsource], ids=lambda tool: tool.__name__
    )
    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_source_lookup_fails_cleanly(self, tool, module_name, qualname):
        # There is no Python source to show; the tools say so as they do for
        # any function whose source cannot be found.
        with pytest.raises((OSError, TypeError)):
            tool(function_at(module_name, qualname))
        assert inspect.getcomments(function_at(module_name, qualname)) is None
        tool(twin_of(module_name, qualname))

    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_dis_runs(self, module_name, qualname):
        for function in (function_at(module_name, qualname), twin_of(module_name, qualname)):
            shown = io.StringIO()
            dis.dis(function, file=shown)
            assert shown.getvalue()
            assert dis.code_info(function)
            assert list(dis.get_instructions(function))


# ---------------------------------------------------------------------------
# What a tool may read once it takes the object for a Python function


def code_facts(function):
    code = function.__code__
    flags = inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_GENERATOR | inspect.CO_COROUTINE
    return (
        type(code),
        code.co_varnames[: code.co_argcount + code.co_kwonlyargcount + bool(code.co_flags & inspect.CO_VARKEYWORDS)],
        code.co_argcount,
        code.co_posonlyargcount,
        code.co_kwonlyargcount,
        code.co_flags & flags,
        code.co_name,
        code.co_qualname,
    )


READS = {
    "__code__": code_facts,
    "__globals__": lambda f: f.__globals__ is vars(sys.modules[f.__module__]),
    "__builtins__": lambda f: f.__builtins__ is vars(builtins),
    "__type_params__": lambda f: f.__type_params__,
    "__kwdefaults__": lambda f: f.__kwdefaults__,
    "__defaults__": lambda f: f.__defaults__,
    "__wrapped__": lambda f: hasattr(f, "__wrapped__"),
    "__class__": lambda f: f.__class__,
    "__get__": lambda f: (f.__get__(None, object) is f, type(f.__get__(1, int))),
    "vars": vars,
}


class TestPythonFunctionAttributes:
    @pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
    @pytest.mark.parametrize("module_name, qualname", PLAIN, ids=PLAIN_IDS)
    def test_reads(self, module_name, qualname, read):
        ours = outcome(lambda: read(function_at(module_name, qualname)))
        assert ours == outcome(lambda: read(fresh_copy(twin_of(module_name, qualname))))

    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_nothing_captured_and_type_unchanged(self, module_name, qualname):
        function = function_at(module_name, qualname)
        assert function.__closure__ is None
        assert type(function) in COMPILED_FUNCTIONS
        if (module_name, qualname) in PLAIN:
            assert inspect.getclosurevars(function).nonlocals == {}

    def test_a_function_rebuilt_from_the_code_fails_cleanly(self):
        # The code object carries the parameter list only; a tool that makes
        # a new function of it gets one that raises, never one that crashes.
        code = _client.VeltraneClient.vector.__code__
        with pytest.raises(AssertionError):
            types.FunctionType(code, {})(None, "TR", 2024, "Q2")


# ---------------------------------------------------------------------------
# functools, copy and pickle


class TestWrappingAndCopying:
    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_wraps(self, module_name, qualname):
        def wrapped_view(function):
            @functools.wraps(function)
            def wrapper(*args, **kwargs):
                return function(*args, **kwargs)

            seen = {name: getattr(wrapper, name) for name in functools.WRAPPER_ASSIGNMENTS}
            return normalise(repr((seen, sorted(vars(wrapper)), str(inspect.signature(wrapper)))))

        function, twin = function_at(module_name, qualname), fresh_copy(twin_of(module_name, qualname))
        assert wrapped_view(function) == wrapped_view(twin)

    def test_partial(self, sides):
        def probe(side):
            call = functools.partial(side.VeltraneClient.vector, side.client, "TR")
            return str(inspect.signature(call)), call(2024, quarter="Q2").period_id

        same_on_both(sides, probe)

    @pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
    @pytest.mark.parametrize("kind, name", TARGETS, ids=TARGET_IDS)
    def test_copy(self, sides, copier, kind, name):
        def probe(side):
            original = target(side, kind, name)
            copied = copier(original)
            return copied is original, getattr(copied, "__func__", copied) is getattr(original, "__func__", original)

        same_on_both(sides, probe)

    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    @pytest.mark.parametrize("dumps", [pickle.dumps, pickle._dumps], ids=["C", "Python"])
    @pytest.mark.parametrize("kind, name", TARGETS, ids=TARGET_IDS)
    def test_pickle_by_reference(self, sides, dumps, protocol, kind, name):
        def probe(side):
            original = target(side, kind, name)
            loaded = pickle.loads(dumps(original, protocol=protocol))
            return loaded is original, getattr(loaded, "__func__", loaded) is getattr(original, "__func__", original)

        same_on_both(sides, probe)

    @pytest.mark.parametrize("kind, name", TARGETS, ids=TARGET_IDS)
    def test_cloudpickle_by_reference(self, sides, package, kind, name):
        cloudpickle = pytest.importorskip("cloudpickle")
        same_on_both(sides, lambda side: pickle.loads(cloudpickle.dumps(target(side, kind, name))))
        # The package's functions all go by reference: the loaded function
        # is the very object (Python rebuilds a class method's function from
        # its code instead, which works as well).
        original = target(package, kind, name)
        loaded = pickle.loads(cloudpickle.dumps(original))
        assert getattr(loaded, "__func__", loaded) is getattr(original, "__func__", original)


class TestClassMethodFunctions:
    """A class method's own function, as `vars(cls)["from_dict"].__func__`
    gives it, is the one place where the package differs from Python on
    purpose. Its qualified name leads to a bound method, so cloudpickle
    would take a Python function for it by value, rebuilding it from its
    code object; ours carries no bytecode, and the rebuilt copy would fail
    when called. It therefore does not claim to be a Python function
    (`inspect.isfunction` is False, as for any compiled routine) and pickles
    by reference through its class instead, where Python's own refuses."""

    SAME = ("signature", "getfullargspec", "getdoc", "get_type_hints", "isroutine", "callable")

    @pytest.mark.parametrize("tool", [TOOLS[name] for name in SAME], ids=SAME)
    @pytest.mark.parametrize("module_name, qualname", CLASS_METHODS, ids=CLASS_METHOD_IDS)
    def test_introspection_is_as_for_python(self, sides, tool, module_name, qualname):
        same_on_both(sides, lambda side: tool(side.function(module_name, qualname)))

    @pytest.mark.parametrize("module_name, qualname", CLASS_METHODS, ids=CLASS_METHOD_IDS)
    def test_not_a_python_function(self, module_name, qualname):
        function = function_at(module_name, qualname)
        assert not isinstance(function, types.FunctionType) and function.__class__ is type(function)
        assert inspect.isroutine(function) and not inspect.isfunction(function)

    @pytest.mark.parametrize("module_name, qualname", CLASS_METHODS, ids=CLASS_METHOD_IDS)
    def test_pickled_by_reference_through_the_class(self, module_name, qualname):
        function = function_at(module_name, qualname)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            for dumps in (pickle.dumps, pickle._dumps):
                assert pickle.loads(dumps(function, protocol=protocol)) is function
        assert copy.copy(function) is function and copy.deepcopy(function) is function
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(twin_of(module_name, qualname))

    @pytest.mark.parametrize("module_name, qualname", CLASS_METHODS, ids=CLASS_METHOD_IDS)
    def test_cloudpickled_by_reference(self, module_name, qualname):
        cloudpickle = pytest.importorskip("cloudpickle")
        function = function_at(module_name, qualname)
        assert pickle.loads(cloudpickle.dumps(function)) is function

    def test_cloudpickled_class_method_works_in_a_fresh_interpreter(self):
        cloudpickle = pytest.importorskip("cloudpickle")
        payload = cloudpickle.dumps(_models.MacroVector.from_dict)
        proc = run_python(f"import pickle; print(pickle.loads({payload!r})({{'growth': 0.5}}).growth)")
        assert proc.stdout.strip() == "0.5", proc.stderr


BY_VALUE_SCRIPT = """
import pickle, cloudpickle, veltrane
cloudpickle.register_pickle_by_value(veltrane)
for made in (lambda: veltrane.VeltraneAPIError(503, "x"), lambda: veltrane.VeltraneClient, lambda: veltrane.VeltraneClient()):
    try:
        pickle.loads(cloudpickle.dumps(made()))
    except pickle.PicklingError as e:
        print("refused:", e)
    else:
        print("loaded")
# The live classes are unchanged, so the package works as before.
print(veltrane.VeltraneAPIError(503, "x"), type(veltrane.VeltraneClient()).__name__)
"""


def test_cloudpickle_by_value_refuses_with_the_reason_and_leaves_the_package_working():
    """cloudpickle told to take the package by value would rebuild each
    function from its code object, which carries no bytecode, and write the
    copies onto the live classes. It is refused at the dump instead."""
    pytest.importorskip("cloudpickle")
    proc = run_python(BY_VALUE_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    reason = (
        "refused: veltrane's functions are compiled and have no bytecode to be pickled by value; pickle them by "
        "reference (leave veltrane out of cloudpickle.register_pickle_by_value())"
    )
    assert proc.stdout.splitlines() == [reason, reason, reason, "[503] x VeltraneClient"]


# ---------------------------------------------------------------------------
# Function attributes: writable as a Python function's, with its checks


ASSIGNMENTS = [
    ("__name__", "renamed"),
    ("__name__", 5),
    ("__name__", None),
    ("__qualname__", "Other.renamed"),
    ("__qualname__", b"bytes"),
    ("__doc__", "New text."),
    ("__doc__", 5),
    ("__module__", "elsewhere"),
    ("__module__", None),
    ("__annotations__", {"country": "bytes"}),
    ("__annotations__", None),
    ("__annotations__", [("country", "str")]),
    ("__defaults__", ("Q1",)),
    ("__defaults__", ()),
    ("__defaults__", None),
    ("__defaults__", ["Q1"]),
    ("__kwdefaults__", {"quarter": "Q1"}),
    ("__kwdefaults__", {}),
    ("__kwdefaults__", None),
    ("__kwdefaults__", ("Q1",)),
    ("__type_params__", ()),
    ("__type_params__", [1]),
    ("__dict__", {"tag": 1}),
    ("__dict__", []),
    ("__globals__", {}),
    ("__builtins__", {}),
    ("__closure__", ()),
    ("__class__", int),
    ("__class__", 5),
    ("__vectorcall__", 1),
]
# Deferred annotations: from 3.14 a function has __annotate__.
HAS_ANNOTATE = sys.version_info >= (3, 14)


def replacement_annotate(format):
    return {"country": "bytes"}


if HAS_ANNOTATE:
    ASSIGNMENTS += [
        ("__annotate__", None),
        ("__annotate__", replacement_annotate),
        ("__annotate__", 3),
    ]
DELETABLE = [
    "__name__",
    "__qualname__",
    "__doc__",
    "__module__",
    "__annotations__",
    "__defaults__",
    "__kwdefaults__",
    "__type_params__",
    "__dict__",
    "__globals__",
    "__closure__",
    "__class__",
] + (["__annotate__"] if HAS_ANNOTATE else [])
# __annotate__ goes last: setting __annotations__ resets it.
ATTRIBUTES = sorted({name for name, _ in ASSIGNMENTS} | set(DELETABLE), key=lambda name: name == "__annotate__")


@pytest.fixture
def vector(package):
    """The package's vector function, every writable attribute restored afterwards."""
    function = package.VeltraneClient.vector
    saved = {name: getattr(function, name) for name in ATTRIBUTES if name in vars(type(function))}
    saved_dict = dict(vars(function))
    yield function
    for name, value in saved.items():
        if name not in ("__globals__", "__builtins__", "__closure__", "__class__"):
            setattr(function, name, value)
    function.__dict__ = saved_dict


@pytest.fixture
def python_vector(python):
    function = fresh_copy(python.VeltraneClient.vector)
    # The reads that `vector` makes to save its attributes: reading
    # __annotations__ keeps the dict, which a later __annotate__ = None leaves.
    for name in ATTRIBUTES:
        getattr(function, name, None)
    return function


def attribute_view(function):
    view = {name: outcome(lambda name=name: getattr(function, name)) for name in ATTRIBUTES}
    view["__globals__"] = outcome(lambda: type(function.__globals__))
    view["__builtins__"] = outcome(lambda: function.__builtins__ is vars(builtins))
    if HAS_ANNOTATE:
        view["annotationlib"] = annotationlib_view(function)
    return view


def annotationlib_view(function):
    """What annotationlib makes of `function` in every format, and what its
    __annotate__ gives when asked directly for the formats a compiler's
    __annotate__ answers."""
    import annotationlib

    view = {
        format.name: outcome(lambda format=format: annotationlib.get_annotations(function, format=format))
        for format in annotationlib.Format
    }
    annotate = function.__annotate__
    if annotate is not None:
        for format in (annotationlib.Format.VALUE, annotationlib.Format.VALUE_WITH_FAKE_GLOBALS, 5, "x"):
            view[f"direct {format!r}"] = outcome(lambda format=format: annotate(format))
        for format in (annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
            view[f"call {format.name}"] = outcome(
                lambda format=format: annotationlib.call_annotate_function(annotate, format)
            )
        view["annotate"] = (
            annotate.__name__, annotate.__qualname__, normalise(annotate.__module__), str(inspect.signature(annotate))
        )
    return view


class TestFunctionAttributes:
    @pytest.mark.parametrize("name, value", ASSIGNMENTS, ids=[f"{n}={getattr(v, '__name__', None) if callable(v) else v!r}" for n, v in ASSIGNMENTS])
    def test_assignment(self, vector, python_vector, name, value):
        results = [
            (outcome(lambda f=f: setattr(f, name, value)), attribute_view(f)) for f in (vector, python_vector)
        ]
        assert results[0] == results[1]

    @pytest.mark.parametrize("name", DELETABLE)
    def test_deletion(self, vector, python_vector, name):
        results = [(outcome(lambda f=f: delattr(f, name)), attribute_view(f)) for f in (vector, python_vector)]
        assert results[0] == results[1]

    def test_wraps_over_our_function(self, vector, python_vector):
        def view(function):
            @functools.wraps(function)
            def wrapper(*args, **kwargs):
                return function(*args, **kwargs)

            return wrapper.__annotations__, str(inspect.signature(wrapper)), wrapper.__qualname__

        assert view(vector) == view(python_vector)

    def test_update_wrapper_over_our_function(self, vector, python_vector):
        def other(a: int) -> str:
            """Other text."""

        other.extra = "kept"

        def view(function):
            functools.update_wrapper(function, other)
            return attribute_view(function), vars(function), inspect.signature(function)

        assert view(vector) == view(python_vector)

    @pytest.mark.parametrize("module_name, qualname", EXPORTED, ids=EXPORTED_IDS)
    def test_a_fresh_function_has_an_empty_dict(self, module_name, qualname):
        assert vars(function_at(module_name, qualname)) == vars(fresh_copy(twin_of(module_name, qualname))) == {}

    @pytest.mark.parametrize("change", ["replace-dict", "delete-module"])
    def test_module_and_doc_survive_dict_changes(self, vector, python_vector, change):
        def probe(function):
            if change == "replace-dict":
                function.__dict__ = {"__module__": "builtins", "__doc__": "shadow"}
            else:
                del function.__module__
            return function.__module__, function.__doc__, pydoc.render_doc(function).splitlines()[0]

        ours, theirs = probe(vector), probe(python_vector)
        assert ours == tuple(normalise(text) if isinstance(text, str) else text for text in theirs)
        if change == "replace-dict":
            assert ours[2] == "Python Library Documentation: function vector in module veltrane._client"
        assert pickle.loads(pickle.dumps(vector)) is vector

    def test_renamed_function_shows_its_new_names(self, vector):
        vector.__name__, vector.__qualname__ = "v", "C.v"
        assert re.fullmatch(r"<function C\.v at 0x[0-9a-f]+>", repr(vector))
        assert str(inspect.signature(vector)).startswith("(self, country")


# ---------------------------------------------------------------------------
# Replaced defaults: later calls bind them, with the checks of every call


@pytest.fixture
def fast_switching():
    """Threads take turns as often as the interpreter allows."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class TestReplacedDefaults:
    @pytest.mark.parametrize(
        "defaults, args, ends",
        [
            pytest.param(("Q3",), ("TR", 2024), "returned", id="one"),
            pytest.param((2023, "Q3"), ("TR",), "returned", id="two"),
            pytest.param(("TR", 2023, "Q3"), (), "returned", id="all"),
            pytest.param(("ignored", "more", "TR", 2023, "Q3"), (), "returned", id="longer-than-the-parameters"),
            pytest.param((2023.7, "Q3"), ("TR",), "returned", id="converted-int"),
            pytest.param(("Q3",), ("TR", 2024, "Q1"), "returned", id="given-wins"),
            pytest.param((None, "Q3"), ("TR",), "TypeError", id="wrong-type"),
            pytest.param((2024, b"Q3"), ("TR",), "TypeError", id="wrong-type-str"),
        ],
    )
    def test_calls_bind_replaced_defaults(self, sides, defaults, args, ends, monkeypatch):
        def probe(side):
            monkeypatch.setattr(side.VeltraneClient.vector, "__defaults__", defaults)
            result = side.client.vector(*args)
            return result.period_id, side.session.calls[-1][2]["params"]

        assert same_on_both(sides, probe, raises=True)[0] == ends

    @pytest.mark.parametrize(
        "defaults, args, ours",
        [
            pytest.param(None, ("TR", 2024), "vector() takes exactly 4 positional arguments (3 given)", id="removed"),
            pytest.param(
                ("Q3",), ("TR",), "vector() takes at least 3 positional arguments (2 given)", id="still-missing"
            ),
            pytest.param(
                ("Q3",), ("TR", 2024, "Q1", "x"), "vector() takes at most 4 positional arguments (5 given)", id="extra"
            ),
        ],
    )
    def test_count_errors_follow_the_new_defaults(self, sides, defaults, args, ours, monkeypatch):
        package, python = sides
        for side in sides:
            monkeypatch.setattr(side.VeltraneClient.vector, "__defaults__", defaults)
        with pytest.raises(TypeError) as caught:
            package.client.vector(*args)
        assert str(caught.value) == ours
        with pytest.raises(TypeError):
            python.client.vector(*args)

    def test_defaults_replaced_while_other_threads_call(self, sides, monkeypatch, fast_switching):
        # A call binds the defaults it started with, even when another thread
        # replaces (and so releases) them while the call runs Python code:
        # here the session default's __bool__, asked before it is stored.
        class Session:
            def __bool__(self):
                return sum(range(64)) > 0

        def probe(side):
            init = side.VeltraneClient.__init__
            monkeypatch.setattr(init, "__defaults__", init.__defaults__)
            made, done = [], threading.Event()

            def construct():
                while not done.is_set():
                    try:
                        made.append(type(side.VeltraneClient()._session))
                    except Exception as error:
                        made.append(error)

            def replace():
                init.__defaults__ = (None, "http://127.0.0.1:9", 30, 0, Session())

            # Every construction sees a Session default, and replacing goes
            # on until the threads have made enough clients: how far they
            # get in a fixed number of replacements is up to the scheduler.
            replace()
            threads = [threading.Thread(target=construct) for _ in range(4)]
            for thread in threads:
                thread.start()
            while len(made) < 2000:
                replace()
            done.set()
            for thread in threads:
                thread.join()
            return Session in made and set(made) <= {Session, requests.Session}

        assert same_on_both(sides, probe) == ("returned", "True")

    def test_error_payload_default(self, sides, monkeypatch):
        def probe(side):
            monkeypatch.setattr(side.VeltraneAPIError.__init__, "__defaults__", ("fallback", {"k": 1}))
            error = side.VeltraneAPIError(404)
            return str(error), error.payload

        assert same_on_both(sides, probe) == ("returned", "('[404] fallback', {'k': 1})")


# ---------------------------------------------------------------------------
# Interpreter limits and shared state


RECURSION_PRELUDE = """
import sys, threading
sys.path.insert(0, {root!r})
{imports}
"""

# Programs that recurse through the package's functions without end; `run`
# is called in the thread of the test, and prints what stopped it.
RECURSIONS = {
    # The analytics walk builds each period's vector with whatever
    # MacroVector names now.
    "analytics-walk": """
models.MacroVector = models.AnalyticsResult
data = current = {}
for _ in range(100_000):
    current["vectors"] = {"A": {}}
    current = current["vectors"]["A"]
def work():
    models.AnalyticsResult.from_dict(data)
""",
    # A client whose pipeline asks for the comparison again.
    "client": """
import requests
class Again(client.VeltraneClient):
    def _request(self, method, path, **kwargs):
        return self.compare("TR", "2024", "Q2", "2018", "Q3")
again = Again(session=requests.Session())
def work():
    again.compare("TR", "2024", "Q2", "2018", "Q3")
""",
    # A status code whose conversion to int makes another error.
    "error-constructor": """
class Code:
    def __index__(self):
        return errors.VeltraneAPIError(Code(), "x").status_code
def work():
    errors.VeltraneAPIError(Code(), "x")
""",
}

RECURSION_RUN = """
def run():
    try:
        work()
    except RecursionError as error:
        print("RecursionError", error)
"""

SIDES = {
    "package": "import veltrane._client as client, veltrane._models as models, veltrane._errors as errors",
    "python": "import reference.client as client, reference.models as models, reference.errors as errors",
}

# Runs `run` in a thread that C makes, with a stack of `size` bytes and no
# Python code below it.
IN_A_C_THREAD = """
import ctypes
libc = ctypes.CDLL(None)
body = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda argument: run())
attributes = ctypes.create_string_buffer(256)  # pthread_attr_t, 56 bytes with glibc
thread = ctypes.c_ulong()
assert libc.pthread_attr_init(attributes) == 0
assert libc.pthread_attr_setstacksize(attributes, ctypes.c_size_t({size})) == 0
assert libc.pthread_create(ctypes.byref(thread), attributes, body, None) == 0
assert libc.pthread_join(thread, None) == 0
"""

STARTS = {
    "main-thread": "run()",
    "thread": "t = threading.Thread(target=run); t.start(); t.join()",
    # Small stacks run out of bytes long before the interpreter's count of
    # nested calls runs out.
    "thread-512k": "threading.stack_size(512 * 1024); t = threading.Thread(target=run); t.start(); t.join()",
    "thread-256k": "threading.stack_size(256 * 1024); t = threading.Thread(target=run); t.start(); t.join()",
    "thread-64k": "threading.stack_size(64 * 1024); t = threading.Thread(target=run); t.start(); t.join()",
    "c-thread-64k": IN_A_C_THREAD.format(size=64 * 1024),
}

# The interpreter's own texts for recursion that runs out: of its count of
# nested Python calls, and from 3.14 of the C stack, which it measures.
RECURSION_TEXT = re.compile(
    r"RecursionError (maximum recursion depth exceeded"
    + (r"|Stack overflow \(used \d+ kB\))" if sys.version_info >= (3, 14) else ")")
)

# Where the interpreter itself overflows the C stack before 3.14, for
# recursion through Python code: int() and type() recurse in C for the
# error's status code, and a 64 KiB thread overflows in the comparison's
# frames. The package still ends in RecursionError there.
INTERPRETER_OVERFLOWS_BEFORE_314 = {
    ("error-constructor", "thread-256k"),
    ("error-constructor", "thread-64k"),
    ("error-constructor", "c-thread-64k"),
    ("client", "thread-64k"),
    ("client", "c-thread-64k"),
}


@pytest.mark.parametrize("start", STARTS)
@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("program", RECURSIONS)
def test_endless_recursion_raises_recursion_error(program, side, start):
    """Recursion through the package ends in the interpreter's RecursionError,
    never in a crash, whatever the thread's stack, as recursion through the
    same code in Python does on the same version."""
    if side == "python" and sys.version_info < (3, 14) and (program, start) in INTERPRETER_OVERFLOWS_BEFORE_314:
        pytest.skip("the interpreter itself overflows this stack before 3.14")
    root = str(Path(__file__).resolve().parent.parent)
    code = (
        RECURSION_PRELUDE.format(root=root, imports=SIDES[side])
        + RECURSIONS[program]
        + RECURSION_RUN
        + STARTS[start]
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert RECURSION_TEXT.match(proc.stdout), proc.stdout


TRACEBACK_CODES = """
import threading
from veltrane._errors import VeltraneAPIError
barrier = threading.Barrier(8)
codes = []
def fail():
    barrier.wait()
    try:
        VeltraneAPIError("x", "m")
    except TypeError as error:
        codes.append(error.__traceback__.tb_next.tb_frame.f_code)
threads = [threading.Thread(target=fail) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(len(codes), len({id(c) for c in codes}), codes[0].co_name)
"""


def test_first_failures_at_once_share_one_entry_code():
    proc = run_python(TRACEBACK_CODES)
    assert proc.stdout.split() == ["8", "1", "veltrane._errors.VeltraneAPIError.__init__"], proc.stderr


def test_dir_of_the_package_lists_each_name_once():
    veltrane.VeltraneClient, veltrane.MacroVector  # noqa: B018 - resolve two lazily
    names = dir(veltrane)
    assert len(names) == len(set(names))
    assert set(veltrane.__all__) <= set(names)
    assert names == sorted(names)


def test_the_guide_mocking_advice_holds():
    # The block defines the code under test itself, so it runs as it stands.
    page = Path(__file__).resolve().parent.parent / "docs" / "guide" / "mocking.md"
    code = page.read_text(encoding="utf-8").split("```python\n", 1)[1].split("\n```", 1)[0]
    namespace = {}
    exec(code, namespace)
    tests = [value for name, value in namespace.items() if name.startswith("test_")]
    assert tests
    for test in tests:
        test()
