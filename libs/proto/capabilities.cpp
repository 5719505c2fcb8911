#include "proto/capabilities.h"

namespace quarn::proto {

std::vector<std::string> capabilities() {
  return {
      "composer-references-v1",
      "message-queue-v1",
      "message-queue-actions-v1",
      "message-queue-attachments-v1",
      "message-queue-clean-attachment-text-v1",
      "message-queue-edit-lease-v1",
      "harness-updates-v1",
      "projectless-scratch-v1",
      "sidebar-section-order-v1",
      "provider-switch-v1",
      "background-tasks-v1",
      "jyq-interface-v1",
      "update-ability-v1",
      "attachment-store-v1",
      "voice-client-media-v1",
  };
}

}  // namespace quarn::proto
