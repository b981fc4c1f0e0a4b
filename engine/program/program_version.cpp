/*
 * Builds, writes and reads back admitted program versions through one record description. Both
 * declared constructors end in the hashing of the members into the id, and parse goes the same
 * way, so the id in a text is compared with the computed one and never adopted.
 */
#include "engine/program/program_version.h"

#include <utility>

#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

using D = ProgramVersionData;
// The false leaves the format tag out of the hashed members, so the id is "version:" and the
// SHA-256 of these five. Adding, renaming or dropping one makes stored texts unreadable.
constexpr auto kVersionRecord =
    identified_record<D>("tarvello.program_version/1", "version", false,
                         std::make_tuple(canonical::field("bundle_id", &D::bundle_id),
                                         canonical::field("ownership_scope", &D::ownership_scope),
                                         canonical::field("execution_guarantee", &D::execution_guarantee),
                                         canonical::field("registry_fingerprint", &D::registry_fingerprint),
                                         canonical::field("sequence", &D::sequence)));

}  // namespace

ProgramVersion::ProgramVersion(std::string bundle_id, std::string ownership_scope, ExecutionGuarantee guarantee,
                               std::string registry_fingerprint, std::uint64_t sequence)
    : ProgramVersion(ProgramVersionData{std::move(bundle_id), std::move(ownership_scope), guarantee,
                                        std::move(registry_fingerprint), sequence}) {}

// The id is computed from d_, not from the moved-from argument, which works because d_ is declared
// before id_.
ProgramVersion::ProgramVersion(ProgramVersionData data) : d_(std::move(data)), id_(kVersionRecord.id_of(d_)) {}

ProgramVersion ProgramVersion::parse(std::string_view text) { return kVersionRecord.parse<ProgramVersion>(text); }

std::string ProgramVersion::serialize_canonical() const { return kVersionRecord.text(d_, id_); }

}  // namespace tarvello::program
