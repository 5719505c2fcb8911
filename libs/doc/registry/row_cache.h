// The registry's row cache: decoded entities per (kind, entity type), the
// ids that may have changed since the last read, and the change counters
// behind `RegistryDoc::kind_version`.
//
// It has its own lock, always taken inside the document owner's lock. Reads
// through a shared document take it; writers, which hold the document
// exclusively, call `invalidate` and `invalidate_all` (which lock briefly).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace quarn::doc::registry::row_cache {

// One cached (kind, type): decoded entities by row id behind a type-erased
// holder, the ids to refresh, and whether the next read rebuilds in full.
struct Entry {
  std::string kind;
  std::shared_ptr<void> rows;  // std::map<std::string, T> of the entry's type
  std::set<std::string, std::less<>> dirty_ids;
  bool stale = true;
};

}  // namespace quarn::doc::registry::row_cache

namespace quarn::doc::registry {

class RowCache {
 public:
  RowCache() = default;
  RowCache(RowCache&& other) noexcept;
  RowCache& operator=(RowCache&& other) noexcept;
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  // Marks (kind, id) dirty in every fresh entry of the kind and raises the
  // kind's version.
  void invalidate(std::string_view kind, std::string_view id);
  // Makes every entry stale and raises the generation.
  void invalidate_all();
  // generation + kind_versions[kind] (0 for a kind never invalidated).
  [[nodiscard]] std::uint64_t kind_version(std::string_view kind) const;
  [[nodiscard]] std::uint64_t generation() const;

  // For readers: the lock and the entry of (kind, type), made stale on first
  // use. Call `entry` with the lock held.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  row_cache::Entry& entry(std::string_view kind, std::type_index type);
  // Rows decoded by reads so far (call with the lock held to count one).
  void count_decode() { ++decodes_; }
  [[nodiscard]] std::uint64_t decode_count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::type_index>, row_cache::Entry> entries_;
  std::map<std::string, std::uint64_t, std::less<>> kind_versions_;
  std::uint64_t generation_ = 0;
  std::uint64_t decodes_ = 0;
};

}  // namespace quarn::doc::registry
