// The contract every notification service client fulfils. Clients hold only the trimmed values
// they were built from and never change afterwards, so one instance serves any number of threads.
#pragma once

#include <string>
#include <utility>

namespace talvex {

class NotificationClient {
 public:
  virtual ~NotificationClient() = default;

  // true exactly when the service answered with its success status. Trouble on the network
  // gives false; a file that exists but cannot be opened is raised (std::runtime_error) by the
  // clients that open files themselves.
  virtual bool send_message(const std::string& text, bool disable_notification = false) = 0;
  virtual bool send_file(const std::string& file_path, const std::string& caption = "",
                         const std::string& thumb_path = "", bool disable_notification = false) = 0;
  virtual bool send_photo(const std::string& photo_path, const std::string& caption = "",
                          bool disable_notification = false) = 0;
  // Sends the fixed test message: (ok, a short text for the user).
  virtual std::pair<bool, std::string> test_connection() = 0;
  // One light request that opens a pooled connection: true when any answer arrived.
  virtual bool warmup_connection() = 0;
  // Whether send_file delivers the caption, and attaches the thumbnail.
  virtual bool file_takes_caption() const = 0;
  virtual bool file_takes_thumbnail() const = 0;
};

}  // namespace talvex
