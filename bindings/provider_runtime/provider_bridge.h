#pragma once
// What other binding topics use of the provider runtime: the single-use
// prepared-request handle, the conversions between Python callables and the
// engine's provider observer, and a Python provider object as a shared engine
// provider.
#include "module/common.h"

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "engine/llm/prepared_request.h"
#include "engine/llm/provider.h"
#include "engine/llm/provider_request.h"

namespace tarvello::pybind {

// Engaged means usable; consuming it leaves it empty, for good.
struct PreparedHandle {
  std::optional<tarvello::llm::PreparedProviderRequest> request;
};

inline constexpr const char* kPreparedConsumed = "Prepared provider request has already been consumed";

// None gives an empty observer; a callable is held GIL-safely; anything else
// raises TypeError. GIL held.
tarvello::llm::ProviderObserver provider_observer(pybind11::object observer);

// None for an empty observer, the very callable for one made from Python,
// otherwise a new Python callable forwarding to it. GIL held.
pybind11::object observer_to_python(const tarvello::llm::ProviderObserver& observer);

// None gives an empty pointer. The pointer keeps the Python object alive; its
// last release, on any thread, takes the GIL. GIL held.
std::shared_ptr<tarvello::llm::Provider> own_python_provider(pybind11::object provider);

}  // namespace tarvello::pybind
