// The question callback of a run.
#include <atomic>

#include <gtest/gtest.h>

#include "engine/run/question.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace quarn::engine::run {
namespace {

using harness::Answers;
using proto::AgentEvent;

class Questions : public ::testing::Test {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<PendingInputs> pending = std::make_shared<PendingInputs>();
  std::pair<rt::UnboundedSender<AgentEvent>, rt::Receiver<AgentEvent>> inject = rt::unbounded<AgentEvent>();
  std::atomic<int> ids{0};
  harness::AskPerson ask =
      make_ask_person(pending, inject.first, runtime.handle(), [this] { return "q" + std::to_string(++ids); });

  AgentEvent next_event() {
    auto ev = rt::block_on(runtime.handle(), inject.second.recv());
    EXPECT_TRUE(ev.has_value());
    return ev ? *ev : AgentEvent{};
  }
  std::vector<proto::UserInputQuestion> questions() { return {proto::UserInputQuestion{}}; }
};

TEST_F(Questions, EachCallOpensAQuestionAndTheAnswerReachesTheAsker) {
  auto rx1 = ask(questions());
  auto rx2 = ask(questions());
  const AgentEvent e1 = next_event();
  const AgentEvent e2 = next_event();
  const auto* r1 = std::get_if<AgentEvent::InputRequested>(&e1.event);
  const auto* r2 = std::get_if<AgentEvent::InputRequested>(&e2.event);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->request_id, "q1");
  EXPECT_EQ(r2->request_id, "q2");
  EXPECT_EQ(r1->questions.size(), 1u);
  EXPECT_EQ(pending->with([](const auto& m) { return m.size(); }), 2u);

  Answers given{proto::UserInputAnswer{}};
  ASSERT_TRUE(answer_question(*pending, "q1", given));
  auto got = rt::block_on(runtime.handle(), rx1.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, given);
  EXPECT_FALSE(answer_question(*pending, "q1", given)) << "answered once";

  // The end of the run declines what is still open with an empty list.
  decline_all(*pending);
  auto declined = rt::block_on(runtime.handle(), rx2.recv());
  ASSERT_TRUE(declined.has_value());
  EXPECT_TRUE(declined->empty());
  EXPECT_TRUE(pending->with([](const auto& m) { return m.empty(); }));
}

TEST_F(Questions, DroppingTheReceiverWithdrawsTheQuestionOnce) {
  { auto rx = ask(questions()); }
  ASSERT_TRUE(std::holds_alternative<AgentEvent::InputRequested>(next_event().event));
  const auto resolved = next_event();
  const auto* r = std::get_if<AgentEvent::InputResolved>(&resolved.event);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "q1");
  EXPECT_EQ(r->answers, std::optional<Answers>(Answers{}));
  EXPECT_FALSE(question_open(*pending, "q1"));
  EXPECT_FALSE(answer_question(*pending, "q1", Answers{})) << "a late answer is discarded";
  EXPECT_EQ(inject.second.try_recv().error(), rt::TryRecvError::empty) << "exactly one inputResolved";
}

TEST_F(Questions, WithdrawnAnswerSenderClosesTheAskerAndAClosedStreamStillAsks) {
  auto rx = ask(questions());
  (void)next_event();
  withdraw_question(*pending, "q1");
  auto got = rt::block_on(runtime.handle(), rx.recv());
  EXPECT_FALSE(got.has_value());

  inject.second.close();
  auto late = ask(questions());
  EXPECT_TRUE(question_open(*pending, "q2")) << "stays open until answered or drained";
  ASSERT_TRUE(answer_question(*pending, "q2", Answers{proto::UserInputAnswer{}}));
  auto answered = rt::block_on(runtime.handle(), late.recv());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->size(), 1u);
}

}  // namespace
}  // namespace quarn::engine::run
