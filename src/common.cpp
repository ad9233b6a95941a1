// Key conversion, random keys, the module state look-up and the error helpers shared by the three
// object kinds.
#include "common.hpp"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <ctime>
#include <limits>
#include <utility>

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
        if (cases[i].err == err) {
            raise_exc(type, cases[i].exc, cases[i].text);
            return;
        }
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

// ---------------------------------------------------------------------------------------------
// Objects

void ipc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // an instance of a heap type owns a reference to it
}

PyObject* ipc_str(PyObject* self) {
    return PyUnicode_FromFormat("Key=%ld, id=%d", static_cast<long>(ipc_key(self)), ipc_id(self));
}

PyObject* ipc_repr(PyObject* self, const char* type_name) {
    return PyUnicode_FromFormat("varnel.%s(%ld)", type_name, static_cast<long>(ipc_key(self)));
}

PyObject* ipc_get_key(PyObject* self, void*) {
    return PyLong_FromLong(static_cast<long>(ipc_key(self)));
}

PyObject* ipc_reduce(PyObject* self, PyObject* fields) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* module = PyType_GetModuleByDef(type, &varnel_module);
    if (module == nullptr) return nullptr;
    Owned rebuild = Owned::steal(PyObject_GetAttrString(module, "_rebuild"));
    if (!rebuild) return nullptr;
    // (class, *fields): pickle names the class by reference, so a subclass comes back as itself.
    const Py_ssize_t count = PyTuple_GET_SIZE(fields);
    Owned args = Owned::steal(PyTuple_New(count + 1));
    if (!args) return nullptr;
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(reinterpret_cast<PyObject*>(type)));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(fields, i)));
    // A subclass's __dict__ and slots, or what its own __getstate__ returns; None for the
    // module's types themselves, which keep everything in the record.
    Owned state = Owned::steal(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    if (state.get() == Py_None) return PyTuple_Pack(2, rebuild.get(), args.get());
    return PyTuple_Pack(3, rebuild.get(), args.get(), state.get());
}

// ---------------------------------------------------------------------------------------------
// Keys

int convert_key_param(PyObject* object, void* out) {
    auto* param = static_cast<KeyParam*>(out);
    param->is_none = 0;
    if (object == Py_None) {
        param->is_none = 1;
        return 1;
    }
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Key must be an integer or None");
        return 0;
    }
    // Refuse, never truncate, a key outside key_t: two Python keys must not name one object.
    constexpr long key_min = std::numeric_limits<key_t>::min();
    constexpr long key_max = std::numeric_limits<key_t>::max();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) return 0;
    if (overflow != 0 || value < key_min || value > key_max) {
        PyErr_Format(PyExc_ValueError, "Key must be between %ld (KEY_MIN) and %ld (KEY_MAX)",
                     key_min, key_max);
        return 0;
    }
    param->value = static_cast<key_t>(value);
    return 1;
}

void seed_random_keys() {
    // The C library's generator belongs to the process: the first import seeds it, later imports
    // into other interpreters leave it alone.
    static std::atomic<bool> seeded{false};
    if (!seeded.exchange(true)) srand(static_cast<unsigned int>(time(nullptr)));
}

key_t get_random_key() {
    // glibc's rand() takes a lock, so threads and interpreters may draw at once.
    int key;
    do {
        // rand() lies in [0, RAND_MAX] with RAND_MAX = 2^31 - 1 here, so the product lies in
        // [0, 32766) and the cast cannot overflow.
        double scaled = static_cast<double>(rand()) * 4.656612873077393e-10 * 32766.0;
        key = static_cast<int>(scaled) + 1;
    } while (key == IPC_PRIVATE);
    return static_cast<key_t>(key);
}

bool check_creation_flags(const KeyParam& key, int flags) {
    if ((flags & IPC_EXCL) && !(flags & IPC_CREAT)) {
        PyErr_SetString(PyExc_ValueError, "IPC_EXCL must be combined with IPC_CREAT");
        return false;
    }
    if (key.is_none && !(flags & IPC_EXCL)) {
        PyErr_SetString(PyExc_ValueError, "Key can only be None if IPC_EXCL is set");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Arguments

bool ParserArgs::rebuild(PyObject* const* array, Py_ssize_t nargs, PyObject* kwnames) {
    args = Owned::steal(PyTuple_New(nargs));
    if (!args) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(args.get(), i, Py_NewRef(array[i]));
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) return true;
    kwds = Owned::steal(PyDict_New());
    if (!kwds) return false;
    for (Py_ssize_t i = 0; i < nkw; ++i)
        if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, i), array[nargs + i]) < 0)
            return false;
    return true;
}

bool int_below_2_64(PyObject* o) {
    int overflow;
    (void)PyLong_AsLongAndOverflow(o, &overflow);  // cannot fail for an int
    if (overflow <= 0) return true;
    (void)PyLong_AsUnsignedLong(o);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

bool check_unsigned_64(ParserArgs& call, Py_ssize_t position, const char* name,
                       const char* text) {
    // Held, not borrowed: __index__ below may run any code.
    Owned value;
    Owned key;
    const bool positional = PyTuple_GET_SIZE(call.args.get()) > position;
    if (positional) {
        value = Owned::borrow(PyTuple_GET_ITEM(call.args.get(), position));
    } else if (call.kwds) {
        // A call's keywords are few and are strings: a scan builds no key object.
        Py_ssize_t i = 0;
        PyObject* k;
        PyObject* v;
        while (!value && PyDict_Next(call.kwds.get(), &i, &k, &v)) {
            if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, name) == 0) {
                key = Owned::borrow(k);
                value = Owned::borrow(v);
            }
        }
    }
    if (!value) return true;
    if (PyLong_Check(value.get())) {
        if (int_below_2_64(value.get())) return true;
        PyErr_SetString(PyExc_OverflowError, text);
        return false;
    }
#if PY_VERSION_HEX >= 0x030E0000
    if (!PyIndex_Check(value.get())) return true;  // the parser refuses it with its own text
    Owned index = Owned::steal(PyNumber_Index(value.get()));
    if (!index) return false;
    if (!int_below_2_64(index.get())) {
        PyErr_SetString(PyExc_OverflowError, text);
        return false;
    }
    if (positional) {
        const Py_ssize_t n = PyTuple_GET_SIZE(call.args.get());
        Owned args = Owned::steal(PyTuple_New(n));
        if (!args) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = i == position ? index.get() : PyTuple_GET_ITEM(call.args.get(), i);
            PyTuple_SET_ITEM(args.get(), i, Py_NewRef(item));
        }
        call.args = std::move(args);
    } else {
        Owned kwds = Owned::steal(PyDict_Copy(call.kwds.get()));
        if (!kwds || PyDict_SetItem(kwds.get(), key.get(), index.get()) < 0) return false;
        call.kwds = std::move(kwds);
    }
#endif
    return true;
}
