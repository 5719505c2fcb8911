#include "proto/providers.h"

#include <array>
#include <utility>

#include "proto/internal/text.h"

namespace quarn::proto {
namespace {

using K = HarnessId::Kind;

constexpr LoginOption kClaude[] = {{"Claude Code", std::nullopt}};
constexpr LoginOption kCodex[] = {{"Codex", std::nullopt}};
constexpr LoginOption kCursor[] = {{"Cursor", std::nullopt}};
constexpr LoginOption kDevin[] = {{"Devin", std::nullopt}};
constexpr LoginOption kGrok[] = {{"Grok", std::nullopt}};
constexpr LoginOption kHermes[] = {
    {"ChatGPT", "openai-codex"}, {"Nous Portal", "nous"}, {"xAI", "xai-oauth"}};
constexpr LoginOption kFx[] = {{"fx", std::nullopt}};
constexpr LoginOption kPi[] = {
    {"ChatGPT", "openai-codex"}, {"Claude", "anthropic"}, {"GitHub Copilot", "github-copilot"}};
constexpr LoginOption kOpencode[] = {{"ChatGPT", "openai"}, {"GitHub Copilot", "github-copilot"}};
constexpr LoginOption kAntigravity[] = {{"Antigravity", std::nullopt}};
constexpr LoginOption kMuse[] = {{"Muse Code", std::nullopt}};
constexpr LoginOption kThisProvider[] = {{"this provider", std::nullopt}};

constexpr ApiKeyOption kHermesKeys[] = {
    {"anthropic", "Anthropic"}, {"openai-api", "OpenAI"}, {"openrouter", "OpenRouter"},
    {"gemini", "Google Gemini"}, {"xai", "xAI"},          {"deepseek", "DeepSeek"}};
constexpr ApiKeyOption kPiKeys[] = {
    {"anthropic", "Anthropic"}, {"openai", "OpenAI"}, {"openrouter", "OpenRouter"},
    {"google", "Google Gemini"}, {"xai", "xAI"},      {"deepseek", "DeepSeek"}};

constexpr std::pair<std::string_view, std::string_view> kGroupLabels[] = {
    {"xai", "xAI"},
    {"xai-oauth", "xAI"},
    {"nous", "Nous Portal"},
    {"groq", "Groq"},
    {"meta", "Meta"},
    {"openai", "OpenAI"},
    {"openai-api", "OpenAI"},
    {"openai-codex", "ChatGPT"},
    {"google", "Google Gemini"},
    {"gemini", "Google Gemini"},
    {"google-gemini-cli", "Gemini"},
    {"copilot", "GitHub Copilot"},
    {"github-copilot", "GitHub Copilot"},
    {"mistral", "Mistral"},
    {"deepseek", "DeepSeek"},
    {"anthropic", "Anthropic"},
    {"openrouter", "OpenRouter"},
    {"qwen-oauth", "Qwen"},
    {"kimi-coding", "Kimi"},
    {"minimax-oauth", "MiniMax"},
};

constexpr std::pair<std::string_view, std::string_view> kDisplayNames[] = {
    {"xai", "xAI"},          {"xai-oauth", "xAI"},    {"nous", "Nous"},
    {"openai", "OpenAI"},    {"openai-codex", "OpenAI"}, {"copilot", "GitHub"},
    {"github-copilot", "GitHub"}, {"anthropic", "Anthropic"},
};

}  // namespace

std::span<const LoginOption> login_options(HarnessId harness) {
  switch (harness.kind()) {
    case K::ClaudeCode: return kClaude;
    case K::Codex: return kCodex;
    case K::Cursor: return kCursor;
    case K::Devin: return kDevin;
    case K::Grok: return kGrok;
    case K::Hermes: return kHermes;
    case K::Fx: return kFx;
    case K::Pi: return kPi;
    case K::Opencode: return kOpencode;
    case K::Antigravity: return kAntigravity;
    case K::Muse: return kMuse;
    case K::Mock:
    case K::Registry: return kThisProvider;
  }
  return kThisProvider;
}

std::span<const ApiKeyOption> api_key_options(HarnessId harness) {
  switch (harness.kind()) {
    case K::Hermes: return kHermesKeys;
    case K::Pi:
    case K::Opencode: return kPiKeys;
    default: return {};
  }
}

std::string account_group_label(HarnessId harness, std::string_view provider_id) {
  for (const auto& [id, label] : kGroupLabels) {
    if (id == provider_id) return std::string(label);
  }
  for (const auto& option : login_options(harness)) {
    if (option.provider && *option.provider == provider_id) return std::string(option.label);
  }
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= provider_id.size(); ++i) {
    if (i < provider_id.size() && provider_id[i] != '-' && provider_id[i] != '_') continue;
    std::string_view piece = provider_id.substr(start, i - start);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(internal::capitalize_first(piece));
    }
    start = i + 1;
  }
  return out;
}

std::string_view provider_display_name(std::string_view provider_id) {
  for (const auto& [id, name] : kDisplayNames) {
    if (id == provider_id) return name;
  }
  return "the provider";
}

}  // namespace quarn::proto
