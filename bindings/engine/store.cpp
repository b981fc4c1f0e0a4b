// Long-term store, validation and topology upgrade.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_store(py::module_&) {}

}  // namespace tarvello::pybind
