// chain-native: the engine's pure super-step cost. A chain of native nodes,
// each writing one channel, run by the engine, against a plain C++ loop over
// the same node objects that merges the same writes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/core/graph/engine.h"

using namespace tarvello;
using namespace tarvello::graph;

namespace {

class IncNode : public GraphNode {
 public:
  explicit IncNode(std::string name) : name_(std::move(name)) {}
  NodeResult step(const GraphState& state) const {
    const json* c = state.peek("count");
    NodeResult r;
    r.writes.push_back(ChannelWrite{"count", (c && c->is_number_integer() ? c->get<std::int64_t>() : 0) + 1,
                                    ChannelWrite::Mode::REDUCE});
    return r;
  }
  asio::awaitable<NodeResult> run(NodeInput input) override { co_return step(*input.state); }
  // It never suspends: the engine may call it as a plain call.
  bool runs_now() const noexcept override { return true; }
  NodeResult run_now(NodeInput input) override { return step(*input.state); }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
};

json chain(int n) {
  json nodes = json::object();
  json edges = json::array({json{{"from", "__start__"}, {"to", "n0"}}});
  for (int i = 0; i < n; ++i) {
    nodes["n" + std::to_string(i)] = json{{"type", "inc"}};
    edges.push_back(
        json{{"from", "n" + std::to_string(i)}, {"to", i + 1 < n ? "n" + std::to_string(i + 1) : "__end__"}});
  }
  return json{{"channels", {{"count", {{"default", 0}}}}}, {"nodes", nodes}, {"edges", edges}};
}

template <class Fn>
double elapsed_ns(Fn& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Paired {
  double ours;   // ns, median
  double base;   // ns, median
  double ratio;  // median of the pairs' ratios
};

// Both sides in alternation, after a warm-up of both: a burst of load on the
// machine then falls on one pair, not on one side, and the ratio is the
// median of the pairs' own ratios.
template <class Ours, class Base>
Paired paired_ns(Ours ours, Base base, int pairs = 15) {
  const auto warm_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < warm_until) {
    ours();
    base();
  }
  std::vector<double> o, b, r;
  for (int i = 0; i < pairs; ++i) {
    o.push_back(elapsed_ns(ours));
    b.push_back(elapsed_ns(base));
    r.push_back(o.back() / b.back());
  }
  return Paired{median(o), median(b), median(r)};
}

}  // namespace

int main() {
  auto registry = std::make_shared<GraphRegistry>();
  registry->register_type(
      "inc", [](const std::string& name, const json&, const NodeContext&) { return std::make_unique<IncNode>(name); });
  std::printf("chain-native: engine super-step vs a C++ loop over the same nodes\n");
  for (int n : {3, 100}) {
    EngineResources resources;
    resources.registry = registry;
    auto engine = GraphEngine::build(chain(n), EngineConfig{}, resources);
    RunConfig config;
    config.max_steps = n + 1;
    const int runs = n == 3 ? 2000 : 100;
    std::vector<std::unique_ptr<IncNode>> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(std::make_unique<IncNode>("n" + std::to_string(i)));
    Paired p = paired_ns(
        [&] {
          for (int i = 0; i < runs; ++i) engine->run(config);
        },
        [&] {
          for (int i = 0; i < runs; ++i) {
            GraphState state;
            state.declare("count", 0);
            for (auto& node : nodes) {
              NodeResult r = node->step(state);
              for (const auto& w : r.writes) state.set(w.channel, w.value);
            }
          }
        });
    const double ours = p.ours / (runs * n), base = p.base / (runs * n);
    std::printf("%-44s ours %12.0f ns  base %12.0f ns  ratio %6.2fx  %s\n",
                ("chain of " + std::to_string(n) + " native nodes, per step").c_str(), ours, base, p.ratio,
                p.ratio <= 3.0 && ours <= 1000.0 ? "ok" : "ABOVE TARGET 3x / 1 us");
  }
}
