#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace quarn::base {
namespace {

TEST(Base64, EncodeVectors) {
  struct Case {
    std::string in;
    std::string padded;
    std::string unpadded;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(base64_encode(t.in), t.padded);
    EXPECT_EQ(base64_encode(t.in, Base64Alphabet::kStandard, false), t.unpadded);
    EXPECT_EQ(base64_encoded_length(t.in.size()), t.padded.size());
    EXPECT_EQ(base64_encoded_length(t.in.size(), false), t.unpadded.size());
    EXPECT_EQ(base64_decode(t.padded).value(), t.in);
    EXPECT_EQ(base64_decode(t.unpadded, Base64Alphabet::kStandard, Base64Padding::kForbidden).value(), t.in);
    EXPECT_EQ(base64_decode(t.padded, Base64Alphabet::kStandard, Base64Padding::kOptional).value(), t.in);
    EXPECT_EQ(base64_decode(t.unpadded, Base64Alphabet::kStandard, Base64Padding::kOptional).value(), t.in);
  }
  // The alphabets differ only in the last two symbols.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
  // A 32-byte key is 43 characters without padding.
  EXPECT_EQ(base64url_encode(std::string(32, '\x01')).size(), 43u);
  // UTF-16LE of 12000 ASCII characters: 24000 bytes, 32000 characters.
  EXPECT_EQ(base64_encoded_length(24000), 32000u);
}

TEST(Base64, DecodeRefusals) {
  struct Case {
    std::string in;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string message;
  };
  const auto std_ = Base64Alphabet::kStandard;
  const auto url = Base64Alphabet::kUrlSafe;
  const auto req = Base64Padding::kRequired;
  const auto none = Base64Padding::kForbidden;
  const auto opt = Base64Padding::kOptional;
  const std::vector<Case> cases = {
      {"Zm9$", std_, req, "Invalid symbol 36, offset 3."},
      {"Zm 9v", std_, req, "Invalid symbol 32, offset 2."},
      {"Zm9v\n", std_, req, "Invalid symbol 10, offset 4."},
      {"-_-_", std_, req, "Invalid symbol 45, offset 0."},
      {"+/+/", url, none, "Invalid symbol 43, offset 0."},
      {"Zg==Zg==", std_, req, "Invalid symbol 61, offset 2."},
      {"Z", std_, none, "Invalid input length."},
      {"Zm9vY", std_, none, "Invalid input length."},
      {"Zg", std_, req, "Invalid padding"},
      {"Zg=", std_, req, "Invalid padding"},
      {"Zg===", std_, req, "Invalid padding"},
      {"Zm9v====", std_, opt, "Invalid padding"},
      {"Zg==", std_, none, "Invalid padding"},
      {"Zh==", std_, req, "Invalid last symbol 104, offset 1."},
      {"Zm9=", std_, req, "Invalid last symbol 57, offset 2."},
      {"Zh", url, none, "Invalid last symbol 104, offset 1."},
  };
  for (const Case& t : cases) {
    auto r = base64_decode(t.in, t.alphabet, t.padding);
    ASSERT_FALSE(r.has_value()) << t.in;
    EXPECT_EQ(r.error().message(), t.message) << t.in;
  }
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      EXPECT_EQ(base64_decode(base64_encode(bytes, alphabet, true), alphabet, Base64Padding::kRequired).value(), bytes);
      EXPECT_EQ(base64_decode(base64_encode(bytes, alphabet, false), alphabet, Base64Padding::kForbidden).value(),
                bytes);
    }
  }
}

}  // namespace
}  // namespace quarn::base
