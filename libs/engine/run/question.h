// The question callback of a run: how the agent side asks the person.
//
// A question becomes an `inputRequested` event on the run's inject channel
// (so it takes the road of every agent event of the run) and an open entry in
// the run's pending answers, which the person's answer or the end of the run
// settles:
//
//   harness::AskPerson ask = make_ask_person(handle.pending_inputs, handle.events_tx, rt);
//   rt::OneshotReceiver<harness::Answers> rx = ask(questions);   // returns at once
//   // later, from the person's reply:
//   answer_question(*handle.pending_inputs, request_id, answers);
//
// Dropping the receiver withdraws the question: its entry goes and an
// `inputResolved` event with an empty answer list follows on the inject
// channel. Safe from any thread; each question has a small detached waiter
// task on the runtime.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sessions/engine.h"
#include "harness/harness.h"
#include "proto/agent_event.h"
#include "rt/channel.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace quarn::engine::run {

// A run's open questions (the run's `pending_inputs`): request id to the
// sender of that question's answers.
using PendingInputs = sessions::PendingInputs;

// Sends the person's answers to an open question; false when it is not open.
bool answer_question(PendingInputs& pending, std::string_view request_id, harness::Answers answers);
// Removes a question without an answer (its asker's receiver closes).
void withdraw_question(PendingInputs& pending, std::string_view request_id);
// Answers every open question with an empty list and empties the map; the
// answers are sent after the lock is released, and questions whose askers
// are gone are skipped silently.
void decline_all(PendingInputs& pending);
bool question_open(const PendingInputs& pending, std::string_view request_id);

using IdSource = std::function<std::string()>;

// The callback handed to the harness in its run context. `new_id` makes the
// request ids (the engine's new_id when empty).
[[nodiscard]] harness::AskPerson make_ask_person(std::shared_ptr<PendingInputs> pending,
                                                 rt::UnboundedSender<proto::AgentEvent> inject, rt::Handle runtime,
                                                 IdSource new_id = {});

}  // namespace quarn::engine::run
