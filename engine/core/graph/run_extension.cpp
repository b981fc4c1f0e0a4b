#include "engine/core/graph/run_extension.h"

#include <atomic>

namespace tarvello::graph {
namespace {

// Read by every run start, on any thread; written once at start-up.
std::atomic<RunExtensionFactory> installed_factory{nullptr};

}  // namespace

void set_run_extension_factory(RunExtensionFactory factory) noexcept {
  installed_factory.store(factory, std::memory_order_release);
}

std::shared_ptr<RunExtension> make_run_extension(const RunConfig& config, const RunExtensionSettings* settings) {
  const RunExtensionFactory factory = installed_factory.load(std::memory_order_acquire);
  return factory ? factory(config, settings) : nullptr;
}

}  // namespace tarvello::graph
