// SharedMemory: one System V shared memory segment and at most one attachment of it in this
// process. Creating, attaching, detaching and removing; reading and writing bytes and exporting
// them in place through the buffer protocol; the kernel attributes of the segment.
#include "ipc_object.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Linux 5.14; older C library headers lack it.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_INT T_INT
#define Py_READONLY READONLY
#endif

namespace {

// Copies in flight are counted per thread, in one of several counters 128 bytes apart from each
// other and from the rest of the object (two cache lines: processors fetch lines in pairs), so
// that threads copying side by side do not contend for one line. With the GIL no two copies ever
// run at once, and one counter is enough.
#ifdef Py_GIL_DISABLED
constexpr std::size_t copy_stripes = 16;
#else
constexpr std::size_t copy_stripes = 1;
#endif

struct CopyStripe {
    char apart[128 - sizeof(Py_ssize_t)];  // the counter sits 128 bytes after the one before
    Py_ssize_t count;
};

// The attachment (address, size, attached_read_only, exports, export_size) changes only under
// the object's critical section. read() and write() do not take it: they copy with the mapping
// pinned (see "Copies without the lock" below), so threads sharing one object copy in parallel,
// and no detach or remap unmaps memory that another thread is copying.
struct SharedMemory {
    IpcObject head;
    int attached_read_only;
    void* address;
    Py_ssize_t exports;    // buffer views handed out and not yet released
    uint64_t export_size;  // the length of the last view of this attachment, 0 before one
    // The segment's size, read from the kernel when it was attached (a segment never changes
    // size); 0 when the kernel would not say, and then asked again by every copy.
    uint64_t size;
    int mapped_id;  // the id the attachment was made from
    // Odd while the attachment changes; every change adds 2 in all.
    uint32_t generation;
    // Made by unpickling: dropping the object detaches the attachment that made. attach() and
    // detach() end it.
    bool owns_attachment;
    // read() and write() copies in flight, each pinning the mapping, counted in the stripe of the
    // thread that makes it (see "Copies without the lock").
    CopyStripe copies[copy_stripes];
    // The pages of the attachment, while the object is on the process's list of attached
    // objects (below); guarded by that list's lock, not by the critical section.
    uintptr_t map_start;
    uintptr_t map_end;
    SharedMemory* next_attached;
    bool listed;
};

SharedMemory* as_shm(PyObject* self) { return reinterpret_cast<SharedMemory*>(self); }

constexpr int permission_bits = 0777;
constexpr int owner_write = 0200;

// ---------------------------------------------------------------------------------------------
// Views across the process
//
// A mapping belongs to the process, not to the object that made it: an attach with SHM_REMAP
// replaces whatever is mapped at its address, and a detach unmaps pages whoever uses them. So
// besides each object's own count of exports, the process keeps two lists: the address ranges of
// all live views, and the objects that are attached, with their pages. A detach or a remapping
// attach whose range overlaps a live view is refused, and so is a remapping attach over pages that
// another object has attached: its reads and writes would otherwise reach another segment, or
// unmapped memory once that one is detached. The lists are shared by every interpreter and
// thread. Their lock is a futex word, not a Python object; it is held for a look at the lists, and
// across the one shmdt or shmat that the look permits (neither waits for anything nor runs Python
// code), so that nothing can change between the check and the mapping.

struct ViewRange {
    uintptr_t start;
    uintptr_t end;     // one past the last byte
    Py_ssize_t views;  // live views of exactly this range
    ViewRange* next;
};

// 0 free, 1 held, 2 held with a waiter sleeping on the futex.
int ranges_lock_word = 0;
ViewRange* view_ranges = nullptr;  // guarded by ranges_lock_word

void ranges_lock() {
    std::atomic_ref<int> word(ranges_lock_word);
    int state = 0;
    if (word.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
    if (state != 2) state = word.exchange(2, std::memory_order_acquire);
    while (state != 0) {
        syscall(SYS_futex, &ranges_lock_word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        state = word.exchange(2, std::memory_order_acquire);
    }
}

void ranges_unlock() {
    if (std::atomic_ref<int>(ranges_lock_word).exchange(0, std::memory_order_release) == 2)
        syscall(SYS_futex, &ranges_lock_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A child made by fork() while another thread held the lock would find it held for ever, and
// the list perhaps half changed: fork waits for the list to be whole, and the child starts with
// the lock free.
void ranges_prepare_fork() { ranges_lock(); }
void ranges_after_fork_in_parent() { ranges_unlock(); }
void copies_after_fork_in_child();
void ranges_after_fork_in_child() {
    std::atomic_ref<int>(ranges_lock_word).store(0);
    copies_after_fork_in_child();
}

class RangesLocked {
public:
    RangesLocked() {
        static std::atomic<bool> registered{false};
        if (!registered.exchange(true))
            pthread_atfork(ranges_prepare_fork, ranges_after_fork_in_parent,
                           ranges_after_fork_in_child);
        ranges_lock();
    }
    ~RangesLocked() { ranges_unlock(); }
    RangesLocked(const RangesLocked&) = delete;
    RangesLocked& operator=(const RangesLocked&) = delete;
};

// start + length, or the end of the address space where that would wrap round.
uintptr_t range_end(uintptr_t start, uint64_t length) {
    const uintptr_t room = UINTPTR_MAX - start;
    return length > room ? UINTPTR_MAX : start + static_cast<uintptr_t>(length);
}

// [start, start + length) widened to whole pages, as the kernel maps and unmaps them.
uintptr_t page_end(uintptr_t start, uint64_t length) {
    const auto page = static_cast<uintptr_t>(page_size());
    const uintptr_t end = range_end(start, length);
    return end > UINTPTR_MAX - (page - 1) ? UINTPTR_MAX : (end + page - 1) & ~(page - 1);
}

// Whether a live view overlaps [start, end); the caller holds the lock.
bool ranges_overlap(uintptr_t start, uintptr_t end) {
    for (const ViewRange* r = view_ranges; r != nullptr; r = r->next)
        if (r->start < end && start < r->end) return true;
    return false;
}

SharedMemory* attached_objects = nullptr;  // guarded by ranges_lock_word

// Whether an object other than `except` has attached pages of [start, end); the caller holds the
// lock.
bool attachments_overlap(uintptr_t start, uintptr_t end, const SharedMemory* except) {
    for (const SharedMemory* s = attached_objects; s != nullptr; s = s->next_attached)
        if (s != except && s->map_start < end && start < s->map_end) return true;
    return false;
}

// A copy in flight in another thread of the parent when the process forks would stay counted in
// the child for ever, where that thread does not exist. Only objects on the list can have copies in flight: the child forgets them. The list
// is whole, since fork waited for its lock.
void copies_after_fork_in_child() {
    for (SharedMemory* s = attached_objects; s != nullptr; s = s->next_attached)
        for (auto& stripe : s->copies) std::atomic_ref<Py_ssize_t>(stripe.count).store(0);
}

// Puts the object on the list with the pages of its new attachment, or updates them; the caller
// holds the lock.
void attachment_record(SharedMemory* shm, uintptr_t start, uintptr_t end) {
    if (!shm->listed) {
        shm->next_attached = attached_objects;
        attached_objects = shm;
        shm->listed = true;
    }
    shm->map_start = start;
    shm->map_end = end;
}

// Takes the object off the list; the caller holds the lock. An earlier mapping that the object
// leaves behind is no one's from then on (its views are still counted on their own list).
void attachment_forget(SharedMemory* shm) {
    if (!shm->listed) return;
    for (SharedMemory** link = &attached_objects; *link != nullptr; link = &(*link)->next_attached) {
        if (*link == shm) {
            *link = shm->next_attached;
            break;
        }
    }
    shm->next_attached = nullptr;
    shm->listed = false;
}

// Counts one more view of [start, end); null when memory runs out.
ViewRange* ranges_add(uintptr_t start, uintptr_t end) {
    RangesLocked locked;
    for (ViewRange* r = view_ranges; r != nullptr; r = r->next) {
        if (r->start == start && r->end == end) {
            ++r->views;
            return r;
        }
    }
    auto* r = static_cast<ViewRange*>(std::malloc(sizeof(ViewRange)));
    if (r == nullptr) return nullptr;
    *r = ViewRange{start, end, 1, view_ranges};
    view_ranges = r;
    return r;
}

// Counts one view of the range less; the range goes when its last view does.
void ranges_remove(ViewRange* range) {
    RangesLocked locked;
    if (--range->views > 0) return;
    for (ViewRange** link = &view_ranges; *link != nullptr; link = &(*link)->next) {
        if (*link == range) {
            *link = range->next;
            break;
        }
    }
    std::free(range);
}

// ---------------------------------------------------------------------------------------------
// Copies without the lock
//
// read() and write() do not hold the object's critical section. A copy reads the attachment
// (generation, address, size, read-only flag) without it, does whatever may run the allocator
// (making the result of a read), then pins the mapping by counting itself in `copies`, and checks
// that the generation is still the one it read: if so, the attachment is the one it saw, and its
// pages stay mapped until the copy counts itself out. Whatever changes the attachment holds the
// critical section and makes the generation odd for the length of the change: a copy that finds
// it odd waits for the critical section, and then looks again. A change that unmaps or replaces
// pages first waits for the copies in flight, which call nothing that could wait for another
// thread (no allocation, no Python code), so that wait ends as soon as their copying does.
//
// The generation works as a sequence lock. Pinning is a sequentially consistent increment
// followed by a sequentially consistent load of the generation; the change makes the generation
// odd with a sequentially consistent store and then reads the count the same way. So either the
// copy sees the odd generation and backs off, or the change sees the copy's pin and waits for it.

std::atomic_ref<uint32_t> generation_of(SharedMemory* shm) {
    return std::atomic_ref<uint32_t>(shm->generation);
}
std::atomic_ref<Py_ssize_t> copies_of(SharedMemory* shm, std::size_t stripe) {
    return std::atomic_ref<Py_ssize_t>(shm->copies[stripe].count);
}

// The calling thread's stripe: given out in turn as threads first copy.
std::size_t copy_stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine =
        next.fetch_add(1, std::memory_order_relaxed) % copy_stripes;
    return mine;
}

// One change of the attachment; the caller holds the critical section for its whole length.
class AttachmentChange {
public:
    explicit AttachmentChange(SharedMemory* shm) : shm_(shm) {
        auto generation = generation_of(shm);
        generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~AttachmentChange() {
        auto generation = generation_of(shm_);
        generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    AttachmentChange(const AttachmentChange&) = delete;
    AttachmentChange& operator=(const AttachmentChange&) = delete;

    // Before pages of the attachment are unmapped or replaced.
    void wait_for_copies() {
        for (std::size_t stripe = 0; stripe < copy_stripes; ++stripe) {
            auto copies = copies_of(shm_, stripe);
            while (copies.load(std::memory_order_seq_cst) != 0) sched_yield();
        }
    }

private:
    SharedMemory* shm_;
};

// What a copy saw of the attachment before pinning it.
struct AttachmentSeen {
    uint32_t generation;
    void* address;
    uint64_t size;
    int mapped_id;
    bool read_only;
};

// The attachment as it is now; false while it is changing, after waiting for the change to end
// (the caller then looks again).
bool see_attachment(SharedMemory* shm, AttachmentSeen* seen) {
    seen->generation = generation_of(shm).load(std::memory_order_acquire);
    if (seen->generation & 1) {
        CriticalSection wait(reinterpret_cast<PyObject*>(shm));
        return false;
    }
    seen->address = load_relaxed(shm->address);
    seen->size = load_relaxed(shm->size);
    seen->mapped_id = load_relaxed(shm->mapped_id);
    seen->read_only = load_relaxed(shm->attached_read_only) != 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// Pins the mapping in the calling thread's stripe (*stripe); false (and unpinned) when the
// attachment changed since it was seen.
bool pin_attachment(SharedMemory* shm, const AttachmentSeen& seen, std::size_t* stripe) {
    *stripe = copy_stripe();
    copies_of(shm, *stripe).fetch_add(1, std::memory_order_seq_cst);
    if (generation_of(shm).load(std::memory_order_seq_cst) == seen.generation) return true;
    copies_of(shm, *stripe).fetch_sub(1, std::memory_order_release);
    return false;
}

void unpin_attachment(SharedMemory* shm, std::size_t stripe) {
    copies_of(shm, stripe).fetch_sub(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Errno tables, one per kernel operation. The formatted cases come first.

constexpr ErrnoCase shmget_errors[] = {
    {ENOMEM, Exc::Memory, "Not enough memory"},
    {EINVAL, Exc::Value, "The size is invalid"},
    // An OSError with its errno and this text.
    {ENOSPC, Exc::OS, "Not enough shared memory identifiers available (ENOSPC)"},
};

void set_shmget_error(PyTypeObject* type, int err, key_t key, int mode) {
    switch (err) {
        case ENOENT:
            raise_format(type, Exc::Existential, "No shared memory exists with the key %ld",
                         static_cast<long>(key));
            return;
        case EEXIST:
            raise_format(type, Exc::Existential, "Shared memory with the key %ld already exists",
                         static_cast<long>(key));
            return;
        case EACCES: {
            // The interpreter's formatter has no octal conversion.
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
            raise_format(type, Exc::Permissions,
                         "Permission %s cannot be granted on the existing segment", octal);
            return;
        }
        default:
            raise_mapped(type, shmget_errors, err);
    }
}

constexpr ErrnoCase shmat_errors[] = {
    {ENOMEM, Exc::Memory, "Not enough memory"},
    {EINVAL, Exc::Value, "Invalid id, address, or flags"},
    {EACCES, Exc::Permissions, "No permission to attach"},
};

// The three shmctl tables (IPC_STAT, IPC_SET, IPC_RMID) share the vanished-segment case and differ
// in the one errno that is a PermissionsError, and in its text.
constexpr ErrnoCase stat_errors[] = {
    {EACCES, Exc::Permissions, "You do not have permission to read the shared memory attribute"},
};
constexpr ErrnoCase ipc_set_errors[] = {
    {EPERM, Exc::Permissions,
     "You do not have permission to change the shared memory's attributes"},
};
constexpr ErrnoCase rmid_errors[] = {
    {EPERM, Exc::Permissions, "You do not have permission to remove the shared memory"},
};

template <std::size_t N>
void set_shmctl_error(PyTypeObject* type, const ErrnoCase (&cases)[N], int err, int id) {
    if (err == EINVAL || err == EIDRM)
        raise_format(type, Exc::Existential, "No shared memory with id %d exists", id);
    else
        raise_mapped(type, cases, err);
}

// ---------------------------------------------------------------------------------------------
// Kernel status

// Fills *ds with the segment's status; -1 with the exception set when the kernel refuses. The
// data paths use this directly so that asking for the size builds no Python object.
int shm_stat(PyTypeObject* type, int id, shmid_ds* ds) {
    if (shmctl(id, IPC_STAT, ds) == 0) return 0;
    set_shmctl_error(type, stat_errors, errno, id);
    return -1;
}

// The segment's size as the kernel reports it now; never cached, since nothing stops another
// process from removing the segment between two calls.
bool shm_size(PyTypeObject* type, int id, uint64_t* size) {
    shmid_ds ds;
    if (shm_stat(type, id, &ds) < 0) return false;
    *size = static_cast<uint64_t>(ds.shm_segsz);
    return true;
}

PyObject* shm_get_value(PyTypeObject* type, int id, IpcField field) {
    shmid_ds ds;
    if (shm_stat(type, id, &ds) < 0) return nullptr;
    switch (field) {
        case FIELD_SHM_SIZE:
            return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(ds.shm_segsz));
        case FIELD_SHM_LAST_ATTACH_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(ds.shm_atime));
        case FIELD_SHM_LAST_DETACH_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(ds.shm_dtime));
        case FIELD_SHM_LAST_CHANGE_TIME:
            return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(ds.shm_ctime));
        case FIELD_SHM_CREATOR_PID:
            return PyLong_FromLong(static_cast<int32_t>(ds.shm_cpid));
        case FIELD_SHM_LAST_PID:
            return PyLong_FromLong(static_cast<int32_t>(ds.shm_lpid));
        case FIELD_SHM_NUMBER_ATTACHED:
            return PyLong_FromUnsignedLong(static_cast<uint32_t>(ds.shm_nattch));
        default:
            raise_format(type, Exc::Internal, "Bad field %d passed to shm_get_value",
                         static_cast<int>(field));
            return nullptr;
    }
}

// The segment's size as the kernel reports it, or `fallback` when it cannot be read; raises
// nothing. Only the ranges of detach and remap need it, and their own call reports any error.
uint64_t size_or(int id, uint64_t fallback) {
    shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<uint64_t>(ds.shm_segsz) : fallback;
}

constexpr char remap_with_views[] = "cannot remap memory while buffers of it are exported";
constexpr char remap_attached[] = "cannot remap memory that another object has attached";

// Attaches the segment `id` to self; the caller holds self's critical section. An earlier
// attachment is deliberately left mapped: views exported from it may still be alive, and nothing
// else in the process can tell whether they are. With SHM_REMAP the new mapping replaces what is
// mapped at the address: refused, with nothing changed, while a view of those pages is alive.
bool shm_attach_locked(SharedMemory* self, int id, void* address, int flags) {
    void* mapped = nullptr;
    int err = 0;
    const char* refusal = nullptr;
    {
        AttachmentChange change(self);
        // A remapping attach may replace pages that a copy of this object is reading; any other
        // waits all the same, so that no copy is ever in flight on an object that is not on the
        // list of attached objects (see copies_after_fork_in_child).
        if (self->address != nullptr) change.wait_for_copies();
        // The segment's pages, for the lists: from the address, for the whole segment.
        shmid_ds before;
        const bool known = shmctl(id, IPC_STAT, &before) == 0;
        const uint64_t size = known ? static_cast<uint64_t>(before.shm_segsz) : 1;
        {
            RangesLocked locked;
            if (flags & SHM_REMAP) {
                // The pages that the kernel replaces: from the address, rounded down with SHM_RND
                // (an unaligned one without it is refused by the kernel).
                auto start = reinterpret_cast<uintptr_t>(address);
                if (flags & SHM_RND) start &= ~(static_cast<uintptr_t>(SHMLBA) - 1);
                const uintptr_t end = page_end(start, size);
                if (ranges_overlap(start, end))
                    refusal = remap_with_views;
                else if (attachments_overlap(start, end, self))
                    refusal = remap_attached;
            }
            if (refusal == nullptr) {
                mapped = shmat(id, address, flags);
                err = errno;
                if (mapped == reinterpret_cast<void*>(-1)) {
                    attachment_forget(self);
                } else {
                    const auto start = reinterpret_cast<uintptr_t>(mapped);
                    attachment_record(self, start, page_end(start, size));
                }
            }
        }
        if (refusal == nullptr) {
            // Whatever happens, an unpickled object's attachment is no longer its own to drop.
            self->owns_attachment = false;
            if (mapped == reinterpret_cast<void*>(-1)) {
                store_relaxed(self->address, static_cast<void*>(nullptr));
            } else {
                // The size of what is mapped now: asked again, since the id can no longer change
                // meaning while this process is attached.
                shmid_ds after;
                uint64_t mapped_size = known ? static_cast<uint64_t>(before.shm_segsz) : 0;
                if (shmctl(id, IPC_STAT, &after) == 0)
                    mapped_size = static_cast<uint64_t>(after.shm_segsz);
                store_relaxed(self->address, mapped);
                store_relaxed(self->size, mapped_size);
                store_relaxed(self->mapped_id, id);
                store_relaxed(self->attached_read_only, (flags & SHM_RDONLY) ? 1 : 0);
                self->export_size = 0;
            }
        }
    }
    // Raised once the change is over: making an exception may run the collector, and with it
    // Python code that copies.
    if (refusal != nullptr) {
        PyErr_SetString(PyExc_BufferError, refusal);
        return false;
    }
    if (mapped == reinterpret_cast<void*>(-1)) {
        raise_mapped(Py_TYPE(self), shmat_errors, err);
        return false;
    }
    return true;
}

bool shm_attach(PyObject* self, void* address, int flags) {
    CriticalSection locked(self);
    int id;
    if (!live_id(self, &id)) return false;
    return shm_attach_locked(as_shm(self), id, address, flags);
}

const char* const read_keywords[] = {"byte_count", "offset", nullptr};
constexpr char offset_overflow[] = "The offset must be less than 2**64";
const char* const write_keywords[] = {"s", "offset", nullptr};

// The usual calls pass plain ints and bytes. Taking those straight from the argument array keeps
// the per-call overhead near the kernel call's; any other call goes through the general parser,
// which also produces every error, so the accepted arguments and their conversions are the same.
bool fast_read_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, long* byte_count,
                    unsigned long* offset) {
    PyObject* slots[2];
    return match_arguments(args, nargs, kwnames, read_keywords, slots) &&
           plain_long(slots[0], byte_count) && plain_unsigned_long(slots[1], offset);
}

// Fills the view as "s*" does for a bytes object; false (nothing taken) for anything else.
bool fast_write_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_buffer* view,
                     unsigned long* offset) {
    PyObject* slots[2];
    if (!match_arguments(args, nargs, kwnames, write_keywords, slots) || slots[0] == nullptr ||
        !PyBytes_CheckExact(slots[0]) || !plain_unsigned_long(slots[1], offset))
        return false;
    return PyBuffer_FillInfo(view, slots[0], PyBytes_AS_STRING(slots[0]),
                             PyBytes_GET_SIZE(slots[0]), 1, PyBUF_SIMPLE) == 0;
}

// The copies out of and into the mapping, without the critical section (see "Copies without the
// lock"); the arguments were parsed before (parsing may run Python code). Copies of one object by
// several threads run side by side, as copies by several processes do: a read that overlaps a
// concurrent write of the same bytes may see some of them before the write and some after, and
// two concurrent writes of the same bytes may leave some of each. Bytes that no other thread or
// process writes meanwhile are always read and written exactly.

// The segment's size for the copy: the one found at attach time. The kernel is asked when that
// is not known, and when the object's id is no longer the attachment's (a failed initialiser
// keeps the earlier mapping under the id it tried): its error is the copy's, as for any other
// call with that id, and what it reports bounds no copy out of a mapping it did not make.
bool copy_size(SharedMemory* self, const AttachmentSeen& seen, uint64_t* size) {
    const int id = load_relaxed(self->head.id);
    if (seen.size != 0 && id == seen.mapped_id) {
        *size = seen.size;
        return true;
    }
    uint64_t kernel_size;
    if (!shm_size(Py_TYPE(self), id, &kernel_size)) return false;
    *size = seen.size != 0 ? seen.size : kernel_size;
    return true;
}

// What read and read_into look at first: the attachment as it is now (*seen), and the bytes from
// `offset` to the end of the segment (*rest). 1 when found, 0 when the attachment was changing
// (the caller looks again), -1 with the exception set.
int see_readable(SharedMemory* self, unsigned long offset, AttachmentSeen* seen, uint64_t* rest) {
    if (!see_attachment(self, seen)) return 0;
    if (seen->address == nullptr) {
        raise_exc(Py_TYPE(self), Exc::NotAttached, "Read attempt on unattached memory segment");
        return -1;
    }
    uint64_t size;
    if (!copy_size(self, *seen, &size)) return -1;
    if (offset >= size) {
        PyErr_SetString(PyExc_ValueError, "The offset must be less than the segment size");
        return -1;
    }
    *rest = size - offset;  // offset < size: it cannot wrap
    return 1;
}

PyObject* shm_read_shared(SharedMemory* self, long byte_count, unsigned long offset) {
    for (;;) {
        AttachmentSeen seen;
        uint64_t rest;
        const int found = see_readable(self, offset, &seen, &rest);
        if (found < 0) return nullptr;
        if (found == 0) continue;
        if (byte_count < 0) {
            PyErr_SetString(PyExc_ValueError, "The byte_count cannot be negative");
            return nullptr;
        }
        uint64_t count = static_cast<uint64_t>(byte_count);
        if (count == 0 || count > rest) {
            if (rest > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
                PyErr_Format(PyExc_ValueError,
                             "The byte_count cannot exceed Python's max string length %ld",
                             static_cast<long>(PY_SSIZE_T_MAX));
                return nullptr;
            }
            count = rest;
        }
        // Made before the pin: the allocator may wait for other threads.
        Owned result =
            Owned::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
        if (!result) return nullptr;
        std::size_t stripe;
        if (!pin_attachment(self, seen, &stripe)) continue;
        std::memcpy(PyBytes_AS_STRING(result.get()),
                    static_cast<const char*>(seen.address) + offset, static_cast<size_t>(count));
        unpin_attachment(self, stripe);
        return result.release();
    }
}

PyObject* shm_write_shared(SharedMemory* self, const void* data, uint64_t length,
                           unsigned long offset) {
    PyTypeObject* type = Py_TYPE(self);
    for (;;) {
        AttachmentSeen seen;
        if (!see_attachment(self, &seen)) continue;
        // The flag outlives a detach, so a read-only object keeps reporting this error.
        if (seen.read_only) {
            PyErr_SetString(PyExc_OSError, "Write attempt on read-only memory segment");
            return nullptr;
        }
        if (seen.address == nullptr) {
            raise_exc(type, Exc::NotAttached, "Write attempt on unattached memory segment");
            return nullptr;
        }
        uint64_t size;
        if (!copy_size(self, seen, &size)) return nullptr;
        // Tested as two comparisons so that no sum can wrap round into a pass.
        if (offset > size || length > size - offset) {
            PyErr_SetString(PyExc_ValueError, "Attempt to write past end of memory segment");
            return nullptr;
        }
        if (length == 0) Py_RETURN_NONE;
        std::size_t stripe;
        if (!pin_attachment(self, seen, &stripe)) continue;
        // The data may be a view of this very segment, overlapping the destination.
        std::memmove(static_cast<char*>(seen.address) + offset, data, static_cast<size_t>(length));
        unpin_attachment(self, stripe);
        Py_RETURN_NONE;
    }
}

// Fills a segment that the constructor created with init_character. The pages are faulted in
// first: MADV_POPULATE_WRITE reports pages that the kernel cannot supply (SHM_HUGETLB with
// SHM_NORESERVE and no huge pages to spare) as an error, where the fill itself would be killed by
// SIGBUS. A kernel that does not know the advice (EINVAL) fills as before. Prefaulting in one call
// costs no more than the fill's own page faults would (measured with a 64 MiB segment), so every
// fill does it.
bool fill_new_segment(SharedMemory* self, int id, char init_character) {
    PyTypeObject* type = Py_TYPE(self);
    // The kernel's size, not the argument: that is how much the mapping holds.
    uint64_t segment_size;
    if (!shm_size(type, id, &segment_size)) return false;
    const auto length = static_cast<size_t>(segment_size);
    if (length > 0 && madvise(self->address, length, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        raise_exc(type, Exc::Memory, "Not enough memory");
        return false;
    }
    std::memset(self->address, static_cast<unsigned char>(init_character), length);
    return true;
}

// Undoes a segment that the constructor created (IPC_EXCL) when a later step failed, so that it
// does not stay behind under a key the caller may never have learnt. The failed step's exception
// is set already; the clean-up leaves it as it is.
void discard_new_segment(SharedMemory* self, int id) {
    if (self->address != nullptr) {
        // Another thread's read or write may have found the new mapping already.
        AttachmentChange change(self);
        change.wait_for_copies();
        RangesLocked locked;
        shmdt(self->address);  // nothing can have a view of a mapping made just now
        attachment_forget(self);
        store_relaxed(self->address, static_cast<void*>(nullptr));
    }
    shmctl(id, IPC_RMID, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Slots

PyObject* SharedMemory_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    SharedMemory* shm = as_shm(self);
    shm->head.key = -1;
    shm->head.id = no_object;
    shm->attached_read_only = 0;
    shm->address = nullptr;
    shm->exports = 0;
    shm->export_size = 0;
    shm->map_start = 0;
    shm->map_end = 0;
    shm->next_attached = nullptr;
    shm->listed = false;
    shm->size = 0;
    shm->mapped_id = -1;
    shm->generation = 0;
    shm->owns_attachment = false;
    for (auto& stripe : shm->copies) stripe.count = 0;
    return self;
}

// The attachment stays mapped: neither it nor the segment belongs to the object, unless
// unpickling made it (owns_attachment), and then it is detached here. The object leaves the list
// of attached objects, since nothing can use the pages through it any more (a live view holds a
// reference, so no view outlives the object, and no copy is in flight without one).
void SharedMemory_dealloc(PyObject* self) {
    SharedMemory* shm = as_shm(self);
    if (shm->listed || (shm->owns_attachment && shm->address != nullptr)) {
        RangesLocked locked;
        if (shm->owns_attachment && shm->address != nullptr) {
            // Another object's view of these pages would keep them, as it keeps them from a
            // detach(); none can exist while this object is attached there, but the check costs
            // nothing.
            const auto start = reinterpret_cast<uintptr_t>(shm->address);
            const uint64_t length = shm->size != 0 ? shm->size : size_or(ipc_id(self), 1);
            if (!ranges_overlap(start, page_end(start, length))) shmdt(shm->address);
            shm->address = nullptr;
        }
        attachment_forget(shm);
    }
    ipc_dealloc(self);
}

int SharedMemory_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "size", "init_character", nullptr};
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    unsigned long size = 0;
    char init_character = ' ';
    ParserArgs call{Owned::borrow(args), Owned::borrow(kwds)};
    if (!check_unsigned_64(call, 3, "size", "The size must be less than 2**64") ||
        !PyArg_ParseTupleAndKeywords(call.args.get(), call.kwds.get(), "O&|iikc",
                                     const_cast<char**>(keywords), convert_key_param, &key,
                                     &flags, &mode, &size, &init_character))
        return -1;

    mode &= permission_bits;
    flags &= ~permission_bits;
    const bool create_exclusive = (flags & IPC_CREAT) && (flags & IPC_EXCL);
    if (!check_creation_flags(key, flags)) return -1;
    if (create_exclusive && size == 0) size = static_cast<unsigned long>(page_size());

    PyTypeObject* type = Py_TYPE(self);
    SharedMemory* shm = as_shm(self);
    key_t chosen = key.value;
    int id;
    int err = 0;
    if (key.is_none) {
        id = create_with_random_key([&](key_t k) { return shmget(k, size, flags | mode); },
                                    &chosen, &err);
    } else {
        id = shmget(chosen, size, flags | mode);
        err = errno;
    }
    if (id == -1) {
        if (err != 0) set_shmget_error(type, err, chosen, mode);
        return -1;
    }

    // The new attachment, the key and the id change together under the critical section, so
    // that a thread reading or writing through this object meanwhile uses the old segment with
    // its own mapping or the new one with its own. The earlier attachment stays mapped, as attach
    // leaves it.
    const bool writable = (mode & owner_write) != 0;
    CriticalSection locked(self);
    if (!shm_attach_locked(shm, id, nullptr, writable ? 0 : SHM_RDONLY) ||
        (writable && create_exclusive && !fill_new_segment(shm, id, init_character))) {
        if (create_exclusive) discard_new_segment(shm, id);
        // The earlier attachment is no longer the object's: it is left unusable.
        store_relaxed(shm->head.id, no_object);
        return -1;
    }
    ipc_publish(self, chosen, id);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Methods

PyObject* SharedMemory_attach(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"address", "flags", nullptr};
    PyObject* address_object = nullptr;
    int flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Oi", const_cast<char**>(keywords),
                                     &address_object, &flags))
        return nullptr;
    void* address;
    if (!shm_convert_address(address_object, &address)) return nullptr;
    if (!shm_attach(self, address, flags)) return nullptr;
    Py_RETURN_NONE;
}

constexpr char detach_with_views[] = "cannot detach while buffers are exported";

// Detaches self; the caller holds the critical section and has checked that it is attached.
PyObject* shm_detach_locked(SharedMemory* shm) {
    PyObject* self = reinterpret_cast<PyObject*>(shm);
    // Unmapping under a live view would leave it pointing at nothing: a view of this object, or
    // one of another object's that maps the same pages.
    if (shm->exports > 0) {
        PyErr_SetString(PyExc_BufferError, detach_with_views);
        return nullptr;
    }
    // The pages shmdt unmaps: the segment's size from the address. A segment whose size was
    // never learnt and can no longer be asked is taken at the length of its last view, at least
    // one page.
    const auto start = reinterpret_cast<uintptr_t>(shm->address);
    const uint64_t length = shm->size != 0
                                ? shm->size
                                : size_or(ipc_id(self), std::max<uint64_t>(shm->export_size, 1));
    const uintptr_t end = page_end(start, length);
    bool refused;
    int rc = 0;
    int err = 0;
    {
        AttachmentChange change(shm);
        change.wait_for_copies();
        RangesLocked ranges;
        refused = ranges_overlap(start, end);
        if (!refused) {
            rc = shmdt(shm->address);
            err = errno;
            attachment_forget(shm);
            store_relaxed(shm->address, static_cast<void*>(nullptr));
            shm->owns_attachment = false;
        }
    }
    if (refused) {
        PyErr_SetString(PyExc_BufferError, detach_with_views);
        return nullptr;
    }
    if (rc == 0) Py_RETURN_NONE;
    if (err == EINVAL)
        raise_exc(Py_TYPE(self), Exc::NotAttached, nullptr);
    else
        set_errno_error(err);
    return nullptr;
}

PyObject* SharedMemory_detach(PyObject* self, PyObject*) {
    SharedMemory* shm = as_shm(self);
    CriticalSection locked(self);
    // A failed attach leaves views of the earlier mapping alive; the object is not attached all
    // the same.
    if (shm->address == nullptr) {
        raise_exc(Py_TYPE(self), Exc::NotAttached, nullptr);
        return nullptr;
    }
    return shm_detach_locked(shm);
}

// `with SharedMemory(...) as mem:` gives the object itself, and detaches it when the block ends,
// however it ends; the segment stays. One that the block detached itself is left as it is.
PyObject* SharedMemory_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* SharedMemory_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    SharedMemory* shm = as_shm(self);
    CriticalSection locked(self);
    if (shm->address == nullptr) Py_RETURN_NONE;
    return shm_detach_locked(shm);
}

// (id, key, attached, read_only); the receiving process attaches the segment again when it was
// attached here, wherever its kernel places it.
PyObject* SharedMemory_reduce(PyObject* self, PyObject*) {
    SharedMemory* shm = as_shm(self);
    bool attached;
    bool read_only;
    {
        CriticalSection locked(self);
        attached = shm->address != nullptr;
        read_only = shm->attached_read_only != 0;
    }
    Owned fields = Owned::steal(Py_BuildValue("(iiNN)", ipc_id(self),
                                              static_cast<int>(ipc_key(self)), to_bool(attached),
                                              to_bool(read_only)));
    if (!fields) return nullptr;
    return ipc_reduce(self, fields.get());
}

PyObject* SharedMemory_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    long byte_count = 0;
    unsigned long offset = 0;
    if (!fast_read_args(args, nargs, kwnames, &byte_count, &offset)) {
        ParserArgs parsed;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !check_unsigned_64(parsed, 1, "offset", offset_overflow) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|lk",
                                         const_cast<char**>(read_keywords), &byte_count, &offset))
            return nullptr;
    }
    return shm_read_shared(as_shm(self), byte_count, offset);
}

const char* const read_into_keywords[] = {"buffer", "offset", nullptr};

// The copy of read_into: min(len(buffer), size - offset) bytes, with the mapping pinned as for
// read(). The buffer may be a view of this very mapping, hence memmove.
PyObject* shm_read_into_shared(SharedMemory* self, Py_buffer* view, unsigned long offset) {
    for (;;) {
        AttachmentSeen seen;
        uint64_t rest;
        const int found = see_readable(self, offset, &seen, &rest);
        if (found < 0) return nullptr;
        if (found == 0) continue;
        const auto room = static_cast<uint64_t>(view->len);
        const uint64_t count = room < rest ? room : rest;
        if (count != 0) {
            std::size_t stripe;
            if (!pin_attachment(self, seen, &stripe)) continue;
            std::memmove(view->buf, static_cast<const char*>(seen.address) + offset,
                         static_cast<std::size_t>(count));
            unpin_attachment(self, stripe);
        }
        return PyLong_FromUnsignedLongLong(count);
    }
}

PyObject* SharedMemory_read_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    BufferView buffer;
    unsigned long offset = 0;
    ParserArgs parsed;
    if (!parsed.rebuild(args, nargs, kwnames) ||
        !check_unsigned_64(parsed, 1, "offset", offset_overflow) ||
        !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "w*|k",
                                     const_cast<char**>(read_into_keywords), buffer.ptr(),
                                     &offset))
        return nullptr;
    return shm_read_into_shared(as_shm(self), buffer.ptr(), offset);
}

PyObject* SharedMemory_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    BufferView data;
    unsigned long offset = 0;
    if (!fast_write_args(args, nargs, kwnames, data.ptr(), &offset)) {
        ParserArgs parsed;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !check_unsigned_64(parsed, 1, "offset", offset_overflow) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "s*|k",
                                         const_cast<char**>(write_keywords), data.ptr(), &offset))
            return nullptr;
    }
    return shm_write_shared(as_shm(self), data.data(), static_cast<uint64_t>(data.size()),
                            offset);
}

// ---------------------------------------------------------------------------------------------
// Buffer export

int shm_get_buffer(PyObject* self, Py_buffer* view, int flags) {
    SharedMemory* shm = as_shm(self);
    PyTypeObject* type = Py_TYPE(self);
    CriticalSection locked(self);
    if (shm->address == nullptr) {
        raise_exc(type, Exc::NotAttached, "Buffer export attempt on unattached memory segment");
        return -1;
    }
    // The size found at attach time; the kernel's now when that was not known.
    uint64_t size = shm->size;
    if (size == 0 || ipc_id(self) != shm->mapped_id) {
        uint64_t kernel_size;
        if (!shm_size(type, ipc_id(self), &kernel_size)) return -1;
        if (size == 0) size = kernel_size;
    }
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_BufferError, "The segment is too large to export");
        return -1;
    }
    // Recorded for the process before the view exists, so that no detach or remap elsewhere can
    // take the pages from under it.
    const auto start = reinterpret_cast<uintptr_t>(shm->address);
    ViewRange* range = ranges_add(start, range_end(start, size));
    if (range == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    if (PyBuffer_FillInfo(view, self, shm->address, static_cast<Py_ssize_t>(size),
                          shm->attached_read_only, flags) < 0) {
        ranges_remove(range);
        return -1;
    }
    view->internal = range;
    ++shm->exports;
    shm->export_size = size;
    return 0;
}

void shm_release_buffer(PyObject* self, Py_buffer* view) {
    CriticalSection locked(self);
    --as_shm(self)->exports;
    if (view->internal != nullptr) ranges_remove(static_cast<ViewRange*>(view->internal));
}

// ---------------------------------------------------------------------------------------------
// Attributes

PyObject* shm_get_address(PyObject* self, void*) {
    void* address;
    {
        CriticalSection locked(self);
        address = as_shm(self)->address;
    }
    return PyLong_FromVoidPtr(address);
}

PyObject* shm_get_attached(PyObject* self, void*) {
    bool attached;
    {
        CriticalSection locked(self);
        attached = as_shm(self)->address != nullptr;
    }
    return to_bool(attached);
}

// Every kernel attribute is one fresh IPC_STAT; they differ only in the field they pick.
PyObject* shm_get(PyObject* self, void* closure) {
    int id;
    if (!live_id(self, &id)) return nullptr;
    return shm_get_value(Py_TYPE(self), id, field_of(closure).field);
}

constexpr Field size_field{"size", FIELD_SHM_SIZE, nullptr, 0};
constexpr Field attach_time_field{"last_attach_time", FIELD_SHM_LAST_ATTACH_TIME, nullptr, 0};
constexpr Field detach_time_field{"last_detach_time", FIELD_SHM_LAST_DETACH_TIME, nullptr, 0};
constexpr Field change_time_field{"last_change_time", FIELD_SHM_LAST_CHANGE_TIME, nullptr, 0};
constexpr Field creator_pid_field{"creator_pid", FIELD_SHM_CREATOR_PID, nullptr, 0};
constexpr Field last_pid_field{"last_pid", FIELD_SHM_LAST_PID, nullptr, 0};
constexpr Field attached_field{"number_attached", FIELD_SHM_NUMBER_ATTACHED, nullptr, 0};
constexpr Field uid_field{"uid", FIELD_UID, "Attribute 'uid' must be an integer", 0xFFFFFFFFu};
constexpr Field gid_field{"gid", FIELD_GID, "attribute 'gid' must be an integer", 0xFFFFFFFFu};
constexpr Field cuid_field{"cuid", FIELD_CUID, nullptr, 0};
constexpr Field cgid_field{"cgid", FIELD_CGID, nullptr, 0};
constexpr Field mode_field{"mode", FIELD_MODE, "attribute 'mode' must be an integer", 0xFFFFu};

// ---------------------------------------------------------------------------------------------
// Type

PyMethodDef SharedMemory_methods[] = {
    {"read", as_method(SharedMemory_read), METH_FASTCALL | METH_KEYWORDS,
     "read($self, /, byte_count=0, offset=0)\n--\n\n"
     "Read n bytes from the shared memory at the given offset into a Python string"},
    {"read_into", as_method(SharedMemory_read_into), METH_FASTCALL | METH_KEYWORDS,
     "read_into($self, /, buffer, offset=0)\n--\n\n"
     "Copy bytes from the shared memory at the given offset into a writable buffer; returns "
     "the number of bytes copied"},
    {"write", as_method(SharedMemory_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, /, s, offset=0)\n--\n\n"
     "Write the string to the shared memory at the offset given"},
    {"remove", ipc_remove<ShmTraits>, METH_NOARGS,
     "remove($self, /)\n--\n\nRemoves (deletes) the shared memory from the system"},
    {"attach", as_method(SharedMemory_attach), METH_VARARGS | METH_KEYWORDS,
     "attach($self, /, address=None, flags=0)\n--\n\nAttaches the shared memory"},
    {"detach", SharedMemory_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nDetaches the shared memory"},
    {"__enter__", SharedMemory_enter, METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the object itself"},
    {"__exit__", as_method(SharedMemory_exit), METH_FASTCALL,
     "__exit__($self, /, *args)\n--\n\n"
     "Detaches the shared memory if it is attached; never removes it"},
    {"__reduce__", SharedMemory_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef SharedMemory_members[] = {
    {"id", Py_T_INT, offsetof(IpcObject, id), Py_READONLY, "The id assigned by the system"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef SharedMemory_gets_and_sets[] = {
    {"key", ipc_get_key, nullptr, "The key passed to the constructor. Read only.", nullptr},
    {"size", shm_get, nullptr, "The size of the segment in bytes. Read only.",
     closure_of(size_field)},
    {"address", shm_get_address, nullptr, "The memory address of the segment. Read only.",
     nullptr},
    {"attached", shm_get_attached, nullptr, "True if the segment is attached. Read only.",
     nullptr},
    {"last_attach_time", shm_get, nullptr,
     "The most recent time this segment was attached. Read only.", closure_of(attach_time_field)},
    {"last_detach_time", shm_get, nullptr,
     "The most recent time this segment was detached. Read only.", closure_of(detach_time_field)},
    {"last_change_time", shm_get, nullptr,
     "The time of the most recent change to this segment's uid, gid, mode, or the time the "
     "segment was removed. Read only.",
     closure_of(change_time_field)},
    {"creator_pid", shm_get, nullptr, "The process id of the creator. Read only.",
     closure_of(creator_pid_field)},
    {"last_pid", shm_get, nullptr,
     "The id of the process that performed the most recent attach or detach. Read only.",
     closure_of(last_pid_field)},
    {"number_attached", shm_get, nullptr, "The current number of attached processes. Read only.",
     closure_of(attached_field)},
    {"uid", ipc_get_perm<ShmTraits>, ipc_set_perm<ShmTraits>, "The segment's UID.",
     closure_of(uid_field)},
    {"gid", ipc_get_perm<ShmTraits>, ipc_set_perm<ShmTraits>, "The segment's GID.",
     closure_of(gid_field)},
    {"cuid", ipc_get_perm<ShmTraits>, nullptr, "The UID of the segment's creator. Read only.",
     closure_of(cuid_field)},
    {"cgid", ipc_get_perm<ShmTraits>, nullptr, "The GID of the segment's creator. Read only.",
     closure_of(cgid_field)},
    {"mode", ipc_get_perm<ShmTraits>, ipc_set_perm<ShmTraits>, "Permissions.",
     closure_of(mode_field)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SharedMemory_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(SharedMemory_new)},
    {Py_tp_init, reinterpret_cast<void*>(SharedMemory_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SharedMemory_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ipc_repr<ShmTraits>)},
    {Py_tp_str, reinterpret_cast<void*>(ipc_str)},
    {Py_tp_doc, const_cast<char*>("SharedMemory(key, flags=0, mode=0o600, size=0, "
                                  "init_character=b' ')\n--\n\n"
                                  "System V shared memory object")},
    {Py_tp_methods, SharedMemory_methods},
    {Py_tp_members, SharedMemory_members},
    {Py_tp_getset, SharedMemory_gets_and_sets},
    {Py_bf_getbuffer, reinterpret_cast<void*>(shm_get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(shm_release_buffer)},
    {0, nullptr},
};

}  // namespace

PyType_Spec shared_memory_spec =
    ipc_type_spec("varnel.SharedMemory", static_cast<int>(sizeof(SharedMemory)),
                  SharedMemory_slots);

// ---------------------------------------------------------------------------------------------
// Steps shared with the module functions

PyObject* shm_attach_new(PyTypeObject* type, int id, void* address, int flags) {
    // A fresh record, as the allocation slot leaves it; the initialiser does not run.
    Owned shm = Owned::steal(SharedMemory_new(type, nullptr, nullptr));
    if (!shm) return nullptr;
    CriticalSection locked(shm.get());
    if (!shm_attach_locked(as_shm(shm.get()), id, address, flags)) return nullptr;
    store_relaxed(as_shm(shm.get())->head.id, id);
    return shm.release();
}

int shm_restore(PyObject* self, PyObject* fields) {
    int id, key, attached, read_only;
    if (!PyArg_ParseTuple(fields, "iipp:_rebuild", &id, &key, &attached, &read_only)) return -1;
    shmid_ds ds;
    bool readable;
    if (!ipc_restore_check<ShmTraits>(Py_TYPE(self), id, static_cast<key_t>(key), &ds, &readable))
        return -1;
    SharedMemory* shm = as_shm(self);
    CriticalSection locked(self);
    // The flag outlives a detach, as it does on the object that was pickled.
    shm->attached_read_only = read_only;
    if (attached && !shm_attach_locked(shm, id, nullptr, read_only ? SHM_RDONLY : 0)) return -1;
    // Nobody else knows the attachment that unpickling made: dropping the object detaches it.
    shm->owns_attachment = attached != 0;
    ipc_publish(self, static_cast<key_t>(key), id);
    return 0;
}

void ShmTraits::raise(PyTypeObject* type, IpcCall call, int err, int id) {
    switch (call) {
        case IpcCall::Stat:
        case IpcCall::StatForSet:
            set_shmctl_error(type, stat_errors, err, id);
            return;
        case IpcCall::Set:
            set_shmctl_error(type, ipc_set_errors, err, id);
            return;
        case IpcCall::Remove:
            set_shmctl_error(type, rmid_errors, err, id);
            return;
    }
}

int shm_convert_address(PyObject* object, void** address) {
    if (object == nullptr || object == Py_None) {
        *address = nullptr;
        return 1;
    }
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "address must be a long");
        return 0;
    }
    void* converted = PyLong_AsVoidPtr(object);
    if (converted == nullptr && PyErr_Occurred()) return 0;
    *address = converted;
    return 1;
}
