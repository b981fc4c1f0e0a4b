#pragma once
// An admitted program version: a bundle admitted for one owner scope.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/program/program_types.h"

namespace tarvello::program {

struct ProgramVersionData {
  std::string bundle_id;
  std::string ownership_scope;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
  std::string registry_fingerprint;
  std::uint64_t sequence = 0;
};

class ProgramVersion {
 public:
  // The id names the bundle, the scope, the registry and the admission
  // sequence, so re-admitting the same bundle gives a new version.
  ProgramVersion(std::string bundle_id, std::string ownership_scope, ExecutionGuarantee guarantee,
                 std::string registry_fingerprint, std::uint64_t sequence);
  explicit ProgramVersion(ProgramVersionData data);
  static ProgramVersion parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  const std::string& bundle_id() const noexcept { return d_.bundle_id; }
  const std::string& ownership_scope() const noexcept { return d_.ownership_scope; }
  ExecutionGuarantee execution_guarantee() const noexcept { return d_.execution_guarantee; }
  const std::string& registry_fingerprint() const noexcept { return d_.registry_fingerprint; }
  std::uint64_t sequence() const noexcept { return d_.sequence; }
  std::string serialize_canonical() const;

 private:
  ProgramVersionData d_;
  std::string id_;
};

}  // namespace tarvello::program
