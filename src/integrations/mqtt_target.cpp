/*
 * Turns each event into MQTT publications. The client lazily builds one mqtt::Connection under a
 * mutex and keeps it. Each document goes, without its "status" member, to the event topic, and a
 * retained status document is published on the status topic beside it. Plain messages, files and
 * photos all become a "message" document holding only the text or caption, so no file content is
 * ever sent. The connection's will is an offline status document, so the broker itself reports a
 * lost connection on the status topic.
 */
#include "integrations/mqtt_target.h"

#include <chrono>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/mqtt.h"

namespace talvex {
namespace {

// Bounds both the warm-up wait and the publishes; the two publishes of one delivery share a single
// deadline built from it.
constexpr std::chrono::seconds kPublishWait{10};

// The next search starts after the inserted text (at + to.size()), so text brought in by `to` is
// never scanned again; "a/{hostname}/{hostname}" still gets both occurrences replaced.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Starts from a copy of the given status object, or an empty object for null or a non-object, then
// always overwrites "online", "host" and "time", so a caller's status can never set those three
// keys.
Record status_document(bool online, const Record* status) {
  Record doc = status && status->is_object() ? *status : Record::object();
  doc["online"] = online;
  doc["host"] = mqtt::host_name();
  doc["time"] = iso8601_local(std::time(nullptr));
  return doc;
}

}  // namespace

// Trimming comes first, so a topic of only spaces falls back to kMqttDefaultTopic.
std::string mqtt_event_topic(const std::string& topic) {
  const std::string t = trim(topic);
  return replace_all(t.empty() ? kMqttDefaultTopic : t, "{hostname}", mqtt::host_name());
}

// For example, "talvex/box/events" becomes "talvex/box/status", while "home/alerts" becomes
// "home/alerts/status".
std::string mqtt_status_topic(const std::string& event_topic) {
  constexpr std::string_view kEvents = "/events";
  if (event_topic.ends_with(kEvents))
    return event_topic.substr(0, event_topic.size() - kEvents.size()) + "/status";
  return event_topic + "/status";
}

// The topics are built from _settings and then _event_topic, which works only because the members
// are declared in that order.
MqttTargetClient::MqttTargetClient(MqttTargetSettings settings)
    : _settings(std::move(settings)),
      _event_topic(mqtt_event_topic(_settings.topic)),
      _status_topic(mqtt_status_topic(_event_topic)) {}

MqttTargetClient::~MqttTargetClient() = default;

// The lock makes concurrent first calls build one connection. When start() fails nothing is
// stored, so the next call builds and starts a new one.
mqtt::Connection* MqttTargetClient::connection(std::string* why) {
  std::lock_guard lock(_mutex);
  if (_connection) return _connection.get();
  mqtt::ConnectionOptions options;
  options.url = trim(_settings.broker_url);
  options.username = _settings.username;
  options.password = _settings.password;
  options.ca_file = trim(_settings.ca_file);
  // Whoever reads the status learns when this program went away without saying so.
  options.will_topic = _status_topic;
  // The will is serialised once, here, so its "time" is the moment the connection was made, not
  // the moment it was lost.
  options.will_payload = status_document(false, nullptr).dump();
  auto made = std::make_unique<mqtt::Connection>(std::move(options));
  if (!made->start(why)) return nullptr;
  _connection = std::move(made);
  return _connection.get();
}

SendResult MqttTargetClient::deliver_document(const Record& document) {
  std::string why;
  mqtt::Connection* c = connection(&why);
  // A library or an address that cannot work will not work on the next try either.
  if (!c) return SendResult::refused(why);
  const auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  Record event = document;
  Record status;
  // The event copy loses its "status" member; when there is none, `status` stays a default Record
  // and fails the is_object() test below.
  if (auto it = event.find("status"); it != event.end()) {
    status = *it;
    event.erase(it);
  }
  SendResult sent = c->publish(_event_topic, event.dump(), false, deadline);
  // The status is republished after every delivered event, even one without a "status" member, and
  // a status object is published even when the event failed. The status publish's own result is
  // ignored; only the event's result is returned.
  if (sent.delivered() || status.is_object())
    c->publish(_status_topic, status_document(true, &status).dump(), true, deadline);
  return sent;
}

// The notification flag is unused.
SendResult MqttTargetClient::deliver_message(const std::string& text, bool) {
  Record doc = Record::object();
  doc["kind"] = "message";
  doc["time"] = iso8601_local(std::time(nullptr));
  doc["text"] = text;
  return deliver_document(doc);
}

bool MqttTargetClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

// The file path and thumbnail are ignored; only the caption is sent, and an empty caption sends a
// message with empty text.
bool MqttTargetClient::send_file(const std::string&, const std::string& caption, const std::string&,
                                 bool disable_notification) {
  return send_message(caption, disable_notification);
}

bool MqttTargetClient::send_photo(const std::string&, const std::string& caption,
                                  bool disable_notification) {
  return send_message(caption, disable_notification);
}

// The test goes through deliver_document, so a successful test also refreshes the retained status.
std::pair<bool, std::string> MqttTargetClient::test_connection() {
  Record doc = Record::object();
  doc["kind"] = "test";
  doc["time"] = iso8601_local(std::time(nullptr));
  doc["text"] = client_common::kConnectedText;
  const SendResult sent = deliver_document(doc);
  if (sent.delivered()) return {true, client_common::kSentText};
  return {false, sent.error.empty() ? "Not published" : sent.error};
}

// Publishes nothing. It is false when the connection cannot start or is not up within
// kPublishWait.
bool MqttTargetClient::warmup_connection() {
  std::string why;
  mqtt::Connection* c = connection(&why);
  return c && c->wait_connected(std::chrono::steady_clock::now() + kPublishWait);
}

}  // namespace talvex
