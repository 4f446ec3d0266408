// The real program without a display: command line, the one-shot commands and the windowless
// service, against the local test server. No DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM
// reach the program, so any path that wanted a display would fail here.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/record.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace talvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDeadlineMs = 30000;

using Env = std::map<QString, QString>;

class Program {
 public:
  // `shell`: a /bin/sh command line that runs the program as "$0" with `args` after it.
  Program(const QStringList& args, const fs::path& home, const Env& extra = {},
          const QString& shell = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR",
                             "NOTIFY_SOCKET", "JOURNAL_STREAM", "DBUS_SESSION_BUS_ADDRESS"})
      env.remove(QString::fromLatin1(name));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    for (const auto& [name, value] : extra) env.insert(name, value);
    _process.setProcessEnvironment(env);
    if (shell.isEmpty())
      _process.start(QStringLiteral(TALVEX_BINARY), args);
    else
      _process.start(QStringLiteral("/bin/sh"),
                     QStringList{"-c", shell, QStringLiteral(TALVEX_BINARY)} + args);
    _started = _process.waitForStarted(kDeadlineMs);
  }
  ~Program() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(kDeadlineMs);
    }
  }

  // Whether standard output shows `needle` before the deadline.
  bool wait_for_output(const QString& needle, int ms = kDeadlineMs) {
    QDeadlineTimer deadline(ms);
    for (;;) {
      _out += _process.readAllStandardOutput();
      if (QString::fromUtf8(_out).contains(needle)) return true;
      if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return false;
      _process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
  }
  // Whether standard error shows `needle` before the deadline.
  bool wait_for_error(const QString& needle, int ms = kDeadlineMs) {
    QDeadlineTimer deadline(ms);
    for (;;) {
      _err += _process.readAllStandardError();
      if (QString::fromUtf8(_err).contains(needle)) return true;
      if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return false;
      _process.waitForReadyRead(
          static_cast<int>(std::max<qint64>(1, std::min<qint64>(100, deadline.remainingTime()))));
    }
  }
  void signal(int number) { ::kill(static_cast<pid_t>(_process.processId()), number); }
  // The exit code, or -1 when the program did not end normally before the deadline.
  int finish(int ms = kDeadlineMs) {
    if (!_started || !_process.waitForFinished(ms)) return -1;
    _out += _process.readAllStandardOutput();
    _err += _process.readAllStandardError();
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }
  QString out() const { return QString::fromUtf8(_out); }
  QString err() const { return QString::fromUtf8(_err); }

 private:
  QProcess _process;
  QByteArray _out, _err;
  bool _started = false;
};

struct Scene {
  TempDir home;
  TempDir work;
  HttpServer server;

  fs::path folder() const { return work.path() / "renders"; }
  Record target(const std::string& name, const std::string& path) const {
    return {{"name", name}, {"type", "discord"}, {"webhook_url", server.url(path)}};
  }
  // Folder mode on folder() with one target answering under /hook.
  Record settings() const {
    return {{"watch_folder", folder().string()},
            {"watch_mode", "folder"},
            {"targets", Record::array({target("Studio", "/hook")})},
            {"file_extensions", {".png"}},
            {"recursive", true},
            {"render_wait_time", 1}};
  }
  fs::path store(const Record& settings) const {
    fs::create_directories(home.path() / ".morvane");
    fs::create_directories(folder());
    const fs::path file = home.path() / ".morvane" / "config.json";
    write_file(file, settings.dump(2));
    return file;
  }
};

struct UsageCase {
  const char* name;
  QStringList args;
  int code;
  const char* needle;  // in standard output for 0, in standard error otherwise
};

TEST(CommandLine, ExitCodesAndTexts) {
  const UsageCase cases[] = {
      {"help", {"--help"}, 0, "--headless"},
      {"help with the toolkit's options", {"--help-all"}, 0, "-platform"},
      {"version", {"--version"}, 0, "Talvex 0.1.0"},
      {"the toolkit's options are its own",
       {"-style", "Fusion", "-reverse", "--version"},
       0,
       "Talvex 0.1.0"},
      {"unknown option", {"--frobnicate"}, 2, "frobnicate"},
      {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {"notify without file", {"notify"}, 2, "exactly one FILE"},
      {"notify with two files", {"notify", "a", "b"}, 2, "exactly one FILE"},
      {"target without value", {"test", "--target"}, 2, "--target"},
      {"target with an empty name", {"test", "--target", ""}, 2, "--target needs a name"},
      {"target without test", {"--target", "x"}, 2, "--target needs test"},
      {"background with headless", {"--headless", "--background"}, 2, "exclude each other"},
      {"config for the window", {"--config", "x.json"}, 2, "windowless"},
      {"the window without a display", {}, 69, "talvex --headless"},
      {"the tray without a display", {"--background"}, 69, "talvex --headless"},
  };
  TempDir home;
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, home.path());
    ASSERT_EQ(program.finish(), c.code) << program.err().toStdString();
    const QString text = c.code == 0 ? program.out() : program.err();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.needle))) << text.toStdString();
    if (c.code == 2) {
      // The mistake and where to read more, not the whole help.
      const QStringList lines = program.err().split('\n', Qt::SkipEmptyParts);
      ASSERT_EQ(lines.size(), 2) << program.err().toStdString();
      EXPECT_TRUE(lines[0].startsWith("talvex: ")) << lines[0].toStdString();
      EXPECT_EQ(lines[1], "Try 'talvex --help'.");
    }
  }
}

// Every command with a settings file of its own, as a render node is set up.
TEST(ConfigOption, AValidFileWorksInEveryMode) {
  Scene s;
  s.server.respond("/hook", 204);
  const fs::path good = s.work.path() / "good.json";
  write_file(good, s.settings().dump(2));
  const fs::path empty = s.work.path() / "empty.json";
  write_file(empty, "{}");
  fs::create_directories(s.folder());
  const fs::path file = s.folder() / "shot.png";
  fs::copy_file(media::png(), file);
  const QString g = QString::fromStdString(good.string());
  const QString e = QString::fromStdString(empty.string());

  struct Case {
    const char* name;
    QStringList args;
    int code;
    const char* needle;  // in standard output for 0, in standard error otherwise
  } cases[] = {
      {"test", {"test", "--config", g}, 0, "Studio: sent"},
      {"notify",
       {"notify", "--config", g, QString::fromStdString(file.string())},
       0,
       "Studio: sent"},
      {"test, no targets", {"test", "--config", e}, 78, "talvex: The settings have no"},
      {"notify, no targets",
       {"notify", "--config", e, QString::fromStdString(file.string())},
       78,
       "no notification targets"},
      {"headless, no targets", {"--headless", "--config", e}, 78, "no notification targets"},
      {"a directory",
       {"test", "--config", QString::fromStdString(s.work.path().string())},
       78,
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, s.home.path());
    ASSERT_EQ(program.finish(), c.code) << program.err().toStdString();
    const QString text = c.code == 0 ? program.out() : program.err();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.needle))) << text.toStdString();
  }

  Program service({"--headless", "--config", g}, s.home.path());
  ASSERT_TRUE(service.wait_for_output(QStringLiteral("Started watching folder: ") +
                                      QString::fromStdString(s.folder().string())))
      << service.err().toStdString();
  service.signal(SIGTERM);
  EXPECT_EQ(service.finish(), 0) << service.err().toStdString();
}

TEST(TestCommand, OneLinePerTargetAndTheStatus) {
  Scene s;
  s.server.respond("/good", 204);
  s.server.respond("/bad", 500);
  Record settings = s.settings();
  settings["targets"] = Record::array({s.target("Good", "/good"), s.target("Bad", "/bad")});
  s.store(settings);

  struct Case {
    const char* name;
    QStringList args;
    int code;
    std::vector<const char*> lines;
  } cases[] = {
      {"every target", {"test"}, 1, {"Good: sent", "Bad: failed"}},
      {"the good one", {"test", "--target", "Good"}, 0, {"Good: sent"}},
      {"the bad one", {"test", "--target", "Bad"}, 1, {"Bad: failed"}},
      {"no such target", {"test", "--target", "Nobody"}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, s.home.path());
    ASSERT_EQ(program.finish(), c.code) << program.err().toStdString();
    QStringList lines = program.out().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), qsizetype(c.lines.size())) << program.out().toStdString();
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(lines[qsizetype(i)].startsWith(QString::fromUtf8(c.lines[i])))
          << lines[qsizetype(i)].toStdString();
  }
  // A name that is not there lists those that are.
  Program program({"test", "--target", "Nobody"}, s.home.path());
  program.finish();
  EXPECT_TRUE(program.err().contains("Good, Bad")) << program.err().toStdString();
}

// A Desktop target from a terminal or a render manager's job, on a session bus with a
// notification service.
TEST(TestCommand, ADesktopTargetReachesTheSessionsNotificationService) {
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  NotificationServer popups(bus.address());
  ASSERT_TRUE(popups.registered());
  Scene s;
  Record settings = s.settings();
  settings["targets"] = Record::array({Record{{"name", "Desk"}, {"type", "desktop"}}});
  s.store(settings);
  const fs::path file = s.folder() / "shot.png";
  fs::copy_file(media::png(), file);
  const Env env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};

  {
    Program program({"test"}, s.home.path(), env);
    ASSERT_EQ(program.finish(), 0) << program.out().toStdString();
    EXPECT_TRUE(program.out().startsWith("Desk: sent")) << program.out().toStdString();
  }
  {
    Program program({"notify", QString::fromStdString(file.string())}, s.home.path(), env);
    ASSERT_EQ(program.finish(), 0) << program.out().toStdString();
    EXPECT_TRUE(program.out().startsWith("Desk: sent")) << program.out().toStdString();
  }
  const auto calls = popups.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].summary, QString::fromUtf8("🎬 New render: shot.png"));
}

TEST(NotifyCommand, SendsTheReadyNotificationAndExitsWithItsStatus) {
  Scene s;
  s.store(s.settings());
  const fs::path file = s.folder() / "shot_final.png";
  fs::copy_file(media::png(), file);

  {
    Program program({"notify", QString::fromStdString(file.string())}, s.home.path());
    ASSERT_EQ(program.finish(), 0) << program.err().toStdString();
    EXPECT_TRUE(program.out().startsWith("Studio: sent"));
    ASSERT_EQ(s.server.request_count(), 1u);
    const std::string content = s.server.requests()[0].json()["content"];
    EXPECT_NE(content.find("shot_final.png"), std::string::npos) << content;
    EXPECT_NE(content.find(s.folder().string()), std::string::npos) << content;
  }
  s.server.clear();
  s.server.respond("/hook", 400);
  {
    Program program({"notify", QString::fromStdString(file.string())}, s.home.path());
    EXPECT_EQ(program.finish(), 1);
    EXPECT_EQ(program.out(), QStringLiteral("Studio: failed (HTTP 400)\n"));
    EXPECT_TRUE(program.err().contains("Delivery to Studio refused (shot_final.png): HTTP 400"))
        << program.err().toStdString();
  }
  // A service down for longer than the wait: retried, then left in the outbox for the next start.
  s.server.clear();
  s.server.respond("/hook", 500);
  {
    Program program({"notify", "--wait", "1", QString::fromStdString(file.string())},
                    s.home.path());
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(program.out().contains(
        "Studio: not sent yet, left in the outbox for the next start (HTTP 500)"))
        << program.out().toStdString();
    // Told once on standard error, however often it was tried.
    EXPECT_EQ(program.err().count("Delivery to Studio (shot_final.png) failed, trying again: "
                                  "HTTP 500"),
              1)
        << program.err().toStdString();
    EXPECT_GE(s.server.request_count(), 1u);
  }
  auto outbox_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(s.home.path() / ".morvane" / "outbox"))
      n += e.path().extension() == ".json";
    return n;
  };
  EXPECT_EQ(outbox_files(), 1u);
  // Another run sends its own notification and leaves that one to the service.
  s.server.clear();
  s.server.respond("/hook", 204);
  {
    Program program({"notify", "--wait", "30", QString::fromStdString(file.string())},
                    s.home.path());
    ASSERT_EQ(program.finish(), 0) << program.out().toStdString();
    EXPECT_TRUE(program.out().startsWith("Studio: sent"));
    EXPECT_EQ(s.server.request_count(), 1u);
  }
  EXPECT_EQ(outbox_files(), 1u);
  // What is not a file says what it is.
  const fs::path fifo = s.work.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* cause;
  } cases[] = {
      {s.folder() / "none.png", "No such file"},
      {s.folder(), "is a directory"},
      {fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    Program program({"notify", QString::fromStdString(c.path.string())}, s.home.path());
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(program.err().startsWith("talvex: ")) << program.err().toStdString();
    EXPECT_TRUE(program.err().contains(c.cause)) << program.err().toStdString();
  }
}

TEST(Headless, BadSettingsSayWhyAndFail) {
  Scene s;
  Record no_targets = s.settings();
  no_targets["targets"] = Record::array();
  Record no_folder = s.settings();
  no_folder["watch_folder"] = "";
  Record empty_tabs = s.settings();
  empty_tabs["watch_mode"] = "multi_folder";
  empty_tabs["watch_folders"] = Record::array({Record{{"path", ""}}});

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no settings file at all
    QStringList extra;
    const char* needle;
  } cases[] = {
      {"no settings file", std::nullopt, {}, "No settings file"},
      {"not JSON", std::string("{oops"), {}, "not a settings file"},
      {"no targets", no_targets.dump(), {}, "no notification targets"},
      {"no folder", no_folder.dump(), {}, "no folder to watch"},
      {"multiple folders, none named", empty_tabs.dump(), {}, "no folder to watch"},
      {"--config names no file",
       s.settings().dump(),
       {"--config", "/nonexistent/t.json"},
       "No settings file at /nonexistent/t.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(s.home.path() / ".morvane", ec);
    if (c.file) {
      s.store(s.settings());
      write_file(s.home.path() / ".morvane" / "config.json", *c.file);
    }
    Program program(QStringList{"--headless"} + c.extra, s.home.path());
    // A supervisor does not restart for settings that will not mend themselves.
    EXPECT_EQ(program.finish(), 78);
    EXPECT_TRUE(program.err().contains(QString::fromUtf8(c.needle))) << program.err().toStdString();
  }
}

TEST(Headless, WatchesNotifiesReloadsAndStopsOnSignal) {
  Scene s;
  const fs::path settings_file = s.store(s.settings());
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("▶  Started watching folder: ") +
                                      QString::fromStdString(s.folder().string())))
      << program.out().toStdString();
  EXPECT_FALSE(program.out().contains('<')) << "log lines are plain text";

  fs::copy_file(media::png(), s.folder() / "beauty.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s));
  EXPECT_NE(s.server.requests()[0].json()["content"].get<std::string>().find("beauty.png"),
            std::string::npos);
  EXPECT_TRUE(program.wait_for_output(QStringLiteral("●  beauty.png")));

  // Another instance is refused and says which one runs.
  {
    Program second({"--headless"}, s.home.path());
    EXPECT_EQ(second.finish(), 75);
    EXPECT_TRUE(second.err().contains("already running without a window"))
        << second.err().toStdString();
  }

  // SIGHUP: the settings are read again and the watch follows them.
  const fs::path other = s.work.path() / "other";
  fs::create_directories(other);
  Record moved = s.settings();
  moved["watch_folder"] = other.string();
  write_file(settings_file, moved.dump(2));
  program.signal(SIGHUP);
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("▶  Started watching folder: ") +
                                      QString::fromStdString(other.string())));

  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
  EXPECT_TRUE(program.out().contains(QStringLiteral("■  Stopped")));
}

TEST(Headless, StopWaitsForADeliveryOnItsWay) {
  Scene s;
  // The file goes first and is refused slowly; only then does the text follow, so a second request
  // proves that the delivery ran to its end after the signal.
  s.server.respond("/hook", Reply{400, "{}", {}, 2s});
  Record settings = s.settings();
  settings["send_file"] = true;
  s.store(settings);
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));

  fs::copy_file(media::png(), s.folder() / "slow.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
  ASSERT_EQ(s.server.request_count(), 2u);
  EXPECT_NE(s.server.requests()[0].part("file"), nullptr);
  EXPECT_NE(s.server.requests()[1].json()["content"].get<std::string>().find("slow.png"),
            std::string::npos);
}

TEST(Headless, AReloadThatCannotStartKeepsTheRunningWatches) {
  Scene s;
  const fs::path settings_file = s.store(s.settings());
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));

  struct Case {
    const char* name;
    Record settings;
  } cases[] = {
      {"a folder that is not there", s.settings()},
      {"no target that can deliver", s.settings()},
  };
  cases[0].settings["watch_folder"] = (s.work.path() / "typo").string();
  cases[1].settings["targets"] = Record::array({Record{{"name", "Hook"}, {"type", "discord"}}});
  std::size_t delivered = 0;
  const char* names[] = {"kept_one.png", "kept_two.png"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_file, c.settings.dump(2));
    program.signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_error(QStringLiteral("Settings not reloaded, the watches go on")))
        << program.err().toStdString();
    // The old watch still reports.
    const std::string name = names[delivered];
    fs::copy_file(media::png(), s.folder() / name);
    ASSERT_TRUE(s.server.wait_for_requests(++delivered, 30s)) << program.err().toStdString();
    std::string bodies;
    for (const auto& request : s.server.requests()) bodies += request.body + "\n";
    EXPECT_NE(bodies.find(name), std::string::npos) << bodies;
  }
  EXPECT_FALSE(program.err().contains("No watch runs now"));
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
}

// A render share mounted late at boot.
TEST(Headless, AFolderThatIsNotThereYetIsWatchedOnceItIs) {
  Scene s;
  Record settings = s.settings();
  const fs::path late = s.work.path() / "late";
  settings["watch_mode"] = "multi_folder";
  settings["watch_folders"] =
      Record::array({Record{{"path", s.folder().string()}}, Record{{"path", late.string()}}});
  s.store(settings);
  Program program({"--headless"}, s.home.path(), {{"TALVEX_WATCH_RETRY_SECONDS", "1"}});
  ASSERT_TRUE(program.wait_for_error(QString::fromStdString(late.string()) + " is not there yet"))
      << program.err().toStdString();
  // The folder that is there runs meanwhile.
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching multiple folders: ") +
                                      QString::fromStdString(s.folder().string())))
      << program.out().toStdString() << program.err().toStdString();
  fs::create_directories(late);
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching multiple folders: ") +
                                      QString::fromStdString(late.string())))
      << program.err().toStdString();
  fs::copy_file(media::png(), late / "late.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
}

TEST(Headless, ATargetThatCanNeverDeliverIsNamedAtStart) {
  Scene s;
  Record settings = s.settings();
  settings["targets"].push_back(Record{{"name", "Empty hook"}, {"type", "discord"}});
  settings["targets"].push_back(Record{{"name", "Pager"}, {"type", "pager"}});
  s.store(settings);
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));
  ASSERT_TRUE(program.wait_for_error(QStringLiteral("'Pager' can never deliver: unknown type")));
  EXPECT_TRUE(program.err().contains("'Empty hook' can never deliver: a required field is empty"))
      << program.err().toStdString();
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0);
}

// `talvex --headless | tee log`, and tee ends: the service goes on delivering.
TEST(Headless, AReaderThatGoesAwayDoesNotEndTheService) {
  Scene s;
  s.store(s.settings());
  const fs::path pipe = s.work.path() / "log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Program program({"--headless"}, s.home.path(), {},
                  QStringLiteral("exec \"$0\" \"$@\" >'%1'").arg(QString::fromStdString(pipe)));
  // The first log line says the watch runs; then the reader goes.
  QDeadlineTimer deadline(kDeadlineMs);
  char buffer[256];
  ssize_t got = 0;
  while (got <= 0 && !deadline.hasExpired()) {
    pollfd p{reader, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<qint64>(100, deadline.remainingTime())));
    got = ::read(reader, buffer, sizeof buffer);
  }
  ::close(reader);
  ASSERT_GT(got, 0) << program.err().toStdString();
  fs::copy_file(media::png(), s.folder() / "beauty.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s)) << program.err().toStdString();
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
}

// Started with standard output closed (`>&-`): the log goes nowhere, not into a file the
// program opened, and the instance lock holds.
TEST(Headless, AClosedOutputTakesNoFileOfTheProgram) {
  Scene s;
  s.store(s.settings());
  TempDir runtime;
  const Env env{{"XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string())}};
  Program program({"--headless"}, s.home.path(), env, QStringLiteral("exec \"$0\" \"$@\" >&-"));
  // Nothing tells when the watch runs, so renders come until one is reported.
  QDeadlineTimer deadline(kDeadlineMs);
  bool delivered = false;
  for (std::string name = "shot"; !delivered && !deadline.hasExpired(); name += 'x') {
    fs::copy_file(media::png(), s.folder() / (name + ".png"));
    delivered = s.server.wait_for_requests(1, 1s);
  }
  ASSERT_TRUE(delivered) << program.err().toStdString();

  // The lock is this machine's: in the runtime folder, not in the (perhaps shared) home.
  const fs::path lock = runtime.path() / "TalvexAppInstance.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(s.home.path() / ".morvane" / "TalvexAppInstance.lock"));
  EXPECT_EQ(read_file(lock).rfind("headless ", 0), 0u) << read_file(lock);
  {
    Program second({"--headless"}, s.home.path(), env);
    EXPECT_EQ(second.finish(), 75) << second.err().toStdString();
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
}

// Standard error is the journal's stream when JOURNAL_STREAM names it; only then do its lines
// carry the priority the journal filters on.
TEST(Headless, JournalLinesCarryTheirPriority) {
  Scene s;
  Record settings = s.settings();
  settings["watch_mode"] = "multi_folder";
  settings["watch_folders"] = Record::array(
      {Record{{"path", s.folder().string()}}, Record{{"path", (s.work.path() / "x").string()}}});
  s.store(settings);
  const QString journal =
      QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"");
  struct Case {
    const char* name;
    QString shell;
    const char* warning;
  } cases[] = {
      {"the journal", journal, "<4>"},
      {"a terminal", QStringLiteral("exec \"$0\" \"$@\""), ""},
      {"another stream's variable", QStringLiteral("JOURNAL_STREAM=1:1 exec \"$0\" \"$@\""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program({"--headless"}, s.home.path(), {}, c.shell);
    const QString line = QString::fromUtf8(c.warning) +
                         QString::fromStdString((s.work.path() / "x").string()) +
                         " is not there yet";
    ASSERT_TRUE(program.wait_for_error(line)) << program.err().toStdString();
    if (!*c.warning) {
      EXPECT_FALSE(program.err().startsWith('<') || program.err().contains("\n<"))
          << program.err().toStdString();
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.finish(), 0);
  }
  fs::remove(s.home.path() / ".morvane" / "config.json");
  Program failing({"--headless"}, s.home.path(), {}, journal);
  EXPECT_EQ(failing.finish(), 78);
  EXPECT_TRUE(failing.err().startsWith("<3>talvex: No settings file"))
      << failing.err().toStdString();
}

#ifdef TALVEX_HAVE_SYSTEMD
// The notify protocol, read as the user manager reads it.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : _path(path) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (_fd >= 0) ::close(_fd);
  }
  bool bound() const { return _bound; }
  // Every message up to and including the first that holds `needle`.
  bool wait_for(const std::string& needle) {
    QDeadlineTimer deadline(kDeadlineMs);
    while (!deadline.hasExpired()) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
      if (messages.back().find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> messages;

 private:
  fs::path _path;
  int _fd = -1;
  bool _bound = false;
};

TEST(Headless, TellsTheServiceManagerWhenItIsReadyAndWhatItWatches) {
  Scene s;
  const fs::path settings_file = s.store(s.settings());
  TempDir dir;
  NotifySocket manager(dir.path() / "notify");
  ASSERT_TRUE(manager.bound());
  Program program({"--headless"}, s.home.path(),
                  {{"NOTIFY_SOCKET", QString::fromStdString((dir.path() / "notify").string())}});
  ASSERT_TRUE(manager.wait_for("READY=1"));
  ASSERT_TRUE(manager.wait_for("STATUS=Watching " + s.folder().string()));

  const fs::path other = s.work.path() / "other";
  fs::create_directories(other);
  Record moved = s.settings();
  moved["watch_folder"] = other.string();
  write_file(settings_file, moved.dump(2));
  manager.messages.clear();
  program.signal(SIGHUP);
  ASSERT_TRUE(manager.wait_for("STATUS=Watching " + other.string()));
  ASSERT_GE(manager.messages.size(), 3u);
  EXPECT_EQ(manager.messages[0].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(manager.messages[1], "READY=1");

  program.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1"));
  EXPECT_EQ(program.finish(), 0);
}
#endif

}  // namespace
}  // namespace talvex::test
