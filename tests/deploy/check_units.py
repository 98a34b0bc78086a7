"""The systemd units in deploy/: each parses cleanly and `systemd-analyze
security` rates it at most 5 (where the tool exists); the NATS server's unit
makes the store directory its configuration names; every receiver instance
has a state directory of its own and a metrics port that works whatever its
number.

usage: check_units.py DEPLOY_DIR
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Dict, List

DEPLOY = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).parents[2] / "deploy")
MAX_EXPOSURE = 5.0
UNITS = sorted(DEPLOY.glob("*.service"))


def service(unit: Path) -> Dict[str, List[str]]:
    """The [Service] section's settings, each key with its values in order."""
    settings: Dict[str, List[str]] = {}
    section = ""
    for line in unit.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class UnitsTest(unittest.TestCase):
    def test_units_are_there(self) -> None:
        names = {u.name for u in UNITS}
        self.assertLessEqual({"nats-server.service", "tvz-serve@.service",
                              "tvz-gateway-in.service"}, names)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not found")
    def test_security_exposure(self) -> None:
        for unit in UNITS:
            with self.subTest(unit.name), tempfile.TemporaryDirectory() as tmp:
                # A template is rated as one of its instances.
                path = Path(tmp) / unit.name.replace("@.", "@12.")
                shutil.copy(unit, path)
                done = subprocess.run(["systemd-analyze", "security", "--offline=true",
                                       f"--threshold={int(MAX_EXPOSURE * 10)}", str(path)],
                                      capture_output=True, text=True, timeout=60)
                self.assertNotRegex(done.stderr, r"Unknown|Failed|[Ii]nvalid", done.stderr)
                level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout)
                self.assertIsNotNone(level, done.stdout + done.stderr)
                self.assertLessEqual(float(level.group(1)), MAX_EXPOSURE, done.stdout)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not found")
    def test_units_verify(self) -> None:
        # systemd's own check of each unit, its command lines included; the
        # programs, which are not installed here, become `true`.
        true = shutil.which("true") or "/bin/true"
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for unit in UNITS:
                path = Path(tmp) / unit.name.replace("@.", "@12.")
                text = unit.read_text(encoding="utf-8")
                path.write_text(text.replace("/usr/local/bin/tvz", true)
                                .replace("/usr/sbin/nats-server", true), encoding="utf-8")
                paths.append(path)
            done = subprocess.run(["systemd-analyze", "verify", "--man=no", *map(str, paths)],
                                  capture_output=True, text=True, timeout=120, cwd=tmp)
        said = [line for line in (done.stdout + done.stderr).splitlines()
                if any(p.name in line for p in paths)]
        self.assertEqual(said, [])

    def test_the_server_unit_makes_the_store_directory(self) -> None:
        conf = (DEPLOY / "nats-server.conf").read_text(encoding="utf-8")
        store = re.search(r"^\s*store_dir\s*[:=]\s*\"?([^\"\s]+)", conf, re.M)
        self.assertIsNotNone(store, "nats-server.conf names no store_dir")
        settings = service(DEPLOY / "nats-server.service")
        made = [f"/var/lib/{d}" for v in settings.get("StateDirectory", []) for d in v.split()]
        self.assertTrue(any(store.group(1) == d or store.group(1).startswith(d + "/")
                            for d in made), (store.group(1), made))
        self.assertIn("nats", settings.get("User", []))

    def test_each_receiver_has_its_own_state_directory(self) -> None:
        settings = service(DEPLOY / "tvz-serve@.service")
        dirs = " ".join(settings.get("StateDirectory", []))
        self.assertIn("%i", dirs)
        exec_start = " ".join(settings["ExecStart"])
        self.assertIn("STATE_DIRECTORY", exec_start)
        self.assertNotRegex(exec_start, r"/var/lib/tvz\b")

    @unittest.skipUnless(Path("/bin/sh").exists(), "no /bin/sh")
    def test_metrics_ports_for_any_instance(self) -> None:
        # The receiver's command line as systemd would run it, with tvz
        # swapped for echo: port 9200 + N for every N that makes a port.
        settings = service(DEPLOY / "tvz-serve@.service")
        exec_start = settings["ExecStart"][0]
        base = [e.split("=", 1)[1] for e in settings.get("Environment", [])
                if e.startswith("TVZ_METRICS_BASE=")]
        self.assertEqual(base, ["9200"])
        m = re.fullmatch(r"/bin/sh -c '(.*)' (\S+) %i", exec_start)
        self.assertIsNotNone(m, exec_start)
        script = m.group(1).replace("$$", "$").replace("exec /usr/local/bin/tvz", "echo")
        cases = [("1", "127.0.0.1:9201"), ("9", "127.0.0.1:9209"), ("10", "127.0.0.1:9210"),
                 ("99", "127.0.0.1:9299"), ("1234", "127.0.0.1:10434"),
                 ("56335", "127.0.0.1:65535")]
        for instance, address in cases:
            with self.subTest(instance=instance):
                done = subprocess.run(["/bin/sh", "-c", script, m.group(2), instance],
                                      env={"TVZ_METRICS_BASE": "9200", "STATE_DIRECTORY": "/s"},
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual(done.returncode, 0, done.stderr)
                words = done.stdout.split()
                self.assertEqual(words[words.index("--metrics") + 1], address)
                self.assertEqual(words[words.index("-o") + 1], "/s/readings.jsonl")
        for instance in ("56336", "x", "", "1;true", "-1"):
            with self.subTest(instance=instance):
                done = subprocess.run(["/bin/sh", "-c", script, m.group(2), instance],
                                      env={"TVZ_METRICS_BASE": "9200", "STATE_DIRECTORY": "/s"},
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn("tvz-serve@", done.stderr)


if __name__ == "__main__":
    unittest.main()
