// Test entry: a Qt application object exists for the whole run, so code that posts to the GUI
// thread or builds widgets behaves as in the program.
#include <gtest/gtest.h>

#ifdef TALVEX_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef TALVEX_TEST_GUI
  // Test discovery runs the executable without CTest's environment; widgets need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  TestApp app(argc, argv);
  return RUN_ALL_TESTS();
}
