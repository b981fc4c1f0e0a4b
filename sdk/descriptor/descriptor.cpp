/*
 * Turns JSON text into a provider policy or a descriptor admitted under one, refusing at the first
 * rule broken. Internal steps report a refusal by throwing, and the public load functions turn
 * that into the LoadError side of their result. A policy is built from two texts and is immutable
 * once shared; a descriptor keeps a pointer to the policy that admitted it and looks its family up
 * there. Deployment headers are added only after the descriptor itself has passed, from overrides
 * first and then from a source of values the caller chooses.
 */
#include "sdk/descriptor/descriptor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "sdk/core/limits.h"
#include "sdk/core/sha256.h"
#include "sdk/descriptor/builtin_documents.h"
#include "sdk/transport/headers.h"

namespace ovra::descriptor {
namespace {

// Carries a LoadError up through the nested steps. It is not derived from std::exception, so a
// handler for that type does not catch it; each public entry into these steps must catch Refused
// itself.
struct Refused {
  LoadError error;
};

[[noreturn]] void refuse(std::string code, std::string path, std::string message, std::uint64_t offset = 0) {
  throw Refused{load_error(std::move(code), std::move(path), std::move(message), offset)};
}

// The NUL between the texts marks where one ends: without it "ab" + "c" and "a" + "bc" would hash
// alike. Texts that parsed hold no raw NUL, so the split is unambiguous. The result is the 32 raw
// digest bytes, not hex.
std::string sha256(std::string_view a, std::string_view b) {
  const Sha256Digest digest = ovra::sha256({a, std::string_view("\0", 1), b});
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// `what` is the prefix of the error codes: "policy" gives "policy.json" for a syntax error and
// "policy.type" for a root that is no object. Callers rely on the object check when they look
// members up in the root directly.
json::Document parse_text(std::string_view text, json::Limits limits, const std::string& what) {
  auto parsed = json::parse(text, limits);
  if (auto* e = std::get_if<json::ParseError>(&parsed)) refuse(what + ".json", "$", e->message, e->offset);
  auto doc = std::move(std::get<json::Document>(parsed));
  if (!doc.root().is_object()) refuse(what + ".type", "$", "the document must be an object");
  return doc;
}

void require_version(const json::Tree& root, const std::string& what) {
  // 1.0 is refused along with other versions, since it parses as a floating-point number and not
  // as an integer.
  auto it = root.find("version");
  if (it == root.end() || !it->is_number_integer() || *it != 1)
    refuse(what + ".version", "$.version", "unsupported version");
}

// What the SDK reads from the environment, per family. Nothing else is read.
FamilyEnvironment environment_of(std::string_view family) {
  FamilyEnvironment env;
  if (family == "openai.chat" || family == "openai.responses") env.api_key = "OPENAI_API_KEY";
  if (family == "anthropic.messages") {
    env.api_key = "ANTHROPIC_API_KEY";
    // The header names must stay lower case: with_headers lowers an override's name and compares
    // it with these as they stand.
    env.headers = {{"ANTHROPIC_WORKSPACE_ID", "anthropic-workspace-id"}, {"ANTHROPIC_BETA", "anthropic-beta"}};
  }
  if (family == "google.generate" || family == "google.interactions") env.api_key = "GEMINI_API_KEY";
  return env;
}

// A policy text can configure these families but not introduce another. A name added here also
// needs its branch in environment_of, or its descriptors can name no API key variable.
constexpr std::string_view kFamilies[] = {"openai.chat", "anthropic.messages", "openai.responses", "google.generate",
                                          "google.interactions"};

// `index` only serves the error paths, so a fault in the second record is reported under
// "$.families[1]".
FamilyPolicy family_from(const json::Tree& record, std::size_t index) {
  std::string path = "$.families[" + std::to_string(index) + "]";
  if (!record.is_object()) refuse("policy.type", path, "a family record must be an object");
  auto name = record.find("family");
  if (name == record.end() || !name->is_string()) refuse("policy.family", path + ".family", "missing family name");
  FamilyPolicy f;
  f.family = name->get<std::string>();
  if (std::find(std::begin(kFamilies), std::end(kFamilies), f.family) == std::end(kFamilies))
    refuse("policy.family", path + ".family", "unsupported family \"" + f.family + "\"");
  auto stops = record.find("stop_reasons");
  if (stops == record.end() || !stops->is_object())
    refuse("policy.type", path + ".stop_reasons", "stop_reasons must be an object");
  for (const auto& [wire, kind] : stops->items()) {
    if (!kind.is_string()) refuse("policy.type", path + ".stop_reasons", "stop kinds must be strings");
    auto k = enum_from_name<StopKind>(kind.get<std::string>());
    if (!k) refuse("policy.stop_kind", path + ".stop_reasons." + wire, "unknown stop kind");
    f.stop_reasons[wire] = *k;
  }
  // An absent header_version and a null one both leave the field unset; any other type that is not
  // a string is refused.
  auto hv = record.find("header_version");
  if (hv != record.end() && hv->is_string())
    f.header_version = hv->get<std::string>();
  else if (hv != record.end() && !hv->is_null())
    refuse("policy.type", path + ".header_version", "header_version must be a string or null");
  auto cap = record.find("required_output_cap");
  if (cap != record.end()) {
    if (!cap->is_boolean())
      refuse("policy.type", path + ".required_output_cap", "required_output_cap must be a boolean");
    f.required_output_cap = cap->get<bool>();
  }
  auto defaults = record.find("defaults");
  if (defaults == record.end() || !defaults->is_object())
    refuse("policy.type", path + ".defaults", "defaults must be an object");
  // The default stays unset when max_output_tokens is absent or null.
  auto mot = defaults->find("max_output_tokens");
  if (mot != defaults->end() && mot->is_number_unsigned()) f.default_max_output_tokens = mot->get<std::uint64_t>();
  f.environment = environment_of(f.family);
  // `record` belongs to the document that build_policy drops on return, so the policy needs a
  // document of its own here.
  f.record = json::share(json::Document::copy_of(json::Value(record)));
  return f;
}

std::uint64_t resource(const json::Tree& resources, const char* key) {
  auto it = resources.find(key);
  if (it == resources.end() || !it->is_number_unsigned())
    refuse("codec_defaults.type", std::string("$.resources.") + key,
           std::string(key) + " must be a nonnegative integer");
  return it->get<std::uint64_t>();
}

// The family text is checked completely before the resource text, so when both are faulty the
// error concerns the families. Both are parsed under kJsonLimits, because the limits in the second
// text are not known yet and apply to descriptors and requests.
DescriptorPolicyPtr build_policy(std::string_view family_json, std::string_view resource_json) {
  auto families_doc = parse_text(family_json, kJsonLimits, "policy");
  const auto& root = families_doc.root().tree();
  require_version(root, "policy");
  auto families = root.find("families");
  if (families == root.end() || !families->is_array() || families->empty())
    refuse("policy.type", "$.families", "families must be a non-empty array");
  std::vector<FamilyPolicy> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < families->size(); ++i) {
    out.push_back(family_from((*families)[i], i));
    // Lookup by name returns the first match, so a second record of the same family could never be
    // reached.
    if (!seen.insert(out.back().family).second)
      refuse("policy.family", "$.families[" + std::to_string(i) + "]", "family listed twice");
  }
  auto resource_doc = parse_text(resource_json, kJsonLimits, "codec_defaults");
  const auto& rroot = resource_doc.root().tree();
  require_version(rroot, "codec_defaults");
  auto res = rroot.find("resources");
  if (res == rroot.end() || !res->is_object())
    refuse("codec_defaults.type", "$.resources", "resources must be an object");
  Resources r;
  r.descriptor_bytes = resource(*res, "descriptor_bytes");
  r.descriptor_depth = resource(*res, "descriptor_depth");
  r.request_bytes = resource(*res, "request_bytes");
  r.request_messages = resource(*res, "request_messages");
  r.request_tools = resource(*res, "request_tools");
  // The identity covers the texts byte for byte: a change of whitespace alone gives another
  // identity.
  return std::make_shared<const DescriptorPolicy>(sha256(family_json, resource_json), std::move(out), r);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char may hold for bytes from 0x80
  // up; hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// http or https, a host, an optional port and path; no credentials, query or
// fragment, no whitespace or control characters.
std::string admit_base_url(const std::string& url) {
  // The bytes are read as unsigned so that those from 0x80 up compare above 0x20; as signed chars
  // they would be negative and be refused as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F)
      refuse("descriptor.base_url", "$.base_url", "base_url holds whitespace or control characters");
  auto colon = url.find("://");
  if (colon == std::string::npos) refuse("descriptor.base_url", "$.base_url", "base_url must be an absolute URL");
  std::string scheme = lower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https")
    refuse("descriptor.scheme", "$.base_url", "base_url must use http or https");
  std::string_view rest = std::string_view(url).substr(colon + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) refuse("descriptor.base_url", "$.base_url", "base_url has no host");
  if (authority.find('@') != std::string_view::npos)
    refuse("descriptor.base_url", "$.base_url", "base_url must not carry credentials");
  if (rest.find_first_of("?#") != std::string_view::npos)
    refuse("descriptor.base_url", "$.base_url", "base_url must not carry a query or fragment");
  std::string out = scheme + "://" + std::string(rest);
  while (out.size() > scheme.size() + 3 && out.back() == '/') out.pop_back();
  return out;
}

// Besides credentials this reserves the headers that frame or route the request, such as host and
// content-length. Header names ignore case, so the name is lowered first and "X-Api-Key" is caught
// as well.
bool credential_header(std::string_view name) {
  static const std::set<std::string> reserved = {
      "authorization", "proxy-authorization", "x-api-key",         "x-goog-api-key", "api-key", "cookie",
      "host",          "content-length",      "transfer-encoding", "content-type"};
  return reserved.count(lower(name)) > 0;
}

void admit_header(const std::string& name, const std::string& value, const std::string& path) {
  if (!valid_header_name(name)) refuse("descriptor.header", path, "invalid header name");
  if (!valid_header_value(value)) refuse("descriptor.header", path, "header value holds CR, LF or NUL");
  if (credential_header(name))
    refuse("descriptor.header", path, "header is reserved; credentials come from the runtime options");
}

// Returns a descriptor only if every check passes, and otherwise leaves through refuse. A null
// policy is replaced at the start, so the code below can dereference it.
ValidatedDescriptor build_descriptor(std::string_view source, DescriptorPolicyPtr policy) {
  if (!policy) policy = builtin_policy();
  const auto& res = policy->resources();
  // Checked before parsing so that an oversized text gets the code "descriptor.size"; the parser's
  // own limit would report it as "descriptor.json".
  if (source.size() > res.descriptor_bytes) refuse("descriptor.size", "$", "descriptor text too large");
  auto doc = parse_text(source, json::Limits{res.descriptor_bytes, res.descriptor_depth}, "descriptor");
  const auto& root = doc.root().tree();
  static const std::set<std::string> known = {"id", "family", "revision", "base_url", "headers", "api_key_env"};
  // A misspelt optional member, such as "header", is thus an error instead of being silently
  // ignored.
  for (const auto& [key, value] : root.items())
    if (!known.count(key)) refuse("descriptor.member", "$." + key, "unknown member \"" + key + "\"");
  auto text = [&](const char* key) -> std::string {
    auto it = root.find(key);
    if (it == root.end() || !it->is_string() || it->get<std::string>().empty())
      refuse("descriptor.member", std::string("$.") + key, std::string(key) + " must be a non-empty string");
    return it->get<std::string>();
  };
  ValidatedDescriptor d;
  d.id = text("id");
  d.family = text("family");
  const FamilyPolicy* family = policy->family(d.family);
  if (!family) {
    std::string known_families;
    for (const auto& f : policy->families()) known_families += (known_families.empty() ? "" : ", ") + f.family;
    refuse("descriptor.family", "$.family",
           "family \"" + d.family + "\" is not in the policy; its families are: " + known_families);
  }
  auto rev = root.find("revision");
  // The unsigned test shuts out negative numbers and 1.0, leaving 0 to be refused separately.
  if (rev == root.end() || !rev->is_number_unsigned() || rev->get<std::uint64_t>() == 0)
    refuse("descriptor.member", "$.revision", "revision must be a positive integer");
  d.revision = rev->get<std::uint64_t>();
  d.base_url = admit_base_url(text("base_url"));
  if (auto h = root.find("headers"); h != root.end()) {
    if (!h->is_object()) refuse("descriptor.member", "$.headers", "headers must be an object");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) refuse("descriptor.header", "$.headers", "header values must be strings");
      admit_header(name, value.get<std::string>(), "$.headers");
      d.headers.push_back({name, value.get<std::string>()});
    }
  }
  // Only the variable's name is checked and stored; its value is not read here. If the member is
  // absent, the field stays empty and is not filled in from the policy.
  if (auto k = root.find("api_key_env"); k != root.end()) {
    if (!k->is_string()) refuse("descriptor.member", "$.api_key_env", "api_key_env must be a string");
    std::string name = k->get<std::string>();
    // The test for an empty policy name is needed: without it, an api_key_env of "" would match a
    // family that has no key variable.
    if (family->environment.api_key.empty() || name != family->environment.api_key)
      refuse("descriptor.environment", "$.api_key_env",
             "the policy names no variable \"" + name + "\" for family " + d.family +
                 (family->environment.api_key.empty() ? "; it reads no API key variable, so leave api_key_env out"
                                                      : "; it allows \"" + family->environment.api_key + "\""));
    d.api_key_env = std::move(name);
  }
  // Moved last, because `policy` is null afterwards. The references taken above stay valid, since
  // moving the shared pointer does not move the policy object.
  d.policy = std::move(policy);
  return d;
}

// `value_of` maps a variable name to an optional value, which lets the two public variants share
// this code. Descriptor errors are reported before override errors, because the descriptor is
// built first.
template <class ValueOf>
ValidatedDescriptor with_headers(std::string_view source, const HeaderOverrides& overrides, DescriptorPolicyPtr policy,
                                 ValueOf value_of) {
  ValidatedDescriptor d = build_descriptor(source, std::move(policy));
  const auto& env = d.family_policy().environment;
  // Every override is checked before any header is added. A family without deployment headers
  // refuses any override at all.
  for (const auto& [name, value] : overrides) {
    bool allowed = std::any_of(env.headers.begin(), env.headers.end(),
                               [&](const auto& pair) { return lower(name) == pair.second; });
    if (!allowed) refuse("descriptor.override", "overrides", "the policy names no such deployment header");
    if (!valid_header_value(value)) refuse("descriptor.header", "overrides", "header value holds CR, LF or NUL");
  }
  for (const auto& [variable, header] : env.headers) {
    std::optional<std::string> value;
    // The loop runs to the end, so the last of several overrides for one header wins:
    // "Anthropic-Beta" = "a" followed by "anthropic-beta" = "b" sends "b".
    for (const auto& [name, v] : overrides)
      if (lower(name) == header) value = v;
    // The source is asked only when no override was given, so a bad value in an overridden
    // variable does no harm.
    if (!value) value = value_of(variable);
    if (!value) continue;
    // Overrides have passed this check already; for a value from `value_of` it is the first one,
    // and the error names the variable.
    if (!valid_header_value(*value)) refuse("descriptor.header", variable, "header value holds CR, LF or NUL");
    d.headers.push_back({header, *value});
  }
  return d;
}

// Only Refused becomes a LoadError. Anything else, such as the logic_error of a broken built-in
// policy or a failed allocation, passes through to the caller.
template <class F>
Loaded<ValidatedDescriptor> attempt(F&& f) {
  try {
    return f();
  } catch (Refused& r) {
    return std::move(r.error);
  }
}

}  // namespace

// The match is exact, case included. The pointer leads into this policy and is valid only as long
// as the policy lives.
const FamilyPolicy* DescriptorPolicy::family(std::string_view name) const noexcept {
  for (const auto& f : families_)
    if (f.family == name) return &f;
  return nullptr;
}

// Throws for a descriptor that was filled in by hand without a policy, or whose family was changed
// to one the policy lacks. One returned by the load functions has both set to match.
const FamilyPolicy& ValidatedDescriptor::family_policy() const {
  const FamilyPolicy* f = policy ? policy->family(family) : nullptr;
  if (!f) throw std::logic_error("descriptor without an admitting policy");
  return *f;
}

bool valid_header_name(std::string_view name) noexcept { return transport::is_http_token(name); }

bool valid_header_value(std::string_view value) noexcept { return transport::is_clean_header_value(value); }

DescriptorPolicyPtr builtin_policy() {
  // Initialised once, even when threads race for it. If loading throws, the static stays
  // uninitialised and the next call tries again. Loading a policy must not itself call
  // builtin_policy, which would re-enter this initialisation.
  static const DescriptorPolicyPtr policy = [] {
    auto loaded = load_policy(builtin_policy_json(), builtin_codec_defaults_json());
    if (auto* e = std::get_if<LoadError>(&loaded)) throw std::logic_error("built-in descriptor policy: " + e->message);
    return std::get<DescriptorPolicyPtr>(std::move(loaded));
  }();
  return policy;
}

// Has its own handler because `attempt` is fixed to results that hold a descriptor.
Loaded<DescriptorPolicyPtr> load_policy(std::string_view family_json, std::string_view resource_json) {
  try {
    return build_policy(family_json, resource_json);
  } catch (Refused& r) {
    return std::move(r.error);
  }
}

Loaded<ValidatedDescriptor> load(std::string_view source, DescriptorPolicyPtr policy) {
  // The lambda moves from `policy`, so it can run only once, which is what `attempt` does.
  return attempt([&] { return build_descriptor(source, std::move(policy)); });
}

Loaded<ValidatedDescriptor> load_with_environment_headers(std::string_view source, const HeaderOverrides& overrides,
                                                          DescriptorPolicyPtr policy) {
  return attempt([&] {
    return with_headers(source, overrides, std::move(policy),
                        [](const std::string& variable) -> std::optional<std::string> {
                          const char* v = std::getenv(variable.c_str());
                          // An unset variable gives no value and so no header, whereas one set to
                          // empty text counts as a value. The text is copied at once, as a later
                          // change to the environment may invalidate the pointer.
                          if (!v) return std::nullopt;
                          return std::string(v);
                        });
  });
}

Loaded<ValidatedDescriptor> load_with_deployment_headers(std::string_view source, const HeaderOverrides& overrides,
                                                         const DeploymentHeaderEnvironment& environment,
                                                         DescriptorPolicyPtr policy) {
  return attempt([&] {
    // The process environment is not consulted. A variable added to environment_of needs a branch
    // here too, or it yields no value by this route.
    return with_headers(source, overrides, std::move(policy), [&](const std::string& variable) {
      if (variable == "ANTHROPIC_WORKSPACE_ID") return environment.anthropic_workspace_id;
      if (variable == "ANTHROPIC_BETA") return environment.anthropic_beta;
      // Spelled out because all returns of the lambda must deduce the same type; std::nullopt
      // would not compile here.
      return std::optional<std::string>();
    });
  });
}

}  // namespace ovra::descriptor
