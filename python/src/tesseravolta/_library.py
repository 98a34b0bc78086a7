"""Finding and loading ``libtesseravolta_veziza.so`` and typing its exports.

The library is looked for, in this order:

1. the path in the environment variable ``TESSERAVOLTA_LIBRARY`` (when set,
   nothing else is tried: a wrong path is an error, not a hint);
2. the library installed with this package: ``cmake --install`` writes
   ``_installed.py`` beside it, naming the library's directory relative to
   the package;
3. the build trees of the source checkout this package is imported from
   (``build/*/lib/`` and ``build/*/src/*/``), the ``release`` tree first,
   then the others, newest library first; trees configured with sanitizers
   are passed over, since their library cannot load into a plain interpreter;
4. the library directories of the running interpreter's prefix (a venv the
   library was installed into with ``cmake --install --prefix``);
5. the system's library path (``ctypes.util.find_library``, then the
   soname ``libtesseravolta_veziza.so.0``);
6. ``/usr/local``'s library directories, where ``cmake --install`` puts it
   by default (the loader finds it there only once ``ldconfig`` has run).

It is loaded once per process, on first use, so that importing the package
and using the dataclasses and stream helpers needs no library.
"""

from __future__ import annotations

import ast
import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import List, Mapping, Optional, Tuple

from .errors import LibraryNotFound

ENV_VAR = "TESSERAVOLTA_LIBRARY"
SONAME = "libtesseravolta_veziza.so.0"
_FILE_PREFIX = "libtesseravolta_veziza.so"
_VERSION_PREFIX = "tesseravolta_veziza/0."
_VERSION_BYTES = 26  # the version text and its NUL


def fusion_run_out_bound(in_len: int) -> int:
    """``TV_FUSION_RUN_OUT_BOUND``: a buffer that always holds the reply."""
    return 43 if in_len + 20 < 43 else in_len + 20


def pipeline_batch_out_bound(in_len: int, longest_replacement: int) -> int:
    """``TV_PIPELINE_BATCH_OUT_BOUND`` (and ``TV_PIPELINE_BATCH_V2_OUT_BOUND``,
    the same formula): a buffer that always holds the result."""
    return (6 + longest_replacement) * in_len


class TvLimits(ctypes.Structure):
    """``tv_limits_v1``."""
    _fields_ = [("templates_per_source", ctypes.c_uint32),
                ("values_per_template", ctypes.c_uint32),
                ("signature_bytes", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32),
                ("context_bytes", ctypes.c_uint64)]


class Library:
    """One loaded library with typed prototypes of the exports used here."""

    def __init__(self, path: str) -> None:
        self.path = path
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            raise LibraryNotFound(f"{path}: {e}") from None
        vp, size = ctypes.c_void_p, ctypes.c_size_t
        buffer_result = [vp, size, vp, size]
        prototypes = {
            "tv_veziza_version": ([ctypes.c_char_p, size], ctypes.c_int32),
            "tv_compressor_create_v1": ([vp, size], ctypes.c_uint64),
            "tv_compressor_free_v1": ([ctypes.c_uint64], ctypes.c_int32),
            "tv_compress_fact_v1": ([ctypes.c_uint64] + buffer_result, ctypes.c_int32),
            "tv_fusion_run_json_v1": (buffer_result, ctypes.c_int32),
            "tv_fusion_decompress_json_v1": (buffer_result, ctypes.c_int32),
            "tv_pipeline_batch_v1": (buffer_result, ctypes.c_int32),
            "tv_pipeline_batch_v2": (buffer_result, ctypes.c_int32),
            "tv_fusion_receive_batch_v1": (buffer_result, ctypes.c_int32),
            "tv_source_key_set_v1": ([ctypes.c_uint64, ctypes.c_uint32, vp, size],
                                     ctypes.c_int32),
            "tv_source_key_remove_v1": ([ctypes.c_uint64, ctypes.c_uint32], ctypes.c_int32),
            "tv_context_set_limits_v1": ([ctypes.c_uint64, ctypes.POINTER(TvLimits)],
                                         ctypes.c_int32),
            "tv_registry_file_limit_set_v1": ([ctypes.c_uint64], ctypes.c_int32),
            "tv_registry_journal_start_v1": ([ctypes.c_char_p, size], ctypes.c_int32),
            "tv_registry_journal_stop_v1": ([ctypes.c_char_p, size], ctypes.c_int32),
            "tv_registry_journal_durability_v1": ([ctypes.c_uint32], ctypes.c_int32),
            "tv_registry_journal_sync_v1": ([ctypes.c_char_p, size], ctypes.c_int32),
            "tv_receive_packets_v1": ([vp, vp, size, vp, vp, size], ctypes.c_int64),
            "tv_receive_linked_packets_v1": ([vp, vp, vp, size, vp, vp, size], ctypes.c_int64),
            "tv_status_name_v1": ([ctypes.c_int64], ctypes.c_char_p),
        }
        for name, (argtypes, restype) in prototypes.items():
            try:
                fn = getattr(lib, name)
            except AttributeError:
                raise LibraryNotFound(f"{path}: has no export {name}") from None
            fn.argtypes = argtypes
            fn.restype = restype
        self.version_fn = lib.tv_veziza_version
        self.compressor_create = lib.tv_compressor_create_v1
        self.compressor_free = lib.tv_compressor_free_v1
        self.compress_fact = lib.tv_compress_fact_v1
        self.fusion_run = lib.tv_fusion_run_json_v1
        self.fusion_decompress = lib.tv_fusion_decompress_json_v1
        self.pipeline_batch = lib.tv_pipeline_batch_v1
        self.pipeline_batch_v2 = lib.tv_pipeline_batch_v2
        self.receive_batch = lib.tv_fusion_receive_batch_v1
        self.source_key_set = lib.tv_source_key_set_v1
        self.source_key_remove = lib.tv_source_key_remove_v1
        self.context_set_limits = lib.tv_context_set_limits_v1
        self.registry_file_limit_set = lib.tv_registry_file_limit_set_v1
        self.registry_journal_start = lib.tv_registry_journal_start_v1
        self.registry_journal_stop = lib.tv_registry_journal_stop_v1
        self.registry_journal_durability = lib.tv_registry_journal_durability_v1
        self.registry_journal_sync = lib.tv_registry_journal_sync_v1
        self.receive_packets = lib.tv_receive_packets_v1
        self.receive_linked_packets = lib.tv_receive_linked_packets_v1
        self.status_name = lib.tv_status_name_v1
        buf = ctypes.create_string_buffer(_VERSION_BYTES)
        if self.version_fn(buf, len(buf)) != 1:
            raise LibraryNotFound(f"{path}: tv_veziza_version failed")
        self.version = buf.value.decode("ascii", "replace")
        if not self.version.startswith(_VERSION_PREFIX):
            raise LibraryNotFound(f"{path}: is {self.version}, this package needs "
                                  f"{_VERSION_PREFIX}x")


def checkout_root(package_dir: Path) -> Optional[Path]:
    """The source checkout holding this package (``python/src/tesseravolta``
    inside it), or None when the package is installed elsewhere."""
    if package_dir.parent.name != "src" or package_dir.parent.parent.name != "python":
        return None
    root = package_dir.parents[2]
    if not (root / "include" / "tesseravolta_veziza.h").is_file():
        return None
    return root


def _sanitized(build_dir: Path) -> bool:
    try:
        cache = (build_dir / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return False
    for line in cache.splitlines():
        if line.startswith(("CMAKE_C_FLAGS:", "CMAKE_CXX_FLAGS:")) and "-fsanitize" in line:
            return True
    return False


def _library_in(build_dir: Path) -> Optional[Path]:
    found = [p for pattern in (f"lib/{_FILE_PREFIX}*", f"src/*/{_FILE_PREFIX}*")
             for p in build_dir.glob(pattern) if p.is_file()]
    if not found:
        return None
    # The unversioned name first, then the shortest (the soname before the
    # full version): all name the same file in one tree.
    return min(found, key=lambda p: (p.name != _FILE_PREFIX, len(p.name), str(p)))


def build_tree_candidates(root: Path) -> Tuple[List[Path], List[str]]:
    """The libraries in ``root/build/*`` in the order they are tried, and
    the build trees passed over with the reason."""
    found: List[Tuple[bool, float, Path]] = []
    skipped: List[str] = []
    build = root / "build"
    if not build.is_dir():
        return [], [f"{build}: no such directory"]
    for tree in sorted(p for p in build.iterdir() if p.is_dir()):
        lib = _library_in(tree)
        if lib is None:
            continue
        if _sanitized(tree):
            skipped.append(f"{lib}: built with sanitizers")
            continue
        try:
            mtime = lib.stat().st_mtime
        except OSError:
            continue
        found.append((tree.name != "release", -mtime, lib))
    found.sort(key=lambda t: (t[0], t[1], str(t[2])))
    return [lib for _, _, lib in found], skipped


def installed_library(package_dir: Path) -> Optional[Path]:
    """The library ``cmake --install`` put beside this package, by the
    directory ``_installed.py`` names; None for a package installed another
    way (pip, a checkout)."""
    # Read, not imported: it belongs to package_dir, whichever package the
    # import system holds.
    try:
        tree = ast.parse((package_dir / "_installed.py").read_text(encoding="utf-8"))
    except (OSError, SyntaxError, ValueError):
        return None
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id == "LIBRARY_DIR"
                and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)):
            return Path(os.path.normpath(package_dir / node.value.value / SONAME))
    return None


def prefix_libraries(prefixes: List[str]) -> List[Path]:
    """The library in the usual library directories of each prefix, where
    it exists."""
    subdirs = ["lib", "lib64"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if isinstance(multiarch, str) and multiarch:
        subdirs.insert(0, f"lib/{multiarch}")
    found: List[Path] = []
    for prefix in dict.fromkeys(prefixes):
        for sub in subdirs:
            candidate = Path(prefix) / sub / SONAME
            if candidate.is_file() and candidate not in found:
                found.append(candidate)
    return found


def find_and_load(environ: Mapping[str, str], package_dir: Path) -> Library:
    """Loads the library by the rules of this module's docstring."""
    tried: List[str] = []
    explicit = environ.get(ENV_VAR, "")
    if explicit:
        try:
            return Library(explicit)
        except LibraryNotFound as e:
            raise LibraryNotFound(f"{ENV_VAR} names no usable library: {e}", [str(e)]) from None
    tried.append(f"{ENV_VAR}: not set")
    installed = installed_library(package_dir)
    if installed is not None:
        try:
            return Library(str(installed))
        except LibraryNotFound as e:
            tried.append(f"the library installed with the package: {e}")
    root = checkout_root(package_dir)
    if root is None:
        tried.append(f"{package_dir}: not inside a source checkout")
    else:
        libs, skipped = build_tree_candidates(root)
        tried += skipped
        if not libs:
            tried.append(f"{root / 'build'}: no {_FILE_PREFIX} in build/*/lib or build/*/src/*")
        for lib in libs:
            try:
                return Library(str(lib))
            except LibraryNotFound as e:
                tried.append(str(e))
    names = [str(p) for p in prefix_libraries([sys.prefix])]
    names += [n for n in (ctypes.util.find_library("tesseravolta_veziza"), SONAME) if n]
    names += [str(p) for p in prefix_libraries(["/usr/local"])]
    for name in dict.fromkeys(names):
        try:
            return Library(name)
        except LibraryNotFound as e:
            tried.append(str(e))
    raise LibraryNotFound(
        f"{_FILE_PREFIX} not found; set {ENV_VAR} to its path (tried: " + "; ".join(tried) + ")",
        tried)


_lock = threading.Lock()
_loaded: Optional[Library] = None


def library() -> Library:
    """The process's library, loaded on first call."""
    global _loaded
    lib = _loaded
    if lib is not None:
        return lib
    with _lock:
        if _loaded is None:
            _loaded = find_and_load(os.environ, Path(__file__).resolve().parent)
        return _loaded
