#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace quarn::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStandardDecode = make_decode_table(kStandard);
constexpr auto kUrlSafeDecode = make_decode_table(kUrlSafe);

std::unexpected<Base64Error> fail(Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
  return std::unexpected(Base64Error{kind, offset, byte});
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::kInvalidLength:
      return "Invalid input length.";
    case Kind::kInvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::kInvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::size_t base64_encoded_length(std::size_t n, bool pad) {
  const std::size_t full = n / 3 * 4;
  const std::size_t rest = n % 3;
  if (rest == 0) return full;
  return full + (pad ? 4 : rest + 1);
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view table = alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve(base64_encoded_length(bytes.size(), pad));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = p[i] << 16;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandardDecode : kUrlSafeDecode;
  // Split off the padding: it may only stand at the very end.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;

  std::string out;
  out.reserve(data_len / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = table[c];
    if (v == kInvalid) return fail(Base64Error::Kind::kInvalidByte, i, c);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const std::size_t rest = data_len % 4;
  if (rest == 1) return fail(Base64Error::Kind::kInvalidLength);

  const std::size_t canonical_pad = rest == 0 ? 0 : 4 - rest;
  switch (padding) {
    case Base64Padding::kRequired:
      if (pad_len != canonical_pad) return fail(Base64Error::Kind::kInvalidPadding);
      break;
    case Base64Padding::kForbidden:
      if (pad_len != 0) return fail(Base64Error::Kind::kInvalidPadding);
      break;
    case Base64Padding::kOptional:
      if (pad_len != 0 && pad_len != canonical_pad) return fail(Base64Error::Kind::kInvalidPadding);
      break;
  }
  // The bits of the last symbol that make no whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(Base64Error::Kind::kInvalidLastSymbol, data_len - 1, static_cast<std::uint8_t>(text[data_len - 1]));
  }
  return out;
}

}  // namespace quarn::base
