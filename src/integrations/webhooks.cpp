/*
 * Clients for Discord and Slack incoming webhooks, each posting JSON to the pasted address through
 * its own never-destroyed pool. The optional CA file is attached to every request. Discord cuts
 * text to 2000 characters, uploads files as multipart bodies and edits messages by PATCH to
 * /messages/<id>. discord_outcome turns its answers into a SendResult, including the wait after a
 * 429. Slack sends text only, and its file and photo sends return false without a request. Both
 * clients test by posting a real message and warm up with a HEAD request.
 */
#include "integrations/webhooks.h"

#include <algorithm>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

constexpr std::size_t kDiscordLimit = 2000;

// One pool per class. Never destroyed: detached threads may still send while the process exits.
http::Pool& discord_pool() {
  static auto* p = new http::Pool;
  return *p;
}
http::Pool& slack_pool() {
  static auto* p = new http::Pool;
  return *p;
}

bool discord_success(const http::Response& r) {
  // Both 200 and 204 count as delivered.
  return r.answered && (r.status == 200 || r.status == 204);
}

// The body's `retry_after` counted milliseconds in older versions of the API (the unversioned
// webhook addresses): the headers, always seconds, win, and the body's value is held short.
constexpr double kLongestBodyWait = 60;

SendResult discord_outcome(const http::Response& r) {
  double wait = 0;
  if (r.answered && r.status == 429) {
    // The reset_after header comes first. The body is read only when neither header value is
    // positive, and its value is capped, so a body retry_after of 30000 gives a 60-second wait.
    wait = r.reset_after;
    if (wait <= 0 && r.retry_after <= 0)
      wait = std::min(http::answer_number(r.body, "retry_after"), kLongestBodyWait);
  }
  SendResult result = http::result_of(r, discord_success(r), wait);
  // Answers with the message only when asked to wait for it.
  if (result.delivered()) result.message = http::answer_text(r.body, "id");
  return result;
}

// Takes the request by value and returns it with the CA file set, so the call can wrap a json_post
// result inline.
http::Request with_ca(http::Request request, const std::string& ca_file) {
  request.ca_file = ca_file;
  return request;
}

// Returns true for any answer, whatever its status.
bool head(http::Pool& pool, const std::string& url, const std::string& ca_file) {
  http::Request request;
  request.ca_file = ca_file;
  request.method = http::Method::kHead;
  request.url = url;
  request.timeout_seconds = kWarmupTimeout;
  return pool.perform(request).answered;
}

std::pair<bool, std::string> test_outcome(const http::Response& r, bool success) {
  if (!r.answered) return {false, r.error};
  if (success) return {true, kSentText};
  return {false, http_status_text(r.status)};
}

}  // namespace

DiscordClient::DiscordClient(const std::string& webhook_url, const std::string& ca_file)
    : _webhook_url(trim(webhook_url)), _ca_file(trim(ca_file)) {}

bool DiscordClient::send_message(const std::string& text, bool silent) {
  return deliver_message(text, silent).delivered();
}

// Discord webhooks ignore the silent flag here, so quiet sends look the same as normal ones.
SendResult DiscordClient::deliver_message(const std::string& text, bool) {
  Record body = {{"content", utf8_prefix(text, kDiscordLimit)}};
  return discord_outcome(discord_pool().perform(
      with_ca(http::json_post(_webhook_url, body, kMessageTimeout), _ca_file)));
}

std::string DiscordClient::address(const std::string& path, const std::string& query) const {
  const std::size_t mark = _webhook_url.find_first_of("?#");
  std::string base = _webhook_url.substr(0, mark);
  std::string own = mark == std::string::npos || _webhook_url[mark] == '#'
                        ? std::string()
                        : _webhook_url.substr(mark + 1, _webhook_url.find('#', mark) - mark - 1);
  if (!query.empty()) own += (own.empty() ? "" : "&") + query;
  return base + path + (own.empty() ? "" : "?" + own);
}

// Only a message that will be changed asks to wait for it: everything else goes to the pasted
// address unchanged.
SendResult DiscordClient::deliver_editable(const std::string& text, bool) {
  Record body = {{"content", utf8_prefix(text, kDiscordLimit)}};
  return discord_outcome(discord_pool().perform(
      with_ca(http::json_post(address("", "wait=true"), body, kMessageTimeout), _ca_file)));
}

SendResult DiscordClient::edit_message(const std::string& message, const std::string& text) {
  // Only a non-empty run of digits is accepted. The id stays text inside the URL, so no length
  // limit is needed.
  if (message.empty() || message.find_first_not_of("0123456789") != std::string::npos)
    return SendResult::refused("No message to change");
  http::Request request =
      http::json_post(address("/messages/" + message, ""),
                      Record{{"content", utf8_prefix(text, kDiscordLimit)}}, kMessageTimeout);
  // json_post builds a POST, which is turned into PATCH, the method Discord uses for edits.
  request.method = http::Method::kPatch;
  return discord_outcome(discord_pool().perform(with_ca(std::move(request), _ca_file)));
}

// The content part is added only when non-empty. The upload goes to the pasted address unchanged,
// so no id comes back.
SendResult DiscordClient::upload(const std::string& path, const std::string& content) {
  if (!is_regular_file(path)) return SendResult::refused("File not found");
  http::FileBody file(path);
  http::MultipartBody body;
  if (!content.empty())
    body.parts.push_back(http::Part::text("content", utf8_prefix(content, kDiscordLimit)));
  body.parts.push_back(http::Part::file_part("file", file));
  http::Request request;
  request.method = http::Method::kPost;
  request.url = _webhook_url;
  request.body = std::move(body);
  request.timeout_seconds = kFileTimeout;
  request.ca_file = _ca_file;
  return discord_outcome(discord_pool().perform(request));
}

bool DiscordClient::send_file(const std::string& file_path, const std::string& caption,
                              const std::string& thumb_path, bool silent) {
  return deliver_file(file_path, caption, thumb_path, silent).delivered();
}

SendResult DiscordClient::deliver_file(const std::string& file_path, const std::string&,
                                       const std::string&, bool) {
  // Documents go up without their caption or thumbnail, while photos keep their caption as the
  // content part.
  return upload(file_path, "");
}

bool DiscordClient::send_photo(const std::string& photo_path, const std::string& caption,
                               bool silent) {
  return deliver_photo(photo_path, caption, silent).delivered();
}

SendResult DiscordClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                        bool) {
  return upload(photo_path, caption);
}

std::pair<bool, std::string> DiscordClient::test_connection() {
  Record body = {{"content", kConnectedText}};
  auto response =
      discord_pool().perform(with_ca(http::json_post(_webhook_url, body, kTestTimeout), _ca_file));
  return test_outcome(response, discord_success(response));
}

bool DiscordClient::warmup_connection() {
  return head(discord_pool(), _webhook_url, _ca_file);
}

SlackClient::SlackClient(const std::string& webhook_url, const std::string& ca_file)
    : _webhook_url(trim(webhook_url)), _ca_file(trim(ca_file)) {}

bool SlackClient::send_message(const std::string& text, bool silent) {
  return deliver_message(text, silent).delivered();
}

SendResult SlackClient::deliver_message(const std::string& text, bool) {
  // Slack text is sent whole, without the length cut that Discord applies.
  Record body = {{"text", text}};
  auto response =
      slack_pool().perform(with_ca(http::json_post(_webhook_url, body, kMessageTimeout), _ca_file));
  // Only status 200 counts as delivered, and no retry wait is passed on.
  return http::result_of(response, response.answered && response.status == 200);
}

// Slack webhooks here take no files, so both file sends report failure without a request.
bool SlackClient::send_file(const std::string&, const std::string&, const std::string&, bool) {
  return false;
}

bool SlackClient::send_photo(const std::string&, const std::string&, bool) {
  return false;
}

std::pair<bool, std::string> SlackClient::test_connection() {
  Record body = {{"text", kConnectedText}};
  auto response =
      slack_pool().perform(with_ca(http::json_post(_webhook_url, body, kTestTimeout), _ca_file));
  return test_outcome(response, response.answered && response.status == 200);
}

// A HEAD to the webhook, true whenever the server answers.
bool SlackClient::warmup_connection() {
  return head(slack_pool(), _webhook_url, _ca_file);
}

}  // namespace talvex
