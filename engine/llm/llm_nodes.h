#pragma once
// The built-in node types that call the NodeContext's provider: llm_call
// (one model turn over the "messages" channel, tools offered) and
// intent_classifier (a model turn whose answer picks a route key).
#include "engine/core/base/json.h"

namespace tarvello::llm {

inline constexpr const char* kLlmCallType = "llm_call";
inline constexpr const char* kIntentClassifierType = "intent_classifier";

// Adds both types to the built-in node types; idempotent. The embedding calls
// it once at start-up, before graphs are compiled.
void install_builtin_nodes();

// JSON schemas of their config objects, as the exported schema shows them.
json llm_call_config_schema();
json intent_classifier_config_schema();

}  // namespace tarvello::llm
