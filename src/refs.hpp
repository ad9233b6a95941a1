// Owned references and the RAII guards every unit uses: references, buffer views, an object's
// critical section, the interpreter lock released, and relaxed atomics.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

// A bool object for a truth value.
inline PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
// ---------------------------------------------------------------------------------------------
// Threads

// Locks one object for the lifetime of the guard on the free-threaded build (a no-op with the
// GIL). Never held across a call that may wait: the interpreter suspends it then anyway.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// Fields that threads read and write without a lock: relaxed atomics, since each is a value of its
// own and orders nothing else.
template <class T>
T load_relaxed(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <class T>
void store_relaxed(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Ownership helpers

// An owned reference: released on scope exit unless handed back with release().
class Owned {
public:
    Owned() = default;
    static Owned steal(PyObject* o) { return Owned(o); }
    static Owned borrow(PyObject* o) {
        Py_XINCREF(o);
        return Owned(o);
    }
    Owned(Owned&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = other.obj_;
            other.obj_ = nullptr;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Owned(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// A Py_buffer filled by the argument parser ("s*"), released exactly once when it goes out of
// scope. The parser releases the view itself when parsing fails, which leaves obj null.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    Py_buffer* ptr() { return &view; }
    const void* data() const { return view.buf; }
    Py_ssize_t size() const { return view.len; }

    Py_buffer view{};
};

// Releases the interpreter lock for the lifetime of the guard. Nothing inside the guarded scope
// may touch a Python object.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

