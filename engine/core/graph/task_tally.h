#pragma once
// The node tasks a run has finished, those of the runs inside its nodes
// (subgraphs', at any depth) included, with an optional limit on how many may
// finish. A caller that budgets node tasks (a program's cores) hands one to
// the run; each run inside it counts into a view of the same tally.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvello::graph {

class TaskTally {
 public:
  explicit TaskTally(std::uint64_t limit = 0) : shared_(std::make_shared<Shared>(limit)) {}

  // The same tally, for the run inside the node `node` of this tally's run:
  // its tasks are named "node/inner".
  std::shared_ptr<TaskTally> within(const std::string& node) const {
    return std::shared_ptr<TaskTally>(new TaskTally(shared_, prefix_ + node + "/"));
  }
  // One finished task of this tally's run. Any thread.
  void add(const std::string& node) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->trace.push_back(prefix_ + node);
  }
  // Whether the limit is reached: no further step of any of the runs starts.
  bool spent() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->limit != 0 && shared_->trace.size() >= shared_->limit;
  }
  // Every finished task, in the order they were counted.
  std::vector<std::string> trace() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->trace;
  }

 private:
  struct Shared {
    explicit Shared(std::uint64_t l) : limit(l) {}
    const std::uint64_t limit;  // 0: none
    std::mutex mutex;
    std::vector<std::string> trace;
  };
  TaskTally(std::shared_ptr<Shared> shared, std::string prefix)
      : shared_(std::move(shared)), prefix_(std::move(prefix)) {}

  std::shared_ptr<Shared> shared_;
  std::string prefix_;
};

}  // namespace tarvello::graph
