#include "engine/run/images.h"

// g++ 12 reports a false mismatched new/delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "base/base64.h"
#include "base/log/logger.h"
#include "engine/run/run_log.h"
#include "engine/sessions/segments.h"
#include "rt/task.h"

namespace quarn::engine::run {

namespace {

using proto::AgentEvent;


struct StoreToolImages {
  std::shared_ptr<ImageStore> store;
  std::string chat;
  std::string tool_id;
  std::vector<proto::ToolResultImage> images;

  std::vector<std::string> operator()() const {
    std::vector<std::string> paths;
    const std::size_t n = std::min(images.size(), kToolImagesKept);
    for (std::size_t index = 0; index < n; ++index) {
      const auto reject = [&](const std::string& error) {
        run_log()->warn(log::event("tool image rejected", {{"chat", chat},
                                                      {"tool", tool_id},
                                                      {"index", static_cast<std::int64_t>(index)},
                                                      {"error", error}}));
      };
      auto bytes = base::base64_decode(images[index].data_base64);
      if (!bytes) {
        reject(bytes.error().message());
        continue;
      }
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      auto stored = store->store_shown_image(sessions::tool_image_id(tool_id, data), images[index].mime_type, data);
      if (!stored) {
        reject(stored.error());
        continue;
      }
      paths.push_back(std::move(*stored));
    }
    return paths;
  }
};

struct ImportGenerated {
  std::shared_ptr<ImageStore> store;
  std::string path;
  std::string id;
  std::expected<AgentEvent::GeneratedImage, std::string> operator()() const {
    return store->import_generated_image(path, id);
  }
};

// The tool call a generated image belongs to: its id without ":image".
std::string owning_tool(const std::string& image_id) {
  constexpr std::string_view kSuffix = ":image";
  if (image_id.ends_with(kSuffix)) return image_id.substr(0, image_id.size() - kSuffix.size());
  return image_id;
}

}  // namespace

std::string image_key(std::string_view chat, const std::vector<std::string>& subagent_path,
                      std::string_view image_id) {
  std::string key(chat);
  for (const std::string& parent : subagent_path) {
    key += '\0';
    key += parent;
  }
  key += '\0';
  key += image_id;
  return key;
}

boost::asio::awaitable<std::vector<std::string>> store_tool_result_images(std::shared_ptr<ImageStore> store,
                                                                          std::string chat, std::string tool_id,
                                                                          std::vector<proto::ToolResultImage> images) {
  if (!store) {
    run_log()->warn(log::event("tool image dropped: uploads are not configured", {{"chat", chat}, {"tool", tool_id}}));
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> paths;
  try {
    auto storing = rt::spawn_blocking(StoreToolImages{store, chat, tool_id, std::move(images)});
    paths = co_await std::move(storing);
  } catch (const std::exception& e) {
    run_log()->warn(log::event("tool image store failed", {{"chat", chat}, {"tool", tool_id}, {"error", e.what()}}));
    paths.clear();
  }
  co_return paths;
}

boost::asio::awaitable<std::vector<AgentEvent>> prepare_generated_image(std::shared_ptr<ImageStore> store,
                                                                         std::string chat,
                                                                         std::vector<std::string> subagent_path,
                                                                         AgentEvent::GeneratedImage image,
                                                                         std::shared_ptr<std::set<std::string>> known) {
  const std::string key = image_key(chat, subagent_path, image.id);
  if (known->contains(key)) co_return std::vector<AgentEvent>{};  // a replay of what the transcript shows

  std::expected<AgentEvent::GeneratedImage, std::string> imported = std::unexpected(std::string(kIntakeNotConfigured));
  if (store) {
    try {
      auto importing = rt::spawn_blocking(ImportGenerated{store, image.path, image.id});
      imported = co_await std::move(importing);
    } catch (const std::exception& e) {
      imported = std::unexpected(std::string(e.what()));
    }
  }
  std::vector<AgentEvent> out;
  if (imported) {
    known->insert(key);
    AgentEvent::GeneratedImage stored = std::move(*imported);
    stored.id = image.id;
    out.push_back(AgentEvent{std::move(stored)});
    co_return out;
  }
  run_log()->warn(log::event("generated image import failed", {{"chat", chat}, {"error", imported.error()}}));
  AgentEvent::ToolResult failed;
  failed.id = owning_tool(image.id);
  failed.is_error = true;
  out.push_back(AgentEvent{std::move(failed)});
  out.push_back(AgentEvent{AgentEvent::Error{std::string(kGeneratedImageUnavailable)}});
  co_return out;
}

}  // namespace quarn::engine::run
