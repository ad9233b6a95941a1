// Placeholder: this unit is being written.
#include "common.hpp"

PyObject* SharedMemory_new(PyTypeObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_new"); return nullptr; }
int SharedMemory_init(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_init"); return -1; }
void SharedMemory_dealloc(PyObject*) {}
PyObject* shm_repr(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "shm_repr"); return nullptr; }
PyObject* shm_str(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "shm_str"); return nullptr; }
PyObject* shm_attach(SharedMemory*, void*, int) { PyErr_SetString(PyExc_NotImplementedError, "shm_attach"); return nullptr; }
PyObject* shm_remove(int) { PyErr_SetString(PyExc_NotImplementedError, "shm_remove"); return nullptr; }
int shm_convert_address(PyObject*, void**) { PyErr_SetString(PyExc_NotImplementedError, "x"); return 0; }
PyObject* SharedMemory_read(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_read"); return nullptr; }
PyObject* SharedMemory_write(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_write"); return nullptr; }
PyObject* SharedMemory_remove(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_remove"); return nullptr; }
PyObject* SharedMemory_attach(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_attach"); return nullptr; }
PyObject* SharedMemory_detach(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "SharedMemory_detach"); return nullptr; }
int shm_get_buffer(PyObject*, Py_buffer*, int) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_buffer"); return -1; }
void shm_release_buffer(PyObject*, Py_buffer*) {}
PyObject* shm_get_key(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_key"); return nullptr; }
PyObject* shm_get_size(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_size"); return nullptr; }
PyObject* shm_get_address(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_address"); return nullptr; }
PyObject* shm_get_attached(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_attached"); return nullptr; }
PyObject* shm_get_last_attach_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_last_attach_time"); return nullptr; }
PyObject* shm_get_last_detach_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_last_detach_time"); return nullptr; }
PyObject* shm_get_last_change_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_last_change_time"); return nullptr; }
PyObject* shm_get_creator_pid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_creator_pid"); return nullptr; }
PyObject* shm_get_last_pid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_last_pid"); return nullptr; }
PyObject* shm_get_number_attached(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_number_attached"); return nullptr; }
PyObject* shm_get_uid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_uid"); return nullptr; }
int shm_set_uid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_set_uid"); return -1; }
PyObject* shm_get_gid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_gid"); return nullptr; }
int shm_set_gid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_set_gid"); return -1; }
PyObject* shm_get_cuid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_cuid"); return nullptr; }
PyObject* shm_get_cgid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_cgid"); return nullptr; }
PyObject* shm_get_mode(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_get_mode"); return nullptr; }
int shm_set_mode(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "shm_set_mode"); return -1; }
