"""The sending side: readings in, packet frames out."""

from __future__ import annotations

import ctypes
import json
import operator
import struct
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ._context import Limits, PathArg, Side
from ._context import registry_root as _registry_root
from ._library import fusion_run_out_bound, library, pipeline_batch_out_bound
from .compressor import Compressor
from .errors import LibraryError, RefusedReading
from .reading import Reading, Sensor, record_shape

_MAX_AID = 0xFFFFFFFF
_MAX_RESULT = 0x7FFFFFFF  # a result must fit the signed 32-bit return value
# Readings per library call are limited by the result buffer the header's
# bound asks for, so that a long list does not need one huge buffer.
_CHUNK_RESULT_BYTES = 16 << 20
_NO_PACKET = ("the library made no packet for it (it would pass a limit of the learned state, "
              "such as 1024 values a reading)")

# tv_pipeline_batch_v2: its flags and why an item gave no packet.
_FLAG_CHECK = 1
_FLAG_STRICT = 2
_FLAG_COMPACT = 4
_FLAG_LINK_SOURCE = 8
_FLAG_REACH_BACK = 16
_V2_HEADER = 32
_STATUS_REASONS = {
    1: "the library refused its fact record as malformed",
    2: "the batch request ended inside it",
    3: "its compact text holds U+0001 or \"{TS}\", the template's markers",
    4: _NO_PACKET,
    5: "a text holds a separator where the receiver would split it (strict mode)",
    6: "a sensor value is not finite (strict mode)",
    7: "a sensor value is too large for the precision (strict mode)",
    8: "the time is outside the packet's 48-bit millisecond range (strict mode)",
    9: "the url does not begin with \"https://\" (strict mode)",
    10: "the reading would pass a limit of the context's learned state",
    11: "a unit would come back otherwise (\"Z\", \"unknown\", a replacement text, a table "
        "key spelled otherwise, or a factor the text rewrites) (strict mode)",
    12: "a state would come back otherwise (a replacement text, or a table key spelled "
        "otherwise) (strict mode)",
}

# The record of a reading whose texts were seen before is that reading's
# record pieces (see record_shape) around its new time and values: one pack
# a reading. Shapes are kept per sender, up to this many (then it starts
# over), so that many sources with a few readings each cost no more memory.
_SHAPES_KEPT = 16384
_TEXTS = operator.attrgetter("device", "state", "geohash", "url", "msg", "aid", "sensors", "ts")
_SENSOR_TEXTS = operator.attrgetter("id", "state", "unit")
_VALUE = operator.attrgetter("value")
_NUMBER_TYPES = frozenset((int, float))
_SENSOR_TYPE = frozenset((Sensor,))
_SEQUENCES = (list, tuple)
_SECONDS_BELOW = 1e11
_MS_LIMIT = float(1 << 48)
_VALUE_LIMIT = 2.0 ** 63


class _Shape:
    """The pieces of one reading's item around its doubles, and the struct
    that packs them with the time and values."""

    __slots__ = ("packer", "args")

    def __init__(self, pieces: List[bytes]) -> None:
        self.packer = struct.Struct(">" + "d".join(f"{len(p)}s" for p in pieces))
        # pieces at the even places, doubles to go at the odd ones
        self.args: List[Any] = [None] * (2 * len(pieces) - 1)
        self.args[0::2] = pieces


class Sender(Side):
    """The sending side of one library context.

    Each sender gets a context of its own (a fresh ``ctx_id``) unless one is
    given. Two objects given the same ``ctx_id`` share one context: two
    senders then act as one (each learns what the other sent), and a sender
    and a receiver on one id mix their templates, so give each side its own.

    With ``registry_root`` the context keeps each source's templates in that
    directory, so that a later sender (or a receiver given the directory) goes
    on with small packets where this one stopped.

    ``keys`` maps source ids to 32-byte keys: the packets of those sources
    are sealed with an integrity code (HMAC-SHA-256 under the key, first four
    bytes, in one more route in front of the source; the layout is in the C
    header), which a receiver given the same keys checks. The keys are given
    to the context, which keeps them in memory only. ``limits`` bounds what
    the context learns (see :class:`~tesseravolta.Limits`).

    A context unused for an hour, or pushed out by 2048 newer ones, starts
    over: the next reading of each source is then sent whole again. A context
    given keys stays as long as it holds them.

    A context manager: ``close()`` wipes the keys it gave a context of its
    own (see :class:`~tesseravolta.Receiver` too) and makes later calls
    raise :class:`~tesseravolta.ClosedError`.

    ``check`` puts a 4-byte check of the reading's text in every packet, so
    that a receiver that missed or reordered packets raises
    :class:`~tesseravolta.StalePacket` instead of returning a wrong reading.
    ``strict`` refuses, with :class:`~tesseravolta.RefusedReading`, every
    reading that would not come back exactly as sent; without it such
    readings are written by the compact text's own rules (a NaN as 0, for
    instance). ``full_every`` K > 0 sends a source's packet whole when none
    of its previous K packets was, so that a receiver that lost track of
    a source is back within K packets.

    ``compact`` sends compact frames instead: the same readings in less than
    half the bytes, for links where every byte costs (radio). Every
    receiver of the library reads them beside the others; they always carry
    their check, so ``check`` does not change them. With ``link_source`` as
    well, for a link that already names the device (a radio address, a
    subject of its own), the frames leave the source id out; the receiver
    is then told the source of each packet (``link_aid`` of
    :meth:`Receiver.receive`), and a packet read for another source than it
    was sent for is refused, never read as that source's reading.

    ``reach_back`` (with ``compact`` only) writes each changed value wide
    enough to be read right from any value it held since its template's
    last full packet: a receiver that lost packets then reads each value
    right at its next change, as with plain frames, instead of raising
    :class:`~tesseravolta.StalePacket` until the source's next full packet.
    It costs about a quarter more bytes (16.2 instead of 13.0 a reading on
    a generated day of 300 devices); every receiver reads such frames.
    """

    _what = "sender"

    def __init__(self, compressor: Compressor, *, ctx_id: Optional[int] = None,
                 registry_root: PathArg = None, check: bool = True, strict: bool = True,
                 full_every: int = 0, keys: Optional[Mapping[int, bytes]] = None,
                 limits: Optional[Limits] = None, compact: bool = False,
                 link_source: bool = False, reach_back: bool = False) -> None:
        if not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be a Compressor, not {type(compressor).__name__}")
        if not isinstance(full_every, int) or isinstance(full_every, bool):
            raise TypeError(f"full_every must be an int, not {type(full_every).__name__}")
        if not 0 <= full_every <= 0xFFFFFFFF:
            raise ValueError(f"full_every {full_every} is outside 0..{0xFFFFFFFF}")
        self._check = bool(check)
        self._compact = bool(compact)
        self._link_source = bool(link_source)
        if self._link_source and not self._compact:
            raise ValueError("link_source needs compact: only a compact frame can leave its "
                             "source id out")
        self._reach_back = bool(reach_back)
        if self._reach_back and not self._compact:
            raise ValueError("reach_back needs compact: plain frames' changes are whole texts")
        self._strict = bool(strict)
        self._full_every = full_every
        self._compressor = compressor
        self._root = _registry_root(registry_root)
        self._root_bytes = self._root.encode("utf-8")
        self._out: Optional[ctypes.Array[ctypes.c_char]] = None
        self._shapes: Dict[Tuple[Any, ...], _Shape] = {}
        self._settings = (compressor.precision, compressor.ms_normalize, compressor.states)
        self._scale = float(10 ** compressor.precision)
        super().__init__(ctx_id, keys, limits)

    def _release(self) -> None:
        self._out = None
        self._shapes = {}

    @property
    def compressor(self) -> Compressor:
        """The compressor readings are written with."""
        return self._compressor

    @property
    def registry_root(self) -> str:
        """The registry directory, "" for none."""
        return self._root

    @property
    def check(self) -> bool:
        """Whether packets carry the check of their reading's text."""
        return self._check

    @property
    def compact(self) -> bool:
        """Whether packets are compact frames."""
        return self._compact

    @property
    def link_source(self) -> bool:
        """Whether compact frames leave the source id to the link."""
        return self._link_source

    @property
    def reach_back(self) -> bool:
        """Whether compact changes read right from any value since the last full packet."""
        return self._reach_back

    @property
    def strict(self) -> bool:
        """Whether readings that would not come back as sent are refused."""
        return self._strict

    @property
    def full_every(self) -> int:
        """The keyframe interval K (0: none)."""
        return self._full_every

    def send(self, reading: Reading, *, force_full: bool = False) -> bytes:
        """The packet frame of one reading.

        ``force_full`` sends the whole text even when the receiver could
        rebuild it. Raises :class:`~tesseravolta.RefusedReading` (and
        :class:`TypeError` for wrong field types).
        """
        return self.send_many([reading], force_full=force_full)[0]

    def send_many(self, readings: Iterable[Reading], *, force_full: bool = False) -> List[bytes]:
        """The packet frames of the readings, in order, through as few
        ``tv_pipeline_batch_v2`` calls as the buffer limit allows.

        Every reading is checked before any is sent: one that cannot be sent
        raises :class:`~tesseravolta.RefusedReading` and nothing is sent. A
        reading the library refuses does not stop the others; the call then
        raises :class:`~tesseravolta.RefusedReading` for the first such
        reading, with every packet made in its ``packets``.
        """
        self._check_open()
        longest = self._compressor.longest_replacement
        items = self._items(readings, 1 if force_full else 0, longest)
        handle = self._compressor.handle
        packets: List[Optional[bytes]] = []
        statuses: List[int] = []
        with self._lock:
            self._check_open()
            for start, end in self._chunks(items, longest):
                got, status = self._batch(handle, items[start:end], longest)
                packets += got
                statuses += status
        refused = [i for i, p in enumerate(packets) if p is None]
        if refused:
            reason = _STATUS_REASONS.get(statuses[refused[0]], _NO_PACKET)
            raise RefusedReading(reason, refused[0], packets, refused)
        return [p for p in packets if p is not None]

    def send_text(self, text: str, *, aid: Optional[int] = None,
                  force_full: bool = False) -> bytes:
        """The packet frame of one line of compact fact text
        (``tv_fusion_run_json_v1``), in this sender's context.

        ``text`` is compact fact text, as :meth:`Compressor.compact_text`
        writes it, optionally after ``"<aid>;"``; ``aid`` overrides the source
        id of that prefix (without either it is 0). Raises
        :class:`~tesseravolta.RefusedReading` for text that does not split
        into header and segments, or that the library makes no packet of.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        if aid is not None:
            if not isinstance(aid, int) or isinstance(aid, bool):
                raise TypeError(f"aid must be an int or None, not {type(aid).__name__}")
            if not 0 <= aid <= _MAX_AID:
                raise RefusedReading(f"aid {aid} is outside 0..{_MAX_AID}")
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise RefusedReading("the text is not valid Unicode (a lone surrogate)") from None
        fields: Dict[str, Any] = {"ctx_id": self._ctx_id, "raw_input": text}
        if self._check:
            fields["check"] = True
        if self._compact:
            fields["compact"] = True
        if self._link_source:
            fields["link_source"] = True
        if self._reach_back:
            fields["reach_back"] = True
        if self._full_every:
            fields["full_every"] = self._full_every
        if force_full:
            fields["strategy"] = "full"
        if aid is not None:
            fields["src_aid"] = aid
        if self._root:
            fields["registry_root"] = self._root
        request = json.dumps(fields).encode("ascii")
        # The bound always holds the reply: the run is never repeated, since
        # a second run would see the advanced state.
        cap = fusion_run_out_bound(len(request))
        out = ctypes.create_string_buffer(cap)
        with self._lock:
            self._check_open()
            n = library().fusion_run(request, len(request), out, cap)
        if n < 0:
            raise LibraryError("the packet exceeded the bound the header documents")
        if n == 0:
            raise RefusedReading(_NO_PACKET)
        reply = out.raw[:n]
        if reply.startswith(b'{"error":'):
            error = json.loads(reply)["error"]
            if error == "limit":
                limit = json.loads(reply).get("limit")
                raise RefusedReading(f"the reading would pass the {limit} limit of the "
                                     "learned state")
            if error == "auto_decompose_failed":
                raise RefusedReading("the text is not compact fact text: it needs a header with "
                                     "a \".\" and a \"|\" after it")
            raise LibraryError(f"the library replied {error!r}")
        return reply

    def _items(self, readings: Iterable[Reading], force: int, longest: int) -> List[bytes]:
        """The batch items of the readings, each checked as fact_record
        checks it; a reading refused raises before anything is sent."""
        items: List[bytes] = []
        shapes = self._shapes
        strict = self._strict
        ms_normalize = self._settings[1]
        scale = self._scale
        for i, reading in enumerate(readings):
            # The texts name the shape; the time and the values are checked
            # here as the record's rules check them. Anything unusual (a
            # wrong type, a value out of range, a new shape) takes the slow
            # road, which also words the refusal.
            try:
                device, state, geohash, url, msg, aid, sensors, ts = _TEXTS(reading)
                shape = shapes.get((device, state, geohash, url, msg, aid, force,
                                    *map(_SENSOR_TEXTS, sensors)))
                # Exact types only: what the shape was made from.
                if (shape is not None and reading.__class__ is Reading
                        and sensors.__class__ in _SEQUENCES
                        and (aid is None or aid.__class__ is int)
                        and _SENSOR_TYPE.issuperset(map(type, sensors))):
                    values = list(map(_VALUE, sensors))
                    if (ts.__class__ in _NUMBER_TYPES
                            and _NUMBER_TYPES.issuperset(map(type, values))
                            and (not strict or (
                                0 <= ts and (ts * 1000 if ms_normalize and ts < _SECONDS_BELOW
                                             else ts) < _MS_LIMIT
                                and sum(map(abs, values)) * scale < _VALUE_LIMIT))):
                        args = shape.args.copy()
                        args[1::2] = [ts, *values]
                        items.append(shape.packer.pack(*args))
                        continue
            except (AttributeError, TypeError, ValueError, OverflowError):
                pass
            items.append(self._new_item(reading, i, force, longest))
        return items

    def _new_item(self, reading: Reading, i: int, force: int, longest: int) -> bytes:
        """The item of a reading by the record's own rules, keeping its
        shape for the readings with the same texts."""
        precision, ms_normalize, states = self._settings
        try:
            aid, pieces = record_shape(reading, precision, ms_normalize, states, self._strict)
        except RefusedReading as e:
            raise RefusedReading(e.reason, i) from None
        except TypeError as e:
            raise TypeError(f"reading {i}: {e}" if i else str(e)) from None
        size = sum(map(len, pieces)) + 8 * (len(pieces) - 1)
        pieces[0] = struct.pack(">IBI", aid, force, size) + pieces[0]
        if pipeline_batch_out_bound(_V2_HEADER + len(self._root_bytes) + 9 + size,
                                    longest) > _MAX_RESULT:
            raise RefusedReading("the reading is too large for one library call", i)
        shape = _Shape(pieces)
        values = [float(reading.ts)] + [float(s.value) for s in reading.sensors]
        args = shape.args.copy()
        args[1::2] = values
        item = shape.packer.pack(*args)
        key = (reading.device, reading.state, reading.geohash, reading.url, reading.msg,
               reading.aid, force, *map(_SENSOR_TEXTS, reading.sensors))
        shapes = self._shapes
        if len(shapes) >= _SHAPES_KEPT:
            shapes.clear()
        shapes[key] = shape
        return item

    def _chunks(self, items: Sequence[bytes], longest: int) -> Iterable[Tuple[int, int]]:
        header = _V2_HEADER + len(self._root_bytes)
        if pipeline_batch_out_bound(header + sum(map(len, items)), longest) <= _CHUNK_RESULT_BYTES:
            yield 0, len(items)
            return
        start, size = 0, header
        for i, item in enumerate(items):
            if i > start and pipeline_batch_out_bound(size + len(item),
                                                      longest) > _CHUNK_RESULT_BYTES:
                yield start, i
                start, size = i, header
            size += len(item)
        if start < len(items):
            yield start, len(items)

    def _batch(self, handle: int, items: Sequence[bytes],
               longest: int) -> Tuple[List[Optional[bytes]], List[int]]:
        flags = ((_FLAG_CHECK if self._check else 0) | (_FLAG_STRICT if self._strict else 0) |
                 (_FLAG_COMPACT if self._compact else 0) |
                 (_FLAG_LINK_SOURCE if self._link_source else 0) |
                 (_FLAG_REACH_BACK if self._reach_back else 0))
        request = b"".join([struct.pack(">QQIIII", handle, self._ctx_id, flags, self._full_every,
                                        len(items), len(self._root_bytes)),
                            self._root_bytes, *items])
        cap = pipeline_batch_out_bound(len(request), longest)
        if self._out is None or len(self._out) < cap:
            self._out = ctypes.create_string_buffer(max(cap, 4096))
        out = self._out
        # One call with the bound's buffer always delivers; a size query would
        # run the batch and move the context on for good.
        n = library().pipeline_batch_v2(request, len(request), out, len(out))
        if n == 0:
            raise LibraryError("the library refused the batch request")
        if n < 0:
            raise LibraryError("the batch result exceeded the bound the header documents")
        return _split_result(ctypes.string_at(out, n), len(items))


def _split_result(result: bytes, count: int) -> Tuple[List[Optional[bytes]], List[int]]:
    """The packets of a batch result (None for an item that gave none) and
    each item's status."""
    if len(result) < 4 or struct.unpack_from(">I", result)[0] != count:
        raise LibraryError("the batch result does not start with the item count")
    packets: List[Optional[bytes]] = []
    statuses: List[int] = []
    at = 4
    for _ in range(count):
        if len(result) - at < 5:
            raise LibraryError("the batch result ends early")
        status, length = struct.unpack_from(">BI", result, at)
        at += 5
        if len(result) - at < length or (status == 0) != (length > 0):
            raise LibraryError("the batch result ends inside a packet or pairs a status "
                               "with the wrong length")
        packets.append(result[at:at + length] if length else None)
        statuses.append(status)
        at += length
    if at != len(result):
        raise LibraryError("the batch result has bytes after its last packet")
    return packets, statuses
