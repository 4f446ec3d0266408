// The MQTT target: every event it takes as one JSON document on a topic of the studio's broker,
// QoS 1, not retained, and a retained status document beside it that says what this program
// watches and whether deliveries wait.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "integrations/notification_client.h"

namespace talvex {

namespace mqtt {
class Connection;
}

inline constexpr const char* kMqttDefaultTopic = "talvex/{hostname}/events";

struct MqttTargetSettings {
  std::string broker_url{};
  std::string topic{};  // empty: kMqttDefaultTopic; "{hostname}" is this machine's name
  std::string username{};
  std::string password{};
  std::string ca_file{};
};

// The topic with "{hostname}" replaced, the default for an empty one.
std::string mqtt_event_topic(const std::string& topic);
// Beside the events: "…/events" becomes "…/status", anything else gains "/status".
std::string mqtt_status_topic(const std::string& event_topic);

class MqttTargetClient final : public NotificationClient {
 public:
  explicit MqttTargetClient(MqttTargetSettings settings);
  ~MqttTargetClient() override;

  bool takes_documents() const override { return true; }
  SendResult deliver_document(const Record& document) override;

  // A document of kind "message" with the text alone.
  SendResult deliver_message(const std::string& text, bool disable_notification) override;
  bool send_message(const std::string& text, bool disable_notification = false) override;
  bool send_file(const std::string& file_path, const std::string& caption = "",
                 const std::string& thumb_path = "", bool disable_notification = false) override;
  bool send_photo(const std::string& photo_path, const std::string& caption = "",
                  bool disable_notification = false) override;
  std::pair<bool, std::string> test_connection() override;
  bool warmup_connection() override;
  bool file_takes_caption() const override { return true; }
  bool file_takes_thumbnail() const override { return false; }

  const std::string& event_topic() const { return _event_topic; }
  const std::string& status_topic() const { return _status_topic; }

 private:
  // Connected once, on first use; kept for the life of the client.
  mqtt::Connection* connection(std::string* why);

  const MqttTargetSettings _settings;
  const std::string _event_topic;
  const std::string _status_topic;
  std::mutex _mutex;
  std::unique_ptr<mqtt::Connection> _connection;
};

}  // namespace talvex
