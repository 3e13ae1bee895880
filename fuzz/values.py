"""Turns fuzz input bytes into Python values, the same way every time.

A `Builder` reads bytes and makes objects: numbers of every size, texts
with and without non-BMP characters, containers, subclasses of the built-in
types, objects whose conversions, comparisons or truth tests fail, keys
whose hash collides with the names the records read (so that a lookup runs
their `__eq__`), and exceptions. Decoding the same bytes twice gives two
copies that are alike object for object; `made` lists the objects in the
order they were made, so that the copies can be paired up.

Bytes run out quietly: a missing byte reads as 0, which makes small values.
"""

import struct

import requests

NAMES = (
    "growth", "inflation", "liquidity", "labor", "risk", "external",
    "quadrant", "top_regime", "description", "scores",
    "vectors", "regimes", "not_computed", "deltas", "stability", "alerts",
    "detail", "items", "status", "vector", "regime", "healthy", "periods",
    "country", "year", "quarter", "A", "B", "", "TR", "Q2", "ß", "İ", "\U0001f600", "d",
)
FLOATS = (float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 2.9, -2.9, 1e308, 5e-324, 404.9, 1.5)
STATUSES = (200, 201, 204, 299, 300, 301, 399, 400, 401, 402, 403, 404, 405, 428, 429, 430, 499, 500, 502, 503, 599, 600)


class Text(str):
    pass


class EqualToAll(str):
    """A name equal to every text."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqualityRaises(str):
    def __eq__(self, other):
        raise ArithmeticError("name compared")

    __hash__ = str.__hash__


class Mapping(dict):
    pass


class Items(list):
    pass


class Number(int):
    pass


class IndexRaises:
    def __index__(self):
        raise ArithmeticError("index refused")


class IntRaises:
    def __int__(self):
        raise ZeroDivisionError("int refused")


class IntReturnsText:
    def __int__(self):
        return "7"


class IndexOnly:
    def __index__(self):
        return 7


class FloatOnly:
    def __float__(self):
        return 2.5


class TruthRaises:
    def __bool__(self):
        raise LookupError("truth refused")


class CompareRaises:
    def __lt__(self, other):
        raise ArithmeticError("no order")

    def __ge__(self, other):
        raise ArithmeticError("no order")

    def __eq__(self, other):
        raise ArithmeticError("no equality")

    __hash__ = object.__hash__


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class StrNotText(Exception):
    def __str__(self):
        return 42


class Formatted(Exception):
    def __format__(self, spec):
        return "formatted<" + spec + ">"


class Interrupt(BaseException):
    """Not an Exception: passes through everything unchanged."""


class Opaque:
    pass


ODD = (
    IndexRaises, IntRaises, IntReturnsText, IndexOnly, FloatOnly, TruthRaises, CompareRaises, Opaque,
    lambda: StrRaises("s"), lambda: StrNotText("n"), lambda: Formatted("f"), lambda: Interrupt("i"),
    lambda: ValueError("v"), lambda: requests.ConnectionError("refused"), lambda: requests.Timeout("slow"),
    lambda: KeyError("k"), lambda: 1 + 2j, lambda: complex("nan"), lambda: bytearray(b"ba"), lambda: range(3),
    lambda: frozenset({1}), lambda: {1, 2}, lambda: Ellipsis, lambda: b"bytes",
)


class CollidingKey:
    """A dict key whose hash is that of a name the records read, so looking
    that name up compares against it. Its `__eq__` raises, or grows a dict
    of the case (never shrinks one, never keeps its size)."""

    def __init__(self, name, grows):
        self.name = name
        self.grows = grows

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.grows is None:
            raise ArithmeticError("key compared")
        self.grows[("grown", len(self.grows))] = None
        return False


class ItemsOf:
    """Not a mapping, but has `items()` returning whatever it was given."""

    def __init__(self, elements):
        self.elements = elements

    def items(self):
        return self.elements


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n):
        return self.byte() % n

    def take(self, n):
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk + bytes(n - len(chunk))


class Builder:
    def __init__(self, data):
        self.read = Reader(data)
        self.made = []
        self.dicts = []
        # Containers still being filled are never referred to again, so no
        # value holds itself. (A cycle through the records is the known
        # unbounded recursion of from_dict, mended elsewhere; with cycles
        # allowed, it would stop every run.)
        self.building = set()

    def keep(self, obj):
        self.made.append(obj)
        if type(obj) is dict:
            self.dicts.append(obj)
        return obj

    def pick(self, options):
        return options[self.read.below(len(options))]

    # --- atoms

    def small_int(self):
        return self.read.byte() - 128

    def big_int(self):
        size = 1 + self.read.below(24)
        return self.keep(int.from_bytes(self.read.take(size), "little", signed=True))

    def text(self):
        mode = self.read.below(4)
        size = self.read.below(9)
        if mode == 0:
            return self.keep(bytes(b % 128 for b in self.read.take(size)).decode("ascii"))
        if mode == 1:
            return self.keep(self.read.take(size).decode("latin-1"))
        if mode == 2:
            return self.keep("".join(chr(0x100 + b * 37) for b in self.read.take(size)))
        points = [0x10000 + b * 977 if b & 1 else b for b in self.read.take(size)]
        return self.keep("".join(chr(p) for p in points))

    def name(self):
        if self.read.below(4) == 0:
            return self.text()
        return self.pick(NAMES)

    def float(self):
        if self.read.below(2):
            return self.keep(self.pick(FLOATS))
        return self.keep(struct.unpack("<d", self.read.take(8))[0])

    def status(self):
        kind = self.read.below(8)
        if kind < 5:
            return self.pick(STATUSES)
        if kind == 5:
            return self.small_int() * 5 + 300
        if kind == 6:
            return self.keep(Number(self.pick(STATUSES)))
        return self.value(3)

    # --- composite values

    def key(self, depth):
        kind = self.read.below(16)
        if kind < 11:
            return self.name()
        if kind == 11:
            return self.keep(Text(self.name()))
        if kind == 12:
            return self.small_int()
        if kind == 13:
            return self.keep(CollidingKey(self.pick(NAMES), None))
        if kind == 14 and self.dicts:
            return self.keep(CollidingKey(self.pick(NAMES), self.pick(self.dicts)))
        return self.text()

    def mapping(self, depth, kind=dict):
        out = self.keep(kind())
        self.building.add(id(out))
        for _ in range(self.read.below(7)):
            key = self.key(depth)
            put(out, key, self.value(depth + 1))
        self.building.discard(id(out))
        return out

    def sequence(self, depth, kind=list):
        items = [self.value(depth + 1) for _ in range(self.read.below(5))]
        return self.keep(kind(items))

    def earlier(self):
        done = [obj for obj in self.made if id(obj) not in self.building]
        return self.pick(done) if done else None

    def value(self, depth=0):
        kind = self.read.below(22 if depth < 3 else 8)
        if kind == 0:
            return None
        if kind == 1:
            return self.read.below(2) == 1
        if kind == 2:
            return self.small_int()
        if kind == 3:
            return self.big_int()
        if kind == 4:
            return self.float()
        if kind == 5:
            return self.text()
        if kind in (6, 7):
            return self.name()
        if kind == 8:
            return self.mapping(depth)
        if kind == 9:
            return self.sequence(depth)
        if kind == 10:
            return self.sequence(depth, tuple)
        if kind == 11:
            return self.keep(Text(self.name()))
        if kind == 12:
            return self.mapping(depth, Mapping)
        if kind == 13:
            return self.sequence(depth, Items)
        if kind == 14:
            return self.keep(Number(self.small_int()))
        if kind == 15:
            return self.keep(self.pick(ODD)())
        if kind == 16:
            return self.keep(self.read.take(self.read.below(6)))
        if kind == 17:
            return self.keep(ItemsOf(self.sequence(depth)))
        if kind == 18:
            return self.earlier()
        if kind == 19:
            return self.pick((1, True, 0, 2**63, -(2**63) - 1, 2**64, 10**30, 2**31, -1))
        return self.mapping(depth)

    def shaped(self, shape, depth=0):
        """A value of the given shape most of the time, anything now and then.
        A shape is a tuple of names (a dict with those keys), a dict
        {"*": shape} (a dict of labels to that shape), or None (any value)."""
        if shape is None or self.read.below(10) == 0:
            return self.value(depth)
        out = self.keep({})
        self.building.add(id(out))
        if isinstance(shape, dict):
            for _ in range(self.read.below(4)):
                label = self.pick(("A", "B", "C", "TR-2024-Q2", "")) if self.read.below(4) else self.key(depth)
                put(out, label, self.shaped(shape["*"], depth + 1))
        else:
            for name, inner in shape:
                if self.read.below(5):
                    put(out, name, self.shaped(inner, depth + 1))
            for _ in range(self.read.below(3)):
                key = self.key(depth)
                put(out, key, self.value(depth + 1))
        self.building.discard(id(out))
        return out


def put(mapping, key, value):
    try:
        mapping[key] = value
    except ArithmeticError:
        pass  # a colliding key refused the comparison with one already there
