"""Finding the C library: environment variable, the library installed with
the package, checkout build trees, system."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

import tesseravolta
from support import PACKAGE_SRC, run_python
from tesseravolta import LibraryNotFound, _library

LOAD = ("import tesseravolta\n"
        "try:\n"
        "    print(tesseravolta.library_path())\n"
        "except tesseravolta.LibraryNotFound as e:\n"
        "    print('LibraryNotFound:', e)\n")


def touch(path: Path, text: str = "") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


class FakeCheckout:
    """A directory laid out like a checkout: the package's source under
    python/src and, on request, libraries in build trees."""

    def __init__(self, root: Path) -> None:
        self.root = root
        touch(root / "include" / "tesseravolta_veziza.h")
        shutil.copytree(PACKAGE_SRC / "tesseravolta", root / "python" / "src" / "tesseravolta")
        self.src = str(root / "python" / "src")

    def library(self, relative: str, real: bool = False, sanitized: bool = False) -> Path:
        path = self.root / "build" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if real:
            shutil.copy(tesseravolta.library_path(), path)
        else:
            path.write_bytes(b"not a library")
        tree = self.root / "build" / Path(relative).parts[0]
        flags = "-O2 -fsanitize=address" if sanitized else "-O2"
        touch(tree / "CMakeCache.txt", f"CMAKE_BUILD_TYPE:STRING=Release\n"
                                       f"CMAKE_CXX_FLAGS:STRING={flags}\n")
        return path


class LookupTest(unittest.TestCase):
    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.checkout = FakeCheckout(self.tmp / "checkout")

    def test_build_tree_order(self) -> None:
        co = self.checkout
        old = co.library("debug/src/frame/libtesseravolta_veziza.so.0")
        os.utime(old, (time.time() - 100, time.time() - 100))
        co.library("debug/src/frame/libtesseravolta_veziza.so.0.1.0")
        newer = co.library("clang/lib/libtesseravolta_veziza.so")
        release = co.library("release/lib/libtesseravolta_veziza.so")
        co.library("release/src/frame/libtesseravolta_veziza.so.0")
        co.library("asan/lib/libtesseravolta_veziza.so", sanitized=True)
        found, skipped = _library.build_tree_candidates(co.root)
        self.assertEqual(found, [release, newer, old])
        self.assertEqual(len(skipped), 1)
        self.assertIn("sanitizers", skipped[0])

    def test_checkout_root(self) -> None:
        package = self.checkout.root / "python" / "src" / "tesseravolta"
        self.assertEqual(_library.checkout_root(package), self.checkout.root)
        (self.checkout.root / "include" / "tesseravolta_veziza.h").unlink()
        self.assertIsNone(_library.checkout_root(package))
        self.assertIsNone(_library.checkout_root(self.tmp / "site-packages" / "tesseravolta"))

    def test_loads_from_the_checkout_build_tree(self) -> None:
        lib = self.checkout.library("release/lib/libtesseravolta_veziza.so", real=True)
        done = run_python(LOAD, pythonpath=self.checkout.src)
        self.assertEqual(done.stdout.strip(), str(lib), done.stderr)

    def test_skips_a_build_tree_that_does_not_load(self) -> None:
        self.checkout.library("release/lib/libtesseravolta_veziza.so")  # not a library
        lib = self.checkout.library("debug/src/frame/libtesseravolta_veziza.so", real=True)
        done = run_python(LOAD, pythonpath=self.checkout.src)
        self.assertEqual(done.stdout.strip(), str(lib), done.stderr)

    def test_environment_variable_wins_and_is_not_second_guessed(self) -> None:
        self.checkout.library("release/lib/libtesseravolta_veziza.so", real=True)
        explicit = Path(shutil.copy(tesseravolta.library_path(), self.tmp / "elsewhere.so"))
        done = run_python(LOAD, {"TESSERAVOLTA_LIBRARY": str(explicit)}, self.checkout.src)
        self.assertEqual(done.stdout.strip(), str(explicit), done.stderr)
        missing = str(self.tmp / "missing.so")
        done = run_python(LOAD, {"TESSERAVOLTA_LIBRARY": missing}, self.checkout.src)
        self.assertIn("LibraryNotFound: TESSERAVOLTA_LIBRARY names no usable library", done.stdout)
        self.assertIn(missing, done.stdout)

    def test_loads_the_library_installed_with_the_package(self) -> None:
        # The layout `cmake --install` makes: the package in a site directory
        # under lib/, the library in lib/, and the note between them.
        prefix = self.tmp / "prefix"
        site = prefix / "lib" / "python3" / "site-packages"
        shutil.copytree(PACKAGE_SRC / "tesseravolta", site / "tesseravolta")
        lib = Path(shutil.copy(tesseravolta.library_path(),
                               prefix / "lib" / "libtesseravolta_veziza.so.0"))
        touch(site / "tesseravolta" / "_installed.py", 'LIBRARY_DIR = "../../../"\n')
        done = run_python(LOAD, pythonpath=str(site))
        self.assertEqual(done.stdout.strip(), str(lib), done.stderr)
        self.assertEqual(_library.installed_library(site / "tesseravolta"), lib)
        # A note naming the wrong place is said among the places tried.
        touch(site / "tesseravolta" / "_installed.py", 'LIBRARY_DIR = "../../../../nowhere"\n')
        self.assertEqual(_library.installed_library(site / "tesseravolta"),
                         prefix / "nowhere" / "libtesseravolta_veziza.so.0")
        if not ctypes.util.find_library("tesseravolta_veziza"):
            done = run_python(LOAD, pythonpath=str(site))
            self.assertIn("the library installed with the package", done.stdout, done.stderr)
        self.assertIsNone(_library.installed_library(PACKAGE_SRC / "tesseravolta"))

    def test_other_libraries_are_refused(self) -> None:
        other = ctypes.util.find_library("z") or ctypes.util.find_library("m")
        if other is None:
            self.skipTest("no system library to stand in for a wrong one")
        done = run_python(LOAD, {"TESSERAVOLTA_LIBRARY": other}, self.checkout.src)
        self.assertIn("has no export tv_veziza_version", done.stdout)

    def test_not_found(self) -> None:
        if ctypes.util.find_library("tesseravolta_veziza"):
            self.skipTest("the system has the library installed")
        # Installed outside a checkout, and a checkout without a build.
        outside = self.tmp / "site"
        shutil.copytree(PACKAGE_SRC / "tesseravolta", outside / "tesseravolta")
        for pythonpath in (str(outside), self.checkout.src):
            with self.subTest(pythonpath=pythonpath):
                code = ("import tesseravolta\n"
                        "r = tesseravolta.Reading('d', 0)\n"  # no library needed for this
                        "try:\n"
                        "    tesseravolta.Compressor()\n"
                        "except tesseravolta.LibraryNotFound as e:\n"
                        "    print(type(e).__mro__[1].__name__, e)\n")
                done = run_python(code, pythonpath=pythonpath)
                self.assertTrue(done.stdout.startswith("VezizaError libtesseravolta_veziza.so not "
                                                       "found; set TESSERAVOLTA_LIBRARY"),
                                done.stdout + done.stderr)

    def test_loaded_library(self) -> None:
        self.assertEqual(tesseravolta.library_version(), "tesseravolta_veziza/0.1.0")
        with self.assertRaises(LibraryNotFound):
            _library.Library(str(self.tmp / "missing.so"))


if __name__ == "__main__":
    unittest.main()
