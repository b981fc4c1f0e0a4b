#include "engine/program/program_version.h"

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {
constexpr const char* kFormat = "tarvello.program_version/1";
}

ProgramVersion::ProgramVersion(std::string bundle_id, std::string ownership_scope, ExecutionGuarantee guarantee,
                               std::string registry_fingerprint, std::uint64_t sequence)
    : bundle_id_(std::move(bundle_id)),
      ownership_scope_(std::move(ownership_scope)),
      guarantee_(guarantee),
      registry_fingerprint_(std::move(registry_fingerprint)),
      sequence_(sequence) {
  id_ = "version:" + canonical::sha256_hex(canonical::write(json{{"bundle_id", bundle_id_},
                                                                 {"ownership_scope", ownership_scope_},
                                                                 {"execution_guarantee", to_string(guarantee_)},
                                                                 {"registry_fingerprint", registry_fingerprint_},
                                                                 {"sequence", sequence_}}));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
  json v = parse_record_text(text, kFormat);
  ProgramVersion version(text_member(v, kFormat, "bundle_id"), text_member(v, kFormat, "ownership_scope"),
                         execution_guarantee_from(text_member(v, kFormat, "execution_guarantee")),
                         text_member(v, kFormat, "registry_fingerprint"), count_member(v, kFormat, "sequence"));
  expect_same(text_member(v, kFormat, "id"), version.id_, kFormat, "id");
  expect_written_back(text, version.serialize_canonical(), kFormat);
  return version;
}

std::string ProgramVersion::serialize_canonical() const {
  return canonical::write(json{{"format", kFormat},
                               {"id", id_},
                               {"bundle_id", bundle_id_},
                               {"ownership_scope", ownership_scope_},
                               {"execution_guarantee", to_string(guarantee_)},
                               {"registry_fingerprint", registry_fingerprint_},
                               {"sequence", sequence_}});
}

}  // namespace tarvello::program
