#include "engine/program/program_bundle.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

constexpr const char* kFormat = "tarvello.program_bundle/1";

}  // namespace

ProgramBundle::ProgramBundle(BundleContent content) : content_(std::move(content)) {
  for (auto& core : content_.cores) core.definition_hash = canonical::digest_of(core.definition);
  id_ = "bundle:" + canonical::sha256_hex(canonical::write(body()));
}

json ProgramBundle::body() const {
  json cores = json::array();
  for (const auto& c : content_.cores)
    cores.push_back({{"name", c.name}, {"definition_hash", c.definition_hash}, {"definition", c.definition}});
  json diagnostics = json::array();
  for (const auto& d : content_.diagnostics) diagnostics.push_back(to_json(d));
  return json{
      {"format", kFormat},
      {"source_kind", to_string(content_.source_kind)},
      {"source_id", content_.source_id},
      {"source_hash", content_.source_hash},
      {"execution_guarantee", to_string(content_.execution_guarantee)},
      {"registry_fingerprint", content_.registry_fingerprint},
      {"compiler", {{"build_id", content_.compiler_build_id}, {"config_digest", content_.compiler_config_digest}}},
      {"cores", std::move(cores)},
      {"plan", content_.plan},
      {"diagnostics", std::move(diagnostics)}};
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
  json v = parse_record_text(text, kFormat);
  BundleContent c;
  c.source_kind = source_kind_from(text_member(v, kFormat, "source_kind"));
  c.source_id = text_member(v, kFormat, "source_id");
  c.source_hash = text_member(v, kFormat, "source_hash");
  c.execution_guarantee = execution_guarantee_from(text_member(v, kFormat, "execution_guarantee"));
  c.registry_fingerprint = text_member(v, kFormat, "registry_fingerprint");
  const json& compiler = member(v, kFormat, "compiler");
  c.compiler_build_id = text_member(compiler, kFormat, "build_id");
  c.compiler_config_digest = text_member(compiler, kFormat, "config_digest");
  const json& cores = member(v, kFormat, "cores");
  if (!cores.is_array()) throw std::invalid_argument(std::string(kFormat) + ": 'cores' is not a list");
  std::vector<std::string> stored_hashes;
  for (const auto& core : cores) {
    c.cores.push_back({text_member(core, kFormat, "name"), {}, member(core, kFormat, "definition")});
    stored_hashes.push_back(text_member(core, kFormat, "definition_hash"));
  }
  c.plan = member(v, kFormat, "plan");
  if (!c.plan.is_array()) throw std::invalid_argument(std::string(kFormat) + ": 'plan' is not a list");
  const json& diagnostics = member(v, kFormat, "diagnostics");
  if (!diagnostics.is_array()) throw std::invalid_argument(std::string(kFormat) + ": 'diagnostics' is not a list");
  for (const auto& d : diagnostics) c.diagnostics.push_back(program_diagnostic_from(d));
  std::string stored_id = text_member(v, kFormat, "id");
  ProgramBundle bundle(std::move(c));
  for (std::size_t i = 0; i < stored_hashes.size(); ++i)
    expect_same(stored_hashes[i], bundle.content_.cores[i].definition_hash, kFormat, "definition_hash");
  expect_same(stored_id, bundle.id_, kFormat, "id");
  expect_written_back(text, bundle.serialize_canonical(), kFormat);
  return bundle;
}

}  // namespace tarvello::program
