#include "doc/registry/row_cache.h"

namespace quarn::doc::registry {

RowCache::RowCache(RowCache&& other) noexcept {
  std::lock_guard lock(other.mu_);
  entries_ = std::move(other.entries_);
  kind_versions_ = std::move(other.kind_versions_);
  generation_ = other.generation_;
  decodes_ = other.decodes_;
}

RowCache& RowCache::operator=(RowCache&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  entries_ = std::move(other.entries_);
  kind_versions_ = std::move(other.kind_versions_);
  generation_ = other.generation_;
  decodes_ = other.decodes_;
  return *this;
}

void RowCache::invalidate(std::string_view kind, std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) {
    if (e.stale || e.kind != kind) continue;
    if (e.dirty_ids.find(id) == e.dirty_ids.end()) e.dirty_ids.emplace(id);
  }
  auto it = kind_versions_.find(kind);
  if (it == kind_versions_.end()) it = kind_versions_.emplace(std::string(kind), 0).first;
  ++it->second;
}

void RowCache::invalidate_all() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) {
    e.stale = true;
    e.dirty_ids.clear();
  }
  ++generation_;
}

std::uint64_t RowCache::kind_version(std::string_view kind) const {
  std::lock_guard lock(mu_);
  auto it = kind_versions_.find(kind);
  return generation_ + (it == kind_versions_.end() ? 0 : it->second);
}

std::uint64_t RowCache::decode_count() const {
  std::lock_guard lock(mu_);
  return decodes_;
}

std::uint64_t RowCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

row_cache::Entry& RowCache::entry(std::string_view kind, std::type_index type) {
  auto key = std::make_pair(std::string(kind), type);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    row_cache::Entry e;
    e.kind = std::string(kind);
    it = entries_.emplace(std::move(key), std::move(e)).first;
  }
  return it->second;
}

}  // namespace quarn::doc::registry
