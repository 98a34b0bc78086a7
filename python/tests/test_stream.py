"""Packet streams: length-prefixed binary and base64 lines, as tvz uses them."""

from __future__ import annotations

import io
import json
import os
import tempfile
import unittest
from pathlib import Path
from typing import List

from support import changed, compressor, run_tvz
from tesseravolta import (
    Reading,
    Receiver,
    Sender,
    Sensor,
    StreamError,
    read_packet_lines,
    read_packets,
    write_packet_lines,
    write_packets,
)

PACKETS = [b"\x3f\x01abc", b"\x7f" * 300, bytes(range(256)), b"\n\r\x00"]
SAMPLE_LOG = Path(__file__).resolve().parents[2] / "examples" / "data" / "readings.jsonl"


class BinaryStreamTest(unittest.TestCase):
    def test_round_trip(self) -> None:
        out = io.BytesIO()
        self.assertEqual(write_packets(out, PACKETS), 4)
        self.assertEqual(out.getvalue()[:9], b"\x00\x00\x00\x05\x3f\x01abc")
        self.assertEqual(list(read_packets(io.BytesIO(out.getvalue()))), PACKETS)
        self.assertEqual(list(read_packets(io.BytesIO(b""))), [])

    def test_bad_streams(self) -> None:
        good = b"\x00\x00\x00\x02hi"
        cases = [
            ("length 0", good + b"\x00\x00\x00\x00", "packet 2: length 0"),
            ("cut in a length", good + b"\x00\x00", "packet 2: the input ends inside a packet length"),
            ("cut in a packet", good + b"\x00\x00\x00\x05abc", "packet 2: the input ends inside the "
                                                               "packet (3 of 5 bytes)"),
            ("huge length, few bytes", good + b"\xff\xff\xff\xffabc",
             "packet 2: the input ends inside the packet (3 of 4294967295 bytes)"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                packets = read_packets(io.BytesIO(data))
                self.assertEqual(next(packets), b"hi")
                with self.assertRaises(StreamError) as caught:
                    next(packets)
                self.assertEqual(str(caught.exception), message)

    def test_bad_arguments(self) -> None:
        with self.assertRaisesRegex(StreamError, "packet 2 is empty"):
            write_packets(io.BytesIO(), [b"x", b""])
        with self.assertRaises(TypeError):
            write_packets(io.BytesIO(), ["text"])  # type: ignore[list-item]
        with self.assertRaises(TypeError):
            write_packets(io.StringIO(), [b"x"])  # type: ignore[arg-type]
        with self.assertRaises(TypeError):
            next(read_packets(io.StringIO("x")))  # type: ignore[arg-type]


class Base64LinesTest(unittest.TestCase):
    def test_round_trip_text_and_binary(self) -> None:
        text = io.StringIO()
        self.assertEqual(write_packet_lines(text, PACKETS), 4)
        self.assertEqual(text.getvalue().splitlines()[0], "PwFhYmM=")
        binary = io.BytesIO()
        write_packet_lines(binary, PACKETS)
        self.assertEqual(binary.getvalue().decode(), text.getvalue())
        self.assertEqual(list(read_packet_lines(io.StringIO(text.getvalue()))), PACKETS)
        self.assertEqual(list(read_packet_lines(io.BytesIO(binary.getvalue()))), PACKETS)

    def test_blank_lines_and_line_ends(self) -> None:
        lines = ["PwFhYmM=\r\n", "\n", " \t\r\n", "fw==", ""]
        self.assertEqual(list(read_packet_lines(lines)), [b"\x3f\x01abc", b"\x7f"])

    def test_bad_lines(self) -> None:
        cases = [
            ("missing padding", "PwFhYmM", "line 2: not standard base64"),
            ("url-safe alphabet", "-_-_", "line 2: not standard base64"),
            ("space inside", "PwFh YmM=", "line 2: not standard base64"),
            ("non-ASCII", "Pw€=", "line 2: not base64 (a non-ASCII character)"),
        ]
        for name, line, message in cases:
            with self.subTest(name):
                packets = read_packet_lines(["fw==\n", line + "\n"])
                self.assertEqual(next(packets), b"\x7f")
                with self.assertRaises(StreamError) as caught:
                    next(packets)
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)


def reading_from_json(line: str) -> Reading:
    """A reading in tvz's JSON line form."""
    d = json.loads(line)
    return Reading(d["device"], d["ts"], d.get("state", ""),
                   [Sensor(s["id"], s["value"], s.get("unit", ""), s.get("state", ""))
                    for s in d.get("sensors", [])],
                   geohash=d.get("geohash"), url=d.get("url"), msg=d.get("msg"), aid=d.get("aid"))


@unittest.skipUnless(os.environ.get("TVZ"), "TVZ (the tvz tool's path) is not set")
class TvzStreamTest(unittest.TestCase):
    """The streams tvz writes are read here, and the other way round."""

    TABLES = ["--state", "online=U", "--state", "ok=k", "--unit", "celsius=Cel"]

    def setUp(self) -> None:
        self.lines = SAMPLE_LOG.read_text(encoding="utf-8").splitlines()[:400]
        self.readings = [reading_from_json(line) for line in self.lines]
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.log = Path(self.tmp.name) / "readings.jsonl"
        self.log.write_text("\n".join(self.lines) + "\n", encoding="utf-8")

    def tvz(self, *args: str, stdin: bytes = b"") -> bytes:
        return run_tvz(self, *args, stdin=stdin)

    def received(self, packets: List[bytes]) -> List[Reading]:
        with compressor(states={"online": "U", "ok": "k"}, units={"celsius": "Cel"}) as c:
            return Receiver(c).receive_many(packets)

    def test_reads_what_tvz_sends(self) -> None:
        binary = self.tvz("send", *self.TABLES, str(self.log))
        lines = self.tvz("send", "--b64", *self.TABLES, str(self.log))
        packets = list(read_packets(io.BytesIO(binary)))
        self.assertEqual(list(read_packet_lines(io.BytesIO(lines))), packets)
        self.assertEqual(self.received(packets), self.readings)

    def test_tvz_reads_what_is_sent_here(self) -> None:
        with compressor(states={"online": "U", "ok": "k"}, units={"celsius": "Cel"}) as c:
            packets = Sender(c).send_many(self.readings)
        for b64 in (False, True):
            with self.subTest(b64=b64):
                out = io.BytesIO()
                (write_packet_lines if b64 else write_packets)(out, packets)
                args = ["recv", *self.TABLES] + (["--b64"] if b64 else [])
                printed = self.tvz(*args, stdin=out.getvalue()).decode().splitlines()
                got = [changed(reading_from_json(line), aid=None) for line in printed]
                self.assertEqual(got, [changed(r, aid=None) for r in self.readings])


if __name__ == "__main__":
    unittest.main()
