#pragma once
#include <stdexcept>

namespace tarvello {

// A turn's mandatory context does not fit the budget it was given; the turn
// is not sent.
class ContextBudgetBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvello
