"""Runs the README's pip command, as written, in a fresh venv of each
interpreter, offline, and uses the package from there.

usage: pip_install.py WORK_DIR LIBRARY PYTHON...

The command is the one both READMEs give (they must agree); it runs from a
copy of the checkout with the venv's bin/ first on PATH, as after
``source venv/bin/activate``. LIBRARY is then put where ``cmake --install
--prefix VENV`` puts it, and the installed package must find it there
without being told. An interpreter that cannot make a venv with pip (no
ensurepip) is passed over; exits with 77 (skipped) when none can.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

SKIPPED = 77
PROJECT = Path(__file__).resolve().parents[1]
CHECKOUT = PROJECT.parent
READMES = [CHECKOUT / "README.md", PROJECT / "README.md"]
SONAME = "libtesseravolta_veziza.so.0"

USE = """
import os, sys, tesseravolta
from pathlib import Path
from tesseravolta import Compressor, Reading, Receiver, Sender, Sensor
assert "TESSERAVOLTA_LIBRARY" not in os.environ
package = Path(tesseravolta.__file__).parent
assert package.parent.parent.parent.parent == Path(sys.prefix), package
assert (package / "py.typed").is_file()
lib = Path(tesseravolta.library_path()).resolve()
assert lib == (Path(sys.prefix) / "lib" / "%s").resolve(), lib
r = Reading("dev7", 1718236800000, "online", [Sensor("t", 21.5, "celsius", "ok")], msg="hi")
with Compressor(units={"celsius": "Cel"}, states={"online": "U"}) as c:
    assert Receiver(c).receive(Sender(c).send(r)) == r
print(sys.version.split()[0], "installed", tesseravolta.__version__, "uses",
      tesseravolta.library_path())
""" % SONAME


def readme_command() -> str:
    """The pip command of the READMEs."""
    found = set()
    for readme in READMES:
        text = readme.read_text(encoding="utf-8")
        for m in re.findall(r"(?:`|^ {4})(pip install [^`\n]*)", text, re.M):
            found.add(re.sub(r"\s+#.*", "", m).strip())  # without a shell comment
    if len(found) != 1:
        raise SystemExit(f"the READMEs give {len(found)} pip commands, not one: {sorted(found)}")
    return found.pop()


def clean_env() -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("TESSERAVOLTA_LIBRARY", "PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")
           and not k.startswith("PIP_") and not k.startswith("PYENV_")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1",
               PYTHONDONTWRITEBYTECODE="1", PIP_ROOT_USER_ACTION="ignore")
    return env


def main() -> int:
    work, library, pythons = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]
    command = readme_command()
    shutil.rmtree(work, ignore_errors=True)
    # pip may write into the directory it builds from: build from a copy.
    source = work / "checkout"
    shutil.copytree(PROJECT, source / "python", ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info"))
    env = clean_env()
    done: List[str] = []
    for n, python in enumerate(pythons):
        venv = work / f"venv{n}"
        made = subprocess.run([python, "-m", "venv", str(venv)], env=env, capture_output=True,
                              text=True, timeout=120)
        if made.returncode != 0 or not (venv / "bin" / "pip").exists():
            print(f"{python}: passed over, it makes no venv with pip: {made.stderr.strip()}")
            continue
        venv_env = dict(env, VIRTUAL_ENV=str(venv),
                        PATH=f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}")
        print(f"{python}: {command}")
        subprocess.run(["/bin/sh", "-c", command], cwd=source, env=venv_env, check=True,
                       timeout=120)
        (venv / "lib").mkdir(exist_ok=True)
        shutil.copy(library, venv / "lib" / SONAME)
        # From elsewhere, so that nothing of the copy is on the path.
        subprocess.run(["python", "-c", USE], cwd=work, env=venv_env, check=True, timeout=60)
        done.append(python)
    if not done:
        print("skipped: none of", pythons, "makes a venv with pip")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
