#include "adapters/mock/script.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

#include "adapters/mock/events.h"
#include "adapters/mock/fixtures.h"
#include "base/utf8.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::mock {
namespace {

using proto::AgentEvent;

constexpr std::size_t kUnpacedBuffer = 64;
constexpr Millis kStreamPieceWait{50};
constexpr std::uint64_t kStreamPieceChars = 16;

class DefaultTurn final : public StepSource {
 public:
  DefaultTurn(std::span<const AgentEvent> script, const DefaultTurnSwitches& sw) : sw_(sw) {
    auto first_done = std::find_if(script.begin(), script.end(), [](const AgentEvent& e) {
      return std::holds_alternative<AgentEvent::Done>(e.event);
    });
    body_.assign(script.begin(), first_done);
    repeat_ = std::max<std::uint64_t>(sw.repeat, 1);
    auto add = [&](std::vector<AgentEvent> events) {
      for (auto& e : events) after_.push_back(std::move(e));
    };
    if (sw.thinking) add(fixtures::thinking_events());
    if (sw.code) add(fixtures::code_tool_events());
    if (sw.subagent) add(fixtures::subagent_events());
    if (sw.todo) add(fixtures::todo_events());
    if (sw.code) after_.push_back(fixtures::code_check());
    if (sw.table) after_.push_back(fixtures::table_check());
    if (sw.mend) after_.push_back(fixtures::mend_check());
    if (sw.error) after_.push_back(fixtures::usage_limit_error());
    after_.insert(after_.end(), first_done, script.end());
  }

  std::optional<Step> next() override {
    for (;;) {
      if (!pieces_.empty()) {
        AgentEvent e = std::move(pieces_.front());
        pieces_.pop_front();
        return step(std::move(e));
      }
      std::optional<AgentEvent> raw = next_raw();
      if (!raw) return std::nullopt;
      if (!cuts()) return step(std::move(*raw));
      if (auto* t = std::get_if<AgentEvent::TextDelta>(&raw->event)) {
        for (auto& piece : cut_scalars(t->text, *sw_.chars)) pieces_.push_back(ev::text(std::move(piece)));
      } else if (auto* r = std::get_if<AgentEvent::ReasoningDelta>(&raw->event)) {
        for (auto& piece : cut_scalars(r->text, *sw_.chars)) pieces_.push_back(ev::reasoning(std::move(piece)));
      } else {
        return step(std::move(*raw));
      }
    }
  }

  bool paced() const override { return sw_.delay_ms != 0 || sw_.subagent_delay_ms.has_value(); }

 private:
  bool cuts() const { return sw_.chars && *sw_.chars != 0; }

  // The body repeated, then the inserts and the tail; copies are made as read.
  std::optional<AgentEvent> next_raw() {
    if (!body_.empty() && round_ < repeat_) {
      AgentEvent e = body_[pos_];
      if (++pos_ == body_.size()) {
        pos_ = 0;
        ++round_;
      }
      return e;
    }
    if (after_pos_ < after_.size()) return after_[after_pos_++];
    return std::nullopt;
  }

  Step step(AgentEvent e) const {
    Step s{std::move(e), std::nullopt};
    if (!paced()) return s;
    const bool is_sub = std::holds_alternative<AgentEvent::Subagent>(s.event.event);
    s.wait = (is_sub && sw_.subagent_delay_ms) ? wait_ms(*sw_.subagent_delay_ms) : wait_ms(sw_.delay_ms);
    return s;
  }

  DefaultTurnSwitches sw_;
  std::vector<AgentEvent> body_;
  std::uint64_t repeat_ = 1;
  std::uint64_t round_ = 0;
  std::size_t pos_ = 0;
  std::vector<AgentEvent> after_;
  std::size_t after_pos_ = 0;
  std::deque<AgentEvent> pieces_;
};

class LongThread final : public StepSource {
 public:
  explicit LongThread(std::uint64_t steps) : steps_(steps) {}
  std::optional<Step> next() override {
    if (pending_.empty()) {
      if (step_ < steps_) {
        ++step_;
        for (auto& e : fixtures::long_thread_step(step_, steps_)) pending_.push_back(std::move(e));
      } else if (!ended_) {
        ended_ = true;
        pending_.push_back(ev::text(std::string(fixtures::kLongThreadEnd)));
        pending_.push_back(ev::done(proto::DoneStatus::kCompleted));
      } else {
        return std::nullopt;
      }
    }
    AgentEvent e = std::move(pending_.front());
    pending_.pop_front();
    return Step{std::move(e), std::nullopt};
  }
  bool paced() const override { return false; }

 private:
  std::uint64_t steps_;
  std::uint64_t step_ = 0;
  bool ended_ = false;
  std::deque<AgentEvent> pending_;
};

class StreamedText final : public StepSource {
 public:
  explicit StreamedText(std::uint64_t seconds) : text_(fixtures::stream_text(seconds)) {}
  std::optional<Step> next() override {
    if (pos_ < text_.size()) {
      const std::size_t start = pos_;
      for (std::uint64_t n = 0; n < kStreamPieceChars && pos_ < text_.size(); ++n) (void)base::decode_utf8(text_, pos_);
      return Step{ev::text(text_.substr(start, pos_ - start)), kStreamPieceWait};
    }
    if (done_) return std::nullopt;
    done_ = true;
    return Step{ev::done(proto::DoneStatus::kCompleted), std::nullopt};
  }
  bool paced() const override { return true; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

class FixedList final : public StepSource {
 public:
  explicit FixedList(std::vector<AgentEvent> events) : events_(std::move(events)) {}
  std::optional<Step> next() override {
    if (pos_ >= events_.size()) return std::nullopt;
    return Step{std::move(events_[pos_++]), std::nullopt};
  }
  bool paced() const override { return false; }

 private:
  std::vector<AgentEvent> events_;
  std::size_t pos_ = 0;
};

boost::asio::awaitable<void> feed(rt::Sender<harness::EventItem> tx, std::unique_ptr<StepSource> source) {
  for (;;) {
    std::optional<Step> step = source->next();
    if (!step) break;
    if (step->wait) co_await rt::sleep_for(*step->wait);
    auto sent = co_await tx.send(harness::EventItem(std::move(step->event)));
    if (!sent) break;
  }
}

}  // namespace

Millis wait_ms(std::uint64_t ms) { return Millis(static_cast<Millis::rep>(std::min(ms, kMaxWaitMs))); }

DefaultTurnSwitches read_default_switches(const EnvLookup& env, std::uint64_t delay_ms) {
  DefaultTurnSwitches sw;
  sw.delay_ms = delay_ms;
  sw.repeat = switch_number(env, kRepeat).value_or(1);
  sw.error = switch_on(env, kError);
  sw.table = switch_on(env, kTable);
  sw.code = switch_on(env, kCode);
  sw.mend = switch_on(env, kMend);
  sw.thinking = switch_on(env, kThinking);
  sw.subagent = switch_on(env, kSubagent);
  sw.todo = switch_on(env, kTodo);
  sw.chars = switch_number(env, kChars);
  sw.subagent_delay_ms = switch_number(env, kSubagentDelayMs);
  return sw;
}

std::unique_ptr<StepSource> default_turn(std::span<const AgentEvent> script, const DefaultTurnSwitches& switches) {
  return std::make_unique<DefaultTurn>(script, switches);
}

std::unique_ptr<StepSource> long_thread(std::uint64_t steps) { return std::make_unique<LongThread>(steps); }

std::unique_ptr<StepSource> streamed_text(std::uint64_t seconds) { return std::make_unique<StreamedText>(seconds); }

std::unique_ptr<StepSource> error_turn(std::string message) {
  return std::make_unique<FixedList>(
      std::vector<AgentEvent>{ev::error(std::move(message)), ev::done(proto::DoneStatus::kErrored)});
}

std::vector<std::string> cut_scalars(std::string_view text, std::uint64_t size) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    for (std::uint64_t n = 0; n < size && pos < text.size(); ++n) (void)base::decode_utf8(text, pos);
    pieces.emplace_back(text.substr(start, pos - start));
  }
  return pieces;
}

harness::EventStream play(std::unique_ptr<StepSource> source) {
  auto [tx, rx] = rt::bounded<harness::EventItem>(source->paced() ? 1 : kUnpacedBuffer);
  rt::spawn(rt::Handle::current(), feed(std::move(tx), std::move(source)));
  return std::move(rx);
}

}  // namespace quarn::mock
