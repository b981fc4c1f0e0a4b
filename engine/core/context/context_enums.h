#pragma once
// The enumerations of the runtime-context layer. Canonical texts carry them
// by member name, in the order of their values.
#include <cstdint>

#include "engine/core/canonical/record_fields.h"
#include "sdk/core/enums.h"

namespace tarvello {

// How far a history message's content is trusted, least first.
enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };

// Where an artifact goes relative to the latest user message of a turn.
enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };

enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };

}  // namespace tarvello

OVRA_ENUM_NAMES(tarvello::RuntimeTrustClass, "UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy")
OVRA_ENUM_NAMES(tarvello::ContextArtifactKind, "RawHistory", "DerivedContext", "RequiredSkill", "HookOutput",
                "HardConstraint")
OVRA_ENUM_NAMES(tarvello::ContextPlacement, "BeforeLatestUser", "AfterLatestUser")
OVRA_ENUM_NAMES(tarvello::RuntimeGuaranteeProfile, "Legacy", "Recorded", "Strict")
OVRA_ENUM_NAMES(tarvello::ContextStoreAppendResult, "Appended", "AlreadyPresent", "Conflict")
OVRA_ENUM_NAMES(tarvello::ContextArtifactPutResult, "Stored", "AlreadyPresent", "Conflict")
