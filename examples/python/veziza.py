"""A small typed ctypes wrapper over the tesseravolta_veziza C exports.

The extension module is the same shared object as the C library, so its
``__file__`` is all ctypes needs::

    from veziza import Compressor, Reading, Receiver, Sender, Sensor

    with Compressor(units={"celsius": "Cel"}, states={"online": "U"}) as c:
        sender = Sender(c, ctx_id=1)
        packets = sender.send([Reading("dev7", 1700000000, "online",
                                       [Sensor("t1", 21.5, "celsius", "ok")])])
    reading = Receiver(ctx_id=2).receive(packets[0])   # a dict, as the library wrote it

Every failure is raised as :class:`VezizaError`. Output buffers are sized from
the bounds the C header documents: a call that changes state (fusion run,
pipeline batch) runs in full even when the buffer is too small, so it is
never called twice to learn a size.
"""

from __future__ import annotations

import base64
import ctypes
import json
import struct
from dataclasses import dataclass, field
from typing import Any, Optional, Sequence

import tesseravolta_veziza as _module

__all__ = ["VezizaError", "Sensor", "Reading", "Compressor", "Sender", "Receiver",
           "fusion_run", "packet_kind", "source_id", "version"]


class VezizaError(Exception):
    """A call into the library failed or the library replied with an error."""


_lib = ctypes.CDLL(_module.__file__)

_c_void_p, _c_size_t = ctypes.c_void_p, ctypes.c_size_t
_lib.tv_veziza_version.argtypes = [ctypes.c_char_p, _c_size_t]
_lib.tv_veziza_version.restype = ctypes.c_int32
_lib.tv_compressor_create_v1.argtypes = [_c_void_p, _c_size_t]
_lib.tv_compressor_create_v1.restype = ctypes.c_uint64
_lib.tv_compressor_free_v1.argtypes = [ctypes.c_uint64]
_lib.tv_compressor_free_v1.restype = ctypes.c_int32
_lib.tv_compress_fact_v1.argtypes = [ctypes.c_uint64, _c_void_p, _c_size_t, _c_void_p, _c_size_t]
_lib.tv_compress_fact_v1.restype = ctypes.c_int32
_lib.tv_cmd_normalize_data.argtypes = [ctypes.c_uint8]
_lib.tv_cmd_normalize_data.restype = ctypes.c_uint8
for _name in ("tv_fusion_run_json_v1", "tv_fusion_decompress_json_v1", "tv_pipeline_batch_v1"):
    getattr(_lib, _name).argtypes = [_c_void_p, _c_size_t, _c_void_p, _c_size_t]
    getattr(_lib, _name).restype = ctypes.c_int32

_ABSENT = 0xFFFFFFFF


def _text(s: str) -> bytes:
    b = s.encode("utf-8")
    return struct.pack(">I", len(b)) + b


def _optional_text(s: Optional[str]) -> bytes:
    return struct.pack(">I", _ABSENT) if s is None else _text(s)


def version() -> str:
    """The library's version text, e.g. "tesseravolta_veziza/0.1.0"."""
    buf = ctypes.create_string_buffer(26)
    if _lib.tv_veziza_version(buf, len(buf)) != 1:
        raise VezizaError("tv_veziza_version failed")
    return buf.value.decode("ascii")


@dataclass
class Sensor:
    id: str
    value: float
    unit: str = ""
    state: str = ""


@dataclass
class Reading:
    """One reading of one device; ts in seconds or milliseconds."""
    device: str
    ts: float
    state: str = ""
    sensors: list[Sensor] = field(default_factory=list)
    geohash: Optional[str] = None
    url: Optional[str] = None
    msg: Optional[str] = None

    def to_record(self) -> bytes:
        """The binary fact record the library reads."""
        parts = [_text(self.device), _text(self.state), struct.pack(">dI", self.ts, len(self.sensors))]
        for s in self.sensors:
            parts += [_text(s.id), _text(s.state), struct.pack(">d", s.value), _text(s.unit)]
        parts += [_optional_text(self.geohash), _optional_text(self.url), _optional_text(self.msg)]
        return b"".join(parts)


class Compressor:
    """A compressor handle: value precision, seconds-to-milliseconds, tables.

    Use it as a context manager, or call close(); the handle is freed once.
    """

    def __init__(self, precision: int = 4, ms_normalize: bool = True,
                 units: Optional[dict[str, str]] = None,
                 states: Optional[dict[str, str]] = None) -> None:
        self._units = dict(units or {})
        self._states = dict(states or {})
        blob = bytearray(struct.pack(">IB", precision, 1 if ms_normalize else 0))
        for table in (self._units, self._states):
            blob += struct.pack(">I", len(table))
            for key, value in table.items():
                blob += _text(key) + _text(value)
        self._handle: int = _lib.tv_compressor_create_v1(bytes(blob), len(blob))
        if self._handle == 0:
            raise VezizaError("the library refused the compressor configuration "
                              f"(precision {precision})")

    @property
    def handle(self) -> int:
        if self._handle == 0:
            raise VezizaError("the compressor is closed")
        return self._handle

    @property
    def longest_replacement(self) -> int:
        """The V of the batch result bound: the longest table value in bytes."""
        values = list(self._units.values()) + list(self._states.values())
        return max((len(v.encode("utf-8")) for v in values), default=0)

    def compact_text(self, reading: Reading) -> str:
        """The compact fact text of a reading."""
        record = reading.to_record()
        size = 256 + 4 * len(record)
        for _ in range(2):  # compression changes no state: asking again is harmless
            out = ctypes.create_string_buffer(size)
            n = _lib.tv_compress_fact_v1(self.handle, record, len(record), out, size)
            if n > 0:
                return out.raw[:n].decode("utf-8")
            if n == 0:
                raise VezizaError("the library refused the fact record")
            size = -n
        raise VezizaError("compact text did not fit")

    def close(self) -> None:
        if self._handle != 0:
            _lib.tv_compressor_free_v1(self._handle)
            self._handle = 0

    def __enter__(self) -> "Compressor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def source_id(device: str) -> int:
    """FNV-1a (32 bit) of the device id: a source id that is the same in every
    run (and the one `tvz send` uses)."""
    h = 2166136261
    for b in device.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def packet_kind(packet: bytes) -> str:
    """"full", "unchanged", "differential" or "other", from the command byte."""
    if not packet:
        return "other"
    return {63: "full", 127: "unchanged", 170: "differential"}.get(
        _lib.tv_cmd_normalize_data(packet[0]), "other")


class Sender:
    """The sending side of one context: readings in, packet frames out."""

    def __init__(self, compressor: Compressor, ctx_id: int = 1, registry_root: str = "") -> None:
        self.compressor = compressor
        self.ctx_id = ctx_id
        self.registry_root = registry_root

    def send(self, readings: Sequence[Reading], aids: Optional[Sequence[int]] = None,
             force_full: bool = False) -> list[Optional[bytes]]:
        """One tv_pipeline_batch_v1 call; a packet per reading (None when the
        library made none). aids are the source ids; by default each
        device's source_id()."""
        if aids is None:
            aids = [source_id(r.device) for r in readings]
        root = self.registry_root.encode("utf-8")
        parts = [struct.pack(">QQII", self.compressor.handle, self.ctx_id, len(readings), len(root)),
                 root]
        for aid, r in zip(aids, readings, strict=True):
            record = r.to_record()
            parts.append(struct.pack(">IBI", aid, 1 if force_full else 0, len(record)) + record)
        request = b"".join(parts)
        # TV_PIPELINE_BATCH_OUT_BOUND(in_len, V): one call always delivers.
        cap = (6 + self.compressor.longest_replacement) * len(request)
        out = ctypes.create_string_buffer(cap)
        n = _lib.tv_pipeline_batch_v1(request, len(request), out, cap)
        if n <= 0:
            raise VezizaError("the library refused the batch" if n == 0 else
                              "the batch result exceeded its documented bound")
        result = out.raw[:n]
        (count,) = struct.unpack_from(">I", result)
        packets: list[Optional[bytes]] = []
        at = 4
        for _ in range(count):
            (length,) = struct.unpack_from(">I", result, at)
            packets.append(result[at + 4:at + 4 + length] or None)
            at += 4 + length
        return packets


def _request(ctx_id: int, registry_root: str, **fields: str) -> bytes:
    """A request object: the context, the given fields, and the registry root when set."""
    request: dict[str, Any] = {"ctx_id": ctx_id, **fields}
    if registry_root:
        request["registry_root"] = registry_root
    return json.dumps(request).encode("utf-8")


class Receiver:
    """The receiving side of one context: packet frames in, readings out."""

    def __init__(self, ctx_id: int = 1, registry_root: str = "") -> None:
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self._cap = 64 << 10
        self._out = ctypes.create_string_buffer(self._cap)

    def receive_json(self, packet: bytes) -> str:
        """The library's JSON reply for a packet, unchanged (errors included)."""
        data = _request(self.ctx_id, self.registry_root,
                        packet_b64=base64.b64encode(packet).decode("ascii"))
        # The header promises that a repeated decompression gives the same
        # reply, so a reply too large for the buffer is simply asked again.
        for _ in range(2):
            n = _lib.tv_fusion_decompress_json_v1(data, len(data), self._out, self._cap)
            if n > 0:
                return self._out.raw[:n].decode("utf-8")
            if n == 0:
                raise VezizaError("the library refused the request")
            self._cap = -n
            self._out = ctypes.create_string_buffer(self._cap)
        raise VezizaError("the reply did not fit")

    def receive(self, packet: bytes) -> dict[str, Any]:
        """The reading of a packet, with its header under "__packet_meta__"."""
        reply: dict[str, Any] = json.loads(self.receive_json(packet))
        if "error" in reply:
            raise VezizaError(reply["error"])
        return reply


def fusion_run(raw_input: str, ctx_id: int = 1, registry_root: str = "",
               full: bool = False) -> bytes:
    """One tv_fusion_run_json_v1 call: "aid;compact text" in, a packet out."""
    strategy = {"strategy": "full"} if full else {}
    data = _request(ctx_id, registry_root, raw_input=raw_input, **strategy)
    cap = max(33, len(data) + 16)  # TV_FUSION_RUN_OUT_BOUND
    out = ctypes.create_string_buffer(cap)
    n = _lib.tv_fusion_run_json_v1(data, len(data), out, cap)
    if n <= 0:
        raise VezizaError("the library could not build the packet" if n == 0 else
                          "the packet exceeded its documented bound")
    reply = out.raw[:n]
    if reply.startswith(b'{"error":'):
        raise VezizaError(json.loads(reply)["error"])
    return reply
