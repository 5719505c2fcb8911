// BackgroundWork: the shared record of an agent session's background work
// (shell commands, terminals, sub-agents that keep running after a reply).
// The adapter that drives the agent writes it; the engine reads and steers it.
//
//   auto work = std::make_shared<background::BackgroundWork>();
//   work->set({task});                          // adapter: current tasks
//   work->append_output(task.id, "50%\r100%\n");
//   auto out = work->output(task.id);           // engine: {"100%", false}
//   work->request_stop(task.id);                // engine
//   std::string id = co_await work->next_stop_request();   // adapter
//
// Every operation takes a shared reference and never waits, except
// `next_stop_request`; `output` may read a file (call it off the runtime's
// threads). Lock order: the task list's lock before the outputs lock or the
// state lock; the waiting list is replaced only after those are released.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/entities.h"
#include "rt/notify.h"
#include "rt/watch.h"

namespace quarn::harness::background {

// At most this many bytes of a task's output are kept or read back.
inline constexpr std::size_t kOutputLimit = 16384;

// Output collected in memory; `truncated` once text was dropped from the front.
struct CollectedText {
  std::string text;
  bool truncated = false;
  friend bool operator==(const CollectedText&, const CollectedText&) = default;
};
// Output the task writes into a file.
struct OutputFile {
  std::filesystem::path path;
  friend bool operator==(const OutputFile&, const OutputFile&) = default;
};
using OutputSource = std::variant<CollectedText, OutputFile>;

// What `mark` answers: ids of current tasks, and ids that name none.
struct MarkResult {
  std::vector<std::string> known;
  std::vector<std::string> unknown;
  friend bool operator==(const MarkResult&, const MarkResult&) = default;
};

class BackgroundWork {
 public:
  BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Replaces the task list; outputs and marks of tasks no longer listed are
  // dropped. An equal list wakes no reader.
  void set(std::vector<proto::BackgroundTask> tasks);
  // Replaces the background agents shown as waited on.
  void set_agents(std::vector<proto::WaitingOn> agents);
  // Whether this agent supports waiting on its background work.
  void set_wakes(bool on);
  // Marks (waiting) or unmarks the tasks; nothing while wakes are off.
  std::optional<MarkResult> mark(const std::vector<std::string>& ids, bool waiting);
  void clear_marks();
  // Queues a stop request for a current task; false for an unknown id.
  bool request_stop(std::string_view id);

  // Adds text to the task's collected output (kept to its last 16,384 bytes);
  // nothing when the task writes into a file.
  void append_output(const std::string& id, std::string_view text);
  void set_output(const std::string& id, OutputSource source);
  void clear_output(const std::string& id);
  // The cleaned output of a current task; nothing for an unknown id. Reads
  // the end of an output file (blocking).
  std::optional<proto::BackgroundTaskOutput> output(std::string_view id) const;

  // The current lists, and receivers that wait for their next change.
  std::vector<proto::BackgroundTask> tasks() const { return tasks_rx_.get(); }
  std::vector<proto::WaitingOn> waiting() const { return waiting_tx_.get(); }
  rt::WatchReceiver<std::vector<proto::BackgroundTask>> watch_tasks() const { return tasks_tx_.subscribe(); }
  rt::WatchReceiver<std::vector<proto::WaitingOn>> watch_waiting() const { return waiting_tx_.subscribe(); }

  // The oldest queued stop request, if any.
  std::optional<std::string> take_stop_request();
  // Waits for the next stop request (one queued earlier is returned at once).
  boost::asio::awaitable<std::string> next_stop_request();

  // Raised for every stop request (stores one permit when nobody waits).
  rt::Notify& stop_signal() { return stop_signal_; }
  // Raised by an adapter when its agent first reports its initialisation.
  rt::Notify& ready_signal() { return ready_signal_; }

 private:
  bool has_task_locked(const std::vector<proto::BackgroundTask>& tasks, std::string_view id) const;
  void publish_waiting();

  rt::WatchSender<std::vector<proto::BackgroundTask>> tasks_tx_;
  rt::WatchReceiver<std::vector<proto::BackgroundTask>> tasks_rx_;  // for reads under the list's lock
  rt::WatchSender<std::vector<proto::WaitingOn>> waiting_tx_;

  mutable std::mutex outputs_mu_;
  std::unordered_map<std::string, OutputSource> outputs_;

  std::mutex stops_mu_;
  std::deque<std::string> stop_requests_;
  rt::Notify stop_signal_;
  rt::Notify ready_signal_;

  std::mutex state_mu_;  // agents_, marks_, wakes_
  std::vector<proto::WaitingOn> agents_;
  std::set<std::string, std::less<>> marks_;
  bool wakes_ = false;
};

// Terminal output made readable: carriage-return rewrites keep the last
// state of a line, tabs become four spaces, escape sequences and other
// control characters are dropped, trailing white space is removed.
[[nodiscard]] std::string clean_output(std::string_view text);

}  // namespace quarn::harness::background
