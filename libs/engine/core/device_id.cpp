#include "engine/core/device_id.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "engine/core/data_dir.h"
#include "engine/core/files.h"
#include "engine/core/ids.h"
#include "engine/internal/file_io.h"

namespace quarn::engine::core {

std::expected<std::string, EngineError> load_or_create_device_id(const std::filesystem::path& data_dir) {
  const auto path = DataDir(data_dir).device_id_file();
  auto text = internal::read_whole_file(path);
  if (text) {
    if (!base::is_valid_utf8(*text)) {
      return std::unexpected(EngineError::other(fmt::format("device id file {} is not UTF-8 text", path.string())));
    }
    const std::string id(base::trim(*text));
    if (id.empty()) {
      return std::unexpected(EngineError::other(fmt::format("device id file {} is empty", path.string())));
    }
    return id;
  }
  if (!text.error().is_not_found()) {
    return std::unexpected(EngineError::other(
        fmt::format("cannot read device id file {}: {}", path.string(), text.error().text)));
  }
  std::string id = new_id();
  auto written = write_atomic(path, id + "\n", false);
  if (!written) return std::unexpected(std::move(written.error()));
  return id;
}

}  // namespace quarn::engine::core
