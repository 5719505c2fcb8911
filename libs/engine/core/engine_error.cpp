#include "engine/core/engine_error.h"

#include "base/text.h"

namespace quarn::engine::core {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string EngineError::message() const {
  return std::visit(Overloaded{
                        [](const Token& t) { return t.error.message(); },
                        [](const Doc& d) { return "doc: " + d.error.message(); },
                        [](const Journal& j) { return "journal: " + j.error.message(); },
                        [](const Store& s) { return "store: " + s.text; },
                        [](const Harness& h) { return "harness: " + h.text; },
                        [](const Io& io) { return "io: " + io.error.text; },
                        [](const Other& o) { return o.message; },
                    },
                    value_);
}

std::string EngineError::debug() const {
  static constexpr std::string_view kNames[] = {"Token", "Doc", "Journal", "Store", "Harness", "Io", "Other"};
  std::string inner = std::visit(Overloaded{
                                     [](const Token& t) { return t.error.message(); },
                                     [](const Doc& d) { return d.error.message(); },
                                     [](const Journal& j) { return j.error.message(); },
                                     [](const Store& s) { return s.text; },
                                     [](const Harness& h) { return h.text; },
                                     [](const Io& io) { return io.error.text; },
                                     [](const Other& o) { return o.message; },
                                 },
                                 value_);
  return std::string(kNames[value_.index()]) + "(" + base::debug_quote(inner) + ")";
}

}  // namespace quarn::engine::core
