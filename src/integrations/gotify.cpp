/*
 * Sends Gotify notifications by posting JSON (message, title, priority) to the server's message
 * endpoint, with the app token in the query string. Every request goes through one process-wide
 * HTTP pool. File and photo sends only check that the file exists, then send its caption, or a
 * line naming it, as a plain message. The bool methods reduce the matching SendResult to whether
 * it was delivered.
 */
#include "integrations/gotify.h"

#include <exception>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

constexpr const char* kTitle = "Talvex";
constexpr int kNormalPriority = 5;
// Sent in place of the configured priority whenever a notification must not disturb.
constexpr int kSilentPriority = 1;

// Never destroyed: detached threads may still send while the process exits.
http::Pool& pool() {
  // As a function-local static, the pool is built exactly once, even when the first calls race.
  static auto* p = new http::Pool;
  return *p;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

GotifyClient::GotifyClient(const std::string& server_url, const std::string& app_token,
                           const std::string& ca_file, std::optional<int> priority)
    : _server_url(without_trailing_slashes(trim(server_url))),
      _app_token(trim(app_token)),
      _ca_file(trim(ca_file)),
      _priority(priority.value_or(kNormalPriority)) {}

std::string GotifyClient::message_url() const {
  // The token is query-encoded, so characters such as & or = inside it cannot split the query.
  return _server_url + "/message?token=" + encode_query_value(_app_token);
}

bool GotifyClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

SendResult GotifyClient::deliver_message(const std::string& text, bool disable_notification) {
  if (!has_credentials()) return SendResult::refused("Missing Server URL or App Token.");
  try {
    Record body = {{"message", text},
                   {"title", kTitle},
                   {"priority", disable_notification ? kSilentPriority : _priority}};
    http::Request request = http::json_post(message_url(), body, kMessageTimeout);
    request.ca_file = _ca_file;
    auto response = pool().perform(request);
    // Only status 200 counts as delivered. result_of marks transient network failures, 408, 425,
    // 429 and 5xx as passing rather than final.
    return http::result_of(response, response.answered && response.status == 200);
  } catch (const std::exception& e) {
    return SendResult::refused(e.what());
  }
}

bool GotifyClient::send_file(const std::string& file_path, const std::string& caption,
                             const std::string& thumb_path, bool disable_notification) {
  return deliver_file(file_path, caption, thumb_path, disable_notification).delivered();
}

SendResult GotifyClient::deliver_file(const std::string& file_path, const std::string& caption,
                                      const std::string&, bool disable_notification) {
  if (!has_credentials()) return SendResult::refused("Missing Server URL or App Token.");
  // Only the file's existence is checked; its contents are never read or sent.
  if (!exists(file_path)) return SendResult::refused("File not found");
  return deliver_message(caption.empty() ? "File ready: " + base_name(file_path) : caption,
                         disable_notification);
}

bool GotifyClient::send_photo(const std::string& photo_path, const std::string& caption,
                              bool disable_notification) {
  // A photo is treated as a file without a thumbnail.
  return send_file(photo_path, caption, "", disable_notification);
}

SendResult GotifyClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                       bool disable_notification) {
  return deliver_file(photo_path, caption, "", disable_notification);
}

std::pair<bool, std::string> GotifyClient::test_connection() {
  if (!has_credentials()) return {false, "Missing Server URL or App Token."};
  try {
    Record body = {{"message", "Test notification from Talvex!"},
                   {"title", "Talvex Test"},
                   {"priority", kNormalPriority}};
    // The test always uses priority 5 and the test time-out, whatever priority was configured.
    http::Request request = http::json_post(message_url(), body, kTestTimeout);
    request.ca_file = _ca_file;
    auto response = pool().perform(request);
    if (!response.answered) return {false, "Connection failed: " + response.error};
    if (response.status == 200) return {true, "Notification sent via Gotify!"};
    return {false, "Gotify Error: " + answer_excerpt(response.body)};
  } catch (const std::exception& e) {
    return {false, std::string("Connection failed: ") + e.what()};
  }
}

bool GotifyClient::warmup_connection() {
  // Needs only the address, not the token: a HEAD request to the server opens a connection without
  // posting anything.
  if (_server_url.empty()) return false;
  try {
    http::Request request;
    request.method = http::Method::kHead;
    request.url = _server_url;
    request.timeout_seconds = kWarmupTimeout;
    request.ca_file = _ca_file;
    // Any answer counts as success, whatever its status.
    return pool().perform(request).answered;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace talvex
