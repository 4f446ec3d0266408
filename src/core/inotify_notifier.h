// Linux file-system notifier over inotify. Recursive registrations follow directories created or
// moved in after the start; a queue overflow is answered by a rescan; a watched directory that is
// deleted is watched again once it reappears.
#pragma once

#include <memory>
#include <string>

#include "core/fs_notifier.h"

namespace talvex {

class InotifyNotifier final : public FsNotifier {
 public:
  InotifyNotifier();
  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  // `path` must be absolute and normalised; events carry paths built on it.
  bool register_handler(const std::string& path, std::shared_ptr<FsEventHandler> handler,
                        bool recursive) override;
  void start() override;
  void stop() override;
  bool is_running() const override;
  bool wait(std::chrono::milliseconds timeout) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace talvex
