// Semaphores. varnel.Semaphore: one semaphore of a System V set, by default a set of its own;
// creation and removal, the operations (acquire, release, wait for zero) and the attributes read
// from the kernel; and what it shares with SemaphoreSet (semaphore.hpp).
#include "semaphore.hpp"
#include "async_wait.hpp"
#include "interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Python before 3.12 offers these three constants only through structmember.h and without the Py_
// prefix. The aliases let the member table below use the newer names on both sides of that
// version.
#define Py_T_INT T_INT
#define Py_T_USHORT T_USHORT
#define Py_READONLY READONLY
#endif

namespace {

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

}  // namespace

// Sets the error for the errno that the caller saved right after the failed call.
void sem_set_error(PyTypeObject* type, int err) { raise_mapped(type, sem_errors, err); }

// The same for the call that has just failed, for the attribute paths; returns what tells the
// interpreter so.
PyObject* sem_fail(PyObject* self) {
    // errno is read here, so this must directly follow the failed call: a library or interpreter
    // call in between could overwrite it. Code that has other work to do first saves errno and
    // calls sem_set_error itself.
    sem_set_error(Py_TYPE(self), errno);
    return nullptr;
}

// The twin of sem_fail for setters, whose failure value is -1 rather than a null pointer. The same
// condition holds: nothing may come between the failed call and this one.
int sem_fail_int(PyObject* self) {
    sem_set_error(Py_TYPE(self), errno);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Timeouts

// The timeout as the shared wait helpers take it; without semtimedop there is no limit.
WaitTimeout wait_timeout_of(const TimeoutParam& timeout) {
#ifdef VARNEL_HAVE_SEMTIMEDOP
    // The order of the four values matters, since they fill the shared struct by position: no
    // limit at all, a limit of zero, then the seconds and nanoseconds of the limit.
    return {timeout.is_none, timeout.is_zero, timeout.seconds, timeout.nanoseconds};
#else
    (void)timeout;
    return no_timeout;
#endif
}

// The only code that knows whether the platform can bound a wait. Without semtimedop a timeout
// is accepted and has no effect: a zero timeout does not stop the call from waiting either.
#ifdef VARNEL_HAVE_SEMTIMEDOP
bool timeout_forbids_wait(const TimeoutParam& timeout) {
    // Only an explicit zero forbids the wait. timeout=0 gives true, while timeout=0.5 and
    // timeout=None give false; is_none is tested as well, so that a None is not taken for a zero.
    return !timeout.is_none && timeout.is_zero;
}

// `left` is the time the wait may still take; null for no limit.
int sem_call(int id, sembuf* ops, std::size_t n, const timespec* left) {
    // Without a limit plain semop is enough: it waits until the operation can proceed, the set is
    // removed or a signal arrives, or returns at once with EAGAIN when the operation carries
    // IPC_NOWAIT.
    if (left == nullptr) return semop(id, ops, n);
    timespec limit = *left;  // the kernel's parameter is not const
    return semtimedop(id, ops, n, &limit);
}
#else
// A constant false keeps sem_run free of platform tests: whether a call may wait then depends on
// IPC_NOWAIT alone.
bool timeout_forbids_wait(const TimeoutParam&) { return false; }

// The time left is dropped, but the parameter stays, so that the lambda in sem_run compiles
// unchanged on both kinds of platform.
int sem_call(int id, sembuf* ops, std::size_t n, const timespec*) { return semop(id, ops, n); }
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Operations

enum SemopKind { SEMOP_P = 0, SEMOP_V = 1, SEMOP_Z = 2 };

// One semop on the set's semaphore. Tried first without waiting while holding the interpreter
// lock; only a call that would wait, on an object that blocks, waits with the lock released.
PyObject* sem_run(PyObject* self, short amount, const TimeoutParam& timeout) {
    // The id, flags and index are copied once, before the first attempt. Another thread may
    // re-initialise the object or change block or undo while this one waits; this call, with its
    // retries, keeps to the set and the flags it started with, and the change counts from the next
    // call on.
    SemState state;
    if (!sem_state(self, &state)) return nullptr;
    const int id = state.id;
    const short flags = state.flags;
    sembuf op{state.index, amount, flags};
    // Two things rule out waiting: block=False, which shows as IPC_NOWAIT in the flags, and a
    // timeout of 0 where the platform can honour it. In both cases the EAGAIN of the first attempt
    // is the final answer and becomes a BusyError.
    bool may_wait = !(flags & IPC_NOWAIT) && !timeout_forbids_wait(timeout);
    int err;
    // A thread other than the main one that a signal interrupts waits again for what is left.
    int rc = try_then_wait_retrying(
        [&](int extra, const timespec* left) {
            // The flags are built afresh from the object's own on each attempt, not added to what
            // op already holds. Otherwise an IPC_NOWAIT passed in extra for the first try would
            // stay set, and the later attempt meant to wait would fail at once. The cast is needed
            // because the | yields an int.
            op.sem_flg = static_cast<short>(flags | extra);
            return sem_call(id, &op, 1, left);
        },
        may_wait, EAGAIN, wait_timeout_of(timeout), &err);
    // The error comes from err, not from errno: taking the interpreter lock back after a wait can
    // run code that changes errno, so the value has to be the one saved next to the failing call.
    if (rc == -1) {
        sem_set_error(Py_TYPE(self), err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A null args means no arguments at all (the context-manager methods pass it, with null kwds).
PyObject* sem_perform_semop(SemopKind kind, PyObject* self, PyObject* args, PyObject* kwds) {
    // These values stand for timeout=None, a wait without limit. They remain in force when no
    // arguments are given, and for a release, which has no timeout parameter.
    TimeoutParam timeout{1, 0, 0, 0};
    // The kernel reads the kind of operation from the sign: a negative number lowers the value and
    // may wait, a positive one raises it, and zero waits until the value is zero. For SEMOP_Z
    // nothing below writes delta, so it reaches sem_run as 0.
    short delta = kind == SEMOP_P ? -1 : kind == SEMOP_V ? 1 : 0;

    // The common call has no arguments; it needs no parser.
    bool has_args = args != nullptr && (PyTuple_GET_SIZE(args) != 0 ||
                                        (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0));
    if (has_args) {
        // Each list has to name as many parameters as its format string has units, in the same
        // order. The order also sets the meaning of a positional argument: acquire(5) waits up to
        // five seconds, while release(5) gives 5. The const_casts below are there because the
        // parser's signature takes a char** although it does not modify the names.
        static const char* p_keywords[] = {"timeout", "delta", nullptr};
        static const char* v_keywords[] = {"delta", nullptr};
        static const char* z_keywords[] = {"timeout", nullptr};
        int ok;
        switch (kind) {
            case SEMOP_P:
                // "O&" consumes two pointers, the converter and the place it fills, and "h"
                // consumes one. "h" also checks the range, so a delta of 40000 raises
                // OverflowError here instead of being cut to a short.
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|O&h", const_cast<char**>(p_keywords),
                                                 convert_timeout, &timeout, &delta);
                break;
            case SEMOP_V:
                // timeout is not in this list, so release(timeout=1) is refused by the parser with
                // a TypeError rather than ignored.
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|h", const_cast<char**>(v_keywords),
                                                 &delta);
                break;
            // This is SEMOP_Z, the one kind left. Having it as the default also means that ok is
            // assigned on every path through the switch.
            default:
                ok = PyArg_ParseTupleAndKeywords(args, kwds, "|O&", const_cast<char**>(z_keywords),
                                                 convert_timeout, &timeout);
                break;
        }
        if (!ok) return nullptr;
        // To the kernel a zero amount means "wait for zero". Without this test acquire(delta=0)
        // and release(delta=0) would quietly act as Z() and might wait. Z itself is exempt, since
        // its delta is 0 by design.
        if (kind != SEMOP_Z && delta == 0) {
            PyErr_SetString(PyExc_ValueError, "The delta must be non-zero");
            return nullptr;
        }
        // The sign is the operation's, whatever the caller wrote. +32768 does not fit sem_op,
        // so a release cannot take -32768; nor can an acquire, which would wait for a value
        // above SEMVMX for ever.
        if (kind == SEMOP_V && delta == std::numeric_limits<short>::min()) {
            PyErr_SetString(PyExc_ValueError,
                            "The delta must be between -32767 and 32767 for release");
            return nullptr;
        }
        if (kind == SEMOP_P && delta == std::numeric_limits<short>::min()) {
            PyErr_SetString(PyExc_ValueError,
                            "The delta must be between -32767 and 32767 for acquire");
            return nullptr;
        }
        // The sign is settled here: acquire(delta=2) becomes -2 and acquire(delta=-2) stays -2,
        // while release(delta=-2) becomes 2. Both negations fit a short because -32768 has been
        // refused above; the largest result is 32767, from -32767.
        if (kind == SEMOP_P && delta > 0) delta = static_cast<short>(-delta);
        if (kind == SEMOP_V && delta < 0) delta = static_cast<short>(-delta);
    }
    return sem_run(self, delta, timeout);
}

}  // namespace

// Copies what an operation needs to know about the object, or raises and returns false when it has
// no set yet. With with_index false the object is not read as a Semaphore at all and the index is
// reported as 0, so the function also serves objects that have no index.
bool sem_state(PyObject* self, SemState* state, bool with_index) {
    {
        // Semaphore_init and sem_restore change the index and publish the id under the same lock.
        // Reading them under it here prevents a mix of an old id with a new index, which would
        // operate on the wrong semaphore.
        CriticalSection locked(self);
        state->id = ipc_id(self);
        state->flags = wait_flags_of(self);
        state->index = with_index ? as_sem(self)->index : 0;
    }
    // The test runs after the block above has closed, so the error is raised with the object's
    // lock already given up. The fields of *state have been written by then even on failure;
    // callers must go by the return value.
    if (state->id != no_object) return true;
    raise_not_initialised(self);
    return false;
}

// Binds the object to a set. The callers in this file hold the object's critical section and have
// written index and member before the call, so that sem_state finds them together with the id.
void sem_publish(PyObject* self, key_t key, int id, short flags) {
    // The store is atomic although the callers hold the lock, because sem_set_flag changes the
    // same field without taking it.
    store_relaxed(as_sem_object(self)->wait_flags, flags);
    ipc_publish(self, key, id);
}

// The two arguments go in with opposite senses: block=true leaves IPC_NOWAIT out, undo=true puts
// SEM_UNDO in. So (true, false) gives 0, the state of a newly constructed Semaphore, and (false,
// true) gives both bits.
short sem_flags(bool block, bool undo) {
    return static_cast<short>((block ? 0 : IPC_NOWAIT) | (undo ? SEM_UNDO : 0));
}

// Lets code written against SemTraits report errors through the table of this file. The kind of
// call and the last argument are ignored, since one table covers the failures of semget, semop and
// semctl alike.
void SemTraits::raise(PyTypeObject* type, IpcCall, int err, int) { sem_set_error(type, err); }

namespace {

// ---------------------------------------------------------------------------------------------
// Slots

int Semaphore_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The object is changed only at the very end, after the kernel calls have succeeded. A second
    // __init__ that fails therefore leaves a working Semaphore attached to the set it had before.
    static const char* keywords[] = {"key", "flags", "mode", "initial_value", nullptr};
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    int initial_value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iii", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &initial_value))
        return -1;
    // The flags are checked as the caller passed them, before the mask below drops other bits;
    // after the mask nothing would be left to object to.
    if (!check_creation_flags(key, flags)) return -1;

    // Only the two creation bits go on to semget, where they are combined with mode. From here on,
    // nonzero flags mean that the call may create the set, and zero means that it only opens one.
    flags &= IPC_CREAT | IPC_EXCL;
    // Applied on every IPC_CREAT, also when the set existed already: callers rely on it. Checked
    // before any kernel call, so that a refused value creates nothing.
    const bool apply_value = flags != 0 && (mode & 0200);
    // With the default mode 0600 the owner's write bit 0200 is set, so initial_value=-1 stops
    // here. With mode 0400, or with flags 0, the value is never used and therefore not checked
    // either. ERANGE is borrowed from the kernel's vocabulary to get the ValueError of the table.
    if (apply_value && (initial_value < 0 || initial_value > sem_value_max)) {
        sem_set_error(Py_TYPE(self), ERANGE);
        return -1;
    }
    // The key that will be published. For an explicit key it is already final; for None,
    // create_with_random_key replaces it through the pointer with the key it settled on.
    key_t chosen = key.value;
    int id;
    int err = 0;
    if (!key.is_none) {
        // A size of 1 gives a new set exactly one semaphore. For a set that exists, semget only
        // requires that it has at least that many, so the key of a larger set opens too, and this
        // object then works on its semaphore 0.
        id = semget(chosen, 1, flags | mode);
        // Saved at once but meaningful only when id is -1: a successful semget does not reset
        // errno, so the value may be left over from an earlier call.
        err = errno;
    } else {
        // A random key only ever creates a new set (IPC_EXCL is set).
        id = create_with_random_key([&](key_t k) { return semget(k, 1, flags | mode); }, &chosen,
                                    &err);
    }
    // An id of -1 with err still 0 means there is no errno to translate; the Python exception is
    // then the one raised while the key was being chosen, and must not be replaced.
    if (id == -1) {
        if (err != 0) sem_set_error(Py_TYPE(self), err);
        return -1;
    }

    if (apply_value) {
        semun arg;
        arg.val = initial_value;
        // SETVAL does more than store a number: it wakes processes whose operation the new value
        // allows, and clears the undo amounts that processes have recorded for this semaphore.
        // That matters when IPC_CREAT finds a set already in use.
        if (semctl(id, 0, SETVAL, arg) == -1) {
            // Saved before the cleanup, because the IPC_RMID call below may set errno itself and
            // the caller should learn why SETVAL failed.
            const int failed = errno;
            // A set this call created (IPC_EXCL) would be left under a key nobody may know; one
            // that existed before belongs to others and stays.
            if (flags & IPC_EXCL) semctl(id, 0, IPC_RMID);
            sem_set_error(Py_TYPE(self), failed);
            return -1;
        }
    }
    // A Semaphore made by its own constructor is semaphore 0 of its set, also when re-initialised.
    Semaphore* sem = as_sem(self);
    // The lock is taken only now, after the last kernel call, and covers the three writes as one
    // step: sem_state sees either the old binding or the new one. It is released when the function
    // returns.
    CriticalSection locked(self);
    sem->index = 0;
    sem->member = false;
    // Flags of 0 mean block=True and undo=False. Running __init__ again therefore also resets
    // these two attributes, whatever they had been set to.
    sem_publish(self, chosen, id, 0);
    return 0;
}

PyObject* sem_repr(PyObject* self) {
    // A Semaphore taken from a set shows its index, since the key alone would not tell it from its
    // neighbours: key 42 and index 3 print as varnel.Semaphore(42, index=3). The key is cast to
    // long to match %ld, because the width of key_t is the platform's choice.
    const Semaphore* sem = as_sem(self);
    if (!sem->member) return ipc_repr<SemTraits>(self);
    return PyUnicode_FromFormat("varnel.Semaphore(%ld, index=%u)",
                                static_cast<long>(ipc_key(self)), unsigned{sem->index});
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* Semaphore_enter(PyObject* self, PyObject*) {
    // The null arguments select the defaults: take 1 and wait without limit. The None that comes
    // back is dropped by its owner at scope exit, and the caller gets a new reference to self
    // instead. If acquiring fails, the with statement does not call __exit__, so nothing is
    // released that was not taken.
    Owned result = Owned::steal(sem_perform_semop(SEMOP_P, self, nullptr, nullptr));
    if (!result) return nullptr;
    return Py_NewRef(self);
}

// The vectorcall form too: `with` passes three arguments, all ignored, and needs no tuple of them.
PyObject* Semaphore_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    // The exception values are deliberately not passed on: the parser would take the first of them
    // for delta. The release is by 1, the amount that Semaphore_enter took.
    return sem_perform_semop(SEMOP_V, self, nullptr, nullptr);
}

// The vectorcall form: the usual call has no arguments and goes straight to the operation,
// without the interpreter's generic call path and its argument tuple. Any other call goes through
// the general parser, with the tuple and dict that this rebuilds, so the accepted arguments and
// the errors are the parser's own.
template <SemopKind Kind>
PyObject* Semaphore_operate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    // Keyword arguments are not counted in nargs, so both tests are needed: acquire() takes this
    // short path, while acquire(timeout=1) has nargs 0 but one name in kwnames and goes on to the
    // parser.
    if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0))
        return sem_perform_semop(Kind, self, nullptr, nullptr);
    // Owns the rebuilt tuple and dict until the function returns. The operation only borrows them,
    // so this object has to outlive the call below.
    ParserArgs parsed;
    if (!parsed.rebuild(args, nargs, kwnames)) return nullptr;
    return sem_perform_semop(Kind, self, parsed.args.get(), parsed.kwds.get());
}


}  // namespace

// (id, key, block, undo) for a Semaphore and for a SemaphoreSet; a member of a set adds its
// index, so that pickles without one name semaphore 0 as before.
PyObject* sem_fields(PyObject* self, bool with_index) {
    // Raises for an object without a set, so such an object cannot be pickled into a tuple with a
    // meaningless id.
    SemState state;
    if (!sem_state(self, &state, with_index)) return nullptr;
    // Narrowed to int because the "i" in the formats below reads a C int from the variable
    // arguments, where a type of another width would shift what follows.
    const int key = static_cast<int>(ipc_key(self));
    const short flags = state.flags;
    // "N" hands the new references from to_bool over to the tuple; with "O" they would leak. An
    // object with id 7, key 42 and flags 0 gives (7, 42, True, False), and a member with index 3
    // gives (7, 42, True, False, 3). sem_restore reads the items back in this order, so the two
    // must change together.
    if (with_index)
        return Py_BuildValue("(iiNNi)", state.id, key, to_bool(!(flags & IPC_NOWAIT)),
                             to_bool((flags & SEM_UNDO) != 0), int{state.index});
    return Py_BuildValue("(iiNN)", state.id, key, to_bool(!(flags & IPC_NOWAIT)),
                         to_bool((flags & SEM_UNDO) != 0));
}


namespace {

PyObject* Semaphore_reduce(PyObject* self, PyObject*) {
    // Being a member decides the length of the tuple, five items or four, and sem_restore
    // recognises a member by that fifth item.
    Owned fields = Owned::steal(sem_fields(self, as_sem(self)->member));
    if (!fields) return nullptr;
    return ipc_reduce(self, fields.get());
}

}  // namespace

// The other half of __reduce__ for both types: checks the kernel object and fills the head and
// the flags. *nsems is the set's size, or -1 when this process may not read the set.
int sem_restore_head(PyObject* self, int id, int key, int* nsems) {
    // A set this process may not read still exists; its operations report what they may not do.
    semid_ds ds;
    // Tells whether ds can be used. When it is false the set was found but its record could not be
    // read, so the size is given as -1 and sem_restore skips its upper bound check. self serves
    // here only for its type, which selects the exception classes; the caller does the publishing.
    bool readable;
    if (!ipc_restore_check<SemTraits>(Py_TYPE(self), id, static_cast<key_t>(key), &ds, &readable))
        return -1;
    *nsems = readable ? static_cast<int>(ds.sem_nsems) : -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Attributes

// Every kernel attribute: one semctl command, or one field of the IPC_STAT record.
PyObject* sem_get(PyObject* self, void* closure) {
    // The closure is the address of the Field that the attribute table names, which is how one
    // getter serves several attributes.
    const IpcField field = field_of(closure).field;
    SemState state;
    if (!sem_state(self, &state)) return nullptr;
    const int id = state.id;
    // 0 means that no single command returns this field and the IPC_STAT record is needed. It can
    // serve as that mark because none of the four commands below has the value 0.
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
        int rc = semctl(id, state.index, command);
        // The four results are counts, a value or a process id, none of them negative, so -1 can
        // only be a failure. sem_fail reads errno and must come straight after the call.
        if (rc == -1) return sem_fail(self);
        return PyLong_FromLong(rc);
    }
    // The record belongs to the whole set, not to one semaphore: o_time also moves when another
    // semaphore of the same set is operated on. Reading it needs read permission on the set.
    semid_ds ds;
    if (SemTraits::stat(id, &ds) == -1) return sem_fail(self);
    switch (field) {
        case FIELD_SEM_O_TIME:
            // Widened to 64 bits first, since the type of this field differs between platforms. It
            // is 0 until the first semop on the set.
            return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(ds.sem_otime));
        case FIELD_SEM_C_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(ds.sem_ctime));
        default:
            // Reached only when an attribute table pairs this getter with a field it does not
            // handle. That is a mistake in the module, not in the caller's input, hence the
            // internal error.
            raise_format(Py_TYPE(self), Exc::Internal, "Bad field %d passed to sem_get",
                         static_cast<int>(field));
            return nullptr;
    }
}

namespace {

int sem_set_value(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    // The interpreter calls a setter with a null value for "del sem.value". This has to be handled
    // first, since the type check below would dereference the pointer.
    if (value == nullptr) return refuse_delete(attr.name);
    // Subclasses of int pass, so True sets the value 1. A float such as 1.0 does not, and raises
    // TypeError with the text kept in the Field.
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, attr.type_error);
        return -1;
    }
    // -1 is both the error mark and a possible input, so the exception has to be checked too. An
    // int too large for a long stops here with OverflowError; a real -1 goes on, and the kernel
    // refuses it with ERANGE, which becomes a ValueError.
    long converted = PyLong_AsLong(value);
    if (converted == -1 && PyErr_Occurred()) return -1;
    SemState state;
    if (!sem_state(self, &state)) return -1;
    semun arg;
    // Only the low 32 bits reach the kernel (two's complement).
    arg.val = static_cast<int>(static_cast<std::uint32_t>(converted));
    // This replaces the value outright and never waits, whatever block says. As in Semaphore_init,
    // it can wake waiting processes and clears their recorded undo amounts for this semaphore.
    if (semctl(state.id, state.index, SETVAL, arg) == -1) return sem_fail_int(self);
    return 0;
}

}  // namespace

// block and undo: one bit of wait_flags each (mask). block is true while IPC_NOWAIT is clear.
PyObject* sem_get_flag(PyObject* self, void* closure) {
    // Works on the object alone, without a kernel call and without sem_state, so reading block or
    // undo does not raise on an object that has no set yet.
    const Field& attr = field_of(closure);
    const bool set = (wait_flags_of(self) & attr.mask) != 0;
    return to_bool(attr.field == FIELD_SEM_BLOCK ? !set : set);
}

int sem_set_flag(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    // Takes objects of other types than bool by their truth value. This can run Python code, such
    // as a __bool__ method that raises, so it comes before the field is touched: on failure the
    // flag keeps its old state.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    // The comparison inverts the value for block only. block=True gives true != true, so the bit
    // is cleared; block=False gives false != true, so it is set; undo=True gives true != false, so
    // it is set.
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


namespace {

// The tables below store the addresses of these objects as closures, so they must live as long as
// the type does, which static storage ensures. Only value has a setter here that checks the type,
// so the others carry no error text, and the mask is 0 because none of the four is a bit of
// wait_flags.
constexpr Field value_field{"value", FIELD_SEM_VALUE, "Attribute 'value' must be an integer", 0};
constexpr Field last_pid_field{"last_pid", FIELD_SEM_LAST_PID, nullptr, 0};
constexpr Field nonzero_field{"waiting_for_nonzero", FIELD_SEM_WAITING_FOR_NONZERO, nullptr, 0};
constexpr Field zero_field{"waiting_for_zero", FIELD_SEM_WAITING_FOR_ZERO, nullptr, 0};

// ---------------------------------------------------------------------------------------------
// Type

// The text after the summary, which the two names of each operation share.
#define ACQUIRE_DETAILS                                                                            \
    "Parameters:\n"                                                                                \
    "    timeout\n"                                                                                \
    "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"   \
    "        not negative) bounds the wait, and 0 only tries. Ignored when block is False.\n"      \
    "    delta\n"                                                                                  \
    "        How much to take; its sign is ignored, so -2 and 2 both take 2.\n"                    \
    "\n"                                                                                           \
    "Returns:\n"                                                                                   \
    "    None, once the value has been lowered.\n"                                                 \
    "\n"                                                                                           \
    "Raises:\n"                                                                                    \
    "    BusyError\n"                                                                              \
    "        The value is too small: at once when block is False or the timeout is 0, else\n"      \
    "        when the timeout has passed. Nothing is taken.\n"                                     \
    "    ValueError\n"                                                                             \
    "        The delta is 0 or -32768.\n"                                                          \
    "    OverflowError\n"                                                                          \
    "        The delta does not fit a C short.\n"                                                  \
    "    TypeError\n"                                                                              \
    "        The timeout is neither None nor a non-negative number.\n"                             \
    "    ExistentialError\n"                                                                       \
    "        The semaphore has been removed, also while waiting.\n"                                \
    "    PermissionsError\n"                                                                       \
    "        This process may not alter the semaphore.\n"                                          \
    "    Error\n"                                                                                  \
    "        A signal interrupted the wait in the main thread and its handler raised\n"            \
    "        nothing; an exception that the handler raises propagates as it is.\n"                 \
    "\n"                                                                                           \
    "Example:\n"                                                                                   \
    "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)\n"                     \
    "    >>> sem.acquire(timeout=1)\n"                                                             \
    "    >>> sem.value, sem.remove()\n"                                                            \
    "    (0, None)\n"

// Like ACQUIRE_DETAILS, this is a run of adjacent string literals that the compiler joins to the
// literals before it in the method table. A comma in between would turn it into a separate
// initialiser.
#define RELEASE_DETAILS                                                                            \
    "Parameters:\n"                                                                                \
    "    delta\n"                                                                                  \
    "        How much to give; its sign is ignored, so -2 and 2 both give 2.\n"                    \
    "\n"                                                                                           \
    "Returns:\n"                                                                                   \
    "    None. It never waits.\n"                                                                  \
    "\n"                                                                                           \
    "Raises:\n"                                                                                    \
    "    ValueError\n"                                                                             \
    "        The delta is 0 or -32768, or the value would go above SEMAPHORE_VALUE_MAX.\n"         \
    "    OverflowError\n"                                                                          \
    "        The delta does not fit a C short.\n"                                                  \
    "    ExistentialError\n"                                                                       \
    "        The semaphore has been removed.\n"                                                    \
    "    PermissionsError\n"                                                                       \
    "        This process may not alter the semaphore.\n"                                          \
    "\n"                                                                                           \
    "Example:\n"                                                                                   \
    "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX)\n"                                      \
    "    >>> sem.release(delta=2)\n"                                                               \
    "    >>> sem.value, sem.remove()\n"                                                            \
    "    (2, None)\n"

// The flags of each entry must match the C signature behind it, because as_method hides a mismatch
// from the compiler: Semaphore_exit takes no kwnames and so has METH_FASTCALL alone, while the
// operations take them and add METH_KEYWORDS. P and acquire share one instantiation, as do V and
// release, so the two names cannot drift apart. The first line of each text, up to the "--", is
// what Python turns into the signature shown by help().
PyMethodDef Semaphore_methods[] = {
    {"__enter__", Semaphore_enter, METH_NOARGS,
     "__enter__($self, /)\n--\n\n"
     "Acquires the semaphore as acquire() does with no arguments, and returns it\n"
     "\n"
     "Returns:\n"
     "    The semaphore itself, the target of the with statement.\n"
     "\n"
     "Raises:\n"
     "    The errors of acquire().\n"
     "\n"
     "Example:\n"
     "    >>> with varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1) as sem:\n"
     "    ...     print(sem.value)\n"
     "    0\n"
     "    >>> sem.remove()\n"},
    {"__exit__", as_method(Semaphore_exit), METH_FASTCALL,
     "__exit__($self, /, *args)\n--\n\n"
     "Releases the semaphore as release() does with no arguments\n"
     "\n"
     "Parameters:\n"
     "    args\n"
     "        The exception type, value and traceback of the with statement; ignored.\n"
     "\n"
     "Returns:\n"
     "    None, so that an exception raised in the with block goes on.\n"
     "\n"
     "Raises:\n"
     "    The errors of release().\n"
     "\n"
     "Example:\n"
     "    >>> with varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1) as sem:\n"
     "    ...     pass\n"
     "    >>> sem.value, sem.remove()\n"
     "    (1, None)\n"},
    {"P", as_method(Semaphore_operate<SEMOP_P>), METH_FASTCALL | METH_KEYWORDS,
     "P($self, /, timeout=None, delta=-1)\n--\n\n"
     "Acquire (decrement) the semaphore, waiting if necessary\n"
     "\n"
     ACQUIRE_DETAILS},
    {"acquire", as_method(Semaphore_operate<SEMOP_P>), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, timeout=None, delta=-1)\n--\n\n"
     "Acquire (decrement) the semaphore, waiting if necessary\n"
     "\n"
     ACQUIRE_DETAILS},
    {"V", as_method(Semaphore_operate<SEMOP_V>), METH_FASTCALL | METH_KEYWORDS,
     "V($self, /, delta=1)\n--\n\n"
     "Release (increment) the semaphore\n"
     "\n"
     RELEASE_DETAILS},
    {"release", as_method(Semaphore_operate<SEMOP_V>), METH_FASTCALL | METH_KEYWORDS,
     "release($self, /, delta=1)\n--\n\n"
     "Release (increment) the semaphore\n"
     "\n"
     RELEASE_DETAILS},
    {"Z", as_method(Semaphore_operate<SEMOP_Z>), METH_FASTCALL | METH_KEYWORDS,
     "Z($self, /, timeout=None)\n--\n\n"
     "Waits until zee zemaphore is zero\n"
     "\n"
     "Parameters:\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tests. Ignored when block is False.\n"
     "\n"
     "Returns:\n"
     "    None, once the value is zero.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The value is not zero: at once when block is False or the timeout is 0, else\n"
     "        when the timeout has passed.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number.\n"
     "    ExistentialError\n"
     "        The semaphore has been removed.\n"
     "    PermissionsError\n"
     "        This process may not read the semaphore.\n"
     "    Error\n"
     "        A signal interrupted the wait in the main thread and its handler raised\n"
     "        nothing; an exception that the handler raises propagates as it is.\n"
     "\n"
     "Example:\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX)\n"
     "    >>> sem.Z(timeout=1)\n"
     "    >>> sem.remove()\n"},
    {"acquire_async", as_method(sem_acquire_async), METH_FASTCALL | METH_KEYWORDS,
     "acquire_async($self, /, timeout=None, delta=1)\n--\n\n"
     "Acquire (decrement) the semaphore; awaitable, for asyncio, trio and anyio programs.\n"
     "\n"
     "The call is tried at once on the loop's thread; only when it must wait does a waiter of "
     "the\n"
     "module's thread pool wait in the kernel for it, with a probe that takes nothing. "
     "Cancelling the\n"
     "await leaves the semaphore as it was: nothing is taken.\n"
     "\n"
     "Parameters:\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is False.\n"
     "    delta\n"
     "        How much to take; its sign is ignored, so -2 and 2 both take 2.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is None, once the value has been lowered.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The value is too small: at once when block is False or the timeout is 0, else\n"
     "        when the timeout has passed. Nothing is taken.\n"
     "    ValueError\n"
     "        The delta is 0 or -32768.\n"
     "    OverflowError\n"
     "        The delta does not fit a C short.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number.\n"
     "    ExistentialError\n"
     "        The semaphore has been removed, also while waiting.\n"
     "    PermissionsError\n"
     "        This process may not alter the semaphore.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)\n"
     "    >>> asyncio.run(sem.acquire_async(timeout=1))\n"
     "    >>> sem.value, sem.remove()\n"
     "    (0, None)\n"},
    {"Z_async", as_method(sem_z_async), METH_FASTCALL | METH_KEYWORDS,
     "Z_async($self, /, timeout=None)\n--\n\n"
     "Waits until the semaphore is zero; awaitable, for asyncio, trio and anyio programs\n"
     "\n"
     "Cancelling the await changes nothing.\n"
     "\n"
     "Parameters:\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tests. Ignored when block is False.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is None, once the value is zero.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The value is not zero: at once when block is False or the timeout is 0, else\n"
     "        when the timeout has passed.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number.\n"
     "    ExistentialError\n"
     "        The semaphore has been removed, also while waiting.\n"
     "    PermissionsError\n"
     "        This process may not read the semaphore.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX)\n"
     "    >>> asyncio.run(sem.Z_async(timeout=1))\n"
     "    >>> sem.remove()\n"},
    {"__aenter__", sem_aenter, METH_NOARGS,
     "__aenter__($self, /)\n--\n\n"
     "Acquires the semaphore as acquire_async() does with no arguments\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is the semaphore itself, the target of async with.\n"
     "\n"
     "Raises:\n"
     "    The errors of acquire_async().\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> async def main(sem):\n"
     "    ...     async with sem:\n"
     "    ...         return sem.value\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)\n"
     "    >>> asyncio.run(main(sem)), sem.value, sem.remove()\n"
     "    (0, 1, None)\n"},
    {"__aexit__", as_method(sem_aexit), METH_FASTCALL,
     "__aexit__($self, /, *args)\n--\n\n"
     "Releases the semaphore as release() does with no arguments\n"
     "\n"
     "Parameters:\n"
     "    args\n"
     "        The exception type, value and traceback of the async with statement; ignored.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is None, so that an exception raised in the block goes on.\n"
     "\n"
     "Raises:\n"
     "    The errors of release().\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> async def main(sem):\n"
     "    ...     async with sem:\n"
     "    ...         pass\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)\n"
     "    >>> asyncio.run(main(sem)), sem.value, sem.remove()\n"
     "    (None, 1, None)\n"},
    {"remove", ipc_remove<SemTraits>, METH_NOARGS,
     "remove($self, /)\n--\n\n"
     "Removes (deletes) the semaphore from the system\n"
     "\n"
     "The whole set goes, with every semaphore in it; processes waiting on it wake with\n"
     "ExistentialError.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        The semaphore has been removed already.\n"
     "    PermissionError\n"
     "        The built-in OSError subclass: this process is neither the owner nor the\n"
     "        creator of the semaphore, nor privileged.\n"
     "\n"
     "Example:\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX)\n"
     "    >>> sem.remove()\n"},
    {"__reduce__", Semaphore_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef ACQUIRE_DETAILS
#undef RELEASE_DETAILS

// These are read straight from the struct at the given offset, with no call to sem_state, so id
// can be read without an error even before the object has a set. The type codes have to match the
// C types of the fields; a wrong width would read neighbouring bytes.
PyMemberDef Semaphore_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "The id assigned by the system"},
    {"index", Py_T_USHORT, offsetof(Semaphore, index), Py_READONLY,
     "The semaphore's place in its set: 0 unless it was taken from a SemaphoreSet"},
    {nullptr, 0, 0, 0, nullptr},
};

// A null setter makes an attribute read-only, so assigning to it raises AttributeError. The last
// column tells the shared getters and setters which field is meant; ipc_get_key serves one
// attribute only and needs none.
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
    {"mode", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "Permissions",
     closure_of(mode_field)},
    {"uid", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "The semaphore's UID",
     closure_of(uid_field)},
    {"gid", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "The semaphore's GID",
     closure_of(gid_field)},
    {"cuid", ipc_get_perm<SemTraits>, nullptr, "The semaphore creator's UID. Read only.",
     closure_of(cuid_field)},
    {"cgid", ipc_get_perm<SemTraits>, nullptr, "The semaphore creator's GID. Read only.",
     closure_of(cgid_field)},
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

// Allocation and initialisation are separate slots, so an object can exist that has no set, for
// instance when a subclass does not call the base __init__. sem_state is what turns the use of
// such an object into an exception.
PyType_Slot Semaphore_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ipc_alloc)},
    {Py_tp_init, reinterpret_cast<void*>(Semaphore_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ipc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(sem_repr)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>(
                    "Semaphore(key, flags=0, mode=0o600, initial_value=0)\n--\n\n"
                    "System V semaphore object\n"
                    "\n"
                    "Opens or creates the semaphore that the key names: semaphore 0 of a\n"
                    "System V semaphore set.\n"
                    "\n"
                    "Parameters:\n"
                    "    key\n"
                    "        An int between KEY_MIN and KEY_MAX, or None for a new semaphore\n"
                    "        under a random key that no other object has (flags must then be\n"
                    "        IPC_CREX).\n"
                    "    flags\n"
                    "        0 opens an existing semaphore, IPC_CREAT opens or creates it,\n"
                    "        IPC_CREX creates a new one and fails if the key is taken.\n"
                    "    mode\n"
                    "        The permission bits of a new semaphore, as for files.\n"
                    "    initial_value\n"
                    "        The value set when flags include IPC_CREAT and mode lets the owner\n"
                    "        write, also on a semaphore that existed already.\n"
                    "\n"
                    "Raises:\n"
                    "    ValueError\n"
                    "        The key is out of range, IPC_EXCL comes without IPC_CREAT, the key\n"
                    "        is None without IPC_EXCL, or the initial_value to set is not\n"
                    "        between 0 and SEMAPHORE_VALUE_MAX.\n"
                    "    TypeError\n"
                    "        The key is neither an int nor None.\n"
                    "    ExistentialError\n"
                    "        No semaphore has the key (flags 0), or one has it already\n"
                    "        (IPC_CREX).\n"
                    "    PermissionsError\n"
                    "        The existing semaphore does not grant the mode asked for.\n"
                    "    OSError\n"
                    "        A system limit on semaphores has been reached (ENOSPC).\n"
                    "\n"
                    "Example:\n"
                    "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)\n"
                    "    >>> sem.value\n"
                    "    1\n"
                    "    >>> sem.remove()\n")},
    {Py_tp_methods, Semaphore_methods},
    {Py_tp_members, Semaphore_members},
    {Py_tp_getset, Semaphore_gets_and_sets},
    {0, nullptr},
};


}  // namespace

// The size is that of the whole Semaphore, index and member included; a smaller one would make the
// writes in Semaphore_init run past the allocated block.
PyType_Spec semaphore_spec =
    ipc_type_spec("varnel.Semaphore", static_cast<int>(sizeof(Semaphore)), Semaphore_slots);
// Fills an object from the tuple that sem_fields made, without creating a set or touching the
// semaphore's value. The checks all come before the first write, so a refused tuple leaves the
// object as it was.
int sem_restore(PyObject* self, PyObject* fields) {
    int id, key, block, undo;
    // Stays -1 when the tuple has only four items, which means semaphore 0 and no member. A fifth
    // item of -1 reads the same way.
    int index = -1;
    // "p" stores the truth of an item as 0 or 1, the items after "|" may be missing, and the text
    // after ":" is the function name shown in the parser's errors.
    if (!PyArg_ParseTuple(fields, "iipp|i:_rebuild", &id, &key, &block, &undo, &index))
        return -1;
    const bool member = index != -1;
    // The index is stored as an unsigned short. Without this limit 70000 would be cut to 4464 by
    // the cast below and might name another, existing semaphore.
    if (member && (index < 0 || index > USHRT_MAX)) {
        PyErr_SetString(PyExc_ValueError, "_rebuild() got an index outside a set");
        return -1;
    }
    int nsems;
    if (sem_restore_head(self, id, key, &nsems) < 0) return -1;
    // Valid indexes run from 0 to nsems - 1, so index 3 in a set of three is refused. With nsems
    // at -1 the size is unknown and the index is accepted; an index that is too large then shows
    // when an operation fails.
    if (member && nsems != -1 && index >= nsems) {
        PyErr_SetString(PyExc_ValueError, "_rebuild() got an index outside the set");
        return -1;
    }
    Semaphore* sem = as_sem(self);
    // The same lock and the same order as in Semaphore_init: index and member first, then the
    // flags, key and id through sem_publish, so that another thread does not see a half-restored
    // object.
    CriticalSection locked(self);
    sem->index = member ? static_cast<unsigned short>(index) : 0;
    sem->member = member;
    sem_publish(self, static_cast<key_t>(key), id, sem_flags(block, undo));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// For the awaitable forms (async_wait.cpp)

PyObject* sem_try_now(PyObject* self, short amount, bool* may_wait, int* id, sembuf (&probe)[2]) {
    // Makes one attempt that cannot wait and returns None or null with the exception set. The
    // outputs are filled before the attempt, so after a BusyError the caller can use *may_wait,
    // *id and probe to arrange the wait. They are left untouched when the object has no set.
    SemState state;
    if (!sem_state(self, &state)) return nullptr;
    *may_wait = !(state.flags & IPC_NOWAIT);
    *id = state.id;
    // The operation and its inverse, without SEM_UNDO: blocks exactly when the operation would,
    // and changes nothing.
    probe[0] = sembuf{state.index, amount, 0};
    // The kernel applies both entries in order and as one unit. For an amount of -2 and a value of
    // 3 the value goes to 1 and back to 3, so the call returns; with a value of 1 the first entry
    // cannot proceed and the call waits. For an amount of 0 both entries wait for zero. Success
    // only says that the operation was possible at that moment, so the real one must still be
    // tried.
    probe[1] = sembuf{state.index, static_cast<short>(-amount), 0};
    // IPC_NOWAIT is added whatever block says, because this runs on the event loop's thread with
    // the interpreter lock held, where a wait would stop the other tasks too. SEM_UNDO is kept if
    // the object has it, unlike in the probe, since this operation does change the value.
    sembuf op{state.index, amount, static_cast<short>(state.flags | IPC_NOWAIT)};
    if (semop(state.id, &op, 1) == -1) {
        sem_set_error(Py_TYPE(self), errno);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Gives the code for the awaitable forms the same error table. It takes the error as a number
// because errno belongs to a single thread: a failure met in a waiter thread has to be carried
// over before it can be raised elsewhere.
void sem_raise_error(PyTypeObject* type, int err) { sem_set_error(type, err); }

