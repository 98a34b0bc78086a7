"""The package's build backend (PEP 517 and PEP 660), in the source tree.

The package is pure Python, so a wheel is a zip of ``src/tesseravolta``
and its metadata; this module writes one with the standard library alone.
That way ``pip install ./python`` needs nothing beyond pip itself: not
setuptools, not wheel, nothing from an index, whichever interpreter and
whether or not pip isolates the build.

Metadata comes from ``pyproject.toml``'s ``[project]`` table (name,
version, description, readme, requires-python, classifiers).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "tesseravolta"
# What `cmake --install` writes into an installed copy; never part of a wheel.
_INSTALL_NOTE = "_installed.py"
# Zip entries carry this time (or SOURCE_DATE_EPOCH), so that a wheel of the
# same tree is the same bytes.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _parse_toml(text: str) -> Dict[str, Dict[str, object]]:
    """Tables of str and str-list values: as much TOML as pyproject.toml
    holds, for interpreters before 3.11 (which have no tomllib)."""
    tables: Dict[str, Dict[str, object]] = {}
    table: Dict[str, object] = {}
    lines = iter(text.splitlines())
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        head = re.fullmatch(r"\[([A-Za-z0-9_.\-]+)\]", line)
        if head:
            table = tables.setdefault(head.group(1), {})
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError(f"pyproject.toml: cannot read {line!r}")
        value = value.strip()
        if value.startswith("["):
            while not value.rstrip().endswith("]"):
                value += " " + next(lines).strip()
            table[key.strip().strip('"')] = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
        elif value.startswith('"'):
            table[key.strip().strip('"')] = value[1:value.rindex('"')]
        else:
            table[key.strip().strip('"')] = value
    return tables


def _project() -> Dict[str, object]:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:
        return _parse_toml(text).get("project", {})
    return tomllib.loads(text).get("project", {})


def _names() -> Tuple[str, str]:
    project = _project()
    name, version = project.get("name"), project.get("version")
    if not isinstance(name, str) or not isinstance(version, str):
        raise ValueError("pyproject.toml: [project] needs a name and a version")
    return re.sub(r"[-_.]+", "_", name).lower(), version


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if project.get("description"):
        lines.append(f"Summary: {project['description']}")
    if project.get("requires-python"):
        lines.append(f"Requires-Python: {project['requires-python']}")
    for classifier in project.get("classifiers", []):  # type: ignore[union-attr]
        lines.append(f"Classifier: {classifier}")
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + body


def _package_files() -> List[Path]:
    src = ROOT / "src" / PACKAGE
    return sorted(p for p in src.rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
                  and p.name != _INSTALL_NOTE)


def _dist_info_files() -> Dict[str, bytes]:
    return {
        "METADATA": _metadata().encode("utf-8"),
        "WHEEL": (b"Wheel-Version: 1.0\nGenerator: tesseravolta_build\n"
                  b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
        "top_level.txt": f"{PACKAGE}\n".encode("ascii"),
    }


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch and epoch.isdigit():
        import time
        t = time.gmtime(max(int(epoch), 315532800))  # zip times start in 1980
        return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
    return _EPOCH


def _write_wheel(directory: str, entries: List[Tuple[str, bytes]]) -> str:
    name, version = _names()
    dist_info = f"{name}-{version}.dist-info"
    entries = entries + [(f"{dist_info}/{k}", v) for k, v in _dist_info_files().items()]
    record = io.StringIO()
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.write(f"{path},sha256={digest.decode('ascii')},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode("utf-8")))
    wheel = f"{name}-{version}-py3-none-any.whl"
    stamp = _zip_time()
    with zipfile.ZipFile(Path(directory) / wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            info = zipfile.ZipInfo(path, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return wheel


# ---- PEP 517 ---------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    name, version = _names()
    dist_info = Path(metadata_directory) / f"{name}-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    for file, data in _dist_info_files().items():
        (dist_info / file).write_bytes(data)
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    src = ROOT / "src"
    return _write_wheel(wheel_directory, [(p.relative_to(src).as_posix(), p.read_bytes())
                                          for p in _package_files()])


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose one file puts this checkout's ``src`` on the path, so
    the package is imported from here (and finds the checkout's builds)."""
    line = str(ROOT / "src") + "\n"
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", line.encode("utf-8"))])


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version = _names()
    base = f"{name}-{version}"
    files = [ROOT / "pyproject.toml", ROOT / "README.md", Path(__file__).resolve()]
    files += _package_files()
    pkg_info = _metadata().encode("utf-8")
    sdist = f"{base}.tar.gz"
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800") or 315532800)
    with tarfile.open(Path(sdist_directory) / sdist, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path, data in [(f"{base}/PKG-INFO", pkg_info)] + [
                (f"{base}/{p.relative_to(ROOT).as_posix()}", p.read_bytes()) for p in files]:
            info = tarfile.TarInfo(path)
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            tar.addfile(info, io.BytesIO(data))
    return sdist
