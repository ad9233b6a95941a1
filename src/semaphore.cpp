// Placeholder: this unit is being written.
#include "common.hpp"

PyObject* Semaphore_new(PyTypeObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_new"); return nullptr; }
int Semaphore_init(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_init"); return -1; }
void Semaphore_dealloc(PyObject*) {}
PyObject* sem_repr(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "sem_repr"); return nullptr; }
PyObject* sem_str(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "sem_str"); return nullptr; }
PyObject* sem_remove(int) { PyErr_SetString(PyExc_NotImplementedError, "sem_remove"); return nullptr; }
PyObject* Semaphore_remove(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_remove"); return nullptr; }
PyObject* Semaphore_enter(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_enter"); return nullptr; }
PyObject* Semaphore_exit(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_exit"); return nullptr; }
PyObject* Semaphore_P(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_P"); return nullptr; }
PyObject* Semaphore_acquire(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_acquire"); return nullptr; }
PyObject* Semaphore_V(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_V"); return nullptr; }
PyObject* Semaphore_release(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_release"); return nullptr; }
PyObject* Semaphore_Z(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "Semaphore_Z"); return nullptr; }
PyObject* sem_get_key(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_key"); return nullptr; }
PyObject* sem_get_value(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_value"); return nullptr; }
int sem_set_value(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_value"); return -1; }
PyObject* sem_get_undo(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_undo"); return nullptr; }
int sem_set_undo(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_undo"); return -1; }
PyObject* sem_get_block(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_block"); return nullptr; }
int sem_set_block(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_block"); return -1; }
PyObject* sem_get_mode(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_mode"); return nullptr; }
int sem_set_mode(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_mode"); return -1; }
PyObject* sem_get_uid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_uid"); return nullptr; }
int sem_set_uid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_uid"); return -1; }
PyObject* sem_get_gid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_gid"); return nullptr; }
int sem_set_gid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_set_gid"); return -1; }
PyObject* sem_get_c_uid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_c_uid"); return nullptr; }
PyObject* sem_get_c_gid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_c_gid"); return nullptr; }
PyObject* sem_get_last_pid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_last_pid"); return nullptr; }
PyObject* sem_get_waiting_for_nonzero(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_waiting_for_nonzero"); return nullptr; }
PyObject* sem_get_waiting_for_zero(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_waiting_for_zero"); return nullptr; }
PyObject* sem_get_o_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "sem_get_o_time"); return nullptr; }
