#include "proto/redact.h"

#include <array>
#include <optional>
#include <vector>

#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

using internal::ascii_lower;
using internal::decode_utf8;
using internal::is_ascii_alnum;
using internal::is_ascii_alpha;
using internal::is_ascii_digit;
using internal::is_unicode_space;

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kCode = "[code]";
constexpr std::string_view kPrivateKey = "[private key redacted]";
constexpr std::string_view kQueryElided = "?\u2026";

constexpr std::array<std::string_view, 13> kSecretKeywords = {
    "token", "secret", "password", "passwd", "key",    "code", "state",
    "verifier", "session", "cookie", "auth", "credential", "otp"};

constexpr std::array<std::string_view, 8> kAuthSchemes = {"ntlm",   "hawk",   "basic",  "token",
                                                         "bearer", "digest", "apikey", "negotiate"};

constexpr std::array<std::string_view, 6> kCodeNotSecretAfter = {"http",   "exit",   "error",
                                                                "status", "return", "response"};

// Incoming-webhook hosts of chat and automation services: their URL paths are
// the credential.
constexpr std::array<std::string_view, 10> kWebhookHosts = {
    "discord.com",     "discordapp.com",   "ptb.discord.com",  "canary.discord.com",
    "hooks.slack.com", "maker.ifttt.com",  "hooks.zapier.com", "api.telegram.org",
    "outlook.office.com", "chat.googleapis.com"};
constexpr std::string_view kOffice365WebhookDomain = "webhook.office.com";

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_key_char(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_token_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

constexpr std::string_view kKeyLeadSet = "\"'(,-[`{";
constexpr std::string_view kWordOpenSet = "\"'([<{`";
constexpr std::string_view kWordCloseSet = "\"'.,;:)]}>`!?";
constexpr std::string_view kValueEdgeSet = "\"'`,;)}]";

bool is_env_name(std::string_view s) {
  if (s.size() < 2 || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

bool contains_keyword(std::string_view lower) {
  for (auto k : kSecretKeywords) {
    if (lower.find(k) != std::string_view::npos) return true;
  }
  return false;
}

bool is_auth_scheme(std::string_view lower) {
  for (auto s : kAuthSchemes) {
    if (lower == s) return true;
  }
  return false;
}

// Trims, at both ends, every byte for which `keep` is false.
template <typename Pred>
std::string_view trim_if_not(std::string_view s, Pred keep) {
  std::size_t a = 0, b = s.size();
  while (a < b && !keep(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && !keep(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string_view trim_to_alnum(std::string_view s) {
  return trim_if_not(s, [](unsigned char c) { return is_ascii_alnum(c); });
}

// Index of the closing quote `q` in `s`, a backslash escaping the next byte.
std::optional<std::size_t> find_closing(std::string_view s, char q) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return std::nullopt;
}

bool is_webhook_host(std::string_view host) {
  for (auto h : kWebhookHosts) {
    if (host == h) return true;
  }
  if (host == kOffice365WebhookDomain) return true;
  return host.size() > kOffice365WebhookDomain.size() + 1 && host.ends_with(kOffice365WebhookDomain) &&
         host[host.size() - kOffice365WebhookDomain.size() - 1] == '.';
}

enum class Mode { kPlain, kAwaitSeparator, kAwaitValue, kInValue };

class Redactor {
 public:
  Redactor(std::string& out, bool command_mode) : out_(out), command_mode_(command_mode) {}

  void run(std::string_view text) {
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < text.size()) {
      std::size_t len;
      char32_t c = decode_utf8(text, i, len);
      if (is_unicode_space(c)) {
        if (word_start != std::string_view::npos) {
          finish_word(text.substr(word_start, i - word_start));
          word_start = std::string_view::npos;
        }
        if (c == '\n' && (mode_ == Mode::kAwaitSeparator || mode_ == Mode::kInValue)) mode_ = Mode::kPlain;
        pending_.append(text.substr(i, len));
      } else if (word_start == std::string_view::npos) {
        word_start = i;
      }
      i += len;
    }
    if (word_start != std::string_view::npos) finish_word(text.substr(word_start));
    out_.append(pending_);
  }

 private:
  std::string& out_;
  std::string pending_;
  std::string previous_word_;
  Mode mode_ = Mode::kPlain;
  char quote_ = 0;  // the quote of kInValue, 0 for none
  bool value_flag_ = false;
  bool command_mode_;

  void finish_word(std::string_view word) {
    feed(word);
    previous_word_ = ascii_lower(word);
  }

  void append(std::string_view piece) {
    out_.append(pending_);
    pending_.clear();
    out_.append(piece);
  }
  void append(char c) { append(std::string_view(&c, 1)); }

  void feed(std::string_view word) {
    if (word.empty()) return;
    switch (mode_) {
      case Mode::kPlain:
        plain_word(word);
        return;
      case Mode::kAwaitSeparator: {
        std::size_t sep = word.starts_with("=>") ? 2 : (word[0] == ':' || word[0] == '=') ? 1 : 0;
        if (sep == 0) {
          mode_ = Mode::kPlain;
          plain_word(word);
          return;
        }
        append(word.substr(0, sep));
        mode_ = Mode::kAwaitValue;
        feed(word.substr(sep));
        return;
      }
      case Mode::kAwaitValue:
        await_value(word);
        return;
      case Mode::kInValue:
        in_value(word);
        return;
    }
  }

  void await_value(std::string_view word) {
    if (word == ":" || word == "=" || word == "=>") {
      append(word);
      return;
    }
    mode_ = Mode::kPlain;
    if (value_flag_) {
      authorization_value(word);
      return;
    }
    if (word == "{") {
      append(word);
      return;
    }
    if (is_quote(word[0])) {
      char q = word[0];
      append(q);
      if (word.size() == 1) {
        enter_value(q, false);
        return;
      }
      std::string_view rest = word.substr(1);
      auto close = find_closing(rest, q);
      if (!close) {
        append(kRedacted);
        enter_value(q, true);
      } else if (*close == 0) {
        append(q);
        feed(rest.substr(1));
      } else {
        append(looks_like_code(rest.substr(0, *close)) ? kCode : kRedacted);
        append(q);
        feed(rest.substr(*close + 1));
      }
      return;
    }
    append(redact_value(word));
  }

  void authorization_value(std::string_view word) {
    if (is_quote(word[0])) {
      char q = word[0];
      append(q);
      if (word.size() == 1) {
        enter_value(q, false);
        return;
      }
      std::string_view rest = word.substr(1);
      auto close = find_closing(rest, q);
      if (close && *close == 0) {
        append(q);
        feed(rest.substr(1));
      } else if (close) {
        append(kRedacted);
        append(q);
        feed(rest.substr(*close + 1));
      } else {
        scheme_or_redacted(rest);
        enter_value(q, value_flag_);
      }
      return;
    }
    scheme_or_redacted(word);
    enter_value(0, value_flag_);
  }

  // A scheme word ("Bearer") stays and the credential after it is redacted;
  // anything else is itself the credential.
  void scheme_or_redacted(std::string_view word) {
    if (is_auth_scheme(ascii_lower(word))) {
      append(word);
      value_flag_ = false;
    } else {
      append(kRedacted);
      value_flag_ = true;
    }
  }

  void enter_value(char quote, bool flag) {
    mode_ = Mode::kInValue;
    quote_ = quote;
    value_flag_ = flag;
  }

  void in_value(std::string_view word) {
    if (quote_ == 0) {
      if (!value_flag_) {
        append(kRedacted);
      } else {
        pending_.clear();
      }
      value_flag_ = true;
      return;
    }
    auto close = find_closing(word, quote_);
    if (!value_flag_) {
      if (!close || *close != 0) append(kRedacted);
    } else {
      pending_.clear();
    }
    if (!close) {
      value_flag_ = true;
      return;
    }
    char q = quote_;
    mode_ = Mode::kPlain;
    quote_ = 0;
    append(q);
    feed(word.substr(*close + 1));
  }

  struct SecretKey {
    bool secret = false;
    bool authorization = false;
  };

  SecretKey decide(std::string_view key) const {
    std::string lower = ascii_lower(key);
    if (lower == "authorization" || lower == "proxy-authorization") return {true, true};
    if (lower == "access" || lower == "refresh") return {true, false};
    if (lower == "code") {
      std::string_view prev = trim_to_alnum(previous_word_);
      for (auto w : kCodeNotSecretAfter) {
        if (prev == w) return {};
      }
    }
    if (contains_keyword(lower)) return {true, false};
    if (command_mode_ && command_secret_name(lower)) return {true, false};
    return {};
  }

  static bool command_secret_name(std::string_view lower) {
    for (auto k : {"webhook", "passphrase", "privatekey"}) {
      if (lower.find(k) != std::string_view::npos) return true;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lower.size(); ++i) {
      if (i == lower.size() || lower[i] == '-' || lower[i] == '.' || lower[i] == '_') {
        std::string_view piece = lower.substr(start, i - start);
        for (auto k : {"pwd", "pat", "dsn", "pass", "passwd", "private"}) {
          if (piece == k) return true;
        }
        start = i + 1;
      }
    }
    return false;
  }

  void plain_word(std::string_view word) {
    std::size_t i = 0;
    char open_quote = 0;
    while (i < word.size() && in_set(word[i], kKeyLeadSet)) {
      open_quote = is_quote(word[i]) ? word[i] : 0;
      ++i;
    }
    std::size_t key_end = i;
    while (key_end < word.size() && is_key_char(static_cast<unsigned char>(word[key_end]))) ++key_end;
    std::string_view key = word.substr(i, key_end - i);
    if (key.empty() || key.size() > 64 || !is_ascii_alpha(static_cast<unsigned char>(key[0])) ||
        looks_like_token(key) || looks_like_code(key)) {
      no_key_word(word);
      return;
    }
    std::size_t k = key_end;
    if (open_quote != 0 && k < word.size() && word[k] == open_quote) ++k;
    std::size_t sep_len = 0;
    if (k < word.size()) {
      std::string_view after = word.substr(k);
      if (after.starts_with("=>")) {
        sep_len = 2;
      } else if (after[0] == '=' || after[0] == ':') {
        sep_len = 1;
      } else {
        no_key_word(word);
        return;
      }
      if (after.substr(sep_len).starts_with("//")) {
        no_key_word(word);
        return;
      }
    }
    std::string_view head = word.substr(0, k + sep_len);
    std::string_view value = word.substr(k + sep_len);
    SecretKey verdict = decide(key);
    if (verdict.secret && sep_len == 0) {
      append(redact_word(word));
      mode_ = Mode::kAwaitSeparator;
      value_flag_ = verdict.authorization;
      return;
    }
    if (verdict.secret) {
      append(head);
      mode_ = Mode::kAwaitValue;
      value_flag_ = verdict.authorization;
      feed(value);
      return;
    }
    if (sep_len != 0 && !value.empty()) {
      if (command_mode_ && sep_len == 1 && word[k] == '=' && is_env_name(key)) {
        append(head);
        mode_ = Mode::kAwaitValue;
        value_flag_ = false;
        feed(value);
        return;
      }
      append(head);
      feed(value);
      return;
    }
    no_key_word(word);
  }

  void no_key_word(std::string_view word) {
    if (word.size() > 1 && is_quote(word[0])) {
      auto close = find_closing(word.substr(1), word[0]);
      if (close && *close + 1 < word.size() - 1) {
        append(redact_word(word.substr(0, *close + 2)));
        feed(word.substr(*close + 2));
        return;
      }
    }
    if (word.find("://") == std::string_view::npos) {
      std::size_t comma = word.find(',');
      if (comma != std::string_view::npos && comma + 1 < word.size()) {
        feed(word.substr(0, comma + 1));
        feed(word.substr(comma + 1));
        return;
      }
    }
    append(redact_word(word));
  }

  std::string redact_word(std::string_view word) const {
    std::size_t a = 0;
    while (a < word.size() && in_set(word[a], kWordOpenSet)) ++a;
    std::size_t b = word.size();
    while (b > a && in_set(word[b - 1], kWordCloseSet)) --b;
    std::string_view core = word.substr(a, b - a);
    if (core.empty()) return std::string(word);
    std::string result(word.substr(0, a));
    std::string_view prev = trim_to_alnum(previous_word_);
    if (prev == "basic" || prev == "bearer") {
      result.append(kRedacted);
    } else if (core.find("://") != std::string_view::npos) {
      result.append(redact_url(core));
    } else {
      result.append(redact_core(core));
    }
    result.append(word.substr(b));
    return result;
  }

  static std::string redact_url(std::string_view core) {
    std::size_t scheme_end = core.find("://") + 3;
    std::string out(core.substr(0, scheme_end));
    std::string_view remainder = core.substr(scheme_end);
    std::size_t auth_end = remainder.find_first_of("/?#");
    if (auth_end == std::string_view::npos) auth_end = remainder.size();
    std::string_view authority = remainder.substr(0, auth_end);
    std::string_view tail = remainder.substr(auth_end);
    std::size_t path_end = tail.find_first_of("?#");
    if (path_end == std::string_view::npos) path_end = tail.size();
    std::string_view path = tail.substr(0, path_end);
    std::string_view rest = tail.substr(path_end);

    std::string_view host = authority;
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.append(kRedacted).append(authority.substr(at));
      host = authority.substr(at + 1);
    } else {
      out.append(authority);
    }
    std::string host_lower = ascii_lower(host.substr(0, host.find(':')));
    if (is_webhook_host(host_lower) && path.size() >= 2) {
      out.append("/").append(kRedacted);
    } else {
      std::size_t start = 0;
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
          std::string_view piece = path.substr(start, i - start);
          out.append(looks_like_token(piece) || looks_like_code(piece) ? kRedacted : piece);
          if (i < path.size()) out.push_back('/');
          start = i + 1;
        }
      }
    }
    if (!rest.empty()) out.append(kQueryElided);
    return out;
  }

  static std::string redact_core(std::string_view core) {
    for (char sep : {'=', ':'}) {
      std::size_t p = core.find(sep);
      if (p == std::string_view::npos || p + 1 >= core.size()) continue;
      std::string_view before = core.substr(0, p);
      std::string name = ascii_lower(
          trim_if_not(before, [](unsigned char c) { return is_ascii_alnum(c) || c == '_'; }));
      if (contains_keyword(name)) {
        std::string out(before);
        out.push_back(sep);
        out.append(kRedacted);
        return out;
      }
    }
    if (looks_like_token(core)) return std::string(kRedacted);
    if (looks_like_code(core)) return std::string(kCode);
    return std::string(core);
  }

  static std::string redact_value(std::string_view word) {
    std::size_t a = 0;
    while (a < word.size() && in_set(word[a], kValueEdgeSet)) ++a;
    std::size_t b = word.size();
    while (b > a && in_set(word[b - 1], kValueEdgeSet)) --b;
    std::string_view core = word.substr(a, b - a);
    if (core.empty()) return std::string(word);
    std::string out(word.substr(0, a));
    out.append(looks_like_code(core) ? kCode : kRedacted);
    out.append(word.substr(b));
    return out;
  }
};

std::string redact_private_keys(std::string_view text) {
  if (text.find("PRIVATE KEY") == std::string_view::npos) return std::string(text);
  std::string out;
  bool inside = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(i, end - i);
    i = end;
    bool names_key = line.find("PRIVATE KEY") != std::string_view::npos;
    bool begins = line.find("-----BEGIN") != std::string_view::npos;
    bool ends = line.find("-----END") != std::string_view::npos;
    if (!inside) {
      if (begins && names_key) {
        out.append(kPrivateKey);
        if (line.ends_with('\n')) out.push_back('\n');
        inside = !ends;
      } else {
        out.append(line);
      }
    } else if (ends && names_key) {
      inside = false;
    }
  }
  return out;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    char next = text[i + 1];
    if (next == ']') {
      std::size_t j = i + 2;
      std::size_t stop = text.size();
      while (j < text.size()) {
        if (text[j] == '\x07') {
          stop = j + 1;
          break;
        }
        if (text[j] == '\x1b') {
          stop = j + 1 < text.size() ? internal::next_boundary(text, j + 2) : text.size();
          break;
        }
        ++j;
      }
      i = stop;
    } else if (next == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j < text.size() ? j + 1 : text.size();
    } else {
      i = internal::next_boundary(text, i + 2);
    }
  }
  return out;
}

void redact_text(std::string_view text, std::string& out, bool command_mode) {
  Redactor(out, command_mode).run(text);
}

std::string redact_text(std::string_view text, bool command_mode) {
  std::string out;
  redact_text(text, out, command_mode);
  return out;
}

std::string redact_output(std::string_view text) { return redact_text(strip_ansi(text), false); }

std::string redact_command_output(std::string_view text) {
  return redact_text(redact_private_keys(strip_ansi(text)), true);
}

bool looks_like_token(std::string_view s) {
  struct Prefix {
    std::string_view prefix;
    std::size_t min_len;
  };
  static constexpr std::array<Prefix, 16> kPrefixes = {{
      {"sk-", 11},      // OpenAI and Anthropic secret keys
      {"sk_", 11},      // Stripe secret
      {"pk_", 11},      // Stripe publishable
      {"rk_", 11},      // Stripe restricted
      {"ghp_", 12},     // GitHub classic personal access
      {"gho_", 12},     // GitHub OAuth
      {"ghu_", 12},     // GitHub user-to-server
      {"ghs_", 12},     // GitHub server-to-server
      {"ghr_", 12},     // GitHub refresh
      {"github_pat_", 19},
      {"xai-", 12},
      {"xoxb-", 13},    // Slack bot
      {"xoxp-", 13},    // Slack user
      {"glpat-", 14},   // GitLab personal access
      {"AKIA", 12},     // AWS access key id
      {"ya29.", 13},    // Google OAuth access
  }};
  if (s.starts_with("eyJ") && s.size() >= 21 && s.find('.') != std::string_view::npos) return true;
  for (const auto& p : kPrefixes) {
    if (s.starts_with(p.prefix) && s.size() >= p.min_len) return true;
  }
  if (s.size() < 32) return false;
  if (s[0] == '.' || s[0] == '/' || s[0] == '~') return false;
  if (s.find("..") != std::string_view::npos) return false;
  int slashes = 0;
  bool digit = false, letter = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_token_char(c)) return false;
    if (c == '/') ++slashes;
    digit = digit || is_ascii_digit(c);
    letter = letter || is_ascii_alpha(c);
  }
  return slashes <= 2 && digit && letter;
}

bool looks_like_code(std::string_view s) {
  std::size_t pieces = 0;
  bool digit = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-') continue;
    std::string_view piece = s.substr(start, i - start);
    if (piece.size() < 4) return false;
    for (char c : piece) {
      bool up = c >= 'A' && c <= 'Z';
      bool dg = c >= '0' && c <= '9';
      if (!up && !dg) return false;
      digit = digit || dg;
    }
    ++pieces;
    start = i + 1;
  }
  return pieces >= 2 && digit;
}

// ---- commands that print secrets ----

namespace {

std::string_view last_component(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_secret_file(std::string_view arg) {
  std::string name = ascii_lower(last_component(arg));
  if (name.starts_with(".env")) return true;
  if (name.find("credentials") != std::string::npos) return true;
  if (name.size() >= 4 && (name.ends_with(".pem") || name.ends_with(".key"))) return true;
  if (name.starts_with("id_")) return true;
  return name == ".pgpass" || name == ".pypirc" || name == ".netrc" || name == ".npmrc";
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (s == x) return true;
  }
  return false;
}

bool adjacent(const std::vector<std::string_view>& args, std::string_view a,
              std::initializer_list<std::string_view> b) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && one_of(args[i + 1], b)) return true;
  }
  return false;
}

bool any_arg(const std::vector<std::string_view>& args, std::initializer_list<std::string_view> set) {
  for (auto a : args) {
    if (one_of(a, set)) return true;
  }
  return false;
}

bool segment_prints_secrets(std::string_view segment) {
  auto words = internal::split_space(segment);
  std::size_t i = 0;
  while (i < words.size()) {
    std::string_view name = last_component(words[i]);
    if (one_of(name, {"sudo", "doas", "exec", "time", "nohup", "xargs", "command"})) {
      ++i;
      continue;
    }
    std::size_t eq = words[i].find('=');
    if (eq != std::string_view::npos && is_env_name(words[i].substr(0, eq))) {
      ++i;
      continue;
    }
    if (one_of(name, {"sh", "zsh", "ksh", "bash", "dash", "fish"}) && i + 1 < words.size() &&
        words[i + 1].starts_with('-') && words[i + 1].find('c') != std::string_view::npos) {
      i += 2;
      continue;
    }
    break;
  }
  if (i >= words.size()) return false;
  std::string_view cmd = last_component(words[i]);
  std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  auto arg = [&](std::size_t k) { return k < args.size() ? args[k] : std::string_view(); };
  auto has = [&](std::size_t k) { return k < args.size(); };

  if (cmd == "printenv") return true;
  if (cmd == "env") {
    for (auto a : args) {
      if (!a.starts_with('-') && a.find('=') == std::string_view::npos) return false;
    }
    return true;
  }
  if (cmd == "set") return args.empty();
  if (one_of(cmd, {"export", "declare", "typeset"})) return args.empty() || any_arg(args, {"-p", "-x"});
  if (one_of(cmd, {"cat", "bat", "xxd", "nl", "less", "more", "head", "tail", "strings"})) {
    for (auto a : args) {
      if (!a.starts_with('-') && is_secret_file(a)) return true;
    }
    return false;
  }
  if (one_of(cmd, {"gpg", "gpg2"})) return any_arg(args, {"-d", "--decrypt"});
  if (cmd == "base64") return any_arg(args, {"-d", "--decode", "-D"});
  if (one_of(cmd, {"pass", "gopass"})) return has(0) && one_of(arg(0), {"show", "cat"});
  if (cmd == "op") {
    return (has(0) && one_of(arg(0), {"inject", "read"})) || (has(1) && arg(0) == "item" && arg(1) == "get");
  }
  if (cmd == "gh") return has(1) && arg(0) == "auth" && arg(1) == "token";
  if (cmd == "aws") return has(1) && arg(0) == "configure" && one_of(arg(1), {"get", "export-credentials"});
  if (cmd == "az") return adjacent(args, "account", {"get-access-token"});
  if (cmd == "gcloud") return adjacent(args, "auth", {"print-access-token", "print-identity-token"});
  if (cmd == "security") {
    return has(0) && one_of(arg(0), {"find-internet-password", "find-generic-password"});
  }
  return false;
}

}  // namespace

bool command_prints_secrets(std::string_view command) {
  std::string normalized(command);
  for (char& c : normalized) {
    if (in_set(c, "\"'()`{}")) c = ' ';
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= normalized.size(); ++i) {
    if (i < normalized.size() && !in_set(normalized[i], "\n&;|")) continue;
    if (segment_prints_secrets(std::string_view(normalized).substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace quarn::proto
