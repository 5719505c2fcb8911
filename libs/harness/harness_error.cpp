#include "harness/harness_error.h"

namespace quarn::harness {

HarnessError HarnessError::binary_not_found(std::string text) { return {Kind::BinaryNotFound, std::move(text)}; }
HarnessError HarnessError::protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
HarnessError HarnessError::adapter_install(std::string text) { return {Kind::AdapterInstall, std::move(text)}; }
HarnessError HarnessError::discovery(CatalogFailure failure) { return {Kind::ModelDiscovery, std::move(failure)}; }
HarnessError HarnessError::io(IoError error) { return {Kind::Io, std::move(error)}; }
HarnessError HarnessError::io(std::error_code code, std::string description) {
  return {Kind::Io, IoError{code, std::move(description)}};
}
HarnessError HarnessError::other(std::string text) { return {Kind::Other, std::move(text)}; }

const std::string& HarnessError::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

std::string HarnessError::message() const {
  switch (kind_) {
    case Kind::BinaryNotFound:
      return "harness binary not found: " + text();
    case Kind::Protocol:
      return "harness protocol error: " + text();
    case Kind::AdapterInstall:
      return "adapter install failed: " + text();
    case Kind::ModelDiscovery:
      return std::get<CatalogFailure>(payload_).display();
    case Kind::Io:
      return "io: " + std::get<IoError>(payload_).message();
    case Kind::Other:
      return text();
  }
  return text();
}

}  // namespace quarn::harness
