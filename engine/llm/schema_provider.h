#pragma once
// The engine's ready-made native provider: speaks the wire family of a
// validated descriptor over HTTP (collect or server-sent events), under the
// runtime options' policy, timeouts, retry budget and limits.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/llm/provider.h"
#include "sdk/core/request.h"
#include "sdk/descriptor/descriptor.h"
#include "sdk/runtime/options.h"

namespace tarvello::llm {

class SchemaProvider : public Provider {
 public:
  struct Defaults {
    std::optional<ovra::OpenRouterRouting> provider;  // used when a request names no routing
    std::optional<bool> responses_store;              // "store" of openai.responses requests
  };

  // Throws std::invalid_argument when the API key holds CR or LF.
  SchemaProvider(ovra::descriptor::ValidatedDescriptor descriptor, ovra::runtime::Options options, Defaults defaults);
  ~SchemaProvider() override;

  std::string get_name() const override;
  std::string_view family() const override;
  PreparedProviderRequest prepare(ProviderRequest request) const override;

 private:
  class Runtime;
  std::shared_ptr<const Runtime> runtime_;
};

}  // namespace tarvello::llm
