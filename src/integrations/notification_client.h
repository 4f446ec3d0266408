// The contract every notification service client fulfils. Clients hold only the trimmed values
// they were built from and never change afterwards, so one instance serves any number of threads.
#pragma once

#include <string>
#include <utility>

#include "common/record.h"
#include "integrations/outcome.h"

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
  // The same three operations telling how they ended, so that delivery knows whether to step down
  // or try again. They raise what the plain ones raise. A client that does not tell counts every
  // failure as refused.
  virtual SendResult deliver_message(const std::string& text, bool disable_notification) {
    return told(send_message(text, disable_notification));
  }
  virtual SendResult deliver_file(const std::string& file_path, const std::string& caption,
                                  const std::string& thumb_path, bool disable_notification) {
    return told(send_file(file_path, caption, thumb_path, disable_notification));
  }
  virtual SendResult deliver_photo(const std::string& photo_path, const std::string& caption,
                                   bool disable_notification) {
    return told(send_photo(photo_path, caption, disable_notification));
  }
  // Whether the service lets a sent message be changed: deliver_editable() then tells what names
  // it (SendResult::message), and edit_message() replaces its text. Refused by the others.
  virtual bool can_edit() const { return false; }
  virtual SendResult deliver_editable(const std::string& text, bool disable_notification) {
    return deliver_message(text, disable_notification);
  }
  virtual SendResult edit_message(const std::string& message, const std::string& text) {
    (void)message;
    (void)text;
    return SendResult::refused("This service cannot change a sent message");
  }
  // A client for programs rather than people takes each event as a document (its `text` member the
  // human message) instead of the file, picture and text fall-back.
  virtual bool takes_documents() const { return false; }
  virtual SendResult deliver_document(const Record& /*document*/) {
    return SendResult::refused("This service takes no documents");
  }
  // Whether send_file delivers the caption, and attaches the thumbnail.
  virtual bool file_takes_caption() const = 0;
  virtual bool file_takes_thumbnail() const = 0;

 private:
  static SendResult told(bool sent) {
    return sent ? SendResult::ok() : SendResult::refused("Not delivered");
  }
};

}  // namespace talvex
