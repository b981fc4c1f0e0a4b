#include "engine/core/tools/tool_policy.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/base/cancel_token.h"

namespace tarvello {

// --- policies ------------------------------------------------------------------

void ToolExecutionPolicy::validate() const {
  if (static_cast<std::uint8_t>(concurrency) > static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited))
    throw std::invalid_argument("ToolExecutionPolicy: unknown concurrency value " +
                                std::to_string(static_cast<unsigned>(concurrency)));
  if (capacity == 0) throw std::invalid_argument("ToolExecutionPolicy: capacity must be at least 1");
  if (resource_key_template.empty())
    throw std::invalid_argument("ToolExecutionPolicy: resource_key_template must not be empty");
}

bool ToolExecutionPolicy::valid() const noexcept {
  return static_cast<std::uint8_t>(concurrency) <= static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited) &&
         capacity > 0 && !resource_key_template.empty();
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = policies_.find(tool_name); it != policies_.end()) policies_.erase(it);
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(policy);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = policies_.find(tool_name);
  return it == policies_.end() ? default_ : it->second;
}

std::string expand_resource_key(const std::string& key_template, const std::string& tool_name, const json& args) {
  std::string out;
  for (std::size_t i = 0; i < key_template.size();) {
    if (key_template[i] == '{') {
      std::size_t close = key_template.find('}', i);
      if (close != std::string::npos) {
        std::string_view name(key_template.data() + i + 1, close - i - 1);
        if (name == "tool") {
          out += tool_name;
          i = close + 1;
          continue;
        }
        if (name.substr(0, 5) == "args.") {
          std::string member(name.substr(5));
          if (args.is_object()) {
            auto it = args.find(member);
            if (it != args.end()) out += it->is_string() ? it->get<std::string>() : it->dump();
          }
          i = close + 1;
          continue;
        }
      }
    }
    out += key_template[i++];
  }
  return out;
}

// --- the controller ----------------------------------------------------------------

namespace {

// Completes a suspended caller on its own executor: (failure, shared result, lead).
using Resume = std::function<void(std::exception_ptr, std::string, bool)>;

// Suspends the calling coroutine; decide receives the one function that
// completes it and either calls it at once or parks it. Nothing waits on a thread.
template <class Decide>
asio::awaitable<std::tuple<std::string, bool>> suspend(Decide decide) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string, bool)>(
      [decide = std::move(decide)](auto handler) mutable {
        using Handler = decltype(handler);
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        decide(Resume([shared, home](std::exception_ptr failure, std::string result, bool lead) {
          asio::post(home, [shared, failure, result = std::move(result), lead]() mutable {
            std::move (*shared)(failure, std::move(result), lead);
          });
        }));
      },
      asio::use_awaitable);
}

// The one lane that every exclusive (and every invalid) policy shares.
const std::string kExclusiveLane = std::string("\x01", 1) + "exclusive";

std::exception_ptr busy(const std::string& tool, std::size_t waiting, std::uint32_t max_pending) {
  return std::make_exception_ptr(ToolBusyError("tool '" + tool + "' is busy: " + std::to_string(waiting) +
                                               " calls already wait for it (max_pending " +
                                               std::to_string(max_pending) + ")"));
}

using Token = std::shared_ptr<CancelToken>;

std::exception_ptr cancelled_at(const char* where) { return std::make_exception_ptr(run_cancelled(where)); }

// How many of the slots of `key` in the controller state `owner` the ancestry holds.
std::uint32_t held_by_ancestry(const HeldToolSlots& held, const void* owner, const std::string& key) {
  std::uint32_t count = 0;
  for (const HeldToolSlot* slot = held.get(); slot; slot = slot->parent.get())
    if (slot->owner == owner && slot->key == key) ++count;
  return count;
}

std::string printable_key(const std::string& key) { return key.size() > 1 && key[0] == '\x01' ? key.substr(1) : key; }

ToolSelfWaitError self_wait(const std::string& tool, const std::string& key) {
  return ToolSelfWaitError("tool '" + tool + "' cannot run here: its slot ('" + printable_key(key) +
                           "') is held by a tool call that this run was started from, and waiting for it would "
                           "wait for ever (the call holding it waits for this run); let its calls overlap in a "
                           "ToolExecutionPolicyRegistry (Reentrant, or a resource_key_template that tells them apart)");
}

thread_local HeldToolSlots current_slots;

constexpr const char* kWhileWaiting = "while waiting for a tool slot";
constexpr const char* kBefore = "before tool execution";
constexpr const char* kAfter = "after tool execution";

}  // namespace

struct ToolExecutionController::State {
  struct Waiter {
    std::uint64_t id;
    Resume resume;
  };
  struct Lane {
    std::uint32_t active = 0;
    std::deque<Waiter> waiting;
  };
  struct Flight {
    std::deque<Waiter> joiners;
  };
  enum class Queue { Lane, Flight };

  std::mutex mutex;
  std::uint64_t last_waiter = 0;
  std::unordered_map<std::string, Lane> lanes;
  std::unordered_map<std::string, Flight> flights;

  std::deque<Waiter>* queue_locked(Queue queue, const std::string& key) {
    if (queue == Queue::Lane) {
      auto it = lanes.find(key);
      return it == lanes.end() ? nullptr : &it->second.waiting;
    }
    auto it = flights.find(key);
    return it == flights.end() ? nullptr : &it->second.joiners;
  }

  // Runs on the thread that cancels the waiter's run: the waiter leaves its
  // queue there and then, and fails on its own executor, rather than noticing
  // only when the slot it waits for frees up (which may be never).
  struct Withdraw {
    std::shared_ptr<State> state;
    Queue queue;
    std::string key;
    std::uint64_t id;

    void operator()() noexcept {
      Resume resume;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        std::deque<Waiter>* waiting = state->queue_locked(queue, key);
        if (!waiting) return;
        auto it = std::find_if(waiting->begin(), waiting->end(), [&](const Waiter& w) { return w.id == id; });
        if (it == waiting->end()) return;  // its turn came first: it sees the cancellation itself
        resume = std::move(it->resume);
        waiting->erase(it);
      }
      try {
        resume(cancelled_at(kWhileWaiting), {}, false);
      } catch (...) {
        // Posting failed (out of memory): that caller stays suspended.
      }
    }
  };
  // Registered before the waiter parks: a cancellation between the two finds
  // nothing to withdraw, and parking then sees the token cancelled.
  using OnCancel = std::optional<std::stop_callback<Withdraw>>;

  static std::uint64_t new_waiter(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return ++s->last_waiter;
  }

  static void watch(OnCancel& on_cancel, const Token& cancel, std::shared_ptr<State> s, Queue queue,
                    const std::string& key, std::uint64_t id) {
    if (cancel) on_cancel.emplace(cancel->stop_token(), Withdraw{std::move(s), queue, key, id});
  }

  // Takes a slot of the lane, waiting (suspended) for one when all are taken.
  static asio::awaitable<void> enter(std::shared_ptr<State> s, std::string key, std::uint32_t limit,
                                     std::uint32_t max_pending, std::string tool, Token cancel) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      Lane& lane = s->lanes[key];
      if (lane.active < limit && lane.waiting.empty()) {
        ++lane.active;
        co_return;
      }
    }
    const std::uint64_t id = new_waiter(s);
    OnCancel on_cancel;
    watch(on_cancel, cancel, s, Queue::Lane, key, id);
    auto decided = suspend([s, key, limit, max_pending, tool, cancel, id](Resume resume) {
      std::unique_lock<std::mutex> lock(s->mutex);
      Lane& lane = s->lanes[key];
      if (lane.active < limit && lane.waiting.empty()) {
        ++lane.active;
        lock.unlock();
        resume(nullptr, {}, true);
      } else if (is_cancelled(cancel)) {
        lock.unlock();
        resume(cancelled_at(kWhileWaiting), {}, false);
      } else if (lane.waiting.size() >= max_pending) {
        std::size_t waiting = lane.waiting.size();
        lock.unlock();
        resume(busy(tool, waiting, max_pending), {}, false);
      } else {
        lane.waiting.push_back(Waiter{id, std::move(resume)});
      }
    });
    co_await std::move(decided);
  }

  // Gives the slot to the first waiter, or frees it.
  static void leave(const std::shared_ptr<State>& s, const std::string& key) noexcept {
    Resume next;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      auto it = s->lanes.find(key);
      if (it == s->lanes.end()) return;
      Lane& lane = it->second;
      if (!lane.waiting.empty()) {
        next = std::move(lane.waiting.front().resume);
        lane.waiting.pop_front();
      } else if (--lane.active == 0) {
        s->lanes.erase(it);
      }
    }
    try {
      if (next) next(nullptr, {}, true);
    } catch (...) {
      // Posting failed (out of memory): that caller stays suspended.
    }
  }

  struct Slot {
    std::shared_ptr<State> state;
    std::string key;
    ~Slot() { leave(state, key); }
  };

  // One call on behalf of one run: its own cancellation checked around it.
  static asio::awaitable<std::string> run_checked(Call call, Token cancel) {
    if (is_cancelled(cancel)) std::rethrow_exception(cancelled_at(kBefore));
    asio::awaitable<std::string> running = call();
    std::string result = co_await std::move(running);
    if (is_cancelled(cancel)) std::rethrow_exception(cancelled_at(kAfter));
    co_return result;
  }

  // Leads a new flight of key, joins the one in the air, or is refused.
  static asio::awaitable<std::tuple<std::string, bool>> board(std::shared_ptr<State> s, std::string key,
                                                              std::uint32_t max_pending, std::string tool,
                                                              Token cancel) {
    const std::uint64_t id = new_waiter(s);
    OnCancel on_cancel;
    watch(on_cancel, cancel, s, Queue::Flight, key, id);
    auto decided = suspend([s, key, max_pending, tool, cancel, id](Resume resume) {
      std::unique_lock<std::mutex> lock(s->mutex);
      auto it = s->flights.find(key);
      if (it == s->flights.end()) {
        s->flights.emplace(key, Flight{});
        lock.unlock();
        resume(nullptr, {}, true);
      } else if (is_cancelled(cancel)) {
        lock.unlock();
        resume(cancelled_at(kWhileWaiting), {}, false);
      } else if (it->second.joiners.size() >= max_pending) {
        std::size_t waiting = it->second.joiners.size();
        lock.unlock();
        resume(busy(tool, waiting, max_pending), {}, false);
      } else {
        it->second.joiners.push_back(Waiter{id, std::move(resume)});
      }
    });
    std::tuple<std::string, bool> boarded = co_await std::move(decided);
    co_return boarded;
  }

  // Ends the flight of key with its outcome, or, when the leader abandoned it,
  // hands the lead to the first joiner so that the others still get a result.
  static void land(const std::shared_ptr<State>& s, const std::string& key, bool abandoned,
                   const std::exception_ptr& failure, const std::string& result) noexcept {
    Resume successor;
    std::deque<Waiter> joiners;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      auto it = s->flights.find(key);
      if (it == s->flights.end()) return;
      if (abandoned && !it->second.joiners.empty()) {
        successor = std::move(it->second.joiners.front().resume);
        it->second.joiners.pop_front();
      } else {
        joiners = std::move(it->second.joiners);
        s->flights.erase(it);
      }
    }
    try {
      if (successor) successor(nullptr, {}, true);
      for (auto& joiner : joiners) joiner.resume(failure, result, false);
    } catch (...) {
      // Posting failed (out of memory): those callers stay suspended.
    }
  }

  static asio::awaitable<std::string> single_flight(std::shared_ptr<State> s, std::string key,
                                                    std::uint32_t max_pending, std::string tool, Call call,
                                                    Token cancel) {
    asio::awaitable<std::tuple<std::string, bool>> boarding = board(s, key, max_pending, tool, cancel);
    std::tuple<std::string, bool> boarded = co_await std::move(boarding);
    if (!std::get<1>(boarded)) {
      // A joiner: the shared outcome, judged by this call's own run.
      if (is_cancelled(cancel)) std::rethrow_exception(cancelled_at(kAfter));
      co_return std::get<0>(std::move(boarded));
    }
    std::exception_ptr failure;
    std::string result;
    try {
      if (is_cancelled(cancel)) std::rethrow_exception(cancelled_at(kBefore));
      asio::awaitable<std::string> running = call();
      result = co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    // A run cancelled after the tool finished keeps the result for the
    // joiners; one whose tool failed meanwhile (a tool that stops on its
    // run's cancellation) cannot tell its joiners anything about the tool.
    const bool own_cancellation = is_cancelled(cancel);
    land(s, key, failure && own_cancellation, failure, result);
    if (failure) std::rethrow_exception(failure);
    if (own_cancellation) std::rethrow_exception(cancelled_at(kAfter));
    co_return result;
  }
};

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config)
    : policies_(config.policies ? std::move(config.policies) : std::make_shared<ToolExecutionPolicyRegistry>()),
      state_(std::make_shared<State>()) {}

HeldToolSlots current_held_tool_slots() noexcept { return current_slots; }

HeldToolSlotsScope::HeldToolSlotsScope(HeldToolSlots slots)
    : previous_(std::exchange(current_slots, std::move(slots))) {}

HeldToolSlotsScope::~HeldToolSlotsScope() { current_slots = std::move(previous_); }

asio::awaitable<std::string> ToolExecutionController::execute(std::string tool_name, json args, Call call,
                                                              std::shared_ptr<CancelToken> cancel) {
  SlotCall slot_call = [call = std::move(call)](HeldToolSlots) { return call(); };
  asio::awaitable<std::string> running =
      execute(std::move(tool_name), std::move(args), std::move(slot_call), std::move(cancel), nullptr);
  std::string result = co_await std::move(running);
  co_return result;
}

asio::awaitable<std::string> ToolExecutionController::execute(std::string tool_name, json args, SlotCall slot_call,
                                                              std::shared_ptr<CancelToken> cancel, HeldToolSlots held) {
  const ToolExecutionPolicy policy = policies_->resolve(tool_name);
  // A policy that cannot be enforced as written is never taken for "free".
  const ToolConcurrency mode = policy.valid() ? policy.concurrency : ToolConcurrency::Exclusive;
  std::shared_ptr<State> state = state_;
  // What the call runs under once it has its slot (key): that slot and the ancestry's.
  auto under = [&](const std::string& key) -> Call {
    auto slots = std::make_shared<const HeldToolSlot>(HeldToolSlot{state.get(), key, tool_name, held});
    return [slot_call, slots] { return slot_call(slots); };
  };
  if (mode == ToolConcurrency::Reentrant) {
    asio::awaitable<std::string> running =
        State::run_checked([slot_call, held] { return slot_call(held); }, std::move(cancel));
    std::string result = co_await std::move(running);
    co_return result;
  }
  if (mode == ToolConcurrency::SingleFlight) {
    std::string key = expand_resource_key(policy.resource_key_template, tool_name, args) + "\n" + args.dump();
    // Joining the flight of an identical call above would wait for its own result.
    if (held_by_ancestry(held, state.get(), key) > 0) throw self_wait(tool_name, key.substr(0, key.find('\n')));
    Call call = under(key);
    asio::awaitable<std::string> shared =
        State::single_flight(state, std::move(key), policy.max_pending, tool_name, std::move(call), std::move(cancel));
    std::string result = co_await std::move(shared);
    co_return result;
  }
  std::string key = mode == ToolConcurrency::Exclusive
                        ? kExclusiveLane
                        : expand_resource_key(policy.resource_key_template, tool_name, args);
  const std::uint32_t limit = mode == ToolConcurrency::Capacity ? policy.capacity : 1;
  if (held_by_ancestry(held, state.get(), key) >= limit) throw self_wait(tool_name, key);
  Call call = under(key);
  asio::awaitable<void> admitted = State::enter(state, key, limit, policy.max_pending, tool_name, cancel);
  co_await std::move(admitted);
  State::Slot slot{state, std::move(key)};
  asio::awaitable<std::string> running = State::run_checked(std::move(call), std::move(cancel));
  std::string result = co_await std::move(running);
  co_return result;
}

std::shared_ptr<ToolExecutionController> ToolExecutionController::process_default() {
  static auto* controller = new std::shared_ptr<ToolExecutionController>(std::make_shared<ToolExecutionController>());
  return *controller;
}

}  // namespace tarvello
