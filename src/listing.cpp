// What the host holds: every semaphore set, segment and queue of the caller's IPC namespace as a
// list of records, and the kernel's limits. The lists are a snapshot read with the kernel's
// *_STAT_ANY commands, which need no read permission, so they show every object as
// /proc/sysvipc does; on a kernel without those commands they are read from /proc/sysvipc.
// Nothing is opened, attached or changed.
#include "kinds.hpp"
#include "module.hpp"
#include "refs.hpp"
#include "small_array.hpp"

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace {

// Development builds can take the /proc/sysvipc path on every kernel (-DVARNEL_LIST_FROM_PROC),
// so that it is tested where the kernel has the *_STAT_ANY commands.
#ifdef VARNEL_LIST_FROM_PROC
constexpr bool always_from_proc = true;
#else
constexpr bool always_from_proc = false;
#endif

// An object that vanished between the count and the look-up of its index: the index is empty
// now (EINVAL), or the object is being removed (EIDRM).
bool vanished(int err) { return err == EINVAL || err == EIDRM; }

// ---------------------------------------------------------------------------------------------
// Snapshots

// One object as the kernel reported it: its id and its status record (for a queue read from
// /proc/sysvipc, whether max_size could be read).
struct SemEntry {
    int id;
    semid_ds ds;
};

struct ShmEntry {
    int id;
    shmid_ds ds;
};

struct MsgEntry {
    int id;
    bool max_size_known;
    msqid_ds ds;
};

// The entries of one listing, sorted by id before they become records.
template <class Entry>
using Snapshot = SmallArray<Entry, 8>;

template <class Entry>
void sort_by_id(Snapshot<Entry>& entries) {
    std::sort(entries.data(), entries.data() + entries.size(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
}

// ---------------------------------------------------------------------------------------------
// /proc/sysvipc, for kernels without the *_STAT_ANY commands

// Reads the first `count` numbers of a line (the third column, the mode, is octal). False for a
// line of another shape; the kernel may add columns at the end.
bool parse_numbers(const char* line, unsigned long long* values, std::size_t count) {
    const char* p = line;
    for (std::size_t i = 0; i < count; ++i) {
        char* end;
        errno = 0;
        // A negative key reads as its value modulo 2**64, which narrows back to it.
        values[i] = std::strtoull(p, &end, i == 2 ? 8 : 10);
        if (end == p || errno == ERANGE) return false;
        p = end;
    }
    return true;
}

// The key_t of a parsed key column, by its low 32 bits.
key_t key_of(unsigned long long value) {
    return static_cast<key_t>(static_cast<std::uint32_t>(value));
}

void fill_perm(ipc_perm& perm, const unsigned long long* v, std::size_t uid_column) {
    perm.__key = key_of(v[0]);
    perm.mode = static_cast<mode_t>(v[2]);
    perm.uid = static_cast<uid_t>(v[uid_column]);
    perm.gid = static_cast<gid_t>(v[uid_column + 1]);
    perm.cuid = static_cast<uid_t>(v[uid_column + 2]);
    perm.cgid = static_cast<gid_t>(v[uid_column + 3]);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads every line of the file after its header with parse(values, entry) -> 1 (keep),
// 0 (vanished, leave out) or -1 (exception set). A line of another shape is an InternalError.
template <std::size_t Columns, class Entry, class Parse>
bool read_proc(PyTypeObject* errors, const char* path, Snapshot<Entry>& out, Parse&& parse) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> closing(file);
    char* raw = nullptr;
    std::size_t capacity = 0;
    bool ok = true;
    for (bool header = true; ok; header = false) {
        errno = 0;
        if (getline(&raw, &capacity, file) == -1) {
            if (errno != 0) {  // a failed read rather than the end of the file
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
                ok = false;
            }
            break;
        }
        if (header) continue;
        unsigned long long values[Columns];
        Entry entry{};
        if (!parse_numbers(raw, values, Columns)) {
            raise_format(errors, Exc::Internal, "Unexpected line in %s", path);
            ok = false;
            break;
        }
        const int kept = parse(values, entry);
        if (kept < 0 || (kept > 0 && !out.push(entry))) ok = false;
    }
    std::free(raw);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The three kinds: how the kernel counts and reports them, and how /proc/sysvipc shows them

// What each kind's listing adds to its traits: the entry, and how a line of its /proc/sysvipc file
// fills the status record (the permission columns are the traits').
// fill(values, entry, &kept) is false with the exception set; it clears kept for an object that
// vanished.
template <class Traits, class Entry, class Fill>
bool read_proc_file(ModuleState* st, Snapshot<Entry>& out, Fill&& fill) {
    return read_proc<Traits::proc_columns>(
        st->*Traits::type_slot, Traits::proc_file, out, [&](const unsigned long long* v, Entry& e) {
            e.id = static_cast<int>(v[1]);
            fill_perm(Traits::perm(e.ds), v, Traits::proc_uid_column);
            int kept = 1;
            return fill(v, e, &kept) ? kept : -1;
        });
}

struct SemKind : SemTraits {
    using Entry = SemEntry;

    static int stat_entry(int index, Entry& entry) { return stat_any(index, &entry.ds); }

    static bool from_proc(ModuleState* st, Snapshot<Entry>& out) {
        return read_proc_file<SemTraits>(st, out, [](const unsigned long long* v, Entry& e, int*) {
            e.ds.sem_nsems = static_cast<unsigned long>(v[3]);
            e.ds.sem_otime = static_cast<time_t>(v[8]);
            e.ds.sem_ctime = static_cast<time_t>(v[9]);
            return true;
        });
    }
};

struct ShmKind : ShmTraits {
    using Entry = ShmEntry;

    static int stat_entry(int index, Entry& entry) { return stat_any(index, &entry.ds); }

    static bool from_proc(ModuleState* st, Snapshot<Entry>& out) {
        return read_proc_file<ShmTraits>(st, out, [](const unsigned long long* v, Entry& e, int*) {
            e.ds.shm_segsz = static_cast<size_t>(v[3]);
            e.ds.shm_cpid = static_cast<pid_t>(v[4]);
            e.ds.shm_lpid = static_cast<pid_t>(v[5]);
            e.ds.shm_nattch = static_cast<shmatt_t>(v[6]);
            e.ds.shm_atime = static_cast<time_t>(v[11]);
            e.ds.shm_dtime = static_cast<time_t>(v[12]);
            e.ds.shm_ctime = static_cast<time_t>(v[13]);
            return true;
        });
    }
};

struct MsgKind : MsgTraits {
    using Entry = MsgEntry;

    static int stat_entry(int index, Entry& entry) {
        entry.max_size_known = true;
        return stat_any(index, &entry.ds);
    }

    // max_size comes from IPC_STAT where the caller may read the queue.
    static bool from_proc(ModuleState* st, Snapshot<Entry>& out) {
        auto fill = [](const unsigned long long* v, Entry& e, int* kept) {
            e.ds.__msg_cbytes = static_cast<unsigned long>(v[3]);
            e.ds.msg_qnum = static_cast<msgqnum_t>(v[4]);
            e.ds.msg_lspid = static_cast<pid_t>(v[5]);
            e.ds.msg_lrpid = static_cast<pid_t>(v[6]);
            e.ds.msg_stime = static_cast<time_t>(v[11]);
            e.ds.msg_rtime = static_cast<time_t>(v[12]);
            e.ds.msg_ctime = static_cast<time_t>(v[13]);
            msqid_ds status{};
            if (stat(e.id, &status) == 0) {
                e.ds.msg_qbytes = status.msg_qbytes;
                e.max_size_known = true;
                return true;
            }
            const int err = errno;
            if (vanished(err)) {
                *kept = 0;
                return true;
            }
            if (err != EACCES) {
                set_errno_error(err);
                return false;
            }
            e.max_size_known = false;
            return true;
        };
        return read_proc_file<MsgTraits>(st, out, fill);
    }
};

// Every object of the kind, by index up to the highest one in use. An index that no longer holds
// an object is skipped. When no index answers although the kernel counts objects, the kernel
// lacks the *_STAT_ANY command (it refuses the command itself with EINVAL), and the objects are
// read from /proc/sysvipc instead.
template <class Kind>
bool take_snapshot(ModuleState* st, Snapshot<typename Kind::Entry>& out) {
    if (always_from_proc) return Kind::from_proc(st, out);
    int used = 0;
    const int max_index = Kind::info(&used);
    if (max_index == -1) {
        set_errno_error(errno);
        return false;
    }
    for (long long index = 0; index <= max_index; ++index) {
        typename Kind::Entry entry{};
        const int id = Kind::stat_entry(static_cast<int>(index), entry);
        if (id == -1) {
            const int err = errno;
            if (vanished(err)) continue;
            set_errno_error(err);
            return false;
        }
        entry.id = id;
        if (!out.push(entry)) return false;
    }
    if (out.size() == 0 && used > 0) return Kind::from_proc(st, out);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Records

// Fills a record field by field, in order. A value that could not be made (MemoryError) leaves
// its slot empty and fails the record at the end, as the interpreter builds its stat results.
class Record {
public:
    explicit Record(PyTypeObject* type) : record_(Owned::steal(PyStructSequence_New(type))) {}

    void add(PyObject* value) {  // steals value
        if (value == nullptr || !record_) {
            ok_ = false;
            Py_XDECREF(value);
            return;
        }
        PyStructSequence_SetItem(record_.get(), next_++, value);
    }

    PyObject* finish() { return ok_ && record_ ? record_.release() : nullptr; }

private:
    Owned record_;
    Py_ssize_t next_ = 0;
    bool ok_ = true;
};

// The conversions are those of the objects' attributes, so that a record field equals the
// attribute of the same name.

// key, id, mode, uid, gid, cuid, cgid: the fields every kind starts with.
void add_head(Record& r, int id, const ipc_perm& perm) {
    r.add(PyLong_FromLong(static_cast<long>(perm.__key)));
    r.add(PyLong_FromLong(id));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint16_t>(perm.mode)));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.uid)));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.gid)));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cuid)));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(perm.cgid)));
}

PyObject* time_value(time_t t) {
    return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(t));
}

PyObject* make_record(PyTypeObject* type, const SemEntry& e) {
    Record r(type);
    add_head(r, e.id, e.ds.sem_perm);
    r.add(PyLong_FromUnsignedLong(static_cast<unsigned long>(e.ds.sem_nsems)));
    r.add(time_value(e.ds.sem_otime));
    r.add(time_value(e.ds.sem_ctime));
    return r.finish();
}

PyObject* make_record(PyTypeObject* type, const ShmEntry& e) {
    Record r(type);
    add_head(r, e.id, e.ds.shm_perm);
    r.add(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(e.ds.shm_segsz)));
    r.add(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(e.ds.shm_nattch)));
    r.add(PyLong_FromLong(static_cast<std::int32_t>(e.ds.shm_cpid)));
    r.add(PyLong_FromLong(static_cast<std::int32_t>(e.ds.shm_lpid)));
    r.add(time_value(e.ds.shm_atime));
    r.add(time_value(e.ds.shm_dtime));
    r.add(time_value(e.ds.shm_ctime));
    r.add(to_bool((e.ds.shm_perm.mode & SHM_DEST) != 0));
    return r.finish();
}

PyObject* make_record(PyTypeObject* type, const MsgEntry& e) {
    Record r(type);
    add_head(r, e.id, e.ds.msg_perm);
    r.add(PyLong_FromUnsignedLong(static_cast<unsigned long>(e.ds.msg_qnum)));
    r.add(PyLong_FromUnsignedLong(static_cast<unsigned long>(e.ds.__msg_cbytes)));
    r.add(e.max_size_known ? PyLong_FromUnsignedLong(static_cast<unsigned long>(e.ds.msg_qbytes))
                           : Py_NewRef(Py_None));
    r.add(PyLong_FromLong(static_cast<long>(e.ds.msg_lspid)));
    r.add(PyLong_FromLong(static_cast<long>(e.ds.msg_lrpid)));
    r.add(time_value(e.ds.msg_stime));
    r.add(time_value(e.ds.msg_rtime));
    r.add(time_value(e.ds.msg_ctime));
    return r.finish();
}

template <class Kind>
PyObject* list_objects(PyObject* module) {
    ModuleState* st = module_state(module);
    Snapshot<typename Kind::Entry> snapshot;
    if (!take_snapshot<Kind>(st, snapshot)) return nullptr;
    sort_by_id(snapshot);
    Owned list = Owned::steal(PyList_New(static_cast<Py_ssize_t>(snapshot.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        PyObject* record = make_record(st->*Kind::record_slot, snapshot[i]);
        if (record == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record);
    }
    return list.release();
}

// ---------------------------------------------------------------------------------------------
// Record types

#define FIELD(name, doc) {name, doc}

// The fields every kind starts with.
#define HEAD_FIELDS                                                                  \
    FIELD("key", "the key (0, IPC_PRIVATE, for a segment removed while attached)"), \
        FIELD("id", "the kernel's identifier"), FIELD("mode", "permission bits"),   \
        FIELD("uid", "owner's user id"), FIELD("gid", "owner's group id"),          \
        FIELD("cuid", "creator's user id"), FIELD("cgid", "creator's group id")

PyStructSequence_Field semaphore_info_fields[] = {
    HEAD_FIELDS,
    FIELD("count", "semaphores in the set"),
    FIELD("o_time", "time of the last operation (0 before the first)"),
    FIELD("last_change_time", "time of the last change by semctl"),
    {nullptr, nullptr},
};

PyStructSequence_Field shared_memory_info_fields[] = {
    HEAD_FIELDS,
    FIELD("size", "size in bytes"),
    FIELD("number_attached", "attachments in all processes"),
    FIELD("creator_pid", "the creating process"),
    FIELD("last_pid", "the last process to attach or detach"),
    FIELD("last_attach_time", "time of the last attach"),
    FIELD("last_detach_time", "time of the last detach"),
    FIELD("last_change_time", "time of the last change"),
    FIELD("marked_for_removal", "removed while still attached; goes when the last detaches"),
    {nullptr, nullptr},
};

PyStructSequence_Field message_queue_info_fields[] = {
    HEAD_FIELDS,
    FIELD("current_messages", "messages on the queue"),
    FIELD("current_bytes", "bytes on the queue"),
    FIELD("max_size", "capacity in bytes (None where the kernel cannot tell it)"),
    FIELD("last_send_pid", "the process that sent last"),
    FIELD("last_receive_pid", "the process that received last"),
    FIELD("last_send_time", "time of the last send"),
    FIELD("last_receive_time", "time of the last receive"),
    FIELD("last_change_time", "time of the last change"),
    {nullptr, nullptr},
};

PyStructSequence_Field ipc_limits_fields[] = {
    FIELD("max_semaphore_sets", "SEMMNI"),
    FIELD("max_semaphores_per_set", "SEMMSL"),
    FIELD("max_semaphores", "SEMMNS"),
    FIELD("max_operations_per_call", "SEMOPM"),
    FIELD("max_semaphore_value", "SEMVMX"),
    FIELD("max_segments", "SHMMNI"),
    FIELD("max_segment_size", "SHMMAX, in bytes"),
    FIELD("min_segment_size", "SHMMIN, in bytes"),
    FIELD("max_shared_memory_pages", "SHMALL, in pages"),
    FIELD("max_queues", "MSGMNI"),
    FIELD("max_message_size", "MSGMAX, in bytes"),
    FIELD("max_queue_bytes", "MSGMNB, in bytes: the max_size of a new queue"),
    {nullptr, nullptr},
};

#undef HEAD_FIELDS
#undef FIELD

template <std::size_t N>
constexpr int visible(const PyStructSequence_Field (&)[N]) {
    return static_cast<int>(N - 1);  // the table ends with an empty entry
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the module publishes

PyStructSequence_Desc semaphore_info_desc = {
    "varnel.SemaphoreInfo",
    "A semaphore set as the kernel reports it (see list_semaphores).",
    semaphore_info_fields,
    visible(semaphore_info_fields),
};

PyStructSequence_Desc shared_memory_info_desc = {
    "varnel.SharedMemoryInfo",
    "A shared memory segment as the kernel reports it (see list_shared_memory).",
    shared_memory_info_fields,
    visible(shared_memory_info_fields),
};

PyStructSequence_Desc message_queue_info_desc = {
    "varnel.MessageQueueInfo",
    "A message queue as the kernel reports it (see list_message_queues).",
    message_queue_info_fields,
    visible(message_queue_info_fields),
};

PyStructSequence_Desc ipc_limits_desc = {
    "varnel.IpcLimits",
    "The kernel's limits for System V IPC in this IPC namespace (see ipc_limits).",
    ipc_limits_fields,
    visible(ipc_limits_fields),
};

PyObject* list_semaphores(PyObject* module, PyObject*) { return list_objects<SemKind>(module); }

PyObject* list_shared_memory(PyObject* module, PyObject*) {
    return list_objects<ShmKind>(module);
}

PyObject* list_message_queues(PyObject* module, PyObject*) {
    return list_objects<MsgKind>(module);
}

PyObject* ipc_limits(PyObject* module, PyObject*) {
    seminfo sem{};
    semun arg;
    arg.info = &sem;
    shminfo shm{};
    msginfo msg{};
    if (semctl(0, 0, IPC_INFO, arg) == -1 ||
        shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds*>(&shm)) == -1 ||
        msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds*>(&msg)) == -1) {
        set_errno_error(errno);
        return nullptr;
    }
    Record r(module_state(module)->ipc_limits_type);
    r.add(PyLong_FromLong(sem.semmni));
    r.add(PyLong_FromLong(sem.semmsl));
    r.add(PyLong_FromLong(sem.semmns));
    r.add(PyLong_FromLong(sem.semopm));
    r.add(PyLong_FromLong(sem.semvmx));
    r.add(PyLong_FromUnsignedLong(shm.shmmni));
    r.add(PyLong_FromUnsignedLong(shm.shmmax));
    r.add(PyLong_FromUnsignedLong(shm.shmmin));
    r.add(PyLong_FromUnsignedLong(shm.shmall));
    r.add(PyLong_FromLong(msg.msgmni));
    r.add(PyLong_FromLong(msg.msgmax));
    r.add(PyLong_FromLong(msg.msgmnb));
    return r.finish();
}
