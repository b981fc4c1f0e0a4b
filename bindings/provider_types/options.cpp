// Request options that only one provider wire family understands, under the
// family prefixes Chat, Responses, Messages and Gemini.
#include "module/common.h"

#include <memory>

#include "module/topics.h"
#include "sdk/core/options.h"

namespace tarvello::pybind {
namespace {

// Registers the request options of four wire families on one Python module: enumerations with
// hand-spelled member names, and small classes that Python code creates empty and then fills by
// assignment. The shared_ptr holder lets C++ and Python own one options object together.
// init_provider_options does all the work in a single pass. The tool choice and safety
// enumerations are registered ahead of the classes that use them, because pybind11 writes a
// property's signature text when the property is defined and can only use Python names it already
// knows.
template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

}  // namespace

void init_provider_options(py::module_& m) {
  using namespace ovra;
  // A new object starts with the defaults that the SDK struct gives its members, so an attribute
  // that Python never assigns keeps the SDK's own default.
  Class<chat::ReasoningOptions>(m, "ChatReasoningOptions")
      .def(py::init<>())
      .def_readwrite("effort", &chat::ReasoningOptions::effort)
      .def_readwrite("max_tokens", &chat::ReasoningOptions::max_tokens)
      .def_readwrite("exclude", &chat::ReasoningOptions::exclude)
      .def_readwrite("enabled", &chat::ReasoningOptions::enabled);

  // Each pair holds the Python member name first and the SDK enumerator second. The names are
  // plain strings, so renaming an enumerator in C++ leaves the Python name unchanged, and changing
  // a string here breaks Python code that uses the old name.
  bind_enum<responses::Verbosity>(m, "ResponsesVerbosity",
                                  {{"Low", responses::Verbosity::Low},
                                   {"Medium", responses::Verbosity::Medium},
                                   {"High", responses::Verbosity::High}});
  bind_enum<responses::Truncation>(
      m, "ResponsesTruncation", {{"Disabled", responses::Truncation::Disabled}, {"Auto", responses::Truncation::Auto}});
  bind_enum<responses::Include>(m, "ResponsesInclude",
                                {{"ReasoningEncryptedContent", responses::Include::ReasoningEncryptedContent},
                                 {"WebSearchSources", responses::Include::WebSearchSources},
                                 {"FileSearchResults", responses::Include::FileSearchResults},
                                 {"MessageOutputTextLogprobs", responses::Include::MessageOutputTextLogprobs},
                                 {"ComputerCallOutputImageUrl", responses::Include::ComputerCallOutputImageUrl},
                                 {"CodeInterpreterCallOutputs", responses::Include::CodeInterpreterCallOutputs}});
  bind_enum<messages::ThinkingMode>(m, "MessagesThinkingMode",
                                    {{"Manual", messages::ThinkingMode::Manual},
                                     {"Adaptive", messages::ThinkingMode::Adaptive},
                                     {"Disabled", messages::ThinkingMode::Disabled}});
  bind_enum<messages::OutputEffort>(m, "MessagesOutputEffort",
                                    {{"Low", messages::OutputEffort::Low},
                                     {"Medium", messages::OutputEffort::Medium},
                                     {"High", messages::OutputEffort::High},
                                     {"Max", messages::OutputEffort::Max}});
  // Comes before MessagesCacheControl so that the Python name of the lifetime values exists by the
  // time the class with the ttl attribute is defined.
  bind_enum<messages::CacheTtl>(
      m, "MessagesCacheTtl",
      {{"FiveMinutes", messages::CacheTtl::FiveMinutes}, {"OneHour", messages::CacheTtl::OneHour}});

  Class<messages::CacheControl>(m, "MessagesCacheControl")
      .def(py::init<>())
      .def_readwrite("ttl", &messages::CacheControl::ttl);

  // None is a keyword in Python, so an attribute of that name could not be written as
  // MessagesToolChoiceMode.None. The trailing underscore in None_ avoids the syntax error, while
  // the C++ enumerator keeps its plain name.
  bind_enum<messages::ToolChoiceMode>(m, "MessagesToolChoiceMode",
                                      {{"Auto", messages::ToolChoiceMode::Auto},
                                       {"Any", messages::ToolChoiceMode::Any},
                                       {"None_", messages::ToolChoiceMode::None},
                                       {"Tool", messages::ToolChoiceMode::Tool}});

  // Enumeration fields are read by value (see the provider value records).
  Class<messages::ToolChoice>(m, "MessagesToolChoice")
      .def(py::init<>())
      .def_property(
          "mode", [](const messages::ToolChoice& self) { return self.mode; },
          [](messages::ToolChoice& self, messages::ToolChoiceMode mode) { self.mode = mode; })
      .def_readwrite("name", &messages::ToolChoice::name)
      .def_readwrite("disable_parallel_tool_use", &messages::ToolChoice::disable_parallel_tool_use);

  bind_enum<gemini::HistoryMode>(
      m, "GeminiHistoryMode",
      {{"NativeOnly", gemini::HistoryMode::NativeOnly}, {"PortableForeign", gemini::HistoryMode::PortableForeign}});
  bind_enum<gemini::ThinkingLevel>(m, "GeminiThinkingLevel",
                                   {{"Minimal", gemini::ThinkingLevel::Minimal},
                                    {"Low", gemini::ThinkingLevel::Low},
                                    {"Medium", gemini::ThinkingLevel::Medium},
                                    {"High", gemini::ThinkingLevel::High}});
  // Category and threshold are two separate enumerations because one GeminiSafetySetting pairs one
  // of each, for example HateSpeech with BlockOnlyHigh. Both must be registered before that class.
  bind_enum<gemini::SafetyCategory>(m, "GeminiSafetyCategory",
                                    {{"Harassment", gemini::SafetyCategory::Harassment},
                                     {"HateSpeech", gemini::SafetyCategory::HateSpeech},
                                     {"SexuallyExplicit", gemini::SafetyCategory::SexuallyExplicit},
                                     {"DangerousContent", gemini::SafetyCategory::DangerousContent},
                                     {"CivicIntegrity", gemini::SafetyCategory::CivicIntegrity}});
  bind_enum<gemini::SafetyThreshold>(m, "GeminiSafetyThreshold",
                                     {{"BlockNone", gemini::SafetyThreshold::BlockNone},
                                      {"BlockOnlyHigh", gemini::SafetyThreshold::BlockOnlyHigh},
                                      {"BlockMediumAndAbove", gemini::SafetyThreshold::BlockMediumAndAbove},
                                      {"BlockLowAndAbove", gemini::SafetyThreshold::BlockLowAndAbove},
                                      {"Off", gemini::SafetyThreshold::Off}});

  // The getters return copies of the enumeration values, where def_readwrite would hand out a
  // reference into the setting for a registered type. With the copy, Python code that runs c =
  // s.category and then assigns another category to s still finds the old value in c. The setters
  // take the exact enumeration type, so a category cannot be assigned to threshold.
  Class<gemini::SafetySetting>(m, "GeminiSafetySetting")
      .def(py::init<>())
      .def_property(
          "category", [](const gemini::SafetySetting& self) { return self.category; },
          [](gemini::SafetySetting& self, gemini::SafetyCategory v) { self.category = v; })
      .def_property(
          "threshold", [](const gemini::SafetySetting& self) { return self.threshold; },
          [](gemini::SafetySetting& self, gemini::SafetyThreshold v) { self.threshold = v; });

  // A type of its own, although it shares Auto, Any and None_ with MessagesToolChoiceMode: this
  // one has Validated where the other has Tool. The underscore in None_ is needed here for the
  // same keyword reason.
  bind_enum<gemini::ToolChoiceMode>(m, "GeminiToolChoiceMode",
                                    {{"Auto", gemini::ToolChoiceMode::Auto},
                                     {"Any", gemini::ToolChoiceMode::Any},
                                     {"None_", gemini::ToolChoiceMode::None},
                                     {"Validated", gemini::ToolChoiceMode::Validated}});

  // The mode and the allowed names are stored independently. Assigning one leaves the other as it
  // was, so Python may set them in either order.
  Class<gemini::ToolChoice>(m, "GeminiToolChoice")
      .def(py::init<>())
      .def_property(
          "mode", [](const gemini::ToolChoice& self) { return self.mode; },
          [](gemini::ToolChoice& self, gemini::ToolChoiceMode mode) { self.mode = mode; })
      .def_readwrite("allowed_function_names", &gemini::ToolChoice::allowed_function_names);
}

}  // namespace tarvello::pybind
