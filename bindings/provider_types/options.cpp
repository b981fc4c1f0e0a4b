// Request options that only one provider wire family understands, under the
// family prefixes Chat, Responses, Messages and Gemini.
#include "module/common.h"

#include <memory>

#include "module/topics.h"
#include "sdk/core/options.h"

namespace tarvello::pybind {
namespace {

template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

}  // namespace

void init_provider_options(py::module_& m) {
  using namespace ovra;
  Class<chat::ReasoningOptions>(m, "ChatReasoningOptions")
      .def(py::init<>())
      .def_readwrite("effort", &chat::ReasoningOptions::effort)
      .def_readwrite("max_tokens", &chat::ReasoningOptions::max_tokens)
      .def_readwrite("exclude", &chat::ReasoningOptions::exclude)
      .def_readwrite("enabled", &chat::ReasoningOptions::enabled);

  py::enum_<responses::Verbosity>(m, "ResponsesVerbosity")
      .value("Low", responses::Verbosity::Low)
      .value("Medium", responses::Verbosity::Medium)
      .value("High", responses::Verbosity::High);
  py::enum_<responses::Truncation>(m, "ResponsesTruncation")
      .value("Disabled", responses::Truncation::Disabled)
      .value("Auto", responses::Truncation::Auto);
  py::enum_<responses::Include>(m, "ResponsesInclude")
      .value("ReasoningEncryptedContent", responses::Include::ReasoningEncryptedContent)
      .value("WebSearchSources", responses::Include::WebSearchSources)
      .value("FileSearchResults", responses::Include::FileSearchResults)
      .value("MessageOutputTextLogprobs", responses::Include::MessageOutputTextLogprobs)
      .value("ComputerCallOutputImageUrl", responses::Include::ComputerCallOutputImageUrl)
      .value("CodeInterpreterCallOutputs", responses::Include::CodeInterpreterCallOutputs);
  py::enum_<messages::ThinkingMode>(m, "MessagesThinkingMode")
      .value("Manual", messages::ThinkingMode::Manual)
      .value("Adaptive", messages::ThinkingMode::Adaptive)
      .value("Disabled", messages::ThinkingMode::Disabled);
  py::enum_<messages::OutputEffort>(m, "MessagesOutputEffort")
      .value("Low", messages::OutputEffort::Low)
      .value("Medium", messages::OutputEffort::Medium)
      .value("High", messages::OutputEffort::High)
      .value("Max", messages::OutputEffort::Max);
  py::enum_<messages::CacheTtl>(m, "MessagesCacheTtl")
      .value("FiveMinutes", messages::CacheTtl::FiveMinutes)
      .value("OneHour", messages::CacheTtl::OneHour);

  Class<messages::CacheControl>(m, "MessagesCacheControl")
      .def(py::init<>())
      .def_readwrite("ttl", &messages::CacheControl::ttl);

  py::enum_<messages::ToolChoiceMode>(m, "MessagesToolChoiceMode")
      .value("Auto", messages::ToolChoiceMode::Auto)
      .value("Any", messages::ToolChoiceMode::Any)
      .value("None_", messages::ToolChoiceMode::None)
      .value("Tool", messages::ToolChoiceMode::Tool);

  // Enumeration fields are read by value (see the provider value records).
  Class<messages::ToolChoice>(m, "MessagesToolChoice")
      .def(py::init<>())
      .def_property(
          "mode", [](const messages::ToolChoice& self) { return self.mode; },
          [](messages::ToolChoice& self, messages::ToolChoiceMode mode) { self.mode = mode; })
      .def_readwrite("name", &messages::ToolChoice::name)
      .def_readwrite("disable_parallel_tool_use", &messages::ToolChoice::disable_parallel_tool_use);

  py::enum_<gemini::HistoryMode>(m, "GeminiHistoryMode")
      .value("NativeOnly", gemini::HistoryMode::NativeOnly)
      .value("PortableForeign", gemini::HistoryMode::PortableForeign);
  py::enum_<gemini::ThinkingLevel>(m, "GeminiThinkingLevel")
      .value("Minimal", gemini::ThinkingLevel::Minimal)
      .value("Low", gemini::ThinkingLevel::Low)
      .value("Medium", gemini::ThinkingLevel::Medium)
      .value("High", gemini::ThinkingLevel::High);
  py::enum_<gemini::SafetyCategory>(m, "GeminiSafetyCategory")
      .value("Harassment", gemini::SafetyCategory::Harassment)
      .value("HateSpeech", gemini::SafetyCategory::HateSpeech)
      .value("SexuallyExplicit", gemini::SafetyCategory::SexuallyExplicit)
      .value("DangerousContent", gemini::SafetyCategory::DangerousContent)
      .value("CivicIntegrity", gemini::SafetyCategory::CivicIntegrity);
  py::enum_<gemini::SafetyThreshold>(m, "GeminiSafetyThreshold")
      .value("BlockNone", gemini::SafetyThreshold::BlockNone)
      .value("BlockOnlyHigh", gemini::SafetyThreshold::BlockOnlyHigh)
      .value("BlockMediumAndAbove", gemini::SafetyThreshold::BlockMediumAndAbove)
      .value("BlockLowAndAbove", gemini::SafetyThreshold::BlockLowAndAbove)
      .value("Off", gemini::SafetyThreshold::Off);

  Class<gemini::SafetySetting>(m, "GeminiSafetySetting")
      .def(py::init<>())
      .def_property(
          "category", [](const gemini::SafetySetting& self) { return self.category; },
          [](gemini::SafetySetting& self, gemini::SafetyCategory v) { self.category = v; })
      .def_property(
          "threshold", [](const gemini::SafetySetting& self) { return self.threshold; },
          [](gemini::SafetySetting& self, gemini::SafetyThreshold v) { self.threshold = v; });

  py::enum_<gemini::ToolChoiceMode>(m, "GeminiToolChoiceMode")
      .value("Auto", gemini::ToolChoiceMode::Auto)
      .value("Any", gemini::ToolChoiceMode::Any)
      .value("None_", gemini::ToolChoiceMode::None)
      .value("Validated", gemini::ToolChoiceMode::Validated);

  Class<gemini::ToolChoice>(m, "GeminiToolChoice")
      .def(py::init<>())
      .def_property(
          "mode", [](const gemini::ToolChoice& self) { return self.mode; },
          [](gemini::ToolChoice& self, gemini::ToolChoiceMode mode) { self.mode = mode; })
      .def_readwrite("allowed_function_names", &gemini::ToolChoice::allowed_function_names);
}

}  // namespace tarvello::pybind
