"""Fault path of the module, on a test build whose abi_info_py throws in C++."""

import unittest

import tesseravolta_veziza


class FaultTest(unittest.TestCase):
    def test_fault_passes_exception_handlers(self):
        fault = tesseravolta_veziza.InternalFault
        for _ in range(2):  # the module stays usable after a fault
            with self.assertRaises(fault) as caught:
                try:
                    tesseravolta_veziza.abi_info_py()
                except Exception:  # must not catch an internal fault
                    self.fail("InternalFault was caught as an Exception")
            self.assertIs(type(caught.exception), fault)
            self.assertIn("abi_info_py", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
