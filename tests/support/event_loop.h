// Waiting in a test for what an engine posts to the thread it lives on.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <thread>

namespace talvex::test {

// Runs the event loop until `done` holds or `ms` pass; whether it holds.
template <typename Pred>
bool spin_until(Pred done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace talvex::test
