// The interpreter's lock held for one scope; for this folder's own files only,
// since it needs Python.h.
#pragma once

#include <Python.h>

namespace skarn::interpreter {

class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace skarn::interpreter
