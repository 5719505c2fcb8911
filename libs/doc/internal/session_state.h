// The state behind one SessionDoc: the library document, its change trackers
// and list caches, the queue lock and the change scope; and the cached list
// read shared by the transcript and command readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crdt/document.h"
#include "crdt/value_json.h"
#include "doc/commands.h"
#include "doc/entry.h"
#include "doc/internal/change_scope.h"
#include "doc/session_doc.h"

namespace quarn::doc::internal {

// What changed in one root list since a reader last looked.
struct EntryChanges {
  // Element maps (direct children of the list) that a change touched.
  std::unordered_set<crdt::ContainerId> changed;
  std::optional<crdt::Frontiers> seen_version;
  // The tracker cannot be trusted; readers rebuild their whole cache.
  bool reset = false;

  // Records the element maps of root list `root` touched by a batch.
  void observe_list(const crdt::EventBatch& batch, std::string_view root);
};

struct Tracker {
  std::mutex mutex;
  EntryChanges changes;

  EntryChanges take() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, EntryChanges{});
  }
  void set_reset() {
    std::lock_guard lock(mutex);
    changes.reset = true;
  }
};

template <class Record>
struct ListCache {
  struct Item {
    std::optional<Record> record;
    std::uint64_t weight = 0;
  };
  std::unordered_map<crdt::ContainerId, Item> items;
  std::optional<crdt::Frontiers> version;
  std::uint64_t weight = 0;
  std::uint64_t misses = 0;
  std::uint64_t published_weight = 0;

  void clear() {
    items.clear();
    weight = 0;
    version.reset();
  }
};

struct SessionState {
  std::shared_ptr<crdt::Document> doc;
  std::shared_ptr<Tracker> entry_changes = std::make_shared<Tracker>();
  std::shared_ptr<Tracker> command_changes = std::make_shared<Tracker>();
  crdt::Subscription subscription;

  std::mutex entry_cache_mutex;
  ListCache<SharedEntry> entry_cache;
  std::atomic<bool> entry_cache_enabled{true};

  std::mutex command_cache_mutex;
  ListCache<SessionCommandEntry> command_cache;

  std::mutex queue_lock;
  ChangeScope scope;
};

// RAII level of the change scope for the library's own code.
class ScopeLevel {
 public:
  explicit ScopeLevel(SessionState& s) : s_(s) { s_.scope.enter(); }
  ~ScopeLevel() { s_.scope.leave(); }
  ScopeLevel(const ScopeLevel&) = delete;
  ScopeLevel& operator=(const ScopeLevel&) = delete;

 private:
  SessionState& s_;
};

// True while this document's import runs on the calling thread.
bool importing_on_this_thread(const SessionState& s);

// Trusted: being imported on this thread, or no uncommitted operations.
bool document_trusted(const SessionState& s);

// Commits with the change scope held.
void commit(SessionState& s);

// Deep value of a container element as JSON.
json::Value element_json(const crdt::Document& doc, const crdt::ContainerId& id);

// Locks a reader's cache mutex. A reader called inside a commit or import
// (a change callback) already holds the change scope, which another reader
// may be waiting for while it holds the cache mutex: waiting here would
// deadlock, so such a reader goes without the cache when the mutex is busy.
inline std::unique_lock<std::mutex> lock_cache(SessionState& s, std::mutex& m) {
  std::unique_lock lock(m, std::defer_lock);
  if (s.scope.held_by_this_thread()) {
    (void)lock.try_lock();
  } else {
    lock.lock();
  }
  return lock;
}

// Reads every element of the list from its deep value, without any cache.
template <class Record, class FullRecord>
std::vector<Record> uncached_list_read(const crdt::List& list, FullRecord&& full_record) {
  std::vector<Record> result;
  const json::Value all = crdt::value_to_json(list.get_deep_value());
  if (const auto* elements = all.if_array()) {
    for (const auto& element : *elements) {
      if (auto record = full_record(element)) result.push_back(std::move(*record));
    }
  }
  return result;
}

// The cached list read. `keep_allowed` is the reader's extra condition for
// keeping the cache. `container_item(id)` builds the item of a container
// element (a cache miss); `plain_record(value)` parses a plain element on
// every read; `full_record(json)` parses an element in the uncached read.
template <class Record, class ContainerItem, class PlainRecord, class FullRecord>
std::vector<Record> cached_list_read(SessionState& s, ListCache<Record>& cache, Tracker& tracker,
                                     const crdt::List& list, bool keep_allowed, ContainerItem&& container_item,
                                     PlainRecord&& plain_record, FullRecord&& full_record) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    crdt::Frontiers v0;
    EntryChanges taken;
    {
      ScopeLevel scope(s);
      v0 = s.doc->frontiers();
      taken = tracker.take();
    }
    if (!taken.reset && keep_allowed && document_trusted(s)) {
      auto drop_changed = [&] {
        for (const auto& id : taken.changed) {
          auto it = cache.items.find(id);
          if (it == cache.items.end()) continue;
          cache.weight -= it->second.weight;
          cache.items.erase(it);
        }
      };
      if (cache.version && *cache.version == v0) {
        drop_changed();
      } else if (taken.seen_version && *taken.seen_version == v0) {
        drop_changed();
      } else {
        cache.clear();
      }
    } else {
      cache.clear();
    }

    std::vector<Record> result;
    std::unordered_map<crdt::ContainerId, typename ListCache<Record>::Item> fresh;
    std::uint64_t weight = 0;
    const crdt::Value shallow = list.get_value();
    if (const auto* elements = shallow.as_list()) {
      result.reserve(elements->size());
      for (const auto& element : *elements) {
        if (const auto* id = element.as_container()) {
          typename ListCache<Record>::Item item;
          if (auto it = cache.items.find(*id); it != cache.items.end()) {
            item = std::move(it->second);
            cache.items.erase(it);
          } else {
            ++cache.misses;
            item = container_item(*id);
          }
          if (item.record) result.push_back(*item.record);
          weight += item.weight;
          fresh.insert_or_assign(*id, std::move(item));
        } else if (auto record = plain_record(element)) {
          result.push_back(std::move(*record));
        }
      }
    }
    cache.items = std::move(fresh);
    cache.weight = weight;

    if (document_trusted(s) && s.doc->frontiers() == v0) {
      cache.version = v0;
      cache.published_weight = cache.weight;
      return result;
    }
    cache.clear();
    tracker.set_reset();
  }

  // The list keeps changing under the reader: read it whole, uncached.
  cache.clear();
  tracker.set_reset();
  auto result = uncached_list_read<Record>(list, full_record);
  cache.published_weight = cache.weight;
  return result;
}

// A list read whose records are parsed from each element's JSON, map
// container or plain value alike; cached while the reader holds the cache
// (`cache_held`), else read whole.
template <class Record, class Parse>
std::vector<Record> json_list_read(SessionState& s, bool cache_held, ListCache<Record>& cache, Tracker& tracker,
                                   const crdt::List& list, bool keep_allowed, Parse&& parse) {
  if (!cache_held) return uncached_list_read<Record>(list, parse);
  using Item = typename ListCache<Record>::Item;
  return cached_list_read(
      s, cache, tracker, list, keep_allowed,
      [&](const crdt::ContainerId& id) -> Item {
        if (id.type() != crdt::ContainerType::Map || !s.doc->has_container(id)) return {};
        json::Value v = element_json(*s.doc, id);
        Item item;
        item.weight = json_weight(v);
        item.record = parse(v);
        return item;
      },
      [&](const crdt::Value& plain) { return parse(crdt::value_to_json(plain)); }, parse);
}

}  // namespace quarn::doc::internal

namespace quarn::doc::internal {

inline DocError to_doc_error(const crdt::CrdtError& e) { return DocError::document(e.message()); }
inline DocError to_doc_error(const DocError& e) { return e; }

// The element at `index` of a list when it is a map container.
std::optional<crdt::Map> map_at(const crdt::Document& doc, const crdt::List& list, std::size_t index);
std::optional<crdt::Map> map_at(const crdt::Document& doc, const crdt::MovableList& list, std::size_t index);
// The list container under `key` of a map.
std::optional<crdt::List> list_under(const crdt::Document& doc, const crdt::Map& map, std::string_view key);
// The text under `key` when it is a plain string value.
std::optional<std::string> string_under(const crdt::Map& map, std::string_view key);
// Inserts a part map holding the part's stored record at `index`.
std::expected<void, DocError> write_part_at(crdt::List& parts, std::size_t index, const MessagePart& part);
// How `write_part_keys` treats a part map: a new one gets every present key;
// a rewritten one gets the keys a rewrite may change, and loses those absent.
enum class PartKeys { Create, Rewrite };
// Writes a part map's plain keys (all but id, kind and the texts) in their
// fixed order.
std::expected<void, DocError> write_part_keys(crdt::Map& m, const DocPartJson& d, PartKeys mode);
// A value (a container: its deep value) as JSON.
json::Value deep_json(const crdt::Document& doc, const crdt::Value& value);

}  // namespace quarn::doc::internal

// Returns the error of a failed library or document call from the enclosing
// function (which returns std::expected<..., DocError>).
#define QUARN_DOC_TRY(expr)                                                   \
  do {                                                                        \
    if (auto quarn_doc_r_ = (expr); !quarn_doc_r_)                            \
      return std::unexpected(::quarn::doc::internal::to_doc_error(quarn_doc_r_.error())); \
  } while (0)
