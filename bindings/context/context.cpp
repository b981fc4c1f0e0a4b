// Context, receipts and the runtime profile.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_context(py::module_&) {}

}  // namespace tarvello::pybind
