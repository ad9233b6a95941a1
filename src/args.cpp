// The argument helpers: rebuilt parser arguments, the unsigned 64-bit checks, and the key.
#include "args.hpp"

#include <limits>
#include <utility>

// Turns Python call arguments into C values, or into the tuple and dict the general parser needs,
// and raises instead of wrapping an integer that is out of range. For a parser call, rebuild runs
// first and check_unsigned_64 then inspects the same ParserArgs. That check may swap in a new
// tuple or dict, so borrowed items must not be kept across it. The key converter stands apart and
// follows the "O&" protocol: 1 for success, 0 with an exception set.
int convert_key_param(PyObject* object, void* out) {
    auto* param = static_cast<KeyParam*>(out);
    param->is_none = 0;
    if (object == Py_None) {
        param->is_none = 1;
        return 1;
    }
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Key must be an integer or None");
        return 0;
    }
    // Refuse, never truncate, a key outside key_t: two Python keys must not name one object.
    constexpr long key_min = std::numeric_limits<key_t>::min();
    constexpr long key_max = std::numeric_limits<key_t>::max();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    // -1 is also a legal key, so only a pending exception means failure; an int too large for long
    // raises nothing and sets overflow instead.
    if (value == -1 && PyErr_Occurred()) return 0;
    if (overflow != 0 || value < key_min || value > key_max) {
        PyErr_Format(PyExc_ValueError, "Key must be between %ld (KEY_MIN) and %ld (KEY_MAX)",
                     key_min, key_max);
        return 0;
    }
    param->value = static_cast<key_t>(value);
    return 1;
}
// ---------------------------------------------------------------------------------------------
// Arguments

bool ParserArgs::rebuild(PyObject* const* array, Py_ssize_t nargs, PyObject* kwnames) {
    args = Owned::steal(PyTuple_New(nargs));
    if (!args) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(args.get(), i, Py_NewRef(array[i]));
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Without keywords kwds stays null, which check_unsigned_64 tests before it scans.
    if (nkw == 0) return true;
    kwds = Owned::steal(PyDict_New());
    if (!kwds) return false;
    // Keyword values follow the positional ones in array: with nargs 2, the first name belongs to
    // array[2].
    for (Py_ssize_t i = 0; i < nkw; ++i)
        if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, i), array[nargs + i]) < 0)
            return false;
    return true;
}

bool int_below_2_64(PyObject* o) {
    int overflow;
    (void)PyLong_AsLongAndOverflow(o, &overflow);  // cannot fail for an int
    // Negative ints and those that fit a long stop here. With a 64-bit long, 2**63 overflows it
    // but converts as unsigned, while 2**64 fails both and its exception is cleared, so callers
    // raise their own.
    if (overflow <= 0) return true;
    (void)PyLong_AsUnsignedLong(o);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

bool check_unsigned_64(ParserArgs& call, Py_ssize_t position, const char* name,
                       const char* text) {
    // Held, not borrowed: __index__ below may run any code.
    Owned value;
    Owned key;
    const bool positional = PyTuple_GET_SIZE(call.args.get()) > position;
    if (positional) {
        value = Owned::borrow(PyTuple_GET_ITEM(call.args.get(), position));
    } else if (call.kwds) {
        // A call's keywords are few and are strings: a scan builds no key object.
        Py_ssize_t i = 0;
        PyObject* k;
        PyObject* v;
        while (!value && PyDict_Next(call.kwds.get(), &i, &k, &v)) {
            if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, name) == 0) {
                // Kept so that the copied dict can be updated under this same key after __index__
                // has run.
                key = Owned::borrow(k);
                value = Owned::borrow(v);
            }
        }
    }
    if (!value) return true;
    if (PyLong_Check(value.get())) {
        if (int_below_2_64(value.get())) return true;
        PyErr_SetString(PyExc_OverflowError, text);
        return false;
    }
#if PY_VERSION_HEX >= 0x030E0000
    if (!PyIndex_Check(value.get())) return true;  // the parser refuses it with its own text
    Owned index = Owned::steal(PyNumber_Index(value.get()));
    if (!index) return false;
    if (!int_below_2_64(index.get())) {
        PyErr_SetString(PyExc_OverflowError, text);
        return false;
    }
    // The replacement is filled completely before it is swapped in, so a failed allocation leaves
    // call.args as it was.
    if (positional) {
        const Py_ssize_t n = PyTuple_GET_SIZE(call.args.get());
        Owned args = Owned::steal(PyTuple_New(n));
        if (!args) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = i == position ? index.get() : PyTuple_GET_ITEM(call.args.get(), i);
            PyTuple_SET_ITEM(args.get(), i, Py_NewRef(item));
        }
        call.args = std::move(args);
    } else {
        Owned kwds = Owned::steal(PyDict_Copy(call.kwds.get()));
        if (!kwds || PyDict_SetItem(kwds.get(), key.get(), index.get()) < 0) return false;
        call.kwds = std::move(kwds);
    }
#endif
    return true;
}

