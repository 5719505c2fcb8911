// Held sends: sends waiting for their files to reach the attachment store,
// kept in order per chat.
#include <spdlog/spdlog.h>

#include "base/log/logger.h"
#include "store/docs_store.h"
#include "store/internal/common.h"

namespace quarn::store {

namespace {

constexpr std::string_view kSelect = "SELECT id,chat_id,payload,created_at,failure FROM held_sends ";

const std::shared_ptr<spdlog::logger>& held_log() {
  static const auto lg = quarn::log::logger("quarn::store::held_sends");
  return lg;
}

struct RawHeld {
  std::string id;
  std::string chat_id;
  std::string payload;
  std::int64_t created_at = 0;
  std::optional<std::string> failure;
};

StoreResult<RawHeld> read_raw(const internal::Statement& st) {
  RawHeld raw;
  QUARN_SQL(raw.id, st.text_at(0));
  QUARN_SQL(raw.chat_id, st.text_at(1));
  QUARN_SQL(raw.payload, st.text_at(2));
  QUARN_SQL(raw.created_at, st.int_at(3));
  QUARN_SQL(raw.failure, st.optional_text_at(4));
  return raw;
}

// The parsed row; none (with the warning) when its payload is unreadable.
std::optional<HeldSend> parse(RawHeld raw, std::string* error = nullptr) {
  auto payload = held_payload_from_text(raw.payload);
  if (!payload) {
    const std::string err = payload.error().text();
    held_log()->warn(quarn::log::event("held send unreadable; leaving it", {{"send", raw.id}, {"err", err}}));
    if (error) *error = err;
    return std::nullopt;
  }
  return HeldSend{std::move(raw.id), std::move(raw.chat_id), std::move(*payload), raw.created_at,
                  std::move(raw.failure)};
}

}  // namespace

StoreResult<void> DocsStore::hold_send(std::string_view id, std::string_view chat_id, const HeldPayload& payload,
                                       std::int64_t created_at) {
  std::string text;
  try {
    text = held_payload_to_text(payload);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::invalid_data(e.what()));
  }
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st,
            main_.cached("INSERT OR IGNORE INTO held_sends(id,chat_id,payload,created_at) VALUES (?1,?2,?3,?4)"));
  st.bind(1, id);
  st.bind(2, chat_id);
  st.bind(3, text);
  st.bind(4, created_at);
  QUARN_SQL_TRY(st.run());
  return {};
}

StoreResult<std::vector<HeldSend>> DocsStore::read_held(std::string_view clause, std::optional<std::string_view> arg) {
  std::vector<RawHeld> rows;
  {
    std::lock_guard lock(main_mu_);
    QUARN_SQL(auto st, main_.cached(std::string(kSelect) + std::string(clause)));
    if (arg) st.bind(1, *arg);
    for (;;) {
      QUARN_SQL(const bool row, st.step());
      if (!row) break;
      QUARN_ASSIGN_OR_RETURN(auto raw, read_raw(st));
      rows.push_back(std::move(raw));
    }
  }
  std::vector<HeldSend> out;
  for (auto& raw : rows) {
    if (auto held = parse(std::move(raw))) out.push_back(std::move(*held));
  }
  return out;
}

StoreResult<std::optional<HeldSend>> DocsStore::read_one_held(std::string_view clause, std::string_view arg) {
  std::optional<RawHeld> raw;
  {
    std::lock_guard lock(main_mu_);
    QUARN_SQL(auto st, main_.cached(std::string(kSelect) + std::string(clause)));
    st.bind(1, arg);
    QUARN_SQL(const bool row, st.step());
    if (row) {
      QUARN_ASSIGN_OR_RETURN(raw, read_raw(st));
    }
  }
  if (!raw) return std::optional<HeldSend>();
  return parse(std::move(*raw));
}

StoreResult<std::optional<HeldSend>> DocsStore::held_send(std::string_view id) {
  return read_one_held("WHERE id=?1", id);
}

StoreResult<std::vector<HeldSend>> DocsStore::held_sends() { return read_held("ORDER BY ordinal", std::nullopt); }

StoreResult<std::vector<HeldSend>> DocsStore::held_sends_for(std::string_view chat_id) {
  return read_held("WHERE chat_id=?1 ORDER BY ordinal", chat_id);
}

StoreResult<std::optional<HeldSend>> DocsStore::next_held_send(std::string_view chat_id) {
  for (;;) {
    std::optional<RawHeld> raw;
    {
      std::lock_guard lock(main_mu_);
      QUARN_SQL(auto st, main_.cached(std::string(kSelect) +
                                      "WHERE chat_id=?1 AND failure IS NULL ORDER BY ordinal LIMIT 1"));
      st.bind(1, chat_id);
      QUARN_SQL(const bool row, st.step());
      if (row) {
        QUARN_ASSIGN_OR_RETURN(raw, read_raw(st));
      }
    }
    if (!raw) return std::optional<HeldSend>();
    const std::string id = raw->id;
    std::string error;
    if (auto held = parse(std::move(*raw), &error)) return held;
    // An unreadable send would hold every later send of the chat back for
    // good: it is marked failed (and stays listed by id), and the next goes.
    QUARN_TRY(fail_held_send(id, "this message couldn't be read back: " + error));
  }
}

StoreResult<bool> DocsStore::has_active_held_send(std::string_view chat_id) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("SELECT EXISTS(SELECT 1 FROM held_sends WHERE chat_id=?1 AND failure IS NULL)"));
  st.bind(1, chat_id);
  QUARN_SQL(const bool row, st.step());
  return row && st.column_int64(0) != 0;
}

StoreResult<void> DocsStore::fail_held_send(std::string_view id, std::string_view failure) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("UPDATE held_sends SET failure=?2 WHERE id=?1"));
  st.bind(1, id);
  st.bind(2, failure);
  QUARN_SQL_TRY(st.run());
  return {};
}

StoreResult<std::uint64_t> DocsStore::retry_held_sends(std::string_view chat_id, std::int64_t created_at) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("UPDATE held_sends SET failure=NULL, created_at=?2 "
                                  "WHERE chat_id=?1 AND failure IS NOT NULL"));
  st.bind(1, chat_id);
  st.bind(2, created_at);
  QUARN_SQL_TRY(st.run());
  return static_cast<std::uint64_t>(main_.changes());
}

StoreResult<bool> DocsStore::remove_held_send(std::string_view id) {
  std::lock_guard lock(main_mu_);
  QUARN_SQL(auto st, main_.cached("DELETE FROM held_sends WHERE id=?1"));
  st.bind(1, id);
  QUARN_SQL_TRY(st.run());
  return main_.changes() > 0;
}

}  // namespace quarn::store
