// Automatic titles with the real harness registry and the mock agent as the
// title model, and the branch rename on real git repositories.
#include "engine/sessions/titles.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "adapters/mock/events.h"
#include "adapters/mock/mock_harness.h"
#include "base/crypto.h"
#include "base/testing/captured_log.h"
#include "base/testing/temp_dir.h"
#include "driver_fakes.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace quarn::engine::sessions::testing {
namespace {

using proto::AgentEvent;
using proto::HarnessId;
namespace ev = mock::ev;

// The mock agent, recording each title request and what its folder held.
class RecordingMock final : public harness::Harness {
 public:
  explicit RecordingMock(std::vector<AgentEvent> script)
      : mock_(std::make_shared<mock::MockHarness>(std::move(script),
                                                  mock::MockOptions{.env = [](const std::string&) {
                                                    return std::optional<std::string>{};
                                                  }})) {}
  HarnessId id() const override { return mock_->id(); }
  std::string display_name() const override { return mock_->display_name(); }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override { return mock_->access_modes(); }
  Async<std::vector<proto::Model>> models() const override { return mock_->models(); }
  Async<harness::EventStream> run(proto::RunRequest r, harness::RunContext c) const override {
    return mock_->run(std::move(r), std::move(c));
  }
  Async<harness::EventStream> run_title(proto::RunRequest r, harness::RunContext c) const override {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      folder_was_empty.push_back(std::filesystem::is_directory(r.cwd) && std::filesystem::is_empty(r.cwd));
    }
    return mock_->run_title(std::move(r), std::move(c));
  }

  std::shared_ptr<mock::MockHarness> mock_;
  mutable std::mutex mu;
  mutable std::vector<proto::RunRequest> requests;
  mutable std::vector<bool> folder_was_empty;
};

class FakeRows final : public TitleWorkspace {
 public:
  std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view id) override {
    std::lock_guard lock(mu);
    ++reads;
    if (reads == 2 && renamed_meanwhile) rows[std::string(id)].title = *renamed_meanwhile;
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> rename_chat(std::string_view id, std::string_view title) override {
    std::lock_guard lock(mu);
    rows[std::string(id)].title = std::string(title);
    ++renames;
    return {};
  }
  std::expected<void, std::string> set_chat_branch(std::string_view id, std::string_view branch) override {
    std::lock_guard lock(mu);
    rows[std::string(id)].branch = std::string(branch);
    return {};
  }
  proto::Chat row(const std::string& id) {
    std::lock_guard lock(mu);
    return rows[id];
  }
  void add(std::string id, std::optional<std::string> cwd = {}, std::optional<std::string> branch = {}) {
    std::lock_guard lock(mu);
    proto::Chat c;
    c.id = id;
    c.cwd = std::move(cwd);
    c.branch = std::move(branch);
    rows[id] = std::move(c);
  }

  std::mutex mu;
  std::map<std::string, proto::Chat> rows;
  std::optional<std::string> renamed_meanwhile;
  int reads = 0;
  int renames = 0;
};

class Titles : public ::testing::Test {
 protected:
  ~Titles() override { runtime.shutdown(std::chrono::milliseconds(0)); }

  std::shared_ptr<RecordingMock> use_mock(std::vector<AgentEvent> script) {
    auto mock = std::make_shared<RecordingMock>(std::move(script));
    registry->register_harness(mock);
    return mock;
  }
  // Starts titling and waits until it is done, moving the manual clock over
  // the pauses between attempts (never over a time limit).
  void title(const std::string& chat, HarnessId harness, const std::string& request) {
    titles->maybe_generate(chat, harness, request, "/ignored");
    settle(chat);
  }

  // Waits until the chat's titling task ended, moving the clock over its
  // pauses.
  void settle(const std::string& chat) {
    ASSERT_TRUE(eventually([&] {
      if (!titles->in_flight(chat)) return true;
      const auto next = rt_clock->next_deadline();
      if (next && *next - rt_clock->now() <= std::chrono::seconds(1)) rt_clock->set(*next);
      return false;
    }));
  }

  std::shared_ptr<rt::ManualClock> rt_clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2, .clock = rt_clock}};
  std::shared_ptr<FakeRows> rows = std::make_shared<FakeRows>();
  std::shared_ptr<harnesses::HarnessRegistry> registry = std::make_shared<harnesses::HarnessRegistry>();
  std::shared_ptr<TitleGenerator> titles =
      std::make_shared<TitleGenerator>(rows, registry, std::make_shared<GitRepos>(), runtime.handle());
  quarn::testing::CapturedLog log{"quarn_engine::sessions"};
};

TEST(TitleText, CleanTitleCheapestModelFallbackAndBranchName) {
  EXPECT_EQ(clean_title("# \"Fix Login Bug\"\nmore"), "Fix Login Bug");
  EXPECT_EQ(clean_title("  'Deploy Docs'\r\nnext"), "Deploy Docs");
  EXPECT_EQ(clean_title(" \"#' # "), "");
  EXPECT_EQ(clean_title("Tests # 2"), "Tests # 2");
  EXPECT_EQ(clean_title(std::string(70, 'a')), std::string(60, 'a'));
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "é";
  EXPECT_EQ(clean_title(umlauts).size(), 120u);  // 60 characters of two bytes

  auto model = [](std::string id) {
    proto::Model m;
    m.id = id;
    m.label = id;
    return m;
  };
  EXPECT_EQ(cheapest_model({}), std::nullopt);
  EXPECT_EQ(cheapest_model({model("big"), model("gpt-mini")}), "gpt-mini");
  EXPECT_EQ(cheapest_model({model("o-mini"), model("haiku")}), "o-mini");
  EXPECT_EQ(cheapest_model({model("a"), model("b")}), "b");

  EXPECT_EQ(fallback_title("one two three four five six seven eight nine ten eleven"),
            "one two three four five six seven");
  EXPECT_EQ(fallback_title("aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeee"),
            "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeee");
  EXPECT_EQ(fallback_title(" \n\t "), "");

  EXPECT_EQ(worktree_branch_from_title("Fix Login Bug"), "mirravel-light/fix-login-bug");
  EXPECT_EQ(worktree_branch_from_title("Ünïcode -- only!"), "mirravel-light/n-code-only");
  EXPECT_EQ(worktree_branch_from_title("!!!"), "mirravel-light/update");
  EXPECT_EQ(worktree_branch_from_title(std::string(60, 'x')), "mirravel-light/" + std::string(48, 'x'));
}

TEST_F(Titles, ModelTitleIsAskedAsQuotedDataInAFreshFolder) {
  auto mock = use_mock({ev::text("# \"Fix Login Bug\"\nmore"), ev::done(proto::DoneStatus::kCompleted)});
  rows->add("c1");

  title("c1", HarnessId::Kind::Mock, "fix the \"login\" bug");

  EXPECT_EQ(rows->row("c1").title, "Fix Login Bug");
  ASSERT_EQ(mock->requests.size(), 1u);
  const auto& sent = mock->requests[0];
  EXPECT_EQ(sent.prompt, std::string(kTitleInstructions) +
                             "\n\nSession request (JSON string):\n\"fix the \\\"login\\\" bug\"");
  EXPECT_EQ(sent.model, "mock-fable-5");  // no cheap word in the list: its last model
  EXPECT_EQ(sent.reasoning, proto::ReasoningLevel::kMinimal);
  EXPECT_EQ(sent.sandbox, proto::SandboxLevel::kReadOnly);
  EXPECT_TRUE(sent.cwd.starts_with((std::filesystem::temp_directory_path() / ".tmp").string()));
  EXPECT_TRUE(mock->folder_was_empty[0]);
  EXPECT_FALSE(std::filesystem::exists(sent.cwd));
  EXPECT_EQ(log.with("chat auto-titled").size(), 1u);
}

TEST_F(Titles, FailedAttemptsFallBackToTheFirstWords) {
  const std::string request = "please make the login page remember the user across browser restarts";
  struct Case {
    std::string name;
    std::vector<AgentEvent> script;
    std::string warn;  // the error of each failed attempt's warning; empty: no warning
  };
  const std::vector<Case> cases = {
      {"tool call",
       {ev::call_exec("t1", "ls"), ev::text("Login Memory"), ev::done(proto::DoneStatus::kCompleted)},
       "title generation attempted to use a tool"},
      {"interrupted", {ev::done(proto::DoneStatus::kInterrupted)}, "titling run ended Interrupted: \""},
      {"run error", {ev::error("quota"), ev::done(proto::DoneStatus::kCompleted)}, "titling run error: quota"},
      {"blank answer", {ev::text(" \"# ' "), ev::done(proto::DoneStatus::kCompleted)}, ""},
      {"no done", {ev::text("Login Memory")}, "title stream ended without completion"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::CapturedLog seen{"quarn_engine::sessions"};
    auto mock = use_mock(c.script);
    const std::string chat = "c" + std::to_string(n++);
    rows->add(chat);

    title(chat, HarnessId::Kind::Mock, request);

    EXPECT_EQ(rows->row(chat).title, "please make the login page remember the");
    EXPECT_EQ(mock->requests.size(), 3u);
    const auto warned = seen.with("automatic chat title generation attempt failed");
    if (c.warn.empty()) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 3u);
      EXPECT_NE(warned[0].find("attempt=1"), std::string::npos);
      EXPECT_NE(warned[2].find("attempt=3"), std::string::npos);
      EXPECT_NE(warned[0].find(c.warn), std::string::npos) << warned[0];
    }
  }
}

TEST_F(Titles, WithoutATitleCapableHarnessOrWordsOrRowTheFallbackRules) {
  rows->add("c1");
  rows->add("blank");
  title("c1", HarnessId::Kind::Cursor, "one two three four five six seven eight nine ten eleven");
  EXPECT_EQ(rows->row("c1").title, "one two three four five six seven");

  title("blank", HarnessId::Kind::Cursor, "  \n ");
  EXPECT_EQ(rows->row("blank").title, std::nullopt);

  title("no-row", HarnessId::Kind::Cursor, "hello there");
  EXPECT_EQ(log.with("chat auto-titling skipped").size(), 1u);
}

TEST_F(Titles, OneTaskPerChatAndAPersonsNameWins) {
  (void)use_mock({ev::text("Model Title"), ev::done(proto::DoneStatus::kCompleted)});
  rows->add("c1");
  rows->renamed_meanwhile = "Named By Person";
  titles->maybe_generate("c1", HarnessId::Kind::Mock, "do it", "");
  titles->maybe_generate("c1", HarnessId::Kind::Mock, "do it", "");
  settle("c1");

  EXPECT_EQ(rows->row("c1").title, "Named By Person");
  EXPECT_EQ(rows->renames, 0);
  EXPECT_EQ(rows->reads, 2);  // one task read the row twice
}

TEST_F(Titles, ArmedRequestFiresOnceOrWhenDropped) {
  (void)use_mock({ev::text("Armed Title"), ev::done(proto::DoneStatus::kCompleted)});
  rows->add("c1");
  rows->add("c2");
  rt::block_on(runtime.handle(), [](std::shared_ptr<TitleGenerator> t) -> boost::asio::awaitable<void> {
    TitleAfterFirstOutput first(t, "c1", HarnessId::Kind::Mock, "first", "");
    first.fire();
    first.fire();
    { TitleAfterFirstOutput dropped(t, "c2", HarnessId::Kind::Mock, "second", ""); }
    co_return;
  }(titles));
  ASSERT_TRUE(eventually([&] { return rows->renames == 2; }));
  EXPECT_EQ(rows->row("c1").title, "Armed Title");
  EXPECT_EQ(rows->row("c2").title, "Armed Title");
  // Outside a runtime the request is spent without titling.
  rows->add("c3");
  { TitleAfterFirstOutput outside(titles, "c3", HarnessId::Kind::Mock, "third", ""); }
  EXPECT_FALSE(titles->in_flight("c3"));
  EXPECT_EQ(rows->row("c3").title, std::nullopt);
}

// A title model that never answers: its model list and its runs hang.
class SilentHarness final : public harness::Harness {
 public:
  HarnessId id() const override { return HarnessId::Kind::Codex; }
  std::string display_name() const override { return "Silent"; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::span<const proto::AccessMode> access_modes() const override { return {}; }
  Async<std::vector<proto::Model>> models() const override {
    co_await never->notified();
    co_return std::vector<proto::Model>{};
  }
  Async<harness::EventStream> run(proto::RunRequest, harness::RunContext) const override {
    co_return std::unexpected(harness::HarnessError::other("not runnable"));
  }
  Async<harness::EventStream> run_title(proto::RunRequest, harness::RunContext) const override {
    auto [tx, rx] = rt::bounded<harness::EventItem>(1);
    std::lock_guard lock(mu);
    open.push_back(std::move(tx));
    co_return std::move(rx);
  }
  std::shared_ptr<rt::Notify> never = std::make_shared<rt::Notify>();
  mutable std::mutex mu;
  mutable std::vector<rt::Sender<harness::EventItem>> open;
};

TEST_F(Titles, TimeLimitsOfTheModelListAndOfEachAttemptLeadToTheFallback) {
  registry->register_harness(std::make_shared<SilentHarness>());
  rows->add("list");
  rows->add("runs");
  auto finish = [&](const std::string& chat, std::chrono::seconds most) {
    return eventually([&] {
      if (!titles->in_flight(chat)) return true;
      const auto next = rt_clock->next_deadline();
      if (next && *next - rt_clock->now() <= most) rt_clock->set(*next);
      return false;
    });
  };

  // The model list does not answer within 10 s: straight to the fallback.
  titles->maybe_generate("list", HarnessId::Kind::Codex, "rename the build step", "");
  ASSERT_TRUE(finish("list", std::chrono::seconds(10)));
  EXPECT_EQ(rows->row("list").title, "rename the build step");
  EXPECT_TRUE(log.with("automatic chat title generation attempt failed").empty());

  // With a chosen model the list is not asked; each of three runs times out.
  auto chosen = registry->set_title_settings({HarnessId(HarnessId::Kind::Codex), "m-1"});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  titles->maybe_generate("runs", HarnessId::Kind::Codex, "speed up the tests", "");
  ASSERT_TRUE(finish("runs", std::chrono::seconds(30)));
  EXPECT_EQ(rows->row("runs").title, "speed up the tests");
  const auto warned = log.with("automatic chat title generation attempt failed");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_NE(warned[2].find("title generation timed out"), std::string::npos);
}

// ----- the branch step on real repositories ---------------------------------------

class TitleBranches : public Titles {
 protected:
  void SetUp() override {
    repo = (dir.path() / "wt-folder").string();
    std::filesystem::create_directories(repo);
    git("init -q -b main");
    git("-c user.email=t@example.com -c user.name=t commit -q --allow-empty -m init");
    git("checkout -q -b mirravel-light/wt-folder");
    (void)use_mock({ev::text("Fix Login Bug"), ev::done(proto::DoneStatus::kCompleted)});
  }
  void git(const std::string& args) {
    const std::string cmd = "git -C '" + repo + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string branch() {
    std::string out;
    const std::string cmd = "git -C '" + repo + "' branch --show-current";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  quarn::testing::TempDir dir;
  std::string repo;
};

TEST_F(TitleBranches, AutomaticBranchTakesTheTitlesNameOrASuffixedOne) {
  const std::string suffix = base::sha256_hex(repo).substr(0, 6);
  struct Case {
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "mirravel-light/fix-login-bug"},
      {{"mirravel-light/fix-login-bug"}, "mirravel-light/fix-login-bug-" + suffix},
      {{"mirravel-light/fix-login-bug", "mirravel-light/fix-login-bug-" + suffix}, "mirravel-light/wt-folder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    quarn::testing::CapturedLog seen{"quarn_engine::sessions"};
    git("checkout -q mirravel-light/wt-folder");
    for (const auto& name : {std::string("mirravel-light/fix-login-bug"), "mirravel-light/fix-login-bug-" + suffix})
      std::system(("git -C '" + repo + "' branch -q -D '" + name + "' >/dev/null 2>&1").c_str());
    for (const auto& name : c.taken) git("branch -q '" + name + "'");
    const std::string chat = "c" + std::to_string(n++);
    rows->add(chat, repo, "mirravel-light/wt-folder");

    title(chat, HarnessId::Kind::Mock, "fix the login bug");

    EXPECT_EQ(branch(), c.expected);
    EXPECT_EQ(rows->row(chat).branch, c.expected);
    EXPECT_EQ(rows->row(chat).title, "Fix Login Bug");
    if (c.taken.size() == 2) {
      const auto warned = seen.with("automatic worktree branch rename failed");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find("Branch already exists: mirravel-light/fix-login-bug-" + suffix), std::string::npos);
    }
    git("checkout -q -B mirravel-light/wt-folder");
  }
}

TEST_F(TitleBranches, OtherBranchesAreRecordedButNeverRenamed) {
  // The checkout moved to another branch: the row learns it, nothing is renamed.
  git("checkout -q -b feature");
  rows->add("moved", repo, "mirravel-light/wt-folder");
  title("moved", HarnessId::Kind::Mock, "fix the login bug");
  EXPECT_EQ(rows->row("moved").branch, "feature");
  EXPECT_EQ(branch(), "feature");

  // A detached checkout is recorded as HEAD.
  git("checkout -q --detach");
  rows->add("detached", repo, "mirravel-light/wt-folder");
  title("detached", HarnessId::Kind::Mock, "fix the login bug");
  EXPECT_EQ(rows->row("detached").branch, "HEAD");

  // Without the automatic prefix titling leaves the branch alone.
  git("checkout -q main");
  rows->add("plain", repo, "main-work");
  title("plain", HarnessId::Kind::Mock, "fix the login bug");
  EXPECT_EQ(rows->row("plain").branch, "main-work");
  EXPECT_EQ(rows->row("plain").title, "Fix Login Bug");
}

}  // namespace
}  // namespace quarn::engine::sessions::testing
