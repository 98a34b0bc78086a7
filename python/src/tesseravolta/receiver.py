"""The receiving side: packet frames in, readings out."""

from __future__ import annotations

import base64
import ctypes
import json
import struct
import threading
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple

from ._context import Limits, PathArg, context_id, set_keys, set_limits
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
_LIBRARY_DECIMALS = 4  # the library's precision when none is named
_UNKNOWN_UNIT = "Z"  # what the compact text writes for "" and "unknown"


def packet_kind(packet: bytes) -> str:
    """"full", "unchanged", "differential" or "other", by the command byte."""
    return _KINDS.get(packet[0], "other") if packet else "other"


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


class Receiver:
    """The receiving side of one library context.

    Given the sender's ``compressor`` (open or closed: only its settings are
    read), a received reading carries values with the sender's precision and
    states and units that are table replacements as their (lower-case) table
    keys. Without one, values are read with four decimals (the compressor's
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
    """

    def __init__(self, compressor: Optional[Compressor] = None, *,
                 ctx_id: Optional[int] = None, registry_root: PathArg = None,
                 keys: Optional[Mapping[int, bytes]] = None,
                 limits: Optional[Limits] = None) -> None:
        if compressor is not None and not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be a Compressor or None, "
                            f"not {type(compressor).__name__}")
        self._ctx_id = context_id(ctx_id)
        self._root = _registry_root(registry_root)
        self._precision = compressor.precision if compressor else _LIBRARY_DECIMALS
        self._units = _reverse(compressor.units) if compressor else {}
        self._states = _reverse(compressor.states) if compressor else {}
        self._lock = threading.Lock()
        self._out = ctypes.create_string_buffer(_FIRST_REPLY_BYTES)
        set_keys(self._ctx_id, keys)
        set_limits(self._ctx_id, limits)

    @property
    def ctx_id(self) -> int:
        """The library context this receiver decodes in."""
        return self._ctx_id

    @property
    def registry_root(self) -> str:
        """The registry directory, "" for none."""
        return self._root

    def receive(self, packet: bytes) -> Reading:
        """The reading of one packet frame.

        Raises :class:`~tesseravolta.CorruptPacket`,
        :class:`~tesseravolta.StalePacket` or
        :class:`~tesseravolta.UnauthenticPacket`.
        """
        return self.receive_with_info(packet)[0]

    def receive_with_info(self, packet: bytes) -> Tuple[Reading, PacketInfo]:
        """The reading of one packet frame and the frame's header."""
        reply = self.receive_reply(packet)
        return self._reading(reply)

    def receive_many(self, packets: Iterable[bytes]) -> List[Reading]:
        """The readings of the packets, in order, from one library call
        (more only when the replies outgrow the reply buffer).

        Every packet is applied, also those after one that gives no reading.
        If any gives none, the first such packet's error is raised with
        ``index`` set to its position, ``readings`` holding the readings of
        the packets before it, and ``results`` holding, by position, the
        reading or the error of every packet, so that no reading is lost.
        """
        frames = [_frame(p) for p in packets]
        results: List[Any] = []
        for reply in self._batch_replies(frames):
            try:
                results.append(self._reading(_checked(reply))[0])
            except PacketError as e:
                results.append(e)
        for i, result in enumerate(results):
            if isinstance(result, PacketError):
                result.index = i
                result.readings = results[:i]
                result.results = results
                raise result
        return results

    def receive_reply(self, packet: bytes) -> Dict[str, Any]:
        """The library's reply for a packet as a dict (header under
        "__packet_meta__"); raises for an error reply like :meth:`receive`."""
        fields: Dict[str, Any] = {"ctx_id": self._ctx_id,
                                  "packet_b64": base64.b64encode(_frame(packet)).decode("ascii"),
                                  "precision": self._precision}
        if self._root:
            fields["registry_root"] = self._root
        request = json.dumps(fields).encode("ascii")
        lib = library()
        with self._lock:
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

    def _batch_replies(self, frames: List[bytes]) -> List[bytes]:
        """The library's replies for the frames, through the receive batch.
        A call answers the packets whose replies fit the buffer and applies
        only those; the rest go again."""
        root = self._root.encode("utf-8")
        head = struct.pack(">QII", self._ctx_id, 0, self._precision)
        replies: List[bytes] = []
        lib = library()
        with self._lock:
            while len(replies) < len(frames):
                rest = frames[len(replies):]
                request = b"".join([head, struct.pack(">II", len(rest), len(root)), root] +
                                   [struct.pack(">I", len(f)) + f for f in rest])
                n = lib.receive_batch(request, len(request), self._out, len(self._out))
                if n < 0:  # not even the first reply fit: nothing was applied
                    self._out = ctypes.create_string_buffer(-n)
                    continue
                if n == 0:
                    raise LibraryError("the library refused the receive batch request")
                replies.extend(_batch_entries(ctypes.string_at(self._out, n), len(rest)))
        return replies

    def _reading(self, reply: Dict[str, Any]) -> Tuple[Reading, PacketInfo]:
        try:
            meta = reply["__packet_meta__"]
            info = PacketInfo(int(meta["cmd"]), int(meta["base_cmd"]), bool(meta["secure"]),
                              int(meta["source_aid"]), int(meta["tid"]),
                              int(meta["timestamp_raw"]))
        except (KeyError, TypeError, ValueError):
            raise LibraryError("the library's reply has no complete \"__packet_meta__\"") from None
        device, t_raw = reply.get("id"), reply.get("t_raw")
        if not isinstance(device, str) or not isinstance(t_raw, int):
            raise CorruptPacket("no reading", "the packet's text holds no reading (no device id "
                                "or time)")
        sensors = self._sensors(reply)
        aid: Optional[int] = info.source_aid
        if aid == source_id(device):
            aid = None
        state = reply.get("s", "")
        reading = Reading(device=device, ts=t_raw, state=self._states.get(state, state),
                          sensors=sensors, geohash=reply.get("geohash"), url=reply.get("url"),
                          msg=reply.get("msg"), aid=aid)
        return reading, info

    def _sensors(self, reply: Dict[str, Any]) -> List[Sensor]:
        fields: Dict[int, Dict[str, Any]] = {}
        for key, value in reply.items():
            # "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", with n from 1.
            if key[:1] != "s" or "_" not in key:
                continue
            number, _, part = key[1:].partition("_")
            if number.isdigit() and part in ("id", "s", "u", "v"):
                fields.setdefault(int(number), {})[part] = value
        sensors: List[Sensor] = []
        for n in range(1, len(fields) + 1):
            f = fields.get(n)
            if f is None or len(f) != 4:
                raise LibraryError(f"the library's reply has an incomplete sensor {n}")
            state, unit = f["s"], f["u"]
            sensors.append(Sensor(id=f["id"], value=float(f["v"]),
                                  unit=self._unit(unit),
                                  state=self._states.get(state, state)))
        return sensors

    def _unit(self, written: str) -> str:
        if written == _UNKNOWN_UNIT:
            return ""
        return self._units.get(written, written)


def _reverse(table: Dict[str, str]) -> Dict[str, str]:
    """Replacement text to its first key, for showing received texts."""
    out: Dict[str, str] = {}
    for key, value in table.items():
        out.setdefault(value, key)
    return out


def _frame(packet: Any) -> bytes:
    if not isinstance(packet, (bytes, bytearray, memoryview)):
        raise TypeError(f"packet must be bytes, not {type(packet).__name__}")
    return bytes(packet)


def _checked(text: bytes) -> Dict[str, Any]:
    """A reply as a dict; raises the packet's error for an error reply."""
    try:
        reply = json.loads(text)
    except ValueError:
        raise LibraryError("the library's reply is not JSON") from None
    if not isinstance(reply, dict):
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
    raise LibraryError(f"the library replied {error!r}")


def _batch_entries(result: bytes, asked: int) -> List[bytes]:
    """The replies of a receive batch result: a count, then length-prefixed
    entries."""
    if len(result) < 4:
        raise LibraryError("the receive batch result is malformed")
    count, = struct.unpack_from(">I", result)
    entries, at = [], 4
    for _ in range(count):
        if at + 4 > len(result):
            break
        size, = struct.unpack_from(">I", result, at)
        entries.append(result[at + 4:at + 4 + size])
        at += 4 + size
    if not 0 < count <= asked or len(entries) != count or at != len(result):
        raise LibraryError("the receive batch result is malformed")
    return entries
