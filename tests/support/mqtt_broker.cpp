/*
 * Runs a private mosquitto broker and the mosquitto_sub and mosquitto_pub command-line clients as
 * child processes for tests. MqttBroker writes a config into its own directory, picks a free
 * loopback port, and start() waits until that port accepts connections. MqttWatcher runs
 * mosquitto_sub with its output appended to a file, confirms the subscription by round-tripping a
 * private probe topic, and then parses that file on each query. Every child is stopped by reap(),
 * which polls until kBrokerWait runs out and then kills. schema_errors() and
 * is_iso8601_with_offset() are separate JSON-checking helpers, the first running python3 through
 * media::run.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvex::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the kernel choose an unused port, which is then read back. The result is
// 0 if binding or lookup fails.
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(a);
  std::uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

std::string user_name() {
  const passwd* entry = ::getpwuid(::getuid());
  // Falls back to "root" when the uid has no passwd entry.
  return entry && entry->pw_name ? entry->pw_name : "root";
}

// A single connect attempt, used as the readiness probe for the broker.
bool accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output is appended rather than truncated, so restarting with stop() and start() keeps the
  // earlier output in the same files.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Any spawn error is normalised to -1, so callers only need to test pid > 0.
  if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Its exit status once it ended, by the deadline; ended by force (and nothing) when it did not.
std::optional<int> reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kBrokerWait;
  int status = 0;
  // Polls every 5 ms without blocking.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// SIGTERM, then SIGKILL if it has not ended by the deadline.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid);
  // The reference is cleared, so a second end() (for example stop() and then the destructor) does
  // nothing.
  pid = -1;
}

// Whether it ended with status 0 by the deadline.
bool exited_well(pid_t pid) {
  const std::optional<int> status = reap(pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

MqttBroker::MqttBroker() : MqttBroker(Options{}) {}

MqttBroker::MqttBroker(Options options) : _options(std::move(options)) {
  _port = free_port();
  // Persistence is pointed at the private directory, so a broker stopped and started again can
  // reload what it saved there.
  std::ofstream conf(_dir.path() / "mosquitto.conf");
  conf << "listener " << _port << " 127.0.0.1\n"
       << "persistence true\n"
       << "persistence_location " << _dir.path().string() << "/\n"
       << "log_dest file " << (_dir.path() / "broker.log").string() << "\n"
       << "log_type all\n"
       // Started as root it would drop to its own user, who cannot read this folder.
       << "user " << user_name() << "\n";
  if (_options.user) {
    const fs::path passwords = _dir.path() / "passwords";
    write_file(passwords, _options.user->first + ":" + _options.user->second + "\n");
    ::chmod(passwords.c_str(), 0600);
    // The tool hashes the plain line in place.
    const pid_t pid = spawn({"mosquitto_passwd", "-U", passwords.string()}, "/dev/null",
                            _dir.path() / "passwd.err");
    // The result is ignored. If hashing fails, the broker later rejects the login or fails to
    // start, and start() reports that.
    if (pid > 0) exited_well(pid);
    conf << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  // The certificate lines follow the only listener line, so TLS applies to that listener.
  if (_options.tls)
    conf << "certfile " << _options.tls->first.string() << "\nkeyfile "
         << _options.tls->second.string() << "\n";
  conf.close();
  // The config file must be closed first, or mosquitto could read it incomplete.
  start();
}

MqttBroker::~MqttBroker() {
  stop();
}

std::string MqttBroker::url() const {
  return std::string(_options.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(_port);
}

void MqttBroker::start() {
  // Calling it again while running does nothing.
  if (_pid > 0) return;
  _pid = spawn({"mosquitto", "-c", (_dir.path() / "mosquitto.conf").string()},
               _dir.path() / "broker.out", _dir.path() / "broker.err");
  // ASSERT and FAIL return from this void function only, so the caller continues and must check
  // the test state.
  ASSERT_GT(_pid, 0) << "mosquitto could not be started";
  const auto deadline = std::chrono::steady_clock::now() + kBrokerWait;
  while (!accepts(_port)) {
    int status = 0;
    // If the broker has already exited, its stderr and log explain why, and waiting any longer
    // would be pointless.
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      FAIL() << "mosquitto ended: " << slurp(_dir.path() / "broker.err")
             << slurp(_dir.path() / "broker.log");
    }
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "mosquitto takes no connections";
    std::this_thread::sleep_for(10ms);
  }
}

void MqttBroker::stop() {
  end(_pid);
}

MqttWatcher::MqttWatcher(const MqttBroker& broker, const std::string& filter, const MqttUser& user)
    : _probe("talvex-test/probe/" + std::to_string(::getpid()) + "/" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
  const fs::path out = _dir.path() / "messages";
  write_file(out, "");
  std::vector<std::string> argv = {"mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-q",
                                   "1",
                                   "-v",
                                   "-t",
                                   filter,
                                   "-t",
                                   _probe};
  // Credentials are appended only when a user is given, matching an anonymous broker otherwise.
  if (user) argv.insert(argv.end(), {"-u", user->first, "-P", user->second});
  _pid = spawn(argv, out, _dir.path() / "err");
  EXPECT_GT(_pid, 0) << "mosquitto_sub could not be started";
  // Subscribed once a probe on its own topic comes back.
  const auto deadline = std::chrono::steady_clock::now() + kBrokerWait;
  // The probe is not retained, so it arrives only after the subscription is live. It is
  // republished on every pass until one copy shows up.
  while (slurp(out).find(_probe) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "mosquitto_sub did not subscribe: " << slurp(_dir.path() / "err");
      return;
    }
    mqtt_publish(broker, _probe, "probe", false, user);
    std::this_thread::sleep_for(20ms);
  }
}

MqttWatcher::~MqttWatcher() {
  end(_pid);
}

std::vector<MqttWatcher::Message> MqttWatcher::messages() const {
  std::vector<Message> out;
  std::istringstream lines(slurp(_dir.path() / "messages"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    // -v writes "topic payload" lines. Probe lines are dropped, so callers count only real
    // messages.
    if (line.substr(0, space) == _probe) continue;
    // A line with no space is kept as a topic with an empty payload.
    if (space == std::string::npos)
      out.push_back({line, ""});
    else
      out.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return out;
}

bool MqttWatcher::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Re-reads and re-parses the whole file every 10 ms until the count is reached or time runs out.
  while (messages().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool mqtt_publish(const MqttBroker& broker, const std::string& topic, const std::string& payload,
                  bool retain, const MqttUser& user) {
  // Holds the client's output and errors only for the duration of this call.
  TempDir dir;
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t",
      topic,           "-m", payload};
  if (retain) argv.push_back("-r");
  if (user) argv.insert(argv.end(), {"-u", user->first, "-P", user->second});
  const pid_t pid = spawn(argv, dir.path() / "out", dir.path() / "err");
  if (pid <= 0) return false;
  // True only when mosquitto_pub exits 0 before kBrokerWait, which with -q 1 means the broker
  // acknowledged the message.
  return exited_well(pid);
}

}  // namespace talvex::test

#include <regex>

#include "support/media_maker.h"

namespace talvex::test {

std::string schema_errors(const std::string& document, const std::filesystem::path& schema) {
  TempDir dir;
  const fs::path file = dir.path() / "document.json";
  write_file(file, document);
  std::string error;
  const int valid = media::run({"python3", "-c",
                                "import json, sys, jsonschema\n"
                                "schema = json.load(open(sys.argv[1]))\n"
                                "jsonschema.validate(json.load(open(sys.argv[2])), schema)\n",
                                schema.string(), file.string()},
                               {}, &error);
  // Empty means valid. A missing python3 or jsonschema also yields a nonzero status, reported as
  // its stderr or "not valid".
  return valid == 0 ? std::string() : error.empty() ? "not valid" : error;
}

bool is_iso8601_with_offset(const std::string& text) {
  // regex_match must cover the whole text. Fractional seconds are optional, the offset must be Z
  // or ±hh:mm, and digit ranges are not checked.
  static const std::regex pattern(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, pattern);
}

}  // namespace talvex::test
