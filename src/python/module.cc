// The CPython 3.12 face of the library: module entry and abi_info_py.
//
// Single-phase initialisation with one module object for the whole process.
// That object (and the fault type it carries) belongs to the first
// interpreter that imports the module, so every other interpreter is refused
// here, whatever CPython's own sub-interpreter checks decide.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::string_view kAbiInfo = "tesseravolta_veziza c-api+cpy3";
static_assert(kAbiInfo.size() == 30);

constexpr int64_t kNoInterpreter = -1;

// Written once by the first interpreter, read by every later initialisation;
// atomic because interpreters with their own GIL may race for it.
std::atomic<int64_t> g_owner_interp{kNoInterpreter};
// Owned by the recorded interpreter and only touched under its GIL.
PyObject* g_module = nullptr;
PyObject* g_fault_type = nullptr;

// Turns a C++ fault into the module's BaseException-derived type. When that is
// impossible (no type yet, wrong interpreter, raising failed) the process
// ends: a half-raised fault must not reach the interpreter.
void raise_fault(const char* what) noexcept {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_fault_type == nullptr || id != g_owner_interp.load(std::memory_order_acquire)) {
    Py_FatalError("tesseravolta_veziza: internal fault outside the owning interpreter");
  }
  PyErr_SetString(g_fault_type, what);
  if (!PyErr_Occurred()) Py_FatalError("tesseravolta_veziza: internal fault could not be raised");
}

PyObject* abi_info_py(PyObject* /*self*/, PyObject* /*unused*/) noexcept {
  try {
#ifdef TV_PY_FAULT_PROBE
    throw std::runtime_error("fault probe");
#endif
    return PyUnicode_FromStringAndSize(kAbiInfo.data(), static_cast<Py_ssize_t>(kAbiInfo.size()));
  } catch (...) {
    raise_fault("tesseravolta_veziza: internal fault in abi_info_py");
    return nullptr;
  }
}

PyMethodDef g_abi_info_def = {
    "abi_info_py",
    abi_info_py,
    METH_NOARGS,
    "abi_info_py()\n--\n\n",
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tesseravolta_veziza",  // m_name
    "",                     // m_doc
    0,                      // m_size: no per-module state
    nullptr,                // m_methods: abi_info_py is added by hand
    nullptr,                // m_slots: single-phase
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};

// Fills a fresh module; returns false with a Python error set.
bool populate(PyObject* module) {
  if (g_fault_type == nullptr) {
    g_fault_type = PyErr_NewExceptionWithDoc(
        "tesseravolta_veziza.InternalFault",
        "An internal fault of tesseravolta_veziza. Derives from BaseException so that\n"
        "handlers for Exception let it through.",
        PyExc_BaseException, nullptr);
    if (g_fault_type == nullptr) return false;
  }
  if (PyModule_AddObjectRef(module, "InternalFault", g_fault_type) < 0) return false;

  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return false;
  PyObject* fn = PyCFunction_NewEx(&g_abi_info_def, module, name);
  Py_DECREF(name);
  if (fn == nullptr) return false;
  const int added = PyModule_AddObjectRef(module, g_abi_info_def.ml_name, fn);
  Py_DECREF(fn);
  if (added < 0) return false;

  PyObject* all = PyList_New(0);
  if (all == nullptr) return false;
  PyObject* fn_name = PyUnicode_FromString(g_abi_info_def.ml_name);
  const bool ok = fn_name != nullptr && PyList_Append(all, fn_name) == 0 &&
                  PyModule_AddObjectRef(module, "__all__", all) == 0;
  Py_XDECREF(fn_name);
  Py_DECREF(all);
  return ok;
}

PyObject* init_module() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError,
                      "tesseravolta_veziza: reading the interpreter id failed without "
                      "setting an exception");
    }
    return nullptr;
  }

  int64_t owner = kNoInterpreter;
  if (!g_owner_interp.compare_exchange_strong(owner, id, std::memory_order_acq_rel) &&
      owner != id) {
    PyErr_Format(PyExc_ImportError,
                 "tesseravolta_veziza does not support sub-interpreters: it belongs to "
                 "interpreter %lld, this is interpreter %lld",
                 static_cast<long long>(owner), static_cast<long long>(id));
    return nullptr;
  }

  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!populate(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);  // the process keeps it for every re-import
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_tesseravolta_veziza(void) {
  try {
    return init_module();
  } catch (...) {
    raise_fault("tesseravolta_veziza: internal fault during import");
    return nullptr;
  }
}
