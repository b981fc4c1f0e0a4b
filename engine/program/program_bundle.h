#pragma once
// A compiled program: sealed graph definitions (cores) in the engine's
// graph-definition schema, the plan the runtime interprets over them, and the
// identities of what it was compiled from and against. It holds no
// JavaScript: programs run only at compile time.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/program/diagnostics.h"
#include "engine/program/program_types.h"

namespace tarvello::program {

struct SealedCoreDefinition {
  std::string name;
  std::string definition_hash;  // canonical digest of the definition
  json definition;
};

// The compiler a bundle was built by and the digest of its configuration.
struct BundleCompiler {
  std::string build_id;
  std::string config_digest;
};

struct BundleContent {
  SourceKind source_kind = SourceKind::JavaScript;
  std::string source_id;
  std::string source_hash;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
  std::string registry_fingerprint;
  BundleCompiler compiler;
  std::vector<SealedCoreDefinition> cores;
  json plan = json::array();
  std::vector<ProgramDiagnostic> diagnostics;  // warnings only: errors fail compilation
};

class ProgramBundle {
 public:
  explicit ProgramBundle(BundleContent content);
  // The same, calling every_so_often as it writes the cores' and the
  // bundle's canonical texts for their digests (it may throw to stop).
  ProgramBundle(BundleContent content, const std::function<void()>& every_so_often);
  static ProgramBundle parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  SourceKind source_kind() const noexcept { return content_.source_kind; }
  const std::string& source_id() const noexcept { return content_.source_id; }
  const std::string& source_hash() const noexcept { return content_.source_hash; }
  ExecutionGuarantee execution_guarantee() const noexcept { return content_.execution_guarantee; }
  const std::string& registry_fingerprint() const noexcept { return content_.registry_fingerprint; }
  const std::string& compiler_build_id() const noexcept { return content_.compiler.build_id; }
  const std::vector<SealedCoreDefinition>& sealed_core_definitions() const noexcept { return content_.cores; }
  const json& plan() const noexcept { return content_.plan; }
  const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return content_.diagnostics; }
  const SealedCoreDefinition* find_core(const std::string& name) const;
  std::string serialize_canonical() const;

 private:
  BundleContent content_;
  std::string id_;
};

}  // namespace tarvello::program
