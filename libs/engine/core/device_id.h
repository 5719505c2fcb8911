// This device's identifier, kept in the data directory's file "device-id".
//
//   QUARN_ASSIGN_OR_RETURN(std::string device, load_or_create_device_id(data_dir));
//
// Every chat and space records the id of the device that hosts it, so the id
// must survive restarts: a file that exists but can't be read, isn't UTF-8 or
// holds only white space is an error, never a reason to make a new id (which
// would orphan this device's chats). Blocking file work; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "engine/core/engine_error.h"

namespace quarn::engine::core {

// The id stored in `<data_dir>/device-id` (surrounding white space removed).
// When the file is missing, makes a new id (new_id), stores it followed by a
// line feed with write_atomic, and returns it.
[[nodiscard]] std::expected<std::string, EngineError> load_or_create_device_id(
    const std::filesystem::path& data_dir);

}  // namespace quarn::engine::core
