/*
 * Builds the table of notification services once and answers lookups into it. Each row ties a
 * target record's `type` to its editor fields, its detail line, its pace limits, its urgency range
 * and a factory that turns field values into a client. The table is a function-local static, so
 * the Service pointers returned by find_service and target_service stay valid for the whole
 * process. target_urgency reads a target's priority keys and clamps them into a row's range.
 * target_service maps a record's `type` to its row and uses the default type only when the key is
 * missing.
 */
#include "integrations/service_table.h"

#include <algorithm>

#include "integrations/desktop.h"
#include "integrations/gotify.h"
#include "integrations/mqtt_target.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/target.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex {
namespace {

// Discord and Slack both take a pasted webhook address: one field serves both.
const ServiceField kWebhookUrl{
    "webhook_url", "Webhook URL",
    "https://discord.com/api/webhooks/... or https://hooks.slack.com/services/...", true};

// Groups and channels have negative chat ids, or a channel's @name; a private chat has a
// positive id.
bool group_chat(const Record& target) {
  // chat_id is read through target_field, so a JSON number such as -1001234567890 arrives as its
  // decimal text and the leading '-' is still seen. For example, "-100123" and "@news" count as
  // groups and "12345" does not. An absent or empty id counts as a private chat.
  const std::string chat = target_field(target, "chat_id").value_or("");
  return !chat.empty() && (chat.front() == '-' || chat.front() == '@');
}

// For servers behind a company or home certificate authority.
const ServiceField kCaFile{"ca_file", "CA Certificate (optional)", "/path/to/ca.pem (PEM)", false,
                           false};

// Designated initializers must follow Service's declaration order, so a row cannot list its
// members in any other order. The rows come out in the order written here, which is the order
// services() returns.
std::vector<Service> make_table() {
  // Each PaceLimit is {count, seconds, applies}, and every limit in a row holds at once. A
  // Telegram group target is therefore held to both one send a second and twenty a minute, while a
  // private chat fails group_chat and keeps only the first limit.
  return {
      {.key = "telegram",
       .label = "Telegram (Recommended)",
       .fields = {{"bot_token", "Bot Token", "123456789:ABCdefGHIjklMNOpqrSTUvwxYZ", true},
                  {"chat_id", "Chat ID", "123456789 or -1001234567890"}},
       .missing_text = "Bot Token and Chat ID are required for Telegram.",
       .detail = {"Chat: ", "chat_id"},
       .refuses_absent = true,
       .fixed_base = TALVEX_TELEGRAM_API_BASE,
       // A message a second per chat, twenty a minute in a group.
       .pace = {{1, 1.0}, {20, 60.0, group_chat}},
       .make = [](const FieldValues& v, const Urgency&) -> std::unique_ptr<NotificationClient> {
         // v.at throws std::out_of_range for a missing key. The caller must therefore put every
         // key of this row's fields and options into the map, even if the value is empty.
         return std::make_unique<TelegramClient>(v.at("bot_token"), v.at("chat_id"));
       }},
      {.key = "discord",
       .label = "Discord",
       .fields = {kWebhookUrl},
       .options = {kCaFile},
       .missing_text = "Webhook URL is required.",
       .detail = {"Webhook configured"},
       .refuses_absent = true,
       .pace = {{5, 2.0}},
       .make = [](const FieldValues& v, const Urgency&) -> std::unique_ptr<NotificationClient> {
         // ca_file comes from the shared kCaFile option. A record that never sets it passes an
         // empty string here.
         return std::make_unique<DiscordClient>(v.at("webhook_url"), v.at("ca_file"));
       }},
      {.key = "slack",
       .label = "Slack",
       .fields = {kWebhookUrl},
       .options = {kCaFile},
       .missing_text = "Webhook URL is required.",
       .detail = {"Webhook configured"},
       .refuses_absent = true,
       .pace = {{1, 1.0}},
       .make = [](const FieldValues& v, const Urgency&) -> std::unique_ptr<NotificationClient> {
         // Slack is built the same way as Discord from the same webhook_url field. Only its pace
         // differs: one send a second, against Discord's five in two seconds.
         return std::make_unique<SlackClient>(v.at("webhook_url"), v.at("ca_file"));
       }},
      {.key = "ntfy",
       .label = "Ntfy (Recommended)",
       .fields = {{"topic", "Topic Name", "e.g. talvex-velmo"}},
       .options = {{"server_url", "Server URL (optional)", "Empty: the public server", false,
                    false},
                   {"access_token", "Access Token (optional)", "tk_...", true, false},
                   {"username", "User Name (optional)", "", false, false},
                   {"password", "Password (optional)", "", true, false},
                   kCaFile},
       .missing_text = "Topic Name is required for Ntfy.",
       .detail = {"Topic: ", "topic"},
       .refuses_absent = true,
       .fixed_base = TALVEX_NTFY_BASE,
       // The public server allows a burst of 60, then one every 5 s.
       .pace = {{60, 300.0}, {1, 0.2}},
       .urgency = UrgencyRange{1, 5, true, {"Min", "Low", "Default", "High", "Urgent"}},
       .make = [](const FieldValues& v, const Urgency& u) -> std::unique_ptr<NotificationClient> {
         // Ntfy receives the whole Urgency, tags included, because its range sets tags to true.
         // Pushover, Gotify and Desktop receive only u.priority.
         return std::make_unique<NtfyClient>(
             v.at("topic"),
             NtfyServer{v.at("server_url"), v.at("access_token"), v.at("username"),
                        v.at("password"), v.at("ca_file")},
             u);
       }},
      {.key = "pushover",
       .label = "Pushover (Robust)",
       .fields = {{"user_key", "User Key", "Pushover User Key"},
                  {"app_token", "API Token/Key", "Pushover API Token", true}},
       .missing_text = "User Key and App Token are required for Pushover.",
       .detail = {"User: ", "user_key", 8, "..."},
       .fixed_base = TALVEX_PUSHOVER_API_BASE,
       .pace = {{2, 1.0}},
       // 2 would need each message acknowledged on the phone: not offered.
       .urgency = UrgencyRange{-2, 1, false, {"Lowest", "Low", "Normal", "High"}},
       .make = [](const FieldValues& v, const Urgency& u) -> std::unique_ptr<NotificationClient> {
         // u.priority is empty when the target sets no priority. When it is set, target_urgency
         // has already clamped it into [-2, 1], so a stored 2 arrives as 1.
         return std::make_unique<PushoverClient>(v.at("user_key"), v.at("app_token"), u.priority);
       }},
      {.key = "gotify",
       .label = "Gotify (Self-hosted)",
       .fields = {{"gotify_url", "Server URL", "https://gotify.yourdomain.com"},
                  {"gotify_token", "App Token", "App Token", true}},
       .options = {kCaFile},
       .missing_text = "Server URL and App Token are required for Gotify.",
       .detail = {"URL: ", "gotify_url"},
       .pace = {{10, 1.0}},
       .urgency = UrgencyRange{0, 10},
       .make = [](const FieldValues& v, const Urgency& u) -> std::unique_ptr<NotificationClient> {
         // Gotify's range has no names, so the editor shows the numbers 0 to 10. A stored 15
         // reaches the client as 10.
         return std::make_unique<GotifyClient>(v.at("gotify_url"), v.at("gotify_token"),
                                               v.at("ca_file"), u.priority);
       }},
      {.key = "mqtt",
       .label = "MQTT (Home Assistant, Node-RED)",
       .fields = {{"broker_url", "Broker URL", "mqtt://broker.local:1883 or mqtts://..."}},
       .options = {{"mqtt_topic", "Topic (optional)", kMqttDefaultTopic, false, false},
                   {"username", "User Name (optional)", "", false, false},
                   {"password", "Password (optional)", "", true, false},
                   kCaFile},
       .missing_text = "Broker URL is required for MQTT.",
       .detail = {"Broker: ", "broker_url"},
       .refuses_absent = true,
       // A broker on the studio's network: only a runaway burst is held back.
       .pace = {{50, 1.0}},
       .make = [](const FieldValues& v, const Urgency&) -> std::unique_ptr<NotificationClient> {
         // The topic, user name, password and CA file are all optional. Each arrives here as an
         // empty string when the record lacks it.
         return std::make_unique<MqttTargetClient>(
             MqttTargetSettings{v.at("broker_url"), v.at("mqtt_topic"), v.at("username"),
                                v.at("password"), v.at("ca_file")});
       }},
      {.key = "desktop",
       .label = "Desktop",
       .detail = {"Pop-ups on this computer"},
       .pace = {{5, 1.0}},
       .urgency = UrgencyRange{0, 2, false, {"Low", "Normal", "Critical"}},
       .unavailable = []() -> std::string {
         // A null notifier and one that reports itself unavailable both yield kNoDesktopService.
         // Only the empty string means pop-ups can be shown.
         auto notifier = desktop_notifier();
         return notifier && notifier->available() ? std::string() : kNoDesktopService;
       },
       .make = [](const FieldValues&, const Urgency& u) -> std::unique_ptr<NotificationClient> {
         // The desktop row has no fields or options, so the values map is ignored and only the
         // priority matters.
         return std::make_unique<DesktopClient>(u.priority);
       }},
  };
}

}  // namespace

const std::vector<Service>& services() {
  // Built on the first call, with C++ guaranteeing a single initialization even across threads.
  // Every later call returns the same vector.
  static const std::vector<Service> table = make_table();
  return table;
}

// A linear scan with an exact, case-sensitive comparison, so "Telegram" finds no row here,
// although target_detail would match it. The returned pointer points into the static table.
const Service* find_service(std::string_view key) {
  for (const Service& service : services())
    if (service.key == key) return &service;
  return nullptr;
}

// Without a range, the result has no priority and no tags, whatever keys the record holds.
Urgency target_urgency(const Service& service, const Record& target, bool for_failures) {
  Urgency urgency;
  if (!service.urgency) return urgency;
  const UrgencyRange& range = *service.urgency;
  // Only JSON integers count; a float or a string gives nullopt. The clamp is done in long long
  // before narrowing to int, so a stored 10000000000 becomes range.max without overflowing.
  auto whole = [&](std::string_view key) -> std::optional<int> {
    const Record* v = find_key(target, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return static_cast<int>(std::clamp<long long>(v->get<long long>(), range.min, range.max));
  };
  // failure_priority wins only for failures, and only when it is a whole number. Otherwise
  // priority is tried next.
  if (for_failures) urgency.priority = whole("failure_priority");
  if (!urgency.priority) urgency.priority = whole("priority");
  // Tags are read only for services whose range accepts them.
  if (range.tags) urgency.tags = get_string(target, "tags");
  return urgency;
}

// The three outcomes differ: a missing `type` gives the default service's row, a non-string `type`
// gives null instead of the default, and a string naming no service gives null from find_service.
const Service* target_service(const Record& target) {
  const Record* type = find_key(target, "type");
  if (!type) return find_service(kDefaultTargetType);
  if (!type->is_string()) return nullptr;
  return find_service(type->get_ref<const std::string&>());
}

}  // namespace talvex
