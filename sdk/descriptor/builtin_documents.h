#pragma once
// The built-in provider policy document (families, their wire bindings,
// defaults, stop reasons and models) and the built-in codec defaults document
// (admission and resource limits). The built-in descriptor policy is loaded
// from these two texts.
#include <string_view>

namespace ovra::descriptor {

std::string_view builtin_policy_json();
std::string_view builtin_codec_defaults_json();

}  // namespace ovra::descriptor
