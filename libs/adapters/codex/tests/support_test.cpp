// Executable lookup, the login command, the interrupt and open-command pruning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "adapters/codex/app_server.h"
#include "adapters/codex/codex_harness.h"
#include "adapters/codex/terminals.h"
#include "base/testing/temp_dir.h"
#include "harness/background.h"
#include "runtime_util.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using boost::asio::awaitable;

struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) {
      ::setenv("CODEX_EXECUTABLE", value, 1);
    } else {
      ::unsetenv("CODEX_EXECUTABLE");
    }
  }
  ~EnvGuard() { ::unsetenv("CODEX_EXECUTABLE"); }
};

TEST(CodexExecutable, OverrideVariable) {
  testing::TempDir dir;
  const auto file = (dir.path() / "codex").string();
  std::ofstream(file) << "#!/bin/sh\n";
  CodexHarness h;
  {
    EnvGuard env(file.c_str());
    EXPECT_EQ(h.resolve_executable(), file);
    EXPECT_EQ(resolve_codex_executable(), file);
    EXPECT_TRUE(h.installed());
    EXPECT_EQ(h.executable_path(), std::filesystem::path(file));
    auto login = login_command("/home/x/.codex");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->program, file);
    EXPECT_EQ(login->args, (std::vector<std::string>{"login"}));
    bool home = false;
    for (const auto& [k, v] : login->env) home = home || (k == "CODEX_HOME" && v == "/home/x/.codex");
    EXPECT_TRUE(home);
  }
  {
    const std::string missing = file + "-gone";
    EnvGuard env(missing.c_str());
    auto r = h.resolve_executable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "harness binary not found: " + missing + " does not exist");
    EXPECT_EQ(resolve_codex_executable(), std::nullopt);
    EXPECT_FALSE(h.installed());
    EXPECT_EQ(h.executable_path(), std::nullopt);
    EXPECT_FALSE(login_command("/h"));
  }
  {
    // An empty value is no override: the search decides (its answer depends on the machine).
    EnvGuard env("");
    auto r = h.resolve_executable();
    if (!r) {
      EXPECT_EQ(r.error().message(), "harness binary not found: " + std::string(kNotFoundDetail));
    }
  }
}

class CodexSupport : public test::RuntimeTest {};

TEST_F(CodexSupport, InterruptGoesOutFromItsOwnTask) {
  auto peer = test::PipePeer::open(handle());
  auto line = run([&]() -> awaitable<json::Value> {
    send_turn_interrupt(peer.client, "t1", "u1");
    auto next = peer.next();
    json::Value v = co_await std::move(next);
    co_return v;
  }());
  EXPECT_EQ(line.at("method"), "turn/interrupt");
  EXPECT_EQ(test::W(line.at("params")), R"({"threadId":"t1","turnId":"u1"})");
}

TEST(CodexOpenCommands, PrunedByListingOrLiveness) {
  harness::background::BackgroundWork outputs;
  const std::string me = std::to_string(::getpid());
  auto table = [&] {
    auto cmd = [](std::optional<std::string> pid, std::optional<std::string> turn) {
      OpenCommand c;
      c.process_id = std::move(pid);
      c.turn_id = std::move(turn);
      return c;
    };
    return OpenCommands{{"a", cmd(std::nullopt, "t")},
                        {"b", cmd("p-b", "t")},
                        {"c", cmd(me, "t")},
                        {"d", cmd(std::nullopt, "other")},
                        {"e", cmd(std::nullopt, std::nullopt)}};
  };
  auto keys = [](const OpenCommands& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k;
    return out;
  };
  auto open = table();
  prune_open_commands(open, "t", std::set<std::string>{"a", "p-b"}, &outputs);
  EXPECT_EQ(keys(open), "abde");
  open = table();
  prune_open_commands(open, "t", std::set<std::string>{}, &outputs);
  EXPECT_EQ(keys(open), "de");
  open = table();
  prune_open_commands(open, "t", std::nullopt, &outputs);
  EXPECT_EQ(keys(open), "cde");
}

}  // namespace
}  // namespace quarn::codex

namespace quarn::codex {
namespace {

// Answers the request `id` of the listing with `result`.
void answer(test::PipePeer& peer, const json::Value& request, const std::string& result) {
  const std::string line = R"({"jsonrpc":"2.0","id":)" + test::W(request.at("id")) + R"(,"result":)" + result + "}\n";
  ASSERT_EQ(::write(peer.answer_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Starts a listing of thread "th1" for turn "turn-1" against the peer.
rt::OneshotReceiver<TerminalListing> list_terminals(const rt::Handle& h, test::PipePeer& peer) {
  auto [tx, rx] = rt::oneshot<TerminalListing>();
  rt::spawn(h, background_terminals("turn-1", "th1", peer.client, std::move(tx)));
  return std::move(rx);
}

awaitable<std::optional<TerminalListing>> received(rt::OneshotReceiver<TerminalListing>& rx) {
  auto got = co_await rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

TEST_F(CodexSupport, TerminalListingPagesUntilTheCursorRepeats) {
  auto peer = test::PipePeer::open(handle());
  auto rx = list_terminals(handle(), peer);
  auto first = run(peer.next());
  EXPECT_EQ(test::W(first.at("params")), R"({"threadId":"th1"})");
  answer(peer, first, R"({"data":[{"processId":"","itemId":"item-a"},{"processId":"42","itemId":"item-b"},7],"nextCursor":"c1"})");
  auto second = run(peer.next());
  EXPECT_EQ(test::W(second.at("params")), R"({"threadId":"th1","cursor":"c1"})");
  answer(peer, second, R"({"data":[{"processId":"43"}],"nextCursor":"c1"})");
  auto listing = run(received(rx));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->key, "turn-1");
  EXPECT_EQ(listing->ids, (std::set<std::string>{"item-a", "42", "item-b", "43"}));
}

TEST_F(CodexSupport, FailedTerminalListingHasNoIds) {
  auto peer = test::PipePeer::open(handle());
  auto rx = list_terminals(handle(), peer);
  auto first = run(peer.next());
  answer(peer, first, R"({"data":[{"processId":"42"}],"nextCursor":"c1"})");
  auto second = run(peer.next());
  const std::string line = R"({"jsonrpc":"2.0","id":)" + test::W(second.at("id")) + R"(,"error":{"code":-32600,"message":"gone"}})" + "\n";
  ASSERT_EQ(::write(peer.answer_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto listing = run(received(rx));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->ids, std::nullopt);  // the first page's ids are not a partial answer
}

}  // namespace
}  // namespace quarn::codex
