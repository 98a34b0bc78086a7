"""The package's exceptions: every failure is a :class:`VezizaError`.

Wrong argument types raise the built-in :class:`TypeError` instead; the
exceptions below that describe a bad value also derive from
:class:`ValueError`, so ``except ValueError`` keeps working for them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Sequence, Union

if TYPE_CHECKING:
    from .reading import Reading


class VezizaError(Exception):
    """Base of every error this package raises on purpose."""


class LibraryNotFound(VezizaError):
    """No usable ``libtesseravolta_veziza.so`` was found or it failed to load.

    ``tried`` lists the places looked at, with why each was passed over.
    """

    def __init__(self, message: str, tried: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.tried: List[str] = list(tried)


class LibraryError(VezizaError):
    """The library answered in a way its interface does not allow for the
    request this package built (a bug here or in the library)."""


class ConfigurationError(VezizaError, ValueError):
    """A compressor configuration that cannot be used."""


class ClosedError(VezizaError, ValueError):
    """A compressor, sender or receiver was used after its ``close()``."""


class RefusedReading(VezizaError, ValueError):
    """A reading (or compact text) that gave no packet.

    ``reason`` says why. ``index`` is the reading's position in the call
    (0 for :meth:`~tesseravolta.Sender.send`). ``packets`` holds, by position,
    the packets the same call did make (``None`` where a reading was refused),
    so that none is lost: the sending context has already moved past them.
    It is empty when the reading was refused before anything was sent.
    ``refused`` lists every refused position of the call.
    """

    def __init__(self, reason: str, index: int = 0,
                 packets: Sequence[Optional[bytes]] = (),
                 refused: Sequence[int] = ()) -> None:
        where = f"reading {index}: " if index else ""
        super().__init__(where + reason)
        self.reason = reason
        self.index = index
        self.packets: List[Optional[bytes]] = list(packets)
        self.refused: List[int] = list(refused) or [index]


class PacketError(VezizaError):
    """A packet that gave no reading.

    ``reason`` is the library's own error text. In
    :meth:`~tesseravolta.Receiver.receive_many`, ``index`` is the packet's
    position, ``readings`` the readings of the packets before it and
    ``results`` the reading or the error of every packet of the call, by
    position (every packet was applied).
    """

    def __init__(self, reason: str, message: Optional[str] = None) -> None:
        super().__init__(message or reason)
        self.reason = reason
        self.index: int = 0
        self.readings: List[Reading] = []
        self.results: List[Union[Reading, PacketError]] = []


class CorruptPacket(PacketError, ValueError):
    """The packet is damaged or not a data packet: too short, an incomplete
    header, a CRC-16 mismatch or an unknown command (the receiving context is
    unchanged), or a frame whose text holds no reading."""


class StalePacket(PacketError):
    """An unchanged or differential packet for a template the receiving
    context does not know, or (``reason`` "stale_base") one whose check says
    the context's copy of the template is out of date: it missed or
    reordered packets of the source, or the context was dropped (unused for
    an hour, or pushed out by newer ones). The context is left unchanged.
    Giving both sides the same ``registry_root`` lets a receiver recover the
    template; otherwise the next full packet of the source does."""


class UnauthenticPacket(PacketError):
    """A packet of a source with a key that the receiver refused without
    changing anything: ``reason`` "unauthenticated" when it carries no valid
    integrity code for the key (forged, damaged, sent under another key or
    unsealed), "replay" when it is not newer than the last packet accepted
    from the source."""


class StreamError(VezizaError, ValueError):
    """A packet stream that is cut off or malformed."""
