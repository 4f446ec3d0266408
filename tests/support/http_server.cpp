/*
 * Runs a loopback HTTP/1.1 server, plain or TLS, that tests script and then inspect. The
 * constructor binds a port chosen by the kernel and starts an accept thread, which gives each
 * connection its own thread running serve. serve parses each request, records it under the shared
 * mutex, then answers from the longest matching prefix rule, with optional random failures,
 * delays, hangs or resets. Rules, recorded requests and counters sit in Impl behind one mutex, and
 * the condition variable `changed` wakes both request waiters and delayed replies. The destructor
 * stops everything through a wake pipe that unblocks every poll, then joins all threads.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "integrations/test_hooks.h"

namespace talvex::test {
namespace {

// ASCII case-insensitive comparison, used for header names and values; strings of different length
// never match.
bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs at both ends; an all-blank input gives an empty string.
std::string trim_spaces(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// Decodes %XX escapes, and '+' as a space when plus_is_space is set; a '%' without two hex digits
// after it is copied literally. Example: "x+y%21" with plus_is_space gives "x y!".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A parameter of a header such as Content-Disposition or Content-Type (quotes removed).
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  // Each pass jumps to the next ';', so the first token (the value before any parameter) is never
  // taken as a name. Example: `form-data; name="f"; filename="a.png"` asked for "name" skips
  // "form-data" and returns "f"; "filename" does not match "name" because the whole key is
  // compared.
  std::size_t i = 0;
  while ((i = header.find(';', i)) != std::string_view::npos) {
    ++i;
    while (i < header.size() && header[i] == ' ') ++i;
    auto eq = header.find('=', i);
    if (eq == std::string_view::npos) break;
    // Mismatch: i now points past this ';', so the next find moves on to the following parameter.
    if (!equal_no_case(header.substr(i, eq - i), name)) continue;
    std::size_t start = eq + 1;
    if (start < header.size() && header[start] == '"') {
      auto close = header.find('"', start + 1);
      // Quoted value: everything up to the next quote, with no unescaping.
      return std::string(header.substr(start + 1, close - start - 1));
    }
    auto end = header.find(';', start);
    // Unquoted value: up to the next ';' or the end, trimmed.
    return trim_spaces(header.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return std::nullopt;
}

// Splits a multipart body into parts. Each part begins after "--boundary" plus CRLF, its headers
// end at a blank line, and its data runs up to the CRLF before the next delimiter. A part with no
// following delimiter is dropped.
std::vector<MultipartPart> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<MultipartPart> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // "--boundary--" marks the final delimiter, so parsing stops there.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    MultipartPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    std::size_t line_start = 0;
    // Walks the part's header lines; only Content-Disposition and Content-Type are kept, and lines
    // without a colon are skipped.
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(
          line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string value = trim_spaces(line.substr(colon + 1));
        if (equal_no_case(name, "Content-Disposition")) {
          // A Content-Disposition without a name parameter leaves the part name empty.
          part.name = header_param(value, "name").value_or("");
          part.filename = header_param(value, "filename");
        } else if (equal_no_case(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    std::size_t data_start = head_end + 4;
    auto next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // Steps over the CRLF so pos lands on the delimiter the next pass expects.
    pos = next + 2;
  }
  return parts;
}

// Any status not listed still gets a valid status line, with a generic phrase.
std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One scripted behaviour for request paths starting with prefix; reply is used only by kRespond.
struct Rule {
  enum class Kind { kRespond, kHang, kReset } kind;
  std::string prefix;
  Reply reply;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// First header whose name matches case-insensitively; a repeated header returns its first value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equal_no_case(key, name)) return value;
  return std::nullopt;
}

Record RecordedRequest::json() const {
  return Record::parse(body);
}

// Reads the query for GET and HEAD, otherwise the body. Example: "a=1&b=x+y" gives ("a","1") and
// ("b","x y"); a pair without '=' gets an empty value, and "a&&b" also yields an empty ("","")
// pair.
std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view text =
      method == "GET" || method == "HEAD" ? std::string_view(query) : std::string_view(body);
  std::size_t i = 0;
  while (i < text.size()) {
    auto end = text.find('&', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(i, end - i);
    auto eq = pair.find('=');
    fields.emplace_back(
        percent_decode(pair.substr(0, eq), true),
        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
    i = end + 1;
  }
  return fields;
}

const MultipartPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

// Builds a P-256 key and a certificate signed with that same key, then writes both as PEM into
// directory. Throws on any OpenSSL or file failure.
TlsFiles make_self_signed_certificate(const std::filesystem::path& directory) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a key");
  // The version field counts from zero, so 2 means an X.509 v3 certificate, which the extensions
  // below need.
  X509_set_version(cert.get(), 2);
  // Serial is the process id, so certificates from different test processes differ.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()));
  // Valid from an hour ago to a day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Talvex test"), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("cannot sign");

  TlsFiles files{directory / "cert.pem", directory / "key.pem"};
  // The file is closed by the unique_ptr on every path; a failed open or a failed PEM write throws
  // with the path.
  auto write = [](const std::filesystem::path& path, auto writer) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f || !writer(f.get())) throw std::runtime_error("cannot write " + path.string());
  };
  write(files.certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write(files.key, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return files;
}

// Shared state of the server. `mutex` guards stopping, rules, flaky, flaky_random, recorded,
// connections, live and each Connection's open and done flags; `changed` is signalled when a
// request is recorded and when stopping is set.
struct HttpServer::Impl {
  Options options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once at stop; stays readable for every poll
  std::uint16_t port = 0;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ssl_ctx;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<Rule> rules;
  struct Flaky {
    std::string prefix;
    double fraction;
    int status;
  };
  std::vector<Flaky> flaky;
  // Fixed seed, so the random failures of fail_some follow the same sequence on every run.
  std::minstd_rand flaky_random{1};
  std::vector<RecordedRequest> recorded;
  // Connections accepted since the last clear.
  std::size_t connections = 0;
  // Never reset, so connection ids stay unique across clear.
  int next_connection_id = 0;

  // One accepted socket and the thread serving it. It is shared between the live list and the
  // serving thread's lambda. open and done are both set in finish, under the mutex, when the
  // socket is closed.
  struct Connection {
    int fd = -1;
    bool open = true;
    bool done = false;
    std::thread thread;
  };
  std::list<std::shared_ptr<Connection>> live;

  void start();
  void stop();
  void accept_loop();
  void serve(const std::shared_ptr<Connection>& conn, int id);
  std::optional<Rule> match(const std::string& path) const;
};

namespace {

// Buffered reading (and writing) on one connection, plain or TLS. Reads give up once the server
// stops.
class Stream {
 public:
  Stream(int fd, SSL* ssl, int wake_fd)
      : _fd(fd), _ssl(ssl), _wake(wake_fd), _scratch(256 * 1024) {}

  // Returns the text before the next delimiter and consumes the delimiter too. Fails on end of
  // stream, on stop, or when more than 1 MiB is buffered without a delimiter.
  bool read_until(std::string_view delimiter, std::string& out) {
    for (;;) {
      auto found = _buffer.find(delimiter, _pos);
      if (found != std::string::npos) {
        out = _buffer.substr(_pos, found - _pos);
        _pos = found + delimiter.size();
        compact();
        return true;
      }
      if (_buffer.size() - _pos > (1 << 20) || !fill()) return false;
    }
  }

  // Takes `count` bytes, keeping at most `keep` of them in `store` (when given).
  bool consume(std::uint64_t count, std::string* store, std::uint64_t keep) {
    // Bytes already buffered are used first; after that reads go straight into scratch and skip
    // the buffer, so large bodies are not held in memory beyond keep.
    while (count > 0) {
      std::size_t buffered = _buffer.size() - _pos;
      if (buffered > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered));
        append(store, keep, _buffer.data() + _pos, n);
        _pos += n;
        count -= n;
        compact();
        continue;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, _scratch.size()));
      long got = raw_read(_scratch.data(), want);
      if (got <= 0) return false;
      append(store, keep, _scratch.data(), static_cast<std::size_t>(got));
      count -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // Short writes are retried with the remainder; any error or closed peer returns false.
      long sent = _ssl ? SSL_write(_ssl, data.data(), static_cast<int>(data.size()))
                       : ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads and drops whatever comes until the peer closes or the server stops.
  void drain() {
    while (raw_read(_scratch.data(), _scratch.size()) > 0) {
    }
  }

 private:
  // Appends only what still fits under keep. Example: keep 10, store holding 8, n 5 appends 2
  // bytes.
  static void append(std::string* store, std::uint64_t keep, const char* data, std::size_t n) {
    if (!store || store->size() >= keep) return;
    store->append(data, static_cast<std::size_t>(std::min<std::uint64_t>(n, keep - store->size())));
  }

  // Drops consumed bytes only once more than 64 KiB are consumed and they form over half the
  // buffer, so the erase is not repeated on every small read.
  void compact() {
    if (_pos > (1 << 16) && _pos * 2 > _buffer.size()) {
      _buffer.erase(0, _pos);
      _pos = 0;
    }
  }

  bool fill() {
    long got = raw_read(_scratch.data(), _scratch.size());
    if (got <= 0) return false;
    _buffer.append(_scratch.data(), static_cast<std::size_t>(got));
    return true;
  }

  long raw_read(char* data, std::size_t size) {
    // Decrypted bytes that OpenSSL already holds are read without polling, because the socket may
    // not be readable although data is waiting.
    if (!_ssl || SSL_pending(_ssl) == 0) {
      pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}};
      // A readable wake pipe means the server is stopping; it reads as end of stream.
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return -1;
    }
    if (_ssl) return SSL_read(_ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    return ::recv(_fd, data, size, 0);
  }

  int _fd;
  SSL* _ssl;
  int _wake;
  std::string _buffer;
  std::size_t _pos = 0;
  std::vector<char> _scratch;
};

}  // namespace

// Order matters: the wake pipe and TLS context exist before any thread uses them, and the acceptor
// starts last, once listen_fd and port are set.
void HttpServer::Impl::start() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away must not end the test process
  if (::pipe(wake) != 0) throw std::runtime_error("pipe failed");
  if (options.tls) {
    ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ssl_ctx ||
        SSL_CTX_use_certificate_file(ssl_ctx.get(), options.tls->certificate.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_ctx.get(), options.tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
  }
  listen_fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) throw std::runtime_error("socket failed");
  int rc;
  if (options.ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Port zero in the address lets the kernel choose a free port; getsockname below reads it
    // back.
    rc = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(listen_fd, 64) != 0) throw std::runtime_error("bind/listen failed");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  acceptor = std::thread([this] { accept_loop(); });
}

// Sets stopping and signals so delayed replies end, writes the wake byte so the acceptor and every
// blocked read return, and joins the acceptor before touching live so no connection is added
// meanwhile.
void HttpServer::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  char byte = 1;
  (void)!::write(wake[1], &byte, 1);
  if (acceptor.joinable()) acceptor.join();
  {
    std::lock_guard lock(mutex);
    // Under the mutex, open is reliable: finish closes and clears it under the same lock, so a
    // descriptor already closed is never shut down.
    for (auto& conn : live)
      if (conn->open) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // Joined without the lock, because finish in each serving thread takes the mutex.
  for (auto& conn : live) conn->thread.join();
  live.clear();
  if (listen_fd >= 0) ::close(listen_fd);
  ::close(wake[0]);
  ::close(wake[1]);
}

void HttpServer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Exits on a poll error or once the wake pipe is readable.
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop keeps listening.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard lock(mutex);
    // Threads of closed connections are joined here so that a long run does not pile them up.
    for (auto it = live.begin(); it != live.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    ++connections;
    int id = ++next_connection_id;
    live.push_back(conn);
    // The thread is stored while the lock is held, so stop and the cleanup loop above never see a
    // Connection without its thread.
    conn->thread = std::thread([this, conn, id] { serve(conn, id); });
  }
}

// Longest prefix wins; with '>=' a later rule of equal length replaces an earlier one. Example:
// rules "/a" and "/api" give "/api" for path "/api/x", and "/a" for "/ab".
std::optional<Rule> HttpServer::Impl::match(const std::string& path) const {
  std::optional<Rule> best;
  for (const auto& rule : rules)
    if (path.compare(0, rule.prefix.size(), rule.prefix) == 0 &&
        (!best || rule.prefix.size() >= best->prefix.size()))
      best = rule;
  return best;
}

// Handles requests on one connection in a loop until the peer closes, an error occurs, a rule ends
// it, Connection: close is asked for, or the server stops. Every exit goes through finish.
void HttpServer::Impl::serve(const std::shared_ptr<Connection>& conn, int id) {
  std::unique_ptr<SSL, SslDeleter> ssl;
  auto finish = [&](bool reset) {
    std::lock_guard lock(mutex);
    if (reset) {
      // Linger on with zero timeout makes close send a reset instead of a normal close.
      linger hard{1, 0};
      ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (ssl) {
      // Plain closes on a TLS connection first send the TLS close alert.
      SSL_shutdown(ssl.get());
    }
    ::close(conn->fd);
    conn->open = false;
    conn->done = true;
  };
  if (ssl_ctx) {
    ssl.reset(SSL_new(ssl_ctx.get()));
    SSL_set_fd(ssl.get(), conn->fd);
    // A failed handshake drops the connection and records no request.
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      ssl.reset();
      return finish(false);
    }
  }
  Stream stream(conn->fd, ssl.get(), wake[0]);
  for (;;) {
    std::string head;
    if (!stream.read_until("\r\n\r\n", head)) return finish(false);
    RecordedRequest request;
    request.connection = id;
    auto line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    // The target is everything between the first and last space. Example: "GET /a?b=1 HTTP/1.1"
    // gives method GET, path /a and query b=1; a line with a single space is rejected.
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return finish(false);
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos)
        request.headers.emplace_back(line.substr(0, colon), trim_spaces(line.substr(colon + 1)));
      pos = end + 2;
    }

    // The interim 100 reply is sent before the body is read, so a client waiting for it goes on to
    // send the body.
    if (auto expect = request.header("Expect"); expect && equal_no_case(*expect, "100-continue"))
      stream.write_all("HTTP/1.1 100 Continue\r\n\r\n");

    auto encoding = request.header("Transfer-Encoding");
    if (encoding && equal_no_case(*encoding, "chunked")) {
      for (;;) {
        std::string size_line;
        if (!stream.read_until("\r\n", size_line)) return finish(false);
        // Each chunk is a hex size line, the data, then a CRLF. body keeps at most body_limit
        // bytes while body_size counts all of them.
        std::uint64_t size = std::stoull(size_line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          // After the zero-size chunk, one more line (the empty line ending the message) is read.
          if (!stream.read_until("\r\n", trailer)) return finish(false);
          break;
        }
        if (!stream.consume(size, &request.body, options.body_limit) ||
            !stream.consume(2, nullptr, 0))
          return finish(false);
        request.body_size += size;
      }
    } else if (auto length = request.header("Content-Length")) {
      request.body_size = std::stoull(*length);
      if (!stream.consume(request.body_size, &request.body, options.body_limit))
        return finish(false);
    }
    // Parts are parsed only when the whole body was kept, since a truncated body would cut the
    // last part.
    if (auto type = request.header("Content-Type"); type &&
                                                    type->rfind("multipart/form-data", 0) == 0 &&
                                                    request.body.size() == request.body_size) {
      if (auto boundary = header_param(*type, "boundary"))
        request.parts = parse_multipart(request.body, *boundary);
    }

    std::optional<Rule> rule;
    bool close_after = false;
    if (auto connection = request.header("Connection"))
      close_after = equal_no_case(*connection, "close");
    bool is_head = request.method == "HEAD";
    int flaky_status = 0;
    {
      std::lock_guard lock(mutex);
      rule = match(request.path);
      // Every flaky entry whose prefix matches draws a number in [0,1); a draw below fraction sets
      // its status, and a later entry overrides an earlier one. Fraction 0 never fails and 1
      // always does.
      for (const Flaky& f : flaky)
        if (request.path.rfind(f.prefix, 0) == 0 &&
            std::uniform_real_distribution<double>(0, 1)(flaky_random) < f.fraction)
          flaky_status = f.status;
      request.failed_on_purpose = flaky_status != 0;
      // Recorded before replying, so a test waiting in wait_for_requests sees the request even
      // when the rule then hangs or resets.
      recorded.push_back(std::move(request));
    }
    changed.notify_all();

    Reply reply;
    if (rule) {
      if (rule->kind == Rule::Kind::kReset) return finish(true);
      if (rule->kind == Rule::Kind::kHang) {
        // Hang: the request gets no reply; the connection stays open until the peer closes it or
        // the server stops.
        stream.drain();
        return finish(false);
      }
      reply = rule->reply;
    }
    // A random failure replaces any rule reply, with a JSON empty-object body.
    if (flaky_status) reply = Reply{flaky_status, "{}", {}, {}};
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // Waits out the delay, but returns early and closes when stop sets stopping.
      if (changed.wait_for(lock, reply.delay, [&] { return stopping; })) {
        lock.unlock();
        return finish(false);
      }
    }
    // 1xx, 204 and 304 replies carry neither Content-Length nor a body; a HEAD reply gets the
    // length but no body.
    bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!no_body) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!no_body && !is_head) out += reply.body;
    // Otherwise the loop reads the next request on the same connection.
    if (!stream.write_all(out) || close_after) return finish(false);
  }
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : _impl(std::make_unique<Impl>()) {
  _impl->options = std::move(options);
  _impl->start();
}

HttpServer::~HttpServer() {
  _impl->stop();
}

std::uint16_t HttpServer::port() const {
  return _impl->port;
}

std::string HttpServer::base_url() const {
  // An IPv6 literal needs brackets in a URL.
  std::string host = _impl->options.ipv6 ? "[::1]" : "127.0.0.1";
  return std::string(_impl->options.tls ? "https" : "http") + "://" + host + ":" +
         std::to_string(_impl->port);
}

void HttpServer::respond(std::string prefix, Reply reply) {
  std::lock_guard lock(_impl->mutex);
  // Rules are only ever added; a later rule with the same prefix takes over because match prefers
  // it.
  _impl->rules.push_back({Rule::Kind::kRespond, std::move(prefix), std::move(reply)});
}

void HttpServer::respond(std::string prefix, int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  respond(std::move(prefix), std::move(reply));
}

// Requests under prefix fail with status at the given fraction, chosen at random per request.
void HttpServer::fail_some(std::string prefix, double fraction, int status) {
  std::lock_guard lock(_impl->mutex);
  _impl->flaky.push_back({std::move(prefix), fraction, status});
}

void HttpServer::hang(std::string prefix) {
  std::lock_guard lock(_impl->mutex);
  _impl->rules.push_back({Rule::Kind::kHang, std::move(prefix), {}});
}

void HttpServer::reset(std::string prefix) {
  std::lock_guard lock(_impl->mutex);
  _impl->rules.push_back({Rule::Kind::kReset, std::move(prefix), {}});
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->recorded;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->recorded.size();
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->connections;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mutex);
  return _impl->changed.wait_for(lock, timeout, [&] { return _impl->recorded.size() >= count; });
}

// Forgets recorded requests and resets the connection count; rules, flaky entries and connection
// ids are kept.
void HttpServer::clear() {
  std::lock_guard lock(_impl->mutex);
  _impl->recorded.clear();
  _impl->connections = 0;
}

// Constructor points the fixed service bases at this server, and the destructor clears those
// overrides again, for the lifetime of the object.
ScopedEndpoints::ScopedEndpoints(const HttpServer& server) {
  test_hooks::point_fixed_bases_at(server.base_url());
}
ScopedEndpoints::~ScopedEndpoints() {
  test_hooks::clear_endpoint_overrides();
}

// Sets the CA file for the object's lifetime; the destructor passes an empty path back.
ScopedCaFile::ScopedCaFile(const std::filesystem::path& certificate) {
  test_hooks::set_ca_file(certificate.string());
}
ScopedCaFile::~ScopedCaFile() {
  test_hooks::set_ca_file("");
}

// Caps timeouts for the object's lifetime; the destructor resets the cap.
ScopedTimeoutCap::ScopedTimeoutCap(int seconds) {
  test_hooks::set_timeout_cap(seconds);
}
ScopedTimeoutCap::~ScopedTimeoutCap() {
  test_hooks::set_timeout_cap(0);
}

}  // namespace talvex::test
