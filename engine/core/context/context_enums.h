#pragma once
// The enumerations of the runtime-context layer. Canonical texts carry them
// by member name, in the order of their values.
#include <array>
#include <cstdint>
#include <string_view>

#include "engine/core/canonical/record_fields.h"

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

namespace tarvello::canonical {

template <>
struct EnumNames<RuntimeTrustClass> {
  static constexpr const char* type = "RuntimeTrustClass";
  static constexpr std::array<std::string_view, 5> names{"UntrustedInput", "ModelOutput", "ToolOutput", "Developer",
                                                         "HostPolicy"};
};

template <>
struct EnumNames<ContextArtifactKind> {
  static constexpr const char* type = "ContextArtifactKind";
  static constexpr std::array<std::string_view, 5> names{"RawHistory", "DerivedContext", "RequiredSkill", "HookOutput",
                                                         "HardConstraint"};
};

template <>
struct EnumNames<ContextPlacement> {
  static constexpr const char* type = "ContextPlacement";
  static constexpr std::array<std::string_view, 2> names{"BeforeLatestUser", "AfterLatestUser"};
};

template <>
struct EnumNames<RuntimeGuaranteeProfile> {
  static constexpr const char* type = "RuntimeGuaranteeProfile";
  static constexpr std::array<std::string_view, 3> names{"Legacy", "Recorded", "Strict"};
};

template <>
struct EnumNames<ContextStoreAppendResult> {
  static constexpr const char* type = "ContextStoreAppendResult";
  static constexpr std::array<std::string_view, 3> names{"Appended", "AlreadyPresent", "Conflict"};
};

template <>
struct EnumNames<ContextArtifactPutResult> {
  static constexpr const char* type = "ContextArtifactPutResult";
  static constexpr std::array<std::string_view, 3> names{"Stored", "AlreadyPresent", "Conflict"};
};

}  // namespace tarvello::canonical
