// varnel.SemaphoreSet: a whole System V semaphore set, whose operations change several of its
// semaphores atomically, created and initialised exactly once, and whose members are Semaphores.
#include "semaphore.hpp"
#include "async_wait.hpp"
#include "small_array.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_INT T_INT
#define Py_READONLY READONLY
#endif

namespace {

constexpr int delta_max = 32767;
constexpr int operation_flags = IPC_NOWAIT | SEM_UNDO;
constexpr char operation_shape[] =
    "Each operation must be a tuple (index, delta) or (index, delta, flags)";

using Values = SmallArray<unsigned short, 64>;

int semset_count(PyObject* self) { return load_relaxed(as_set(self)->count); }

// The id, the count and the flags of a set, read together under its critical section: a
// constructor running again in another thread changes them together. False with
// ExistentialError set when the object's constructor has not succeeded.
struct SemSetState {
    int id;
    int count;
    short flags;
};

bool semset_state(PyObject* self, SemSetState* state) {
    {
        CriticalSection locked(self);
        state->id = ipc_id(self);
        state->count = semset_count(self);
        state->flags = wait_flags_of(self);
    }
    if (state->id != no_object) return true;
    raise_not_initialised(self);
    return false;
}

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
// A tuple copy of a sequence of values: another thread cannot change it under the conversion, and
// the conversion that follows runs no Python code. Null with the error set.
PyObject* values_tuple(PyObject* sequence, const char* what) {
    PyObject* items = PySequence_Tuple(sequence);
    if (items == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of integers", what);
    }
    return items;
}

// The values of a tuple made by values_tuple.
bool convert_values(const Owned& items, int count, Values& out, const char* what) {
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
        if (overflow != 0 || v < 0 || v > sem_value_max) {
            PyErr_Format(PyExc_ValueError,
                         "Each of %s must be between 0 and SEMAPHORE_VALUE_MAX (%d)", what,
                         sem_value_max);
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
    if (delta < -delta_max || delta > delta_max) {
        PyErr_Format(PyExc_ValueError, "The delta must be between -%d and %d", delta_max,
                     delta_max);
        return false;
    }
    if ((flags & ~static_cast<long>(operation_flags)) != 0) {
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
void semset_operate_error(PyTypeObject* type, int err) {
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

// One semop of `ops` on the set `id`, all of the operations or none, as for one: tried without
// waiting first (the operations come ready for that, with IPC_NOWAIT), then, only if that would
// wait and the set's flags (`defaults`) do not forbid it, blocking with the interpreter lock
// released, IPC_NOWAIT kept only where an operation asks for it itself (own_nowait). When every
// operation asks for it, the first answer is final. A thread other than the main one that a
// signal interrupts waits again for what is left. False with the error set.
bool semset_apply(PyTypeObject* type, int id, sembuf* ops, const bool* own_nowait, std::size_t n,
                  short defaults, const TimeoutParam& timeout) {
    bool may_wait = !(defaults & IPC_NOWAIT) && !timeout_forbids_wait(timeout);
    if (may_wait) may_wait = !std::all_of(own_nowait, own_nowait + n, [](bool b) { return b; });
    int err;
    int rc = try_then_wait_retrying(
        [&](int extra, const timespec* left) {
            // The blocking retry: IPC_NOWAIT only where the set or the operation asks for it.
            if (extra == 0)
                for (std::size_t i = 0; i < n; ++i)
                    if (!own_nowait[i])
                        ops[i].sem_flg = static_cast<short>(ops[i].sem_flg & ~IPC_NOWAIT);
            return sem_call(id, ops, n, left);
        },
        may_wait, EAGAIN, wait_timeout_of(timeout), &err);
    if (rc == -1) {
        semset_operate_error(type, err);
        return false;
    }
    return true;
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

    // The operations come out of the conversion ready for the first try, with IPC_NOWAIT. The
    // state is read before the conversion, which may run an iterator's Python code: the indexes
    // are checked against the count of the set the call acts on.
    SemSetState state;
    if (!semset_state(self, &state)) return nullptr;
    const short defaults = state.flags;
    Operations ops;
    Flags own_nowait;
    if (!convert_operations(operations, state.count, defaults, ops, own_nowait))
        return nullptr;

    if (!semset_apply(Py_TYPE(self), state.id, ops.data(), own_nowait.data(), ops.size(),
                      defaults, timeout))
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// SemaphoreSet.hold(): the operations taken when a with block starts and given back when it ends

struct SemaphoreHold {
    PyObject_HEAD
    PyObject* set;
    sembuf* ops;  // as given: index, delta and the operation's own flags
    std::size_t count;
    TimeoutParam timeout;
    int taken_id;       // the set the entry acted on, which the exit gives back to
    short taken_flags;  // the set's flags at entry, which the given-back operations keep
    // Idle, Entering (the operations are being taken), Held, Leaving (being given back);
    // changed under the hold's critical section, never held across the kernel call.
    unsigned char state;
};

enum : unsigned char { hold_idle, hold_entering, hold_held, hold_leaving };

SemaphoreHold* as_hold(PyObject* self) { return reinterpret_cast<SemaphoreHold*>(self); }

// Moves the hold from `from` to `to`; false with RuntimeError `text` when it is elsewhere.
bool hold_move(PyObject* self, unsigned char from, unsigned char to, const char* text) {
    CriticalSection locked(self);
    SemaphoreHold* hold = as_hold(self);
    // A hold that the collector has cleared (it was part of a cycle) has no set any more.
    if (hold->state != from || hold->set == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, text);
        return false;
    }
    hold->state = to;
    return true;
}

void hold_set_state(PyObject* self, unsigned char state) {
    CriticalSection locked(self);
    as_hold(self)->state = state;
}

// The hold's operations, or their inverses (give_back: (index, -delta) for each that changes a
// value; a wait for zero is not repeated), ready for semset_apply with the set's `flags`.
bool hold_operations(const SemaphoreHold* hold, bool give_back, short flags, Operations& ops,
                     Flags& own_nowait) {
    for (std::size_t i = 0; i < hold->count; ++i) {
        sembuf op = hold->ops[i];
        if (give_back) {
            if (op.sem_op == 0) continue;
            op.sem_op = static_cast<short>(-op.sem_op);
        }
        const bool own = (op.sem_flg & IPC_NOWAIT) != 0;
        op.sem_flg = static_cast<short>(op.sem_flg | flags | IPC_NOWAIT);
        if (!ops.push(op) || !own_nowait.push(own)) return false;
    }
    return true;
}

PyObject* SemaphoreHold_enter(PyObject* self, PyObject*) {
    SemaphoreHold* hold = as_hold(self);
    if (!hold_move(self, hold_idle, hold_entering, "The hold is already entered")) return nullptr;
    SemSetState state;
    Operations ops;
    Flags own_nowait;
    if (!semset_state(hold->set, &state) ||
        !hold_operations(hold, false, state.flags, ops, own_nowait) ||
        !semset_apply(Py_TYPE(hold->set), state.id, ops.data(), own_nowait.data(), ops.size(),
                      state.flags, hold->timeout)) {
        hold_set_state(self, hold_idle);
        return nullptr;
    }
    {
        CriticalSection locked(self);
        hold->taken_id = state.id;
        hold->taken_flags = state.flags;
        hold->state = hold_held;
    }
    return Py_NewRef(hold->set);
}

// Gives back what the entry took, with the flags of the entry, to the set the entry acted on.
// After a failure (a signal during a wait, the set removed) the hold stays entered, so that
// calling __exit__ again tries again.
PyObject* SemaphoreHold_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    SemaphoreHold* hold = as_hold(self);
    if (!hold_move(self, hold_held, hold_leaving, "The hold is not entered")) return nullptr;
    int id;
    short flags;
    {
        CriticalSection locked(self);
        id = hold->taken_id;
        flags = hold->taken_flags;
    }
    Operations ops;
    Flags own_nowait;
    constexpr TimeoutParam no_limit{1, 0, 0, 0};
    if (!hold_operations(hold, true, flags, ops, own_nowait) ||
        (ops.size() != 0 && !semset_apply(Py_TYPE(hold->set), id, ops.data(), own_nowait.data(),
                                          ops.size(), flags, no_limit))) {
        hold_set_state(self, hold_held);
        return nullptr;
    }
    hold_set_state(self, hold_idle);
    Py_RETURN_NONE;
}

int SemaphoreHold_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_hold(self)->set);
    return 0;
}

int SemaphoreHold_clear(PyObject* self) {
    Py_CLEAR(as_hold(self)->set);
    return 0;
}

void SemaphoreHold_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    SemaphoreHold_clear(self);
    std::free(as_hold(self)->ops);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef SemaphoreHold_methods[] = {
    {"__enter__", SemaphoreHold_enter, METH_NOARGS,
     "__enter__($self, /)\n--\n\n"
     "Applies the operations as operate() does, and returns the set"},
    {"__exit__", as_method(SemaphoreHold_exit), METH_FASTCALL,
     "__exit__($self, /, *args)\n--\n\n"
     "Gives back what the operations took, with the same flags"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SemaphoreHold_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(SemaphoreHold_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(SemaphoreHold_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(SemaphoreHold_clear)},
    {Py_tp_methods, SemaphoreHold_methods},
    {Py_tp_doc, const_cast<char*>("The context manager that SemaphoreSet.hold() returns")},
    {0, nullptr},
};

// set.hold(operations, timeout=None): the operations are checked here, with operate()'s errors,
// and applied when the with block starts.
PyObject* SemaphoreSet_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static const char* const keywords[] = {"operations", "timeout", nullptr};
    TimeoutParam timeout{1, 0, 0, 0};
    PyObject* operations;
    ParserArgs parsed;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "O|O&:hold",
                                     const_cast<char**>(keywords), &operations, convert_timeout,
                                     &timeout))
        return nullptr;
    SemSetState state;
    if (!semset_state(self, &state)) return nullptr;
    Operations ops;
    Flags own_nowait;
    if (!convert_operations(operations, state.count, 0, ops, own_nowait)) return nullptr;
    ModuleState* module = state_of(Py_TYPE(self));
    if (module == nullptr) return nullptr;
    const std::size_t n = ops.size();
    std::unique_ptr<sembuf, decltype(&std::free)> copy(
        static_cast<sembuf*>(std::malloc(n * sizeof(sembuf))), &std::free);
    if (!copy) return PyErr_NoMemory();
    for (std::size_t i = 0; i < n; ++i) {
        copy.get()[i] = ops[i];
        // Only the operation's own flags: the set's are added when the block starts.
        copy.get()[i].sem_flg =
            static_cast<short>((ops[i].sem_flg & SEM_UNDO) | (own_nowait[i] ? IPC_NOWAIT : 0));
    }
    PyTypeObject* type = module->semaphore_hold_type;
    PyObject* result = type->tp_alloc(type, 0);
    if (result == nullptr) return nullptr;
    SemaphoreHold* hold = as_hold(result);
    hold->set = Py_NewRef(self);
    hold->ops = copy.release();
    hold->count = n;
    hold->timeout = timeout;
    hold->taken_id = no_object;
    hold->taken_flags = 0;
    hold->state = hold_idle;
    return result;
}

// iter(set): the members in order, as set[0], set[1], ...
PyObject* semset_iter(PyObject* self) { return PySeqIter_New(self); }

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
    sembuf* order = first < sem_value_max ? up_down : down_up;
    if (semop(id, order, 2) == 0) return 0;
    // Another process changed the value in between: the other order then fits.
    return semop(id, order == up_down ? down_up : up_down, 2);
}

// An opener that brings initial values waits until the creator has marked the set initialised,
// looking every few milliseconds with the interpreter lock released, for at most ten seconds.
// Signal handlers run between looks. 0, or -1 with the error set.
int wait_for_initialisation(PyTypeObject* type, int id) {
    constexpr long limit_ns = 10'000'000'000L;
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
            rc = SemTraits::stat(id, &ds);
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
        if (elapsed >= limit_ns) {
            raise_exc(type, Exc::Busy, "The semaphore set was never initialised");
            return -1;
        }
        pause_ns = std::min(2 * pause_ns, 20'000'000L);
    }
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
        Owned items = Owned::steal(values_tuple(initial, "initial_values"));
        if (!items || !convert_values(items, count, values, "initial_values")) return -1;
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

    key_t chosen = key.value;
    int id = -1;
    int err = 0;
    bool created = false;
    if (key.is_none) {
        id = create_with_random_key(
            [&](key_t k) { return semget(k, count, IPC_CREAT | IPC_EXCL | mode); }, &chosen,
            &err);
        created = id != -1;
    } else if (flags & IPC_CREAT) {
        // Always an exclusive creation first, so that the constructor knows whether it made the
        // set; without IPC_EXCL an existing set is then opened. A set removed between the two
        // calls is created again.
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
        err = errno;
    } else {
        id = semget(chosen, 0, mode);
        err = errno;
    }
    if (id == -1) {
        if (err != 0) sem_set_error(type, err);
        return -1;
    }

    int size = count;
    if (created) {
        // The creator always marks the set initialised, with the values or with the zeros the
        // kernel starts it with, so that openers that bring values never wait for it in vain.
        // What this constructor made and could not initialise is removed: nobody else knows it.
        semun arg;
        arg.array = values.data();
        if ((have_values && semctl(id, 0, SETALL, arg) == -1) ||
            mark_initialised(id, have_values ? values[0] : 0) == -1) {
            const int failed = errno;
            semctl(id, 0, IPC_RMID);
            sem_set_error(type, failed);
            return -1;
        }
    } else {
        semid_ds ds;
        if (SemTraits::stat(id, &ds) == -1) {
            sem_set_error(type, errno);
            return -1;
        }
        size = static_cast<int>(ds.sem_nsems);
        if (count != 0 && count != size) {
            PyErr_Format(PyExc_ValueError, "The set has %d semaphores, not %d", size, count);
            return -1;
        }
        if (have_values && ds.sem_otime == 0 && wait_for_initialisation(type, id) < 0) return -1;
    }

    // Only now does the object change: the flags, the count, the key and the id together.
    SemaphoreSet* set = as_set(self);
    CriticalSection locked(self);
    store_relaxed(set->count, size);
    store_relaxed(set->created, created);
    sem_publish(self, chosen, id, 0);
    return 0;
}

Py_ssize_t semset_length(PyObject* self) {
    SemSetState state;
    if (!semset_state(self, &state)) return -1;
    return state.count;
}

// set[i]: a Semaphore that acts on semaphore i, with the set's block and undo.
PyObject* semset_item(PyObject* self, Py_ssize_t i) {
    SemSetState state;
    if (!semset_state(self, &state)) return nullptr;
    if (i < 0 || i >= state.count) {
        PyErr_SetString(PyExc_IndexError, "SemaphoreSet index out of range");
        return nullptr;
    }
    ModuleState* module_state = state_of(Py_TYPE(self));
    if (module_state == nullptr) return nullptr;
    PyTypeObject* type = module_state->semaphore_type;
    PyObject* member = type->tp_alloc(type, 0);
    if (member == nullptr) return nullptr;
    Semaphore* sem = as_sem(member);
    sem->base.head.key = ipc_key(self);
    sem->base.head.id = state.id;
    sem->base.wait_flags = state.flags;
    sem->index = static_cast<unsigned short>(i);
    sem->member = true;
    return member;
}

// The number of semaphores of the set `id` as the kernel tells it now, for a GETALL or SETALL
// buffer: the object's own count may name another set than the id by the time of the call. A
// set whose size is not the count is not the object's set any more. -1 with the error set.
int kernel_count(PyObject* self, const SemSetState& state) {
    semid_ds ds;
    if (SemTraits::stat(state.id, &ds) == -1) {
        sem_fail(self);
        return -1;
    }
    const int nsems = static_cast<int>(ds.sem_nsems);
    if (nsems != state.count) {
        sem_set_error(Py_TYPE(self), EIDRM);
        return -1;
    }
    return nsems;
}

PyObject* semset_get_values(PyObject* self, void*) {
    SemSetState state;
    if (!semset_state(self, &state)) return nullptr;
    const int count = kernel_count(self, state);
    if (count < 0) return nullptr;
    Values values;
    if (!values.reserve(static_cast<std::size_t>(count))) return nullptr;
    semun arg;
    arg.array = values.data();
    if (semctl(state.id, 0, GETALL, arg) == -1) return sem_fail(self);
    Owned result = Owned::steal(PyTuple_New(count));
    if (!result) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* v = PyLong_FromLong(values[static_cast<std::size_t>(i)]);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, v);
    }
    return result.release();
}

// The sequence is copied first (its __iter__ may run any code, a constructor of this very object
// too); the state, the kernel's count and the conversion follow, and none of them runs Python
// code.
int semset_set_values(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete("values");
    Owned items = Owned::steal(values_tuple(value, "values"));
    if (!items) return -1;
    SemSetState state;
    if (!semset_state(self, &state)) return -1;
    const int count = kernel_count(self, state);
    if (count < 0) return -1;
    Values values;
    if (!convert_values(items, count, values, "values")) return -1;
    semun arg;
    arg.array = values.data();
    if (semctl(state.id, 0, SETALL, arg) == -1) return sem_fail_int(self);
    return 0;
}

PyObject* semset_get_count(PyObject* self, void*) { return PyLong_FromLong(semset_count(self)); }

PyObject* semset_get_created(PyObject* self, void*) {
    return to_bool(load_relaxed(as_set(self)->created));
}

constexpr Field change_time_field{"last_change_time", FIELD_SEM_C_TIME, nullptr, 0};

PyMethodDef SemaphoreSet_methods[] = {
    {"operate", as_method(SemaphoreSet_operate), METH_FASTCALL | METH_KEYWORDS,
     "operate($self, /, operations, timeout=None)\n--\n\n"
     "Changes semaphores of the set by the given operations, atomically: all of them or none\n"
     "\n"
     "Parameters:\n"
     "    operations\n"
     "        An iterable of (index, delta) or (index, delta, flags) tuples. A negative delta\n"
     "        takes, a positive one gives, and 0 waits for the semaphore to be zero. The flags\n"
     "        (IPC_NOWAIT, SEM_UNDO) are added to what the set's block and undo say.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is False.\n"
     "\n"
     "Returns:\n"
     "    None, once every operation has been applied.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The operations cannot all proceed: at once when block is False, an operation has\n"
     "        IPC_NOWAIT or the timeout is 0, else when the timeout has passed. Nothing\n"
     "        changes.\n"
     "    ValueError\n"
     "        No operations, a tuple of another length, an index outside the set, a delta\n"
     "        beyond -32767 to 32767, flags other than IPC_NOWAIT and SEM_UNDO, more operations\n"
     "        than the kernel takes in one call (SEMOPM), or a value that would go above\n"
     "        SEMAPHORE_VALUE_MAX.\n"
     "    TypeError\n"
     "        The operations are not an iterable of tuples of ints, or the timeout is neither\n"
     "        None nor a non-negative number.\n"
     "    ExistentialError\n"
     "        The set has been removed, also while waiting.\n"
     "    PermissionsError\n"
     "        This process may not alter the set.\n"
     "    Error\n"
     "        A signal interrupted the wait in the main thread and its handler raised nothing;\n"
     "        an exception that the handler raises propagates as it is.\n"
     "\n"
     "Example:\n"
     "    >>> sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=2, initial_values=(1, 0))\n"
     "    >>> sems.operate([(0, -1), (1, 1)], timeout=1)\n"
     "    >>> sems.values, sems.remove()\n"
     "    ((0, 1), None)\n"},
    {"operate_async", as_method(set_operate_async), METH_FASTCALL | METH_KEYWORDS,
     "operate_async($self, /, operations, timeout=None)\n--\n\n"
     "operate() for asyncio, trio and anyio programs: awaitable, and a cancelled await changes "
     "nothing\n"
     "\n"
     "The operations are tried at once on the loop's thread; only when they must wait does a "
     "waiter\n"
     "of the module's thread pool wait in the kernel, with a probe that takes nothing (the\n"
     "operations followed by their inverses).\n"
     "\n"
     "Parameters:\n"
     "    operations\n"
     "        An iterable of (index, delta) or (index, delta, flags) tuples, as operate() "
     "takes.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is False.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is None, once every operation has been applied.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The operations cannot all be applied now: at once when block is False or the\n"
     "        timeout is 0, else when the timeout has passed. Nothing is changed.\n"
     "    ValueError\n"
     "        An operation's index, delta or flags are out of range, there are no operations,\n"
     "        or too many for the kernel to wait on.\n"
     "    TypeError\n"
     "        An operation is not a tuple of ints, or the timeout is neither None nor a\n"
     "        non-negative number.\n"
     "    ExistentialError\n"
     "        The set has been removed, also while waiting.\n"
     "    PermissionsError\n"
     "        This process may not alter the set.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> s = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=2, initial_values=(1, 1))\n"
     "    >>> asyncio.run(s.operate_async([(0, -1), (1, -1)], timeout=1))\n"
     "    >>> s.values, s.remove()\n"
     "    ((0, 0), None)\n"},
    {"hold", as_method(SemaphoreSet_hold), METH_FASTCALL | METH_KEYWORDS,
     "hold($self, /, operations, timeout=None)\n--\n\n"
     "A context manager that applies the operations as operate() does when its block starts, "
     "and gives back what they took when it ends\n"
     "\n"
     "Parameters:\n"
     "    operations\n"
     "        The operations, as operate() takes them; they are checked when hold() is called.\n"
     "    timeout\n"
     "        How long the start of the block may wait, as for operate(). The end applies\n"
     "        the opposite deltas, waiting as long as it takes when it must.\n"
     "\n"
     "Returns:\n"
     "    A context manager whose with target is the set. It gives back with the flags that the\n"
     "    start used, also when the block raises, and may be used again once it has ended, but\n"
     "    not by two blocks at once.\n"
     "\n"
     "Raises:\n"
     "    The errors of operate(): those of the operations when hold() is called, those of the\n"
     "    kernel when the block starts or ends.\n"
     "\n"
     "    RuntimeError\n"
     "        The context manager is entered while it is entered already, or left while it is\n"
     "        not.\n"
     "\n"
     "Example:\n"
     "    >>> sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=1, initial_values=(2,))\n"
     "    >>> with sems.hold([(0, -2)], timeout=1):\n"
     "    ...     print(sems.values)\n"
     "    (0,)\n"
     "    >>> sems.values, sems.remove()\n"
     "    ((2,), None)\n"},
    {"remove", ipc_remove<SemSetTraits>, METH_NOARGS,
     "remove($self, /)\n--\n\n"
     "Removes (deletes) the semaphore set from the system\n"
     "\n"
     "Processes waiting on the set wake with ExistentialError.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        The set has been removed already.\n"
     "    PermissionError\n"
     "        The built-in OSError subclass: this process is neither the owner nor the creator\n"
     "        of the set, nor privileged.\n"
     "\n"
     "Example:\n"
     "    >>> sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=3)\n"
     "    >>> sems.remove()\n"},
    {"__reduce__", SemaphoreSet_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef SemaphoreSet_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "The id assigned by the system"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef SemaphoreSet_gets_and_sets[] = {
    {"key", ipc_get_key, nullptr, "The key passed to the constructor", nullptr},
    {"values", semset_get_values, semset_set_values, "The values of the set's semaphores, in order",
     nullptr},
    {"count", semset_get_count, nullptr,
     "The number of semaphores in the set. Read only.", nullptr},
    {"created", semset_get_created, nullptr,
     "True when this object's constructor created the set. Read only.", nullptr},
    {"undo", sem_get_flag, sem_set_flag,
     "When True, operations will be undone when the process exits, unless an operation says "
     "otherwise. Non-portable.",
     closure_of(undo_field)},
    {"block", sem_get_flag, sem_set_flag,
     "When True (the default), operate() waits (blocks) while an operation cannot proceed",
     closure_of(block_field)},
    {"mode", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "Permissions",
     closure_of(mode_field)},
    {"uid", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "The set's UID",
     closure_of(uid_field)},
    {"gid", ipc_get_perm<SemTraits>, ipc_set_perm<SemTraits>, "The set's GID",
     closure_of(gid_field)},
    {"cuid", ipc_get_perm<SemTraits>, nullptr, "The set creator's UID. Read only.",
     closure_of(cuid_field)},
    {"cgid", ipc_get_perm<SemTraits>, nullptr, "The set creator's GID. Read only.",
     closure_of(cgid_field)},
    {"o_time", sem_get, nullptr,
     "The last time an operation was applied to the set; zero until then. Read only.",
     closure_of(o_time_field)},
    {"last_change_time", sem_get, nullptr,
     "The last time the set's values or permissions were set. Read only.",
     closure_of(change_time_field)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SemaphoreSet_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ipc_alloc)},
    {Py_tp_init, reinterpret_cast<void*>(SemaphoreSet_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ipc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ipc_repr<SemSetTraits>)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>(
                    "SemaphoreSet(key, flags=0, mode=0o600, count=0, initial_values=None)\n--\n\n"
                    "System V semaphore set object\n"
                    "\n"
                    "Opens or creates the set of semaphores that the key names. len(), indexing\n"
                    "and iteration give its members as Semaphore objects.\n"
                    "\n"
                    "Parameters:\n"
                    "    key\n"
                    "        An int between KEY_MIN and KEY_MAX, or None for a new set under a\n"
                    "        random key that no other object has (flags must then be IPC_CREX).\n"
                    "    flags\n"
                    "        0 opens an existing set, IPC_CREAT opens or creates it, IPC_CREX\n"
                    "        creates a new one and fails if the key is taken.\n"
                    "    mode\n"
                    "        The permission bits of a new set, as for files.\n"
                    "    count\n"
                    "        The number of semaphores: 1 to SEMMSL to create a set. When\n"
                    "        opening, 0 takes the set as it is; any other count must be the\n"
                    "        set's.\n"
                    "    initial_values\n"
                    "        None, or a sequence of one value for each semaphore, each between\n"
                    "        0 and SEMAPHORE_VALUE_MAX; needs the count. Set only by the call\n"
                    "        that creates the set; a call that opens the set with them waits\n"
                    "        until its creator has set it.\n"
                    "\n"
                    "Raises:\n"
                    "    ValueError\n"
                    "        The key is out of range, IPC_EXCL comes without IPC_CREAT, the key\n"
                    "        is None without IPC_EXCL, the count is negative, outside 1 to\n"
                    "        SEMMSL for a creation or not the existing set's, or initial_values\n"
                    "        come without a count, with another length or with a value out of\n"
                    "        range.\n"
                    "    TypeError\n"
                    "        The key is neither an int nor None, or initial_values is not a\n"
                    "        sequence of ints.\n"
                    "    ExistentialError\n"
                    "        No set has the key (flags 0), or one has it already (IPC_CREX).\n"
                    "    PermissionsError\n"
                    "        The existing set does not grant the mode asked for.\n"
                    "    BusyError\n"
                    "        initial_values were given, and the set's creator never set its\n"
                    "        values.\n"
                    "    OSError\n"
                    "        A system limit on semaphore sets has been reached (ENOSPC).\n"
                    "\n"
                    "Example:\n"
                    "    >>> sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=2)\n"
                    "    >>> len(sems), sems.values\n"
                    "    (2, (0, 0))\n"
                    "    >>> sems.remove()\n")},
    {Py_tp_methods, SemaphoreSet_methods},
    {Py_tp_members, SemaphoreSet_members},
    {Py_tp_getset, SemaphoreSet_gets_and_sets},
    {Py_sq_length, reinterpret_cast<void*>(semset_length)},
    {Py_sq_item, reinterpret_cast<void*>(semset_item)},
    {Py_tp_iter, reinterpret_cast<void*>(semset_iter)},
    {0, nullptr},
};

}  // namespace

PyType_Spec semaphore_set_spec =
    ipc_type_spec("varnel.SemaphoreSet", static_cast<int>(sizeof(SemaphoreSet)),
                  SemaphoreSet_slots);

PyType_Spec semaphore_hold_spec = {
    .name = "varnel.SemaphoreHold",
    .basicsize = sizeof(SemaphoreHold),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = SemaphoreHold_slots,
};

int semset_restore(PyObject* self, PyObject* fields) {
    int id, key, block, undo;
    if (!PyArg_ParseTuple(fields, "iipp:_rebuild", &id, &key, &block, &undo)) return -1;
    int nsems;
    if (sem_restore_head(self, id, key, &nsems) < 0) return -1;
    if (nsems == -1) {
        // A set's size is part of the object: without read permission there is no knowing it.
        sem_set_error(Py_TYPE(self), EACCES);
        return -1;
    }
    CriticalSection locked(self);
    store_relaxed(as_set(self)->count, nsems);
    store_relaxed(as_set(self)->created, false);
    sem_publish(self, static_cast<key_t>(key), id, sem_flags(block, undo));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// For the awaitable forms (async_wait.cpp)

PyObject* set_try_now(PyObject* self, PyObject* operations, bool* may_wait, int* id,
                      sembuf** probe, std::size_t* count) {
    SemSetState state;
    if (!semset_state(self, &state)) return nullptr;
    Operations ops;
    Flags own_nowait;
    if (!convert_operations(operations, state.count, state.flags, ops, own_nowait))
        return nullptr;
    const std::size_t n = ops.size();
    *may_wait = !(state.flags & IPC_NOWAIT);
    *id = state.id;
    if (semop(state.id, ops.data(), n) == 0) Py_RETURN_NONE;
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
    semset_operate_error(Py_TYPE(self), err);
    return nullptr;
}

void set_raise_operate_error(PyTypeObject* type, int err) { semset_operate_error(type, err); }
