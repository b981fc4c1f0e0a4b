#include "engine/core/graph/detail/assembly.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "engine/core/graph/builtin_nodes.h"
#include "engine/core/graph/detail/runs.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/validator.h"

namespace tarvello::graph {
namespace {

// A nested graph run as one node, on the channels both graphs share. Its
// inner run keeps no checkpoints: a pause inside it pauses the parent, whose
// checkpoint keeps the inner pause, and the task's resume continues it.
class SubgraphNode : public GraphNode {
 public:
  SubgraphNode(std::string name, std::unique_ptr<GraphEngine::Impl> child)
      : name_(std::move(name)), child_(std::move(child)) {}

  asio::awaitable<NodeResult> run(NodeInput input) override {
    RunConfig config;
    config.input = json::object();
    for (const auto& name : input.state->channel_names()) config.input.set(name, input.state->shared(name));
    NestedRun nested;
    std::optional<RunContext> inner;
    if (input.ctx) {
      nested.paused = input.ctx->paused_run;
      if (!nested.paused.is_null() && input.ctx->resume_value) nested.answer = *input.ctx->resume_value;
      if (!nested.paused.is_null()) nested.changed = changed_since_pause(nested.paused, *input.state);
      inner = inner_run_context(*input.ctx, name_, task_of(input), task_of(input, true));
    }
    RunResult r;
    try {
      r = run_nested(*child_, config, nested, inner ? &*inner : nullptr);
    } catch (const CancelledException&) {
      // The inner run's words name its own steps; the run's caller hears the
      // run's own: which node of which step the cancel stopped.
      if (!input.ctx || !is_cancelled(input.ctx->cancel_token)) throw;
      throw run_cancelled("during subgraph node '" + name_ + "' of step " + std::to_string(input.ctx->step) +
                          "; the step is dropped");
    }
    if (r.interrupted) {
      std::string origin;
      if (const json* asked = interrupt_of(nested.paused)) origin = asked->value("origin", std::string());
      // The parent's channel versions as the inner run paused: what the
      // parent changes while the pause waits (update_state), its resume sees.
      json versions = json::object();
      for (const auto& name : input.state->channel_names()) versions[name] = input.state->channel_version(name);
      nested.paused[kParentVersions] = std::move(versions);
      throw NodeInterrupt("subgraph '" + name_ + "' interrupted at '" + r.interrupt_node + "'", r.interrupt_value,
                          std::move(origin), std::move(nested.paused));
    }
    // A half-finished inner run is no result to carry on with.
    if (r.max_steps_exhausted())
      throw std::runtime_error("subgraph '" + name_ + "' stopped at its step limit of " +
                               std::to_string(config.max_steps) + " steps with work left");
    // The writes of the inner run are this task's writes, each through the
    // parent's reducers (an append channel gets the new items only), and only
    // to channels the parent has.
    NodeResult out;
    for (auto& w : nested.written)
      if (input.state->has_channel(w.channel)) out.writes.push_back(std::move(w));
    co_return out;
  }
  std::string get_name() override { return name_; }
  // The inner graph's calls are this node's.
  bool makes_governed_calls() const noexcept override {
    for (const auto& node : child_->nodes)
      if (node->makes_governed_calls()) return true;
    return false;
  }

 private:
  // This task as the inner run's context names it (RunContext::nested_in), a
  // Send's by its key; by_position: as earlier releases named it
  // (RunContext::nested_in_by_position), a Send's by its place in the step.
  std::string task_of(const NodeInput& input, bool by_position = false) const {
    std::string task = name_ + "@" + std::to_string(input.ctx->step);
    if (!by_position && !input.send_key.empty())
      task += "~" + std::string(input.send_key);
    else if (input.send_position >= 0)
      task += "." + std::to_string(input.send_position);
    return task + "#" + std::to_string(input.attempt);
  }

  // The "interrupt" member of a pause record's metadata, or null.
  static const json* interrupt_of(const json& record) {
    if (!record.is_object()) return nullptr;
    auto metadata = record.find("metadata");
    if (metadata == record.end() || !metadata->is_object()) return nullptr;
    auto asked = metadata->find("interrupt");
    return asked != metadata->end() && asked->is_object() ? &*asked : nullptr;
  }

  static constexpr const char* kParentVersions = "parent_versions";
  // The parent's channels whose version moved since the pause record was made.
  static std::vector<std::string> changed_since_pause(const json& record, const GraphState& parent) {
    std::vector<std::string> changed;
    auto versions = record.is_object() ? record.find(kParentVersions) : record.end();
    if (versions == record.end() || !versions->is_object()) return changed;
    for (const auto& [name, version] : versions->items())
      if (parent.has_channel(name) && version != json(parent.channel_version(name))) changed.push_back(name);
    return changed;
  }

  std::string name_;
  std::unique_ptr<GraphEngine::Impl> child_;
};

// Nodes are made here, on the calling thread: factories may need it.
std::unique_ptr<GraphNode> make_node(const CompiledGraph& g, const NodeSpec& spec, const NodeContext& ctx,
                                     RunExtensionFactory extension) {
  std::unique_ptr<GraphNode> node;
  if (spec.type == kSubgraphType) {
    auto def = spec.config.find("definition");
    if (def == spec.config.end())
      throw GraphDefinitionError("subgraph node '" + spec.name + "' needs config.definition");
    CompiledGraph child = GraphCompiler::compile(*def, ctx, g.palette);
    node = std::make_unique<SubgraphNode>(spec.name, assemble(std::move(child), ctx, nullptr, extension));
  } else {
    node = g.palette.node_types.at(spec.type)(spec.name, spec.config, ctx);
  }
  if (!node) throw GraphDefinitionError("the factory of node '" + spec.name + "' made no node");
  return node;
}

void build_edge_tables(GraphEngine::Impl& impl) {
  const auto& g = impl.graph;
  const std::size_t n = g.nodes.size();
  impl.static_targets.resize(n);
  impl.conditionals.resize(n);
  impl.barriers_of.resize(n);
  auto target_index = [&](const std::string& t) { return t == kEndNode ? kEndIndex : impl.node_index.at(t); };
  for (const auto& e : g.edges) {
    if (e.is_barrier()) {
      impl.barriers.push_back(Barrier{e.sources, target_index(e.target), e.target});
      for (const auto& s : e.sources) impl.barriers_of[impl.node_index.at(s)].push_back(impl.barriers.size() - 1);
      continue;
    }
    std::size_t t = target_index(e.target);
    if (e.sources[0] == kStartNode)
      impl.start_targets.push_back(t);
    else
      impl.static_targets[impl.node_index.at(e.sources[0])].push_back(t);
  }
  for (const auto& c : g.conditional_edges) {
    if (c.source == kStartNode)
      impl.start_conditionals.push_back(&c);
    else
      impl.conditionals[impl.node_index.at(c.source)].push_back(&c);
  }
  impl.sole_target.assign(n, GraphTopology::kNoSoleTarget);
  for (std::size_t i = 0; i < n; ++i)
    if (impl.static_targets[i].size() == 1 && impl.barriers_of[i].empty() && impl.conditionals[i].empty())
      impl.sole_target[i] = impl.static_targets[i].front();
}

}  // namespace

std::unique_ptr<GraphEngine::Impl> assemble(CompiledGraph graph, const NodeContext& ctx,
                                            std::shared_ptr<CheckpointStore> store, RunExtensionFactory extension) {
  // The settings lock that every engine shares is held around every fork
  // from the first engine on.
  static const bool settings_lock_held_across_forks = [] {
    using Impl = GraphEngine::Impl;
    ovra::fork::on_fork([] { Impl::settings_lock_.lock(); }, [] { Impl::settings_lock_.unlock(); },
                        [] { Impl::settings_lock_.unlock(); });
    return true;
  }();
  (void)settings_lock_held_across_forks;
  // What the compiler could not read is refused in its own words.
  if (!graph.problems.empty()) throw GraphDefinitionError("graph definition: " + graph.problems.front().message);
  ValidationReport report = GraphValidator::validate(graph);
  if (report.has_errors())
    throw GraphDefinitionError("graph '" + graph.name + "' does not validate:\n" + report.summary());

  auto impl = std::make_unique<GraphEngine::Impl>();
  impl->ctx = ctx;
  impl->graph = std::move(graph);
  auto& g = impl->graph;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    impl->node_names.push_back(g.nodes[i].name);
    impl->node_index.emplace(g.nodes[i].name, i);
  }
  for (const auto& c : g.channels)
    if (impl->channels.emplace(c.name, &c).second) {
      using Reducer = GraphEngine::Impl::Reducer;
      const Reducer reducer = c.reducer_name == "overwrite" ? Reducer::Overwrite
                              : c.reducer_name == "append"  ? Reducer::Append
                                                            : Reducer::Other;
      impl->channel_slots.emplace(c.name, impl->channel_rules.size());
      impl->channel_rules.push_back(GraphEngine::Impl::ChannelRule{&c, reducer});
    }
  for (const auto& c : g.channels) impl->initial_state.declare(c.name, c.initial);
  impl->initial_state.snapshot();  // makes the names list every run's state shares
  for (const auto& spec : g.nodes) {
    impl->nodes.push_back(make_node(g, spec, ctx, extension));
    impl->declared_retry.push_back(spec.retry_policy);
  }
  build_edge_tables(*impl);
  for (const auto& node : impl->nodes) impl->keyed_sends.push_back(node->makes_governed_calls() ? 1 : 0);
  auto settings = std::make_shared<Settings>();
  settings->checkpoints = std::move(store);
  settings->extension_factory = extension;
  impl->settings = std::move(settings);
  return impl;
}

// --- the graph's tables ----------------------------------------------------------

std::size_t GraphTopology::index_of(const std::string& name, const char* what) const {
  if (name == kEndNode) return kEndIndex;
  auto it = node_index.find(name);
  if (it == node_index.end()) throw std::runtime_error(std::string(what) + " names unknown node '" + name + "'");
  return it->second;
}

const RetryPolicy& GraphEngine::Impl::retry_policy_of(const Settings& s, std::size_t node) const {
  if (!s.node_retry.empty())
    if (auto it = s.node_retry.find(graph.nodes[node].name); it != s.node_retry.end()) return it->second;
  if (declared_retry[node]) return *declared_retry[node];
  return s.default_retry;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarvello::graph
