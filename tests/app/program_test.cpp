// The real program without a display: command line, the one-shot commands and the windowless
// service, against the local test server. No DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM
// reach the program, so any path that wanted a display would fail here.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/record.h"
#include "support/http_server.h"
#include "support/media_maker.h"
#include "support/temp_home.h"

namespace talvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDeadlineMs = 30000;

class Program {
 public:
  Program(const QStringList& args, const fs::path& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
      env.remove(QString::fromLatin1(name));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    _process.setProcessEnvironment(env);
    _process.start(QStringLiteral(TALVEX_BINARY), args);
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
      {"version", {"--version"}, 0, "Talvex 0.1.0"},
      {"unknown option", {"--frobnicate"}, 2, "Usage:"},
      {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {"notify without file", {"notify"}, 2, "exactly one FILE"},
      {"notify with two files", {"notify", "a", "b"}, 2, "exactly one FILE"},
      {"target without value", {"test", "--target"}, 2, "Usage:"},
      {"target without test", {"--target", "x"}, 2, "--target needs test"},
      {"background with headless", {"--headless", "--background"}, 2, "exclude each other"},
      {"config for the window", {"--config", "x.json"}, 2, "windowless"},
  };
  TempDir home;
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.args, home.path());
    ASSERT_EQ(program.finish(), c.code) << program.err().toStdString();
    const QString text = c.code == 0 ? program.out() : program.err();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.needle))) << text.toStdString();
  }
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
      {"no such target", {"test", "--target", "Nobody"}, 1, {}},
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
    EXPECT_TRUE(program.out().contains("\nStudio: failed (HTTP 400)\n"))
        << program.out().toStdString();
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
  {
    Program program({"notify", QString::fromStdString((s.folder() / "none.png").string())},
                    s.home.path());
    EXPECT_EQ(program.finish(), 1);
    EXPECT_TRUE(program.err().contains("No such file")) << program.err().toStdString();
  }
}

TEST(Headless, BadSettingsSayWhyAndFail) {
  Scene s;
  Record no_targets = s.settings();
  no_targets["targets"] = Record::array();
  Record no_folder = s.settings();
  no_folder["watch_folder"] = "";
  Record missing_folder = s.settings();
  missing_folder["watch_folder"] = (s.work.path() / "gone").string();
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
      {"folder does not exist", missing_folder.dump(), {}, "Select an existing watch folder."},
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
    EXPECT_EQ(program.finish(), 1);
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
    EXPECT_EQ(second.finish(), 1);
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

}  // namespace
}  // namespace talvex::test
