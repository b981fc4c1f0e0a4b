// Claims of one pause made at once by two processes, each with a store object
// of its own on one database (a program host's resume, answering its core's
// pause, claims it this way): the claim holds the pause's thread in the
// store, so one answer goes on and the other is refused, having run nothing.
//
// The second process is this test program run again with the test's name as
// its filter and the pause to claim in kChild; it answers through its exit
// status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/pause_claim.h"
#include "tests/cpp/tarvello_graph/fn_node.h"
#include "tests/cpp/tarvello_sql/store_kinds.h"

extern char** environ;

namespace pause_claim_processes_test {

namespace {

using namespace tarvello;
using namespace tarvello::graph;
namespace fs = std::filesystem;

// "<kind>\n<database>\n<thread>\n<pause>\n<folder>" for the second process.
constexpr const char* kChild = "TARVELLO_PAUSE_CLAIM_CHILD";
constexpr int kWentOn = 0;
constexpr int kRefused = 3;

// Where the two processes meet: each says it is ready, and the answer that
// goes on counts itself and stays on long enough for the other's claim to
// meet it.
struct Meeting {
  fs::path folder;

  void ready(const std::string& who) const { std::ofstream(folder / ("ready." + who)).put('1'); }
  void wait_for_both() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(folder / "ready.parent") && fs::exists(folder / "ready.child")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int answers() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().starts_with("ran.");
    return n;
  }
};

std::shared_ptr<CheckpointStore> open_store(const std::string& kind, const std::string& database) {
  if (kind == "sqlite") return std::make_shared<sqlite::SqliteCheckpointStore>(database);
  return std::make_shared<postgres::PostgresCheckpointStore>(database, 1);
}

std::unique_ptr<GraphEngine> asking_engine(std::shared_ptr<CheckpointStore> store, const Meeting& meeting) {
  auto ask = [meeting](const NodeInput& in) -> NodeResult {
    if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", 1}});
    std::ofstream(meeting.folder / ("ran." + std::to_string(::getpid()))).put('1');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NodeResult r;
    r.writes.push_back(ChannelWrite{"answer", *in.ctx->resume_value, ChannelWrite::Mode::REDUCE});
    return r;
  };
  json def = {
      {"nodes", {{"ask", {{"type", "ask"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "ask"}}, json{{"from", "ask"}, {"to", "__end__"}}})}};
  return fn_graph::build(def, fn_graph::registry_with({{"ask", ask}}), std::move(store));
}

// One process's claim and answer: kWentOn or kRefused.
int claim_and_answer(const std::string& kind, const std::string& database, const std::string& thread,
                     const std::string& pause, const Meeting& meeting, const std::string& who) {
  auto store = open_store(kind, database);
  auto engine = asking_engine(store, meeting);
  meeting.ready(who);
  meeting.wait_for_both();
  try {
    RunResources resources;
    resources.claim = claim_pause(store, pause, nullptr);
    RunConfig config;
    config.thread_id = thread;
    RunResult r = engine->resume_from(config, pause, who, {}, {}, std::move(resources));
    return r.interrupted ? 1 : kWentOn;
  } catch (const std::runtime_error&) {
    return kRefused;
  }
}

// The second process's side, when this program was started as it.
void run_as_child_if_asked() {
  const char* asked = std::getenv(kChild);
  if (!asked) return;
  std::vector<std::string> parts;
  std::string text = asked;
  for (std::size_t at = 0, next; at <= text.size(); at = next + 1) {
    next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    parts.push_back(text.substr(at, next - at));
  }
  int status = 2;
  if (parts.size() == 5) {
    try {
      status = claim_and_answer(parts[0], parts[1], parts[2], parts[3], Meeting{parts[4]}, "child");
    } catch (...) {
      status = 2;
    }
  }
  std::_Exit(status);
}

pid_t start_child(const std::string& job) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text{std::string(kChild) + "=" + job};
  for (char** e = environ; *e; ++e)
    if (!std::string(*e).starts_with(std::string(kChild) + "=")) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

class PauseClaimProcesses : public StoreKinds {};

TEST_P(PauseClaimProcesses, OfTwoProcessesClaimingOnePauseOneGoesOn) {
  run_as_child_if_asked();
  const std::string database = GetParam() == "sqlite" ? path : std::getenv("TARVELLO_TEST_PG_URI");
  for (int round = 0; round < 3; ++round) {
    Meeting meeting{fs::temp_directory_path() / fresh("claims")};
    fs::create_directories(meeting.folder);
    const std::string thread = fresh("t");
    std::string pause;
    {
      auto engine = asking_engine(open(), meeting);
      RunConfig config;
      config.thread_id = thread;
      RunResult paused = engine->run(config);
      ASSERT_TRUE(paused.interrupted);
      pause = paused.checkpoint_id;
    }
    pid_t child =
        start_child(GetParam() + "\n" + database + "\n" + thread + "\n" + pause + "\n" + meeting.folder.string());
    ASSERT_GT(child, 0);
    const int mine = claim_and_answer(GetParam(), database, thread, pause, meeting, "parent");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int theirs = WEXITSTATUS(status);
    EXPECT_TRUE((mine == kWentOn && theirs == kRefused) || (mine == kRefused && theirs == kWentOn))
        << "round " << round << ": this process " << mine << ", the other " << theirs;
    EXPECT_EQ(meeting.answers(), 1) << "round " << round;
    fs::remove_all(meeting.folder);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PauseClaimProcesses, ::testing::Values("sqlite", "postgres"));

}  // namespace

}  // namespace pause_claim_processes_test
