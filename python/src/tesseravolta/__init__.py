"""Compact sensor-reading transport over the tesseravolta_veziza C library.

A sender turns readings into small packet frames: the first reading of a
source travels whole, later ones only as the values that changed. A receiver
turns the frames back into the same :class:`Reading` objects::

    from tesseravolta import Compressor, Reading, Receiver, Sender, Sensor

    with Compressor(units={"celsius": "Cel"}, states={"online": "U"}) as c:
        sender, receiver = Sender(c), Receiver(c)
        packet = sender.send(Reading("th-7", 1718236800000, "online",
                                     [Sensor("t", 21.4, "celsius", "ok")]))
        assert receiver.receive(packet) == Reading(
            "th-7", 1718236800000, "online", [Sensor("t", 21.4, "celsius", "ok")])

Received readings carry their time in milliseconds, values with the
compressor's precision, and table-replaced states and units as their
lower-case table keys. Every failure raises a :class:`VezizaError`; wrong
argument types raise :class:`TypeError`.

The C library is looked for in ``TESSERAVOLTA_LIBRARY``, then in the build
trees of the source checkout the package comes from, then on the system
(see :func:`library_path`).
"""

from __future__ import annotations

from . import _library
from ._context import (Limits, set_registry_durability, set_registry_file_limit,
                       set_registry_journal, sync_registry)
from .compressor import Compressor
from .errors import (
    ClosedError,
    ConfigurationError,
    CorruptPacket,
    LibraryError,
    LibraryNotFound,
    PacketError,
    RefusedReading,
    StalePacket,
    StreamError,
    UnauthenticPacket,
    VezizaError,
)
from .lines import format_reading, parse_reading, read_readings, write_readings
from .reading import Reading, Sensor, source_id
from .receiver import PacketInfo, Receiver, packet_kind
from .sender import Sender
from .stream import read_packet_lines, read_packets, write_packet_lines, write_packets

__version__ = "0.1.0"

__all__ = [
    "ClosedError", "Compressor", "ConfigurationError", "CorruptPacket", "LibraryError",
    "LibraryNotFound", "Limits", "PacketError", "PacketInfo", "Reading", "Receiver", "RefusedReading",
    "Sender", "Sensor", "StalePacket", "StreamError", "UnauthenticPacket", "VezizaError",
    "library_path",
    "library_version", "format_reading", "packet_kind", "parse_reading", "read_packet_lines",
    "read_packets", "read_readings", "source_id", "set_registry_durability",
    "set_registry_file_limit", "set_registry_journal", "sync_registry", "write_packet_lines",
    "write_packets", "write_readings",
]


def library_path() -> str:
    """The path (or soname) of the loaded C library, loading it if needed.

    Raises :class:`LibraryNotFound` when there is none to load.
    """
    return _library.library().path


def library_version() -> str:
    """The C library's version text, e.g. "tesseravolta_veziza/0.1.0"."""
    return _library.library().version
