"""SharedMemory: creating and opening segments, attachment, reading and writing, buffer views,
the kernel attributes and their setters, and removal, all against the real kernel.

Tests whose failure could touch unmapped memory, or that leave an extra mapping behind on
purpose, run in a forked child: a fault there fails the test instead of killing the run, and the
child's mappings go away with it."""

from __future__ import annotations

import ctypes
import errno
import os
import re
import time

import pytest

import varnel
from conftest import in_private_ipc, run_in_child, run_unprivileged

IPC_CREAT = varnel.IPC_CREAT
IPC_EXCL = varnel.IPC_EXCL
IPC_CREX = varnel.IPC_CREX
SHM_RDONLY = varnel.SHM_RDONLY
SHM_RND = varnel.SHM_RND
PAGE = varnel.PAGE_SIZE

PAST_END = "Attempt to write past end of memory segment"
READ_ONLY = "Write attempt on read-only memory segment"
READ_UNATTACHED = "Read attempt on unattached memory segment"
WRITE_UNATTACHED = "Write attempt on unattached memory segment"
EXPORT_UNATTACHED = "Buffer export attempt on unattached memory segment"
DETACH_WITH_VIEWS = "cannot detach while buffers are exported"
NO_READ_PERMISSION = "You do not have permission to read the shared memory attribute"
NO_CHANGE_PERMISSION = "You do not have permission to change the shared memory's attributes"

KERNEL_ATTRIBUTES = [
    "size",
    "last_attach_time",
    "last_detach_time",
    "last_change_time",
    "creator_pid",
    "last_pid",
    "number_attached",
    "uid",
    "gid",
    "cuid",
    "cgid",
    "mode",
]


def no_segment(ident: int) -> str:
    return f"No shared memory with id {ident} exists"


def fresh() -> varnel.SharedMemory:
    """An object as allocation leaves it, the initialiser not run."""
    return varnel.SharedMemory.__new__(varnel.SharedMemory)


@pytest.fixture
def digits(make_shm):
    """A 10-byte segment holding b'0123456789'."""
    obj = make_shm(size=10)
    obj.write(b"0123456789")
    return obj


# --------------------------------------------------------------------------------------------
# Constructor


def test_random_key_creates_a_page_filled_with_spaces(shm):
    assert 1 <= shm.key <= 32766
    assert shm.size == PAGE == 4096
    assert shm.mode == 0o600
    assert shm.attached
    assert shm.read() == b" " * PAGE
    # The key that succeeded names the segment.
    other = varnel.SharedMemory(shm.key)
    try:
        assert other.id == shm.id
    finally:
        other.detach()


@pytest.mark.parametrize("fill", [b"x", bytearray(b"\x00"), b"\xff"])
def test_fill_uses_init_character_over_the_kernel_size(make_shm, fill):
    obj = make_shm(size=10, init_character=fill)
    assert obj.size == 10
    assert obj.read() == bytes(fill) * 10


def test_create_without_excl_neither_fills_nor_rounds_size(cleanup, free_key):
    key = free_key()
    # Size 0 reaches the kernel as 0, which refuses it for a new segment.
    with pytest.raises(ValueError) as excinfo:
        varnel.SharedMemory(key, IPC_CREAT)
    assert str(excinfo.value) == "The size is invalid"

    obj = cleanup.shm(varnel.SharedMemory(key, IPC_CREAT, size=100, init_character=b"x"))
    try:
        assert obj.size == 100
        assert obj.read() == b"\x00" * 100
    finally:
        obj.detach()


def test_permission_bits_outside_mode_are_dropped(make_shm):
    assert make_shm(flags=IPC_CREX | 0o666).mode == 0o600
    assert make_shm(mode=0o100644).mode == 0o644


def test_open_existing_segment(shm):
    shm.write(b"shared", 7)
    for flags in (0, IPC_CREAT):
        other = varnel.SharedMemory(shm.key, flags)
        try:
            assert other.id == shm.id
            assert other.key == shm.key
            # An opened segment keeps its contents: no fill without IPC_EXCL.
            assert other.read(6, 7) == b"shared"
            assert other.address != shm.address
        finally:
            other.detach()


def test_open_errors(shm, free_key):
    with pytest.raises(varnel.ExistentialError) as excinfo:
        varnel.SharedMemory(shm.key, IPC_CREX)
    assert str(excinfo.value) == f"Shared memory with the key {shm.key} already exists"

    missing = free_key()
    with pytest.raises(varnel.ExistentialError) as excinfo:
        varnel.SharedMemory(missing)
    assert str(excinfo.value) == f"No shared memory exists with the key {missing}"

    with pytest.raises(ValueError) as excinfo:
        varnel.SharedMemory(shm.key, size=PAGE + 1)
    assert str(excinfo.value) == "The size is invalid"


@pytest.mark.parametrize(
    "mode, text",
    [(0o600, "600"), (0o400, "400"), (0o1644, "644"), (0o4, "4")],
)
def test_eacces_message_prints_the_masked_mode_in_octal(shm, mode, text):
    key = shm.key

    def open_it():
        varnel.SharedMemory(key, mode=mode)

    with pytest.raises(varnel.PermissionsError) as excinfo:
        run_unprivileged(open_it)
    assert str(excinfo.value) == f"Permission {text} cannot be granted on the existing segment"


def test_enospc_is_an_oserror_with_its_errno():
    def body():
        with open("/proc/sys/kernel/shmmni", "w") as f:
            f.write("1")
        first = varnel.SharedMemory(None, IPC_CREX)
        try:
            varnel.SharedMemory(None, IPC_CREX)
        except OSError as exc:
            return type(exc), exc.args, exc.errno, first.size
        return None

    kind, args, err, first_size = in_private_ipc(body)
    assert kind is OSError
    assert args == (errno.ENOSPC, "Not enough shared memory identifiers available (ENOSPC)")
    assert err == errno.ENOSPC
    assert first_size == PAGE


def test_huge_segment_is_not_enough_memory():
    # Either the kernel refuses to account for it, or the attach finds no address space for
    # a petabyte; both are reported the same way.
    def body():
        try:
            varnel.SharedMemory(1234, IPC_CREAT, size=2**50)
        except MemoryError as exc:
            return exc.args
        return None

    assert in_private_ipc(body) == ("Not enough memory",)


def segments_made_by(pid: int) -> list[int]:
    """The ids of the segments that the process pid created, as /proc lists them."""
    with open("/proc/sysvipc/shm") as f:
        next(f)
        return [int(fields[1]) for fields in map(str.split, f) if int(fields[4]) == pid]


def test_pages_the_kernel_cannot_supply_are_not_enough_memory():
    # SHM_HUGETLB | SHM_NORESERVE reach shmget unchanged; with no huge page to spare the segment
    # is made, but its pages cannot be had, and touching them would raise SIGBUS. The
    # constructor reports it and removes the segment it made.
    with open("/proc/meminfo") as f:
        free = [int(line.split()[1]) for line in f if line.startswith("HugePages_Free:")]
    if free != [0]:
        pytest.skip("huge pages are available here")

    def body():
        try:
            varnel.SharedMemory(None, IPC_CREX | 0o4000 | 0o10000, size=5000)
        except MemoryError as exc:
            result = exc.args
        else:
            result = None
        with open("/proc/sysvipc/shm") as f:
            return result, len(f.readlines()) - 1

    assert in_private_ipc(body) == (("Not enough memory",), 0)


def test_failed_attach_removes_the_segment_the_constructor_made(cleanup):
    def body():
        try:
            varnel.SharedMemory(None, IPC_CREX, mode=0o200)  # writable, so attached read-write
        except varnel.PermissionsError as exc:
            return str(exc), segments_made_by(os.getpid())
        return None, segments_made_by(os.getpid())

    text, left = run_unprivileged(body)
    for ident in left:
        cleanup.add(varnel.remove_shared_memory, ident)
    assert (text, left) == ("No permission to attach", [])


@pytest.mark.parametrize("flags", [0, IPC_CREAT])
def test_failed_attach_of_an_existing_segment_keeps_it(shm, flags):
    key = shm.key

    def body():
        try:
            varnel.SharedMemory(key, flags, mode=0)  # asks shmget for nothing, shmat to read
        except varnel.PermissionsError as exc:
            return str(exc)
        return None

    assert run_unprivileged(body) == "No permission to attach"
    other = varnel.SharedMemory(key)
    other.detach()
    assert other.id == shm.id


def test_mode_without_owner_write_attaches_read_only_and_skips_fill(make_shm):
    ro = make_shm(mode=0o400)
    assert ro.attached
    assert ro.read() == b"\x00" * PAGE
    with pytest.raises(OSError) as excinfo:
        ro.write(b"x")
    assert excinfo.value.args == (READ_ONLY,)
    assert memoryview(ro).readonly

    # The attach follows the mode argument, not the existing segment's mode.
    rw = make_shm()
    other = varnel.SharedMemory(rw.key, mode=0o444)
    try:
        with pytest.raises(OSError, match=re.escape(READ_ONLY)):
            other.write(b"x")
        assert other.read(1) == b" "
    finally:
        other.detach()


def test_fresh_object_state():
    obj = fresh()
    assert (obj.key, obj.id, obj.attached, obj.address) == (-1, -1, False, 0)
    assert str(obj) == "Key=-1, id=-1"
    assert repr(obj) == "varnel.SharedMemory(-1)"
    with pytest.raises(varnel.NotAttachedError, match=re.escape(READ_UNATTACHED)):
        obj.read()
    with pytest.raises(varnel.NotAttachedError, match=re.escape(WRITE_UNATTACHED)):
        obj.write(b"x")
    with pytest.raises(varnel.NotAttachedError, match=re.escape(EXPORT_UNATTACHED)):
        memoryview(obj)
    with pytest.raises(varnel.NotAttachedError) as excinfo:
        obj.detach()
    assert excinfo.value.args == ()


def test_failed_reinit_leaves_the_object_as_it_was(shm, free_key):
    missing = free_key()

    def body():
        before = (shm.key, shm.id, shm.attached)
        shm.write(b"kept")
        with pytest.raises(varnel.ExistentialError):
            shm.__init__(missing)
        assert (shm.key, shm.id, shm.attached) == before
        assert shm.read(4) == b"kept"
        shm.detach()
        return True

    assert run_in_child(body)


def test_reinit_keeps_the_earlier_mapping_for_its_views(shm):
    def body():
        before = shm.number_attached
        view = memoryview(shm)
        first = shm.address
        shm.__init__(shm.key)
        assert shm.attached and shm.address != first
        assert shm.number_attached == before + 1
        view[0:4] = b"old!"
        assert shm.read(4) == b"old!"
        with pytest.raises(BufferError, match=re.escape(DETACH_WITH_VIEWS)):
            shm.detach()
        view.release()
        shm.detach()
        # The mapping the object forgot is still there.
        return shm.number_attached - before

    assert run_in_child(body) == 0


def test_subclass_is_constructed_through_its_own_type(cleanup):
    class Segment(varnel.SharedMemory):
        pass

    obj = cleanup.shm(Segment(None, IPC_CREX, size=16))
    try:
        assert type(obj) is Segment
        assert obj.read() == b" " * 16
    finally:
        obj.detach()


# --------------------------------------------------------------------------------------------
# Attach and detach


def test_detach_twice(shm):
    assert shm.detach() is None
    assert (shm.attached, shm.address) == (False, 0)
    with pytest.raises(varnel.NotAttachedError) as excinfo:
        shm.detach()
    assert excinfo.value.args == ()
    assert str(excinfo.value) == ""
    assert not shm.attached


def test_attach_again_replaces_the_address(shm):
    def body():
        first = shm.address
        before = shm.number_attached
        assert shm.attach() is None
        assert shm.attached and shm.address != first
        # The earlier mapping stays in the process.
        return shm.number_attached - before

    assert run_in_child(body) == 1


@pytest.mark.parametrize("with_view", [False, True])
def test_failed_attach_leaves_the_object_unattached(shm, with_view):
    def body():
        before = shm.number_attached
        view = memoryview(shm) if with_view else None
        with pytest.raises(ValueError) as excinfo:
            shm.attach(shm.address + 1)  # not aligned, and SHM_RND not given
        assert str(excinfo.value) == "Invalid id, address, or flags"
        assert (shm.attached, shm.address) == (False, 0)
        # Not attached comes first, also while a view of the earlier mapping lives.
        with pytest.raises(varnel.NotAttachedError):
            shm.detach()
        if view is not None:
            view[0:1] = b"v"  # the earlier mapping was not detached, only forgotten
            view.release()
        return shm.number_attached - before

    assert run_in_child(body) == 0


@pytest.mark.parametrize(
    "address, exc, message",
    [
        ("0x1000", TypeError, "address must be a long"),
        (4096.0, TypeError, "address must be a long"),
        (2**70, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
    ],
)
def test_attach_address_conversion_errors_change_nothing(shm, address, exc, message):
    before = shm.address
    attaches = shm.number_attached
    with pytest.raises(exc) as excinfo:
        shm.attach(address)
    if message is not None:
        assert str(excinfo.value) == message
    assert shm.address == before
    assert shm.number_attached == attaches


def test_attach_at_an_address_and_with_shm_rnd(shm):
    shm.write(b"here")
    address = shm.address
    shm.detach()
    shm.attach(address)
    assert shm.address == address
    assert shm.read(4) == b"here"
    shm.detach()
    # The address is rounded down to the attach boundary (a page here).
    shm.attach(address + 100, SHM_RND)
    assert shm.address == address
    shm.detach()
    shm.attach(None, flags=0)
    assert shm.read(4) == b"here"


def test_read_only_attachment_survives_detach(shm):
    shm.detach()
    shm.attach(flags=SHM_RDONLY)
    assert shm.read(1) == b" "
    with pytest.raises(OSError, match=re.escape(READ_ONLY)):
        shm.write(b"x")
    shm.detach()
    # Still the read-only error, not the unattached one: the flag outlives the attachment.
    with pytest.raises(OSError) as excinfo:
        shm.write(b"x")
    assert type(excinfo.value) is OSError and excinfo.value.args == (READ_ONLY,)
    with pytest.raises(varnel.NotAttachedError, match=re.escape(READ_UNATTACHED)):
        shm.read()
    shm.attach()
    shm.write(b"x")
    assert shm.read(1) == b"x"
    shm.detach()
    with pytest.raises(varnel.NotAttachedError, match=re.escape(WRITE_UNATTACHED)):
        shm.write(b"x")


def test_module_attach_builds_an_attached_object(shm):
    shm.write(b"by id")
    for kwargs in ({}, {"address": None}, {"address": 0}):
        obj = varnel.attach(shm.id, **kwargs)
        try:
            assert type(obj) is varnel.SharedMemory
            assert (obj.id, obj.key, obj.attached) == (shm.id, -1, True)
            assert obj.read(4, 1) == b"y id"
            obj.write(b"B")
        finally:
            obj.detach()
    assert shm.read(5) == b"By id"
    ro = varnel.attach(shm.id, flags=SHM_RDONLY)
    try:
        with pytest.raises(OSError, match=re.escape(READ_ONLY)):
            ro.write(b"x")
    finally:
        ro.detach()
    with pytest.raises(TypeError, match=re.escape("address must be a long")):
        varnel.attach(shm.id, "here")


# --------------------------------------------------------------------------------------------
# Reading and writing


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), b"0123456789"),
        ((3,), b"012"),
        ((0, 4), b"456789"),
        ((100,), b"0123456789"),
        ((3, 8), b"89"),
        ((1, 9), b"9"),
    ],
)
def test_read_ranges(digits, args, expected):
    assert digits.read(*args) == expected


def test_read_keywords(digits):
    assert digits.read(byte_count=2, offset=1) == b"12"
    assert digits.read(offset=7) == b"789"


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 10), "The offset must be less than the segment size"),
        ((0, 2**64 - 1), "The offset must be less than the segment size"),
        ((0, -1), "The offset must be less than the segment size"),
        ((-1,), "The byte_count cannot be negative"),
        ((-(2**63),), "The byte_count cannot be negative"),
        # The offset is checked before the sign of the count.
        ((-1, 10), "The offset must be less than the segment size"),
    ],
)
def test_read_errors_in_order(digits, args, message):
    with pytest.raises(ValueError) as excinfo:
        digits.read(*args)
    assert str(excinfo.value) == message


def test_read_argument_conversions(digits):
    # Ints of other kinds go through the general conversion and behave alike.
    assert digits.read(True, True) == b"1"
    with pytest.raises(OverflowError):
        digits.read(2**63)
    with pytest.raises(TypeError):
        digits.read("1")


def test_read_unattached_comes_before_any_kernel_call(make_shm):
    obj = make_shm()
    obj.detach()
    obj.remove()
    # The segment is gone, but the attachment test answers first.
    with pytest.raises(varnel.NotAttachedError, match=re.escape(READ_UNATTACHED)):
        obj.read()
    with pytest.raises(varnel.NotAttachedError, match=re.escape(WRITE_UNATTACHED)):
        obj.write(b"")


@pytest.mark.parametrize(
    "data, offset, expected",
    [
        (b"", 10, b"0123456789"),
        (b"abc", 7, b"0123456abc"),
        (b"ABCDEFGHIJ", 0, b"ABCDEFGHIJ"),
        (bytearray(b"xy"), 4, b"0123xy6789"),
        (memoryview(b"--zz--")[2:4], 0, b"zz23456789"),
        ("é", 0, b"\xc3\xa923456789"),
        ("a€", 5, b"01234a\xe2\x82\xac9"),
    ],
)
def test_write_places_bytes(digits, data, offset, expected):
    assert digits.write(data, offset) is None
    assert digits.read() == expected


@pytest.mark.parametrize(
    "data, offset",
    [
        (b"x", 10),
        (b"x" * 11, 0),
        (b"abcd", 7),
        (b"x", 2**64 - 1),  # offset + length would wrap round to 0
        (b"xx", 2**64 - 1),
        (b"x", -1),  # taken modulo 2**64
        ("é" * 6, 0),  # 6 characters, 12 bytes
        (b"", 11),
    ],
)
def test_write_past_end_writes_nothing(digits, data, offset):
    # In a child: a bounds test that wrapped round would write outside the mapping.
    def body():
        with pytest.raises(ValueError) as excinfo:
            digits.write(data, offset)
        assert str(excinfo.value) == PAST_END
        return digits.read()

    assert run_in_child(body) == b"0123456789"


def test_write_keywords_and_parser_errors(digits):
    digits.write(s=b"k", offset=9)
    assert digits.read(1, 9) == b"k"
    for bad in (None, 5, [1, 2]):
        with pytest.raises(TypeError):
            digits.write(bad)
    with pytest.raises(TypeError):
        digits.write(b"x", 1.0)
    assert digits.read() == b"012345678k"


def test_write_from_a_view_of_the_same_segment_overlaps_safely(digits):
    with memoryview(digits) as view:
        digits.write(view[0:8], 2)
        assert digits.read() == b"0101234567"
        digits.write(view[2:10], 0)
        assert digits.read() == b"0123456767"
    digits.detach()  # the write released its view of the argument


def test_write_error_order(make_shm):
    ro = make_shm(mode=0o400)
    # The read-only test comes first, before the bounds test and the attachment test.
    with pytest.raises(OSError, match=re.escape(READ_ONLY)):
        ro.write(b"x", 2**64 - 1)
    ro.detach()
    with pytest.raises(OSError, match=re.escape(READ_ONLY)):
        ro.write(b"x", 2**64 - 1)
    rw = make_shm(size=4)
    rw.detach()
    with pytest.raises(varnel.NotAttachedError, match=re.escape(WRITE_UNATTACHED)):
        rw.write(b"x", 2**64 - 1)


def test_bytes_cross_between_processes(shm):
    key, ident = shm.key, shm.id

    def child_side():
        by_key = varnel.SharedMemory(key)
        seen = by_key.read(11)
        by_key.write(b"from the child", 100)
        by_key.detach()
        by_id = varnel.attach(ident)
        by_id.write(b"!", 114)
        by_id.detach()
        return seen

    shm.write(b"from parent")
    assert run_in_child(child_side) == b"from parent"
    assert shm.read(15, 100) == b"from the child!"


# --------------------------------------------------------------------------------------------
# Buffer views


def test_view_is_the_whole_segment_in_place(make_shm):
    obj = make_shm(size=PAGE * 2 + 5)
    with memoryview(obj) as view:
        assert (len(view), view.readonly, view.format, view.ndim) == (obj.size, False, "B", 1)
        assert view.obj is obj
        view[0:5] = b"hello"
        view[-1] = ord("!")
        assert obj.read(5) == b"hello"
        assert obj.read(0, obj.size - 1) == b"!"
        obj.write(b"XY", 1)
        assert bytes(view[0:4]) == b"hXYl"
        raw = ctypes.c_char.from_buffer(view)
        assert ctypes.addressof(raw) == obj.address
        del raw


def ctypes_writable_buffer(obj):
    """Asks the exporter for a writable view through the C API."""
    view = (ctypes.c_byte * 128)()  # room for a Py_buffer
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = (ctypes.py_object, ctypes.c_void_p, ctypes.c_int)
    get.restype = ctypes.c_int
    if get(obj, ctypes.addressof(view), 0x1) == 0:  # PyBUF_WRITABLE
        release = ctypes.pythonapi.PyBuffer_Release
        release.argtypes = (ctypes.c_void_p,)
        release(ctypes.addressof(view))
        raise AssertionError("a writable view of a read-only attachment was handed out")


def test_read_only_view_refuses_writes(make_shm):
    obj = make_shm(mode=0o400)
    with memoryview(obj) as view:
        assert view.readonly and len(view) == PAGE
        with pytest.raises(TypeError):
            view[0] = 1
    # A writable request is refused and leaves no export behind.
    with pytest.raises(TypeError):
        (ctypes.c_char * PAGE).from_buffer(obj)
    with pytest.raises(BufferError):
        ctypes_writable_buffer(obj)
    obj.detach()


def test_detach_refused_while_views_live(shm):
    def body():
        address = shm.address
        before = shm.number_attached
        first = memoryview(shm)
        second = memoryview(shm)
        piece = first[10:20]  # a slice holds its parent's export, not one of its own

        def refused():
            with pytest.raises(BufferError) as excinfo:
                shm.detach()
            assert str(excinfo.value) == DETACH_WITH_VIEWS
            assert (shm.attached, shm.address) == (True, address)
            # What is still alive still reaches mapped memory.
            piece[0:2] = b"ok"
            assert shm.read(2, 10) == b"ok"

        refused()
        assert bytes(second[10:12]) == b"ok"
        second.release()
        refused()
        first.release()
        refused()
        piece.release()
        shm.detach()
        with pytest.raises(varnel.NotAttachedError) as excinfo:
            memoryview(shm)
        assert str(excinfo.value) == EXPORT_UNATTACHED
        return before - shm.number_attached

    assert run_in_child(body) == 1


REMAP_WITH_VIEWS = "cannot remap memory while buffers of it are exported"


REMAP_ATTACHED = "cannot remap memory that another object has attached"


def test_views_keep_their_pages_mapped_whichever_object_would_unmap_them(make_shm):
    # A mapping belongs to the process: a live view holds back any detach or remap of its pages,
    # whichever object asks, and no object may remap pages that another object has attached
    # (its reads would reach another segment, or nothing once that one is detached).
    shm = make_shm(size=2 * PAGE)
    small = make_shm(size=PAGE)

    def body():
        start = shm.address
        for remap in (lambda: varnel.attach(shm.id, address=start, flags=varnel.SHM_REMAP),
                      lambda: varnel.attach(small.id, address=start + PAGE,
                                            flags=varnel.SHM_REMAP)):
            with pytest.raises(BufferError) as excinfo:
                remap()
            assert str(excinfo.value) == REMAP_ATTACHED
        shm.attach(start, varnel.SHM_REMAP)  # its own pages, and no views: allowed
        assert shm.address == start
        views = [memoryview(shm), memoryview(shm)]
        shm.attach()  # a second mapping; the first stays for its views, no object's now
        assert shm.address not in (0, start)
        remaps = [
            lambda: varnel.attach(shm.id, address=start, flags=varnel.SHM_REMAP),
            lambda: shm.attach(start, varnel.SHM_REMAP),
            lambda: shm.attach(start + 100, varnel.SHM_REMAP | SHM_RND),  # rounded down
            lambda: varnel.attach(small.id, address=start + PAGE, flags=varnel.SHM_REMAP),
            lambda: varnel.attach(shm.id, address=start - PAGE, flags=varnel.SHM_REMAP),
        ]
        for view in views:
            for remap in remaps:
                with pytest.raises(BufferError) as excinfo:
                    remap()
                assert str(excinfo.value) == REMAP_WITH_VIEWS
            view[PAGE + 1] = 0x21  # still mapped, through every refusal
            view.release()
        # No view and no object left on the first mapping: another object may take its pages.
        twin = varnel.attach(shm.id, address=start, flags=varnel.SHM_REMAP)
        assert twin.address == start and twin.read(1, PAGE + 1) == b"\x21"
        with memoryview(twin):
            with pytest.raises(BufferError) as excinfo:
                twin.detach()
            assert str(excinfo.value) == DETACH_WITH_VIEWS
        twin.detach()
        # An object that is gone no longer holds its pages either.
        gone = varnel.attach(small.id)
        where = gone.address
        del gone
        again = varnel.attach(small.id, address=where, flags=varnel.SHM_REMAP)
        assert again.address == where
        again.detach()
        shm.detach()
        return twin.attached, shm.attached

    assert run_in_child(body) == (False, False)


def test_views_outlive_removal_and_their_object(shm):
    key = shm.key

    def body():
        obj = varnel.SharedMemory(key)
        view = memoryview(obj)
        del obj  # the view holds the object
        shm.remove()
        view[0:3] = b"abc"
        assert shm.read(3) == b"abc"
        owner = view.obj
        with pytest.raises(BufferError):
            owner.detach()
        view.release()
        owner.detach()
        return owner.attached

    assert run_in_child(body) is False


# --------------------------------------------------------------------------------------------
# Attributes


def test_segment_record_attributes_are_read_only(shm):
    assert shm.address != 0 and shm.attached is True
    for name in ("address", "attached", *KERNEL_ATTRIBUTES):
        if name in ("uid", "gid", "mode", "cuid", "cgid"):
            continue  # the attributes every kind has: test_kinds.py
        with pytest.raises(AttributeError):
            setattr(shm, name, 10)


def test_kernel_attributes(shm):
    now = time.time()
    assert shm.size == PAGE
    assert shm.creator_pid == shm.last_pid == os.getpid()
    assert shm.uid == shm.cuid == os.geteuid()
    assert shm.gid == shm.cgid == os.getegid()
    assert shm.mode == 0o600
    assert shm.number_attached == 1
    assert abs(shm.last_attach_time - now) < 60
    assert abs(shm.last_change_time - now) < 60
    assert shm.last_detach_time == 0

    other = varnel.attach(shm.id)
    assert shm.number_attached == 2
    other.detach()
    assert shm.number_attached == 1
    assert abs(shm.last_detach_time - now) < 60

    def child_attaches():
        return varnel.attach(shm.id).address != 0 and os.getpid()

    child_pid = run_in_child(child_attaches)
    assert shm.last_pid == child_pid
    assert shm.creator_pid == os.getpid()


def test_everything_after_removal(make_shm):
    obj = make_shm()
    ident, key = obj.id, obj.key
    assert obj.remove() is None
    assert obj.attached
    obj.detach()  # the last detach destroys the segment
    for name in KERNEL_ATTRIBUTES:
        with pytest.raises(varnel.ExistentialError) as excinfo:
            getattr(obj, name)
        assert str(excinfo.value) == no_segment(ident), name
    # The setters and removal of a removed object: test_kinds.py.
    with pytest.raises(ValueError, match=re.escape("Invalid id, address, or flags")):
        obj.attach()
    with pytest.raises(varnel.NotAttachedError):
        obj.detach()
    assert (obj.key, obj.id, obj.attached, obj.address) == (key, ident, False, 0)
    assert str(obj) == f"Key={key}, id={ident}"


def test_remove_leaves_the_attachment(shm):
    shm.write(b"still here")
    assert shm.remove() is None
    assert shm.attached
    # The kernel keeps reporting a removed segment until its last detach.
    assert shm.read(10) == b"still here"
    shm.write(b"S")
    assert shm.read(10) == b"Still here"
    assert shm.mode & 0o1000  # the kernel marks it for destruction at the last detach


def test_permissions_of_an_unprivileged_process(shm):
    """The child inherits the object (and its mapping) and then gives up root."""

    def without_read_permission():
        outcomes = {}
        for name in KERNEL_ATTRIBUTES:
            try:
                getattr(shm, name)
            except varnel.PermissionsError as exc:
                outcomes[name] = str(exc)
        # The mapping is the process's own: copying through it asks the kernel nothing.
        shm.write(b"x")
        with memoryview(shm) as view:
            outcomes["copies"] = (shm.read(1), bytes(view[:1]))
        try:
            shm.uid = 0  # the status is read first, so reading is what fails
        except varnel.PermissionsError as exc:
            outcomes["set"] = str(exc)
        try:
            varnel.attach(shm.id)
        except varnel.PermissionsError as exc:
            outcomes["attach"] = str(exc)
        return outcomes

    outcomes = run_unprivileged(without_read_permission)
    assert outcomes.pop("attach") == "No permission to attach"
    assert outcomes.pop("copies") == (b"x", b"x")
    assert len(outcomes) == len(KERNEL_ATTRIBUTES) + 1
    assert set(outcomes.values()) == {NO_READ_PERMISSION}

    shm.mode = 0o644

    def without_ownership():
        outcomes = {}
        for name, value in (("uid", 65534), ("gid", 65534), ("mode", 0o666)):
            try:
                setattr(shm, name, value)
            except varnel.PermissionsError as exc:
                outcomes[name] = str(exc)
        try:
            shm.remove()
        except varnel.PermissionsError as exc:
            outcomes["remove"] = str(exc)
        outcomes["readable"] = (shm.size, shm.mode)
        return outcomes

    outcomes = run_unprivileged(without_ownership)
    assert outcomes == {
        "uid": NO_CHANGE_PERMISSION,
        "gid": NO_CHANGE_PERMISSION,
        "mode": NO_CHANGE_PERMISSION,
        "remove": "You do not have permission to remove the shared memory",
        "readable": (PAGE, 0o644),
    }
    assert (shm.uid, shm.gid, shm.mode) == (os.geteuid(), os.getegid(), 0o644)
    assert shm.number_attached == 1
