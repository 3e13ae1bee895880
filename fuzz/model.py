"""A plain-Python statement of what every exported callable does.

The fuzz targets run each case twice on two identical copies of its input:
once through these functions and once through the compiled modules, and
then compare the outcomes. Everything here is written the obvious way, as a
careful pure-Python client would be, so a difference is a fault of the
compiled code (or of this file, which is then mended).

The functions take their arguments after binding: `bind` turns positional
and keyword arguments into the parameter values, or raises the binding
error that the compiled callables must raise.
"""

import builtins

import veltrane._client as client_mod
import veltrane._models as models_mod

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
MISSING = object()


# --- binding and checking ------------------------------------------------------


class Signature:
    """Parameter names in order, how many have defaults, the defaults, and
    whether extra keywords are collected."""

    def __init__(self, name, params, defaults=(), collects=False):
        self.name = name
        self.params = params
        self.defaults = defaults
        self.collects = collects

    @property
    def required(self):
        return len(self.params) - len(self.defaults)


def count_error(sig, qualifier, number, given):
    plural = "" if number == 1 else "s"
    return TypeError(f"{sig.name}() takes {qualifier} {number} positional argument{plural} ({given} given)")


def parameter_named(sig, values, name):
    """The parameter a keyword names. A name of a str subclass may define its
    own equality: it is asked about the parameters still empty first, then
    about those already given."""
    if type(name) is str:
        return next((i for i, param in enumerate(sig.params) if param == name), None)
    for filled in (False, True):
        for i, param in enumerate(sig.params):
            if (values[i] is not MISSING) == filled and name == param:
                return i
    return None


def bind(sig, args, keywords):
    """Returns (values, extra keywords) or raises the binding error."""
    n = len(sig.params)
    if len(args) > n:
        raise count_error(sig, "exactly" if sig.required == n else "at most", n, len(args))
    values = list(args) + [MISSING] * (n - len(args))
    extra = {}
    for name, value in keywords:
        if not isinstance(name, str):
            raise TypeError(f"{sig.name}() keywords must be strings")
        index = parameter_named(sig, values, name)
        if index is not None:
            if values[index] is not MISSING:
                raise TypeError(f"{sig.name}() got multiple values for keyword argument '{name}'")
            values[index] = value
            continue
        if sig.collects:
            # A name that comes twice (possible only through the C calling
            # convention) keeps the last value, as for a function in Python.
            extra[name] = value
            continue
        raise TypeError(f"{sig.name}() got an unexpected keyword argument '{name}'")
    for i in range(len(args), sig.required):
        if values[i] is MISSING:
            given = i
            raise count_error(sig, "exactly" if sig.required == n else "at least", sig.required, given)
    for i in range(sig.required, n):
        if values[i] is MISSING:
            values[i] = sig.defaults[i - sig.required]
    return values, extra


def type_name(value):
    return type(value).__name__


def argument_error(name, expected, value, note):
    error = TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type_name(value)})")
    if note:
        error.add_note("subclass of a built-in type refused")
    return error


def supports_number(value):
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__int__", "__index__", "__float__")) or isinstance(value, complex)


def to_int(value, name):
    if type(value) is int:
        return value
    if supports_number(value):
        return int(value)
    raise argument_error(name, "int", value, False)


def exact(value, kind, name, optional=False):
    if type(value) is kind or (optional and value is None):
        return
    raise argument_error(name, kind.__name__, value, isinstance(value, kind))


def checked_result(kind, value):
    if value is None or type(value) is kind:
        return value
    raise TypeError(f"Expected {kind.__name__}, got {type_name(value)}")


def lookup(module, name):
    """A module-level name, looked up at the moment of use, as a function of
    that module finds it: its namespace, then the builtins."""
    namespace = vars(module)
    if name in namespace:
        return namespace[name]
    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name '{name}' is not defined") from None


def from_dict_of(cls, d):
    """cls.from_dict(d): the model's body where it is one of the records' own."""
    method = cls.from_dict
    body = OWN_FROM_DICT.get(id(getattr(method, "__func__", None)))
    if body is not None:
        return body(method.__self__, d)
    return method(d)


def call_own(module, name, own, *args):
    """The module function bound to `name` now: the model's where it is the
    module's own, else whatever is bound there."""
    function = lookup(module, name)
    if function is OWN_FUNCTIONS[name]:
        return own(*args)
    return function(*args)


# --- records --------------------------------------------------------------------


def macro_from_dict(cls, d):
    exact(d, dict, "d")
    return cls(**{name: d.get(name) for name in AXES})


def regime_from_dict(cls, d):
    exact(d, dict, "d")
    quadrant = d.get("quadrant")
    if not quadrant:
        quadrant = d.get("top_regime", "")
    description = d.get("description", "")
    scores = d.get("scores", MISSING)
    return cls(quadrant=quadrant, description=description, scores={} if scores is MISSING else scores)


def unpack_pair(element):
    try:
        values = iter(element)
    except TypeError:
        raise TypeError(f"'{type_name(element)}' object is not iterable") from None
    found = []
    for value in values:
        if len(found) == 2:
            raise ValueError("too many values to unpack (expected 2)")
        found.append(value)
    if len(found) < 2:
        raise ValueError(f"need more than {len(found)} value{'' if len(found) == 1 else 's'} to unpack")
    return found


def default(d, key, make):
    value = d.get(key, MISSING)
    return make() if value is MISSING else value


def analytics_from_dict(cls, d):
    exact(d, dict, "d")
    periods = {}
    vectors = default(d, "vectors", dict)
    if vectors is None:
        raise AttributeError("'NoneType' object has no attribute 'items'")
    if type(vectors) is dict:
        entries = iter(vectors.items())
    else:
        entries = (unpack_pair(element) for element in vectors.items())
    for key, vector in entries:
        regime = default(d, "regimes", dict).get(key, {})
        record = lookup(models_mod, "PeriodAnalysis")
        vector_record = from_dict_of(lookup(models_mod, "MacroVector"), vector)
        regime_record = from_dict_of(lookup(models_mod, "RegimeAnalysis"), regime)
        periods[key] = record(period_id=key, vector=vector_record, regime=regime_record)
    return cls(
        periods=periods,
        not_computed=default(d, "not_computed", list),
        deltas=default(d, "deltas", dict),
        stability=d.get("stability"),
        alerts=default(d, "alerts", list),
        raw=d,
    )


# --- errors ------------------------------------------------------------------------


def error_init(self, status_code, message, payload):
    status = to_int(status_code, "status_code")
    exact(message, str, "message")
    exact(payload, dict, "payload", optional=True)
    self.status_code = status
    self.message = message
    self.payload = payload if payload else {}
    Exception.__init__(self, "[" + str(status) + "] " + message)


# --- client ---------------------------------------------------------------------


class ModelClient:
    """Stands where a VeltraneClient stands in the model's copy of a case.
    The methods take their bound values, as the compiled methods do after
    binding; the model's calls between methods go through `call`, so that
    they are bound and checked like the compiled calls."""

    def __init__(self, space):
        self._space = space  # the copy of the case: its `time`, its `requests`

    def _headers(self):
        headers = {"Content-Type": "application/json"}
        if self.api_key:
            headers["X-API-Key"] = self.api_key
        return headers

    def _request(self, method, path, **kwargs):
        exact(method, str, "method")
        exact(path, str, "path")
        base = self.base_url
        url = (base if type(base) is str else format(base, "")) + path
        last_exc = None
        attempt = 0
        attempts = self.max_retries + 1
        while attempt < attempts:
            try:
                request = self._session.request
                headers = self._headers()
                timeout = self.timeout
                for name in kwargs:
                    if name in ("headers", "timeout"):
                        raise TypeError(f"function() got multiple values for keyword argument '{name}'")
                response = request(method, url, headers=headers, timeout=timeout, **kwargs)
            except BaseException as exc:
                if not isinstance(exc, lookup(client_mod, "requests").exceptions.RequestException):
                    raise
                last_exc = exc
                if attempt < self.max_retries:
                    self._space.time.sleep(1.5 * (attempt + 1))
                    attempt += 1
                    continue
                raise call_own(client_mod, "_network_error", network_error, exc)
            status = response.status_code
            if status < 300:
                return checked_result(dict, response.json())
            if status == 401 or status == 403:
                raise mapped_error("VeltraneAuthError", response)
            if status == 404:
                raise mapped_error("VeltraneNotComputedError", response)
            if status == 429:
                raise mapped_error("VeltraneRateLimitError", response)
            if status >= 500 and attempt < self.max_retries:
                self._space.time.sleep(1.5 * (attempt + 1))
                attempt += 1
                continue
            raise mapped_error("VeltraneAPIError", response)
        if last_exc is None:
            raise TypeError("raise: exception class must be a subclass of BaseException")
        raise last_exc

    def health(self):
        data = self._request("GET", "/api/health")
        return data.get("status") == "healthy"

    def vector(self, country, year, quarter):
        year = to_int(year, "year")
        exact(country, str, "country")
        exact(quarter, str, "quarter")
        data = self._request("GET", "/api/vector", params={"country": country, "year": year, "quarter": quarter})
        record = lookup(client_mod, "PeriodAnalysis")
        period_id = country.upper() + "-" + str(year) + "-" + quarter
        vector_class = lookup(client_mod, "MacroVector")
        vector = from_dict_of(vector_class, data["vector"])
        regime_class = lookup(client_mod, "RegimeAnalysis")
        regime = from_dict_of(regime_class, data["regime"])
        return record(period_id=period_id, vector=vector, regime=regime)

    def vectors(self, periods):
        exact(periods, list, "periods")
        data = self._request("POST", "/api/vectors", json={"periods": periods})
        return checked_result(list, data.get("items", []))

    def briefing(self, country, year, quarter):
        year = to_int(year, "year")
        exact(country, str, "country")
        exact(quarter, str, "quarter")
        params = {"country": country, "year": year, "quarter": quarter}
        return checked_result(dict, self._request("GET", "/api/briefing", params=params))

    def usage(self):
        return checked_result(dict, self._request("GET", "/api/account/usage"))

    def analytics(self, periods):
        exact(periods, dict, "periods")
        data = self._request("POST", "/api/analytics", json={"periods": periods})
        return from_dict_of(lookup(client_mod, "AnalyticsResult"), data)

    def compare(self, country, year_a, quarter_a, year_b, quarter_b):
        for name, value in zip(
            ("country", "year_a", "quarter_a", "year_b", "quarter_b"), (country, year_a, quarter_a, year_b, quarter_b)
        ):
            exact(value, str, name)
        periods = {
            "A": {"country": country, "year": year_a, "quarter": quarter_a},
            "B": {"country": country, "year": year_b, "quarter": quarter_b},
        }
        return self.analytics(periods)

    def market(self):
        return checked_result(dict, self._request("GET", "/api/market"))


ModelClient.__name__ = ModelClient.__qualname__ = "VeltraneClient"


def client_init(self, api_key, base_url, timeout, max_retries, session):
    timeout = to_int(timeout, "timeout")
    max_retries = to_int(max_retries, "max_retries")
    exact(api_key, str, "api_key", optional=True)
    exact(base_url, str, "base_url")
    self.api_key = api_key
    self.base_url = base_url.rstrip("/")
    self.timeout = timeout
    self.max_retries = max_retries
    self._session = session if session else lookup(client_mod, "requests").Session()


def mapped_error(name, response):
    error_class = lookup(client_mod, name)
    status = response.status_code
    detail = call_own(client_mod, "_safe_detail", safe_detail, response)
    return error_class(status, detail)


def safe_detail(response):
    # A "detail" that is no text, or a body that is no JSON object, gives the
    # whole body text: the message of an error is always text.
    try:
        decoded = response.json()
        text = response.text
        if type(decoded) is dict:
            detail = decoded.get("detail")
            if type(detail) is str:
                return detail
        return checked_result(str, text)
    except ValueError:
        return checked_result(str, response.text)


def network_error(exc):
    if not isinstance(exc, Exception):
        raise argument_error("exc", "Exception", exc, False)
    return lookup(client_mod, "VeltraneAPIError")(0, "Network error: " + format(exc, ""))


OWN_FROM_DICT = {
    id(vars(models_mod.MacroVector)["from_dict"].__func__): macro_from_dict,
    id(vars(models_mod.RegimeAnalysis)["from_dict"].__func__): regime_from_dict,
    id(vars(models_mod.AnalyticsResult)["from_dict"].__func__): analytics_from_dict,
}
OWN_FUNCTIONS = {"_safe_detail": client_mod._safe_detail, "_network_error": client_mod._network_error}
