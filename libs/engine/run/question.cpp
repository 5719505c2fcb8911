#include "engine/run/question.h"

#include "engine/core/ids.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::engine::run {

bool answer_question(PendingInputs& pending, std::string_view request_id, harness::Answers answers) {
  auto sender = pending.with([&](auto& open) -> std::optional<rt::OneshotSender<harness::Answers>> {
    auto it = open.find(request_id);
    if (it == open.end()) return std::nullopt;
    auto tx = std::move(it->second);
    open.erase(it);
    return tx;
  });
  if (!sender) return false;
  (void)std::move(*sender).send(std::move(answers));
  return true;
}

void withdraw_question(PendingInputs& pending, std::string_view request_id) {
  rt::OneshotSender<harness::Answers> dropped;  // dropped after the lock
  pending.with([&](auto& open) {
    auto it = open.find(request_id);
    if (it == open.end()) return;
    dropped = std::move(it->second);
    open.erase(it);
  });
}

void decline_all(PendingInputs& pending) {
  std::map<std::string, rt::OneshotSender<harness::Answers>, std::less<>> taken;
  pending.with([&](auto& open) { taken.swap(open); });
  for (auto& [id, sender] : taken) (void)std::move(sender).send(harness::Answers{});
}

bool question_open(const PendingInputs& pending, std::string_view request_id) {
  return pending.with([&](const auto& open) { return open.find(request_id) != open.end(); });
}

namespace {

// Waits for the answer, the asker's withdrawal or the end of the question.
boost::asio::awaitable<void> wait_for_answer(rt::OneshotReceiver<harness::Answers> answer_rx,
                                             rt::OneshotSender<harness::Answers> reply_tx, std::string request_id,
                                             std::shared_ptr<PendingInputs> pending,
                                             rt::UnboundedSender<proto::AgentEvent> inject) {
  auto answer = answer_rx.source(rt::OnClosed::counts);
  auto withdrawn = reply_tx.closed_source();
  const std::size_t which = co_await rt::select_biased(answer, withdrawn);
  if (which == 0) {
    if (std::optional<harness::Answers> answers = answer.take()) {
      (void)std::move(reply_tx).send(std::move(*answers));  // dropped when the asker is gone
    }
    // Without a value the answer sender went unsent: the asker's receiver closes with reply_tx.
    co_return;
  }
  withdraw_question(*pending, request_id);
  (void)inject.send(proto::AgentEvent{proto::AgentEvent::InputResolved{request_id, harness::Answers{}}});
}

}  // namespace

harness::AskPerson make_ask_person(std::shared_ptr<PendingInputs> pending,
                                   rt::UnboundedSender<proto::AgentEvent> inject, rt::Handle runtime,
                                   IdSource new_id) {
  if (!new_id) new_id = [] { return core::new_id(); };
  return [pending = std::move(pending), inject = std::move(inject), runtime = std::move(runtime),
          new_id = std::move(new_id)](std::vector<proto::UserInputQuestion> questions) mutable {
    auto reply = rt::oneshot<harness::Answers>();
    auto answer = rt::oneshot<harness::Answers>();
    std::string request_id = new_id();
    {
      rt::OneshotSender<harness::Answers> replaced;  // dropped after the lock
      pending->with([&](auto& open) {
        auto& slot = open[request_id];
        replaced = std::move(slot);
        slot = std::move(answer.first);
      });
    }
    (void)inject.send(proto::AgentEvent{proto::AgentEvent::InputRequested{request_id, std::move(questions)}});
    rt::spawn(runtime, wait_for_answer(std::move(answer.second), std::move(reply.first), request_id, pending, inject));
    return std::move(reply.second);
  };
}

}  // namespace quarn::engine::run
