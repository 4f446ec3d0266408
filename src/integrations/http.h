// The HTTP layer of the notification clients. libcurl stays inside http.cpp; callers describe a
// request with plain values and get the status and answer back, never an exception for trouble
// on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/record.h"
#include "integrations/outcome.h"

namespace talvex::http {

// A regular file opened for streaming as a request body; it is read in blocks while it is sent,
// never whole. Closed when the object goes.
class FileBody {
 public:
  // Throws std::runtime_error when the file cannot be opened or is not a regular file.
  explicit FileBody(const std::string& path);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return _size; }
  // The base name, as file parts and headers carry it.
  const std::string& file_name() const { return _file_name; }
  // Up to `length` bytes from `offset`; the count read, or -1 on failure.
  std::int64_t read_at(std::uint64_t offset, char* buffer, std::size_t length) const;

 private:
  int _fd = -1;
  std::uint64_t _size = 0;
  std::string _file_name;
};

// One part of a multipart/form-data body: a text field, or a file streamed from disk under its
// base name and without a content type of its own.
struct Part {
  std::string name;
  std::string value;
  const FileBody* file = nullptr;

  static Part text(std::string name, std::string value) {
    return {std::move(name), std::move(value)};
  }
  static Part file_part(std::string name, const FileBody& body) {
    return {std::move(name), {}, &body};
  }
};

// Raw bytes sent as they are; no content type unless the request's headers name one.
struct TextBody {
  std::string bytes;
};
// application/x-www-form-urlencoded, fields in this order.
struct FormBody {
  std::vector<std::pair<std::string, std::string>> fields;
};
struct MultipartBody {
  std::vector<Part> parts;
};
// A file as the raw body, streamed, with its length given up front.
struct StreamBody {
  const FileBody* file = nullptr;
};
using Body = std::variant<std::monostate, TextBody, FormBody, MultipartBody, StreamBody>;

enum class Method { kGet, kHead, kPost, kPut, kPatch };

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  Body body;
  // Bounds the connection set-up and every single wait on the peer (no byte moving for this long),
  // not the whole transfer. 0 means no bound.
  int timeout_seconds = 0;
  // Use a connection of its own, closed afterwards, instead of the pool's.
  bool own_connection = false;
  // A PEM file whose certificates are trusted besides the system store; "" for the store alone.
  std::string ca_file;
  // "Authorization: Basic" from these when `user` is not empty; kept out of any failure text.
  std::string user, password;
};

struct Response {
  bool answered = false;  // an HTTP answer arrived; `status` and `body` are valid
  long status = 0;
  std::string body;   // the answer's first 16 KiB at most; the rest is never read
  std::string error;  // why no answer came; never holds the address or any part of its path
  // No answer, but one may come on a later try (no connection, DNS, time-out, a certificate that
  // does not verify); false for a malformed address or a refused redirect.
  bool transient = false;
  // The server's certificate did not verify. Counted as transient: a captive portal or a clock
  // that is wrong at boot passes; how long to keep trying is the caller's choice.
  bool certificate = false;
  double retry_after = 0;  // the answer's Retry-After in seconds (either form); 0 when absent
  double reset_after = 0;  // its X-RateLimit-Reset-After in seconds; 0 when absent
};

// The outcome class of an answer (or of its absence): `success` says whether the service took it.
// `service_delay` is a wait the service named in its answer body, used when larger than the
// header's.
SendResult result_of(const Response& response, bool success, double service_delay = 0);

// A number at `key` of a JSON object answer (or of its member `parent`), 0 when there is none.
double answer_number(const std::string& body, const char* key, const char* parent = nullptr);

// A keep-alive connection pool: every client class owns one, shared by all its instances and
// threads. Requests run on the calling thread; any number may run at once.
//
// Redirects: a GET or HEAD follows them to any http or https address; a request with a body
// keeps its method and body and follows only to its own origin (scheme, host and port), never on
// a 303. No redirect leaves https. A redirect not followed is a failure with its own text.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Response perform(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Ends every request running now, as a passing failure; later ones are not touched. A quit that
// cannot wait any longer leaves their deliveries for the next start.
void cancel_running_requests();

// JSON as the clients send it: UTF-8, compact, invalid UTF-8 replaced rather than refused.
std::string to_json(const Record& value);

// A POST of `body` as application/json.
Request json_post(std::string url, const Record& body, int timeout_seconds);

// A string or number at `key` of a JSON object answer (or of its member `parent`), as text; empty
// when there is none.
std::string answer_text(const std::string& body, const char* key, const char* parent = nullptr);

}  // namespace talvex::http
