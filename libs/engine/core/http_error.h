// The failure of an outgoing HTTP request, and its one-line description.
//
//   HttpError e{.url = "https://edge.example:8443/v1/rooms?x=1",
//               .text = "error sending request", .causes = {"connection refused"}};
//   describe_http_error(std::move(e), budget)
//   // "https://edge.example:8443: error sending request: connection refused"
//
// HttpError is what the engine's HTTP client reports of a failed request; the
// client fills it. Every description also reports the failure to the
// engine's network budget (admission of new connections backs off on
// failures), through the NetworkBudget interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine::core {

// A failed HTTP request. A plain value.
struct HttpError {
  enum class Kind { kConnect, kTimeout, kStatus, kBody, kOther };
  Kind kind = Kind::kOther;
  // The request's URL, when the failure is tied to one.
  std::optional<std::string> url;
  // The client's own text for the failure.
  std::string text;
  // The chain of underlying causes, outermost first.
  std::vector<std::string> causes;
  // The response status, for kStatus.
  std::optional<int> status;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// Where failed requests are reported: the engine's network admission budget.
// Implementations are safe from any thread.
class NetworkBudget {
 public:
  virtual ~NetworkBudget() = default;
  virtual void report_failure(const HttpError& error) = 0;
};

// A budget that only records what it was told; for tests. Safe from any thread.
class RecordingNetworkBudget final : public NetworkBudget {
 public:
  void report_failure(const HttpError& error) override;
  [[nodiscard]] std::vector<HttpError> failures() const;

 private:
  mutable std::mutex mu_;
  std::vector<HttpError> failures_;
};

// Installs the process's network budget (replacing any earlier one; nullptr
// removes it). The sync transport installs the real one.
void set_network_budget(std::shared_ptr<NetworkBudget> budget);

// "<origin>: <text>: <cause 1>: <cause 2>…", where the origin (scheme, host
// and port; never path, query or user info) comes first only when the error
// carries a URL that parses; reports the failure to `budget`. Never fails.
[[nodiscard]] std::string describe_http_error(HttpError error, NetworkBudget& budget);

// The same, reporting to the installed budget (none: no report).
[[nodiscard]] std::string describe_http_error(HttpError error);

}  // namespace quarn::engine::core
