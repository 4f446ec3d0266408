#include "client_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "integrations/gotify.h"
#include "integrations/ntfy.h"
#include "integrations/pushover.h"
#include "integrations/telegram.h"
#include "integrations/webhooks.h"

namespace talvex::test {
namespace {
std::string padded(const std::string& value) {
  return "  " + value + "\t ";
}

bool can_open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

const char* service_name(Service service) {
  switch (service) {
    case Service::kTelegram:
      return "Telegram";
    case Service::kNtfy:
      return "Ntfy";
    case Service::kPushover:
      return "Pushover";
    case Service::kGotify:
      return "Gotify";
    case Service::kDiscord:
      return "Discord";
    case Service::kSlack:
      return "Slack";
  }
  return "?";
}

std::unique_ptr<NotificationClient> make_service_client(Service service,
                                                        const std::string& base_url) {
  switch (service) {
    case Service::kTelegram:
      return std::make_unique<TelegramClient>(padded(kBotToken), padded(kChatId));
    case Service::kNtfy:
      return std::make_unique<NtfyClient>(padded(kTopic));
    case Service::kPushover:
      return std::make_unique<PushoverClient>(padded(kUserKey), padded(kAppToken));
    case Service::kGotify:
      return std::make_unique<GotifyClient>(padded(base_url + "/gotify//"), padded(kGotifyToken));
    case Service::kDiscord:
      return std::make_unique<DiscordClient>(padded(base_url + "/discord/hook"));
    case Service::kSlack:
      return std::make_unique<SlackClient>(padded(base_url + "/slack/hook"));
  }
  return nullptr;
}

std::string message_target(Service service) {
  switch (service) {
    case Service::kTelegram:
      return std::string("/bot") + kBotToken + "/sendMessage";
    case Service::kNtfy:
      return std::string("/") + kTopic;
    case Service::kPushover:
      return "/1/messages.json";
    case Service::kGotify:
      return std::string("/gotify/message?token=") + kGotifyToken;
    case Service::kDiscord:
      return "/discord/hook";
    case Service::kSlack:
      return "/slack/hook";
  }
  return {};
}

std::string ClientTest::make_file(const std::string& name, const std::string& bytes) {
  auto path = dir.path() / name;
  write_file(path, bytes);
  return path.string();
}

std::string ClientTest::make_sized_file(const std::string& name, std::uintmax_t size) {
  auto path = dir.path() / name;
  write_file(path, "");
  std::filesystem::resize_file(path, size);
  return path.string();
}

std::optional<std::string> ClientTest::unreadable_file() {
  auto path = make_file("locked.bin", "secret");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (!can_open(path)) return path;
  // Running as root: permissions do not stop us, but a write-only kernel setting does.
  const std::string write_only = "/proc/sys/vm/drop_caches";
  if (std::filesystem::is_regular_file(write_only) && !can_open(write_only)) return write_only;
  return std::nullopt;
}

RecordedRequest ClientTest::only_request() {
  auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? RecordedRequest{} : requests.front();
}

}  // namespace talvex::test
