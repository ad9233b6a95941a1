// varnel.Semaphore: one System V semaphore set holding a single semaphore. Creation and removal,
// the operations (acquire, release, wait for zero) and the attributes read from the kernel.
#include "common.hpp"

#include <sys/sem.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

namespace {

// The caller must define semun for semctl (glibc leaves it out on purpose).
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

constexpr char timeout_error[] = "The timeout must be None or a non-negative number";

// Maps the errno of a failed semget/semop/semctl to the module's exceptions. Callers pass the
// errno they saved right after the call.
void sem_set_error(int err) {
    switch (err) {
        case ENOENT:
        case EINVAL:
            PyErr_SetString(pExistentialException, "No semaphore exists with the specified key");
            break;
        case EEXIST:
            PyErr_SetString(pExistentialException,
                            "A semaphore with the specified key already exists");
            break;
        case EIDRM:
            PyErr_SetString(pExistentialException, "The semaphore was removed");
            break;
        case EACCES:
            PyErr_SetString(pPermissionsException, "Permission denied");
            break;
        case EAGAIN:
            PyErr_SetString(pBusyException, "The semaphore is busy");
            break;
        case EINTR:
            set_signaled_error();
            break;
        case ERANGE:
            PyErr_SetString(PyExc_ValueError,
                            "The semaphore's value must remain between 0 and SEMVMX");
            break;
        case ENOMEM:
            PyErr_SetString(PyExc_MemoryError, "Not enough memory");
            break;
        default:
            set_errno_error(err);
            break;
    }
}

// Sets the error for the errno of the call that just failed, and returns the value that tells
// the interpreter so (nullptr for methods and getters, -1 for init and setters).
template <class R = PyObject*>
R sem_fail() {
    sem_set_error(errno);
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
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

// The only code that knows whether the platform can bound a wait. Without semtimedop a timeout
// is accepted and has no effect: a zero timeout does not stop the call from waiting either.
#ifdef VARNEL_HAVE_SEMTIMEDOP
bool timeout_forbids_wait(const TimeoutParam& timeout) {
    return !timeout.is_none && timeout.is_zero;
}

int sem_call(int id, sembuf* op, const TimeoutParam& timeout) {
    if (timeout.is_none) return semop(id, op, 1);
    timespec limit{static_cast<time_t>(timeout.seconds), static_cast<long>(timeout.nanoseconds)};
    return semtimedop(id, op, 1, &limit);
}
#else
bool timeout_forbids_wait(const TimeoutParam&) { return false; }

int sem_call(int id, sembuf* op, const TimeoutParam&) { return semop(id, op, 1); }
#endif

// ---------------------------------------------------------------------------------------------
// Operations

enum SemopKind { SEMOP_P = 0, SEMOP_V = 1, SEMOP_Z = 2 };

// One semop on the set's semaphore. Tried first without waiting while holding the interpreter
// lock; only a call that would wait, on an object that blocks, waits with the lock released.
PyObject* sem_run(Semaphore* self, short amount, const TimeoutParam& timeout) {
    const int id = self->id;
    const short flags = self->wait_flags;
    sembuf op{0, amount, flags};
    bool may_wait = !(flags & IPC_NOWAIT) && !timeout_forbids_wait(timeout);
    int err;
    int rc = call_try_then_wait(
        [&](int extra) {
            op.sem_flg = static_cast<short>(flags | extra);
            return sem_call(id, &op, timeout);
        },
        may_wait, EAGAIN, &err);
    if (rc == -1) {
        sem_set_error(err);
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
    return sem_run(as_sem(self), delta, timeout);
}

// ---------------------------------------------------------------------------------------------
// Attributes

// The status record fields that the getters serve.
enum class SemStatus { mode, uid, gid, cuid, cgid, o_time };

template <int Command>
PyObject* sem_get_command(PyObject* self) {
    int rc = semctl(as_sem(self)->id, 0, Command);
    if (rc == -1) return sem_fail();
    return PyLong_FromLong(rc);
}

int sem_stat(int id, semid_ds* ds) {
    semun arg;
    arg.buf = ds;
    return semctl(id, 0, IPC_STAT, arg);
}

template <SemStatus Field>
PyObject* sem_get_status(PyObject* self) {
    semid_ds ds;
    if (sem_stat(as_sem(self)->id, &ds) == -1) return sem_fail();
    const ipc_perm& perm = ds.sem_perm;
    if constexpr (Field == SemStatus::mode)
        return PyLong_FromUnsignedLong(static_cast<std::uint16_t>(perm.mode));
    else if constexpr (Field == SemStatus::uid)
        return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.uid));
    else if constexpr (Field == SemStatus::gid)
        return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.gid));
    else if constexpr (Field == SemStatus::cuid)
        return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cuid));
    else if constexpr (Field == SemStatus::cgid)
        return PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cgid));
    else
        return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(ds.sem_otime));
}

int sem_set_ipc_perm_value(int id, IpcField field, PyObject* value) {
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "The attribute must be an integer");
        return -1;
    }
    semid_ds ds;
    if (sem_stat(id, &ds) == -1) return sem_fail<int>();
    long converted = PyLong_AsLong(value);
    bool failed = converted == -1 && PyErr_Occurred();
    if (failed) return -1;
    switch (field) {
        case FIELD_MODE:
            ds.sem_perm.mode = static_cast<std::uint16_t>(converted);
            break;
        case FIELD_UID:
            ds.sem_perm.uid = static_cast<uid_t>(static_cast<std::uint32_t>(converted));
            break;
        case FIELD_GID:
            ds.sem_perm.gid = static_cast<gid_t>(static_cast<std::uint32_t>(converted));
            break;
        default:
            PyErr_Format(pInternalException, "Bad field %d passed to sem_set_ipc_perm_value",
                         static_cast<int>(field));
            return -1;
    }
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_SET, arg) == -1) return sem_fail<int>();
    return 0;
}

// Sets or clears one bit of wait_flags from the truth of value.
int sem_set_flag(PyObject* self, PyObject* value, short bit, bool set_when_true,
                 const char* name) {
    if (value == nullptr) return refuse_delete(name);
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    Semaphore* sem = as_sem(self);
    if ((truth != 0) == set_when_true)
        sem->wait_flags = static_cast<short>(sem->wait_flags | bit);
    else
        sem->wait_flags = static_cast<short>(sem->wait_flags & ~bit);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slots

PyObject* Semaphore_new(PyTypeObject* type, PyObject*, PyObject*) {
    return type->tp_alloc(type, 0);
}

int Semaphore_init(PyObject* self_object, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "initial_value", nullptr};
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    int initial_value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iii", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &initial_value))
        return -1;
    if (!check_creation_flags(key, flags)) return -1;

    Semaphore* self = as_sem(self_object);
    self->wait_flags = 0;
    flags &= IPC_CREAT | IPC_EXCL;
    if (!key.is_none) {
        self->key = key.value;
        self->id = semget(self->key, 1, flags | mode);
        if (self->id == -1) return sem_fail<int>();
    } else {
        // A random key only ever creates a new set (IPC_EXCL is set): a taken key means draw on.
        for (;;) {
            self->key = get_random_key();
            self->id = semget(self->key, 1, flags | mode);
            if (self->id != -1) break;
            if (errno != EEXIST) return sem_fail<int>();
        }
    }

    // Applied on every IPC_CREAT, also when the set existed already: callers rely on it.
    if (flags != 0 && (mode & 0200)) {
        semun arg;
        arg.val = initial_value;
        if (semctl(self->id, 0, SETVAL, arg) == -1) return sem_fail<int>();
    }
    return 0;
}

void Semaphore_dealloc(PyObject* self) {
    // The kernel set outlives the object on purpose: only remove() deletes it.
    Py_TYPE(self)->tp_free(self);
}

PyObject* sem_repr(PyObject* self) {
    return PyUnicode_FromFormat("varnel.Semaphore(%ld)", static_cast<long>(as_sem(self)->key));
}

PyObject* sem_str(PyObject* self) {
    return PyUnicode_FromFormat("Key=%ld, id=%d", static_cast<long>(as_sem(self)->key),
                                as_sem(self)->id);
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* sem_remove(int id) {
    if (semctl(id, 0, IPC_RMID) == -1) return sem_fail();
    Py_RETURN_NONE;
}

PyObject* Semaphore_remove(PyObject* self, PyObject*) { return sem_remove(as_sem(self)->id); }

PyObject* Semaphore_enter(PyObject* self, PyObject*) {
    Owned result = Owned::steal(sem_perform_semop(SEMOP_P, self, nullptr, nullptr));
    if (!result) return nullptr;
    return Py_NewRef(self);
}

PyObject* Semaphore_exit(PyObject* self, PyObject*) {
    return sem_perform_semop(SEMOP_V, self, nullptr, nullptr);
}

PyObject* Semaphore_P(PyObject* self, PyObject* args, PyObject* kwds) {
    return sem_perform_semop(SEMOP_P, self, args, kwds);
}

PyObject* Semaphore_acquire(PyObject* self, PyObject* args, PyObject* kwds) {
    return sem_perform_semop(SEMOP_P, self, args, kwds);
}

PyObject* Semaphore_V(PyObject* self, PyObject* args, PyObject* kwds) {
    return sem_perform_semop(SEMOP_V, self, args, kwds);
}

PyObject* Semaphore_release(PyObject* self, PyObject* args, PyObject* kwds) {
    return sem_perform_semop(SEMOP_V, self, args, kwds);
}

PyObject* Semaphore_Z(PyObject* self, PyObject* args, PyObject* kwds) {
    return sem_perform_semop(SEMOP_Z, self, args, kwds);
}

// ---------------------------------------------------------------------------------------------
// Accessors

PyObject* sem_get_key(PyObject* self, void*) {
    return PyLong_FromLong(static_cast<long>(as_sem(self)->key));
}

PyObject* sem_get_value(PyObject* self, void*) { return sem_get_command<GETVAL>(self); }

int sem_set_value(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("value");
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Attribute 'value' must be an integer");
        return -1;
    }
    long converted = PyLong_AsLong(value);
    if (converted == -1 && PyErr_Occurred()) return -1;
    semun arg;
    // Only the low 32 bits reach the kernel (two's complement).
    arg.val = static_cast<int>(static_cast<std::uint32_t>(converted));
    if (semctl(as_sem(self)->id, 0, SETVAL, arg) == -1) return sem_fail<int>();
    return 0;
}

PyObject* sem_get_undo(PyObject* self, void*) {
    return to_bool(as_sem(self)->wait_flags & SEM_UNDO);
}

int sem_set_undo(PyObject* self, PyObject* value, void*) {
    return sem_set_flag(self, value, SEM_UNDO, true, "undo");
}

PyObject* sem_get_block(PyObject* self, void*) {
    return to_bool(!(as_sem(self)->wait_flags & IPC_NOWAIT));
}

int sem_set_block(PyObject* self, PyObject* value, void*) {
    return sem_set_flag(self, value, IPC_NOWAIT, false, "block");
}

PyObject* sem_get_mode(PyObject* self, void*) { return sem_get_status<SemStatus::mode>(self); }

int sem_set_mode(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("mode");
    return sem_set_ipc_perm_value(as_sem(self)->id, FIELD_MODE, value);
}

PyObject* sem_get_uid(PyObject* self, void*) { return sem_get_status<SemStatus::uid>(self); }

int sem_set_uid(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("uid");
    return sem_set_ipc_perm_value(as_sem(self)->id, FIELD_UID, value);
}

PyObject* sem_get_gid(PyObject* self, void*) { return sem_get_status<SemStatus::gid>(self); }

int sem_set_gid(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("gid");
    return sem_set_ipc_perm_value(as_sem(self)->id, FIELD_GID, value);
}

PyObject* sem_get_c_uid(PyObject* self, void*) { return sem_get_status<SemStatus::cuid>(self); }

PyObject* sem_get_c_gid(PyObject* self, void*) { return sem_get_status<SemStatus::cgid>(self); }

PyObject* sem_get_last_pid(PyObject* self, void*) { return sem_get_command<GETPID>(self); }

PyObject* sem_get_waiting_for_nonzero(PyObject* self, void*) {
    return sem_get_command<GETNCNT>(self);
}

PyObject* sem_get_waiting_for_zero(PyObject* self, void*) {
    return sem_get_command<GETZCNT>(self);
}

PyObject* sem_get_o_time(PyObject* self, void*) {
    return sem_get_status<SemStatus::o_time>(self);
}
