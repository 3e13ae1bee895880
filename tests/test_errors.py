"""The exception family of veltrane._errors, as callers see it."""

import concurrent.futures
import copy
import decimal
import enum
import fractions
import itertools
import multiprocessing
import pickle

import pytest

from helpers import assert_no_note, assert_subclass_note, raise_api_error, run_python
from veltrane import _errors
from veltrane._errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)

LEAVES = (VeltraneAuthError, VeltraneRateLimitError, VeltraneNotComputedError)
API_FAMILY = (VeltraneAPIError, *LEAVES)
ALL_CLASSES = (VeltraneError, *API_FAMILY)
ATTRIBUTES = ("status_code", "message", "payload")


class Message(str):
    pass


class Payload(dict):
    pass


class Status(enum.IntEnum):
    NOT_FOUND = 404


class LoudInt(int):
    """An int subclass that renders itself differently from its value."""

    def __str__(self):
        return "loud"

    __repr__ = __str__


# Test ids come from repr, and must not carry memory addresses: pytest-xdist
# needs every worker to collect the same ids.
class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value})"


class IntOnly:
    def __int__(self):
        return 503

    def __repr__(self):
        return "IntOnly()"


def fresh_instance(cls=VeltraneAPIError):
    """An instance whose initialiser has not run yet."""
    return cls.__new__(cls)


class TestClassTree:
    @pytest.mark.parametrize(
        "cls, base",
        [
            (VeltraneError, Exception),
            (VeltraneAPIError, VeltraneError),
            (VeltraneAuthError, VeltraneAPIError),
            (VeltraneRateLimitError, VeltraneAPIError),
            (VeltraneNotComputedError, VeltraneAPIError),
        ],
    )
    def test_class_has_one_direct_base_and_is_plain(self, cls, base):
        assert cls.__bases__ == (base,)
        assert type(cls) is type
        assert cls.__module__ == "veltrane._errors"
        assert cls.__qualname__ == cls.__name__
        assert getattr(_errors, cls.__name__) is cls

    @pytest.mark.parametrize("cls, other", list(itertools.permutations(LEAVES, 2)))
    def test_leaves_are_siblings(self, cls, other):
        assert not issubclass(cls, other)
        error = cls(400, "x")
        assert isinstance(error, (VeltraneAPIError, VeltraneError, Exception))
        assert not isinstance(error, other)

    def test_only_the_api_error_has_an_initialiser_of_its_own(self):
        assert VeltraneError.__init__ is Exception.__init__
        for cls in LEAVES:
            assert "__init__" not in vars(cls)
            assert cls.__init__ is VeltraneAPIError.__init__
        assert "__init__" in vars(VeltraneAPIError)

    def test_module_holds_the_five_classes_and_nothing_else(self):
        public = {name for name in vars(_errors) if not name.startswith("__")}
        assert public == {cls.__name__ for cls in ALL_CLASSES}

    def test_root_keeps_the_exception_initialiser(self):
        assert VeltraneError("a", 2).args == ("a", 2)
        assert VeltraneError().args == ()


class TestAttributesAndText:
    @pytest.mark.parametrize("cls", API_FAMILY)
    def test_attributes_args_str_and_repr(self, cls):
        message = "Internal error"
        error = cls(500, message)
        assert type(error.status_code) is int and error.status_code == 500
        assert error.message is message
        assert type(error.payload) is dict and error.payload == {}
        assert error.args == ("[500] Internal error",)
        assert str(error) == "[500] Internal error"
        assert repr(error) == f"{cls.__name__}('[500] Internal error')"
        assert list(vars(error)) == list(ATTRIBUTES)

    @pytest.mark.parametrize(
        "status, message, text",
        [
            (0, "Network error: connection refused", "[0] Network error: connection refused"),
            (404, "", "[404] "),
            (-1, "x", "[-1] x"),
            (10**30, "big", f"[{10**30}] big"),
            (200, "  padded\n", "[200]   padded\n"),
            (400, "%s %U {0} %%", "[400] %s %U {0} %%"),
            (418, "caf\u00e9 \u2014 \U0001f375", "[418] caf\u00e9 \u2014 \U0001f375"),
            (500, "nul\x00inside", "[500] nul\x00inside"),
        ],
    )
    def test_text_is_bracketed_status_space_message(self, status, message, text):
        error = VeltraneAPIError(status, message)
        assert error.args == (text,)
        assert error.message == message

    def test_attributes_are_plain_and_writable(self):
        error = VeltraneAPIError(500, "m")
        error.status_code, error.message = 501, "n"
        assert (error.status_code, error.message, str(error)) == (501, "n", "[500] m")

    def test_base_initialiser_is_resolved_along_the_instance_mro(self):
        class Recorder(Exception):
            def __init__(self, *args):
                self.seen = args
                super().__init__(*args)

        class Mixed(VeltraneAuthError, Recorder):
            pass

        error = Mixed(401, "bad key")
        assert error.seen == ("[401] bad key",)
        assert error.args == ("[401] bad key",)

    def test_subclass_initialiser_can_delegate(self):
        class Teapot(VeltraneNotComputedError):
            def __init__(self, message):
                super().__init__(418, message)

        assert str(Teapot("short and stout")) == "[418] short and stout"


class TestPayload:
    def test_non_empty_dict_is_kept_as_is(self):
        payload = {"retry_after": 3}
        assert VeltraneRateLimitError(429, "slow", payload).payload is payload
        assert VeltraneRateLimitError(429, "slow", payload=payload).payload is payload

    @pytest.mark.parametrize("extra", [(), (None,), ({},)], ids=["omitted", "None", "empty"])
    def test_missing_or_empty_payload_gets_a_new_dict(self, extra):
        first = VeltraneAPIError(500, "m", *extra)
        second = VeltraneAPIError(500, "m", *extra)
        assert type(first.payload) is dict and first.payload == {}
        assert first.payload is not second.payload
        if extra and extra[0] is not None:
            assert first.payload is not extra[0]


class TestStatusCodeConversion:
    @pytest.mark.parametrize(
        "value, expected",
        [
            (True, 1),
            (False, 0),
            (404.9, 404),
            (-3.7, -3),
            (1e20, 10**20),
            (Status.NOT_FOUND, 404),
            (LoudInt(404), 404),
            (decimal.Decimal("404.7"), 404),
            (fractions.Fraction(809, 2), 404),
            (IndexOnly(401), 401),
            (IntOnly(), 503),
        ],
        ids=repr,
    )
    def test_number_protocol_values_become_plain_ints(self, value, expected):
        error = VeltraneAPIError(value, "m")
        assert type(error.status_code) is int and error.status_code == expected
        assert error.args == (f"[{expected}] m",)

    @pytest.mark.parametrize(
        "value, exc_type, text",
        [
            (float("nan"), ValueError, "cannot convert float NaN to integer"),
            (float("inf"), OverflowError, "cannot convert float infinity to integer"),
            (float("-inf"), OverflowError, "cannot convert float infinity to integer"),
            (
                1j,
                TypeError,
                "int() argument must be a string, a bytes-like object or a real number, not 'complex'",
            ),
        ],
        ids=repr,
    )
    def test_failed_conversion_raises_its_own_error(self, value, exc_type, text):
        with pytest.raises(exc_type) as info:
            VeltraneAPIError(value, "m")
        assert str(info.value) == text

    @pytest.mark.parametrize(
        "value, type_name",
        [("404", "str"), (None, "NoneType"), ([404], "list"), (b"404", "bytes"), (object(), "object")],
    )
    def test_values_without_number_protocol_are_refused(self, value, type_name):
        with pytest.raises(TypeError) as info:
            VeltraneAPIError(value, "m")
        assert str(info.value) == f"Argument 'status_code' has incorrect type (expected int, got {type_name})"
        assert_no_note(info.value)


class TestArgumentChecks:
    @pytest.mark.parametrize(
        "args, kwargs, text, subclass",
        [
            ((404, None), {}, "Argument 'message' has incorrect type (expected str, got NoneType)", False),
            ((404, b"m"), {}, "Argument 'message' has incorrect type (expected str, got bytes)", False),
            ((404, 7), {}, "Argument 'message' has incorrect type (expected str, got int)", False),
            ((404, Message("m")), {}, "Argument 'message' has incorrect type (expected str, got Message)", True),
            (
                (404,),
                {"message": Message("m")},
                "Argument 'message' has incorrect type (expected str, got Message)",
                True,
            ),
            ((404, "m", []), {}, "Argument 'payload' has incorrect type (expected dict, got list)", False),
            ((404, "m", 0), {}, "Argument 'payload' has incorrect type (expected dict, got int)", False),
            ((404, "m", ""), {}, "Argument 'payload' has incorrect type (expected dict, got str)", False),
            ((404, "m"), {"payload": False}, "Argument 'payload' has incorrect type (expected dict, got bool)", False),
            ((404, "m", Payload(a=1)), {}, "Argument 'payload' has incorrect type (expected dict, got Payload)", True),
            ((404, "m", Payload()), {}, "Argument 'payload' has incorrect type (expected dict, got Payload)", True),
        ],
        ids=[
            "message-none",
            "message-bytes",
            "message-int",
            "message-subclass",
            "message-subclass-keyword",
            "payload-list",
            "payload-zero",
            "payload-empty-str",
            "payload-false-keyword",
            "payload-subclass",
            "payload-empty-subclass",
        ],
    )
    def test_wrong_types_are_refused_with_exact_text(self, args, kwargs, text, subclass):
        with pytest.raises(TypeError) as info:
            VeltraneAPIError(*args, **kwargs)
        assert str(info.value) == text
        if subclass:
            assert_subclass_note(info.value)
        else:
            assert_no_note(info.value)

    @pytest.mark.parametrize(
        "args, exc_type, text",
        [
            (("404", None), TypeError, "Argument 'status_code' has incorrect type (expected int, got str)"),
            (("404", "m", []), TypeError, "Argument 'status_code' has incorrect type (expected int, got str)"),
            ((None, Message("m")), TypeError, "Argument 'status_code' has incorrect type (expected int, got NoneType)"),
            ((404, None, []), TypeError, "Argument 'message' has incorrect type (expected str, got NoneType)"),
            ((float("nan"), None), ValueError, "cannot convert float NaN to integer"),
        ],
        ids=[
            "status-and-message",
            "status-and-payload",
            "status-and-message-subclass",
            "message-and-payload",
            "nan-and-message",
        ],
    )
    def test_checks_run_in_parameter_order(self, args, exc_type, text):
        with pytest.raises(exc_type) as info:
            VeltraneAPIError(*args)
        assert str(info.value) == text

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            (("404", "m"), {}),
            ((404, None), {}),
            ((404, "m", []), {}),
            ((float("nan"), "m"), {}),
            ((404,), {}),
            ((404, "m"), {"detail": "x"}),
        ],
        ids=["status", "message", "payload", "conversion", "binding-count", "binding-keyword"],
    )
    def test_failed_initialiser_stores_nothing(self, args, kwargs):
        error = fresh_instance(VeltraneNotComputedError)
        with pytest.raises((TypeError, ValueError)):
            error.__init__(*args, **kwargs)
        assert vars(error) == {}
        assert error.args == ()

    @pytest.mark.parametrize("order", list(itertools.permutations(ATTRIBUTES)))
    def test_keywords_in_any_order_match_positional(self, order):
        payload = {"k": 1}
        values = {"status_code": 404, "message": "gone", "payload": payload}
        error = VeltraneAPIError(**{name: values[name] for name in order})
        assert (error.status_code, error.message, error.payload, error.args) == (404, "gone", payload, ("[404] gone",))
        assert error.payload is payload

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((404,), {"message": "gone"}),
            ((404, "gone"), {"payload": {"k": 1}}),
            ((), {"message": "gone", "status_code": 404.5}),
        ],
    )
    def test_mixed_positional_and_keyword(self, args, kwargs):
        error = VeltraneAPIError(*args, **kwargs)
        assert (error.status_code, error.message, str(error)) == (404, "gone", "[404] gone")


def make_rich_error(cls):
    """An instance carrying everything a copy must keep."""
    error = cls(True, "slow down", {"retry_after": 3, "nested": [1, 2]})
    error.add_note("first note")
    error.request_id = "r-17"
    return error


def assert_same_error(copied, original):
    assert type(copied) is type(original)
    assert copied is not original
    for name in ATTRIBUTES:
        assert type(getattr(copied, name)) is type(getattr(original, name))
        assert getattr(copied, name) == getattr(original, name)
    assert copied.args == original.args
    assert str(copied) == str(original)
    assert vars(copied) == vars(original)


class TestPickleAndCopy:
    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    @pytest.mark.parametrize("cls", API_FAMILY)
    def test_pickle_round_trip(self, cls, protocol):
        original = make_rich_error(cls)
        copied = pickle.loads(pickle.dumps(original, protocol))
        assert_same_error(copied, original)
        assert copied.__notes__ == ["first note"]
        assert copied.request_id == "r-17"

    @pytest.mark.parametrize("cls", API_FAMILY)
    def test_shallow_copy_shares_the_payload(self, cls):
        original = make_rich_error(cls)
        copied = copy.copy(original)
        assert_same_error(copied, original)
        assert copied.payload is original.payload

    @pytest.mark.parametrize("cls", API_FAMILY)
    def test_deep_copy_copies_the_payload(self, cls):
        original = make_rich_error(cls)
        copied = copy.deepcopy(original)
        assert_same_error(copied, original)
        assert copied.payload is not original.payload
        assert copied.payload["nested"] is not original.payload["nested"]
        assert copied.__notes__ is not original.__notes__

    @pytest.mark.parametrize("cls", API_FAMILY)
    def test_empty_payload_survives(self, cls):
        copied = pickle.loads(pickle.dumps(cls(404, "")))
        assert (copied.payload, str(copied)) == ({}, "[404] ")

    @pytest.mark.parametrize(
        "duplicate",
        [copy.copy, copy.deepcopy, lambda e: pickle.loads(pickle.dumps(e))],
        ids=["copy", "deepcopy", "pickle"],
    )
    def test_copy_keeps_attributes_and_text_changed_after_construction(self, duplicate):
        # The attributes and args are independent once built; a copy must
        # not re-derive one from the other.
        original = VeltraneAuthError(401, "bad key")
        original.status_code = 403
        original.message = "revoked"
        copied = duplicate(original)
        assert (copied.status_code, copied.message) == (403, "revoked")
        assert str(copied) == "[401] bad key"


class QuotaError(VeltraneRateLimitError):
    """A subclass whose initialiser has a signature of its own."""

    def __init__(self, detail, *, retry_after):
        super().__init__(429, detail)
        self.retry_after = retry_after


DUPLICATES = {
    **{f"pickle-{p}": (lambda e, p=p: pickle.loads(pickle.dumps(e, p))) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_subclass_with_its_own_initialiser_survives_copies(duplicate):
    """The copy is rebuilt without calling __init__, which here takes other
    arguments than VeltraneAPIError's."""
    original = QuotaError("slow down", retry_after=30)
    original.add_note("from the gateway")
    copied = duplicate(original)
    assert_same_error(copied, original)
    assert (copied.retry_after, copied.__notes__) == (30, ["from the gateway"])
    assert str(copied) == "[429] slow down"


@pytest.fixture(scope="module")
def process_pool():
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.mark.parametrize("cls", API_FAMILY)
def test_error_raised_in_a_worker_process_reaches_the_caller(process_pool, cls):
    future = process_pool.submit(raise_api_error, cls.__name__, 429.0, "from the worker", {"k": "v"})
    with pytest.raises(cls) as info:
        future.result(timeout=60)
    error = info.value
    assert type(error) is cls
    assert (error.status_code, error.message, error.payload) == (429, "from the worker", {"k": "v"})
    assert str(error) == "[429] from the worker"


def test_uncaught_error_is_reported_with_its_dotted_name():
    proc = run_python("import veltrane._errors as e; raise e.VeltraneAuthError(401, 'bad key')")
    assert proc.returncode == 1
    assert proc.stderr.endswith("veltrane._errors.VeltraneAuthError: [401] bad key\n"), proc.stderr
