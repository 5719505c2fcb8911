// The process environment as the settings readers see it.
//
// Readers take an `Environment` so tests can fix the variables; the program
// passes `process_environment()`, which reads the real environment on every
// call (nothing is cached). `FakeEnvironment` is the test seam.
//
// Values are raw bytes, as the platform gives them: no Unicode check here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::cli {

// Read-only view of environment variables. Implementations are safe from any
// thread.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of `name`, or nothing when it is unset (an empty value is set).
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of this process.
[[nodiscard]] const Environment& process_environment();

// A fixed set of variables for tests. Thread-compatible: set before sharing.
class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  FakeEnvironment& set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
  }
  FakeEnvironment& unset(const std::string& name) {
    vars_.erase(name);
    return *this;
  }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quarn::cli
