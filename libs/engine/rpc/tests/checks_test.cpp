// Folder and asset checks, time limits, watch streams and the small readers.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "doc/session_doc.h"
#include "engine/rpc/folders.h"
#include "engine/rpc/helpers.h"
#include "engine/rpc/streams.h"
#include "rpc_surface_util.h"
#include "store/docs_store.h"

namespace quarn::engine::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::js;

class ChatFolderTest : public testing::RpcSurfaceTest {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    data = home / ".mirravel-light";
    fs::create_directories(data / "scratch" / "2025-03-01-abcd1234");
    fs::create_directories(home / "code" / "app");
    fs::create_symlink(home, tmp.path() / "home-link");
    old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    e = std::make_shared<EngineRpc>(EngineRpc::Parts{.device_id = "d1", .registry = registry, .data_dir = data,
                                                     .uploads_root = data / "uploads"});
  }
  void TearDown() override {
    if (old_home) setenv("HOME", old_home->c_str(), 1);
    else unsetenv("HOME");
  }
  std::string folder_error(std::string cwd) {
    registry->chats.clear();
    registry->add_chat("c", "d1", std::nullopt, std::move(cwd));
    auto r = chat_folder(*e, "c");
    return r ? "ok:" + r->string() : r.error().message();
  }

  ::quarn::testing::TempDir tmp;
  fs::path home, data;
  std::optional<std::string> old_home;
  std::shared_ptr<EngineRpc> e;
};

TEST_F(ChatFolderTest, RefusesFoldersThatExposeTheDevice) {
  const std::string around = "bad params: the chat works in the home folder, above it, or around Mirravel's data";
  EXPECT_EQ(folder_error("/"), around);
  EXPECT_EQ(folder_error(tmp.path().string()), around);              // above home
  EXPECT_EQ(folder_error((tmp.path() / "home-link").string()), around);  // home through a link
  EXPECT_EQ(folder_error(data.string()), around);
  EXPECT_EQ(folder_error("~"), "bad params: the chat has no working folder of its own");
  EXPECT_EQ(folder_error("relative/x"), "bad params: the chat's folder is not an absolute path");
  EXPECT_EQ(folder_error("/no/such/folder"), "bad params: the chat's folder doesn't exist");
  EXPECT_EQ(folder_error("~/code/app"), "ok:" + (home / "code" / "app").string());
  EXPECT_EQ(folder_error("~/.mirravel-light/scratch/2025-03-01-abcd1234"),
            "ok:" + (data / "scratch" / "2025-03-01-abcd1234").string());

  registry->chats.clear();
  EXPECT_EQ(chat_folder(*e, "c").error().message(), "bad params: chat not found");
  registry->add_chat("c", "d2", std::nullopt, "/tmp");
  EXPECT_EQ(chat_folder(*e, "c").error().message(), "bad params: chat belongs to another device");
}

TEST(CommandFolder, FirstUsableCandidate) {
  auto echo = [](std::string_view cwd, const fs::path&) { return fs::path(std::string(cwd)); };
  EXPECT_EQ(command_folder(std::string("  "), std::string(" ~ "), std::string("/x"), "/s", echo), "/x");
  EXPECT_EQ(command_folder(std::nullopt, std::nullopt, std::nullopt, "/s", echo), "~");
  EXPECT_EQ(command_folder(std::string("/a"), std::string("/b"), std::nullopt, "/s", echo), "/a");
}

TEST(VisualAssets, LimitsAndNames) {
  using Assets = std::map<std::string, std::string, std::less<>>;
  auto err = [](const Assets& a) {
    auto r = decode_visual_assets(a);
    return r ? std::string("ok") : r.error().message();
  };
  const std::string small = base::base64_encode("png");
  Assets sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen)["a" + std::to_string(i)] = small;
    if (i < 16) seventeen["a" + std::to_string(i)] = small;
  }
  EXPECT_EQ(err(sixteen), "ok");
  EXPECT_EQ(err(seventeen), "bad params: a visual takes at most 16 assets");
  EXPECT_EQ(err({{std::string(64, 'n'), small}}), "ok");
  EXPECT_EQ(err({{std::string(65, 'n'), small}}), "bad params: asset name '" + std::string(65, 'n') + "' must be a plain file name");
  for (std::string bad : {"", ".hidden", "a b", "a/b"}) {
    EXPECT_EQ(err({{bad, small}}), "bad params: asset name '" + bad + "' must be a plain file name") << bad;
  }
  EXPECT_EQ(err({{"Logo.png", small}, {"logo.png", small}}), "bad params: asset names must differ by more than case ('logo.png')");
  EXPECT_EQ(err({{"a", "cG5n"}}), "ok");
  EXPECT_EQ(err({{"a", "cG4"}}), "bad params: asset 'a' is not base64: Invalid padding");
  const std::string eight_mb = base::base64_encode(std::string(8'388'608, 'x'));
  EXPECT_EQ(err({{"a", eight_mb}}), "ok");
  EXPECT_EQ(err({{"a", base::base64_encode(std::string(8'388'609, 'x'))}}),
            "bad params: asset 'a' is too large (8 MB each, 10 MB together)");
  const std::string six_mb = base::base64_encode(std::string(6'000'000, 'x'));
  EXPECT_EQ(err({{"a", six_mb}, {"b", six_mb}}), "bad params: asset 'b' is too large (8 MB each, 10 MB together)");
  EXPECT_EQ(no_turn_error().message(),
            "This chat has no running turn on this device; show_visual only works from inside a turn.");
}

class StreamsTest : public testing::RpcSurfaceTest {};

TEST_F(StreamsTest, TimeLimitKeepsResultsInsideItAndCancelsPastIt) {
  auto slow = [](std::chrono::milliseconds d) -> Async {
    co_await rt::sleep_for(d);
    co_return qrpc::RpcReply::value("done");
  };
  auto inside = rt::spawn(handle(), time_limited(kFileWorkLimit, "workspace file read timed out", slow(5900ms)));
  ASSERT_TRUE(clock->wait_armed(2));
  clock->advance(5900ms);
  auto kept = run(inside.join()).value();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->as_value(), "done");

  auto past = rt::spawn(handle(), time_limited(kFileWorkLimit, "Workspace image read timed out", slow(6001ms)));
  ASSERT_TRUE(clock->wait_armed(2));
  clock->advance(6s);
  auto expired = run(past.join()).value();
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "Workspace image read timed out");
  EXPECT_EQ(clock->armed(), 0u);  // the operation's own timer went with it
}

TEST_F(StreamsTest, WatchStreamsGiveTheCurrentValueThenCoalescedChanges) {
  auto [tx, rx] = rt::watch(1);
  auto reply = subscribe_stream<int>(rx, [](const int& v) -> StreamStep {
    if (v == 99) return SkipValue{};  // nothing to send for this value
    if (v == 100) return EndStream{};
    return json::Value(v);
  });
  auto stream = std::move(reply.as_stream());
  EXPECT_EQ(run(stream->next()), json::Value(1));
  tx.send(2);
  tx.send(3);
  tx.send(4);
  EXPECT_EQ(run(stream->next()), json::Value(4));
  tx.send(99);
  auto later = rt::spawn(handle(), stream->next());
  tx.send(5);
  EXPECT_EQ(run(later.join()).value(), json::Value(5));
  tx.send(100);
  EXPECT_EQ(run(stream->next()), std::nullopt);  // a value that can't be sent ends the stream
  EXPECT_EQ(run(stream->next()), std::nullopt);

  auto [tx2, rx2] = rt::watch(1);
  auto other = std::move(subscribe_stream<int>(rx2, [](const int& v) -> StreamStep { return json::Value(v); }).as_stream());
  EXPECT_EQ(run(other->next()), json::Value(1));
  tx2.close();
  EXPECT_EQ(run(other->next()), std::nullopt);  // the owner went

  for (auto [params, wants] : {std::pair{R"({"changes":true})", true}, {R"({"changes":"true"})", false},
                               {R"({"changes":false})", false}, {"{}", false}, {"null", false}}) {
    EXPECT_EQ(wants_changes(js(params)), wants) << params;
  }
}

TEST(RunSettingReaders, NamesObjectsAndOtherKinds) {
  EXPECT_EQ(read_access_mode(js(R"("auto")")).value(), proto::AccessMode::kAuto);
  EXPECT_EQ(read_access_mode(js(R"({"auto-accept-edits":null})")).value(), proto::AccessMode::kAutoAcceptEdits);
  EXPECT_EQ(read_access_mode(js(R"("Auto")")).error().message,
            "unknown variant `Auto`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`");
  EXPECT_FALSE(read_sandbox_level(js("1")).has_value());
  EXPECT_EQ(read_sandbox_level(js(R"("read-only")")).value(), proto::SandboxLevel::kReadOnly);
}

TEST(KnownBaseline, PairsInOrderOrTheReadersError) {
  EXPECT_EQ(read_known_baseline(js("{}")).value(), std::nullopt);
  EXPECT_EQ(read_known_baseline(js(R"({"known":[["a",1],["b",0]]})")).value(),
            (KnownBaseline{{"a", 1}, {"b", 0}}));
  for (std::string_view bad : {R"({"known":{}})", R"({"known":[["a"]]})", R"({"known":[["a",-1]]})",
                               R"({"known":[["a",1.5]]})", R"({"known":["a"]})"}) {
    auto r = read_known_baseline(js(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("bad params: invalid ")) << r.error().message();
  }
}

TEST(CloudClients, BlankBearerGivesNone) {
  EXPECT_EQ(new_cloud_client("https://edge", " \t "), nullptr);
  auto a = new_cloud_client("https://edge", " tok ");
  auto b = new_cloud_client("https://edge", "tok2");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->bearer, " tok ");
  EXPECT_EQ(a->http, b->http);  // one HTTP client per process
}

TEST(SnapshotSave, StoresTheSnapshotAndRecordsItsSize) {
  ::quarn::testing::TempDir tmp;
  auto store = store::DocsStore::open(tmp.path() / "docs.sqlite3");
  ASSERT_TRUE(store.has_value());
  auto d = doc::SessionDoc::init("c1").value();
  std::atomic<std::uint64_t> size{0};
  ASSERT_TRUE(save_doc_snapshot(**store, "c1", d, size).has_value());
  EXPECT_EQ(size.load(), d.export_snapshot()->size());
  EXPECT_TRUE((*store)->load_snapshot("c1").value().has_value());
}

}  // namespace
}  // namespace quarn::engine::rpc
