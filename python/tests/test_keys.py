"""Sealed packets: Sender and Receiver with source keys."""

from __future__ import annotations

import unittest

from support import compressor, reading
from tesseravolta import Receiver, Sender, UnauthenticPacket, packet_kind, source_id

KEY = bytes(range(32))
OTHER = bytes(range(1, 33))
T = 1718236800000


def at(ts: int, t: float = 21.5):
    return reading(ts=ts, t=t)


class KeysTest(unittest.TestCase):
    def setUp(self) -> None:
        self.c = compressor()
        self.aid = source_id(reading().device)

    def tearDown(self) -> None:
        self.c.close()

    def test_sealed_packets_come_back_and_are_read_once(self) -> None:
        sender = Sender(self.c, keys={self.aid: KEY})
        receiver = Receiver(self.c, keys={self.aid: bytearray(KEY)})
        first, second = sender.send(at(T)), sender.send(at(T + 1000, 22.5))
        self.assertEqual((first[0], second[0]), (64, 171))  # secure command codes
        self.assertEqual(packet_kind(second), "differential")
        got, info = receiver.receive_with_info(first)
        self.assertTrue(info.secure)
        self.assertEqual(info.source_aid, self.aid)
        self.assertEqual(got.sensors, at(T).sensors)
        self.assertEqual(receiver.receive(second).sensors[0].value, 22.5)
        with self.assertRaises(UnauthenticPacket) as e:
            receiver.receive(second)
        self.assertEqual(e.exception.reason, "replay")
        # The one-line road seals too; routes: code, check, source.
        text = Sender(self.c, keys={5: KEY}).send_text(self.c.compact_text(at(T)), aid=5)
        self.assertEqual((text[0], text[1]), (64, 3))
        self.assertEqual(first[1], 3)
        # A receiver without keys reads sealed packets as plain ones.
        self.assertEqual(Receiver(self.c).receive(first).sensors, at(T).sensors)

    def test_refused_packets(self) -> None:
        cases = [
            ("another key", Sender(self.c, keys={self.aid: OTHER})),
            ("no key at all", Sender(self.c)),
        ]
        for name, sender in cases:
            with self.subTest(name):
                receiver = Receiver(self.c, keys={self.aid: KEY})
                with self.assertRaises(UnauthenticPacket) as e:
                    receiver.receive(sender.send(at(T)))
                self.assertEqual(e.exception.reason, "unauthenticated")

    def test_bad_keys(self) -> None:
        cases = [
            ("not a mapping", [(1, KEY)], TypeError),
            ("aid not an int", {"1": KEY}, TypeError),
            ("aid a bool", {True: KEY}, TypeError),
            ("aid out of range", {1 << 32: KEY}, ValueError),
            ("key not bytes", {1: "k" * 32}, TypeError),
            ("short key", {1: KEY[:31]}, ValueError),
        ]
        for name, keys, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    Sender(self.c, keys=keys)  # type: ignore[arg-type]
                with self.assertRaises(error):
                    Receiver(self.c, keys=keys)  # type: ignore[arg-type]


if __name__ == "__main__":
    unittest.main()
