// One connection to an MQTT broker through libmosquitto: it connects in the background, comes
// back by itself after a drop, renews its subscriptions on every connection, and publishes with
// QoS 1 waiting for the broker's acknowledgement. Every wait has a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/outcome.h"

struct mosquitto;
struct mosquitto_message;

namespace talvex::mqtt {

using Deadline = std::chrono::steady_clock::time_point;

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 1883;
};

// "mqtt://host[:port]" (1883) or "mqtts://host[:port]" (8883); a bare host is mqtt://. Nothing,
// with `why`, for anything else.
std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string* why = nullptr);

struct ConnectionOptions {
  std::string url{};
  std::string username{};
  std::string password{};
  std::string ca_file{};  // a PEM file trusted instead of the system store
  // Empty: the broker names the client, and the session ends with the connection.
  std::string client_id{};
  // The broker keeps the subscriptions and the QoS 1 messages missed while away.
  bool persistent_session = false;
  // Published by the broker when the connection is lost without a goodbye.
  std::string will_topic{};
  std::string will_payload{};
};

class Connection {
 public:
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
  // After each accepted connection, on the library's thread.
  using ConnectHandler = std::function<void()>;

  explicit Connection(ConnectionOptions options);
  // Disconnects and waits for the library's thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Before start().
  void on_message(MessageHandler handler) { _on_message = std::move(handler); }
  void on_connect(ConnectHandler handler) { _on_connect = std::move(handler); }
  // Subscribed at QoS 1 on this and every later connection; before start().
  void subscribe(std::string topic) { _topics.push_back(std::move(topic)); }

  // Loads the library and starts connecting; false (with `why`) when that cannot even begin.
  bool start(std::string* why = nullptr);
  bool wait_connected(Deadline deadline);
  bool connected() const;
  // Why the last attempt or connection failed; empty when none did.
  std::string last_error() const;

  // QoS 1: delivered once the broker acknowledged it. Not connected, or no acknowledgement by the
  // deadline: a passing failure.
  SendResult publish(const std::string& topic, const std::string& payload, bool retain,
                     Deadline deadline);

 private:
  static void connected_cb(mosquitto*, void* self, int rc);
  static void disconnected_cb(mosquitto*, void* self, int rc);
  static void published_cb(mosquitto*, void* self, int mid);
  static void message_cb(mosquitto*, void* self, const mosquitto_message* message);

  const ConnectionOptions _options;
  std::vector<std::string> _topics;
  MessageHandler _on_message;
  ConnectHandler _on_connect;
  mosquitto* _handle = nullptr;
  bool _started = false;
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  bool _connected = false;
  std::string _error;
  std::map<int, bool> _acknowledged;  // message id -> acknowledged, while publish() waits
};

// The name of this machine, as topics carry it.
std::string host_name();

}  // namespace talvex::mqtt
