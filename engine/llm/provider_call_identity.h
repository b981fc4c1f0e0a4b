#pragma once
// Which provider call of a run this is: the run, its thread, the node, the
// super-step and the node's attempt; for a node's task a Send made, what the
// task is (its key: its input's digest and its number among equal Sends); for
// a node of a run inside a node, the tasks it runs inside. A call made outside
// a graph run leaves every field empty. The Send's place in its step, and the
// tasks named by it, are kept for the ids earlier releases gave such calls.
#include <cstdint>
#include <string>

namespace tarvello::llm {

struct ProviderCallIdentity {
  std::string run_id;
  std::string thread_id;
  std::string node_name;
  std::int64_t step = 0;
  std::int32_t attempt = 0;
  std::int32_t send_position = -1;  // -1: not a Send's task
  std::string nested_in;            // empty: a node of the run itself
  // The running graph's name: carried by hook events, not part of the identity.
  std::string graph;
  std::string send_key{};               // graph::NodeInput::send_key; empty: not a Send's task
  std::string nested_in_by_position{};  // graph::RunContext::nested_in_by_position

  bool empty() const { return run_id.empty() && thread_id.empty() && node_name.empty() && step == 0 && attempt == 0; }
};

}  // namespace tarvello::llm
