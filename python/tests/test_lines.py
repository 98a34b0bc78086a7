"""Readings as JSON lines, the form tvz send reads and tvz recv writes."""

from __future__ import annotations

import io
import os
import tempfile
import unittest
from pathlib import Path

from support import compressor, run_tvz
from tesseravolta import (
    Reading,
    Receiver,
    Sender,
    Sensor,
    StreamError,
    format_reading,
    parse_reading,
    read_packets,
    read_readings,
    source_id,
    write_packets,
    write_readings,
)
from tesseravolta.lines import _number_text

CHECKOUT = Path(__file__).resolve().parents[2]
# What tvz recv printed for examples/data/edge_cases.jsonl (checked in).
RECEIVED = CHECKOUT / "tests" / "tools" / "edge_cases.recv.jsonl"
SENT = CHECKOUT / "examples" / "data" / "edge_cases.jsonl"
SAMPLE = CHECKOUT / "examples" / "data" / "readings.jsonl"


class LinesTest(unittest.TestCase):
    def test_what_tvz_recv_wrote_is_written_again_byte_for_byte(self) -> None:
        data = RECEIVED.read_bytes()
        readings = list(read_readings(io.BytesIO(data)))
        self.assertEqual(len(readings), data.count(b"\n"))
        for stream, value in ((io.BytesIO(), lambda s: s.getvalue()),
                              (io.StringIO(), lambda s: s.getvalue().encode("utf-8"))):
            self.assertEqual(write_readings(stream, readings), len(readings))
            self.assertEqual(value(stream), data)

    def test_reading_fields(self) -> None:
        line = ('{"aid":7,"device":"th-7","state":"online","ts":1718236800000,"sensors":'
                '[{"id":"t","value":21.4},{"id":"p","state":"ok","unit":"hPa","value":1013}],'
                '"geohash":"u4pruyd","url":null,"msg":"d\\u00f6or"}')
        r = parse_reading(line)
        self.assertEqual(r, Reading("th-7", 1718236800000, "online",
                                    [Sensor("t", 21.4), Sensor("p", 1013, "hPa", "ok")],
                                    geohash="u4pruyd", msg="d\u00f6or", aid=7))
        # An aid that is the device's own is None, as a received reading has it.
        own = parse_reading('{"device":"d","ts":1,"aid":%d}' % source_id("d"))
        self.assertEqual(own, Reading("d", 1))
        self.assertEqual(format_reading(own),
                         '{"aid":%d,"device":"d","state":"","ts":1,"sensors":[]}\n' % source_id("d"))
        self.assertEqual(parse_reading(format_reading(r)), r)
        self.assertEqual(len(list(read_readings(SENT.read_text(encoding="utf-8").splitlines()))), 19)

    def test_blank_lines_and_line_ends(self) -> None:
        lines = ['{"device":"a","ts":1}\r\n', "  \t\n", b'{"device":"b","ts":2}\n', "\n"]
        self.assertEqual(list(read_readings(lines)), [Reading("a", 1), Reading("b", 2)])

    def test_bad_lines(self) -> None:
        # (line, the words of the refusal); each as the second line of a stream
        cases = [
            ('{"device":"d"', "not valid JSON"),
            ('[1]', "a reading must be a JSON object"),
            ('{"ts":1}', 'no "device"'),
            ('{"device":"d"}', 'no "ts"'),
            ('{"device":"d","ts":1,"colour":"red"}', 'unknown key "colour"'),
            ('{"device":"d","ts":1,"ts":2}', 'key "ts" appears twice'),
            ('{"device":7,"ts":1}', '"device" must be a string'),
            ('{"device":"d","ts":"1"}', '"ts" must be a number'),
            ('{"device":"d","ts":true}', '"ts" must be a number'),
            ('{"device":"d","ts":NaN}', "not valid JSON"),
            ('{"device":"d","ts":1e400}', '"ts" is beyond the range of a double'),
            ('{"device":"d","ts":1,"state":null}', '"state" must be a string'),
            ('{"device":"d","ts":1,"sensors":{}}', '"sensors" must be an array'),
            ('{"device":"d","ts":1,"sensors":[7]}', "sensors[0] must be an object"),
            ('{"device":"d","ts":1,"sensors":[{"value":1}]}', 'sensors[0] has no "id"'),
            ('{"device":"d","ts":1,"sensors":[{"id":"t"}]}', 'sensors[0] has no "value"'),
            ('{"device":"d","ts":1,"sensors":[{"id":"t","value":1,"x":0}]}',
             'sensors[0]: unknown key "x"'),
            ('{"device":"d","ts":1,"sensors":[{"id":"t","value":1,"unit":3}]}',
             "sensors[0].unit must be a string"),
            ('{"device":"d","ts":1,"aid":-1}', '"aid" must be an integer'),
            ('{"device":"d","ts":1,"aid":4294967296}', '"aid" must be an integer'),
            ('{"device":"d","ts":1,"aid":null}', '"aid" must be an integer'),
            ('{"device":"d","ts":1,"msg":5}', '"msg" must be a string'),
            ("[" * 100000, "not valid JSON"),
        ]
        for line, words in cases:
            with self.subTest(line[:60]):
                with self.assertRaises(StreamError) as caught:
                    list(read_readings(['{"device":"ok","ts":1}', line]))
                self.assertIn(f"line 2: {words}", str(caught.exception))
        with self.assertRaisesRegex(StreamError, "line 1: not valid UTF-8"):
            list(read_readings([b'{"device":"\xff","ts":1}']))
        with self.assertRaises(TypeError):
            list(read_readings([7]))

    def test_numbers_as_tvz_writes_them(self) -> None:
        cases = [(101325.0, "101325"), (21.456, "21.456"), (-0.0, "-0"), (0, "0"),
                 (1e-7, "0.0000001"), (1e-9, "1e-09"), (-2.5e-8, "-2.5e-08"),
                 (1.5e20, "150000000000000000000"), (1e21, "1e+21"), (0.1 + 0.2,
                 "0.30000000000000004"), (1718236800000, "1718236800000"),
                 (123456789.1234, "123456789.1234"), (2 ** 53 + 1, "9007199254740992")]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(_number_text(value, "v"), text)
        for bad, error in ((float("nan"), ValueError), (float("inf"), ValueError),
                           (True, TypeError), ("1", TypeError)):
            with self.subTest(bad=bad):
                with self.assertRaises(error):
                    format_reading(Reading("d", 1, sensors=[Sensor("t", bad)]))  # type: ignore


@unittest.skipUnless(os.environ.get("TVZ"), "TVZ (the tvz tool's path) is not set")
class TvzLinesTest(unittest.TestCase):
    """tvz send reads what is written here; what tvz recv writes is what
    write_readings writes for the same packets."""

    def tvz(self, *args: str, stdin: bytes = b"") -> bytes:
        return run_tvz(self, *args, stdin=stdin)

    def test_both_ways(self) -> None:
        readings = list(read_readings(SAMPLE.read_text(encoding="utf-8").splitlines()[:300]))
        written = io.BytesIO()
        write_readings(written, readings)
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp) / "written.jsonl"
            log.write_bytes(written.getvalue())
            packets = list(read_packets(io.BytesIO(self.tvz("send", str(log)))))
        with compressor(units={}, states={}) as c:
            received = Receiver(c).receive_many(packets)
            self.assertEqual(received, readings)
            ours = Sender(c).send_many(readings)
        out = io.BytesIO()
        write_packets(out, ours)
        printed = self.tvz("recv", stdin=out.getvalue())
        mine = io.BytesIO()
        write_readings(mine, Receiver(c).receive_many(ours))
        self.assertEqual(printed, mine.getvalue())


if __name__ == "__main__":
    unittest.main()
