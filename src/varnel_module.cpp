// The varnel module: its definition and its exec slot, which makes the types and exception classes
// of one interpreter's module, the module functions and the constants.
#include "ipc_object.hpp"

#include "async_wait.hpp"

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <limits>

#ifndef VARNEL_VERSION
#error "the build passes VARNEL_VERSION, read from pyproject.toml"
#endif

namespace {

// Importing the module calls PyInit__varnel, which hands over the module definition; the
// interpreter then runs varnel_exec on a fresh module object. That walks the tables of constants,
// types, records and exceptions, storing each class in the module's ModuleState through the
// pointer to member in its table row. The module functions fetch the classes from there with
// state(), so two module objects do not share them. The collector and teardown callbacks walk the
// same class tables, so a class is released by the row that made it. Error has to be made before
// the other exceptions, which take it from the state as their base.
ModuleState* state(PyObject* module) { return module_state(module); }

// ---------------------------------------------------------------------------------------------
// Module functions

PyObject* varnel_attach(PyObject* module, PyObject* args, PyObject* kwds) {
    // The parser pairs these names with the format units by position, so the list and the format
    // have to change together. Only id stands before the bar and is required. The null pointer
    // ends the list.
    static const char* keywords[] = {"id", "address", "flags", nullptr};
    int id;
    // Stays null when the caller gives no address, because the parser leaves the variable of a
    // missing optional argument alone. shm_convert_address therefore gets either that null or the
    // caller's object, which may be None.
    PyObject* address_object = nullptr;
    int flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|Oi", const_cast<char**>(keywords), &id,
                                     &address_object, &flags))
        return nullptr;
    void* address;
    if (!shm_convert_address(address_object, &address)) return nullptr;
    // The type comes from this module's state and not from a static, so the new object belongs to
    // the module whose attach() was called.
    return shm_attach_new(state(module)->shared_memory_type, id, address, flags);
}

// Converts the path, issues the warning and only then calls ftok(), so where warnings are made
// errors the file is not examined at all.
PyObject* varnel_ftok(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"path", "id", "silence_warning", nullptr};
    // A str, bytes or os.PathLike path, encoded as the file system encoding says, as open()
    // takes it; the converter refuses embedded null bytes.
    PyObject* encoded = nullptr;
    int id;
    int silence_warning = 0;
    // O& consumes two arguments, the converter and the address it fills, and encoded receives a
    // new reference. If a later argument fails to parse, the parser calls PyUnicode_FSConverter
    // again to release it, so this early return has nothing to drop.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&i|i", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &encoded, &id, &silence_warning))
        return nullptr;
    // Owns the bytes object for the rest of the function. path points into that object's buffer,
    // so held has to outlive the call of ftok().
    Owned held = Owned::steal(encoded);
    const char* path = PyBytes_AS_STRING(encoded);
    // PyErr_WarnEx returns -1 when a warning filter turns the warning into an exception, which is
    // then already set. Stack level 1 attributes the warning to the Python line that called
    // ftok(), since a C function has no frame of its own.
    if (!silence_warning &&
        PyErr_WarnEx(PyExc_Warning, "Use of ftok() is not recommended; see varnel documentation",
                     1) < 0)
        return nullptr;
    // -1 is also a key that ftok can compute; only errno tells a failure from it.
    errno = 0;
    key_t key = ftok(path, id);
    if (key == -1 && errno != 0) return PyErr_SetFromErrno(PyExc_OSError);
    // Keys can be negative: glibc's ftok puts the low 8 bits of id into the top byte, so an id of
    // 200 sets the sign bit of a 32-bit key_t.
    return PyLong_FromLong(key);
}

// remove_semaphore, remove_shared_memory and remove_message_queue: the remove step of the kind,
// with the errors of the kind's type.
template <class Kind>
PyObject* varnel_remove(PyObject* module, PyObject* args) {
    int id;
    // A number that does not fit a C int raises OverflowError here, before the kernel is asked.
    if (!PyArg_ParseTuple(args, "i", &id)) return nullptr;
    // Kind::type_slot is a pointer to member that names the kind's field in ModuleState, and ->*
    // reads that field from this module's state. That lets one body serve three functions without
    // a switch.
    return ipc_remove_id<Kind>(state(module)->*Kind::type_slot, id);
}

// What _rebuild makes: each type of the module, a SemaphoreSet before a Semaphore (a subclass of
// the set is no Semaphore, but the order keeps the look-up plain), and the unit's restore.
struct RebuildEntry {
    // Names a field of the state, not a type: the table is one constant for the whole process,
    // while the types exist once per module object.
    PyTypeObject* ModuleState::*type;
    // Gets the new object and the tuple of fields. A negative result has to come with an exception
    // set, because varnel_rebuild then returns null without setting one.
    int (*restore)(PyObject*, PyObject*);
};

// A new type whose __reduce__ names _rebuild needs a row here; without one, unpickling its objects
// ends in the "cannot make" TypeError below.
constexpr RebuildEntry rebuilds[] = {
    {&ModuleState::semaphore_set_type, semset_restore},
    {&ModuleState::semaphore_type, sem_restore},
    {&ModuleState::shared_memory_type, shm_restore},
    {&ModuleState::message_queue_type, mq_restore},
};

// _rebuild(cls, *fields): the other half of each type's __reduce__, one for every type. It makes
// the object through the class's own allocation, as unpickling does, then the unit of the class
// fills it in and checks that the kernel object is still there. An object that is already
// initialised (a __new__ that hands out a live instance) is refused: its state belongs to it.
PyObject* varnel_rebuild(PyObject* module, PyObject* args) {
    // The size is tested first because PyTuple_GET_ITEM does no bounds check, and the cast below
    // relies on PyType_Check.
    if (PyTuple_GET_SIZE(args) < 1 || !PyType_Check(PyTuple_GET_ITEM(args, 0))) {
        PyErr_SetString(PyExc_TypeError, "_rebuild() needs a class as its first argument");
        return nullptr;
    }
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 0));
    ModuleState* st = state(module);
    const RebuildEntry* entry = nullptr;
    for (const auto& candidate : rebuilds) {
        // True for the type itself and for its subclasses. A Python class derived from
        // MessageQueue alone fails the first three rows and matches the fourth, so mq_restore
        // fills its objects.
        if (PyType_IsSubtype(cls, st->*candidate.type)) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        PyErr_Format(PyExc_TypeError, "_rebuild() cannot make a '%s' object", cls->tp_name);
        return nullptr;
    }
    // The module's own type for the kind, which may be a base of cls. The check after tp_new tests
    // against this type and not against cls, so a __new__ may return another subclass of the same
    // kind.
    PyTypeObject* base = st->*entry->type;
    // A class that forbids instantiation has a null tp_new, and the call below would jump through
    // it.
    if (cls->tp_new == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", cls->tp_name);
        return nullptr;
    }
    // The slice drops the class: for _rebuild(cls, a, b) the restore function gets (a, b). The
    // number of fields is not looked at here, so that is left to restore.
    Owned fields = Owned::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
    if (!fields) return nullptr;
    Owned empty = Owned::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    // Calls tp_new directly with no arguments, so __init__ does not run and restore does the
    // filling instead. A subclass whose __new__ insists on arguments fails here with its own
    // exception.
    Owned self = Owned::steal(cls->tp_new(cls, empty.get(), nullptr));
    if (!self) return nullptr;
    // A __new__ of a subclass may return anything; only the record of the kind can be filled.
    if (!PyObject_TypeCheck(self.get(), base)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__ did not return a %s object", cls->tp_name,
                     base->tp_name);
        return nullptr;
    }
    // This comes after the type check, so ipc_initialised is asked only about an object that has
    // the kind's record.
    if (ipc_initialised(self.get())) {
        PyErr_Format(PyExc_TypeError, "%s.__new__ returned an object that is already initialised",
                     cls->tp_name);
        return nullptr;
    }
    if (entry->restore(self.get(), fields.get()) < 0) return nullptr;
    // Gives up ownership, so the reference passes to the caller instead of being dropped when self
    // goes out of scope.
    return self.release();
}

// Functions that take keywords have three parameters where the table's field type has two, so they
// go in through as_method, and METH_KEYWORDS makes the interpreter pass the third. The docstring
// text before the line of two dashes becomes __text_signature__, which inspect reads, so it has to
// agree with the parser's format. The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"attach", as_method(varnel_attach), METH_VARARGS | METH_KEYWORDS,
     "attach($module, /, id, address=None, flags=0)\n--\n\n"
     "Attaches the memory identified by the id and returns a new SharedMemory object.\n"
     "\n"
     "Parameters:\n"
     "    id\n"
     "        The id of the segment (SharedMemory.id, or one from list_shared_memory()).\n"
     "    address\n"
     "        None (the default) lets the kernel choose; otherwise the address, as an int,\n"
     "        where the segment is to be mapped.\n"
     "    flags\n"
     "        0, or SHM_RDONLY, SHM_RND and SHM_REMAP in any combination, as for\n"
     "        SharedMemory.attach().\n"
     "\n"
     "Returns:\n"
     "    A new SharedMemory object, attached.\n"
     "\n"
     "Raises:\n"
     "    ValueError\n"
     "        The kernel refuses the id, the address or the flags: among others, when no\n"
     "        segment has the id.\n"
     "    PermissionsError\n"
     "        This process may not attach the segment as asked.\n"
     "    BufferError\n"
     "        SHM_REMAP would replace pages that a live buffer shows, or that another object\n"
     "        has attached.\n"
     "    TypeError\n"
     "        The address is neither None nor an int.\n"
     "    MemoryError\n"
     "        The kernel has not enough memory for the mapping.\n"
     "\n"
     "Example:\n"
     "    >>> mem = varnel.SharedMemory(None, varnel.IPC_CREX)\n"
     "    >>> other = varnel.attach(mem.id)\n"
     "    >>> other.size == mem.size, other.detach(), mem.remove(), mem.detach()\n"
     "    (True, None, None, None)\n"},
    {"ftok", as_method(varnel_ftok), METH_VARARGS | METH_KEYWORDS,
     "ftok($module, /, path, id, silence_warning=0)\n--\n\n"
     "Calls ftok(). Not recommended; see varnel documentation.\n"
     "\n"
     "Makes a key out of an existing file's inode and device and the low 8 bits of id. Two\n"
     "files may give one key, and a file that is replaced gives another: a key chosen by the\n"
     "program, or None, is safer.\n"
     "\n"
     "Parameters:\n"
     "    path\n"
     "        The path of an existing file: a str, bytes or os.PathLike object.\n"
     "    id\n"
     "        The project number; only its low 8 bits are used.\n"
     "    silence_warning\n"
     "        When true, no warning is issued.\n"
     "\n"
     "Returns:\n"
     "    The key, an int between KEY_MIN and KEY_MAX.\n"
     "\n"
     "Raises:\n"
     "    OSError\n"
     "        The file cannot be found or examined (FileNotFoundError, PermissionError).\n"
     "    ValueError\n"
     "        The path holds a null byte.\n"
     "    TypeError\n"
     "        The path is not a str, bytes or os.PathLike object.\n"
     "    Warning\n"
     "        Issued, not raised, unless silence_warning is true; raised only where warnings\n"
     "        are made errors.\n"
     "\n"
     "Example:\n"
     "    >>> key = varnel.ftok(\".\", 1, silence_warning=1)\n"
     "    >>> varnel.KEY_MIN <= key <= varnel.KEY_MAX\n"
     "    True\n"},
    {"remove_semaphore", varnel_remove<SemTraits>, METH_VARARGS,
     "remove_semaphore($module, id, /)\n--\n\n"
     "Remove (delete) the semaphore identified by id\n"
     "\n"
     "Parameters:\n"
     "    id\n"
     "        The id of the semaphore set, as its object's id attribute or a listing gives it.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        No semaphore set has the id, or it has been removed already.\n"
     "    PermissionError\n"
     "        The built-in OSError subclass: this process is neither the owner nor the creator\n"
     "        of the semaphore set, nor privileged.\n"
     "\n"
     "Example:\n"
     "    >>> sem = varnel.Semaphore(None, varnel.IPC_CREX)\n"
     "    >>> varnel.remove_semaphore(sem.id)\n"},
    {"remove_shared_memory", varnel_remove<ShmTraits>,
     METH_VARARGS,
     "remove_shared_memory($module, id, /)\n--\n\n"
     "Remove shared memory identified by id\n"
     "\n"
     "Parameters:\n"
     "    id\n"
     "        The id of the segment, as its object's id attribute or a listing gives it.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        No segment has the id, or it has been removed already.\n"
     "    PermissionsError\n"
     "        This process is neither the owner nor the creator of the segment, nor privileged.\n"
     "\n"
     "Example:\n"
     "    >>> mem = varnel.SharedMemory(None, varnel.IPC_CREX)\n"
     "    >>> varnel.remove_shared_memory(mem.id)\n"
     "    >>> mem.detach()\n"},
    {"remove_message_queue", varnel_remove<MsgTraits>,
     METH_VARARGS,
     "remove_message_queue($module, id, /)\n--\n\n"
     "Remove the message queue identified by id\n"
     "\n"
     "Parameters:\n"
     "    id\n"
     "        The id of the message queue, as its object's id attribute or a listing gives it.\n"
     "\n"
     "Returns:\n"
     "    None.\n"
     "\n"
     "Raises:\n"
     "    ExistentialError\n"
     "        No message queue has the id, or it has been removed already.\n"
     "    PermissionsError\n"
     "        This process is neither the owner nor the creator of the message queue, nor\n"
     "        privileged.\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> varnel.remove_message_queue(mq.id)\n"},
    {"_rebuild", varnel_rebuild, METH_VARARGS, "_rebuild($module, cls, /, *fields)\n--\n\n"},
    {"list_semaphores", list_semaphores, METH_NOARGS,
     "list_semaphores($module, /)\n--\n\n"
     "Every semaphore set in this IPC namespace, whoever owns it, as SemaphoreInfo records "
     "ordered by id.\n"
     "\n"
     "Returns:\n"
     "    A list of SemaphoreInfo records (key, id, mode, uid, gid, cuid, cgid, count, o_time,\n"
     "    last_change_time), also of sets this process may not read.\n"
     "\n"
     "Raises:\n"
     "    OSError\n"
     "        The kernel's list cannot be read.\n"
     "    InternalError\n"
     "        A line of /proc/sysvipc cannot be read (only where the kernel lacks the commands\n"
     "        that list every object).\n"
     "\n"
     "Example:\n"
     "    >>> sems = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=2)\n"
     "    >>> [info.count for info in varnel.list_semaphores() if info.id == sems.id]\n"
     "    [2]\n"
     "    >>> sems.remove()\n"},
    {"list_shared_memory", list_shared_memory, METH_NOARGS,
     "list_shared_memory($module, /)\n--\n\n"
     "Every shared memory segment in this IPC namespace, whoever owns it, as "
     "SharedMemoryInfo records ordered by id.\n"
     "\n"
     "Returns:\n"
     "    A list of SharedMemoryInfo records (key, id, mode, uid, gid, cuid, cgid, size,\n"
     "    number_attached, creator_pid, last_pid, the three times, marked_for_removal), also of\n"
     "    segments this process may not read.\n"
     "\n"
     "Raises:\n"
     "    OSError\n"
     "        The kernel's list cannot be read.\n"
     "    InternalError\n"
     "        A line of /proc/sysvipc cannot be read (only where the kernel lacks the commands\n"
     "        that list every object).\n"
     "\n"
     "Example:\n"
     "    >>> mem = varnel.SharedMemory(None, varnel.IPC_CREX, size=100)\n"
     "    >>> [info.size for info in varnel.list_shared_memory() if info.id == mem.id]\n"
     "    [100]\n"
     "    >>> mem.remove(); mem.detach()\n"},
    {"list_message_queues", list_message_queues, METH_NOARGS,
     "list_message_queues($module, /)\n--\n\n"
     "Every message queue in this IPC namespace, whoever owns it, as MessageQueueInfo "
     "records ordered by id.\n"
     "\n"
     "Returns:\n"
     "    A list of MessageQueueInfo records (key, id, mode, uid, gid, cuid, cgid,\n"
     "    current_messages, current_bytes, max_size, the two pids, the three times), also of\n"
     "    queues this process may not read.\n"
     "\n"
     "Raises:\n"
     "    OSError\n"
     "        The kernel's list cannot be read.\n"
     "    InternalError\n"
     "        A line of /proc/sysvipc cannot be read (only where the kernel lacks the commands\n"
     "        that list every object).\n"
     "\n"
     "Example:\n"
     "    >>> mq = varnel.MessageQueue(None, varnel.IPC_CREX)\n"
     "    >>> mq.send(b\"abc\")\n"
     "    >>> [info.current_bytes for info in varnel.list_message_queues() if info.id == mq.id]\n"
     "    [3]\n"
     "    >>> mq.remove()\n"},
    {"ipc_limits", ipc_limits, METH_NOARGS,
     "ipc_limits($module, /)\n--\n\n"
     "The kernel's System V IPC limits in this IPC namespace, as an IpcLimits record.\n"
     "\n"
     "The limits are read afresh on every call.\n"
     "\n"
     "Returns:\n"
     "    An IpcLimits record: max_semaphore_sets, max_semaphores_per_set, max_semaphores,\n"
     "    max_operations_per_call, max_semaphore_value, max_segments, max_segment_size,\n"
     "    min_segment_size, max_shared_memory_pages, max_queues, max_message_size,\n"
     "    max_queue_bytes.\n"
     "\n"
     "Raises:\n"
     "    OSError\n"
     "        The kernel refuses to tell.\n"
     "\n"
     "Example:\n"
     "    >>> varnel.ipc_limits().max_semaphore_value == varnel.SEMAPHORE_VALUE_MAX\n"
     "    True\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Initialisation

struct TypeEntry {
    // The attribute under which the module offers the type; the type's own name comes from its
    // spec.
    const char* name;
    PyType_Spec* shape;
    // The state field that takes over the reference returned when the type is made.
    PyTypeObject* ModuleState::*slot;
};

const TypeEntry types[] = {
    {"Semaphore", &semaphore_spec, &ModuleState::semaphore_type},
    {"SharedMemory", &shared_memory_spec, &ModuleState::shared_memory_type},
    {"MessageQueue", &message_queue_spec, &ModuleState::message_queue_type},
    {"SemaphoreSet", &semaphore_set_spec, &ModuleState::semaphore_set_type},
    // The awaitable forms' call object and the loop glue's hub.
    {"_AsyncCall", &async_call_spec, &ModuleState::async_call_type},
    {"_WaitHub", &wait_hub_spec, &ModuleState::wait_hub_type},
};

// The record types: struct sequences, which the interpreter makes as heap types.
struct RecordEntry {
    const char* name;
    PyStructSequence_Desc* desc;
    PyTypeObject* ModuleState::*slot;
};

const RecordEntry records[] = {
    {"SemaphoreInfo", &semaphore_info_desc, &ModuleState::semaphore_info_type},
    {"SharedMemoryInfo", &shared_memory_info_desc, &ModuleState::shared_memory_info_type},
    {"MessageQueueInfo", &message_queue_info_desc, &ModuleState::message_queue_info_type},
    {"IpcLimits", &ipc_limits_desc, &ModuleState::ipc_limits_type},
};

struct ExceptionEntry {
    // PyErr_NewExceptionWithDoc needs a dotted name and takes the part before the last dot as the
    // class's __module__. add_exceptions cuts the prefix off again for the attribute name.
    const char* dotted_name;
    // A PyObject* where the other tables have PyTypeObject*, because the C API's error functions
    // take an exception class as a plain object. for_each_reference has to cope with both pointer
    // types.
    PyObject* ModuleState::*slot;
    const char* doc;
};

// Error first: the other five derive from it.
constexpr ExceptionEntry exceptions[] = {
    {"varnel.Error", &ModuleState::error,
     "Base class of varnel's errors; raised itself when a signal interrupts a wait."},
    {"varnel.InternalError", &ModuleState::internal_error,
     "Raised on a fault inside varnel itself."},
    {"varnel.PermissionsError", &ModuleState::permissions_error,
     "Raised when the kernel refuses an operation for lack of permission."},
    {"varnel.ExistentialError", &ModuleState::existential_error,
     "Raised when an object does not exist, no longer exists, or already exists."},
    {"varnel.BusyError", &ModuleState::busy_error,
     "Raised when a call that may not wait, or whose timeout expired, would have to wait."},
    {"varnel.NotAttachedError", &ModuleState::not_attached_error,
     "Raised when a shared memory operation needs an attachment that the object lacks."},
};

struct IntConstant {
    const char* name;
    // A long, because that is what PyModule_AddIntConstant takes.
    long value;
};

// The key limits follow from key_t itself: for a 32-bit int they are -2147483648 and 2147483647.
// The braces refuse narrowing, so a constant that does not fit a long stops the build.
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
    // The flags of one operation of SemaphoreSet.operate().
    {"IPC_NOWAIT", IPC_NOWAIT},
    {"MSG_NOERROR", MSG_NOERROR},
    {"MSG_EXCEPT", MSG_EXCEPT},
    {"SEM_UNDO", SEM_UNDO},
};

#ifdef VARNEL_HAVE_SEMTIMEDOP
// In this unit the macro decides only the value of the module constant
// SEMAPHORE_TIMEOUT_SUPPORTED.
constexpr bool timeout_supported = true;
#else
constexpr bool timeout_supported = false;
#endif

int add_constants(PyObject* module) {
    // PyModule_AddObjectRef takes a reference of its own, so Py_True and Py_False go in without an
    // increment. The chain stops at the first failure and leaves that call's exception set.
    if (PyModule_AddObjectRef(module, "SEMAPHORE_TIMEOUT_SUPPORTED",
                              timeout_supported ? Py_True : Py_False) < 0 ||
        PyModule_AddStringConstant(module, "VERSION", VARNEL_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__version__", VARNEL_VERSION) < 0 ||
        PyModule_AddStringConstant(module, "__copyright__",
                                   "Copyright (c) 2026 The varnel developers") < 0 ||
        PyModule_AddStringConstant(module, "__author__", "The varnel developers") < 0 ||
        PyModule_AddIntConstant(module, "PAGE_SIZE", page_size()) < 0)
        return -1;
    for (const auto& constant : int_constants)
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) return -1;
    return 0;
}

int add_types(PyObject* module) {
    ModuleState* st = state(module);
    for (const auto& entry : types) {
        // Ties the type to this module, so that its methods can find the module state. The type
        // then holds a reference to the module while the state holds one to the type, a cycle that
        // only the collector can break, through varnel_traverse and varnel_clear.
        PyObject* type = PyType_FromModuleAndSpec(module, entry.shape, nullptr);
        if (type == nullptr) return -1;
        // Stored before the type is published, so if publishing fails the state already owns the
        // type and varnel_clear releases it. The module attribute has a second reference, so
        // deleting the attribute does not take the type from the state.
        st->*entry.slot = reinterpret_cast<PyTypeObject*>(type);
        if (PyModule_AddObjectRef(module, entry.name, type) < 0) return -1;
    }
    // Made only by SemaphoreSet.hold(), so the module does not offer it.
    PyObject* hold = PyType_FromModuleAndSpec(module, &semaphore_hold_spec, nullptr);
    if (hold == nullptr) return -1;
    // Has no row in the table, so for_each_reference has to name this field by hand.
    st->semaphore_hold_type = reinterpret_cast<PyTypeObject*>(hold);
    return 0;
}

int add_records(PyObject* module) {
    ModuleState* st = state(module);
    for (const auto& entry : records) {
        // Takes only the description and no module, so unlike the types above a record type has no
        // link back to the module state.
        PyTypeObject* type = PyStructSequence_NewType(entry.desc);
        if (type == nullptr) return -1;
        // Read-only class attributes, as the module's other types have. The interpreter offers
        // no flags argument for struct sequences; the type is not shared with anyone yet.
        type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
        st->*entry.slot = type;
        if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0)
            return -1;
    }
    return 0;
}

int add_exceptions(PyObject* module) {
    ModuleState* st = state(module);
    for (const auto& entry : exceptions) {
        // A null base stands for Exception. The state starts zeroed, so a row placed before
        // Error's would find st->error still null and silently derive from Exception.
        PyObject* base = entry.slot == &ModuleState::error ? nullptr : st->error;
        PyObject* cls = PyErr_NewExceptionWithDoc(entry.dotted_name, entry.doc, base, nullptr);
        if (cls == nullptr) return -1;
        st->*entry.slot = cls;
        // sizeof counts the closing null byte, so the offset is 8 - 1 = 7 and "varnel.BusyError"
        // gives "BusyError".
        const char* short_name = entry.dotted_name + sizeof("varnel.") - 1;
        if (PyModule_AddObjectRef(module, short_name, cls) < 0) return -1;
    }
    return 0;
}

// Runs once for each module object. When a step fails, the fields not yet reached stay null, and
// those already filled are released when the module is torn down.
int varnel_exec(PyObject* module) {
    seed_random_keys();
    if (add_constants(module) < 0 || add_types(module) < 0 || add_records(module) < 0 ||
        add_exceptions(module) < 0)
        return -1;
    return 0;
}

// Every reference the state holds, for the collector and for teardown.
template <class Visit>
void for_each_reference(ModuleState* st, Visit&& visit) {
    // The fields themselves are passed, not copies, so that varnel_clear can null them: 6 types,
    // the hold type, 4 records and 6 exceptions, 17 in all. An owned reference that is added to
    // ModuleState but not covered here would be neither shown to the collector nor released.
    for (const auto& entry : types) visit(st->*entry.slot);
    visit(st->semaphore_hold_type);
    for (const auto& entry : records) visit(st->*entry.slot);
    for (const auto& entry : exceptions) visit(st->*entry.slot);
}

int varnel_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = state(module);
    // The module object exists before its state does, and without a state there is nothing to
    // report.
    if (st == nullptr) return 0;
    int result = 0;
    for_each_reference(st, [&](auto* ref) {
        // Null fields are normal here, since making the types can itself start a collection while
        // varnel_exec is half done. A non-zero answer from visit has to go back to the collector;
        // the lambda cannot leave the loops, so result keeps the first such answer and the
        // remaining references are passed over.
        if (result == 0 && ref != nullptr) result = visit(reinterpret_cast<PyObject*>(ref), arg);
    });
    return result;
}

int varnel_clear(PyObject* module) {
    ModuleState* st = state(module);
    // The lambda takes the pointer by reference; with a copy, Py_CLEAR would drop the object and
    // leave the field pointing at it. Py_CLEAR also nulls the field before it drops the reference,
    // so code that runs during the release does not find a dying class in the state.
    if (st != nullptr) for_each_reference(st, [](auto*& ref) { Py_CLEAR(ref); });
    return 0;
}

// Releases what the collector has not cleared. It may follow varnel_clear on the same module, and
// then finds only nulls.
void varnel_free(void* module) { varnel_clear(static_cast<PyObject*>(module)); }

// The conditional entries use slots that older interpreters do not define. Both are promises about
// the whole module: that it works in an interpreter with a GIL of its own, and in a free-threaded
// build without one. Mutable static data added anywhere in the module has to respect them.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(varnel_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

// The size makes the interpreter allocate a zeroed ModuleState for each module object. The
// definition stands outside the unnamed namespace and so has external linkage.
PyModuleDef varnel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnel._varnel",
    .m_doc = "VARNEL module",
    .m_size = sizeof(ModuleState),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = varnel_traverse,
    .m_clear = varnel_clear,
    .m_free = varnel_free,
};

// Returns the definition and not a module: in multi-phase initialisation the interpreter creates
// the module itself and then runs the exec slot. The import system finds this function by its
// name, PyInit_ followed by the last part of the module name.
PyMODINIT_FUNC PyInit__varnel() { return PyModuleDef_Init(&varnel_module); }
