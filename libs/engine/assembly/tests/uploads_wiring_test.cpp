// The uploads store's joins to the rest of the engine: pending references
// in queued text, the drain's attachment ports, and the image intake of runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "engine/assembly/uploads_wiring.h"

namespace quarn::engine::assembly {
namespace {

namespace fs = std::filesystem;

// A 1x1 PNG.
const std::string kPng = base::base64_decode(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                             .value();

// The failure's text, or "succeeded".
template <class T>
std::string failure_of(const std::expected<T, std::string>& r) {
  return r ? std::string("succeeded") : r.error();
}

TEST(PendingReferences, OnlyListedLinesAndListEntriesCount) {
  const std::string text =
      "look:\n- pending://u1/a.png  \r\n  - pending://u2/b.png\n- pending://\n- pending:/x\n-pending://u3/c\n";
  EXPECT_EQ(pending_in_lines(text), (std::vector<std::string>{"pending://u1/a.png", "pending://"}));
  EXPECT_EQ(pending_in_list({"/a.png", "pending://u1/a.png", " pending://u2/b"}),
            std::vector<std::string>{"pending://u1/a.png"});
}

TEST(AttachmentPorts, MissingUntilLandedThenRewrittenEverywhere) {
  ::quarn::testing::TempDir dir;
  const auto store = uploads::Uploads::from_root_with_fallback(dir.path() / "uploads", std::nullopt);
  dochost::DrainPorts ports;
  attachment_ports(ports, store);
  doc::QueuedMessage row;
  row.text = "see\n- pending://u1/a b.png";
  row.attachments = {"pending://u1/a b.png", "/elsewhere/x.png"};
  EXPECT_EQ(ports.missing_row_attachments("c1", row), std::vector<std::string>{"pending://u1/a b.png"})
      << "a reference in both places is missing once";
  doc::SessionCommandEntry steer;
  steer.id = "s1";
  steer.payload = doc::CommandSteer{.prompt = row.text, .message_id = {}};
  EXPECT_EQ(ports.missing_attachments("c1", steer), std::vector<std::string>{"pending://u1/a b.png"});

  auto stored = store.commit_fetched("u1", "a b.png", "bytes");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(ports.missing_row_attachments("c1", row).empty());
  EXPECT_TRUE(ports.missing_attachments("c1", steer).empty());
  std::string prompt = row.text + "\n\nAttached images (local files):\n- pending://u1/a b.png\n- /elsewhere/x.png";
  std::vector<std::string> list = row.attachments;
  ports.resolve_attachment_refs("c1", prompt, list);
  EXPECT_EQ(list, (std::vector<std::string>{*stored, "/elsewhere/x.png"}));
  EXPECT_EQ(prompt, "see\n- " + *stored + "\n\nAttached images (local files):\n- " + *stored + "\n- /elsewhere/x.png");
}

TEST(UploadsImageStore, StoresShownImagesAndImportsOnlyFromTheGeneratedFolder) {
  ::quarn::testing::TempDir dir;
  const fs::path generated = dir.path() / "generated_images";
  fs::create_directories(generated);
  std::ofstream(generated / "ig_1.png", std::ios::binary) << kPng;
  std::ofstream(dir.path() / "outside.png", std::ios::binary) << kPng;
  const auto store = uploads::Uploads::from_root_with_fallback(dir.path() / "uploads", std::nullopt);
  UploadsImageStore intake(store, generated);

  const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(kPng.data()), kPng.size());
  auto shown = intake.store_shown_image("tool-1", "image/png", png);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (store.root() / "tool-1-image.png").string());
  const std::string text = "plain";
  EXPECT_EQ(failure_of(intake.store_shown_image(
                "tool-2", "image/png", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})),
            "not a PNG, JPEG, WebP, or GIF image");

  auto imported = intake.import_generated_image((generated / "ig_1.png").string(), "call_9:image");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->id, "call_9:image");
  EXPECT_EQ(imported->name, "generated.png");
  EXPECT_EQ(imported->mime_type, "image/png");
  EXPECT_EQ(fs::path(imported->path).parent_path(), fs::canonical(store.root()));
  EXPECT_EQ(failure_of(intake.import_generated_image((dir.path() / "outside.png").string(), "x")),
            "Generated image source is invalid or changed");
  UploadsImageStore unwired(store, std::nullopt);
  EXPECT_EQ(failure_of(unwired.import_generated_image((generated / "ig_1.png").string(), "x")),
            run::kIntakeNotConfigured);
}

}  // namespace
}  // namespace quarn::engine::assembly
