// Scenario turns: scripts that wait on the person, on steering messages, on
// timers or on child processes, so each runs as a task of its own and sends
// into an unbounded channel whose receiving end is the turn's stream.
//
//   auto [tx, stream] = rt::unbounded<harness::EventItem>();
//   rt::spawn(handle, mock::question_scenario(mock::Outbox(std::move(tx)), pace, context.ask));
//
// A send never waits. When the stream has been dropped a send is discarded:
// every scenario but the fan-out carries on as if it had been delivered; the
// fan-out stops at that send. Each scenario task owns the context members it
// is given. A member the run does not offer counts as follows: no question
// callback withdraws the questions, no steering receiver is a closed one, no
// stop-turn signal never fires, no background work publishes nowhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/mock/script.h"
#include "base/time.h"
#include "harness/harness.h"
#include "rt/channel.h"

namespace quarn::mock {

// The sending end of a scenario's channel.
class Outbox {
 public:
  explicit Outbox(rt::UnboundedSender<harness::EventItem> tx) : tx_(std::move(tx)) {}
  // False when the stream is gone (the event was discarded).
  bool send(proto::AgentEvent event) { return tx_.send(harness::EventItem(std::move(event))).has_value(); }

 private:
  rt::UnboundedSender<harness::EventItem> tx_;
};

// What the background and long-running scenarios take of the turn context.
struct SteeredContext {
  rt::CancellationToken cancel;
  std::shared_ptr<rt::Notify> stop_turn;
  std::shared_ptr<rt::Receiver<harness::SteerMessage>> steer;
  std::shared_ptr<harness::background::BackgroundWork> background;
  std::shared_ptr<std::atomic<std::uint32_t>> background_running;
};

// Two decision questions through the callback, then "Locked in: ..." with
// every answer label (or "your defaults").
boost::asio::awaitable<void> question_scenario(Outbox out, Millis pace, harness::AskPerson ask);

// Plan mode: the plan text. Otherwise the approval question for the
// workspace test command, then the pretended run or the refusal.
boost::asio::awaitable<void> plan_approval_scenario(Outbox out, Millis pace, bool plan, harness::AskPerson ask);

// Three pretended background commands published as the turn's background
// work, fed output on a 1.6 s ticker and stopped on request; steering
// messages are answered with the number still running. Ends on
// cancellation (with "done" interrupted) or when the steering receiver closes.
boost::asio::awaitable<void> background_scenario(Outbox out, Millis pace, SteeredContext context,
                                                 const base::Clock* utc);

// The long-running command scenario's inputs.
struct LongCommandInputs {
  std::string prompt;
  std::vector<std::string> attachments;
  std::string run_label;
  std::uint64_t seconds = 120;
  std::optional<std::string> pid_dir;  // raw bytes
  std::string sleep_program = "sleep";
  const base::Clock* utc = nullptr;
};

// A real `sleep 600` in the background and a foreground `sleep <seconds>`
// per turn; later messages arrive as steering messages. The children are
// killed when the scenario ends (cancellation or closed steering receiver).
boost::asio::awaitable<void> long_command_scenario(Outbox out, LongCommandInputs inputs, SteeredContext context);

// N pretended sub-agents: an opening burst 40 ms apart, then one report per
// pace period, a few failing, then the closing text.
boost::asio::awaitable<void> fanout_scenario(Outbox out, Millis pace, std::uint64_t scouts);

// Pieces with rules of their own.
// Every label of every answer, in order.
[[nodiscard]] std::vector<std::string> answer_labels(const harness::Answers& answers);
// An answer for `question_id` with a label that spells "yes" in any case.
[[nodiscard]] bool approves(const harness::Answers& answers, std::string_view question_id);
// The prompt's first 40 characters with every one that is not an ASCII
// letter or digit replaced by "-".
[[nodiscard]] std::string run_label(std::string_view prompt);
// The last component of each path (after its last slash or backslash), ", "-joined.
[[nodiscard]] std::string attachment_names(const std::vector<std::string>& paths);
// "Heard: <text>\n\n", with the attachment summary when there are any.
[[nodiscard]] std::string heard_text(std::string_view text, const std::vector<std::string>& paths);

}  // namespace quarn::mock
