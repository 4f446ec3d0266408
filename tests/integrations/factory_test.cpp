#include "integrations/client_factory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "integrations/gotify.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/target.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex {
namespace {

// The dynamic type of the client the factory made, or "none".
std::string kind(const std::unique_ptr<NotificationClient>& client) {
  if (!client) return "none";
  const NotificationClient& c = *client;
  if (typeid(c) == typeid(TelegramClient)) return "telegram";
  if (typeid(c) == typeid(NtfyClient)) return "ntfy";
  if (typeid(c) == typeid(PushoverClient)) return "pushover";
  if (typeid(c) == typeid(GotifyClient)) return "gotify";
  if (typeid(c) == typeid(DiscordClient)) return "discord";
  if (typeid(c) == typeid(SlackClient)) return "slack";
  return "other";
}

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
      {R"({"type":"telegram","bot_token":"t","chat_id":42})", "none"},        // not a text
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
  };
  for (const auto& c : cases) {
    auto client = make_client(Record::parse(c.record));
    ASSERT_TRUE(client) << c.record;
    EXPECT_EQ(client->file_takes_caption(), c.caption) << c.record;
    EXPECT_EQ(client->file_takes_thumbnail(), c.thumbnail) << c.record;
  }
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(target_display_name(Record::parse(c.record)), c.expected);
}

}  // namespace
}  // namespace talvex
