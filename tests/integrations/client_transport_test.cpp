// How the clients behave on the network: pooled connections, bounded waits, broken peers,
// certificates, schemes and address families.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "client_fixture.h"
#include "integrations/http.h"
#include "integrations/telegram.h"
#include "integrations/test_hooks.h"
#include "integrations/webhooks.h"

namespace talvex::test {
namespace {

using Clock = std::chrono::steady_clock;

// Failure texts may name the failure, never the address or what it carries.
void expect_no_secret(const std::string& text) {
  for (const char* secret : {kBotToken, "TOKEN", kAppToken, kGotifyToken, "/discord/hook",
                             "/slack/hook", "/gotify", "http://", "https://"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Every operation of `service` that reaches the network; each returns whether it succeeded and
// records the test's text in `texts`.
std::vector<std::function<bool()>> network_operations(NotificationClient& c,
                                                      const std::string& file,
                                                      std::vector<std::string>& texts,
                                                      std::mutex& texts_mutex) {
  return {
      [&c] { return c.send_message("x"); },
      [&c, file] { return c.send_file(file, "Cap"); },
      [&c, file] { return c.send_photo(file, "Cap"); },
      [&c, &texts, &texts_mutex] {
        auto [ok, text] = c.test_connection();
        std::lock_guard lock(texts_mutex);
        texts.push_back(text);
        return ok;
      },
      [&c] { return c.warmup_connection(); },
  };
}

TEST_F(ClientTest, HangingServerGivesFalseWithinTheTimeout) {
  ScopedTimeoutCap cap(1);  // every operation's own time-out, lowered to keep this short
  server.hang("/");
  const std::string file = make_file("a.png", "PNG");
  std::vector<std::unique_ptr<NotificationClient>> clients;
  for (Service s : kAllServices) clients.push_back(client(s));
  std::vector<std::string> texts;
  std::mutex texts_mutex;
  std::vector<std::future<bool>> results;
  for (auto& c : clients)
    for (auto& op : network_operations(*c, file, texts, texts_mutex))
      results.push_back(std::async(std::launch::async, op));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(r.get());
  }
  ASSERT_EQ(texts.size(), 6u);
  for (const auto& t : texts) expect_no_secret(t);
}

TEST_F(ClientTest, MessageTimeoutIsTenSecondsForEveryService) {
  server.hang("/");
  std::vector<std::future<double>> waits;
  for (Service s : kAllServices) {
    waits.push_back(std::async(std::launch::async, [this, s] {
      auto start = Clock::now();
      EXPECT_FALSE(client(s)->send_message("x"));
      return std::chrono::duration<double>(Clock::now() - start).count();
    }));
  }
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    double seconds = w.get();
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 20.0);
  }
}

// A quit that cannot wait any longer ends the requests that run (a hanging server would hold them
// for their whole time-out) as passing failures; a request made afterwards is not touched.
TEST_F(ClientTest, RunningRequestsCanBeCancelledAndLaterOnesGoOn) {
  server.hang("/discord/");
  auto running = std::async(std::launch::async,
                            [&] { return client(Service::kDiscord)->deliver_message("x", false); });
  ASSERT_TRUE(server.wait_for_requests(1));
  http::cancel_running_requests();
  const SendResult r = running.get();
  EXPECT_EQ(r.outcome, Outcome::kPassing);
  EXPECT_EQ(r.error, "Cancelled: the program is ending");
  server.respond("/discord/", 204, "");
  EXPECT_TRUE(client(Service::kDiscord)->deliver_message("x", false).delivered());
}

TEST_F(ClientTest, ResetConnectionIsATransportFailure) {
  server.reset("/");
  const std::string file = make_file("a.png", "PNG");
  for (Service s : kAllServices) {
    SCOPED_TRACE(service_name(s));
    auto c = client(s);
    EXPECT_FALSE(c->send_message("x"));
    EXPECT_FALSE(c->warmup_connection());
    auto [ok, text] = c->test_connection();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(text.empty());
    expect_no_secret(text);
    if (s == Service::kPushover || s == Service::kGotify) {
      EXPECT_EQ(text.rfind("Connection failed: ", 0), 0u) << text;
    }
  }
}

TEST_F(ClientTest, UnreachableServerIsNotLive) {
  std::string dead_base;
  {
    HttpServer gone;
    dead_base = gone.base_url();
  }
  test_hooks::point_fixed_bases_at(dead_base);
  for (Service s : kAllServices) {
    SCOPED_TRACE(service_name(s));
    auto c = make_service_client(s, dead_base);
    EXPECT_FALSE(c->warmup_connection());
    EXPECT_FALSE(c->send_message("x"));
    auto [ok, text] = c->test_connection();
    EXPECT_FALSE(ok);
    expect_no_secret(text);
  }
}

TEST_F(ClientTest, EachClassReusesOneConnection) {
  for (Service s : kAllServices) {
    SCOPED_TRACE(service_name(s));
    server.clear();
    auto first = client(s);
    auto second = client(s);  // another instance of the class shares its pool
    EXPECT_TRUE(first->warmup_connection());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(first->send_message("m" + std::to_string(i)));
    EXPECT_TRUE(second->send_message("from the second instance"));
    EXPECT_TRUE(second->test_connection().first);
    EXPECT_EQ(server.request_count(), 8u);
    EXPECT_EQ(server.connection_count(), 1u);
  }
}

TEST_F(ClientTest, TwoThreadsSendAtOnceThroughOnePool) {
  // Answers for this bot come late, so that the two sends overlap for certain.
  Reply slow;
  slow.delay = std::chrono::seconds(1);
  server.respond("/botslow", slow);
  TelegramClient telegram("slow", kChatId);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto send = [&](const char* text) {
    start.wait();
    return telegram.send_message(text);
  };
  auto a = std::async(std::launch::async, send, "one");
  auto b = std::async(std::launch::async, send, "two");
  go.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connection_count(), 2u);
  // Both connections went back to the class's pool: other instances open none.
  auto other = client(Service::kTelegram);
  EXPECT_TRUE(other->send_message("three"));
  EXPECT_TRUE(other->send_message("four"));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientTls, CertificatesAreVerifiedAndATestCanTrustItsOwn) {
  TempDir dir;
  TlsFiles tls = make_self_signed_certificate(dir.path());
  HttpServer::Options options;
  options.tls = tls;
  HttpServer server(options);
  DiscordClient discord(server.url("/hook"));

  auto [ok, text] = discord.test_connection();  // the system store does not know this server
  EXPECT_FALSE(ok);
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(discord.warmup_connection());
  EXPECT_EQ(server.request_count(), 0u);
  {
    ScopedCaFile trust(tls.certificate);
    EXPECT_TRUE(discord.send_message("over TLS"));
  }
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].json(), (Record{{"content", "over TLS"}}));
  EXPECT_FALSE(discord.send_message("trusted no longer"));
}

// The network library is opened on the first request. A machine without it gets a refusal that
// says why from every request, never a crash or a retry loop. A fresh process, so the library is
// not open yet.
TEST(ClientLibraryDeathTest, MissingNetworkLibraryRefusesEachRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_hooks::set_curl_library_name("libtalvex-no-such-network-library.so");
        DiscordClient client("http://127.0.0.1:9/discord/hook");
        http::Pool pool;
        http::Request request;
        request.url = "http://127.0.0.1:9/";
        const http::Response first = pool.perform(request);
        const http::Response second = pool.perform(request);
        const SendResult sent = client.deliver_message("x", false);
        std::fprintf(stderr, "%s|%s\n", first.error.c_str(), sent.error.c_str());
        const bool said =
            first.error.find("network library could not be loaded") != std::string::npos &&
            second.error == first.error;
        std::_Exit(said && !first.answered && !first.transient && sent.outcome == Outcome::kRefused
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "network library could not be loaded");
}

TEST(ClientIpv4, HostsWithOnlyIpv6AreUnreachable) {
  std::unique_ptr<HttpServer> server;
  try {
    HttpServer::Options options;
    options.ipv6 = true;
    server = std::make_unique<HttpServer>(options);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  DiscordClient discord(server->url("/hook"));
  EXPECT_FALSE(discord.warmup_connection());
  EXPECT_FALSE(discord.send_message("x"));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ClientTest, OnlyHttpAndHttpsAddressesAreRequested) {
  const std::string hostport = server.base_url().substr(std::string("http://").size());
  const std::vector<std::string> urls = {"ftp://" + hostport + "/hook", "file:///etc/hostname",
                                         hostport + "/hook", "gopher://" + hostport + "/hook", ""};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    for (auto c : std::initializer_list<std::shared_ptr<NotificationClient>>{
             std::make_shared<DiscordClient>(url), std::make_shared<SlackClient>(url)}) {
      EXPECT_FALSE(c->warmup_connection());
      auto [ok, text] = c->test_connection();
      EXPECT_FALSE(ok);
      if (!url.empty()) {
        EXPECT_EQ(text.find(url), std::string::npos) << text;
      }
    }
  }
  EXPECT_EQ(server.request_count(), 0u);

  // Redirects are followed, but again only to http and https.
  Reply to_ftp;
  to_ftp.status = 302;
  to_ftp.headers = {"Location: ftp://" + hostport + "/file"};
  server.respond("/bad", to_ftp);
  Reply to_http;
  to_http.status = 307;
  to_http.headers = {"Location: " + server.url("/moved")};
  server.respond("/good", to_http);
  EXPECT_FALSE(DiscordClient(server.url("/bad")).send_message("x"));
  EXPECT_TRUE(DiscordClient(server.url("/good")).send_message("x"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/moved");
  EXPECT_EQ(requests[2].json(), (Record{{"content", "x"}}));
}

// An answer is read only as far as anything needs it: its start, enough for any service's error
// text. The text a user sees is cut further.
TEST_F(ClientTest, AnswersAreReadOnlyUpToASmallBound) {
  const std::string huge = "Bad token. " + std::string(8 * 1024 * 1024, 'x');
  server.respond("/", 500, huge);
  http::Pool pool;
  http::Request request;
  request.url = server.url("/anything");
  request.timeout_seconds = 10;
  const http::Response response = pool.perform(request);
  ASSERT_TRUE(response.answered) << response.error;
  EXPECT_EQ(response.status, 500);
  EXPECT_GT(response.body.size(), 1000u);
  EXPECT_LE(response.body.size(), 64u * 1024);
  EXPECT_EQ(huge.compare(0, response.body.size(), response.body), 0);

  const std::string long_text = std::string(5000, 'e') + " at the end";
  struct Case {
    Service service;
    std::string answer;
    std::string starts;
  } cases[] = {
      {Service::kGotify, long_text, "Gotify Error: eee"},
      {Service::kPushover, R"({"errors":[")" + long_text + R"("]})", "Pushover Error: eee"},
      {Service::kTelegram, R"({"ok":false,"description":")" + long_text + R"("})", "eee"},
      {Service::kGotify, huge, "Gotify Error: Bad token. xxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(service_name(c.service));
    server.respond("/", 400, c.answer);
    auto [ok, text] = client(c.service)->test_connection();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text.substr(0, 100);
    EXPECT_LE(text.size(), 400u);
    EXPECT_EQ(text.substr(text.size() - 3), "\u2026");
  }
}

}  // namespace
}  // namespace talvex::test
