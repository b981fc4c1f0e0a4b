#include "engine/program/javascript_sandbox.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include "quickjs.h"
}

#include "engine/program/authoring_prelude.h"

namespace tarvello::program {
namespace {

// The interrupt handler reads the clock at every tick: the coarse monotonic
// clock costs a few nanoseconds where the precise one costs tens, and its
// resolution (a few milliseconds) is far finer than the limits' margin.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CoarseClock, duration>;
  static time_point now() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

enum class StopReason { None, Memory, Instructions, WallTime, Output };

LimitPassed limit_of(StopReason r) { return static_cast<LimitPassed>(static_cast<std::uint8_t>(r)); }

// The engine is built (cmake/quickjs-ng-interrupts.patch) to call the
// interrupt handler at every tick: a backward jump or a call, a comparison of
// a sort, an element an array method reads from an array-like, and 64 Ki units
// of work, which every primitive whose cost grows with its input charges as it
// goes (characters compared, converted or copied, combining marks reordered,
// names scanned by the parser, BigInt limbs, proxy keys, matches); and every
// few thousand steps of a regular expression. The ticks count the instruction
// budget, whose figures are therefore the same on every run. A limit, once
// reached, stays reached: the script cannot catch its way past it (the engine
// makes a stack overflow uncatchable too). The wall-time limit does not rest
// on the ticks: the compiler ends this process when it passes (a built-in may
// run long between two ticks), so the ticks only let a script that does tick
// end in good order.
//
// The limit that passed first is the one named: each is passed at a moment
// (the heap at its first refusal, the budget at the tick past it, the wall
// time at the deadline), and a limit seen after the deadline came after it.
struct Watchdog {
  std::uint64_t ticks_allowed = 0;
  std::uint64_t ticks = 0;
  CoarseClock::time_point deadline;
  SandboxWatcher* watcher = nullptr;
  StopReason reason = StopReason::None;

  void pass(StopReason r) noexcept {
    if (reason != StopReason::None) return;
    reason = CoarseClock::now() > deadline ? StopReason::WallTime : r;
    if (watcher) watcher->limit_passed(limit_of(reason));
  }
};

// The script's heap: every allocation of its runtime comes through here, so a
// refusal at the limit is known for what it is, whatever error (or none) the
// engine then makes of it. The first refusal passes the limit of the phase the
// script is in: the heap's while it runs, the output's while its declared
// program is written out; none while the realm is made.
struct Heap {
  std::size_t used = 0;
  std::size_t limit = 0;
  bool exhausted = false;
  StopReason passes = StopReason::None;
  Watchdog* watchdog = nullptr;

  bool admits(std::size_t more) {
    if (used + more <= limit) return true;
    refuse();
    return false;
  }
  void refuse() {
    if (!exhausted && passes != StopReason::None) watchdog->pass(passes);
    exhausted = true;
  }
};

void* heap_calloc(void* opaque, std::size_t count, std::size_t size) {
  auto* heap = static_cast<Heap*>(opaque);
  if (size && count > SIZE_MAX / size) return heap->refuse(), nullptr;
  if (!heap->admits(count * size)) return nullptr;
  void* p = std::calloc(count, size);
  if (!p) return heap->refuse(), nullptr;
  heap->used += malloc_usable_size(p);
  return p;
}

void* heap_malloc(void* opaque, std::size_t size) {
  auto* heap = static_cast<Heap*>(opaque);
  if (!heap->admits(size)) return nullptr;
  void* p = std::malloc(size);
  if (!p) return heap->refuse(), nullptr;
  heap->used += malloc_usable_size(p);
  return p;
}

void heap_free(void* opaque, void* p) {
  if (!p) return;
  static_cast<Heap*>(opaque)->used -= malloc_usable_size(p);
  std::free(p);
}

void* heap_realloc(void* opaque, void* p, std::size_t size) {
  auto* heap = static_cast<Heap*>(opaque);
  if (!p) return heap_malloc(opaque, size);
  if (size == 0) {
    heap_free(opaque, p);
    return nullptr;
  }
  std::size_t old = malloc_usable_size(p);
  if (size > old && !heap->admits(size - old)) return nullptr;
  void* q = std::realloc(p, size);
  if (!q) return heap->refuse(), nullptr;
  heap->used = heap->used - old + malloc_usable_size(q);
  return q;
}

std::size_t heap_usable_size(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

constexpr JSMallocFunctions kHeapFunctions{&heap_calloc, &heap_malloc, &heap_free, &heap_realloc, &heap_usable_size};

int on_interrupt(JSRuntime*, void* opaque) {
  auto* w = static_cast<Watchdog*>(opaque);
  if (w->reason == StopReason::None) {
    if (++w->ticks > w->ticks_allowed)
      w->pass(StopReason::Instructions);
    else if (CoarseClock::now() > w->deadline)
      w->pass(StopReason::WallTime);
  }
  return w->reason == StopReason::None ? 0 : 1;
}

// Owns one value of the script's context.
class Value {
 public:
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { JS_FreeValue(ctx_, v_); }
  JSValue get() const { return v_; }
  bool is_exception() const { return JS_IsException(v_); }

 private:
  JSContext* ctx_;
  JSValue v_;
};

// Drops the pending exception; true when the engine made it uncatchable (a
// limit ended the script: its stack, or a tick that found a limit reached).
bool drop_exception(JSContext* ctx) {
  JSValue exc = JS_GetException(ctx);
  bool uncatchable = JS_IsUncatchableError(exc);
  JS_FreeValue(ctx, exc);
  return uncatchable;
}

// The text of v; a failure to read it leaves "" and, when a limit ended the
// reading, sets *stopped (if given).
std::string to_text(JSContext* ctx, JSValueConst v, bool* stopped = nullptr) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    if (drop_exception(ctx) && stopped) *stopped = true;
    return {};
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

std::string property_text(JSContext* ctx, JSValueConst obj, const char* name, bool* stopped) {
  if (!JS_IsObject(obj)) return {};
  Value v(ctx, JS_GetPropertyStr(ctx, obj, name));
  if (v.is_exception()) {
    if (drop_exception(ctx)) *stopped = true;
    return {};
  }
  if (JS_IsUndefined(v.get()) || JS_IsNull(v.get())) return {};
  return to_text(ctx, v.get(), stopped);
}

ProgramDiagnostic limit_diagnostic(const std::string& code, const std::string& source_id, const std::string& message,
                                   std::uint64_t limit, const char* unit) {
  return ProgramDiagnostic{code, "error", source_id, message, json{{"limit", limit}, {"unit", unit}}};
}

// "<source id>:<line>:<column>" from the first frame of the script itself.
std::string location_in(const std::string& stack, const std::string& source_id) {
  const std::string needle = source_id + ":";
  for (std::size_t at = stack.find(needle); at != std::string::npos; at = stack.find(needle, at + 1)) {
    std::size_t p = at + needle.size(), line_end = p;
    while (line_end < stack.size() && std::isdigit(static_cast<unsigned char>(stack[line_end]))) ++line_end;
    if (line_end == p) continue;
    std::size_t col_end = line_end;
    if (col_end < stack.size() && stack[col_end] == ':') {
      ++col_end;
      while (col_end < stack.size() && std::isdigit(static_cast<unsigned char>(stack[col_end]))) ++col_end;
    }
    return stack.substr(at, col_end - at);
  }
  return source_id;
}

class ScriptRun {
 public:
  ScriptRun(const ScriptRequest& request, SandboxWatcher* watcher)
      : source_id_(request.source_id), text_(request.text), limits_(request.limits) {
    watchdog_.watcher = watcher;
    watchdog_.deadline = CoarseClock::time_point(std::chrono::nanoseconds(request.deadline_ns));
  }

  ScriptOutcome run() {
    heap_.limit = static_cast<std::size_t>(limits_.memory_bytes);
    heap_.watchdog = &watchdog_;
    rt_ = JS_NewRuntime2(&kHeapFunctions, &heap_);
    if (!rt_) throw std::runtime_error("could not create a JavaScript runtime");
    JS_SetMaxStackSize(rt_, static_cast<size_t>(limits_.stack_bytes));
    watchdog_.ticks_allowed = limits_.instruction_budget;
    JS_SetInterruptHandler(rt_, &on_interrupt, &watchdog_);
    ScriptOutcome outcome;
    ctx_ = make_context();
    if (!ctx_) {
      outcome.diagnostics.push_back(limit_diagnostic("memory_limit", source_id_,
                                                     "the script's realm does not fit the memory limit",
                                                     limits_.memory_bytes, "bytes"));
    } else {
      heap_.passes = StopReason::Memory;
      evaluate(outcome);
      JS_FreeContext(ctx_);
    }
    conclude(outcome);
    JS_FreeRuntime(rt_);
    return outcome;
  }

 private:
  // A script that ran past its deadline with no tick after it (inside one
  // long step) ran into the wall-time limit whatever it did next: that limit
  // passed first. Otherwise the script is over within its limits.
  void conclude(ScriptOutcome& outcome) {
    if (watchdog_.reason == StopReason::None && CoarseClock::now() > watchdog_.deadline) {
      watchdog_.pass(StopReason::WallTime);
      outcome = ScriptOutcome{};
      outcome.diagnostics.push_back(*limit_reached());
    } else if (watchdog_.reason == StopReason::None && watchdog_.watcher) {
      watchdog_.watcher->script_ended();
    }
  }

  // Only the language's own built-ins: no Date (a clock), no host modules.
  JSContext* make_context() {
    JSContext* ctx = JS_NewContextRaw(rt_);
    if (!ctx) return nullptr;
    if (JS_AddIntrinsicBaseObjects(ctx) || JS_AddIntrinsicEval(ctx) || JS_AddIntrinsicRegExp(ctx) ||
        JS_AddIntrinsicJSON(ctx) || JS_AddIntrinsicProxy(ctx) || JS_AddIntrinsicMapSet(ctx) ||
        JS_AddIntrinsicTypedArrays(ctx) || JS_AddIntrinsicPromise(ctx) || JS_AddIntrinsicBigInt(ctx)) {
      JS_FreeContext(ctx);
      return nullptr;
    }
    return ctx;
  }

  void evaluate(ScriptOutcome& outcome) {
    Value collector(ctx_, JS_Eval(ctx_, kAuthoringPrelude, std::char_traits<char>::length(kAuthoringPrelude),
                                  "<authoring>", JS_EVAL_TYPE_GLOBAL));
    if (collector.is_exception()) return outcome.diagnostics.push_back(failure());
    // JS_Eval reads one byte past the text: it must be NUL-terminated.
    Value completion(ctx_, JS_Eval(ctx_, text_.c_str(), text_.size(), source_id_.c_str(), JS_EVAL_TYPE_GLOBAL));
    if (completion.is_exception()) return outcome.diagnostics.push_back(failure());
    Value declared(ctx_, JS_Call(ctx_, collector.get(), JS_UNDEFINED, 0, nullptr));
    if (declared.is_exception()) return outcome.diagnostics.push_back(failure());
    // A heap that ran out at the very end (no tick came after) ends it too.
    if (auto limit = limit_reached()) return outcome.diagnostics.push_back(*limit);
    // The heap holds the declared data and the copies the prelude made of it;
    // the final text gets room of its own, twice the output limit (a growing
    // text's buffer is up to half again its length), so a program past the
    // output limit is told as output_limit, not as memory_limit.
    heap_.limit = static_cast<std::size_t>(limits_.memory_bytes + 2 * limits_.output_bytes);
    heap_.passes = StopReason::Output;
    Value encoded(ctx_, JS_JSONStringify(ctx_, declared.get(), JS_UNDEFINED, JS_UNDEFINED));
    std::string out = encoded.is_exception() ? std::string() : to_text(ctx_, encoded.get());
    if (watchdog_.reason == StopReason::None && (heap_.exhausted || out.size() > limits_.output_bytes))
      watchdog_.pass(StopReason::Output);
    if (watchdog_.reason == StopReason::Output) return outcome.diagnostics.push_back(*limit_reached());
    if (encoded.is_exception()) return outcome.diagnostics.push_back(failure());
    // A limit reached while the text was read.
    if (auto limit = limit_reached()) return outcome.diagnostics.push_back(*limit);
    outcome.program_text = std::move(out);
  }

  // The limit that ended the script, if one did: the first one passed, or a
  // heap that ran out while the realm was made.
  std::optional<ProgramDiagnostic> limit_reached() const {
    if (watchdog_.reason != StopReason::None)
      return limit_passed_diagnostic(limit_of(watchdog_.reason), source_id_, limits_);
    if (heap_.exhausted) return limit_passed_diagnostic(LimitPassed::Memory, source_id_, limits_);
    return std::nullopt;
  }

  // The pending exception as a diagnostic. A limit that stopped the script
  // names the limit; anything else is the script's own error.
  ProgramDiagnostic failure() {
    // Reading the error may need a little memory once the heap is full.
    heap_.limit = static_cast<std::size_t>(limits_.memory_bytes) + (1u << 20);
    heap_.passes = StopReason::Memory;
    Value exc(ctx_, JS_GetException(ctx_));
    if (auto limit = limit_reached()) return *limit;
    // What ended the script is known by the engine's mark, not by a text the
    // script could have written itself: only a limit's error is uncatchable,
    // and the interrupt handler has named every limit but the stack's.
    bool stack_overflow = JS_IsUncatchableError(exc.get());
    // Reading the error runs the script's getters, which may reach a limit too.
    std::string name = property_text(ctx_, exc.get(), "name", &stack_overflow);
    std::string message = JS_IsObject(exc.get()) ? property_text(ctx_, exc.get(), "message", &stack_overflow)
                                                 : to_text(ctx_, exc.get(), &stack_overflow);
    std::string stack = property_text(ctx_, exc.get(), "stack", &stack_overflow);
    if (auto limit = limit_reached()) return *limit;
    if (stack_overflow)
      return limit_diagnostic("stack_limit", location_in(stack, source_id_), "the script exceeded its stack limit",
                              limits_.stack_bytes, "bytes");
    std::string code = name == "SyntaxError" ? "syntax_error" : "script_error";
    // The shown text is cut once, where the diagnostic is added, so its
    // "(N bytes in all)" counts the whole text; the witness keeps each part cut.
    std::string shown = name.empty() ? message : name + ": " + message;
    return ProgramDiagnostic{code, "error", location_in(stack, source_id_), std::move(shown),
                             json{{"name", bounded_diagnostic_text(std::move(name))},
                                  {"message", bounded_diagnostic_text(std::move(message))}}};
  }

  const std::string& source_id_;
  const std::string& text_;
  SandboxLimits limits_;
  Heap heap_;
  Watchdog watchdog_;
  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
};

struct ThreadJob {
  ScriptRun* run;
  ScriptOutcome outcome;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->outcome = job->run->run();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

ProgramDiagnostic limit_passed_diagnostic(LimitPassed limit, const std::string& source_id,
                                          const SandboxLimits& limits) {
  switch (limit) {
    case LimitPassed::Memory:
      return limit_diagnostic("memory_limit", source_id, "the script ran out of its memory limit", limits.memory_bytes,
                              "bytes");
    case LimitPassed::Instructions:
      return limit_diagnostic("instruction_budget", source_id, "the script ran past its instruction budget",
                              limits.instruction_budget, "ticks");
    case LimitPassed::WallTime:
      return limit_diagnostic("wall_time_limit", source_id, "the script ran past its wall-time limit",
                              limits.wall_time_ms, "ms");
    case LimitPassed::Output:
      return limit_diagnostic("output_limit", source_id, "the declared program is larger than the output limit",
                              limits.output_bytes, "bytes");
  }
  throw std::invalid_argument("unknown sandbox limit");
}

std::int64_t monotonic_now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ScriptOutcome run_authoring_script(const ScriptRequest& request, SandboxWatcher* watcher) {
  ScriptRun run(request, watcher);
  ThreadJob job{&run, {}, nullptr};
  // The interpreter's stack check counts from where the runtime was made;
  // a thread of its own gives it room beyond the limit whatever the caller's
  // stack holds.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack =
      static_cast<std::size_t>(std::max<std::uint64_t>(4u << 20, 2 * request.limits.stack_bytes + (2u << 20)));
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start the JavaScript compiler thread");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.outcome);
}

const char* javascript_engine_build_digest() { return "sha256:" TARVELLO_QUICKJS_SHA256; }

json javascript_authoring_vocabulary() {
  return json{
      {"engine",
       {{"name", "quickjs-ng"}, {"version", JS_GetVersion()}, {"build_digest", javascript_engine_build_digest()}}},
      {"language", "ECMAScript 2023 script (no modules)"},
      {"globals", {"program", "START", "END"}},
      {"program",
       {{"graph(name)", "a new graph builder"},
        {"core(name, graph)", "declares a core from a graph builder or a graph definition; returns its name"},
        {"run(core, input = program.input)", "plan step: run the core on the input"},
        {"output(value = program.previous)", "plan step: the program's output"},
        {"input", "reference to the program's input"},
        {"previous", "reference to the last core run's channels"},
        {"START", "__start__"},
        {"END", "__end__"}}},
      {"graph",
       {{"channel(name, {reducer, default})", "declares a channel"},
        {"node(name, type, config)", "adds a node of a registered type"},
        {"edge(from, to)", "adds an edge; a list as from is a barrier"},
        {"chain(...names)", "edges between consecutive names"},
        {"route(from, condition, routes, {default, config})", "adds a conditional edge"},
        {"definition()", "the graph definition as data"}}},
      {"plan_ops", {"run_core", "output"}},
      {"absent", {"require", "import", "std", "os", "Date", "Math.random", "setTimeout", "print", "console"}}};
}

}  // namespace tarvello::program
