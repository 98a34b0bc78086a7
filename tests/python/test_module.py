"""Behaviour of the tesseravolta_veziza extension module under Python 3.12."""

import ctypes
import importlib
import inspect
import json
import os
import sys
import sysconfig
import unittest

import _xxsubinterpreters as subinterpreters

import tesseravolta_veziza

NAME = "tesseravolta_veziza"
ABI_INFO = "tesseravolta_veziza c-api+cpy3"
# CPython's flag for "refuse single-phase extensions" (Py_RTFLAGS_MULTI_INTERP_EXTENSIONS).
MULTI_INTERP_EXTENSIONS = 1 << 8

# Runs inside a sub-interpreter; reports through the pipe fd given in `fd`.
SUBINTERPRETER_SCRIPT = """
import json, os, sys
sys.path.insert(0, module_dir)
try:
    import _testinternalcapi
    flags = _testinternalcapi.get_interp_settings()["feature_flags"]
except ImportError:
    flags = None
outcomes = []
for _ in range(2):
    try:
        import tesseravolta_veziza
        outcomes.append(["imported", ""])
    except BaseException as e:
        outcomes.append([type(e).__name__, str(e)])
os.write(fd, json.dumps({"flags": flags, "outcomes": outcomes,
                         "cached": "tesseravolta_veziza" in sys.modules}).encode())
"""


def import_in_subinterpreter(isolated):
    """Imports the module twice in a new sub-interpreter; returns its id and report."""
    interp = subinterpreters.create(isolated=isolated)
    read_fd, write_fd = os.pipe()
    try:
        subinterpreters.run_string(
            interp, SUBINTERPRETER_SCRIPT,
            {"fd": write_fd, "module_dir": os.path.dirname(tesseravolta_veziza.__file__)})
    finally:
        os.close(write_fd)
        subinterpreters.destroy(interp)
    with os.fdopen(read_fd, "rb") as f:
        return int(interp), json.loads(f.read())


class ModuleTest(unittest.TestCase):
    def test_runs_on_python_312(self):
        self.assertEqual(sys.version_info[:2], (3, 12))
        self.assertTrue(tesseravolta_veziza.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")))

    def test_abi_info(self):
        info = tesseravolta_veziza.abi_info_py()
        self.assertIs(type(info), str)
        self.assertEqual(info, ABI_INFO)
        self.assertEqual(len(info), 30)

    def test_abi_info_takes_no_arguments(self):
        cases = [((1,), {}), ((None,), {}), (("x", "y"), {}), ((), {"x": 1})]
        for args, kwargs in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    tesseravolta_veziza.abi_info_py(*args, **kwargs)

    def test_abi_info_signature(self):
        fn = tesseravolta_veziza.abi_info_py
        self.assertEqual(fn.__text_signature__, "()")
        self.assertIsNone(fn.__doc__)
        self.assertEqual(str(inspect.signature(fn)), "()")
        self.assertIs(fn.__self__, tesseravolta_veziza)
        self.assertEqual(fn.__module__, NAME)

    def test_module_shape(self):
        m = tesseravolta_veziza
        self.assertEqual(m.__name__, NAME)
        self.assertEqual(m.__doc__, "")
        self.assertIs(type(m.__all__), list)
        self.assertEqual(m.__all__, ["abi_info_py"])
        functions = [n for n, v in vars(m).items() if inspect.isbuiltin(v)]
        self.assertEqual(functions, ["abi_info_py"])
        namespace = {}
        exec(f"from {NAME} import *", namespace)
        self.assertEqual(sorted(k for k in namespace if k != "__builtins__"), ["abi_info_py"])

    def test_reimport_gives_same_object(self):
        first = sys.modules[NAME]
        for _ in range(3):
            del sys.modules[NAME]
            again = importlib.import_module(NAME)
            self.assertIs(again, first)
            self.assertIs(sys.modules[NAME], first)
        # A repeated initialisation must not grow the module.
        self.assertEqual(first.__all__, ["abi_info_py"])
        self.assertEqual(first.abi_info_py(), ABI_INFO)

    def test_internal_fault_type(self):
        fault = tesseravolta_veziza.InternalFault
        self.assertTrue(issubclass(fault, BaseException))
        self.assertFalse(issubclass(fault, Exception))
        self.assertEqual(fault.__bases__, (BaseException,))
        self.assertEqual(fault.__module__, NAME)
        self.assertEqual(fault.__name__, "InternalFault")
        self.assertNotIn("InternalFault", tesseravolta_veziza.__all__)

    def test_legacy_subinterpreter_refused_by_module(self):
        # A legacy sub-interpreter does not refuse single-phase modules itself,
        # so the ImportError can only come from the module's own check.
        interp_id, report = import_in_subinterpreter(isolated=False)
        if report["flags"] is not None:
            self.assertFalse(report["flags"] & MULTI_INTERP_EXTENSIONS)
        ours = (f"{NAME} does not support sub-interpreters: it belongs to interpreter 0, "
                f"this is interpreter {interp_id}")
        self.assertEqual(report["outcomes"], [["ImportError", ours]] * 2)
        self.assertFalse(report["cached"])

    def test_isolated_subinterpreter_refused(self):
        # Here CPython refuses before the module's entry runs: the message is
        # CPython's, which is why the legacy case above is the real check.
        _, report = import_in_subinterpreter(isolated=True)
        if report["flags"] is not None:
            self.assertTrue(report["flags"] & MULTI_INTERP_EXTENSIONS)
        for kind, message in report["outcomes"]:
            self.assertEqual(kind, "ImportError")
            self.assertNotIn("does not support sub-interpreters", message)
        self.assertFalse(report["cached"])

    def test_main_interpreter_unaffected_by_refusals(self):
        import_in_subinterpreter(isolated=False)
        self.assertIs(sys.modules[NAME], tesseravolta_veziza)
        self.assertEqual(tesseravolta_veziza.abi_info_py(), ABI_INFO)


class CInterfaceThroughModuleFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(tesseravolta_veziza.__file__)

    def test_version(self):
        fn = self.lib.tv_veziza_version
        fn.restype = ctypes.c_int32
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        buf = ctypes.create_string_buffer(b"\xaa" * 32, 32)
        self.assertEqual(fn(buf, 25), 0)
        self.assertEqual(buf.raw, b"\xaa" * 32)
        self.assertEqual(fn(buf, 26), 1)
        self.assertEqual(buf.raw[:26], b"tesseravolta_veziza/0.1.0\x00")
        self.assertEqual(buf.raw[26:], b"\xaa" * 6)

    def test_placeholder(self):
        fn = self.lib.tv_transporter_send_v1
        fn.restype = ctypes.c_int32
        fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        text = b'{"ok":false,"error":"tv_transporter_send_v1_not_implemented"}'
        buf = ctypes.create_string_buffer(b"\xaa" * 64, 64)
        self.assertEqual(fn(None, 0, buf, 60), -61)
        self.assertEqual(buf.raw, b"\xaa" * 64)
        self.assertEqual(fn(None, 0, None, 0), -61)
        self.assertEqual(fn(None, 0, buf, 64), 61)
        self.assertEqual(buf.raw, text + b"\xaa" * 3)


if __name__ == "__main__":
    unittest.main()
