// The MQTT connection and target against a real mosquitto broker on a loopback port.
#include <gtest/gtest.h>

#include <chrono>

#include "integrations/client_factory.h"
#include "integrations/mqtt.h"
#include "integrations/mqtt_target.h"
#include "support/http_server.h"
#include "support/mqtt_broker.h"
#include "support/temp_home.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

mqtt::Deadline in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(BrokerAddress, SchemesPortsAndMistakes) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://broker.local", true, false, "broker.local", 1883},
      {"mqtts://broker.local", true, true, "broker.local", 8883},
      {"mqtt://10.0.0.5:1884", true, false, "10.0.0.5", 1884},
      {"mqtts://[::1]:9000/", true, true, "::1", 9000},
      {"broker.local", true, false, "broker.local", 1883},
      {"http://broker.local", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://host:0", false, false, "", 0},
      {"mqtt://host:70000", false, false, "", 0},
      {"mqtt://host:12ab", false, false, "", 0},
      {"mqtt://[::1", false, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto address = mqtt::parse_broker_url(c.url, &why);
    ASSERT_EQ(address.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
  }
}

TEST(MqttTopics, HostNameDefaultAndStatusBeside) {
  const std::string host = mqtt::host_name();
  EXPECT_EQ(mqtt_event_topic(""), "talvex/" + host + "/events");
  EXPECT_EQ(mqtt_event_topic("  studio/{hostname}/renders "), "studio/" + host + "/renders");
  EXPECT_EQ(mqtt_status_topic("talvex/box/events"), "talvex/box/status");
  EXPECT_EQ(mqtt_status_topic("studio/renders"), "studio/renders/status");
}

TEST(MqttConnection, PublishesWithAcknowledgementAndReceivesItsSubscriptions) {
  test::MqttBroker broker;
  test::MqttWatcher watcher(broker, "farm/#");
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;
  mqtt::Connection c({.url = broker.url()});
  c.subscribe("back/#");
  c.on_message([&](const std::string& topic, const std::string& payload) {
    std::lock_guard lock(mutex);
    received.emplace_back(topic, payload);
  });
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_connected(in(test::kBrokerWait)));

  EXPECT_TRUE(c.publish("farm/a", "{\"n\":1}", false, in(test::kBrokerWait)).delivered());
  ASSERT_TRUE(watcher.wait_for(1));
  EXPECT_EQ(watcher.messages()[0].topic, "farm/a");
  EXPECT_EQ(watcher.messages()[0].payload, "{\"n\":1}");

  // Subscriptions are in place once connected: what another client publishes arrives.
  const auto deadline = in(test::kBrokerWait);
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(test::mqtt_publish(broker, "back/x", "hello"));
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    arrived = !received.empty();
  }
  ASSERT_TRUE(arrived);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received[0], std::make_pair(std::string("back/x"), std::string("hello")));
}

TEST(MqttConnection, ComesBackAfterTheBrokerRestartsAndAPersistentSessionKeepsWhatWasMissed) {
  test::MqttBroker broker;
  std::mutex mutex;
  std::vector<std::string> received;
  mqtt::Connection c(
      {.url = broker.url(), .client_id = "talvex-test-persistent", .persistent_session = true});
  c.subscribe("jobs");
  c.on_message([&](const std::string&, const std::string& payload) {
    std::lock_guard lock(mutex);
    received.push_back(payload);
  });
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_connected(in(test::kBrokerWait)));
  // The subscription is known to the broker once a message reaches it.
  const auto deadline = in(test::kBrokerWait);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(test::mqtt_publish(broker, "jobs", "probe"));
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    if (!received.empty()) break;
  }

  broker.stop();
  const auto gone = in(test::kBrokerWait);
  while (c.connected() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c.connected());
  // Down: a passing failure, never a refusal.
  const SendResult down = c.publish("jobs", "x", false, in(200ms));
  EXPECT_EQ(down.outcome, Outcome::kPassing);
  EXPECT_FALSE(down.error.empty());

  broker.start();
  // Published to the session while the client is away; the broker keeps it for the client.
  ASSERT_TRUE(test::mqtt_publish(broker, "jobs", "missed"));
  ASSERT_TRUE(c.wait_connected(in(test::kBrokerWait + 30s)));
  const auto back = in(test::kBrokerWait);
  bool missed = false;
  while (!missed && std::chrono::steady_clock::now() < back) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    missed = std::count(received.begin(), received.end(), "missed") == 1;
  }
  EXPECT_TRUE(missed);
}

TEST(MqttConnection, SignInIsCheckedByTheBroker) {
  test::MqttBroker broker({.user = std::make_pair("render", "s3cret")});
  struct Case {
    const char* user;
    const char* password;
    bool connects;
  };
  for (const Case& k :
       {Case{"render", "s3cret", true}, Case{"render", "wrong", false}, Case{"", "", false}}) {
    mqtt::Connection c({.url = broker.url(), .username = k.user, .password = k.password});
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.wait_connected(in(k.connects ? test::kBrokerWait : 1500ms)), k.connects)
        << k.user << "/" << k.password;
    if (!k.connects) {
      const SendResult sent = c.publish("t", "x", false, in(100ms));
      EXPECT_EQ(sent.outcome, Outcome::kPassing);
      EXPECT_NE(sent.error.find("refused"), std::string::npos) << sent.error;
    }
  }
}

TEST(MqttConnection, TlsWithTheTargetsCertificateAuthority) {
  test::TempDir dir;
  const test::TlsFiles tls = test::make_self_signed_certificate(dir.path());
  test::MqttBroker broker({.tls = std::make_pair(tls.certificate, tls.key)});
  mqtt::Connection trusted({.url = broker.url(), .ca_file = tls.certificate.string()});
  ASSERT_TRUE(trusted.start());
  EXPECT_TRUE(trusted.wait_connected(in(test::kBrokerWait)));
  EXPECT_TRUE(trusted.publish("t", "x", false, in(test::kBrokerWait)).delivered());
  // The system store does not know a self-signed certificate.
  mqtt::Connection stranger({.url = broker.url()});
  ASSERT_TRUE(stranger.start());
  EXPECT_FALSE(stranger.wait_connected(in(1500ms)));
}

TEST(MqttTarget, PublishesTheDocumentAndRetainsTheStatus) {
  test::MqttBroker broker;
  test::MqttWatcher events(broker, "talvex/+/events");
  const Record target = {{"type", "mqtt"}, {"broker_url", broker.url()}};
  auto client = make_client(target);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->takes_documents());
  const Record doc = {{"kind", "finished"},
                      {"file", "/r/a.exr"},
                      {"text", "hello"},
                      {"status", {{"watching", {"/r"}}, {"waiting", 2}}}};
  ASSERT_TRUE(client->deliver_document(doc).delivered());
  ASSERT_TRUE(events.wait_for(1));
  const auto got = events.messages()[0];
  EXPECT_EQ(got.topic, "talvex/" + mqtt::host_name() + "/events");
  const Record published = Record::parse(got.payload);
  EXPECT_EQ(published["kind"], "finished");
  EXPECT_EQ(published["text"], "hello");
  // The status goes to its own topic, not into the event.
  EXPECT_FALSE(published.contains("status"));

  // Retained: a subscriber that comes later still reads it.
  test::MqttWatcher status(broker, "talvex/+/status");
  ASSERT_TRUE(status.wait_for(1));
  const Record s = Record::parse(status.messages()[0].payload);
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["watching"], Record::array({"/r"}));
  EXPECT_EQ(s["waiting"], 2);
  EXPECT_EQ(test::schema_errors(s.dump(), TALVEX_SOURCE_DIR "/docs/mqtt-status.schema.json"), "");
  EXPECT_TRUE(test::is_iso8601_with_offset(s["time"].get<std::string>()));
}

// Each record value reaches its place: the broker signs the user in, the topic is the record's.
TEST(MqttTarget, RecordValuesReachTheBroker) {
  test::MqttBroker broker({.user = std::make_pair("render", "s3cret")});
  test::MqttWatcher events(broker, "studio/#", std::make_pair("render", "s3cret"));
  const Record target = {{"type", "mqtt"},
                         {"broker_url", " " + broker.url() + " "},
                         {"mqtt_topic", "studio/{hostname}/renders"},
                         {"username", "render"},
                         {"password", "s3cret"}};
  auto client = make_client(target);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_message("hi"));
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.messages()[0].topic, "studio/" + mqtt::host_name() + "/renders");
  const Record doc = Record::parse(events.messages()[0].payload);
  EXPECT_EQ(doc["kind"], "message");
  EXPECT_EQ(doc["text"], "hi");
  EXPECT_EQ(test::schema_errors(doc.dump(), TALVEX_SOURCE_DIR "/docs/mqtt-event.schema.json"), "");

  auto wrong = make_client({{"type", "mqtt"}, {"broker_url", broker.url()}, {"password", "x"}});
  EXPECT_EQ(wrong->deliver_document({{"kind", "test"}, {"text", "x"}}).outcome, Outcome::kPassing);
}

TEST(MqttTarget, ABrokerThatIsDownIsAPassingFailureAndABadAddressARefusal) {
  std::uint16_t port = 0;
  {
    test::MqttBroker gone;
    port = gone.port();
  }
  MqttTargetClient down({.broker_url = "mqtt://127.0.0.1:" + std::to_string(port)});
  const SendResult a = down.deliver_document({{"kind", "test"}, {"text", "x"}});
  EXPECT_EQ(a.outcome, Outcome::kPassing);
  EXPECT_FALSE(a.error.empty());

  MqttTargetClient wrong({.broker_url = "http://127.0.0.1:1"});
  const SendResult b = wrong.deliver_document({{"kind", "test"}, {"text", "x"}});
  EXPECT_EQ(b.outcome, Outcome::kRefused);
  EXPECT_NE(b.error.find("mqtt://"), std::string::npos) << b.error;
}

}  // namespace
}  // namespace talvex
