// Key conversion, random keys, and the error helpers shared by the three object kinds.
#include "common.hpp"

#include <climits>
#include <limits>

PyObject* pBaseException = nullptr;
PyObject* pInternalException = nullptr;
PyObject* pPermissionsException = nullptr;
PyObject* pExistentialException = nullptr;
PyObject* pBusyException = nullptr;
PyObject* pNotAttachedException = nullptr;

long varnel_page_size = 4096;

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

key_t get_random_key() {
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

void set_signaled_error() {
    if (PyErr_CheckSignals() < 0) return;
    PyErr_SetString(pBaseException, "Signaled while waiting");
}

void set_errno_error(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
}

int refuse_delete(const char* name) {
    PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
    return -1;
}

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
