// Message queues: creating and opening a queue, sending and receiving typed messages, and the
// queue's status record in the kernel.
#include "common.hpp"

#include <sys/msg.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The native message layout that every other program on the queue expects: a C long type word,
// then the bytes. The record is built in raw bytes, so no array is ever indexed past its bounds.
constexpr std::size_t kTypeWord = sizeof(long);
static_assert(kTypeWord == 8, "the message type word is a 64-bit long");

// The largest message size an object accepts: msgrcv takes the size as a signed count.
constexpr unsigned long kMaxMessageSize = LONG_MAX;

constexpr const char kGone[] = "The queue no longer exists";
constexpr const char kDenied[] = "Permission denied";

// One errno table: errno -> exception class -> text. An errno that a table does not list becomes
// the interpreter's errno-based OSError.
struct ErrnoCase {
    int err;
    PyObject** type;
    const char* text;
};

template <std::size_t N>
void raise_mapped(const ErrnoCase (&cases)[N], int err) {
    for (const ErrnoCase& c : cases) {
        if (c.err == err) {
            PyErr_SetString(*c.type, c.text);
            return;
        }
    }
    set_errno_error(err);
}

const ErrnoCase kGetErrors[] = {
    {ENOENT, &pExistentialException, "No queue exists with the specified key"},
    {ENOMEM, &PyExc_MemoryError, "Not enough memory"},
    {EACCES, &pPermissionsException, kDenied},
    {EEXIST, &pExistentialException, "A queue with the specified key already exists"},
    // A plain OSError without an errno.
    {ENOSPC, &PyExc_OSError, "The system limit for message queues has been reached"},
};

const ErrnoCase kRemoveErrors[] = {
    {EPERM, &pPermissionsException, kDenied},
    {EINVAL, &pExistentialException, kGone},
    {EIDRM, &pExistentialException, kGone},
};

const ErrnoCase kSendErrors[] = {
    {EACCES, &pPermissionsException, kDenied},
    {EAGAIN, &pBusyException,
     "The queue is full, or a system-wide limit on the number of queue messages has been reached"},
    {EIDRM, &pExistentialException, kGone},
};

const ErrnoCase kReceiveErrors[] = {
    {EACCES, &pPermissionsException, kDenied},
    {EINVAL, &pExistentialException, kGone},
    {EIDRM, &pExistentialException, kGone},
    {ENOMSG, &pBusyException, "No available messages of the specified type"},
};

const ErrnoCase kStatErrors[] = {
    {EACCES, &pPermissionsException, kDenied},
    {EINVAL, &pExistentialException, kGone},
    {EIDRM, &pExistentialException, kGone},
};

// IPC_STAT and IPC_SET of a write share this table; EIDRM is deliberately not listed.
const ErrnoCase kSetErrors[] = {
    {EPERM, &pPermissionsException, kDenied},
    {EACCES, &pPermissionsException, kDenied},
    {EINVAL, &pExistentialException, kGone},
};

// A wait interrupted by a signal is reported, never retried: the handlers run first.
template <std::size_t N>
void raise_transfer_error(const ErrnoCase (&cases)[N], int err) {
    if (err == EINTR)
        set_signaled_error();
    else
        raise_mapped(cases, err);
}

// 0 (wait) when block is absent or true, IPC_NOWAIT when it is false; -1 when its truth test
// raised.
int wait_flag(PyObject* block) {
    if (block == nullptr) return 0;
    const int is_false = PyObject_Not(block);
    if (is_false < 0) return -1;
    return is_false ? IPC_NOWAIT : 0;
}

// The message record for n bytes of text, or null with MemoryError set.
MallocPtr<unsigned char> allocate_message(std::size_t n) {
    MallocPtr<unsigned char> record;
    if (n <= SIZE_MAX - kTypeWord)
        record.reset(static_cast<unsigned char*>(std::malloc(kTypeWord + n)));
    if (!record) PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return record;
}

PyObject* get_a_value(int id, IpcField field) {
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) == -1) {
        raise_mapped(kStatErrors, errno);
        return nullptr;
    }
    // Ids and the mode are unsigned bit patterns: a uid with all bits set reads as 4294967295.
    switch (field) {
        case FIELD_UID:
            return PyLong_FromLong(static_cast<long>(static_cast<std::uint32_t>(ds.msg_perm.uid)));
        case FIELD_GID:
            return PyLong_FromLong(static_cast<long>(static_cast<std::uint32_t>(ds.msg_perm.gid)));
        case FIELD_CUID:
            return PyLong_FromLong(static_cast<long>(static_cast<std::uint32_t>(ds.msg_perm.cuid)));
        case FIELD_CGID:
            return PyLong_FromLong(static_cast<long>(static_cast<std::uint32_t>(ds.msg_perm.cgid)));
        case FIELD_MODE:
            return PyLong_FromLong(static_cast<long>(static_cast<std::uint16_t>(ds.msg_perm.mode)));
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
            PyErr_Format(pInternalException, "Bad field %d passed to get_a_value",
                         static_cast<int>(field));
            return nullptr;
    }
}

int set_a_value(int id, IpcField field, PyObject* value) {
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "The attribute must be an integer");
        return -1;
    }
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) == -1) {
        raise_mapped(kSetErrors, errno);
        return -1;
    }
    switch (field) {
        case FIELD_UID:
        case FIELD_GID:
        case FIELD_MODE: {
            const long number = PyLong_AsLong(value);
            if (number == -1 && PyErr_Occurred()) return -1;
            // The kernel fields are narrower than a long: keep the low bits, as C would.
            const auto bits = static_cast<unsigned long>(number);
            if (field == FIELD_UID)
                ds.msg_perm.uid = static_cast<uid_t>(bits & 0xFFFFFFFFul);
            else if (field == FIELD_GID)
                ds.msg_perm.gid = static_cast<gid_t>(bits & 0xFFFFFFFFul);
            else
                ds.msg_perm.mode = static_cast<mode_t>(bits & 0xFFFFul);
            break;
        }
        case FIELD_MQ_MAX_SIZE: {
            const unsigned long bytes = PyLong_AsUnsignedLongMask(value);
            if (bytes == ULONG_MAX && PyErr_Occurred()) return -1;
            ds.msg_qbytes = static_cast<msglen_t>(bytes);
            break;
        }
        default:
            PyErr_Format(pInternalException, "Bad field %d passed to set_a_value",
                         static_cast<int>(field));
            return -1;
    }
    if (msgctl(id, IPC_SET, &ds) == -1) {
        raise_mapped(kSetErrors, errno);
        return -1;
    }
    return 0;
}

PyObject* mq_get(PyObject* self, IpcField field) { return get_a_value(as_mq(self)->id, field); }

int mq_set(PyObject* self, PyObject* value, IpcField field, const char* name) {
    // `del obj.name` reaches the setter without a value.
    if (value == nullptr) return refuse_delete(name);
    return set_a_value(as_mq(self)->id, field, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slots

PyObject* MessageQueue_new(PyTypeObject* type, PyObject*, PyObject*) {
    return type->tp_alloc(type, 0);
}

int MessageQueue_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "max_message_size", nullptr};
    KeyParam key{};
    int flags = 0;
    int mode = 0600;
    unsigned long max_message_size = 2048;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iik", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &max_message_size))
        return -1;

    if (max_message_size > kMaxMessageSize) {
        PyErr_Format(PyExc_ValueError, "The message length must be <= %lu\n", kMaxMessageSize);
        return -1;
    }
    if (!check_creation_flags(key, flags)) return -1;

    MessageQueue* mq = as_mq(self);
    mq->max_message_size = max_message_size;
    const int msgflg = (flags & (IPC_CREAT | IPC_EXCL)) | (mode & 0777);
    int err = 0;
    if (key.is_none) {
        // Draw until the kernel creates a fresh queue; a key that is taken is simply drawn again.
        do {
            mq->key = get_random_key();
            mq->id = msgget(mq->key, msgflg);
            err = errno;
        } while (mq->id == -1 && err == EEXIST);
    } else {
        mq->key = key.value;
        mq->id = msgget(mq->key, msgflg);
        err = errno;
    }
    if (mq->id == -1) {
        raise_mapped(kGetErrors, err);
        return -1;
    }
    return 0;
}

void MessageQueue_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* mq_str(PyObject* self) {
    const MessageQueue* mq = as_mq(self);
    return PyUnicode_FromFormat("Key=%ld, id=%d", static_cast<long>(mq->key), mq->id);
}

PyObject* mq_repr(PyObject* self) {
    return PyUnicode_FromFormat("varnel.MessageQueue(%ld)", static_cast<long>(as_mq(self)->key));
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* mq_remove(int id) {
    msqid_ds ds{};  // not read for IPC_RMID
    if (msgctl(id, IPC_RMID, &ds) == -1) {
        raise_mapped(kRemoveErrors, errno);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* MessageQueue_remove(PyObject* self, PyObject*) { return mq_remove(as_mq(self)->id); }

PyObject* MessageQueue_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static const char* const keywords[] = {"message", "block", "type", nullptr};
    ParserArgs parsed;
    BufferView view;
    const void* data;
    Py_ssize_t size;
    PyObject* block = nullptr;
    int type = 1;
    PyObject* slots[3];
    if (match_arguments(args, nargs, kwnames, keywords, slots) && slots[0] != nullptr &&
        PyBytes_CheckExact(slots[0]) && plain_int(slots[2], &type)) {
        // The usual call sends bytes: they cannot change and the caller keeps them alive for the
        // call, so the parser and a buffer view are not needed.
        data = PyBytes_AS_STRING(slots[0]);
        size = PyBytes_GET_SIZE(slots[0]);
        block = slots[1];
    } else {
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "s*|Oi",
                                         const_cast<char**>(keywords), view.ptr(), &block, &type))
            return nullptr;
        data = view.data();
        size = view.size();
    }

    const MessageQueue* mq = as_mq(self);
    if (type <= 0) {
        PyErr_SetString(PyExc_ValueError, "The type must be > 0");
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(size);
    if (length > mq->max_message_size) {
        PyErr_Format(PyExc_ValueError, "The message length exceeds queue's max_message_size (%lu)",
                     mq->max_message_size);
        return nullptr;
    }
    const int flags = wait_flag(block);
    if (flags < 0) return nullptr;

    MallocPtr<unsigned char> record = allocate_message(length);
    if (!record) return nullptr;
    const long mtype = type;
    std::memcpy(record.get(), &mtype, kTypeWord);
    if (length != 0) std::memcpy(record.get() + kTypeWord, data, length);

    // Everything the kernel call needs is a local from here on.
    const int id = mq->id;
    const void* buffer = record.get();
    int err = 0;
    const int rc = call_try_then_wait(
        [&](int extra) { return msgsnd(id, buffer, length, flags | extra); }, flags == 0, EAGAIN,
        &err);
    if (rc == -1) {
        raise_transfer_error(kSendErrors, err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* MessageQueue_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const char* const keywords[] = {"block", "type", nullptr};
    ParserArgs parsed;
    PyObject* block = nullptr;
    int type = 0;
    PyObject* slots[2];
    if (match_arguments(args, nargs, kwnames, keywords, slots) && plain_int(slots[1], &type)) {
        block = slots[0];
    } else if (!parsed.rebuild(args, nargs, kwnames) ||
               !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|Oi",
                                            const_cast<char**>(keywords), &block, &type)) {
        return nullptr;
    }
    const int flags = wait_flag(block);
    if (flags < 0) return nullptr;

    // Read after the truth test, which may run Python code: the allocation and the size given
    // to the kernel are one and the same number.
    const MessageQueue* mq = as_mq(self);
    const std::size_t size = mq->max_message_size;
    MallocPtr<unsigned char> record = allocate_message(size);
    if (!record) return nullptr;

    const int id = mq->id;
    const long wanted = type;
    void* buffer = record.get();
    int err = 0;
    const ssize_t received = call_try_then_wait(
        [&](int extra) { return msgrcv(id, buffer, size, wanted, flags | extra); }, flags == 0,
        ENOMSG, &err);
    if (received == -1) {
        raise_transfer_error(kReceiveErrors, err);
        return nullptr;
    }

    long mtype;
    std::memcpy(&mtype, record.get(), kTypeWord);
    Owned text = Owned::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(record.get() + kTypeWord), received));
    if (!text) return nullptr;
    Owned number = Owned::steal(PyLong_FromLong(mtype));
    if (!number) return nullptr;
    PyObject* result = PyTuple_New(2);
    if (result == nullptr) return nullptr;
    PyTuple_SET_ITEM(result, 0, text.release());
    PyTuple_SET_ITEM(result, 1, number.release());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Attributes

PyObject* mq_get_key(PyObject* self, void*) {
    return PyLong_FromLong(static_cast<long>(as_mq(self)->key));
}

PyObject* mq_get_last_send_time(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_LAST_SEND_TIME);
}
PyObject* mq_get_last_receive_time(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_LAST_RECEIVE_TIME);
}
PyObject* mq_get_last_change_time(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_LAST_CHANGE_TIME);
}
PyObject* mq_get_current_messages(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_CURRENT_MESSAGES);
}
PyObject* mq_get_last_send_pid(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_LAST_SEND_PID);
}
PyObject* mq_get_last_receive_pid(PyObject* self, void*) {
    return mq_get(self, FIELD_MQ_LAST_RECEIVE_PID);
}
PyObject* mq_get_max_size(PyObject* self, void*) { return mq_get(self, FIELD_MQ_MAX_SIZE); }
int mq_set_max_size(PyObject* self, PyObject* value, void*) {
    return mq_set(self, value, FIELD_MQ_MAX_SIZE, "max_size");
}
PyObject* mq_get_mode(PyObject* self, void*) { return mq_get(self, FIELD_MODE); }
int mq_set_mode(PyObject* self, PyObject* value, void*) {
    return mq_set(self, value, FIELD_MODE, "mode");
}
PyObject* mq_get_uid(PyObject* self, void*) { return mq_get(self, FIELD_UID); }
int mq_set_uid(PyObject* self, PyObject* value, void*) {
    return mq_set(self, value, FIELD_UID, "uid");
}
PyObject* mq_get_gid(PyObject* self, void*) { return mq_get(self, FIELD_GID); }
int mq_set_gid(PyObject* self, PyObject* value, void*) {
    return mq_set(self, value, FIELD_GID, "gid");
}
PyObject* mq_get_c_uid(PyObject* self, void*) { return mq_get(self, FIELD_CUID); }
PyObject* mq_get_c_gid(PyObject* self, void*) { return mq_get(self, FIELD_CGID); }
