// Shown and generated images, visuals, and the image tables.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/testing/temp_dir.h"
#include "engine/uploads/internal/image_size.h"
#include "engine/uploads/uploads.h"
#include "uploads_test_support.h"

namespace quarn::engine::uploads {
namespace {

using namespace testing;

TEST(ImageTablesTest, SniffByFirstBytes) {
  const std::vector<std::pair<std::string, std::optional<ImageType>>> cases = {
      {png(1, 1), ImageType{"png", "image/png"}},
      {kPngSignature.substr(0, 7), std::nullopt},
      {"\xFF\xD8\xFF", ImageType{"jpg", "image/jpeg"}},
      {"\xFF\xD8", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBP", 12), ImageType{"webp", "image/webp"}},
      {std::string("RIFF\0\0\0\0WEB", 11), std::nullopt},
      {"GIF89a", ImageType{"gif", "image/gif"}},
      {"GIF87a", ImageType{"gif", "image/gif"}},
      {"GIF89", std::nullopt},
      {"GIF87b", std::nullopt},
      {"<svg xmlns=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(sniff_image(bytes), want) << bytes;
}

TEST(ImageTablesTest, MediaTypeByExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"photo.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"},   {"/x/y.PNG", "image/png"},  {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},     {"a.svg", "image/svg+xml"}, {"a.bmp", "image/bmp"},    {"a.tif", "image/tiff"},
      {"a.TIFF", "image/tiff"},     {"a.avif", "image/avif"},   {"a.heic", "image/heic"},  {".png", std::nullopt},
      {"archive.tar.gz", std::nullopt}, {"..", std::nullopt},   {"png", std::nullopt},     {"a.", std::nullopt},
      {"dir.png/", "image/png"},    {"a.p\xffg", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mime_for_path(path), want) << path;
}

TEST(ImageTablesTest, SizesFromHeaders) {
  using internal::image_size;
  using internal::ImageSize;
  EXPECT_EQ(image_size("png", png(640, 480)), (ImageSize{640, 480}));
  EXPECT_EQ(image_size("jpg", jpeg(4097, 10)), (ImageSize{4097, 10}));
  EXPECT_EQ(image_size("gif", gif(3, 5)), (ImageSize{3, 5}));
  EXPECT_EQ(image_size("webp", webp_vp8x(5000, 2)), (ImageSize{5000, 2}));
  EXPECT_EQ(image_size("webp", webp_vp8l(16384, 7)), (ImageSize{16384, 7}));
  EXPECT_EQ(image_size("webp", webp_vp8(300, 200)), (ImageSize{300, 200}));
  // Hostile headers: cut short, lying or looping; each refused, none read past the end.
  const std::string cut_jpeg = jpeg(1, 1).substr(0, 22);
  for (const auto& [ext, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"png", kPngSignature},
           {"png", png(0, 5)},
           {"png", kPngSignature + be32(13) + "IDAT" + std::string(8, '\1')},
           {"jpg", "\xFF\xD8\xFF"},
           {"jpg", cut_jpeg},
           {"jpg", std::string("\xFF\xD8\xFF\xE0\x00\x00", 6)},
           {"jpg", std::string("\xFF\xD8\xFF\xDA\x00\x08", 6)},
           {"jpg", std::string("\xFF\xD8\x00", 3)},
           {"gif", "GIF89a\1"},
           {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)},
           {"webp", "RIFF" + le32(0) + "WEBPABCD" + std::string(20, '\0')},
           {"webp", "RIFF" + le32(0) + "WEBPVP8 " + std::string(10, '\0')},
       }) {
    EXPECT_FALSE(image_size(ext, bytes)) << ext << " " << bytes.size();
  }
  // Every cut of a good header is refused rather than read past its end.
  for (const auto& [ext, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"png", png(2, 2)}, {"jpg", jpeg(2, 2)}, {"gif", gif(2, 2)},
           {"webp", webp_vp8(2, 2)}, {"webp", webp_vp8l(2, 2)}, {"webp", webp_vp8x(2, 2)}}) {
    ASSERT_TRUE(image_size(ext, bytes)) << ext;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const std::string cut = bytes.substr(0, n);  // its own allocation, so a sanitizer sees overreads
      const auto size = image_size(ext, cut);
      if (size) {
        EXPECT_EQ(*size, (ImageSize{2, 2})) << ext << " cut at " << n;
      }
    }
  }
}

class ImagesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "uploads"; }
  fs::path agent() const { return dir_.path() / "agent"; }
  Uploads store(UploadsOptions options = {}) const {
    return Uploads::from_root_with_fallback(root(), std::nullopt, std::move(options));
  }
  std::string stored_files() const {
    std::string out;
    for (const std::string& name : names_in(root())) out += name + ";";
    return out;
  }
  quarn::testing::TempDir dir_;
};

std::string message_of(const auto& result) { return result ? "" : result.error().message(); }

TEST_F(ImagesTest, ShownImagesAreCheckedAndStoredByContent) {
  const Uploads up = store();
  auto stored = up.store_shown_image("img:abc", "my photo.jpg", png(4096, 4096));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->path, (root() / "img_abc-image.png").string());
  EXPECT_EQ(stored->name, "my_photo.jpg");
  EXPECT_EQ(stored->mime, "image/png");
  EXPECT_EQ(stored->size, png(1, 1).size());
  EXPECT_EQ(read_file(stored->path), png(4096, 4096));

  std::string max_size = gif(10, 10);
  max_size.resize(kMaxShownImageBytes, '\0');
  EXPECT_TRUE(up.store_shown_image("g", "g.gif", max_size));

  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {jpeg(4097, 10), "a 4097x10 image; images show at most 4096 pixels on a side, so downscale it first"},
      {webp_vp8x(10, 4097), "a 10x4097 image; images show at most 4096 pixels on a side, so downscale it first"},
      {max_size + "x", "an image is at most 10 MB"},
      {"<svg/>", "not a PNG, JPEG, WebP, or GIF image"},
      {kPngSignature + "garbage", "unreadable png image: the header is cut short"},
      {"GIF89a", "unreadable gif image: the header is cut short"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(up.store_shown_image("bad", "x.png", c.bytes)), c.error);
  EXPECT_EQ(stored_files(), "g-image.gif;img_abc-image.png;");
}

TEST_F(ImagesTest, AFailedImageWriteLeavesNoFile) {
  const Uploads up = store();
  fs::create_directories(root() / "busy-image.png" / "inside");  // a rename over it fails
  auto stored = up.store_shown_image("busy", "x.png", png(2, 2));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message().rfind("io: ", 0), 0u) << stored.error().message();
  EXPECT_EQ(stored_files(), "busy-image.png;");
}

TEST_F(ImagesTest, GeneratedImagesAreCopiedFromInsideTheAgentsFolder) {
  const Uploads up = store();
  write_file(agent() / "out" / "pic.png", png(8, 8) + "pixels");
  fs::create_symlink(agent() / "out" / "pic.png", agent() / "alias.png");

  auto first = up.import_generated_image((agent() / "out" / "pic.png").string(), agent().string(), "key-1");
  ASSERT_TRUE(first) << first.error().message();
  const std::string name = base::sha256_hex("key-1") + "-generated.png";
  EXPECT_EQ(first->path, (fs::canonical(root()) / name).string());
  EXPECT_EQ(first->name, "generated.png");
  EXPECT_EQ(first->mime, "image/png");
  EXPECT_EQ(first->size, png(8, 8).size() + 6);
  EXPECT_EQ(read_file(first->path), png(8, 8) + "pixels");

  // A link to another file inside the folder imports that file; the same key stores one file.
  auto second = up.import_generated_image((agent() / "alias.png").string(), agent().string(), "key-1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(stored_files(), name + ";");
}

TEST_F(ImagesTest, GeneratedImageSourcesThatLeaveOrChangeAreRefused) {
  const std::string outside = (dir_.path() / "secret.png").string();
  write_file(outside, png(4, 4));
  write_file(agent() / "ok.png", png(4, 4));
  write_file(agent() / "notes.txt", "not an image at all");
  sparse_file(agent() / "huge.png", kMaxGeneratedImageBytes + 1, png(4, 4));
  fs::create_symlink(outside, agent() / "escape.png");
  fs::create_directories(agent() / "dir.png");
  ASSERT_EQ(::mkfifo((agent() / "pipe.png").c_str(), 0600), 0);
  const std::string changed = "Generated image source is invalid or changed";

  const Uploads up = store();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(agent() / "escape.png").string(), changed},
      {outside, changed},
      {agent().string(), changed},
      {(agent() / ".." / "secret.png").string(), changed},
      {"ok.png", changed},
      {(agent() / "notes.txt").string(), changed},
      {(agent() / "huge.png").string(), changed},
      {(agent() / "dir.png").string(), changed},
      {(agent() / "pipe.png").string(), changed},  // opened without blocking, then refused
      {(agent() / "missing.png").string(), "io: No such file or directory (os error 2)"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(message_of(up.import_generated_image(path, agent().string(), "k")), error) << path;
  }
  EXPECT_EQ(stored_files(), "");
}

TEST_F(ImagesTest, AGeneratedImageThatChangesWhileCopiedLeavesNoFile) {
  write_file(agent() / "grow.png", png(4, 4));
  write_file(agent() / "swap.png", png(4, 4));
  write_file(agent() / "other.png", png(4, 4));
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"grow.png", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more bytes"; }},
      {"swap.png", [this](const fs::path& p) { fs::rename(agent() / "other.png", p); }},
      {"swap.png", [this](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(dir_.path() / "elsewhere.png", p);
       }},
  };
  for (const auto& [name, change] : cases) {
    const Uploads up = store(UploadsOptions{.clock = nullptr, .after_generated_copy = change});
    EXPECT_EQ(message_of(up.import_generated_image((agent() / name).string(), agent().string(), "k")),
              "Generated image source is invalid or changed")
        << name;
    EXPECT_EQ(stored_files(), "");
  }
}

TEST_F(ImagesTest, VisualsAndTheirAssets) {
  const Uploads up = store();
  EXPECT_TRUE(up.store_visual_assets("v:1", {}));
  EXPECT_FALSE(fs::exists(root()));

  const std::vector<std::pair<std::string, std::string>> assets = {{"a b.png", "A"}, {"../c.glb", "C"}};
  ASSERT_TRUE(up.store_visual_assets("v:1", assets));
  auto script = up.store_visual("v:1", "print('hi')");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, (root() / "v_1-visual.luau").string());
  EXPECT_EQ(read_file(root() / "v_1-assets.json"), R"(["a_b.png","c.glb"])");
  EXPECT_EQ(read_file(root() / "v_1-asset-a_b.png"), "A");
  EXPECT_EQ(stored_files(), "v_1-asset-a_b.png;v_1-asset-c.glb;v_1-assets.json;v_1-visual.luau;");

  up.remove_visual("v:1");
  EXPECT_EQ(stored_files(), "");
  up.remove_visual("v:1");  // nothing left: no error

  // A damaged list: the script and the list go, the assets stay.
  ASSERT_TRUE(up.store_visual_assets("v2", assets));
  ASSERT_TRUE(up.store_visual("v2", "x"));
  write_file(root() / "v2-assets.json", "[\"a_b.png\", 3]");
  up.remove_visual("v2");
  EXPECT_EQ(stored_files(), "v2-asset-a_b.png;v2-asset-c.glb;");
}

TEST_F(ImagesTest, AFailedVisualWriteLeavesNothingBehind) {
  const Uploads up = store();
  fs::create_directories(root() / "v3-asset-c.glb" / "inside");
  auto assets = up.store_visual_assets("v3", std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"c.glb", "C"}});
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error().message().rfind("failed to persist temporary file: ", 0), 0u) << assets.error().message();
  EXPECT_EQ(stored_files(), "v3-asset-c.glb;");

  fs::create_directories(root() / "v4-visual.luau" / "inside");
  auto script = up.store_visual("v4", "x");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message().rfind("failed to persist temporary file: ", 0), 0u);
  EXPECT_EQ(stored_files(), "v3-asset-c.glb;v4-visual.luau;");
}

}  // namespace
}  // namespace quarn::engine::uploads
