// The refusal texts of plugin installation name the offending file of a
// package by its path in quoted form, so that control characters, invisible
// characters and combining marks in a hostile path show as escapes instead
// of disguising the text around them.
//
//   fill_rel("bad_file: It has a file Mirravel won't write ({rel})", "bin/run.sh")
//   // "bad_file: It has a file Mirravel won't write (\"bin/run.sh\")"
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn::engine::plugins::install {

// The placeholder `fill_rel` replaces.
inline constexpr std::string_view kRelPlaceholder = "{rel}";

// `message_template` with every "{rel}" replaced by `path` in quoted form:
// between double quotes, \0 \t \n \r \" \\ as two characters, controls, white
// space other than the space, combining and other grapheme extenders (but
// U+FF9E, U+FF9F), default-ignorables, format, private-use and unassigned
// characters as \u{hex}; everything else as it is. The inserted text is never
// scanned for the placeholder again.
[[nodiscard]] std::string fill_rel(std::string_view message_template, std::string_view path);

}  // namespace quarn::engine::plugins::install
