/*
 * Turns two JSON texts, one of runtime settings and one of HTTP status rules, into an immutable
 * RuntimePolicy, and answers status lookups from it. load_runtime_policy calls build, which parses
 * each text and reads it through small typed accessors. A check that fails throws Refused, which
 * load_runtime_policy catches and returns as a LoadError, so a caller gets a complete policy or an
 * error. The built-in texts take the same route and their policy is shared.
 */
#include "sdk/runtime/runtime_policy.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sdk/core/limits.h"
#include "sdk/json/document.h"

namespace ovra::configuration {
namespace {

constexpr std::string_view kRuntimeJson =
    R"({"retry":{"allow_duplicate_billing_risk":false,"base_delay_ms":100,"enabled":true,"max_attempts":3,)"
    R"("max_delay_ms":5000},"retry_budget":{"tokens":10,"tokens_per_second":1.0},"timeouts":{"connect_ms":10000,)"
    R"("default_ms":30000,"slow_callback_ms":100,"stall_ms":30000},"version":1,"workers":2})";

// The two tables are independent: 409 and 425 are retryable yet have no entry under statuses, so
// kind_for_status gives them its fallback, InvalidRequest.
constexpr std::string_view kErrorJson =
    R"({"retryable":[408,409,425,429,500,502,503,504,529],"statuses":{"400":"InvalidRequest",)"
    R"("401":"Authentication","402":"QuotaExhausted","403":"Permission","404":"NotFound","408":"Transport",)"
    R"("413":"ResourceLimit","422":"InvalidRequest","429":"RateLimited","500":"RemoteFailure",)"
    R"("502":"RemoteFailure","503":"Overloaded","504":"DeadlineExceeded","529":"Overloaded"},"version":1})";

// Carries a LoadError up to load_runtime_policy. It does not derive from std::exception, so a
// handler for that type lets it pass.
struct Refused {
  LoadError error;
};

[[noreturn]] void refuse(std::string code, std::string path, std::string message) {
  throw Refused{load_error(std::move(code), std::move(path), std::move(message))};
}

// The reference returned points into the caller's tree, so that document must outlive it. The path
// names the enclosing object: $.retry with the key enabled is reported as $.retry.enabled.
const json::Tree& member(const json::Tree& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end()) refuse("runtime_policy.missing", path + "." + key, std::string("missing member ") + key);
  return *it;
}

const json::Tree& object_at(const json::Tree& object, const char* key, const std::string& path) {
  const auto& v = member(object, key, path);
  if (!v.is_object()) refuse("runtime_policy.type", path + "." + key, std::string(key) + " must be an object");
  return v;
}

std::uint64_t unsigned_at(const json::Tree& object, const char* key, const std::string& path) {
  const auto& v = member(object, key, path);
  // A nonnegative integer may be stored as signed or unsigned, so both are accepted; -5 and 3.0
  // are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    refuse("runtime_policy.type", path + "." + key, std::string(key) + " must be a nonnegative integer");
  return v.get<std::uint64_t>();
}

bool bool_at(const json::Tree& object, const char* key, const std::string& path) {
  const auto& v = member(object, key, path);
  if (!v.is_boolean()) refuse("runtime_policy.type", path + "." + key, std::string(key) + " must be a boolean");
  return v.get<bool>();
}

double number_at(const json::Tree& object, const char* key, const std::string& path) {
  const auto& v = member(object, key, path);
  if (!v.is_number()) refuse("runtime_policy.type", path + "." + key, std::string(key) + " must be a number");
  return v.get<double>();
}

// The name in `what` prefixes the error codes, so a syntax error in the runtime text is reported
// as runtime_policy.json, with the parser's byte offset.
json::Document parse_or_refuse(std::string_view text, const char* what) {
  auto parsed = json::parse(text, kJsonLimits);
  if (auto* e = std::get_if<json::ParseError>(&parsed)) {
    LoadError error = load_error(std::string(what) + ".json", "$", e->message, e->offset);
    throw Refused{std::move(error)};
  }
  auto doc = std::move(std::get<json::Document>(parsed));
  if (!doc.root().is_object()) refuse(std::string(what) + ".type", "$", "the document must be an object");
  const auto& version = doc.root().tree().find("version");
  // The end test must come first, since an end iterator may not be dereferenced. The comparison is
  // numeric, so a version written as a string is refused.
  if (version == doc.root().tree().end() || *version != 1)
    refuse(std::string(what) + ".version", "$.version", "unsupported version");
  return doc;
}

RuntimePolicy build(std::string_view runtime_json, std::string_view error_json) {
  RuntimePolicy p;
  auto runtime_doc = parse_or_refuse(runtime_json, "runtime_policy");
  // This reference and those taken from it below borrow from runtime_doc, which has to stay in
  // scope until the last field is copied.
  const auto& r = runtime_doc.root().tree();
  const auto& retry = object_at(r, "retry", "$");
  p.retry.enabled = bool_at(retry, "enabled", "$.retry");
  p.retry.allow_duplicate_billing_risk = bool_at(retry, "allow_duplicate_billing_risk", "$.retry");
  auto attempts = unsigned_at(retry, "max_attempts", "$.retry");
  // Checked at 64 bits, before the narrowing cast: 4294967297 would otherwise become 1 and pass.
  if (attempts == 0 || attempts > 100)
    refuse("runtime_policy.range", "$.retry.max_attempts", "max_attempts must be 1 to 100");
  p.retry.max_attempts = static_cast<std::uint32_t>(attempts);
  p.retry.base_delay = std::chrono::milliseconds(unsigned_at(retry, "base_delay_ms", "$.retry"));
  p.retry.max_delay = std::chrono::milliseconds(unsigned_at(retry, "max_delay_ms", "$.retry"));
  const auto& timeouts = object_at(r, "timeouts", "$");
  p.default_timeout = std::chrono::milliseconds(unsigned_at(timeouts, "default_ms", "$.timeouts"));
  p.stall_timeout = std::chrono::milliseconds(unsigned_at(timeouts, "stall_ms", "$.timeouts"));
  p.connect_timeout = std::chrono::milliseconds(unsigned_at(timeouts, "connect_ms", "$.timeouts"));
  p.slow_callback_threshold = std::chrono::milliseconds(unsigned_at(timeouts, "slow_callback_ms", "$.timeouts"));
  const auto& budget = object_at(r, "retry_budget", "$");
  p.retry_tokens = unsigned_at(budget, "tokens", "$.retry_budget");
  p.retry_tokens_per_second = number_at(budget, "tokens_per_second", "$.retry_budget");
  if (p.retry_tokens_per_second < 0)
    refuse("runtime_policy.range", "$.retry_budget.tokens_per_second", "must not be negative");
  p.workers = unsigned_at(r, "workers", "$");

  auto error_doc = parse_or_refuse(error_json, "error_policy");
  const auto& e = error_doc.root().tree();
  const auto& statuses = object_at(e, "statuses", "$");
  for (const auto& [key, value] : statuses.items()) {
    long status = 0;
    try {
      std::size_t used = 0;
      status = std::stol(key, &used);
      // stol stops at the first character it cannot use: for the key 429x, used is 3 and the size
      // 4. The throw lands in the handler below, together with stol's own failures on non-numeric
      // or overflowing keys.
      if (used != key.size()) throw std::invalid_argument(key);
    } catch (const std::exception&) {
      refuse("error_policy.status", "$.statuses", "status keys must be integers");
    }
    if (status < 100 || status > 599) refuse("error_policy.status", "$.statuses", "status out of range");
    if (!value.is_string()) refuse("error_policy.type", "$.statuses." + key, "error kinds must be strings");
    auto kind = enum_from_name<ErrorKind>(value.get<std::string>());
    if (!kind) refuse("error_policy.kind", "$.statuses." + key, "unknown error kind");
    p.status_kinds[status] = *kind;
  }
  const auto& retryable = member(e, "retryable", "$");
  if (!retryable.is_array()) refuse("error_policy.type", "$.retryable", "retryable must be an array");
  for (const auto& s : retryable) {
    if (!s.is_number_integer()) refuse("error_policy.type", "$.retryable", "statuses must be integers");
    p.retryable_statuses.push_back(s.get<long>());
  }
  return p;
}

}  // namespace

// An explicit entry wins; otherwise 500 and up is RemoteFailure and anything lower InvalidRequest.
// With the built-in table 503 gives Overloaded, 520 RemoteFailure and 418 InvalidRequest.
ErrorKind RuntimePolicy::kind_for_status(long status) const {
  auto it = status_kinds.find(status);
  if (it != status_kinds.end()) return it->second;
  return status >= 500 ? ErrorKind::RemoteFailure : ErrorKind::InvalidRequest;
}

bool RuntimePolicy::retryable_status(long status) const {
  return std::find(retryable_statuses.begin(), retryable_statuses.end(), status) != retryable_statuses.end();
}

std::string_view builtin_runtime_json() { return kRuntimeJson; }
std::string_view builtin_error_json() { return kErrorJson; }

Loaded<RuntimePolicyPtr> load_runtime_policy(std::string_view runtime_json, std::string_view error_json) {
  // Only a Refused becomes a LoadError; other exceptions, such as a failed allocation, reach the
  // caller.
  try {
    return std::make_shared<const RuntimePolicy>(build(runtime_json, error_json));
  } catch (Refused& r) {
    return std::move(r.error);
  }
}

RuntimePolicyPtr builtin_runtime_policy() {
  // Built on the first call, while concurrent first calls wait, then shared by later ones. A throw
  // leaves the static uninitialized, so the next call tries again.
  static const RuntimePolicyPtr policy = [] {
    auto loaded = load_runtime_policy(kRuntimeJson, kErrorJson);
    if (auto* e = std::get_if<LoadError>(&loaded)) throw std::logic_error("built-in runtime policy: " + e->message);
    return std::get<RuntimePolicyPtr>(std::move(loaded));
  }();
  return policy;
}

}  // namespace ovra::configuration
