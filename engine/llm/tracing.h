#pragma once
// What the engine traces through: a tracer that starts named spans, and spans
// that take attributes, chunk events, a final status and an end. Backends
// (an OpenTelemetry bridge, a test recorder) implement both.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tarvello::llm {

class Span {
 public:
  virtual ~Span() = default;
  virtual void set_attribute(std::string_view key, std::string_view value) = 0;
  virtual void set_attribute(std::string_view key, std::int64_t value) = 0;
  virtual void set_attribute(std::string_view key, double value) = 0;
  virtual void set_attribute(std::string_view key, bool value) = 0;
  virtual void add_event(std::string_view name, std::string_view chunk) = 0;
  virtual void set_ok() = 0;
  virtual void set_error(std::string_view message) = 0;
  // Destroying a span does not end it; only end() does.
  virtual void end() = 0;

  // A string literal would otherwise pick the bool overload.
  void set_attribute(std::string_view key, const char* value) { set_attribute(key, std::string_view(value)); }
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A null span leaves the call untraced.
  virtual std::unique_ptr<Span> start_span(std::string_view name) = 0;
};

// The span a caller is already recording into, borrowed for one call; null
// when there is none and the tracer should start one.
using SpanSource = std::function<Span*()>;

}  // namespace tarvello::llm
