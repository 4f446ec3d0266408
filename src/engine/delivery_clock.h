// Wall-clock time as delivery reads it: back-off, pace and the maximum age. The tests move a
// clock of their own instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace talvex {

class DeliveryClock {
 public:
  virtual ~DeliveryClock() = default;
  // Milliseconds since the epoch.
  virtual std::int64_t now_ms() const = 0;
};

class SystemDeliveryClock final : public DeliveryClock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Stands still until moved.
class ManualDeliveryClock final : public DeliveryClock {
 public:
  explicit ManualDeliveryClock(std::int64_t start_ms = 1'700'000'000'000) : _now(start_ms) {}
  std::int64_t now_ms() const override { return _now.load(); }
  void advance_ms(std::int64_t ms) { _now += ms; }

 private:
  std::atomic<std::int64_t> _now;
};

}  // namespace talvex
