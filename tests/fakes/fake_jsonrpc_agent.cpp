// A scripted JSON-RPC agent: reads one JSON object per line on stdin and
// writes lines on stdout as its script says. Usage: fake_jsonrpc_agent SCRIPT
//
// Script lines (one command each; blank lines and lines starting with "#"
// are skipped):
//   record PATH        append every line read from stdin to PATH, as read
//   expect METHOD      read until a message with that method; its id becomes $id
//   expect_reply ID    read until a reply (no method) whose id is the JSON text ID
//   send TEXT          write TEXT and "\n"; "$id" is the last expected id as
//                      received, "$sid" the same id as a JSON string
//   partial TEXT       write TEXT without a line end
//   bytes HEX          write raw bytes given in hexadecimal
//   flood N TEXT       send TEXT N times, "$n" replaced by 0..N-1
//   drain              read stdin to its end (stall until the client closes it)
//   close_stdin        close stdin (the client's writes then fail)
//   hang               wait until killed, without reading
//   exit CODE          exit at once with CODE
// At the end of the script the program exits with 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <boost/json.hpp>

namespace {

std::optional<std::ofstream> record;
std::string last_id = "null";

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string substitute(const std::string& text) {
  std::string quoted = last_id;
  if (quoted.empty() || quoted.front() != '"') quoted = '"' + last_id + '"';
  // "$sid" first: "$id" is a suffix of it.
  return replace_all(replace_all(text, "$sid", quoted), "$id", last_id);
}

// Reads one line from stdin; false at its end.
bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (record) {
    *record << line << '\n';
    record->flush();
  }
  return true;
}

// Reads until a message matching `want`; exits with 3 when stdin ends first.
template <typename Pred>
void read_until(Pred want) {
  std::string line;
  for (;;) {
    if (!read_line(line)) std::exit(3);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    if (want(v.as_object())) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_jsonrpc_agent SCRIPT\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::fprintf(stderr, "cannot open script %s\n", argv[1]);
    return 2;
  }
  std::string cmdline;
  while (std::getline(script, cmdline)) {
    if (cmdline.empty() || cmdline.front() == '#') continue;
    const std::size_t sp = cmdline.find(' ');
    const std::string cmd = cmdline.substr(0, sp);
    const std::string arg = sp == std::string::npos ? std::string() : cmdline.substr(sp + 1);
    if (cmd == "record") {
      record.emplace(arg, std::ios::app | std::ios::binary);
    } else if (cmd == "expect") {
      read_until([&](const boost::json::object& o) {
        const auto* m = o.if_contains("method");
        if (m == nullptr || !m->is_string() || m->get_string() != arg) return false;
        const auto* id = o.if_contains("id");
        last_id = id ? boost::json::serialize(*id) : "null";
        return true;
      });
    } else if (cmd == "expect_reply") {
      read_until([&](const boost::json::object& o) {
        const auto* id = o.if_contains("id");
        return !o.contains("method") && id != nullptr && boost::json::serialize(*id) == arg;
      });
    } else if (cmd == "send") {
      write_out(substitute(arg) + "\n");
    } else if (cmd == "partial") {
      write_out(substitute(arg));
    } else if (cmd == "bytes") {
      std::string raw;
      for (std::size_t i = 0; i + 1 < arg.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
      }
      write_out(raw);
    } else if (cmd == "flood") {
      const std::size_t sp2 = arg.find(' ');
      const int n = std::atoi(arg.substr(0, sp2).c_str());
      const std::string text = arg.substr(sp2 + 1);
      std::string chunk;
      for (int i = 0; i < n; ++i) chunk += replace_all(substitute(text), "$n", std::to_string(i)) + "\n";
      write_out(chunk);
    } else if (cmd == "drain") {
      std::string line;
      while (read_line(line)) {
      }
    } else if (cmd == "close_stdin") {
      ::close(0);
    } else if (cmd == "hang") {
      for (;;) ::pause();
    } else if (cmd == "exit") {
      std::fflush(stdout);
      _exit(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "unknown script command: %s\n", cmd.c_str());
      return 2;
    }
  }
  return 0;
}
