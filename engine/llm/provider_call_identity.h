#pragma once
// Which provider call of a run this is: the run, its thread, the node, the
// super-step and the node's attempt. A call made outside a graph run leaves
// every field empty.
#include <cstdint>
#include <string>

namespace tarvello {

struct ProviderCallIdentity {
  std::string run_id;
  std::string thread_id;
  std::string node_name;
  std::int64_t step = 0;
  std::int32_t attempt = 0;
  // The running graph's name: carried by hook events, not part of the identity.
  std::string graph;

  bool empty() const { return run_id.empty() && thread_id.empty() && node_name.empty() && step == 0 && attempt == 0; }
};

}  // namespace tarvello
