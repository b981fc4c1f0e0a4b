/*
 * Gives compiled content its identity and turns it into canonical text and back. Both constructors
 * first set the cores' definition hashes from their definitions and then take the bundle's id, an
 * order they must keep because the hashes are among the fields of the record behind the id.
 * Parsing builds the bundle through the first constructor too, so hashes and id are computed anew
 * and then held against the stored ones.
 */
#include "engine/program/program_bundle.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

constexpr const char* kBundleFormat = "tarvello.program_bundle/1";

}  // namespace
}  // namespace tarvello::program

namespace tarvello::canonical {

// The bundle's nested objects are refused in the bundle's own name.
template <>
struct RecordTable<program::BundleCompiler> {
  using C = program::BundleCompiler;
  static constexpr const char* what = program::kBundleFormat;
  static constexpr auto fields =
      std::make_tuple(field("build_id", &C::build_id), field("config_digest", &C::config_digest));
};

template <>
struct RecordTable<program::SealedCoreDefinition> {
  using C = program::SealedCoreDefinition;
  static constexpr const char* what = program::kBundleFormat;
  static constexpr auto fields = std::make_tuple(field("name", &C::name), field("definition", &C::definition),
                                                 field("definition_hash", &C::definition_hash));
};

}  // namespace tarvello::canonical

namespace tarvello::program {
namespace {

using B = BundleContent;
// Id, text and reading go through this one list, so a new member of BundleContent needs an entry
// here to take part in them.
constexpr auto kBundleRecord = identified_record<B>(
    kBundleFormat, "bundle", true,
    std::make_tuple(canonical::field("source_kind", &B::source_kind), canonical::field("source_id", &B::source_id),
                    canonical::field("source_hash", &B::source_hash),
                    canonical::field("execution_guarantee", &B::execution_guarantee),
                    canonical::field("registry_fingerprint", &B::registry_fingerprint),
                    canonical::field("compiler", &B::compiler), canonical::field("cores", &B::cores),
                    canonical::field<ProgramRules::JsonList>("plan", &B::plan),
                    canonical::field("diagnostics", &B::diagnostics)));

}  // namespace

ProgramBundle::ProgramBundle(BundleContent content) : content_(std::move(content)) {
  // A hash already present in the content is overwritten, so callers may leave it empty.
  for (auto& core : content_.cores) core.definition_hash = canonical::digest_of(core.definition);
  id_ = kBundleRecord.id_of(content_);
}

ProgramBundle::ProgramBundle(BundleContent content, const std::function<void()>& every_so_often)
    : content_(std::move(content)) {
  // Written and digested in two steps so that the writer can take the callback; if it throws, no
  // bundle is constructed.
  for (auto& core : content_.cores)
    core.definition_hash = canonical::digest(canonical::write(core.definition, every_so_often));
  id_ = kBundleRecord.id_of(content_, every_so_often);
}

std::string ProgramBundle::serialize_canonical() const { return kBundleRecord.text(content_, id_); }

// The first core of that name wins, and null means there is none. The pointer reaches into this
// bundle and must not outlive it.
const SealedCoreDefinition* ProgramBundle::find_core(const std::string& name) const {
  for (const auto& c : content_.cores)
    if (c.name == name) return &c;
  return nullptr;
}

ProgramBundle ProgramBundle::parse(std::string_view text) {
  std::string stored_id;
  BundleContent c = kBundleRecord.read(text, stored_id);
  // Copied out before the move, because the constructor replaces the hashes; it keeps the order of
  // the cores, so index i below means the same core on both sides.
  std::vector<std::string> stored_hashes;
  for (const auto& core : c.cores) stored_hashes.push_back(core.definition_hash);
  ProgramBundle bundle(std::move(c));
  for (std::size_t i = 0; i < stored_hashes.size(); ++i)
    expect_same(stored_hashes[i], bundle.content_.cores[i].definition_hash, kBundleFormat, "definition_hash");
  kBundleRecord.check_read_back(text, stored_id, bundle);
  return bundle;
}

}  // namespace tarvello::program
