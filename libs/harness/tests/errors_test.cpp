// Harness errors, their display texts and the catalog failure classification.
#include <gtest/gtest.h>

#include "harness/catalog_failure.h"
#include "harness/harness_error.h"

namespace quarn::harness {
namespace {

using Code = CatalogFailureCode;

TEST(HarnessErrorTest, DisplayTextsOfEveryKind) {
  EXPECT_EQ(HarnessError::binary_not_found("codex in PATH").message(), "harness binary not found: codex in PATH");
  EXPECT_EQ(HarnessError::protocol("initialize: boom").message(), "harness protocol error: initialize: boom");
  EXPECT_EQ(HarnessError::adapter_install("npm failed").message(), "adapter install failed: npm failed");
  EXPECT_EQ(HarnessError::discovery({Code::AuthRequired, "not logged in"}).message(),
            "model discovery auth_required: not logged in");
  EXPECT_EQ(HarnessError::io(std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)")
                .message(),
            "io: Permission denied (os error 13)");
  EXPECT_EQ(HarnessError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "io: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(HarnessError::other("just this").message(), "just this");
  EXPECT_EQ(HarnessError::other("").message(), "");
  EXPECT_EQ((CatalogFailure{Code::Timeout, "slow"}).display(), "model discovery timeout: slow");
}

TEST(HarnessErrorTest, OnlyIoErrorsHaveACause) {
  const auto code = std::make_error_code(std::errc::timed_out);
  const HarnessError io = HarnessError::io(code, "timed out");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->code, code);
  EXPECT_EQ(HarnessError::protocol("x").cause(), nullptr);
  EXPECT_EQ(HarnessError::discovery({Code::Failed, "x"}).cause(), nullptr);
  EXPECT_EQ(HarnessError::other("x").cause(), nullptr);
}

struct ClassifyCase {
  const char* name;
  HarnessError error;
  Code expected;
};

TEST(CatalogFailureTest, ClassifiesByKindThenByWords) {
  const auto io = [](std::errc e, const char* text) { return HarnessError::io(std::make_error_code(e), text); };
  const ClassifyCase cases[] = {
      {"missing binary", HarnessError::binary_not_found("anything"), Code::MissingExecutable},
      {"discovery keeps its code", HarnessError::discovery({Code::Timeout, "HTTP 401"}), Code::Timeout},
      {"io not found", io(std::errc::no_such_file_or_directory, "gone"), Code::MissingExecutable},
      {"io timed out ignores text", io(std::errc::timed_out, "unauthorized"), Code::Timeout},
      {"io other kind by text", io(std::errc::permission_denied, "nope"), Code::Failed},
      {"io other kind with words", io(std::errc::permission_denied, "api key rejected"), Code::AuthRequired},
      {"enoent in capitals", HarnessError::adapter_install("spawn ENOENT"), Code::MissingExecutable},
      {"no such file", HarnessError::protocol("No such file or directory"), Code::MissingExecutable},
      {"403 between spaces", HarnessError::protocol("server said 403 forbidden"), Code::AuthRequired},
      {"401 before a colon", HarnessError::protocol("HTTP 401: bad token"), Code::AuthRequired},
      {"4031 is not a status", HarnessError::protocol("error 4031 happened"), Code::Failed},
      {"x401 is not a status", HarnessError::protocol("model x401 failed"), Code::Failed},
      {"401 inside a run of digits", HarnessError::protocol("id 14015"), Code::Failed},
      {"auth before timeout", HarnessError::protocol("not logged in and timed out"), Code::AuthRequired},
      {"authentication", HarnessError::protocol("Authentication required"), Code::AuthRequired},
      {"auth_required", HarnessError::other("auth_required"), Code::AuthRequired},
      {"timeout", HarnessError::protocol("request timeout"), Code::Timeout},
      {"deadline", HarnessError::other("deadline has elapsed"), Code::Timeout},
      {"did not complete", HarnessError::other("discovery did not complete within 25s"), Code::Timeout},
      {"not signed in has no rule", HarnessError::other("please sign in first"), Code::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CatalogFailure::classify(c.error), c.expected) << c.name;
  }
}

TEST(CatalogFailureTest, ConversionKeepsACarriedFailureAndClassifiesTheRest) {
  const CatalogFailure own{Code::AuthRequired, "sign in"};
  EXPECT_EQ(CatalogFailure::from(HarnessError::discovery(own)), own);
  const CatalogFailure missing = CatalogFailure::from(HarnessError::binary_not_found("codex"));
  EXPECT_EQ(missing.code, Code::MissingExecutable);
  EXPECT_EQ(missing.message, "harness binary not found: codex");
  EXPECT_EQ(HarnessError::discovery(missing).message(),
            "model discovery missing_executable: harness binary not found: codex");
}

TEST(CatalogFailureTest, CooldownWords) {
  EXPECT_TRUE(needs_cooldown("HTTP 429 Too Many Requests"));
  EXPECT_TRUE(needs_cooldown("Rate-Limit reached"));
  EXPECT_TRUE(needs_cooldown("You isn't signed in"));
  EXPECT_TRUE(needs_cooldown("invalid API key"));
  EXPECT_FALSE(needs_cooldown("connection reset"));
}

}  // namespace
}  // namespace quarn::harness
