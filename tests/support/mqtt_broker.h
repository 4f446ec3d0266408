// A real mosquitto broker for one test: its own loopback port, configuration and persistence
// folder; stopped (and its folder removed) with the object. It can be stopped and started again
// on the same port with what it persisted, as a broker restart.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace talvex::test {

inline constexpr std::chrono::seconds kBrokerWait{15};

class MqttBroker {
 public:
  struct Options {
    // Every client must sign in with this user and password.
    std::optional<std::pair<std::string, std::string>> user{};
    // TLS on the listener with this certificate and key.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls{};
  };

  MqttBroker();
  explicit MqttBroker(Options options);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  std::uint16_t port() const { return _port; }
  // "mqtt://127.0.0.1:PORT" (mqtts with TLS).
  std::string url() const;
  // Waits until it takes connections; fails the test when it does not by the deadline.
  void start();
  // Gracefully: it saves its sessions and their waiting messages first.
  void stop();
  bool running() const { return _pid > 0; }

 private:
  Options _options;
  TempDir _dir;
  std::uint16_t _port = 0;
  pid_t _pid = -1;
};

// mosquitto_sub on one topic filter (QoS 1), its lines ("topic payload") collected in a file.
// A user name and password for a broker that signs clients in.
using MqttUser = std::optional<std::pair<std::string, std::string>>;

class MqttWatcher {
 public:
  MqttWatcher(const MqttBroker& broker, const std::string& filter, const MqttUser& user = {});
  ~MqttWatcher();
  MqttWatcher(const MqttWatcher&) = delete;
  MqttWatcher& operator=(const MqttWatcher&) = delete;

  struct Message {
    std::string topic;
    std::string payload;
  };
  std::vector<Message> messages() const;
  // True once at least `count` messages arrived, by the deadline.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = kBrokerWait) const;

 private:
  TempDir _dir;
  std::string _probe;
  pid_t _pid = -1;
};

// mosquitto_pub of one message at QoS 1; true when the tool says it was delivered.
bool mqtt_publish(const MqttBroker& broker, const std::string& topic, const std::string& payload,
                  bool retain = false, const MqttUser& user = {});

}  // namespace talvex::test

namespace talvex::test {
// Why `document` does not match the JSON Schema in `schema` (a repository path), by the
// reference validator; empty when it does.
std::string schema_errors(const std::string& document, const std::filesystem::path& schema);
// Whether `text` is ISO 8601 date and time with seconds and an offset (Z or ±hh:mm).
bool is_iso8601_with_offset(const std::string& text);
}  // namespace talvex::test
