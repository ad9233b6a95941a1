// What the object kinds share, written once over the kinds' traits (kinds.hpp): the head of every
// object record and its lifecycle, the attribute descriptions and the permission attributes,
// refreshing the kernel's status record, remove, repr/str, pickling and the checks made when an
// object is unpickled, random keys and the creation rules, and the steps one unit lends another.
#pragma once

#include "args.hpp"
#include "kinds.hpp"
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

// How many keys a constructor given None draws before it gives up: every key a draw can give may
// be taken. Plenty for a namespace with a single free key to be found almost always.
constexpr int random_key_draws = 100000;

// Creates an object under a random key: create(key) is the kernel's get call with IPC_CREAT and
// IPC_EXCL. A taken key (EEXIST) is drawn again, at most random_key_draws times, and the signal
// handlers run between draws. The id, or -1 with *err the errno of the last call; -1 with *err 0
// and the exception set when a handler raised.
template <class Create>
int create_with_random_key(Create&& create, key_t* chosen, int* err) {
    for (int draw = 0; draw < random_key_draws; ++draw) {
        *chosen = get_random_key();
        const int id = create(*chosen);
        *err = errno;
        if (id != -1 || *err != EEXIST) return id;
        if (PyErr_CheckSignals() < 0) {
            *err = 0;
            return -1;
        }
    }
    return -1;
}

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
// ints after the class) and check the kernel object; -1 with the exception set. The module's
// _rebuild calls them, only for an object whose constructor has not run.
int sem_restore(PyObject* self, PyObject* fields);
int shm_restore(PyObject* self, PyObject* fields);
int mq_restore(PyObject* self, PyObject* fields);
int semset_restore(PyObject* self, PyObject* fields);

// ---------------------------------------------------------------------------------------------
// Objects

// The head every object record starts with: the key the object was made under and the kernel's
// identifier. Everything reads them as relaxed atomics.
//
// The lifecycle, the same for every kind. The allocation slot (ipc_alloc) leaves the id at
// no_object: until a constructor or an unpickling succeeds, every call that would reach the
// kernel raises ExistentialError (live_id) and touches nothing. A constructor works in locals
// and changes the object only once everything has succeeded: it then stores the kind's own state
// and the key and id together under the object's critical section, so a failed constructor
// leaves the object as it was, and a thread that takes the critical section sees the old object
// or the new one, never a mixture. _rebuild refuses an object that is already initialised.
struct IpcObject {
    PyObject_HEAD
    key_t key;
    int id;
};

// The id of an object whose constructor has not succeeded; the kernel never hands it out.
constexpr int no_object = -1;

inline IpcObject* as_ipc(PyObject* self) { return reinterpret_cast<IpcObject*>(self); }
inline int ipc_id(PyObject* self) { return load_relaxed(as_ipc(self)->id); }
inline key_t ipc_key(PyObject* self) { return load_relaxed(as_ipc(self)->key); }
inline bool ipc_initialised(PyObject* self) { return ipc_id(self) != no_object; }

// The allocation slot of every type: a zeroed record whose id is no_object.
PyObject* ipc_alloc(PyTypeObject* type, PyObject* args, PyObject* kwds);

// ExistentialError for a call on an object whose constructor has not succeeded.
void raise_not_initialised(PyObject* self);

// The object's id for a call that reaches the kernel; false with ExistentialError set when the
// object's constructor has not succeeded.
inline bool live_id(PyObject* self, int* id) {
    *id = ipc_id(self);
    if (*id != no_object) return true;
    raise_not_initialised(self);
    return false;
}

// The last step of a successful constructor or unpickling: the key and id it found. The caller
// holds the critical section and stores the kind's own state under the same one.
inline void ipc_publish(PyObject* self, key_t key, int id) {
    store_relaxed(as_ipc(self)->key, key);
    store_relaxed(as_ipc(self)->id, id);
}

// Slots every type shares. Deallocation frees the record only: the kernel object outlives it on
// purpose, and only remove() deletes it.
void ipc_dealloc(PyObject* self);
PyObject* ipc_str(PyObject* self);  // "Key=..., id=..."
PyObject* ipc_get_key(PyObject* self, void* closure);
// "varnel.Name(key)", with the kind's own name whatever the subclass.
PyObject* ipc_repr_named(PyObject* self, const char* type_name);

// The type shape of every object type: a base class for subclasses, immutable like the builtins.
constexpr PyType_Spec ipc_type_spec(const char* name, int basicsize, PyType_Slot* slots) {
    return {name, basicsize, 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
}

template <class Kind>
PyObject* ipc_repr(PyObject* self) {
    return ipc_repr_named(self, Kind::name);
}

// ---------------------------------------------------------------------------------------------
// The kernel's status record, remove, and the permission attributes

// Fills *r with the object's status: false with the kind's error for `call` set.
template <class Kind>
bool ipc_stat(PyObject* self, typename Kind::Record* r, IpcCall call = IpcCall::Stat) {
    int id;
    if (!live_id(self, &id)) return false;
    if (Kind::stat(id, r) == 0) return true;
    Kind::raise(Py_TYPE(self), call, errno, id);
    return false;
}

// Read-modify-write of the object's status record: change(record) edits the record that IPC_STAT
// gave, IPC_SET writes it back. Not atomic against other processes: a change made between the two
// calls is overwritten, as with any IPC_SET. 0, or -1 with the kind's error set.
template <class Kind, class Change>
int ipc_change(PyObject* self, Change&& change) {
    int id;
    if (!live_id(self, &id)) return -1;
    typename Kind::Record r{};
    if (Kind::stat(id, &r) == -1) {
        Kind::raise(Py_TYPE(self), IpcCall::StatForSet, errno, id);
        return -1;
    }
    change(r);
    if (Kind::set(id, &r) == 0) return 0;
    Kind::raise(Py_TYPE(self), IpcCall::Set, errno, id);
    return -1;
}

// The value of one permission field as the attributes and the listing records show it: ids and
// the mode are unsigned bit patterns, so a uid with all bits set reads as 4294967295.
PyObject* perm_value(const ipc_perm& perm, IpcField field);

// The getter of key-independent permission attributes: uid, gid, cuid, cgid, mode.
template <class Kind>
PyObject* ipc_get_perm(PyObject* self, void* closure) {
    typename Kind::Record r;
    if (!ipc_stat<Kind>(self, &r)) return nullptr;
    return perm_value(Kind::perm(r), field_of(closure).field);
}

// Converts a setter's argument: an int (TypeError `attr.type_error` otherwise) that fits a long
// (the interpreter's OverflowError otherwise), narrowed in two's complement to the field's width
// (attr.mask): -1 becomes all ones of the width. An attribute other than uid, gid and mode is an
// InternalError. False with the exception set.
bool convert_perm_value(PyTypeObject* type, const Field& attr, PyObject* value,
                        std::uint32_t* bits);

// Stores converted bits in the permission field (uid, gid or mode).
void store_perm_value(IpcField field, ipc_perm& perm, std::uint32_t bits);

// The setter of uid, gid and mode, for every kind. The order of checks is the same for every
// setter of every kind (a queue's max_size and a semaphore's value too): first `del`, then the
// argument, converted without a kernel call (TypeError, then OverflowError), and only then the
// object (not initialised, then the kernel's IPC_STAT and IPC_SET). So a bad value is reported as
// such whether or not the object still exists.
template <class Kind>
int ipc_set_perm(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    std::uint32_t bits;
    if (!convert_perm_value(Py_TYPE(self), attr, value, &bits)) return -1;
    return ipc_change<Kind>(
        self, [&](typename Kind::Record& r) { store_perm_value(attr.field, Kind::perm(r), bits); });
}

// Removes the kernel object `id`, with the kind's errors: the remove() methods and the module's
// remove_* functions.
template <class Kind>
PyObject* ipc_remove_id(PyTypeObject* type, int id) {
    if (Kind::remove(id) == 0) Py_RETURN_NONE;
    Kind::raise(type, IpcCall::Remove, errno, id);
    return nullptr;
}

template <class Kind>
PyObject* ipc_remove(PyObject* self, PyObject*) {
    int id;
    if (!live_id(self, &id)) return nullptr;
    return ipc_remove_id<Kind>(Py_TYPE(self), id);
}

// The check of an unpickled object's kernel object: that `id` still names the object that the
// pickle described (same key, not gone). A status this process may not read (EACCES) is taken as
// a yes, since the object exists: *readable is then false. True with *r filled when readable;
// false with the kind's error set.
template <class Kind>
bool ipc_restore_check(PyTypeObject* type, int id, key_t key, typename Kind::Record* r,
                       bool* readable) {
    *readable = false;
    if (Kind::stat(id, r) == -1) {
        const int err = errno;
        if (err == EACCES) return true;
        Kind::raise(type, IpcCall::Stat, err, id);
        return false;
    }
    if (Kind::gone(*r) || !same_key(key, Kind::perm(*r).__key)) {
        // The object is gone and the kernel has given its id to another.
        Kind::raise(type, IpcCall::Stat, EINVAL, id);
        return false;
    }
    *readable = true;
    return true;
}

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

