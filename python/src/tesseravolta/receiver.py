"""The receiving side: packet frames in, readings out."""

from __future__ import annotations

import base64
import ctypes
import gc
import itertools
import json
import operator
import struct
from array import array
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple

from ._context import Limits, PathArg, Side
from ._context import registry_root as _registry_root
from ._library import library
from .compressor import Compressor
from .errors import CorruptPacket, LibraryError, PacketError, StalePacket, UnauthenticPacket
from .reading import Reading, Sensor, source_id

_KINDS = {63: "full", 64: "full", 127: "unchanged", 128: "unchanged",
          170: "differential", 171: "differential"}

# The library's error texts for packets, and what they mean here.
_CORRUPT = {
    "Packet too short": "the packet is shorter than a frame header",
    "Incomplete Binary Header": "the packet ends inside its frame header",
    "CRC16 mismatch": "the packet's CRC-16 does not match: it was damaged",
    "unknown_command": "the packet is not a data packet (unknown command)",
}
_STALE = {
    "fusion_receive_apply_failed": "the receiving context does not know the packet's template "
                                   "(it missed the source's full packet)",
    "stale_base": "the packet's check does not match what the receiving context rebuilt: it "
                  "missed or reordered earlier packets of the source (the context is unchanged; "
                  "the source's next full packet puts it right)",
}
_UNAUTHENTIC = {
    "unauthenticated": "the packet carries no valid integrity code for its source's key",
    "replay": "the packet is not newer than the last one accepted from its source",
}
_FIRST_REPLY_BYTES = 64 << 10
_PAUSE_COLLECTOR_FROM = 1024  # readings in one receive_many
# The keys of a reply that are not a sensor's.
_FIXED_KEYS = ("__packet_meta__", "id", "s", "t_raw", "geohash", "url", "msg")
_SENSOR_GETTERS: Dict[int, Tuple[Callable[[Dict[str, Any]], Tuple[Any, ...]], ...]] = {}
_SENSOR_GETTERS_KEPT = 4096

# tv_received_v1 and tv_sensor_v1 as the library lays them out on the 64-bit
# targets it is built for:
# status, cmd, tid, arena_bytes, then the reading: source, device, state,
# time, sensors, sensor_count, geohash, url, message.
_RECEIVED = struct.Struct("=iBB2xQI4xQQdQQQQQ")
_SENSOR_BYTES = 32  # three text pointers and the value
_PACKET_WORDS = 3  # tv_packet_v1: data, len, status (and padding)
_RECEIVED_A_CALL = 4096
_FIRST_ARENA_BYTES = 1 << 20
_ARENA_TOO_SMALL = 44
# The statuses of refused packets, as the error texts of the JSON replies.
_STATUS_ERRORS = {20: "Packet too short", 21: "Incomplete Binary Header",
                  22: "CRC16 mismatch", 23: "stale_base", 24: "unauthenticated",
                  25: "replay", 26: "unknown_command", 27: "fusion_receive_apply_failed",
                  28: "source_let_go", 29: "source_unnamed"}
_MAX_AID = 0xFFFFFFFF
_STATUS_LIMIT = 10
_SENSOR_VALUES: Dict[int, struct.Struct] = {}


class _ReceiveOptions(ctypes.Structure):
    """``tv_receive_options_v1``."""
    _fields_ = [("ctx_id", ctypes.c_uint64), ("precision", ctypes.c_uint32),
                ("registry_root", ctypes.c_char_p)]


def _sensor_values(count: int) -> struct.Struct:
    """Reads the values of count tv_sensor_v1 structs."""
    got = _SENSOR_VALUES.get(count)
    if got is None:
        got = struct.Struct("=" + "24xd" * count)
        if len(_SENSOR_VALUES) < _SENSOR_GETTERS_KEPT:
            _SENSOR_VALUES[count] = got
    return got


_LIBRARY_DECIMALS = 4  # the library's precision when none is named
_UNKNOWN_UNIT = "Z"  # what the compact text writes for "" and "unknown"


def _sensor_getters(count: int) -> Tuple[Callable[[Dict[str, Any]], Tuple[Any, ...]], ...]:
    """Four getters of a reply's sensors 1 to count: their ids, states,
    units and values, each a tuple in sensor order."""
    getters = _SENSOR_GETTERS.get(count)
    if getters is None:
        getters = tuple(_tuple_getter([f"s{n}_{part}" for n in range(1, count + 1)])
                        for part in ("id", "s", "u", "v"))
        if len(_SENSOR_GETTERS) < _SENSOR_GETTERS_KEPT:
            _SENSOR_GETTERS[count] = getters
    return getters


def _tuple_getter(keys: List[str]) -> Callable[[Dict[str, Any]], Tuple[Any, ...]]:
    get = operator.itemgetter(*keys)
    if len(keys) > 1:
        return get
    return lambda reply: (get(reply),)


def packet_kind(packet: bytes) -> str:
    """"full", "unchanged", "differential" or "other", by the command byte
    (a compact frame's, 0xC0 to 0xEF, holds its kind in bits 5 and 4)."""
    if not packet:
        return "other"
    if 0xC0 <= packet[0] < 0xF0:
        return ("full", "unchanged", "differential")[(packet[0] >> 4) & 3]
    return _KINDS.get(packet[0], "other")


@dataclass(frozen=True)
class PacketInfo:
    """The frame header of a received packet."""

    cmd: int
    base_cmd: int
    secure: bool
    source_aid: int
    tid: int
    timestamp_raw: int

    @property
    def kind(self) -> str:
        """"full", "unchanged" or "differential"."""
        return _KINDS.get(self.base_cmd, "other")


class Receiver(Side):
    """The receiving side of one library context.

    Given the sender's ``compressor`` (open or closed: only its settings are
    read), a received reading carries values with the sender's precision and
    states and units that are table replacements as their table keys as the
    compressor was given them. Without one, values are read with four decimals (the compressor's
    default precision) and states and units stay as written. Either way an
    unknown unit (sent as "" or "unknown") comes back as "", a unit with a
    numeric factor in the form the compact text gives it ("1000m" as
    "1,km"), and the time in milliseconds.

    Each receiver gets a context of its own unless ``ctx_id`` is given; see
    :class:`~tesseravolta.Sender` for sharing ids. With ``registry_root`` (the
    sender's directory) it can rebuild readings of sources whose full packet
    it never saw.

    ``keys`` maps source ids to 32-byte keys: a packet of such a source must
    carry a valid integrity code (see :class:`~tesseravolta.Sender`) and be
    newer than the last one accepted from it, or
    :class:`~tesseravolta.UnauthenticPacket` is raised. The keys are given to
    the context, which keeps them in memory only. ``limits`` bounds what the
    context learns (see :class:`~tesseravolta.Limits`).

    A context manager: ``close()`` wipes the keys it gave a context of its
    own (keys given to a ``ctx_id`` of the caller's stay, since other
    objects may use that context) and makes later calls raise
    :class:`~tesseravolta.ClosedError`.

    A compact frame sent with ``link_source`` carries no source id: the
    receiving calls take the source the link named as ``link_aid`` (one for
    each packet in :meth:`receive_many`), read for such frames only. Without
    it such a frame raises :class:`~tesseravolta.PacketError` with the
    reason "source_unnamed".
    """

    _what = "receiver"

    def __init__(self, compressor: Optional[Compressor] = None, *,
                 ctx_id: Optional[int] = None, registry_root: PathArg = None,
                 keys: Optional[Mapping[int, bytes]] = None,
                 limits: Optional[Limits] = None) -> None:
        if compressor is not None and not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be a Compressor or None, "
                            f"not {type(compressor).__name__}")
        self._root = _registry_root(registry_root)
        self._precision = compressor.precision if compressor else _LIBRARY_DECIMALS
        self._units = _reverse(compressor.units_as_given) if compressor else {}
        # Unit texts as shown: the table's keys, and "" for the unknown unit.
        self._shown_units = dict(self._units)
        self._shown_units[_UNKNOWN_UNIT] = ""
        self._states = _reverse(compressor.states_as_given) if compressor else {}
        self._out = ctypes.create_string_buffer(_FIRST_REPLY_BYTES)
        self._arena = ctypes.create_string_buffer(_FIRST_ARENA_BYTES)
        super().__init__(ctx_id, keys, limits)

    def _release(self) -> None:
        self._out = ctypes.create_string_buffer(0)
        self._arena = ctypes.create_string_buffer(0)

    @property
    def registry_root(self) -> str:
        """The registry directory, "" for none."""
        return self._root

    def receive(self, packet: bytes, *, link_aid: Optional[int] = None) -> Reading:
        """The reading of one packet frame.

        Raises :class:`~tesseravolta.CorruptPacket`,
        :class:`~tesseravolta.StalePacket` or
        :class:`~tesseravolta.UnauthenticPacket`.
        """
        return self.receive_with_info(packet, link_aid=link_aid)[0]

    def receive_with_info(self, packet: bytes, *,
                          link_aid: Optional[int] = None) -> Tuple[Reading, PacketInfo]:
        """The reading of one packet frame and the frame's header."""
        reply = self.receive_reply(packet, link_aid=link_aid)
        return self._reading(reply)

    def receive_many(self, packets: Iterable[bytes], *,
                     link_aids: Optional[Iterable[int]] = None) -> List[Reading]:
        """The readings of the packets, in order, from one library call a
        4096 packets (more only when their readings outgrow the arena).

        Every packet is applied, also those after one that gives no reading.
        If any gives none, the first such packet's error is raised with
        ``index`` set to its position, ``readings`` holding the readings of
        the packets before it, and ``results`` holding, by position, the
        reading or the error of every packet, so that no reading is lost.

        While it builds the readings of 1024 packets or more it pauses the
        cyclic garbage collector (if it was on; it is on again when the
        call returns): the readings hold no cycles, and the collector's
        passes over them would cost more than building them.
        """
        self._check_open()
        frames = [_frame(p) for p in packets]
        aids = None
        if link_aids is not None:
            aids = [_link_aid(a) for a in link_aids]
            if len(aids) != len(frames):
                raise ValueError(f"{len(aids)} link_aids for {len(frames)} packets")
        # Readings and their sensors hold no cycles, but each is an object
        # the cyclic collector tracks: with many of them, its full passes
        # over everything the program holds would cost more than the
        # readings themselves. It pauses while a large batch is built (and
        # only if it was on).
        pause = len(frames) >= _PAUSE_COLLECTOR_FROM and gc.isenabled()
        if pause:
            gc.disable()
        try:
            results = self._received(frames, aids)
        finally:
            if pause:
                gc.enable()
        first_error = next((i for i, r in enumerate(results) if r.__class__ is not Reading), -1)
        if first_error >= 0:
            error = results[first_error]
            error.index = first_error
            error.readings = results[:first_error]
            error.results = results
            raise error
        return results

    def receive_reply(self, packet: bytes, *, link_aid: Optional[int] = None) -> Dict[str, Any]:
        """The library's reply for a packet as a dict (header under
        "__packet_meta__"); raises for an error reply like :meth:`receive`."""
        fields: Dict[str, Any] = {"ctx_id": self._ctx_id,
                                  "packet_b64": base64.b64encode(_frame(packet)).decode("ascii"),
                                  "precision": self._precision}
        if link_aid is not None:
            fields["link_aid"] = _link_aid(link_aid)
        if self._root:
            fields["registry_root"] = self._root
        request = json.dumps(fields).encode("ascii")
        lib = library()
        with self._lock:
            self._check_open()
            n = lib.fusion_decompress(request, len(request), self._out, len(self._out))
            if n < 0:
                # The header promises that a repeated decompression gives the
                # same reply, so a reply too long for the buffer is asked for
                # again with the size the library named.
                self._out = ctypes.create_string_buffer(-n)
                n = lib.fusion_decompress(request, len(request), self._out, len(self._out))
            if n <= 0:
                raise LibraryError("the library refused the decompress request" if n == 0 else
                                   "the reply did not fit the size the library named")
            text = ctypes.string_at(self._out, n)
        return _checked(text)

    def _received(self, frames: List[bytes], link_aids: Optional[List[int]]) -> List[Any]:
        """The reading, or the error, of every frame, through the library's
        reading call: the readings come back as structs whose texts lie in
        an arena, sensors then texts in field order, each reading after the
        one before it, so that a reading's texts are one slice of it."""
        count = len(frames)
        if not count:
            return []
        joined = b"".join(frames)
        base = ctypes.cast(ctypes.c_char_p(joined), ctypes.c_void_p).value or 0
        table = array("Q", bytes(8 * _PACKET_WORDS * count))
        starts = itertools.accumulate(map(len, frames), initial=0)
        table[0::_PACKET_WORDS] = array("Q", [base + at for at in itertools.islice(starts, count)])
        table[1::_PACKET_WORDS] = array("Q", map(len, frames))
        table_at = table.buffer_info()[0]
        entry_bytes = 8 * _PACKET_WORDS
        root = self._root.encode("utf-8")
        options = _ReceiveOptions(self._ctx_id, self._precision, root or None)
        lib = library()
        results: List[Any] = []
        received = ctypes.create_string_buffer(_RECEIVED.size * min(count, _RECEIVED_A_CALL))
        aids = (ctypes.c_uint32 * count)(*link_aids) if link_aids is not None else None
        aids_at = ctypes.addressof(aids) if aids is not None else 0
        with self._lock:
            self._check_open()
            arena = self._arena
            done = 0
            while done < count:
                asked = min(count - done, _RECEIVED_A_CALL)
                if aids is None:
                    n = lib.receive_packets(ctypes.byref(options), table_at + entry_bytes * done,
                                            asked, received, arena, len(arena))
                else:
                    n = lib.receive_linked_packets(ctypes.byref(options),
                                                   aids_at + 4 * done,
                                                   table_at + entry_bytes * done, asked, received,
                                                   arena, len(arena))
                if n < 0:
                    if -n != _ARENA_TOO_SMALL:
                        raise LibraryError(f"the library refused the packets: "
                                           f"{lib.status_name(n).decode('ascii', 'replace')}")
                    needs = _RECEIVED.unpack_from(received, 0)[3]
                    self._arena = arena = ctypes.create_string_buffer(max(needs, 2 * len(arena)))
                    continue
                self._readings_of(ctypes.string_at(received, _RECEIVED.size * n),
                                  ctypes.string_at(arena, len(arena)), ctypes.addressof(arena),
                                  results)
                done += n
        del joined
        return results

    def _readings_of(self, received: bytes, arena: bytes, arena_at: int,
                     results: List[Any]) -> None:
        """Appends to results the reading or error of each tv_received_v1 in
        received, their texts in arena (at address arena_at)."""
        states, units = self._states, self._shown_units
        states_get, units_get = states.get, units.get
        end = 0  # where the last reading's bytes ended in the arena
        append = results.append
        for row in _RECEIVED.iter_unpack(received):
            status, _cmd, _tid, size, aid, device, _state, t, sensors, n, geohash, url, msg = row
            if status:
                append(_status_error(status))
                continue
            end += size
            if not device or t != t:
                append(CorruptPacket("no reading", "the packet's text holds no reading (no "
                                     "device id or time)"))
                continue
            texts = arena[device - arena_at:end - 1].decode("utf-8").split("\0")
            if len(texts) != 2 + 3 * n + (geohash != 0) + (url != 0) + (msg != 0):
                # A text holding a NUL: cut the texts where their pointers say.
                texts = _texts_by_pointer(arena, arena_at, end, row)
            if n:
                at = sensors - arena_at
                ids, states_of, units_of = texts[2:2 + 3 * n:3], texts[3:3 + 3 * n:3], \
                    texts[4:4 + 3 * n:3]
                values = _sensor_values(n).unpack_from(arena, at)
                sensor_list = list(map(Sensor, ids, values, map(units_get, units_of, units_of),
                                       map(states_get, states_of, states_of)))
            else:
                sensor_list = []
            rest = 2 + 3 * n
            gh = u = m = None
            if geohash:
                gh = texts[rest]
                rest += 1
            if url:
                u = texts[rest]
                rest += 1
            if msg:
                m = texts[rest]
            device_id = texts[0]
            state = texts[1]
            append(Reading(device_id, int(t), states_get(state, state), sensor_list, gh, u, m,
                           None if aid == source_id(device_id) else aid))

    def _reading_of(self, reply: Dict[str, Any]) -> Reading:
        """The reading of a reply (without its frame header)."""
        try:
            aid = reply["__packet_meta__"]["source_aid"]
        except (KeyError, TypeError):
            raise LibraryError("the library's reply has no complete \"__packet_meta__\"") \
                from None
        get = reply.get
        device, t_raw = get("id"), get("t_raw")
        if device.__class__ is not str or t_raw.__class__ is not int:
            raise CorruptPacket("no reading", "the packet's text holds no reading (no device id "
                                "or time)")
        states = self._states
        state = get("s", "")
        return Reading(device, t_raw, states.get(state, state), self._sensors(reply),
                       get("geohash"), get("url"), get("msg"),
                       None if aid == source_id(device) else aid)

    def _reading(self, reply: Dict[str, Any]) -> Tuple[Reading, PacketInfo]:
        try:
            meta = reply["__packet_meta__"]
            info = PacketInfo(int(meta["cmd"]), int(meta["base_cmd"]), bool(meta["secure"]),
                              int(meta["source_aid"]), int(meta["tid"]),
                              int(meta["timestamp_raw"]))
        except (KeyError, TypeError, ValueError):
            raise LibraryError("the library's reply has no complete \"__packet_meta__\"") from None
        return self._reading_of(reply), info

    def _sensors(self, reply: Dict[str, Any]) -> List[Sensor]:
        # "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", with n from 1; every other
        # key is one of the reply's few fixed ones ("__packet_meta__", "id"
        # and "t_raw", which the caller has seen, and these).
        count, rest = divmod(len(reply) - 3 - ("s" in reply) - ("geohash" in reply)
                             - ("url" in reply) - ("msg" in reply), 4)
        if count <= 0 or rest:
            if count == 0 and not rest:
                return []
            raise LibraryError("the library's reply has an incomplete sensor")
        ids, states, units, values = _sensor_getters(count)
        try:
            return list(map(Sensor, ids(reply), map(float, values(reply)),
                            map(self._shown_units.get, units(reply), units(reply)),
                            map(self._states.get, states(reply), states(reply))))
        except (KeyError, TypeError, ValueError):
            raise LibraryError("the library's reply has an incomplete sensor") from None


def _status_error(status: int) -> PacketError:
    """The error of a packet the library refused with status."""
    if status == _STATUS_LIMIT:
        return PacketError("limit", "the packet would pass a limit of the receiving context; "
                                    "nothing was learned")
    error = _STATUS_ERRORS.get(status)
    if error is None:
        return LibraryError(f"the library refused a packet with status {status}")
    try:
        _checked_reply({"error": error})
    except PacketError as e:
        return e
    return LibraryError(f"the library refused a packet with status {status}")


def _texts_by_pointer(arena: bytes, arena_at: int, end: int, row: Tuple[Any, ...]) -> List[str]:
    """A reading's texts, each from its pointer to the NUL before the next
    text (the last one's before the reading's end), for texts that hold NUL
    bytes of their own."""
    device, state, _t, sensors, n, geohash, url, msg = row[5:]
    starts = [device - arena_at, state - arena_at]
    for k in range(n):
        starts += [p - arena_at for p in
                   struct.unpack_from("=QQQ", arena, sensors - arena_at + _SENSOR_BYTES * k)]
    starts += [p - arena_at for p in (geohash, url, msg) if p]
    starts.append(end)
    return [arena[a:b - 1].decode("utf-8") for a, b in zip(starts, starts[1:])]


def _reverse(table: Dict[str, str]) -> Dict[str, str]:
    """Replacement text to its first key, for showing received texts."""
    out: Dict[str, str] = {}
    for key, value in table.items():
        out.setdefault(value, key)
    return out


def _link_aid(aid: Any) -> int:
    if not isinstance(aid, int) or isinstance(aid, bool):
        raise TypeError(f"link_aid must be an int, not {type(aid).__name__}")
    if not 0 <= aid <= _MAX_AID:
        raise ValueError(f"link_aid {aid} is outside 0..{_MAX_AID}")
    return aid


def _frame(packet: Any) -> bytes:
    if not isinstance(packet, (bytes, bytearray, memoryview)):
        raise TypeError(f"packet must be bytes, not {type(packet).__name__}")
    return bytes(packet)


def _parsed(text: bytes) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return _NOT_JSON


_NOT_JSON = object()


def _checked(text: bytes) -> Dict[str, Any]:
    """A reply as a dict; raises the packet's error for an error reply."""
    return _checked_reply(_parsed(text))


def _checked_reply(reply: Any) -> Dict[str, Any]:
    """The reply if it is a reading; raises the packet's error for an error
    reply."""
    if reply is _NOT_JSON:
        raise LibraryError("the library's reply is not JSON")
    if reply.__class__ is not dict:
        raise LibraryError("the library's reply is not a JSON object")
    error = reply.get("error")
    if error is None:
        return reply
    if error in _CORRUPT:
        raise CorruptPacket(error, f"{_CORRUPT[error]} ({error!r})")
    if error in _STALE:
        raise StalePacket(error, f"{_STALE[error]} ({error!r})")
    if error in _UNAUTHENTIC:
        raise UnauthenticPacket(error, f"{_UNAUTHENTIC[error]} ({error!r})")
    if error == "limit":
        raise PacketError(error, f"the packet would pass the receiving context's "
                                 f"{reply.get('limit')} limit; nothing was learned")
    if error == "source_unnamed":
        raise PacketError(error, "the packet leaves its source to the link and none was given "
                                 "(link_aid) ('source_unnamed')")
    raise LibraryError(f"the library replied {error!r}")
