"""Readings, their checks, and the binary fact record the library reads."""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .errors import RefusedReading

_ABSENT = 0xFFFFFFFF
_MAX_TEXT_BYTES = 0xFFFFFFFE
_MAX_AID = 0xFFFFFFFF
_MS_LIMIT = 1 << 48  # the frame carries 48 bits of milliseconds
_SECONDS_BELOW = 1e11  # with ms normalisation, smaller timestamps are seconds


@dataclass
class Sensor:
    """One sensor entry of a reading.

    ``unit`` is a unit expression such as ``"celsius"``, ``"km/h"`` or
    ``"1000m"``; ``""`` means unknown.
    """

    id: str
    value: float
    unit: str = ""
    state: str = ""


@dataclass
class Reading:
    """One reading of one device.

    ``ts`` is in seconds or milliseconds (with the compressor's ``ms_normalize``,
    values below 1e11 are seconds); received readings carry whole
    milliseconds. ``aid`` is the source id (0 to 4294967295); ``None`` stands
    for :func:`source_id` of the device id, and a received reading has
    ``None`` whenever its source id is that one.
    """

    device: str
    ts: float
    state: str = ""
    sensors: List[Sensor] = field(default_factory=list)
    geohash: Optional[str] = None
    url: Optional[str] = None
    msg: Optional[str] = None
    aid: Optional[int] = None

    @property
    def source_id(self) -> int:
        """``aid``, or the source id derived from the device id."""
        return self.aid if self.aid is not None else source_id(self.device)


def source_id(device: str) -> int:
    """FNV-1a (32 bit) of the device id's UTF-8 bytes: the same source id in
    every run, so that registry files stay valid (the one ``tvz send`` uses)."""
    h = _source_ids.get(device)
    if h is not None:
        return h
    h = 2166136261
    for b in device.encode("utf-8", "surrogatepass"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    if len(_source_ids) >= _SOURCE_IDS_KEPT:
        _source_ids.clear()
    _source_ids[device] = h
    return h


# Source ids of recent device ids: receiving asks for one a reading.
_SOURCE_IDS_KEPT = 65536
_source_ids: Dict[str, int] = {}


def fold(text: str) -> str:
    """Folds A-Z to a-z and nothing else, as the compressor folds table keys."""
    return text.translate(_FOLD)


_FOLD = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


def table_text(table: Dict[str, str], text: str) -> str:
    """What the compressor writes for ``text`` with a table of folded keys."""
    return table.get(fold(text), text) if table else text


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _type_error(what: str, wanted: str, value: object) -> TypeError:
    return TypeError(f"{what} must be {wanted}, not {type(value).__name__}")


def wire_milliseconds(ts: float, ms_normalize: bool) -> int:
    """The whole milliseconds a packet carries for a valid timestamp."""
    w = float(ts)
    if ms_normalize and w < _SECONDS_BELOW:
        w *= 1000
    return int(w)


class _Record:
    """Builds one binary fact record, refusing what the compact text cannot
    carry back unchanged."""

    def __init__(self, precision: int, ms_normalize: bool, states: Dict[str, str],
                 strict: bool = True) -> None:
        self.strict = strict
        self.scale = 10 ** precision
        self.precision = precision
        self.ms_normalize = ms_normalize
        self.states = states
        self.parts: List[bytes] = []
        # Where in parts the doubles are (the time, then each value).
        self.doubles: List[int] = []

    def text(self, value: object, what: str, reserved: Optional[str] = "") -> None:
        """Appends a text; ``reserved`` None skips the separator check."""
        if not isinstance(value, str):
            raise _type_error(what, "a str", value)
        if reserved is not None and self.strict:
            self.check_text(value, what, reserved)
        self.parts.append(self.encoded(value, what))

    def optional_text(self, value: object, what: str, reserved: Optional[str] = "") -> None:
        if value is None:
            self.parts.append(struct.pack(">I", _ABSENT))
        else:
            self.text(value, what, reserved)

    def encoded(self, value: str, what: str) -> bytes:
        try:
            b = value.encode("utf-8")
        except UnicodeEncodeError:
            raise RefusedReading(f"{what} {value!r} is not valid Unicode (a lone surrogate)") \
                from None
        if len(b) > _MAX_TEXT_BYTES:
            raise RefusedReading(f"{what} is {len(b)} bytes long, more than a record holds")
        return struct.pack(">I", len(b)) + b

    @staticmethod
    def check_text(text: str, what: str, reserved: str) -> None:
        # Every text field ends at "|", a message starts at "@", a source
        # prefix ends at ";", and 0x01 and "{TS}" mark the template's slots.
        for c in text:
            if c in "|@;" or c in reserved:
                raise RefusedReading(f"{what} {text!r} holds {c!r}, a separator of the "
                                     "compact text")
            if c == "\x01":
                raise RefusedReading(f"{what} {text!r} holds the character U+0001, the "
                                     "template's value marker")
        if "{TS}" in text:
            raise RefusedReading(f"{what} {text!r} holds \"{{TS}}\", the template's time marker")

    def state(self, value: object, what: str) -> None:
        if not isinstance(value, str):
            raise _type_error(what, "a str", value)
        if self.strict:
            self.check_text(table_text(self.states, value), f"{what} (as written)", ".")
        self.parts.append(self.encoded(value, what))

    def timestamp(self, ts: object) -> None:
        if not _is_number(ts):
            raise _type_error("ts", "a number (seconds or milliseconds)", ts)
        w = self.float_of(ts, "ts")
        if self.strict:
            if not math.isfinite(w) or w < 0:
                raise RefusedReading(f"ts {ts!r} is not a time: it must be finite and not "
                                     "negative")
            if wire_milliseconds(w, self.ms_normalize) >= _MS_LIMIT:
                raise RefusedReading(f"ts {ts!r} is beyond the packet's 48-bit millisecond range")
        self.double(w)

    @staticmethod
    def float_of(value: object, what: str) -> float:
        try:
            return float(value)  # type: ignore[arg-type]
        except OverflowError:
            bits = value.bit_length() if isinstance(value, int) else 0
            raise RefusedReading(f"{what} (an int of {bits} bits) is too large for a double") \
                from None

    def double(self, w: float) -> None:
        self.doubles.append(len(self.parts))
        self.parts.append(struct.pack(">d", w))

    def value(self, value: object, what: str) -> None:
        if not _is_number(value):
            raise _type_error(what, "a number", value)
        v = self.float_of(value, what)
        if self.strict:
            if not math.isfinite(v):
                raise RefusedReading(f"{what} {value!r} is not finite; the compact text writes "
                                     "it as 0")
            if abs(v) * self.scale >= 2.0 ** 63:
                raise RefusedReading(f"{what} {value!r} is too large for precision "
                                     f"{self.precision}")
        self.double(v)

    def reading(self, r: object) -> int:
        if not isinstance(r, Reading):
            raise _type_error("a reading", "a Reading", r)
        aid = r.aid
        if aid is not None and (not isinstance(aid, int) or isinstance(aid, bool)):
            raise _type_error("aid", "an int or None", aid)
        if aid is not None and not 0 <= aid <= _MAX_AID:
            raise RefusedReading(f"aid {aid} is outside 0..{_MAX_AID}")
        self.text(r.device, "device", ".")
        self.state(r.state, "state")
        self.timestamp(r.ts)
        if not isinstance(r.sensors, (list, tuple)):
            raise _type_error("sensors", "a list of Sensor", r.sensors)
        self.parts.append(struct.pack(">I", len(r.sensors)))
        for i, s in enumerate(r.sensors):
            where = f"sensors[{i}]"
            if not isinstance(s, Sensor):
                raise _type_error(where, "a Sensor", s)
            self.text(s.id, f"{where}.id", ">")
            if self.strict and s.id[:1] in ("&", "#"):
                raise RefusedReading(f"{where}.id {s.id!r} begins with {s.id[0]!r}, which marks "
                                     "a geohash or url segment")
            self.state(s.state, f"{where}.state")
            self.value(s.value, f"{where}.value")
            self.text(s.unit, f"{where}.unit")
        self.optional_text(r.geohash, "geohash")
        # The url and the message travel base64url-encoded: any text will do,
        # but the receiver puts "https://" in front of every url.
        if self.strict and isinstance(r.url, str) and not r.url.startswith("https://"):
            raise RefusedReading(f"url {r.url!r} does not begin with \"https://\", which the "
                                 "receiver puts in front of every url")
        self.optional_text(r.url, "url", None)
        self.optional_text(r.msg, "msg", None)
        return r.source_id


def fact_record(reading: Reading, precision: int, ms_normalize: bool,
                states: Dict[str, str], strict: bool = True) -> Tuple[int, bytes]:
    """The source id and binary fact record of a reading.

    Raises :class:`TypeError` for a field of the wrong type and
    :class:`RefusedReading` for a reading the compact text cannot carry back
    unchanged (a separator inside an id, a state, a unit or the geohash; a
    time that is negative, not finite or beyond 48 bits of milliseconds; a
    value that is not finite or too large for the precision; a url that does
    not begin with "https://"). With ``strict`` False only the types are
    checked, and the compact text writes such readings by its own rules.
    """
    rec = _Record(precision, ms_normalize, states, strict)
    aid = rec.reading(reading)
    return aid, b"".join(rec.parts)


def record_shape(reading: Reading, precision: int, ms_normalize: bool, states: Dict[str, str],
                 strict: bool = True) -> Tuple[int, List[bytes]]:
    """:func:`fact_record` cut at its doubles: the source id and the record's
    bytes around the time and the values, so that ``b"".join`` of the first
    piece, the time, the next piece, the first value, ... (each double 8
    bytes, big-endian) is the record. Every reading with the same texts
    (and source id) has these pieces."""
    rec = _Record(precision, ms_normalize, states, strict)
    aid = rec.reading(reading)
    pieces: List[bytes] = []
    start = 0
    for at in rec.doubles:
        pieces.append(b"".join(rec.parts[start:at]))
        start = at + 1
    pieces.append(b"".join(rec.parts[start:]))
    return aid, pieces
