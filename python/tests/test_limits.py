"""Limits a host sets on what a context learns, and on a registry root."""

from __future__ import annotations

import os
import tempfile
import unittest

from support import changed, compressor, reading
from tesseravolta import (LibraryError, Limits, PacketError, Receiver, RefusedReading, Sender,
                          packet_kind, set_registry_durability, set_registry_file_limit,
                          set_registry_journal, sync_registry)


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


class JournalTest(unittest.TestCase):
    def test_a_journaled_directory_keeps_templates_across_senders(self) -> None:
        with tempfile.TemporaryDirectory() as tmp, compressor() as c:
            root = os.path.join(tmp, "reg")  # made when missing
            set_registry_journal(root)
            journal = os.path.join(root, ".journal")
            self.assertTrue(os.path.isfile(journal))
            Sender(c, registry_root=root).send(reading())
            self.assertGreater(os.path.getsize(journal), 0)
            # A new sender goes on from the journal: a differential packet,
            # which a receiver reading the same directory rebuilds.
            later = Sender(c, registry_root=root).send(reading(t=22.5))
            self.assertEqual(packet_kind(later), "differential")
            self.assertEqual(Receiver(c, registry_root=root).receive(later), reading(t=22.5))
            set_registry_journal(root, on=False)
            self.assertFalse(os.path.exists(journal))
            self.assertEqual(Receiver(c, registry_root=root).receive(later), reading(t=22.5))

    def test_bad_directories_are_refused(self) -> None:
        with self.assertRaises(ValueError):
            set_registry_journal(None)
        with tempfile.NamedTemporaryFile() as f, self.assertRaises(LibraryError):
            set_registry_journal(f.name)

    def test_interval_durability_writes_before_returning(self) -> None:
        set_registry_durability(60_000)  # no flush of its own within the test
        self.addCleanup(set_registry_durability, 0)
        with tempfile.TemporaryDirectory() as root, compressor() as c:
            set_registry_journal(root)
            journal = os.path.join(root, ".journal")
            sender = Sender(c, registry_root=root)
            sender.send(reading())
            packet = sender.send(reading(t=22.5))
            # What the calls saved is in the file already: another sender
            # and receiver of the directory (as after a crash of this
            # process) go on from it.
            self.assertGreater(os.path.getsize(journal), 0)
            self.assertEqual(Receiver(c, registry_root=root).receive(packet), reading(t=22.5))
            later = Sender(c, registry_root=root).send(reading(t=23.5))
            self.assertEqual(packet_kind(later), "differential")
            sync_registry(root)
            set_registry_durability(0)
            sync_registry(root)
            sync_registry(os.path.join(root, "plain"))  # no journal: nothing to flush

    def test_bad_durability_settings_are_refused(self) -> None:
        for bad in [-1, 1 << 32, True, 1.5, "10"]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                set_registry_durability(bad)  # type: ignore[arg-type]
        with self.assertRaises(ValueError):
            sync_registry(None)


if __name__ == "__main__":
    unittest.main()
