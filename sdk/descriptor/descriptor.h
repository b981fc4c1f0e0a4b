#pragma once
// Provider descriptors and the descriptor policy they must pass.
//
// A descriptor says which family a provider speaks, where it lives and which
// extra headers it sends. It is loaded from JSON text:
//   {"id": str, "family": str, "revision": uint >= 1, "base_url": "http(s)://host[:port][/path]",
//    "headers"?: {name: value}, "api_key_env"?: str}
// and admitted only when it passes the policy: a family the policy knows, an
// http or https base URL without credentials, query or fragment, header names
// that are HTTP tokens and values without CR, LF or NUL, no header that
// carries a credential (those come from the runtime options), and an API key
// variable only when it is the one the policy names for the family.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/enums.h"
#include "sdk/core/load_error.h"
#include "sdk/json/document.h"

namespace ovra::descriptor {

// Environment variables a family may read, as the policy names them.
struct FamilyEnvironment {
  std::string api_key;                                       // variable of the API key, may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // variable -> deployment header name
};

struct FamilyPolicy {
  std::string family;
  std::map<std::string, StopKind> stop_reasons;  // wire stop value -> kind
  std::optional<std::string> header_version;
  std::optional<std::uint64_t> default_max_output_tokens;
  bool required_output_cap = false;
  FamilyEnvironment environment;
  json::DocumentPtr record;  // the family's record of the policy document
};

struct Resources {
  std::uint64_t descriptor_bytes = 65536;
  std::uint64_t descriptor_depth = 16;
  std::uint64_t request_bytes = 16777216;
  std::uint64_t request_messages = 100000;
  std::uint64_t request_tools = 100000;
};

class DescriptorPolicy {
 public:
  DescriptorPolicy(std::string identity, std::vector<FamilyPolicy> families, Resources resources)
      : identity_(std::move(identity)), families_(std::move(families)), resources_(resources) {}

  // SHA-256 of the two texts the policy was loaded from.
  const std::string& identity() const noexcept { return identity_; }
  const FamilyPolicy* family(std::string_view name) const noexcept;
  const std::vector<FamilyPolicy>& families() const noexcept { return families_; }
  const Resources& resources() const noexcept { return resources_; }

 private:
  std::string identity_;
  std::vector<FamilyPolicy> families_;
  Resources resources_;
};

using DescriptorPolicyPtr = std::shared_ptr<const DescriptorPolicy>;

struct Header {
  std::string name;
  std::string value;
};

struct ValidatedDescriptor {
  std::uint64_t revision = 0;
  std::string id;
  std::string family;
  std::string base_url;  // without a trailing slash
  std::vector<Header> headers;
  std::string api_key_env;  // empty, or the variable the policy names for the family
  DescriptorPolicyPtr policy;

  const FamilyPolicy& family_policy() const;
};

// Deployment headers given by the caller instead of the environment.
struct DeploymentHeaderEnvironment {
  std::optional<std::string> anthropic_workspace_id;
  std::optional<std::string> anthropic_beta;
};

using HeaderOverrides = std::vector<std::pair<std::string, std::string>>;

DescriptorPolicyPtr builtin_policy();
Loaded<DescriptorPolicyPtr> load_policy(std::string_view family_json, std::string_view resource_json);

// An empty policy means the built-in one.
Loaded<ValidatedDescriptor> load(std::string_view source, DescriptorPolicyPtr policy = nullptr);
// Adds the deployment headers of the family from the environment variables
// the policy names (and from no other variable); an override (header name,
// value) wins over the environment.
Loaded<ValidatedDescriptor> load_with_environment_headers(std::string_view source, const HeaderOverrides& overrides,
                                                          DescriptorPolicyPtr policy = nullptr);
// The same, with the values taken from `environment` instead.
Loaded<ValidatedDescriptor> load_with_deployment_headers(std::string_view source, const HeaderOverrides& overrides,
                                                         const DeploymentHeaderEnvironment& environment,
                                                         DescriptorPolicyPtr policy = nullptr);

// The transport's header checks (sdk/transport/headers.h): an HTTP token name, and a
// value without CR, LF or NUL.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

}  // namespace ovra::descriptor
