#include "engine/run/question.h"

#include "engine/core/ids.h"
#include "rt/select.h"
#include "rt/task.h"

namespace quarn::engine::run {

void PendingAnswers::open(const std::string& request_id, rt::OneshotSender<harness::Answers> sender) {
  rt::OneshotSender<harness::Answers> replaced;
  std::lock_guard lock(mu_);
  auto [it, inserted] = open_.try_emplace(request_id);
  if (!inserted) replaced = std::move(it->second);
  it->second = std::move(sender);
}

bool PendingAnswers::answer(const std::string& request_id, harness::Answers answers) {
  rt::OneshotSender<harness::Answers> sender;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(request_id);
    if (it == open_.end()) return false;
    sender = std::move(it->second);
    open_.erase(it);
  }
  (void)std::move(sender).send(std::move(answers));
  return true;
}

void PendingAnswers::withdraw(const std::string& request_id) {
  rt::OneshotSender<harness::Answers> dropped;
  std::lock_guard lock(mu_);
  auto it = open_.find(request_id);
  if (it == open_.end()) return;
  dropped = std::move(it->second);
  open_.erase(it);
}

void PendingAnswers::decline_all() {
  std::map<std::string, rt::OneshotSender<harness::Answers>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(open_);
  }
  // Sent after the lock is released; a gone asker refuses silently.
  for (auto& [id, sender] : taken) (void)std::move(sender).send(harness::Answers{});
}

bool PendingAnswers::contains(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  return open_.contains(request_id);
}

bool PendingAnswers::empty() const {
  std::lock_guard lock(mu_);
  return open_.empty();
}

std::size_t PendingAnswers::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

namespace {

// Waits for the answer, the asker's withdrawal or the end of the question.
boost::asio::awaitable<void> wait_for_answer(rt::OneshotReceiver<harness::Answers> answer_rx,
                                             rt::OneshotSender<harness::Answers> reply_tx, std::string request_id,
                                             std::shared_ptr<PendingAnswers> pending,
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
  pending->withdraw(request_id);
  (void)inject.send(proto::AgentEvent{proto::AgentEvent::InputResolved{request_id, harness::Answers{}}});
}

}  // namespace

harness::AskPerson make_ask_person(std::shared_ptr<PendingAnswers> pending,
                                   rt::UnboundedSender<proto::AgentEvent> inject, rt::Handle runtime,
                                   IdSource new_id) {
  if (!new_id) new_id = [] { return core::new_id(); };
  return [pending = std::move(pending), inject = std::move(inject), runtime = std::move(runtime),
          new_id = std::move(new_id)](std::vector<proto::UserInputQuestion> questions) mutable {
    auto [reply_tx, reply_rx] = rt::oneshot<harness::Answers>();
    auto [answer_tx, answer_rx] = rt::oneshot<harness::Answers>();
    std::string request_id = new_id();
    pending->open(request_id, std::move(answer_tx));
    (void)inject.send(proto::AgentEvent{proto::AgentEvent::InputRequested{request_id, std::move(questions)}});
    rt::spawn(runtime, wait_for_answer(std::move(answer_rx), std::move(reply_tx), request_id, pending, inject));
    return std::move(reply_rx);
  };
}

}  // namespace quarn::engine::run
