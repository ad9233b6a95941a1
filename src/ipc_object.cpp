// The slots every object type shares, pickling, random keys and the creation rules.
#include "ipc_object.hpp"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>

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

PyObject* ipc_repr_named(PyObject* self, const char* type_name) {
    return PyUnicode_FromFormat("varnel.%s(%ld)", type_name, static_cast<long>(ipc_key(self)));
}

PyObject* ipc_alloc(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) as_ipc(self)->id = no_object;
    return self;
}

void raise_not_initialised(PyObject* self) {
    raise_format(Py_TYPE(self), Exc::Existential,
                 "This %s object is not initialised: its constructor has not succeeded",
                 Py_TYPE(self)->tp_name);
}

PyObject* perm_value(const ipc_perm& perm, IpcField field) {
    switch (field) {
        case FIELD_UID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.uid));
        case FIELD_GID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.gid));
        case FIELD_CUID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cuid));
        case FIELD_CGID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cgid));
        default:
            return PyLong_FromUnsignedLong(static_cast<std::uint16_t>(perm.mode));
    }
}

bool convert_perm_value(PyTypeObject* type, const Field& attr, PyObject* value,
                        std::uint32_t* bits) {
    if (attr.field != FIELD_UID && attr.field != FIELD_GID && attr.field != FIELD_MODE) {
        raise_format(type, Exc::Internal, "Bad field %d passed to ipc_set_perm",
                     static_cast<int>(attr.field));
        return false;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, attr.type_error);
        return false;
    }
    const long converted = PyLong_AsLong(value);
    if (converted == -1 && PyErr_Occurred()) return false;
    *bits = static_cast<std::uint32_t>(static_cast<unsigned long>(converted) & attr.mask);
    return true;
}

void store_perm_value(IpcField field, ipc_perm& perm, std::uint32_t bits) {
    if (field == FIELD_UID)
        perm.uid = static_cast<uid_t>(bits);
    else if (field == FIELD_GID)
        perm.gid = static_cast<gid_t>(bits);
    else
        perm.mode = static_cast<mode_t>(bits);
}

PyObject* ipc_get_key(PyObject* self, void*) {
    return PyLong_FromLong(static_cast<long>(ipc_key(self)));
}

PyObject* ipc_reduce(PyObject* self, PyObject* fields) {
    PyTypeObject* type = Py_TYPE(self);
    if (!ipc_initialised(self)) {
        raise_not_initialised(self);
        return nullptr;
    }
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

