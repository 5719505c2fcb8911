// The shared state behind DocHost (for the host's own translation units).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/dochost/doc_host.h"
#include "proto/workspace_records.h"
#include "rt/watch.h"
#include "rt/cancel.h"
#include "rt/notify.h"
#include "rt/task_tracker.h"

namespace quarn::engine::dochost {

struct DocHostInner {
  DocHostInner(std::shared_ptr<store::DocsStore> s, DocHostConfig c) : config(std::move(c)), store(std::move(s)) {}
  ~DocHostInner() {
    sync_wake->notify_one();
    remote_wake->notify_one();
  }

  const DocHostConfig config;
  const std::shared_ptr<store::DocsStore> store;

  mutable std::mutex workspace_mu;
  std::shared_ptr<WorkspaceHost> workspace;
  mutable std::mutex sessions_mu;
  std::shared_ptr<SessionsEngine> sessions;
  mutable std::mutex drains_mu;
  std::shared_ptr<ChatDrains> drains;

  rt::CancellationToken shutdown;
  rt::TaskTracker tracker;
  const std::shared_ptr<rt::Notify> sync_wake = std::make_shared<rt::Notify>();
  const std::shared_ptr<rt::Notify> remote_wake = std::make_shared<rt::Notify>();

  mutable std::mutex open_mu;
  std::unordered_map<std::string, std::shared_ptr<ChatDocHandle>> open_docs;
  std::mutex load_lock;

  std::atomic<std::uint64_t> document_loads{0};
  std::atomic<std::uint64_t> focus_counter{0};
  std::atomic<bool> edge_disconnected{false};

  // Published for the app; the message queue fills them.
  rt::WatchSender<std::vector<proto::HeldSendStatus>> held_sends =
      rt::watch(std::vector<proto::HeldSendStatus>{}).first;
  rt::WatchSender<std::vector<proto::TransferProgress>> transfers =
      rt::watch(std::vector<proto::TransferProgress>{}).first;
};

}  // namespace quarn::engine::dochost
