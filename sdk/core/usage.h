/*
 * Holds plain public data without checks: nothing here ties the totals to their parts or the stage
 * to the counts. An unset count is distinct from a count of 0.
 */
#pragma once
// What a provider call consumed, and evidence about the transport attempt.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/enums.h"

namespace ovra {

struct Count {
  std::uint64_t value = 0;
  // A Count given only a value claims Reported, so a value obtained any other way must set this as
  // well.
  Evidence evidence = Evidence::Reported;
};

struct UsageConflict {
  std::string counter;
  std::string detail;
};

struct Usage {
  std::optional<Count> input_total;
  std::optional<Count> output_total;
  std::optional<Count> total;
  std::optional<Count> provider_reported_total;
  std::optional<Count> input_uncached;
  std::optional<Count> cache_read;
  std::optional<Count> cache_write;
  std::optional<Count> reasoning;
  std::map<std::string, Count> extra;  // keys ascending in byte order
  UsageStage stage = UsageStage::Missing;
  UsageQuality quality = UsageQuality::Consistent;
  std::vector<UsageConflict> conflicts;
};

struct AttemptEvidence {
  bool request_may_have_left = false;
  std::int64_t request_body_bytes = 0;
  bool response_head_seen = false;
  std::uint32_t transport_internal_resends = 0;
  std::uint32_t attempts = 0;
  bool prior_usage_unknown = false;
};

}  // namespace ovra
