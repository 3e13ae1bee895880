"""The module frame shared by the three compiled modules: argument binding
and checking, the function objects, module initialisation and its guards.

`veltrane._models` and `veltrane._client` are imported inside the tests that
need them, so that the rest runs while either is missing.
"""

import builtins
import ctypes
import decimal
import enum
import functools
import importlib
import importlib.machinery
import importlib.metadata
import importlib.util
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

import pytest

from helpers import StubSession, assert_no_note, assert_subclass_note, run_python_ok
import veltrane
from veltrane import _errors
from veltrane._errors import VeltraneAPIError, VeltraneAuthError

MODULES = ("veltrane._errors", "veltrane._models", "veltrane._client")
ERROR_NAMES = ("VeltraneAPIError", "VeltraneAuthError", "VeltraneNotComputedError", "VeltraneRateLimitError")
RECORD_NAMES = ("AnalyticsResult", "MacroVector", "PeriodAnalysis", "RegimeAnalysis")


class S(str):
    """A keyword name or value that is a str subclass."""


class Year(enum.IntEnum):
    Y2024 = 2024


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    def __init__(self):
        self.error = LookupError("no index for you")

    def __index__(self):
        raise self.error


class IntRaises:
    def __init__(self):
        self.error = ArithmeticError("no int for you")

    def __int__(self):
        raise self.error


class FloatRaises:
    # int() never asks __float__, so the error is the one int() raises itself.
    def __float__(self):
        raise ZeroDivisionError("no float for you")


class IntSubclassRaises(int):
    def __init__(self, value):
        self.error = RuntimeError("no plain int for you")

    def __int__(self):
        raise self.error


class IndexReturnsStr:
    def __index__(self):
        return "404"


class Targets:
    """The exported callables under test, with the unfinished modules loaded on first use."""

    A = VeltraneAPIError

    @functools.cached_property
    def VeltraneClient(self):
        from veltrane._client import VeltraneClient

        return VeltraneClient

    @functools.cached_property
    def MacroVector(self):
        from veltrane._models import MacroVector

        return MacroVector

    @functools.cached_property
    def session(self):
        return StubSession.answering({"status": "healthy", "vector": {}, "regime": {}})

    @functools.cached_property
    def client(self):
        return self.VeltraneClient(session=self.session)

    @functools.cached_property
    def error(self):
        return VeltraneAPIError(500, "x")


@pytest.fixture
def t():
    return Targets()


def vectorcall(function, positional, keywords):
    """Calls through the C vectorcall interface, which lets a keyword name be any object."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    values = [*positional, *(value for _, value in keywords)]
    stack = (ctypes.py_object * len(values))(*values)
    return call(function, stack, len(positional), tuple(name for name, _ in keywords))


def count(name, qualifier, number, given):
    plural = "" if number == 1 else "s"
    return f"{name}() takes {qualifier} {number} positional argument{plural} ({given} given)"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


# (call, expected TypeError text). Counts include self / cls.
BINDING_ERRORS = [
    # VeltraneAPIError.__init__(self, status_code, message, payload=None)
    pytest.param(lambda t: t.A(404), count("__init__", "at least", 3, 2), id="init-too-few"),
    pytest.param(lambda t: t.A(), count("__init__", "at least", 3, 1), id="init-none"),
    pytest.param(lambda t: t.A(404, "m", None, 1), count("__init__", "at most", 4, 5), id="init-too-many"),
    pytest.param(
        lambda t: t.A(404, "m", None, 1, detail=2), count("__init__", "at most", 4, 5), id="init-count-before-keywords"
    ),
    pytest.param(lambda t: t.A(message="m"), count("__init__", "at least", 3, 1), id="init-missing-first"),
    pytest.param(
        lambda t: t.A(status_code=404, payload={"k": 1}),
        count("__init__", "at least", 3, 2),
        id="init-missing-after-keyword",
    ),
    pytest.param(lambda t: t.A.__init__(), count("__init__", "at least", 3, 0), id="init-through-class-empty"),
    pytest.param(lambda t: t.A(404, "m", detail="x"), unexpected("__init__", "detail"), id="init-unexpected"),
    pytest.param(lambda t: t.A(404, "m", message="x"), multiple("__init__", "message"), id="init-multiple"),
    pytest.param(
        lambda t: t.A(404, "m", detail=1, message="x"), unexpected("__init__", "detail"), id="init-first-keyword-wins"
    ),
    pytest.param(
        lambda t: t.A(404, "m", message="x", detail=1), multiple("__init__", "message"), id="init-first-keyword-wins-2"
    ),
    pytest.param(
        lambda t: t.A(404, "m", **{S("detail"): 1}), unexpected("__init__", "detail"), id="init-str-subclass-unexpected"
    ),
    pytest.param(
        lambda t: t.A(404, **{S("status_code"): 1, "message": "m"}),
        multiple("__init__", "status_code"),
        id="init-str-subclass-multiple",
    ),
    pytest.param(
        lambda t: t.A.__init__(t.error, self=t.error, status_code=1, message="m"),
        multiple("__init__", "self"),
        id="init-self-twice",
    ),
    pytest.param(
        lambda t: vectorcall(t.A.__init__, [t.error, 404, "m"], [(7, "x")]),
        "__init__() keywords must be strings",
        id="init-non-str-keyword",
    ),
    # VeltraneClient.health(self)
    pytest.param(lambda t: t.client.health(1), count("health", "exactly", 1, 2), id="health-extra-arg"),
    pytest.param(
        lambda t: t.VeltraneClient.health(), count("health", "exactly", 1, 0), id="health-through-class-empty"
    ),
    pytest.param(lambda t: t.client.health(extra=1), unexpected("health", "extra"), id="health-unexpected"),
    pytest.param(lambda t: t.client.health(self=t.client), multiple("health", "self"), id="health-self-twice"),
    # VeltraneClient._request(self, method, path, **kwargs)
    pytest.param(
        lambda t: t.client._request("GET", "/x", "y"), count("_request", "exactly", 3, 4), id="request-too-many"
    ),
    pytest.param(lambda t: t.client._request("GET"), count("_request", "exactly", 3, 2), id="request-too-few"),
    pytest.param(
        lambda t: t.client._request(path="/x"), count("_request", "exactly", 3, 1), id="request-missing-method"
    ),
    pytest.param(
        lambda t: t.client._request("GET", "/x", method="POST"),
        multiple("_request", "method"),
        id="request-multiple-with-collector",
    ),
    pytest.param(
        lambda t: t.client._request("GET", "/x", **{S("path"): "/y"}),
        multiple("_request", "path"),
        id="request-str-subclass-multiple",
    ),
    pytest.param(
        lambda t: t.client._request("GET", "/x", self=1), multiple("_request", "self"), id="request-self-not-collected"
    ),
    # VeltraneClient.vector(self, country, year, quarter)
    pytest.param(lambda t: t.client.vector("TR", 2024), count("vector", "exactly", 4, 3), id="vector-too-few"),
    pytest.param(
        lambda t: t.client.vector("TR", 2024, "Q1", "x"), count("vector", "exactly", 4, 5), id="vector-too-many"
    ),
    pytest.param(
        lambda t: t.client.vector(country="TR", quarter="Q1"),
        count("vector", "exactly", 4, 2),
        id="vector-missing-middle",
    ),
    # MacroVector.from_dict(cls, d), a class method
    pytest.param(lambda t: t.MacroVector.from_dict(), count("from_dict", "exactly", 2, 1), id="from-dict-none"),
    pytest.param(
        lambda t: t.MacroVector.from_dict({}, {}), count("from_dict", "exactly", 2, 3), id="from-dict-too-many"
    ),
    pytest.param(lambda t: t.MacroVector.from_dict({}, d={}), multiple("from_dict", "d"), id="from-dict-multiple"),
    pytest.param(
        lambda t: t.MacroVector.from_dict(cls=1, d={}), multiple("from_dict", "cls"), id="from-dict-cls-twice"
    ),
    pytest.param(lambda t: t.MacroVector.from_dict(e={}), unexpected("from_dict", "e"), id="from-dict-unexpected"),
    # VeltraneClient.__init__(self, api_key=None, base_url=..., timeout=30, max_retries=2, session=None)
    pytest.param(
        lambda t: t.VeltraneClient(None, "u", 1, 2, None, 7),
        count("__init__", "at most", 6, 7),
        id="client-init-too-many",
    ),
    pytest.param(
        lambda t: t.VeltraneClient(timeout=1, bogus=1), unexpected("__init__", "bogus"), id="client-init-unexpected"
    ),
    pytest.param(
        lambda t: t.VeltraneClient(None, api_key="k"), multiple("__init__", "api_key"), id="client-init-multiple"
    ),
]


@pytest.mark.parametrize("call, text", BINDING_ERRORS)
def test_binding_errors(t, call, text):
    with pytest.raises(TypeError) as info:
        call(t)
    assert str(info.value) == text
    assert_no_note(info.value)


class TestBindingSucceeds:
    @pytest.mark.parametrize(
        "kwargs",
        [
            {S("message"): "m"},
            {S("message"): "m", S("payload"): {"k": 1}},
        ],
    )
    def test_str_subclass_keyword_names_bind_by_equality(self, kwargs):
        error = VeltraneAPIError(404, **kwargs)
        assert (error.status_code, error.message, error.payload) == (404, "m", kwargs.get(S("payload"), {}))

    def test_str_subclass_keyword_binds_a_class_method_parameter(self, t):
        assert t.MacroVector.from_dict(**{S("d"): {"growth": 1.5}}).growth == 1.5

    def test_self_by_keyword_through_the_class(self):
        error = VeltraneAPIError.__new__(VeltraneAPIError)
        VeltraneAPIError.__init__(self=error, message="m", status_code=404)
        assert str(error) == "[404] m"

    def test_method_with_only_self_takes_it_by_keyword(self, t):
        assert t.VeltraneClient.health(self=t.client) is True
        assert len(t.session.calls) == 1

    def test_collector_receives_extra_keywords_in_order(self, t):
        t.client._request(path="/p", method="GET", zeta=1, alpha=2, kwargs=3)
        t.client._request("GET", "/p")
        (_, _, first), (_, _, second) = t.session.calls
        assert list(first)[-3:] == ["zeta", "alpha", "kwargs"]
        assert (first["zeta"], first["alpha"], first["kwargs"]) == (1, 2, 3)
        assert not {"zeta", "alpha", "kwargs", "method", "path", "self"} & set(second)


class TestArgumentPasses:
    @pytest.mark.parametrize(
        "args, exc_type, text, note",
        [
            ((None, "2024", "Q1"), TypeError, "Argument 'year' has incorrect type (expected int, got str)", False),
            (
                (S("TR"), None, S("Q1")),
                TypeError,
                "Argument 'year' has incorrect type (expected int, got NoneType)",
                False,
            ),
            ((S("TR"), float("nan"), "Q1"), ValueError, "cannot convert float NaN to integer", False),
            (
                (None, 2024, "Q1"),
                TypeError,
                "Argument 'country' has incorrect type (expected str, got NoneType)",
                False,
            ),
            ((S("TR"), 2024, None), TypeError, "Argument 'country' has incorrect type (expected str, got S)", True),
            (("TR", 2024, S("Q1")), TypeError, "Argument 'quarter' has incorrect type (expected str, got S)", True),
        ],
        ids=["year-str", "year-none", "year-nan", "country-none", "country-subclass", "quarter-subclass"],
    )
    def test_conversion_pass_runs_before_type_pass(self, t, args, exc_type, text, note):
        with pytest.raises(exc_type) as info:
            t.client.vector(*args)
        assert str(info.value) == text
        if note:
            assert_subclass_note(info.value)
        else:
            assert_no_note(info.value)
        assert t.session.calls == []

    @pytest.mark.parametrize(
        "year, expected", [(True, 1), (2.9, 2), (Year.Y2024, 2024), (decimal.Decimal("2024.5"), 2024), (10**50, 10**50)]
    )
    def test_body_sees_the_converted_int(self, t, year, expected):
        t.client.vector("TR", year, "Q1")
        ((_, _, kwargs),) = t.session.calls
        sent = kwargs["params"]["year"]
        assert type(sent) is int and sent == expected

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda t, value: VeltraneAPIError(value, "m"), id="errors-init"),
            pytest.param(lambda t, value: t.client.vector("TR", value, "Q1"), id="client-vector"),
        ],
    )
    @pytest.mark.parametrize(
        "value", [IndexRaises(), IntRaises(), FloatRaises(), IntSubclassRaises(404), IndexReturnsStr()], ids=type
    )
    def test_raising_conversion_propagates_as_int_raises_it(self, t, call, value):
        with pytest.raises(Exception) as expected:
            int(value)
        with pytest.raises(type(expected.value)) as got:
            call(t, value)
        assert str(got.value) == str(expected.value)
        if hasattr(value, "error"):
            assert got.value is value.error

    @pytest.mark.parametrize(
        "value, expected",
        [
            (10**100, 10**100),
            (-(2**200), -(2**200)),
            (1e300, int(1e300)),
            (IndexOnly(10**80), 10**80),
            (decimal.Decimal("1e50"), 10**50),
        ],
    )
    def test_huge_ints(self, value, expected):
        error = VeltraneAPIError(value, "m")
        assert type(error.status_code) is int and error.status_code == expected
        assert str(error) == f"[{expected}] m"


class TestFunctionObjects:
    @pytest.mark.parametrize(
        "owner, name, instance",
        [
            (lambda t: t.A, "__init__", lambda t: t.error),
            (lambda t: t.VeltraneClient, "health", lambda t: t.client),
            (lambda t: t.VeltraneClient, "_request", lambda t: t.client),
            (lambda t: t.VeltraneClient, "vector", lambda t: t.client),
        ],
        ids=["errors-init", "health", "_request", "vector"],
    )
    def test_instance_methods_bind_like_python_functions(self, t, owner, name, instance):
        cls, obj = owner(t), instance(t)
        function = vars(cls)[name]
        assert getattr(cls, name) is function
        bound = getattr(obj, name)
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is obj and bound.__func__ is function
        assert re.fullmatch(rf"<function {cls.__name__}\.{name} at 0x[0-9a-f]+>", repr(function))

    def test_errors_name_the_type_as_for_a_python_function(self, t):
        def python_function():
            pass

        for function in (vars(t.VeltraneClient)["health"], python_function):
            with pytest.raises(TypeError) as caught:
                function[0]
            assert str(caught.value) == "'function' object is not subscriptable"

    def test_bound_initialiser_reinitialises(self):
        error = VeltraneAPIError(500, "x")
        error.__init__(501, "y")
        assert (error.status_code, str(error)) == (501, "[501] y")

    def test_from_dict_is_a_class_method_bound_to_the_class(self, t):
        MacroVector = t.MacroVector

        class Sub(MacroVector):
            pass

        wrapper = vars(MacroVector)["from_dict"]
        assert isinstance(wrapper, classmethod)
        for owner, bound in [
            (MacroVector, MacroVector.from_dict),
            (MacroVector, MacroVector.from_dict({}).from_dict),
            (Sub, Sub.from_dict),
        ]:
            assert isinstance(bound, types.MethodType)
            assert bound.__self__ is owner and bound.__func__ is wrapper.__func__
        assert type(Sub.from_dict({})) is Sub

    @pytest.mark.parametrize(
        "get, name, qualname, module, doc, annotations",
        [
            pytest.param(
                lambda t: t.A.__init__,
                "__init__",
                "VeltraneAPIError.__init__",
                "veltrane._errors",
                None,
                [("status_code", "int"), ("message", "str"), ("payload", "dict")],
                id="errors-init",
            ),
            pytest.param(
                lambda t: t.VeltraneClient.health,
                "health",
                "VeltraneClient.health",
                "veltrane._client",
                "Quick liveness check. Returns True if the API is reachable and healthy.",
                [("return", "bool")],
                id="health",
            ),
            pytest.param(
                lambda t: t.VeltraneClient._request,
                "_request",
                "VeltraneClient._request",
                "veltrane._client",
                None,
                [("method", "str"), ("path", "str"), ("return", "Dict[str, Any]")],
                id="_request",
            ),
            pytest.param(
                lambda t: t.VeltraneClient.vector,
                "vector",
                "VeltraneClient.vector",
                "veltrane._client",
                "Return one precomputed spider-chart vector and its regime analysis.",
                [("country", "str"), ("year", "int"), ("quarter", "str"), ("return", "PeriodAnalysis")],
                id="vector",
            ),
            pytest.param(
                lambda t: vars(t.MacroVector)["from_dict"].__func__,
                "from_dict",
                "MacroVector.from_dict",
                "veltrane._models",
                None,
                [("d", "Dict[str, Any]"), ("return", "'MacroVector'")],
                id="from-dict",
            ),
        ],
    )
    def test_introspection_attributes(self, t, get, name, qualname, module, doc, annotations):
        function = get(t)
        assert (function.__name__, function.__qualname__, function.__module__) == (name, qualname, module)
        assert function.__doc__ == doc
        assert function.__defaults__ == ((None,) if name == "__init__" else None)
        assert function.__kwdefaults__ is None
        assert list(function.__annotations__.items()) == annotations

    @pytest.mark.parametrize(
        "get, text",
        [
            pytest.param(
                lambda t: t.A.__init__,
                "(self, status_code: 'int', message: 'str', payload: 'dict' = None)",
                id="errors-init",
            ),
            pytest.param(
                lambda t: t.error.__init__,
                "(status_code: 'int', message: 'str', payload: 'dict' = None)",
                id="errors-init-bound",
            ),
            pytest.param(lambda t: t.VeltraneClient.health, "(self) -> 'bool'", id="health"),
            pytest.param(lambda t: t.client.health, "() -> 'bool'", id="health-bound"),
            pytest.param(
                lambda t: t.VeltraneClient._request,
                "(self, method: 'str', path: 'str', **kwargs) -> 'Dict[str, Any]'",
                id="_request",
            ),
            pytest.param(
                lambda t: t.VeltraneClient.vector,
                "(self, country: 'str', year: 'int', quarter: 'str') -> 'PeriodAnalysis'",
                id="vector",
            ),
            pytest.param(
                lambda t: t.MacroVector.from_dict, "(d: 'Dict[str, Any]') -> \"'MacroVector'\"", id="from-dict"
            ),
            pytest.param(
                lambda t: vars(t.MacroVector)["from_dict"].__func__,
                "(cls, d: 'Dict[str, Any]') -> \"'MacroVector'\"",
                id="from-dict-function",
            ),
        ],
    )
    def test_signature(self, t, get, text):
        signature = inspect.signature(get(t))
        assert str(signature) == text
        kinds = [p.kind for p in signature.parameters.values() if p.name != "kwargs"]
        assert set(kinds) <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}

    def test_client_init_defaults_are_the_captured_values(self, t):
        from veltrane import _client

        init = t.VeltraneClient.__init__
        url = _client.DEFAULT_BASE_URL
        assert init.__defaults__ == (None, url, 30, 2, None)
        assert init.__kwdefaults__ is None
        assert str(inspect.signature(t.VeltraneClient)) == (
            f"(api_key: 'Optional[str]' = None, base_url: 'str' = {url!r}, timeout: 'int' = 30, "
            "max_retries: 'int' = 2, session: 'Optional[requests.Session]' = None)"
        )

    @pytest.mark.parametrize(
        "get, source, bind",
        [
            pytest.param(
                lambda t: t.A.__init__,
                "def __init__(self, status_code: 'int', message: 'str', payload: 'dict' = None): pass",
                None,
                id="errors-init",
            ),
            pytest.param(
                lambda t: t.error.__init__,
                "def __init__(self, status_code: 'int', message: 'str', payload: 'dict' = None): pass",
                lambda t: t.error,
                id="errors-init-bound",
            ),
            pytest.param(lambda t: t.VeltraneClient.health, "def health(self) -> 'bool': pass", None, id="health"),
            pytest.param(
                lambda t: t.client.health, "def health(self) -> 'bool': pass", lambda t: t.client, id="health-bound"
            ),
            pytest.param(
                lambda t: t.VeltraneClient._request,
                "def _request(self, method: 'str', path: 'str', **kwargs) -> 'Dict[str, Any]': pass",
                None,
                id="_request",
            ),
            pytest.param(
                lambda t: t.MacroVector.from_dict,
                "def from_dict(cls, d: 'Dict[str, Any]') -> \"'MacroVector'\": pass",
                lambda t: t.MacroVector,
                id="from-dict",
            ),
        ],
    )
    def test_help_text_matches_a_python_function(self, t, capsys, get, source, bind):
        real = get(t)
        function = getattr(real, "__func__", real)
        namespace = {}
        exec(source, namespace)
        twin = namespace[function.__name__]
        # help() shows a method without a docstring of its own with the one
        # it inherits (Exception.__init__'s); the twin, in no class, has none
        # to inherit, so it is given that text.
        twin.__qualname__, twin.__module__ = function.__qualname__, function.__module__
        twin.__doc__ = inspect.getdoc(function)
        if bind is not None:
            twin = types.MethodType(twin, bind(t))
        help(real)
        shown = capsys.readouterr().out
        help(twin)
        expected = capsys.readouterr().out
        assert shown == expected

    def test_class_help_shows_the_initialiser_signature(self, capsys):
        # The signature lines as help() lays out the reference's class, whose
        # annotations are the same texts (each version quotes them its own way).
        from reference.errors import VeltraneAPIError as ReferenceAPIError

        help(ReferenceAPIError)
        expected = [
            line
            for line in capsys.readouterr().out.splitlines()
            if line.startswith((" |  VeltraneAPIError(", " |  __init__("))
        ]
        help(VeltraneAPIError)
        lines = capsys.readouterr().out.splitlines()
        assert len(expected) == 2
        assert expected[0].startswith(" |  VeltraneAPIError(status_code: ")
        assert all(line in lines for line in expected), expected
        assert " |  Raised when the API returns a non-success status code." in lines


class TestImports:
    @pytest.mark.parametrize(
        "prior, statement, new_package_modules, required",
        [
            ("", "import veltrane", {"veltrane"}, ()),
            ("import veltrane", "import veltrane._errors", {"veltrane._errors"}, ()),
            ("import veltrane", "import veltrane._models", {"veltrane._models"}, ("dataclasses", "typing")),
            (
                "import veltrane",
                "import veltrane._client",
                {"veltrane._client", "veltrane._errors", "veltrane._models"},
                ("time", "typing", "requests"),
            ),
        ],
        ids=["package", "errors", "models", "client"],
    )
    def test_modules_loaded_by_an_import(self, prior, statement, new_package_modules, required):
        out = run_python_ok(f"""
            import json, sys
            {prior}
            before = set(sys.modules)
            {statement}
            print(json.dumps([sorted(set(sys.modules) - before), [n for n in {required!r} if n in sys.modules]]))
            """)
        new, present = json.loads(out)
        assert {name for name in new if name.split(".")[0] == "veltrane"} == new_package_modules
        assert present == list(required)
        if statement == "import veltrane._errors":
            assert new == ["veltrane._errors"]  # it imports nothing at all

    def test_client_loads_its_imports_in_order(self):
        out = run_python_ok("""
            import json, sys
            import veltrane
            sys.modules.pop("time", None)  # preloaded at start-up; make the client's import visible
            assert "typing" not in sys.modules and "requests" not in sys.modules
            import veltrane._client
            watched = ("time", "typing", "requests", "veltrane._errors", "veltrane._models")
            print(json.dumps([name for name in sys.modules if name in watched]))
            """)
        assert json.loads(out) == ["time", "typing", "requests", "veltrane._errors", "veltrane._models"]

    def test_client_holds_the_siblings_objects(self):
        from veltrane import _client, _models

        for name in ERROR_NAMES:
            assert getattr(_client, name) is getattr(_errors, name), name
        for name in RECORD_NAMES:
            assert getattr(_client, name) is getattr(_models, name), name

    @pytest.mark.parametrize(
        "block, unblock, missing, loaded_after_failure",
        [
            pytest.param(
                """
                class Missing:
                    def find_spec(self, name, path=None, target=None):
                        if name == "veltrane._errors":
                            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                sys.meta_path.insert(0, Missing())
                """,
                "del sys.meta_path[0]",
                "veltrane._errors",
                [],
                id="errors-missing",
            ),
            pytest.param(
                'sys.modules["veltrane._models"] = None',
                'del sys.modules["veltrane._models"]',
                "veltrane._models",
                ["veltrane._errors"],
                id="models-missing",
            ),
        ],
    )
    def test_missing_sibling_fails_the_import_until_it_is_back(self, block, unblock, missing, loaded_after_failure):
        def indent(code):  # to the depth of the script below
            return ("\n" + " " * 12).join(textwrap.dedent(code).strip().splitlines())

        out = run_python_ok(f"""
            import json, sys, traceback
            import veltrane
            {indent(block)}
            try:
                import veltrane._client
            except ImportError as exc:
                entries = [[f.name, f.filename] for f in traceback.extract_tb(exc.__traceback__)]
                failure = [type(exc).__name__, exc.name, entries]
            else:
                failure = None
            loaded = sorted(n for n, m in sys.modules.items() if n.startswith("veltrane.") and m is not None)
            errors_before = sys.modules.get("veltrane._errors")
            {indent(unblock)}
            import veltrane._client as client, veltrane._errors as errors, veltrane._models as models
            same = all(getattr(client, n) is getattr(errors, n) for n in {ERROR_NAMES!r})
            same = same and all(getattr(client, n) is getattr(models, n) for n in {RECORD_NAMES!r})
            kept = errors_before is None or errors_before is errors
            print(json.dumps([failure, loaded, same, kept]))
            """)
        failure, loaded, same, kept = json.loads(out)
        assert failure is not None, "importing _client without its sibling succeeded"
        exc_type, name, entries = failure
        assert (exc_type, name) == ("ModuleNotFoundError", missing)
        assert ["init veltrane._client", "src/veltrane/_client"] in entries
        assert loaded == loaded_after_failure
        assert same and kept

    @pytest.mark.parametrize("name", MODULES)
    def test_reimport_after_removal_gives_the_same_module(self, name):
        module = importlib.import_module(name)
        snapshot, doc = own_names(module), module.__doc__
        entries, spec = import_entries(module), module.__spec__
        package = sys.modules["veltrane"]
        del sys.modules[name]
        try:
            again = importlib.import_module(name)
            rebound = rebound_entries(module, entries)
            new_spec = module.__spec__
        finally:
            sys.modules[name] = module
            setattr(package, name.rpartition(".")[2], module)
            module.__spec__ = spec
        assert again is module
        assert_unchanged(module, snapshot, doc)
        # The import system sets __spec__ on whatever module the create step
        # gives it, and __loader__, __file__ and __package__ only where they
        # are missing: the module keeps the loader of its first import, an
        # equal one, as a Python module handed back by its loader would
        # (test_a_python_module_handed_back_keeps_the_same_entries).
        assert rebound == ["__spec__"] and new_spec is not spec
        assert module.__loader__ == new_spec.loader and module.__file__ == new_spec.origin

    def test_a_python_module_handed_back_keeps_the_same_entries(self, tmp_path, monkeypatch):
        name = "veltrane_handed_back"
        (tmp_path / f"{name}.py").write_text('"""A Python module."""\n')
        made = {}

        class HandingBack(importlib.machinery.SourceFileLoader):
            # As the compiled modules' create step does: the module made the
            # first time, and its body run only once.
            def create_module(self, spec):
                return made.get(spec.name)

            def exec_module(self, module):
                if module.__name__ not in made:
                    made[module.__name__] = module
                    super().exec_module(module)

        class Finder:
            @staticmethod
            def find_spec(fullname, path=None, target=None):
                if fullname == name:
                    origin = str(tmp_path / f"{name}.py")
                    return importlib.util.spec_from_file_location(name, origin, loader=HandingBack(name, origin))
                return None

        monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
        try:
            module = importlib.import_module(name)
            assert module.__loader__ is module.__spec__.loader
            entries = import_entries(module)
            del sys.modules[name]
            assert importlib.import_module(name) is module
        finally:
            sys.modules.pop(name, None)
        assert rebound_entries(module, entries) == ["__spec__"]
        assert module.__loader__ == module.__spec__.loader and module.__loader__ is not module.__spec__.loader

    @pytest.mark.parametrize("name", MODULES)
    def test_reload_changes_nothing(self, name):
        module = importlib.import_module(name)
        snapshot, doc = own_names(module), module.__doc__
        assert importlib.reload(module) is module
        assert_unchanged(module, snapshot, doc)

    @pytest.mark.parametrize("name", MODULES)
    def test_namespace_entries_of_the_frame(self, name):
        module = importlib.import_module(name)
        assert module.__builtins__ is builtins
        assert type(module.__test__) is dict and module.__test__ == {}
        assert not hasattr(module, "__path__")
        assert module.__name__ == name
        assert module.__package__ == "veltrane"
        assert module.__file__ == module.__spec__.origin
        # Equal rather than identical: after a removal and a new import the
        # module keeps its first loader (test_reimport_after_removal_...).
        assert type(module.__loader__) is importlib.machinery.ExtensionFileLoader
        assert module.__loader__ == module.__spec__.loader
        # In a fresh process, before any such import, they are one object.
        assert run_python_ok(f"""
            import {name} as module
            print(module.__loader__ is module.__spec__.loader)
        """).strip() == "True"
        if name == "veltrane._errors":
            assert module.__doc__ is None
        else:
            assert isinstance(module.__doc__, str) and module.__doc__

    @pytest.mark.parametrize(
        "module, main_first",
        [("veltrane._errors", True), ("veltrane._models", True), ("veltrane._errors", False)],
        ids=["errors-main-first", "models-main-first", "errors-subinterpreter-first"],
    )
    def test_second_interpreter_is_refused_while_the_first_lives(self, module, main_first):
        # run_in_subinterp ends its interpreter: the one that imported first
        # in it gives the package up then, to the main interpreter.
        pytest.importorskip("_testcapi")
        first_import = f"import {module}" if main_first else ""
        out = run_python_ok(f"""
            import os, _testcapi
            {first_import}
            read_end, write_end = os.pipe()
            code = '''
            import os
            try:
                import {module}
                text = "imported"
            except BaseException as exc:
                text = type(exc).__name__ + ": " + str(exc)
            os.write(%d, text.encode())
            ''' % write_end
            _testcapi.run_in_subinterp(code)
            os.close(write_end)
            print(os.read(read_end, 4096).decode())
            try:
                import {module}
                print("imported")
            except ImportError as exc:
                print(type(exc).__name__ + ": " + str(exc))
            """)
        refused = "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
        in_subinterpreter, in_main = out.splitlines()
        assert (in_subinterpreter, in_main) == ((refused, "imported") if main_first else ("imported", "imported"))

    @pytest.mark.parametrize("short_name", [name.rpartition(".")[2] for name in MODULES])
    def test_module_file_exports_only_its_entry(self, short_name):
        symbols = [line.split()[-1] for line in binutils("nm", "-D", "--defined-only", module_file(short_name))]
        assert symbols == [f"PyInit_{short_name}"]

    # One function body of each module, by the C++ name it has in its source.
    @pytest.mark.parametrize(
        "short_name, body", [("_client", "client_vector"), ("_models", "build_vector"), ("_errors", "api_error_init")]
    )
    def test_module_file_names_its_functions(self, short_name, body):
        # py-spy --native and memray --native name our frames from the
        # symbol table; a stripped module shows them as bare addresses.
        path = module_file(short_name)
        assert ".symtab" in elf_sections(path)
        local = [line.split()[-1] for line in binutils("nm", "--defined-only", path)]
        assert [name for name in local if body in name], f"{body} is not in the symbol table of {path.name}"

    @pytest.mark.skipif("VELTRANE_SANITIZED" in os.environ, reason="the sanitizer build is a debug build")
    @pytest.mark.parametrize("short_name", [name.rpartition(".")[2] for name in MODULES])
    def test_installed_module_file_carries_no_debug_information(self, short_name):
        path = module_file(short_name)
        installed = {Path(f.locate()).resolve() for f in importlib.metadata.files("veltrane") or ()}
        if path.resolve() not in installed:
            pytest.skip("a development build, which keeps its debug information")
        assert not [name for name in elf_sections(path) if name.startswith((".debug", ".zdebug"))]


def module_file(short_name):
    files = sorted(Path(veltrane.__file__).parent.glob(f"{short_name}.*.so"))
    assert len(files) == 1, f"no single module file for {short_name}: {files}"
    return files[0]


def binutils(tool, *args):
    """The output lines of one of the binutils, or a skip where it is missing."""
    path = shutil.which(tool)
    if path is None:
        pytest.skip(f"{tool} is not installed")
    listing = subprocess.run([path, *map(str, args)], capture_output=True, text=True, check=True)
    return [line for line in listing.stdout.splitlines() if line.strip()]


def elf_sections(path):
    if not sys.platform.startswith("linux"):
        pytest.skip("reads the sections of an ELF file")
    return {m.group(1) for line in binutils("readelf", "-S", "-W", path) if (m := re.search(r"\]\s+(\S+)", line))}


def own_names(module):
    """What the module's initialisation bound (the import system rebinds
    __spec__ on a new import and its other entries on a reload, and sets
    __doc__ anew from the definition)."""
    return {k: v for k, v in vars(module).items() if not k.startswith("__") or k in ("__builtins__", "__test__")}


IMPORT_ENTRIES = ("__name__", "__loader__", "__package__", "__spec__", "__path__", "__file__", "__cached__")


def import_entries(module):
    """The namespace entries that the import system may set."""
    return {k: v for k, v in vars(module).items() if k in IMPORT_ENTRIES}


def rebound_entries(module, entries):
    """The names among them set, rebound or removed since `entries` was taken."""
    now, missing = import_entries(module), object()
    return [k for k in IMPORT_ENTRIES if now.get(k, missing) is not entries.get(k, missing)]


def assert_unchanged(module, snapshot, doc):
    now = own_names(module)
    assert now.keys() == snapshot.keys()
    for key, value in snapshot.items():
        assert now[key] is value, key
    assert module.__doc__ == doc


class TestTracebackEntries:
    @pytest.mark.parametrize(
        "call, exc_type, entry, filename",
        [
            pytest.param(
                lambda t: t.A("x", "m"),
                TypeError,
                "veltrane._errors.VeltraneAPIError.__init__",
                "src/veltrane/_errors",
                id="type-check",
            ),
            pytest.param(
                lambda t: VeltraneAuthError(404),
                TypeError,
                "veltrane._errors.VeltraneAPIError.__init__",
                "src/veltrane/_errors",
                id="binding-subclass",
            ),
            pytest.param(
                lambda t: t.A(float("inf"), "m"),
                OverflowError,
                "veltrane._errors.VeltraneAPIError.__init__",
                "src/veltrane/_errors",
                id="conversion",
            ),
            pytest.param(
                lambda t: t.MacroVector.from_dict(None),
                TypeError,
                "veltrane._models.MacroVector.from_dict",
                "src/veltrane/_models",
                id="from-dict",
            ),
            pytest.param(
                lambda t: t.client.health(1),
                TypeError,
                "veltrane._client.VeltraneClient.health",
                "src/veltrane/_client",
                id="health",
            ),
            pytest.param(
                lambda t: t.client.vector(None, 2024, "Q1"),
                TypeError,
                "veltrane._client.VeltraneClient.vector",
                "src/veltrane/_client",
                id="vector",
            ),
        ],
    )
    def test_failing_call_adds_an_entry(self, t, call, exc_type, entry, filename):
        with pytest.raises(exc_type) as info:
            call(t)
        entries = [(frame.name, frame.filename) for frame in traceback.extract_tb(info.value.__traceback__)]
        assert (entry, filename) in entries
        assert type(info.value) is exc_type

    def test_entry_sits_between_the_caller_and_the_callee(self):
        value = IndexRaises()
        with pytest.raises(LookupError) as info:
            VeltraneAPIError(value, "m")
        assert info.value is value.error
        names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert names[-2:] == ["veltrane._errors.VeltraneAPIError.__init__", "__index__"]
        assert names[0] == "test_entry_sits_between_the_caller_and_the_callee"


class Tracked:
    """Fresh objects (none interned or cached) whose reference counts are watched."""

    def __init__(self):
        self.message = "".join(["ref", "count"])
        self.payload = {"key": ["value"]}
        self.status = 10**30
        self.big = 10**40 + 1
        self.index = IndexOnly(self.big)  # int() hands back self.big itself
        self.extra = ["keyword value"]
        self.keyword = "".join(["det", "ail"])
        self.sub = S("m")

    def counts(self):
        return {name: sys.getrefcount(value) for name, value in vars(self).items()}


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda o, t: t.A(o.status, o.message, o.payload), id="init-ok"),
        pytest.param(lambda o, t: t.A(o.index, o.message, o.payload), id="init-converted-ok"),
        pytest.param(
            lambda o, t: t.A(payload=o.payload, message=o.message, status_code=o.status), id="init-keywords-ok"
        ),
        pytest.param(lambda o, t: t.A(o.index, o.sub), id="converted-then-type-error"),
        pytest.param(lambda o, t: t.A(o.status, o.message, o.extra), id="type-error"),
        pytest.param(lambda o, t: t.A(o.status, o.message, o.payload, o.extra), id="too-many"),
        pytest.param(lambda o, t: t.A(o.status, o.message, **{o.keyword: o.extra}), id="unexpected-keyword"),
        pytest.param(lambda o, t: t.A(o.status, o.message, message=o.sub), id="multiple-values"),
        pytest.param(lambda o, t: t.A(payload=o.payload), id="missing"),
        pytest.param(lambda o, t: t.MacroVector.from_dict(o.payload), id="from-dict-ok"),
        pytest.param(lambda o, t: t.MacroVector.from_dict(o.extra), id="from-dict-type-error"),
        pytest.param(
            lambda o, t: t.client._request(o.message, o.message, extra=o.extra, **{o.keyword: o.payload}),
            id="collector-ok",
        ),
        pytest.param(
            lambda o, t: t.client._request(o.message, o.message, method=o.extra), id="collector-multiple-values"
        ),
        pytest.param(lambda o, t: t.client.vector(o.message, o.index, None), id="vector-converted-then-type-error"),
    ],
)
def test_reference_counts_of_arguments_are_unchanged(t, call):
    tracked = Tracked()

    def run():
        try:
            call(tracked, t)
        except (TypeError, ValueError):
            pass
        t.session.calls.clear()

    run()  # first calls may build caches of their own
    before = tracked.counts()
    for _ in range(100):
        run()
    assert tracked.counts() == before
