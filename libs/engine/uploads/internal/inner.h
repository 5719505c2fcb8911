// The shared state behind an Uploads handle. Not for use outside engine/uploads.
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <vector>

#include "engine/uploads/uploads.h"

namespace quarn::engine::uploads {

class UploadsInner {
 public:
  UploadsInner(std::filesystem::path root_path, UploadsOptions opts)
      : root(std::move(root_path)), tmp(root / "tmp"), options(std::move(opts)) {}

  // ----- fixed at construction -----
  const std::filesystem::path root;
  const std::filesystem::path tmp;
  const UploadsOptions options;

  // Only grows; copied under the read lock, never held while touching files.
  mutable std::shared_mutex roots_lock;
  std::vector<std::filesystem::path> read_only_roots;
};

}  // namespace quarn::engine::uploads
