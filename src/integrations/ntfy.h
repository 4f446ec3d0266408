// ntfy client: publishes to one topic on the public ntfy server or a self-hosted one.
#pragma once

#include <optional>
#include <string>

#include "integrations/notification_client.h"
#include "integrations/service_table.h"

namespace talvex {

namespace http {
struct Request;
}

// Where an ntfy target publishes when it is not the public server, and how it signs in: a token
// (sent as a Bearer) wins over a user name and password (Basic).
struct NtfyServer {
  std::string address;  // empty: the build's public server
  std::string token;
  std::string user;
  std::string password;
  std::string ca_file;  // a PEM file trusted besides the system store
};

class NtfyClient final : public NotificationClient {
 public:
  // The topic is trimmed; an empty one posts to the server's root. (An absent record value is
  // refused by the client factory.)
  // `urgency`: a priority from 1 to 5 and comma-separated tags for every send; quiet hours still
  // send low.
  explicit NtfyClient(const std::string& topic, const NtfyServer& server = {},
                      Urgency urgency = {});

  bool send_message(const std::string& text, bool disable_notification = false) override;
  bool send_file(const std::string& file_path, const std::string& caption = "",
                 const std::string& thumb_path = "", bool disable_notification = false) override;
  bool send_photo(const std::string& photo_path, const std::string& caption = "",
                  bool disable_notification = false) override;
  SendResult deliver_message(const std::string& text, bool disable_notification) override;
  SendResult deliver_file(const std::string& file_path, const std::string& caption,
                          const std::string& thumb_path, bool disable_notification) override;
  SendResult deliver_photo(const std::string& photo_path, const std::string& caption,
                           bool disable_notification) override;
  std::pair<bool, std::string> test_connection() override;
  bool warmup_connection() override;
  bool file_takes_caption() const override { return false; }
  bool file_takes_thumbnail() const override { return false; }

 private:
  // The server in use, without a trailing slash.
  std::string server_address() const;
  std::string topic_url() const;
  void authorize(http::Request& request) const;
  void add_urgency(http::Request& request, bool silent) const;
  SendResult upload(const std::string& path, const std::optional<std::string>& title, bool silent);

  const std::string _topic;
  const NtfyServer _server;
  const Urgency _urgency;
};

}  // namespace talvex
