// Windowed reads of attachments and chat images, with links, foreign paths
// and files that are not what their names say.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/writer.h"
#include "base/testing/temp_dir.h"
#include "engine/uploads/chunk_record.h"
#include "engine/uploads/uploads.h"
#include "uploads_test_support.h"

namespace quarn::engine::uploads {
namespace {

using namespace testing;

class ReadsTest : public ::testing::Test {
 protected:
  ReadsTest() : up_(Uploads::from_root_with_fallback(root(), std::nullopt)) {
    fs::create_directories(root());
    fs::create_directories(chat());
    fs::create_directories(outside());
  }
  fs::path root() const { return dir_.path() / "uploads"; }
  fs::path chat() const { return dir_.path() / "chat"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  std::string read_error(std::string_view reference, std::vector<fs::path> extra = {}) const {
    auto r = up_.read_chunk(reference, 0, extra);
    return r ? "" : r.error().message();
  }
  // Every window from offset 0 until done.
  std::vector<AttachmentChunk> read_all(std::string_view reference, std::vector<fs::path> extra = {}) const {
    std::vector<AttachmentChunk> out;
    std::uint64_t offset = 0;
    for (int guard = 0; guard < 100; ++guard) {
      auto r = up_.read_chunk(reference, offset, extra);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) break;
      out.push_back(*r);
      if (r->done) break;
      offset = r->next_offset;
    }
    return out;
  }
  quarn::testing::TempDir dir_;
  Uploads up_;
};

TEST_F(ReadsTest, WindowsOfAtMost45000Bytes) {
  const std::string bytes(45'001, 'b');
  write_file(root() / "u1-big.bin", bytes);
  write_file(root() / "u2-exact.bin", bytes.substr(1));

  auto windows = read_all((root() / "u1-big.bin").string());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].name, "u1-big.bin");
  EXPECT_EQ(windows[0].mime_type, "application/octet-stream");
  EXPECT_EQ(windows[0].next_offset, 45'000u);
  EXPECT_FALSE(windows[0].done);
  EXPECT_EQ(windows[1].data, base::base64_encode("b"));
  EXPECT_EQ(windows[1].next_offset, 45'001u);
  EXPECT_TRUE(windows[1].done);

  auto exact = read_all((root() / "u2-exact.bin").string());
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(exact[0].done);

  auto past = up_.read_chunk((root() / "u1-big.bin").string(), 90'000, {});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->data, "");
  EXPECT_EQ(past->next_offset, 45'001u);
  EXPECT_TRUE(past->done);

  EXPECT_EQ(json::write(json::Codec<AttachmentChunk>::write(*past)),
            R"({"name":"u1-big.bin","mimeType":"application/octet-stream","data":"","nextOffset":45001,"done":true})");
}

TEST_F(ReadsTest, PendingAndForeignReferencesReadTheStoredFile) {
  ASSERT_TRUE(up_.commit_fetched("a1b2c3d4e5", "photo.png", png(2, 2)));
  auto pending = up_.read_chunk("pending://a1b2c3d4e5/photo.png", 0, {});
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->name, "a1b2c3d4-photo.png");
  EXPECT_EQ(pending->mime_type, "image/png");
  EXPECT_EQ(pending->data, base::base64_encode(png(2, 2)));

  auto foreign = up_.read_chunk("/Users/other/Library/uploads/a1b2c3d4-photo.png", 0, {});
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(foreign->data, pending->data);
}

TEST_F(ReadsTest, ImagesOnlyOutsideTheUploadsFolder) {
  write_file(root() / "u1-doc.pdf", "%PDF");
  write_file(chat() / "doc.pdf", "%PDF");
  write_file(chat() / "shot.PNG", png(2, 2));
  fs::create_directories(root() / "u1-folder.png");
  sparse_file(root() / "u1-huge.bin", kMaxUploadBytes + 1);

  EXPECT_EQ(up_.read_chunk((root() / "u1-doc.pdf").string(), 0, {})->mime_type, "application/octet-stream");
  EXPECT_EQ(read_error((chat() / "doc.pdf").string(), {chat()}), "Attachment is not a supported image");
  auto shot = up_.read_chunk((chat() / "shot.PNG").string(), 0, std::vector<fs::path>{chat()});
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->mime_type, "image/png");
  EXPECT_EQ(read_error((root() / "u1-folder.png").string()), "Attachment is not a file");
  EXPECT_EQ(read_error((root() / "u1-huge.bin").string()), "Attachment is too large");
}

TEST_F(ReadsTest, ReadOnlyRootsServeImages) {
  const fs::path old = dir_.path() / "old-uploads";
  write_file(old / "old.png", png(1, 1));
  write_file(old / "old.txt", "text");
  up_.add_read_only_root(old);
  EXPECT_TRUE(up_.read_chunk((old / "old.png").string(), 0, {}));
  EXPECT_EQ(read_error((old / "old.txt").string()), "Attachment is not a supported image");
}

TEST_F(ReadsTest, AnythingOutsideTheRootsIsRefused) {
  write_file(outside() / "secret.png", png(1, 1));
  write_file(chat() / "ok.png", png(1, 1));
  fs::create_symlink(outside(), chat() / "escape");
  fs::create_symlink(outside() / "secret.png", root() / "u1-link.png");
  fs::create_symlink(chat(), dir_.path() / "chat-link");
  const std::string refused = "Attachment is outside the upload cache";

  const std::vector<std::pair<std::string, std::vector<fs::path>>> cases = {
      {root().string() + "/../etc/hosts", {}},
      {root().string() + "/../outside/secret.png", {}},
      {(chat() / "escape" / "secret.png").string(), {chat()}},
      {(root() / "u1-link.png").string(), {}},
      {(outside() / "secret.png").string(), {chat()}},
      {"uploads/u1-x.png", {}},
      {root().string(), {}},
      {(chat() / "ok.png").string(), {}},
      {(root() / "u1-missing.png").string(), {}},
      {"pending://u9/never.png", {}},
      {"pending://u9", {}},
      // The lexical check takes the path as written: a link to a root is not the root.
      {(dir_.path() / "chat-link" / "ok.png").string(), {chat()}},
  };
  for (const auto& [path, extra] : cases) EXPECT_EQ(read_error(path, extra), refused) << path;

  // A root given through a link holds its files by either name.
  for (const fs::path& path : {chat() / "ok.png", dir_.path() / "chat-link" / "ok.png"}) {
    EXPECT_TRUE(up_.read_chunk(path.string(), 0, std::vector<fs::path>{dir_.path() / "chat-link"})) << path;
  }
}

TEST_F(ReadsTest, ChatImagesStayInsideTheFolderAndMatchTheirNames) {
  write_file(chat() / "img" / "logo.png", png(3, 3));
  write_file(chat() / "photo.jpg", png(3, 3));
  write_file(chat() / "real.jpg", jpeg(3, 3));
  write_file(chat() / "draw.svg", "<svg/>");
  write_file(chat() / "tiny.gif", "GIF8");
  write_file(outside() / "secret.png", png(3, 3));
  fs::create_symlink(chat() / "img" / "logo.png", chat() / "inside-link.png");
  fs::create_symlink(chat() / "img", chat() / "img-link");
  fs::create_symlink(outside() / "secret.png", chat() / "out-link.png");
  fs::create_directories(chat() / "dir.png");
  sparse_file(chat() / "huge.png", kMaxChatImageBytes + 1, png(3, 3));
  fs::create_symlink(chat(), dir_.path() / "chat-link");

  auto logo = read_chat_image_chunk((chat() / "img" / "logo.png").string(), 0, chat().string());
  ASSERT_TRUE(logo) << logo.error().message();
  EXPECT_EQ(logo->name, "logo.png");
  EXPECT_EQ(logo->mime_type, "image/png");
  EXPECT_EQ(logo->data, base::base64_encode(png(3, 3)));
  EXPECT_TRUE(logo->done);
  EXPECT_TRUE(read_chat_image_chunk((chat() / "real.jpg").string(), 0, chat().string()));
  // The folder may be named through a link, and the path through the folder's link.
  EXPECT_TRUE(read_chat_image_chunk((chat() / "img" / "logo.png").string(), 0, (dir_.path() / "chat-link").string()));
  EXPECT_TRUE(read_chat_image_chunk((dir_.path() / "chat-link" / "img" / "logo.png").string(), 0,
                                    (dir_.path() / "chat-link").string()));

  const std::string outside_error = "Image is outside the chat's folder, or behind a link";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(chat() / "inside-link.png").string(), outside_error},
      {(chat() / "img-link" / "logo.png").string(), outside_error},
      {(chat() / "out-link.png").string(), outside_error},
      {(chat() / ".." / "outside" / "secret.png").string(), outside_error},
      {(outside() / "secret.png").string(), outside_error},
      {chat().string(), outside_error},
      {"img/logo.png", outside_error},
      {(chat() / "missing.png").string(), outside_error},
      {(chat() / "photo.jpg").string(), "Image content doesn't match its name"},
      {(chat() / "tiny.gif").string(), "Image content doesn't match its name"},
      {(chat() / "draw.svg").string(), "Not a PNG, JPEG, WebP, or GIF image"},
      {(chat() / "dir.png").string(), "Image is not a file"},
      {(chat() / "huge.png").string(), "Image is too large"},
  };
  for (const auto& [path, error] : cases) {
    auto r = read_chat_image_chunk(path, 0, chat().string());
    EXPECT_EQ(r ? "" : r.error().message(), error) << path;
  }
  EXPECT_EQ(read_chat_image_chunk((chat() / "img" / "logo.png").string(), 0, (dir_.path() / "nowhere").string())
                .error()
                .message(),
            outside_error);
}

TEST(NormalizedComponentsTest, DotsAreResolvedWithoutTheFileSystem) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(normalized_components("/a/./b//c/"), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(normalized_components("/a/../../b"), (V{"/", "b"}));
  EXPECT_EQ(normalized_components("/"), (V{"/"}));
  EXPECT_EQ(normalized_components("a/b"), std::nullopt);
  EXPECT_EQ(normalized_components(""), std::nullopt);
}

}  // namespace
}  // namespace quarn::engine::uploads
