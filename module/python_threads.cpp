#include "module/python_threads.h"

#include <pybind11/pybind11.h>

#include "module/holders.h"

namespace py = pybind11;

namespace tarvello::pybind {
namespace {
thread_local bool state_kept = false;
}  // namespace

void keep_python_thread_state() {
  if (state_kept || !Py_IsInitialized() || python_finalizing()) return;
  py::gil_scoped_acquire gil;
  gil.inc_ref();  // the state survives this acquisition's release
  state_kept = true;
}

void drop_python_thread_state() {
  if (!state_kept) return;
  state_kept = false;
  if (!Py_IsInitialized() || python_finalizing()) return;
  py::gil_scoped_acquire gil;
  gil.dec_ref();  // the acquisition's own release now deletes the state
}

}  // namespace tarvello::pybind
