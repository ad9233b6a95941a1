// The module state look-up, the page size and the error helpers.
#include "module.hpp"
#include "refs.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

ModuleState* state_of(PyTypeObject* type) {
    PyObject* module = PyType_GetModuleByDef(type, &varnel_module);
    return module == nullptr ? nullptr : module_state(module);
}

// The function-local statics of the module are atomics with constant initialisers, not lazily
// constructed objects: the C++ runtime's guard for those needs a newer C library than the wheels
// may assume (__libc_single_threaded, glibc 2.32).
long page_size() {
    static std::atomic<long> cached{0};
    long size = cached.load(std::memory_order_relaxed);
    if (size == 0) {
        // Threads that ask at once all get the same answer.
        const long asked = sysconf(_SC_PAGESIZE);
        size = asked > 0 ? asked : 4096L;
        cached.store(size, std::memory_order_relaxed);
    }
    return size;
}

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

// The class for `which`; null with an exception set when the module's state cannot be found. A
// state already cleared (the module torn down while an object lives on) yields OSError.
PyObject* exception_class(PyTypeObject* type, Exc which) {
    switch (which) {
        case Exc::OS:
            return PyExc_OSError;
        case Exc::Value:
            return PyExc_ValueError;
        case Exc::Memory:
            return PyExc_MemoryError;
        default:
            break;
    }
    ModuleState* state = state_of(type);
    if (state == nullptr) return nullptr;
    PyObject* cls = nullptr;
    switch (which) {
        case Exc::Internal:
            cls = state->internal_error;
            break;
        case Exc::Permissions:
            cls = state->permissions_error;
            break;
        case Exc::Existential:
            cls = state->existential_error;
            break;
        case Exc::Busy:
            cls = state->busy_error;
            break;
        case Exc::NotAttached:
            cls = state->not_attached_error;
            break;
        default:
            cls = state->error;
            break;
    }
    return cls != nullptr ? cls : PyExc_OSError;
}

}  // namespace

void raise_exc(PyTypeObject* type, Exc which, const char* text) {
    if (which == Exc::Signaled) {
        set_signaled_error(type);
        return;
    }
    PyObject* cls = exception_class(type, which);
    if (cls == nullptr) return;
    if (text == nullptr)
        PyErr_SetNone(cls);
    else
        PyErr_SetString(cls, text);
}

void raise_format(PyTypeObject* type, Exc which, const char* format, ...) {
    PyObject* cls = exception_class(type, which);
    if (cls == nullptr) return;
    va_list args;
    va_start(args, format);
    PyObject* text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (text == nullptr) return;
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
}

void raise_mapped(PyTypeObject* type, const ErrnoCase* cases, std::size_t count, int err) {
    for (std::size_t i = 0; i < count; ++i) {
        if (cases[i].err != err) continue;
        if (cases[i].exc == Exc::OS && cases[i].text != nullptr) {
            // An OSError keeps its errno, with the table's text in place of the C library's.
            Owned args = Owned::steal(Py_BuildValue("(is)", err, cases[i].text));
            if (args) PyErr_SetObject(PyExc_OSError, args.get());
            return;
        }
        raise_exc(type, cases[i].exc, cases[i].text);
        return;
    }
    set_errno_error(err);
}

void set_signaled_error(PyTypeObject* type) {
    if (PyErr_CheckSignals() < 0) return;
    raise_exc(type, Exc::Error, "Signaled while waiting");
}

void set_errno_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
}

int refuse_delete(const char* name) {
    PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
    return -1;
}

