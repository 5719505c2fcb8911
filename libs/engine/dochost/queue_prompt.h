// The texts the queue composes: the prompt of a queued message with attached
// images, the prompt of a person's answers to an agent's questions, the
// fingerprint of a queued message's text, and one path segment of an edge
// URL. Agents read the first two, so their wording is fixed.
//
//   queued_message_prompt("look", {"/u/a.png"})
//     == "look\n\nAttached images (local files — open them to view):\n- /u/a.png"
//   encode_part_segment("a b/é~-") == "a%20b%2F%C3%A9~-"
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "proto/tool_call.h"

namespace quarn::engine::dochost {

// The text a message with attachments and a blank text carries.
inline constexpr std::string_view kAttachedImagesText = "See the attached image(s).";

// The text, followed by the block that lists the attachments; the text alone
// when there are none. Composing again from the result with the same
// attachments gives the same text.
[[nodiscard]] std::string queued_message_prompt(std::string_view text, std::span<const std::string> attachments);

// "Answering your earlier question:" and one line per answer: its labels
// joined by ", ", after the matching question and " — " when it has one.
[[nodiscard]] std::string respond_input_prompt(std::span<const proto::UserInputQuestion> questions,
                                               std::span<const proto::UserInputAnswer> answers);

// Lower-case hexadecimal SHA-256 of the text's bytes (64 digits).
[[nodiscard]] std::string queue_text_hash(std::string_view text);

// Percent-encoding of every byte outside ASCII letters, digits and "-._~".
[[nodiscard]] std::string encode_part_segment(std::string_view text);

}  // namespace quarn::engine::dochost
