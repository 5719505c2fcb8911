#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "adapters/codex/elicitation.h"
#include "adapters/codex/server_requests.h"
#include "rt/oneshot.h"
#include "runtime_util.h"
#include "test_util.h"

namespace quarn::codex {
namespace {

using test::J;
using test::W;
using boost::asio::awaitable;

// Records the questions and keeps each answer channel until the test answers it.
struct Person {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<proto::UserInputQuestion>> asked;
  std::vector<rt::OneshotSender<harness::Answers>> pending;

  harness::AskPerson ask() {
    return [this](std::vector<proto::UserInputQuestion> qs) {
      auto [tx, rx] = rt::oneshot<harness::Answers>();
      std::lock_guard lock(mu);
      asked.push_back(std::move(qs));
      pending.push_back(std::move(tx));
      cv.notify_all();
      return std::move(rx);
    };
  }
  void answer(std::size_t i, harness::Answers a) {
    std::lock_guard lock(mu);
    (void)std::move(pending.at(i)).send(std::move(a));
  }
  proto::UserInputQuestion question(std::size_t i, std::size_t q = 0) {
    std::lock_guard lock(mu);
    return asked.at(i).at(q);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

class CodexServerRequests : public test::RuntimeTest {
 protected:
  test::PipePeer peer = test::PipePeer::open(handle());
  Person person;
  std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(kPendingRequestLimit);

  // Hands one request over; the call is bound before it is awaited.
  awaitable<void> serve(int id, std::string method, std::string params, proto::AccessMode access) {
    auto op = handle_server_request(peer.client, id, std::move(method), J(params), access, person.ask(), gate);
    co_await std::move(op);
  }

  awaitable<json::Value> handle_one(int id, std::string method, std::string params, proto::AccessMode access) {
    auto op = serve(id, std::move(method), std::move(params), access);
    co_await std::move(op);
    json::Value line = co_await peer.next();
    co_return line;
  }
  void wait_asked(std::size_t n) {
    std::unique_lock lock(person.mu);
    person.cv.wait_for(lock, kLimit, [&] { return person.asked.size() >= n; });
    ASSERT_EQ(person.asked.size(), n);
  }
};

TEST_F(CodexServerRequests, PolicyAnswersGoOutAtOnce) {
  using A = proto::AccessMode;
  EXPECT_EQ(W(run(handle_one(1, "item/permissions/requestApproval", R"({"permissions":{"network":{"enabled":true}}})", A::kFullAccess))),
            R"({"jsonrpc":"2.0","id":1,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})");
  EXPECT_EQ(W(run(handle_one(2, "item/permissions/requestApproval", "{}", A::kFullAccess))),
            R"({"jsonrpc":"2.0","id":2,"result":{"permissions":null,"scope":"turn"}})");
  EXPECT_EQ(W(run(handle_one(3, "item/fileChange/requestApproval", "{}", A::kAutoAcceptEdits))),
            R"({"jsonrpc":"2.0","id":3,"result":{"decision":"accept"}})");
  EXPECT_EQ(W(run(handle_one(4, "item/tool/call", "{}", A::kFullAccess))),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unsupported method: item/tool/call"}})");
  EXPECT_EQ(W(run(handle_one(5, "item/tool/requestUserInput", R"({"questions":[]})", A::kFullAccess))),
            R"({"jsonrpc":"2.0","id":5,"result":{"answers":{}}})");
  EXPECT_EQ(W(run(handle_one(6, "mcpServer/elicitation/request", R"({"mode":"url","requestedSchema":{}})", A::kFullAccess))),
            R"({"jsonrpc":"2.0","id":6,"result":{"action":"decline"}})");
  EXPECT_EQ(person.count(), 0u);
}

TEST_F(CodexServerRequests, CommandAskedUnderAutoAcceptEditsAndAnswered) {
  run([&]() -> awaitable<void> {
    auto op = serve(7, "item/commandExecution/requestApproval", R"({"command":["git",1,"status"]})",
                    proto::AccessMode::kAutoAcceptEdits);
    co_await std::move(op);
  }());
  wait_asked(1);
  const auto q = person.question(0);
  EXPECT_EQ(q.header, "Approve command");
  EXPECT_EQ(q.question, "Codex wants to run `git status`. Allow it?");
  EXPECT_EQ(gate->available_permits(), kPendingRequestLimit - 1);
  person.answer(0, {{q.id, {"YES"}}});
  EXPECT_EQ(W(run(peer.next())), R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})");
  for (int i = 0; i < 2000 && gate->available_permits() != kPendingRequestLimit; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gate->available_permits(), kPendingRequestLimit);
}

TEST_F(CodexServerRequests, QuestionsAndFormsAnsweredByTheirTasks) {
  run([&]() -> awaitable<void> {
    auto op = serve(8, "item/tool/requestUserInput",
                    R"({"questions":[{"question":"a?","header":""},{"id":5,"questionId":"named","prompt":"b?"}]})",
                    proto::AccessMode::kFullAccess);
    co_await std::move(op);
  }());
  wait_asked(1);
  EXPECT_EQ(person.question(0, 0).header, "Codex question");
  EXPECT_EQ(person.question(0, 1).question, "b?");
  person.answer(0, {{person.question(0, 1).id, {"x", "y"}}});
  EXPECT_EQ(W(run(peer.next())),
            R"({"jsonrpc":"2.0","id":8,"result":{"answers":{"q0":{"answers":[]},"named":{"answers":["x","y"]}}}})");

  const std::string form = R"({"serverName":"S","requestedSchema":{"properties":{"n":{"type":"integer"}},"required":["n"]}})";
  for (int id : {9, 10}) {
    run([&]() -> awaitable<void> {
      auto op = serve(id, "mcpServer/elicitation/request", form, proto::AccessMode::kFullAccess);
      co_await std::move(op);
    }());
  }
  wait_asked(3);
  EXPECT_EQ(person.question(1).header, "S asks");
  person.answer(1, {{person.question(1).id, {"4.2"}}});
  EXPECT_EQ(W(run(peer.next())), R"({"jsonrpc":"2.0","id":9,"result":{"action":"decline"}})");
  person.answer(2, {{person.question(2).id, {" 42 "}}});
  EXPECT_EQ(W(run(peer.next())), R"({"jsonrpc":"2.0","id":10,"result":{"action":"accept","content":{"n":42}}})");
}

TEST_F(CodexServerRequests, TheThirtyThirdWaitingRequestIsRefused) {
  run([&]() -> awaitable<void> {
    for (int i = 0; i <= 32; ++i) {
      auto op = serve(i < 32 ? 100 + i : 200, "item/fileChange/requestApproval", "{}", proto::AccessMode::kSupervised);
      co_await std::move(op);
    }
    auto op = serve(201, "item/fileChange/requestApproval", "{}", proto::AccessMode::kFullAccess);
    co_await std::move(op);
  }());
  EXPECT_EQ(W(run(peer.next())),
            R"({"jsonrpc":"2.0","id":200,"error":{"code":-32000,"message":"client overloaded: too many pending requests"}})");
  EXPECT_EQ(W(run(peer.next())), R"({"jsonrpc":"2.0","id":201,"result":{"decision":"accept"}})");
  wait_asked(32);
  // A withdrawn question declines.
  { std::lock_guard lock(person.mu); person.pending.at(0) = {}; }
  EXPECT_EQ(W(run(peer.next())), R"({"jsonrpc":"2.0","id":100,"result":{"decision":"decline"}})");
}

TEST(CodexApprovalTexts, PermissionsAndAnswers) {
  EXPECT_EQ(permissions_question(J(R"({"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/a","/b"],)"
                                   R"("entries":[{"access":"deny","path":{"path":"/x"}},{"access":"read","path":{"path":"/c"}}]}},"reason":"tests"})"))
                .question,
            "Codex wants network access; write access to /a, /b; read access to /c (tests). Allow it?");
  EXPECT_EQ(permissions_question(J(R"({"permissions":{"fileSystem":{"write":[]}}})")).question,
            "Codex wants additional permissions. Allow it?");
  EXPECT_EQ(command_question(J(R"({"command":"   "})")).question, "Codex wants to run a command. Allow it?");
  EXPECT_EQ(file_change_question(J(R"({"changes":[{"path":"a"},{"x":1},{"path":"b"}]})")).question,
            "Codex wants to modify a, b. Allow it?");
  EXPECT_TRUE(approved({{"q", {"no", "Yes"}}}, "q"));
  EXPECT_FALSE(approved({{"q", {" yes"}}}, "q"));
  EXPECT_FALSE(approved({{"q", {"yesss"}}}, "q"));
  EXPECT_FALSE(approved({{"other", {"yes"}}}, "q"));
}

}  // namespace
}  // namespace quarn::codex
