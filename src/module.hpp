// The module state and how an object finds it, what the units publish to the module's exec slot,
// and the errors: the module's exception classes, raised by errno tables.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

// ---------------------------------------------------------------------------------------------
// Module state. Each interpreter that imports varnel has its own module object, and with it its
// own types and exception classes; nothing of the interpreter's lives in process-wide globals.

struct ModuleState {
    PyTypeObject* semaphore_type;
    PyTypeObject* shared_memory_type;
    PyTypeObject* message_queue_type;
    PyTypeObject* semaphore_set_type;
    PyTypeObject* semaphore_hold_type;  // what SemaphoreSet.hold() returns; not a module attribute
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
extern PyType_Spec semaphore_hold_spec;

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

