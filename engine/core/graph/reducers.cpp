// Channel reducers: how one write changes a channel's value.
#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/provider_messages_write.h"

namespace tarvello::graph {
namespace {

// Typed messages travel along while the channel's value is exactly what they
// describe: an empty channel taking a typed list, or a captured list extended
// by the write's. False when the write has to be taken as plain JSON.
// A portable write to a typed channel is made typed when it can be, so one
// plain message does not cost the provider its native history; a typed write
// to a channel of portable messages only makes those typed (the history
// rewritten once, by the first such write of a step, and every later one
// appended to it).
bool append_typed(GraphState& state, const ChannelWrite& w) {
  if (!w.value.is_array()) return false;
  GraphState::TypedMessages incoming = w.typed_messages;
  if (!incoming && state.captured_typed(w.channel)) incoming = typed_from_portable(w.value);
  if (!incoming) return false;
  const json* current = state.peek(w.channel);
  const bool empty = !current || current->is_null() || (current->is_array() && current->empty());
  auto captured = empty ? std::nullopt : state.captured_provider_messages(w.channel);
  if (!empty && !captured && w.typed_messages && current->is_array())
    if (auto typed = typed_from_portable(*current)) captured = *typed;
  if (!empty && !(captured && current->is_array() && captured->size() == current->size())) return false;
  json merged = empty ? json::array() : *current;
  for (const auto& item : w.value) merged.push_back(item);
  auto typed =
      std::make_shared<std::vector<ovra::Message>>(captured ? std::move(*captured) : std::vector<ovra::Message>{});
  typed->insert(typed->end(), incoming->begin(), incoming->end());
  state.set(w.channel, std::move(merged), std::move(typed));
  return true;
}

// W is ChannelWrite& when the write's value may be taken (moved from), else
// const ChannelWrite&.
template <class W>
void append(GraphState& state, W& w, std::size_t at) {
  if (append_typed(state, w)) return;
  constexpr bool take = !std::is_const_v<W>;
  // In place: an accumulating channel is not copied on every write.
  state.update(
      w.channel,
      [&](json& value) {
        if (value.is_null()) value = json::array();
        if (!value.is_array()) value = json::array({value});
        if (w.value.is_array()) {
          if constexpr (take) {
            auto& items = w.value.template get_ref<json::array_t&>();
            forgo_built_count(w.value);  // changed in place, or its items taken out
            if (value.empty()) {
              value = std::move(w.value);
            } else {
              // Grown as push_back grows it: room for exactly the new items
              // would move the whole list again at every write of a step.
              auto& list = value.get_ref<json::array_t&>();
              if (list.size() + items.size() > list.capacity())
                list.reserve(std::max(list.size() + items.size(), 2 * list.capacity()));
              for (auto& item : items) value.push_back(std::move(item));
            }
          } else {
            for (const auto& item : w.value) value.push_back(item);
          }
        } else if constexpr (take) {
          value.push_back(std::move(w.value));
        } else {
          value.push_back(w.value);
        }
      },
      at);
}

template <class W>
void overwrite(GraphState& state, W& w, std::size_t at) {
  // Handed on without a local of its own: every moved-from value is one
  // more to destroy.
  if constexpr (!std::is_const_v<W>)
    state.set(w.channel, std::move(w.value), std::move(w.typed_messages), at);
  else
    state.set(w.channel, json(w.value), w.typed_messages, at);
}

// `at` is the channel's place among the declared ones, which is where a
// state made for the graph keeps it.
template <class W>
void apply(const GraphEngine::Impl& g, GraphState& state, W& w) {
  using Reducer = GraphEngine::Impl::Reducer;
  const std::size_t at = g.channel_slot(w.channel);
  if (at == GraphEngine::Impl::kNoChannel) return overwrite(state, w, GraphState::npos);
  const GraphEngine::Impl::ChannelRule& rule = g.channel_rules[at];
  if (w.mode == ChannelWrite::Mode::OVERWRITE || rule.reducer == Reducer::Overwrite) return overwrite(state, w, at);
  if (rule.reducer == Reducer::Append) return append(state, w, at);
  static const json kNothing;
  const json* current = state.peek(w.channel);
  // By reference: the channel's value is not copied for the reducer. Only a
  // None handed to it asks whether a write left it (for its error's hint).
  const ReducingChannel reducing(w.channel, current && current->is_null() && state.channel_version(w.channel) > 0);
  state.set(w.channel, rule.spec->reducer(current ? *current : kNothing, w.value), nullptr, at);
}

}  // namespace

void GraphEngine::Impl::apply_write(GraphState& state, const ChannelWrite& w) const { apply(*this, state, w); }

void GraphEngine::Impl::apply_write(GraphState& state, ChannelWrite&& w) const { apply(*this, state, w); }

void GraphEngine::Impl::apply_input(GraphState& state, const std::string& channel,
                                    const ChannelValues::Value& value) const {
  const std::size_t at = channel_slot(channel);
  bool whole = at == kNoChannel || channel_rules[at].reducer == Reducer::Overwrite;
  if (!whole && channel_rules[at].reducer == Reducer::Append && value->is_array() && !state.captured_typed(channel)) {
    // Appended to nothing, a list is the channel's new value as it is.
    const json* current = state.peek(channel);
    whole = !current || current->is_null() || (current->is_array() && current->empty());
  }
  if (whole) return state.set_shared(channel, value, at == kNoChannel ? GraphState::npos : at);
  apply_write(state, ChannelWrite{channel, *value, ChannelWrite::Mode::REDUCE});
}

}  // namespace tarvello::graph
