// A target's urgency on the wire, built from its record through the factory: absent keys keep
// the usual requests, quiet hours keep the silent form, failures may be louder.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "integrations/client_factory.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace talvex::test {
namespace {

// The priority a request carries, as its service writes it; empty when it carries none.
std::optional<std::string> priority_on_wire(const RecordedRequest& r) {
  if (auto header = r.header("x-priority")) return header;
  for (const auto& [name, value] : r.form())
    if (name == "priority") return value;
  if (r.path.rfind("/g/", 0) == 0) {
    const Record body = r.json();
    if (const Record* p = find_key(body, "priority")) return p->dump();
  }
  return std::nullopt;
}

class UrgencyWireTest : public ::testing::Test {
 protected:
  HttpServer server;
  ScopedEndpoints endpoints{server};

  Record target(const std::string& type, Record urgency) {
    Record t = {{"type", type}};
    if (type == "ntfy") t["topic"] = "renders";
    if (type == "pushover") t.update({{"user_key", "u"}, {"app_token", "a"}});
    if (type == "gotify") t.update({{"gotify_url", server.url("/g")}, {"gotify_token", "t"}});
    t.update(urgency);
    return t;
  }
};

TEST_F(UrgencyWireTest, PriorityPerServiceFailureAndQuietHours) {
  struct Case {
    const char* what;
    const char* type;
    Record urgency;
    bool failure;
    bool silent;
    std::optional<std::string> expected;
  };
  const Record split = {{"priority", 2}, {"failure_priority", 5}};
  const Case cases[] = {
      {"ntfy without keys", "ntfy", Record::object(), false, false, std::nullopt},
      {"ntfy priority", "ntfy", {{"priority", 4}}, false, false, "4"},
      {"ntfy failure louder", "ntfy", split, true, false, "5"},
      {"ntfy others at the plain one", "ntfy", split, false, false, "2"},
      {"ntfy failure without its own", "ntfy", {{"priority", 2}}, true, false, "2"},
      {"ntfy held in its range", "ntfy", {{"priority", 9}}, false, false, "5"},
      {"ntfy quiet hours win", "ntfy", split, true, true, "low"},
      {"ntfy not a whole number", "ntfy", {{"priority", "high"}}, false, false, std::nullopt},
      {"pushover without keys", "pushover", Record::object(), false, false, std::nullopt},
      {"pushover priority", "pushover", {{"priority", -2}}, false, false, "-2"},
      {"pushover never asks for acknowledgement",
       "pushover",
       {{"failure_priority", 2}},
       true,
       false,
       "1"},
      {"pushover quiet hours win", "pushover", {{"priority", 1}}, false, true, "-1"},
      {"gotify without keys", "gotify", Record::object(), false, false, "5"},
      {"gotify priority", "gotify", {{"priority", 8}}, false, false, "8"},
      {"gotify failure louder",
       "gotify",
       {{"priority", 3}, {"failure_priority", 10}},
       true,
       false,
       "10"},
      {"gotify quiet hours win", "gotify", {{"priority", 8}}, false, true, "1"},
  };
  for (const Case& c : cases) {
    server.clear();
    auto client = make_client(target(c.type, c.urgency), c.failure);
    ASSERT_NE(client, nullptr) << c.what;
    EXPECT_TRUE(client->send_message("Render done", c.silent)) << c.what;
    ASSERT_EQ(server.request_count(), 1u) << c.what;
    EXPECT_EQ(priority_on_wire(server.requests().front()), c.expected) << c.what;
  }
}

TEST_F(UrgencyWireTest, NtfyTagsTravelWithEverySendButNotWithTheTest) {
  const Record t = target("ntfy", {{"priority", 4}, {"tags", " warning,film "}});
  auto client = make_client(t);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->send_message("Render done", false));
  EXPECT_TRUE(client->send_message("Render done", true));
  EXPECT_TRUE(client->test_connection().first);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("x-tags"), "warning,film");
  EXPECT_EQ(requests[1].header("x-tags"), "warning,film");
  EXPECT_EQ(requests[1].header("x-priority"), "low");
  EXPECT_EQ(requests[2].header("x-tags"), std::nullopt);
  EXPECT_EQ(requests[2].header("x-priority"), std::nullopt);
}

TEST_F(UrgencyWireTest, PushoverAttachmentsCarryThePriorityToo) {
  TempDir dir;
  const std::string photo = (dir.path() / "still.png").string();
  std::FILE* f = std::fopen(photo.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("png", f);
  std::fclose(f);
  auto client = make_client(target("pushover", {{"priority", 1}}));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->send_photo(photo, "Caption", false));
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest r = server.requests().front();
  ASSERT_NE(r.part("priority"), nullptr);
  EXPECT_EQ(r.part("priority")->data, "1");
}

}  // namespace
}  // namespace talvex::test
