"""Round trips of readings through the ctypes wrapper (Python 3.12)."""

import tempfile
import unittest

from veziza import (Compressor, Reading, Receiver, Sender, Sensor, VezizaError, fusion_run,
                    packet_kind, source_id, version)

# The sending side's one-call example: a fresh context answers this line with
# a 75-byte full packet, and a fresh receiving context reads it back as below.
LINE = "17;dev7.U.AYvP5WgA|t1>ok.Cel:yC|p1>ok.Pa:GvVq|&u4pruyd|@aGk"
FULL_PACKET = bytes.fromhex("3F01000000111801 8BCFE56800".replace(" ", "")) + LINE.encode() + \
    bytes.fromhex("75267F")
READING_JSON = (
    '{"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,'
    '"source_aid":17,"tid":24,"timestamp_raw":1700000000000},"geohash":"u4pruyd","id":"dev7",'
    '"msg":"hi","s":"U","s1_id":"t1","s1_s":"ok","s1_u":"Cel","s1_v":0.2146,"s2_id":"p1",'
    '"s2_s":"ok","s2_u":"Pa","s2_v":1013.25,"t_raw":1700000000000}')

# Contexts are process-wide: each test takes its own pair.
_next_ctx = [100]


def contexts() -> tuple[int, int]:
    _next_ctx[0] += 2
    return _next_ctx[0], _next_ctx[0] + 1


def reading(t: float, temp: float, state: str = "Online", msg: str | None = None) -> Reading:
    return Reading("dev7", t, state,
                   [Sensor("t1", temp, "celsius", "ok"), Sensor("p1", 1013.25, "hPa", "ok")],
                   geohash="u4pruyd", msg=msg)


class WrapperTest(unittest.TestCase):
    def test_version(self) -> None:
        self.assertRegex(version(), r"^tesseravolta_veziza/\d+\.\d+\.\d+$")

    def test_worked_example(self) -> None:
        send_ctx, recv_ctx = contexts()
        packet = fusion_run(LINE, ctx_id=send_ctx)
        self.assertEqual(packet, FULL_PACKET)
        self.assertEqual(Receiver(recv_ctx).receive_json(packet), READING_JSON)
        again = fusion_run(LINE, ctx_id=send_ctx)
        self.assertEqual(again, bytes.fromhex("7F010000001118018BCFE56800006F97"))

    def test_round_trip_through_batch(self) -> None:
        send_ctx, recv_ctx = contexts()
        cases = [  # (reading, expected packet kind)
            (reading(1700000000, 21.5), "full"),
            (reading(1700000060, 21.5), "unchanged"),
            (reading(1700000120, 21.625), "differential"),
            (reading(1700000180, 21.625, state="maintenance"), "full"),
            (reading(1700000240, -3.0, state="maintenance", msg="door opened"), "full"),
        ]
        with Compressor(units={"celsius": "Cel"}, states={"online": "U", "ok": "k"}) as c:
            packets = Sender(c, ctx_id=send_ctx).send([r for r, _ in cases])
        receiver = Receiver(recv_ctx)
        for (sent, kind), packet in zip(cases, packets, strict=True):
            with self.subTest(ts=sent.ts):
                assert packet is not None
                self.assertEqual(packet_kind(packet), kind)
                got = receiver.receive(packet)
                self.assertEqual(got["__packet_meta__"]["source_aid"], source_id("dev7"))
                self.assertEqual(got["id"], "dev7")
                self.assertEqual(got["s"], "U" if sent.state == "Online" else sent.state)
                self.assertEqual(got["t_raw"], int(sent.ts * 1000))
                self.assertEqual([got["s1_u"], got["s1_s"], got["s2_u"]], ["Cel", "k", "hPa"])
                self.assertEqual([got["s1_v"], got["s2_v"]], [s.value for s in sent.sensors])
                self.assertEqual(got["geohash"], "u4pruyd")
                self.assertEqual(got.get("msg"), sent.msg)

    def test_registry_lets_a_new_receiver_continue(self) -> None:
        with tempfile.TemporaryDirectory() as root, Compressor() as c:
            send_ctx, recv_ctx = contexts()
            sender = Sender(c, ctx_id=send_ctx, registry_root=root)
            sender.send([reading(1700000000, 20.0)])
            [packet] = sender.send([reading(1700000060, 20.5)])
            assert packet is not None
            self.assertEqual(packet_kind(packet), "differential")
            with self.assertRaisesRegex(VezizaError, "fusion_receive_apply_failed"):
                Receiver(recv_ctx).receive(packet)
            got = Receiver(recv_ctx + 1000, registry_root=root).receive(packet)
            self.assertEqual(got["s1_v"], 20.5)

    def test_compact_text(self) -> None:
        with Compressor(precision=2, units={"celsius": "Cel"}, states={"online": "U"}) as c:
            r = Reading("dev7", 1700000000, "ONLINE", [Sensor("t1", 21.456, "celsius", "ok")],
                        geohash="u4pruyd", msg="hi")
            self.assertEqual(c.compact_text(r), "dev7.U.AYvP5WgA|t1>ok.Cel:yC|&u4pruyd|@aGk")

    def test_errors_are_exceptions(self) -> None:
        with self.assertRaisesRegex(VezizaError, "compressor configuration"):
            Compressor(precision=19)
        c = Compressor()
        c.close()
        c.close()  # closing twice is harmless
        with self.assertRaisesRegex(VezizaError, "closed"):
            c.compact_text(reading(0, 0))
        with self.assertRaisesRegex(VezizaError, "Packet too short"):
            Receiver().receive(b"\x3f")
        with self.assertRaisesRegex(VezizaError, "auto_decompose_failed"):
            fusion_run("17;no separators here")


if __name__ == "__main__":
    unittest.main()
