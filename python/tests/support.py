"""Shared pieces of the package tests."""

from __future__ import annotations

import copy
import os
import subprocess
import sys
from pathlib import Path
import unittest
from typing import Dict, Optional, TypeVar

from tesseravolta import Compressor, Reading, Sensor

PACKAGE_SRC = Path(__file__).resolve().parents[1] / "src"

UNITS = {"celsius": "Cel", "hectopascal": "hPa"}
STATES = {"online": "U", "ok": "k"}


def compressor(**kwargs: object) -> Compressor:
    """The tests' usual compressor: default precision and both tables."""
    settings: Dict[str, object] = {"units": UNITS, "states": STATES}
    settings.update(kwargs)
    return Compressor(**settings)  # type: ignore[arg-type]


def reading(ts: float = 1718236800000, t: float = 21.5, p: float = 1013.25,
            device: str = "th-0007") -> Reading:
    return Reading(device, ts, "online",
                   [Sensor("t", t, "celsius", "ok"), Sensor("p", p, "hectopascal", "ok")],
                   geohash="u4pruyd", msg="door opened")


T = TypeVar("T")


def changed(r: T, **fields: object) -> T:
    """A deep copy of r with some fields replaced."""
    out = copy.deepcopy(r)
    for key, value in fields.items():
        setattr(out, key, value)
    return out


def run_python(code: str, env: Optional[Dict[str, str]] = None,
               pythonpath: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (so the library is looked up anew)
    with TESSERAVOLTA_LIBRARY removed unless env sets it."""
    e = {k: v for k, v in os.environ.items() if k not in ("TESSERAVOLTA_LIBRARY", "PYTHONPATH")}
    e["PYTHONDONTWRITEBYTECODE"] = "1"
    if pythonpath is not None:
        e["PYTHONPATH"] = pythonpath
    e.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True,
                          timeout=60)


def run_tvz(test: unittest.TestCase, *args: str, stdin: bytes = b"") -> bytes:
    """What the tvz tool named by TVZ writes for args and stdin; the call
    must exit 0. A sanitizer runtime preloaded for this interpreter would
    clash with the one a sanitized tvz carries itself, so it is not passed
    on."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([os.environ["TVZ"], *args], input=stdin, capture_output=True, env=env,
                          timeout=60)
    test.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
    return done.stdout
