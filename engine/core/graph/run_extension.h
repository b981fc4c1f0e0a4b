#pragma once
// The one place where a library built on the graph keeps state of its own in
// every run. The graph knows the slot and when to fill it, never what is in
// it: the llm library keeps its provider collectors, observer, archive, token
// ceiling and interposition there, so the graph's core names none of them.
//
// Each engine is given the factory that fills the slot when it is built
// (EngineConfig::run_extension); its subgraphs get the same one. Which
// library fills the slot is the engine builder's choice, never the process's.
// Options and settings reach the factory as the library's own types derived
// from the bases below; the library checks the type before it reads them.
#include <memory>

namespace tarvello::graph {

class GraphState;
struct RunConfig;

// The state a run carries for the library that made it (RunContext::extension).
// Nodes reach it through that library's accessor, which checks its type; the
// runner only hands it the state to absorb into.
class RunExtension {
 public:
  virtual ~RunExtension() = default;
  // On the run's own thread, after each step's writes are committed and once
  // more before the result is made: whatever the run's nodes produced since
  // the last call that belongs in the state goes into it. Cheap when nothing
  // is new: it runs after every step.
  virtual void absorb(GraphState& state) = 0;
  // The state of a run inside one of this run's nodes (a subgraph's): it
  // governs that run's calls as this one governs its own, and what they
  // book is this run's too. `self` is the shared handle of this state.
  virtual std::shared_ptr<RunExtension> for_inner_run(const std::shared_ptr<RunExtension>& self) = 0;
};

// What one run asks of the library that fills the slot (RunConfig::extension);
// the library defines it.
class RunExtensionOptions {
 public:
  virtual ~RunExtensionOptions() = default;
};

// What an engine adds to the extension of each run it starts; the library
// defines it (GraphEngine::set_run_extension_settings).
class RunExtensionSettings {
 public:
  virtual ~RunExtensionSettings() = default;
};

// Makes a run's extension from the run's configuration and the engine's
// settings (null when none were set); may return null.
using RunExtensionFactory = std::shared_ptr<RunExtension> (*)(const RunConfig& config,
                                                              const RunExtensionSettings* settings);

}  // namespace tarvello::graph
