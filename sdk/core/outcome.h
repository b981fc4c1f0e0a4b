#pragma once
// The end of one provider call: a completion (index 0) or a failure (index 1).
#include <variant>

#include "sdk/core/result.h"

namespace ovra {

using Outcome = std::variant<Completion, Failure>;

// The messages and usage of an outcome: the completion's, or those of the
// failure's partial completion.
inline const std::vector<Message>& outcome_messages(const Outcome& o) {
  if (const auto* c = std::get_if<Completion>(&o)) return c->messages;
  return std::get<Failure>(o).partial.messages;
}
inline const Usage& outcome_usage(const Outcome& o) {
  if (const auto* c = std::get_if<Completion>(&o)) return c->usage;
  return std::get<Failure>(o).partial.usage;
}

}  // namespace ovra
