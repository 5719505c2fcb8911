// Images a turn produces: inline images of a tool result and image files the
// agent generated are copied into the engine's uploads store before their
// event goes on, so the transcript only names stored images; an image the
// transcript already shows is not imported again.
//
//   auto paths = co_await store_tool_result_images(store, "c1", "toolu_1", images);   // at most 4
//   auto events = co_await prepare_generated_image(store, "c1", path, event, known);  // 0, 1 or 2 events
//
// Storing runs on the runtime's blocking threads; the caller's task waits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/agent_event.h"

namespace quarn::engine::run {

// The uploads store's side of image intake (the store and the folder
// generated images may come from). Safe from any thread; its calls block.
class ImageStore {
 public:
  virtual ~ImageStore() = default;
  // Stores an image a tool showed under `id`; the stored file's path, or why
  // it was refused (only PNG, JPEG, WebP and GIF are taken).
  virtual std::expected<std::string, std::string> store_shown_image(std::string_view id, std::string_view mime_type,
                                                                    std::span<const std::uint8_t> bytes) = 0;
  // Copies a generated image file into the store after checking it lies in
  // the source folder and is a regular image file; the event's stored fields
  // (path, name, mime type), or the failure's text.
  virtual std::expected<proto::AgentEvent::GeneratedImage, std::string> import_generated_image(
      std::string_view path, std::string_view image_id) = 0;
};

// Inline images stored per tool result, the first ones in order.
inline constexpr std::size_t kToolImagesKept = 4;

inline constexpr std::string_view kGeneratedImageUnavailable = "Generated image unavailable";
inline constexpr std::string_view kIntakeNotConfigured = "Generated image intake is not configured";

// The key of an image: the chat id, the subagent path (outermost first) and
// the image id, joined with NUL.
[[nodiscard]] std::string image_key(std::string_view chat, const std::vector<std::string>& subagent_path,
                                    std::string_view image_id);

// Stores the first four inline images; the stored paths in input order,
// skipping refused ones (each logged "tool image rejected").
boost::asio::awaitable<std::vector<std::string>> store_tool_result_images(std::shared_ptr<ImageStore> store,
                                                                          std::string chat, std::string tool_id,
                                                                          std::vector<proto::ToolResultImage> images);

// The events that take a generated image's place: none (already shown), the
// event with the stored fields, or a failed tool result and the error
// "Generated image unavailable". A stored image's key joins `known`.
boost::asio::awaitable<std::vector<proto::AgentEvent>> prepare_generated_image(
    std::shared_ptr<ImageStore> store, std::string chat, std::vector<std::string> subagent_path,
    proto::AgentEvent::GeneratedImage image, std::shared_ptr<std::set<std::string>> known);

}  // namespace quarn::engine::run
