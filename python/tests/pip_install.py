"""Installs the package with pip, offline, into a fresh target directory and
uses it from there.

usage: pip_install.py WORK_DIR PYTHON...

The first PYTHON that has pip, setuptools (61 or later) and wheel does the
install; exits with 77 (skipped) when none has them. The installed package
finds the C library through TESSERAVOLTA_LIBRARY, which the caller sets.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED = 77
PROJECT = Path(__file__).resolve().parents[1]

HAS_TOOLS = """
import importlib.util, setuptools
ok = all(importlib.util.find_spec(m) for m in ("pip", "wheel"))
raise SystemExit(0 if ok and int(setuptools.__version__.split(".")[0]) >= 61 else 1)
"""

USE = """
import sys, tesseravolta
from pathlib import Path
from tesseravolta import Compressor, Reading, Receiver, Sender, Sensor
package = Path(tesseravolta.__file__).parent
assert package.parent == Path(sys.argv[1]).resolve(), package
assert (package / "py.typed").is_file()
r = Reading("dev7", 1718236800000, "online", [Sensor("t", 21.5, "celsius", "ok")], msg="hi")
with Compressor(units={"celsius": "Cel"}, states={"online": "U"}) as c:
    assert Receiver(c).receive(Sender(c).send(r)) == r
print("installed", tesseravolta.__version__, "uses", tesseravolta.library_path())
"""


def main() -> int:
    work = Path(sys.argv[1])
    pythons = sys.argv[2:]
    chosen = next((p for p in pythons if subprocess.run(
        [p, "-c", HAS_TOOLS], stderr=subprocess.DEVNULL).returncode == 0), None)
    if chosen is None:
        print("skipped: none of", pythons, "has pip, setuptools >= 61 and wheel")
        return SKIPPED
    shutil.rmtree(work, ignore_errors=True)
    # pip builds inside the source directory: build from a copy, so that the
    # checkout gets no build/ or *.egg-info.
    source = work / "source"
    shutil.copytree(PROJECT, source, ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info"))
    target = work / "target"
    env = dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_NO_CACHE_DIR="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    subprocess.run([chosen, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", "--target", str(target), str(source)], env=env, check=True)
    subprocess.run([chosen, "-c", USE, str(target)], env=dict(env, PYTHONPATH=str(target)),
                   check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
