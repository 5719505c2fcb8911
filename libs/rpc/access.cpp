#include "rpc/access.h"

#include <algorithm>
#include <array>

namespace quarn::rpc {

namespace {

// Both lists are kept sorted (byte order) for binary search.
constexpr std::array<std::string_view, 46> kLocalOnly = {
    "AccessToken",        "AddAgentApiKey",      "AppQuitting",       "CallPluginService",
    "CallPluginTool",     "CheckTemplateUpdates", "CloudSessionSetReach", "CloudSetReach",
    "CreateTemplate",     "CreateTheme",         "DecideTemplate",    "DeleteAccount",
    "DeleteTemplate",     "DeleteTheme",         "DescribeApp",       "DescribeElements",
    "ExportPlugin",       "ExportTemplate",      "GetBackgroundSettings", "GetTheme",
    "ImportTemplate",     "ListPluginTools",     "ListTemplates",     "ListThemes",
    "NewPlugin",          "PluginAgents",        "PluginSend",        "PluginSigningKey",
    "PluginToolResult",   "PostNotification",    "QuitCheck",         "ReviewTemplate",
    "ServePluginTools",   "SetBackgroundSettings", "SetBuiltinPlugins", "SignPlugin",
    "StepUp",             "TemplateStatus",      "UpdateTemplate",    "UpdateTheme",
    "UseTemplate",        "UseTheme",            "VerifyPlugin",      "WatchPluginChannel",
    "WatchPluginTools",   "WatchThemes",
};

constexpr std::array<std::string_view, 45> kAgent = {
    "AwaitBackground",  "CallPluginTool",   "CheckPluginUpdates", "CreateTemplate",   "CreateTheme",
    "DeleteTemplate",   "DeleteTheme",      "DescribeApp",        "DescribeElements", "DeviceStats",
    "EngineInfo",       "ExportPlugin",     "ExportTemplate",     "GetTheme",         "ImportTemplate",
    "InstallPlugin",    "ListAgentAccounts", "ListBackgroundCommands", "ListHarnesses", "ListModels",
    "ListPluginTools",  "ListPlugins",      "ListTemplates",      "ListThemes",       "LocalDevice",
    "Mutate",           "NewPlugin",        "PluginStatus",       "PublishImage",     "PublishVisual",
    "QueueCommand",     "QueueMessage",     "ReadCommandOutput",  "RunCommand",       "StopCommand",
    "TemplateStatus",   "UpdateTheme",      "UseTemplate",        "UseTheme",         "WatchChats",
    "WatchDevices",     "WatchDocMessages", "WatchPluginTools",   "WatchSessions",    "WatchSpaces",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view method) {
  return std::binary_search(list.begin(), list.end(), method);
}

// The member `key` of an object, or null.
using json::member;

}  // namespace

bool local_only(std::string_view method) { return listed(kLocalOnly, method); }

bool agent_allowed(std::string_view method) { return listed(kAgent, method); }

bool peer_refused(std::string_view method, const json::Value& params) {
  if (local_only(method)) return true;
  if (method != "InstallPlugin") return false;
  const json::Value* path = member(params, "path");
  return path && !path->is_null();
}

bool app_forward_only(std::string_view method, const json::Value& params) {
  if (method == "StagePluginPackage" || method == "ReviewPlugin") return true;
  if (method == "InstallPlugin") {
    const json::Value* upload = member(params, "upload");
    return upload && !upload->is_null();
  }
  if (method == "DecidePlugin") {
    const json::Value* allow = member(params, "allow");
    return !(allow && allow->is_bool() && !allow->get_bool());
  }
  return false;
}

std::span<const std::string_view> local_only_methods() { return kLocalOnly; }
std::span<const std::string_view> agent_methods() { return kAgent; }

}  // namespace quarn::rpc
