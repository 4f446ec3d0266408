// Redirects: a request with a body keeps its method and body and goes only to its own origin; no
// redirect leaves https; what is not followed fails with its own text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "integrations/endpoints.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex::test {
namespace {

Reply redirect(int status, const std::string& location) {
  Reply r;
  r.status = status;
  r.body = "moved";
  r.headers = {"Location: " + location};
  return r;
}

const int kRedirects[] = {301, 302, 303, 307, 308};

struct Operation {
  const char* name;
  const char* path;  // where the fixture server receives it
  std::function<bool(const std::string& base_url, const std::string& file)> run;
};

TEST_F(ClientTest, ARequestWithABodyKeepsItAndStaysWithItsOrigin) {
  HttpServer other;
  // Big enough that a resent upload must start again from the file's first byte.
  const std::string file = make_file("frame.png", std::string(300000, 'p'));
  const Operation operations[] = {
      {"json", "/discord/hook",
       [](const std::string& base, const std::string&) {
         return DiscordClient(base + "/discord/hook").send_message("render done");
       }},
      {"form", "/1/messages.json",
       [](const std::string&, const std::string&) {
         return PushoverClient(kUserKey, kAppToken).send_message("render done");
       }},
      {"multipart", "/discord/hook",
       [](const std::string& base, const std::string& f) {
         return DiscordClient(base + "/discord/hook").send_photo(f, "render done");
       }},
      {"streamed file", "/renders",
       [](const std::string&, const std::string& f) { return NtfyClient(kTopic).send_file(f); }},
  };
  for (const Operation& op : operations) {
    for (int status : kRedirects) {
      for (bool same_origin : {true, false}) {
        SCOPED_TRACE(std::string(op.name) + " " + std::to_string(status) +
                     (same_origin ? " same origin" : " other origin"));
        server.clear();
        other.clear();
        const HttpServer& to = same_origin ? server : other;
        server.respond(op.path, redirect(status, to.url("/moved/here")));
        const bool followed = same_origin && status != 303;
        EXPECT_EQ(op.run(server.base_url(), file), followed);
        EXPECT_EQ(other.request_count(), 0u);  // never a body for another server
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), followed ? 2u : 1u);
        if (followed) {
          const RecordedRequest &first = requests[0], &again = requests[1];
          EXPECT_EQ(again.target, "/moved/here");
          EXPECT_EQ(again.method, first.method);
          EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
          EXPECT_EQ(again.body_size, first.body_size);
          EXPECT_EQ(again.body, first.body);
        }
      }
    }
  }
}

TEST_F(ClientTest, ABodilessRequestFollowsAnywhereOverHttp) {
  HttpServer other;
  for (int status : kRedirects) {
    SCOPED_TRACE(status);
    server.clear();
    other.clear();
    server.respond("/discord/hook", redirect(status, other.url("/elsewhere")));
    server.respond("/bot", redirect(status, other.url("/elsewhere")));
    EXPECT_TRUE(DiscordClient(server.url("/discord/hook")).warmup_connection());  // HEAD
    EXPECT_TRUE(TelegramClient(kBotToken, kChatId).warmup_connection());          // GET
    auto requests = other.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "GET");
  }
}

// A token or a password is for the server it was typed for: a hop to another server goes without
// it, while a hop on the same server keeps it.
TEST_F(ClientTest, CredentialsNeverFollowARedirectToAnotherServer) {
  HttpServer other;
  const struct {
    const char* what;
    NtfyServer account;
  } accounts[] = {{"token", {server.base_url(), "tk_secret", "", "", ""}},
                  {"user and password", {server.base_url(), "", "alice", "s3cret", ""}}};
  for (const auto& account : accounts) {
    for (bool same_origin : {true, false}) {
      SCOPED_TRACE(std::string(account.what) + (same_origin ? " same origin" : " other origin"));
      server.clear();
      other.clear();
      const HttpServer& to = same_origin ? server : other;
      server.respond("/renders", redirect(302, to.url("/elsewhere")));
      EXPECT_TRUE(NtfyClient(kTopic, account.account).warmup_connection());
      auto requests = to.requests();
      ASSERT_FALSE(requests.empty());
      const RecordedRequest& hop = requests.back();
      EXPECT_EQ(hop.target, "/elsewhere");
      EXPECT_EQ(hop.header("Authorization").has_value(), same_origin);
    }
  }
}

// The same host moving its service to https: the body follows; credentials do not, since the
// origin changed. A CA file named by a relative path is read beside the settings.
TEST_F(ClientTest, AnUpgradeToHttpsOnTheSameHostIsFollowedWithoutCredentials) {
  TlsFiles tls = make_self_signed_certificate(dir.path());
  HttpServer::Options options;
  options.tls = tls;
  HttpServer secure(options);
  ScopedCaFile trust(tls.certificate);
  server.respond("/discord/hook", redirect(308, secure.url("/discord/hook")));
  const SendResult up = DiscordClient(server.url("/discord/hook")).deliver_message("up", false);
  EXPECT_TRUE(up.delivered()) << up.error;
  ASSERT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(secure.requests()[0].json()["content"], "up");

  secure.clear();
  server.respond(std::string("/") + kTopic, redirect(307, secure.url(std::string("/") + kTopic)));
  NtfyClient ntfy(kTopic, NtfyServer{server.base_url(), "tk_secret", "", "", ""});
  EXPECT_TRUE(ntfy.send_message("x"));
  ASSERT_EQ(secure.request_count(), 1u);
  EXPECT_FALSE(secure.requests()[0].header("Authorization").has_value());
}

TEST_F(ClientTest, ARelativeCaFileIsReadBesideTheSettings) {
  TlsFiles tls = make_self_signed_certificate(dir.path());
  HttpServer::Options options;
  options.tls = tls;
  HttpServer secure(options);
  struct Restore {
    ~Restore() { endpoints::set_settings_folder({}); }
  } restore;
  endpoints::set_settings_folder(tls.certificate.parent_path().string());
  const std::string relative = tls.certificate.filename().string();
  ASSERT_NE(std::filesystem::current_path(), tls.certificate.parent_path());
  EXPECT_TRUE(SlackClient(secure.url("/hook"), relative).deliver_message("x", false).delivered());
  EXPECT_EQ(secure.request_count(), 1u);
}

TEST_F(ClientTest, RedirectsNotFollowedFailWithTheirOwnText) {
  HttpServer other;
  TlsFiles tls = make_self_signed_certificate(dir.path());
  HttpServer::Options options;
  options.tls = tls;
  HttpServer secure(options);
  ScopedCaFile trust(tls.certificate);
  const std::string hostport = server.base_url().substr(std::string("http://").size());
  struct Case {
    const char* what;
    HttpServer& on;
    Reply reply;
    std::string text;
  } cases[] = {
      {"a body becoming a GET", server, redirect(303, server.url("/x")),
       "Redirect refused: the server answers this request with a GET (HTTP 303)"},
      {"a body for another server", server, redirect(307, other.url("/x")),
       "Redirect refused: it sends the request to another server (HTTP 307)"},
      {"leaving https", secure, redirect(308, server.url("/x")),
       "Redirect refused: it leaves https (HTTP 308)"},
      {"another scheme", server, redirect(302, "ftp://" + hostport + "/x"),
       "Redirect refused: only http and https addresses can be used (HTTP 302)"},
      {"without end", server, redirect(307, "/discord/hook"),
       "Redirect refused: too many redirects (HTTP 307)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.on.clear();
    other.clear();
    c.on.respond("/discord/hook", c.reply);
    DiscordClient discord(c.on.url("/discord/hook"));
    EXPECT_EQ(discord.test_connection(), std::make_pair(false, c.text));
    EXPECT_EQ(other.request_count(), 0u);
  }
  // Leaving https is refused also without a body.
  server.clear();
  secure.respond("/discord/hook", redirect(302, server.url("/x")));
  EXPECT_FALSE(DiscordClient(secure.url("/discord/hook")).warmup_connection());
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace talvex::test
