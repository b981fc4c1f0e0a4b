/*
 * Registers two node types that each make one provider call per run: one appends the model's
 * answer to a messages channel, the other turns it into a route key. The factories check the
 * config against the type's schema keys and merge it with the NodeContext into CallSettings. At
 * run time both nodes read the typed history of their channel and go through call_provider, which
 * handles cancellation, deadline, token budget, streaming and bookkeeping and hands back only
 * completed outcomes. The registry learns of the types when install_builtin_nodes runs.
 */
#include "engine/llm/llm_nodes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/chat_projection.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/graph_node.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/registries.h"
#include "engine/core/base/json_members.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/node_provider.h"
#include "engine/llm/provider.h"
#include "engine/llm/provider_errors.h"
#include "engine/llm/run_state.h"
#include "engine/llm/runtime_interposition.h"
#include "engine/llm/token_budget.h"
#include "engine/llm/turn_assembler.h"

namespace tarvello::llm {
namespace {

using graph::GraphDefinitionError;
using graph::NodeContext;
using graph::NodeInput;
using graph::NodeResult;

// --- config ---------------------------------------------------------------------

struct CallSettings {
  std::string model;
  std::string instructions;
  bool stream = true;
  // Empty leaves the request without a cap of its own; a token budget may still set one in
  // call_provider.
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<std::vector<std::string>> tools;  // absent: every tool of the context
  std::string messages_channel = graph::kMessagesChannel;
};

GraphDefinitionError config_error(const std::string& node, const std::string& what) {
  return GraphDefinitionError("node '" + node + "': config." + what);
}

[[noreturn]] void bad_config(const std::string& node, const std::string& what) { throw config_error(node, what); }

// Config members may be absent or null, which keeps their default.
auto config_refusal(const std::string& node) {
  // The lambda keeps a reference to node, so it must not outlive the caller's string. NotList and
  // NotTextItem share one text that speaks of tool names because tools is the only list read
  // through it; another list member would need its own wording.
  return [&node](const char* key, MemberFault fault) {
    std::string what = key;
    switch (fault) {
      case MemberFault::NotFlag: what += " must be a boolean"; break;
      case MemberFault::NotCount: what += " must be a positive integer"; break;
      case MemberFault::NotNumber: what += " must be a number"; break;
      case MemberFault::NotList:
      case MemberFault::NotTextItem: what += " must be a list of tool names"; break;
      default: what += " must be a string"; break;
    }
    return config_error(node, what);
  };
}

std::string text_member(const json& config, const char* key, const std::string& node, std::string fallback) {
  return optional_member<std::string>(config, key, config_refusal(node)).value_or(std::move(fallback));
}

CallSettings read_settings(const std::string& node, const json& config, const NodeContext& ctx) {
  // Null means no config at all and becomes an empty object, so the members fall back to their
  // defaults; a list or a plain value is refused.
  if (!config.is_null() && !config.is_object())
    throw GraphDefinitionError("node '" + node + "': config must be an object");
  const json c = config.is_object() ? config : json::object();
  auto refuse = config_refusal(node);
  CallSettings s;
  s.model = text_member(c, "model", node, ctx.model);
  s.instructions = text_member(c, "instructions", node, ctx.instructions);
  s.messages_channel = text_member(c, "messages_channel", node, graph::kMessagesChannel);
  s.stream = optional_member<bool>(c, "stream", refuse).value_or(true);
  // A positive count, whatever kind of JSON integer holds it: zero asks for no answer at all.
  s.max_output_tokens = optional_member<std::uint64_t>(c, "max_output_tokens", refuse);
  // An absent cap compares unequal to zero, so only a written 0 is refused here.
  if (s.max_output_tokens == std::uint64_t{0}) throw refuse("max_output_tokens", MemberFault::NotCount);
  s.temperature = optional_member<double>(c, "temperature", refuse);
  s.tools = optional_member<std::vector<std::string>>(c, "tools", refuse);
  return s;
}

// A key the node's type does not know is refused with the keys it does: a
// misspelt option would otherwise be ignored without a word.
void refuse_unknown_keys(const std::string& node, const std::string& type, const json& config, const json& schema) {
  // A config that is not an object is left to read_settings, which the factories call next and
  // which refuses it with its own message unless it is null.
  if (!config.is_object()) return;
  const json& known = schema.at("properties");
  for (const auto& [key, value] : config.items()) {
    // The schema's properties are the only list of valid keys, so an option added to read_settings
    // must be added to the schema too, or it is refused here.
    if (known.contains(key)) continue;
    std::string names;
    for (const auto& [name, property] : known.items()) names += (names.empty() ? "" : ", ") + name;
    bad_config(node, key + " is not a key of " + type + " (its keys: " + names + ")");
  }
}

json call_properties() {
  return json{
      {"model", {{"type", "string"}, {"description", "model name; default: the NodeContext's model"}}},
      {"instructions", {{"type", "string"}, {"description", "system instructions; default: the NodeContext's"}}},
      {"stream", {{"type", "boolean"}, {"default", true}, {"description", "stream the answer (LLM_TOKEN events)"}}},
      {"max_output_tokens", {{"type", "integer"}, {"minimum", 1}}},
      {"temperature", {{"type", "number"}}},
      {"messages_channel", {{"type", "string"}, {"default", graph::kMessagesChannel}}},
  };
}

// --- one provider call ----------------------------------------------------------------

std::vector<ChatTool> offered_tools(const NodeContext& ctx, const CallSettings& s) {
  std::vector<ChatTool> out;
  // A context without a tool list offers nothing. With one, s.tools acts as a filter: absent lets
  // all tools through, an empty list lets none through. The order is the context's, not the
  // config's.
  if (!ctx.tools.list()) return out;
  for (const auto& tool : *ctx.tools.list()) {
    if (s.tools && std::find(s.tools->begin(), s.tools->end(), tool->get_name()) == s.tools->end()) continue;
    out.push_back(tool->get_definition());
  }
  return out;
}

bool has_client_tool_calls(const std::vector<ovra::Message>& messages) {
  for (const auto& m : messages)
    for (const auto& part : m.parts)
      if (const auto* call = std::get_if<ovra::ToolCall>(&part);
          call && call->kind == ovra::ToolCallKind::ClientExecuted)
        return true;
  return false;
}

// Sends a request straight to the provider, between the run's provider
// hooks.
ProviderOutcome dispatch_with_hooks(const Provider& provider, ProviderRequest request, const std::string& node,
                                    const NodeInput& input) {
  const graph::RunContext* run = input.ctx;
  const std::shared_ptr<HookRuntime> hooks = run ? run->hooks : nullptr;
  json call;
  if (hooks) {
    // Built once and used for both events, the second adding only the outcome. The model is read
    // here because the request is moved into prepare below.
    call = json{{"node", node},
                {"thread_id", run->thread_id},
                {"step", run->step},
                {"graph", run->graph_name},
                {"attempt", input.attempt},
                {"model", request.model}};
    // As the interposition controller names its calls (runtime_interposition.cpp).
    if (input.send_position >= 0) call["send_position"] = input.send_position;
    if (!input.send_key.empty()) call["send_key"] = std::string(input.send_key);
    if (!run->nested_in.empty()) call["nested_in"] = run->nested_in;
    hooks->fire_blocking(HookPhase::BeforeProviderRequest,
                         RuntimeEvent{"before_provider_request", run->thread_id, run->run_id, call});
  }
  // An exception from prepare or dispatch skips the after event, so a before event does not
  // promise a matching one.
  ProviderOutcome outcome = provider.dispatch(provider.prepare(std::move(request)));
  if (hooks) {
    call["outcome"] = !outcome ? "none" : std::holds_alternative<ovra::Failure>(*outcome) ? "failure" : "completion";
    hooks->fire_blocking(HookPhase::AfterProviderResponse,
                         RuntimeEvent{"after_provider_response", run->thread_id, run->run_id, std::move(call)});
  }
  return outcome;
}

// The input tokens of a request as the ceiling counts them: its body as the
// provider prepares it, a token for every four bytes (the assembler's
// estimate). Under an interposition controller the context it assembles in
// is counted when the call's usage is booked.
std::uint64_t counted_input_tokens(const Provider& provider, const ProviderRequest& request) {
  // Preparing takes its argument over, so a copy is used and the original is left for the
  // dispatch. Nothing is sent for the estimate; a prepared body of 4000 bytes counts as about 1000
  // tokens.
  ProviderRequest copy = request;
  copy.on_event = nullptr;
  return RuntimeTurnAssembler::estimate_input_tokens(provider.prepare(std::move(copy)));
}

// Sends one request and books what came back; returns a completed outcome or
// throws (cancellation, the budget, a failed call).
ProviderOutcome call_provider(const std::string& node, const NodeContext& ctx, const CallSettings& s,
                              const NodeInput& input, const std::vector<ovra::Message>& history,
                              std::vector<ChatTool> tools) {
  const graph::RunContext* run = input.ctx;
  // The run may be null, and its state is looked up only when there is one. A non-null
  // interposition therefore implies a run, which is what lets the call identity below read run
  // without a test.
  RunState* llm = run ? run_state(*run) : nullptr;
  // An interposition controller installed on the engine takes every call,
  // with its own provider.
  const std::shared_ptr<RuntimeInterpositionController> interposition = llm ? llm->interposition : nullptr;
  // The controller's provider wins over the one in the NodeContext, so the request is built and
  // its input counted by the same provider that the controller holds.
  const Provider* provider = interposition ? &interposition->provider() : node_provider(ctx).get();
  if (!provider) throw std::runtime_error("node '" + node + "' needs a provider in its NodeContext");
  // Checked before the request is built, so a run already cancelled takes no reservation and fires
  // no hook.
  if (run && is_cancelled(run->cancel_token)) throw run_cancelled("before the provider call");

  // A call made after the run's deadline would only be refused unsent: it
  // fires no hook and journals nothing (a retry that comes after it, too).
  if (run && run->deadline && std::chrono::steady_clock::now() >= *run->deadline)
    throw CancelledException("tarvello: run deadline exceeded \u2014 before the provider call");

  ProviderControls controls;
  controls.system = s.instructions;
  controls.temperature = s.temperature;
  controls.max_output_tokens = s.max_output_tokens;
  ProviderRequest request = make_provider_request(*provider, s.model, history, std::move(tools), std::move(controls),
                                                  s.stream ? ProviderMode::Stream : ProviderMode::Collect);
  if (run) {
    request.cancel_token = run->cancel_token;
    request.deadline = run->deadline;
  }
  // The run's model-token ceiling: the call is admitted under it before it
  // is sent (its answer capped at what is left past its input), and gives its
  // reservation back once what it spent is booked (the end of this call).
  std::optional<TokenBudget::Reservation> admitted;
  if (llm && llm->token_budget && run->usage) {
    // Admission sees the configured cap, and the cap it grants replaces that one in the request.
    // The reservation lives in this function's scope, so it is given back on a throw as well as on
    // return, in both cases after the usage lines below have run if an outcome came.
    admitted.emplace(llm->token_budget->admit(node, run->usage, counted_input_tokens(*provider, request),
                                              request.controls.max_output_tokens, run->cancel_token, run->deadline));
    request.controls.max_output_tokens = admitted->max_output_tokens();
  }
  // Tokens are events of a streamed answer only; a collected one arrives whole.
  const graph::StreamSink* sink = s.stream ? input.stream_sink : nullptr;
  ProviderEventObserver observer = llm ? llm->on_provider_event : ProviderEventObserver();
  if (sink || observer) {
    // The observer and the node name are copied into the callback, which travels with the request;
    // the sink is a raw pointer and has to outlive the call. The observer sees each event passed
    // in, while the sink gets only non-empty text deltas of the Content channel.
    request.on_event = [sink, observer, node](const ovra::StreamEvent& event) {
      if (observer) observer(event);
      if (!sink) return;
      if (const auto* d = std::get_if<ovra::PartDelta>(&event);
          d && d->kind == ovra::PartKind::Text && d->channel == ovra::DeltaChannel::Content && !d->bytes.empty())
        (*sink)(graph::GraphEvent{graph::GraphEvent::Type::LLM_TOKEN, node, json{{"token", std::string(d->bytes)}}});
    };
  }

  ProviderOutcome outcome;
  if (interposition) {
    // The braces fill the identity by position, so these values must stay in the order
    // ProviderCallIdentity expects; send_key and nested_in_by_position are set by name.
    ProviderCallIdentity identity{run->run_id,   run->thread_id,      node,           run->step,
                                  input.attempt, input.send_position, run->nested_in, run->graph_name};
    identity.send_key = input.send_key;
    identity.nested_in_by_position = run->nested_in_by_position;
    outcome = interposition->invoke(std::move(request), std::move(identity));
  } else {
    outcome = dispatch_with_hooks(*provider, std::move(request), node, input);
  }
  if (!outcome) throw std::runtime_error("node '" + node + "': the provider returned no outcome");

  // Booked whatever happened: the outcome, and the usage it reports.
  if (ProviderOutcomes* outcomes = llm ? llm->provider_outcomes() : nullptr) outcomes->append(outcome);
  // Usage reported by a failed call is booked before either throw, so tokens spent on a broken
  // answer still reach the run's accumulator. The Missing stage means there is nothing to book.
  if (const auto* failure = std::get_if<ovra::Failure>(outcome.get())) {
    if (run && run->usage && failure->partial.usage.stage != ovra::UsageStage::Missing)
      run->usage->observe(failure->partial.usage);
    // A failure that arrives while the run's token is cancelled counts as a cancellation, whatever
    // error the provider gave.
    if (failure->error.kind == ovra::ErrorKind::Cancelled || (run && is_cancelled(run->cancel_token)))
      throw run_cancelled("during the provider call");
    throw ProviderOutcomeError("node '" + node + "': the provider call failed: " + failure->error.safe_message, outcome,
                               nullptr);
  }
  const auto& completion = std::get<ovra::Completion>(*outcome);
  if (run && run->usage) run->usage->add(completion.usage);
  if (llm && llm->provider_loop_history) {
    // A node without an entry starts from an empty one. The messages are replaced by the history
    // sent plus the answer, not appended to the old entry, so nothing doubles over turns: three
    // messages sent and one received leave four, and turns goes up by one.
    auto entry = llm->provider_loop_history->find(node).value_or(ProviderLoopHistory::Entry{});
    entry.messages = history;
    entry.messages.insert(entry.messages.end(), completion.messages.begin(), completion.messages.end());
    entry.turns += 1;
    entry.client_calls_ready = has_client_tool_calls(completion.messages);
    llm->provider_loop_history->put(node, std::move(entry));
  }
  return outcome;
}

// The typed history of the channel: what earlier calls captured (native replay
// state included), else its portable messages made typed.
std::vector<ovra::Message> history_of(const NodeInput& input, const std::string& channel) {
  const json* value = input.state->peek(channel);
  if (!value || value->is_null()) return {};
  return input.state->get_provider_messages(channel);
}

// --- llm_call --------------------------------------------------------------------------

class LlmCallNode : public graph::GraphNode {
 public:
  LlmCallNode(std::string name, CallSettings settings, NodeContext ctx)
      : name_(std::move(name)), s_(std::move(settings)), ctx_(std::move(ctx)) {}

  // The body has no co_await, so the thread that runs it is held until the provider has answered.
  // A failed or cancelled call throws out of call_provider, and then nothing is written.
  asio::awaitable<NodeResult> run(NodeInput input) override {
    std::vector<ovra::Message> history = history_of(input, s_.messages_channel);
    ProviderOutcome outcome = call_provider(name_, ctx_, s_, input, history, offered_tools(ctx_, s_));
    // The answer is appended typed, through the channel's reducer like any
    // write: parallel tasks each keep theirs. Appended to portable messages
    // only, it makes the channel the typed history plus the answer (the
    // reducer does), so later turns send back exactly what came.
    NodeResult result;
    auto write = graph::provider_messages_write(outcome);
    write.channel = s_.messages_channel;
    result.writes.push_back(std::move(write));
    co_return result;
  }

  std::string get_name() override { return name_; }
  bool makes_governed_calls() const noexcept override { return true; }

 private:
  std::string name_;
  CallSettings s_;
  NodeContext ctx_;
};

// --- intent_classifier ---------------------------------------------------------------------

struct Intents {
  std::vector<std::pair<std::string, std::string>> keys;  // key, description
  std::string route_channel = "route";
  std::optional<std::string> fallback;
};

Intents read_intents(const std::string& node, const json& config) {
  Intents out;
  const json c = config.is_object() ? config : json::object();
  auto it = c.find("intents");
  if (it == c.end() || (!it->is_array() && !it->is_object()) || it->empty())
    bad_config(node, "intents must be a non-empty list of keys or an object of key: description");
  if (it->is_array()) {
    for (const auto& k : *it) {
      // Empty keys are refused in both forms because pick searches the answer for each key, and an
      // empty one would be found in every answer. Descriptions may be empty; the prompt then shows
      // the key alone.
      if (!k.is_string() || k.get<std::string>().empty()) bad_config(node, "intents must hold non-empty strings");
      out.keys.emplace_back(k.get<std::string>(), std::string());
    }
  } else {
    for (const auto& [k, v] : it->items()) {
      if (k.empty() || !v.is_string()) bad_config(node, "intents must map keys to descriptions");
      out.keys.emplace_back(k, v.get<std::string>());
    }
  }
  out.route_channel = text_member(c, "route_channel", node, "route");
  out.fallback = optional_member<std::string>(c, "default", config_refusal(node));
  return out;
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char. Bytes are lowered one at a time, so in the C locale letters outside ASCII keep their
  // case and have to match exactly.
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Joins the text parts of all messages without a separator and leaves out other kinds, such as
// tool calls. An answer without text gives an empty string, in which pick finds no key.
std::string answer_text(const std::vector<ovra::Message>& messages) {
  std::string text;
  for (const auto& m : messages)
    for (const auto& part : m.parts)
      if (const auto* t = std::get_if<ovra::Text>(&part)) text += t->value;
  return text;
}

class IntentClassifierNode : public graph::GraphNode {
 public:
  IntentClassifierNode(std::string name, CallSettings settings, Intents intents, NodeContext ctx)
      : name_(std::move(name)), s_(std::move(settings)), intents_(std::move(intents)), ctx_(std::move(ctx)) {
    // The prompt is fixed once per node. A key billing described as invoices gives the line "-
    // billing: invoices", one without a description just "- billing". Configured instructions come
    // first and the classification rule last, after a blank line.
    std::string prompt =
        "Classify the conversation's last user message into exactly one of these intents. Answer "
        "with the intent key only.\n";
    for (const auto& [key, description] : intents_.keys)
      prompt += "- " + key + (description.empty() ? std::string() : ": " + description) + "\n";
    s_.instructions = s_.instructions.empty() ? prompt : s_.instructions + "\n\n" + prompt;
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    std::vector<ovra::Message> history = history_of(input, s_.messages_channel);
    // No tools are offered, as only text can name a key; a tools entry in the config is refused
    // earlier because the classifier's schema does not list it.
    ProviderOutcome outcome = call_provider(name_, ctx_, s_, input, history, {});
    std::string key = pick(answer_text(ovra::outcome_messages(*outcome)));
    NodeResult result;
    // An answer that yields no key has thrown in pick by now, so the route channel is left without
    // a write.
    result.writes.push_back(graph::ChannelWrite{intents_.route_channel, key, graph::ChannelWrite::Mode::OVERWRITE});
    co_return result;
  }

  std::string get_name() override { return name_; }
  bool makes_governed_calls() const noexcept override { return true; }

 private:
  // The key the answer names: exactly, then as the only key it contains.
  std::string pick(const std::string& answer) const {
    std::string said = lower(answer);
    // An answer made only of these characters gives npos here, which erases all of it; the next
    // line then gets npos + 1, which is 0, and leaves the empty string as it is.
    said.erase(0, said.find_first_not_of(" \t\r\n\"'`."));
    said.erase(said.find_last_not_of(" \t\r\n\"'`.") + 1);
    // Exact matches go first so that a key containing another can still win: with order and
    // order_status, the answer order_status returns here, while the search below would find both.
    for (const auto& [key, d] : intents_.keys)
      if (lower(key) == said) return key;
    std::vector<std::string> found;
    for (const auto& [key, d] : intents_.keys)
      if (said.find(lower(key)) != std::string::npos) found.push_back(key);
    // Several hits are no better than none: both take the fallback, or without one raise an error
    // that quotes at most 200 bytes of the answer.
    if (found.size() == 1) return found.front();
    if (intents_.fallback) return *intents_.fallback;
    std::string named;
    for (const auto& key : found) named += (named.empty() ? "" : ", ") + key;
    throw std::runtime_error("node '" + name_ + "': the model's answer names " +
                             (found.empty() ? "none of the intents" : "more than one intent (" + named + ")") + ": \"" +
                             answer.substr(0, 200) + "\"; set config \"default\" to the intent such answers take");
  }

  std::string name_;
  CallSettings s_;
  Intents intents_;
  NodeContext ctx_;
};

}  // namespace

json llm_call_config_schema() {
  json properties = call_properties();
  properties["tools"] = {{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"description", "names of the context's tools to offer; default: all of them"}};
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

json intent_classifier_config_schema() {
  json properties = call_properties();
  // This only states the default; the factory is what turns streaming off when the key is absent.
  properties["stream"]["default"] = false;
  properties["intents"] = {
      {"oneOf", json::array({{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}},
                             {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}})},
      {"description", "route keys, or key: description"}};
  properties["route_channel"] = {{"type", "string"}, {"default", "route"}};
  properties["default"] = {{"type", "string"}, {"description", "the key when the answer names none"}};
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({"intents"})},
              {"additionalProperties", false}};
}

void install_builtin_nodes() {
  // Repeated or concurrent calls register the types once, and a caller that arrives meanwhile
  // returns only after the registration has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    graph::add_builtin_node_type(
        kLlmCallType,
        [](const std::string& name, const json& config, const NodeContext& ctx) -> std::unique_ptr<graph::GraphNode> {
          // Built on first use and kept for later nodes. The key check runs before read_settings,
          // so a misspelt key is reported ahead of a bad value.
          static const json schema = llm_call_config_schema();
          refuse_unknown_keys(name, kLlmCallType, config, schema);
          return std::make_unique<LlmCallNode>(name, read_settings(name, config, ctx), ctx);
        },
        llm_call_config_schema(),
        // The answer is appended to the messages channel.
        [](const json& config) -> std::vector<std::string> {
          // Must find the same channel as read_settings does for the node: the configured string,
          // else the default. A value of another type is no error here, as the factory refuses it.
          if (config.is_object())
            if (auto channel = config.find("messages_channel"); channel != config.end() && channel->is_string())
              return {channel->get<std::string>()};
          return {graph::kMessagesChannel};
        });
    graph::add_builtin_node_type(
        kIntentClassifierType,
        [](const std::string& name, const json& config, const NodeContext& ctx) -> std::unique_ptr<graph::GraphNode> {
          static const json schema = intent_classifier_config_schema();
          refuse_unknown_keys(name, kIntentClassifierType, config, schema);
          CallSettings settings = read_settings(name, config, ctx);
          // read_settings falls back to streaming, so its result cannot tell an absent key from a
          // written true; the config itself has to be asked.
          if (!config.is_object() || !config.contains("stream")) settings.stream = false;
          return std::make_unique<IntentClassifierNode>(name, std::move(settings), read_intents(name, config), ctx);
        },
        intent_classifier_config_schema(), {},
        // The picked key overwrites the route channel.
        [](const json& config) -> std::vector<std::string> {
          // The same lookup as in read_intents, whose default is also route; the two have to
          // change together.
          if (config.is_object())
            if (auto channel = config.find("route_channel"); channel != config.end() && channel->is_string())
              return {channel->get<std::string>()};
          return {"route"};
        });
  });
}

}  // namespace tarvello::llm
