// What Semaphore and SemaphoreSet share: their records, the flags every operation gets, the errno
// table, timeouts, the status call and the attributes both types publish. semaphore.cpp defines
// these; semaphore_set.cpp uses them.
#pragma once

#include "interrupt.hpp"
#include "ipc_object.hpp"

#include <cstdint>

// What both types hold first: the object head and the flags every operation gets.
struct SemObject {
    IpcObject head;
    short wait_flags;  // sem_flg for every operation: IPC_NOWAIT and/or SEM_UNDO; atomic
};

struct Semaphore {
    SemObject base;
    unsigned short index;  // the semaphore of the set this object acts on
    bool member;           // made by a SemaphoreSet, so its repr names the index
};

struct SemaphoreSet {
    SemObject base;
    int count;     // semaphores in the set: a set never changes size
    bool created;  // this object's constructor created the set
};

inline SemObject* as_sem_object(PyObject* self) { return reinterpret_cast<SemObject*>(self); }
inline Semaphore* as_sem(PyObject* self) { return reinterpret_cast<Semaphore*>(self); }
inline SemaphoreSet* as_set(PyObject* self) { return reinterpret_cast<SemaphoreSet*>(self); }

inline short wait_flags_of(PyObject* self) { return load_relaxed(as_sem_object(self)->wait_flags); }


// Sets the error for the errno that the caller saved right after the failed call.
void sem_set_error(PyTypeObject* type, int err);
// The same for the call that has just failed, for the attribute paths; returns what tells the
// interpreter so.
PyObject* sem_fail(PyObject* self);
int sem_fail_int(PyObject* self);

// A timeout argument, with the rules and the TypeError text that every wait shares.
using TimeoutParam = WaitTimeout;
inline int convert_timeout(PyObject* object, void* out) {
    return convert_wait_timeout(object, out);
}
// The only code that knows whether the platform can bound a wait.
bool timeout_forbids_wait(const TimeoutParam& timeout);
// The timeout as the shared wait helpers take it; without semtimedop there is no limit.
WaitTimeout wait_timeout_of(const TimeoutParam& timeout);
// One semop, bounded by `left` (the time the wait may still take; null for no limit).
int sem_call(int id, sembuf* ops, std::size_t n, const timespec* left);

// The kernel's SEMVMX, published as SEMAPHORE_VALUE_MAX.
constexpr int sem_value_max = 32767;

// What an operation reads of the object, read together under its critical section, so that a
// constructor running again in another thread cannot pair one set's id with another's index.
struct SemState {
    int id;
    short flags;
    unsigned short index;  // 0 for a SemaphoreSet
};

// False with ExistentialError set when the object's constructor has not succeeded. The index is
// a Semaphore's (with_index); a SemaphoreSet's state leaves it 0.
bool sem_state(PyObject* self, SemState* state, bool with_index = true);

// The last step of a constructor or an unpickling of either type, under the critical section:
// the flags, the key and the id.
void sem_publish(PyObject* self, key_t key, int id, short flags);
short sem_flags(bool block, bool undo);

// (id, key, block, undo) for a Semaphore and for a SemaphoreSet; a member of a set adds its
// index, so that pickles without one name semaphore 0 as before.
PyObject* sem_fields(PyObject* self, bool with_index);
// The other half of __reduce__ for both types: checks the kernel object. *nsems is the set's
// size, or -1 when this process may not read the set.
int sem_restore_head(PyObject* self, int id, int key, int* nsems);

// The attributes both types publish.
PyObject* sem_get(PyObject* self, void* closure);
PyObject* sem_get_flag(PyObject* self, void* closure);
int sem_set_flag(PyObject* self, PyObject* value, void* closure);

inline constexpr char perm_type_error[] = "The attribute must be an integer";

inline constexpr Field undo_field{"undo", FIELD_SEM_UNDO, nullptr, SEM_UNDO};
inline constexpr Field block_field{"block", FIELD_SEM_BLOCK, nullptr, IPC_NOWAIT};
inline constexpr Field mode_field{"mode", FIELD_MODE, perm_type_error, 0xFFFFu};
inline constexpr Field uid_field{"uid", FIELD_UID, perm_type_error, 0xFFFFFFFFu};
inline constexpr Field gid_field{"gid", FIELD_GID, perm_type_error, 0xFFFFFFFFu};
inline constexpr Field cuid_field{"cuid", FIELD_CUID, nullptr, 0};
inline constexpr Field cgid_field{"cgid", FIELD_CGID, nullptr, 0};
inline constexpr Field o_time_field{"o_time", FIELD_SEM_O_TIME, nullptr, 0};
