// Shared declarations of the varnel extension: object records, exception globals, key handling,
// field selectors, and the small RAII helpers every unit uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/ipc.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>

// ---------------------------------------------------------------------------------------------
// Exception classes, created once by PyInit_varnel and never released.

extern PyObject* pBaseException;
extern PyObject* pInternalException;
extern PyObject* pPermissionsException;
extern PyObject* pExistentialException;
extern PyObject* pBusyException;
extern PyObject* pNotAttachedException;

// The platform's page size, read once at import; SharedMemory uses it as the default size.
extern long varnel_page_size;

// ---------------------------------------------------------------------------------------------
// Keys

struct KeyParam {
    int is_none;
    key_t value;
};

int convert_key_param(PyObject* object, void* param);
key_t get_random_key();

// The flag rules every constructor applies before any kernel call: IPC_EXCL needs IPC_CREAT, and
// a None key needs IPC_EXCL, so a random key only ever creates a new object. False with the
// ValueError set when a rule is broken.
bool check_creation_flags(const KeyParam& key, int flags);

// ---------------------------------------------------------------------------------------------
// Field selectors of the kernel status records (ipc_perm, shmid_ds, msqid_ds).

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
};

// ---------------------------------------------------------------------------------------------
// Object records. Plain structs, trivially destructible: the interpreter allocates them zeroed.

struct Semaphore {
    PyObject_HEAD
    key_t key;
    int id;
    short wait_flags;  // sem_flg for every operation: IPC_NOWAIT and/or SEM_UNDO
};

struct SharedMemory {
    PyObject_HEAD
    key_t key;
    int id;
    int attached_read_only;
    void* address;
    Py_ssize_t exports;  // buffer views handed out and not yet released
};

struct MessageQueue {
    PyObject_HEAD
    key_t key;
    int id;
    unsigned long max_message_size;
};

extern PyTypeObject SemaphoreType;
extern PyTypeObject SharedMemoryType;
extern PyTypeObject MessageQueueType;

inline Semaphore* as_sem(PyObject* self) { return reinterpret_cast<Semaphore*>(self); }
inline SharedMemory* as_shm(PyObject* self) { return reinterpret_cast<SharedMemory*>(self); }
inline MessageQueue* as_mq(PyObject* self) { return reinterpret_cast<MessageQueue*>(self); }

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

// The hot methods take the vectorcall form (METH_FASTCALL | METH_KEYWORDS) and parse their usual
// calls straight from the argument array. Every other call goes through the general keyword
// parser, with the tuple and dict that this rebuilds, so the accepted arguments and the errors are
// the parser's own. False with an exception set when memory runs out.
struct ParserArgs {
    Owned args;
    Owned kwds;
    bool rebuild(PyObject* const* array, Py_ssize_t nargs, PyObject* kwnames);
};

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
        while (i < count && PyUnicode_CompareWithASCIIString(name, keywords[i]) != 0) ++i;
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

inline bool plain_unsigned_long(PyObject* o, unsigned long* out) {  // "k": modulo 2**64
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    *out = PyLong_AsUnsignedLongMask(o);  // cannot fail for an int
    return true;
}

// ---------------------------------------------------------------------------------------------
// Error helpers

// After EINTR: runs the pending signal handlers; a handler's exception (KeyboardInterrupt) wins,
// otherwise the module's Error "Signaled while waiting" is raised.
void set_signaled_error();

// The interpreter's OSError built from the given errno.
void set_errno_error(int err);

// Setter refusal for `del obj.name`: AttributeError naming the attribute. Returns -1.
int refuse_delete(const char* name);

// A bool object for a truth value.
inline PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// ---------------------------------------------------------------------------------------------
// Functions the tables in varnel_module.cpp point to, and the steps shared between units.

// Semaphore
PyObject* Semaphore_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int Semaphore_init(PyObject* self, PyObject* args, PyObject* kwds);
void Semaphore_dealloc(PyObject* self);
PyObject* sem_repr(PyObject* self);
PyObject* sem_str(PyObject* self);
PyObject* sem_remove(int id);
PyObject* Semaphore_remove(PyObject* self, PyObject* unused);
PyObject* Semaphore_enter(PyObject* self, PyObject* unused);
PyObject* Semaphore_exit(PyObject* self, PyObject* args);
PyObject* Semaphore_P(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* Semaphore_acquire(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* Semaphore_V(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* Semaphore_release(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* Semaphore_Z(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* sem_get_key(PyObject* self, void* closure);
PyObject* sem_get_value(PyObject* self, void* closure);
int sem_set_value(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_undo(PyObject* self, void* closure);
int sem_set_undo(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_block(PyObject* self, void* closure);
int sem_set_block(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_mode(PyObject* self, void* closure);
int sem_set_mode(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_uid(PyObject* self, void* closure);
int sem_set_uid(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_gid(PyObject* self, void* closure);
int sem_set_gid(PyObject* self, PyObject* value, void* closure);
PyObject* sem_get_c_uid(PyObject* self, void* closure);
PyObject* sem_get_c_gid(PyObject* self, void* closure);
PyObject* sem_get_last_pid(PyObject* self, void* closure);
PyObject* sem_get_waiting_for_nonzero(PyObject* self, void* closure);
PyObject* sem_get_waiting_for_zero(PyObject* self, void* closure);
PyObject* sem_get_o_time(PyObject* self, void* closure);

// SharedMemory
PyObject* SharedMemory_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int SharedMemory_init(PyObject* self, PyObject* args, PyObject* kwds);
void SharedMemory_dealloc(PyObject* self);
PyObject* shm_repr(PyObject* self);
PyObject* shm_str(PyObject* self);
PyObject* shm_attach(SharedMemory* self, void* address, int flags);
PyObject* shm_remove(int id);
// Turns an address argument (absent/None, or an int) into a pointer; 0 with an exception set
// when it is neither or does not fit. Shared by the attach method and the module's attach().
int shm_convert_address(PyObject* object, void** address);
PyObject* SharedMemory_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* SharedMemory_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* SharedMemory_remove(PyObject* self, PyObject* unused);
PyObject* SharedMemory_attach(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* SharedMemory_detach(PyObject* self, PyObject* unused);
int shm_get_buffer(PyObject* self, Py_buffer* view, int flags);
void shm_release_buffer(PyObject* self, Py_buffer* view);
PyObject* shm_get_key(PyObject* self, void* closure);
PyObject* shm_get_size(PyObject* self, void* closure);
PyObject* shm_get_address(PyObject* self, void* closure);
PyObject* shm_get_attached(PyObject* self, void* closure);
PyObject* shm_get_last_attach_time(PyObject* self, void* closure);
PyObject* shm_get_last_detach_time(PyObject* self, void* closure);
PyObject* shm_get_last_change_time(PyObject* self, void* closure);
PyObject* shm_get_creator_pid(PyObject* self, void* closure);
PyObject* shm_get_last_pid(PyObject* self, void* closure);
PyObject* shm_get_number_attached(PyObject* self, void* closure);
PyObject* shm_get_uid(PyObject* self, void* closure);
int shm_set_uid(PyObject* self, PyObject* value, void* closure);
PyObject* shm_get_gid(PyObject* self, void* closure);
int shm_set_gid(PyObject* self, PyObject* value, void* closure);
PyObject* shm_get_cuid(PyObject* self, void* closure);
PyObject* shm_get_cgid(PyObject* self, void* closure);
PyObject* shm_get_mode(PyObject* self, void* closure);
int shm_set_mode(PyObject* self, PyObject* value, void* closure);

// MessageQueue
PyObject* MessageQueue_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int MessageQueue_init(PyObject* self, PyObject* args, PyObject* kwds);
void MessageQueue_dealloc(PyObject* self);
PyObject* mq_repr(PyObject* self);
PyObject* mq_str(PyObject* self);
PyObject* mq_remove(int id);
PyObject* MessageQueue_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* MessageQueue_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* MessageQueue_remove(PyObject* self, PyObject* unused);
PyObject* mq_get_key(PyObject* self, void* closure);
PyObject* mq_get_last_send_time(PyObject* self, void* closure);
PyObject* mq_get_last_receive_time(PyObject* self, void* closure);
PyObject* mq_get_last_change_time(PyObject* self, void* closure);
PyObject* mq_get_current_messages(PyObject* self, void* closure);
PyObject* mq_get_last_send_pid(PyObject* self, void* closure);
PyObject* mq_get_last_receive_pid(PyObject* self, void* closure);
PyObject* mq_get_max_size(PyObject* self, void* closure);
int mq_set_max_size(PyObject* self, PyObject* value, void* closure);
PyObject* mq_get_mode(PyObject* self, void* closure);
int mq_set_mode(PyObject* self, PyObject* value, void* closure);
PyObject* mq_get_uid(PyObject* self, void* closure);
int mq_set_uid(PyObject* self, PyObject* value, void* closure);
PyObject* mq_get_gid(PyObject* self, void* closure);
int mq_set_gid(PyObject* self, PyObject* value, void* closure);
PyObject* mq_get_c_uid(PyObject* self, void* closure);
PyObject* mq_get_c_gid(PyObject* self, void* closure);
