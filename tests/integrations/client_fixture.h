// A local server with the three service bases pointed at it, a scratch directory, and one client
// of each service addressed to that server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "integrations/notification_client.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace talvex::test {

// Values the fixture's clients are built from; blanks around them must be trimmed away.
inline constexpr const char* kBotToken = "123:TOKEN";
inline constexpr const char* kChatId = "42";
inline constexpr const char* kTopic = "renders";
inline constexpr const char* kUserKey = "ukey";
inline constexpr const char* kAppToken = "atoken";
inline constexpr const char* kGotifyToken = "gtoken";

enum class Service { kTelegram, kNtfy, kPushover, kGotify, kDiscord, kSlack };
const char* service_name(Service service);

// Builds a client of `service` whose own addresses (Gotify, webhooks) start with `base_url`; its
// values are typed with surrounding blanks.
std::unique_ptr<NotificationClient> make_service_client(Service service,
                                                        const std::string& base_url);

// Every service, for tables that cover all six.
inline constexpr Service kAllServices[] = {Service::kTelegram, Service::kNtfy,
                                           Service::kPushover, Service::kGotify,
                                           Service::kDiscord,  Service::kSlack};

// Path and query that the service's messages go to on the fixture server.
std::string message_target(Service service);

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<NotificationClient> client(Service service) {
    return make_service_client(service, server.base_url());
  }
  // A file of `bytes` in the scratch directory.
  std::string make_file(const std::string& name, const std::string& bytes);
  // A sparse file of `size` zero bytes.
  std::string make_sized_file(const std::string& name, std::uintmax_t size);
  // A regular file that this process cannot open for reading, if the system offers one.
  std::optional<std::string> unreadable_file();
  // The one request the server has seen.
  RecordedRequest only_request();

  HttpServer server;
  ScopedEndpoints endpoints{server};
  TempDir dir;
};

}  // namespace talvex::test
