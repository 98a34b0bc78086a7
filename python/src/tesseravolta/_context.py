"""Context ids and registry roots shared by senders and receivers."""

from __future__ import annotations

import ctypes
import os
import secrets
import threading
import weakref
from dataclasses import dataclass, fields
from typing import List, Mapping, Optional, TypeVar, Union

from ._library import Library, TvLimits, library
from .errors import ClosedError, LibraryError

_MASK = (1 << 64) - 1

# The library's contexts live in this process only, so ids need to differ
# only here: a counter does that. It starts at a random point of the 64-bit
# space, away from the small ids (1, 2, ...) that other code in the process
# may choose by hand.
_lock = threading.Lock()
_next = secrets.randbits(64) ^ (os.getpid() << 20)


def new_context_id() -> int:
    """A context id no other call of this function in the process returns."""
    global _next
    with _lock:
        while True:
            ctx = _next
            _next = (_next + 1) & _MASK
            if ctx > 1:  # 0 and 1 name the same context
                return ctx


def context_id(ctx_id: Optional[int]) -> int:
    """The checked id, a fresh one for None; 0 becomes 1, its other name."""
    if ctx_id is None:
        return new_context_id()
    if not isinstance(ctx_id, int) or isinstance(ctx_id, bool):
        raise TypeError(f"ctx_id must be an int, not {type(ctx_id).__name__}")
    if not 0 <= ctx_id <= _MASK:
        raise ValueError(f"ctx_id {ctx_id} is outside 0..2**64-1")
    return ctx_id or 1


PathArg = Union[str, "os.PathLike[str]", None]


def registry_root(root: PathArg) -> str:
    """The checked registry directory, absolute; "" for none."""
    if root is None:
        return ""
    text = os.fspath(root)
    if not isinstance(text, str):
        raise TypeError("registry_root must be a str path, not bytes")
    if "\0" in text:
        raise ValueError("registry_root holds a NUL character")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"registry_root {text!r} is not valid Unicode") from None
    # The library opens it on every call: keep it the directory meant now,
    # whatever the working directory becomes.
    return os.path.abspath(text) if text else ""


_KEY_BYTES = 32
_AID_MAX = (1 << 32) - 1


def set_keys(ctx_id: int, keys: Optional[Mapping[int, bytes]]) -> List[int]:
    """Gives the context a 32-byte key per source id; checks them all first.
    Returns the source ids given a key."""
    if keys is None:
        return []
    if not isinstance(keys, Mapping):
        raise TypeError(f"keys must be a mapping of source id to bytes, "
                        f"not {type(keys).__name__}")
    checked = []
    for aid, key in keys.items():
        if not isinstance(aid, int) or isinstance(aid, bool):
            raise TypeError(f"a source id in keys must be an int, not {type(aid).__name__}")
        if not 0 <= aid <= _AID_MAX:
            raise ValueError(f"source id {aid} in keys is outside 0..2**32-1")
        if not isinstance(key, (bytes, bytearray, memoryview)):
            raise TypeError(f"the key of source {aid} must be bytes, not {type(key).__name__}")
        key = bytes(key)
        if len(key) != _KEY_BYTES:
            raise ValueError(f"the key of source {aid} has {len(key)} bytes, not {_KEY_BYTES}")
        checked.append((aid, key))
    lib = library()
    for aid, key in checked:
        if lib.source_key_set(ctx_id, aid, key, len(key)) != 1:
            raise LibraryError(f"the library refused the key of source {aid}")
    return [aid for aid, _ in checked]


def _remove_keys(lib: Library, ctx_id: int, aids: List[int]) -> None:
    for aid in aids:
        lib.source_key_remove(ctx_id, aid)


class Side:
    """What a sender and a receiver share: a context id, the keys given to
    it, and closing.

    ``close()`` (or leaving a ``with`` block, or the object being collected)
    wipes the keys the object gave to a context of its own, so that the
    context lapses like any other; keys given to a context id the caller
    chose stay, since other objects may use that context. The library
    drops the context itself once it is unused for an hour or pushed out by
    newer ones. After ``close()`` every call raises
    :class:`~tesseravolta.ClosedError`.
    """

    _what = "object"

    def __init__(self, ctx_id: Optional[int], keys: Optional[Mapping[int, bytes]],
                 limits: Optional["Limits"]) -> None:
        own = ctx_id is None
        self._ctx_id = context_id(ctx_id)
        self._lock = threading.Lock()
        self._closed = False
        aids = set_keys(self._ctx_id, keys)
        self._finalizer = weakref.finalize(self, _remove_keys, library(), self._ctx_id,
                                           aids if own else [])
        set_limits(self._ctx_id, limits)

    @property
    def ctx_id(self) -> int:
        """The library context this object works in."""
        return self._ctx_id

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return self._closed

    def _check_open(self) -> None:
        if self._closed:
            raise ClosedError(f"the {self._what} is closed")

    def _release(self) -> None:
        """What a subclass lets go of on closing (under the lock)."""

    def close(self) -> None:
        """Wipes the keys given to a context of its own and lets go of the
        buffers; closing twice is harmless."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._release()
        self._finalizer()

    def __enter__(self: "S") -> "S":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


S = TypeVar("S", bound=Side)


@dataclass(frozen=True)
class Limits:
    """What one context may learn from the readings it sends or the packets
    it receives; a field of 0 takes the library's default (256 templates
    per source, 1024 values per template, 262144 bytes per template text,
    2 GiB per context, within a process budget of 4 GiB). A reading past them raises
    :class:`~tesseravolta.RefusedReading`, a packet
    :class:`~tesseravolta.PacketError` (reason ``"limit"``); nothing is
    learned from either. A context over its bytes lets go of its least
    recently used sources (they come back from the registry directory)."""

    templates_per_source: int = 0
    values_per_template: int = 0
    signature_bytes: int = 0
    context_bytes: int = 0


def set_limits(ctx_id: int, limits: Optional[Limits]) -> None:
    """Gives the context its limits (None: leave them)."""
    if limits is None:
        return
    if not isinstance(limits, Limits):
        raise TypeError(f"limits must be a Limits, not {type(limits).__name__}")
    for f in fields(Limits):
        value = getattr(limits, f.name)
        bits = 64 if f.name == "context_bytes" else 32
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << bits:
            raise ValueError(f"limits.{f.name} {value!r} is not an int in 0..2**{bits}-1")
    native = TvLimits(limits.templates_per_source, limits.values_per_template,
                      limits.signature_bytes, 0, limits.context_bytes)
    if library().context_set_limits(ctx_id, ctypes.byref(native)) != 1:
        raise LibraryError("the library refused the limits")


def set_registry_file_limit(files: int) -> None:
    """How many source files one registry directory may hold, in this
    process (0: the default, 65536). Past it, a reading or packet of a
    source without a file there is refused; sources with a file go on."""
    if not isinstance(files, int) or isinstance(files, bool) or not 0 <= files < 1 << 64:
        raise ValueError(f"files {files!r} is not an int in 0..2**64-1")
    library().registry_file_limit_set(files)


def set_registry_journal(root: PathArg, on: bool = True) -> None:
    """Turns the write-ahead journal of registry directory root on (a call
    saving to it then costs one synced append, whatever number of sources it
    changed) or off (the journal is merged into the files and removed). The
    setting lives in the directory (root/.journal), so every process using
    it follows it."""
    text = registry_root(root)
    if not text:
        raise ValueError("set_registry_journal needs a registry directory")
    raw = text.encode("utf-8")
    lib = library()
    done = (lib.registry_journal_start if on else lib.registry_journal_stop)(raw, len(raw))
    if done != 1:
        raise LibraryError(f"the registry journal of {text} could not be turned "
                           f"{'on' if on else 'off'}")


def set_registry_durability(sync_every_ms: int = 0) -> None:
    """How durable a registry journal's changes are when the call that made
    them returns, for every journaled directory of this process (and for the
    deltas a plain directory keeps beside its large files). 0 (the
    default): flushed to the disk before each call returns. Otherwise written
    to the file before the call returns (a crash of the process loses
    nothing) and flushed at most every sync_every_ms milliseconds, by the
    first call that writes after that much time, and by every
    set_registry_journal(root, on=False) and sync_registry(root); a power
    loss may lose the last interval's changes, which come back as stale
    packets (StalePacket), never as wrong readings. No thread flushes: a
    program that stops sending or receiving for a while calls
    sync_registry."""
    if (not isinstance(sync_every_ms, int) or isinstance(sync_every_ms, bool)
            or not 0 <= sync_every_ms < 1 << 32):
        raise ValueError(f"sync_every_ms {sync_every_ms!r} is not an int in 0..2**32-1")
    library().registry_journal_durability(sync_every_ms)


def sync_registry(root: PathArg) -> None:
    """Flushes what registry directory root's journal holds to the disk now,
    and the deltas of its large files written since their last flush."""
    text = registry_root(root)
    if not text:
        raise ValueError("sync_registry needs a registry directory")
    raw = text.encode("utf-8")
    if library().registry_journal_sync(raw, len(raw)) != 1:
        raise LibraryError(f"the registry journal of {text} could not be flushed")
