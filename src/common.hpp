// What the units of the varnel extension share: the module state and how an object finds it, the
// errno tables, key handling, field selectors, and the small RAII helpers every unit uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/ipc.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// ---------------------------------------------------------------------------------------------
// Module state. Each interpreter that imports varnel has its own module object, and with it its
// own types and exception classes; nothing of the interpreter's lives in process-wide globals.

struct ModuleState {
    PyTypeObject* semaphore_type;
    PyTypeObject* shared_memory_type;
    PyTypeObject* message_queue_type;
    PyTypeObject* semaphore_set_type;
    PyTypeObject* semaphore_info_type;
    PyTypeObject* shared_memory_info_type;
    PyTypeObject* message_queue_info_type;
    PyTypeObject* ipc_limits_type;
    PyTypeObject* async_call_type;
    PyTypeObject* wait_hub_type;
    PyObject* error;
    PyObject* internal_error;
    PyObject* permissions_error;
    PyObject* existential_error;
    PyObject* busy_error;
    PyObject* not_attached_error;
};

// The module definition: a type finds the module that made it (and so the state) by it.
extern PyModuleDef varnel_module;

inline ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that defined `type` or one of its bases. Only error paths and the rare
// calls that make objects of another type look it up; null with an exception set if not found.
ModuleState* state_of(PyTypeObject* type);

// What each unit's type is made from (its PyType_Spec); the module's exec slot makes the types.
extern PyType_Spec semaphore_spec;
extern PyType_Spec shared_memory_spec;
extern PyType_Spec message_queue_spec;
extern PyType_Spec semaphore_set_spec;

// The listing unit: the record types the exec slot makes (struct sequences), and the module
// functions that list the host's objects and read the kernel's limits.
extern PyStructSequence_Desc semaphore_info_desc;
extern PyStructSequence_Desc shared_memory_info_desc;
extern PyStructSequence_Desc message_queue_info_desc;
extern PyStructSequence_Desc ipc_limits_desc;
PyObject* list_semaphores(PyObject* module, PyObject*);
PyObject* list_shared_memory(PyObject* module, PyObject*);
PyObject* list_message_queues(PyObject* module, PyObject*);
PyObject* ipc_limits(PyObject* module, PyObject*);

// The platform's page size, asked of the system once per process.
long page_size();

// ---------------------------------------------------------------------------------------------
// Errors

// The classes an errno table names. Signaled stands for an interrupted wait: the signal handlers
// run first, then Error "Signaled while waiting" (set_signaled_error).
enum class Exc : unsigned char {
    Error,
    Internal,
    Permissions,
    Existential,
    Busy,
    NotAttached,
    OS,
    Value,
    Memory,
    Signaled,
};

// Sets the exception `which` with the given text (a class of the state of `type`, or a builtin).
void raise_exc(PyTypeObject* type, Exc which, const char* text);
// The same with a printf-style text (the interpreter's formatter).
void raise_format(PyTypeObject* type, Exc which, const char* format, ...);

// One row of an errno table: errno -> exception class -> text.
struct ErrnoCase {
    int err;
    Exc exc;
    const char* text;
};

// Raises the table's exception for err; an errno the table does not list becomes the
// interpreter's errno-based OSError. Callers pass the errno saved right after the failed call.
void raise_mapped(PyTypeObject* type, const ErrnoCase* cases, std::size_t count, int err);

template <std::size_t N>
void raise_mapped(PyTypeObject* type, const ErrnoCase (&cases)[N], int err) {
    raise_mapped(type, cases, N, err);
}

// After EINTR: runs the pending signal handlers; a handler's exception (KeyboardInterrupt) wins,
// otherwise the module's Error "Signaled while waiting" is raised.
void set_signaled_error(PyTypeObject* type);

// The interpreter's OSError built from the given errno.
void set_errno_error(int err);

// Setter refusal for `del obj.name`: AttributeError naming the attribute. Returns -1.
int refuse_delete(const char* name);

// A bool object for a truth value.
inline PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// ---------------------------------------------------------------------------------------------
// Keys

struct KeyParam {
    int is_none;
    key_t value;
};

int convert_key_param(PyObject* object, void* param);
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
// Threads

// Locks one object for the lifetime of the guard on the free-threaded build (a no-op with the
// GIL). Never held across a call that may wait: the interpreter suspends it then anyway.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// Fields that threads read and write without a lock: relaxed atomics, since each is a value of its
// own and orders nothing else.
template <class T>
T load_relaxed(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <class T>
void store_relaxed(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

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

// ---------------------------------------------------------------------------------------------
// Ownership helpers

// An owned reference: released on scope exit unless handed back with release().
class Owned {
public:
    Owned() = default;
    static Owned steal(PyObject* o) { return Owned(o); }
    static Owned borrow(PyObject* o) {
        Py_XINCREF(o);
        return Owned(o);
    }
    Owned(Owned&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = other.obj_;
            other.obj_ = nullptr;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Owned(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// A Py_buffer filled by the argument parser ("s*"), released exactly once when it goes out of
// scope. The parser releases the view itself when parsing fails, which leaves obj null.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    Py_buffer* ptr() { return &view; }
    const void* data() const { return view.buf; }
    Py_ssize_t size() const { return view.len; }

    Py_buffer view{};
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Releases the interpreter lock for the lifetime of the guard. Nothing inside the guarded scope
// may touch a Python object.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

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

// ---------------------------------------------------------------------------------------------
// Arguments

// PyMethodDef stores every function as a PyCFunction; the other calling conventions go through
// this.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The hot methods take the vectorcall form (METH_FASTCALL | METH_KEYWORDS) and parse their usual
// calls straight from the argument array. Every other call goes through the general keyword
// parser, with the tuple and dict that this rebuilds, so the accepted arguments and the errors are
// the parser's own. False with an exception set when memory runs out.
struct ParserArgs {
    Owned args;
    Owned kwds;
    bool rebuild(PyObject* const* array, Py_ssize_t nargs, PyObject* kwnames);
};

// True when the int o is below 2**64; a negative int counts as below.
bool int_below_2_64(PyObject* o);

// The parser's "k" takes an int modulo 2**64, so 2**64 + 5 would pass as 5. The unsigned 64-bit
// parameters (size, offset, max_message_size) look at their argument first: the one at
// `position` in call.args, or named `name` in call.kwds. An int of 2**64 or more raises
// OverflowError `text`; everything else is left to the parser, which converts or refuses it as
// before (a negative int modulo 2**64). Where the parser takes an object's __index__ (3.14 and
// later), this calls it, checks the result the same way, and hands the parser the result in the
// object's place (in a new tuple or dict), so that __index__ runs once. False with the exception
// set.
bool check_unsigned_64(ParserArgs& call, Py_ssize_t position, const char* name, const char* text);

// Whether a keyword name is the ASCII text `keyword`. Keyword names are almost always compact
// ASCII strings, compared here byte for byte without the general comparison's set-up.
inline bool keyword_is(PyObject* name, const char* keyword) {
    if (PyUnicode_IS_COMPACT_ASCII(name)) {
        const auto* text = static_cast<const char*>(PyUnicode_DATA(name));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        Py_ssize_t i = 0;
        while (i < length && keyword[i] != '\0' && text[i] == keyword[i]) ++i;
        return i == length && keyword[i] == '\0';
    }
    return PyUnicode_CompareWithASCIIString(name, keyword) == 0;
}

// Places a vectorcall's arguments into slots by the keyword list (positional ones first), converting
// nothing; slots of absent arguments stay null. False when the call does not fit the list (too many
// arguments, an unknown or repeated keyword): the general parser then reports it.
template <std::size_t N>
bool match_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const (&keywords)[N], PyObject* (&slots)[N - 1]) {
    constexpr Py_ssize_t count = static_cast<Py_ssize_t>(N - 1);  // the list ends with a null
    if (nargs > count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames == nullptr) return true;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && !keyword_is(name, keywords[i])) ++i;
        if (i == count || slots[i] != nullptr) return false;
        slots[i] = args[nargs + k];
    }
    return true;
}

// Conversions of the parser's codes for the plain int that the usual call passes; false (nothing
// raised) for anything else, which the general parser then converts or refuses. An absent
// argument keeps the default.
inline bool plain_int(PyObject* o, int* out) {  // "i"
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

inline bool plain_long(PyObject* o, long* out) {  // "l"
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
    *out = v;
    return true;
}

// "k" below 2**64: an int of 2**64 or more takes the general path, where check_unsigned_64
// refuses it. A negative int is taken modulo 2**64, as the parser takes it.
inline bool plain_unsigned_long(PyObject* o, unsigned long* out) {
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    unsigned long v = PyLong_AsUnsignedLong(o);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        if (!int_below_2_64(o)) return false;
        v = PyLong_AsUnsignedLongMask(o);  // cannot fail for an int
    }
    *out = v;
    return true;
}
