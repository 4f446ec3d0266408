// The program's own modules (media, verification): shared objects opened with dlopen on first use,
// so that a start and an idle watch map none of the libraries behind them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace talvex {

struct LoadedModule {
  const void* api = nullptr;  // what the entry point answered; null when nothing could be loaded
  double load_ms = -1;        // how long the loading took
};

// One module of the program, looked for in the program's library folder (installed), beside the
// program, and in the build's module folder for programs that live inside the build tree; or only
// where a test said.
class ModuleLoader {
 public:
  // `what` names the module in the console line ("media module"); `unloaded` says what follows
  // when it cannot be loaded ("notifications go without metadata and thumbnails").
  // `accepts` tells whether the entry point's answer is this version's.
  ModuleLoader(std::string file_name, std::string entry, std::string what, std::string unloaded,
               std::function<bool(const void* api)> accepts);

  // Loads on the first call, once per process, and keeps the module open for the life of the
  // process (its libraries keep threads and caches); said on the console when it fails.
  const LoadedModule& get();
  // Where the module is looked for instead; only before the first get().
  void set_path_for_tests(const std::filesystem::path& path) { _override = path; }

 private:
  LoadedModule load() const;

  const std::string _file_name;
  const std::string _entry;
  const std::string _what;
  const std::string _unloaded;
  const std::function<bool(const void*)> _accepts;
  std::optional<std::filesystem::path> _override;
  std::once_flag _once;
  LoadedModule _loaded;
};

}  // namespace talvex
