// The shared state behind HostDrain and the helpers its source files share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/dochost/drain.h"
#include "engine/sessions/engine.h"

namespace spdlog {
class logger;
}

namespace quarn::engine::dochost {

struct HostDrainState {
  HostDrainState(DocHost h, std::shared_ptr<store::DocsStore> st, std::optional<sessions::SessionsEngine> se,
                 DrainPorts p)
      : host(std::move(h)), store(std::move(st)), sessions(std::move(se)), ports(std::move(p)) {}

  DocHost host;
  std::shared_ptr<store::DocsStore> store;
  std::optional<sessions::SessionsEngine> sessions;
  DrainPorts ports;

  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<ChatLocks>, std::less<>> locks;  // guarded by locks_mu

  std::mutex in_flight_mu;
  std::set<std::string, std::less<>> in_flight;  // guarded by in_flight_mu

  std::atomic<std::uint64_t> activity{0};
};

namespace drain_internal {

// Log targets.
inline constexpr std::string_view kTarget = "quarn_engine::doc_host";
inline constexpr std::string_view kSessionsTarget = "quarn_engine::sessions";
inline constexpr std::string_view kFirstWord = "first_word";

// Holds one count of the drain activity counter while it lives.
class ActivityCount {
 public:
  explicit ActivityCount(std::atomic<std::uint64_t>& c) : c_(&c) { c_->fetch_add(1); }
  ActivityCount(const ActivityCount&) = delete;
  ActivityCount& operator=(const ActivityCount&) = delete;
  ~ActivityCount() { c_->fetch_sub(1); }

 private:
  std::atomic<std::uint64_t>* c_;
};

// Removes an id from the in-flight set when it goes out of scope.
class InFlightEntry {
 public:
  InFlightEntry(const HostDrain& d, std::string id) : d_(d), id_(std::move(id)) {}
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;
  ~InFlightEntry() { d_.end_in_flight(id_); }

 private:
  const HostDrain& d_;
  std::string id_;
};

// The drain's logger (target quarn_engine::doc_host).
const std::shared_ptr<spdlog::logger>& drain_log();
// A failed ledger read counts as not processed.
bool processed(const HostDrain& d, std::string_view command_id);
// The outcome kept on the command's ledger row by the relay path; none when
// there is none or it cannot be read (logged).
std::optional<CommandOutcome> kept_outcome(const HostDrain& d, std::string_view command_id);
// The queued row with that id.
std::optional<doc::QueuedMessage> find_row(const ChatDocHandle& chat, std::string_view id);

// A chat hosted here, opened, with its queue lock held.
struct LockedChat {
  std::shared_ptr<ChatDocHandle> chat;
  rt::MutexGuard guard;
};
// The host check, the open and the queue lock of an action on the queue.
boost::asio::awaitable<std::expected<LockedChat, core::EngineError>> open_locked(HostDrain d, std::string chat_id);
// The same, then the wall-clock time and the row (none when not queued).
struct LockedRow {
  LockedChat locked;
  std::int64_t now = 0;
  std::optional<doc::QueuedMessage> row;
};
boost::asio::awaitable<std::expected<LockedRow, core::EngineError>> open_row(HostDrain d, std::string chat_id,
                                                                            std::string row_id);

// Waits `d` on the current runtime's clock.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
// The runtime clock's now.
std::chrono::steady_clock::time_point mono_now();

// "device {deviceId} does not host chat {chatId}" unless hosted here.
EngineResult host_check(const HostDrain& d, std::string_view chat);
// Writes a user entry through the port (or a plain user entry).
std::expected<void, doc::DocError> write_user_message(const HostDrain& d, ChatDocHandle& chat, std::string_view id,
                                                      std::string_view text, std::int64_t at_ms);
// Both queue flags: paused, and the pending-drain flag.
void set_queue_flags(ChatDocHandle& chat, bool paused, bool pending_drain);
// A missing optional port behaves as its comment in drain.h says.
std::vector<std::string> missing_row_attachments(const HostDrain& d, std::string_view chat,
                                                 const doc::QueuedMessage& row);

}  // namespace drain_internal
}  // namespace quarn::engine::dochost
