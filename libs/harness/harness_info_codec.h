// The wire form of HarnessInfo, the description of one harness that the
// harness list answers with: an object with the keys "id", "name",
// "supportsSteering", "steeringMode", "reasoningLevels", "installed",
// "canInstall", then "enabled" (only when known), "accessModes" (only when not
// empty), "supportsPlan" (only when true) and "icon" (only when present).
//
//   json::to_string(info)
//   // {"id":"cursor","name":"Cursor","supportsSteering":true,"steeringMode":"step-boundary",
//   //  "reasoningLevels":[],"installed":true,"canInstall":false,"enabled":true,
//   //  "accessModes":["full-access"]}
//
// A reader takes an absent "enabled" as unknown, an absent "supportsPlan" as
// false, an absent "accessModes" as empty and an absent "icon" as none.
#pragma once

#include "harness/harness.h"
#include "proto/json_support.h"

namespace quarn::json {

QUARN_PROTO_RECORD(harness::HarnessInfo, "HarnessInfo", field("id", &T::id), field("name", &T::name),
                   field("supportsSteering", &T::supports_steering), field("steeringMode", &T::steering_mode),
                   field("reasoningLevels", &T::reasoning_levels), field("installed", &T::installed),
                   field("canInstall", &T::can_install), field("enabled", &T::enabled).or_default().skip_if_none(),
                   field("accessModes", &T::access_modes).or_default().skip_if_empty(),
                   field("supportsPlan", &T::supports_plan).or_default().skip_if_false(),
                   field("icon", &T::icon).or_default().skip_if_none());

}  // namespace quarn::json
