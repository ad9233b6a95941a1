// What the object kinds share: the head of every object record, the attribute descriptions, random
// keys and the creation rules, pickling, and the steps one unit lends another.
#pragma once

#include "args.hpp"
#include "module.hpp"
#include "refs.hpp"

#include <sys/ipc.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Keys

// Seeds the C library's generator from the time, once per process.
void seed_random_keys();
key_t get_random_key();

// The flag rules every constructor applies before any kernel call: IPC_EXCL needs IPC_CREAT, and
// a None key needs IPC_EXCL, so a random key only ever creates a new object. False with the
// ValueError set when a rule is broken.
bool check_creation_flags(const KeyParam& key, int flags);

// ---------------------------------------------------------------------------------------------
// Attributes read from and written to the kernel's status records

// Field selectors; a selector's number appears in the InternalError of an accessor that does not
// serve it.
enum IpcField : int {
    FIELD_UID = 1,
    FIELD_GID = 2,
    FIELD_CUID = 3,
    FIELD_CGID = 4,
    FIELD_MODE = 5,
    FIELD_SHM_SIZE = 7,
    FIELD_SHM_LAST_ATTACH_TIME = 8,
    FIELD_SHM_LAST_DETACH_TIME = 9,
    FIELD_SHM_LAST_CHANGE_TIME = 10,
    FIELD_SHM_CREATOR_PID = 11,
    FIELD_SHM_LAST_PID = 12,
    FIELD_SHM_NUMBER_ATTACHED = 13,
    FIELD_MQ_LAST_SEND_TIME = 14,
    FIELD_MQ_LAST_RECEIVE_TIME = 15,
    FIELD_MQ_LAST_CHANGE_TIME = 16,
    FIELD_MQ_CURRENT_MESSAGES = 17,
    FIELD_MQ_MAX_SIZE = 18,
    FIELD_MQ_LAST_SEND_PID = 19,
    FIELD_MQ_LAST_RECEIVE_PID = 20,
    FIELD_SEM_VALUE = 21,
    FIELD_SEM_LAST_PID = 22,
    FIELD_SEM_WAITING_FOR_NONZERO = 23,
    FIELD_SEM_WAITING_FOR_ZERO = 24,
    FIELD_SEM_O_TIME = 25,
    FIELD_SEM_BLOCK = 26,
    FIELD_SEM_UNDO = 27,
    FIELD_SEM_C_TIME = 28,
};

// What a getset closure points to: one attribute, described once. Each unit has one getter and
// one setter per kind of attribute, and they read everything else from here.
struct Field {
    const char* name;        // the attribute, for the refusal of `del`
    IpcField field;          // what the accessor reads or writes
    const char* type_error;  // the setter's TypeError text (null for a read-only attribute)
    std::uint32_t mask;      // the width of the kernel field a setter narrows to, or a flag bit
};

inline const Field& field_of(void* closure) { return *static_cast<const Field*>(closure); }
// The getset tables hold the closure as a plain void*.
inline void* closure_of(const Field& field) { return const_cast<Field*>(&field); }

// ---------------------------------------------------------------------------------------------
// Steps shared between units

PyObject* sem_remove(PyTypeObject* type, int id);
PyObject* shm_remove(PyTypeObject* type, int id);
PyObject* mq_remove(PyTypeObject* type, int id);

// Turns an address argument (absent/None, or an int) into a pointer; 0 with an exception set
// when it is neither or does not fit. Shared by the attach method and the module's attach().
int shm_convert_address(PyObject* object, void** address);
// A new SharedMemory object of the given type for the segment `id`, attached at `address`.
PyObject* shm_attach_new(PyTypeObject* type, int id, void* address, int flags);

// ---------------------------------------------------------------------------------------------
// Pickling

// An object pickles as a call of the module's _rebuild with its class and the plain ints its
// unit needs (the kernel's identifier and key first), so the receiving process names the same
// kernel object. `fields` is that tuple of ints; the result is __reduce__'s value, with the
// instance state of a subclass (its __getstate__) when there is any.
PyObject* ipc_reduce(PyObject* self, PyObject* fields);

// Whether a kernel object's status confirms that an id still names the object a pickle
// described: objects made by attach() carry the key -1 and are not compared.
inline bool same_key(key_t pickled, key_t kernel) { return pickled == -1 || pickled == kernel; }

// Fill a fresh record, made by the class's own allocation, from the fields of a pickle (the
// ints after the class) and check the kernel object; -1 with the exception set.
int sem_restore(PyObject* self, PyObject* fields);
int shm_restore(PyObject* self, PyObject* fields);
int mq_restore(PyObject* self, PyObject* fields);
int set_restore(PyObject* self, PyObject* fields);

// ---------------------------------------------------------------------------------------------
// Objects

// The head every object record starts with: the key the object was made under and the kernel's
// identifier. The initialiser alone writes them; everything reads them as relaxed atomics.
struct IpcObject {
    PyObject_HEAD
    key_t key;
    int id;
};

inline IpcObject* as_ipc(PyObject* self) { return reinterpret_cast<IpcObject*>(self); }
inline int ipc_id(PyObject* self) { return load_relaxed(as_ipc(self)->id); }
inline key_t ipc_key(PyObject* self) { return load_relaxed(as_ipc(self)->key); }

// Slots every type shares. Deallocation frees the record only: the kernel object outlives it on
// purpose, and only remove() deletes it.
void ipc_dealloc(PyObject* self);
PyObject* ipc_str(PyObject* self);  // "Key=..., id=..."
PyObject* ipc_get_key(PyObject* self, void* closure);
// "varnel.Name(key)", with the type's own name whatever the subclass.
PyObject* ipc_repr(PyObject* self, const char* type_name);

// Runs a kernel call that may wait for another process. The first try is made with IPC_NOWAIT
// added (call(IPC_NOWAIT)) while holding the interpreter lock: most calls complete at once, and
// keeping the lock spares the caller a thread switch. Only when that try reports that the call
// would wait (errno == would_wait) and the caller may wait is the call repeated, blocking
// (call(0)), with the lock released. Returns the call's result; *err is the errno of the call
// that decided it, read before the lock is taken back.
template <class Call>
inline auto call_try_then_wait(Call&& call, bool may_wait, int would_wait, int* err) {
    auto rc = call(IPC_NOWAIT);
    int e = errno;
    if (rc == -1 && e == would_wait && may_wait) {
        ReleaseGil unlocked;
        rc = call(0);
        e = errno;
    }
    *err = e;
    return rc;
}

