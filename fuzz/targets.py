"""The fuzz targets: one function of the input bytes each.

Every target decodes its bytes twice into two copies of one case (see
values.py), runs the reference SDK of reference/ on the first copy and the
compiled modules on the second, and compares what came out: the same
result, object for object (an input object where the reference hands one
back, an equal new object where it makes one, a class of the reference
standing for its twin in the package), or the same exception type, text
and notes. The reference's functions are called as the package binds them
(reference/binding.py). Where the reference does not state the outcome
exactly, the target checks that only an ordinary exception comes out. A
mismatch raises `Mismatch`, which the fuzzer reports as a finding with the
input that caused it; a memory error or undefined behaviour in the
compiled code stops the fuzzer through the sanitizers.
"""

import copy
import ctypes
import dataclasses
import gc
import inspect
import os
import pickle
import sys
import types

import requests

import veltrane._client as client_mod
import veltrane._errors as errors_mod
import veltrane._models as models_mod
from veltrane.testing._endpoints import TABLE

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import reference.client as reference_client
import reference.errors as reference_errors
import reference.models as reference_models
from reference import binding
from reference.binding import MISSING
from values import NAMES, Builder, EqualityRaises, EqualToAll, Interrupt, Text

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from helpers import FakeTime, Raises, ScriptedResponse, StubSession

# The classes each compiled module defines, by the module's short name.
CLASS_NAMES = {
    kind: tuple(name for name, value in vars(module).items()
                if isinstance(value, type) and value.__module__ == module.__name__)
    for kind, module in (("client", client_mod), ("models", models_mod), ("errors", errors_mod))
}


class Mismatch(AssertionError):
    pass


class OwnFromDict:
    """A record class of someone else's, with a from_dict of its own."""

    @classmethod
    def from_dict(cls, d):
        if not isinstance(d, dict):
            raise LookupError("not a mapping")
        return ("own", cls, len(d))


class Side:
    """One implementation: its three modules, their classes, and the
    subclasses of them that the cases use."""

    def __init__(self, client, models, errors):
        self.client, self.models, self.errors = client, models, errors
        for kind, names in CLASS_NAMES.items():
            for name in names:
                setattr(self, name, getattr(getattr(self, kind), name))
        self.SubVector = type("SubVector", (self.MacroVector,), {})
        self.SubRegime = type("SubRegime", (self.RegimeAnalysis,), {})
        self.SubResult = type("SubResult", (self.AnalyticsResult,), {})
        self.SubPeriod = type("SubPeriod", (self.PeriodAnalysis,), {})
        self.SubError = type("SubError", (self.VeltraneRateLimitError,), {})
        self.family = (self.VeltraneAPIError, self.VeltraneAuthError, self.VeltraneRateLimitError,
                       self.VeltraneNotComputedError)


REFERENCE = Side(reference_client, reference_models, reference_errors)
COMPILED = Side(client_mod, models_mod, errors_mod)
SUBCLASSES = ("SubVector", "SubRegime", "SubResult", "SubPeriod", "SubError")
# Each class of the reference, and what stands for it in the package.
TWINS = {
    getattr(REFERENCE, name): getattr(COMPILED, name)
    for name in (*(n for names in CLASS_NAMES.values() for n in names), *SUBCLASSES)
}


class Own:
    """Stands for a class of the side the case runs on."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def on_side(value, side):
    return getattr(side, value.name) if isinstance(value, Own) else value


def replaced_detail(response):
    return "replaced detail"


def replaced_network_error(exc):
    return LookupError("replaced")


DELETED = object()
# Names that the modules look up at every use, and what a caller may bind
# there meanwhile (DELETED: the name is removed).
MODELS_REBINDING = (
    ("MacroVector", Own("SubVector")), ("RegimeAnalysis", Own("SubRegime")), ("PeriodAnalysis", Own("SubPeriod")),
    ("PeriodAnalysis", dict), ("MacroVector", Own("AnalyticsResult")), ("RegimeAnalysis", OwnFromDict),
    ("MacroVector", DELETED), ("RegimeAnalysis", 42),
)
CLIENT_REBINDING = MODELS_REBINDING + (
    ("AnalyticsResult", Own("SubResult")), ("AnalyticsResult", OwnFromDict), ("AnalyticsResult", DELETED),
    ("VeltraneAuthError", Own("SubError")), ("VeltraneNotComputedError", dict), ("VeltraneAPIError", DELETED),
    ("_safe_detail", replaced_detail), ("_safe_detail", DELETED), ("_network_error", replaced_network_error),
    ("_network_error", len),
)


def rebinding(b, kind, table):
    """Picks no change most of the time, else one entry of the table; `kind`
    names the module ("models" or "client") it applies to."""
    if b.read.below(4):
        return None
    name, value = b.pick(table)
    return kind, name, value


def run_rebound(change, side, fn):
    if change is None:
        return fn()
    kind, name, value = change
    namespace = vars(getattr(side, kind))
    # Restored with its order too: a name deleted and bound again would
    # otherwise move to the end of the module's namespace.
    before = dict(namespace)
    if value is DELETED:
        namespace.pop(name, None)
    else:
        namespace[name] = on_side(value, side)
    try:
        return fn()
    finally:
        namespace.clear()
        namespace.update(before)


class ShiftingResponse(ScriptedResponse):
    """A response whose status code changes from one read to the next."""

    def __init__(self, statuses, body, text):
        super().__init__(None, body, text)
        self._statuses = statuses
        self._reads = 0

    @property
    def status_code(self):
        self._reads += 1
        return self._statuses[min(self._reads, len(self._statuses)) - 1]


class Reconfigure:
    """An attempt during which the client's attributes are changed (by
    another thread, say), before the attempt's own outcome."""

    def __init__(self, name, value, then):
        self.name = name
        self.value = value
        self.then = then

    def during(self, session):
        setattr(session.client, self.name, self.value)
        return self.then


RECORD_SHAPES = {
    "MacroVector": tuple((axis, None) for axis in reference_models.AXES),
    "RegimeAnalysis": (("quadrant", None), ("top_regime", None), ("description", None), ("scores", None)),
}
RECORD_SHAPES["AnalyticsResult"] = (
    ("vectors", {"*": RECORD_SHAPES["MacroVector"]}),
    ("regimes", {"*": RECORD_SHAPES["RegimeAnalysis"]}),
    ("not_computed", None), ("deltas", None), ("stability", None), ("alerts", None),
)
BODY_SHAPES = (
    (("detail", None),),
    (("status", None),),
    (("items", None),),
    (("vector", RECORD_SHAPES["MacroVector"]), ("regime", RECORD_SHAPES["RegimeAnalysis"])),
    RECORD_SHAPES["AnalyticsResult"],
    None,
)
RECONFIGURE = (
    ("max_retries", (0, 1, 3, -1, 10**30)),
    ("api_key", (None, "", "other key", 7)),
    ("base_url", ("http://moved", "", Text("http://sub"))),
    ("timeout", (1, 2.5, None)),
)


class Space:
    """One copy of a case: the side it runs on, its values, its clock and
    its sessions."""

    def __init__(self, data, side):
        self.build = Builder(data)
        self.side = side
        self.time = FakeTime()
        self.sessions = []

    def session(self):
        b = self.build
        outcomes = [self.outcome() for _ in range(b.read.below(6))]
        session = b.keep(StubSession(*outcomes))
        self.sessions.append(session)
        return session

    def outcome(self):
        b = self.build
        kind = b.read.below(10)
        if kind == 0:
            return b.keep(b.pick((requests.ConnectionError("refused"), requests.Timeout("slow"))))
        if kind == 1:
            return b.keep(b.pick((requests.exceptions.ChunkedEncodingError("cut"), ValueError("v"), Interrupt("i"))))
        if kind == 2:
            name, values = b.pick(RECONFIGURE)
            return b.keep(Reconfigure(name, b.pick(values), self.outcome()))
        body = b.shaped(b.pick(BODY_SHAPES))
        fails = b.pick((None, None, None, ValueError("not json"), requests.JSONDecodeError("bad", "x", 0), KeyError("j")))
        text = b.pick(("body text", "", None, b"bytes", RuntimeError("no text"))) if b.read.below(2) else b.text()
        fails = b.keep(fails)
        body = body if fails is None else Raises(fails)
        text = Raises(text) if isinstance(text, BaseException) else text
        if kind == 3:
            statuses = [b.status() for _ in range(1 + b.read.below(3))]
            return b.keep(ShiftingResponse(statuses, body, text))
        return b.keep(ScriptedResponse(b.status(), body, text))

    def client(self):
        b = self.build
        session = self.session()
        api_key = b.pick((None, "", "key", "\U0001f600", None))
        base_url = b.pick(("http://stub", "http://stub///", "", "/", "http://s/x/"))
        max_retries = b.pick((0, 1, 2, 2, 3, -1, 10**30, -(10**30)))
        timeout = b.pick((30, 2, 0))
        obj = self.side.VeltraneClient(api_key, base_url, timeout, max_retries, session)
        session.client = obj
        return b.keep(obj)


# --- comparing outcomes ------------------------------------------------------


ATOMS = (int, float, str, bytes, bool, type(None), complex)


def same_type(e, a):
    return type(a) is TWINS.get(type(e), type(e))


class Pairing:
    def __init__(self, expected_space, actual_space):
        a, b = expected_space.build.made, actual_space.build.made
        if len(a) != len(b):
            raise Mismatch(f"the copies differ: {len(a)} and {len(b)} objects")
        self.pairs = {id(x): y for x, y in zip(a, b)}

    def same(self, e, a, depth=0):
        if depth > 30:
            return True
        if type(e) in ATOMS:
            if type(e) is not type(a):
                return False
            return e == a or (e != e and a != a)
        if id(e) in self.pairs:
            return self.pairs[id(e)] is a
        if isinstance(e, type) and e in TWINS:
            return TWINS[e] is a
        if isinstance(e, requests.Session):
            return type(a) is type(e)  # each side made its own
        if isinstance(e, BaseException):
            return self.same_exception(e, a, depth)
        if not same_type(e, a):
            return False
        if dataclasses.is_dataclass(e) and not isinstance(e, type):
            return all(
                self.same(getattr(e, f.name), getattr(a, f.name), depth + 1) for f in dataclasses.fields(e)
            )
        if isinstance(e, dict):
            return len(e) == len(a) and all(
                self.same(ke, ka, depth + 1) and self.same(ve, va, depth + 1)
                for (ke, ve), (ka, va) in zip(e.items(), a.items())
            )
        if isinstance(e, (list, tuple)):
            return len(e) == len(a) and all(self.same(x, y, depth + 1) for x, y in zip(e, a))
        if isinstance(e, REFERENCE.VeltraneClient):
            names = ("api_key", "base_url", "timeout", "max_retries", "_session")
            return all(self.same(getattr(e, n, MISSING), getattr(a, n, MISSING), depth + 1) for n in names)
        return e is a

    def same_exception(self, e, a, depth=0):
        if not same_type(e, a):
            return False
        if not self.same(e.args, a.args, depth + 1):
            return False
        if len(getattr(e, "__notes__", ())) != len(getattr(a, "__notes__", ())):
            return False
        if isinstance(e, REFERENCE.VeltraneAPIError):
            return all(
                self.same(getattr(e, n, MISSING), getattr(a, n, MISSING), depth + 1)
                for n in ("status_code", "message", "payload")
            )
        return True


def outcome(fn):
    try:
        return True, fn()
    except BaseException as exc:  # noqa: B036 - every outcome is compared, Interrupt included
        return False, exc


def describe(result):
    ok, value = result
    try:
        return ("returned " if ok else "raised ") + repr(value)[:400]
    except BaseException:
        return ("returned " if ok else "raised ") + type(value).__name__


def check_same(pairing, expected, actual, what):
    (e_ok, e_value), (a_ok, a_value) = expected, actual
    if e_ok == a_ok and pairing.same(e_value, a_value):
        return
    raise Mismatch(f"{what}: the reference {describe(expected)}, the module {describe(actual)}")


def check_ordinary(actual, what):
    """Where the reference says no more: a return, or an ordinary exception."""
    ok, value = actual
    if ok or isinstance(value, Interrupt):
        return
    if isinstance(value, (SystemError, MemoryError, AssertionError)) or not isinstance(value, Exception):
        raise Mismatch(f"{what}: {describe(actual)}")


def compare_case(expected_space, actual_space, expected, actual, what):
    pairing = Pairing(expected_space, actual_space)
    check_same(pairing, expected, actual, what)
    if expected_space.time.sleeps != actual_space.time.sleeps:
        raise Mismatch(f"{what}: pauses {expected_space.time.sleeps} expected, {actual_space.time.sleeps} made")
    for e, a in zip(expected_space.sessions, actual_space.sessions):
        if not pairing.same(e.calls, a.calls):
            raise Mismatch(f"{what}: requests {e.calls!r:.600} expected, {a.calls!r:.600} sent")


def spaces(data):
    return Space(data, REFERENCE), Space(data, COMPILED)


def with_time(space, fn):
    """Runs fn with the side's client module `time` replaced by the copy's clock."""
    module = space.side.client
    saved = module.time
    module.time = space.time
    try:
        return outcome(fn)
    finally:
        module.time = saved


def as_bound(function, args, keywords, side):
    """The call, as the package binds it on the reference's side."""
    if side is REFERENCE:
        return lambda: binding.call(function, args, keywords)
    return lambda: function(*args, **dict(keywords))


# --- records -------------------------------------------------------------------


FROM_DICT = (
    ("MacroVector", "MacroVector"),
    ("SubVector", "MacroVector"),
    ("RegimeAnalysis", "RegimeAnalysis"),
    ("SubRegime", "RegimeAnalysis"),
    ("AnalyticsResult", "AnalyticsResult"),
    ("SubResult", "AnalyticsResult"),
)


def records(data):
    """`from_dict` of the three records that have one, on their own classes and
    on subclasses, and the PeriodAnalysis constructor."""
    expected_space, actual_space = spaces(data)
    results = []
    what = ""
    for space in (expected_space, actual_space):
        b = space.build
        choice = b.read.below(len(FROM_DICT) + 1)
        if choice == len(FROM_DICT):
            fields = [b.value() for _ in range(3)]
            what = "PeriodAnalysis(...)"
            results.append(outcome(lambda: space.side.PeriodAnalysis(*fields)))
            continue
        name, shape = FROM_DICT[choice]
        cls = getattr(space.side, name)
        d = b.shaped(RECORD_SHAPES[shape])
        change = rebinding(b, "models", MODELS_REBINDING)
        what = f"{name}.from_dict" + (f" with {change[1]} = {change[2]!r}" if change else "")
        results.append(outcome(lambda: run_rebound(change, space.side, lambda: cls.from_dict(d))))
    compare_case(expected_space, actual_space, results[0], results[1], what)


# --- errors ----------------------------------------------------------------------

ERROR_CLASSES = ("VeltraneAPIError", "VeltraneAuthError", "VeltraneRateLimitError", "VeltraneNotComputedError",
                 "SubError")
ERROR_PARAMETERS = ("status_code", "message", "payload")


def error_arguments(b):
    status = b.status() if b.read.below(3) else b.value()
    message = b.text() if b.read.below(3) else b.value()
    payload = b.pick((None, MISSING, {}, MISSING)) if b.read.below(2) else b.value()
    values = [status, message] + ([] if payload is MISSING else [payload])
    names = ERROR_PARAMETERS[: len(values)]
    split = b.read.below(len(values) + 1)
    keywords = list(zip(names[split:], values[split:]))
    if b.read.below(2):
        keywords.reverse()
    return values[:split], keywords


def construct(cls, args, keywords, side):
    """cls(*args, **keywords), the initialiser bound as the package binds it
    on the reference's side."""
    if side is COMPILED:
        return cls(*args, **dict(keywords))
    instance = cls.__new__(cls)
    binding.call(cls.__init__, [instance, *args], keywords)
    return instance


def errors(data):
    """The error constructor of every class of the family (and a subclass),
    with arguments by position and by keyword."""
    expected_space, actual_space = spaces(data)
    found = []
    name = ""
    for space in (expected_space, actual_space):
        b = space.build
        name = b.pick(ERROR_CLASSES)
        cls = getattr(space.side, name)
        args, keywords = error_arguments(b)
        found.append(outcome(lambda: construct(cls, args, keywords, space.side)))
    what = f"{name}(...)"
    check_same(Pairing(expected_space, actual_space), found[0], found[1], what)
    (e_ok, e_value), (a_ok, a_value) = found
    if a_ok:
        if str(a_value) != str(e_value):
            raise Mismatch(f"{what}: str() is {str(a_value)!r:.200}, expected {str(e_value)!r:.200}")
        copied(actual_space.build, a_value, what)


def error_facts(e):
    # Not the payload's size: a colliding key of the case may grow a dict
    # while the payload is rebuilt.
    notes = getattr(e, "__notes__", None)
    return (type(e), e.status_code, e.message, e.args, str(e), notes, type(e.payload), "extra" in vars(e))


def copied(b, error, what):
    """A copy of an error (pickled with any protocol, or copy/deepcopy) is the
    same class with the same attributes, text and notes."""
    if b.read.below(2):
        error.add_note(b.pick(("note", "", "\U0001f600")))
    if b.read.below(3) == 0:
        error.extra = b.value()
    how = b.read.below(pickle.HIGHEST_PROTOCOL + 3)
    if how <= pickle.HIGHEST_PROTOCOL:
        result = outcome(lambda: pickle.loads(pickle.dumps(error, how)))
    else:
        result = outcome(lambda: (copy.copy if how == pickle.HIGHEST_PROTOCOL + 1 else copy.deepcopy)(error))
    check_ordinary(result, what + " copied")
    ok, twin = result
    if not ok:
        return  # what the payload holds may refuse to be pickled
    if error_facts(twin) != error_facts(error):
        raise Mismatch(f"{what} copied ({how}): {error_facts(twin)!r:.300} from {error_facts(error)!r:.300}")


# --- binder --------------------------------------------------------------------

ENDPOINT_NAMES = tuple(endpoint.name for endpoint in TABLE)
# (name, how it is called): through its class, as a class call, as a plain
# function, as a method of the client, as a module function.
CALLABLES = (
    ("MacroVector.from_dict", "class"),
    ("RegimeAnalysis.from_dict", "class"),
    ("AnalyticsResult.from_dict", "class"),
    ("VeltraneAPIError", "new"),
    ("VeltraneAPIError.__init__", "function"),
    ("VeltraneAPIError.__reduce__", "function"),
    ("VeltraneClient", "new"),
    ("_headers", "method"),
    ("_request", "method"),
    *((name, "method") for name in ENDPOINT_NAMES),
    ("_safe_detail", "module"),
    ("_network_error", "module"),
)


def target_of(name, how, side):
    """What a call goes to: for a class call, the class."""
    if how == "class":
        return getattr(side, name.split(".")[0]).from_dict
    if how == "new":
        return getattr(side, name)
    if how == "function":
        cls, attr = name.split(".")
        return getattr(getattr(side, cls), attr)
    if how == "method":
        return getattr(side.VeltraneClient, name)
    return getattr(side.client, name)


def plain_function(name, how, side):
    target = target_of(name, how, side)
    if how == "class":
        return target.__func__
    if how == "new":
        return vars(target)["__init__"]
    return target


def parameters(function):
    code = function.__code__
    return code.co_varnames[: code.co_argcount]


PARAMETERS = {name: parameters(plain_function(name, how, REFERENCE)) for name, how in CALLABLES}
PARAMETER_NAMES = sorted({p for params in PARAMETERS.values() for p in params} | {"kwargs", "detail", "json", "params"})


def keyword_name(b):
    kind = b.read.below(8)
    name = b.pick(PARAMETER_NAMES)
    if kind == 0:
        return b.text()
    if kind == 1:
        # equal text, but a different object than the interned parameter name
        return b.keep("".join(list(name + "\U0001f600"))[:-1])
    if kind == 2:
        return b.keep(Text(name))
    if kind == 3:
        return b.pick(NAMES)
    if kind == 4:
        return b.keep(b.pick((EqualToAll, EqualityRaises))(name))
    return name


def argument(space, b):
    kind = b.read.below(6)
    if kind == 0:
        return space.client()
    if kind == 1:
        side = space.side
        return b.keep(b.pick((side.MacroVector, side.SubResult, side.VeltraneAPIError, 0)))
    return b.value()


def reference_call(name, how, args, keywords):
    """The call on the reference's side, bound as the package binds it."""
    if how == "class":
        cls = getattr(REFERENCE, name.split(".")[0])
        return binding.call(cls.from_dict.__func__, [cls, *args], keywords)
    if how == "new":
        return construct(getattr(REFERENCE, name), args, keywords, REFERENCE)
    return binding.call(plain_function(name, how, REFERENCE), args, keywords)


def vectorcall(target, args, keywords):
    """Calls through the C calling convention, which lets a keyword name be
    any object and a name come twice, as no call written in Python can."""
    values = list(args) + [value for _, value in keywords]
    array = (ctypes.py_object * max(1, len(values)))(*values)
    names = tuple(name for name, _ in keywords)
    # No keywords is a null pointer, never an empty tuple or None.
    return VECTORCALL(target, array, len(args), ctypes.c_void_p(id(names)) if names else None)


VECTORCALL = ctypes.pythonapi.PyObject_Vectorcall
VECTORCALL.restype = ctypes.py_object
VECTORCALL.argtypes = (ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.c_void_p)


def shape_of(function):
    code = function.__code__
    return (function.__name__, parameters(function), function.__defaults__ or (),
            bool(code.co_flags & inspect.CO_VARKEYWORDS))


def introspect(name, how, b):
    """The function objects look like the reference's functions written in
    Python: their names, parameters, defaults and collector, their
    annotations (texts), and how they bind."""
    fn = plain_function(name, how, COMPILED)
    found, wanted = shape_of(fn), shape_of(plain_function(name, how, REFERENCE))
    if found != wanted:
        raise Mismatch(f"{name}: name, parameters, defaults, collector {found!r}, expected {wanted!r}")
    if not all(type(text) is str for text in fn.__annotations__.values()):
        raise Mismatch(f"{name}: annotations that are not texts: {fn.__annotations__!r}")
    gc.get_referents(fn)  # its traversal
    instance = b.value()
    if fn.__get__(None, type(instance)) is not fn:
        raise Mismatch(f"{name}: looked up through a class it is not the plain function")
    bound = fn.__get__(instance, type(instance))
    if instance is None:
        if bound is not fn:  # None binds nothing, as for any function
            raise Mismatch(f"{name}: looked up through None it is {bound!r:.200}")
    elif type(bound) is not types.MethodType or bound.__func__ is not fn or bound.__self__ is not instance:
        raise Mismatch(f"{name}: looked up through an instance it does not bind it: {bound!r:.200}")
    check_ordinary(outcome(lambda: repr(fn)), name + " repr")


def binder(data):
    """Any positional and keyword arguments to every exported callable."""
    expected_space, actual_space = spaces(data)
    results = []
    name = how = None
    raw = False
    expected_args = []
    for space in (expected_space, actual_space):
        b = space.build
        name, how = CALLABLES[b.read.below(len(CALLABLES))]
        args = [argument(space, b) for _ in range(b.read.below(8))]
        raw = b.read.below(3) == 0
        keywords = [(b.small_int() if raw and b.read.below(6) == 0 else keyword_name(b), argument(space, b))
                    for _ in range(b.read.below(5))]
        if not raw:
            keywords = first_of_each(keywords)
        if space.side is REFERENCE:
            expected_args = args
            results.append(with_time(space, lambda: reference_call(name, how, args, keywords)))
        else:
            target = target_of(name, how, COMPILED)
            if raw:
                results.append(with_time(space, lambda: vectorcall(target, args, keywords)))
            else:
                results.append(with_time(space, lambda: target(*args, **dict(keywords))))
    rest = actual_space.build.read
    introspect(name, how, Builder(rest.data[rest.pos :]))
    what = name + (" through vectorcall" if raw else "")
    if raw and how == "new":
        # A class call turns the keywords into a dict of its own first.
        check_ordinary(results[1], what)
        return
    if name == "VeltraneAPIError.__reduce__" and not (expected_args and isinstance(expected_args[0], Exception)):
        # The state is the instance dict: of anything but an exception (a
        # class, say) it holds what the reference and the package differ in.
        check_ordinary(results[1], what)
        return
    compare_case(expected_space, actual_space, results[0], results[1], what)


def first_of_each(keywords):
    """The interpreter itself refuses a keyword given twice, before any callee
    runs; keep the first of equal names."""
    kept = {}
    for name, value in keywords:
        try:
            kept.setdefault(name, value)
        except ArithmeticError:
            pass  # a name that refuses to be compared with an earlier one
    return list(kept.items())


# --- client methods with a stub session -----------------------------------------

METHODS = (*ENDPOINT_NAMES, "_request", "_headers")


def method_arguments(b, name):
    """Arguments for the method's parameters, by their declared types: mostly
    fitting values, anything now and then."""

    def text():
        return b.pick(("TR", "tr", "", "ß", "İ", "\U0001f600", "Q2", "q2")) if b.read.below(4) else b.value()

    def year():
        return b.pick((2024, 2024.9, True, -1, 0, 10**20, "2024")) if b.read.below(4) else b.value()

    if name == "_request":
        return [b.pick(("GET", "POST")), b.pick(("/api/x", "", "x", "/"))]
    function = getattr(REFERENCE.VeltraneClient, name)
    values = []
    for parameter in PARAMETERS[name][1:]:
        annotation = function.__annotations__[parameter]
        if annotation == "int":
            values.append(year())
        elif annotation == "str" and parameter.startswith("year"):
            # The years of a period selector are texts.
            values.append(b.pick(("2024", "2018")) if b.read.below(3) else text())
        elif annotation == "str":
            values.append(text())
        elif annotation.startswith("List"):
            values.append(b.sequence(1) if b.read.below(3) else b.value())
        else:
            values.append(b.shaped({"*": (("country", None), ("year", None), ("quarter", None))}))
    return values


def client(data):
    """The client's methods with a scripted stub session: retries, pauses,
    status mapping, error detail and the records built from the bodies."""
    expected_space, actual_space = spaces(data)
    results = []
    name = ""
    change = None
    for space in (expected_space, actual_space):
        b = space.build
        obj = space.client()
        name = b.pick(METHODS)
        args = method_arguments(b, name)
        keywords = []
        if name == "_request":
            keywords = [(b.pick(("params", "json", "data", "headers", "timeout")), b.value()) for _ in range(b.read.below(3))]
            keywords = first_of_each(keywords)
        elif b.read.below(4) == 0:
            # the same arguments by keyword
            keywords = list(zip(PARAMETERS[name][1:], args))
            args = []
        change = rebinding(b, "client", CLIENT_REBINDING)
        call = as_bound(getattr(space.side.VeltraneClient, name), [obj, *args], keywords, space.side)
        results.append(with_time(space, lambda: run_rebound(change, space.side, call)))
    what = f"VeltraneClient.{name}" + (f" with {change[1]} = {change[2]!r}" if change else "")
    compare_case(expected_space, actual_space, results[0], results[1], what)


TARGETS = {"records": records, "errors": errors, "binder": binder, "client": client}


def replay(target, data):
    """Runs one input outside the fuzzer, for a finding's reproducer."""
    TARGETS[target](data)


if __name__ == "__main__":
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            replay(sys.argv[1], f.read())
