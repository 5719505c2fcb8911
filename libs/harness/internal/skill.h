// A skill a harness offers. Stands in for the shared protocol's skill record
// until that record exists; fields follow its wire form.
#pragma once

#include <optional>
#include <string>

#include "proto/invocation.h"

namespace quarn::harness::internal {

struct Skill {
  std::string name;         // invocation name
  std::string path;         // skill file, or a pseudo-path such as "harness-skill:pi:<name>"
  std::string description;
  bool user_invocable = false;
  std::optional<proto::SkillCommand> command;
  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace quarn::harness::internal
