/*
 * Decodes bytes in a named encoding to UTF-8 by making a Python string of them and encoding that
 * string again. A failure in either step leaves a Python error pending, which raise_decode_failure
 * takes over and rethrows as one of the project's own exceptions. Python objects are touched only
 * while decode holds the interpreter lock.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "skarn/interpreter/codecs.h"

#include "skarn/interpreter/gil.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"

namespace skarn::interpreter {
namespace {

// Gives str(obj) as UTF-8. Null or a failed conversion gives an empty text with the error cleared,
// so it can be used while another failure is being reported. The caller keeps its reference.
std::string text_of(PyObject* obj) {
  if (!obj) return "";
  PyObject* s = PyObject_Str(obj);
  if (!s) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : "";
  if (!utf8) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// Turns the pending interpreter error of a failed decode into our error kinds.
[[noreturn]] void raise_decode_failure(std::string_view data, std::string_view encoding) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may not be an exception object yet, and the accessors below need one.
  PyErr_NormalizeException(&type, &value, &tb);
  const bool decode_error = type && PyErr_GivenExceptionMatches(type, PyExc_UnicodeDecodeError);
  const bool lookup_error = type && PyErr_GivenExceptionMatches(type, PyExc_LookupError);
  std::string message = text_of(value);
  Py_ssize_t start = 0, end = 0;
  std::string codec(encoding), reason = message;
  if (decode_error && value) {
    // The range is half open: for "ab" followed by the byte 0xFF, decoded strictly as UTF-8, start
    // is 2 and end is 3.
    PyUnicodeDecodeError_GetStart(value, &start);
    PyUnicodeDecodeError_GetEnd(value, &end);
    PyObject* r = PyUnicodeDecodeError_GetReason(value);
    PyObject* e = PyUnicodeDecodeError_GetEncoding(value);
    reason = text_of(r);
    codec = text_of(e);
    Py_XDECREF(r);
    Py_XDECREF(e);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  if (decode_error)
    throw skarn::UnicodeDecodeError(codec, std::string(data), static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(end), reason);
  if (lookup_error) throw skarn::LookupError(message);
  // A codec that does not make text from bytes ("rot13" and the like).
  throw skarn::LookupError(message.empty() ? "unknown encoding: " + std::string(encoding)
                                           : message);
}

}  // namespace

std::string decode(std::string_view data, std::string_view encoding, std::string_view errors) {
  const std::string name(encoding);
  const std::string handler(errors);
  // c_str() would end the name at the null, so "utf-8" followed by a null and more text would pass
  // as plain "utf-8".
  if (name.find('\0') != std::string::npos) throw skarn::LookupError("unknown encoding: " + name);
  ensure_started();
  Gil gil;
  PyObject* text = PyUnicode_Decode(data.data(), static_cast<Py_ssize_t>(data.size()), name.c_str(),
                                    handler.c_str());
  if (!text) raise_decode_failure(data, encoding);
  // Lone surrogates (a few codecs can make them) pass through unchanged.
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
  // Released before the check, so the throwing path does not leak it.
  Py_DECREF(text);
  if (!bytes) raise_decode_failure(data, encoding);
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace skarn::interpreter
