// Start-up recovery over 1,000 chats whose 1 MiB journals stop in the middle
// of a turn (many finished turns before it). Target: one pass within 1 s.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "doc/session_doc.h"
#include "engine/sessions/engine.h"
#include "engine/sessions/stale_recovery.h"

namespace {

namespace fs = std::filesystem;
using namespace quarn;
using namespace quarn::engine::sessions;
using proto::AgentEvent;

constexpr int kChats = 1000;
constexpr std::int64_t kNow = 1'700'000'000'000;

class Handle final : public ChatDocHandle {
 public:
  explicit Handle(doc::SessionDoc d) : doc_(std::move(d)) {}
  const doc::SessionDoc& doc() const override { return doc_; }
  bool queue_paused() const override { return false; }
  bool holds_send(std::string_view) const override { return false; }
  bool delivering(std::string_view) const override { return false; }
  std::expected<bool, doc::DocError> write_provider_switch(const proto::HarnessId&, std::string_view,
                                                           const proto::HarnessId&, std::string_view,
                                                           std::int64_t) override {
    return false;
  }

 private:
  doc::SessionDoc doc_;
};

// Documents made once; the recovery writes of the document host cost nothing here.
class Docs final : public DocHost, public ResumeDocHost {
 public:
  std::expected<std::shared_ptr<ChatDocHandle>, DocHostError> open(std::string_view chat) override {
    return handles.at(std::string(chat));
  }
  std::shared_ptr<WorkspaceHost> workspace() const override { return nullptr; }
  std::optional<proto::RunRequest> request_from_chat_row(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::optional<proto::HarnessId> default_harness() override { return std::nullopt; }
  void kick_drains() override {}
  std::expected<std::size_t, std::string> mark_abandoned_streams(ChatDocHandle&, std::string_view) override {
    return 0;
  }
  std::expected<void, std::string> note_turn_failure(ChatDocHandle&, std::string_view, std::string_view) override {
    return {};
  }
  std::map<std::string, std::shared_ptr<ChatDocHandle>> handles;
};

struct Setup {
  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    {
      // One template journal of finished turns and a cut-off last turn.
      auto journal = *RunJournal::open(dir / "template");
      const AgentEvent started{AgentEvent::SessionStarted{proto::HarnessId::Kind::Codex, "m", {}, "/w", "s-1", "a"}};
      const AgentEvent delta{AgentEvent::TextDelta{std::string(1000, 'x')}};
      const AgentEvent done{AgentEvent::Done{}};
      std::size_t bytes = 0;
      while (bytes < (1u << 20)) {
        (void)journal->append("chat", started);
        for (int i = 0; i < 20; ++i) (void)journal->append("chat", delta);
        (void)journal->append("chat", done);
        bytes += 21 * 1030;
      }
      (void)journal->append("chat", started);
      for (int i = 0; i < 5; ++i) (void)journal->append("chat", delta);
      journal->flush_all();
    }
    fs::create_directories(dir / "journals");
    docs = std::make_shared<Docs>();
    for (int i = 0; i < kChats; ++i) {
      const std::string chat = "chat-" + std::to_string(10000 + i);
      fs::copy_file(dir / "template" / "chat.jsonl", dir / "journals" / (chat + ".jsonl"));
      auto d = doc::SessionDoc::init(chat).value();
      doc::SessionMessageEntry user;
      user.id = "u1";
      user.role = doc::MessageRole::User;
      user.parts.push_back(doc::MessagePart{"u1-p", doc::TextPart{"go on"}});
      user.created_at = kNow - 2 * kRecencyWindowMs;
      user.status = doc::MessageStatus::Complete;
      (void)d.push_message(user);
      docs->handles[chat] = std::make_shared<Handle>(std::move(d));
      chats.push_back(chat);
    }
    size = fs::file_size(dir / "template" / "chat.jsonl");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Cuts every journal back to its turn in the middle.
  void reset() const {
    for (const auto& chat : chats) fs::resize_file(dir / "journals" / (chat + ".jsonl"), size);
  }
  fs::path dir;
  std::shared_ptr<Docs> docs;
  std::vector<std::string> chats;
  std::uintmax_t size = 0;
};

void BM_RecoverStale1000ChatsOf1MiB(benchmark::State& state) {
  static Setup setup;
  base::FakeClock clock(kNow);
  for (auto _ : state) {
    state.PauseTiming();
    setup.reset();
    auto journal = *RunJournal::open(setup.dir / "journals");
    auto engine = SessionsEngine::create("dev", journal, nullptr, {.clock = &clock});
    engine.set_doc_host(setup.docs);
    state.ResumeTiming();
    auto recovered = recover_stale(engine, {setup.docs, nullptr, {}});
    if (!recovered || *recovered != kChats) state.SkipWithError("not every chat was recovered");
    benchmark::DoNotOptimize(recovered);
  }
}
BENCHMARK(BM_RecoverStale1000ChatsOf1MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
