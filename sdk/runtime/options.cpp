/*
 * Copies the worker, timeout and retry defaults of a policy into the options; fields not assigned
 * here keep their header initializers.
 */
#include "sdk/runtime/options.h"

#include <stdexcept>
#include <utility>

namespace ovra::runtime {

Options::Options(configuration::RuntimePolicyPtr runtime_policy) : policy(std::move(runtime_policy)) {
  // Checked before the copies below dereference it.
  if (!policy) throw std::invalid_argument("runtime options need a runtime policy");
  workers = policy->workers;
  default_timeout = policy->default_timeout;
  slow_callback_threshold = policy->slow_callback_threshold;
  retry_tokens = policy->retry_tokens;
  retry_tokens_per_second = policy->retry_tokens_per_second;
}

}  // namespace ovra::runtime
