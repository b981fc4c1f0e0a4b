#include "engine/program/program_version.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

constexpr const char* kFormat = "tarvello.program_version/1";

using D = ProgramVersionData;
constexpr auto kFields = std::make_tuple(
    canonical::field("bundle_id", &D::bundle_id), canonical::field("ownership_scope", &D::ownership_scope),
    canonical::field("execution_guarantee", &D::execution_guarantee),
    canonical::field("registry_fingerprint", &D::registry_fingerprint), canonical::field("sequence", &D::sequence));

}  // namespace

ProgramVersion::ProgramVersion(std::string bundle_id, std::string ownership_scope, ExecutionGuarantee guarantee,
                               std::string registry_fingerprint, std::uint64_t sequence)
    : ProgramVersion(ProgramVersionData{std::move(bundle_id), std::move(ownership_scope), guarantee,
                                        std::move(registry_fingerprint), sequence}) {}

ProgramVersion::ProgramVersion(ProgramVersionData data) : d_(std::move(data)) {
  id_ = "version:" + canonical::sha256_hex(canonical::write(table_object(d_, kFields)));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
  std::string stored_id;
  ProgramVersion version(parse_table<ProgramVersionData>(text, kFormat, kFields, stored_id));
  expect_same(stored_id, version.id_, kFormat, "id");
  expect_written_back(text, version.serialize_canonical(), kFormat);
  return version;
}

std::string ProgramVersion::serialize_canonical() const {
  json object = table_object(d_, kFields);
  object["format"] = kFormat;
  object["id"] = id_;
  return canonical::write(object);
}

}  // namespace tarvello::program
