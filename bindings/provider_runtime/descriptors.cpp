// Descriptors and policies, the two built-in documents, runtime and transport
// options with their limits, and the schema provider.
#include "module/common.h"

#include <memory>
#include <string>

#include "bindings/provider_runtime/registration.h"
#include "module/topics.h"
#include "engine/llm/schema_provider.h"
#include "sdk/descriptor/builtin_documents.h"
#include "sdk/descriptor/descriptor.h"
#include "sdk/runtime/options.h"
#include "sdk/runtime/runtime_policy.h"

namespace tarvello::pybind::provider_runtime {
namespace {

namespace d = ovra::descriptor;
namespace cfg = ovra::configuration;

// Python holds this small wrapper instead of the policy itself. Copying a view copies the
// shared_ptr, so the copies refer to one policy, which is const and cannot be changed through
// them. The pointer must not be null, because the identity getter dereferences it.
struct DescriptorPolicyView {
  std::shared_ptr<const d::DescriptorPolicy> policy;
};

// The same arrangement for runtime policies. It has no properties in Python and serves to carry a
// policy from a loader to ProviderRuntimeOptions.policy.
struct RuntimePolicyView {
  std::shared_ptr<const cfg::RuntimePolicy> policy;
};

// Turns a load result into either its value or a Python ValueError. The result holds one of the
// two: an error with code "bad_field" and message "missing id", say, raises "bad_field: missing
// id". Otherwise the value is moved out, which avoids a copy.
template <class T>
T loaded_or_raise(ovra::Loaded<T> loaded) {
  if (auto* e = std::get_if<ovra::LoadError>(&loaded)) throw py::value_error(e->code + ": " + e->message);
  return std::get<T>(std::move(loaded));
}

// Python's None, or an argument left out, arrives as an empty optional and selects the built-in
// policy. The shared_ptr that is returned keeps the policy alive while a load uses it.
d::DescriptorPolicyPtr policy_or_builtin(const std::optional<DescriptorPolicyView>& view) {
  return view ? view->policy : d::builtin_policy();
}

// The length is passed because a string_view need not end in a zero byte. Python decodes the bytes
// as UTF-8, of which ASCII is a subset.
py::str ascii(std::string_view text) { return py::str(text.data(), text.size()); }

}  // namespace

// Needs declare_descriptors to have run, as ValidatedDescriptor is taken up here through
// declared_class and not registered again; pybind11 refuses to register one C++ type twice.
// tarvello::llm::Provider also has to be registered, being the base of SchemaProvider. Within the
// function, option types come before the constructors that use them as defaults.
void bind_descriptors(py::module_& m) {
  // --- descriptors and descriptor policies
  using V = d::ValidatedDescriptor;
  // No constructor is bound; Python obtains a descriptor from the load functions below, and its
  // properties are read-only.
  declared_class<V>(m, "ValidatedDescriptor")
      .def_property_readonly("id", [](const V& v) { return v.id; })
      .def_property_readonly("revision", [](const V& v) { return v.revision; })
      .def_property_readonly("family", [](const V& v) { return v.family; })
      .def_property_readonly("base_url", [](const V& v) { return v.base_url; });

  // Returned as bytes, so no attempt is made to decode the identity as text.
  py::class_<DescriptorPolicyView>(m, "ProviderDescriptorPolicy")
      .def_property_readonly("identity", [](const DescriptorPolicyView& v) { return py::bytes(v.policy->identity()); });

  m.def("builtin_provider_policy", [] { return DescriptorPolicyView{d::builtin_policy()}; });
  m.def("provider_policy_json", [] { return ascii(d::builtin_policy_json()); });
  m.def("provider_codec_defaults_json", [] { return ascii(d::builtin_codec_defaults_json()); });
  m.def(
      "load_provider_policy",
      [](const std::string& family_json, const std::string& resource_json) {
        return DescriptorPolicyView{loaded_or_raise(d::load_policy(family_json, resource_json))};
      },
      "family_json"_a, "resource_json"_a);
  m.def(
      "load_provider_descriptor",
      [](const std::string& source, const std::optional<DescriptorPolicyView>& policy) {
        // A source that fails to load raises ValueError from loaded_or_raise, so the caller never
        // gets a partly loaded descriptor. The other two descriptor loaders report failure in the
        // same way.
        return loaded_or_raise(d::load(source, policy_or_builtin(policy)));
      },
      "source"_a, "policy"_a = py::none());

  using E = d::DeploymentHeaderEnvironment;
  py::class_<E>(m, "ProviderDeploymentHeaderEnvironment")
      .def(py::init<>())
      .def_readwrite("anthropic_workspace_id", &E::anthropic_workspace_id)
      .def_readwrite("anthropic_beta", &E::anthropic_beta);

  // Leaving out overrides passes an empty set. In the deployment variant below, overrides and
  // environment must both be given, and just the policy may be left out.
  m.def(
      "load_provider_descriptor_with_environment_headers",
      [](const std::string& source, const d::HeaderOverrides& overrides,
         const std::optional<DescriptorPolicyView>& policy) {
        return loaded_or_raise(d::load_with_environment_headers(source, overrides, policy_or_builtin(policy)));
      },
      "source"_a, "overrides"_a = d::HeaderOverrides(), "policy"_a = py::none());
  m.def(
      "load_provider_descriptor_with_deployment_headers",
      [](const std::string& source, const d::HeaderOverrides& overrides, const E& environment,
         const std::optional<DescriptorPolicyView>& policy) {
        return loaded_or_raise(
            d::load_with_deployment_headers(source, overrides, environment, policy_or_builtin(policy)));
      },
      "source"_a, "overrides"_a, "environment"_a, "policy"_a = py::none());

  py::class_<RuntimePolicyView>(m, "ProviderRuntimePolicy");
  m.def("builtin_provider_runtime_policy", [] { return RuntimePolicyView{cfg::builtin_runtime_policy()}; });
  m.def(
      "load_provider_runtime_policy",
      [](const std::string& runtime_json, const std::string& error_json) {
        return RuntimePolicyView{loaded_or_raise(cfg::load_runtime_policy(runtime_json, error_json))};
      },
      "runtime_json"_a, "error_json"_a);

  // --- runtime options
  namespace tr = ovra::transport;
  bind_enum<tr::HttpVersion>(m, "ProviderHttpVersion",
                             {{"Auto", tr::HttpVersion::Auto},
                              {"Http1_1", tr::HttpVersion::Http1_1},
                              {"Http2PriorKnowledge", tr::HttpVersion::Http2PriorKnowledge},
                              {"Http3Preferred", tr::HttpVersion::Http3Preferred},
                              {"Http3Only", tr::HttpVersion::Http3Only}});

  using T = tr::TransportOptions;
  // resolve and dns_ttl need accessors of their own: the first wraps the callable it returns, and
  // the second shows a duration as a whole number of seconds.
  py::class_<T>(m, "ProviderTransportOptions")
      .def(py::init<>())
      .def_readwrite("io_threads", &T::io_threads)
      .def_readwrite("max_host_connections", &T::max_host_connections)
      .def_readwrite("max_head_bytes", &T::max_head_bytes)
      .def_readwrite("resolver_threads", &T::resolver_threads)
      .def_property(
          "resolve",
          // The callable read back is made here, so it passes the module's gate too.
          [](const T& t) {
            using Annotated = py::typing::Callable<std::vector<std::string>(const std::string&)>;
            // The typed Callable affects just the signature Python shows. Borrowing is right here
            // because the object from gated() is a temporary that gives up its own reference at
            // the end of the statement, while the returned object needs one that lasts.
            return py::reinterpret_borrow<Annotated>(gated(py::cast(t.resolve)));
          },
          [](T& t, ovra::transport::Resolver resolve) { t.resolve = std::move(resolve); })
      .def_property(
          "dns_ttl_seconds", [](const T& t) { return static_cast<std::int64_t>(t.dns_ttl.count()); },
          [](T& t, std::int64_t v) { t.dns_ttl = std::chrono::seconds(v); });

  using S = tr::SseLimits;
  py::class_<S>(m, "ProviderSseLimits")
      .def(py::init<>())
      .def_readwrite("max_line_bytes", &S::max_line_bytes)
      .def_readwrite("max_event_bytes", &S::max_event_bytes)
      .def_readwrite("max_total_bytes", &S::max_total_bytes);

  using SL = ovra::SemanticLimits;
  py::class_<SL>(m, "ProviderSemanticLimits")
      .def(py::init<>())
      .def_readwrite("max_parts", &SL::max_parts)
      .def_readwrite("max_content_bytes", &SL::max_content_bytes)
      .def_readwrite("max_tool_bytes", &SL::max_tool_bytes)
      .def_readwrite("max_json_depth", &SL::max_json_depth);

  using L = ovra::runtime::Limits;
  // The nested limits are read as views that keep their parent alive, so
  // options.limits.sse.max_line_bytes = 4096 changes the options object itself. Assigning a whole
  // limits object copies it in.
  py::class_<L>(m, "ProviderRuntimeLimits")
      .def(py::init<>())
      .def_readwrite("max_operations", &L::max_operations)
      .def_readwrite("queued_body_chunks", &L::queued_body_chunks)
      .def_readwrite("queued_body_bytes", &L::queued_body_bytes)
      .def_readwrite("max_response_bytes", &L::max_response_bytes)
      .def_readwrite("max_error_bytes", &L::max_error_bytes)
      .def_readwrite("semantic", &L::semantic)
      .def_readwrite("sse", &L::sse);

  using O = ovra::runtime::Options;
  using ms = std::chrono::milliseconds;
  py::class_<O>(m, "ProviderRuntimeOptions")
      .def(py::init(
               [](std::string api_key, std::int64_t default_timeout_ms, std::string ca_file, std::uint64_t workers) {
                 // Options is constructed from a policy, so it starts with the built-in one;
                 // assign the policy property to use another.
                 O o(cfg::builtin_runtime_policy());
                 // Has to come before the move on the next line, which leaves api_key in an
                 // unspecified state. The property setter below does the same, so a key is
                 // registered whichever way Python sets it.
                 register_secret(api_key);
                 o.api_key = std::move(api_key);
                 o.default_timeout = ms(default_timeout_ms);
                 o.ca_file = std::move(ca_file);
                 o.workers = workers;
                 return o;
               }),
           "api_key"_a = std::string(), "default_timeout_ms"_a = 30000, "ca_file"_a = std::string(), "workers"_a = 2)
      .def_property(
          "api_key", [](const O& o) { return o.api_key; },
          [](O& o, std::string key) {
            register_secret(key);
            o.api_key = std::move(key);
          })
      .def_readwrite("ca_file", &O::ca_file)
      .def_readwrite("workers", &O::workers)
      .def_readwrite("http_version", &O::http_version)
      .def_readwrite("limits", &O::limits)
      .def_readwrite("transport", &O::transport)
      .def_readwrite("retry_tokens", &O::retry_tokens)
      .def_readwrite("retry_tokens_per_second", &O::retry_tokens_per_second)
      .def_property(
          "default_timeout_ms", [](const O& o) { return static_cast<std::int64_t>(o.default_timeout.count()); },
          [](O& o, std::int64_t v) { o.default_timeout = ms(v); })
      .def_property(
          "policy", [](const O& o) { return RuntimePolicyView{o.policy}; },
          [](O& o, const RuntimePolicyView& v) { o.policy = v.policy; })
      .def_property(
          "slow_callback_threshold_ms",
          [](const O& o) { return static_cast<std::int64_t>(o.slow_callback_threshold.count()); },
          [](O& o, std::int64_t v) { o.slow_callback_threshold = ms(v); });

  // --- the schema provider
  using SP = tarvello::llm::SchemaProvider;
  using Defaults = SP::Defaults;
  // Inside these lambdas d is the parameter and hides the namespace alias d. The routing is copied
  // on reading, so it has to be assigned back after a change; None removes it.
  py::class_<Defaults>(m, "SchemaProviderDefaults")
      .def(py::init<>())
      .def_property(
          "provider", [](const Defaults& d) { return d.provider; },
          [](Defaults& d, std::optional<ovra::OpenRouterRouting> routing) { d.provider = std::move(routing); })
      .def_readwrite("responses_store", &Defaults::responses_store);

  // The defaults for options and defaults are Python objects created once, at this point, which is
  // why both classes are registered above.
  py::class_<SP, tarvello::llm::Provider, std::shared_ptr<SP>>(m, "SchemaProvider")
      .def(py::init([](const V& descriptor, const O& options, const Defaults& defaults) {
             // Each argument is copied into the provider, so changing the Python options
             // afterwards does not affect a provider already built, and providers made with the
             // shared default objects stay independent of each other.
             return std::make_shared<SP>(V(descriptor), O(options), Defaults(defaults));
           }),
           "descriptor"_a, "options"_a = O(cfg::builtin_runtime_policy()), "defaults"_a = Defaults());
}

}  // namespace tarvello::pybind::provider_runtime

namespace tarvello::pybind {

// Registers the bare class, without members, so that bindings defined between this call and
// bind_descriptors can show its Python name in their signatures. It has to run first, and once,
// because bind_descriptors then fills in the properties.
void declare_descriptors(py::module_& m) {
  py::class_<ovra::descriptor::ValidatedDescriptor>(m, "ValidatedDescriptor");
}

}  // namespace tarvello::pybind
