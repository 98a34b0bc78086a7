"""Packet streams in the two forms ``tvz send`` writes and ``tvz recv`` reads.

* Length-prefixed binary: per packet a 4-byte big-endian length, then the
  frame. A length of 0 is invalid.
* Base64 lines: per packet one line of standard base64 with padding, ended
  by a line feed. Readers drop a trailing carriage return and skip lines of
  only blanks and tabs.
"""

from __future__ import annotations

import base64
import binascii
import io
import struct
from typing import IO, Any, Iterable, Iterator, Union

from .errors import StreamError

_MAX_PACKET = 0xFFFFFFFF
# A length read from the stream is trusted only as far as bytes arrive.
_READ_PIECE = 1 << 20


def _packet_bytes(packet: object, n: int) -> bytes:
    if not isinstance(packet, (bytes, bytearray, memoryview)):
        raise TypeError(f"packet {n} must be bytes, not {type(packet).__name__}")
    data = bytes(packet)
    if not data:
        raise StreamError(f"packet {n} is empty; a packet stream cannot carry it")
    if len(data) > _MAX_PACKET:
        raise StreamError(f"packet {n} is longer than a 4-byte length can say")
    return data


def write_packets(stream: IO[bytes], packets: Iterable[bytes]) -> int:
    """Writes the packets length-prefixed to a binary stream; returns how
    many were written."""
    if isinstance(stream, io.TextIOBase):
        raise TypeError("length-prefixed packets need a binary stream")
    count = 0
    for packet in packets:
        data = _packet_bytes(packet, count + 1)
        stream.write(struct.pack(">I", len(data)) + data)
        count += 1
    return count


def _read_exact(stream: IO[bytes], n: int) -> bytes:
    """Up to n bytes; fewer only at the end of the stream."""
    pieces = []
    left = n
    while left > 0:
        piece = stream.read(min(left, _READ_PIECE))
        if not piece:
            break
        pieces.append(piece)
        left -= len(piece)
    return b"".join(pieces)


def read_packets(stream: IO[bytes]) -> Iterator[bytes]:
    """Yields the packets of a length-prefixed binary stream until its end.

    Raises :class:`~tesseravolta.StreamError` for a length of 0 or a stream
    that ends inside a length or a packet.
    """
    if isinstance(stream, io.TextIOBase):
        raise TypeError("length-prefixed packets need a binary stream")
    count = 0
    while True:
        prefix = _read_exact(stream, 4)
        if not prefix:
            return
        count += 1
        if len(prefix) < 4:
            raise StreamError(f"packet {count}: the input ends inside a packet length")
        (length,) = struct.unpack(">I", prefix)
        if length == 0:
            raise StreamError(f"packet {count}: length 0")
        packet = _read_exact(stream, length)
        if len(packet) < length:
            raise StreamError(f"packet {count}: the input ends inside the packet "
                              f"({len(packet)} of {length} bytes)")
        yield packet


def write_packet_lines(stream: Union[IO[str], IO[bytes]], packets: Iterable[bytes]) -> int:
    """Writes one base64 line per packet to a text or binary stream; returns
    how many were written."""
    text = isinstance(stream, io.TextIOBase)
    count = 0
    for packet in packets:
        line = base64.b64encode(_packet_bytes(packet, count + 1)) + b"\n"
        stream.write(line.decode("ascii") if text else line)  # type: ignore[arg-type]
        count += 1
    return count


def read_packet_lines(lines: Union[IO[str], IO[bytes], Iterable[Any]]) -> Iterator[bytes]:
    """Yields the packets of base64 lines (a text or binary stream, or any
    iterable of str or bytes lines).

    Raises :class:`~tesseravolta.StreamError`, naming the line, for a line
    that is not standard base64 with padding.
    """
    for number, line in enumerate(lines, 1):
        if isinstance(line, str):
            try:
                raw = line.encode("ascii")
            except UnicodeEncodeError:
                raise StreamError(f"line {number}: not base64 (a non-ASCII character)") from None
        elif isinstance(line, (bytes, bytearray)):
            raw = bytes(line)
        else:
            raise TypeError(f"line {number} must be str or bytes, not {type(line).__name__}")
        raw = raw.rstrip(b"\n")
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if not raw.strip(b" \t"):
            continue
        try:
            packet = base64.b64decode(raw, validate=True)
        except binascii.Error as e:
            raise StreamError(f"line {number}: not standard base64 ({e})") from None
        yield packet
