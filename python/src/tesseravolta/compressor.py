"""The compressor: the settings under which readings become compact text."""

from __future__ import annotations

import ctypes
import struct
import weakref
from typing import Dict, Iterable, Mapping, Tuple, Union

from ._library import Library, library
from .errors import ClosedError, ConfigurationError, LibraryError
from .reading import Reading, fact_record, fold

TableArg = Union[Mapping[str, str], Iterable[Tuple[str, str]], None]

# Replacement texts may not hold what would break the compact text apart;
# states are also split from their unit at ".".
_TABLE_RESERVED = {"units": "|@;\x01", "states": "|@;\x01."}
_NO_UNIT = "Z"


def _table(arg: TableArg, name: str) -> Dict[str, str]:
    """The pairs with their keys as spelled, in order.

    Refused, naming both pairs: two keys that differ only in the case of
    A-Z, two keys with the same replacement (it could not be given back),
    and a unit replacement "Z", the compact text's unit of no unit.
    """
    pairs = arg.items() if isinstance(arg, Mapping) else (arg or ())
    table: Dict[str, str] = {}
    folded: Dict[str, str] = {}
    by_value: Dict[str, str] = {}
    for pair in pairs:
        if not isinstance(pair, tuple) or len(pair) != 2:
            raise TypeError(f"{name} must map str to str (or be (str, str) pairs)")
        key, value = pair
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(f"{name} must map str to str, not {type(key).__name__} to "
                            f"{type(value).__name__}")
        for text in (key, value):
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:
                raise ConfigurationError(f"{name}: {text!r} is not valid Unicode") from None
        bad = [c for c in value if c in _TABLE_RESERVED[name]]
        if bad or "{TS}" in value:
            shown = repr(bad[0]) if bad else '"{TS}"'
            raise ConfigurationError(f"{name}: the replacement {value!r} of {key!r} holds "
                                     f"{shown}, which would split the compact text")
        if name == "units" and value == _NO_UNIT:
            raise ConfigurationError(f"units: the replacement {value!r} of {key!r} is the text "
                                     f"of no unit, so the unit would come back empty")
        if table.get(key) == value:
            continue
        other = folded.get(fold(key))
        if other is not None:
            raise ConfigurationError(f"{name}: {other!r}: {table[other]!r} and {key!r}: "
                                     f"{value!r} name the same key (keys ignore the case "
                                     f"of A-Z)")
        other = by_value.get(value)
        if other is not None:
            raise ConfigurationError(f"{name}: {other!r} and {key!r} share the replacement "
                                     f"{value!r}, so it could not be given back")
        table[key] = value
        folded[fold(key)] = key
        by_value[value] = key
    return table


def _blob_text(text: str) -> bytes:
    b = text.encode("utf-8")
    return struct.pack(">I", len(b)) + b


def _free(lib: Library, handle: int) -> None:
    lib.compressor_free(handle)


class Compressor:
    """A compressor handle of the library.

    ``precision`` is the number of decimals a value keeps (0 to 18; 4, the
    default, is what a :class:`~tesseravolta.Receiver` without a compressor
    reads). With ``ms_normalize`` timestamps below 1e11 are taken as seconds
    and turned into milliseconds. ``units`` and ``states`` replace unit names
    and state words by shorter texts; keys ignore the case of A-Z when the
    text is written and come back as given. Keys that differ only in case,
    keys sharing a replacement and the unit replacement "Z" are refused
    with :class:`ConfigurationError`.

    Use it as a context manager or call :meth:`close`; a compressor that is
    garbage-collected frees its handle too. The settings stay readable after
    closing, so a receiver can still use them.
    """

    def __init__(self, precision: int = 4, ms_normalize: bool = True,
                 units: TableArg = None, states: TableArg = None) -> None:
        if not isinstance(precision, int) or isinstance(precision, bool):
            raise TypeError(f"precision must be an int, not {type(precision).__name__}")
        if not 0 <= precision <= 18:
            raise ConfigurationError(f"precision {precision} is outside 0..18")
        self._precision = precision
        self._ms_normalize = bool(ms_normalize)
        self._spelled_units = _table(units, "units")
        self._spelled_states = _table(states, "states")
        self._units = {fold(k): v for k, v in self._spelled_units.items()}
        self._states = {fold(k): v for k, v in self._spelled_states.items()}
        lib = library()
        blob = self.config_blob()
        handle = lib.compressor_create(blob, len(blob))
        if handle == 0:
            raise ConfigurationError("the library refused the compressor configuration")
        self._lib = lib
        self._handle: int = handle
        self._finalizer = weakref.finalize(self, _free, lib, handle)

    @property
    def precision(self) -> int:
        """Decimals kept for values."""
        return self._precision

    @property
    def ms_normalize(self) -> bool:
        """Whether timestamps below 1e11 are seconds."""
        return self._ms_normalize

    @property
    def units(self) -> Dict[str, str]:
        """The unit table (folded keys), a copy."""
        return dict(self._units)

    @property
    def states(self) -> Dict[str, str]:
        """The state table (folded keys), a copy."""
        return dict(self._states)

    @property
    def units_as_given(self) -> Dict[str, str]:
        """The unit table with its keys as given (what a receiver gives back), a copy."""
        return dict(self._spelled_units)

    @property
    def states_as_given(self) -> Dict[str, str]:
        """The state table with its keys as given, a copy."""
        return dict(self._spelled_states)

    @property
    def longest_replacement(self) -> int:
        """Bytes of the longest replacement text of both tables."""
        values = list(self._units.values()) + list(self._states.values())
        return max((len(v.encode("utf-8")) for v in values), default=0)

    def config_blob(self) -> bytes:
        """The configuration blob given to ``tv_compressor_create_v1``."""
        parts = [struct.pack(">IB", self._precision, 1 if self._ms_normalize else 0)]
        # The keys as given: the library folds them for lookups and keeps
        # their spelling for what strict mode expects back.
        for table in (self._spelled_units, self._spelled_states):
            parts.append(struct.pack(">I", len(table)))
            for key, value in table.items():
                parts += [_blob_text(key), _blob_text(value)]
        return b"".join(parts)

    @property
    def handle(self) -> int:
        """The library handle; raises :class:`ClosedError` once closed."""
        if not self._finalizer.alive:
            raise ClosedError("the compressor is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return not self._finalizer.alive

    def fact_record(self, reading: Reading, *, strict: bool = True) -> Tuple[int, bytes]:
        """The source id and the binary fact record of a reading, after the
        checks that make sure it comes back as sent (see
        :class:`~tesseravolta.RefusedReading`; ``strict`` False checks only
        the field types)."""
        return fact_record(reading, self._precision, self._ms_normalize, self._states, strict)

    def compact_text(self, reading: Reading) -> str:
        """The reading's compact fact text (``tv_compress_fact_v1``)."""
        _, record = self.fact_record(reading)
        size = 256 + 2 * len(record)
        # Compression changes no state: asking again with the size the
        # library named is harmless.
        for _ in range(2):
            out = ctypes.create_string_buffer(size)
            n = self._lib.compress_fact(self.handle, record, len(record), out, size)
            if n > 0:
                return out.raw[:n].decode("utf-8")
            if n == 0:
                raise LibraryError("the library refused a fact record it should accept")
            size = -n
        raise LibraryError("the compact text did not fit the size the library named")

    def close(self) -> None:
        """Frees the handle; closing twice is harmless."""
        self._finalizer()

    def __enter__(self) -> "Compressor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle {self._handle}"
        return (f"Compressor(precision={self._precision}, ms_normalize={self._ms_normalize}, "
                f"units={self._units!r}, states={self._states!r}) [{state}]")
