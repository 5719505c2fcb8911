// The uploads methods over an in-process client, on the real services: the
// store on the temporary data directory, the queue and its drain, the mock
// agent.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "arms_fixture.h"
#include "base/base64.h"
#include "base/testing/eventually.h"
#include "base/testing/captured_log.h"
#include "base/time.h"
#include "engine/assembly/queue_wiring.h"
#include "engine/rpc/mutate_arms.h"
#include "engine/rpc/upload_arms.h"
#include "engine/sessions/engine.h"

namespace quarn::engine::rpc::testing {
namespace {

using ::quarn::testing::eventually;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A 1x1 PNG.
const std::string kPng = base::base64_decode(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                             .value();

class UploadArmsTest : public ArmsTest {
 protected:
  std::vector<Installer> installers() const override {
    return {install_mutate_arms, [this](EngineRpc& e, const Services&) {
              assembly::install_queue_rpc(e, *services);
              const dochost::DocHost docs = *services->docs;
              install_upload_arms(e, UploadArmDeps{.store = services->uploads,
                                                   .kick_drains =
                                                       [this, docs] {
                                                         kicks.fetch_add(1);
                                                         docs.kick_drains();
                                                       },
                                                   .sessions = services->sessions});
            }};
  }
  fs::path root() const { return services->uploads->root(); }
  // Sends `text` in chunks of `size` characters without indexes, then commits.
  std::expected<std::string, std::string> upload(std::string_view id, std::string_view name, std::string_view bytes,
                                                 std::size_t size) {
    const std::string text = base::base64_encode(bytes);
    for (std::size_t at = 0; at < text.size(); at += size) {
      json::Object chunk{{"uploadId", json::Value(id)}, {"data", json::Value(text.substr(at, size))}};
      auto sent = call("UploadChunk", json::write(json::Value(std::move(chunk))));
      if (!sent) return sent;
      EXPECT_EQ(*sent, R"({"ok":true})");
    }
    json::Object commit{{"uploadId", json::Value(id)}, {"fileName", json::Value(name)}};
    return call("UploadCommit", json::write(json::Value(std::move(commit))));
  }
  std::expected<json::Value, std::string> read(std::string_view path, std::uint64_t offset) {
    json::Object p{{"path", json::Value(path)}, {"offset", json::Value(offset)}};
    auto r = call("ReadAttachmentChunk", json::write(json::Value(std::move(p))));
    if (!r) return std::unexpected(r.error());
    return *json::parse_value(*r);
  }

  mutable std::atomic<int> kicks{0};
};

TEST_F(UploadArmsTest, ChunksCommitIntoOneFileReadBackInWindows) {
  std::string bytes(45'001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  auto committed = upload("u1-long", "../../notes of mine.bin", bytes, 20'000);
  ASSERT_TRUE(committed) << committed.error();
  const std::string stored = (root() / "u1-long-notes_of_mine.bin").string();
  EXPECT_EQ(*committed, R"({"path":")" + stored + R"("})") << "the name loses its folders and odd characters";
  EXPECT_EQ(kicks.load(), 1) << "a commit wakes the drains";
  EXPECT_FALSE(fs::exists(root() / "tmp" / "u1-long")) << "the staging folder is gone";

  // Read back through the pending reference, window by window.
  auto first = read("pending://u1-long/../../notes of mine.bin", 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(json::write(*first),
              StartsWith(R"({"name":"u1-long-notes_of_mine.bin","mimeType":"application/octet-stream","data":")"))
      << "the record's fields in their order";
  EXPECT_EQ(first->at("nextOffset").to_number<std::uint64_t>(), 45'000u);
  EXPECT_FALSE(first->at("done").as_bool());
  auto second = read(stored, first->at("nextOffset").to_number<std::uint64_t>());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("nextOffset").to_number<std::uint64_t>(), 45'001u);
  EXPECT_TRUE(second->at("done").as_bool());
  const std::string joined = base::base64_decode(std::string(first->at("data").as_string())).value() +
                             base::base64_decode(std::string(second->at("data").as_string())).value();
  EXPECT_EQ(joined, bytes);
}

TEST_F(UploadArmsTest, HostileIdsPathsAndLimitsAreRefusedAndLoseNothing) {
  ASSERT_TRUE(upload("keep", "a.txt", "kept", 4));
  const fs::path outside = dir.path() / "secret.txt";
  std::ofstream(outside) << "secret";
  const struct {
    std::string method;
    std::string params;
    std::string error;
  } cases[] = {
      {"UploadChunk", R"({"uploadId":"../keep","data":"QUJD"})", "Invalid upload id"},
      {"UploadChunk", R"({"uploadId":"","data":"QUJD"})", "Invalid upload id"},
      {"UploadChunk", R"({"uploadId":"u2","data":"QUJD","seq":1000001})", "Invalid chunk index"},
      {"UploadChunk", R"({"data":"QUJD"})", "bad params: missing field `uploadId`"},
      {"UploadCommit", R"({"uploadId":"never","fileName":"x"})", "Unknown or expired upload"},
      {"UploadCommit", R"({"uploadId":"a/b","fileName":"x"})", "Invalid upload id"},
      {"ReadAttachmentChunk", R"({"path":")" + (root() / ".." / "secret.txt").string() + R"("})",
       "Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":")" + outside.string() + R"("})", "Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":"keep-a.txt"})", "Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":"pending://never/x.png"})", "Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":")" + root().string() + R"("})", "Attachment is outside the upload cache"},
      {"ReadChatImageChunk", R"({"chatId":"nobody","path":"/x.png"})", "bad params: chat not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.method, c.params), c.error) << c.method << " " << c.params;

  // A staging upload past 32 MiB is dropped whole; the earlier chunk goes with it.
  ASSERT_TRUE(call("UploadChunk", R"({"uploadId":"big","data":"QUJD","seq":0})"));
  const std::string over(44'739'244, 'A');
  EXPECT_EQ(error_of("UploadChunk", R"({"uploadId":"big","seq":1,"data":")" + over + R"("})"), "Upload too large");
  EXPECT_EQ(error_of("UploadCommit", R"({"uploadId":"big","fileName":"x"})"), "Unknown or expired upload");

  auto kept = read((root() / "keep-a.txt").string(), 0);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->at("data"), "a2VwdA==") << "what was stored before stays";
  EXPECT_EQ(kicks.load(), 1) << "only the one good commit woke the drains";
}

TEST_F(UploadArmsTest, AnUnfinishedUploadExpiresByTheStoresClock) {
  // A second store on the same folder whose clock runs ahead of the files' times.
  base::FakeClock clock(base::system_clock().now_ms());
  auto ahead = std::make_shared<EngineRpc>(EngineRpc::Parts{.device_id = std::string(kThisDevice)});
  install_upload_arms(*ahead, UploadArmDeps{.store = uploads::Uploads::from_root_with_fallback(
                                                root(), std::nullopt, uploads::UploadsOptions{.clock = &clock, .after_generated_copy = {}})});
  service = ahead;
  ASSERT_TRUE(call("UploadChunk", R"({"uploadId":"slow","data":"QUJD"})"));
  clock.advance_ms(599'000);
  ASSERT_TRUE(call("UploadChunk", R"({"uploadId":"other","data":"QUJD"})"));
  EXPECT_TRUE(fs::exists(root() / "tmp" / "slow")) << "599 s after its last chunk it stays";
  clock.advance_ms(3'000);
  ASSERT_TRUE(call("UploadChunk", R"({"uploadId":"third","data":"QUJD"})"));
  EXPECT_FALSE(fs::exists(root() / "tmp" / "slow"));
  EXPECT_EQ(error_of("UploadCommit", R"({"uploadId":"slow","fileName":"x"})"), "Unknown or expired upload");
  EXPECT_EQ(call("UploadCommit", R"({"uploadId":"third","fileName":"x"})").value_or(""),
            R"({"path":")" + (root() / "third-x").string() + R"("})");
}

TEST_F(UploadArmsTest, PublishImageShowsTheStoredImageInTheRunningTurn) {
  const std::string data = base::base64_encode(kPng);
  const std::string params = R"({"chatId":"c1","name":"dot.png","data":")" + data + R"("})";
  const std::string no_turn = "This chat has no running turn on this device; show_image only works from inside a turn.";
  EXPECT_EQ(error_of("PublishImage", params), no_turn);

  auto [handle, ends] = sessions::make_run_handle(
      sessions::RuntimeConfig{proto::HarnessId::Kind::Mock, proto::RunRequest{}, nullptr}, "r1", false);
  services->sessions->inner().runs.with([&](auto& m) { m.emplace("c1", std::move(handle)); });
  EXPECT_EQ(error_of("PublishImage", R"({"chatId":"c1","name":"x","data":")" + std::string(13'981'017, 'A') + R"("})"),
            "bad params: an image is at most 10 MB");
  EXPECT_THAT(error_of("PublishImage", R"({"chatId":"c1","name":"x","data":"***"})"),
              StartsWith("bad params: image data is not base64: "));
  EXPECT_EQ(error_of("PublishImage", R"({"chatId":"c1","name":"x","data":"QUJD"})"),
            "not a PNG, JPEG, WebP, or GIF image");

  auto published = call("PublishImage", params);
  ASSERT_TRUE(published) << published.error();
  const json::Value reply = *json::parse_value(*published);
  const std::string id(reply.at("id").as_string());
  EXPECT_THAT(id, StartsWith("img:"));
  EXPECT_EQ(json::write(reply), R"({"id":")" + id + R"(","name":"dot.png","mimeType":"image/png","bytes":)" +
                                    std::to_string(kPng.size()) + "}");
  auto shown = ends.events_rx.try_recv();
  ASSERT_TRUE(shown.has_value());
  const auto* image = std::get_if<proto::AgentEvent::GeneratedImage>(&shown->event);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->id, id);
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_EQ(fs::path(image->path).parent_path(), root());
  EXPECT_TRUE(fs::exists(image->path));

  // The turn's stream is gone: the stored image is removed again.
  ends.events_rx.close();
  const auto before = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
  EXPECT_EQ(error_of("PublishImage", params), no_turn);
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), before);
  services->sessions->inner().runs.with([&](auto& m) { m.erase("c1"); });
}

// The whole road: a message names an upload that has not landed; it waits,
// and once the upload is committed the run's request carries the local file.
TEST_F(UploadArmsTest, AQueuedMessageWaitsForItsUploadAndTheRunCarriesTheFile) {
  ::quarn::testing::CapturedLog log("quarn_engine::doc_host");
  ASSERT_TRUE(call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":"dev-a",
                                 "config":{"harness":"mock","sandbox":"workspace-write"}})"));
  auto queued = call("QueueMessage", R"({"chatId":"c1","text":"what is this?","attachments":["pending://up9/shot.png"]})");
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_TRUE(eventually([&] { return !log.with("queued row held: attachment bytes in transit").empty(); }));
  EXPECT_FALSE(services->sessions->last_request("c1").has_value()) << "no run before the file is here";

  auto committed = upload("up9", "shot.png", kPng, 1000);
  ASSERT_TRUE(committed) << committed.error();
  const std::string stored = (root() / "up9-shot.png").string();
  ASSERT_TRUE(eventually([&] { return services->sessions->last_request("c1").has_value(); }));
  const proto::RunRequest request = *services->sessions->last_request("c1");
  EXPECT_EQ(request.attachments, std::vector<std::string>{stored});
  EXPECT_THAT(request.prompt, HasSubstr("- " + stored));
  EXPECT_THAT(request.prompt, Not(HasSubstr("pending://")));
}

}  // namespace
}  // namespace quarn::engine::rpc::testing
