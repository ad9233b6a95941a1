// Awaitable forms of the calls that can wait. Each is an object that runs as a coroutine: its first
// step tries the call without waiting on the loop's thread; only when the call must wait does the
// loop glue (varnel._async) take over, with a waiter of the module's thread pool waiting in the
// kernel for it.
#pragma once

#include "ipc_object.hpp"

#include <sys/sem.h>

// The methods, in the method tables of the kinds' units.
PyObject* sem_acquire_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* sem_z_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sem_aenter(PyObject* self, PyObject*);
PyObject* sem_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* set_operate_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* mq_receive_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* mq_receive_into_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* mq_send_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

extern PyType_Spec async_call_spec;
extern PyType_Spec wait_hub_spec;

// What the kinds' units give the awaitable forms. A try never waits: it returns the call's result,
// or null with the exception set; BusyError means that the call would have to wait. *may_wait
// tells whether the object lets it (block). The probe is what a waiter waits with, filled only
// when the try says the call would wait.

// One operation on a Semaphore: *probe receives the operation and its inverse.
PyObject* sem_try_now(PyObject* self, short amount, bool* may_wait, int* id, sembuf (&probe)[2]);
// The operations of a set: *probe receives a malloc'd array of the operations followed by their
// inverses, *count its length.
PyObject* set_try_now(PyObject* self, PyObject* operations, bool* may_wait, int* id,
                      sembuf** probe, std::size_t* count);
// The errors a waiter's failed semop raises.
void sem_raise_error(PyTypeObject* type, int err);
void set_raise_operate_error(PyTypeObject* type, int err);

PyObject* mq_try_receive(PyObject* self, int type, int flags);
PyObject* mq_try_receive_into(PyObject* self, Py_buffer* buffer, int type, int flags);
PyObject* mq_try_send(PyObject* self, const void* data, Py_ssize_t size, int type);
void mq_raise_send_error(PyTypeObject* type, int err);
void mq_raise_receive_error(PyTypeObject* type, int err);
