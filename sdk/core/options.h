/*
 * Plain records and enumerations, with one namespace per family so that both messages and gemini
 * can have their own ToolChoice and ToolChoiceMode with different members. Nothing here validates
 * a combination of fields. An empty std::optional means the caller left the option unset, which
 * stays distinct from false or zero.
 */
#pragma once
// Request options that only one provider wire family understands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovra {

namespace chat {
struct ReasoningOptions {
  std::optional<std::string> effort;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> exclude;
  std::optional<bool> enabled;
};
}  // namespace chat

namespace responses {
enum class Verbosity : std::int32_t { Low, Medium, High };
enum class Truncation : std::int32_t { Disabled, Auto };
// The enumerators number from 0 in order, so inserting or reordering one changes the values of
// those after it.
enum class Include : std::int32_t {
  ReasoningEncryptedContent,
  WebSearchSources,
  FileSearchResults,
  MessageOutputTextLogprobs,
  ComputerCallOutputImageUrl,
  CodeInterpreterCallOutputs
};
}  // namespace responses

namespace messages {
enum class ThinkingMode : std::int32_t { Manual, Adaptive, Disabled };
enum class OutputEffort : std::int32_t { Low, Medium, High, Max };
enum class CacheTtl : std::int32_t { FiveMinutes, OneHour };
enum class ToolChoiceMode : std::int32_t { Auto, Any, None, Tool };

// A CacheControl without a ttl is still distinct from having no CacheControl at all.
struct CacheControl {
  std::optional<CacheTtl> ttl;
};

struct ToolChoice {
  ToolChoiceMode mode = ToolChoiceMode::Auto;
  // A plain string, so unset and empty look the same; the default mode Auto can coexist with a
  // name.
  std::string name;
  std::optional<bool> disable_parallel_tool_use;
};
}  // namespace messages

namespace gemini {
enum class HistoryMode : std::int32_t { NativeOnly, PortableForeign };
enum class ThinkingLevel : std::int32_t { Minimal, Low, Medium, High };
enum class SafetyCategory : std::int32_t { Harassment, HateSpeech, SexuallyExplicit, DangerousContent, CivicIntegrity };
enum class SafetyThreshold : std::int32_t { BlockNone, BlockOnlyHigh, BlockMediumAndAbove, BlockLowAndAbove, Off };
enum class ToolChoiceMode : std::int32_t { Auto, Any, None, Validated };

struct SafetySetting {
  SafetyCategory category = SafetyCategory::Harassment;
  SafetyThreshold threshold = SafetyThreshold::BlockMediumAndAbove;
};

struct ToolChoice {
  ToolChoiceMode mode = ToolChoiceMode::Auto;
  // Empty by default, which cannot be told from a list the caller deliberately left empty.
  std::vector<std::string> allowed_function_names;
};
}  // namespace gemini

}  // namespace ovra
