// Placeholder: this unit is being written.
#include "common.hpp"

PyObject* MessageQueue_new(PyTypeObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "MessageQueue_new"); return nullptr; }
int MessageQueue_init(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "MessageQueue_init"); return -1; }
void MessageQueue_dealloc(PyObject*) {}
PyObject* mq_repr(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "mq_repr"); return nullptr; }
PyObject* mq_str(PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "mq_str"); return nullptr; }
PyObject* mq_remove(int) { PyErr_SetString(PyExc_NotImplementedError, "mq_remove"); return nullptr; }
PyObject* MessageQueue_send(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "MessageQueue_send"); return nullptr; }
PyObject* MessageQueue_receive(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "MessageQueue_receive"); return nullptr; }
PyObject* MessageQueue_remove(PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "MessageQueue_remove"); return nullptr; }
PyObject* mq_get_key(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_key"); return nullptr; }
PyObject* mq_get_last_send_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_last_send_time"); return nullptr; }
PyObject* mq_get_last_receive_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_last_receive_time"); return nullptr; }
PyObject* mq_get_last_change_time(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_last_change_time"); return nullptr; }
PyObject* mq_get_current_messages(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_current_messages"); return nullptr; }
PyObject* mq_get_last_send_pid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_last_send_pid"); return nullptr; }
PyObject* mq_get_last_receive_pid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_last_receive_pid"); return nullptr; }
PyObject* mq_get_max_size(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_max_size"); return nullptr; }
int mq_set_max_size(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_set_max_size"); return -1; }
PyObject* mq_get_mode(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_mode"); return nullptr; }
int mq_set_mode(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_set_mode"); return -1; }
PyObject* mq_get_uid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_uid"); return nullptr; }
int mq_set_uid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_set_uid"); return -1; }
PyObject* mq_get_gid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_gid"); return nullptr; }
int mq_set_gid(PyObject*, PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_set_gid"); return -1; }
PyObject* mq_get_c_uid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_c_uid"); return nullptr; }
PyObject* mq_get_c_gid(PyObject*, void*) { PyErr_SetString(PyExc_NotImplementedError, "mq_get_c_gid"); return nullptr; }
