"""The receiver fleet end to end: a NATS server with JetStream (started here
on free loopback ports, with the shipped configuration and so its partition
mapping), tvz gateway and tvz serve. Skipped when nats-server is not
installed. Every wait is on a condition (a port, a stream's count, the
serves' metrics), bounded by DEADLINE.

Environment: TVZ (the tool), TV_DATA_DIR (examples/data), TV_FLEET_CONF
(deploy/nats-server.conf).
"""
import base64
import collections
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

TVZ = os.environ.get("TVZ", "")
DATA = os.environ.get("TV_DATA_DIR", "")
CONF = os.environ.get("TV_FLEET_CONF", "")
NATS_SERVER = shutil.which("nats-server") or (
    "/usr/sbin/nats-server" if os.access("/usr/sbin/nats-server", os.X_OK) else None)
MOSQUITTO_PUB = shutil.which("mosquitto_pub")
SAMPLE = os.path.join(DATA, "readings.jsonl")
DEADLINE = 60  # seconds any one process may take


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=45):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"nothing listens on port {port}")


class NatsServer:
    """nats-server with the shipped configuration on its own ports and store."""

    def __init__(self, workdir, name="n1", extra="", auth=False):
        """auth: keep the configuration's authorization include (the
        nats-auth.conf that deploy/tvz-fleet-users makes, with the test's
        users, must then be in workdir); without it the server trusts every
        client."""
        self.port = free_port()
        self.mqtt_port = free_port()
        self.store = os.path.join(workdir, name + "-store")
        with open(CONF, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("listen: 127.0.0.1:4222", f"listen: 127.0.0.1:{self.port}")
        text = text.replace("listen: 127.0.0.1:1883", f"listen: 127.0.0.1:{self.mqtt_port}")
        text = re.sub(r"store_dir: \S+", f"store_dir: {self.store}", text)
        text = text.replace("server_name: tv-fleet-1", f"server_name: {name}")
        if not auth:
            text = re.sub(r'^include "nats-auth.conf"\n', "", text, flags=re.M)
        self.conf = os.path.join(workdir, name + ".conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(text + extra)
        self.log = os.path.join(workdir, name + ".log")
        self.proc = None
        self.url = f"nats://127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([NATS_SERVER, "-c", self.conf, "-l", self.log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class RawNats:
    """Just enough of the NATS client protocol to publish as any client
    could and to ask the JetStream API (requests on $JS.API.*), such as for
    a stream's messages."""

    connections = itertools.count(1)

    def __init__(self, port, user=None, password=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        # An inbox of each connection's own: several may ask at once.
        self.inbox = f"_INBOX.raw.{next(RawNats.connections)}"
        self.line()  # INFO
        login = {"verbose": False, "pedantic": False, "headers": True}
        if user:
            login.update(user=user, **{"pass": password})
        self.sock.sendall(f"CONNECT {json.dumps(login)}\r\nSUB {self.inbox} 1\r\n".encode())

    def close(self):
        self.sock.close()

    def fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def publish(self, subject, data, reply=""):
        self.sock.sendall(f"PUB {subject} {reply} {len(data)}\r\n".encode() + data + b"\r\n")

    def request(self, subject, payload=b""):
        self.publish(subject, payload, self.inbox)
        self.sock.sendall(b"PING\r\n")
        while True:
            line = self.line()
            if line == "PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(("MSG ", "HMSG ")):
                fields = line.split()
                size, skip = int(fields[-1]), int(fields[-2]) if line[0] == "H" else 0
                self.fill(size + 2)
                body, self.buf = self.buf[skip:size], self.buf[size + 2:]
                return json.loads(body)
            elif line.startswith("-ERR"):
                raise ConnectionError(line)

    def messages(self, stream):
        """(headers text, data) of every message stream holds, in order."""
        state = self.request(f"$JS.API.STREAM.INFO.{stream}")["state"]
        for seq in range(state["first_seq"], state["last_seq"] + 1):
            ask = json.dumps({"seq": seq}).encode()
            reply = self.request(f"$JS.API.STREAM.MSG.GET.{stream}", ask)
            if "message" in reply:
                m = reply["message"]
                yield base64.b64decode(m.get("hdrs", "")).decode(), base64.b64decode(m["data"])

    def stream_message(self, seq):
        """Subject and bytes of the packet stream's message seq."""
        reply = self.request("$JS.API.STREAM.MSG.GET.TV_PACKETS", json.dumps({"seq": seq}).encode())
        message = reply["message"]
        return message["subject"], base64.b64decode(message["data"])


def crc32c(data):
    """CRC-32C (Castagnoli, reflected, as the compact frame's check)."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def packet_source(packet):
    """(aid, ts) of a packet frame: cmd, route count R, R route ids (the
    last the source), template id, 48-bit milliseconds. A compact frame
    (first byte 0xC0 to 0xEF) names its source after its first byte and its
    flags byte, when it has one; its time is relative (None)."""
    if 0xC0 <= packet[0] < 0xF0:
        at = 2 if packet[0] & 0x04 else 1
        return int.from_bytes(packet[at:at + (packet[0] & 0x03) + 1], "big"), None
    routes = packet[1]
    aid = int.from_bytes(packet[2 + 4 * routes - 4:2 + 4 * routes], "big")
    at = 3 + 4 * routes
    return aid, int.from_bytes(packet[at:at + 6], "big")


def tvz(*args, **kw):
    return subprocess.run([TVZ, *args], capture_output=True, timeout=DEADLINE, check=True, **kw)


CHILDREN = []


def spawn(args, pipe_stderr=False, **kw):
    """A child whose standard error goes to a file (a pipe nobody reads
    would stop a child that writes much), or with pipe_stderr to a pipe the
    test reads as it goes."""
    err = None if pipe_stderr else tempfile.NamedTemporaryFile("w+", prefix="tvz-fleet-err-",
                                                                delete=False)
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE if pipe_stderr else err, text=True, **kw)
    proc.err_file = err
    CHILDREN.append(proc)
    return proc


def serve(url, out, *extra, idle=3, **kw):
    idle_args = ["--exit-idle", str(idle)] if idle else []
    return spawn([TVZ, "serve", "--nats", url, *idle_args, "-o", out, "--append",
                  *extra], **kw)


def errors(proc):
    with open(proc.err_file.name, encoding="utf-8") as f:
        return f.read()


def finish(proc):
    _, piped = proc.communicate(timeout=DEADLINE)
    return proc.returncode, piped if proc.err_file is None else errors(proc)


def stop(test, procs, *absent):
    """Stops every proc with SIGTERM, at once; each must then exit 0 without
    any of absent on its standard error. Their standard errors, in order."""
    for proc in procs:
        proc.send_signal(signal.SIGTERM)
    errs = []
    for proc in procs:
        rc, err = finish(proc)
        test.assertEqual(rc, 0, err)
        for text in absent:
            test.assertNotIn(text, err)
        errs.append(err)
    return errs


def lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        return r.read().decode()


def metric(text, name, labels=""):
    m = re.search(re.escape(name) + r"\{" + re.escape(labels) + r"[^}]*\} (\d+)", text)
    return int(m.group(1)) if m else None


def metric_sum(text, name):
    return sum(int(v) for v in re.findall(re.escape(name) + r"\{[^}]*\} (\d+)", text))


def dead_letters(text):
    return metric_sum(text, "tvz_dead_letters_total")


def owned(text):
    """The partitions a serve's metrics say it reads."""
    return {int(p) for p in re.findall(r'tvz_partition_owned\{[^}]*partition="(\d+)"\} 1', text)}


def partition_of(ctx, aid, partitions=16):
    """The server mapping's partition(P,1,2): FNV-1a of the two tokens."""
    h = 2166136261
    for c in f"{ctx}{aid}".encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h % partitions


def frames(path):
    """The frames of a packet file of tvz send (each after its length)."""
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return out


@unittest.skipUnless(NATS_SERVER and TVZ and CONF, "needs nats-server and tvz with NATS")
class FleetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tvz-fleet-")
        self.servers = []

    def tearDown(self):
        while CHILDREN:
            proc = CHILDREN.pop()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for pipe in (proc.stdin, proc.stderr):
                if pipe and not pipe.closed:
                    pipe.close()
            if proc.err_file is not None:
                proc.err_file.close()
                os.unlink(proc.err_file.name)
        for s in self.servers:
            s.stop()
        if os.environ.get("TVZ_FLEET_KEEP"):
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def server(self, **kw):
        s = NatsServer(self.dir, **kw)
        self.servers.append(s)
        s.start()
        return s

    def expected(self, readings, *extra):
        """What tvz recv prints for the packets of these readings."""
        packets = self.path("expected.pkt")
        tvz("send", *extra, readings, "-o", packets, "-f")
        return tvz("recv", *extra, packets).stdout.decode().splitlines()

    def keys(self, name, aids, seed):
        """A private keys file with a key for each source."""
        path = self.path(name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for aid in sorted(aids):
                f.write(f"{aid}={(seed * 64 + aid) % 2**256:064x}\n")
        return path

    def wait_for_lines(self, outs, count):
        end = time.monotonic() + DEADLINE
        while sum(len(lines(out)) for out in outs if os.path.exists(out)) < count:
            self.assertLess(time.monotonic(), end, "the readings did not come out in time")
            time.sleep(0.2)

    def assert_all_out(self, expected, outs):
        got = collections.Counter(line for out in outs for line in lines(out))
        want = collections.Counter(expected)
        wrong = [line for line in got if line not in want]
        missing = [line for line, n in want.items() if got[line] < n]
        self.assertEqual(wrong, [], "readings that were not sent")
        self.assertEqual(missing, [], "readings sent but not out")
        return sum(got.values()) - len(expected)  # redelivered duplicates

    def test_sample_through_gateway_and_two_serves(self):
        nats = self.server()
        expected = self.expected(SAMPLE)
        ports = [free_port(), free_port()]
        outs = [self.path("out1.jsonl"), self.path("out2.jsonl")]
        serves = [serve(nats.url, out, "--metrics", f"127.0.0.1:{port}")
                  for out, port in zip(outs, ports)]
        self.wait_owners(ports)
        gateway = tvz("gateway", "--nats", nats.url, SAMPLE)
        self.assertEqual(gateway.returncode, 0)
        text = metrics(ports[0])
        for family in ("tvz_packets_total", "tvz_readings_total", "tvz_errors_total",
                       "tvz_redeliveries_total", "tvz_dead_letters_total", "tvz_bytes_in_total",
                       "tvz_bytes_out_total", "tvz_partition_owned", "tvz_partition_lag",
                       "tvz_partition_snapshot_age_seconds", "tv_library_received_total"):
            self.assertIn("# TYPE " + family, text)
        for proc in serves:
            rc, err = finish(proc)
            self.assertEqual(rc, 0, err)
            self.assertNotIn("dead letter", err)
        duplicates = self.assert_all_out(expected, outs)
        print(f"\n{len(expected)} readings, {duplicates} duplicates", end=" ")
        # Both receivers took a share.
        self.assertTrue(all(lines(out) for out in outs))

    def test_sample_in_compact_frames_through_gateway_and_two_serves(self):
        nats = self.server()
        expected = self.expected(SAMPLE)  # what plain frames carry
        ports = [free_port(), free_port()]
        outs = [self.path("out1.jsonl"), self.path("out2.jsonl")]
        serves = [serve(nats.url, out, "--metrics", f"127.0.0.1:{port}")
                  for out, port in zip(outs, ports)]
        self.wait_owners(ports)
        gateway = tvz("gateway", "--nats", nats.url, "--compact", SAMPLE)
        self.assertEqual(gateway.returncode, 0)
        raw = RawNats(nats.port)
        try:
            firsts = {raw.stream_message(seq)[1][0] for seq in range(1, len(expected) + 1)}
        finally:
            raw.close()
        self.assertTrue(all(0xC0 <= b < 0xF0 for b in firsts), sorted(firsts))
        for proc in serves:
            rc, err = finish(proc)
            self.assertEqual(rc, 0, err)
            self.assertNotIn("dead letter", err)
        self.assert_all_out(expected, outs)
        self.assertTrue(all(lines(out) for out in outs))
        # A compact frame under another source's subject is that subject's
        # dead letter, read by the source its frame names.
        raw = RawNats(nats.port)
        try:
            _, packet = raw.stream_message(1)
            at = 2 if packet[0] & 0x04 else 1  # after the flags byte, when there is one
            named = int.from_bytes(packet[at:at + (packet[0] & 0x03) + 1], "big")
            other = next(json.loads(l)["aid"] for l in expected
                         if json.loads(l)["aid"] != named)
            raw.publish(f"tv.pkt.1.{other}", packet)
            wait_until(lambda: stream_count(nats.port) == len(expected) + 1,
                       "the packet did not arrive")
        finally:
            raw.close()
        late = self.path("out3.jsonl")
        rc, err = finish(serve(nats.url, late))
        self.assertEqual(rc, 0, err)
        self.assertIn(f"tv.pkt.1.{other} stream sequence {len(expected) + 1}: dead letter: "
                      "the packet's source is not the one its subject names", err)
        self.assertEqual(lines(late), [])

    def test_keyed_fleet_refuses_forged_and_replayed_packets(self):
        nats = self.server()
        aids = {json.loads(l)["aid"] for l in self.expected(SAMPLE)}
        keys = self.keys("keys", aids, seed=1)
        expected = self.expected(SAMPLE, "--keys", keys)
        outs = [self.path("out1.jsonl"), self.path("out2.jsonl")]
        serves = [serve(nats.url, out, "--keys", keys, idle=10) for out in outs]
        tvz("gateway", "--nats", nats.url, "--keys", keys, SAMPLE)
        self.wait_for_lines(outs, len(expected))

        # The first packet again, taken by the serve that did not read it.
        raw = RawNats(nats.port)
        subject, first = raw.stream_message(1)
        reader = 0 if expected[0] in lines(outs[0]) else 1
        serves[reader].send_signal(signal.SIGTERM)
        rc, err = finish(serves[reader])
        self.assertEqual(rc, 0, err)
        other = serves[1 - reader]
        # A later reading of the same source under a key that is not its own.
        device = json.loads(expected[0])["device"]
        with open(SAMPLE, encoding="utf-8") as f:
            reading = json.loads(next(l for l in f if json.loads(l)["device"] == device))
        reading["ts"] += 86_400_000
        reading["sensors"][0]["value"] = 99
        forged_in = self.path("forged.jsonl")
        write(forged_in, json.dumps(reading) + "\n")
        forged = self.path("forged.pkt")
        tvz("send", "--keys", self.keys("wrong", aids, seed=2), forged_in, "-o", forged)
        with open(forged, "rb") as f:
            forged_frame = f.read()[4:]  # after the length prefix
        raw.publish(subject, first)
        raw.publish(subject, forged_frame)
        raw.request("$JS.API.STREAM.INFO.TV_PACKETS", b"")  # both are in
        raw.close()

        rc, err = finish(other)
        self.assertEqual(rc, 0, err)
        self.assert_all_out(expected, outs)  # the forged reading is not among them
        self.assertEqual(len(re.findall("dead letter", err)), 2, err)
        self.assertRegex(err, r"dead letter: refused \(replay\)")
        self.assertRegex(err, r"dead letter: refused \(unauthenticated\)")

    def test_serve_refuses_a_keys_file_others_can_read(self):
        keys = self.path("open.keys")
        write(keys, "7=" + "00" * 32 + "\n")
        os.chmod(keys, 0o644)
        proc = subprocess.run([TVZ, "serve", "--nats", "nats://127.0.0.1:1", "--keys", keys],
                              capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr, r"--keys: .*open.keys: keys file is readable by group or others")

    def test_gateway_survives_a_server_restart(self):
        nats = self.server()
        readings = self.path("part.jsonl")
        with open(SAMPLE, encoding="utf-8") as f:
            part = f.read().splitlines(keepends=True)[:1500]
        with open(readings, "w", encoding="utf-8") as f:
            f.writelines(part)
        gateway = spawn([TVZ, "gateway", "--nats", nats.url], stdin=subprocess.PIPE)
        first_half_in, server_gone = threading.Event(), threading.Event()

        def feed():  # the gateway stops reading while it cannot publish
            gateway.stdin.writelines(part[:750])
            gateway.stdin.flush()
            first_half_in.set()
            server_gone.wait(DEADLINE)
            gateway.stdin.writelines(part[750:])
            gateway.stdin.close()

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        first_half_in.wait(DEADLINE)
        time.sleep(0.5)
        nats.stop()
        server_gone.set()
        time.sleep(2)
        nats.start()
        feeder.join(DEADLINE)
        gateway.stdin = None  # closed by the feeder
        rc, err = finish(gateway)
        self.assertEqual(rc, 0, err)
        out = self.path("out.jsonl")
        rc, err = finish(serve(nats.url, out))
        self.assertEqual(rc, 0, err)
        # Each once, each source's in order.
        def by_source(readings):
            order = collections.defaultdict(list)
            for line in readings:
                order[json.loads(line)["aid"]].append(line)
            return order
        self.assertEqual(by_source(lines(out)), by_source(self.expected(readings)))

    def test_unreadable_packet_becomes_a_dead_letter(self):
        nats = self.server()
        # The second reading of a device, from a sender that made its first
        # packet elsewhere: no receiver has that template.
        with open(SAMPLE, encoding="utf-8") as f:
            sample = f.read().splitlines(keepends=True)
        device = json.loads(sample[0])["device"]
        second = next(l for l in sample[1:] if json.loads(l)["device"] == device)
        first, later = self.path("first.jsonl"), self.path("later.jsonl")
        write(first, sample[0])
        write(later, second)
        registry = self.path("sender")
        tvz("send", "--registry", registry, first, "-o", self.path("elsewhere.pkt"))
        tvz("gateway", "--nats", nats.url, "--registry", registry, later)
        port = free_port()
        out = self.path("out.jsonl")
        proc = serve(nats.url, out, "--metrics", f"127.0.0.1:{port}", idle=4)
        wait_port(port)
        end = time.monotonic() + 30
        while dead_letters(metrics(port)) != 1 and time.monotonic() < end:
            time.sleep(0.2)
        text = metrics(port)
        rc, err = finish(proc)
        self.assertEqual(rc, 0, err)
        # At once, with the resync request it sent.
        self.assertRegex(err, r"dead letter: unknown template \(\"fusion_receive_apply_failed\"\)"
                              r".*\(resync requested: tv\.resync\.1\.\d+\)")
        self.assertEqual(metric(text, "tvz_dead_letters_total", 'command="serve",reason="unknown_template"'), 1)
        self.assertEqual(dead_letters(text), 1)
        self.assertEqual(metric(text, "tvz_redeliveries_total"), 0)
        self.assertEqual(lines(out), [])

    def test_serve_within_a_small_memory_budget(self):
        nats = self.server()
        expected = self.expected(SAMPLE)
        port = free_port()
        out = self.path("out.jsonl")
        # A context that holds about one source: the others are let go of
        # as the sample's devices take turns, and come back from the
        # serve's own documents, so no reading is lost.
        proc = serve(nats.url, out, "--metrics", f"127.0.0.1:{port}",
                     "--max-context-bytes", "16384", idle=4)
        self.wait_owners([port])
        tvz("gateway", "--nats", nats.url, SAMPLE)
        wait_until(lambda: metric_sum(metrics(port), "tvz_packets_total") >= len(expected),
                   "the packets were not read")
        text = metrics(port)
        rc, err = finish(proc)
        self.assertEqual(rc, 0, err)
        self.assertGreater(metric(text, "tv_library_evicted_total", 'kind="sources"'), 0)
        self.assertEqual(dead_letters(text), 0, err)
        self.assert_all_out(expected, [out])

    def test_lossy_link_gives_right_or_reported_readings(self):
        """Packets lost and reordered before the stream: every reading that
        comes out is the one sent, every other one is a dead letter with its
        reason, and only the readings of lost packets are missing."""
        nats = self.server()
        send = ["--full-every", "8"]  # a source that lost track is back within 8 packets
        packets = self.path("expected.pkt")
        tvz("send", *send, SAMPLE, "-o", packets)
        expected = {}
        for line in tvz("recv", packets).stdout.decode().splitlines():
            reading = json.loads(line)
            expected[(reading["aid"], reading["ts"])] = line
        outs = [self.path("out1.jsonl"), self.path("out2.jsonl")]
        serves = [serve(nats.url, out, idle=6) for out in outs]
        gateway = tvz("gateway", "--nats", nats.url, *send,
                      "--test-link", "drop=3,reorder=3,seed=7", SAMPLE)
        log = gateway.stderr.decode()
        self.assertRegex(log, r"tvz gateway: \d+ readings, \d+ packets \(\d+ full, \d+ unchanged, "
                              r"\d+ differential\), \d+ packet bytes")
        lost = {(int(a), int(t))
                for a, t in re.findall(r"lost the packet of aid (\d+) ts (\d+)", log)}
        summary = re.search(r"test link: (\d+) packets lost, (\d+) delivered late", log)
        self.assertEqual(int(summary.group(1)), len(lost))
        self.assertGreater(int(summary.group(2)), 0)
        for proc in serves:
            rc, err = finish(proc)
            self.assertEqual(rc, 0, err)
        reader = RawNats(nats.port)
        reported = {}  # (aid, ts) -> why its packet could not be read
        try:
            for headers, packet in reader.messages("TV_DEAD"):
                why = re.search(r"^Tv-Error: (.*?)\r$", headers, re.M)
                self.assertIsNotNone(why, "a dead letter without its reason")
                reported[packet_source(packet)] = why.group(1)
        finally:
            reader.close()
        right, wrong = set(), []
        for line in (l for out in outs for l in lines(out)):
            reading = json.loads(line)
            key = (reading["aid"], reading["ts"])
            if expected.get(key) == line:
                right.add(key)
            else:
                wrong.append(line)
        missing = set(expected) - right - set(reported)
        reasons = collections.Counter(re.sub(r" \(stream sequence \d+\)", "", why.split(":")[0])
                                      for why in reported.values())
        print(f"\n{len(right)} right, {len(reported)} reported ({len(right & set(reported))} of "
              f"them also right) {dict(reasons)}, {len(missing)} missing, {len(lost)} lost on "
              "the link", end=" ")
        self.assertEqual(wrong, [], "readings that were not sent")
        self.assertTrue(lost and reported, "the link lost nothing: the test tests nothing")
        self.assertGreater(reasons['stale packet ("stale_base")'], 0)
        self.assertEqual(missing, lost, "only the readings of lost packets may be missing")

    def cluster(self, size=3):
        """size servers in one JetStream cluster on loopback."""
        nodes = [NatsServer(self.dir, name=f"n{i + 1}") for i in range(size)]
        routes = [free_port() for _ in nodes]
        for node, port in zip(nodes, routes):
            others = ", ".join(f"nats-route://127.0.0.1:{p}" for p in routes if p != port)
            with open(node.conf, "a", encoding="utf-8") as f:
                f.write(f"\ncluster {{\n  name: tv\n  listen: 127.0.0.1:{port}\n"
                        f"  routes: [{others}]\n}}\n")
            self.servers.append(node)
            node.start()
        return nodes, ",".join(n.url for n in nodes)

    def test_three_node_cluster_with_a_receiver_killed_and_a_node_restarted(self):
        nodes, url = self.cluster()
        # The stream, replicated three times, once the cluster has a leader.
        empty = self.path("empty.jsonl")
        write(empty, "")
        end = time.monotonic() + 40
        while subprocess.run([TVZ, "gateway", "--nats", url, "--replicas", "3", empty],
                             capture_output=True, timeout=DEADLINE).returncode != 0:
            self.assertLess(time.monotonic(), end, "the cluster formed no JetStream")
            time.sleep(1)
        expected = self.expected(SAMPLE)
        outs = [self.path(f"out{i}.jsonl") for i in range(3)]
        serves = [serve(url, out, "--replicas", "3", "--lease", "3", idle=10) for out in outs]
        gateway = spawn([TVZ, "gateway", "--nats", url, SAMPLE])
        time.sleep(1)
        serves[0].kill()  # SIGKILL, mid-stream
        nodes[1].stop()
        time.sleep(2)
        nodes[1].start()
        rc, err = finish(gateway)
        self.assertEqual(rc, 0, err)
        for proc in serves[1:]:
            rc, err = finish(proc)
            self.assertEqual(rc, 0, err)
            self.assertNotIn("dead letter", err)
        duplicates = self.assert_all_out(expected, outs)
        print(f"\n{len(expected)} readings, {duplicates} duplicates", end=" ")

    @unittest.skipUnless(MOSQUITTO_PUB, "needs mosquitto_pub")
    def test_packet_over_mqtt_reaches_serve(self):
        nats = self.server()
        wait_port(nats.mqtt_port)
        first = self.path("first.jsonl")
        with open(SAMPLE, encoding="utf-8") as f:
            write(first, f.readline())
        expected = self.expected(first)
        aid = json.loads(expected[0])["aid"]
        with open(self.path("expected.pkt"), "rb") as f:
            frame = f.read()[4:]  # after the length prefix
        packet = self.path("frame.bin")
        write(packet, frame)
        out = self.path("out.jsonl")
        port = free_port()
        proc = serve(nats.url, out, "--metrics", f"127.0.0.1:{port}")
        wait_port(port)  # the stream is there: the server keeps what MQTT publishes
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(nats.mqtt_port), "-q", "1",
                        "-t", f"tv/pkt/1/{aid}", "-f", packet], check=True, timeout=30)
        rc, err = finish(proc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines(out), expected)

    def test_compact_frame_the_subject_names_the_source_of(self):
        """A device whose subject names it sends compact frames without its
        source id: serve reads them for the subject's source, and a frame
        under another source's subject is refused, never that source's."""
        nats = self.server()
        first = self.path("first.jsonl")
        with open(SAMPLE, encoding="utf-8") as f:
            write(first, f.readline())
        expected = self.expected(first)
        aid = json.loads(expected[0])["aid"]
        with open(self.path("expected.pkt"), "rb") as f:
            frame = f.read()[4:]  # after the length prefix
        routes = frame[1]
        text = frame[2 + 4 * routes + 7:-3].split(b";", 1)[1]  # the body after "aid;"
        # A full compact frame, flags byte 04 (the link names the source), its
        # check over the frame, the subject's source id and nothing else.
        head = bytes([0xC4, 0x04]) + text
        linked = head + (crc32c(head + aid.to_bytes(4, "big")) & 0xFFFFFF).to_bytes(3, "big")
        other = aid + 1
        out = self.path("out.jsonl")
        port = free_port()
        proc = serve(nats.url, out, "--metrics", f"127.0.0.1:{port}")
        wait_port(port)
        raw = RawNats(nats.port)
        try:
            raw.publish(f"tv.pkt.1.{other}", linked)
            raw.publish(f"tv.pkt.1.{aid}", linked)
            wait_until(lambda: stream_count(nats.port) == 2, "the packets did not arrive")
        finally:
            raw.close()
        rc, err = finish(proc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines(out), expected)
        self.assertIn(f"tv.pkt.1.{other} stream sequence 1: dead letter", err)
        self.assertNotIn(f"tv.pkt.1.{aid} stream sequence 2: dead letter", err)

    @unittest.skipUnless(MOSQUITTO_PUB, "needs mosquitto_pub")
    def test_readings_over_mqtt_reach_serve(self):
        nats = self.server()
        wait_port(nats.mqtt_port)
        with open(SAMPLE, encoding="utf-8") as f:
            sample = [f.readline() for _ in range(3)]
        readings = self.path("readings.jsonl")
        write(readings, "".join(sample))
        expected = self.expected(readings)
        gateway = spawn([TVZ, "gateway", "--nats", nats.url, "--subscribe", "tv.in.>",
                         "--exit-idle", "3"])
        reader = RawNats(nats.port)
        try:  # the stream keeps what MQTT publishes once the gateway made it
            end = time.monotonic() + DEADLINE
            while "error" in reader.request("$JS.API.STREAM.INFO.TV_IN"):
                self.assertLess(time.monotonic(), end, "the gateway made no stream TV_IN")
                time.sleep(0.1)
        finally:
            reader.close()
        messages = [("tv/in/site1", "".join(sample[:2])),  # two readings in one message
                    ("tv/in/site2", "not a reading\n"),
                    ("tv/in/site1", sample[2].rstrip("\n"))]
        for topic, message in messages:
            subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(nats.mqtt_port), "-q", "1",
                            "-t", topic, "-m", message], check=True, timeout=30)
        rc, err = finish(gateway)
        self.assertEqual(rc, 1, err)  # a message held no reading
        self.assertRegex(err, r"tv\.in\.site2 message \d+ line 1: not valid JSON")
        out = self.path("out.jsonl")
        rc, err = finish(serve(nats.url, out))
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(lines(out)), sorted(expected))  # sources in two partitions

    # ---- one owner per partition ------------------------------------------

    def stream_count(self, port, stream):
        reader = RawNats(port)
        try:
            info = reader.request(f"$JS.API.STREAM.INFO.{stream}")
        finally:
            reader.close()
        return info["state"]["messages"] if "state" in info else 0

    def wait_stream(self, port, stream, count, seconds=DEADLINE):
        """Waits until stream holds at least count messages; how long it took."""
        start = time.monotonic()
        while self.stream_count(port, stream) < count:
            self.assertLess(time.monotonic() - start, seconds,
                            f"{stream} did not reach {count} messages in time")
            time.sleep(0.1)
        return time.monotonic() - start

    def wait_owners(self, ports, partitions=16):
        """Waits until the serves behind these metrics ports read every
        partition between them, none above its share; each one's partitions."""
        share = -(-partitions // len(ports))
        end = time.monotonic() + DEADLINE
        for port in ports:
            wait_port(port)
        while True:
            views = [owned(metrics(port)) for port in ports]
            if (sum(len(v) for v in views) == partitions and
                    set().union(*views) == set(range(partitions)) and
                    all(len(v) <= share for v in views)):
                return views
            self.assertLess(time.monotonic(), end, f"the serves did not share the partitions: {views}")
            time.sleep(0.1)

    def readings_out(self, port):
        """The readings TV_READINGS holds, as JSON lines."""
        reader = RawNats(port)
        try:
            return [data.decode() for _, data in reader.messages("TV_READINGS")]
        finally:
            reader.close()

    def test_each_partition_is_read_by_one_serve(self):
        """Four serves started at once on a new server agree on streams and
        buckets, divide the partitions, and each partition's packets are all
        read by the one serve that owns it."""
        nats = self.server()
        expected = self.expected(SAMPLE)
        ports = [free_port() for _ in range(4)]
        outs = [self.path(f"out{i}.jsonl") for i in range(4)]
        serves = [serve(nats.url, out, "--metrics", f"127.0.0.1:{port}", idle=0)
                  for out, port in zip(outs, ports)]
        views = self.wait_owners(ports)
        self.assertEqual([len(v) for v in views], [4, 4, 4, 4])
        tvz("gateway", "--nats", nats.url, SAMPLE)
        self.wait_stream(nats.port, "TV_READINGS", len(expected))
        after = [owned(metrics(port)) for port in ports]
        stop(self, serves, "dead letter", "lease")
        self.assertEqual(after, views, "a partition changed hands without a serve leaving")
        self.assertEqual(self.assert_all_out(expected, outs), 0)
        for out, view in zip(outs, views):
            read = {partition_of(1, json.loads(line)["aid"]) for line in lines(out)}
            self.assertTrue(read <= view, f"read partitions {read - view} it does not own")
        self.assertEqual(collections.Counter(self.readings_out(nats.port)),
                         collections.Counter(line for line in expected))

    def test_few_long_lived_sources_with_a_serve_killed_and_one_started_later(self):
        """3 sources of 4,000 readings each through a gateway and three serves:
        one killed with SIGKILL mid-stream, one started later. Every reading
        is stored once in TV_READINGS, as sent; no dead letter."""
        nats = self.server()
        readings = self.path("long.jsonl")
        subprocess.run(["python3", os.path.join(DATA, "gen_readings.py"), "--devices", "3",
                        "--minutes", "4000", "--seed", "5", "-o", readings], check=True,
                       timeout=DEADLINE)
        expected = self.expected(readings)
        self.assertEqual(len(expected), 12000)
        self.assertEqual(len({json.loads(line)["aid"] for line in expected}), 3)
        ports = [free_port() for _ in range(3)]
        outs = [self.path(f"out{i}.jsonl") for i in range(3)]
        fast = ["--lease", "2", "--snapshot-secs", "0.5", "--snapshot-every", "500"]

        def start(i):
            return serve(nats.url, outs[i], "--metrics", f"127.0.0.1:{ports[i]}", *fast, idle=0)

        serves = [start(0), start(1)]
        self.wait_owners(ports[:2])
        gateway = spawn([TVZ, "gateway", "--nats", nats.url, readings])
        self.wait_stream(nats.port, "TV_READINGS", 3000)
        # The victim: a serve that is reading.
        victim = next(i for i in (0, 1) if os.path.exists(outs[i]) and lines(outs[i]))
        serves[victim].kill()
        serves[victim].wait()
        serves.append(start(2))
        rc, err = finish(gateway)
        self.assertEqual(rc, 0, err)
        took = self.wait_stream(nats.port, "TV_READINGS", len(expected))
        live = [proc for i, proc in enumerate(serves) if i != victim]
        stop(self, live, "dead letter")
        out = self.readings_out(nats.port)
        self.assertEqual(len(out), len(expected), "readings stored twice or missing")
        self.assertEqual(collections.Counter(out), collections.Counter(expected))
        self.assertEqual(self.stream_count(nats.port, "TV_DEAD"), 0)
        duplicates = self.assert_all_out(expected, [o for o in outs if os.path.exists(o)])
        print(f"\n{len(expected)} readings, {duplicates} written again to -o after the "
              f"takeover, the rest {took:.1f} s after the gateway", end=" ")

    def test_a_stopped_serve_is_deposed_and_stays_quiet(self):
        """A serve stopped (SIGSTOP) longer than its lease loses its partitions
        to the other; woken again it stops reading them before it writes
        anything, and every reading is still stored once, as sent."""
        nats = self.server()
        readings = self.path("long.jsonl")
        subprocess.run(["python3", os.path.join(DATA, "gen_readings.py"), "--devices", "6",
                        "--minutes", "1000", "--seed", "9", "-o", readings], check=True,
                       timeout=DEADLINE)
        expected = self.expected(readings)
        ports = [free_port(), free_port()]
        outs = [self.path("out0.jsonl"), self.path("out1.jsonl")]
        serves = [serve(nats.url, out, "--metrics", f"127.0.0.1:{port}", "--lease", "1.5",
                        "--snapshot-secs", "0.5", idle=0) for out, port in zip(outs, ports)]
        self.wait_owners(ports)
        gateway = spawn([TVZ, "gateway", "--nats", nats.url, readings])
        self.wait_stream(nats.port, "TV_READINGS", 1000)
        victim = next(i for i in (0, 1) if os.path.exists(outs[i]) and lines(outs[i]))
        serves[victim].send_signal(signal.SIGSTOP)
        end = time.monotonic() + DEADLINE
        while len(owned(metrics(ports[1 - victim]))) < 16:  # the other took everything
            self.assertLess(time.monotonic(), end, "the stopped serve's partitions were not taken")
            time.sleep(0.1)
        serves[victim].send_signal(signal.SIGCONT)
        rc, err = finish(gateway)
        self.assertEqual(rc, 0, err)
        self.wait_stream(nats.port, "TV_READINGS", len(expected))
        errs = stop(self, serves, "dead letter")
        self.assertRegex(errs[victim], r"partition \d+: lease (lost|not renewed in time), "
                                       r"stopped reading it")
        self.assertEqual(collections.Counter(self.readings_out(nats.port)),
                         collections.Counter(expected))
        self.assert_all_out(expected, outs)

    # ---- hostile traffic ------------------------------------------------------

    def test_hostile_traffic_costs_only_itself(self):
        """Wrong CRC, a cut frame, a wrong key, a replayed sealed packet,
        poisoned bucket documents and 20,000 stuck packets of one source:
        each is only a dead letter or a message; every other reading is out,
        right and once."""
        nats = self.server()
        with open(SAMPLE, encoding="utf-8") as f:
            sample = f.read().splitlines(keepends=True)
        stuck_device, stuck = "stuck-1", 20000
        stuck_in = self.path("stuck.jsonl")
        write(stuck_in, "".join(
            json.dumps({"device": stuck_device, "ts": 1718236800000 + 1000 * i,
                        "sensors": [{"id": "t", "value": 20 + i % 7}]}) + "\n"
            for i in range(stuck + 1)))
        probe = self.path("probe.pkt")
        tvz("send", stuck_in, "-o", probe, "-f")
        stuck_aid = packet_source(frames(probe)[0])[0]
        all_lines = self.expected(SAMPLE)
        aids = {json.loads(l)["aid"] for l in all_lines} | {stuck_aid}
        keys = self.keys("keys", aids, seed=1)
        first, second = self.path("first.jsonl"), self.path("second.jsonl")
        write(first, "".join(sample[:3000]))
        write(second, "".join(sample[3000:]))
        expected = self.expected(SAMPLE, "--keys", keys)
        lifetime = ["--keys", keys, "--snapshot-secs", "0.5"]

        one = serve(nats.url, self.path("out1.jsonl"), *lifetime, idle=0)
        tvz("gateway", "--nats", nats.url, "--keys", keys, first)
        self.wait_stream(nats.port, "TV_READINGS", 3000)
        one.send_signal(signal.SIGTERM)  # a clean stop: its snapshot is written
        rc, err = finish(one)
        self.assertEqual(rc, 0, err)

        # Three sources of the first half: one for the packets, two for the bucket.
        by_device = collections.OrderedDict()
        for line in all_lines[:3000]:
            reading = json.loads(line)
            by_device.setdefault(reading["device"], reading["aid"])
        (device, aid), (_, beyond_aid), (_, garbled_aid) = list(by_device.items())[:3]
        raw = RawNats(nats.port)
        subject = f"tv.pkt.1.{aid}"
        with open(SAMPLE, encoding="utf-8") as f:
            later = json.loads(next(l for l in f if json.loads(l)["device"] == device))
        later["ts"] += 86_400_000
        later_in, later_pkt = self.path("later.jsonl"), self.path("later.pkt")
        write(later_in, json.dumps(later) + "\n")
        tvz("send", "--keys", keys, later_in, "-o", later_pkt, "-f")
        good = frames(later_pkt)[0]
        tvz("send", "--keys", self.keys("wrong", aids, seed=2), later_in, "-o", later_pkt, "-f")
        forged = frames(later_pkt)[0]
        reader = RawNats(nats.port)
        try:
            first_packet = next(data for headers, data in reader.messages("TV_PACKETS")
                                if packet_source(data)[0] == aid)
        finally:
            reader.close()
        hostile = {
            "wrong CRC": good[:-1] + bytes([good[-1] ^ 0xFF]),
            "cut frame": good[:len(good) // 2],
            "wrong key": forged,
            "replayed sealed packet": first_packet,
        }
        for data in hostile.values():
            raw.publish(subject, data)
        # Poisoned documents: one beyond the stream, one that does not read.
        put = "$KV.tv_registry.1.{}"
        raw.request(put.format(beyond_aid), json.dumps(
            {"applied_seq": 10**12, "aid": str(beyond_aid), "templates": {}}).encode())
        raw.request(put.format(garbled_aid), b'{"applied_seq":5,"templates":')
        # The stuck source: every packet after a whole one nobody saw.
        tvz("send", "--keys", keys, stuck_in, "-o", probe, "-f")
        for data in frames(probe)[1:]:
            raw.publish(f"tv.pkt.1.{stuck_aid}", data)
        raw.request("$JS.API.STREAM.INFO.TV_PACKETS", b"")
        raw.close()

        port = free_port()
        two = serve(nats.url, self.path("out2.jsonl"), *lifetime, "--metrics",
                    f"127.0.0.1:{port}", idle=0)
        start = time.monotonic()
        tvz("gateway", "--nats", nats.url, "--keys", keys, second)
        took = self.wait_stream(nats.port, "TV_READINGS", len(expected))
        self.wait_stream(nats.port, "TV_DEAD", stuck + len(hostile))
        text = metrics(port)
        two.send_signal(signal.SIGTERM)
        rc, err = finish(two)
        self.assertEqual(rc, 0, err)
        self.assertEqual(collections.Counter(self.readings_out(nats.port)),
                         collections.Counter(expected))
        self.assertEqual(self.stream_count(nats.port, "TV_DEAD"), stuck + len(hostile))
        for why in (rf"tv_registry 1\.{beyond_aid}: refused the document \(its \"applied_seq\" "
                    r"1000000000000 lies beyond the packet stream",
                    rf"tv_registry 1\.{garbled_aid}: refused the document \(it is not a JSON"):
            self.assertTrue(re.search(why, err), why)
        self.assertEqual(len(re.findall(r"rebuilt from \d+ packets", err)), 2)
        reasons = {r: metric(text, "tvz_dead_letters_total", f'command="serve",reason="{r}"')
                   for r in ("damaged", "framing", "unauthenticated", "replay", "unknown_template",
                             "stale")}
        print(f"\n{len(expected)} readings in {time.monotonic() - start:.1f} s "
              f"({took:.1f} s after the gateway), dead letters {reasons}", end=" ")
        self.assertEqual(reasons["unauthenticated"], 1)
        self.assertEqual(reasons["replay"], 1)
        self.assertEqual(reasons["damaged"] + reasons["framing"], 2)
        self.assertEqual(reasons["unknown_template"] + reasons["stale"], stuck)
        # Resync requests for the stuck source: a few a second, not one a packet.
        self.assertLess(len(re.findall(r"\(resync requested: ", err)), 100)


FLEET_USERS = os.path.join(os.path.dirname(CONF), "tvz-fleet-users")
try:
    import bcrypt  # noqa: F401  (python3-bcrypt)
    BCRYPT = True
except ImportError:
    BCRYPT = bool(shutil.which("htpasswd"))  # apache2-utils
FULL_PACKET = 63  # the command byte of a packet that carries the whole reading


def stream_count(port, stream="TV_PACKETS", **login):
    reader = RawNats(port, **login)
    try:  # 0 before the stream is made
        return reader.request(f"$JS.API.STREAM.INFO.{stream}").get("state", {}).get("messages", 0)
    finally:
        reader.close()


def wait_until(check, what):
    end = time.monotonic() + DEADLINE
    while not check():
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.05)


def creds(path):
    with open(path, encoding="utf-8") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines())
    return {"user": fields["user"], "password": fields["password"]}


@unittest.skipUnless(NATS_SERVER and TVZ and CONF, "needs nats-server and tvz with NATS")
class GatewayTest(unittest.TestCase):
    """The gateway's side: its --registry after a kill, resync requests, and
    the shipped authorization."""

    setUp = FleetTest.setUp
    tearDown = FleetTest.tearDown
    path = FleetTest.path
    server = FleetTest.server
    expected = FleetTest.expected
    assert_all_out = FleetTest.assert_all_out

    def sample(self):
        with open(SAMPLE, encoding="utf-8") as f:
            return f.read().splitlines(keepends=True)

    def killed_and_restarted(self, readings, *form):
        """The readings through a gateway killed mid-stream (SIGKILL) and
        restarted on the lines the stream lacks: DIR never stands ahead of
        the stream, the restart brings it up to the stream first, and every
        reading comes out once and right. form: the gateway's sending
        options, both times."""
        nats = self.server()
        with open(readings, encoding="utf-8") as f:
            sample = f.read().splitlines(keepends=True)
        registry = self.path("registry")
        gateway = spawn([TVZ, "gateway", "--nats", nats.url, "--registry", registry, *form],
                        stdin=subprocess.PIPE)

        def feed():  # paced, so the gateway is mid-way at the kill
            try:
                for at in range(0, len(sample), 50):
                    gateway.stdin.writelines(sample[at:at + 50])
                    gateway.stdin.flush()
                    time.sleep(0.005)
                gateway.stdin.close()
            except BrokenPipeError:  # killed on the way
                pass

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        wait_until(lambda: stream_count(nats.port) >= len(sample) // 2,
                   "the gateway published nothing")
        gateway.kill()  # SIGKILL, packets in flight
        gateway.wait()
        feeder.join(DEADLINE)
        gateway.stdin = None  # the feeder's
        # The stream holds the first packets in order, one per reading.
        sent = stream_count(nats.port)
        self.assertLess(sent, len(sample), "the gateway was through before the kill")
        behind = 0
        reader = RawNats(nats.port)
        try:  # sources whose DIR document does not reflect their last packet
            last = {}
            for seq, (_, packet) in enumerate(reader.messages("TV_PACKETS"), 1):
                last[packet_source(packet)[0]] = seq
        finally:
            reader.close()
        for aid, seq in last.items():
            name = f"{aid:010d}"
            path = os.path.join(registry, name[:2], name[2:4], f"{aid}.json")
            written = 0  # DIR is written twice a second: a source may have no file yet
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    written = json.load(f)["stream_seq"]
            self.assertLessEqual(written, seq, "DIR is ahead of the stream")
            behind += written < seq
        rest = self.path("rest.jsonl")
        write(rest, "".join(sample[sent:]))
        restarted = tvz("gateway", "--nats", nats.url, "--registry", registry, *form, rest)
        # Every source behind in DIR was brought up to the stream.
        self.assertNotIn("goes whole", restarted.stderr.decode())
        out = self.path("out.jsonl")
        rc, err = finish(serve(nats.url, out))
        self.assertEqual(rc, 0, err)
        self.assertNotIn("dead letter", err)
        print(f"\nkilled after {sent} packets, {behind} sources behind in DIR", end=" ")
        self.assertEqual(self.assert_all_out(self.expected(readings), [out]), 0)

    def test_gateway_killed_mid_stream_and_restarted_on_the_rest(self):
        self.killed_and_restarted(SAMPLE)  # 300 sources of 20 readings

    def test_gateway_of_few_long_lived_sources_killed_and_restarted(self):
        self.killed_and_restarted(self.few_long_lived())  # 3 sources of 1,500 readings

    def test_compact_gateway_killed_mid_stream_and_restarted_on_the_rest(self):
        self.killed_and_restarted(SAMPLE, "--compact")

    def test_compact_gateway_of_few_long_lived_sources_killed_and_restarted(self):
        self.killed_and_restarted(self.few_long_lived(), "--compact")

    def few_long_lived(self):
        readings = self.path("few.jsonl")
        subprocess.run([sys.executable, os.path.join(DATA, "gen_readings.py"), "--devices", "3",
                        "--minutes", "1500", "-o", readings], check=True, timeout=DEADLINE)
        return readings

    def test_resync_request_makes_the_next_reading_whole(self):
        nats = self.server()
        sample = self.sample()
        device = json.loads(sample[0])["device"]
        own = [l for l in sample if json.loads(l)["device"] == device][:5]
        readings = self.path("device.jsonl")
        write(readings, "".join(own))
        expected = self.expected(readings)
        aid = json.loads(expected[0])["aid"]
        with open(self.path("expected.pkt"), "rb") as f:
            plain = f.read()
        kinds, at = [], 0
        while at < len(plain):  # each packet after its 4-byte length
            size = int.from_bytes(plain[at:at + 4], "big")
            kinds.append(plain[at + 4])
            at += 4 + size
        self.assertNotEqual(kinds[4], FULL_PACKET, "the fifth reading goes whole anyway")

        gateway = spawn([TVZ, "gateway", "--nats", nats.url], stdin=subprocess.PIPE,
                        pipe_stderr=True)
        raw = RawNats(nats.port)
        try:
            for n, line in enumerate(own[:4], 1):
                gateway.stdin.write(line)
                gateway.stdin.flush()
                wait_until(lambda: stream_count(nats.port) == n, "a packet did not arrive")
            # The third packet lost on the way, as a receiver finds it;
            # a receiver then asks for the source's next reading whole.
            raw.request("$JS.API.STREAM.MSG.DELETE.TV_PACKETS", json.dumps({"seq": 3}).encode())
            raw.publish(f"tv.resync.1.{aid}", b"")
            ready, _, _ = select.select([gateway.stderr], [], [], DEADLINE)
            line = gateway.stderr.readline() if ready else ""
            self.assertIn(f"tv.resync.1.{aid}: the next reading of aid {aid} goes whole", line)
            gateway.stdin.write(own[4])
            gateway.stdin.close()
            self.assertEqual(gateway.wait(DEADLINE), 0)
            _, fifth = raw.stream_message(5)
        finally:
            raw.close()
        self.assertEqual(fifth[0], FULL_PACKET)
        out = self.path("out.jsonl")
        rc, err = finish(serve(nats.url, out))
        self.assertEqual(rc, 0, err)
        got = lines(out)
        self.assertEqual([l for l in got if l not in expected], [], "readings that were not sent")
        self.assertIn(expected[4], got)  # right again on the reading after the request

    def users(self, *specs):
        """The shipped authorization with these users (ROLE:NAME) in the
        test's directory; the credentials file of each."""
        subprocess.run([sys.executable, FLEET_USERS, self.dir, *specs], check=True,
                       timeout=DEADLINE)
        files = {}
        for spec in specs:
            role, name = spec.split(":")
            files[spec] = self.path(("device-" if role == "device" else "") + name + ".creds")
        return files

    @unittest.skipUnless(BCRYPT, "needs python3-bcrypt or htpasswd to make the users")
    def test_shipped_authorization(self):
        sample = self.sample()
        aids = sorted({json.loads(l)["aid"] for l in self.expected(SAMPLE)})
        own, other = aids[0], aids[1]
        files = self.users("gateway:gw1", "serve:s1", f"device:1.{own}")
        nats = self.server(auth=True)
        serve_login = creds(files["serve:s1"])

        # Without credentials, and with a password on the command line: refused.
        anon = subprocess.run([TVZ, "gateway", "--nats", nats.url, SAMPLE], capture_output=True,
                              text=True, timeout=DEADLINE)
        self.assertEqual(anon.returncode, 1)
        self.assertIn("connect: Authentication Violation", anon.stderr)
        url = nats.url.replace("//", "//gw1:secret@")
        inline = subprocess.run([TVZ, "gateway", "--nats", url, SAMPLE], capture_output=True,
                                text=True, timeout=DEADLINE)
        self.assertEqual(inline.returncode, 1)
        self.assertIn("--nats: a password does not belong on the command line", inline.stderr)
        loose = self.path("loose.creds")
        shutil.copy(files["gateway:gw1"], loose)
        os.chmod(loose, 0o640)
        refused = subprocess.run([TVZ, "gateway", "--nats", nats.url, "--creds", loose, SAMPLE],
                                 capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("credentials file is readable by group or others", refused.stderr)

        # The fleet with its users: the gateway's from a file, the serve's
        # from the environment.
        out = self.path("out.jsonl")
        env = dict(os.environ, TVZ_NATS_USER=serve_login["user"],
                   TVZ_NATS_PASSWORD=serve_login["password"])
        receiver = serve(nats.url, out, env=env)
        tvz("gateway", "--nats", nats.url, "--creds", files["gateway:gw1"], SAMPLE)
        rc, err = finish(receiver)
        self.assertEqual(rc, 0, err)
        self.assert_all_out(self.expected(SAMPLE), [out])
        packets = stream_count(nats.port, **serve_login)

        # A device publishes its own packets, and nothing else.
        with open(self.path("expected.pkt"), "rb") as f:
            frame = f.read()[4:]
        device = RawNats(nats.port, **creds(files[f"device:1.{own}"]))
        try:
            device.publish(f"tv.pkt.1.{own}", frame)
            device.publish(f"tv.pkt.1.{other}", frame)
            device.publish(f"$KV.tv_registry.1.{own}", b"{}")
            device.publish("$JS.API.STREAM.PURGE.TV_PACKETS", b"")
            device.sock.sendall(b"PING\r\n")
            refusals = []
            while (line := device.line()) != "PONG":
                if line.startswith("-ERR") and "for Publish" in line:
                    refusals.append(line)
        finally:
            device.close()
        self.assertEqual(len(refusals), 3, refusals)
        for subject in (f".1.{other}", f"$KV.tv_registry.1.{own}", "STREAM.PURGE"):
            self.assertTrue(any(subject in r and "Permissions Violation" in r for r in refusals),
                            (subject, refusals))
        wait_until(lambda: stream_count(nats.port, **serve_login) == packets + 1,
                   "the device's own packet is not in the stream")
        if MOSQUITTO_PUB:  # the same over MQTT
            wait_port(nats.mqtt_port)
            login = creds(files[f"device:1.{own}"])
            packet = self.path("frame.bin")
            write(packet, frame)
            for topic in (f"tv/pkt/1/{other}", f"tv/pkt/1/{own}"):
                subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(nats.mqtt_port),
                                "-q", "1", "-u", login["user"], "-P", login["password"],
                                "-t", topic, "-f", packet], timeout=30)
            wait_until(lambda: stream_count(nats.port, **serve_login) == packets + 2,
                       "the device's packet over MQTT is not in the stream")
            self.assertEqual(stream_count(nats.port, **serve_login), packets + 2)
        password = creds(files["gateway:gw1"])["password"]
        with open(self.path("nats-auth.conf"), encoding="utf-8") as f:
            self.assertNotIn(password, f.read(), "a password in the clear")


if __name__ == "__main__":
    unittest.main(verbosity=2)
