"""Readings through Sender and Receiver, and the lower-level calls beside them."""

from __future__ import annotations

import base64
import tempfile
import unittest
from unittest import mock

import tesseravolta.receiver
import tesseravolta.sender
from support import changed, compressor, reading
from tesseravolta import (
    Compressor,
    PacketError,
    PacketInfo,
    Reading,
    Receiver,
    RefusedReading,
    Sender,
    Sensor,
    StalePacket,
    packet_kind,
    source_id,
)

T = 1718236800000  # milliseconds: ms normalisation leaves them as they are

# (name, sent reading, the reading the receiver gives back) under the tests'
# usual compressor; None: the same reading.
CASES = [
    ("minimal", Reading("d", 0), None),
    ("full", reading(), None),
    ("every optional text",
     Reading("Gerät-7", 1718236800123, "online", [Sensor("t", -0.0125, "celsius", "ok")],
             geohash="", url="https://example.net/d/7?x=1&y=|@;", msg="ärger | @ ; \x01 {TS}",
             aid=7), None),
    ("empty optional texts", Reading("d", 1, geohash="", url="https://", msg=""),
     Reading("d", 1000, geohash="", url="https://", msg="")),
    ("seconds become milliseconds", changed(reading(), ts=1718236800),
     changed(reading(), ts=1718236800000)),
    ("table keys come back as given", reading(), None),
    ("texts outside the tables stay", Reading("d", T, "Offline", [Sensor("x", 1, "m/s2", "")]),
     Reading("d", T, "Offline", [Sensor("x", 1.0, "m/s2", "")])),
    ("no unit comes back as no unit", Reading("d", T, "", [Sensor("u", 7, "")]), None),
    ("the derived aid given explicitly comes back as None",
     Reading("d", T, aid=source_id("d")), Reading("d", T)),
    # Its reply outgrows the receiver's first buffer.
    ("long message", Reading("d", T, msg="x" * 100000), None),
    ("many sensors", Reading("d", T, "", [Sensor(f"s{i}", i * 0.5, "celsius", "ok")
                                             for i in range(40)]), None),
    ("texts holding NUL bytes",
     Reading("d\x007", T, "on\x00", [Sensor("t\x00", 1.5, "celsius", "\x00ok"), Sensor("h", 2)],
             geohash="u\x004", msg="a\x00b"), None),
]


class RoundTripTest(unittest.TestCase):
    def test_readings_come_back(self) -> None:
        with compressor() as c:
            for name, sent, expected in CASES:
                with self.subTest(name):
                    expected = expected or sent
                    sender, receiver = Sender(c), Receiver(c)
                    first = sender.send(sent)
                    again = sender.send(sent)
                    self.assertEqual([packet_kind(first), packet_kind(again)],
                                     ["full", "unchanged"])
                    self.assertEqual(receiver.receive(first), expected)
                    self.assertEqual(receiver.receive(again), expected)
                    self.assertEqual(Receiver(c).receive_many([first, again]),
                                     [expected, expected])
                    if sent.sensors:
                        later = changed(sent, sensors=[changed(sent.sensors[0], value=99.25)]
                                        + sent.sensors[1:])
                        diff = sender.send(later)
                        self.assertEqual(packet_kind(diff), "differential")
                        self.assertEqual(receiver.receive(diff).sensors[0].value, 99.25)

    def test_loose_sender_writes_by_the_text_rules(self) -> None:
        # (sent, as received) by a sender that is not strict: each would
        # come back as something else, which a strict sender refuses.
        cases = [(Reading("d", T, url="example.net/a"), Reading("d", T, url="https://example.net/a")),
                 (Reading("d", T, "", [Sensor("x", float("nan"), "m")]),
                  Reading("d", T, "", [Sensor("x", 0.0, "m")])),
                 (Reading("d", T, "", [Sensor("t>1", 1.0, "m")]),
                  Reading("d", T, "", [Sensor("t", 0.0, "m", "1>")])),
                 # Units by the text's own rules: a factor, the unknown unit.
                 (Reading("d", T, "", [Sensor("d", 2.5, "1000m"), Sensor("u", 7, "unknown")]),
                  Reading("d", T, "", [Sensor("d", 2.5, "1,km"), Sensor("u", 7.0, "")])),
                 # Texts the tables would give back as their keys.
                 (Reading("d", T, "ONLINE", [Sensor("x", 1, "Cel", "k")]),
                  Reading("d", T, "online", [Sensor("x", 1.0, "celsius", "ok")]))]
        with compressor() as c:
            for sent, received in cases:
                with self.subTest(sent=sent):
                    got = Receiver(c).receive(Sender(c, strict=False).send(sent))
                    if received.sensors and sent.sensors[0].id == "t>1":
                        self.assertNotEqual(got, sent)
                    else:
                        self.assertEqual(got, received)
                    with self.assertRaises(RefusedReading):
                        Sender(c).send(sent)

    def test_check_route_and_stale_packets(self) -> None:
        readings = [reading(t=20 + i, p=1000 + i // 2) for i in range(12)]
        with compressor() as c:
            plain = Sender(c, check=False).send_many(readings)
            checked = Sender(c).send_many(readings)
            self.assertEqual([len(p) + 4 for p in plain], [len(p) for p in checked])
            self.assertEqual(Receiver(c).receive_many(plain), readings)
            self.assertEqual(Receiver(c).receive_many(checked), readings)
            # Packet 2 is lost; 3 does not carry what 2 changed.
            receiver = Receiver(c)
            receiver.receive_many(checked[:2])
            with self.assertRaises(StalePacket) as caught:
                receiver.receive(checked[3])
            self.assertEqual(caught.exception.reason, "stale_base")
            self.assertIn("missed or reordered", str(caught.exception))

    def test_compact_frames(self) -> None:
        readings = [reading(t=20 + i, p=1000 + i // 2) for i in range(12)]
        with compressor() as c:
            checked = Sender(c).send_many(readings)
            sender = Sender(c, compact=True)
            self.assertTrue(sender.compact)
            compact = sender.send_many(readings)
            self.assertEqual([packet_kind(p) for p in compact], [packet_kind(p) for p in checked])
            # After the first, whole, packet: less than half the bytes.
            self.assertLess(sum(map(len, compact[1:])) * 2, sum(map(len, checked[1:])))
            self.assertEqual(Receiver(c).receive_many(compact), readings)
            text_sender = Sender(c, compact=True)
            self.assertEqual(Receiver(c).receive(text_sender.send_text(CompactTextTest.EXAMPLE_TEXT))
                             .device, "dev7")
            # Packet 2 is lost; 3 does not carry what 2 changed.
            receiver = Receiver(c)
            receiver.receive_many(compact[:2])
            with self.assertRaises(StalePacket) as caught:
                receiver.receive(compact[3])
            self.assertEqual(caught.exception.reason, "stale_base")

    def test_compact_frames_the_link_names_the_source_of(self) -> None:
        readings = [changed(reading(t=20 + i % 3), aid=500 + i % 2) for i in range(12)]
        aids = [r.aid for r in readings]
        with compressor() as c:
            with self.assertRaises(ValueError):
                Sender(c, link_source=True)
            sender = Sender(c, compact=True, link_source=True)
            self.assertTrue(sender.link_source)
            linked = sender.send_many(readings)
            named = Sender(c, compact=True).send_many(readings)
            # The same frames with a flags byte for two source bytes.
            self.assertEqual([len(p) + 1 for p in linked[2:]], [len(p) for p in named[2:]])
            self.assertEqual(Receiver(c).receive_many(linked, link_aids=aids), readings)
            receiver = Receiver(c)
            self.assertEqual([receiver.receive(p, link_aid=a) for p, a in zip(linked, aids)],
                             readings)
            with self.assertRaises(PacketError) as caught:
                Receiver(c).receive(linked[0])
            self.assertEqual(caught.exception.reason, "source_unnamed")
            with self.assertRaises(PacketError) as many:
                Receiver(c).receive_many(linked)
            self.assertEqual(many.exception.reason, "source_unnamed")
            # Read for the other source: refused, never that source's reading.
            swapped = Receiver(c)
            swapped.receive_many(linked[:2], link_aids=aids[:2])
            with self.assertRaises(PacketError):
                swapped.receive(linked[2], link_aid=aids[3])
            with self.assertRaises(ValueError):
                Receiver(c).receive_many(linked, link_aids=aids[1:])
            text = sender.send_text(CompactTextTest.EXAMPLE_TEXT, aid=9)
            self.assertEqual(Receiver(c).receive(text, link_aid=9).device, "dev7")

    def test_compact_frames_that_reach_back(self) -> None:
        # The temperature drifts far while the receiver loses every packet
        # after the first; then it moves a little, then only the pressure.
        readings = [changed(reading(ts=T + 60000 * i, t=round(21.5 + 3.7 * i, 2)), aid=500)
                    for i in range(40)]
        readings.append(changed(reading(ts=T + 60000 * 40, t=165.81, p=1000.5), aid=500))
        readings.append(changed(reading(ts=T + 60000 * 41, t=165.81, p=1001.5), aid=500))
        with compressor() as c:
            with self.assertRaises(ValueError):
                Sender(c, reach_back=True)
            default = Sender(c, compact=True).send_many(readings)
            sender = Sender(c, compact=True, reach_back=True)
            self.assertTrue(sender.reach_back)
            reaching = sender.send_many(readings)
            self.assertNotEqual(reaching, default)
            self.assertEqual(Receiver(c).receive_many(reaching), readings)
            # The run gives the batch's bytes.
            texts = Sender(c, compact=True, reach_back=True)
            self.assertEqual([texts.send_text(c.compact_text(r), aid=500) for r in readings],
                             reaching)
            for frames, reads in ((reaching, True), (default, False)):
                receiver = Receiver(c)
                receiver.receive(frames[0])
                if reads:
                    self.assertEqual(receiver.receive(frames[40]), readings[40])
                    self.assertEqual(receiver.receive(frames[41]), readings[41])
                else:
                    for lost in (frames[40], frames[41]):
                        with self.assertRaises(StalePacket):
                            receiver.receive(lost)

    def test_send_text_with_check(self) -> None:
        with compressor() as c:
            sender, receiver = Sender(c, full_every=2), Receiver()
            packets = [sender.send_text(CompactTextTest.EXAMPLE_TEXT) for _ in range(4)]
            self.assertEqual([p[1] for p in packets], [2] * 4)
            self.assertEqual([packet_kind(p) for p in packets],
                             ["full", "unchanged", "unchanged", "full"])
            self.assertEqual(receiver.receive_many(packets[:1] + packets[2:])[0].device, "dev7")

    def test_full_every(self) -> None:
        r = reading()
        with compressor() as c:
            sender = Sender(c, full_every=2)
            self.assertEqual([packet_kind(p) for p in sender.send_many([r] * 6)],
                             ["full", "unchanged", "unchanged", "full", "unchanged", "unchanged"])
            for bad in (-1, 2 ** 32):
                with self.assertRaises(ValueError):
                    Sender(c, full_every=bad)
            with self.assertRaises(TypeError):
                Sender(c, full_every="2")  # type: ignore[arg-type]

    def test_send_many_matches_send(self) -> None:
        readings = [reading(ts=1718236800000 + 60000 * i, t=20 + i % 3, device=f"th-{i % 4}")
                    for i in range(40)]
        with compressor() as c:
            single = Sender(c)
            singles = [single.send(r) for r in readings]
            batch = Sender(c)
            self.assertEqual(batch.send_many(readings), singles)
            self.assertEqual(Receiver(c).receive_many(singles), readings)
            self.assertEqual(batch.send_many([]), [])

    def test_receive_many_over_several_calls(self) -> None:
        # Replies outgrowing the receiver's buffer: the library answers the
        # packets that fit, the rest go again, and each is applied once.
        readings = [reading(ts=1718236800000 + 60000 * i, t=20 + i % 7, device=f"th-{i % 5}")
                    for i in range(30)]
        readings[3] = changed(readings[3], msg="m" * 70000)
        with compressor() as c:
            packets = Sender(c).send_many(readings)
            one_by_one = Receiver(c)
            expected = [one_by_one.receive(p) for p in packets]
            with mock.patch.object(tesseravolta.receiver, "_FIRST_REPLY_BYTES", 2000):
                receiver = Receiver(c)
            self.assertEqual(receiver.receive_many(packets), expected)
            self.assertEqual(expected, readings)
            self.assertEqual(receiver.receive_many([]), [])

    def test_send_many_split_over_several_calls(self) -> None:
        readings = [reading(ts=1718236800000 + 60000 * i, t=20 + i % 5, device=f"th-{i % 3}")
                    for i in range(50)]
        with compressor() as c:
            whole = Sender(c).send_many(readings)
            # A result limit of a few readings makes every call carry two or three.
            with mock.patch.object(tesseravolta.sender, "_CHUNK_RESULT_BYTES", 6 * 500), \
                    mock.patch.object(tesseravolta.sender.Sender, "_batch",
                                      autospec=True,
                                      side_effect=tesseravolta.sender.Sender._batch) as batch:
                split = Sender(c).send_many(readings)
            self.assertGreater(batch.call_count, 10)
            self.assertEqual(split, whole)

    def test_force_full(self) -> None:
        with compressor() as c:
            sender, receiver = Sender(c), Receiver(c)
            r = reading()
            sender.send(r)
            self.assertEqual([packet_kind(p) for p in sender.send_many([r, r], force_full=True)],
                             ["full", "full"])
            p = sender.send(r, force_full=True)
            self.assertEqual(receiver.receive(p), r)

    def test_precision(self) -> None:
        # (precision, sent value, value as received)
        cases = [(0, 21.4, 21.0), (2, 21.456, 21.46), (4, 21.45678, 21.4568), (6, -3.1415926, -3.141593),
                 (2, -0.125, -0.12)]
        for precision, sent, received in cases:
            with self.subTest(precision=precision, value=sent), \
                    compressor(precision=precision) as c:
                r = Reading("d", T, "", [Sensor("x", sent, "celsius")])
                got = Receiver(c).receive(Sender(c).send(r))
                self.assertEqual(got.sensors[0].value, received)
                [many] = Receiver(c).receive_many([Sender(c).send(r)])
                self.assertEqual(many.sensors[0].value, received)
        # Beyond exact doubles of the old four-decimal reading: 18 decimals.
        with compressor(precision=18) as c:
            r = Reading("d", T, "", [Sensor("x", 1.25e-16)])
            self.assertEqual(Receiver(c).receive_many([Sender(c).send(r)])[0].sensors[0].value,
                             1.25e-16)
        # A receiver without the compressor reads four decimals.
        with compressor(precision=2) as c:
            got = Receiver().receive(Sender(c).send(Reading("d", T, "", [Sensor("x", 21.46)])))
            self.assertEqual(got.sensors[0].value, 0.2146)

    def test_without_compressor_states_and_units_stay_as_written(self) -> None:
        with compressor() as c:
            got = Receiver().receive(Sender(c).send(reading()))
        self.assertEqual((got.state, got.sensors[0].state, got.sensors[0].unit), ("U", "k", "Cel"))

    def test_ms_normalize_off(self) -> None:
        with compressor(ms_normalize=False) as c:
            got = Receiver(c).receive(Sender(c).send(Reading("d", 1718236800)))
            self.assertEqual(got.ts, 1718236800)

    def test_receive_with_info(self) -> None:
        with compressor() as c:
            sender, receiver = Sender(c), Receiver(c)
            r = changed(reading(), aid=42)
            _, info = receiver.receive_with_info(sender.send(r))
            self.assertEqual(info, PacketInfo(cmd=63, base_cmd=63, secure=False, source_aid=42,
                                              tid=24, timestamp_raw=1718236800000))
            self.assertEqual(info.kind, "full")
            self.assertEqual(receiver.receive_with_info(sender.send(r))[1].kind, "unchanged")


class ContextTest(unittest.TestCase):
    def test_each_object_has_its_own_context(self) -> None:
        with compressor() as c:
            senders = [Sender(c) for _ in range(3)]
            receivers = [Receiver(c) for _ in range(3)]
            ids = [o.ctx_id for o in senders + receivers]
            self.assertEqual(len(set(ids)), 6)
            self.assertTrue(all(1 < i < 2 ** 64 for i in ids))
            self.assertEqual([packet_kind(s.send(reading())) for s in senders], ["full"] * 3)

    def test_shared_context_id(self) -> None:
        with compressor() as c:
            a = Sender(c)
            b = Sender(c, ctx_id=a.ctx_id)
            a.send(reading())
            self.assertEqual(packet_kind(b.send(reading())), "unchanged")
            self.assertEqual(Sender(c, ctx_id=0).ctx_id, 1)  # 0 and 1 name one context

    def test_registry_root_lets_a_new_receiver_go_on(self) -> None:
        with tempfile.TemporaryDirectory() as root, compressor() as c:
            sender = Sender(c, registry_root=root)
            sender.send(reading())
            diff = sender.send(reading(t=22.75))
            self.assertEqual(packet_kind(diff), "differential")
            with self.assertRaises(StalePacket):
                Receiver(c).receive(diff)
            self.assertEqual(Receiver(c, registry_root=root).receive(diff), reading(t=22.75))
            # A new sender on the directory goes on with small packets too.
            self.assertEqual(packet_kind(Sender(c, registry_root=root).send(reading(t=22.75))),
                             "unchanged")


class CompactTextTest(unittest.TestCase):
    EXAMPLE_TEXT = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk"

    def test_compact_text(self) -> None:
        with Compressor(precision=2, units={"celsius": "Cel"}, states={"online": "U"}) as c:
            r = Reading("dev7", 1700000000, "ONLINE",
                        [Sensor("t1", 21.456, "celsius", "ok"), Sensor("p1", 101325.0, "Pa", "ok"),
                         Sensor("d1", 2.5, "1000m", "ok"), Sensor("a1", -0.125, "m/s2", "ok"),
                         Sensor("x", 7.0, "unknown", "")],
                        geohash="u4pruyd", msg="hi")
            self.assertEqual(c.compact_text(r), "dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|"
                                                "d1>ok.1,km:42|a1>ok.m/s2:-c|x>.Z:bi|&u4pruyd|@aGk")

    def test_send_text(self) -> None:
        line = self.EXAMPLE_TEXT
        with compressor() as c:
            # The worked packets are the plain frame, without the check route.
            sender, receiver = Sender(c, check=False), Receiver()
            first = sender.send_text(line)
            self.assertEqual(first, bytes.fromhex("3F 01 00 00 00 11 18 01 8B CF E5 68 00")
                             + line.encode() + bytes.fromhex("75 26 7F"))
            self.assertEqual(base64.b64encode(first).decode(),
                             "PwEAAAARGAGLz+VoADE3O2RldjcuVS5BWXZQNVdnQXx0MT5vay5DZWw6eUN8cDE+b2s"
                             "uUGE6R3ZWcXwmdTRwcnV5ZHxAYUdrdSZ/")
            self.assertEqual(receiver.receive_reply(first), {
                "__packet_meta__": {"base_cmd": 63, "cmd": 63, "crc16_ok": True, "secure": False,
                                    "source_aid": 17, "tid": 24, "timestamp_raw": 1700000000000},
                "geohash": "u4pruyd", "id": "dev7", "msg": "hi", "s": "U", "s1_id": "t1",
                "s1_s": "ok", "s1_u": "Cel", "s1_v": 0.2146, "s2_id": "p1", "s2_s": "ok",
                "s2_u": "Pa", "s2_v": 1013.25, "t_raw": 1700000000000})
            self.assertEqual(sender.send_text(line), bytes.fromhex(
                "7F 01 00 00 00 11 18 01 8B CF E5 68 00 00 6F 97"))
            self.assertEqual(packet_kind(sender.send_text(line, force_full=True)), "full")
            # aid overrides the prefix; the reading shares the sender's context.
            r = receiver.receive(sender.send_text(line, aid=5))
            self.assertEqual(r.aid, 5)


if __name__ == "__main__":
    unittest.main()
