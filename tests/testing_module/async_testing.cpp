// Test-only coroutines on the asynchronous runtime: each spawn function plays
// the part of an awaitable engine entry and returns the asyncio future its
// outcome is delivered to.
#include "module/common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "module/async_runtime.h"

namespace tp = tarvello::pybind;

namespace {

// What a test observes of one spawned operation.
struct Probe {
  std::atomic<bool> cancelled{false};  // its future was cancelled (told inside cancel())
  std::atomic<bool> released{false};   // its completion ran and let go of what it kept
};

struct Barrier {
  explicit Barrier(int parties) : size(parties) {}
  const int size;
  std::atomic<int> arrived{0};
};

// A result whose conversion to Python fails, as a Python error or as a C++ one.
struct Unconvertible {
  std::string kind;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<Unconvertible> {
  PYBIND11_TYPE_CASTER(Unconvertible, const_name("Unconvertible"));
  bool load(handle, bool) { return false; }
  static handle cast(const Unconvertible& v, return_value_policy, handle) {
    if (v.kind == "python") {
      PyErr_SetString(PyExc_OverflowError, "result out of range");
      return handle();
    }
    throw std::length_error("result too large to convert");
  }
};
}  // namespace pybind11::detail

namespace {

using Emit = std::function<void(const std::string&)>;
using std::chrono::milliseconds;

constexpr milliseconds kPollLimit{10000};  // a test waiting on the other side gives up after this

asio::awaitable<void> sleep_for(milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> value_after(std::string value, std::vector<std::string> events, Emit emit, int delay_ms) {
  if (delay_ms > 0) co_await sleep_for(milliseconds(delay_ms));
  if (emit)
    for (const auto& e : events) emit(e);
  co_return value;
}

asio::awaitable<std::string> fail_after(std::exception_ptr failure, int delay_ms) {
  if (delay_ms > 0) co_await sleep_for(milliseconds(delay_ms));
  std::rethrow_exception(failure);
  co_return std::string();
}

asio::awaitable<std::string> until_cancelled(std::shared_ptr<Probe> probe) {
  for (milliseconds waited{0}; waited < kPollLimit; waited += milliseconds(1)) {
    if (probe->cancelled) co_return "cancelled";
    co_await sleep_for(milliseconds(1));
  }
  co_return "not cancelled";
}

asio::awaitable<bool> meet_at(std::shared_ptr<Barrier> barrier) {
  ++barrier->arrived;
  for (milliseconds waited{0}; waited < kPollLimit; waited += milliseconds(1)) {
    if (barrier->arrived >= barrier->size) co_return true;
    co_await sleep_for(milliseconds(1));
  }
  co_return false;
}

asio::awaitable<int> tick(Emit emit, int interval_ms, int count) {
  for (int i = 0; i < count; ++i) {
    emit("tick " + std::to_string(i));
    co_await sleep_for(milliseconds(interval_ms));
  }
  co_return count;
}

asio::awaitable<Unconvertible> unconvertible(std::string kind) { co_return Unconvertible{kind}; }

std::exception_ptr stored_error(const std::string& kind, const std::string& message) {
  try {
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "system_error") throw std::system_error(std::error_code(111, std::system_category()), message);
    if (kind == "unknown") throw 42;
  } catch (...) {
    return std::current_exception();
  }
  throw std::invalid_argument("unknown error kind: " + kind);
}

Emit emitter(const py::object& on_event, const tp::AsyncDelivery& delivery) {
  if (on_event.is_none()) return {};
  return tp::stream_event_callback<std::string>(tp::make_gil_safe(on_event.cast<py::function>()), delivery.loop);
}

// The tail of every entry: what the operation keeps alive, the spawn, the future.
template <class Result>
py::object start(asio::awaitable<Result> operation, tp::AsyncDelivery delivery, std::shared_ptr<Probe> probe,
                 std::shared_ptr<void> keep = nullptr) {
  py::object future = *delivery.future;
  if (keep) delivery.keep_alive.push_back(std::move(keep));
  if (probe) delivery.keep_alive.push_back(std::shared_ptr<void>(nullptr, [probe](void*) { probe->released = true; }));
  tp::spawn_on_async_runtime(std::move(operation), std::move(delivery));
  return future;
}

}  // namespace

void init_async_testing(py::module_& m) {
  // This module carries its own copy of the runtime; its stop hook runs from
  // this module's exit hook.
  tp::install_exit_hook(m);

  py::class_<Probe, std::shared_ptr<Probe>>(m, "Probe")
      .def(py::init<>())
      .def_property_readonly("cancelled", [](const Probe& p) { return p.cancelled.load(); })
      .def_property_readonly("released", [](const Probe& p) { return p.released.load(); });
  py::class_<Barrier, std::shared_ptr<Barrier>>(m, "Barrier")
      .def(py::init<int>(), "size"_a)
      .def_property_readonly("arrived", [](const Barrier& b) { return b.arrived.load(); });

  m.def(
      "spawn_value",
      [](std::string value, std::vector<std::string> events, py::object on_event, int delay_ms,
         std::shared_ptr<Probe> probe) {
        auto delivery = tp::make_async_delivery();
        auto op = value_after(std::move(value), std::move(events), emitter(on_event, delivery), delay_ms);
        return start(std::move(op), std::move(delivery), std::move(probe));
      },
      "value"_a, "events"_a = std::vector<std::string>{}, "on_event"_a = py::none(), "delay_ms"_a = 0,
      "probe"_a = nullptr);
  m.def(
      "spawn_error",
      [](const std::string& kind, const std::string& message, int delay_ms, std::shared_ptr<Probe> probe) {
        auto failure = stored_error(kind, message);
        auto delivery = tp::make_async_delivery();
        return start(fail_after(failure, delay_ms), std::move(delivery), std::move(probe));
      },
      "kind"_a, "message"_a, "delay_ms"_a = 0, "probe"_a = nullptr);
  // Calls fn now; the Python error it raises is stored and becomes the
  // operation's failure, as a node's error becomes a run's.
  m.def(
      "spawn_python_error",
      [](py::function fn, int delay_ms, std::shared_ptr<Probe> probe) {
        std::exception_ptr failure;
        try {
          fn();
        } catch (py::error_already_set&) {
          failure = std::current_exception();
        }
        if (!failure) throw std::invalid_argument("fn did not raise");
        auto delivery = tp::make_async_delivery();
        return start(fail_after(failure, delay_ms), std::move(delivery), std::move(probe));
      },
      "fn"_a, "delay_ms"_a = 0, "probe"_a = nullptr);
  // Runs until its future is cancelled, which tells it inside cancel().
  m.def(
      "spawn_until_cancelled",
      [](std::shared_ptr<Probe> probe) {
        auto delivery = tp::make_async_delivery([probe] { probe->cancelled = true; });
        return start(until_cancelled(probe), std::move(delivery), probe);
      },
      "probe"_a);
  m.def(
      "spawn_barrier",
      [](std::shared_ptr<Barrier> barrier) {
        auto delivery = tp::make_async_delivery();
        return start(meet_at(barrier), std::move(delivery), nullptr, barrier);
      },
      "barrier"_a);
  m.def(
      "spawn_ticker",
      [](py::function on_event, int interval_ms, int count, std::shared_ptr<Probe> probe) {
        auto delivery = tp::make_async_delivery();
        auto op = tick(emitter(on_event, delivery), std::max(interval_ms, 1), count);
        return start(std::move(op), std::move(delivery), std::move(probe));
      },
      "on_event"_a, "interval_ms"_a, "count"_a, "probe"_a = nullptr);
  m.def(
      "spawn_unconvertible",
      [](std::string kind, std::shared_ptr<Probe> probe) {
        auto delivery = tp::make_async_delivery();
        return start(unconvertible(std::move(kind)), std::move(delivery), std::move(probe));
      },
      "kind"_a, "probe"_a = nullptr);
  // A handler that lets an exception out into the worker's run loop.
  m.def("post_throwing_handler",
        [] { asio::post(tp::async_runtime().executor(), [] { throw std::runtime_error("handler failure"); }); });
  m.def("runtime_stopped", [] { return tp::async_runtime().executor().context().stopped(); });
}
