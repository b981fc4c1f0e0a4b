#pragma once
#include <stdexcept>

namespace tarvello {

// A blocking-mandatory, fail-closed hook failed: the phase it guards does not
// go on. The message names the definition, the phase and the failure.
class HookBoundaryBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvello
