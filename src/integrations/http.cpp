#include "integrations/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "integrations/curl_library.h"
#include "integrations/encoding.h"
#include "integrations/endpoints.h"

namespace talvex::http {
namespace {

// Idle handles kept per pool; each holds the open connections of its last requests.
constexpr std::size_t kMaxIdleHandles = 8;
constexpr int kMaxRedirects = 10;
// An answer is kept up to this many bytes: enough for any service's error text. A longer one ends
// the transfer there; its status is known by then.
constexpr std::size_t kAnswerCap = 16 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;

// Everything below runs after a pool found the library loaded.
const CurlLibrary& curl() {
  return *curl_library();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl().mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// curl_easy_setopt is variadic: every value must have the exact type the option expects.
void set_long(CURL* h, CURLoption option, long value) {
  curl().easy_setopt(h, option, value);
}
void set_text(CURL* h, CURLoption option, const char* value) {
  curl().easy_setopt(h, option, value);
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Only an explicit http or https address is requested: libcurl would otherwise guess a scheme
// for an address without one.
bool allowed_address(std::string_view url) {
  return starts_with_no_case(url, "http://") || starts_with_no_case(url, "https://");
}

// Whether a failure text reveals the address: the whole of it, what follows the host (where
// tokens and webhook secrets live), or any longer piece of that.
bool mentions_address(std::string_view text, std::string_view url) {
  if (url.empty()) return false;
  if (text.find(url) != std::string_view::npos) return true;
  auto scheme_end = url.find("://");
  std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto rest_start = url.find_first_of("/?#", host_start);
  std::string_view authority = url.substr(host_start, rest_start - host_start);
  if (auto at = authority.rfind('@');
      at != std::string_view::npos && text.find(authority.substr(0, at)) != std::string_view::npos)
    return true;
  if (rest_start == std::string_view::npos) return false;
  std::string_view rest = url.substr(rest_start);
  if (rest.size() > 1 && text.find(rest) != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i < rest.size()) {
    auto end = rest.find_first_of("/?#&=", i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(i, end - i);
    if (piece.size() >= 4 && text.find(piece) != std::string_view::npos) return true;
    i = end + 1;
  }
  return false;
}

// Failures that a later try may not meet again. Everything else (an address that does not parse,
// a body that could not be read) stays as it is; a certificate that does not verify is its own
// case.
bool transient_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // the stall watch
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// `text` without the user names and passwords of any address in it ("http://user:pw@host" becomes
// "http://host"): proxy addresses reach failure texts, and those reach the window and the log.
std::string without_credentials(std::string text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    const std::size_t end = text.find_first_of("/?#'\" \t\n", start);
    const std::string_view authority =
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      text.erase(start, at + 1);
    from = start;
  }
  return text;
}

// `url` is where the request went last, `first` where it was sent first (a redirect may lie
// between them).
std::string describe_failure(CURLcode code, const char* detail, std::string_view url,
                             std::string_view first) {
  std::string_view text(detail);
  const std::string proxy = endpoints::proxy().address;
  if (!text.empty() && !mentions_address(text, url) && !mentions_address(text, first) &&
      !mentions_address(text, proxy))
    return without_credentials(std::string(text));
  return curl().easy_strerror(code);
}

struct Answer {
  std::string body;
  bool cut = false;        // more came than kAnswerCap
  double reset_after = 0;  // X-RateLimit-Reset-After, seconds
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  constexpr std::string_view kResetAfter = "x-ratelimit-reset-after:";
  const std::string_view line(data, n);
  if (starts_with_no_case(line, kResetAfter)) {
    const std::string value(line.substr(kResetAfter.size()));
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && seconds > 0) answer->reset_after = seconds;
  }
  return n;
}

size_t collect_answer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kAnswerCap - answer->body.size();
  if (n <= room) {
    answer->body.append(data, n);
    return n;
  }
  answer->body.append(data, room);
  answer->cut = true;
  return 0;  // ends the transfer: the rest is not wanted
}

// The parts of an address that make its origin, lower case; empty when it does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const std::string& url) {
  Origin o;
  CURLU* u = curl().url();
  if (!u) return o;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [u](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string out;
      if (curl().url_get(u, which, &text, flags) == CURLUE_OK && text) out = text;
      curl().free(text);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    o.scheme = part(CURLUPART_SCHEME, 0);
    o.host = part(CURLUPART_HOST, 0);
    o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl().url_cleanup(u);
  return o;
}

// The header that carries the caller's credentials; it goes to the request's own origin only.
bool is_credential_header(std::string_view header) {
  return starts_with_no_case(header, "authorization:");
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a redirect from `from` to `to` is not followed, or empty when it may be. A request with a
// body keeps its method and body, so it goes only where that body was meant to go; a 303 asks
// for a GET, which such a request never becomes.
std::string redirect_refusal(const Request& request, long status, const std::string& from,
                             const std::string& to) {
  const Origin a = origin_of(from), b = origin_of(to);
  if (b.scheme != "http" && b.scheme != "https")
    return "Redirect refused: only http and https addresses can be used";
  if (a.scheme == "https" && b.scheme != "https") return "Redirect refused: it leaves https";
  if (std::holds_alternative<std::monostate>(request.body) && request.method != Method::kPost)
    return {};
  if (status == 303) return "Redirect refused: the server answers this request with a GET";
  // The same host moving to https is the same server; the credentials still stay behind.
  const bool upgrade = a.scheme == "http" && b.scheme == "https" && a.host == b.host;
  if (!(a == b) && !upgrade) return "Redirect refused: it sends the request to another server";
  return {};
}

// Where the upload of one streamed file stands; curl may rewind it (redirect, retried connection).
struct Cursor {
  const FileBody* file;
  std::uint64_t position = 0;
};

size_t read_file(char* buffer, size_t size, size_t count, void* user) {
  auto* cursor = static_cast<Cursor*>(user);
  std::uint64_t left = cursor->file->size() - cursor->position;
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (wanted == 0) return 0;
  std::int64_t got = cursor->file->read_at(cursor->position, buffer, wanted);
  // A read error, or a file that shrank after its length was announced.
  if (got <= 0) return CURL_READFUNC_ABORT;
  cursor->position += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int seek_file(void* user, curl_off_t offset, int origin) {
  auto* cursor = static_cast<Cursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > cursor->file->size())
    return CURL_SEEKFUNC_FAIL;
  cursor->position = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Aborts a transfer once no byte has moved for the time-out. libcurl's low-speed check averages
// over a window of several seconds, so alone it lets a silent peer hold a request that just sent
// its body for several seconds past the time-out.
// Requests that started at or before this moment (steady clock, ns) end at once.
std::atomic<std::int64_t> g_cancel_before{std::numeric_limits<std::int64_t>::min()};

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

struct StallWatch {
  std::chrono::seconds limit;
  std::chrono::steady_clock::time_point deadline;  // the whole request's bound
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::int64_t started = steady_ns(since);
  bool fired = false;
  bool overtime = false;
  bool cancelled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (watch->started <= g_cancel_before.load()) return watch->cancelled = true;
  // A server that sends a byte now and then never stalls, but must not hold a thread for hours.
  if (now >= watch->deadline) return watch->overtime = true;
  if (down + up != watch->moved) {
    watch->moved = down + up;
    watch->since = now;
    return 0;
  }
  if (now - watch->since < watch->limit) return 0;
  watch->fired = true;
  return 1;
}

// A quoted value of a Content-Disposition header, escaped as browsers and libcurl escape it.
std::string disposition_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (starts_with_no_case(h, name) && h.size() > name.size() && h[name.size()] == ':')
      return true;
  return false;
}

// Everything one transfer owns besides the handle; destroyed after the handle was reset.
struct TransferState {
  Slist headers;
  Mime mime;
  std::deque<Cursor> cursors;
  std::deque<Slist> part_headers;
  std::string form;
};

// Builds the body into the handle. False when a part could not be added.
bool apply_body(CURL* h, const Request& request, TransferState& state) {
  if (const auto* text = std::get_if<TextBody>(&request.body)) {
    set_long(h, CURLOPT_POST, 1);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->bytes.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, text->bytes.data());
  } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
    for (const auto& [name, value] : form->fields) {
      if (!state.form.empty()) state.form += '&';
      state.form += encode_form_component(name) + '=' + encode_form_component(value);
    }
    set_long(h, CURLOPT_POST, 1);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.form.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, state.form.data());
  } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
    state.mime.reset(curl().mime_init(h));
    if (!state.mime) return false;
    for (const Part& p : multipart->parts) {
      curl_mimepart* part = curl().mime_addpart(state.mime.get());
      if (!part) return false;
      if (!p.file) {
        curl().mime_name(part, p.name.c_str());
        curl().mime_data(part, p.value.data(), p.value.size());
        continue;
      }
      // The disposition is written here, not through curl_mime_filename, because libcurl then
      // adds a content type guessed from the file name, and an empty one cannot be left out.
      std::string disposition =
          "Content-Disposition: form-data; name=" + disposition_quoted(p.name) +
          "; filename=" + disposition_quoted(p.file->file_name());
      Slist& list =
          state.part_headers.emplace_back(curl().slist_append(nullptr, disposition.c_str()));
      if (!list) return false;
      curl().mime_headers(part, list.get(), 0);
      Cursor& cursor = state.cursors.emplace_back(Cursor{p.file});
      curl().mime_data_cb(part, static_cast<curl_off_t>(p.file->size()), read_file, seek_file,
                          nullptr, &cursor);
    }
    curl().easy_setopt(h, CURLOPT_MIMEPOST, state.mime.get());
    set_long(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    Cursor& cursor = state.cursors.emplace_back(Cursor{stream->file});
    set_long(h, CURLOPT_UPLOAD, 1);
    curl().easy_setopt(h, CURLOPT_READFUNCTION, read_file);
    curl().easy_setopt(h, CURLOPT_READDATA, &cursor);
    curl().easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_file);
    curl().easy_setopt(h, CURLOPT_SEEKDATA, &cursor);
    curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream->file->size()));
    set_long(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  } else if (request.method == Method::kPost) {
    set_long(h, CURLOPT_POST, 1);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set_text(h, CURLOPT_POSTFIELDS, "");
  }
  switch (request.method) {
    case Method::kGet:
      set_long(h, CURLOPT_HTTPGET, 1);
      break;
    case Method::kHead:
      set_long(h, CURLOPT_NOBODY, 1);
      break;
    case Method::kPost:
      break;
    case Method::kPut:
      if (!std::holds_alternative<StreamBody>(request.body))
        set_text(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::kPatch:
      set_text(h, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }
  return true;
}

// How long a whole request may take: generous for an upload (100 kB/s at the least), a minute
// and a half or so for anything else.
std::chrono::seconds total_bound(const Request& request, int timeout) {
  std::uint64_t bytes = 0;
  if (const auto* stream = std::get_if<StreamBody>(&request.body); stream && stream->file)
    bytes = stream->file->size();
  if (const auto* multipart = std::get_if<MultipartBody>(&request.body))
    for (const Part& part : multipart->parts) bytes += part.file ? part.file->size() : 0;
  return std::chrono::seconds(60 + 2 * static_cast<std::int64_t>(timeout) +
                              static_cast<std::int64_t>(bytes / 100'000));
}

Response run(CURL* h, const Request& request) {
  Response response;
  TransferState state;
  Answer answer;
  std::array<char, CURL_ERROR_SIZE> error{};

  std::string url = request.url;
  set_text(h, CURLOPT_URL, url.c_str());
  set_long(h, CURLOPT_NOSIGNAL, 1);
  set_long(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  set_text(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, by our own rules, not by libcurl's.
  set_long(h, CURLOPT_FOLLOWLOCATION, 0);
  set_long(h, CURLOPT_SSL_VERIFYPEER, 1);
  set_long(h, CURLOPT_SSL_VERIFYHOST, 2);
  if (std::string ca = endpoints::ca_file_override(); !ca.empty()) {
    set_text(h, CURLOPT_CAINFO, ca.c_str());  // libcurl copies option strings
    set_text(h, CURLOPT_CAPATH, nullptr);
  }
  // The bundle is replaced by the user's file while the hashed directory of the system store
  // stays in use, so both are trusted.
  if (!request.ca_file.empty()) {
    std::filesystem::path ca(request.ca_file);
    if (ca.is_relative() && !endpoints::settings_folder().empty())
      ca = std::filesystem::path(endpoints::settings_folder()) / ca;
    set_text(h, CURLOPT_CAINFO, ca.c_str());
  }
  if (!request.user.empty()) {
    set_long(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    set_text(h, CURLOPT_USERNAME, request.user.c_str());
    set_text(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  const endpoints::Proxy proxy = endpoints::proxy();
  if (proxy.mode == endpoints::Proxy::kNone) {
    set_text(h, CURLOPT_PROXY, "");
  } else if (proxy.mode == endpoints::Proxy::kAddress) {
    set_text(h, CURLOPT_PROXY, proxy.address.c_str());
    set_text(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
  set_text(h, CURLOPT_USERAGENT, "Talvex");
  int timeout = request.timeout_seconds;
  if (int cap = endpoints::timeout_cap(); cap > 0 && timeout > 0) timeout = std::min(timeout, cap);
  StallWatch watch{std::chrono::seconds(timeout),
                   std::chrono::steady_clock::now() + total_bound(request, timeout)};
  if (timeout > 0) {
    set_long(h, CURLOPT_CONNECTTIMEOUT, timeout);
    set_long(h, CURLOPT_LOW_SPEED_LIMIT, 1);
    set_long(h, CURLOPT_LOW_SPEED_TIME, timeout);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    set_long(h, CURLOPT_NOPROGRESS, 0);
  }
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_answer);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &answer);

  bool ok = apply_body(h, request, state);
  std::vector<std::string> headers = request.headers;
  // No 100-continue round trip: a server that ignores it would stall every upload for a second.
  headers.emplace_back("Expect:");
  if (std::holds_alternative<TextBody>(request.body) && !has_header(headers, "content-type"))
    headers.emplace_back("Content-Type:");
  for (const auto& header : headers) {
    curl_slist* list = curl().slist_append(state.headers.get(), header.c_str());
    if (!list)
      ok = false;
    else if (!state.headers)
      state.headers.reset(list);
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, state.headers.get());
  const Origin own_origin = origin_of(request.url);
  bool credentials = true;
  Slist without_credentials;

  CURLcode code = ok ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  for (int redirects = 0; ok; ++redirects) {
    answer = Answer{};
    for (Cursor& cursor : state.cursors) cursor.position = 0;
    code = curl().easy_perform(h);
    if (code == CURLE_WRITE_ERROR && answer.cut) code = CURLE_OK;  // the answer is long enough
    if (code != CURLE_OK) break;
    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (!is_redirect(status) ||
        curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
      response.answered = true;
      response.status = status;
      response.body = std::move(answer.body);
      response.reset_after = answer.reset_after;
      curl_off_t wait = 0;
      if (curl().easy_getinfo(h, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0)
        response.retry_after = static_cast<double>(wait);
      break;
    }
    std::string next = location;
    std::string refusal = redirects == kMaxRedirects ? "Redirect refused: too many redirects"
                                                     : redirect_refusal(request, status, url, next);
    if (!refusal.empty()) {
      response.error = refusal + " (HTTP " + std::to_string(status) + ")";
      break;
    }
    url = std::move(next);
    set_text(h, CURLOPT_URL, url.c_str());
    // Another server never sees the credentials meant for this one; they stay off for the rest.
    if (credentials && !(origin_of(url) == own_origin)) {
      credentials = false;
      set_text(h, CURLOPT_USERNAME, nullptr);
      set_text(h, CURLOPT_PASSWORD, nullptr);
      for (const auto& header : headers) {
        if (is_credential_header(header)) continue;
        curl_slist* list = curl().slist_append(without_credentials.get(), header.c_str());
        if (!list) {
          ok = false;
          code = CURLE_OUT_OF_MEMORY;
          break;
        }
        if (!without_credentials) without_credentials.reset(list);
      }
      curl().easy_setopt(h, CURLOPT_HTTPHEADER, without_credentials.get());
      if (!ok) break;
    }
    watch.moved = -1;
    watch.since = std::chrono::steady_clock::now();
  }
  if (code != CURLE_OK) {
    response.certificate = code == CURLE_PEER_FAILED_VERIFICATION;
    response.transient = transient_failure(code) || response.certificate;
    if (watch.cancelled)
      response.error = "Cancelled: the program is ending";
    else if (watch.overtime)
      response.error = "Timeout was reached: the request took longer than " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          total_bound(request, timeout))
                                          .count()) +
                       " s";
    else if (watch.fired)
      response.error = "Timeout was reached: no data moved for " + std::to_string(timeout) + " s";
    else
      response.error = describe_failure(code, error.data(), url, request.url);
  }
  // Forget every pointer into `state` and `error` before they go; connections stay open.
  curl().easy_reset(h);
  return response;
}

}  // namespace

void cancel_running_requests() {
  g_cancel_before.store(steady_ns(std::chrono::steady_clock::now()));
}

FileBody::FileBody(const std::string& path)
    : _file_name(std::filesystem::path(path).filename().string()) {
  _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int err = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(_fd);
    throw std::runtime_error("Cannot read " + path + ": " +
                             (err ? std::strerror(err) : "not a regular file"));
  }
  _size = static_cast<std::uint64_t>(info.st_size);
}

FileBody::~FileBody() {
  if (_fd >= 0) ::close(_fd);
}

std::int64_t FileBody::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  for (;;) {
    ssize_t got = ::pread(_fd, buffer, length, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The share handle carries the DNS cache and TLS sessions under locks. Connections live in the
// idle easy handles instead of a shared connection cache, which libcurl does not support across
// concurrently running threads: a request borrows a handle (the one used last, so the one whose
// connection is most likely still open) and gives it back.
struct Pool::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<EasyHandle> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  EasyHandle borrow() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyHandle h(curl().easy_init());
    if (h && share) curl().easy_setopt(h.get(), CURLOPT_SHARE, share);
    return h;
  }

  void give_back(EasyHandle h) {
    std::lock_guard guard(idle_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

Pool::Pool() : _impl(std::make_unique<Impl>()) {
  if (!curl_library()) return;  // each request says why
  _impl->share = curl().share_init();
  if (_impl->share) {
    curl().share_setopt(_impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl().share_setopt(_impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl().share_setopt(_impl->share, CURLSHOPT_USERDATA, _impl.get());
    curl().share_setopt(_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Pool::~Pool() {
  _impl->idle.clear();
  if (_impl->share) curl().share_cleanup(_impl->share);
}

Response Pool::perform(const Request& request) {
  if (!allowed_address(request.url)) {
    Response refused;
    refused.error = "Malformed address: only http and https addresses can be used";
    return refused;
  }
  std::string unavailable;
  if (!curl_library(&unavailable)) {
    Response refused;
    refused.error = unavailable;
    return refused;
  }
  if (request.own_connection) {
    EasyHandle h(curl().easy_init());
    if (!h) return Response{false, 0, {}, "Out of memory"};
    set_long(h.get(), CURLOPT_FRESH_CONNECT, 1);
    set_long(h.get(), CURLOPT_FORBID_REUSE, 1);
    Response response = run(h.get(), request);
    return response;
  }
  EasyHandle h = _impl->borrow();
  if (!h) return Response{false, 0, {}, "Out of memory"};
  Response response = run(h.get(), request);
  _impl->give_back(std::move(h));
  return response;
}

SendResult result_of(const Response& response, bool success, double service_delay) {
  if (!response.answered) {
    SendResult result = SendResult::refused(response.error);
    if (response.transient) result.outcome = Outcome::kPassing;
    result.certificate = response.certificate;
    return result;
  }
  if (success) return SendResult::ok();
  const long s = response.status;
  SendResult result = SendResult::refused("HTTP " + std::to_string(s));
  if (s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599)) {
    result.outcome = Outcome::kPassing;
    result.retry_after = std::max(response.retry_after, service_delay);
  }
  return result;
}

double answer_number(const std::string& body, const char* key, const char* parent) {
  const Record parsed = Record::parse(body, nullptr, false);
  const Record* holder = &parsed;
  if (parent && !(holder = find_key(parsed, parent))) return 0;
  const Record* value = find_key(*holder, key);
  return value && value->is_number() ? std::max(0.0, value->get<double>()) : 0;
}

std::string answer_text(const std::string& body, const char* key, const char* parent) {
  const Record parsed = Record::parse(body, nullptr, false);
  const Record* holder = &parsed;
  if (parent && !(holder = find_key(parsed, parent))) return {};
  const Record* value = find_key(*holder, key);
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return std::to_string(value->get<long long>());
  return {};
}

std::string to_json(const Record& value) {
  return value.dump(-1, ' ', false, Record::error_handler_t::replace);
}

Request json_post(std::string url, const Record& body, int timeout_seconds) {
  Request request;
  request.method = Method::kPost;
  request.url = std::move(url);
  request.headers = {"Content-Type: application/json"};
  request.body = TextBody{to_json(body)};
  request.timeout_seconds = timeout_seconds;
  return request;
}

}  // namespace talvex::http
