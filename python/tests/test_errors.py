"""Every failure is an exception with a message that says what is wrong."""

from __future__ import annotations

import binascii
import struct
import unittest
from typing import List, Tuple, Type

from support import changed, compressor, reading
from tesseravolta import (
    ClosedError,
    Compressor,
    ConfigurationError,
    CorruptPacket,
    Reading,
    Receiver,
    RefusedReading,
    Sender,
    Sensor,
    StalePacket,
    VezizaError,
    packet_kind,
)

NAN = float("nan")
T = 1718236800000


def sensor(**fields: object) -> Reading:
    return changed(reading(), sensors=[changed(reading().sensors[0], **fields)])


# (name, reading, exception, words the message holds)
BAD_READINGS: List[Tuple[str, object, Type[Exception], str]] = [
    ("string time", changed(reading(), ts="1718236800"), TypeError, "ts must be a number"),
    ("bool time", changed(reading(), ts=True), TypeError, "ts must be a number"),
    ("NaN time", changed(reading(), ts=NAN), RefusedReading, "not a time"),
    ("negative time", changed(reading(), ts=-1), RefusedReading, "not a time"),
    ("time past 48 bits", changed(reading(), ts=2 ** 48), RefusedReading, "48-bit"),
    ("device with a dot", changed(reading(), device="th.7"), RefusedReading, "'.', a separator"),
    ("device with a bar", changed(reading(), device="th|7"), RefusedReading, "'|'"),
    ("device not text", changed(reading(), device=7), TypeError, "device must be a str"),
    ("device with a time marker", changed(reading(), device="a{TS}"), RefusedReading, "{TS}"),
    ("device with a value marker", changed(reading(), device="a\x01"), RefusedReading, "U+0001"),
    ("lone surrogate", changed(reading(), device="a\ud800"), RefusedReading, "surrogate"),
    ("state with a dot", changed(reading(), state="on.line"), RefusedReading, "state (as written)"),
    ("sensor id with >", sensor(id="a>b"), RefusedReading, "sensors[0].id"),
    ("sensor id like a geohash", sensor(id="&x"), RefusedReading, "begins with '&'"),
    ("sensor id like a url", sensor(id="#x"), RefusedReading, "begins with '#'"),
    ("sensor state with ;", sensor(state="o;k"), RefusedReading, "sensors[0].state"),
    ("unit with @", sensor(unit="m@s"), RefusedReading, "sensors[0].unit"),
    ("string value", sensor(value="21.5"), TypeError, "sensors[0].value must be a number"),
    ("infinite value", sensor(value=float("inf")), RefusedReading, "not finite"),
    ("value too large", sensor(value=1e15), RefusedReading, "too large for precision 4"),
    ("geohash with |", changed(reading(), geohash="u4|x"), RefusedReading, "geohash"),
    ("msg not text", changed(reading(), msg=b"hi"), TypeError, "msg must be a str"),
    ("sensors not a list", changed(reading(), sensors=None), TypeError, "sensors must be"),
    ("sensor not a Sensor", changed(reading(), sensors=[{"id": "t"}]), TypeError, "sensors[0]"),
    ("aid out of range", changed(reading(), aid=2 ** 32), RefusedReading, "aid"),
    ("url without https", changed(reading(), url="http://example.org/x"), RefusedReading,
     "does not begin with \"https://\""),
    ("aid not an int", changed(reading(), aid="7"), TypeError, "aid must be an int"),
    ("not a reading", {"device": "d"}, TypeError, "must be a Reading"),
]


class RefusedReadingTest(unittest.TestCase):
    def test_bad_readings_are_refused_before_anything_is_sent(self) -> None:
        with compressor() as c:
            for name, bad, error, words in BAD_READINGS:
                with self.subTest(name):
                    sender = Sender(c)
                    with self.assertRaises(error) as caught:
                        sender.send_many([reading(), bad])  # type: ignore[list-item]
                    self.assertIn(words, str(caught.exception))
                    self.assertIn("reading 1", str(caught.exception))
                    if isinstance(caught.exception, RefusedReading):
                        self.assertEqual(caught.exception.index, 1)
                        self.assertEqual(caught.exception.packets, [])
                        self.assertIsInstance(caught.exception, ValueError)
                    # Nothing was sent: the good reading is still new here.
                    self.assertEqual(packet_kind(sender.send(reading())), "full")
                    with self.assertRaises(error):
                        c.compact_text(bad)  # type: ignore[arg-type]

    def test_state_is_checked_as_written(self) -> None:
        with Compressor(states={"busy": "B"}) as c:
            Sender(c).send(changed(reading(), state="busy"))
        with self.assertRaisesRegex(ConfigurationError, "would split the compact text"):
            Compressor(states={"busy": "b.b"})
        with self.assertRaisesRegex(ConfigurationError, "'\\|'"):
            Compressor(units={"celsius": "C|"})

    def test_library_refusal_keeps_the_other_packets(self) -> None:
        # A reading of more values than a template may hold gets no packet.
        # The readings around it still do.
        readings = [Reading("d", T, "", [Sensor("s0", 1.0)]),
                    Reading("d", T, "", [Sensor(f"s{i}", 1.0) for i in range(1025)]),
                    Reading("d", T, "", [Sensor("s0", 2.0)])]
        with compressor() as c:
            sender = Sender(c)
            with self.assertRaises(RefusedReading) as caught:
                sender.send_many(readings)
            e = caught.exception
            self.assertEqual((e.index, e.refused), (1, [1]))
            self.assertIn("limit", e.reason)
            self.assertIsNone(e.packets[1])
            self.assertEqual(len(e.packets), 3)
            self.assertEqual(packet_kind(e.packets[2] or b""), "differential")
            receiver = Receiver(c)
            got = receiver.receive_many([p for p in e.packets if p is not None])
            self.assertEqual(got[-1], readings[-1])
            with self.assertRaises(RefusedReading) as one:
                sender.send(readings[1])
            self.assertEqual((one.exception.index, one.exception.packets), (0, [None]))

    def test_send_text_errors(self) -> None:
        with compressor() as c:
            sender = Sender(c)
            with self.assertRaisesRegex(RefusedReading, "not compact fact text"):
                sender.send_text("17;no separators here")
            with self.assertRaises(TypeError):
                sender.send_text(b"17;a.b|")  # type: ignore[arg-type]
            with self.assertRaisesRegex(RefusedReading, "aid"):
                sender.send_text("a.b|", aid=-1)


class CompressorErrorTest(unittest.TestCase):
    def test_configuration(self) -> None:
        cases = [
            ({"precision": 19}, ConfigurationError, "outside 0..18"),
            ({"precision": -1}, ConfigurationError, "outside 0..18"),
            ({"precision": "4"}, TypeError, "precision must be an int"),
            ({"units": {"c": 1}}, TypeError, "units must map str to str"),
            ({"states": [("a",)]}, TypeError, "states must map"),
            ({"units": {"\udc80": "x"}}, ConfigurationError, "not valid Unicode"),
        ]
        for kwargs, error, words in cases:
            with self.subTest(kwargs=kwargs), self.assertRaisesRegex(error, words):
                Compressor(**kwargs)  # type: ignore[arg-type]

    def test_tables_keep_keys_as_given_and_refuse_what_could_not_come_back(self) -> None:
        c = Compressor(units=[("hPa", "h"), ("hPa", "h")], states={"ONLINE": "U"})
        self.assertEqual((c.units, c.states), ({"hpa": "h"}, {"online": "U"}))
        self.assertEqual((c.units_as_given, c.states_as_given), ({"hPa": "h"}, {"ONLINE": "U"}))
        self.assertEqual(c.config_blob(), bytes.fromhex("00000004 01 00000001 00000003")
                         + b"hPa" + bytes.fromhex("00000001") + b"h"
                         + bytes.fromhex("00000001 00000006") + b"ONLINE"
                         + bytes.fromhex("00000001") + b"U")
        c.close()
        for kwargs, words in [
                ({"units": [("mW", "a"), ("MW", "b")]}, "'mW': 'a' and 'MW': 'b' name the same key"),
                ({"units": [("KM", "a"), ("km", "a")]}, "name the same key"),
                ({"states": {"on": "U", "up": "U"}}, "'on' and 'up' share the replacement 'U'"),
                ({"units": {"none": "Z"}}, "the text of no unit")]:
            with self.subTest(kwargs=kwargs), self.assertRaisesRegex(ConfigurationError, words):
                Compressor(**kwargs)  # type: ignore[arg-type]

    def test_closed(self) -> None:
        c = compressor()
        sender = Sender(c)
        packet = sender.send(reading())
        c.close()
        c.close()  # closing twice is harmless
        self.assertTrue(c.closed)
        for call in (lambda: c.compact_text(reading()), lambda: sender.send(reading()),
                     lambda: Sender(c).send_many([reading()])):
            with self.assertRaisesRegex(ClosedError, "closed"):
                call()
        # The settings stay usable for a receiver.
        self.assertEqual(Receiver(c).receive(packet), reading())

    def test_arguments(self) -> None:
        with compressor() as c:
            for call, error in [
                (lambda: Sender("c"), TypeError),  # type: ignore[arg-type]
                (lambda: Sender(c, ctx_id=-1), ValueError),
                (lambda: Sender(c, ctx_id=2 ** 64), ValueError),
                (lambda: Sender(c, ctx_id="1"), TypeError),  # type: ignore[arg-type]
                (lambda: Sender(c, registry_root="a\0b"), ValueError),
                (lambda: Receiver(c, registry_root=b"/tmp"), TypeError),  # type: ignore[arg-type]
                (lambda: Receiver("c"), TypeError),  # type: ignore[arg-type]
                (lambda: Receiver().receive("PwEAAA=="), TypeError),  # type: ignore[arg-type]
            ]:
                with self.assertRaises(error):
                    call()


def with_crc(frame: bytes) -> bytes:
    """The frame with its CRC-16 trailer recomputed (CRC-16/IBM-3740)."""
    return frame[:-2] + struct.pack(">H", binascii.crc_hqx(frame[:-2], 0xFFFF))


class PacketErrorTest(unittest.TestCase):
    def setUp(self) -> None:
        self.c = compressor()
        self.sender = Sender(self.c)
        self.full = self.sender.send(reading())
        self.unchanged = self.sender.send(reading())

    def tearDown(self) -> None:
        self.c.close()

    def test_corrupt_packets(self) -> None:
        flipped = bytearray(self.full)
        flipped[20] ^= 0x40
        cases = [
            ("empty", b"", "Packet too short"),
            ("one byte", b"\x3f", "Packet too short"),
            ("cut header", self.full[:11], "Incomplete Binary Header"),
            ("flipped bit", bytes(flipped), "CRC16 mismatch"),
            ("unknown command", with_crc(b"\x05" + self.full[1:]), "unknown_command"),
        ]
        for name, packet, reason in cases:
            with self.subTest(name):
                receiver = Receiver(self.c)
                with self.assertRaises(CorruptPacket) as caught:
                    receiver.receive(packet)
                self.assertEqual(caught.exception.reason, reason)
                self.assertIsInstance(caught.exception, VezizaError)
                # Nothing was learned or lost: the real packets still work.
                self.assertEqual(receiver.receive_many([self.full, self.unchanged]),
                                 [reading(), reading()])

    def test_stale_packet(self) -> None:
        with self.assertRaises(StalePacket) as caught:
            Receiver(self.c).receive(self.unchanged)
        self.assertEqual(caught.exception.reason, "fusion_receive_apply_failed")
        self.assertIn("missed the source's full packet", str(caught.exception))

    def test_receive_many_reports_where_it_stopped(self) -> None:
        receiver = Receiver(self.c)
        with self.assertRaises(CorruptPacket) as caught:
            receiver.receive_many([self.full, self.unchanged, b"\x3f", self.unchanged])
        self.assertEqual(caught.exception.index, 2)
        self.assertEqual(caught.exception.readings, [reading(), reading()])
        # Every packet was applied in the one call; none of their readings is lost.
        results = caught.exception.results
        self.assertEqual(results[:2] + results[3:], [reading(), reading(), reading()])
        self.assertIs(results[2], caught.exception)


if __name__ == "__main__":
    unittest.main()
