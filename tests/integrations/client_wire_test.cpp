// What each client puts on the wire, checked on a local server.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "integrations/gotify.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex::test {
namespace {

using Names = std::vector<std::string>;

// Message text for most cases. It ends in a non-ASCII UTF-8 character, so each service's JSON,
// form or raw-body handling of multibyte text shows in the expected bytes below.
const std::string kText = "Render done \xE2\x9C\x85";
// The text that test_connection sends for Telegram, ntfy, Discord and Slack. Pushover and Gotify
// send their own fixed texts, which their cases check literally.
const std::string kConnected = "\xE2\x9C\x85 Morvane is connected!";

// Checks a file part: the base name, no content type of its own, the file's bytes.
void expect_file_part(const RecordedRequest& r, const std::string& name,
                      const std::string& filename, const std::string& bytes) {
  // part() yields null when no part has that name. The ASSERT then returns from this helper only,
  // so the calling test goes on and the failure message names the part.
  const MultipartPart* part = r.part(name);
  ASSERT_NE(part, nullptr) << name;
  EXPECT_EQ(part->filename, filename);
  // A file part must carry no Content-Type header of its own.
  EXPECT_EQ(part->content_type, std::nullopt);
  EXPECT_EQ(part->data, bytes);
}

// The text of a message request, wherever the service carries it.
std::string sent_text(Service service, const RecordedRequest& r) {
  // Each service carries the text in a different place: ntfy as the raw body, Pushover as the form
  // field message, and the JSON services under text, content or message.
  switch (service) {
    case Service::kNtfy:
      return r.body;
    case Service::kPushover:
      // Form fields are searched in order and the first message field wins. A form without one
      // gives an empty string, which then fails the comparison in the caller.
      for (const auto& [name, value] : r.form())
        if (name == "message") return value;
      return {};
    case Service::kTelegram:
    case Service::kSlack:
      return r.json().at("text").get<std::string>();
    case Service::kDiscord:
      return r.json().at("content").get<std::string>();
    case Service::kGotify:
      return r.json().at("message").get<std::string>();
  }
  // Reached only for a Service value outside the enumerators handled above.
  return {};
}

std::string repeat(const std::string& unit, std::size_t times) {
  // Plain concatenation, so a count of zero gives an empty string; repeat("ab", 3) is "ababab".
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Pins every service's exact message request for a loud and a silent send. Telegram adds
// disable_notification, and Pushover appends priority=-1 and percent-encodes the UTF-8 bytes with
// spaces as +. Gotify switches priority 5 to 1, and ntfy sends the bare text with no Content-Type
// and marks silence in an x-priority header. Discord and Slack send the same body either way.
TEST_F(ClientTest, MessagesOfEveryService) {
  struct Case {
    Service service;
    bool silent;
    const char* content_type;  // nullptr: none declared
    std::string body;
  };
  const Case cases[] = {
      {Service::kTelegram, false, "application/json",
       R"({"chat_id":"42","text":")" + kText + R"("})"},
      {Service::kTelegram, true, "application/json",
       R"({"chat_id":"42","text":")" + kText + R"(","disable_notification":true})"},
      {Service::kNtfy, false, nullptr, kText},
      {Service::kNtfy, true, nullptr, kText},
      {Service::kPushover, false, "application/x-www-form-urlencoded",
       "token=atoken&user=ukey&message=Render+done+%E2%9C%85"},
      {Service::kPushover, true, "application/x-www-form-urlencoded",
       "token=atoken&user=ukey&message=Render+done+%E2%9C%85&priority=-1"},
      {Service::kGotify, false, "application/json",
       R"({"message":")" + kText + R"(","title":"Talvex","priority":5})"},
      {Service::kGotify, true, "application/json",
       R"({"message":")" + kText + R"(","title":"Talvex","priority":1})"},
      {Service::kDiscord, false, "application/json", R"({"content":")" + kText + R"("})"},
      {Service::kDiscord, true, "application/json", R"({"content":")" + kText + R"("})"},
      {Service::kSlack, false, "application/json", R"({"text":")" + kText + R"("})"},
      {Service::kSlack, true, "application/json", R"({"text":")" + kText + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(service_name(c.service)) + (c.silent ? " silent" : " loud"));
    // Clearing before each case lets only_request see just this case's single request.
    server.clear();
    EXPECT_TRUE(client(c.service)->send_message(kText, c.silent));
    auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, message_target(c.service));
    EXPECT_EQ(r.body, c.body);
    // A null content_type in the table means the request must have no Content-Type header at all,
    // not an empty one.
    EXPECT_EQ(r.header("Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    // Only a silent ntfy send carries x-priority, with the value low; every other case must have
    // no such header.
    bool ntfy_silent = c.service == Service::kNtfy && c.silent;
    EXPECT_EQ(r.header("x-priority"),
              ntfy_silent ? std::optional<std::string>("low") : std::nullopt);
  }
}

// Success follows each service's own status rule, not any 2xx. Of these cases only Discord's 200
// and 204 count. Discord's 201, the 201 or 204 answers of the other services, and Telegram's 500
// are all failures.
TEST_F(ClientTest, SuccessIsTheServicesOwnStatus) {
  struct Case {
    Service service;
    int status;
    bool success;
  };
  const Case cases[] = {
      {Service::kTelegram, 201, false}, {Service::kNtfy, 201, false},
      {Service::kNtfy, 204, false},     {Service::kPushover, 204, false},
      {Service::kGotify, 204, false},   {Service::kDiscord, 204, true},
      {Service::kDiscord, 200, true},   {Service::kDiscord, 201, false},
      {Service::kSlack, 204, false},    {Service::kTelegram, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(service_name(c.service)) + " " + std::to_string(c.status));
    // A 204 answer goes out with an empty body and every other status with an empty JSON object,
    // so the status alone decides each case.
    server.respond("/", c.status, c.status == 204 ? "" : "{}");
    EXPECT_EQ(client(c.service)->send_message("x"), c.success);
  }
}

// Each limit is counted in code points, not bytes. The text is 2100 units of one ASCII letter and
// one four-byte character, so 4200 characters in 10500 bytes. Telegram keeps 4096 for messages and
// 1024 for file and photo captions, Discord keeps 2000 for messages and photo captions, and the
// other services pass all 4200.
TEST_F(ClientTest, LongTextsAreCutInCodePoints) {
  // Mixed one- and four-byte characters, so that a cut counted in bytes would show.
  const std::string unit = "a\xF0\x9F\x8E\xAC";
  const std::string text = repeat(unit, 2100);  // 4200 characters
  auto photo = make_file("p.jpg", "JPEG");
  struct Case {
    Service service;
    const char* operation;
    std::size_t kept;  // characters that arrive
  };
  const Case cases[] = {
      {Service::kTelegram, "message", 4096}, {Service::kTelegram, "file", 1024},
      {Service::kTelegram, "photo", 1024},   {Service::kDiscord, "message", 2000},
      {Service::kDiscord, "photo", 2000},    {Service::kSlack, "message", 4200},
      {Service::kNtfy, "message", 4200},     {Service::kGotify, "message", 4200},
      {Service::kPushover, "message", 4200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(service_name(c.service)) + " " + c.operation);
    server.clear();
    auto cl = client(c.service);
    std::string op = c.operation;
    // The same small file serves as document and photo; only the caption that arrives is checked
    // here.
    ASSERT_TRUE(op == "message" ? cl->send_message(text)
                : op == "file"  ? cl->send_file(photo, text)
                                : cl->send_photo(photo, text));
    auto r = only_request();
    // Messages are read with sent_text. File and photo captions sit in the multipart part named
    // caption for Telegram and content for Discord, the only other service with an upload case
    // here.
    std::string got = op == "message"
                          ? sent_text(c.service, r)
                          : r.part(c.service == Service::kTelegram ? "caption" : "content")->data;
    // A kept count of k is k/2 whole units plus a lone a when k is odd. For Telegram's 4096 that
    // is 2048 units: 4096 characters but 10240 bytes, so a cut made in bytes at 4096 would end
    // inside a four-byte sequence and fail here.
    std::string expected = repeat(unit, c.kept / 2) + (c.kept % 2 ? "a" : "");
    EXPECT_EQ(got, expected);
  }
}

// Every answer is a 401 here, yet each warm-up must report true, so a warm-up counts as live on
// any HTTP answer. Telegram uses GET on getMe; the others send a HEAD to their message path.
TEST_F(ClientTest, WarmupsAreLiveOnAnyAnswer) {
  struct Case {
    Service service;
    const char* method;
    std::string target;
  };
  const Case cases[] = {
      {Service::kTelegram, "GET", std::string("/bot") + kBotToken + "/getMe"},
      {Service::kNtfy, "HEAD", "/renders"},
      {Service::kPushover, "HEAD", "/1/messages.json"},
      {Service::kGotify, "HEAD", "/gotify"},
      {Service::kDiscord, "HEAD", "/discord/hook"},
      {Service::kSlack, "HEAD", "/slack/hook"},
  };
  // Set once before the loop; the cases only read requests back.
  server.respond("/", 401, R"({"ok":false,"description":"Unauthorized"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(service_name(c.service));
    server.clear();
    EXPECT_TRUE(client(c.service)->warmup_connection());
    auto r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // No warm-up sends a body.
    EXPECT_EQ(r.body_size, 0u);
  }
}

// Each case fixes the server's status and body and the exact ok flag and message that
// test_connection returns. Telegram reports the JSON description when present, HTTP plus the
// status when not, and a non-JSON answer by a message prefix. Pushover takes the first entry of
// errors, falls back to Unknown error when errors is absent, and to the raw body when it is empty
// or not JSON. Gotify appends the raw body, while ntfy, Discord and Slack report only the status.
TEST_F(ClientTest, ConnectionTestsReportTheServicesAnswer) {
  struct Case {
    Service service;
    int status;
    std::string answer;
    bool ok;
    std::string message;  // exact, or the start when `prefix`
    bool prefix;
    std::string request_body;  // checked when not empty
  };
  const Case cases[] = {
      {Service::kTelegram, 200, "{}", true, "Message sent successfully.", false,
       R"({"chat_id":"42","text":")" + kConnected + R"("})"},
      {Service::kTelegram, 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       false, "Unauthorized", false, ""},
      {Service::kTelegram, 500, R"({"ok":false})", false, "HTTP 500", false, ""},
      {Service::kTelegram, 502, "<html>Bad Gateway</html>", false, "Answer is not JSON", true, ""},
      {Service::kNtfy, 200, "{}", true, "Message sent successfully.", false, kConnected},
      {Service::kNtfy, 403, "forbidden", false, "HTTP 403", false, ""},
      {Service::kPushover, 200, "{}", true, "Notification sent via Pushover!", false,
       "token=atoken&user=ukey&message=Test+notification+from+Talvex%21"},
      {Service::kPushover, 400, R"({"user":"invalid","errors":["user identifier is invalid"]})",
       false, "Pushover Error: user identifier is invalid", false, ""},
      {Service::kPushover, 400, R"({"status":0})", false, "Pushover Error: Unknown error", false,
       ""},
      {Service::kPushover, 400, R"({"errors":[]})", false, R"(Pushover Error: {"errors":[]})",
       false, ""},
      {Service::kPushover, 502, "<html>Bad Gateway</html>", false,
       "Pushover Error: <html>Bad Gateway</html>", false, ""},
      {Service::kGotify, 200, "{}", true, "Notification sent via Gotify!", false,
       R"({"message":"Test notification from Talvex!","title":"Talvex Test","priority":5})"},
      {Service::kGotify, 401, R"({"error":"Unauthorized","errorCode":401})", false,
       R"(Gotify Error: {"error":"Unauthorized","errorCode":401})", false, ""},
      {Service::kDiscord, 204, "", true, "Message sent successfully.", false,
       R"({"content":")" + kConnected + R"("})"},
      {Service::kDiscord, 404, R"({"message":"Unknown Webhook"})", false, "HTTP 404", false, ""},
      {Service::kSlack, 200, "ok", true, "Message sent successfully.", false,
       R"({"text":")" + kConnected + R"("})"},
      {Service::kSlack, 403, "invalid_token", false, "HTTP 403", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(service_name(c.service)) + " " + std::to_string(c.status));
    server.clear();
    server.respond("/", c.status, c.answer);
    auto [ok, message] = client(c.service)->test_connection();
    EXPECT_EQ(ok, c.ok);
    // rfind with start 0 can only match at position 0, so this checks that the message starts with
    // the expected text and leaves the rest free.
    if (c.prefix)
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    else
      EXPECT_EQ(message, c.message);
    auto r = only_request();
    EXPECT_EQ(r.target, message_target(c.service));
    // Failure cases leave request_body empty and skip the body check; the successful cases pin it.
    if (!c.request_body.empty()) {
      EXPECT_EQ(r.body, c.request_body);
    }
    EXPECT_EQ(r.header("x-priority"), std::nullopt);  // never silent
    if (c.service == Service::kNtfy) {
      // Only ntfy's connection test carries a Title header.
      EXPECT_EQ(r.header("Title"), "Test Connection");
    }
  }
}

// A rejected token makes the connection test fail with Telegram's description. The warm-up on the
// same client still reports live because it accepts any answer.
TEST_F(ClientTest, WrongTelegramTokenFailsTheTestButTheWarmupIsLive) {
  server.respond("/bot", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
  auto telegram = client(Service::kTelegram);
  EXPECT_EQ(telegram->test_connection(), std::make_pair(false, std::string("Unauthorized")));
  EXPECT_TRUE(telegram->warmup_connection());
}

// Telegram multipart parts come in a fixed order: chat_id, caption, disable_notification, the
// file, then thumb. Each optional part appears only when needed: caption when non-empty,
// disable_notification (as true) when silent, and thumb only when its path is an existing regular
// file. So a missing path and a directory both drop the thumb.
TEST_F(ClientTest, TelegramMediaParts) {
  const std::string doc = make_file("shot 01.png", "PNG-BYTES");
  const std::string thumb = make_file("thumb.jpg", "JPEG-BYTES");
  struct Case {
    bool photo;
    std::string caption;
    std::string thumb;
    bool silent;
    Names parts;
  };
  const Case cases[] = {
      {false,
       "Cap",
       thumb,
       true,
       {"chat_id", "caption", "disable_notification", "document", "thumb"}},
      {false, "", (dir.path() / "gone.jpg").string(), false, {"chat_id", "document"}},
      {false, "", dir.path().string(), false, {"chat_id", "document"}},
      {true, "Cap", "", false, {"chat_id", "caption", "photo"}},
      {true, "", "", true, {"chat_id", "disable_notification", "photo"}},
  };
  for (const auto& c : cases) {
    // The last part name labels the case in failure output.
    SCOPED_TRACE(c.parts.back());
    server.clear();
    auto telegram = client(Service::kTelegram);
    EXPECT_TRUE(c.photo ? telegram->send_photo(doc, c.caption, c.silent)
                        : telegram->send_file(doc, c.caption, c.thumb, c.silent));
    auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target,
              std::string("/bot") + kBotToken + (c.photo ? "/sendPhoto" : "/sendDocument"));
    // The header must start with multipart/form-data; boundary=, whatever boundary the client
    // picks.
    EXPECT_EQ(r.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(r.part_names(), c.parts);
    EXPECT_EQ(r.part("chat_id")->data, "42");
    if (r.part("caption")) {
      EXPECT_EQ(r.part("caption")->data, "Cap");
    }
    if (r.part("disable_notification")) {
      EXPECT_EQ(r.part("disable_notification")->data, "true");
    }
    // The file name keeps its space, and the file part declares no type of its own.
    expect_file_part(r, c.photo ? "photo" : "document", "shot 01.png", "PNG-BYTES");
    // Checked only when the thumb part is present; whether it is present was already pinned by
    // part_names above.
    if (r.part("thumb")) expect_file_part(r, "thumb", "thumb.jpg", "JPEG-BYTES");
  }
}

// Each ntfy upload goes out as a PUT on a fresh connection of its own, with Content-Length and no
// Content-Type. Plain messages reuse the pooled connection that the warm-up opened.
TEST_F(ClientTest, NtfyUploadsStreamOnConnectionsOfTheirOwn) {
  // Each byte is i*7 truncated to char. Since 7 is odd, every 256 bytes run through all 256
  // values, zero included (i = 37 gives 259, stored as 3), so any text-style handling of the body
  // would show.
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string clip = make_file("clip.mp4", bytes);
  // A non-ASCII UTF-8 file name, to check how it is written into the Filename header.
  const std::string odd_name = make_file("\xC3\xBCn\xC3\xAF \xF0\x9F\x8E\xAC.mp4", "x");
  auto ntfy = client(Service::kNtfy);
  // The warm-up opens the connection that r[0] records and that r[5] must reuse.
  ASSERT_TRUE(ntfy->warmup_connection());
  EXPECT_TRUE(ntfy->send_file(clip, "caption is not sent", "", false));
  EXPECT_TRUE(
      ntfy->send_photo(clip, "\xF0\x9F\x8E\xAC New render: clip.mp4\n\xF0\x9F\x93\x81 /r", true));
  EXPECT_TRUE(ntfy->send_photo(clip, "", false));
  EXPECT_TRUE(ntfy->send_file(odd_name));
  EXPECT_TRUE(ntfy->send_message("done"));

  // Six requests in call order: the warm-up, four uploads, then the message.
  auto r = server.requests();
  ASSERT_EQ(r.size(), 6u);
  // Each of the four uploads must use a connection unlike the warm-up's and unlike every earlier
  // upload's.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].method, "PUT");
    EXPECT_EQ(r[i].target, "/renders");
    EXPECT_EQ(r[i].header("Content-Type"), std::nullopt);
    EXPECT_EQ(r[i].header("Transfer-Encoding"), std::nullopt);  // length given up front
    EXPECT_EQ(r[i].header("Content-Length"), std::to_string(r[i].body_size));
    EXPECT_NE(r[i].connection, r[0].connection);
    for (int j = 1; j < i; ++j) EXPECT_NE(r[i].connection, r[j].connection);
  }
  EXPECT_EQ(r[1].body, bytes);
  // The caption passed to send_file is not sent; the base name travels in a Filename header.
  EXPECT_EQ(r[1].header("Filename"), "clip.mp4");
  EXPECT_EQ(r[1].header("Title"), std::nullopt);
  EXPECT_EQ(r[1].header("x-priority"), std::nullopt);
  // The Title holds only the caption text before its newline, with each non-ASCII character, here
  // one four-byte character, turned into a single question mark.
  EXPECT_EQ(r[2].header("Title"), "? New render: clip.mp4");
  EXPECT_EQ(r[2].header("x-priority"), "low");
  // An empty photo caption sends no Title header.
  EXPECT_EQ(r[3].header("Title"), std::nullopt);
  // A non-ASCII file name goes out as a UTF-8 base64 encoded word instead of raw bytes.
  EXPECT_EQ(r[4].header("Filename"), "=?UTF-8?B?w7xuw68g8J+OrC5tcDQ=?=");
  // Messages still travel over the pooled connection that the warm-up opened.
  EXPECT_EQ(r[5].method, "POST");
  EXPECT_EQ(r[5].connection, r[0].connection);
}

// Pushover attaches a file of up to kAttachmentLimit bytes as a multipart part named attachment.
// One byte more sends the same fields as a url-encoded form without the file. The message is the
// caption, or File: plus the base name when the caption is empty.
TEST_F(ClientTest, PushoverAttachesFilesUpToTheLimit) {
  constexpr std::uintmax_t kLimit = PushoverClient::kAttachmentLimit;
  struct Case {
    std::uintmax_t size;
    std::string caption;
    bool silent;
    bool photo;
    bool attached;
    Names fields;
    std::string message;
  };
  const Case cases[] = {
      {kLimit, "", false, false, true, {"token", "user", "message", "attachment"}, "File: f.bin"},
      {kLimit + 1, "", false, false, false, {"token", "user", "message"}, "File: f.bin"},
      {1000,
       "Cap",
       true,
       true,
       true,
       {"token", "user", "message", "priority", "attachment"},
       "Cap"},
      {kLimit + 1, "Cap", true, false, false, {"token", "user", "message", "priority"}, "Cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.silent ? " silent" : ""));
    server.clear();
    // make_sized_file writes c.size zero bytes, so even a limit-sized attachment is compared byte
    // for byte.
    const std::string file = make_sized_file("f.bin", c.size);
    auto pushover = client(Service::kPushover);
    EXPECT_TRUE(c.photo ? pushover->send_photo(file, c.caption, c.silent)
                        : pushover->send_file(file, c.caption, "", c.silent));
    auto r = only_request();
    EXPECT_EQ(r.target, "/1/messages.json");
    std::vector<std::pair<std::string, std::string>> fields;
    if (c.attached) {
      // Non-file parts are gathered in order, so both request shapes compare through the same
      // field list below.
      for (const auto& part : r.parts)
        if (!part.filename) fields.emplace_back(part.name, part.data);
      expect_file_part(r, "attachment", "f.bin", std::string(c.size, '\0'));
      EXPECT_EQ(r.part_names(), c.fields);
    } else {
      fields = r.form();
      Names names;
      for (const auto& field : fields) names.push_back(field.first);
      EXPECT_EQ(names, c.fields);
    }
    // Guards the fixed indexes: token, user and message come first, in that order.
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(fields[0].second, kAppToken);
    EXPECT_EQ(fields[1].second, kUserKey);
    EXPECT_EQ(fields[2].second, c.message);
    // A silent send puts priority=-1 right after the message, before any attachment.
    if (c.silent) {
      EXPECT_EQ(fields.at(3).second, "-1");
    }
  }
}

// Gotify sends only a JSON message that names the file or carries its caption, never the file
// itself. A directory path still yields a message with its own name. Priority drops from 5 to 1
// when silent.
TEST_F(ClientTest, GotifyNeverUploadsAFile) {
  const std::string clip = make_file("a.mov", "MOV");
  struct Case {
    std::string path;
    std::string caption;
    bool silent;
    bool photo;
    std::string message;
    int priority;
  };
  const Case cases[] = {
      {clip, "", false, false, "File ready: a.mov", 5},
      {clip, "Cap", true, true, "Cap", 1},
      {dir.path().string(), "", false, false, "File ready: " + dir.path().filename().string(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server.clear();
    auto gotify = client(Service::kGotify);
    EXPECT_TRUE(c.photo ? gotify->send_photo(c.path, c.caption, c.silent)
                        : gotify->send_file(c.path, c.caption, "", c.silent));
    auto r = only_request();
    EXPECT_EQ(r.target, message_target(Service::kGotify));
    // The whole JSON object is compared, so an extra key would fail.
    Record expected = {{"message", c.message}, {"title", "Talvex"}, {"priority", c.priority}};
    EXPECT_EQ(r.json(), expected);
  }
}

// Discord always uploads the file as a part named file. A content part with the caption goes
// before it only for a photo with a non-empty caption, and send_file drops its caption.
TEST_F(ClientTest, DiscordUploadsWithTheCaptionOnlyForPhotos) {
  // Answered with 204, which Discord's rule counts as success.
  server.respond("/discord", 204, "");
  const std::string still = make_file("still.png", "PNG");
  struct Case {
    bool photo;
    std::string caption;
    Names parts;
  };
  const Case cases[] = {
      {false, "not sent", {"file"}},
      {true, kText, {"content", "file"}},
      {true, "", {"file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    server.clear();
    auto discord = client(Service::kDiscord);
    EXPECT_TRUE(c.photo ? discord->send_photo(still, c.caption, true)
                        : discord->send_file(still, c.caption, "", true));
    auto r = only_request();
    EXPECT_EQ(r.target, "/discord/hook");
    EXPECT_EQ(r.part_names(), c.parts);
    if (r.part("content")) {
      EXPECT_EQ(r.part("content")->data, c.caption);
    }
    expect_file_part(r, "file", "still.png", "PNG");
  }
}

// Slack has no upload path: both calls fail without any request, even with a caption and a
// thumbnail.
TEST_F(ClientTest, SlackNeverUploads) {
  const std::string still = make_file("still.png", "PNG");
  auto slack = client(Service::kSlack);
  EXPECT_FALSE(slack->send_file(still, "Cap", still, false));
  EXPECT_FALSE(slack->send_photo(still, "Cap", false));
  EXPECT_EQ(server.request_count(), 0u);
}

// A missing path or a directory makes each client here return false before sending anything. The
// single request count at the end covers all services together.
TEST_F(ClientTest, NoRequestForMissingFilesOrDirectories) {
  const std::string missing = (dir.path() / "missing.exr").string();
  const std::string folder = dir.path().string();
  for (Service service : kAllServices) {
    for (const std::string& path : {missing, folder}) {
      // Gotify only names the file, so a directory goes out as a message (see above).
      if (service == Service::kGotify && path == folder) continue;
      SCOPED_TRACE(std::string(service_name(service)) + " " + path);
      auto c = client(service);
      EXPECT_FALSE(c->send_file(path, "Cap", "", false));
      EXPECT_FALSE(c->send_photo(path, "Cap", false));
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A file that exists but cannot be read makes Telegram, ntfy and Discord throw std::runtime_error
// and Pushover return false, in each case before a request goes out.
TEST_F(ClientTest, FileThatCannotBeOpened) {
  auto locked = unreadable_file();
  // Skipped where the fixture cannot produce such a file.
  if (!locked) GTEST_SKIP() << "no unreadable regular file on this system";
  for (Service service : {Service::kTelegram, Service::kNtfy, Service::kDiscord}) {
    SCOPED_TRACE(service_name(service));
    auto c = client(service);
    EXPECT_THROW(c->send_file(*locked), std::runtime_error);
    EXPECT_THROW(c->send_photo(*locked), std::runtime_error);
  }
  EXPECT_FALSE(client(Service::kPushover)->send_file(*locked));
  EXPECT_EQ(server.request_count(), 0u);
}

// Values typed by the user are percent-encoded where they land. In the path, the token's slash,
// question mark and hash are escaped while its colon stays. A topic of two dots becomes %2E%2E, so
// it cannot act as a dot segment, and a blank topic trims to an empty one. The Gotify token's
// ampersand, equals sign and hash stay inside one query value.
TEST_F(ClientTest, TypedValuesStayInTheirPlaceInTheAddress) {
  struct Case {
    std::unique_ptr<NotificationClient> client;
    std::string target;
  };
  Case cases[] = {
      {std::make_unique<TelegramClient>("12:ab/../getMe?x=1#", "1"),
       "/bot12:ab%2F..%2FgetMe%3Fx=1%23/sendMessage"},
      {std::make_unique<NtfyClient>("a/b?c d"), "/a%2Fb%3Fc%20d"},
      {std::make_unique<NtfyClient>(".."), "/%2E%2E"},
      {std::make_unique<NtfyClient>("  "), "/"},
      {std::make_unique<GotifyClient>(server.url("/g"), "t&priority=9#x"),
       "/g/message?token=t%26priority%3D9%23x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    server.clear();
    EXPECT_TRUE(c.client->send_message("x"));
    EXPECT_EQ(only_request().target, c.target);
  }
}

// A whitespace-only Pushover user key counts as missing, like an empty Gotify token or address.
// Sends and connection tests stop without a request, and a Gotify client with no address cannot
// warm up.
TEST_F(ClientTest, MissingCredentialsStopBeforeAnyRequest) {
  PushoverClient pushover("  ", "atoken");
  GotifyClient gotify(server.url("/gotify"), "");
  GotifyClient no_server("", "gtoken");
  const std::string file = make_file("a.png", "PNG");
  for (NotificationClient* c : std::initializer_list<NotificationClient*>{&pushover, &gotify}) {
    EXPECT_FALSE(c->send_message("x"));
    EXPECT_FALSE(c->send_file(file));
    EXPECT_FALSE(c->send_photo(file));
  }
  EXPECT_EQ(pushover.test_connection(), std::make_pair(false, std::string("Missing credentials.")));
  EXPECT_EQ(gotify.test_connection(),
            std::make_pair(false, std::string("Missing Server URL or App Token.")));
  EXPECT_FALSE(no_server.warmup_connection());
  EXPECT_EQ(server.request_count(), 0u);
  // Pushover's warm-up needs no credentials, and Gotify's only the address.
  EXPECT_TRUE(pushover.warmup_connection());
  EXPECT_TRUE(gotify.warmup_connection());
  // Exactly the two warm-ups reached the server.
  EXPECT_EQ(server.request_count(), 2u);
}
}  // namespace
}  // namespace talvex::test
