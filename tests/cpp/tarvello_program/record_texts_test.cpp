// The canonical texts, ids and parse refusals of the program records, pinned:
// stored records are found again by these ids, so a change to how any member
// is written or read shows here first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/program_bundle.h"
#include "engine/program/program_run_records.h"
#include "engine/program/program_version.h"
#include "engine/program/registry_snapshot.h"

namespace tarvello::program::record_texts_test {
namespace {

// Builds sample program records from fixed values and holds their written form, ids and parse
// errors to literals. The builder functions feed three tests: one compares each record's text
// digest and id with a table, one parses texts back and writes them again, and one edits a single
// member of a valid text and compares the exact refusal message. The samples are shared, so
// changing a value in a builder changes the pinned digests and can also alter which refusal a case
// reaches. This helper reduces a whole canonical text to a digest short enough for the table.
std::string sha(const std::string& text) { return canonical::sha256_hex(text); }

// Fills the nested and optional parts of a result, so that the refusal cases can edit members
// inside the checkpoint, interrupt, usage, budget and failure. A case that reaches into one of
// these needs it present here.
ProgramResult full_result() {
  ProgramResultContent c;
  c.status = ProgramTerminalStatus::Interrupted;
  c.run_id = "run-1";
  c.program_version_id = "version:v";
  c.bundle_id = "bundle:b";
  c.operation_id = "op-1";
  c.attempt = 3;
  c.checkpoint = CoreCheckpointIdentity{"main", "gen-1", "thread-1", "cp-1", 2};
  ProgramInterrupt interrupt;
  interrupt.core_node = "ask";
  interrupt.value = json{{"question", "why?"}};
  interrupt.pending_input =
      ProgramPendingInput("op-1", "call-1", ProgramPendingInputKind::CapabilityResult, ProgramPendingState::Awaiting,
                          json{{"p", 1}}, json{{"type", "object"}}, 1700000000000ull);
  // Complements the pending input above: that one carries objects and an expiry, while this one
  // has an array, a null and an absent last value, so both shapes enter the pinned text.
  interrupt.pending_effect = ProgramPendingEffect("op-2", "call-2", "effect-1", ProgramPendingState::Ambiguous,
                                                  json::array({1, "two"}), nullptr, std::nullopt);
  c.interrupt = interrupt;
  // The non-ASCII letter makes the pinned digest depend on how such characters are written out.
  c.output = json{{"answer", 42}, {"text", "é"}};
  // The numbers within the usage, and within the budget below, all differ, so two members written
  // under each other's names would change the digest.
  c.usage = ProgramUsage{10, 20, 30, 40, 50, 6};
  c.remaining_budget = RunBudget{1, 2, 3, 4, 5, 6, 7, 8, 9};
  c.execution_trace = {"a", "b"};
  // The attempts value of 2 matters to the "result failure attempts" case, which replaces it with
  // a number whose low 32 bits are 1.
  c.failure = ProgramFailure{"code", "message", "op-1", "node", 2, json{{"w", true}}, {}, nullptr};
  return ProgramResult(std::move(c));
}

// Sets only the run id and leaves the rest at its defaults, which pins how unset members are
// written and shows that they can be read back.
ProgramResult bare_result() {
  ProgramResultContent c;
  c.run_id = "run-2";
  return ProgramResult(std::move(c));
}

// Holds two cores and one diagnostic because the refusal cases index them: cores[0] loses its
// name, cores[1] gets a wrong definition_hash, and diagnostics[0] gets a numeric severity.
// Removing an entry would make those cases edit something else.
ProgramBundle bundle() {
  BundleContent c;
  c.source_kind = SourceKind::JavaScript;
  c.source_id = "p.js";
  c.source_hash = "sha256:src";
  c.execution_guarantee = ExecutionGuarantee::Recorded;
  c.registry_fingerprint = "sha256:fp";
  c.compiler = {"build-1", "sha256:config"};
  c.cores.push_back({"main", "", json{{"nodes", {{"a", {{"type", "x"}}}}}}});
  c.cores.push_back({"side", "", json::object()});
  c.plan = json::array({{{"op", "run"}, {"core", "main"}}});
  c.diagnostics.push_back({"W1", "warning", "p.js:1:1", "careful", json{{"at", 1}}});
  return ProgramBundle(std::move(c));
}

// Pairs a node manifest with its lists filled in and a reducer manifest with empty lists and
// texts, so that both forms take part in the registry's text and fingerprint.
RegistrySnapshot registry() {
  RegistrySnapshotBuilder b;
  ExecutableManifest node{ExecutableKind::Node,
                          "mystery",
                          "1.0.0",
                          "sha256:impl",
                          3,
                          "tests",
                          {"net"},
                          {"write"},
                          {{ExecutableKind::Reducer, "merge"}},
                          ExecutionGuarantee::Recorded};
  b.add_node(
      node,
      [](const std::string&, const json&, const graph::NodeContext&) -> std::unique_ptr<graph::GraphNode> {
        // No node is needed, since the tests here only read the registry's text and fingerprint
        // and build no graph from it.
        return nullptr;
      },
      json{{"type", "object"}}, json::array({"write"}), nullptr);
  ExecutableManifest reducer{ExecutableKind::Reducer,   "merge", "2.0.0", "", 0, "", {}, {}, {},
                             ExecutionGuarantee::Strict};
  b.add_reducer(reducer, [](const json& a, const json&) { return a; });
  // The build is called on an rvalue, so the builder is given up here and must not be used
  // afterwards.
  return std::move(b).build();
}

// One row of the table. The text and id are functions rather than stored strings, so each is taken
// from a freshly built record; a value that varied between two builds would show up as a mismatch.
struct Pinned {
  const char* what;
  std::function<std::string()> text;
  // For the registry row this returns the fingerprint, which plays the part that an id has for the
  // other records.
  std::function<std::string()> id;
  // Bare hex as sha returns it, whereas the id below carries a prefix such as "version:" or
  // "sha256:".
  const char* text_sha;
  const char* id_value;
};

TEST(ProgramRecordTexts, StayAsStored) {
  std::vector<Pinned> pinned = {
      {"version",
       [] { return ProgramVersion("bundle:b", "team", ExecutionGuarantee::Recorded, "fp", 7).serialize_canonical(); },
       [] { return ProgramVersion("bundle:b", "team", ExecutionGuarantee::Recorded, "fp", 7).id(); },
       "fe65e20a20dd8253fad36699185c5a80852d8fbcfa539a4352570977ebbe5a6f",
       "version:533e2c032105e5e7b9a2e488a1caab2f27144b95c087fb0eadf117a5b15da250"},
      {"activation", [] { return ProgramActivation("team", "version:v", 4, "sha256:policy").serialize_canonical(); },
       [] { return ProgramActivation("team", "version:v", 4, "sha256:policy").id(); },
       "009e705b07c71f371d82da3816de86cfccb520f1b9efb1e8da506312389d0417",
       "activation:b8b39907500dac3fda21e45a92fe04b0c88e3caab7d7021656413803e506ec1f"},
      {"full result", [] { return full_result().serialize_canonical(); }, [] { return full_result().id(); },
       "40170ea06114e1d50daf146ff01e122285fabb6a7c3f92b399c635ab72e48313",
       "result:aafc8245e1b7e0d027da714f6758d843fa2b302e18c1d77fac1468b792a87ae3"},
      {"bare result", [] { return bare_result().serialize_canonical(); }, [] { return bare_result().id(); },
       "716367a4ff236b8e7bb48250e9cadde6bac7b31529c8caa506caed5b41149a21",
       "result:d579e63cff096f816e53ef14f49063bb1c980908293256184f521a59506eeba5"},
      {"bundle", [] { return bundle().serialize_canonical(); }, [] { return bundle().id(); },
       "67c26667b25251e2b64dd3e1b2c5390a34ff41534f74d72ab26d8ebd2ae1b3f1",
       "bundle:483d80311baa05034e60003e44ac1be405bfcb1a0a359f27a31d893e366ea368"},
      {"registry", [] { return registry().serialize_canonical(); }, [] { return registry().fingerprint(); },
       "328c09ffec1ae44ce660aa62b9fad8d1843531295ea5791b78c8a3ea14f7ada4",
       "sha256:57e064088bcf348c254d4e4ee96fbfd764d74ea45e457dbd42ac98ff37965116"},
  };
  // Non-fatal expectations let one run report each row that moved, with its text and id judged
  // separately: a changed text with an unchanged id points at a member outside the id's input.
  for (const Pinned& p : pinned) {
    EXPECT_EQ(sha(p.text()), p.text_sha) << p.what;
    EXPECT_EQ(p.id(), p.id_value) << p.what;
  }
}

// Compares texts rather than members: a member lost or altered while parsing is noticed once the
// record is written again, provided it appears in the text.
TEST(ProgramRecordTexts, ParseBack) {
  for (const std::string& text :
       {ProgramVersion("bundle:b", "team", ExecutionGuarantee::Recorded, "fp", 7).serialize_canonical()})
    EXPECT_EQ(ProgramVersion::parse(text).serialize_canonical(), text);
  const std::string activation = ProgramActivation("team", "version:v", 4, "sha256:policy").serialize_canonical();
  EXPECT_EQ(ProgramActivation::parse(activation).serialize_canonical(), activation);
  // The full result exercises the nested parsers, and the bare one the paths for members left
  // unset.
  for (const ProgramResult& r : {full_result(), bare_result()})
    EXPECT_EQ(ProgramResult::parse(r.serialize_canonical()).serialize_canonical(), r.serialize_canonical());
  EXPECT_EQ(ProgramBundle::parse(bundle().serialize_canonical()).serialize_canonical(), bundle().serialize_canonical());
}

// A record's text with one change made to its object.
template <class Record>
std::string changed(const Record& record, const std::function<void(json&)>& change) {
  // Starts from a valid text, so the edit is the only difference. The stored id is left as it was,
  // which means a change to content that parses cleanly still disagrees with that id.
  json object = json::parse(record.serialize_canonical());
  change(object);
  // Writing canonically again keeps spacing and member order from becoming a second reason for
  // refusal.
  return canonical::write(object);
}

// One edit and the whole message it must produce; parse is expected to throw, and what only labels
// a failure.
struct Refusal {
  const char* what;
  std::function<void()> parse;
  const char* message;
};

// The messages also show the order of the checks. A bad member such as status "paused" is reported
// by its own message although the stored id no longer fits, so members are read before the id is
// compared. A changed value that reads without complaint ends at the id mismatch, and one that
// leaves the id in agreement is still held against the canonical text.
TEST(ProgramRecordTexts, RefusalsStayWordedAsTheyAre) {
  const ProgramVersion version("bundle:b", "team", ExecutionGuarantee::Recorded, "fp", 7);
  const ProgramActivation activation("team", "version:v", 4, "sha256:policy");
  const ProgramResult result = full_result();
  const ProgramBundle b = bundle();
  // The inner lambda captures by value, so each stored case owns a copy of both the record and the
  // edit. Capturing by reference there would leave it pointing at the parameter c, which is gone
  // by the time the loop below runs the case.
  auto v = [&](std::function<void(json&)> c) { return [=] { ProgramVersion::parse(changed(version, c)); }; };
  auto a = [&](std::function<void(json&)> c) { return [=] { ProgramActivation::parse(changed(activation, c)); }; };
  auto r = [&](std::function<void(json&)> c) { return [=] { ProgramResult::parse(changed(result, c)); }; };
  auto bu = [&](std::function<void(json&)> c) { return [=] { ProgramBundle::parse(changed(b, c)); }; };
  // The large numbers sit around 2^32 = 4294967296, the first value that needs more than 32 bits;
  // peak_concurrency and max_child_depth name that limit. The failure's attempts get 2^32 + 1,
  // whose low 32 bits are 1 against the stored 2, and the id disagrees. The checkpoint schema
  // version gets 2^32 + 2, whose low 32 bits are 2, just what full_result holds, so the id agrees
  // and the comparison with the canonical text refuses it.
  std::vector<Refusal> cases = {
      {"version missing", v([](json& o) { o.erase("ownership_scope"); }),
       "tarvello.program_version/1: missing 'ownership_scope'"},
      {"version null text", v([](json& o) { o["bundle_id"] = nullptr; }),
       "tarvello.program_version/1: 'bundle_id' is not a text"},
      {"version count", v([](json& o) { o["sequence"] = "7"; }),
       "tarvello.program_version/1: 'sequence' is not a non-negative integer"},
      {"version negative", v([](json& o) { o["sequence"] = -1; }),
       "tarvello.program_version/1: 'sequence' is not a non-negative integer"},
      {"version enum", v([](json& o) { o["execution_guarantee"] = "sometimes"; }),
       "unknown execution guarantee 'sometimes'"},
      {"version id", v([](json& o) { o["id"] = "version:other"; }),
       "tarvello.program_version/1: id does not match the content"},
      {"version stray", v([](json& o) { o["extra"] = 1; }),
       "tarvello.program_version/1 member 'extra' is not a member of this record"},
      {"version format", v([](json& o) { o["format"] = "tarvello.program_version/2"; }),
       "not a tarvello.program_version/1 record"},
      {"activation missing", a([](json& o) { o.erase("generation"); }),
       "tarvello.program_activation/1: missing 'generation'"},
      {"activation text", a([](json& o) { o["owner_scope"] = 1; }),
       "tarvello.program_activation/1: 'owner_scope' is not a text"},
      {"result status", r([](json& o) { o["status"] = "paused"; }), "unknown terminal status 'paused'"},
      {"result attempt", r([](json& o) { o["attempt"] = 1.5; }),
       "tarvello.program_result/1: 'attempt' is not a non-negative integer"},
      {"result trace list", r([](json& o) { o["execution_trace"] = "a"; }),
       "tarvello.program_result/1: 'execution_trace' is not a list"},
      {"result trace item", r([](json& o) { o["execution_trace"] = json::array({1}); }),
       "tarvello.program_result/1: trace entries are texts"},
      {"result checkpoint", r([](json& o) { o["checkpoint"].erase("core_thread_id"); }),
       "core checkpoint identity: missing 'core_thread_id'"},
      {"result checkpoint type", r([](json& o) { o["checkpoint"] = 1; }),
       "core checkpoint identity: expected a JSON object"},
      {"result interrupt node", r([](json& o) { o["interrupt"]["core_node"] = 1; }),
       "program interrupt: 'core_node' is not a text"},
      {"result pending kind", r([](json& o) { o["interrupt"]["pending_input"]["kind"] = "other"; }),
       "unknown pending input kind"},
      {"result pending state", r([](json& o) { o["interrupt"]["pending_effect"]["state"] = "lost"; }),
       "unknown pending state 'lost'"},
      {"result pending expiry", r([](json& o) { o["interrupt"]["pending_input"]["expires_at_unix_ms"] = "x"; }),
       "pending input: 'expires_at_unix_ms' is not a non-negative integer"},
      {"result pending missing", r([](json& o) { o["interrupt"]["pending_effect"].erase("effect_id"); }),
       "pending effect: missing 'effect_id'"},
      {"result usage", r([](json& o) { o["usage"].erase("core_steps"); }), "program usage: missing 'core_steps'"},
      {"result usage 32", r([](json& o) { o["usage"]["peak_concurrency"] = 4294967296ull; }),
       "program usage: 'peak_concurrency' exceeds 32 bits"},
      {"result budget 32", r([](json& o) { o["remaining_budget"]["max_child_depth"] = 4294967296ull; }),
       "run budget: 'max_child_depth' exceeds 32 bits"},
      {"result budget type", r([](json& o) { o["remaining_budget"] = json::array(); }),
       "run budget: expected a JSON object"},
      {"result failure", r([](json& o) { o["failure"].erase("witness"); }), "program failure: missing 'witness'"},
      {"result failure attempts", r([](json& o) { o["failure"]["attempts"] = 4294967297ull; }),
       "tarvello.program_result/1: id does not match the content"},
      {"result checkpoint schema", r([](json& o) { o["checkpoint"]["checkpoint_schema_version"] = 4294967298ull; }),
       "tarvello.program_result/1: the text is not the record's canonical text"},
      {"result stray nested", r([](json& o) { o["usage"]["extra"] = 1; }),
       "tarvello.program_result/1 member 'usage.extra' is not a member of this record"},
      {"bundle kind", bu([](json& o) { o["source_kind"] = "python"; }), "unknown source kind 'python'"},
      {"bundle compiler", bu([](json& o) { o["compiler"].erase("config_digest"); }),
       "tarvello.program_bundle/1: missing 'config_digest'"},
      {"bundle compiler type", bu([](json& o) { o["compiler"] = "x"; }),
       "tarvello.program_bundle/1: expected a JSON object"},
      {"bundle cores", bu([](json& o) { o["cores"] = json::object(); }),
       "tarvello.program_bundle/1: 'cores' is not a list"},
      {"bundle core name", bu([](json& o) { o["cores"][0].erase("name"); }),
       "tarvello.program_bundle/1: missing 'name'"},
      {"bundle core hash", bu([](json& o) { o["cores"][1]["definition_hash"] = "sha256:0"; }),
       "tarvello.program_bundle/1: definition_hash does not match the content"},
      {"bundle plan", bu([](json& o) { o["plan"] = json::object(); }),
       "tarvello.program_bundle/1: 'plan' is not a list"},
      {"bundle diagnostics", bu([](json& o) { o["diagnostics"] = 1; }),
       "tarvello.program_bundle/1: 'diagnostics' is not a list"},
      {"bundle diagnostic", bu([](json& o) { o["diagnostics"][0]["severity"] = 2; }),
       "program diagnostic: 'severity' is not a text"},
      {"bundle id", bu([](json& o) { o["id"] = 1; }), "tarvello.program_bundle/1: 'id' is not a text"},
  };
  for (const Refusal& c : cases) {
    // Stays in place when parse returns normally, so an accepted text fails the comparison with a
    // readable message.
    std::string message = "(no refusal)";
    try {
      c.parse();
    } catch (const std::exception& e) {
      // Any standard exception is accepted here; the wording is pinned, the exception type is not.
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace tarvello::program::record_texts_test
