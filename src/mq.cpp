// Message queues: creating and opening a queue, sending and receiving typed messages, and the
// queue's status record in the kernel.
#include "interrupt.hpp"
#include "ipc_object.hpp"

#include "async_wait.hpp"

#include <sys/msg.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_INT T_INT
#define Py_READONLY READONLY
#endif

namespace {

struct MessageQueue {
    IpcObject head;
    unsigned long max_message_size;  // written by the initialiser, read as a relaxed atomic
};

MessageQueue* as_mq(PyObject* self) { return reinterpret_cast<MessageQueue*>(self); }

// The native message layout that every other program on the queue expects: a C long type word,
// then the bytes. The record is built in raw bytes, so no array is ever indexed past its bounds.
constexpr std::size_t type_word = sizeof(long);
static_assert(type_word == 8, "the message type word is a 64-bit long");

// The largest message size an object accepts: msgrcv takes the size as a signed count.
constexpr unsigned long message_size_limit = LONG_MAX;

constexpr const char gone_text[] = "The queue no longer exists";
constexpr const char denied_text[] = "Permission denied";

constexpr ErrnoCase get_errors[] = {
    {ENOENT, Exc::Existential, "No queue exists with the specified key"},
    {ENOMEM, Exc::Memory, "Not enough memory"},
    {EACCES, Exc::Permissions, denied_text},
    {EEXIST, Exc::Existential, "A queue with the specified key already exists"},
    // An OSError with its errno and this text.
    {ENOSPC, Exc::OS, "The system limit for message queues has been reached"},
};

constexpr ErrnoCase remove_errors[] = {
    {EPERM, Exc::Permissions, denied_text},
    {EINVAL, Exc::Existential, gone_text},
    {EIDRM, Exc::Existential, gone_text},
};

// A wait in the main thread interrupted by a signal is reported once the handlers have run; other
// threads wait again (wait_bounded).
constexpr ErrnoCase send_errors[] = {
    {EACCES, Exc::Permissions, denied_text},
    {EAGAIN, Exc::Busy,
     "The queue is full, or a system-wide limit on the number of queue messages has been reached"},
    {EIDRM, Exc::Existential, gone_text},
    {EINTR, Exc::Signaled, nullptr},
};

constexpr ErrnoCase receive_errors[] = {
    {EACCES, Exc::Permissions, denied_text},
    {EINVAL, Exc::Existential, gone_text},
    {EIDRM, Exc::Existential, gone_text},
    {ENOMSG, Exc::Busy, "No available messages of the specified type"},
    {EINTR, Exc::Signaled, nullptr},
};

constexpr ErrnoCase stat_errors[] = {
    {EACCES, Exc::Permissions, denied_text},
    {EINVAL, Exc::Existential, gone_text},
    {EIDRM, Exc::Existential, gone_text},
};

// IPC_STAT and IPC_SET of a write share this table; EIDRM is deliberately not listed.
constexpr ErrnoCase set_errors[] = {
    {EPERM, Exc::Permissions, denied_text},
    {EACCES, Exc::Permissions, denied_text},
    {EINVAL, Exc::Existential, gone_text},
};

// 0 (wait) when block is absent or true, IPC_NOWAIT when it is false; -1 when its truth test
// raised.
int wait_flag(PyObject* block) {
    if (block == nullptr) return 0;
    const int is_false = PyObject_Not(block);
    if (is_false < 0) return -1;
    return is_false ? IPC_NOWAIT : 0;
}

// Messages of up to the kernel's default maximum size (8192 bytes) are built and received in a
// buffer that each thread owns and reuses, so that the usual send and receive allocate nothing.
// The buffer is on the heap, not the stack (a thread may run on a 32 KiB stack), is made with the
// thread's first message and freed when the thread ends; no other thread ever sees it.
constexpr std::size_t reused_text = 8192;

// The buffer's record is plain data, so that reaching it costs one thread-local look-up and no
// initialisation guard; a second thread-local object, touched only when the buffer is made, frees
// it when the thread ends (the C++ runtime registers its destructor at that first touch).
struct ThreadBuffer {
    unsigned char* data;
    bool in_use;  // held by a call further up this thread's stack
};

thread_local ThreadBuffer thread_buffer;  // zero before the thread's first message

// Where this thread's record is. Out of line, so that a call asks for the address once: inlined,
// the compiler repeats the look-up (a call into the dynamic loader) at every use.
[[gnu::noinline]] ThreadBuffer* this_thread_buffer() { return &thread_buffer; }

struct ThreadBufferOwner {
    bool armed = false;
    ThreadBufferOwner() = default;
    ThreadBufferOwner(const ThreadBufferOwner&) = delete;
    ThreadBufferOwner& operator=(const ThreadBufferOwner&) = delete;
    ~ThreadBufferOwner() {
        std::free(thread_buffer.data);
        // Anything this thread still sends on its way out takes a record of its own.
        thread_buffer.data = nullptr;
        thread_buffer.in_use = true;
    }
};

thread_local ThreadBufferOwner thread_buffer_owner;

// The thread's buffer, made on its first use; null when it cannot be had.
unsigned char* make_thread_buffer(ThreadBuffer& buffer) {
    buffer.data = static_cast<unsigned char*>(std::malloc(type_word + reused_text));
    if (buffer.data != nullptr) thread_buffer_owner.armed = true;
    return buffer.data;
}

// The record of one send or receive: a type word and the text. It takes the thread's buffer when
// the text fits and no other call of this thread holds it (Python code may run while a record is
// held: a signal handler after EINTR, a finalizer when the result is built, and may send or
// receive itself); otherwise it allocates a record of its own for the call.
class MessageRecord {
public:
    MessageRecord() = default;
    MessageRecord(const MessageRecord&) = delete;
    MessageRecord& operator=(const MessageRecord&) = delete;
    ~MessageRecord() {
        if (held_ != nullptr)
            held_->in_use = false;
        else
            std::free(data_);
    }

    // Room for n bytes of text; false with MemoryError set.
    bool reserve(std::size_t n) {
        if (n <= reused_text) {
            ThreadBuffer* buffer = this_thread_buffer();
            if (!buffer->in_use) {
                if (buffer->data != nullptr || make_thread_buffer(*buffer) != nullptr) {
                    buffer->in_use = true;
                    held_ = buffer;
                    data_ = buffer->data;
                    return true;
                }
            }
        }
        if (n <= SIZE_MAX - type_word)
            data_ = static_cast<unsigned char*>(std::malloc(type_word + n));
        if (data_ == nullptr) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
            return false;
        }
        return true;
    }

    unsigned char* get() const { return data_; }

private:
    ThreadBuffer* held_ = nullptr;
    unsigned char* data_ = nullptr;
};

PyObject* get_a_value(PyObject* self, IpcField field) {
    msqid_ds ds{};
    if (!ipc_stat<MsgTraits>(self, &ds)) return nullptr;
    switch (field) {
        case FIELD_MQ_LAST_SEND_TIME:
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(ds.msg_stime));
        case FIELD_MQ_LAST_RECEIVE_TIME:
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(ds.msg_rtime));
        case FIELD_MQ_LAST_CHANGE_TIME:
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(ds.msg_ctime));
        case FIELD_MQ_CURRENT_MESSAGES:
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(ds.msg_qnum));
        case FIELD_MQ_MAX_SIZE:
            return PyLong_FromUnsignedLong(static_cast<unsigned long>(ds.msg_qbytes));
        case FIELD_MQ_LAST_SEND_PID:
            return PyLong_FromLong(static_cast<long>(ds.msg_lspid));
        case FIELD_MQ_LAST_RECEIVE_PID:
            return PyLong_FromLong(static_cast<long>(ds.msg_lrpid));
        default:
            raise_format(Py_TYPE(self), Exc::Internal, "Bad field %d passed to get_a_value",
                         static_cast<int>(field));
            return nullptr;
    }
}

// max_size, in the order of checks of every setter (see ipc_set_perm): the argument first. A
// negative int is taken modulo 2**64.
int set_max_size(PyObject* self, PyObject* value, void* closure) {
    const Field& attr = field_of(closure);
    if (value == nullptr) return refuse_delete(attr.name);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, attr.type_error);
        return -1;
    }
    if (!int_below_2_64(value)) {
        PyErr_SetString(PyExc_OverflowError, "The max_size must be less than 2**64");
        return -1;
    }
    const unsigned long bytes = PyLong_AsUnsignedLongMask(value);
    if (bytes == ULONG_MAX && PyErr_Occurred()) return -1;
    return ipc_change<MsgTraits>(
        self, [&](msqid_ds& ds) { ds.msg_qbytes = static_cast<msglen_t>(bytes); });
}

// ---------------------------------------------------------------------------------------------
// Slots

int MessageQueue_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "max_message_size", nullptr};
    KeyParam key{};
    int flags = 0;
    int mode = 0600;
    unsigned long max_message_size = 2048;
    ParserArgs call{Owned::borrow(args), Owned::borrow(kwds)};
    if (!check_unsigned_64(call, 3, "max_message_size",
                           "The max_message_size must be less than 2**64") ||
        !PyArg_ParseTupleAndKeywords(call.args.get(), call.kwds.get(), "O&|iik",
                                     const_cast<char**>(keywords), convert_key_param, &key,
                                     &flags, &mode, &max_message_size))
        return -1;

    if (max_message_size > message_size_limit) {
        PyErr_Format(PyExc_ValueError, "The message length must be <= %lu\n", message_size_limit);
        return -1;
    }
    if (!check_creation_flags(key, flags)) return -1;

    const int msgflg = (flags & (IPC_CREAT | IPC_EXCL)) | (mode & 0777);
    key_t chosen = key.value;
    int id;
    int err = 0;
    if (key.is_none) {
        id = create_with_random_key([&](key_t k) { return msgget(k, msgflg); }, &chosen, &err);
    } else {
        id = msgget(chosen, msgflg);
        err = errno;
    }
    if (id == -1) {
        if (err != 0) raise_mapped(Py_TYPE(self), get_errors, err);
        return -1;
    }
    CriticalSection locked(self);
    store_relaxed(as_mq(self)->max_message_size, max_message_size);
    ipc_publish(self, chosen, id);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Methods

// (id, key, max_message_size): the limit belongs to the object, not to the kernel's queue.
PyObject* MessageQueue_reduce(PyObject* self, PyObject*) {
    Owned fields = Owned::steal(Py_BuildValue("(iik)", ipc_id(self),
                                              static_cast<int>(ipc_key(self)),
                                              load_relaxed(as_mq(self)->max_message_size)));
    if (!fields) return nullptr;
    return ipc_reduce(self, fields.get());
}

// A send or a receive: the first try with IPC_NOWAIT while holding the interpreter lock, and only
// when it would wait and the call blocks (`flags` is 0) the wait, bounded by the timeout. A zero
// timeout tries once. -1 with *err == 0 when a Python exception is set.
template <class Call>
long queue_call(Call&& call, int flags, int would_wait, const WaitTimeout& timeout, int* err) {
    const long rc = call(IPC_NOWAIT);
    const int e = errno;
    if (rc == -1 && e == would_wait && flags == 0 && (timeout.is_none || !timeout.is_zero))
        return wait_bounded(call, would_wait, timeout, err);
    *err = e;
    return rc;
}

// A send once its arguments are converted: the checks, the record, the kernel call.
PyObject* send_message(PyObject* self, const void* data, Py_ssize_t size, PyObject* block,
                       int type, const WaitTimeout& timeout) {
    int id;
    if (!live_id(self, &id)) return nullptr;
    if (type <= 0) {
        PyErr_SetString(PyExc_ValueError, "The type must be > 0");
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(size);
    const unsigned long max_message_size = load_relaxed(as_mq(self)->max_message_size);
    if (length > max_message_size) {
        PyErr_Format(PyExc_ValueError, "The message length exceeds queue's max_message_size (%lu)",
                     max_message_size);
        return nullptr;
    }
    const int flags = wait_flag(block);
    if (flags < 0) return nullptr;

    MessageRecord record;
    if (!record.reserve(length)) return nullptr;
    const long mtype = type;
    std::memcpy(record.get(), &mtype, type_word);
    if (length != 0) std::memcpy(record.get() + type_word, data, length);

    // Everything the kernel call needs is a local from here on.
    const void* buffer = record.get();
    int err = 0;
    const long rc = queue_call(
        [&](int extra) -> long { return msgsnd(id, buffer, length, flags | extra); }, flags,
        EAGAIN, timeout, &err);
    if (rc == -1) {
        if (err != 0) raise_mapped(Py_TYPE(self), send_errors, err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr const char* const send_keywords[] = {"message", "block", "type", "timeout", nullptr};
constexpr const char* const receive_keywords[] = {"block", "type", "timeout", "flags", nullptr};
constexpr const char* const receive_into_keywords[] = {"buffer", "block", "type", "timeout",
                                                      "flags", nullptr};

// A timeout argument in a matched slot: absent or None is no limit. False with the TypeError set.
bool slot_timeout(PyObject* o, WaitTimeout* timeout) {
    if (o == nullptr || o == Py_None) return true;
    return convert_wait_timeout(o, timeout) != 0;
}

// Every send but the usual one: the general parser, and a view of the message held until the
// kernel has copied it.
PyObject* send_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    ParserArgs parsed;
    BufferView view;
    PyObject* block = nullptr;
    int type = 1;
    WaitTimeout timeout = no_timeout;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "s*|OiO&",
                                     const_cast<char**>(send_keywords), view.ptr(), &block, &type,
                                     convert_wait_timeout, &timeout))
        return nullptr;
    return send_message(self, view.data(), view.size(), block, type, timeout);
}

PyObject* MessageQueue_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    int type = 1;
    PyObject* slots[4];
    if (match_arguments(args, nargs, kwnames, send_keywords, slots) && slots[0] != nullptr &&
        PyBytes_CheckExact(slots[0]) && plain_int(slots[2], &type)) {
        // The usual call sends bytes: they cannot change and the caller keeps them alive for the
        // call, so the parser and a buffer view are not needed.
        WaitTimeout timeout = no_timeout;
        if (!slot_timeout(slots[3], &timeout)) return nullptr;
        return send_message(self, PyBytes_AS_STRING(slots[0]), PyBytes_GET_SIZE(slots[0]),
                            slots[1], type, timeout);
    }
    return send_parsed(self, args, nargs, kwnames);
}

// The receive flags a caller may ask for; IPC_NOWAIT is block=False.
constexpr int receive_flags = MSG_NOERROR | MSG_EXCEPT;

bool check_receive_flags(int flags) {
    if ((flags & ~receive_flags) == 0) return true;
    PyErr_SetString(PyExc_ValueError,
                    "The flags must be 0 or a combination of MSG_NOERROR and MSG_EXCEPT");
    return false;
}

// One msgrcv of up to `size` bytes of text into `record`, tried and waited for as a send is.
// The received length, or -1 with the exception set.
ssize_t receive_record(PyObject* self, int id, MessageRecord& record, std::size_t size,
                       int block_flag, int type, const WaitTimeout& timeout, int flags) {
    const long wanted = type;
    void* buffer = record.get();
    const int msgflg = block_flag | flags;
    int err = 0;
    const long received = queue_call(
        [&](int extra) -> long { return msgrcv(id, buffer, size, wanted, msgflg | extra); },
        block_flag, ENOMSG, timeout, &err);
    if (received == -1 && err != 0) raise_mapped(Py_TYPE(self), receive_errors, err);
    return received;
}

// What receive and receive_into share once their arguments are converted: the checks, then one
// msgrcv of up to `limit` bytes of text (the queue's max_message_size when null) into `record`.
// The received length, with the message's type in *mtype, or -1 with the exception set.
ssize_t receive_checked(PyObject* self, PyObject* block, int type, const WaitTimeout& timeout,
                        int flags, const std::size_t* limit, MessageRecord& record, long* mtype) {
    int id;
    if (!live_id(self, &id)) return -1;
    if (!check_receive_flags(flags)) return -1;
    const int block_flag = wait_flag(block);
    if (block_flag < 0) return -1;
    // Read after the truth test, which may run Python code: the allocation and the size given
    // to the kernel are one and the same number.
    const std::size_t size =
        limit != nullptr ? *limit : load_relaxed(as_mq(self)->max_message_size);
    if (!record.reserve(size)) return -1;
    const ssize_t received =
        receive_record(self, id, record, size, block_flag, type, timeout, flags);
    if (received != -1) std::memcpy(mtype, record.get(), type_word);
    return received;
}

// (first, type), the shape of what both receives return; null with the exception set.
PyObject* with_type(Owned first, long mtype) {
    if (!first) return nullptr;
    Owned number = Owned::steal(PyLong_FromLong(mtype));
    if (!number) return nullptr;
    PyObject* result = PyTuple_New(2);
    if (result == nullptr) return nullptr;
    PyTuple_SET_ITEM(result, 0, first.release());
    PyTuple_SET_ITEM(result, 1, number.release());
    return result;
}

// A receive once its arguments are converted.
PyObject* receive_message(PyObject* self, PyObject* block, int type, const WaitTimeout& timeout,
                          int flags) {
    MessageRecord record;
    long mtype;
    const ssize_t received =
        receive_checked(self, block, type, timeout, flags, nullptr, record, &mtype);
    if (received == -1) return nullptr;
    return with_type(Owned::steal(PyBytes_FromStringAndSize(
                         reinterpret_cast<const char*>(record.get() + type_word), received)),
                     mtype);
}

PyObject* MessageQueue_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    int type = 0;
    int flags = 0;
    WaitTimeout timeout = no_timeout;
    PyObject* slots[4];
    if (match_arguments(args, nargs, kwnames, receive_keywords, slots) &&
        plain_int(slots[1], &type) && plain_int(slots[3], &flags)) {
        if (!slot_timeout(slots[2], &timeout)) return nullptr;
        return receive_message(self, slots[0], type, timeout, flags);
    }
    ParserArgs parsed;
    PyObject* block = nullptr;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|OiO&i",
                                     const_cast<char**>(receive_keywords), &block, &type,
                                     convert_wait_timeout, &timeout, &flags))
        return nullptr;
    return receive_message(self, block, type, timeout, flags);
}

// A receive into the caller's writable buffer, whose length is the limit. The kernel writes a
// type word before the text, so the text lands in a record first and is copied from there.
PyObject* receive_into_buffer(PyObject* self, BufferView& view, PyObject* block, int type,
                              const WaitTimeout& timeout, int flags) {
    const auto limit = static_cast<std::size_t>(view.size());
    MessageRecord record;
    long mtype;
    const ssize_t received =
        receive_checked(self, block, type, timeout, flags, &limit, record, &mtype);
    if (received == -1) return nullptr;
    if (received > 0)
        std::memcpy(view.view.buf, record.get() + type_word, static_cast<std::size_t>(received));
    return with_type(Owned::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(received))), mtype);
}

PyObject* MessageQueue_receive_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    int type = 0;
    int flags = 0;
    WaitTimeout timeout = no_timeout;
    BufferView view;
    PyObject* slots[5];
    // The usual call fills a bytearray: its view is taken directly. Everything else goes through
    // the parser, for its conversions and its TypeError of a read-only or non-buffer object.
    if (match_arguments(args, nargs, kwnames, receive_into_keywords, slots) &&
        slots[0] != nullptr && PyByteArray_CheckExact(slots[0]) && plain_int(slots[2], &type) &&
        plain_int(slots[4], &flags)) {
        if (!slot_timeout(slots[3], &timeout)) return nullptr;
        if (PyObject_GetBuffer(slots[0], view.ptr(), PyBUF_WRITABLE) != 0) return nullptr;
        return receive_into_buffer(self, view, slots[1], type, timeout, flags);
    }
    ParserArgs parsed;
    PyObject* block = nullptr;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "w*|OiO&i",
                                     const_cast<char**>(receive_into_keywords), view.ptr(), &block,
                                     &type, convert_wait_timeout, &timeout, &flags))
        return nullptr;
    return receive_into_buffer(self, view, block, type, timeout, flags);
}

// ---------------------------------------------------------------------------------------------
// Attributes

PyObject* mq_get(PyObject* self, void* closure) {
    return get_a_value(self, field_of(closure).field);
}

constexpr char set_type_error[] = "The attribute must be an integer";

constexpr Field send_time_field{"last_send_time", FIELD_MQ_LAST_SEND_TIME, nullptr, 0};
constexpr Field receive_time_field{"last_receive_time", FIELD_MQ_LAST_RECEIVE_TIME, nullptr, 0};
constexpr Field change_time_field{"last_change_time", FIELD_MQ_LAST_CHANGE_TIME, nullptr, 0};
constexpr Field messages_field{"current_messages", FIELD_MQ_CURRENT_MESSAGES, nullptr, 0};
constexpr Field send_pid_field{"last_send_pid", FIELD_MQ_LAST_SEND_PID, nullptr, 0};
constexpr Field receive_pid_field{"last_receive_pid", FIELD_MQ_LAST_RECEIVE_PID, nullptr, 0};
// A negative max_size is taken modulo 2**64: the mask does not apply to it.
constexpr Field max_size_field{"max_size", FIELD_MQ_MAX_SIZE, set_type_error, 0};
constexpr Field mode_field{"mode", FIELD_MODE, set_type_error, 0xFFFFu};
constexpr Field uid_field{"uid", FIELD_UID, set_type_error, 0xFFFFFFFFu};
constexpr Field gid_field{"gid", FIELD_GID, set_type_error, 0xFFFFFFFFu};
constexpr Field cuid_field{"cuid", FIELD_CUID, nullptr, 0};
constexpr Field cgid_field{"cgid", FIELD_CGID, nullptr, 0};

// ---------------------------------------------------------------------------------------------
// Type

PyMethodDef MessageQueue_methods[] = {
    {"send", as_method(MessageQueue_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, /, message, block=True, type=1, timeout=None)\n--\n\n"
     "Place a message on the queue\n"
     "\n"
     "Parameters:\n"
     "    message\n"
     "        The message: a bytes-like object, or a str, which is sent encoded as UTF-8; at\n"
     "        most max_message_size bytes.\n"
     "    block\n"
     "        Any object, taken by its truth value: true (the default) waits while the queue is\n"
     "        full, false raises BusyError at once.\n"
     "    type\n"
     "        The message's type, a positive int, by which receivers may choose it.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is false.\n"
     "\n"
     "Returns:\n"
     "    None, once the message is on the queue.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The queue is full, or a system-wide limit on messages has been reached: at once\n"
     "        when block is false or the timeout is 0, else when the timeout has passed.\n"
     "        Nothing is sent.\n"
     "    ValueError\n"
     "        The type is not positive, or the message is longer than max_message_size.\n"
     "    ExistentialError\n"
     "        The queue was removed while the call waited.\n"
     "    OSError\n"
     "        With EINVAL: the queue no longer exists, or the message is longer than the kernel\n"
     "        takes (MSGMAX).\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number, or the message is neither\n"
     "        a str nor a bytes-like object.\n"
     "    PermissionsError\n"
     "        This process may not write to the queue.\n"
     "    Error\n"
     "        A signal interrupted the wait in the main thread and its handler raised nothing;\n"
     "        an exception that the handler raises propagates as it is.\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(b\"hello\", type=2)\n"
     "    >>> mq.receive(), mq.remove()\n"
     "    ((b'hello', 2), None)\n"},
    {"receive", as_method(MessageQueue_receive), METH_FASTCALL | METH_KEYWORDS,
     "receive($self, /, block=True, type=0, timeout=None, flags=0)\n--\n\n"
     "Receive a message from the queue\n"
     "\n"
     "Parameters:\n"
     "    block\n"
     "        Any object, taken by its truth value: true (the default) waits until a message of\n"
     "        the type comes, false raises BusyError at once.\n"
     "    type\n"
     "        0 (the default) takes the first message of any type; a positive type the first\n"
     "        message of that type (with MSG_EXCEPT, of any other type); a negative type the\n"
     "        first of the lowest type not above its absolute value.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is false.\n"
     "    flags\n"
     "        0 (the default), or MSG_NOERROR (a longer message is cut to the size that fits,\n"
     "        and the rest is lost) and MSG_EXCEPT in any combination.\n"
     "\n"
     "Returns:\n"
     "    A tuple (message, type): the message as a bytes object and its type.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        No message of the type is on the queue: at once when block is false or the\n"
     "        timeout is 0, else when the timeout has passed.\n"
     "    ValueError\n"
     "        The flags hold other bits than MSG_NOERROR and MSG_EXCEPT.\n"
     "    ExistentialError\n"
     "        The queue has been removed, also while waiting.\n"
     "    OSError\n"
     "        With E2BIG: the message is longer than max_message_size and the flags lack\n"
     "        MSG_NOERROR; it stays on the queue.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number.\n"
     "    PermissionsError\n"
     "        This process may not read from the queue.\n"
     "    Error\n"
     "        A signal interrupted the wait in the main thread and its handler raised nothing;\n"
     "        an exception that the handler raises propagates as it is.\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(\"ping\")\n"
     "    >>> mq.receive(block=False), mq.remove()\n"
     "    ((b'ping', 1), None)\n"},
    {"receive_into", as_method(MessageQueue_receive_into), METH_FASTCALL | METH_KEYWORDS,
     "receive_into($self, /, buffer, block=True, type=0, timeout=None, flags=0)\n--\n\n"
     "Receive a message from the queue into a writable buffer; returns (nbytes, type)\n"
     "\n"
     "Parameters:\n"
     "    buffer\n"
     "        A writable buffer (a bytearray, a memoryview, an array): the message goes to its\n"
     "        start, and its length, not max_message_size, is the longest message taken.\n"
     "    block\n"
     "        Any object, taken by its truth value: true (the default) waits until a message of\n"
     "        the type comes, false raises BusyError at once.\n"
     "    type\n"
     "        0 (the default) takes the first message of any type; a positive type the first\n"
     "        message of that type (with MSG_EXCEPT, of any other type); a negative type the\n"
     "        first of the lowest type not above its absolute value.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries. Ignored when block is false.\n"
     "    flags\n"
     "        0 (the default), or MSG_NOERROR (a longer message is cut to the size that fits,\n"
     "        and the rest is lost) and MSG_EXCEPT in any combination.\n"
     "\n"
     "Returns:\n"
     "    A tuple (nbytes, type): the length of the message and its type.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        No message of the type is on the queue: at once when block is false or the\n"
     "        timeout is 0, else when the timeout has passed.\n"
     "    ValueError\n"
     "        The flags hold other bits than MSG_NOERROR and MSG_EXCEPT.\n"
     "    ExistentialError\n"
     "        The queue has been removed, also while waiting.\n"
     "    OSError\n"
     "        With E2BIG: the message is longer than the buffer and the flags lack MSG_NOERROR;\n"
     "        it stays on the queue.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number, or the buffer is not\n"
     "        writable.\n"
     "    PermissionsError\n"
     "        This process may not read from the queue.\n"
     "    Error\n"
     "        A signal interrupted the wait in the main thread and its handler raised nothing;\n"
     "        an exception that the handler raises propagates as it is.\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(b\"hello\")\n"
     "    >>> buf = bytearray(16)\n"
     "    >>> mq.receive_into(buf), bytes(buf[:5]), mq.remove()\n"
     "    ((5, 1), b'hello', None)\n"},
    {"receive_async", as_method(mq_receive_async), METH_FASTCALL | METH_KEYWORDS,
     "receive_async($self, /, type=0, timeout=None, flags=0)\n--\n\n"
     "Receive a message from the queue; awaitable, for asyncio, trio and anyio programs.\n"
     "\n"
     "Cancelling the await takes nothing from the queue. (A zero-length message that the kernel\n"
     "handed over before the cancellation could stop the wait is the await's result.)\n"
     "\n"
     "Parameters:\n"
     "    type\n"
     "        0 (the default) takes the first message of any type; a positive type the first\n"
     "        message of that type (with MSG_EXCEPT, of any other type); a negative type the\n"
     "        first of the lowest type not above its absolute value.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries.\n"
     "    flags\n"
     "        0 (the default), or MSG_NOERROR (a longer message is cut to the size that fits,\n"
     "        and the rest is lost) and MSG_EXCEPT in any combination.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is a tuple (message, type): the message as bytes, at most\n"
     "    max_message_size long, and its type.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        No message of the type is on the queue: at once when the timeout is 0, else when\n"
     "        the timeout has passed.\n"
     "    ValueError\n"
     "        The flags hold other bits than MSG_NOERROR and MSG_EXCEPT.\n"
     "    ExistentialError\n"
     "        The queue has been removed, also while waiting.\n"
     "    OSError\n"
     "        With E2BIG: the message is longer than the limit and the flags lack MSG_NOERROR;\n"
     "        it stays on the queue.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number.\n"
     "    PermissionsError\n"
     "        This process may not read from the queue.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(b\"hello\", type=3)\n"
     "    >>> asyncio.run(mq.receive_async(timeout=1)), mq.remove()\n"
     "    ((b'hello', 3), None)\n"},
    {"receive_into_async", as_method(mq_receive_into_async), METH_FASTCALL | METH_KEYWORDS,
     "receive_into_async($self, /, buffer, type=0, timeout=None, flags=0)\n--\n\n"
     "Receive a message into a writable buffer; returns (nbytes, type); awaitable, for asyncio, "
     "trio and anyio programs.\n"
     "\n"
     "Cancelling the await takes nothing from the queue. (A zero-length message that the kernel\n"
     "handed over before the cancellation could stop the wait is the await's result.)\n"
     "\n"
     "Parameters:\n"
     "    buffer\n"
     "        A writable buffer (a bytearray, a memoryview, an array): the message goes to its\n"
     "        start, and its length, not max_message_size, is the longest message taken.\n"
     "    type\n"
     "        0 (the default) takes the first message of any type; a positive type the first\n"
     "        message of that type (with MSG_EXCEPT, of any other type); a negative type the\n"
     "        first of the lowest type not above its absolute value.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes; a number of seconds (int or float,\n"
     "        not negative) bounds the wait, and 0 only tries.\n"
     "    flags\n"
     "        0 (the default), or MSG_NOERROR (a longer message is cut to the size that fits,\n"
     "        and the rest is lost) and MSG_EXCEPT in any combination.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is a tuple (nbytes, type): the length of the message and\n"
     "    its type.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        No message of the type is on the queue: at once when the timeout is 0, else when\n"
     "        the timeout has passed.\n"
     "    ValueError\n"
     "        The flags hold other bits than MSG_NOERROR and MSG_EXCEPT.\n"
     "    ExistentialError\n"
     "        The queue has been removed, also while waiting.\n"
     "    OSError\n"
     "        With E2BIG: the message is longer than the limit and the flags lack MSG_NOERROR;\n"
     "        it stays on the queue.\n"
     "    TypeError\n"
     "        The timeout is neither None nor a non-negative number, or the buffer is not\n"
     "        writable.\n"
     "    PermissionsError\n"
     "        This process may not read from the queue.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(b\"hello\")\n"
     "    >>> buf = bytearray(16)\n"
     "    >>> asyncio.run(mq.receive_into_async(buf, timeout=1)), bytes(buf[:5]), mq.remove()\n"
     "    ((5, 1), b'hello', None)\n"},
    {"send_async", as_method(mq_send_async), METH_FASTCALL | METH_KEYWORDS,
     "send_async($self, /, message, type=1, timeout=None)\n--\n\n"
     "Place a message on the queue; awaitable, for asyncio, trio and anyio programs.\n"
     "\n"
     "A cancelled await sent nothing, with one exception: when the kernel took the message "
     "before the\n"
     "cancellation could stop the send, the await completes normally instead of raising the\n"
     "cancellation, since the message was sent.\n"
     "\n"
     "Parameters:\n"
     "    message\n"
     "        A str (sent as UTF-8) or any bytes-like object, at most max_message_size long.\n"
     "    type\n"
     "        The message's type, above 0; 1 by default.\n"
     "    timeout\n"
     "        None (the default) waits as long as it takes for room on the queue; a number of\n"
     "        seconds (int or float, not negative) bounds the wait, and 0 only tries.\n"
     "\n"
     "Returns:\n"
     "    An awaitable whose result is None, once the message is on the queue.\n"
     "\n"
     "Raises:\n"
     "    BusyError\n"
     "        The queue is full, or a system-wide limit on the number of queue messages has "
     "been\n"
     "        reached: at once when the timeout is 0, else when the timeout has passed.\n"
     "    ValueError\n"
     "        The type is not above 0, or the message is longer than max_message_size.\n"
     "    TypeError\n"
     "        The message is neither a str nor a bytes-like object, or the timeout is neither\n"
     "        None nor a non-negative number.\n"
     "    ExistentialError\n"
     "        The queue has been removed, also while waiting.\n"
     "    PermissionsError\n"
     "        This process may not write to the queue.\n"
     "    RuntimeError\n"
     "        The call must wait and no asyncio or trio event loop is running.\n"
     "\n"
     "Example:\n"
     "    >>> import asyncio\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> asyncio.run(mq.send_async(b\"hello\", timeout=1))\n"
     "    >>> mq.receive(), mq.remove()\n"
     "    ((b'hello', 1), None)\n"},
    {"remove", ipc_remove<MsgTraits>, METH_NOARGS,
     "remove($self, /)\n--\n\n"
     "Removes (deletes) the queue from the system\n"
     "\n"
     "The messages on it are lost; processes waiting on it wake with ExistentialError.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        The queue has been removed already.\n"
     "    PermissionsError\n"
     "        This process is neither the owner nor the creator of the queue, nor privileged.\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.remove()\n"},
    {"__reduce__", MessageQueue_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef MessageQueue_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "Message queue id"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef MessageQueue_gets_and_sets[] = {
    {"key", ipc_get_key, nullptr, "The key passed to the constructor.", nullptr},
    {"last_send_time", mq_get, nullptr,
     "A Unix timestamp representing the last time a message was sent.",
     closure_of(send_time_field)},
    {"last_receive_time", mq_get, nullptr,
     "A Unix timestamp representing the last time a message was received.",
     closure_of(receive_time_field)},
    {"last_change_time", mq_get, nullptr,
     "A Unix timestamp representing the last time the queue was changed.",
     closure_of(change_time_field)},
    {"current_messages", mq_get, nullptr, "The number of messages currently in the queue",
     closure_of(messages_field)},
    {"last_send_pid", mq_get, nullptr, "The id of the last process which sent via the queue",
     closure_of(send_pid_field)},
    {"last_receive_pid", mq_get, nullptr,
     "The id of the last process which received from the queue", closure_of(receive_pid_field)},
    {"max_size", mq_get, set_max_size,
     "The maximum size of the queue (in bytes). Read-write if you have sufficient privileges.",
     closure_of(max_size_field)},
    {"mode", ipc_get_perm<MsgTraits>, ipc_set_perm<MsgTraits>, "Permissions",
     closure_of(mode_field)},
    {"uid", ipc_get_perm<MsgTraits>, ipc_set_perm<MsgTraits>, "The queue's UID.",
     closure_of(uid_field)},
    {"gid", ipc_get_perm<MsgTraits>, ipc_set_perm<MsgTraits>, "The queue's GID.",
     closure_of(gid_field)},
    {"cuid", ipc_get_perm<MsgTraits>, nullptr, "The UID of the queue's creator. Read only.",
     closure_of(cuid_field)},
    {"cgid", ipc_get_perm<MsgTraits>, nullptr, "The GID of the queue's creator. Read only.",
     closure_of(cgid_field)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot MessageQueue_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ipc_alloc)},
    {Py_tp_init, reinterpret_cast<void*>(MessageQueue_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ipc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ipc_repr<MsgTraits>)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>(
                    "MessageQueue(key, flags=0, mode=0o600, max_message_size=2048)\n--\n\n"
                    "System V message queue object\n"
                    "\n"
                    "Opens or creates the message queue that the key names.\n"
                    "\n"
                    "Parameters:\n"
                    "    key\n"
                    "        An int between KEY_MIN and KEY_MAX, or None for a new queue under\n"
                    "        a random key that no other object has (flags must then be\n"
                    "        IPC_CREX).\n"
                    "    flags\n"
                    "        0 opens an existing queue, IPC_CREAT opens or creates it, IPC_CREX\n"
                    "        creates a new one and fails if the key is taken.\n"
                    "    mode\n"
                    "        The permission bits of a new queue, as for files.\n"
                    "    max_message_size\n"
                    "        The longest message in bytes that this object sends or receives.\n"
                    "        It belongs to the object, not to the queue: the kernel's own\n"
                    "        limits (max_size, MSGMAX) still hold.\n"
                    "\n"
                    "Raises:\n"
                    "    ValueError\n"
                    "        The key is out of range, IPC_EXCL comes without IPC_CREAT, the key\n"
                    "        is None without IPC_EXCL, or max_message_size is negative or above\n"
                    "        2^63 - 1.\n"
                    "    OverflowError\n"
                    "        max_message_size is not less than 2^64.\n"
                    "    TypeError\n"
                    "        The key is neither an int nor None.\n"
                    "    ExistentialError\n"
                    "        No queue has the key (flags 0), or one has it already (IPC_CREX).\n"
                    "    PermissionsError\n"
                    "        The existing queue does not grant the mode asked for.\n"
                    "    MemoryError\n"
                    "        The kernel has not enough memory for the queue.\n"
                    "    OSError\n"
                    "        The system limit on message queues has been reached (ENOSPC).\n"
                    "\n"
                    "Example:\n"
                    "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX, max_message_size=64)\n"
                    "    >>> mq.current_messages\n"
                    "    0\n"
                    "    >>> mq.remove()\n")},
    {Py_tp_methods, MessageQueue_methods},
    {Py_tp_members, MessageQueue_members},
    {Py_tp_getset, MessageQueue_gets_and_sets},
    {0, nullptr},
};

}  // namespace

PyType_Spec message_queue_spec =
    ipc_type_spec("varnel.MessageQueue", static_cast<int>(sizeof(MessageQueue)),
                  MessageQueue_slots);

int mq_restore(PyObject* self, PyObject* fields) {
    int id, key;
    PyObject* size_object;
    if (!PyArg_ParseTuple(fields, "iiO!:_rebuild", &id, &key, &PyLong_Type, &size_object))
        return -1;
    const unsigned long max_message_size = PyLong_AsUnsignedLong(size_object);
    if (max_message_size == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    if (max_message_size > message_size_limit) {
        PyErr_Format(PyExc_ValueError, "The message length must be <= %lu\n", message_size_limit);
        return -1;
    }
    // A queue this process may not read still exists: a sender may need write permission only.
    msqid_ds ds{};
    bool readable;
    if (!ipc_restore_check<MsgTraits>(Py_TYPE(self), id, static_cast<key_t>(key), &ds, &readable))
        return -1;
    CriticalSection locked(self);
    store_relaxed(as_mq(self)->max_message_size, max_message_size);
    ipc_publish(self, static_cast<key_t>(key), id);
    return 0;
}

void MsgTraits::raise(PyTypeObject* type, IpcCall call, int err, int) {
    switch (call) {
        case IpcCall::Stat:
            raise_mapped(type, stat_errors, err);
            return;
        case IpcCall::StatForSet:
        case IpcCall::Set:
            raise_mapped(type, set_errors, err);
            return;
        case IpcCall::Remove:
            raise_mapped(type, remove_errors, err);
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// For the awaitable forms (async_wait.cpp)

PyObject* mq_try_receive(PyObject* self, int type, int flags) {
    return receive_message(self, Py_False, type, no_timeout, flags);
}

PyObject* mq_try_receive_into(PyObject* self, Py_buffer* buffer, int type, int flags) {
    BufferView borrowed;
    borrowed.view = *buffer;
    PyObject* r = receive_into_buffer(self, borrowed, Py_False, type, no_timeout, flags);
    borrowed.view.obj = nullptr;  // the caller's view, which the caller releases
    return r;
}

PyObject* mq_try_send(PyObject* self, const void* data, Py_ssize_t size, int type) {
    return send_message(self, data, size, Py_False, type, no_timeout);
}

void mq_raise_send_error(PyTypeObject* type, int err) { raise_mapped(type, send_errors, err); }

void mq_raise_receive_error(PyTypeObject* type, int err) {
    raise_mapped(type, receive_errors, err);
}
