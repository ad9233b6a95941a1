// One traits type per kind of kernel object: its get/ctl calls, its status record and where the
// permission record lives in it, how /proc/sysvipc shows it, the types of the module state that
// stand for it, and its errors. The shared surface (ipc_object.hpp) and the listing unit are
// templates over these; each kind's unit defines only its raise().
#pragma once

#include "module.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstddef>

// The caller must define semun for semctl (glibc leaves it out on purpose).
union semun {
    int val;
    semid_ds* buf;
    unsigned short* array;
    seminfo* info;
};

// The kernel calls whose failures a kind reports, each with its own texts: the status read of a
// getter or of a pickle's check (Stat), the status read of a setter's read-modify-write
// (StatForSet), the write itself (Set), and IPC_RMID (Remove).
enum class IpcCall { Stat, StatForSet, Set, Remove };

struct SemTraits {
    using Record = semid_ds;
    static constexpr const char* name = "Semaphore";
    static constexpr PyTypeObject* ModuleState::*type_slot = &ModuleState::semaphore_type;
    static constexpr PyTypeObject* ModuleState::*record_slot = &ModuleState::semaphore_info_type;

    static int stat(int id, Record* r) {
        semun arg;
        arg.buf = r;
        return semctl(id, 0, IPC_STAT, arg);
    }
    static int set(int id, Record* r) {
        semun arg;
        arg.buf = r;
        return semctl(id, 0, IPC_SET, arg);
    }
    static int remove(int id) { return semctl(id, 0, IPC_RMID); }
    static ipc_perm& perm(Record& r) { return r.sem_perm; }
    static const ipc_perm& perm(const Record& r) { return r.sem_perm; }
    // Whether a status that the kernel still gives says the object is gone all the same.
    static bool gone(const Record&) { return false; }
    // Sets the kind's exception for a failed call (semaphore.cpp).
    static void raise(PyTypeObject* type, IpcCall call, int err, int id);

    // The listing: the highest index in use (-1 on failure) with *used the number of sets, the
    // status by index, and the file: key semid perms nsems uid gid cuid cgid otime ctime.
    static int info(int* used) {
        seminfo counts{};
        semun arg;
        arg.info = &counts;
        const int rc = semctl(0, 0, SEM_INFO, arg);
        *used = counts.semusz;
        return rc;
    }
    static int stat_any(int index, Record* r) {
        semun arg;
        arg.buf = r;
        return semctl(index, 0, SEM_STAT_ANY, arg);
    }
    static constexpr const char* proc_file = "/proc/sysvipc/sem";
    static constexpr std::size_t proc_columns = 10;
    static constexpr std::size_t proc_uid_column = 4;
};

// The same kernel kind under the Python name of a whole set.
struct SemSetTraits : SemTraits {
    static constexpr const char* name = "SemaphoreSet";
};

struct ShmTraits {
    using Record = shmid_ds;
    static constexpr const char* name = "SharedMemory";
    static constexpr PyTypeObject* ModuleState::*type_slot = &ModuleState::shared_memory_type;
    static constexpr PyTypeObject* ModuleState::*record_slot =
        &ModuleState::shared_memory_info_type;

    static int stat(int id, Record* r) { return shmctl(id, IPC_STAT, r); }
    static int set(int id, Record* r) { return shmctl(id, IPC_SET, r); }
    static int remove(int id) { return shmctl(id, IPC_RMID, nullptr); }
    static ipc_perm& perm(Record& r) { return r.shm_perm; }
    static const ipc_perm& perm(const Record& r) { return r.shm_perm; }
    // A segment marked for removal counts as gone, although Linux would still attach it: the
    // kernel has already given up its key.
    static bool gone(const Record& r) { return (r.shm_perm.mode & SHM_DEST) != 0; }
    static void raise(PyTypeObject* type, IpcCall call, int err, int id);  // memory.cpp

    // key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime (rss swap)
    static int info(int* used) {
        struct shm_info counts {};
        const int rc = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&counts));
        *used = counts.used_ids;
        return rc;
    }
    static int stat_any(int index, Record* r) { return shmctl(index, SHM_STAT_ANY, r); }
    static constexpr const char* proc_file = "/proc/sysvipc/shm";
    static constexpr std::size_t proc_columns = 14;
    static constexpr std::size_t proc_uid_column = 7;
};

struct MsgTraits {
    using Record = msqid_ds;
    static constexpr const char* name = "MessageQueue";
    static constexpr PyTypeObject* ModuleState::*type_slot = &ModuleState::message_queue_type;
    static constexpr PyTypeObject* ModuleState::*record_slot =
        &ModuleState::message_queue_info_type;

    static int stat(int id, Record* r) { return msgctl(id, IPC_STAT, r); }
    static int set(int id, Record* r) { return msgctl(id, IPC_SET, r); }
    static int remove(int id) {
        msqid_ds unused{};  // not read for IPC_RMID
        return msgctl(id, IPC_RMID, &unused);
    }
    static ipc_perm& perm(Record& r) { return r.msg_perm; }
    static const ipc_perm& perm(const Record& r) { return r.msg_perm; }
    static bool gone(const Record&) { return false; }
    static void raise(PyTypeObject* type, IpcCall call, int err, int id);  // mq.cpp

    // key msqid perms cbytes qnum lspid lrpid uid gid cuid cgid stime rtime ctime. The file has
    // no capacity column.
    static int info(int* used) {
        msginfo counts{};
        const int rc = msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&counts));
        *used = counts.msgpool;
        return rc;
    }
    static int stat_any(int index, Record* r) { return msgctl(index, MSG_STAT_ANY, r); }
    static constexpr const char* proc_file = "/proc/sysvipc/msg";
    static constexpr std::size_t proc_columns = 14;
    static constexpr std::size_t proc_uid_column = 7;
};
