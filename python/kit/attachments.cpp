/*
 * Converts a list of attachment dicts into Attachment values, each dict needing "data" and
 * "media_type". Data is copied from bytes or bytearray, or built byte by byte from a sequence of
 * ints; a str is refused outright. The first failure leaves its Python exception set and returns
 * nullopt, dropping the attachments already read.
 */
#include "python/kit/attachments.hpp"

#include "python/kit/args.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace ovrin::py {
namespace {

// A plain dict look-up: no __getitem__ or __missing__ of a subclass runs.
PyObject* lookup(PyObject* dict, const char* key, const char* missing) {
  // A missing key gives null with no error set; that case becomes a ValueError with the given
  // text.
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v && !PyErr_Occurred()) raise(PyExc_ValueError, missing);
  return v;
}

bool read_bytes(PyObject* o, std::string& out) {
  // A str is refused before the sequence path, which would otherwise walk its characters.
  if (PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "Can't extract `str` to bytes: attachment data must be bytes");
    return false;
  }
  if (PyBytes_Check(o)) {
    out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (PyByteArray_Check(o)) {
    out.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    return true;
  }
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError, type_name_of(o) + " object cannot be converted to bytes");
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    // Only real ints are accepted as items, bool included; other objects with __index__ are
    // refused.
    if (!PyLong_Check(item.get())) {
      raise(PyExc_TypeError, type_name_of(item.get()) + " object cannot be interpreted as an integer");
      return false;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // The overflow flag covers ints too large for long. Examples: 256 and -1 both raise "byte
    // value out of range 0-255".
    if (overflow != 0 || v < 0 || v > 255) {
      raise(PyExc_OverflowError, "byte value out of range 0-255");
      return false;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace

std::optional<std::vector<Attachment>> attachments_from_py(const std::vector<PyObject*>& dicts) {
  std::vector<Attachment> out;
  out.reserve(dicts.size());
  for (PyObject* d : dicts) {
    Attachment a;
    PyObject* data = lookup(d, "data", "Attachment missing 'data' field");
    // "data" is read first, so a dict missing both keys reports "data".
    if (!data || !read_bytes(data, a.data)) return std::nullopt;
    PyObject* media = lookup(d, "media_type", "Attachment missing 'media_type' field");
    if (!media) return std::nullopt;
    if (!PyUnicode_Check(media)) {
      raise(PyExc_TypeError, "media_type: expected str, got " + type_name_of(media));
      return std::nullopt;
    }
    if (!from_py(media, a.media_type)) return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace ovrin::py
