/*
 * Sends Pushover notifications by posting to the service's messages endpoint: a form for text, and
 * a multipart body with an attachment for files. Each send first checks that both user key and app
 * token are present. Any std::exception is caught and turned into a refused result or a failure
 * text. Files above kAttachmentLimit fall back to a plain message, and photos go through the same
 * file path. The optional priority field is shared by both kinds of send.
 */
#include "integrations/pushover.h"

#include <exception>
#include <filesystem>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/endpoints.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

// Never destroyed: detached threads may still send while the process exits.
http::Pool& pool() {
  // Built on first call; initialisation of a function-local static is thread-safe.
  static auto* p = new http::Pool;
  return *p;
}

std::string messages_url() {
  return endpoints::pushover_api_base() + "/1/messages.json";
}

// The reason of a refused test: the first listed error, else the raw answer.
std::string refusal_reason(const std::string& answer) {
  // For example, {"errors":["bad user"]} gives "bad user". Text that is not JSON, or an "errors"
  // value that is not a non-empty array, gives the raw answer. An object without "errors" gives
  // "Unknown error", and a first error that is not a string gives its JSON text.
  Record parsed;
  try {
    parsed = Record::parse(answer);
  } catch (const Record::parse_error&) {
    return answer;
  }
  if (!parsed.is_object()) return answer;
  const Record* errors = find_key(parsed, "errors");
  if (!errors) return "Unknown error";
  if (!errors->is_array() || errors->empty()) return answer;
  const Record& first = errors->front();
  return first.is_string() ? first.get<std::string>() : http::to_json(first);
}

}  // namespace

// Only the two keys are trimmed; the priority is kept as given, without a range check.
PushoverClient::PushoverClient(const std::string& user_key, const std::string& app_token,
                               std::optional<int> priority)
    : _user_key(trim(user_key)), _app_token(trim(app_token)), _priority(priority) {}

// Silent always yields "-1", even over a configured 1. With no configured priority and not silent
// the field is left out, leaving the choice to the service.
std::optional<std::string> PushoverClient::priority_field(bool silent) const {
  if (silent) return "-1";
  if (_priority) return std::to_string(*_priority);
  return std::nullopt;
}

bool PushoverClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

SendResult PushoverClient::deliver_message(const std::string& text, bool disable_notification) {
  // Missing credentials are refused before any network use, so delivery steps down instead of
  // trying again.
  if (!has_credentials()) return SendResult::refused("Missing credentials.");
  try {
    http::FormBody form{{{"token", _app_token}, {"user", _user_key}, {"message", text}}};
    if (auto priority = priority_field(disable_notification))
      form.fields.emplace_back("priority", *priority);
    http::Request request;
    request.method = http::Method::kPost;
    request.url = messages_url();
    request.body = std::move(form);
    request.timeout_seconds = kMessageTimeout;
    auto response = pool().perform(request);
    // Only an answered 200 counts as delivered; result_of classifies everything else.
    return http::result_of(response, response.answered && response.status == 200);
  } catch (const std::exception& e) {
    return SendResult::refused(e.what());
  }
}

bool PushoverClient::send_file(const std::string& file_path, const std::string& caption,
                               const std::string& thumb_path, bool disable_notification) {
  return deliver_file(file_path, caption, thumb_path, disable_notification).delivered();
}

SendResult PushoverClient::deliver_file(const std::string& file_path, const std::string& caption,
                                        const std::string&, bool disable_notification) {
  if (!has_credentials()) return SendResult::refused("Missing credentials.");
  if (!exists(file_path)) return SendResult::refused("File not found");
  try {
    // An empty caption becomes "File: " plus the file's base name, so the message text is never
    // empty.
    std::string message = caption.empty() ? "File: " + base_name(file_path) : caption;
    // A file of exactly kAttachmentLimit bytes is still attached; one byte more sends only the
    // text, and that result counts as the file's delivery. A failing file_size() throws and lands
    // in the catch below.
    if (std::filesystem::file_size(file_path) > kAttachmentLimit)
      return deliver_message(message, disable_notification);
    // The file is opened only after the size check, so oversized files are never read.
    http::FileBody file(file_path);
    http::MultipartBody body;
    body.parts.push_back(http::Part::text("token", _app_token));
    body.parts.push_back(http::Part::text("user", _user_key));
    body.parts.push_back(http::Part::text("message", message));
    if (auto priority = priority_field(disable_notification))
      body.parts.push_back(http::Part::text("priority", *priority));
    body.parts.push_back(http::Part::file_part("attachment", file));
    http::Request request;
    request.method = http::Method::kPost;
    request.url = messages_url();
    request.body = std::move(body);
    request.timeout_seconds = kFileTimeout;
    auto response = pool().perform(request);
    return http::result_of(response, response.answered && response.status == 200);
  } catch (const std::exception& e) {
    return SendResult::refused(e.what());
  }
}

bool PushoverClient::send_photo(const std::string& photo_path, const std::string& caption,
                                bool disable_notification) {
  return send_file(photo_path, caption, "", disable_notification);
}

SendResult PushoverClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                         bool disable_notification) {
  // Photos share deliver_file and therefore the same size limit and caption handling.
  return deliver_file(photo_path, caption, "", disable_notification);
}

// The test sends fixed text without any priority field, and prefixes each failure so the user can
// tell no connection from a refusal.
std::pair<bool, std::string> PushoverClient::test_connection() {
  if (!has_credentials()) return {false, "Missing credentials."};
  try {
    http::Request request;
    request.method = http::Method::kPost;
    request.url = messages_url();
    request.body = http::FormBody{{{"token", _app_token},
                                   {"user", _user_key},
                                   {"message", "Test notification from Talvex!"}}};
    request.timeout_seconds = kTestTimeout;
    auto response = pool().perform(request);
    if (!response.answered) return {false, "Connection failed: " + response.error};
    if (response.status == 200) return {true, "Notification sent via Pushover!"};
    return {false, "Pushover Error: " + answer_excerpt(refusal_reason(response.body))};
  } catch (const std::exception& e) {
    return {false, std::string("Connection failed: ") + e.what()};
  }
}

// Needs no credentials: a HEAD of the endpoint with no token, where any answer counts as warm.
bool PushoverClient::warmup_connection() {
  try {
    http::Request request;
    request.method = http::Method::kHead;
    request.url = messages_url();
    request.timeout_seconds = kWarmupTimeout;
    return pool().perform(request).answered;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace talvex
