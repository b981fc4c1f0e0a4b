/*
 * Compiles a program source, either a script or canonical JSON, into a sealed bundle or throws
 * ProgramCompileError with its findings. start() fixes one deadline and, for a script without
 * modules, creates the sandbox call; finish() waits for that call and hands over to seal(), which
 * does the remaining checks in the calling thread. ProgramChecker then checks the cores, and after
 * them the plan, which refers to cores by name. Findings collect in one list: an error stops the
 * compile at the next checkpoint, while weaker findings travel in the bundle. CompileClock applies
 * the deadline between the steps.
 */
#include "engine/program/compiler.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/graph/compiler.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/validator.h"
#include "engine/core/base/json_parse.h"
#include "engine/program/javascript_sandbox.h"
#include "engine/program/sandbox_process.h"

namespace tarvello::program {
namespace {

// This is the input of the configuration digest, so a changed value, a new key or a renamed one
// gives later bundles another config digest. A setting left out here would not show in it.
json config_json(const ProgramCompilerConfig& c) {
  return json{{"compiler_build_id", c.compiler_build_id},
              {"memory_limit_bytes", c.memory_limit_bytes},
              {"stack_limit_bytes", c.stack_limit_bytes},
              {"instruction_budget", c.instruction_budget},
              {"wall_time_limit_ms", c.wall_time_limit_ms},
              {"output_limit_bytes", c.output_limit_bytes},
              {"config_version", c.config_version},
              {"javascript_engine_build_digest", c.javascript_engine_build_digest},
              {"javascript_engine_build_config", c.javascript_engine_build_config},
              {"profile", c.profile},
              {"runtimes_per_compile", c.runtimes_per_compile},
              {"realms_per_runtime", c.realms_per_runtime}};
}

// Severity "error" is what has_errors() looks for, so a finding made here stops the compile.
ProgramDiagnostic error(std::string code, std::string location, std::string message, json witness = nullptr) {
  return ProgramDiagnostic{std::move(code), "error", std::move(location), std::move(message), std::move(witness)};
}

// Findings of one compilation, in the order they were made.
struct Findings {
  std::vector<ProgramDiagnostic> list;
  void add(ProgramDiagnostic d) { list.push_back(bounded(std::move(d))); }
  bool has_errors() const {
    return std::any_of(list.begin(), list.end(), [](const auto& d) { return d.severity == "error"; });
  }
};

// A wall-time limit further off than this is none (and its point in time
// stays far from overflowing).
constexpr std::uint64_t kLongestWallMs = 100ull * 365 * 24 * 3600 * 1000;

// The compile's wall-time limit as the host's checks of a declared program
// see it: they look at the clock between their steps (each a bounded piece
// of work, a few hundred nodes at most), and past the limit the compile
// fails with the findings so far and the limit's.
class CompileClock {
 public:
  CompileClock(std::int64_t deadline_ns, std::uint64_t wall_time_ms, const std::string& source_id, Findings& findings)
      : deadline_ns_(deadline_ns), wall_time_ms_(wall_time_ms), source_id_(source_id), findings_(findings) {}

  // A clock reading equal to the deadline already counts as past it. The method is const but works
  // on the shared findings: it adds the limit's finding last and moves the list into the
  // exception.
  void check() const {
    if (monotonic_now_ns() < deadline_ns_) return;
    findings_.add(ProgramDiagnostic{"wall_time_limit", "error", source_id_,
                                    "the compile ran past its wall-time limit while checking the declared program",
                                    json{{"limit", wall_time_ms_}, {"unit", "ms"}}});
    throw ProgramCompileError(std::move(findings_.list));
  }
  // Every so many steps of a loop.
  void check_every(std::size_t step) const {
    // Step 0 is checked as well, so even a short loop reads the clock once. A loop of 600 steps
    // reads it at 0, 256 and 512.
    if (step % 256 == 0) check();
  }

 private:
  std::int64_t deadline_ns_;
  std::uint64_t wall_time_ms_;
  // The id and the findings are held by reference, so both must outlive the clock.
  const std::string& source_id_;
  Findings& findings_;
};

// Validator codes that name what a program may use get names of their own.
std::string program_code(const std::string& graph_code) {
  if (graph_code == "E3") return "unknown_node_type";
  if (graph_code == "E8") return "unknown_reducer";
  if (graph_code == "E9") return "unknown_condition";
  // Other codes keep their own text behind a prefix, so E5 becomes graph_E5.
  return "graph_" + graph_code;
}

// One checker serves one program. cores() must run before plan(), because it fills the set of
// names that plan() looks up.
class ProgramChecker {
 public:
  ProgramChecker(const RegistrySnapshot& registry, Findings& findings, const CompileClock& clock)
      : registry_(registry), palette_(registry.palette()), findings_(findings), clock_(clock) {}

  // The program document's cores, checked; empty when the shape is wrong.
  std::vector<SealedCoreDefinition> cores(const json& program) {
    std::vector<SealedCoreDefinition> out;
    const json* list = list_member(program, "cores");
    if (!list) return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      // The clock is read for each core and not every 256, because one core means compiling and
      // validating a whole graph.
      clock_.check();
      const json& core = (*list)[i];
      std::string where = "cores[" + std::to_string(i) + "]";
      // contains comes before each lookup because the const operator[] of json is not defined for
      // a missing key. An entry that is not an object yields an empty name and is refused below.
      auto name = core.is_object() && core.contains("name") && core["name"].is_string()
                      ? core["name"].get<std::string>()
                      : std::string();
      if (name.empty() || !core.contains("definition") || !core["definition"].is_object()) {
        findings_.add(error("invalid_core", where, "a core needs a non-empty name and a definition object", core));
        continue;
      }
      // The first core of a name wins and later ones are dropped. The name is recorded before the
      // graph is checked, so a core with a broken graph does not also make the plan report an
      // unknown core.
      if (!names_.insert(name).second) {
        findings_.add(error("duplicate_core", where, "core '" + name + "' is declared twice", name));
        continue;
      }
      check_graph(name, core["definition"]);
      // The core is kept even if check_graph found errors, so the plan can still be checked and
      // seal() reports the findings of both together.
      out.push_back({name, {}, core["definition"]});
    }
    return out;
  }

  json plan(const json& program, const std::vector<SealedCoreDefinition>& cores) {
    const json* steps = list_member(program, "plan");
    if (!steps) return json::array();
    // An empty plan is allowed for a single core, where there is only one thing to run; a missing
    // plan is an error that list_member has already added.
    if (steps->empty()) return default_plan(cores);
    // Tells whether an earlier step has run a core, which is when a 'previous' reference has
    // something to refer to.
    bool ran = false;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      clock_.check_every(i);
      const json& step = (*steps)[i];
      std::string where = "plan[" + std::to_string(i) + "]";
      std::string op = step.is_object() && step.contains("op") && step["op"].is_string() ? step["op"].get<std::string>()
                                                                                         : std::string();
      if (op == "run_core") {
        std::string core = step.contains("core") && step["core"].is_string() ? step["core"].get<std::string>() : "";
        if (!names_.count(core))
          findings_.add(error("unknown_core", where, "plan runs unknown core '" + core + "'", step));
        if (step.contains("input")) check_references(step["input"], where + ".input", ran);
        // Set after the step's own input is checked, so the first run_core cannot use 'previous'
        // for its input while the next step can. It is set for an unknown core too, which spares
        // later steps a follow-on error.
        ran = true;
      } else if (op == "output") {
        if (step.contains("value")) check_references(step["value"], where + ".value", ran);
      } else {
        // A step that is not an object, or has no string op, also ends here with an empty
        // operation name.
        findings_.add(error("unknown_plan_op", where, "unknown plan operation '" + op + "'", step));
      }
    }
    return *steps;
  }

  // The weakest guarantee among the executables the cores name, those of
  // their subgraphs included.
  ExecutionGuarantee guarantee(const std::vector<SealedCoreDefinition>& cores) const {
    // Guarantees grow weaker as their value grows, so the maximum is the weakest. A name the
    // registry does not find leaves the result alone, and a program that names no executables
    // stays Strict.
    ExecutionGuarantee weakest = ExecutionGuarantee::Strict;
    auto consider = [&](ExecutableKind kind, const std::string& name) {
      if (auto m = registry_.find(kind, name)) weakest = std::max(weakest, m->execution_guarantee);
    };
    for (const auto& core : cores) for_each_named_executable(core.definition, consider);
    return weakest;
  }

 private:
  const json* list_member(const json& program, const char* key) {
    if (!program.is_object() || !program.contains(key) || !program[key].is_array()) {
      findings_.add(error("invalid_program", key, std::string("the program document needs a list '") + key + "'"));
      return nullptr;
    }
    // Points into the caller's document, so it is valid only as long as that document. Null means
    // the finding has already been added.
    return &program[key];
  }

  json default_plan(const std::vector<SealedCoreDefinition>& cores) {
    // The default plan feeds the program's input to the only core and outputs that core's result.
    if (cores.size() == 1)
      return json::array({{{"op", "run_core"}, {"core", cores[0].name}, {"input", {{"$program", "input"}}}},
                          {{"op", "output"}, {"value", {{"$program", "previous"}}}}});
    if (cores.empty())
      findings_.add(error("no_cores", "cores", "the program declares no core"));
    else
      findings_.add(error("empty_plan", "plan", "a program with several cores needs a plan"));
    return json::array();
  }

  void check_references(const json& value, const std::string& where, bool ran) {
    // Walks arrays and objects to any depth and extends the location on the way, so a bad
    // reference may be reported at plan[0].input.items[2]. Plain values need no check.
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        check_references(value[i], where + "[" + std::to_string(i) + "]", ran);
      return;
    }
    if (!value.is_object()) return;
    // An object with a $program key is taken as a reference as a whole: it must have no other key,
    // and its content is not searched further. A malformed one gets a single finding, even if it
    // also comes too early.
    if (auto it = value.find("$program"); it != value.end()) {
      bool known = it->is_string() && (*it == "input" || *it == "previous");
      if (!known || value.size() != 1)
        findings_.add(
            error("invalid_reference", where, "a reference is {\"$program\": \"input\" | \"previous\"}", value));
      else if (*it == "previous" && !ran)
        findings_.add(error("invalid_reference", where, "'previous' before any core has run", value));
      return;
    }
    for (const auto& [k, v] : value.items()) check_references(v, where + "." + k, ran);
  }

  void check_graph(const std::string& core, const json& definition) {
    const std::string where = "cores." + core;
    graph::CompiledGraph compiled;
    try {
      compiled = graph::GraphCompiler::compile(definition, graph::NodeContext{}, palette_);
    } catch (const graph::GraphDefinitionError& e) {
      // Without a compiled graph there is nothing for the later checks to look at, so this finding
      // is the only one for the core's graph.
      findings_.add(error("invalid_core", where, e.what(), definition));
      return;
    }
    clock_.check();
    // Severities are taken over from the validator, so its warnings do not stop the compile. The
    // callback lets the deadline end a long validation from inside.
    for (const auto& d : graph::GraphValidator::validate(compiled, nullptr, [this] { clock_.check(); }).diagnostics)
      findings_.add(ProgramDiagnostic{program_code(d.code), d.severity, where + "." + d.path,
                                      "core '" + core + "': " + d.message, d.witness});
    clock_.check();
    for (std::size_t i = 0; i < compiled.nodes.size(); ++i) {
      clock_.check_every(i);
      check_config(where, compiled.nodes[i]);
    }
    for (std::size_t i = 0; i < compiled.conditional_edges.size(); ++i) {
      clock_.check_every(i);
      check_routes(where, compiled.conditional_edges[i]);
    }
  }

  // The keys a node type's schema requires must be in the node's config.
  void check_config(const std::string& where, const graph::NodeSpec& node) {
    json schema = registry_.config_schema(node.type);
    // A type with no schema, or whose schema has no required list, asks for nothing.
    if (!schema.is_object() || !schema.contains("required") || !schema["required"].is_array()) return;
    // Only the presence of a key is tested, not its value. Each missing key gets its own finding.
    for (const auto& key : schema["required"])
      if (key.is_string() && !node.config.contains(key.get<std::string>()))
        findings_.add(
            error("invalid_node_config", where + ".nodes." + node.name,
                  "node '" + node.name + "' of type '" + node.type + "' needs config '" + key.get<std::string>() + "'",
                  node.config));
  }

  // A route keyed by a branch the condition never returns is dead.
  void check_routes(const std::string& where, const graph::ConditionalEdgeSpec& edge) {
    auto spec = registry_.condition_spec(edge.condition_name);
    // Without a spec there are no declared branches to compare the routes with.
    if (!spec) return;
    // A dead route is a warning: the program still compiles and the finding goes into the bundle.
    // With branches yes and no, a route keyed maybe is reported.
    for (const auto& [key, target] : edge.routes)
      if (std::find(spec->branches.begin(), spec->branches.end(), key) == spec->branches.end())
        findings_.add(ProgramDiagnostic{"unknown_branch", "warning", where + "." + edge.path + ".routes." + key,
                                        "condition '" + edge.condition_name + "' never returns '" + key + "'",
                                        json{{"condition", edge.condition_name}, {"branch", key}}});
  }

  const RegistrySnapshot& registry_;
  // Taken from the registry once, then used to compile the graph of each core.
  graph::Palette palette_;
  Findings& findings_;
  const CompileClock& clock_;
  // Names of the cores whose shape was accepted, used to find duplicates and to resolve the plan's
  // run_core steps.
  std::set<std::string> names_;
};

bool has_modules(const ProgramSource& source) {
  const json& doc = source.document();
  // An empty list counts the same as a missing one, so a source with empty imports and modules
  // still compiles as a single script.
  return (doc.contains("imports") && !doc["imports"].empty()) || (doc.contains("modules") && !doc["modules"].empty());
}

// What the script declared, parsed; its findings added.
json declared_program(const ProgramSource& source, ScriptOutcome outcome, Findings& findings) {
  for (auto& d : outcome.diagnostics) findings.add(std::move(d));
  // A null document is not reported here. If the script's own findings hold no error, list_member
  // later reports the missing lists.
  if (!outcome.program_text) return json();
  try {
    return parse_json(*outcome.program_text);
  } catch (const json::exception& e) {
    findings.add(ProgramDiagnostic{"invalid_output", "error", source.source_id(),
                                   std::string("declared program is not JSON: ") + e.what(), nullptr});
    return json();
  }
}

}  // namespace

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
  // The checks and the digest use the stored configuration, because the parameter has been moved
  // from. A zero is refused here, unlike in a RunBudget, where it means no limit.
  const auto& c = config_;
  if (!c.memory_limit_bytes || !c.stack_limit_bytes || !c.instruction_budget || !c.wall_time_limit_ms ||
      !c.output_limit_bytes || !c.runtimes_per_compile || !c.realms_per_runtime)
    throw std::invalid_argument("program compiler configuration: limits and counts must be non-zero");
  config_digest_ = canonical::digest_of(config_json(config_));
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
  return start(source, std::nullopt).finish();
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
  return start(source, budget).finish();
}

PendingCompile ProgramCompiler::start(const ProgramSource& source, const std::optional<RunBudget>& budget) const {
  // The time is taken before the source is copied, so the copy counts against the wall-time limit.
  const std::int64_t since = monotonic_now_ns();
  return start(ProgramSource(source), budget, since);
}

PendingCompile ProgramCompiler::start(ProgramSource source, const std::optional<RunBudget>& budget,
                                      std::int64_t since_ns) const {
  std::uint64_t wall = config_.wall_time_limit_ms;
  // A budget can only shorten the limit, and zero leaves it alone: with 5000 ms configured, a
  // budget of 2000 gives 2000, while 0 or 9000 gives 5000.
  if (budget && budget->wall_time_ms) wall = std::min(wall, budget->wall_time_ms);
  // The pending compile keeps a pointer to this compiler, which must therefore outlive it and stay
  // in place.
  PendingCompile pending(*this, std::move(source));
  pending.wall_time_ms_ = wall;
  // The cap of 100 years is about 3.15e12 ms, or 3.15e18 ns, below the 9.22e18 an int64 can hold.
  // Without it a huge limit would overflow here.
  pending.deadline_ns_ =
      since_ns + static_cast<std::int64_t>(std::min<std::uint64_t>(wall, kLongestWallMs)) * 1'000'000;
  // The source parameter has been moved from, so the rest reads the copy kept in the pending
  // compile.
  const ProgramSource& kept = pending.source_;
  // For other kinds and for scripts with modules no call is made, and seal() reads a missing call
  // on a JavaScript source as the sign of modules. The call gets the same deadline as the host's
  // checks, so both share one allowance.
  if (kept.kind() == SourceKind::JavaScript && !has_modules(kept)) {
    SandboxLimits limits{config_.memory_limit_bytes, config_.stack_limit_bytes, config_.instruction_budget, wall,
                         config_.output_limit_bytes};
    pending.script_ =
        std::make_unique<SandboxCall>(kept.source_id(), kept.shared_javascript_text(), limits, pending.deadline_ns_);
  }
  return pending;
}

PendingCompile::PendingCompile(const ProgramCompiler& compiler, ProgramSource source)
    : compiler_(&compiler), source_(std::move(source)) {}
PendingCompile::PendingCompile(PendingCompile&&) noexcept = default;
PendingCompile& PendingCompile::operator=(PendingCompile&&) noexcept = default;
// Destroying the owned SandboxCall needs its full definition, which is available in this file.
PendingCompile::~PendingCompile() = default;

// With no script there is nothing to wait for, so the compile is ready at once.
bool PendingCompile::wait_for(std::chrono::milliseconds timeout) { return !script_ || script_->wait_for(timeout); }

ProgramBundle PendingCompile::finish() {
  // Waits an hour at a time until the call reports that it has ended. The deadline was fixed in
  // start(), so time the caller lets pass before finish() is used up as well.
  while (!wait_for(std::chrono::hours(1))) {
  }
  return compiler_->seal(source_, script_.get(), deadline_ns_, wall_time_ms_);
}

void PendingCompile::abandon() noexcept {
  if (script_) script_->abandon();
}

ProgramBundle ProgramCompiler::seal(const ProgramSource& source, SandboxCall* script, std::int64_t deadline_ns,
                                    std::uint64_t wall_time_ms) const {
  Findings findings;
  const CompileClock clock(deadline_ns, wall_time_ms, source.source_id(), findings);
  json program;
  switch (source.kind()) {
    case SourceKind::JavaScript:
      // start() leaves the call out for a JavaScript source only when it has modules.
      if (!script) {
        findings.add(error("modules_unsupported", source.source_id(),
                           "this compiler loads no modules: a program is one script"));
        break;
      }
      program = declared_program(source, script->take(), findings);
      break;
    // A document without a program yields null here, which list_member then reports as an invalid
    // program.
    case SourceKind::CanonicalJson: program = source.document().value("program", json()); break;
    case SourceKind::CppBuilder:
      findings.add(
          error("unsupported_source_kind", source.source_id(), "this compiler takes JavaScript or canonical JSON"));
      break;
  }
  // A script that ended within its limits may have left the checks no time.
  if (!findings.has_errors()) clock.check();
  if (!findings.has_errors()) {
    // Everything sealed into a bundle must have a canonical text.
    try {
      // The written text is thrown away; the call is made for the exception it throws on a value
      // that has no canonical form.
      canonical::write(program, [&clock] { clock.check(); });
    } catch (const std::invalid_argument& e) {
      findings.add(error("invalid_program", source.source_id(), e.what()));
    }
  }
  // The checker runs only on a program that was obtained and can be written canonically, so its
  // findings are not mixed with those of a failed script.
  if (findings.has_errors()) throw ProgramCompileError(std::move(findings.list));
  clock.check();

  ProgramChecker checker(registry_, findings, clock);
  BundleContent content;
  // This order is required, since plan() resolves names that cores() records.
  content.cores = checker.cores(program);
  content.plan = checker.plan(program, content.cores);
  // Tested only after both checks, so one compile reports the errors of cores and plan together.
  if (findings.has_errors()) throw ProgramCompileError(std::move(findings.list));
  clock.check();

  content.source_kind = source.kind();
  content.source_id = source.source_id();
  content.source_hash = source.source_hash();
  content.execution_guarantee = checker.guarantee(content.cores);
  // Admission later compares this fingerprint with the profile's registry, and the build id with
  // the catalog's, so a bundle is tied to both.
  content.registry_fingerprint = registry_.fingerprint();
  content.compiler.build_id = config_.compiler_build_id;
  content.compiler.config_digest = config_digest_;
  // No errors are left at this point, so what goes into the bundle are findings such as dead
  // routes.
  content.diagnostics = std::move(findings.list);
  ProgramBundle bundle(std::move(content), [&clock] { clock.check(); });
  // A deadline that passes while the bundle is being built still fails the compile.
  clock.check();
  return bundle;
}

// Passes the vocabulary on unchanged, so there is no second list to keep in step.
json javascript_authoring_capability_manifest() { return javascript_authoring_vocabulary(); }

}  // namespace tarvello::program
