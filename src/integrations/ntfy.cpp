/*
 * Sends to one ntfy topic over HTTP through a process-wide pool: messages go as POSTs of the text,
 * and files and photos as PUTs of the file to the same topic URL. Each request gets the topic URL,
 * then urgency headers, then authorization from the server settings trimmed at construction,
 * before pool().perform. Only an answered 200 counts as delivered. Files carry no title, while
 * photos use the caption's first line as an ASCII title.
 */
#include "integrations/ntfy.h"

#include <optional>

#include "common/text.h"
#include "integrations/client_common.h"
#include "integrations/encoding.h"
#include "integrations/endpoints.h"
#include "integrations/http.h"

namespace talvex {
namespace {

using namespace client_common;

// Quiet sends use this in place of the configured priority, never in addition to it.
constexpr const char* kSilentHeader = "x-priority: low";

// Never destroyed: detached threads may still send while the process exits.
http::Pool& pool() {
  // Built on first call; initialisation of a function-local static is thread-safe.
  static auto* p = new http::Pool;
  return *p;
}

http::Request post_text(std::string url, std::string text) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = std::move(url);
  request.body = http::TextBody{std::move(text)};
  return request;
}

// Any other status, and a request that got no answer, reach http::result_of as not successful; it
// decides between refused and passing.
SendResult outcome(const http::Response& response) {
  return http::result_of(response, response.answered && response.status == 200);
}

// Every trailing slash is removed, so an address ending in "//" loses both and topic_url() puts
// exactly one slash before the topic.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The password is the only value kept untrimmed; tags are trimmed once here rather than on each
// send.
NtfyClient::NtfyClient(const std::string& topic, const NtfyServer& server, Urgency urgency)
    : _topic(trim(topic)),
      _server{without_trailing_slashes(trim(server.address)), trim(server.token), trim(server.user),
              server.password, trim(server.ca_file)},
      _urgency{urgency.priority, trim(urgency.tags)} {}

// Silent wins over the configured priority, but tags are still added to silent requests. With no
// priority and not silent, no priority header is sent.
void NtfyClient::add_urgency(http::Request& request, bool silent) const {
  if (silent)
    request.headers.emplace_back(kSilentHeader);
  else if (_urgency.priority)
    request.headers.push_back("x-priority: " + std::to_string(*_urgency.priority));
  if (!_urgency.tags.empty())
    request.headers.push_back("x-tags: " + header_value_or_encoded_word(_urgency.tags));
}

std::string NtfyClient::server_address() const {
  return _server.address.empty() ? endpoints::ntfy_base() : _server.address;
}

// An empty topic gives a URL ending in "/", which is the server's root.
std::string NtfyClient::topic_url() const {
  return server_address() + "/" + encode_path_segment(_topic);
}

// The CA file is set on every request, empty when none is configured. A token wins; user and
// password are used only when there is no token.
void NtfyClient::authorize(http::Request& request) const {
  request.ca_file = _server.ca_file;
  if (!_server.token.empty())
    request.headers.push_back("Authorization: Bearer " + _server.token);
  else if (!_server.user.empty()) {
    request.user = _server.user;
    request.password = _server.password;
  }
}

bool NtfyClient::send_message(const std::string& text, bool disable_notification) {
  return deliver_message(text, disable_notification).delivered();
}

SendResult NtfyClient::deliver_message(const std::string& text, bool disable_notification) {
  http::Request request = post_text(topic_url(), text);
  add_urgency(request, disable_notification);
  request.timeout_seconds = kMessageTimeout;
  authorize(request);
  return outcome(pool().perform(request));
}

// A missing file is refused before anything is opened. FileBody must outlive perform() because
// StreamBody holds only its address, which this scope guarantees. A null title sends no Title
// header, and an empty one sends the empty-valued form.
SendResult NtfyClient::upload(const std::string& path, const std::optional<std::string>& title,
                              bool silent) {
  if (!is_regular_file(path)) return SendResult::refused("File not found");
  http::FileBody file(path);
  http::Request request;
  request.method = http::Method::kPut;
  request.url = topic_url();
  // Header values travel as Latin-1 at best; an encoded word keeps any name intact.
  request.headers.push_back("Filename: " + header_value_or_encoded_word(file.file_name()));
  // "Title;" is how libcurl sends a header with an empty value.
  if (title) request.headers.push_back(title->empty() ? "Title;" : "Title: " + *title);
  add_urgency(request, silent);
  request.body = http::StreamBody{&file};
  request.timeout_seconds = kFileTimeout;
  // The upload asks for a connection of its own rather than a pooled one.
  request.own_connection = true;
  authorize(request);
  return outcome(pool().perform(request));
}

bool NtfyClient::send_file(const std::string& file_path, const std::string& caption,
                           const std::string& thumb_path, bool disable_notification) {
  return deliver_file(file_path, caption, thumb_path, disable_notification).delivered();
}

// Caption and thumbnail are dropped, matching file_takes_caption() returning false, so no Title
// header is sent.
SendResult NtfyClient::deliver_file(const std::string& file_path, const std::string&,
                                    const std::string&, bool disable_notification) {
  return upload(file_path, std::nullopt, disable_notification);
}

bool NtfyClient::send_photo(const std::string& photo_path, const std::string& caption,
                            bool disable_notification) {
  return deliver_photo(photo_path, caption, disable_notification).delivered();
}

// Only text before the first newline is kept: "Door\nat 10:02" gives the title "Door". A caption
// starting with a newline gives an empty title ("Title;"), and an empty caption gives no Title
// header.
SendResult NtfyClient::deliver_photo(const std::string& photo_path, const std::string& caption,
                                     bool disable_notification) {
  std::optional<std::string> title;
  if (!caption.empty()) title = ascii_with_question_marks(caption.substr(0, caption.find('\n')));
  return upload(photo_path, title, disable_notification);
}

// Skips the urgency headers and reports the HTTP status text rather than a SendResult, so any
// non-200 answer is simply a failure.
std::pair<bool, std::string> NtfyClient::test_connection() {
  http::Request request = post_text(topic_url(), kConnectedText);
  request.headers.emplace_back("Title: Test Connection");
  request.timeout_seconds = kTestTimeout;
  authorize(request);
  auto response = pool().perform(request);
  if (!response.answered) return {false, response.error};
  if (response.status == 200) return {true, kSentText};
  return {false, http_status_text(response.status)};
}

// Any answer, including 401 or 404, counts as warm, because only `answered` is checked.
bool NtfyClient::warmup_connection() {
  http::Request request;
  request.method = http::Method::kHead;
  request.url = topic_url();
  request.timeout_seconds = kWarmupTimeout;
  authorize(request);
  return pool().perform(request).answered;
}

}  // namespace talvex
