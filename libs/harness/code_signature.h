// Signature check of the files an agent archive brought: every regular file
// below the extracted folder must pass the verifier, which pins the vendor's
// Developer ID team. Anything but regular files and folders fails the check.
//
//   auto ok = co_await code_signature::verify(extracted_dir);   // or verify(dir, my_verifier)
//   // "adapter install failed: code signature verification failed: a.dylib is not signed by Google: ..."
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness_error.h"

namespace quarn::harness::code_signature {

// The vendor's Apple team identifier.
inline constexpr std::string_view kTeamId = "EQHXZ8M8AV";
inline constexpr std::chrono::seconds kPerFileLimit{180};
inline constexpr std::string_view kDefaultVerifier = "/usr/bin/codesign";

// The inline code requirement for Developer ID code of the vendor's team.
[[nodiscard]] std::string requirement();

// Every regular file below `root`, sorted; the first entry that is neither a
// file nor a folder fails the walk.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, HarnessError> regular_files(
    const std::filesystem::path& root);

// The last component of `path` (lossy UTF-8), or the whole path when it has none.
[[nodiscard]] std::string file_name(const std::filesystem::path& path);

// What the verifier said of one file.
struct Outcome {
  enum class Kind { kPassed, kRejected, kTimedOut, kCouldNotRun };
  Kind kind = Kind::kPassed;
  std::string text;  // the verifier's standard error, or the reason it could not run
  std::chrono::milliseconds limit{kPerFileLimit};  // the time the check had (kTimedOut)
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual boost::asio::awaitable<Outcome> check(const std::filesystem::path& file) = 0;
};

// Runs `program` "--verify" "--strict" "-R" <requirement> <file>, at most
// `limit` per file on the runtime's clock.
class CommandVerifier final : public Verifier {
 public:
  explicit CommandVerifier(std::string program = std::string(kDefaultVerifier),
                           std::chrono::milliseconds limit = kPerFileLimit)
      : program_(std::move(program)), limit_(limit) {}
  boost::asio::awaitable<Outcome> check(const std::filesystem::path& file) override;

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
};

// Checks every file of the extracted folder, in sorted order, stopping at the first failure.
boost::asio::awaitable<std::expected<void, HarnessError>> verify(std::filesystem::path dir, Verifier& verifier);
boost::asio::awaitable<std::expected<void, HarnessError>> verify(std::filesystem::path dir);

}  // namespace quarn::harness::code_signature
