// Small UTF-8 helpers for the text container.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::crdt::internal {

// Decodes UTF-8; invalid sequences, surrogates and overlong forms become U+FFFD.
std::u32string utf8_decode(std::string_view s);
// The same, appending to `out`; returns the number of scalars appended.
std::size_t utf8_decode_append(std::u32string& out, std::string_view s);
void utf8_append(std::string& out, char32_t c);
std::string utf8_encode(std::u32string_view s);
// True when `s` is valid UTF-8; `scalars` gets the number of scalars.
bool utf8_valid(std::string_view s, std::size_t* scalars);

}  // namespace quarn::crdt::internal
