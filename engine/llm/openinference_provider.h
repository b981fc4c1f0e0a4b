#pragma once
// A provider that traces the calls of another one as OpenInference LLM spans.
// Tracing happens where the request is sent: prepare delegates to the inner
// provider and puts a tracing sender in front of the one the prepared request
// carries, so dispatching it (through this provider or any other) records one
// span per send, with the request's attributes, one event per output chunk,
// and the outcome's attributes and status.
#include <memory>
#include <string>
#include <string_view>

#include "engine/llm/provider.h"
#include "engine/llm/tracing.h"

namespace tarvello::llm {

// Names of what a traced call records.
inline constexpr std::string_view kChunkEvent = "llm.output.chunk";

class OpenInferenceProvider : public Provider {
 public:
  // `tracer` is used for as long as `span_source` is kept: requests prepared
  // here keep a copy of it, so a source that owns the tracer keeps it alive
  // for them. Throws std::invalid_argument for a null inner provider.
  OpenInferenceProvider(std::shared_ptr<const Provider> inner, Tracer& tracer, SpanSource span_source,
                        std::string span_name);
  ~OpenInferenceProvider() override;

  std::string get_name() const override;
  std::string_view family() const override;
  PreparedProviderRequest prepare(ProviderRequest request) const override;

  const std::string& span_name() const noexcept;

  struct Tracing;

 private:
  std::shared_ptr<const Provider> inner_;
  std::shared_ptr<const Tracing> tracing_;
};

}  // namespace tarvello::llm
