// The varnel module: its definition and initialisation, the module functions, and the three type
// objects with their method, member and accessor tables.
#include "common.hpp"

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <limits>

#ifndef VARNEL_VERSION
#error "the build passes VARNEL_VERSION, read from pyproject.toml"
#endif

#if PY_VERSION_HEX >= 0x030C0000
#define VARNEL_T_INT Py_T_INT
#define VARNEL_READONLY Py_READONLY
#else
#include <structmember.h>
#define VARNEL_T_INT T_INT
#define VARNEL_READONLY READONLY
#endif

// The tables and type objects name only the slots they fill; the rest are meant to be zero, yet
// GCC 12 warns about each one left out of a designated initializer.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// PyMethodDef stores every function as a PyCFunction; keyword-taking ones go through this.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---------------------------------------------------------------------------------------------
// Module functions

PyObject* varnel_attach(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"id", "address", "flags", nullptr};
    int id;
    PyObject* address_object = nullptr;
    int flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|Oi", const_cast<char**>(keywords), &id,
                                     &address_object, &flags))
        return nullptr;
    void* address;
    if (!shm_convert_address(address_object, &address)) return nullptr;

    // A fresh record, as the allocation slot leaves it; the initialiser does not run.
    Owned shm = Owned::steal(SharedMemory_new(&SharedMemoryType, nullptr, nullptr));
    if (!shm) return nullptr;
    as_shm(shm.get())->id = id;
    Owned result = Owned::steal(shm_attach(as_shm(shm.get()), address, flags));
    if (!result) return nullptr;
    return shm.release();
}

PyObject* varnel_ftok(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"path", "id", "silence_warning", nullptr};
    const char* path;
    int id;
    int silence_warning = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "si|i", const_cast<char**>(keywords), &path, &id,
                                     &silence_warning))
        return nullptr;
    if (!silence_warning &&
        PyErr_WarnEx(PyExc_Warning, "Use of ftok() is not recommended; see varnel documentation",
                     1) < 0)
        return nullptr;
    // -1 is also a key that ftok can compute; only errno tells a failure from it.
    errno = 0;
    key_t key = ftok(path, id);
    if (key == -1 && errno != 0) return PyErr_SetFromErrno(PyExc_OSError);
    return PyLong_FromLong(key);
}

PyObject* varnel_remove_semaphore(PyObject*, PyObject* args) {
    int id;
    if (!PyArg_ParseTuple(args, "i", &id)) return nullptr;
    return sem_remove(id);
}

PyObject* varnel_remove_shared_memory(PyObject*, PyObject* args) {
    int id;
    if (!PyArg_ParseTuple(args, "i", &id)) return nullptr;
    return shm_remove(id);
}

PyObject* varnel_remove_message_queue(PyObject*, PyObject* args) {
    int id;
    if (!PyArg_ParseTuple(args, "i", &id)) return nullptr;
    return mq_remove(id);
}

PyMethodDef module_methods[] = {
    {"attach", as_method(varnel_attach), METH_VARARGS | METH_KEYWORDS,
     "Attaches the memory identified by the id and returns a new SharedMemory object."},
    {"ftok", as_method(varnel_ftok), METH_VARARGS | METH_KEYWORDS,
     "Calls ftok(). Not recommended; see varnel documentation."},
    {"remove_semaphore", varnel_remove_semaphore, METH_VARARGS,
     "Remove (delete) the semaphore identified by id"},
    {"remove_shared_memory", varnel_remove_shared_memory, METH_VARARGS,
     "Remove shared memory identified by id"},
    {"remove_message_queue", varnel_remove_message_queue, METH_VARARGS,
     "Remove the message queue identified by id"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Semaphore tables

PyMethodDef Semaphore_methods[] = {
    {"__enter__", Semaphore_enter, METH_NOARGS, nullptr},
    {"__exit__", Semaphore_exit, METH_VARARGS, nullptr},
    {"P", as_method(Semaphore_P), METH_VARARGS | METH_KEYWORDS,
     "Acquire (decrement) the semaphore, waiting if necessary"},
    {"acquire", as_method(Semaphore_acquire), METH_VARARGS | METH_KEYWORDS,
     "Acquire (decrement) the semaphore, waiting if necessary"},
    {"V", as_method(Semaphore_V), METH_VARARGS | METH_KEYWORDS,
     "Release (increment) the semaphore"},
    {"release", as_method(Semaphore_release), METH_VARARGS | METH_KEYWORDS,
     "Release (increment) the semaphore"},
    {"Z", as_method(Semaphore_Z), METH_VARARGS | METH_KEYWORDS,
     "Waits until zee zemaphore is zero"},
    {"remove", Semaphore_remove, METH_NOARGS, "Removes (deletes) the semaphore from the system"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef Semaphore_members[] = {
    {"id", VARNEL_T_INT, offsetof(Semaphore, id), VARNEL_READONLY,
     "The id assigned by the system"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef Semaphore_gets_and_sets[] = {
    {"key", sem_get_key, nullptr, "The key passed to the constructor", nullptr},
    {"value", sem_get_value, sem_set_value, "The semaphore's current value", nullptr},
    {"undo", sem_get_undo, sem_set_undo,
     "When True, acquire/release operations will be undone when the process exits. "
     "Non-portable.",
     nullptr},
    {"block", sem_get_block, sem_set_block,
     "When True (the default), calls to acquire/release/P/V/Z will wait (block) if the "
     "semaphore is busy",
     nullptr},
    {"mode", sem_get_mode, sem_set_mode, "Permissions", nullptr},
    {"uid", sem_get_uid, sem_set_uid, "The semaphore's UID", nullptr},
    {"gid", sem_get_gid, sem_set_gid, "The semaphore's GID", nullptr},
    {"cuid", sem_get_c_uid, nullptr, "The semaphore creator's UID. Read only.", nullptr},
    {"cgid", sem_get_c_gid, nullptr, "The semaphore creator's GID. Read only.", nullptr},
    {"last_pid", sem_get_last_pid, nullptr,
     "The id of the last process to call acquire()/release()/Z() on this semaphore. Read only.",
     nullptr},
    {"waiting_for_nonzero", sem_get_waiting_for_nonzero, nullptr,
     "The number of processes waiting for the semaphore to become non-zero. Read only.",
     nullptr},
    {"waiting_for_zero", sem_get_waiting_for_zero, nullptr,
     "The number of processes waiting for the semaphore to become zero. Read only.", nullptr},
    {"o_time", sem_get_o_time, nullptr,
     "The last time semop (acquire/release/P/V/Z) was called on this semaphore. Initialized "
     "to zero. Read only.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// SharedMemory tables

PyMethodDef SharedMemory_methods[] = {
    {"read", as_method(SharedMemory_read), METH_FASTCALL | METH_KEYWORDS,
     "Read n bytes from the shared memory at the given offset into a Python string"},
    {"write", as_method(SharedMemory_write), METH_FASTCALL | METH_KEYWORDS,
     "Write the string to the shared memory at the offset given"},
    {"remove", SharedMemory_remove, METH_NOARGS,
     "Removes (deletes) the shared memory from the system"},
    {"attach", as_method(SharedMemory_attach), METH_VARARGS | METH_KEYWORDS,
     "Attaches the shared memory"},
    {"detach", SharedMemory_detach, METH_NOARGS, "Detaches the shared memory"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef SharedMemory_members[] = {
    {"id", VARNEL_T_INT, offsetof(SharedMemory, id), VARNEL_READONLY,
     "The id assigned by the system"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef SharedMemory_gets_and_sets[] = {
    {"key", shm_get_key, nullptr, "The key passed to the constructor. Read only.", nullptr},
    {"size", shm_get_size, nullptr, "The size of the segment in bytes. Read only.", nullptr},
    {"address", shm_get_address, nullptr, "The memory address of the segment. Read only.",
     nullptr},
    {"attached", shm_get_attached, nullptr, "True if the segment is attached. Read only.",
     nullptr},
    {"last_attach_time", shm_get_last_attach_time, nullptr,
     "The most recent time this segment was attached. Read only.", nullptr},
    {"last_detach_time", shm_get_last_detach_time, nullptr,
     "The most recent time this segment was detached. Read only.", nullptr},
    {"last_change_time", shm_get_last_change_time, nullptr,
     "The time of the most recent change to this segment's uid, gid, mode, or the time the "
     "segment was removed. Read only.",
     nullptr},
    {"creator_pid", shm_get_creator_pid, nullptr, "The process id of the creator. Read only.",
     nullptr},
    {"last_pid", shm_get_last_pid, nullptr,
     "The id of the process that performed the most recent attach or detach. Read only.",
     nullptr},
    {"number_attached", shm_get_number_attached, nullptr,
     "The current number of attached processes. Read only.", nullptr},
    {"uid", shm_get_uid, shm_set_uid, "The segment's UID.", nullptr},
    {"gid", shm_get_gid, shm_set_gid, "The segment's GID.", nullptr},
    {"cuid", shm_get_cuid, nullptr, "The UID of the segment's creator. Read only.", nullptr},
    {"cgid", shm_get_cgid, nullptr, "The GID of the segment's creator. Read only.", nullptr},
    {"mode", shm_get_mode, shm_set_mode, "Permissions.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyBufferProcs SharedMemory_as_buffer = {
    .bf_getbuffer = shm_get_buffer,
    .bf_releasebuffer = shm_release_buffer,
};

// ---------------------------------------------------------------------------------------------
// MessageQueue tables

PyMethodDef MessageQueue_methods[] = {
    {"send", as_method(MessageQueue_send), METH_FASTCALL | METH_KEYWORDS,
     "Place a message on the queue"},
    {"receive", as_method(MessageQueue_receive), METH_FASTCALL | METH_KEYWORDS,
     "Receive a message from the queue"},
    {"remove", MessageQueue_remove, METH_NOARGS, "Removes (deletes) the queue from the system"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef MessageQueue_members[] = {
    {"id", VARNEL_T_INT, offsetof(MessageQueue, id), VARNEL_READONLY, "Message queue id"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef MessageQueue_gets_and_sets[] = {
    {"key", mq_get_key, nullptr, "The key passed to the constructor.", nullptr},
    {"last_send_time", mq_get_last_send_time, nullptr,
     "A Unix timestamp representing the last time a message was sent.", nullptr},
    {"last_receive_time", mq_get_last_receive_time, nullptr,
     "A Unix timestamp representing the last time a message was received.", nullptr},
    {"last_change_time", mq_get_last_change_time, nullptr,
     "A Unix timestamp representing the last time the queue was changed.", nullptr},
    {"current_messages", mq_get_current_messages, nullptr,
     "The number of messages currently in the queue", nullptr},
    {"last_send_pid", mq_get_last_send_pid, nullptr,
     "The id of the last process which sent via the queue", nullptr},
    {"last_receive_pid", mq_get_last_receive_pid, nullptr,
     "The id of the last process which received from the queue", nullptr},
    {"max_size", mq_get_max_size, mq_set_max_size,
     "The maximum size of the queue (in bytes). Read-write if you have sufficient privileges.",
     nullptr},
    {"mode", mq_get_mode, mq_set_mode, "Permissions", nullptr},
    {"uid", mq_get_uid, mq_set_uid, "The queue's UID.", nullptr},
    {"gid", mq_get_gid, mq_set_gid, "The queue's GID.", nullptr},
    {"cuid", mq_get_c_uid, nullptr, "The UID of the queue's creator. Read only.", nullptr},
    {"cgid", mq_get_c_gid, nullptr, "The GID of the queue's creator. Read only.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Module definition

PyModuleDef this_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnel",
    .m_doc = "VARNEL module",
    .m_size = -1,
    .m_methods = module_methods,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Type objects

PyTypeObject SemaphoreType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "varnel.Semaphore",
    .tp_basicsize = sizeof(Semaphore),
    .tp_itemsize = 0,
    .tp_dealloc = Semaphore_dealloc,
    .tp_repr = sem_repr,
    .tp_str = sem_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "System V semaphore object",
    .tp_methods = Semaphore_methods,
    .tp_members = Semaphore_members,
    .tp_getset = Semaphore_gets_and_sets,
    .tp_init = Semaphore_init,
    .tp_new = Semaphore_new,
};

PyTypeObject SharedMemoryType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "varnel.SharedMemory",
    .tp_basicsize = sizeof(SharedMemory),
    .tp_itemsize = 0,
    .tp_dealloc = SharedMemory_dealloc,
    .tp_repr = shm_repr,
    .tp_str = shm_str,
    .tp_as_buffer = &SharedMemory_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "System V shared memory object",
    .tp_methods = SharedMemory_methods,
    .tp_members = SharedMemory_members,
    .tp_getset = SharedMemory_gets_and_sets,
    .tp_init = SharedMemory_init,
    .tp_new = SharedMemory_new,
};

PyTypeObject MessageQueueType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "varnel.MessageQueue",
    .tp_basicsize = sizeof(MessageQueue),
    .tp_itemsize = 0,
    .tp_dealloc = MessageQueue_dealloc,
    .tp_repr = mq_repr,
    .tp_str = mq_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "System V message queue object",
    .tp_methods = MessageQueue_methods,
    .tp_members = MessageQueue_members,
    .tp_getset = MessageQueue_gets_and_sets,
    .tp_init = MessageQueue_init,
    .tp_new = MessageQueue_new,
};

// ---------------------------------------------------------------------------------------------
// Initialisation

namespace {

struct ExceptionClass {
    const char* dotted_name;
    PyObject** global;
};

// Error first: the other five derive from it.
constexpr ExceptionClass exception_classes[] = {
    {"varnel.Error", &pBaseException},
    {"varnel.InternalError", &pInternalException},
    {"varnel.PermissionsError", &pPermissionsException},
    {"varnel.ExistentialError", &pExistentialException},
    {"varnel.BusyError", &pBusyException},
    {"varnel.NotAttachedError", &pNotAttachedException},
};

struct IntConstant {
    const char* name;
    long value;
};

constexpr IntConstant int_constants[] = {
    {"KEY_MIN", std::numeric_limits<key_t>::min()},
    {"KEY_MAX", std::numeric_limits<key_t>::max()},
    // The kernel's SEMVMX; glibc does not define it.
    {"SEMAPHORE_VALUE_MAX", 32767},
    {"IPC_CREAT", IPC_CREAT},
    {"IPC_EXCL", IPC_EXCL},
    {"IPC_CREX", IPC_CREAT | IPC_EXCL},
    {"IPC_PRIVATE", IPC_PRIVATE},
    {"SHM_RND", SHM_RND},
    {"SHM_RDONLY", SHM_RDONLY},
    {"SHM_REMAP", SHM_REMAP},
};

#ifdef VARNEL_HAVE_SEMTIMEDOP
constexpr bool timeout_supported = true;
#else
constexpr bool timeout_supported = false;
#endif

int add_attributes(PyObject* module) {
    if (PyModule_AddObjectRef(module, "SEMAPHORE_TIMEOUT_SUPPORTED",
                              timeout_supported ? Py_True : Py_False) < 0 ||
        PyModule_AddStringConstant(module, "VERSION", VARNEL_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__version__", VARNEL_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__copyright__",
                                   "Copyright (c) 2026 The varnel developers") < 0 ||
        PyModule_AddStringConstant(module, "__author__", "The varnel developers") < 0 ||
        PyModule_AddIntConstant(module, "PAGE_SIZE", varnel_page_size) < 0)
        return -1;
    for (const auto& constant : int_constants)
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Semaphore", reinterpret_cast<PyObject*>(&SemaphoreType)) <
            0 ||
        PyModule_AddObjectRef(module, "SharedMemory",
                              reinterpret_cast<PyObject*>(&SharedMemoryType)) < 0 ||
        PyModule_AddObjectRef(module, "MessageQueue",
                              reinterpret_cast<PyObject*>(&MessageQueueType)) < 0)
        return -1;
    return 0;
}

int add_exceptions(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr) return -1;
    for (const auto& cls : exception_classes) {
        PyObject* base = (cls.global == &pBaseException) ? nullptr : pBaseException;
        PyObject* created = PyErr_NewException(cls.dotted_name, base, nullptr);
        if (created == nullptr) return -1;
        *cls.global = created;
        const char* short_name = cls.dotted_name + sizeof("varnel.") - 1;
        if (PyDict_SetItemString(dict, short_name, created) < 0) return -1;
    }
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_varnel() {
    srand(static_cast<unsigned int>(time(nullptr)));
    long page_size = sysconf(_SC_PAGESIZE);
    if (page_size > 0) varnel_page_size = page_size;

    Owned module = Owned::steal(PyModule_Create(&this_module));
    if (!module) return nullptr;
    for (PyTypeObject* type : {&SemaphoreType, &SharedMemoryType, &MessageQueueType})
        if (PyType_Ready(type) < 0) return nullptr;
    if (add_attributes(module.get()) < 0) return nullptr;
    if (add_exceptions(module.get()) < 0) return nullptr;
    return module.release();
}
