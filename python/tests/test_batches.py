"""send_many and receive_many over many readings: what the quick roads build
is what the record's rules build, refusals are the same whichever road a
reading takes, the receive batch stays linear, and closing."""

from __future__ import annotations

import math
import struct
import unittest
from typing import List
from unittest import mock

import tesseravolta.receiver
from support import changed, compressor, reading
from tesseravolta import (
    ClosedError,
    Reading,
    Receiver,
    RefusedReading,
    Sender,
    Sensor,
    _library,
    packet_kind,
    source_id,
)

T = 1718236800000
KEY = bytes(range(32))


def day(count: int, devices: int) -> List[Reading]:
    """Readings of a few devices, one a minute, values changing now and then."""
    return [reading(ts=T + 60000 * i, t=20 + (i // devices) % 3, p=1000 + i % 2,
                    device=f"th-{i % devices}") for i in range(count)]


class ItemsTest(unittest.TestCase):
    def test_items_are_the_records(self) -> None:
        # (name, sender options, readings): every item must be the batch item
        # of the reading's own fact record, also once its texts are known.
        one = Reading("d", T, "online", [Sensor("t", 1.5, "celsius", "ok")])
        cases = [
            ("repeated texts, new values", {}, day(12, 3)),
            ("an aid of its own", {}, [changed(one, aid=7), changed(one, aid=7, ts=T + 1),
                                       changed(one, aid=8)]),
            ("ints and seconds", {}, [changed(one, ts=1718236800, sensors=[Sensor("t", 3)]),
                                      changed(one, ts=1718236860.5, sensors=[Sensor("t", 4.25)])]),
            ("sensors in a tuple", {}, [changed(one, sensors=(Sensor("t", 1.0),)),
                                        changed(one, sensors=(Sensor("t", 2.0),))]),
            ("no sensors", {}, [Reading("d", T), Reading("d", T + 1)]),
            ("loose: what strict mode refuses", {"strict": False},
             [one, changed(one, sensors=[Sensor("t", math.nan, "celsius", "ok")]),
              changed(one, ts=-5.0), changed(one, sensors=[Sensor("t", 1e300, "celsius", "ok")])]),
        ]
        with compressor() as c:
            for name, options, readings in cases:
                for force in (0, 1):
                    with self.subTest(name, force=force):
                        sender = Sender(c, **options)
                        items = sender._items(readings, force, c.longest_replacement)
                        expected = []
                        for r in readings:
                            aid, record = c.fact_record(r, strict=sender.strict)
                            expected.append(struct.pack(">IBI", aid, force, len(record)) + record)
                        self.assertEqual(items, expected)

    def test_refusals_once_the_texts_are_known(self) -> None:
        # The first reading teaches the sender its texts; the second, with
        # the same texts, must still be refused, as a first one would be.
        class Duck:
            def __init__(self) -> None:
                self.id, self.value, self.unit, self.state = "t", 21.5, "celsius", "ok"

        class Later(Reading):
            pass

        one = Reading("d", T, "online", [Sensor("t", 21.5, "celsius", "ok")])

        def value(v: object) -> Reading:
            return changed(one, sensors=[Sensor("t", v, "celsius", "ok")])  # type: ignore[arg-type]

        cases = [
            ("NaN value", value(math.nan), RefusedReading, "not finite"),
            ("infinite value", value(-math.inf), RefusedReading, "not finite"),
            ("value too large", value(1e15), RefusedReading, "too large"),
            ("huge int value", value(10 ** 400), RefusedReading, "too large"),
            ("bool value", value(True), TypeError, "must be a number"),
            ("str value", value("1"), TypeError, "must be a number"),
            ("negative time", changed(one, ts=-1), RefusedReading, "not a time"),
            ("time past 48 bits", changed(one, ts=2.0 ** 48), RefusedReading, "48-bit"),
            ("bool time", changed(one, ts=False), TypeError, "ts must be a number"),
            ("bool aid", changed(one, aid=True), TypeError, "aid must be an int"),
            ("a sensor not a Sensor", changed(one, sensors=[Duck()]), TypeError, "a Sensor"),
            ("sensors a generator",
             changed(one, sensors=(s for s in one.sensors)), TypeError, "list of Sensor"),
        ]
        with compressor() as c:
            for name, bad, error, words in cases:
                with self.subTest(name):
                    sender = Sender(c)
                    first = changed(one, aid=1) if name == "bool aid" else one
                    self.assertEqual(packet_kind(sender.send(first)), "full")
                    with self.assertRaises(error) as caught:
                        sender.send_many([first, bad])
                    self.assertIn(words, str(caught.exception))
                    self.assertIn("reading 1", str(caught.exception))
                    # Nothing of the refused call was sent.
                    self.assertEqual(packet_kind(sender.send(first)), "unchanged")
            # A subclass of Reading is sent as one.
            sender, receiver = Sender(c), Receiver(c)
            packets = sender.send_many([one, Later(**vars(changed(one, ts=T + 1)))])
            self.assertEqual(receiver.receive_many(packets), [one, changed(one, ts=T + 1)])

    def test_many_sources_with_few_readings(self) -> None:
        # More sources than shapes kept: the sender starts over and goes on.
        readings = day(3000, 1500)
        with compressor() as c, \
                mock.patch.object(tesseravolta.sender, "_SHAPES_KEPT", 100):
            sender = Sender(c)
            packets = sender.send_many(readings)
            self.assertLessEqual(len(sender._shapes), 100)
            self.assertEqual(Receiver(c).receive_many(packets), readings)


class ReceiveBatchTest(unittest.TestCase):
    def test_linear_in_its_packets(self) -> None:
        # A small first buffer and many packets: the buffer grows, each call
        # is given a run of packets near what fits, and the request is packed
        # once, so the bytes handed to the library stay near the request's
        # own size and the calls few.
        readings = day(6000, 40)
        with compressor() as c:
            packets = Sender(c).send_many(readings)
            with mock.patch.object(tesseravolta.receiver, "_FIRST_REPLY_BYTES", 2000):
                receiver = Receiver(c)
            lib = _library.library()
            real = lib.receive_batch
            sizes: List[int] = []

            def counted(request, length, out, cap):  # type: ignore[no-untyped-def]
                sizes.append(length)
                return real(request, length, out, cap)

            with mock.patch.object(lib, "receive_batch", side_effect=counted):
                got = receiver.receive_many(packets)
        self.assertEqual(got, readings)
        request = 24 + sum(4 + len(p) for p in packets)
        self.assertLess(len(sizes), 40)
        self.assertLess(sum(sizes), 3 * request)

    def test_one_packet_larger_than_the_buffer(self) -> None:
        readings = [reading(device="a"), changed(reading(device="b"), msg="m" * 150000),
                    reading(device="c")]
        with compressor() as c:
            packets = Sender(c).send_many(readings)
            with mock.patch.object(tesseravolta.receiver, "_FIRST_REPLY_BYTES", 100):
                self.assertEqual(Receiver(c).receive_many(packets), readings)


class CloseTest(unittest.TestCase):
    def test_closed_objects_refuse_calls(self) -> None:
        with compressor() as c:
            with Sender(c) as sender, Receiver(c) as receiver:
                packet = sender.send(reading())
                self.assertEqual(receiver.receive(packet), reading())
                self.assertFalse(sender.closed or receiver.closed)
            self.assertTrue(sender.closed and receiver.closed)
            sender.close()  # twice is harmless
            calls = [("send", lambda: sender.send(reading())),
                     ("send_many", lambda: sender.send_many([])),
                     ("send_text", lambda: sender.send_text(c.compact_text(reading()))),
                     ("receive", lambda: receiver.receive(packet)),
                     ("receive_many", lambda: receiver.receive_many([packet])),
                     ("receive_reply", lambda: receiver.receive_reply(packet))]
            for name, call in calls:
                with self.subTest(name):
                    with self.assertRaisesRegex(ClosedError, "is closed"):
                        call()

    def test_keys_of_a_context_of_its_own_are_wiped(self) -> None:
        aid = source_id(reading().device)
        with compressor() as c:
            own = Sender(c, keys={aid: KEY})
            self.assertEqual(own.send(reading())[0], 64)  # sealed
            own.close()
            self.assertEqual(Sender(c, ctx_id=own.ctx_id).send(reading(ts=T + 1))[0], 127)
            # Keys given to a context id of the caller's stay with it.
            chosen = Sender(c, ctx_id=own.ctx_id + 1, keys={aid: KEY})
            chosen.send(reading())
            chosen.close()
            self.assertEqual(Sender(c, ctx_id=own.ctx_id + 1).send(reading(ts=T + 1))[0], 128)


if __name__ == "__main__":
    unittest.main()
