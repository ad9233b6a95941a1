// Semaphores. varnel.Semaphore: one semaphore of a System V set, by default a set of its own;
// creation and removal, the operations (acquire, release, wait for zero) and the attributes read
// from the kernel. varnel.SemaphoreSet: a whole set, whose operations change several of its
// semaphores atomically, created and initialised exactly once, and whose members are Semaphores.
#include "common.hpp"
#include "interrupt.hpp"

#include "async_wait.hpp"

#include <sys/sem.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_INT T_INT
#define Py_T_USHORT T_USHORT
#define Py_READONLY READONLY
#endif

namespace {

// What both types hold first: the object head and the flags every operation gets.
struct SemObject {
    IpcObject head;
    short wait_flags;  // sem_flg for every operation: IPC_NOWAIT and/or SEM_UNDO; atomic
};

struct Semaphore {
    SemObject base;
    unsigned short index;  // the semaphore of the set this object acts on
    bool member;           // made by a SemaphoreSet, so its repr names the index
};

struct SemaphoreSet {
    SemObject base;
    int count;     // semaphores in the set: a set never changes size
    bool created;  // this object's constructor created the set
};

SemObject* as_sem_object(PyObject* self) { return reinterpret_cast<SemObject*>(self); }
Semaphore* as_sem(PyObject* self) { return reinterpret_cast<Semaphore*>(self); }
SemaphoreSet* as_set(PyObject* self) { return reinterpret_cast<SemaphoreSet*>(self); }

short wait_flags_of(PyObject* self) { return load_relaxed(as_sem_object(self)->wait_flags); }

// The caller must define semun for semctl (glibc leaves it out on purpose).
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
    struct seminfo* info;
};

constexpr char timeout_error[] = "The timeout must be None or a non-negative number";

// One table for every semget/semop/semctl failure.
constexpr ErrnoCase sem_errors[] = {
    {ENOENT, Exc::Existential, "No semaphore exists with the specified key"},
    {EINVAL, Exc::Existential, "No semaphore exists with the specified key"},
    {EEXIST, Exc::Existential, "A semaphore with the specified key already exists"},
    {EIDRM, Exc::Existential, "The semaphore was removed"},
    {EACCES, Exc::Permissions, "Permission denied"},
    {EAGAIN, Exc::Busy, "The semaphore is busy"},
    {EINTR, Exc::Signaled, nullptr},
    {ERANGE, Exc::Value, "The semaphore's value must remain between 0 and SEMVMX"},
    {ENOMEM, Exc::Memory, "Not enough memory"},
};

// Sets the error for the errno that the caller saved right after the failed call.
void sem_set_error(PyTypeObject* type, int err) { raise_mapped(type, sem_errors, err); }

// The same for the call that has just failed, for the attribute paths; returns what tells the
// interpreter so.
PyObject* sem_fail(PyObject* self) {
    sem_set_error(Py_TYPE(self), errno);
    return nullptr;
}

int sem_fail_int(PyObject* self) {
    sem_set_error(Py_TYPE(self), errno);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Timeouts

struct TimeoutParam {
    int is_none;  // no limit: no timeout given, None, infinity, or more seconds than time_t holds
    int is_zero;
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

int convert_timeout(PyObject* object, void* out) {
    auto* timeout = static_cast<TimeoutParam*>(out);
    if (object == Py_None) {
        timeout->is_none = 1;
        return 1;
    }
    double d;
    if (PyFloat_Check(object)) {
        d = PyFloat_AS_DOUBLE(object);
    } else if (PyLong_Check(object)) {
        long l = PyLong_AsLong(object);
        if (l == -1 && PyErr_Occurred()) {
            // Beyond 64 bits: reported as a bad timeout, not as the conversion's OverflowError.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, timeout_error);
            return 0;
        }
        d = static_cast<double>(l);
    } else {
        PyErr_SetString(PyExc_TypeError, timeout_error);
        return 0;
    }
    if (std::isnan(d) || d < 0) {
        PyErr_SetString(PyExc_TypeError, timeout_error);
        return 0;
    }
    timeout->is_zero = d == 0;
    double whole = std::floor(d);
    // Every double below 2^63 fits time_t; checking before the cast keeps it defined.
    if (whole >= std::ldexp(1.0, std::numeric_limits<time_t>::digits)) {
        timeout->is_none = 1;
        return 1;
    }
    timeout->is_none = 0;
    timeout->seconds = static_cast<std::int64_t>(whole);
    // (d - whole) * 1e9 can round up to exactly 1e9, which the kernel refuses as a timespec.
    timeout->nanoseconds =
        std::min<std::int64_t>(static_cast<std::int64_t>((d - whole) * 1e9), 999'999'999);
    return 1;
}

// The timeout as the shared wait helpers take it; without semtimedop there is no limit.
WaitTimeout wait_timeout_of(const TimeoutParam& timeout) {
#ifdef VARNEL_HAVE_SEMTIMEDOP
    return {timeout.is_none, timeout.is_zero, timeout.seconds, timeout.nanoseconds};
#else
    (void)timeout;
    return kNoTimeout;
#endif
}

// The only code that knows whether the platform can bound a wait. Without semtimedop a timeout
// is accepted and has no effect: a zero timeout does not stop the call from waiting either.
#ifdef VARNEL_HAVE_SEMTIMEDOP
bool timeout_forbids_wait(const TimeoutParam& timeout) {
    return !timeout.is_none && timeout.is_zero;
}

// `left` is the time the wait may still take; null for no limit.
int sem_call(int id, sembuf* ops, std::size_t n, const timespec* left) {
    if (left == nullptr) return semop(id, ops, n);
    timespec limit = *left;  // the kernel's parameter is not const
    return semtimedop(id, ops, n, &limit);
}
#else
bool timeout_forbids_wait(const TimeoutParam&) { return false; }

int sem_call(int id, sembuf* ops, std::size_t n, const timespec*) { return semop(id, ops, n); }
#endif

// ---------------------------------------------------------------------------------------------
// Operations

enum SemopKind { SEMOP_P = 0, SEMOP_V = 1, SEMOP_Z = 2 };

// One semop on the set's semaphore. Tried first without waiting while holding the interpreter
// lock; only a call that would wait, on an object that blocks, waits with the lock released.
PyObject* sem_run(PyObject* self, short amount, const TimeoutParam& timeout) {
    const int id = ipc_id(self);
    const short flags = wait_flags_of(self);
    sembuf op{as_sem(self)->index, amount, flags};
    bool may_wait = !(flags & IPC_NOWAIT) && !timeout_forbids_wait(timeout);
    int err;
    // A thread other than the main one that a signal interrupts waits again for what is left.
    int rc = try_then_wait_retrying(
        [&](int extra, const timespec* left) {
            op.sem_flg = static_cast<short>(flags | extra);
            return sem_call(id, &op, 1, left);
        },
        may_wait, EAGAIN, wait_timeout_of(timeout), &err);
    if (rc == -1) {
        sem_set_error(Py_TYPE(self), err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A null args means no arguments at all (the context-manager methods pass it, with null kwds).
PyObject* sem_perform_semop(SemopKind kind, PyObject* self, PyObject* args, PyObject* kwds) {
    TimeoutParam timeout{1, 0, 0, 0};
    short delta = kind == SEMOP_P ? -1 : kind == SEMOP_V ? 1 : 0;

    // The common call has no arguments; it needs no parser.
    bool has_args = args != nullptr && (PyTuple_GET_SIZE(args) != 0 ||
                                        (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0));
    if (has_args) {
        static const char* p_keywords[] = {"timeout", "delta", nullptr};
        static const char* v_keywords[] = {"delta", nullptr};
        static const char* z_keywords[] = {"timeout", nullptr};
        int ok;
        switch (kind) {
            case SEMOP_P:
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|O&h", const_cast<char**>(p_keywords),
                                                 convert_timeout, &timeout, &delta);
                break;
            case SEMOP_V:
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|h", const_cast<char**>(v_keywords),
                                                 &delta);
                break;
            default:
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|O&", const_cast<char**>(z_keywords),
                                                 convert_timeout, &timeout);
                break;
        }
        if (!ok) return nullptr;
        if (kind != SEMOP_Z && delta == 0) {
            PyErr_SetString(PyExc_ValueError, "The delta must be non-zero");
            return nullptr;
        }
        // The sign is the operation's, whatever the caller wrote. +32768 does not fit sem_op,
        // so a release cannot take -32768; an acquire can.
        if (kind == SEMOP_V && delta == std::numeric_limits<short>::min()) {
            PyErr_SetString(PyExc_ValueError,
                            "The delta must be between -32767 and 32767 for release");
            return nullptr;
        }
        if (kind == SEMOP_P && delta > 0) delta = static_cast<short>(-delta);
        if (kind == SEMOP_V && delta < 0) delta = static_cast<short>(-delta);
    }
    return sem_run(self, delta, timeout);
}

int sem_stat(int id, semid_ds* ds) {
    semun arg;
    arg.buf = ds;
    return semctl(id, 0, IPC_STAT, arg);
}

// ---------------------------------------------------------------------------------------------
// Slots

PyObject* Semaphore_new(PyTypeObject* type, PyObject*, PyObject*) {
    return type->tp_alloc(type, 0);
}

int Semaphore_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "initial_value", nullptr};
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    int initial_value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iii", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &initial_value))
        return -1;
    if (!check_creation_flags(key, flags)) return -1;

    Semaphore* sem = as_sem(self);
    store_relaxed(sem->base.wait_flags, short{0});
    // A Semaphore made by its own constructor is semaphore 0 of its set, also when re-initialised.
    sem->index = 0;
    sem->member = false;
    flags &= IPC_CREAT | IPC_EXCL;
    key_t chosen;
    int id;
    if (!key.is_none) {
        chosen = key.value;
        id = semget(chosen, 1, flags | mode);
    } else {
        // A random key only ever creates a new set (IPC_EXCL is set): a taken key means draw on.
        do {
            chosen = get_random_key();
            id = semget(chosen, 1, flags | mode);
        } while (id == -1 && errno == EEXIST);
    }
    store_relaxed(sem->base.head.key, chosen);
    store_relaxed(sem->base.head.id, id);
    if (id == -1) return sem_fail_int(self);

    // Applied on every IPC_CREAT, also when the set existed already: callers rely on it.
    if (flags != 0 && (mode & 0200)) {
        semun arg;
        arg.val = initial_value;
        if (semctl(id, 0, SETVAL, arg) == -1) {
            const int err = errno;
            // A set this call created (IPC_EXCL) would be left under a key nobody may know; one
            // that existed before belongs to others and stays.
            if (flags & IPC_EXCL) semctl(id, 0, IPC_RMID);
            sem_set_error(Py_TYPE(self), err);
            return -1;
        }
    }
    return 0;
}

PyObject* sem_repr(PyObject* self) {
    const Semaphore* sem = as_sem(self);
    if (!sem->member) return ipc_repr(self, "Semaphore");
    return PyUnicode_FromFormat("varnel.Semaphore(%ld, index=%u)",
                                static_cast<long>(ipc_key(self)), unsigned{sem->index});
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* Semaphore_remove(PyObject* self, PyObject*) {
    return sem_remove(Py_TYPE(self), ipc_id(self));
}

PyObject* Semaphore_enter(PyObject* self, PyObject*) {
    Owned result = Owned::steal(sem_perform_semop(SEMOP_P, self, nullptr, nullptr));
    if (!result) return nullptr;
    return Py_NewRef(self);
}

// The vectorcall form too: `with` passes three arguments, all ignored, and needs no tuple of them.
PyObject* Semaphore_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    return sem_perform_semop(SEMOP_V, self, nullptr, nullptr);
}

// The vectorcall form: the usual call has no arguments and goes straight to the operation,
// without the interpreter's generic call path and its argument tuple. Any other call goes through
// the general parser, with the tuple and dict that this rebuilds, so the accepted arguments and
// the errors are the parser's own.
template <SemopKind Kind>
PyObject* Semaphore_operate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0))
        return sem_perform_semop(Kind, self, nullptr, nullptr);
    ParserArgs parsed;
    if (!parsed.rebuild(args, nargs, kwnames)) return nullptr;
    return sem_perform_semop(Kind, self, parsed.args.get(), parsed.kwds.get());
}

// (id, key, block, undo) for a Semaphore and for a SemaphoreSet; a member of a set adds its
// index, so that pickles without one name semaphore 0 as before.
PyObject* sem_fields(PyObject* self, bool with_index) {
    const short flags = wait_flags_of(self);
    if (with_index)
        return Py_BuildValue("(iiNNi)", ipc_id(self), static_cast<int>(ipc_key(self)),
                             to_bool(!(flags & IPC_NOWAIT)), to_bool((flags & SEM_UNDO) != 0),
                             int{as_sem(self)->index});
    return Py_BuildValue("(iiNN)", ipc_id(self), static_cast<int>(ipc_key(self)),
                         to_bool(!(flags & IPC_NOWAIT)), to_bool((flags & SEM_UNDO) != 0));
}

PyObject* Semaphore_reduce(PyObject* self, PyObject*) {
    Owned fields = Owned::steal(sem_fields(self, as_sem(self)->member));
    if (!fields) return nullptr;
    return ipc_reduce(self, fields.get());
}

// The other half of __reduce__ for both types: checks the kernel object and fills the head and
// the flags. *nsems is the set's size, or -1 when this process may not read the set.
int sem_restore_head(PyObject* self, int id, int key, int block, int undo, int* nsems) {
    // A set this process may not read still exists; its operations report what they may not do.
    semid_ds ds;
    *nsems = -1;
    if (sem_stat(id, &ds) == -1) {
        if (errno != EACCES) return sem_fail_int(self);
    } else if (!same_key(static_cast<key_t>(key), ds.sem_perm.__key)) {
        // The set is gone and the kernel has given its id to another.
        sem_set_error(Py_TYPE(self), EINVAL);
        return -1;
    } else {
        *nsems = static_cast<int>(ds.sem_nsems);
    }
    SemObject* sem = as_sem_object(self);
    store_relaxed(sem->head.key, static_cast<key_t>(key));
    store_relaxed(sem->head.id, id);
    store_relaxed(sem->wait_flags,
                  static_cast<short>((block ? 0 : IPC_NOWAIT) | (undo ? SEM_UNDO : 0)));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Attributes

// Every kernel attribute: one semctl command, or one field of the IPC_STAT record.
PyObject* sem_get(PyObject* self, void* closure) {
    const IpcField field = field_of(closure).field;
    const int id = ipc_id(self);
    int command = 0;
    switch (field) {
        case FIELD_SEM_VALUE:
            command = GETVAL;
            break;
        case FIELD_SEM_LAST_PID:
            command = GETPID;
            break;
        case FIELD_SEM_WAITING_FOR_NONZERO:
            command = GETNCNT;
            break;
        case FIELD_SEM_WAITING_FOR_ZERO:
            command = GETZCNT;
            break;
        default:
            break;
    }
    if (command != 0) {
        // Only a Semaphore's table names these: they read one semaphore of the set.
        int rc = semctl(id, as_sem(self)->index, command);
        if (rc == -1) return sem_fail(self);
        return PyLong_FromLong(rc);
    }
    semid_ds ds;
    if (sem_stat(id, &ds) == -1) return sem_fail(self);
    const ipc_perm& perm = ds.sem_perm;
    switch (field) {
        case FIELD_MODE:
            return PyLong_FromUnsignedLong(static_cast<std::uint16_t>(perm.mode));
        case FIELD_UID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.uid));
        case FIELD_GID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.gid));
        case FIELD_CUID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cuid));
        case FIELD_CGID:
            return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cgid));
        case FIELD_SEM_O_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(ds.sem_otime));
        case FIELD_SEM_C_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(ds.sem_ctime));
        default:
            raise_format(Py_TYPE(self), Exc::Internal, "Bad field %d passed to sem_get",
                         static_cast<int>(field));
            return nullptr;
    }
}

// mode, uid and gid: a read-modify-write of the set's permission record.
int sem_set_perm(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, attr.type_error);
        return -1;
    }
    const int id = ipc_id(self);
    semid_ds ds;
    if (sem_stat(id, &ds) == -1) return sem_fail_int(self);
    long converted = PyLong_AsLong(value);
    if (converted == -1 && PyErr_Occurred()) return -1;
    // Two's-complement narrowing to the kernel field: -1 becomes all ones of its width.
    const auto bits = static_cast<std::uint32_t>(static_cast<unsigned long>(converted) & attr.mask);
    switch (attr.field) {
        case FIELD_MODE:
            ds.sem_perm.mode = static_cast<mode_t>(bits);
            break;
        case FIELD_UID:
            ds.sem_perm.uid = static_cast<uid_t>(bits);
            break;
        case FIELD_GID:
            ds.sem_perm.gid = static_cast<gid_t>(bits);
            break;
        default:
            raise_format(Py_TYPE(self), Exc::Internal,
                         "Bad field %d passed to sem_set_ipc_perm_value",
                         static_cast<int>(attr.field));
            return -1;
    }
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_SET, arg) == -1) return sem_fail_int(self);
    return 0;
}

int sem_set_value(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, attr.type_error);
        return -1;
    }
    long converted = PyLong_AsLong(value);
    if (converted == -1 && PyErr_Occurred()) return -1;
    semun arg;
    // Only the low 32 bits reach the kernel (two's complement).
    arg.val = static_cast<int>(static_cast<std::uint32_t>(converted));
    if (semctl(ipc_id(self), as_sem(self)->index, SETVAL, arg) == -1) return sem_fail_int(self);
    return 0;
}

// block and undo: one bit of wait_flags each (mask). block is true while IPC_NOWAIT is clear.
PyObject* sem_get_flag(PyObject* self, void* closure) {
    const Field& attr = field_of(closure);
    const bool set = (wait_flags_of(self) & attr.mask) != 0;
    return to_bool(attr.field == FIELD_SEM_BLOCK ? !set : set);
}

int sem_set_flag(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    const bool set = (truth != 0) != (attr.field == FIELD_SEM_BLOCK);
    const auto bit = static_cast<short>(attr.mask);
    // One atomic change of one bit: block and undo set from two threads at once both stick.
    std::atomic_ref<short> flags(as_sem_object(self)->wait_flags);
    if (set)
        flags.fetch_or(bit, std::memory_order_relaxed);
    else
        flags.fetch_and(static_cast<short>(~bit), std::memory_order_relaxed);
    return 0;
}

constexpr char perm_type_error[] = "The attribute must be an integer";

constexpr Field value_field{"value", FIELD_SEM_VALUE, "Attribute 'value' must be an integer", 0};
constexpr Field undo_field{"undo", FIELD_SEM_UNDO, nullptr, SEM_UNDO};
constexpr Field block_field{"block", FIELD_SEM_BLOCK, nullptr, IPC_NOWAIT};
constexpr Field mode_field{"mode", FIELD_MODE, perm_type_error, 0xFFFFu};
constexpr Field uid_field{"uid", FIELD_UID, perm_type_error, 0xFFFFFFFFu};
constexpr Field gid_field{"gid", FIELD_GID, perm_type_error, 0xFFFFFFFFu};
constexpr Field cuid_field{"cuid", FIELD_CUID, nullptr, 0};
constexpr Field cgid_field{"cgid", FIELD_CGID, nullptr, 0};
constexpr Field last_pid_field{"last_pid", FIELD_SEM_LAST_PID, nullptr, 0};
constexpr Field nonzero_field{"waiting_for_nonzero", FIELD_SEM_WAITING_FOR_NONZERO, nullptr, 0};
constexpr Field zero_field{"waiting_for_zero", FIELD_SEM_WAITING_FOR_ZERO, nullptr, 0};
constexpr Field o_time_field{"o_time", FIELD_SEM_O_TIME, nullptr, 0};

// ---------------------------------------------------------------------------------------------
// Type

PyMethodDef Semaphore_methods[] = {
    {"__enter__", Semaphore_enter, METH_NOARGS, "__enter__($self, /)\n--\n\n"},
    {"__exit__", as_method(Semaphore_exit), METH_FASTCALL, "__exit__($self, /, *args)\n--\n\n"},
    {"P", as_method(Semaphore_operate<SEMOP_P>), METH_FASTCALL | METH_KEYWORDS,
     "P($self, /, timeout=None, delta=-1)\n--\n\n"
     "Acquire (decrement) the semaphore, waiting if necessary"},
    {"acquire", as_method(Semaphore_operate<SEMOP_P>), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, timeout=None, delta=-1)\n--\n\n"
     "Acquire (decrement) the semaphore, waiting if necessary"},
    {"V", as_method(Semaphore_operate<SEMOP_V>), METH_FASTCALL | METH_KEYWORDS,
     "V($self, /, delta=1)\n--\n\nRelease (increment) the semaphore"},
    {"release", as_method(Semaphore_operate<SEMOP_V>), METH_FASTCALL | METH_KEYWORDS,
     "release($self, /, delta=1)\n--\n\nRelease (increment) the semaphore"},
    {"Z", as_method(Semaphore_operate<SEMOP_Z>), METH_FASTCALL | METH_KEYWORDS,
     "Z($self, /, timeout=None)\n--\n\nWaits until zee zemaphore is zero"},
    {"acquire_async", as_method(sem_acquire_async), METH_FASTCALL | METH_KEYWORDS,
     "acquire_async($self, /, timeout=None, delta=1)\n--\n\n"
     "Acquire (decrement) the semaphore; awaitable, for asyncio, trio and anyio programs.\n\n"
     "Cancelling the await leaves the semaphore as it was: nothing is taken."},
    {"Z_async", as_method(sem_z_async), METH_FASTCALL | METH_KEYWORDS,
     "Z_async($self, /, timeout=None)\n--\n\n"
     "Waits until the semaphore is zero; awaitable, for asyncio, trio and anyio programs"},
    {"__aenter__", sem_aenter, METH_NOARGS, "__aenter__($self, /)\n--\n\n"},
    {"__aexit__", as_method(sem_aexit), METH_FASTCALL, "__aexit__($self, /, *args)\n--\n\n"},
    {"remove", Semaphore_remove, METH_NOARGS,
     "remove($self, /)\n--\n\nRemoves (deletes) the semaphore from the system"},
    {"__reduce__", Semaphore_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef Semaphore_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "The id assigned by the system"},
    {"index", Py_T_USHORT, offsetof(Semaphore, index), Py_READONLY,
     "The semaphore's place in its set: 0 unless it was taken from a SemaphoreSet"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef Semaphore_gets_and_sets[] = {
    {"key", ipc_get_key, nullptr, "The key passed to the constructor", nullptr},
    {"value", sem_get, sem_set_value, "The semaphore's current value", closure_of(value_field)},
    {"undo", sem_get_flag, sem_set_flag,
     "When True, acquire/release operations will be undone when the process exits. "
     "Non-portable.",
     closure_of(undo_field)},
    {"block", sem_get_flag, sem_set_flag,
     "When True (the default), calls to acquire/release/P/V/Z will wait (block) if the "
     "semaphore is busy",
     closure_of(block_field)},
    {"mode", sem_get, sem_set_perm, "Permissions", closure_of(mode_field)},
    {"uid", sem_get, sem_set_perm, "The semaphore's UID", closure_of(uid_field)},
    {"gid", sem_get, sem_set_perm, "The semaphore's GID", closure_of(gid_field)},
    {"cuid", sem_get, nullptr, "The semaphore creator's UID. Read only.", closure_of(cuid_field)},
    {"cgid", sem_get, nullptr, "The semaphore creator's GID. Read only.", closure_of(cgid_field)},
    {"last_pid", sem_get, nullptr,
     "The id of the last process to call acquire()/release()/Z() on this semaphore. Read only.",
     closure_of(last_pid_field)},
    {"waiting_for_nonzero", sem_get, nullptr,
     "The number of processes waiting for the semaphore to become non-zero. Read only.",
     closure_of(nonzero_field)},
    {"waiting_for_zero", sem_get, nullptr,
     "The number of processes waiting for the semaphore to become zero. Read only.",
     closure_of(zero_field)},
    {"o_time", sem_get, nullptr,
     "The last time semop (acquire/release/P/V/Z) was called on this semaphore. Initialized "
     "to zero. Read only.",
     closure_of(o_time_field)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Semaphore_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Semaphore_new)},
    {Py_tp_init, reinterpret_cast<void*>(Semaphore_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ipc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(sem_repr)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>("Semaphore(key, flags=0, mode=0o600, initial_value=0)\n--\n\n"
                                  "System V semaphore object")},
    {Py_tp_methods, Semaphore_methods},
    {Py_tp_members, Semaphore_members},
    {Py_tp_getset, Semaphore_gets_and_sets},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// SemaphoreSet

constexpr int kValueMax = 32767;  // the kernel's SEMVMX, published as SEMAPHORE_VALUE_MAX
constexpr int kDeltaMax = 32767;
constexpr int kOperationFlags = IPC_NOWAIT | SEM_UNDO;
constexpr char operation_shape[] =
    "Each operation must be a tuple (index, delta) or (index, delta, flags)";

// An array on the stack for the usual handful of elements that moves to the heap when it grows.
// For trivially copyable elements only.
template <class T, std::size_t Inline>
class SmallArray {
public:
    SmallArray() = default;
    SmallArray(const SmallArray&) = delete;
    SmallArray& operator=(const SmallArray&) = delete;
    ~SmallArray() {
        if (data_ != inline_) std::free(data_);
    }

    // Room for n elements; false with MemoryError set.
    bool reserve(std::size_t n) {
        if (n <= capacity_) return true;
        const std::size_t capacity = std::max(n, 2 * capacity_);
        if (capacity > SIZE_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        auto* grown = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, data_, size_ * sizeof(T));
        if (data_ != inline_) std::free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool push(const T& value) {
        if (!reserve(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }
    T* data() { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    T inline_[Inline];
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

using Values = SmallArray<unsigned short, 64>;

int set_count(PyObject* self) { return load_relaxed(as_set(self)->count); }

// The kernel's limits for semaphore sets; false with the error set.
bool sem_limits(PyTypeObject* type, seminfo* info) {
    semun arg;
    arg.info = info;
    if (semctl(0, 0, IPC_INFO, arg) == -1) {
        sem_set_error(type, errno);
        return false;
    }
    return true;
}

// A sequence of one value (0..SEMAPHORE_VALUE_MAX) for each of `count` semaphores, for SETALL;
// false with the error set. `what` names the argument in the errors.
bool convert_values(PyObject* sequence, int count, Values& out, const char* what) {
    // A tuple copy: another thread cannot change it under the conversion.
    Owned items = Owned::steal(PySequence_Tuple(sequence));
    if (!items) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", what);
        }
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n != count) {
        PyErr_Format(PyExc_ValueError, "%s must hold %d values, one for each semaphore, not %zd",
                     what, count, n);
        return false;
    }
    if (!out.reserve(static_cast<std::size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", what);
            return false;
        }
        int overflow;
        const long v = PyLong_AsLongAndOverflow(item, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow != 0 || v < 0 || v > kValueMax) {
            PyErr_Format(PyExc_ValueError,
                         "Each of %s must be between 0 and SEMAPHORE_VALUE_MAX (%d)", what,
                         kValueMax);
            return false;
        }
        out.push(static_cast<unsigned short>(v));
    }
    return true;
}

// An int field of an operation as a long; one beyond a long is beyond every range it must lie in,
// and is taken as LONG_MIN or LONG_MAX. False with TypeError set for anything but an int.
inline bool operation_field(PyObject* field, long* out) {
    // The usual small int needs no call: one digit at most, read as the interpreter lays it out.
#if PY_VERSION_HEX >= 0x030C0000
    if (PyLong_CheckExact(field) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(field))) {
        *out = static_cast<long>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(field)));
        return true;
    }
#else
    if (PyLong_CheckExact(field)) {
        const Py_ssize_t digits = Py_SIZE(field);  // negative for a negative int
        if (digits >= -1 && digits <= 1) {
            *out = static_cast<long>(digits) *
                   static_cast<long>(reinterpret_cast<PyLongObject*>(field)->ob_digit[0]);
            return true;
        }
    }
#endif
    if (!PyLong_Check(field)) {
        PyErr_SetString(PyExc_TypeError,
                        "The index, delta and flags of an operation must be integers");
        return false;
    }
    int overflow;
    const long v = PyLong_AsLongAndOverflow(field, &overflow);  // cannot fail for an int
    *out = overflow == 0 ? v : overflow > 0 ? LONG_MAX : LONG_MIN;
    return true;
}

// One (index, delta) or (index, delta, flags) tuple into an operation on the set, with
// IPC_NOWAIT added for the first try (see SemaphoreSet_operate); *own_nowait tells whether the
// operation asks for IPC_NOWAIT itself. False with the error set. No Python code runs here: the
// fields must be ints.
bool convert_operation(PyObject* item, int count, short defaults, sembuf* op, bool* own_nowait) {
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, operation_shape);
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n != 2 && n != 3) {
        PyErr_SetString(PyExc_ValueError, operation_shape);
        return false;
    }
    long index, delta, flags = 0;
    if (!operation_field(PyTuple_GET_ITEM(item, 0), &index) ||
        !operation_field(PyTuple_GET_ITEM(item, 1), &delta) ||
        (n == 3 && !operation_field(PyTuple_GET_ITEM(item, 2), &flags)))
        return false;
    if (index < 0 || index >= count) {
        PyErr_Format(PyExc_ValueError, "The index must be between 0 and %d for a set of %d",
                     count - 1, count);
        return false;
    }
    if (delta < -kDeltaMax || delta > kDeltaMax) {
        PyErr_Format(PyExc_ValueError, "The delta must be between -%d and %d", kDeltaMax,
                     kDeltaMax);
        return false;
    }
    if ((flags & ~static_cast<long>(kOperationFlags)) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The flags of an operation may hold only IPC_NOWAIT and SEM_UNDO");
        return false;
    }
    op->sem_num = static_cast<unsigned short>(index);
    op->sem_op = static_cast<short>(delta);
    op->sem_flg = static_cast<short>(flags | defaults | IPC_NOWAIT);
    *own_nowait = (flags & IPC_NOWAIT) != 0;
    return true;
}

using Operations = SmallArray<sembuf, 8>;
using Flags = SmallArray<bool, 8>;

// Every item of `operations` (an iterable) into ops, and into own_nowait whether each asks for
// IPC_NOWAIT itself; false with the error set.
bool convert_operations(PyObject* operations, int count, short defaults, Operations& ops,
                        Flags& own_nowait) {
    auto add = [&](PyObject* item) {
        sembuf op;
        bool own;
        return convert_operation(item, count, defaults, &op, &own) && ops.push(op) &&
               own_nowait.push(own);
    };
    if (PyTuple_CheckExact(operations)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(operations); ++i)
            if (!add(PyTuple_GET_ITEM(operations, i))) return false;
    } else if (PyList_CheckExact(operations)) {
        // Reading the items runs no Python code, so the list cannot change under the loop
        // while its critical section is held.
        bool ok = true;
        CriticalSection locked(operations);
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(operations); ++i)
            ok = add(PyList_GET_ITEM(operations, i));
        if (!ok) return false;
    } else {
        Owned iterator = Owned::steal(PyObject_GetIter(operations));
        if (!iterator) return false;
        while (PyObject* next = PyIter_Next(iterator.get())) {
            Owned item = Owned::steal(next);
            if (!add(item.get())) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    if (ops.size() == 0) {
        PyErr_SetString(PyExc_ValueError, "operate() needs at least one operation");
        return false;
    }
    return true;
}

// After a failed semop on the set: E2BIG is the kernel's limit on operations per call.
void set_operate_error(PyTypeObject* type, int err) {
    if (err == E2BIG) {
        seminfo info;
        if (sem_limits(type, &info))
            PyErr_Format(PyExc_ValueError,
                         "Too many operations: the kernel takes at most %d in one call (SEMOPM)",
                         info.semopm);
        return;
    }
    sem_set_error(type, err);
}

PyObject* SemaphoreSet_operate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const char* const keywords[] = {"operations", "timeout", nullptr};
    TimeoutParam timeout{1, 0, 0, 0};
    PyObject* slots[2];
    PyObject* operations;
    if (match_arguments(args, nargs, kwnames, keywords, slots) && slots[0] != nullptr) {
        operations = slots[0];
        if (slots[1] != nullptr && !convert_timeout(slots[1], &timeout)) return nullptr;
    } else {
        // Whatever does not fit goes to the general parser, for its errors.
        ParserArgs parsed;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "O|O&",
                                         const_cast<char**>(keywords), &operations,
                                         convert_timeout, &timeout))
            return nullptr;
        // The parser's borrowed object lives in the caller's arguments, which outlive the call.
    }

    // The operations come out of the conversion ready for the first try, with IPC_NOWAIT.
    const short defaults = wait_flags_of(self);
    Operations ops;
    Flags own_nowait;
    if (!convert_operations(operations, set_count(self), defaults, ops, own_nowait))
        return nullptr;
    const std::size_t n = ops.size();

    // All of the operations or none, as for one: tried without waiting first, then, only if that
    // would wait, blocking with the interpreter lock released.
    const int id = ipc_id(self);
    const bool may_wait = !(defaults & IPC_NOWAIT) && !timeout_forbids_wait(timeout);
    int err;
    int rc = try_then_wait_retrying(
        [&](int extra, const timespec* left) {
            // The blocking retry: IPC_NOWAIT only where the set or the operation asks for it.
            if (extra == 0)
                for (std::size_t i = 0; i < n; ++i)
                    if (!own_nowait[i])
                        ops[i].sem_flg = static_cast<short>(ops[i].sem_flg & ~IPC_NOWAIT);
            return sem_call(id, ops.data(), n, left);
        },
        may_wait, EAGAIN, wait_timeout_of(timeout), &err);
    if (rc == -1) {
        set_operate_error(Py_TYPE(self), err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* SemaphoreSet_remove(PyObject* self, PyObject*) {
    return sem_remove(Py_TYPE(self), ipc_id(self));
}

// (id, key, block, undo): the receiving object opens the set, and created is False there.
PyObject* SemaphoreSet_reduce(PyObject* self, PyObject*) {
    Owned fields = Owned::steal(sem_fields(self, false));
    if (!fields) return nullptr;
    return ipc_reduce(self, fields.get());
}

// Marks a set that its creator has just initialised: a semop that leaves every value as it is
// sets the kernel's o_time, which openers wait for. The value of semaphore 0 chooses the order
// of the two steps that keeps it within 0..SEMVMX.
int mark_initialised(int id, unsigned short first) {
    sembuf up_down[2] = {{0, 1, IPC_NOWAIT}, {0, -1, IPC_NOWAIT}};
    sembuf down_up[2] = {{0, -1, IPC_NOWAIT}, {0, 1, IPC_NOWAIT}};
    sembuf* order = first < kValueMax ? up_down : down_up;
    if (semop(id, order, 2) == 0) return 0;
    // Another process changed the value in between: the other order then fits.
    return semop(id, order == up_down ? down_up : up_down, 2);
}

// An opener that brings initial values waits until the creator has marked the set initialised,
// looking every few milliseconds with the interpreter lock released, for at most ten seconds.
// Signal handlers run between looks. 0, or -1 with the error set.
int wait_for_initialisation(PyTypeObject* type, int id) {
    constexpr long kLimitNs = 10'000'000'000L;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 1'000'000L;
    for (;;) {
        int rc, err;
        semid_ds ds;
        {
            ReleaseGil unlocked;
            timespec pause{0, pause_ns};
            nanosleep(&pause, nullptr);
            rc = sem_stat(id, &ds);
            err = errno;
        }
        if (rc == -1) {
            sem_set_error(type, err);
            return -1;
        }
        if (ds.sem_otime != 0) return 0;
        if (PyErr_CheckSignals() < 0) return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed =
            (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
        if (elapsed >= kLimitNs) {
            raise_exc(type, Exc::Busy, "The semaphore set was never initialised");
            return -1;
        }
        pause_ns = std::min(2 * pause_ns, 20'000'000L);
    }
}

PyObject* SemaphoreSet_new(PyTypeObject* type, PyObject*, PyObject*) {
    return type->tp_alloc(type, 0);
}

int SemaphoreSet_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "count", "initial_values", nullptr};
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    int count = 0;
    PyObject* initial = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iiiO", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &count, &initial))
        return -1;
    if (!check_creation_flags(key, flags)) return -1;

    PyTypeObject* type = Py_TYPE(self);
    SemaphoreSet* set = as_set(self);
    store_relaxed(set->base.wait_flags, short{0});
    store_relaxed(set->count, 0);
    store_relaxed(set->created, false);
    flags &= IPC_CREAT | IPC_EXCL;
    // Only permission bits: the constructor itself decides between creating and opening.
    mode &= 0777;

    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "The count cannot be negative");
        return -1;
    }
    // Checked before any kernel call.
    Values values;
    const bool have_values = initial != Py_None;
    if (have_values) {
        if (count == 0) {
            PyErr_SetString(PyExc_ValueError, "initial_values needs the count of the set");
            return -1;
        }
        if (!convert_values(initial, count, values, "initial_values")) return -1;
    }
    if (flags & IPC_CREAT) {
        seminfo info;
        if (!sem_limits(type, &info)) return -1;
        if (count < 1 || count > info.semmsl) {
            PyErr_Format(PyExc_ValueError,
                         "The count must be between 1 and SEMMSL (%d) to create a set",
                         info.semmsl);
            return -1;
        }
    }

    key_t chosen;
    int id = -1;
    bool created = false;
    if (key.is_none) {
        do {
            chosen = get_random_key();
            id = semget(chosen, count, IPC_CREAT | IPC_EXCL | mode);
        } while (id == -1 && errno == EEXIST);
        created = id != -1;
    } else if (flags & IPC_CREAT) {
        // Always an exclusive creation first, so that the constructor knows whether it made the
        // set; without IPC_EXCL an existing set is then opened. A set removed between the two
        // calls is created again.
        chosen = key.value;
        for (int attempt = 0; attempt < 100; ++attempt) {
            id = semget(chosen, count, IPC_CREAT | IPC_EXCL | mode);
            if (id != -1) {
                created = true;
                break;
            }
            if (errno != EEXIST || (flags & IPC_EXCL)) break;
            id = semget(chosen, 0, mode);
            if (id != -1 || errno != ENOENT) break;
        }
    } else {
        chosen = key.value;
        id = semget(chosen, 0, mode);
    }
    const int err = errno;
    store_relaxed(set->base.head.key, chosen);
    store_relaxed(set->base.head.id, id);
    if (id == -1) {
        sem_set_error(type, err);
        return -1;
    }

    if (created) {
        // What this constructor made and could not initialise is removed: nobody else knows it.
        semun arg;
        arg.array = values.data();
        if (have_values &&
            (semctl(id, 0, SETALL, arg) == -1 || mark_initialised(id, values[0]) == -1)) {
            const int failed = errno;
            semctl(id, 0, IPC_RMID);
            sem_set_error(type, failed);
            return -1;
        }
        store_relaxed(set->count, count);
        store_relaxed(set->created, true);
        return 0;
    }

    semid_ds ds;
    if (sem_stat(id, &ds) == -1) {
        sem_set_error(type, errno);
        return -1;
    }
    const int size = static_cast<int>(ds.sem_nsems);
    if (count != 0 && count != size) {
        PyErr_Format(PyExc_ValueError, "The set has %d semaphores, not %d", size, count);
        return -1;
    }
    store_relaxed(set->count, size);
    if (have_values && ds.sem_otime == 0 && wait_for_initialisation(type, id) < 0) return -1;
    return 0;
}

PyObject* set_repr(PyObject* self) { return ipc_repr(self, "SemaphoreSet"); }

Py_ssize_t set_length(PyObject* self) { return set_count(self); }

// set[i]: a Semaphore that acts on semaphore i, with the set's block and undo.
PyObject* set_item(PyObject* self, Py_ssize_t i) {
    if (i < 0 || i >= set_count(self)) {
        PyErr_SetString(PyExc_IndexError, "SemaphoreSet index out of range");
        return nullptr;
    }
    ModuleState* state = state_of(Py_TYPE(self));
    if (state == nullptr) return nullptr;
    PyTypeObject* type = state->semaphore_type;
    PyObject* member = type->tp_alloc(type, 0);
    if (member == nullptr) return nullptr;
    Semaphore* sem = as_sem(member);
    sem->base.head.key = ipc_key(self);
    sem->base.head.id = ipc_id(self);
    sem->base.wait_flags = wait_flags_of(self);
    sem->index = static_cast<unsigned short>(i);
    sem->member = true;
    return member;
}

PyObject* set_get_values(PyObject* self, void*) {
    const int count = set_count(self);
    Values values;
    if (!values.reserve(static_cast<std::size_t>(count))) return nullptr;
    semun arg;
    arg.array = values.data();
    if (semctl(ipc_id(self), 0, GETALL, arg) == -1) return sem_fail(self);
    Owned result = Owned::steal(PyTuple_New(count));
    if (!result) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* v = PyLong_FromLong(values[static_cast<std::size_t>(i)]);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, v);
    }
    return result.release();
}

int set_set_values(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("values");
    Values values;
    if (!convert_values(value, set_count(self), values, "values")) return -1;
    semun arg;
    arg.array = values.data();
    if (semctl(ipc_id(self), 0, SETALL, arg) == -1) return sem_fail_int(self);
    return 0;
}

PyObject* set_get_count(PyObject* self, void*) { return PyLong_FromLong(set_count(self)); }

PyObject* set_get_created(PyObject* self, void*) {
    return to_bool(load_relaxed(as_set(self)->created));
}

constexpr Field change_time_field{"last_change_time", FIELD_SEM_C_TIME, nullptr, 0};

PyMethodDef SemaphoreSet_methods[] = {
    {"operate", as_method(SemaphoreSet_operate), METH_FASTCALL | METH_KEYWORDS,
     "operate($self, /, operations, timeout=None)\n--\n\n"
     "Changes semaphores of the set by the given operations, atomically: all of them or none"},
    {"operate_async", as_method(set_operate_async), METH_FASTCALL | METH_KEYWORDS,
     "operate_async($self, /, operations, timeout=None)\n--\n\n"
     "operate() for asyncio, trio and anyio programs: awaitable, and a cancelled await changes "
     "nothing"},
    {"remove", SemaphoreSet_remove, METH_NOARGS,
     "remove($self, /)\n--\n\nRemoves (deletes) the semaphore set from the system"},
    {"__reduce__", SemaphoreSet_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef SemaphoreSet_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "The id assigned by the system"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef SemaphoreSet_gets_and_sets[] = {
    {"key", ipc_get_key, nullptr, "The key passed to the constructor", nullptr},
    {"values", set_get_values, set_set_values, "The values of the set's semaphores, in order",
     nullptr},
    {"count", set_get_count, nullptr, "The number of semaphores in the set. Read only.", nullptr},
    {"created", set_get_created, nullptr,
     "True when this object's constructor created the set. Read only.", nullptr},
    {"undo", sem_get_flag, sem_set_flag,
     "When True, operations will be undone when the process exits, unless an operation says "
     "otherwise. Non-portable.",
     closure_of(undo_field)},
    {"block", sem_get_flag, sem_set_flag,
     "When True (the default), operate() waits (blocks) while an operation cannot proceed",
     closure_of(block_field)},
    {"mode", sem_get, sem_set_perm, "Permissions", closure_of(mode_field)},
    {"uid", sem_get, sem_set_perm, "The set's UID", closure_of(uid_field)},
    {"gid", sem_get, sem_set_perm, "The set's GID", closure_of(gid_field)},
    {"cuid", sem_get, nullptr, "The set creator's UID. Read only.", closure_of(cuid_field)},
    {"cgid", sem_get, nullptr, "The set creator's GID. Read only.", closure_of(cgid_field)},
    {"o_time", sem_get, nullptr,
     "The last time an operation was applied to the set; zero until then. Read only.",
     closure_of(o_time_field)},
    {"last_change_time", sem_get, nullptr,
     "The last time the set's values or permissions were set. Read only.",
     closure_of(change_time_field)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SemaphoreSet_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(SemaphoreSet_new)},
    {Py_tp_init, reinterpret_cast<void*>(SemaphoreSet_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ipc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(set_repr)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>("SemaphoreSet(key, flags=0, mode=0o600, count=0, "
                                  "initial_values=None)\n--\n\nSystem V semaphore set object")},
    {Py_tp_methods, SemaphoreSet_methods},
    {Py_tp_members, SemaphoreSet_members},
    {Py_tp_getset, SemaphoreSet_gets_and_sets},
    {Py_sq_length, reinterpret_cast<void*>(set_length)},
    {Py_sq_item, reinterpret_cast<void*>(set_item)},
    {0, nullptr},
};

}  // namespace

PyType_Spec semaphore_spec = {
    .name = "varnel.Semaphore",
    .basicsize = sizeof(Semaphore),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = Semaphore_slots,
};

PyType_Spec semaphore_set_spec = {
    .name = "varnel.SemaphoreSet",
    .basicsize = sizeof(SemaphoreSet),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = SemaphoreSet_slots,
};

PyObject* sem_remove(PyTypeObject* type, int id) {
    if (semctl(id, 0, IPC_RMID) == -1) {
        sem_set_error(type, errno);
        return nullptr;
    }
    Py_RETURN_NONE;
}

int sem_restore(PyObject* self, PyObject* fields) {
    int id, key, block, undo;
    int index = -1;
    if (!PyArg_ParseTuple(fields, "iipp|i:_rebuild", &id, &key, &block, &undo, &index))
        return -1;
    const bool member = index != -1;
    if (member && (index < 0 || index > USHRT_MAX)) {
        PyErr_SetString(PyExc_ValueError, "_rebuild() got an index outside a set");
        return -1;
    }
    int nsems;
    if (sem_restore_head(self, id, key, block, undo, &nsems) < 0) return -1;
    if (member && nsems != -1 && index >= nsems) {
        PyErr_SetString(PyExc_ValueError, "_rebuild() got an index outside the set");
        return -1;
    }
    Semaphore* sem = as_sem(self);
    sem->index = member ? static_cast<unsigned short>(index) : 0;
    sem->member = member;
    return 0;
}

int set_restore(PyObject* self, PyObject* fields) {
    int id, key, block, undo;
    if (!PyArg_ParseTuple(fields, "iipp:_rebuild", &id, &key, &block, &undo)) return -1;
    int nsems;
    if (sem_restore_head(self, id, key, block, undo, &nsems) < 0) return -1;
    if (nsems == -1) {
        // A set's size is part of the object: without read permission there is no knowing it.
        sem_set_error(Py_TYPE(self), EACCES);
        return -1;
    }
    store_relaxed(as_set(self)->count, nsems);
    store_relaxed(as_set(self)->created, false);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// For the awaitable forms (async_wait.cpp)

PyObject* sem_try_now(PyObject* self, short amount, bool* may_wait, int* id, sembuf (&probe)[2]) {
    const int sem_id = ipc_id(self);
    const short flags = wait_flags_of(self);
    const unsigned short index = as_sem(self)->index;
    *may_wait = !(flags & IPC_NOWAIT);
    *id = sem_id;
    // The operation and its inverse, without SEM_UNDO: blocks exactly when the operation would,
    // and changes nothing.
    probe[0] = sembuf{index, amount, 0};
    probe[1] = sembuf{index, static_cast<short>(-amount), 0};
    sembuf op{index, amount, static_cast<short>(flags | IPC_NOWAIT)};
    if (semop(sem_id, &op, 1) == -1) {
        sem_set_error(Py_TYPE(self), errno);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* set_try_now(PyObject* self, PyObject* operations, bool* may_wait, int* id,
                      sembuf** probe, std::size_t* count) {
    const short defaults = wait_flags_of(self);
    Operations ops;
    Flags own_nowait;
    if (!convert_operations(operations, set_count(self), defaults, ops, own_nowait))
        return nullptr;
    const std::size_t n = ops.size();
    const int set_id = ipc_id(self);
    *may_wait = !(defaults & IPC_NOWAIT);
    *id = set_id;
    if (semop(set_id, ops.data(), n) == 0) Py_RETURN_NONE;
    const int err = errno;
    if (err == EAGAIN && probe != nullptr) {
        // The operations, then their inverses in reverse order, without SEM_UNDO; an operation
        // keeps IPC_NOWAIT only where it asked for it.
        auto* p = static_cast<sembuf*>(std::malloc(2 * n * sizeof(sembuf)));
        if (p == nullptr) return PyErr_NoMemory();
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = ops[i];
            p[i].sem_flg = static_cast<short>(own_nowait[i] ? IPC_NOWAIT : 0);
            p[2 * n - 1 - i] = sembuf{ops[i].sem_num, static_cast<short>(-ops[i].sem_op), 0};
        }
        *probe = p;
        *count = 2 * n;
    }
    set_operate_error(Py_TYPE(self), err);
    return nullptr;
}

void sem_raise_error(PyTypeObject* type, int err) { sem_set_error(type, err); }

void set_raise_operate_error(PyTypeObject* type, int err) { set_operate_error(type, err); }
