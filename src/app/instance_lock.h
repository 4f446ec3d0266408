// One running program per user and machine: an exclusive lock on a file in the user's runtime
// folder ($XDG_RUNTIME_DIR), or in the settings folder where there is none. The system drops the
// lock when its holder ends, however it ends, so a crashed instance never locks anyone out, and
// the lock follows neither TMPDIR nor the machine's other users.
#pragma once

#include <string>

namespace talvex {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another instance holds the lock. True when this process holds it now, and also
  // when no place for a lock could be made (the program then runs unguarded, saying so). `kind`
  // ("window" or "headless") is left in the lock file for a refused start to report.
  bool acquire(const std::string& kind = "window");
  void release();
  // After a refusal: the kind of the instance that holds the lock ("" when unknown).
  const std::string& holder() const { return _holder; }

 private:
  int _fd = -1;
  std::string _holder;
};

}  // namespace talvex
