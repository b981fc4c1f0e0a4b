#include "engine/program/program_bundle.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

constexpr const char* kFormat = "tarvello.program_bundle/1";

}  // namespace
}  // namespace tarvello::program

namespace tarvello::canonical {

// The bundle's nested objects are refused in the bundle's own name.
template <>
struct RecordTable<program::BundleCompiler> {
  using C = program::BundleCompiler;
  static constexpr const char* what = program::kFormat;
  static constexpr auto fields =
      std::make_tuple(field("build_id", &C::build_id), field("config_digest", &C::config_digest));
};

template <>
struct RecordTable<program::SealedCoreDefinition> {
  using C = program::SealedCoreDefinition;
  static constexpr const char* what = program::kFormat;
  static constexpr auto fields = std::make_tuple(field("name", &C::name), field("definition", &C::definition),
                                                 field("definition_hash", &C::definition_hash));
};

}  // namespace tarvello::canonical

namespace tarvello::program {
namespace {

using B = BundleContent;
constexpr auto kFields = std::make_tuple(
    canonical::field("source_kind", &B::source_kind), canonical::field("source_id", &B::source_id),
    canonical::field("source_hash", &B::source_hash), canonical::field("execution_guarantee", &B::execution_guarantee),
    canonical::field("registry_fingerprint", &B::registry_fingerprint), canonical::field("compiler", &B::compiler),
    canonical::field("cores", &B::cores), canonical::field<ProgramRules::JsonList>("plan", &B::plan),
    canonical::field("diagnostics", &B::diagnostics));

}  // namespace

ProgramBundle::ProgramBundle(BundleContent content) : content_(std::move(content)) {
  for (auto& core : content_.cores) core.definition_hash = canonical::digest_of(core.definition);
  id_ = "bundle:" + canonical::sha256_hex(canonical::write(body()));
}

json ProgramBundle::body() const {
  json object = table_object(content_, kFields);
  object["format"] = kFormat;
  return object;
}

std::string ProgramBundle::serialize_canonical() const {
  json all = body();
  all["id"] = id_;
  return canonical::write(all);
}

const SealedCoreDefinition* ProgramBundle::find_core(const std::string& name) const {
  for (const auto& c : content_.cores)
    if (c.name == name) return &c;
  return nullptr;
}

ProgramBundle ProgramBundle::parse(std::string_view text) {
  std::string stored_id;
  BundleContent c = parse_table<BundleContent>(text, kFormat, kFields, stored_id);
  std::vector<std::string> stored_hashes;
  for (const auto& core : c.cores) stored_hashes.push_back(core.definition_hash);
  ProgramBundle bundle(std::move(c));
  for (std::size_t i = 0; i < stored_hashes.size(); ++i)
    expect_same(stored_hashes[i], bundle.content_.cores[i].definition_hash, kFormat, "definition_hash");
  expect_same(stored_id, bundle.id_, kFormat, "id");
  expect_written_back(text, bundle.serialize_canonical(), kFormat);
  return bundle;
}

}  // namespace tarvello::program
