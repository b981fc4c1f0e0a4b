#pragma once
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/core/tools/tool.h"

namespace tarvello::graph {

// The tools offered to the nodes of a graph. Copies share one immutable list,
// so handing a context to every node factory copies no tool.
class ToolSet {
 public:
  using List = std::vector<std::unique_ptr<Tool>>;

  ToolSet() = default;
  // Refuses (std::invalid_argument) a null tool, a name no model vendor
  // takes, and two tools of one name.
  explicit ToolSet(List tools) {
    for (const auto& tool : tools)
      if (!tool) throw std::invalid_argument("ToolSet cannot own a null Tool");
    check_names(tools);
    // An empty set holds no list at all.
    if (!tools.empty()) tools_ = std::make_shared<const List>(std::move(tools));
  }

  bool empty() const noexcept { return !tools_ || tools_->empty(); }
  std::size_t size() const noexcept { return tools_ ? tools_->size() : 0; }
  const List* list() const noexcept { return tools_.get(); }

  // The first tool whose name is name, or null.
  Tool* find(const std::string& name) const {
    if (!tools_) return nullptr;
    for (const auto& tool : *tools_)
      if (tool->get_name() == name) return tool.get();
    return nullptr;
  }

 private:
  static void check_names(const List& tools);

  std::shared_ptr<const List> tools_;
};

}  // namespace tarvello::graph
