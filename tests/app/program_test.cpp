// The real program without a display: command line, the one-shot commands and the windowless
// service, against the local test server. No DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM
// reach the program, so any path that wanted a display would fail here.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/record.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/mqtt_broker.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/render_files.h"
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
  // The libraries and modules the program has mapped now.
  std::string maps() const {
    return read_file("/proc/" + std::to_string(_process.processId()) + "/maps");
  }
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

// A display named but not there (a forwarded session that ended, a service started with a stale
// environment): the window modes say what to do instead of aborting in the toolkit.
TEST(CommandLine, TheWindowWithADisplayThatDoesNotAnswer) {
  TempDir home;
  TempDir runtime;
  // A display number no server here uses: neither its socket file nor its port answers.
  int number = 4711;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const QString x = QString::number(number);
  const struct {
    const char* name;
    QStringList args;
    Env env;
    const char* named;
  } cases[] = {
      {"X on this machine", {}, {{"DISPLAY", ":" + x}}, "DISPLAY=:"},
      {"X on this machine, tray start",
       {"--background"},
       {{"DISPLAY", ":" + x + ".0"}},
       "DISPLAY=:"},
      {"X over the network", {}, {{"DISPLAY", "127.0.0.1:" + x}}, "DISPLAY=127.0.0.1:"},
      {"X over the network, past the port range",
       {},
       {{"DISPLAY", "127.0.0.1:99999999999"}},
       "DISPLAY=127.0.0.1:"},
      {"Wayland",
       {},
       {{"WAYLAND_DISPLAY", "wayland-9"},
        {"XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string())}},
       "WAYLAND_DISPLAY=wayland-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, home.path(), c.env);
    ASSERT_EQ(program.finish(), 69) << program.err().toStdString();
    EXPECT_TRUE(program.err().startsWith("talvex: no display answers on "))
        << program.err().toStdString();
    EXPECT_TRUE(program.err().contains(QString::fromLatin1(c.named)))
        << program.err().toStdString();
    EXPECT_TRUE(program.err().contains("talvex --headless")) << program.err().toStdString();
  }
}

// A desktop log-out ends the window with SIGTERM: it leaves through its close path (the settings
// saved) with exit code 0, also while the start-up check still waits for the user's answer.
TEST(Window, SigtermQuitsThroughTheClosePath) {
  const struct {
    const char* name;
    bool target_answers;
  } cases[] = {{"a target that answers", true}, {"the start-up check waiting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.server.respond("/hook", 204);
    Record settings = s.settings();
    if (!c.target_answers)
      settings["targets"] = Record::array({Record{
          {"name", "Gone"}, {"type", "discord"}, {"webhook_url", "http://127.0.0.1:9/hook"}}});
    const fs::path file = s.store(settings);
    const auto inode = [&file] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t written_by_the_test = inode();
    Program window({}, s.home.path(), {{"QT_QPA_PLATFORM", "offscreen"}});
    // The window's first save replaces the file: from then on it is up.
    QDeadlineTimer deadline(kDeadlineMs);
    while (inode() == written_by_the_test && !deadline.hasExpired()) QThread::msleep(20);
    ASSERT_NE(inode(), written_by_the_test) << window.err().toStdString();
    fs::remove(file);
    window.signal(SIGTERM);
    ASSERT_EQ(window.finish(), 0) << window.err().toStdString();
    ASSERT_TRUE(fs::exists(file)) << "the close path saved nothing";
    // The targets as they were, with the id each is given on its first load.
    Record saved = Record::parse(read_file(file))["targets"];
    ASSERT_EQ(saved.size(), settings["targets"].size());
    for (Record& target : saved) {
      EXPECT_EQ(get_string(target, "id").size(), 16u);
      target.erase("id");
    }
    EXPECT_EQ(saved, settings["targets"]);
  }
}

// A panel's tray host on the session bus, as the desktop's panel offers one: it records the
// tray icons that register with it.
class StandInTrayWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  QStringList items() const { return _items; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    _items << service;
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList _items;
};

// At login the panel may start after the program: a tray host that comes later is taken up.
TEST(Window, ATrayThatComesAfterTheStartIsTakenUp) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
      GTEST_SKIP() << "no " << tool;
  test::PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  QProcess x;
  x.start("/bin/sh", {"-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset"});
  QDeadlineTimer deadline(kDeadlineMs);
  QByteArray number;
  while (!number.endsWith('\n') && !deadline.hasExpired() && x.state() != QProcess::NotRunning) {
    x.waitForReadyRead(100);
    number += x.readAllStandardOutput();
  }
  ASSERT_TRUE(number.endsWith('\n')) << "Xvfb did not start";
  const QString display = ':' + QString::fromLatin1(number.trimmed());

  Scene s;
  s.store(s.settings());
  Program window({}, s.home.path(),
                 {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // Shown means the start has looked for a tray and found none.
  QProcess shown;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  shown.setProcessEnvironment(env);
  shown.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Talvex$"});
  ASSERT_TRUE(shown.waitForFinished(90000) && shown.exitCode() == 0)
      << "no window: " << window.err().toStdString();

  QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), "panel");
  ASSERT_TRUE(connection.isConnected());
  StandInTrayWatcher watcher;
  ASSERT_TRUE(connection.registerObject("/StatusNotifierWatcher", &watcher,
                                        QDBusConnection::ExportAllContents));
  ASSERT_TRUE(connection.registerService("org.kde.StatusNotifierWatcher"));
  QEventLoop wait;
  QObject::connect(&watcher, &StandInTrayWatcher::StatusNotifierItemRegistered, &wait,
                   &QEventLoop::quit);
  QTimer::singleShot(kDeadlineMs, &wait, &QEventLoop::quit);
  wait.exec();
  EXPECT_EQ(watcher.items().size(), 1) << window.err().toStdString();

  window.signal(SIGTERM);
  EXPECT_EQ(window.finish(), 0) << window.err().toStdString();
  connection.unregisterService("org.kde.StatusNotifierWatcher");
  QDBusConnection::disconnectFromBus("panel");
  x.terminate();
  x.waitForFinished(kDeadlineMs);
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

// A farm source answers for its manager and its broker, after the targets.
TEST(TestCommand, AFarmSourceChecksItsManagerAndItsBroker) {
  Scene s;
  MqttBroker broker;
  s.server.respond("/good", 204);
  s.server.respond("/api/v3/version", 200,
                   read_file(TALVEX_SOURCE_DIR "/tests/data/flamenco/version.json"));
  Record settings = s.settings();
  settings["targets"] = Record::array({s.target("Good", "/good")});
  const Record farm = {{"id", "f1"},
                       {"name", "Studio farm"},
                       {"type", "flamenco"},
                       {"manager_url", s.server.base_url()},
                       {"broker_url", broker.url()}};
  Record down = farm;
  down["name"] = "Down farm";
  down["manager_url"] = s.server.url("/missing");
  down["broker_url"] = "mqtt://127.0.0.1:1";
  settings["farm_sources"] = Record::array({farm, down});
  s.store(settings);
  {
    Program program({"test", "--target", "Studio farm"}, s.home.path());
    ASSERT_EQ(program.finish(), 0) << program.out().toStdString() << program.err().toStdString();
    EXPECT_EQ(program.out(),
              "Studio farm: ok\n  Manager answers: Studio Manager 3.5\n  Broker reachable: " +
                  QString::fromStdString(broker.url()) + "\n");
  }
  Program program({"test"}, s.home.path());
  EXPECT_EQ(program.finish(), 1);
  const QString out = program.out();
  EXPECT_TRUE(out.startsWith("Good: sent")) << out.toStdString();
  EXPECT_TRUE(out.contains("Down farm: failed\n  Manager does not answer: not a Flamenco manager"))
      << out.toStdString();
  EXPECT_TRUE(out.contains("  Broker not reachable")) << out.toStdString();
}

// libmosquitto is opened only for a farm source or an MQTT target: whether the service that
// delivered a render has it mapped.
bool maps_mqtt_after_a_delivery(bool mqtt_target) {
  MqttBroker broker;
  Scene s;
  Record settings = s.settings();
  if (mqtt_target)
    settings["targets"] =
        Record::array({Record{{"name", "Bus"}, {"type", "mqtt"}, {"broker_url", broker.url()}}});
  s.store(settings);
  std::optional<MqttWatcher> status;
  if (mqtt_target) status.emplace(broker, "talvex/+/status");
  Program program({"--headless"}, s.home.path());
  EXPECT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));
  fs::copy_file(media::png(), s.folder() / "beauty.png");
  EXPECT_TRUE(program.wait_for_output(QStringLiteral("●  beauty.png")))
      << program.out().toStdString() << program.err().toStdString();
  if (mqtt_target) {
    EXPECT_TRUE(status->wait_for(1));
  } else {
    EXPECT_TRUE(s.server.wait_for_requests(1, 30s));
  }
  const bool mapped = program.maps().find("libmosquitto") != std::string::npos;
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0) << program.err().toStdString();
  return mapped;
}

TEST(Headless, MapsNoMqttLibraryWithoutAFarmOrAnMqttTarget) {
  EXPECT_FALSE(maps_mqtt_after_a_delivery(false));
}

TEST(Headless, MapsTheMqttLibraryForAnMqttTarget) {
  EXPECT_TRUE(maps_mqtt_after_a_delivery(true));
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

// A post-job hook learns that its frame is broken: a file that is not whole goes as a failure to
// the targets that take failures, and the command ends with 65. Whole, or with the check off, it
// is the ready notification as ever.
TEST(NotifyCommand, AFileThatIsNotWholeIsSentAsAFailure) {
  Scene s;
  s.server.respond("/hook", 204);
  s.server.respond("/chat", 204);
  Record chat = s.target("Chat", "/chat");
  chat["events"] = {{"failed", false}};
  Record settings = s.settings();
  settings["targets"] = Record::array({s.target("Studio", "/hook"), chat});
  s.store(settings);
  const fs::path file = s.folder() / "shot_0045.png";
  test::renders::write_png(file, 64, 32, false, false);
  test::renders::cut(file, fs::file_size(file) / 2);
  const QString path = QString::fromStdString(file.string());
  {
    Program program({"notify", path}, s.home.path());
    ASSERT_EQ(program.finish(), 65) << program.err().toStdString();
    EXPECT_TRUE(program.err().startsWith("talvex: " + path + ": File incomplete: "))
        << program.err().toStdString();
    EXPECT_EQ(program.out().split('\n', Qt::SkipEmptyParts),
              (QStringList{"Chat: not sent (it takes no failures)", "Studio: sent"}))
        << program.out().toStdString();
    ASSERT_EQ(s.server.request_count(), 1u);
    EXPECT_EQ(s.server.requests()[0].path, "/hook");
    const std::string content = s.server.requests()[0].json()["content"];
    EXPECT_EQ(content.rfind("❌ Render Failed/Cancelled: shot_0045.png\n📁 " + s.folder().string() +
                                "\n⚠️ Reason: File incomplete: ",
                            0),
              0u)
        << content;
  }
  // With the check off it is announced as finished.
  settings["verify_renders"] = "off";
  s.store(settings);
  s.server.clear();
  {
    Program program({"notify", path}, s.home.path());
    ASSERT_EQ(program.finish(), 0) << program.err().toStdString();
    ASSERT_EQ(s.server.request_count(), 2u);
    for (const auto& r : s.server.requests())
      EXPECT_EQ(r.json()["content"].get<std::string>().rfind("🎬 New render: shot_0045.png\n", 0),
                0u);
  }
  // Whole, checked in full: as ever.
  settings["verify_renders"] = "full";
  s.store(settings);
  s.server.clear();
  fs::remove(file);
  test::renders::write_png(file, 64, 32, false, false);
  {
    Program program({"notify", path}, s.home.path());
    ASSERT_EQ(program.finish(), 0) << program.err().toStdString();
    ASSERT_EQ(s.server.request_count(), 2u);
    EXPECT_EQ(s.server.requests()[0].json()["content"].get<std::string>().find("⚠️"),
              std::string::npos);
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

// The service remembers what it reported; `talvex history` tells it to a terminal and, as one JSON
// object per line that its published schema accepts, to a script.
TEST(HistoryCommand, TellsWhatTheServiceReported) {
  Scene s;
  s.store(s.settings());
  {
    Program empty({"history"}, s.home.path());
    EXPECT_EQ(empty.finish(), 0);
    EXPECT_EQ(empty.out(), "No renders recorded yet.\n");
  }
  {
    Program service({"--headless"}, s.home.path());
    ASSERT_TRUE(service.wait_for_output(QStringLiteral("▶  Started watching folder: ")));
    fs::copy_file(media::png(), s.folder() / "beauty.png");
    ASSERT_TRUE(s.server.wait_for_requests(1, 30s));
    ASSERT_TRUE(service.wait_for_output(QStringLiteral("●  beauty.png")));
    for (const char* frame : {"shot_0001.png", "shot_0002.png", "shot_0003.png"})
      fs::copy_file(media::png(), s.folder() / frame);
    ASSERT_TRUE(service.wait_for_output(QStringLiteral("shot_[SEQ].png completed")));
    service.signal(SIGTERM);
    ASSERT_EQ(service.finish(), 0) << service.err().toStdString();
  }

  Program json({"history", "--json", "--since", "1d"}, s.home.path());
  ASSERT_EQ(json.finish(), 0) << json.err().toStdString();
  const QStringList lines = json.out().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << json.out().toStdString();
  const Record sequence = Record::parse(lines[0].toStdString());
  EXPECT_EQ(sequence["kind"], "sequence");
  EXPECT_EQ(sequence["frames"], 3);
  const Record render = Record::parse(lines[1].toStdString());
  EXPECT_EQ(render["name"], "beauty.png");
  EXPECT_EQ(render["kind"], "file");
  EXPECT_EQ(render["result"], "finished");
  EXPECT_EQ(render["folder"], s.folder().string());
  EXPECT_EQ(render["media"]["width"], 64);

  const fs::path output = s.work.path() / "history.jsonl";
  write_file(output, json.out().toStdString());
  const int valid = media::run({"python3", "-c",
                                "import json, sys, jsonschema\n"
                                "schema = json.load(open(sys.argv[1]))\n"
                                "for line in open(sys.argv[2]):\n"
                                "    jsonschema.validate(json.loads(line), schema)\n",
                                TALVEX_SOURCE_DIR "/docs/history.schema.json", output.string()});
  EXPECT_EQ(valid, 0) << "the output does not match docs/history.schema.json";

  struct Case {
    QStringList args;
    int code;
    const char* needle;  // in standard output for 0, in standard error otherwise
  } cases[] = {
      {{"history"}, 0, "beauty.png"},
      {{"history", "shot_"}, 0, "Frames:      3 (0 missing, 0 bad)"},
      {{"history", "shot_", "--json"}, 0, "\"per_frame\":[{\"frame\":"},
      {{"history", "--failed"}, 0, "No renders match."},
      {{"history", "--folder", "/elsewhere"}, 0, "No renders match."},
      {{"history", "--since", "soon"}, 2, "--since takes"},
      {{"history", "no_such_shot"}, 1, "no sequence matching 'no_such_shot'"},
      {{"history", "--json", "--target", "x"}, 2, "history reads the history"},
      {{"test", "--failed"}, 2, "--failed needs history"},
  };
  for (const Case& c : cases) {
    Program p(c.args, s.home.path());
    EXPECT_EQ(p.finish(), c.code) << c.args.join(' ').toStdString();
    EXPECT_TRUE((c.code == 0 ? p.out() : p.err()).contains(QString::fromUtf8(c.needle)))
        << c.args.join(' ').toStdString() << ": " << p.out().toStdString() << p.err().toStdString();
  }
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
      << program.out().toStdString() << program.err().toStdString() << s.server.request_count();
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

// A proxy address the file holds by hand is checked as the window checks it: one that cannot be
// used is said once, without its credentials, and requests go without it.
TEST(Headless, AnUnusableProxyAddressIsSaidWithoutItsPassword) {
  Scene s;
  Record settings = s.settings();
  settings["proxy_mode"] = "address";
  settings["proxy_address"] = "http://render:s3cret@proxy host:3128";
  s.store(settings);
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));
  fs::copy_file(media::png(), s.folder() / "beauty.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s)) << program.err().toStdString();
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0);
  const QString all = program.out() + program.err();
  EXPECT_TRUE(all.contains("Proxy address not used")) << all.toStdString();
  EXPECT_EQ(all.count("Proxy address not used"), 1) << all.toStdString();
  EXPECT_FALSE(all.contains("s3cret")) << all.toStdString();
}

// A delivery that must be tried again says so once, naming its target and file, and the render
// still arrives once the service answers.
TEST(Headless, ARetriedDeliveryIsSaidOnceWithItsTargetAndFile) {
  Scene s;
  s.store(s.settings());
  s.server.respond("/hook", test::Reply{503, "{}", {"Retry-After: 1"}, {}});
  Program program({"--headless"}, s.home.path());
  ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")));
  fs::copy_file(media::png(), s.folder() / "beauty.png");
  ASSERT_TRUE(s.server.wait_for_requests(1, 30s)) << program.err().toStdString();
  ASSERT_TRUE(program.wait_for_error(QStringLiteral("failed, trying again")))
      << program.err().toStdString();
  s.server.respond("/hook", 200, "{}");
  ASSERT_TRUE(s.server.wait_for_requests(2, 30s)) << program.err().toStdString();
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(), 0);
  const QString all = program.out() + program.err();
  EXPECT_EQ(all.count("Delivery to Studio (beauty.png) failed, trying again: HTTP 503"), 1)
      << all.toStdString();
}

// A server has no keyring: what the file keeps elsewhere comes from the unit's credentials, then
// from secrets.json beside the settings. Each target says where at start, one that resolves
// nowhere is named while the others deliver, and `talvex test` tells the same per target.
TEST(Headless, TokensComeFromCredentialsThenSecretsJson) {
  Scene s;
  const Record reference = {{"keyring", true}};
  Record settings = s.settings();
  settings["targets"] = Record::array();
  for (const auto& [name, id] :
       {std::pair{"Creds", "00000000000000c1"}, std::pair{"File", "00000000000000f1"},
        std::pair{"Nowhere", "00000000000000e1"}}) {
    Record target = s.target(name, "/unused");
    target["id"] = id;
    target["webhook_url"] = reference;
    settings["targets"].push_back(target);
  }
  const fs::path file = s.store(settings);
  TempDir credentials;
  write_file(credentials.path() / "00000000000000c1.webhook_url", s.server.url("/creds") + "\n");
  // One the service manager gives and one in the file: the credential wins.
  write_file(credentials.path() / "00000000000000f1.other", "unused");
  const fs::path secrets = file.parent_path() / "secrets.json";
  write_file(secrets, Record{{"00000000000000f1", {{"webhook_url", s.server.url("/file")}}},
                             {"00000000000000c1", {{"webhook_url", s.server.url("/not-this")}}}}
                          .dump());
  ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
  const Env env = {{"CREDENTIALS_DIRECTORY", QString::fromStdString(credentials.path().string())}};

  {
    Program program({"--headless"}, s.home.path(), env);
    ASSERT_TRUE(program.wait_for_output(QStringLiteral("Started watching")))
        << program.err().toStdString();
    ASSERT_TRUE(program.wait_for_error(QStringLiteral("'Nowhere' can never deliver")));
    const std::string err = program.err().toStdString();
    EXPECT_NE(err.find("Target 'Creds' reads webhook_url from systemd credentials."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Target 'File' reads webhook_url from " + secrets.string() + "."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("'Nowhere' can never deliver: its webhook_url is kept outside the "
                       "settings file"),
              std::string::npos)
        << err;
    // Resolved without the keyring, which is never opened.
    const std::string maps = program.maps();
    EXPECT_NE(maps.find("libQt6Core"), std::string::npos);
    EXPECT_EQ(maps.find("libtalvex_keyring"), std::string::npos);
    EXPECT_EQ(maps.find("libqt6keychain"), std::string::npos);
    fs::copy_file(media::png(), s.folder() / "beauty.png");
    ASSERT_TRUE(s.server.wait_for_requests(2, 30s));
    std::multiset<std::string> paths;
    for (const RecordedRequest& request : s.server.requests()) paths.insert(request.path);
    EXPECT_EQ(paths, (std::multiset<std::string>{"/creds", "/file"}));
    program.signal(SIGTERM);
    EXPECT_EQ(program.finish(), 0);
  }

  Program test({"test"}, s.home.path(), env);
  EXPECT_EQ(test.finish(), 1);
  const QStringList lines = test.out().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << test.out().toStdString();
  EXPECT_TRUE(lines[0].startsWith("Creds: sent (") &&
              lines[0].endsWith("webhook_url from systemd credentials)"))
      << lines[0].toStdString();
  EXPECT_TRUE(
      lines[1].startsWith("File: sent (") &&
      lines[1].endsWith(QString::fromStdString("webhook_url from " + secrets.string() + ")")))
      << lines[1].toStdString();
  // The credential's name is what a unit's LoadCredential= line needs.
  EXPECT_TRUE(lines[2].startsWith("Nowhere: failed (its webhook_url is kept outside") &&
              lines[2].contains("no credential 00000000000000e1.webhook_url"))
      << lines[2].toStdString();

  // `notify` resolves them alike, and says why the third cannot go.
  const fs::path frame = s.folder() / "frame.png";
  fs::copy_file(media::png(), frame);
  Program notify({"notify", QString::fromStdString(frame.string())}, s.home.path(), env);
  EXPECT_EQ(notify.finish(), 1);
  EXPECT_TRUE(notify.out().contains("Creds: sent")) << notify.out().toStdString();
  EXPECT_TRUE(notify.out().contains("File: sent")) << notify.out().toStdString();
  EXPECT_TRUE(notify.out().contains("Nowhere: failed (its webhook_url is kept outside"))
      << notify.out().toStdString();
  // Read, never written back.
  EXPECT_EQ(read_file(file), settings.dump(2));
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

#include "program_test.moc"
