#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

namespace quarn::base {
namespace {

struct ParseError {
  std::string what;
  std::string message() const { return "bad input: " + what; }
};

struct StoreError {
  enum class Kind { kNotFound, kCorrupt };
  Kind kind;
  std::string detail;
  std::string context;
  std::string message() const { return with_context_prefix(context, detail); }
  void add_context(std::string_view step) { prepend_context(context, step); }
};

static_assert(PersonReadableError<ParseError>);
static_assert(!ContextualError<ParseError>);
static_assert(ContextualError<StoreError>);
static_assert(ContextualError<SimpleError>);

std::expected<int, StoreError> lookup(int key) {
  if (key < 0) return std::unexpected(StoreError{StoreError::Kind::kNotFound, "no such key", {}});
  return key * 2;
}

std::expected<void, StoreError> check(int v) {
  if (v > 100) return std::unexpected(StoreError{StoreError::Kind::kCorrupt, "value too large", {}});
  return {};
}

std::expected<std::unique_ptr<int>, ParseError> parse(int v) {
  if (v == 7) return std::unexpected(ParseError{"seven"});
  return std::make_unique<int>(v);
}

// Uses every helper the way component code does.
std::expected<int, StoreError> load(int key) {
  QUARN_ASSIGN_OR_RETURN(int doubled, lookup(key));
  QUARN_TRY(check(doubled));
  QUARN_TRY_CONTEXT(check(doubled + 50), "checking headroom");
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<int> owned, parse(doubled), [](ParseError e) {
    return StoreError{StoreError::Kind::kCorrupt, e.message(), {}};
  });
  int reassigned = 0;
  QUARN_ASSIGN_OR_RETURN(reassigned, lookup(*owned));
  return reassigned;
}

std::expected<void, StoreError> open_chat(int key) {
  QUARN_TRY(with_context(load(key), "loading key " + std::to_string(key)));
  return {};
}

TEST(ErrorPattern, EarlyReturnsAndContext) {
  struct Case {
    int key;
    bool ok;
    StoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {5, true, {}, ""},
      {-1, false, StoreError::Kind::kNotFound, "while loading key -1: no such key"},
      {60, false, StoreError::Kind::kCorrupt, "while loading key 60: value too large"},
      {30, false, StoreError::Kind::kCorrupt, "while loading key 30: checking headroom: value too large"},
  };
  for (const Case& t : cases) {
    auto r = open_chat(t.key);
    EXPECT_EQ(r.has_value(), t.ok) << t.key;
    if (!r) {
      EXPECT_EQ(r.error().kind, t.kind);
      EXPECT_EQ(r.error().message(), t.message);
    }
  }
  EXPECT_EQ(*load(5), 20);
}

TEST(ErrorPattern, MapperTranslatesErrorTypes) {
  // 7 is refused by parse(); load() cannot reach it with a doubled key, so call directly.
  auto f = []() -> std::expected<int, StoreError> {
    QUARN_ASSIGN_OR_RETURN(auto p, parse(7), [](ParseError e) {
      return StoreError{StoreError::Kind::kCorrupt, e.message(), {}};
    });
    return *p;
  };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad input: seven");
}

TEST(ErrorPattern, SimpleErrorContext) {
  SimpleError e{"disk full", {}};
  EXPECT_EQ(e.message(), "disk full");
  e.add_context("writing chat c1");
  e.add_context("saving");
  EXPECT_EQ(e.message(), "while saving: writing chat c1: disk full");
}

}  // namespace
}  // namespace quarn::base
