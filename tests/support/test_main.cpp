// Test entry: a Qt application object exists for the whole run, so code that posts to the GUI
// thread or builds widgets behaves as in the program.
#include <gtest/gtest.h>

#ifdef TALVEX_TEST_GUI
#include <QApplication>
#include <QPalette>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

namespace {

#ifdef TALVEX_TEST_GUI
// The application-wide look is the program's to set (a window applies its theme to the whole
// application); each test starts from the application as it was before the first one, so that
// a test passes alike on its own and after any other in the same process.
class ApplicationLookReset : public ::testing::EmptyTestEventListener {
 public:
  ApplicationLookReset() : _palette(QApplication::palette()) {}
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!qApp->styleSheet().isEmpty()) qApp->setStyleSheet(QString());
    QApplication::setPalette(_palette);
  }

 private:
  QPalette _palette;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef TALVEX_TEST_GUI
  // Test discovery runs the executable without CTest's environment; widgets need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  TestApp app(argc, argv);
#ifdef TALVEX_TEST_GUI
  ::testing::UnitTest::GetInstance()->listeners().Append(new ApplicationLookReset);
#endif
  return RUN_ALL_TESTS();
}
