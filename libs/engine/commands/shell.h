// Running shell commands: the user's shell and its flavour, the wrapper
// script that keeps a command's exit status and reports the folder it ended
// in, starting the shell in a process group of its own with a cleaned
// environment, pumping its output into a channel, and the bounded copy of a
// foreground command's output that keeps its start and its end.
//
//   auto kind = shell_kind(user_shell());
//   auto child = spawn(handle, shell, kind, "/work", ShellKind::script(kind, "make", true), folder_file);
//   auto [tx, rx] = rt::bounded<std::string>(16);
//   auto tasks = pumps(handle, child->inner(), std::move(tx));
//   Capped out; while (auto chunk = co_await rx.recv()) out.push(*chunk);
//   auto [text, omitted] = std::move(out).finish();
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentproc/owned.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace quarn::engine::commands {

// The variable naming the file the wrappers write the final folder into.
inline constexpr std::string_view kFolderFileVar = "MIRRAVEL_LIGHT_COMMAND_FOLDER_FILE";
// One pipe read; chunks in the output channel are at most this long.
inline constexpr std::size_t kChunkBytes = 8192;
// A PowerShell command line takes at most this many Base64 characters.
inline constexpr std::size_t kPowerShellMaxEncoded = 32000;

enum class ShellKind { posix, powershell, cmd, other };

// SHELL when set, valid UTF-8 and not blank (kept untrimmed); else /bin/zsh,
// or /bin/sh on a machine without zsh.
[[nodiscard]] std::string user_shell();
// The flavour from the shell's file stem, ASCII letters lowered.
[[nodiscard]] ShellKind shell_kind(std::string_view shell_path);

// The script to run: the command as given, wrapped so that the folder it
// ends in is written to the folder file (POSIX with `capture_folder`) or its
// outcome becomes the exit status (PowerShell, always).
[[nodiscard]] std::string script(ShellKind kind, std::string_view command, bool capture_folder);

// Starts the shell on the script in `folder`, its own process group, stdin
// null, stdout and stderr piped, every inherited MIRRAVEL_LIGHT_ variable
// removed (the folder file's set when given), pagers and git prompts off.
// Errors: "No folder … on this device", the PowerShell length refusal,
// "Couldn't start …: …".
[[nodiscard]] std::expected<agentproc::owned::Child, std::string> spawn(const rt::Handle& handle,
                                                                       const std::string& shell, ShellKind kind,
                                                                       const std::string& folder,
                                                                       const std::string& script,
                                                                       const std::optional<std::string>& folder_file);

// Starts one pump task per pipe of the child (stdout's first), each sending
// the chunks it reads into `tx`; the channel ends when both are done.
std::vector<rt::AbortOnDrop> pumps(const rt::Handle& handle, rt::Child& child, rt::Sender<std::string> tx);

// The kept output of a foreground command: the first 16 KiB, the newest
// 48 KiB, and a count of what was left out between them.
class Capped {
 public:
  static constexpr std::size_t kHead = 16384;
  static constexpr std::size_t kLast = 49152;

  void push(std::string_view bytes);
  // The text ("{head}\n… {n} bytes of output left out …\n{last}" when bytes
  // were left out), and the count left out.
  [[nodiscard]] std::pair<std::string, std::uint64_t> finish() &&;
  [[nodiscard]] std::uint64_t omitted() const noexcept { return omitted_; }

 private:
  std::string head_;
  std::deque<char> last_;
  std::uint64_t omitted_ = 0;
};

}  // namespace quarn::engine::commands
