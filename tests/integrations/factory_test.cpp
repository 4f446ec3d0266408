/*
 * Checks how notification clients are built from stored target records and how the service table
 * drives that build. make_client refuses a record whose type is unknown or whose required fields
 * are missing or empty. make_client_unchecked builds whatever a constructor accepts, and throws
 * std::invalid_argument for absent fields in rows that refuse them. Each Service row supplies the
 * key, fields, required flags, fixed base address and factory that these checks walk through with
 * services() and find_service. Fixed bases can be moved by test hooks, which are global state that
 * a guard clears again, and target_field and target_display_name read single values out of a
 * record.
 */
#include "integrations/client_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "integrations/endpoints.h"
#include "integrations/gotify.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/service_table.h"
#include "integrations/target.h"
#include "integrations/telegram.h"
#include "integrations/test_hooks.h"
#include "integrations/webhooks.h"
#include "support/http_server.h"

namespace talvex {
namespace {

// The dynamic type of the client the factory made, or "none".
std::string kind(const std::unique_ptr<NotificationClient>& client) {
  // An empty pointer means the factory refused the record.
  if (!client) return "none";
  const NotificationClient& c = *client;
  // typeid on the dereferenced client gives its dynamic type, and the comparison is exact, so a
  // subclass of any of these falls through to other.
  if (typeid(c) == typeid(TelegramClient)) return "telegram";
  if (typeid(c) == typeid(NtfyClient)) return "ntfy";
  if (typeid(c) == typeid(PushoverClient)) return "pushover";
  if (typeid(c) == typeid(GotifyClient)) return "gotify";
  if (typeid(c) == typeid(DiscordClient)) return "discord";
  if (typeid(c) == typeid(SlackClient)) return "slack";
  return "other";
}

// The type is compared exactly, an absent one means Telegram, and a non-text or unknown type gives
// no client. Required fields are refused when absent or empty but not when only blank. chat_id may
// be a number but not a boolean.
TEST(ClientFactory, TypeAndRequiredFieldsDecide) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"telegram","bot_token":"t","chat_id":"1"})", "telegram"},
      {R"({"bot_token":"t","chat_id":"1"})", "telegram"},                // no type: Telegram
      {R"({"type":"Telegram","bot_token":"t","chat_id":"1"})", "none"},  // compared exactly
      {R"({"type":"telegram","bot_token":"t"})", "none"},
      {R"({"type":"telegram","bot_token":"t","chat_id":""})", "none"},
      {R"({"type":"telegram","bot_token":"  ","chat_id":" "})", "telegram"},  // tested untrimmed
      {R"({"type":"telegram","bot_token":"t","chat_id":42})", "telegram"},    // id as a number
      {R"({"type":"telegram","bot_token":"t","chat_id":true})", "none"},      // not a text
      {R"({"type":"discord","webhook_url":"https://x"})", "discord"},
      {R"({"type":"discord","webhook_url":""})", "none"},
      {R"({"type":"slack","webhook_url":"https://x"})", "slack"},
      {R"({"type":"slack"})", "none"},
      {R"({"type":"ntfy","topic":"t"})", "ntfy"},
      {R"({"type":"ntfy","topic":""})", "none"},
      {R"({"type":"pushover","user_key":"u","app_token":"a"})", "pushover"},
      {R"({"type":"pushover","user_key":"u"})", "none"},
      {R"({"type":"gotify","gotify_url":"http://g","gotify_token":"t"})", "gotify"},
      {R"({"type":"gotify","gotify_url":"http://g","gotify_token":""})", "none"},
      {R"({"type":"email","bot_token":"t","chat_id":"1"})", "none"},
      {R"({"type":7,"bot_token":"t","chat_id":"1"})", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind(make_client(Record::parse(c.record))), c.expected) << c.record;
}

// The unchecked build skips the emptiness rule. Telegram, Discord, Slack and ntfy throw
// std::invalid_argument naming an absent field, while Pushover and Gotify treat absent fields as
// empty. An unknown type still returns no client instead of throwing.
TEST(ClientFactory, UncheckedBuildsWhateverTheConstructorAccepts) {
  struct Case {
    const char* record;
    const char* expected;  // client kind, or the error text
  };
  const Case cases[] = {
      {R"({"type":"telegram","bot_token":"","chat_id":""})", "telegram"},
      {R"({"chat_id":"1"})", "bot_token is missing"},
      {R"({"type":"telegram","bot_token":"t"})", "chat_id is missing"},
      {R"({"type":"discord"})", "webhook_url is missing"},
      {R"({"type":"slack"})", "webhook_url is missing"},
      {R"({"type":"ntfy"})", "topic is missing"},
      {R"({"type":"ntfy","topic":""})", "ntfy"},
      {R"({"type":"pushover"})", "pushover"},  // absent counts as empty
      {R"({"type":"gotify"})", "gotify"},
      {R"({"type":"email"})", "none"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = kind(make_client_unchecked(Record::parse(c.record)));
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.record;
  }
}

// Only Telegram and the desktop service take a thumbnail with a file. Pushover and Gotify take a
// caption only, and ntfy, Discord and Slack take neither. The desktop record needs no fields to
// build.
TEST(ClientFactory, CapabilityFlags) {
  struct Case {
    const char* record;
    bool caption;
    bool thumbnail;
  };
  const Case cases[] = {
      {R"({"type":"telegram","bot_token":"t","chat_id":"1"})", true, true},
      {R"({"type":"ntfy","topic":"t"})", false, false},
      {R"({"type":"pushover","user_key":"u","app_token":"a"})", true, false},
      {R"({"type":"gotify","gotify_url":"http://g","gotify_token":"t"})", true, false},
      {R"({"type":"discord","webhook_url":"https://x"})", false, false},
      {R"({"type":"slack","webhook_url":"https://x"})", false, false},
      {R"({"type":"desktop"})", true, true},
  };
  for (const auto& c : cases) {
    auto client = make_client(Record::parse(c.record));
    ASSERT_TRUE(client) << c.record;
    EXPECT_EQ(client->file_takes_caption(), c.caption) << c.record;
    EXPECT_EQ(client->file_takes_thumbnail(), c.thumbnail) << c.record;
  }
}

// A record of `service` with every field filled.
Record complete_record(const Service& service) {
  // Every field gets a non-empty value of the form v-<key>, so each required field passes the
  // factory's check.
  Record record = {{"type", service.key}};
  for (const ServiceField& field : service.fields)
    record[std::string(field.key)] = "v-" + std::string(field.key);
  return record;
}

TEST(ServiceTable, RowsAreWellFormed) {
  std::set<std::string_view> keys;
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    EXPECT_TRUE(keys.insert(service.key).second) << "key twice";
    // find_service must return the very row being iterated, not an equal copy.
    EXPECT_EQ(find_service(service.key), &service);
    EXPECT_FALSE(service.label.empty());
    // Only a service on this machine needs nothing typed, and then has nothing to ask for.
    EXPECT_EQ(service.fields.empty(), service.unavailable != nullptr);
    // A row with fields has a text for missing ones, and a row without fields has none.
    EXPECT_EQ(service.missing_text.empty(), service.fields.empty());
    EXPECT_NE(service.make, nullptr);
    if (const auto& u = service.urgency) {
      // A range must not be reversed. With names, there must be one per step, so a range of 1 to 5
      // needs five.
      EXPECT_LE(u->min, u->max);
      // The editor names each step, or shows numbers.
      EXPECT_TRUE(u->names.empty() ||
                  u->names.size() == static_cast<std::size_t>(u->max - u->min + 1));
    }
    std::set<std::string_view> field_keys;
    for (const ServiceField& field : service.fields) {
      EXPECT_TRUE(field_keys.insert(field.key).second) << field.key;
      // The editor's record writes these two itself.
      EXPECT_NE(field.key, "name");
      EXPECT_NE(field.key, "type");
      EXPECT_FALSE(field.label.empty()) << field.key;
    }
  }
  // Lookup by key is case-sensitive.
  EXPECT_EQ(find_service("Telegram"), nullptr);
  // The type that an absent type falls back to must be a row of the table.
  EXPECT_NE(find_service(kDefaultTargetType), nullptr);
}

// Whatever a row holds, its factory builds a client from a complete record, and the factory
// rule refuses the record once any required field is missing or empty.
TEST(ServiceTable, EveryRowBuildsFromACompleteRecordAndNotWithoutARequiredField) {
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    const Record complete = complete_record(service);
    EXPECT_NE(make_client(complete), nullptr);
    EXPECT_NE(make_client_unchecked(complete), nullptr);
    for (const ServiceField& field : service.fields) {
      SCOPED_TRACE(std::string(field.key));
      Record missing = complete;
      missing.erase(std::string(field.key));
      Record empty = complete;
      empty[std::string(field.key)] = "";
      EXPECT_EQ(make_client(missing) != nullptr, !field.required);
      EXPECT_EQ(make_client(empty) != nullptr, !field.required);
      // The unchecked build takes an empty value; an absent one only where the row allows it.
      EXPECT_NE(make_client_unchecked(empty), nullptr);
      // refuses_absent is set per row, so in such a row removing any of its fields, required or
      // not, throws.
      if (service.refuses_absent) {
        EXPECT_THROW(make_client_unchecked(missing), std::invalid_argument);
      } else {
        EXPECT_NE(make_client_unchecked(missing), nullptr);
      }
    }
  }
}

// Each record value reaches its own place in the request: a row that hands a constructor its
// values in the wrong order shows here.
TEST(ServiceTable, RecordValuesReachTheirPlaceOnTheWire) {
  // All requests in this test are expected on the local server. ScopedEndpoints must keep the
  // Telegram, ntfy and Pushover requests, whose bases are fixed, on it while it lives, or their
  // targets could not be recorded.
  test::HttpServer server;
  test::ScopedEndpoints endpoints(server);
  const std::string base = server.base_url();
  // For rows whose values all show up in the target.
  auto none = [](const test::RecordedRequest&) { return std::string(); };
  struct Case {
    Record record;
    std::string target;
    std::function<std::string(const test::RecordedRequest&)> rest;  // values outside the target
    std::string rest_expected;
  };
  // A Telegram chat_id given as a number arrives as JSON text, and an ntfy topic is trimmed.
  // Pushover's user_key and app_token go to the user and token fields, and a Gotify address with a
  // trailing slash gains no double slash before message.
  const Case cases[] = {
      {{{"type", "telegram"}, {"bot_token", "123:abc"}, {"chat_id", -1001234567890}},
       "/bot123:abc/sendMessage",
       [](const test::RecordedRequest& r) { return r.json().at("chat_id").get<std::string>(); },
       "-1001234567890"},
      {{{"type", "ntfy"}, {"topic", " my-topic "}}, "/my-topic", none, ""},
      {{{"type", "pushover"}, {"user_key", "ukey"}, {"app_token", "atok"}},
       "/1/messages.json",
       [](const test::RecordedRequest& r) {
         std::string out;
         for (const auto& [name, value] : r.form())
           if (name == "token" || name == "user") out += name + "=" + value + " ";
         return out;
       },
       "token=atok user=ukey "},
      {{{"type", "gotify"}, {"gotify_url", base + "/g/"}, {"gotify_token", "gtok"}},
       "/g/message?token=gtok",
       none,
       ""},
      {{{"type", "discord"}, {"webhook_url", base + "/d"}}, "/d", none, ""},
      {{{"type", "slack"}, {"webhook_url", base + "/s"}}, "/s", none, ""},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // Records which types were exercised, for the coverage check at the end.
    covered.insert(c.record["type"].get<std::string>());
    server.clear();
    auto client = make_client(c.record);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->send_message("hi"));
    // The ASSERT makes sure requests()[0] exists.
    ASSERT_EQ(server.request_count(), 1u);
    const test::RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(c.rest(r), c.rest_expected);
  }
  // Every service that sends over HTTP (the Desktop one has its own test on a bus, MQTT its own on
  // a broker).
  for (const Service& service : services()) {
    // Rows marked unavailable and mqtt are left out; every other row must have a case above.
    if (!service.unavailable && service.key != "mqtt") {
      EXPECT_EQ(covered.count(std::string(service.key)), 1u) << service.key;
    }
  }
}

// fixed_base is set exactly for telegram, ntfy and pushover and has no trailing slash.
// point_fixed_bases_at moves all three to one address, set_fixed_base with an empty address puts
// one back on its build value, and an unknown key reports an empty base.
TEST(ServiceTable, FixedBasesFollowTheBuildUnlessATestMovesThem) {
  struct Restore {
    // Clearing in a destructor resets the global overrides however the test body ends, so later
    // tests see the build's bases.
    ~Restore() { test_hooks::clear_endpoint_overrides(); }
  } restore;
  const std::set<std::string_view> with_fixed_base = {"telegram", "ntfy", "pushover"};
  for (const Service& service : services()) {
    SCOPED_TRACE(std::string(service.key));
    EXPECT_EQ(!service.fixed_base.empty(), with_fixed_base.count(service.key) == 1);
    EXPECT_EQ(fixed_base_address(service.key), std::string(service.fixed_base));
    if (!service.fixed_base.empty()) {
      // No trailing slash, so a path that starts with a slash can be appended directly.
      EXPECT_NE(service.fixed_base.back(), '/');
    }
  }

  test_hooks::point_fixed_bases_at("http://127.0.0.1:9");
  for (const Service& service : services())
    EXPECT_EQ(fixed_base_address(service.key),
              service.fixed_base.empty() ? "" : "http://127.0.0.1:9")
        << service.key;
  EXPECT_EQ(endpoints::telegram_api_base(), "http://127.0.0.1:9");

  // An empty override returns ntfy to its build base while Pushover keeps the moved one.
  test_hooks::set_fixed_base("ntfy", "");
  EXPECT_EQ(endpoints::ntfy_base(), std::string(find_service("ntfy")->fixed_base));
  EXPECT_EQ(endpoints::pushover_api_base(), "http://127.0.0.1:9");
  EXPECT_EQ(fixed_base_address("email"), "");
}

// Text comes back untouched, blanks included. A number comes back as decimal text: an integral
// double is written without a fraction (42.0 as 42, 1e9 as 1000000000), and the largest 64-bit
// unsigned value stays exact. Any other value, a missing key or a record that is not an object
// gives no value.
TEST(TargetField, TextOrNumberAsItsDecimalText) {
  struct Case {
    const char* record;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"v":" 42 "})", " 42 "},
      {R"({"v":""})", ""},
      {R"({"v":42})", "42"},
      {R"({"v":-1001234567890})", "-1001234567890"},
      {R"({"v":18446744073709551615})", "18446744073709551615"},
      {R"({"v":42.0})", "42"},
      {R"({"v":1e9})", "1000000000"},
      {R"({"v":1.5})", "1.5"},
      {R"({"v":true})", std::nullopt},
      {R"({"v":null})", std::nullopt},
      {R"({"v":["1"]})", std::nullopt},
      {R"({"w":"1"})", std::nullopt},
      {R"(["v"])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(target_field(Record::parse(c.record), "v"), c.expected) << c.record;
}

// A non-empty name wins, and a numeric name is shown as its text. Otherwise the type is used with
// only its first letter upper-case, plus Target, so PUSHOVER gives Pushover Target. An absent type
// counts as telegram.
TEST(TargetDisplayName, NameElseTypeTarget) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"name":"Studio","type":"slack"})", "Studio"},
      {R"({"name":"","type":"ntfy"})", "Ntfy Target"},
      {R"({"type":"PUSHOVER"})", "Pushover Target"},
      {R"({})", "Telegram Target"},
      {R"({"name":7,"type":"ntfy"})", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_display_name(Record::parse(c.record)), c.expected);
}

}  // namespace
}  // namespace talvex
