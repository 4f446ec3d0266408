// A small HTTP/1.1 (or HTTPS) server on the loopback interface for tests and benchmarks. It
// records every request, keeps connections alive, and answers per path prefix: a status and body,
// never (hang), or with a reset connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.h"

namespace talvex::test {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;      // as sent, quotes removed
  std::optional<std::string> content_type;  // absent when the part declared none
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // before "?"
  std::string query;                                         // after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                  // the first `body_limit` bytes (decoded when chunked)
  std::uint64_t body_size = 0;       // the whole body
  std::vector<MultipartPart> parts;  // for multipart/form-data bodies
  int connection = 0;                // which connection carried it, counted from 1
  bool failed_on_purpose = false;    // answered by a fail_some rule

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (throws when it is not JSON); objects keep their member order.
  Record json() const;
  // The fields of a form-encoded body (or query), decoded, in order.
  std::vector<std::pair<std::string, std::string>> form() const;
  const MultipartPart* part(std::string_view name) const;
  std::vector<std::string> part_names() const;
};

// Certificate and key (PEM) of a self-signed certificate for 127.0.0.1, made on the spot.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TlsFiles make_self_signed_certificate(const std::filesystem::path& directory);

// What the server does with a request whose path starts with a rule's prefix.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::string> headers;  // extra "Name: value" lines
  std::chrono::milliseconds delay{0};
};

class HttpServer {
 public:
  struct Options {
    bool ipv6 = false;  // listen on [::1] instead of 127.0.0.1
    std::optional<TlsFiles> tls;
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" ("https", "[::1]" by the options), no trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Rules by path prefix: the longest matching prefix wins, the latest among equals. Requests that
  // match no rule get 200 with "{}".
  void respond(std::string prefix, Reply reply);
  void respond(std::string prefix, int status, std::string body = "");
  // Answers that `fraction` of the requests under `prefix` with `status` instead, picked by a
  // fixed random sequence.
  void fail_some(std::string prefix, double fraction, int status);
  void hang(std::string prefix);   // read the request, never answer
  void reset(std::string prefix);  // read the request, then reset the connection

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // True once at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets the recorded requests and the connection count.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Points the three fixed service bases at `server` while it lives.
class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(const HttpServer& server);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;
};

// Trusts only the certificate in `certificate` while it lives.
class ScopedCaFile {
 public:
  explicit ScopedCaFile(const std::filesystem::path& certificate);
  ~ScopedCaFile();
  ScopedCaFile(const ScopedCaFile&) = delete;
  ScopedCaFile& operator=(const ScopedCaFile&) = delete;
};

// Caps every request's time-outs at `seconds` while it lives.
class ScopedTimeoutCap {
 public:
  explicit ScopedTimeoutCap(int seconds);
  ~ScopedTimeoutCap();
  ScopedTimeoutCap(const ScopedTimeoutCap&) = delete;
  ScopedTimeoutCap& operator=(const ScopedTimeoutCap&) = delete;
};

}  // namespace talvex::test
