// Argument parsing: the vectorcall forms' fast paths, the general parser's rebuilt arguments, the
// checks the parser lacks (unsigned 64-bit values), and the key argument every constructor takes.
#pragma once

#include "refs.hpp"

#include <sys/types.h>

#include <climits>

// ---------------------------------------------------------------------------------------------
// Arguments

// PyMethodDef stores every function as a PyCFunction; the other calling conventions go through
// this.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The hot methods take the vectorcall form (METH_FASTCALL | METH_KEYWORDS) and parse their usual
// calls straight from the argument array. Every other call goes through the general keyword
// parser, with the tuple and dict that this rebuilds, so the accepted arguments and the errors are
// the parser's own. False with an exception set when memory runs out.
struct ParserArgs {
    Owned args;
    Owned kwds;
    bool rebuild(PyObject* const* array, Py_ssize_t nargs, PyObject* kwnames);
};

// True when the int o is below 2**64; a negative int counts as below.
bool int_below_2_64(PyObject* o);

// The parser's "k" takes an int modulo 2**64, so 2**64 + 5 would pass as 5. The unsigned 64-bit
// parameters (size, offset, max_message_size) look at their argument first: the one at
// `position` in call.args, or named `name` in call.kwds. An int of 2**64 or more raises
// OverflowError `text`; everything else is left to the parser, which converts or refuses it as
// before (a negative int modulo 2**64). Where the parser takes an object's __index__ (3.14 and
// later), this calls it, checks the result the same way, and hands the parser the result in the
// object's place (in a new tuple or dict), so that __index__ runs once. False with the exception
// set.
bool check_unsigned_64(ParserArgs& call, Py_ssize_t position, const char* name, const char* text);

// Whether a keyword name is the ASCII text `keyword`. Keyword names are almost always compact
// ASCII strings, compared here byte for byte without the general comparison's set-up.
inline bool keyword_is(PyObject* name, const char* keyword) {
    if (PyUnicode_IS_COMPACT_ASCII(name)) {
        const auto* text = static_cast<const char*>(PyUnicode_DATA(name));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        Py_ssize_t i = 0;
        while (i < length && keyword[i] != '\0' && text[i] == keyword[i]) ++i;
        return i == length && keyword[i] == '\0';
    }
    return PyUnicode_CompareWithASCIIString(name, keyword) == 0;
}

// Places a vectorcall's arguments into slots by the keyword list (positional ones first), converting
// nothing; slots of absent arguments stay null. False when the call does not fit the list (too many
// arguments, an unknown or repeated keyword): the general parser then reports it.
template <std::size_t N>
bool match_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* const (&keywords)[N], PyObject* (&slots)[N - 1]) {
    constexpr Py_ssize_t count = static_cast<Py_ssize_t>(N - 1);  // the list ends with a null
    if (nargs > count) return false;
    for (Py_ssize_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames == nullptr) return true;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && !keyword_is(name, keywords[i])) ++i;
        if (i == count || slots[i] != nullptr) return false;
        slots[i] = args[nargs + k];
    }
    return true;
}

// Conversions of the parser's codes for the plain int that the usual call passes; false (nothing
// raised) for anything else, which the general parser then converts or refuses. An absent
// argument keeps the default.
inline bool plain_int(PyObject* o, int* out) {  // "i"
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

inline bool plain_long(PyObject* o, long* out) {  // "l"
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
    *out = v;
    return true;
}

// "k" below 2**64: an int of 2**64 or more takes the general path, where check_unsigned_64
// refuses it. A negative int is taken modulo 2**64, as the parser takes it.
inline bool plain_unsigned_long(PyObject* o, unsigned long* out) {
    if (o == nullptr) return true;
    if (!PyLong_CheckExact(o)) return false;
    unsigned long v = PyLong_AsUnsignedLong(o);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        if (!int_below_2_64(o)) return false;
        v = PyLong_AsUnsignedLongMask(o);  // cannot fail for an int
    }
    *out = v;
    return true;
}


// ---------------------------------------------------------------------------------------------
// Keys

struct KeyParam {
    int is_none;
    key_t value;
};

// "O&" converter: an int within key_t, or None.
int convert_key_param(PyObject* object, void* param);
