// Redaction of secrets in text that agents and their programs print.
//
// `redact_output` serves the output of agent and sign-in programs,
// `redact_command_output` the output of shell commands an agent ran (it also
// collapses private-key blocks and knows a few more secret key names).
// `command_prints_secrets` says whether a shell command exists to print
// credentials, in which case its output should not be kept at all.
//
// Every function here is pure, never fails and is safe from any thread.
// Spacing of the input is kept, so redacted text still reads like the input:
//
//   redact_output("Authorization: Bearer abc def\nok")
//     == "Authorization: Bearer [redacted]\nok"
#pragma once

#include <string>
#include <string_view>

namespace quarn::proto {

// Removes terminal escape sequences (colours, titles, cursor moves).
[[nodiscard]] std::string strip_ansi(std::string_view text);

// strip_ansi, then redact_text without command mode.
[[nodiscard]] std::string redact_output(std::string_view text);

// strip_ansi, private-key blocks replaced by "[private key redacted]", then
// redact_text in command mode.
[[nodiscard]] std::string redact_command_output(std::string_view text);

// Appends `text` with secret-looking values replaced to `out`.
// `command_mode` adds the secret key names of shell output.
void redact_text(std::string_view text, std::string& out, bool command_mode = false);
[[nodiscard]] std::string redact_text(std::string_view text, bool command_mode = false);

// Whether the text has the shape of a credential token (vendor key prefixes,
// JSON Web Tokens, long random-looking runs).
[[nodiscard]] bool looks_like_token(std::string_view text);

// Whether the text has the shape of a one-time or device code ("ABCD-1234").
[[nodiscard]] bool looks_like_code(std::string_view text);

// Whether some simple command of the shell command text prints secrets
// (printenv, token printers, readers of .env or key files, decryption, ...).
[[nodiscard]] bool command_prints_secrets(std::string_view command);

}  // namespace quarn::proto
