"""Context ids and registry roots shared by senders and receivers."""

from __future__ import annotations

import os
import secrets
import threading
from typing import Mapping, Optional, Union

from ._library import library
from .errors import LibraryError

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


def set_keys(ctx_id: int, keys: Optional[Mapping[int, bytes]]) -> None:
    """Gives the context a 32-byte key per source id; checks them all first."""
    if keys is None:
        return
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
