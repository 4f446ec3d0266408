#include "integrations/client_factory.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "integrations/gotify.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex {
namespace {

// The type key; std::nullopt when it is present but not a text, which matches no service.
std::optional<std::string> type_of(const Record& target) {
  const Record* type = find_key(target, "type");
  if (!type) return "telegram";
  if (!type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

// A field as stored; a value that is not a text counts as absent.
std::optional<std::string> field(const Record& target, std::string_view key) {
  const Record* value = find_key(target, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool filled(const Record& target, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto value = field(target, key);
    if (!value || value->empty()) return false;
  }
  return true;
}

// The value for a constructor that refuses an absent one.
std::string required(const Record& target, std::string_view key) {
  auto value = field(target, key);
  if (!value) throw std::invalid_argument(std::string(key) + " is missing");
  return *value;
}

std::string optional_text(const Record& target, std::string_view key) {
  return field(target, key).value_or("");
}

std::unique_ptr<NotificationClient> build(const std::string& type, const Record& t) {
  if (type == "telegram")
    return std::make_unique<TelegramClient>(required(t, "bot_token"), required(t, "chat_id"));
  if (type == "discord") return std::make_unique<DiscordClient>(required(t, "webhook_url"));
  if (type == "slack") return std::make_unique<SlackClient>(required(t, "webhook_url"));
  if (type == "ntfy") return std::make_unique<NtfyClient>(required(t, "topic"));
  if (type == "pushover")
    return std::make_unique<PushoverClient>(optional_text(t, "user_key"),
                                            optional_text(t, "app_token"));
  if (type == "gotify")
    return std::make_unique<GotifyClient>(optional_text(t, "gotify_url"),
                                          optional_text(t, "gotify_token"));
  return nullptr;
}

bool has_required_fields(const std::string& type, const Record& t) {
  if (type == "telegram") return filled(t, {"bot_token", "chat_id"});
  if (type == "discord" || type == "slack") return filled(t, {"webhook_url"});
  if (type == "ntfy") return filled(t, {"topic"});
  if (type == "pushover") return filled(t, {"user_key", "app_token"});
  if (type == "gotify") return filled(t, {"gotify_url", "gotify_token"});
  return false;
}

}  // namespace

std::unique_ptr<NotificationClient> make_client(const Record& target) {
  auto type = type_of(target);
  if (!type || !has_required_fields(*type, target)) return nullptr;
  return build(*type, target);
}

std::unique_ptr<NotificationClient> make_client_unchecked(const Record& target) {
  auto type = type_of(target);
  if (!type) return nullptr;
  return build(*type, target);
}

}  // namespace talvex
