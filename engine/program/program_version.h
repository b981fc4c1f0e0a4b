#pragma once
// An admitted program version: a bundle admitted for one owner scope.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/program/program_types.h"

namespace tarvello::program {

class ProgramVersion {
 public:
  // The id names the bundle, the scope, the registry and the admission
  // sequence, so re-admitting the same bundle gives a new version.
  ProgramVersion(std::string bundle_id, std::string ownership_scope, ExecutionGuarantee guarantee,
                 std::string registry_fingerprint, std::uint64_t sequence);
  static ProgramVersion parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  const std::string& bundle_id() const noexcept { return bundle_id_; }
  const std::string& ownership_scope() const noexcept { return ownership_scope_; }
  ExecutionGuarantee execution_guarantee() const noexcept { return guarantee_; }
  const std::string& registry_fingerprint() const noexcept { return registry_fingerprint_; }
  std::uint64_t sequence() const noexcept { return sequence_; }
  std::string serialize_canonical() const;

 private:
  std::string bundle_id_;
  std::string ownership_scope_;
  ExecutionGuarantee guarantee_;
  std::string registry_fingerprint_;
  std::uint64_t sequence_;
  std::string id_;
};

}  // namespace tarvello::program
