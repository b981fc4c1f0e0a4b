#pragma once
// What the five families' request encoders share: the refusal, the readers of
// a message's parts, and the members more than one family writes the same
// way. Each family's encoder sits in a file of its own
// (family_encode_<family>.cpp); family_encode.cpp checks a request and picks
// the encoder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/codecs/family_codec.h"

namespace ovra::codecs::detail {

using Tree = json::Tree;

[[noreturn]] void refuse(const std::string& message);
// Refuses a part the family has no form for, naming the part and the family.
[[noreturn]] void unsupported(const MessagePart& part, std::string_view family);

std::string role_name(Role role, std::string_view family);
Tree tool_input(const ToolCall& call);
std::string text_of(const Message& m);
std::string data_url(const Image& image);
// An image's bytes (base64), empty when it carries none.
std::string image_data(const Image& image);

// Families with a separate system field: system and developer messages join
// its text, one per line. True when m was folded.
bool fold_into_system(const Message& m, std::string& system);

// Name of the call a tool result answers, for families that match results by name.
std::string call_name(const std::vector<Message>& messages, const std::string& id);

// The vendor's own items of an answer it gave, to be sent back verbatim; null
// for a message that did not come from this family whole.
const Tree* native_items(const Message& m, NativeContext::Family family);

// How a family that keeps system text apart writes its turns: the role of
// the model's turns, the member holding a turn's items, and the family whose
// own items of a model turn go back as they came (none: always rebuilt).
struct TurnForm {
  const char* model_role;
  const char* items_key;
  std::optional<NativeContext::Family> native;
};

// The turns of such a family: system and developer messages join `system`,
// a model turn of the family's own goes back verbatim, and every other
// message has each part written by write_part(items, part); a message left
// with no items is not sent.
template <class WritePart>
Tree folded_turns(const FamilyRequest& r, std::string& system, const TurnForm& form, WritePart&& write_part) {
  Tree turns = Tree::array();
  for (const auto& m : r.messages) {
    if (fold_into_system(m, system)) continue;
    if (const Tree* items = form.native ? native_items(m, *form.native) : nullptr) {
      turns.push_back({{"role", form.model_role}, {form.items_key, *items}});
      continue;
    }
    Tree items = Tree::array();
    for (const auto& part : m.parts) write_part(items, part);
    if (items.empty()) continue;
    turns.push_back(
        {{"role", m.role == Role::Assistant ? form.model_role : "user"}, {form.items_key, std::move(items)}});
  }
  return turns;
}

// Tools as flat function entries (type, name, description, parameters).
Tree function_tools(const std::vector<ToolSpec>& tools);

void common_sampling(Tree& body, const FamilyRequest& r);
// The routing service's provider preferences.
void routing(Tree& body, const FamilyRequest& r);
const char* verbosity_name(responses::Verbosity v);

// A required tool and a tool choice of the family's own say the same thing
// twice; only one may be given.
void one_tool_choice(const FamilyRequest& r, bool family_choice, const char* name);

// The Gemini thinking level: the enumeration, or the same level by name (both
// set must agree). Lower case; generateContent spells it in upper case.
std::optional<std::string> gemini_level(const FamilyRequest& r);
const char* gemini_mode_name(gemini::ToolChoiceMode mode);
// Harm categories and thresholds as generateContent names them; the
// Interactions API spells the same names in lower case without the prefix.
const char* safety_category_name(gemini::SafetyCategory c);
const char* safety_threshold_name(gemini::SafetyThreshold t);

// The encoder of each family, in the family's own file.
EncodedRequest encode_chat(const FamilyRequest& r);
EncodedRequest encode_anthropic(const FamilyRequest& r);
EncodedRequest encode_responses(const FamilyRequest& r);
EncodedRequest encode_generate(const FamilyRequest& r);
EncodedRequest encode_interactions(const FamilyRequest& r);

}  // namespace ovra::codecs::detail
