#include "engine/rpc/chat_streams.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/json/codec.h"
#include "base/utf8.h"
#include "engine/rpc/records/scm_records.h"
#include "engine/rpc/records/status_records.h"
#include "engine/rpc/streams.h"
#include "rt/task.h"

namespace quarn::engine::rpc {

namespace internal {

boost::asio::awaitable<json::Value> waiting_messages_item(std::shared_ptr<WaitingMessagesSource> source,
                                                          std::string chat_id) {
  // The job owns what it reads: when the stream goes while it runs, it runs
  // to its end and its result is dropped. A failure gives an empty list.
  // Built apart from the co_await: g++ 12 may destroy temporaries of that
  // expression twice.
  auto job = [source = std::move(source), chat_id = std::move(chat_id)] {
    try {
      auto r = source->waiting_messages(chat_id);
      return r ? std::move(*r) : std::vector<proto::WaitingMessage>{};
    } catch (const std::exception&) {
      return std::vector<proto::WaitingMessage>{};
    }
  };
  auto pending = rt::spawn_blocking(std::move(job));
  auto list = co_await std::move(pending);
  co_return json::Value(json::Object{{"items", json::to_value(list)}});
}

}  // namespace internal

// ----- git status -----------------------------------------------------------

qrpc::RpcReply git_status_stream(std::string checkout_key,
                                 const rt::WatchReceiver<std::vector<proto::CheckoutGitStatus>>& statuses,
                                 std::vector<std::shared_ptr<void>> guards) {
  struct Sent {
    bool started = false;
    std::optional<proto::CheckoutGitStatus> last;
  };
  auto sent = std::make_shared<Sent>();
  return subscribe_stream<std::vector<proto::CheckoutGitStatus>>(
      statuses,
      [key = std::move(checkout_key), sent](const std::vector<proto::CheckoutGitStatus>& list) -> StreamStep {
        std::optional<proto::CheckoutGitStatus> now;
        for (const auto& s : list) {
          if (s.checkout_id == key) {
            now = s;
            break;
          }
        }
        if (sent->started && now == sent->last) return SkipValue{};
        sent->started = true;
        sent->last = now;
        return json::to_value(GitStatusItem{std::move(now)});
      },
      std::move(guards));
}

// ----- previews -------------------------------------------------------------

namespace {

struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts split_path(std::string_view p) {
  PathParts out;
  out.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = p.find('/', i);
    const std::size_t end = j == std::string_view::npos ? p.size() : j;
    if (end > i) out.parts.push_back(p.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The last component of a folder, as text.
std::optional<std::string> last_component(const std::string& folder) {
  PathParts p = split_path(folder);
  if (p.parts.empty()) return std::nullopt;
  return base::from_utf8_lossy(p.parts.back());
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return a == b || split_path(a) == split_path(b); }

bool keep_preview_service(std::string_view device_id, std::string_view chat_id,
                          const std::optional<std::string>& folder, const proto::PreviewService& s) {
  if (s.device_id != device_id || !s.quarn_owned) return false;
  if (s.chat_id && *s.chat_id == chat_id) return true;
  return folder && same_path(s.project_cwd, *folder);
}

namespace {

class PreviewsStream final : public qrpc::ValueStream {
 public:
  PreviewsStream(std::string chat_id, std::string device_id, rt::WatchReceiver<PreviewCatalogSnapshot> catalog,
                 rt::WatchReceiver<std::vector<proto::Chat>> chats, std::shared_ptr<const ChatLookup> lookup)
      : chat_id_(std::move(chat_id)), device_id_(std::move(device_id)), catalog_(std::move(catalog)),
        chats_(std::move(chats)), lookup_(std::move(lookup)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (ended_) co_return std::nullopt;
    if (!compute_now_) {
      const bool changed = co_await either_changed(catalog_, chats_);
      if (!changed) {
        ended_ = true;
        co_return std::nullopt;
      }
    }
    compute_now_ = false;
    PreviewCatalogSnapshot snapshot = catalog_.get_and_update();
    chats_.get_and_update();
    co_return json::to_value(previews(std::move(snapshot)));
  }

 private:
  PreviewSnapshot previews(PreviewCatalogSnapshot snapshot) const {
    // A chat unknown here has no device and no folder: it counts as remote.
    std::optional<proto::Chat> chat = lookup_ ? lookup_->chat(chat_id_) : std::nullopt;
    const std::string chat_device = chat ? chat->device_id : std::string();
    const bool remote = chat_device != device_id_;
    std::optional<std::string> folder = chat ? chat->cwd : std::nullopt;
    if (folder && !remote) {
      std::error_code ec;
      auto resolved = std::filesystem::canonical(*folder, ec);
      if (!ec) folder = resolved.string();
    }
    PreviewSnapshot out;
    out.proxy_port = snapshot.proxy_port;
    out.error = std::move(snapshot.error);
    out.project_name = folder ? last_component(*folder) : std::nullopt;
    out.remote = remote;
    for (auto& s : snapshot.services) {
      if (keep_preview_service(chat_device, chat_id_, folder, s)) out.services.push_back(std::move(s));
    }
    return out;
  }

  std::string chat_id_;
  std::string device_id_;
  rt::WatchReceiver<PreviewCatalogSnapshot> catalog_;
  rt::WatchReceiver<std::vector<proto::Chat>> chats_;
  std::shared_ptr<const ChatLookup> lookup_;
  bool compute_now_ = true;
  bool ended_ = false;
};

// ----- terminal and file events ---------------------------------------------

class TerminalStream final : public qrpc::ValueStream {
 public:
  explicit TerminalStream(rt::Receiver<proto::TerminalEvent> events) : events_(std::move(events)) {}
  ~TerminalStream() override {
    if (events_) events_.close();
  }

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<proto::TerminalEvent> event = co_await events_.recv();
    if (!event) {
      ended_ = true;
      events_.close();
      co_return std::nullopt;
    }
    co_return json::to_value(*event);
  }

 private:
  rt::Receiver<proto::TerminalEvent> events_;
  bool ended_ = false;
};

class WorkspaceFilesStream final : public qrpc::ValueStream {
 public:
  explicit WorkspaceFilesStream(WorkspaceFileSubscription sub) : sub_(std::move(sub)) {}

  boost::asio::awaitable<std::optional<json::Value>> next() override {
    if (ended_ || sub_.token.is_cancelled()) co_return end();
    if (sub_.pending) {
      json::Value item = json::to_value(*sub_.pending);
      sub_.pending.reset();
      co_return item;
    }
    std::expected<proto::WorkspaceFileChanges, rt::BroadcastError> got;
    {
      auto stop = sub_.token.source();
      auto event = sub_.events.recv_source(rt::OnClosed::counts);
      const std::size_t which = co_await rt::select_random(stop, event);
      if (which != 1) co_return end();
      got = event.take();
    }
    if (got) co_return json::to_value(*got);
    if (got.error().kind == rt::BroadcastError::Kind::closed) co_return end();
    // Fell behind: start again from a fresh baseline instead of the lost batches.
    FileSubscriptionStart again = sub_.watch->subscribe_with_baseline();
    sub_.events = std::move(again.events);
    co_return json::to_value(again.baseline);
  }

 private:
  std::optional<json::Value> end() {
    ended_ = true;
    return std::nullopt;
  }
  WorkspaceFileSubscription sub_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<qrpc::ValueStream> previews_stream(std::string chat_id, std::string device_id,
                                                   rt::WatchReceiver<PreviewCatalogSnapshot> catalog,
                                                   rt::WatchReceiver<std::vector<proto::Chat>> chats,
                                                   std::shared_ptr<const ChatLookup> lookup) {
  return std::make_unique<PreviewsStream>(std::move(chat_id), std::move(device_id), std::move(catalog),
                                          std::move(chats), std::move(lookup));
}

std::unique_ptr<qrpc::ValueStream> terminal_stream(rt::Receiver<proto::TerminalEvent> events) {
  return std::make_unique<TerminalStream>(std::move(events));
}

WorkspaceFileSubscription WorkspaceFileSubscription::start(std::shared_ptr<CheckoutFileWatch> watch,
                                                           rt::CancellationToken token) {
  FileSubscriptionStart s = watch->subscribe_with_baseline();
  return WorkspaceFileSubscription{std::move(watch), std::move(s.events), std::move(token), std::move(s.baseline)};
}

std::unique_ptr<qrpc::ValueStream> workspace_files_stream(WorkspaceFileSubscription subscription) {
  return std::make_unique<WorkspaceFilesStream>(std::move(subscription));
}

}  // namespace quarn::engine::rpc
