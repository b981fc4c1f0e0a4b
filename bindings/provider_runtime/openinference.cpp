// OpenInference tracing over a Python OpenTelemetry tracer.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_openinference(py::module_&) {}

}  // namespace tarvello::pybind
