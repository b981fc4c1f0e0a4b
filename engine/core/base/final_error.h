#pragma once
// A failure that trying again cannot mend and must not repeat. Whatever
// retries work (a node's retry policy, at any depth of nested runs) treats
// it as the end of the work that raised it: it is never tried again, and
// never re-made under a new identity, since a new attempt would either meet
// the same refusal or do exactly what the refusal forbids.
#include <stdexcept>

namespace tarvello {

class FinalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvello
