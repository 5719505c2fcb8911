// A scripted Codex stand-in. Copy it into a folder of its own; it reads its
// behaviour from files beside itself:
//   version  what "--version" prints (missing: "codex-cli unknown")
//   missing-native  when present, "--version" fails the way a Codex whose
//            npm install lost its native binary does
//   script   one directive per line for "app-server" mode:
//     reply <method> <json>            answer requests of <method> with this result
//     error <method> <code> <message>  answer them with an error
//     refuse-optout                    fail "initialize" while it carries optOutNotificationMethods
//     exit-on <method>                 write a stderr line and exit 3 when <method> arrives
//     silent <method>                  never answer <method>
//     after <method> <json line>       after <method> arrives, write this line; "{{/ptr}}" in it
//                                      becomes the text at that JSON pointer of the message read
//     after <method>#<n> <json line>   the same, only after the n-th <method>
//     stderr <text>                    write this line to stderr at start
//     ignore-term                      ignore SIGTERM (noting each one in "signals")
// A <method> written "<method>#<n>" in reply, error and silent applies to its n-th arrival only.
// It appends every line it reads to "record" and one line per app-server
// start, with its pid, to "starts". Requests without a directive get the result {}.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace fs = std::filesystem;

namespace {

fs::path own_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void append(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::app);
  out << line << "\n";
}

// Replaces each "{{/pointer}}" with the string (or JSON text) found there in `msg`.
std::string fill(std::string line, const boost::json::value& msg) {
  for (std::size_t at = line.find("{{"); at != std::string::npos; at = line.find("{{", at)) {
    const auto end = line.find("}}", at);
    if (end == std::string::npos) break;
    boost::system::error_code ec;
    const auto* found = msg.find_pointer(line.substr(at + 2, end - at - 2), ec);
    std::string text = !found ? "" : found->is_string() ? std::string(found->as_string()) : boost::json::serialize(*found);
    line.replace(at, end + 2 - at, text);
    at += text.size();
  }
  return line;
}

void send(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = own_dir();
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::string v = read_file(dir / "version");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (fs::exists(dir / "missing-native")) {
      std::cerr << "Error: Missing optional dependency @openai/codex-linux-x64. Reinstall Codex.\n";
      return 1;
    }
    std::cout << "codex-cli " << (v.empty() ? "unknown" : v) << "\n";
    return 0;
  }
  if (argc < 2 || std::string(argv[1]) != "app-server") {
    std::cerr << "fake codex: unsupported arguments\n";
    return 2;
  }
  append(dir / "starts", "start " + std::to_string(::getpid()));

  std::map<std::string, std::string> replies, silent, exits;
  std::map<std::string, std::pair<long, std::string>> errors;
  std::multimap<std::string, std::string> after;
  bool refuse_optout = false;
  std::istringstream script(read_file(dir / "script"));
  for (std::string line; std::getline(script, line);) {
    std::istringstream ls(line);
    std::string word, method;
    ls >> word;
    if (word == "ignore-term") {
      static const std::string signals = (dir / "signals").string();
      static int fd = ::open(signals.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      struct sigaction sa {};
      sa.sa_handler = [](int) { (void)!::write(fd, "term\n", 5); };
      sa.sa_flags = SA_RESTART;  // reading stdin goes on
      ::sigaction(SIGTERM, &sa, nullptr);
      continue;
    }
    if (word == "refuse-optout") {
      refuse_optout = true;
      continue;
    }
    if (word == "stderr") {
      std::string rest;
      std::getline(ls, rest);
      std::cerr << rest.substr(rest.empty() ? 0 : 1) << std::endl;
      continue;
    }
    ls >> method;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (word == "reply") replies[method] = rest;
    if (word == "silent") silent[method] = "";
    if (word == "exit-on") exits[method] = "";
    if (word == "after") after.emplace(method, rest);
    if (word == "error") {
      std::istringstream es(rest);
      long code = 0;
      es >> code;
      std::string msg;
      std::getline(es, msg);
      errors[method] = {code, msg.substr(msg.empty() ? 0 : 1)};
    }
  }

  std::map<std::string, int> seen;
  for (std::string line; std::getline(std::cin, line);) {
    append(dir / "record", line);
    boost::system::error_code ec;
    auto msg = boost::json::parse(line, ec);
    if (ec || !msg.is_object()) continue;
    const auto& o = msg.as_object();
    const auto* m = o.if_contains("method");
    if (!m || !m->is_string()) continue;
    const std::string method(m->as_string());
    const int nth = ++seen[method];
    const std::string nth_key = method + "#" + std::to_string(nth);
    auto pick = [&](const auto& table) -> std::string {
      if (table.contains(nth_key)) return nth_key;
      if (table.contains(method)) return method;
      return "";
    };
    if (exits.contains(method)) {
      std::cerr << "fatal: exiting on " << method << std::endl;
      return 3;
    }
    if (const auto* id = o.if_contains("id")) {
      boost::json::object reply{{"jsonrpc", "2.0"}, {"id", *id}};
      bool refused = false;
      if (method == "initialize" && refuse_optout) {
        const auto* caps = o.at("params").as_object().if_contains("capabilities");
        refused = caps && caps->as_object().contains("optOutNotificationMethods");
      }
      if (const std::string e = pick(errors); refused) {
        reply["error"] = {{"code", -32602}, {"message", "unknown field `optOutNotificationMethods`"}};
      } else if (!e.empty()) {
        reply["error"] = {{"code", errors[e].first}, {"message", errors[e].second}};
      } else if (const std::string r = pick(replies); !r.empty()) {
        reply["result"] = boost::json::parse(replies[r]);
      } else {
        reply["result"] = boost::json::object{};
      }
      if (pick(silent).empty()) send(boost::json::serialize(reply));
    }
    for (const std::string& key : {method, method + "#" + std::to_string(nth)}) {
      auto [lo, hi] = after.equal_range(key);
      for (auto it = lo; it != hi; ++it) send(fill(it->second, msg));
    }
  }
  return 0;
}
