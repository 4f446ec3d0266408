// How each client's sends end: delivered, refused for good, or passing with the service's own
// wait; and the self-hosted settings (server, sign-in, certificate authority, proxy).
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "integrations/client_factory.h"
#include "integrations/endpoints.h"
#include "integrations/ntfy.h"
#include "integrations/test_hooks.h"
#include "integrations/webhooks.h"

namespace talvex::test {
namespace {

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kDelivered:
      return "delivered";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kPassing:
      break;
  }
  return "passing";
}

// The success answer of each service as the fixture server gives it by default (200) is
// delivered; these statuses are not.
TEST_F(ClientTest, EveryStatusFallsIntoItsClassForEveryService) {
  const struct {
    int status;
    Outcome expected;
  } cases[] = {{200, Outcome::kDelivered}, {400, Outcome::kRefused}, {401, Outcome::kRefused},
               {404, Outcome::kRefused},   {413, Outcome::kRefused}, {408, Outcome::kPassing},
               {425, Outcome::kPassing},   {429, Outcome::kPassing}, {500, Outcome::kPassing},
               {502, Outcome::kPassing},   {503, Outcome::kPassing}};
  const std::string file = make_file("a.png", "PNG");
  for (Service s : kAllServices) {
    auto c = client(s);
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(service_name(s)) + " " + std::to_string(tc.status));
      server.respond("/", tc.status, "{}");
      SendResult r = c->deliver_message("hello", false);
      EXPECT_STREQ(outcome_name(r.outcome), outcome_name(tc.expected));
      EXPECT_EQ(r.delivered(), c->send_message("hello"));
      if (tc.expected != Outcome::kDelivered) {
        EXPECT_EQ(r.error, "HTTP " + std::to_string(tc.status));
      }
      if (s == Service::kSlack) continue;  // it has no file operation
      EXPECT_STREQ(outcome_name(c->deliver_file(file, "cap", "", false).outcome),
                   outcome_name(tc.expected));
      EXPECT_STREQ(outcome_name(c->deliver_photo(file, "cap", false).outcome),
                   outcome_name(tc.expected));
    }
  }
}

TEST_F(ClientTest, NoAnswerIsPassingAndABadAddressOrMissingFileIsRefused) {
  for (Service s : kAllServices) {
    SCOPED_TRACE(service_name(s));
    // Nothing listens on the port of a server that is gone.
    std::string gone_base;
    {
      HttpServer gone;
      gone_base = gone.base_url();
    }
    test_hooks::point_fixed_bases_at(gone_base);
    auto down = make_service_client(s, gone_base);
    SendResult r = down->deliver_message("x", false);
    EXPECT_EQ(r.outcome, Outcome::kPassing) << r.error;
    EXPECT_EQ(r.error.find(gone_base), std::string::npos);
    test_hooks::point_fixed_bases_at(server.base_url());

    server.reset("/");
    EXPECT_EQ(client(s)->deliver_message("x", false).outcome, Outcome::kPassing);
    server.respond("/", 200, "{}");

    if (s != Service::kSlack) {
      const std::string missing = (dir.path() / "gone.mp4").string();
      EXPECT_EQ(client(s)->deliver_file(missing, "", "", false).outcome, Outcome::kRefused);
    }
  }
  const std::size_t before = server.request_count();
  for (auto* bad : {"ftp://127.0.0.1/x", "not an address"}) {
    DiscordClient discord(bad);
    EXPECT_EQ(discord.deliver_message("x", false).outcome, Outcome::kRefused);
  }
  EXPECT_EQ(server.request_count(), before);
}

// A 429 says how long to wait: the header in either form, or the service's own body field, and
// the longer of the two wins (for Discord, the headers win).
TEST_F(ClientTest, RateLimitCarriesTheServicesDelay) {
  const struct {
    Service service;
    std::vector<std::string> headers;
    std::string body;
    double at_least, at_most;
  } cases[] = {
      {Service::kTelegram, {}, R"({"ok":false,"parameters":{"retry_after":12}})", 12, 12},
      {Service::kTelegram, {"Retry-After: 3"}, R"({"parameters":{"retry_after":9}})", 9, 9},
      {Service::kDiscord, {}, R"({"message":"rate limited","retry_after":4.5})", 4.5, 4.5},
      // Older webhook answers count milliseconds in the body: the headers win, else it is capped.
      {Service::kDiscord, {"X-RateLimit-Reset-After: 1.5"}, R"({"retry_after":1500})", 1.5, 1.5},
      {Service::kDiscord, {"Retry-After: 2"}, R"({"retry_after":1500})", 2, 2},
      {Service::kDiscord, {}, R"({"retry_after":1500})", 60, 60},
      {Service::kSlack, {"Retry-After: 30"}, "rate_limited", 30, 30},
      {Service::kNtfy, {"Retry-After: 7"}, "{}", 7, 7},
      {Service::kGotify, {"Retry-After: Fri, 31 Dec 2999 23:59:59 GMT"}, "{}", 1e6, 1e12},
      {Service::kPushover, {}, "{}", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(service_name(tc.service)) + " " + tc.body);
    server.respond("/", Reply{429, tc.body, tc.headers, {}});
    SendResult r = client(tc.service)->deliver_message("x", false);
    EXPECT_EQ(r.outcome, Outcome::kPassing);
    EXPECT_GE(r.retry_after, tc.at_least);
    EXPECT_LE(r.retry_after, tc.at_most);
  }
  // A delay on a refusal means nothing: it stays refused.
  server.respond("/", Reply{403, R"({"parameters":{"retry_after":5}})", {"Retry-After: 5"}, {}});
  SendResult r = client(Service::kTelegram)->deliver_message("x", false);
  EXPECT_EQ(r.outcome, Outcome::kRefused);
  EXPECT_EQ(r.retry_after, 0);
}

TEST_F(ClientTest, SelfHostedNtfySignsInAndPostsToItsOwnServer) {
  HttpServer own;
  const struct {
    NtfyServer server;
    std::optional<std::string> authorization;
  } cases[] = {
      {{own.base_url() + "/", "tk_secret", "", "", ""}, "Bearer tk_secret"},
      // "user:pass" in Base64; a token wins over both.
      {{own.base_url(), "", "user", "pass", ""}, "Basic dXNlcjpwYXNz"},
      {{own.base_url(), " tk_both ", "user", "pass", ""}, "Bearer tk_both"},
      {{own.base_url(), "", "", "", ""}, std::nullopt},
  };
  for (const auto& tc : cases) {
    own.clear();
    NtfyClient c(kTopic, tc.server);
    ASSERT_TRUE(c.send_message("hi"));
    ASSERT_TRUE(c.send_file(make_file("a.png", "PNG")));
    ASSERT_EQ(own.request_count(), 2u);
    for (const auto& req : own.requests()) {
      EXPECT_EQ(req.path, std::string("/") + kTopic);
      EXPECT_EQ(req.header("Authorization"), tc.authorization);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);  // the public server heard nothing
  // Without a server address the public one is used, with the token all the same.
  NtfyClient public_one(kTopic, NtfyServer{"", "tk_x", "", "", ""});
  ASSERT_TRUE(public_one.send_message("hi"));
  EXPECT_EQ(only_request().header("Authorization"), "Bearer tk_x");
  // The same through a target record, as the program builds it.
  own.clear();
  auto from_record = make_client(Record{{"type", "ntfy"},
                                        {"topic", kTopic},
                                        {"server_url", own.base_url()},
                                        {"access_token", "tk_rec"}});
  ASSERT_NE(from_record, nullptr);
  ASSERT_TRUE(from_record->send_message("hi"));
  ASSERT_EQ(own.request_count(), 1u);
  EXPECT_EQ(own.requests()[0].header("Authorization"), "Bearer tk_rec");
}

// A server with a certificate of its own authority: trusted through the target's CA file, and
// never unverified without it: a failure marked as the certificate's, passing for the caller to
// decide how long (a captive portal, a clock that is wrong at boot).
TEST(CaFile, TrustsTheNamedAuthorityOnlyWhereItIsNamed) {
  TempDir dir;
  TlsFiles tls = make_self_signed_certificate(dir.path());
  HttpServer::Options options;
  options.tls = tls;
  HttpServer server(options);
  const std::string url = server.url("/hook");
  SlackClient trusting(url, tls.certificate.string());
  SlackClient plain(url);
  EXPECT_TRUE(trusting.deliver_message("x", false).delivered());
  SendResult r = plain.deliver_message("x", false);
  EXPECT_EQ(r.outcome, Outcome::kPassing) << r.error;
  EXPECT_TRUE(r.certificate);
  EXPECT_EQ(r.error.find(url), std::string::npos);
  EXPECT_EQ(server.request_count(), 1u);
  NtfyClient ntfy(kTopic, NtfyServer{server.base_url(), "tk", "", "", tls.certificate.string()});
  EXPECT_TRUE(ntfy.send_message("x"));
  const SendResult untrusted = NtfyClient(kTopic, NtfyServer{server.base_url(), "tk", "", "", ""})
                                   .deliver_message("x", false);
  EXPECT_EQ(untrusted.outcome, Outcome::kPassing);
  EXPECT_TRUE(untrusted.certificate);
}

// The program-wide proxy: an address sends every request through it (the proxy sees the whole
// address), the no-proxy list and "none" go direct.
TEST(ProxySetting, AddressNoProxyListAndNone) {
  HttpServer target, proxy;
  struct Restore {
    ~Restore() { endpoints::set_proxy({}); }
  } restore;
  const std::string url = target.url("/hook");
  const struct {
    endpoints::Proxy setting;
    bool through_proxy;
  } cases[] = {
      {{endpoints::Proxy::kAddress, proxy.base_url(), ""}, true},
      {{endpoints::Proxy::kAddress, proxy.base_url(), "example.org,127.0.0.1"}, false},
      {{endpoints::Proxy::kNone, proxy.base_url(), ""}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting.no_proxy + " " + std::to_string(tc.setting.mode));
    target.clear();
    proxy.clear();
    endpoints::set_proxy(tc.setting);
    SlackClient(url).send_message("x");
    if (tc.through_proxy) {
      ASSERT_EQ(proxy.request_count(), 1u);
      EXPECT_EQ(proxy.requests()[0].target, url);
      EXPECT_EQ(target.request_count(), 0u);
    } else {
      EXPECT_EQ(proxy.request_count(), 0u);
      EXPECT_EQ(target.request_count(), 1u);
    }
  }
}

// A proxy's user name and password never reach a failure text, whatever libcurl says about the
// address (it quotes a malformed one whole).
TEST(ProxySetting, CredentialsStayOutOfFailureTexts) {
  HttpServer target;
  struct Restore {
    ~Restore() { endpoints::set_proxy({}); }
  } restore;
  for (const char* address : {"http://user:s3cret@proxy host:3128", "http://user:s3cret@[::1",
                              "ftp://user:s3cret@127.0.0.1:1", "http://user:s3cret@127.0.0.1:1"}) {
    SCOPED_TRACE(address);
    endpoints::set_proxy({endpoints::Proxy::kAddress, address, ""});
    SendResult r = SlackClient(target.url("/hook")).deliver_message("x", false);
    EXPECT_FALSE(r.delivered());
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.find("s3cret"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("user:"), std::string::npos) << r.error;
  }
  EXPECT_EQ(target.request_count(), 0u);
}

}  // namespace
}  // namespace talvex::test
