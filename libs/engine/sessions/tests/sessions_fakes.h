// Doubles of the sessions engine's neighbours: a document host handing out
// handles over real session documents, a workspace host of plain maps, a
// harness registry, plugin services and a harness with a program file.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "base/time.h"
#include "doc/session_doc.h"
#include "engine/core/monotonic_clock.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/neighbours.h"
#include "engine/sessions/run_journal.h"
#include "harness/harness.h"

namespace quarn::engine::sessions::testing {

using proto::HarnessId;

class FakeHandle final : public ChatDocHandle {
 public:
  explicit FakeHandle(std::string_view chat) : doc_(doc::SessionDoc::init(chat).value()) {}
  const doc::SessionDoc& doc() const override { return doc_; }
  bool queue_paused() const override { return paused.load(std::memory_order_acquire); }
  bool holds_send(std::string_view id) const override {
    std::lock_guard lock(mu);
    return held.contains(std::string(id));
  }
  bool delivering(std::string_view id) const override {
    std::lock_guard lock(mu);
    return in_delivery.contains(std::string(id));
  }
  std::expected<bool, doc::DocError> write_provider_switch(const HarnessId& from, std::string_view from_name,
                                                           const HarnessId& to, std::string_view to_name,
                                                           std::int64_t at_ms) override {
    doc::SessionMessageEntry marker;
    marker.id = "switch-" + std::to_string(at_ms) + "-" + to.slug_string();
    marker.role = doc::MessageRole::System;
    marker.parts.push_back(doc::MessagePart{
        marker.id + "-p", doc::SwitchPart{std::string(from_name), std::string(to_name), from.slug_string(),
                                          to.slug_string()}});
    marker.created_at = at_ms;
    marker.status = doc::MessageStatus::Complete;
    const bool has_entries = !doc_.read_entries_shared().empty();
    auto written = has_entries ? doc_.insert_message_before_last(1, marker) : doc_.push_message(marker);
    if (!written) return std::unexpected(written.error());
    if (auto flagged = doc_.mark_provider_switched(); !flagged) return std::unexpected(flagged.error());
    return true;
  }

  std::atomic<bool> paused{false};
  mutable std::mutex mu;
  std::set<std::string> held;
  std::set<std::string> in_delivery;

 private:
  doc::SessionDoc doc_;
};

class FakeWorkspace final : public WorkspaceHost {
 public:
  bool parent_unknown(std::string_view chat) override {
    std::lock_guard lock(mu);
    return unknown_parents.contains(std::string(chat));
  }
  std::expected<std::optional<proto::Chat>, std::string> chat(std::string_view id) override {
    std::lock_guard lock(mu);
    if (failing_reads) return std::unexpected(std::string("registry unreadable"));
    auto it = chats.find(std::string(id));
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }
  bool chat_deleted(std::string_view id) override {
    std::lock_guard lock(mu);
    return deleted.contains(std::string(id));
  }
  std::expected<void, std::string> wake_chat(std::string_view id, base::UtcTime at) override {
    std::lock_guard lock(mu);
    wakes.emplace_back(std::string(id), at);
    if (failing_wakes) return std::unexpected(std::string("registry locked"));
    return {};
  }
  void note_message(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mu);
    notes.emplace_back(std::string(id), std::string(text));
  }
  std::optional<ChatHarnessSession> chat_harness_session(std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = harness_rows.find(std::string(id));
    if (it == harness_rows.end()) return std::nullopt;
    return it->second;
  }
  void set_chat_harness_session(std::string_view id, std::string_view session, std::string_view cwd,
                                const HarnessId& harness) override {
    std::lock_guard lock(mu);
    harness_rows[std::string(id)] = ChatHarnessSession{harness, std::string(session), std::string(cwd)};
  }
  void record_session(const proto::Session& session) override {
    std::lock_guard lock(mu);
    recorded.push_back(session);
  }

  std::mutex mu;
  std::map<std::string, proto::Chat> chats;
  std::set<std::string> deleted;
  std::set<std::string> unknown_parents;
  std::map<std::string, ChatHarnessSession> harness_rows;
  std::vector<std::pair<std::string, base::UtcTime>> wakes;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<proto::Session> recorded;
  bool failing_reads = false;
  bool failing_wakes = false;
};

class FakeDocHost final : public DocHost {
 public:
  std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> open(std::string_view chat) override {
    return handle(chat);
  }
  std::shared_ptr<WorkspaceHost> workspace() const override { return ws; }

  std::shared_ptr<FakeHandle> handle(std::string_view chat) {
    std::lock_guard lock(mu);
    auto& h = handles[std::string(chat)];
    if (!h) h = std::make_shared<FakeHandle>(chat);
    return h;
  }

  std::shared_ptr<FakeWorkspace> ws = std::make_shared<FakeWorkspace>();
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeHandle>> handles;
};

class FakeRegistry final : public HarnessRegistry {
 public:
  std::vector<HarnessDescriptor> descriptors() const override { return list; }
  bool update_pending(const HarnessId& h) const override { return updating.contains(h.slug_string()); }
  bool native_subagents(const HarnessId& h) const override { return native.contains(h.slug_string()); }

  std::vector<HarnessDescriptor> list;
  std::set<std::string> updating;
  std::set<std::string> native;
};

class FakePlugins final : public Plugins {
 public:
  void observe_problem(std::string_view chat, std::string_view problem) override {
    std::lock_guard lock(mu);
    calls.push_back("problem " + std::string(chat) + ": " + std::string(problem));
  }
  void observe_reply(std::string_view chat, std::string_view reply) override {
    std::lock_guard lock(mu);
    calls.push_back("reply " + std::string(chat) + ": " + std::string(reply));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class FakeHarness final : public harness::Harness {
 public:
  explicit FakeHarness(HarnessId id = HarnessId::Kind::ClaudeCode) : id_(id) {}
  HarnessId id() const override { return id_; }
  std::string display_name() const override { return "Fake"; }
  bool supports_steering() const override { return steering; }
  bool steer_stops_tool() const override { return stops_tool; }
  std::optional<std::filesystem::path> executable_path() const override { return program; }
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override {
    return a.model == b.model;
  }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override {
    return reconfigures;
  }
  std::span<const proto::AccessMode> access_modes() const override { return {}; }
  Async<std::vector<proto::Model>> models() const override { co_return std::vector<proto::Model>{}; }
  Async<harness::EventStream> run(proto::RunRequest, harness::RunContext) const override {
    co_return std::unexpected(harness::HarnessError::other("not runnable"));
  }

  HarnessId id_;
  bool steering = true;
  bool stops_tool = true;
  bool reconfigures = false;
  std::optional<std::filesystem::path> program;
};

// A sessions engine over a real journal in a temporary folder, with the
// clocks held still and every neighbour a double.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture()
      : journal(RunJournal::open(dir.path() / "journals").value()),
        registry(std::make_shared<FakeRegistry>()),
        engine(SessionsEngine::create("dev-a", journal, registry, {.clock = &clock, .monotonic = &mono})) {}

  // Wires the document host (with its workspace host) and the plugins.
  void wire() {
    engine.set_doc_host(host);
    engine.set_plugins(plugins);
  }

  // A run record of `chat` in the table, and its receiving ends.
  RunEnds add_run(std::string_view chat, std::string run_id = "run-1",
                  std::shared_ptr<FakeHarness> harness = std::make_shared<FakeHarness>()) {
    RuntimeConfig config{harness->id(), proto::RunRequest{}, harness};
    auto [handle, ends] = make_run_handle(std::move(config), std::move(run_id), false);
    engine.inner().runs.with([&](ChatMap<RunHandle>& m) { m.insert_or_assign(std::string(chat), std::move(handle)); });
    return std::move(ends);
  }
  template <typename F>
  void with_run(std::string_view chat, F&& f) {
    engine.inner().runs.with([&](ChatMap<RunHandle>& m) { f(m.find(chat)->second); });
  }

  quarn::testing::TempDir dir;
  base::FakeClock clock{1'700'000'000'000};
  core::ManualMonotonicClock mono;
  std::shared_ptr<RunJournal> journal;
  std::shared_ptr<FakeRegistry> registry;
  SessionsEngine engine;
  std::shared_ptr<FakeDocHost> host = std::make_shared<FakeDocHost>();
  std::shared_ptr<FakePlugins> plugins = std::make_shared<FakePlugins>();
};

}  // namespace quarn::engine::sessions::testing
