"""Readings as JSON lines: the form ``tvz send`` reads and ``tvz recv`` writes.

One JSON object per line::

    {"aid":7,"device":"th-0007","state":"online","ts":1718236800000,
     "sensors":[{"id":"t","state":"ok","unit":"celsius","value":21.4}],
     "geohash":"u4pruyd","url":"https://example.net/d/7","msg":"door opened"}

"device", "ts" and every sensor's "id" and "value" are required; "state",
a sensor's "state" and "unit" default to ""; "geohash", "url" and "msg" may
be null or left out; "aid" is the source id (0 to 4294967295). A key that is
not one of these, or one given twice, is refused, as ``tvz send`` refuses
it. Readers drop a trailing carriage return and skip lines of only blanks
and tabs.
"""

from __future__ import annotations

import io
import json
import math
from decimal import Decimal
from typing import IO, Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from .errors import StreamError
from .reading import Reading, Sensor, source_id

_READING_KEYS = frozenset(("device", "state", "ts", "sensors", "geohash", "url", "msg", "aid"))
_SENSOR_KEYS = frozenset(("id", "state", "unit", "value"))
_MAX_AID = 0xFFFFFFFF


class _LineError(Exception):
    """Why one line is not a reading (the caller adds the line number)."""


def _pairs(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    out = dict(pairs)
    if len(out) != len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise _LineError(f"key {json.dumps(key)} appears twice")
            seen.add(key)
    return out


def _refuse_constant(name: str) -> Any:
    raise _LineError(f"not valid JSON ({name} is not a JSON number)")


_decoder = json.JSONDecoder(object_pairs_hook=_pairs, parse_constant=_refuse_constant)


def _text(value: Any, what: str) -> str:
    if not isinstance(value, str):
        raise _LineError(f"{what} must be a string")
    return value


def _optional_text(obj: Dict[str, Any], key: str) -> Optional[str]:
    value = obj.get(key)
    return None if value is None else _text(value, json.dumps(key))


def _number(value: Any, what: str) -> Union[int, float]:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise _LineError(f"{what} must be a number")
    if isinstance(value, float) and not math.isfinite(value):
        # json reads 1e400 as infinity; a JSON number never is one
        raise _LineError(f"{what} is beyond the range of a double")
    return value


def _unknown(obj: Dict[str, Any], keys: frozenset, where: str) -> None:
    for key in obj:
        if key not in keys:
            raise _LineError(f"{where}unknown key {json.dumps(key, ensure_ascii=False)}")


def _sensor(value: Any, i: int) -> Sensor:
    where = f"sensors[{i}]"
    if not isinstance(value, dict):
        raise _LineError(f"{where} must be an object")
    if len(value) > 4 or not _SENSOR_KEYS.issuperset(value):
        _unknown(value, _SENSOR_KEYS, f"{where}: ")
    if "id" not in value:
        raise _LineError(f"{where} has no \"id\"")
    if "value" not in value:
        raise _LineError(f"{where} has no \"value\"")
    return Sensor(_text(value["id"], f"{where}.id"), _number(value["value"], f"{where}.value"),
                  _text(value.get("unit", ""), f"{where}.unit"),
                  _text(value.get("state", ""), f"{where}.state"))


def parse_reading(line: Union[str, bytes]) -> Reading:
    """The reading of one JSON line; raises :class:`ValueError` saying why
    for a line that is not one. ``aid`` is None when the line has none or
    names the device's own source id, as a received reading has it."""
    try:
        text = line.decode("utf-8") if isinstance(line, (bytes, bytearray)) else line
        obj = _decoder.decode(text)
    except _LineError as e:
        raise ValueError(str(e)) from None
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"not valid JSON ({e})") from None
    except RecursionError:
        raise ValueError("not valid JSON (nested too deeply)") from None
    try:
        return _reading(obj)
    except _LineError as e:
        raise ValueError(str(e)) from None


def _reading(obj: Any) -> Reading:
    if not isinstance(obj, dict):
        raise _LineError("a reading must be a JSON object")
    _unknown(obj, _READING_KEYS, "")
    if "device" not in obj:
        raise _LineError("no \"device\"")
    if "ts" not in obj:
        raise _LineError("no \"ts\"")
    device = _text(obj["device"], "\"device\"")
    sensors = obj.get("sensors", [])
    if not isinstance(sensors, list):
        raise _LineError("\"sensors\" must be an array")
    aid = obj.get("aid")
    if aid is not None:
        if not isinstance(aid, int) or isinstance(aid, bool) or not 0 <= aid <= _MAX_AID:
            raise _LineError("\"aid\" must be an integer from 0 to 4294967295")
        if aid == source_id(device):
            aid = None
    elif "aid" in obj:
        raise _LineError("\"aid\" must be an integer from 0 to 4294967295")
    return Reading(device, _number(obj["ts"], "\"ts\""), _text(obj.get("state", ""), "\"state\""),
                   [_sensor(s, i) for i, s in enumerate(sensors)],
                   geohash=_optional_text(obj, "geohash"), url=_optional_text(obj, "url"),
                   msg=_optional_text(obj, "msg"), aid=aid)


def read_readings(lines: Union[IO[str], IO[bytes], Iterable[Any]]) -> Iterator[Reading]:
    """Yields the readings of JSON lines (a text or binary stream, or any
    iterable of str or bytes lines).

    Raises :class:`~tesseravolta.StreamError`, naming the line and why, for
    a line that is not a reading.
    """
    for number, line in enumerate(lines, 1):
        if isinstance(line, (bytes, bytearray)):
            try:
                line = bytes(line).decode("utf-8")
            except UnicodeDecodeError:
                raise StreamError(f"line {number}: not valid UTF-8") from None
        elif not isinstance(line, str):
            raise TypeError(f"line {number} must be str or bytes, not {type(line).__name__}")
        line = line.rstrip("\n")
        if line.endswith("\r"):
            line = line[:-1]
        if not line.strip(" \t"):
            continue
        try:
            yield parse_reading(line)
        except ValueError as e:
            raise StreamError(f"line {number}: {e}") from None


def _number_text(value: Union[int, float], what: str) -> str:
    """A number as ``tvz recv`` writes it: the shortest text that reads back
    as the same double, in plain notation from 1e-7 to below 1e21 (and for
    0), else the shorter of plain and exponent notation."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{what} {value!r} is not finite: JSON has no such number")
    shortest = repr(v)
    plain = format(Decimal(shortest), "f")
    if "." in plain:
        plain = plain.rstrip("0").rstrip(".")
    a = abs(v)
    if a == 0 or 1e-7 <= a < 1e21:
        return plain
    return plain if len(plain) <= len(shortest) else shortest


def _string_text(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    return json.dumps(value, ensure_ascii=False)


def format_reading(reading: Reading) -> str:
    """One JSON line (with its line feed) as ``tvz recv`` writes it, "aid"
    included."""
    if not isinstance(reading, Reading):
        raise TypeError(f"a reading must be a Reading, not {type(reading).__name__}")
    aid = reading.aid
    if aid is not None and (not isinstance(aid, int) or isinstance(aid, bool)
                            or not 0 <= aid <= _MAX_AID):
        raise ValueError(f"aid {aid!r} is not an int in 0..{_MAX_AID}")
    parts = [f'{{"aid":{reading.source_id},"device":{_string_text(reading.device, "device")}',
             f',"state":{_string_text(reading.state, "state")}',
             f',"ts":{_number_text(reading.ts, "ts")},"sensors":[']
    for i, s in enumerate(reading.sensors):
        if not isinstance(s, Sensor):
            raise TypeError(f"sensors[{i}] must be a Sensor, not {type(s).__name__}")
        where = f"sensors[{i}]"
        parts.append(f'{"," if i else ""}{{"id":{_string_text(s.id, where + ".id")}'
                     f',"state":{_string_text(s.state, where + ".state")}'
                     f',"unit":{_string_text(s.unit, where + ".unit")}'
                     f',"value":{_number_text(s.value, where + ".value")}}}')
    parts.append("]")
    for key in ("geohash", "url", "msg"):
        value = getattr(reading, key)
        if value is not None:
            parts.append(f',"{key}":{_string_text(value, key)}')
    parts.append("}\n")
    return "".join(parts)


def write_readings(stream: Union[IO[str], IO[bytes]], readings: Iterable[Reading]) -> int:
    """Writes one JSON line per reading to a text or binary stream (UTF-8),
    as ``tvz recv`` writes them; returns how many were written."""
    text = isinstance(stream, io.TextIOBase)
    count = 0
    for reading in readings:
        line = format_reading(reading)
        stream.write(line if text else line.encode("utf-8"))  # type: ignore[arg-type]
        count += 1
    return count
