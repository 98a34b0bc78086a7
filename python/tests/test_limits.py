"""Limits a host sets on what a context learns, and on a registry root."""

from __future__ import annotations

import tempfile
import unittest

from support import changed, compressor, reading
from tesseravolta import (Limits, PacketError, Receiver, RefusedReading, Sender,
                          set_registry_file_limit)


class LimitsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.c = compressor()

    def tearDown(self) -> None:
        self.c.close()

    def test_readings_and_packets_past_a_limit_are_refused(self) -> None:
        narrow = Limits(values_per_template=1)  # the test reading has more
        with self.assertRaises(RefusedReading):
            Sender(self.c, limits=narrow).send(reading())
        packet = Sender(self.c).send(reading())
        with self.assertRaises(PacketError) as e:
            Receiver(self.c, limits=narrow).receive(packet)
        self.assertEqual(e.exception.reason, "limit")
        self.assertIn("values", str(e.exception))
        # The defaults take it.
        self.assertEqual(Receiver(self.c, limits=Limits()).receive(packet), reading())

    def test_bad_limits_are_refused(self) -> None:
        for limits, error in [(Limits(values_per_template=-1), ValueError),
                              (Limits(context_bytes=1 << 64), ValueError),
                              (Limits(signature_bytes=True), ValueError),
                              ({"values_per_template": 1}, TypeError)]:
            with self.subTest(limits=limits), self.assertRaises(error):
                Sender(self.c, limits=limits)  # type: ignore[arg-type]
        with self.assertRaises(ValueError):
            set_registry_file_limit(-1)

    def test_a_full_registry_root_takes_no_new_source(self) -> None:
        set_registry_file_limit(1)
        self.addCleanup(set_registry_file_limit, 0)
        with tempfile.TemporaryDirectory() as root:
            sender = Sender(self.c, registry_root=root)
            sender.send(reading())
            with self.assertRaises(RefusedReading):
                sender.send(changed(reading(), device="th-0008"))
            sender.send(reading(t=22.5))  # the source with a file goes on


if __name__ == "__main__":
    unittest.main()
