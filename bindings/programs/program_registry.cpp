// The program registry builder: selects process-wide registrations by name and
// seals them into a snapshot.
#include "module/common.h"

#include <memory>

#include "bindings/programs/program_topic.h"
#include "engine/core/graph/registries.h"
#include "engine/program/registry_snapshot.h"

namespace tarvello::pybind {

using namespace tarvello::program;

// Picks nodes, reducers and conditions out of the process-wide registries by name and seals them
// into one RegistrySnapshot, which the compiler and the local host are then built from. Each add
// method passes through open(), reads its registry, and hands the engine's builder a manifest
// together with the callable. build() moves that builder out, so afterwards every add and any
// second build throws. The Python add methods wrap these in lambdas that return the builder, so
// calls chain.
class ProgramRegistryBuilderBinding {
 public:
  ProgramRegistryBuilderBinding() : builder_(std::make_unique<RegistrySnapshotBuilder>()) {}

  // The schema and effects are read once, now, while the factory is looked up again for each node
  // made. Registering the type anew after this call can therefore change the code that runs, but
  // not the schema and effects recorded here.
  void add_registered_node(const std::string& type_name, const std::string& semantic_version,
                           const std::string& implementation_digest, std::vector<std::string> required_capabilities,
                           std::vector<std::string> declared_effects, ExecutionGuarantee guarantee) {
    RegistrySnapshotBuilder& b = open();
    auto& factory = graph::NodeFactory::instance();
    json schema = factory.config_schema(type_name);
    json effects = factory.node_effects(type_name);
    // A type whose schema is not a JSON object, null for example, is recorded as {"type":
    // "object"}, which accepts any object as config. Missing effects likewise become {}.
    if (!schema.is_object()) schema = json{{"type", "object"}};
    if (!effects.is_object()) effects = json::object();
    // Looked up at creation time: which factory runs is the process-wide
    // registry's choice when the node is made.
    graph::NodeFactoryFn create = [type = type_name](const std::string& name, const json& config,
                                                     const graph::NodeContext& ctx) {
      // The type name is captured as a copy because this runs after add_registered_node has
      // returned, when the caller's string may be gone.
      return graph::NodeFactory::instance().create(type, name, config, ctx);
    };
    b.add_node(manifest(ExecutableKind::Node, type_name, semantic_version, implementation_digest,
                        std::move(required_capabilities), std::move(declared_effects), guarantee),
               std::move(create), std::move(schema), std::move(effects), IdentityResolver{});
  }

  // Unlike a node's factory, the function itself is fetched here and stored, so a later
  // registration under the same name does not reach this builder. If the lookup yields nothing, an
  // empty function is passed on to add_reducer.
  void add_registered_reducer(const std::string& name, const std::string& semantic_version,
                              const std::string& implementation_digest) {
    RegistrySnapshotBuilder& b = open();
    auto fn = graph::ReducerRegistry::instance().get(name);
    b.add_reducer(manifest(ExecutableKind::Reducer, name, semantic_version, implementation_digest, {}, {},
                           ExecutionGuarantee::Strict),
                  fn.value_or(graph::ReducerFn{}));
  }

  // Works as add_registered_reducer does, and also takes the condition's spec from the registry at
  // the same moment.
  void add_registered_condition(const std::string& name, const std::string& semantic_version,
                                const std::string& implementation_digest) {
    RegistrySnapshotBuilder& b = open();
    auto& registry = graph::ConditionRegistry::instance();
    auto fn = registry.get(name);
    auto spec = registry.condition_spec(name);
    b.add_condition(manifest(ExecutableKind::Condition, name, semantic_version, implementation_digest, {}, {},
                             ExecutionGuarantee::Strict),
                    fn.value_or(graph::ConditionFn{}), std::move(spec));
  }

  RegistrySnapshot build() {
    // Called for its check alone: on a second build builder_ is null, and the move below would
    // dereference it.
    open();
    // Sealed from here on, whatever the engine's build does.
    RegistrySnapshotBuilder local(std::move(*builder_));
    // Moving from the builder leaves the pointer set, so it has to be cleared for open() to see
    // the sealed state.
    builder_.reset();
    return std::move(local).build();
  }

 private:
  RegistrySnapshotBuilder& open() {
    if (!builder_) throw std::logic_error("ProgramRegistryBuilder is already sealed");
    return *builder_;
  }

  // The initializers are positional and must follow the member order of ExecutableManifest. The
  // capabilities and effects given here matter beyond the snapshot: make_policy_snapshot gathers
  // them from the manifests and allows each distinct one on the local host.
  static ExecutableManifest manifest(ExecutableKind kind, const std::string& name, const std::string& version,
                                     const std::string& digest, std::vector<std::string> capabilities,
                                     std::vector<std::string> effects, ExecutionGuarantee guarantee) {
    return ExecutableManifest{
        kind, name,     version, digest, 0, "python-registered-executable", std::move(capabilities), std::move(effects),
        {},   guarantee};
  }

  // Null means sealed; it is set from construction until build() takes it.
  std::unique_ptr<RegistrySnapshotBuilder> builder_;
};

// The add methods return the builder itself: a pointer to an object Python
// already holds casts back to that very object, so calls chain.
constexpr auto kSameObject = py::return_value_policy::reference;

void bind_program_registry(py::module_& m) {
  // No constructor is bound, so Python gets a snapshot from the builder's build().
  py::class_<RegistrySnapshot>(m, "ProgramRegistrySnapshot")
      .def_property_readonly("fingerprint", &RegistrySnapshot::fingerprint)
      .def_property_readonly("manifest", [](const RegistrySnapshot& s) { return json_to_python(s.manifest()); })
      .def("serialize_canonical", &RegistrySnapshot::serialize_canonical);

  py::class_<ProgramRegistryBuilderBinding>(m, "ProgramRegistryBuilder")
      .def(py::init<>())
      .def(
          "add_registered_node",
          [](ProgramRegistryBuilderBinding& self, const std::string& type_name, const std::string& semantic_version,
             const std::string& implementation_digest, std::vector<std::string> required_capabilities,
             std::vector<std::string> declared_effects, ExecutionGuarantee guarantee) {
            self.add_registered_node(type_name, semantic_version, implementation_digest,
                                     std::move(required_capabilities), std::move(declared_effects), guarantee);
            return &self;
          },
          "type_name"_a, "semantic_version"_a, "implementation_digest"_a,
          "required_capabilities"_a = std::vector<std::string>{}, "declared_effects"_a = std::vector<std::string>{},
          "execution_guarantee"_a = ExecutionGuarantee::Strict, kSameObject)
      .def(
          "add_registered_reducer",
          [](ProgramRegistryBuilderBinding& self, const std::string& name, const std::string& semantic_version,
             const std::string& implementation_digest) {
            self.add_registered_reducer(name, semantic_version, implementation_digest);
            return &self;
          },
          "name"_a, "semantic_version"_a, "implementation_digest"_a, kSameObject)
      .def(
          "add_registered_condition",
          [](ProgramRegistryBuilderBinding& self, const std::string& name, const std::string& semantic_version,
             const std::string& implementation_digest) {
            self.add_registered_condition(name, semantic_version, implementation_digest);
            return &self;
          },
          "name"_a, "semantic_version"_a, "implementation_digest"_a, kSameObject)
      .def("build", &ProgramRegistryBuilderBinding::build);
}

}  // namespace tarvello::pybind
