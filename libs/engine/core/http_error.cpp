#include "engine/core/http_error.h"

#include <boost/url/parse.hpp>

namespace quarn::engine::core {
namespace {

std::mutex budget_mu;
std::shared_ptr<NetworkBudget> installed_budget;

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string t(s);
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
  };
  const std::string scheme = lower(parsed->scheme());
  std::string out = scheme + "://" + lower(parsed->encoded_host());
  // A scheme's default port is left out, as URL parsers normalise it.
  const std::string_view port = parsed->port();
  const bool default_port = (port == "80" && (scheme == "http" || scheme == "ws")) ||
                            (port == "443" && (scheme == "https" || scheme == "wss"));
  if (parsed->has_port() && !port.empty() && !default_port) {
    out += ':';
    out += port;
  }
  return out;
}

std::string describe(const HttpError& error) {
  std::string out;
  if (error.url) {
    if (auto origin = origin_of(*error.url)) {
      out = *origin;
      out += ": ";
    }
  }
  out += error.text;
  for (const auto& cause : error.causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace

void RecordingNetworkBudget::report_failure(const HttpError& error) {
  std::lock_guard lock(mu_);
  failures_.push_back(error);
}

std::vector<HttpError> RecordingNetworkBudget::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void set_network_budget(std::shared_ptr<NetworkBudget> budget) {
  std::lock_guard lock(budget_mu);
  installed_budget = std::move(budget);
}

std::string describe_http_error(HttpError error, NetworkBudget& budget) {
  std::string text = describe(error);
  budget.report_failure(error);
  return text;
}

std::string describe_http_error(HttpError error) {
  std::shared_ptr<NetworkBudget> budget;
  {
    std::lock_guard lock(budget_mu);
    budget = installed_budget;
  }
  if (budget) return describe_http_error(std::move(error), *budget);
  return describe(error);
}

}  // namespace quarn::engine::core
