"""The fuzz targets: one function of the input bytes each.

Every target decodes its bytes twice into two copies of one case (see
values.py), runs the model of model.py on the first copy and the compiled
modules on the second, and compares what came out: the same result, object
for object (an input object where the model hands one back, an equal new
object where it makes one), or the same exception type, text and notes.
Where the model does not state the outcome exactly, the target checks that
only an ordinary exception comes out. A mismatch raises `Mismatch`, which
the fuzzer reports as a finding with the input that caused it; a memory
error or undefined behaviour in the compiled code stops the fuzzer through
the sanitizers.
"""

import copy
import ctypes
import dataclasses
import gc
import pickle
import sys
import types

import requests

import veltrane._client as client_mod
import veltrane._errors as errors_mod
import veltrane._models as models_mod

import model
from model import MISSING, ModelClient, Signature
from values import NAMES, Builder, EqualityRaises, EqualToAll, Interrupt, Text

FAMILY = (
    errors_mod.VeltraneAPIError,
    errors_mod.VeltraneAuthError,
    errors_mod.VeltraneRateLimitError,
    errors_mod.VeltraneNotComputedError,
)


class Mismatch(AssertionError):
    pass


class SubVector(models_mod.MacroVector):
    pass


class SubRegime(models_mod.RegimeAnalysis):
    pass


class SubResult(models_mod.AnalyticsResult):
    pass


class SubError(errors_mod.VeltraneRateLimitError):
    pass


class SubPeriod(models_mod.PeriodAnalysis):
    pass


class OwnFromDict:
    """A record class of someone else's, with a from_dict of its own."""

    @classmethod
    def from_dict(cls, d):
        if not isinstance(d, dict):
            raise LookupError("not a mapping")
        return ("own", cls, len(d))


def replaced_detail(response):
    return "replaced detail"


def replaced_network_error(exc):
    return LookupError("replaced")


DELETED = object()
# Names that the modules look up at every use, and what a caller may bind
# there meanwhile (DELETED: the name is removed).
MODELS_REBINDING = (
    ("MacroVector", SubVector), ("RegimeAnalysis", SubRegime), ("PeriodAnalysis", SubPeriod),
    ("PeriodAnalysis", dict), ("MacroVector", models_mod.AnalyticsResult), ("RegimeAnalysis", OwnFromDict),
    ("MacroVector", DELETED), ("RegimeAnalysis", 42),
)
CLIENT_REBINDING = MODELS_REBINDING + (
    ("AnalyticsResult", SubResult), ("AnalyticsResult", OwnFromDict), ("AnalyticsResult", DELETED),
    ("VeltraneAuthError", SubError), ("VeltraneNotComputedError", dict), ("VeltraneAPIError", DELETED),
    ("_safe_detail", replaced_detail), ("_safe_detail", DELETED), ("_network_error", replaced_network_error),
    ("_network_error", len),
)


def rebinding(b, module, table):
    """Picks no change most of the time, else one entry of the table."""
    if b.read.below(4):
        return None
    name, value = b.pick(table)
    return module, name, value


def run_rebound(change, fn):
    if change is None:
        return fn()
    module, name, value = change
    namespace = vars(module)
    # Restored with its order too: a name deleted and bound again would
    # otherwise move to the end of the module's namespace.
    before = dict(namespace)
    if value is DELETED:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        return fn()
    finally:
        namespace.clear()
        namespace.update(before)


class FakeTime:
    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)


class ScriptEnded(Exception):
    """The stub session was asked for more responses than it was given."""


class FakeResponse:
    def __init__(self, status_code, body, text, json_fails):
        self.status_code = status_code
        self._body = body
        self._text = text
        self._json_fails = json_fails

    def json(self):
        if self._json_fails is not None:
            raise self._json_fails
        return self._body

    @property
    def text(self):
        if isinstance(self._text, BaseException):
            raise self._text
        return self._text


class ShiftingResponse(FakeResponse):
    """A response whose status code changes from one read to the next."""

    def __init__(self, statuses, body, text, json_fails):
        super().__init__(None, body, text, json_fails)
        self._statuses = statuses
        self._reads = 0

    @property
    def status_code(self):
        self._reads += 1
        return self._statuses[min(self._reads, len(self._statuses)) - 1]

    @status_code.setter
    def status_code(self, value):
        pass


class Reconfigure:
    """An attempt during which the client's attributes are changed (by
    another thread, say), before the attempt's own outcome."""

    def __init__(self, name, value, then):
        self.name = name
        self.value = value
        self.then = then


class StubSession:
    def __init__(self, outcomes):
        self.outcomes = outcomes
        self.calls = []
        self.client = None

    def request(self, method, url, **kwargs):
        self.calls.append((method, url, kwargs))
        if len(self.calls) > len(self.outcomes):
            raise ScriptEnded("no more responses")
        outcome = self.outcomes[len(self.calls) - 1]
        if isinstance(outcome, Reconfigure):
            setattr(self.client, outcome.name, outcome.value)
            outcome = outcome.then
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


RECORD_SHAPES = {
    "MacroVector": tuple((axis, None) for axis in model.AXES),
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
    """One copy of a case: its values, its clock and its sessions."""

    def __init__(self, data, is_model):
        self.build = Builder(data)
        self.is_model = is_model
        self.time = FakeTime()
        self.sessions = []

    def session(self):
        b = self.build
        outcomes = [self.outcome() for _ in range(b.read.below(6))]
        session = b.keep(StubSession(outcomes))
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
        if kind == 3:
            statuses = [b.status() for _ in range(1 + b.read.below(3))]
            return b.keep(ShiftingResponse(statuses, body, text, b.keep(fails)))
        return b.keep(FakeResponse(b.status(), body, text, b.keep(fails)))

    def client(self):
        b = self.build
        session = self.session()
        api_key = b.pick((None, "", "key", "\U0001f600", None))
        base_url = b.pick(("http://stub", "http://stub///", "", "/", "http://s/x/"))
        max_retries = b.pick((0, 1, 2, 2, 3, -1, 10**30, -(10**30)))
        timeout = b.pick((30, 2, 0))
        if self.is_model:
            obj = ModelClient(self)
            model.client_init(obj, api_key, base_url, timeout, max_retries, session)
        else:
            obj = client_mod.VeltraneClient(api_key, base_url, timeout, max_retries, session)
        session.client = obj
        return b.keep(obj)


# --- comparing outcomes ------------------------------------------------------


ATOMS = (int, float, str, bytes, bool, type(None), complex)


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
        if isinstance(e, requests.Session):
            return type(a) is type(e)  # each side made its own
        if isinstance(e, BaseException):
            return self.same_exception(e, a, depth)
        if type(e) is not type(a) and not (type(e) is ModelClient and type(a) is client_mod.VeltraneClient):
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
        if isinstance(e, ModelClient):
            names = ("api_key", "base_url", "timeout", "max_retries", "_session")
            return all(self.same(getattr(e, n, MISSING), getattr(a, n, MISSING), depth + 1) for n in names)
        return e is a

    def same_exception(self, e, a, depth=0):
        if type(e) is not type(a):
            return False
        if not self.same(e.args, a.args, depth + 1):
            return False
        if len(getattr(e, "__notes__", ())) != len(getattr(a, "__notes__", ())):
            return False
        if isinstance(e, errors_mod.VeltraneAPIError):
            return all(self.same(getattr(e, n, MISSING), getattr(a, n, MISSING), depth + 1) for n in ("status_code", "message", "payload"))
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
    raise Mismatch(f"{what}: the model {describe(expected)}, the module {describe(actual)}")


def check_ordinary(actual, what):
    """Where the model says no more: a return, or an ordinary exception."""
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
    return Space(data, True), Space(data, False)


def with_time(space, fn):
    """Runs fn with the client module's `time` replaced by the copy's clock."""
    saved = client_mod.time
    client_mod.time = space.time
    try:
        return outcome(fn)
    finally:
        client_mod.time = saved


# --- records -------------------------------------------------------------------


FROM_DICT = (
    (models_mod.MacroVector, model.macro_from_dict, "MacroVector"),
    (SubVector, model.macro_from_dict, "MacroVector"),
    (models_mod.RegimeAnalysis, model.regime_from_dict, "RegimeAnalysis"),
    (SubRegime, model.regime_from_dict, "RegimeAnalysis"),
    (models_mod.AnalyticsResult, model.analytics_from_dict, "AnalyticsResult"),
    (SubResult, model.analytics_from_dict, "AnalyticsResult"),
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
            results.append(outcome(lambda: models_mod.PeriodAnalysis(*fields)))
            continue
        cls, body, shape = FROM_DICT[choice]
        d = b.shaped(RECORD_SHAPES[shape])
        change = rebinding(b, models_mod, MODELS_REBINDING)
        what = f"{cls.__name__}.from_dict" + (f" with {change[1]} = {change[2]!r}" if change else "")
        if space.is_model:
            results.append(outcome(lambda: run_rebound(change, lambda: body(cls, d))))
        else:
            results.append(outcome(lambda: run_rebound(change, lambda: cls.from_dict(d))))
    compare_case(expected_space, actual_space, results[0], results[1], what)


# --- errors ----------------------------------------------------------------------

ERROR_CLASSES = FAMILY + (SubError,)
ERROR_SIG = Signature("__init__", ("self", "status_code", "message", "payload"), (None,))


def error_arguments(b):
    status = b.status() if b.read.below(3) else b.value()
    message = b.text() if b.read.below(3) else b.value()
    payload = b.pick((None, MISSING, {}, MISSING)) if b.read.below(2) else b.value()
    values = [status, message] + ([] if payload is MISSING else [payload])
    names = ERROR_SIG.params[1 : 1 + len(values)]
    split = b.read.below(len(values) + 1)
    keywords = list(zip(names[split:], values[split:]))
    if b.read.below(2):
        keywords.reverse()
    return values[:split], keywords


def error_expected(cls, args, keywords):
    values, _ = model.bind(ERROR_SIG, [NEW_INSTANCE] + list(args), keywords)
    holder = type("Expected", (), {})()
    status = model.to_int(values[1], "status_code")
    model.exact(values[2], str, "message")
    model.exact(values[3], dict, "payload", optional=True)
    payload = values[3] if values[3] else {}
    text = "[" + str(status) + "] " + values[2]
    holder.__dict__.update(status_code=status, message=values[2], payload=payload, args=(text,), type=cls)
    return holder


def errors(data):
    """The error constructor of every class of the family (and a subclass),
    with arguments by position and by keyword."""
    expected_space, actual_space = spaces(data)
    found = []
    for space in (expected_space, actual_space):
        b = space.build
        cls = b.pick(ERROR_CLASSES)
        args, keywords = error_arguments(b)
        if space.is_model:
            found.append(outcome(lambda: error_expected(cls, args, keywords)))
        else:
            found.append(outcome(lambda: cls(*args, **dict(keywords))))
    pairing = Pairing(expected_space, actual_space)
    (e_ok, e_value), (a_ok, a_value) = found
    what = f"{cls.__name__}(...)"
    if not e_ok or not a_ok:
        check_same(pairing, found[0], found[1], what)
        return
    if type(a_value) is not e_value.type:
        raise Mismatch(f"{what}: made a {type(a_value).__name__}")
    for name in ("status_code", "message", "payload", "args"):
        if not pairing.same(getattr(e_value, name), getattr(a_value, name, MISSING)):
            raise Mismatch(f"{what}: {name} is {getattr(a_value, name, MISSING)!r:.200}, expected {getattr(e_value, name)!r:.200}")
    if str(a_value) != e_value.args[0]:
        raise Mismatch(f"{what}: str() is {str(a_value)!r:.200}")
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

CLIENT = client_mod.VeltraneClient
CALLABLES = (
    # (name, signature, how the compiled one is called, the model body or None)
    ("MacroVector.from_dict", Signature("from_dict", ("cls", "d")), "class", model.macro_from_dict),
    ("RegimeAnalysis.from_dict", Signature("from_dict", ("cls", "d")), "class", model.regime_from_dict),
    ("AnalyticsResult.from_dict", Signature("from_dict", ("cls", "d")), "class", model.analytics_from_dict),
    ("VeltraneAPIError", ERROR_SIG, "new", None),
    ("VeltraneAPIError.__init__", ERROR_SIG, "function", None),
    ("VeltraneAPIError.__reduce__", Signature("__reduce__", ("self",)), "function", None),
    ("VeltraneClient", Signature("__init__", ("self", "api_key", "base_url", "timeout", "max_retries", "session"),
                                 (None, "https://api.veltrane.com", 30, 2, None)), "new", model.client_init),
    ("_headers", Signature("_headers", ("self",)), "method", ModelClient._headers),
    ("_request", Signature("_request", ("self", "method", "path"), collects=True), "method", ModelClient._request),
    ("health", Signature("health", ("self",)), "method", ModelClient.health),
    ("vector", Signature("vector", ("self", "country", "year", "quarter")), "method", ModelClient.vector),
    ("vectors", Signature("vectors", ("self", "periods")), "method", ModelClient.vectors),
    ("briefing", Signature("briefing", ("self", "country", "year", "quarter")), "method", ModelClient.briefing),
    ("usage", Signature("usage", ("self",)), "method", ModelClient.usage),
    ("analytics", Signature("analytics", ("self", "periods")), "method", ModelClient.analytics),
    ("compare", Signature("compare", ("self", "country", "year_a", "quarter_a", "year_b", "quarter_b")), "method", ModelClient.compare),
    ("market", Signature("market", ("self",)), "method", ModelClient.market),
    ("_safe_detail", Signature("_safe_detail", ("response",)), "module", model.safe_detail),
    ("_network_error", Signature("_network_error", ("exc",)), "module", model.network_error),
)
SIGNATURES = {name: sig.params for name, sig, _, _ in CALLABLES}
PARAMETER_NAMES = sorted({p for _, sig, _, _ in CALLABLES for p in sig.params} | {"kwargs", "detail", "json", "params"})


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
        return b.keep(b.pick((models_mod.MacroVector, SubResult, errors_mod.VeltraneAPIError, 0)))
    return b.value()


def compiled_target(name, how):
    if how == "class":
        return getattr(models_mod, name.split(".")[0]).from_dict
    if how == "new":
        return getattr(errors_mod, name, None) or getattr(client_mod, name)
    if how == "function":
        cls, attr = name.split(".")
        return getattr(getattr(errors_mod, cls), attr)
    if how == "method":
        return getattr(CLIENT, name)
    return getattr(client_mod, name)


NEW_INSTANCE = object()  # stands for the instance that a class call makes


def model_call(space, entry, args, keywords):
    name, sig, how, body = entry
    if how == "class":
        cls = getattr(models_mod, name.split(".")[0])
        values, _ = model.bind(sig, [cls] + args, keywords)
        return body(*values)
    if how == "new" and body is model.client_init:
        obj = ModelClient(space)
        values, _ = model.bind(sig, [obj] + args, keywords)
        body(*values)
        return obj
    values, extra = model.bind(sig, ([NEW_INSTANCE] if how == "new" else []) + args, keywords)
    if body is None:
        return MISSING  # bound; what follows is only checked loosely
    return body(*values, **extra)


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


def plain_function(entry):
    name, _, how, _ = entry
    target = compiled_target(name, how)
    if how == "class":
        return target.__func__
    if how == "new":
        return vars(target)["__init__"]
    return target


def introspect(entry, b):
    """The function objects look like functions written in Python: their
    names, defaults, parameters and annotations, and how they bind."""
    name, sig, how, _ = entry
    fn = plain_function(entry)
    code = fn.__code__
    found = (fn.__name__, code.co_varnames[: code.co_argcount], fn.__defaults__ or (), bool(code.co_flags & 0x08))
    wanted = (sig.name, tuple(sig.params), tuple(sig.defaults), sig.collects)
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
    entry = None
    raw = False
    for space in (expected_space, actual_space):
        b = space.build
        entry = CALLABLES[b.read.below(len(CALLABLES))]
        args = [argument(space, b) for _ in range(b.read.below(8))]
        raw = b.read.below(3) == 0
        keywords = [(b.small_int() if raw and b.read.below(6) == 0 else keyword_name(b), argument(space, b))
                    for _ in range(b.read.below(5))]
        if not raw:
            keywords = first_of_each(keywords)
        if space.is_model:
            results.append(with_time(space, lambda: model_call(space, entry, args, keywords)))
        else:
            target = compiled_target(entry[0], entry[2])
            if raw:
                results.append(with_time(space, lambda: vectorcall(target, args, keywords)))
            else:
                results.append(with_time(space, lambda: target(*args, **dict(keywords))))
    rest = actual_space.build.read
    introspect(entry, Builder(rest.data[rest.pos :]))
    (e_ok, e_value), actual = results
    what = entry[0] + (" through vectorcall" if raw else "")
    if raw and entry[2] == "new":
        # A class call turns the keywords into a dict of its own first.
        check_ordinary(actual, what)
        return
    if e_ok and e_value is MISSING:
        check_ordinary(actual, what)
        return
    if entry[0] == "VeltraneClient" and e_ok and actual[0]:
        results[0] = (True, None)
        results[1] = (True, None) if Pairing(expected_space, actual_space).same(e_value, actual[1]) else actual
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

METHODS = ("health", "vector", "vectors", "briefing", "usage", "analytics", "compare", "market", "_request", "_headers")


def method_arguments(b, name):
    def text():
        return b.pick(("TR", "tr", "", "ß", "İ", "\U0001f600", "Q2", "q2")) if b.read.below(4) else b.value()

    def year():
        return b.pick((2024, 2024.9, True, -1, 0, 10**20, "2024")) if b.read.below(4) else b.value()

    if name in ("vector", "briefing"):
        return [text(), year(), text()]
    if name == "compare":
        return [b.pick(("2024", "2018")) if i in (1, 3) and b.read.below(3) else text() for i in range(5)]
    if name == "vectors":
        return [b.sequence(1) if b.read.below(3) else b.value()]
    if name == "analytics":
        return [b.shaped({"*": (("country", None), ("year", None), ("quarter", None))})]
    if name == "_request":
        return [b.pick(("GET", "POST")), b.pick(("/api/x", "", "x", "/"))]
    return []


def client(data):
    """The client's methods with a scripted stub session: retries, pauses,
    status mapping, error detail and the records built from the bodies."""
    expected_space, actual_space = spaces(data)
    results = []
    name = ""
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
            keywords = list(zip(SIGNATURES[name][1:], args))
            args = []
        change = rebinding(b, client_mod, CLIENT_REBINDING)
        method = getattr(type(obj), name) if space.is_model else getattr(CLIENT, name)
        results.append(with_time(space, lambda: run_rebound(change, lambda: method(obj, *args, **dict(keywords)))))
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
