// Muse Code's model list entries as Model records.
//
//   std::set<std::string> taken;
//   auto e = muse::model_from_entry(entry, taken);   // {default flag, model}, or none
//
// Pure apart from `taken`; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json/value.h"
#include "proto/agent.h"

namespace quarn::harness::muse {

// "muse-fast" → "Muse Fast": each "-"-separated piece with an ASCII lower-case
// first letter capitalised, joined with spaces.
[[nodiscard]] std::string label_from_id(std::string_view id);

// One entry of Muse's model list: none when it has no id or its id is taken
// (the id is then added to `taken`); else the entry's default flag and the model.
[[nodiscard]] std::optional<std::pair<bool, proto::Model>> model_from_entry(const json::Value& entry,
                                                                            std::set<std::string>& taken);

}  // namespace quarn::harness::muse
