// SharedMemory: one System V shared memory segment and at most one attachment of it in this
// process. Creating, attaching, detaching and removing; reading and writing bytes and exporting
// them in place through the buffer protocol; the kernel attributes of the segment.
#include "common.hpp"

#include <sys/shm.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int permission_bits = 0777;
constexpr int owner_write = 0200;

const char no_segment_text[] = "No shared memory with id %d exists";

// ---------------------------------------------------------------------------------------------
// Errno tables, one per kernel operation.

void set_shmget_error(int err, const SharedMemory* self, int mode) {
    switch (err) {
        case ENOENT:
            PyErr_Format(pExistentialException, "No shared memory exists with the key %ld",
                         static_cast<long>(self->key));
            break;
        case ENOMEM:
            PyErr_SetString(PyExc_MemoryError, "Not enough memory");
            break;
        case EACCES: {
            // The interpreter's formatter has no octal conversion.
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
            PyErr_Format(pPermissionsException,
                         "Permission %s cannot be granted on the existing segment", octal);
            break;
        }
        case EEXIST:
            PyErr_Format(pExistentialException, "Shared memory with the key %ld already exists",
                         static_cast<long>(self->key));
            break;
        case EINVAL:
            PyErr_SetString(PyExc_ValueError, "The size is invalid");
            break;
        case ENOSPC:
            PyErr_SetString(PyExc_OSError,
                            "Not enough shared memory identifiers available (ENOSPC)");
            break;
        default:
            set_errno_error(err);
    }
}

void set_shmat_error(int err) {
    switch (err) {
        case ENOMEM:
            PyErr_SetString(PyExc_MemoryError, "Not enough memory");
            break;
        case EINVAL:
            PyErr_SetString(PyExc_ValueError, "Invalid id, address, or flags");
            break;
        case EACCES:
            PyErr_SetString(pPermissionsException, "No permission to attach");
            break;
        default:
            set_errno_error(err);
    }
}

// The three shmctl tables (IPC_STAT, IPC_SET, IPC_RMID) share the vanished-segment case and differ
// in the one errno that is a PermissionsError, and in its text.
void set_shmctl_error(int err, int id, int permission_errno, const char* permission_text) {
    if (err == permission_errno)
        PyErr_SetString(pPermissionsException, permission_text);
    else if (err == EINVAL || err == EIDRM)
        PyErr_Format(pExistentialException, no_segment_text, id);
    else
        set_errno_error(err);
}

void set_stat_error(int err, int id) {
    set_shmctl_error(err, id, EACCES,
                     "You do not have permission to read the shared memory attribute");
}

void set_ipc_set_error(int err, int id) {
    set_shmctl_error(err, id, EPERM,
                     "You do not have permission to change the shared memory's attributes");
}

void set_rmid_error(int err, int id) {
    set_shmctl_error(err, id, EPERM, "You do not have permission to remove the shared memory");
}

// ---------------------------------------------------------------------------------------------
// Kernel status

// Fills *ds with the segment's status; -1 with the exception set when the kernel refuses. The
// data paths use this directly so that asking for the size builds no Python object.
int shm_stat(int id, shmid_ds* ds) {
    if (shmctl(id, IPC_STAT, ds) == 0) return 0;
    set_stat_error(errno, id);
    return -1;
}

// The segment's size as the kernel reports it now; never cached, since nothing stops another
// process from removing the segment between two calls.
bool shm_size(int id, uint64_t* size) {
    shmid_ds ds;
    if (shm_stat(id, &ds) < 0) return false;
    *size = static_cast<uint64_t>(ds.shm_segsz);
    return true;
}

PyObject* shm_get_value(int id, int field) {
    shmid_ds ds;
    if (shm_stat(id, &ds) < 0) return nullptr;
    switch (field) {
        case FIELD_UID:
            return PyLong_FromUnsignedLong(static_cast<uint32_t>(ds.shm_perm.uid));
        case FIELD_GID:
            return PyLong_FromUnsignedLong(static_cast<uint32_t>(ds.shm_perm.gid));
        case FIELD_CUID:
            return PyLong_FromUnsignedLong(static_cast<uint32_t>(ds.shm_perm.cuid));
        case FIELD_CGID:
            return PyLong_FromUnsignedLong(static_cast<uint32_t>(ds.shm_perm.cgid));
        case FIELD_MODE:
            return PyLong_FromUnsignedLong(static_cast<uint16_t>(ds.shm_perm.mode));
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
            PyErr_Format(pInternalException, "Bad field %d passed to shm_get_value", field);
            return nullptr;
    }
}

// Read-modify-write of the segment's permission record. Not atomic against other processes:
// a change made between the two calls is overwritten, as with any IPC_SET.
int shm_set_ipc_perm_value(int id, int field, uint32_t value) {
    shmid_ds ds;
    if (shm_stat(id, &ds) < 0) return -1;
    switch (field) {
        case FIELD_UID:
            ds.shm_perm.uid = static_cast<uid_t>(value);
            break;
        case FIELD_GID:
            ds.shm_perm.gid = static_cast<gid_t>(value);
            break;
        case FIELD_MODE:
            ds.shm_perm.mode = static_cast<mode_t>(static_cast<uint16_t>(value));
            break;
        default:
            PyErr_Format(pInternalException, "Bad field %d passed to shm_set_ipc_perm_value",
                         field);
            return -1;
    }
    if (shmctl(id, IPC_SET, &ds) == 0) return 0;
    set_ipc_set_error(errno, id);
    return -1;
}

// The three writable attributes share one setter; only the name, the field, the TypeError text
// and the width of the kernel field differ.
struct PermSetter {
    const char* name;
    IpcField field;
    const char* type_error;
    uint32_t mask;
};

constexpr PermSetter uid_setter{"uid", FIELD_UID, "Attribute 'uid' must be an integer",
                                0xFFFFFFFFu};
constexpr PermSetter gid_setter{"gid", FIELD_GID, "attribute 'gid' must be an integer",
                                0xFFFFFFFFu};
constexpr PermSetter mode_setter{"mode", FIELD_MODE, "attribute 'mode' must be an integer",
                                 0xFFFFu};

int shm_set_perm(PyObject* self, PyObject* value, const PermSetter& setter) {
    if (value == nullptr) return refuse_delete(setter.name);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, setter.type_error);
        return -1;
    }
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    // Two's-complement narrowing: -1 becomes all ones of the field's width.
    auto narrowed = static_cast<uint32_t>(static_cast<unsigned long>(v) & setter.mask);
    return shm_set_ipc_perm_value(as_shm(self)->id, setter.field, narrowed);
}

const char* const read_keywords[] = {"byte_count", "offset", nullptr};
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps shared with the module functions

PyObject* shm_attach(SharedMemory* self, void* address, int flags) {
    // An earlier attachment is deliberately left mapped: views exported from it may still be
    // alive, and nothing else in the process can tell whether they are.
    void* mapped = shmat(self->id, address, flags);
    if (mapped == reinterpret_cast<void*>(-1)) {
        int err = errno;
        self->address = nullptr;
        set_shmat_error(err);
        return nullptr;
    }
    self->address = mapped;
    self->attached_read_only = (flags & SHM_RDONLY) ? 1 : 0;
    Py_RETURN_NONE;
}

PyObject* shm_remove(int id) {
    if (shmctl(id, IPC_RMID, nullptr) == 0) Py_RETURN_NONE;
    set_rmid_error(errno, id);
    return nullptr;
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

// ---------------------------------------------------------------------------------------------
// Slots

PyObject* SharedMemory_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    SharedMemory* shm = as_shm(self);
    shm->key = -1;
    shm->id = 0;
    shm->attached_read_only = 0;
    shm->address = nullptr;
    shm->exports = 0;
    return self;
}

int SharedMemory_init(PyObject* object, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "flags", "mode", "size", "init_character", nullptr};
    SharedMemory* self = as_shm(object);
    KeyParam key;
    int flags = 0;
    int mode = 0600;
    unsigned long size = 0;
    char init_character = ' ';
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|iikc", const_cast<char**>(keywords),
                                     convert_key_param, &key, &flags, &mode, &size,
                                     &init_character))
        return -1;

    mode &= permission_bits;
    flags &= ~permission_bits;
    const bool create_exclusive = (flags & IPC_CREAT) && (flags & IPC_EXCL);
    if (!check_creation_flags(key, flags)) return -1;
    if (create_exclusive && size == 0) size = static_cast<unsigned long>(varnel_page_size);

    for (;;) {
        errno = 0;
        self->key = key.is_none ? get_random_key() : key.value;
        self->id = shmget(self->key, size, flags | mode);
        if (self->id != -1) break;
        int err = errno;
        if (key.is_none && err == EEXIST) continue;
        set_shmget_error(err, self, mode);
        return -1;
    }

    const bool writable = (mode & owner_write) != 0;
    Owned attached = Owned::steal(shm_attach(self, nullptr, writable ? 0 : SHM_RDONLY));
    if (!attached) return -1;

    if (writable && create_exclusive) {
        // The kernel's size, not the argument: that is how much the mapping holds.
        uint64_t segment_size;
        if (!shm_size(self->id, &segment_size)) return -1;
        std::memset(self->address, static_cast<unsigned char>(init_character),
                    static_cast<size_t>(segment_size));
    }
    return 0;
}

void SharedMemory_dealloc(PyObject* self) {
    // Neither the attachment nor the segment belongs to the object. A live view holds a
    // reference, so no view can outlive this.
    Py_TYPE(self)->tp_free(self);
}

PyObject* shm_str(PyObject* self) {
    const SharedMemory* shm = as_shm(self);
    return PyUnicode_FromFormat("Key=%ld, id=%d", static_cast<long>(shm->key), shm->id);
}

PyObject* shm_repr(PyObject* self) {
    return PyUnicode_FromFormat("varnel.SharedMemory(%ld)", static_cast<long>(as_shm(self)->key));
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
    return shm_attach(as_shm(self), address, flags);
}

PyObject* SharedMemory_detach(PyObject* object, PyObject*) {
    SharedMemory* self = as_shm(object);
    // Unmapping under a live view would leave it pointing at nothing.
    if (self->exports > 0) {
        PyErr_SetString(PyExc_BufferError, "cannot detach while buffers are exported");
        return nullptr;
    }
    int rc = shmdt(self->address);
    int err = errno;
    self->address = nullptr;
    if (rc == 0) Py_RETURN_NONE;
    if (err == EINVAL)
        PyErr_SetNone(pNotAttachedException);
    else
        set_errno_error(err);
    return nullptr;
}

PyObject* SharedMemory_remove(PyObject* self, PyObject*) { return shm_remove(as_shm(self)->id); }

PyObject* SharedMemory_read(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    SharedMemory* self = as_shm(object);
    long byte_count = 0;
    unsigned long offset = 0;
    if (!fast_read_args(args, nargs, kwnames, &byte_count, &offset)) {
        ParserArgs parsed;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), "|lk",
                                         const_cast<char**>(read_keywords), &byte_count, &offset))
            return nullptr;
    }
    if (self->address == nullptr) {
        PyErr_SetString(pNotAttachedException, "Read attempt on unattached memory segment");
        return nullptr;
    }
    uint64_t size;
    if (!shm_size(self->id, &size)) return nullptr;
    if (offset >= size) {
        PyErr_SetString(PyExc_ValueError, "The offset must be less than the segment size");
        return nullptr;
    }
    if (byte_count < 0) {
        PyErr_SetString(PyExc_ValueError, "The byte_count cannot be negative");
        return nullptr;
    }
    // offset < size, so the rest cannot wrap.
    const uint64_t rest = size - offset;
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
    const char* start = static_cast<const char*>(self->address) + offset;
    return PyBytes_FromStringAndSize(start, static_cast<Py_ssize_t>(count));
}

PyObject* SharedMemory_write(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const char args_format[] = "s*|k";
    SharedMemory* self = as_shm(object);
    BufferView data;
    unsigned long offset = 0;
    if (!fast_write_args(args, nargs, kwnames, data.ptr(), &offset)) {
        ParserArgs parsed;
        if (!parsed.rebuild(args, nargs, kwnames) ||
            !PyArg_ParseTupleAndKeywords(parsed.args.get(), parsed.kwds.get(), args_format,
                                         const_cast<char**>(write_keywords), data.ptr(), &offset))
            return nullptr;
    }
    // The flag outlives a detach, so a read-only object keeps reporting this error.
    if (self->attached_read_only) {
        PyErr_SetString(PyExc_OSError, "Write attempt on read-only memory segment");
        return nullptr;
    }
    if (self->address == nullptr) {
        PyErr_SetString(pNotAttachedException, "Write attempt on unattached memory segment");
        return nullptr;
    }
    uint64_t size;
    if (!shm_size(self->id, &size)) return nullptr;
    const auto length = static_cast<uint64_t>(data.size());
    // Tested as two comparisons so that no sum can wrap round into a pass.
    if (offset > size || length > size - offset) {
        PyErr_SetString(PyExc_ValueError, "Attempt to write past end of memory segment");
        return nullptr;
    }
    // The data may be a view of this very segment, overlapping the destination.
    if (length > 0)
        std::memmove(static_cast<char*>(self->address) + offset, data.data(),
                     static_cast<size_t>(length));
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Buffer export

int shm_get_buffer(PyObject* object, Py_buffer* view, int flags) {
    SharedMemory* self = as_shm(object);
    if (self->address == nullptr) {
        PyErr_SetString(pNotAttachedException,
                        "Buffer export attempt on unattached memory segment");
        return -1;
    }
    uint64_t size;
    if (!shm_size(self->id, &size)) return -1;
    if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_BufferError, "The segment is too large to export");
        return -1;
    }
    if (PyBuffer_FillInfo(view, object, self->address, static_cast<Py_ssize_t>(size),
                          self->attached_read_only, flags) < 0)
        return -1;
    ++self->exports;
    return 0;
}

void shm_release_buffer(PyObject* object, Py_buffer*) { --as_shm(object)->exports; }

// ---------------------------------------------------------------------------------------------
// Attributes

PyObject* shm_get_key(PyObject* self, void*) {
    return PyLong_FromLongLong(static_cast<long long>(as_shm(self)->key));
}

PyObject* shm_get_address(PyObject* self, void*) {
    return PyLong_FromVoidPtr(as_shm(self)->address);
}

PyObject* shm_get_attached(PyObject* self, void*) {
    return to_bool(as_shm(self)->address != nullptr);
}

// Every kernel attribute is one fresh IPC_STAT; they differ only in the field they pick.
template <IpcField F>
PyObject* shm_field(PyObject* self) {
    return shm_get_value(as_shm(self)->id, F);
}

PyObject* shm_get_size(PyObject* self, void*) { return shm_field<FIELD_SHM_SIZE>(self); }
PyObject* shm_get_last_attach_time(PyObject* self, void*) {
    return shm_field<FIELD_SHM_LAST_ATTACH_TIME>(self);
}
PyObject* shm_get_last_detach_time(PyObject* self, void*) {
    return shm_field<FIELD_SHM_LAST_DETACH_TIME>(self);
}
PyObject* shm_get_last_change_time(PyObject* self, void*) {
    return shm_field<FIELD_SHM_LAST_CHANGE_TIME>(self);
}
PyObject* shm_get_creator_pid(PyObject* self, void*) {
    return shm_field<FIELD_SHM_CREATOR_PID>(self);
}
PyObject* shm_get_last_pid(PyObject* self, void*) { return shm_field<FIELD_SHM_LAST_PID>(self); }
PyObject* shm_get_number_attached(PyObject* self, void*) {
    return shm_field<FIELD_SHM_NUMBER_ATTACHED>(self);
}
PyObject* shm_get_uid(PyObject* self, void*) { return shm_field<FIELD_UID>(self); }
PyObject* shm_get_gid(PyObject* self, void*) { return shm_field<FIELD_GID>(self); }
PyObject* shm_get_cuid(PyObject* self, void*) { return shm_field<FIELD_CUID>(self); }
PyObject* shm_get_cgid(PyObject* self, void*) { return shm_field<FIELD_CGID>(self); }
PyObject* shm_get_mode(PyObject* self, void*) { return shm_field<FIELD_MODE>(self); }

int shm_set_uid(PyObject* self, PyObject* value, void*) {
    return shm_set_perm(self, value, uid_setter);
}

int shm_set_gid(PyObject* self, PyObject* value, void*) {
    return shm_set_perm(self, value, gid_setter);
}

int shm_set_mode(PyObject* self, PyObject* value, void*) {
    return shm_set_perm(self, value, mode_setter);
}
