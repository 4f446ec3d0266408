// Reading the desktop's light/dark setting from the environment and the settings files.
#include <gtest/gtest.h>

#include <QString>

#include <filesystem>

#include "support/temp_home.h"
#include "ui/platform/system_appearance.h"

namespace talvex {
namespace {

using platform::SystemAppearance;

// Each case writes its files into a fresh directory and hands that path, with a GTK_THEME value,
// to appearance_from_desktop_settings; an empty theme string stands for no variable. The cases fix
// the order of the sources: GTK_THEME decides first and beats the files, recognised by a ":dark"
// suffix or a "-Dark" name; then gtk-4.0 before gtk-3.0, with spaces allowed around '='; a key
// counts only inside [Settings]; and kdeglobals is read through its ColorScheme.
TEST(SystemAppearance, DesktopSettingsDecide) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* name;
    const char* gtk_theme;
    std::vector<File> files;
    SystemAppearance expected;
  };
  const Case cases[] = {
      {"nothing known", "", {}, SystemAppearance::Unknown},
      {"GTK_THEME variant", "Adwaita:dark", {}, SystemAppearance::Dark},
      {"GTK_THEME name", "Yaru-Dark", {}, SystemAppearance::Dark},
      {"GTK_THEME light beats files",
       "Adwaita",
       {{"gtk-3.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=1\n"}},
       SystemAppearance::Light},
      {"prefer dark flag",
       "",
       {{"gtk-3.0/settings.ini",
         "[Settings]\ngtk-theme-name=Adwaita\n"
         "gtk-application-prefer-dark-theme=true\n"}},
       SystemAppearance::Dark},
      {"GTK 4 before GTK 3",
       "",
       {{"gtk-4.0/settings.ini", "[Settings]\ngtk-theme-name = Breeze\n"},
        {"gtk-3.0/settings.ini", "[Settings]\ngtk-theme-name=Breeze-Dark\n"}},
       SystemAppearance::Light},
      {"key outside its section ignored",
       "",
       {{"gtk-3.0/settings.ini", "[Other]\ngtk-theme-name=Adwaita-dark\n"}},
       SystemAppearance::Unknown},
      {"KDE colour scheme",
       "",
       {{"kdeglobals",
         "[Colors:Window]\nBackgroundNormal=35,38,41\n[General]\n"
         "ColorScheme=BreezeDark\n"}},
       SystemAppearance::Dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so files written for one case never decide another.
    test::TempDir dir;
    for (const File& f : c.files) {
      // Makes the gtk-3.0 or gtk-4.0 folder first; for kdeglobals the parent is the temporary
      // directory itself, which already exists.
      std::filesystem::create_directories((dir.path() / f.path).parent_path());
      test::write_file(dir.path() / f.path, f.text);
    }
    EXPECT_EQ(platform::appearance_from_desktop_settings(
                  c.gtk_theme, QString::fromStdString(dir.path().string())),
              c.expected);
  }
}

}  // namespace
}  // namespace talvex

// --- The freedesktop settings portal, over a private session bus. ---

#include <QDBusConnection>
#include <QDBusVariant>
#include <QProcess>
#include <QThread>

#include <atomic>

namespace talvex {
namespace {

// Answers color-scheme reads the way the desktop portal does: a variant inside a variant.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // Atomic because Read runs on the server thread while the test thread sets the scheme and reads
  // the counter.
  std::atomic<uint> scheme{0};
  std::atomic<int> reads{0};

 public slots:
  // Any namespace or key other than the appearance colour scheme answers 99, so a read of the
  // wrong key yields a value none of the cases expect; the uint comes back nested in two variants,
  // and the reader must unwrap both.
  QDBusVariant Read(const QString& name_space, const QString& key) {
    ++reads;
    const uint value =
        name_space == "org.freedesktop.appearance" && key == "color-scheme" ? scheme.load() : 99u;
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
  }
};

TEST(SystemAppearance, PortalAnswersFirstAndIsDroppedOnceSilent) {
  QProcess daemon;
  // --print-address=1 writes the private bus address to standard output, which is read as the
  // first line; --nofork keeps the daemon as this child process so kill() at the end stops it.
  daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(daemon.waitForReadyRead(10000));
  const QByteArray address = daemon.readLine().trimmed();
  // Before the first session-bus use in this process; the files say light. Put back at the end
  // for the tests that follow in the same process.
  const bool had_address = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
  const QByteArray saved_address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  // GTK_THEME "Adwaita" is what the existing comment means by the files saying light.
  qputenv("GTK_THEME", "Adwaita");

  QThread server_thread;
  FakePortal portal;
  // The portal's slots run on the server thread, so its reads are answered while the test thread
  // waits inside query_system_appearance.
  portal.moveToThread(&server_thread);
  server_thread.start();
  // A separate named connection makes the fake portal a peer distinct from the connection
  // query_system_appearance uses.
  QDBusConnection server = QDBusConnection::connectToBus(QString(address), "fake-portal");
  ASSERT_TRUE(server.registerObject("/org/freedesktop/portal/desktop", &portal,
                                    QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(server.registerService("org.freedesktop.portal.Desktop"));

  // Scheme 1 gives Dark; scheme 2 gives Light though GTK_THEME now says dark, so the portal
  // outranks the environment; scheme 0 falls back to GTK_THEME, giving Dark. Three queries, three
  // reads.
  portal.scheme = 1;
  EXPECT_EQ(platform::query_system_appearance(), platform::SystemAppearance::Dark);
  portal.scheme = 2;
  qputenv("GTK_THEME", "Adwaita:dark");
  EXPECT_EQ(platform::query_system_appearance(), platform::SystemAppearance::Light);
  portal.scheme = 0;  // no preference: the files decide
  EXPECT_EQ(platform::query_system_appearance(), platform::SystemAppearance::Dark);
  EXPECT_EQ(portal.reads, 3);

  // Gone from the bus: the files decide, and the portal is not asked again when it is back.
  server.unregisterService("org.freedesktop.portal.Desktop");
  EXPECT_EQ(platform::query_system_appearance(), platform::SystemAppearance::Dark);
  ASSERT_TRUE(server.registerService("org.freedesktop.portal.Desktop"));
  portal.scheme = 2;
  EXPECT_EQ(platform::query_system_appearance(), platform::SystemAppearance::Dark);
  EXPECT_EQ(portal.reads, 3);

  server.unregisterObject("/org/freedesktop/portal/desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
  QThread* test_thread = QThread::currentThread();
  // moveToThread must be called on the object's current thread, so the move back runs on the
  // server thread and blocks until done, before that thread quits and while the portal still has a
  // living owner.
  QMetaObject::invokeMethod(
      &portal, [&] { portal.moveToThread(test_thread); }, Qt::BlockingQueuedConnection);
  server_thread.quit();
  server_thread.wait();
  qunsetenv("GTK_THEME");
  // Puts the bus address back exactly as it was, set or unset, so tests that follow in this
  // process see their own session bus.
  if (had_address)
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved_address);
  else
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  daemon.kill();
  daemon.waitForFinished();
}

}  // namespace
}  // namespace talvex

#include "system_appearance_test.moc"
