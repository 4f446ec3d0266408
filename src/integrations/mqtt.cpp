#include "integrations/mqtt.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "integrations/mosquitto_library.h"

namespace talvex::mqtt {
namespace {

constexpr int kKeepAliveSeconds = 30;
// Acknowledgements of publishes nobody waits for any more are forgotten past this many.
constexpr std::size_t kAckMemory = 1024;
// A broker on the studio's network answers well within this, or is down for this attempt.
constexpr std::chrono::seconds kConnectWait{3};

}  // namespace

std::optional<BrokerAddress> parse_broker_url(std::string_view url, std::string* why) {
  auto fail = [&](const std::string& text) -> std::optional<BrokerAddress> {
    if (why) *why = text;
    return std::nullopt;
  };
  BrokerAddress out;
  std::string_view rest = url;
  if (rest.starts_with("mqtts://")) {
    out.tls = true;
    out.port = 8883;
    rest.remove_prefix(8);
  } else if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return fail("The broker address must start with mqtt:// or mqtts://");
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  std::string_view host = rest;
  // Bracketed hosts are split first, so the colons inside an IPv6 literal are not taken for the
  // port separator by the rfind below.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("The broker address has no closing ]");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("The broker address is malformed");
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
  } else {
    rest = {};
  }
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The whole remainder must be digits: "1884x" fails because end stops short, and an empty port
    // fails in from_chars.
    if (ec != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535)
      return fail("The broker's port is not a number from 1 to 65535");
    out.port = port;
  }
  if (host.empty()) return fail("The broker address names no host");
  out.host = std::string(host);
  return out;
}

Connection::Connection(ConnectionOptions options) : _options(std::move(options)) {}

// Without a handle, start() never created a client, so there is nothing to stop; loop_stop waits
// for the network thread, so no callback runs after destroy.
Connection::~Connection() {
  if (!_handle) return;
  const MosquittoLibrary* m = mosquitto_library();
  if (_started) {
    m->disconnect(_handle);
    // Not forced: a cancelled thread could hold our lock. Stopping wakes a reconnect delay.
    m->loop_stop(_handle, false);
  }
  m->destroy(_handle);
}

bool Connection::start(std::string* why) {
  std::string error;
  const MosquittoLibrary* m = mosquitto_library(&error);
  auto fail = [&](std::string text) {
    if (why) *why = text;
    std::lock_guard lock(_mutex);
    _error = std::move(text);
    return false;
  };
  if (!m) return fail(error);
  const std::optional<BrokerAddress> address = parse_broker_url(_options.url, &error);
  if (!address) return fail(error);
  // The clean flag is forced when there is no client id, because libmosquitto does not accept a
  // kept session for a client it names itself.
  const bool clean = !_options.persistent_session || _options.client_id.empty();
  // this is passed as the user data that every callback casts back, so the Connection must outlive
  // the client and its thread.
  _handle =
      m->create(_options.client_id.empty() ? nullptr : _options.client_id.c_str(), clean, this);
  if (!_handle) return fail("The MQTT client could not be made");
  m->int_option(_handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!_options.username.empty())
    m->username_pw_set(_handle, _options.username.c_str(),
                       _options.password.empty() ? nullptr : _options.password.c_str());
  if (address->tls) {
    int rc = MOSQ_ERR_SUCCESS;
    // A CA file takes the place of the OS store for this client; without one, the OS certificates
    // are used.
    if (!_options.ca_file.empty())
      rc = m->tls_set(_handle, _options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    else
      rc = m->int_option(_handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc != MOSQ_ERR_SUCCESS)
      return fail(std::string("The broker's TLS settings are not usable: ") + m->strerror(rc));
  }
  // The will goes out at QoS 1 and retained, so later subscribers still see it after the client
  // drops.
  if (!_options.will_topic.empty())
    m->will_set(_handle, _options.will_topic.c_str(),
                static_cast<int>(_options.will_payload.size()), _options.will_payload.data(), 1,
                true);
  m->reconnect_delay_set(_handle, 1, 30, true);
  m->connect_callback_set(_handle, &Connection::connected_cb);
  m->disconnect_callback_set(_handle, &Connection::disconnected_cb);
  m->publish_callback_set(_handle, &Connection::published_cb);
  m->message_callback_set(_handle, &Connection::message_cb);
  // A refused first attempt is retried by the library's thread like a dropped connection.
  const int rc = m->connect_async(_handle, address->host.c_str(), address->port, kKeepAliveSeconds);
  // Only recorded for last_error(): start() still returns true once the loop runs, and the thread
  // keeps trying to connect.
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(_mutex);
    _error = std::string("The broker is not reachable: ") + m->strerror(rc);
  }
  if (const int started = m->loop_start(_handle); started != MOSQ_ERR_SUCCESS)
    return fail(std::string("The MQTT client could not start: ") + m->strerror(started));
  _started = true;
  return true;
}

bool Connection::wait_connected(Deadline deadline) {
  std::unique_lock lock(_mutex);
  return _cv.wait_until(lock, deadline, [this] { return _connected; });
}

bool Connection::connected() const {
  std::lock_guard lock(_mutex);
  return _connected;
}

std::string Connection::last_error() const {
  std::lock_guard lock(_mutex);
  return _error;
}

SendResult Connection::publish(const std::string& topic, const std::string& payload, bool retain,
                               Deadline deadline) {
  auto passing = [](std::string why) { return SendResult{Outcome::kPassing, 0, std::move(why)}; };
  // No running loop means no connection can come, so the stored start failure is returned as a
  // passing result.
  if (!_started) return passing(last_error().empty() ? "Not connected" : last_error());
  // Published only when connected: the library would otherwise hold it and send it later as well,
  // beside the queue's own retry.
  if (!wait_connected(std::min(deadline, std::chrono::steady_clock::now() + kConnectWait)))
    return passing(last_error().empty() ? "The broker is not reachable" : last_error());
  const MosquittoLibrary* m = mosquitto_library();
  int mid = 0;
  const int rc = m->publish(_handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, retain);
  // These codes describe the message itself, so a retry cannot help; it is refused rather than
  // passed.
  if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8)
    return SendResult::refused(std::string("The broker cannot take it: ") + m->strerror(rc));
  if (rc != MOSQ_ERR_SUCCESS) return passing(std::string("Not published: ") + m->strerror(rc));
  // The acknowledgement arrives through published_cb on the library's thread; this wait runs to
  // the caller's full deadline, not the three-second connect bound.
  std::unique_lock lock(_mutex);
  const bool acknowledged =
      _cv.wait_until(lock, deadline, [&] { return _acknowledged.count(mid) > 0; });
  // Erased whether or not it arrived; a later acknowledgement adds the id again, and only the
  // kAckMemory clearing removes it.
  _acknowledged.erase(mid);
  if (!acknowledged) return passing("The broker did not acknowledge in time");
  return SendResult::ok();
}

void Connection::connected_cb(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Connection*>(self);
  const MosquittoLibrary* m = mosquitto_library();
  {
    std::lock_guard lock(c->_mutex);
    c->_connected = rc == 0;
    c->_error =
        rc == 0 ? std::string() : std::string("The broker refused: ") + m->connack_string(rc);
  }
  c->_cv.notify_all();
  if (rc != 0) return;
  // Subscriptions are renewed on every accepted connect, since a clean session leaves none on the
  // broker.
  for (const std::string& topic : c->_topics) m->subscribe(c->_handle, nullptr, topic.c_str(), 1);
  if (c->_on_connect) c->_on_connect();
}

void Connection::disconnected_cb(mosquitto*, void* self, int rc) {
  auto* c = static_cast<Connection*>(self);
  {
    std::lock_guard lock(c->_mutex);
    // A refusal said more than the disconnection that follows it.
    if (rc != 0 && c->_connected) c->_error = "The connection to the broker was lost";
    c->_connected = false;
  }
  c->_cv.notify_all();
}

void Connection::published_cb(mosquitto*, void* self, int mid) {
  auto* c = static_cast<Connection*>(self);
  {
    std::lock_guard lock(c->_mutex);
    // The map is bounded by emptying it entirely once kAckMemory ids are held.
    if (c->_acknowledged.size() >= kAckMemory) c->_acknowledged.clear();
    c->_acknowledged[mid] = true;
  }
  c->_cv.notify_all();
}

void Connection::message_cb(mosquitto*, void* self, const mosquitto_message* message) {
  auto* c = static_cast<Connection*>(self);
  // A message is dropped when there is no handler or no topic; an absent or zero-length payload is
  // passed on as an empty string.
  if (!c->_on_message || !message || !message->topic) return;
  const std::string payload =
      message->payload && message->payloadlen > 0
          ? std::string(static_cast<const char*>(message->payload), message->payloadlen)
          : std::string();
  c->_on_message(message->topic, payload);
}

std::string host_name() {
  char name[256] = {};
  // One byte is kept back so the buffer stays terminated when the name is cut short; a failure or
  // an empty name falls back to "localhost".
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace talvex::mqtt
