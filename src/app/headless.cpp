/*
 * Runs the watch engine as a service process without a window. start and reload first build a Plan
 * with checked_settings, then start_watches creates one AppEngine and starts each request whose
 * folder exists. Requests whose folder is missing are parked in _waiting, which a QTimer retries
 * until it empties. The engine talks back through the EngineWindow overrides: show_critical fills
 * _refusal, which start_one reads right after each start, and log_text prefixes lines per folder.
 * Readiness, status, reloading and stopping are reported to the service manager.
 */
#include "app/headless.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/command_line.h"
#include "app/platform/service_manager.h"
#include "engine/engine.h"
#include "integrations/client_factory.h"
#include "integrations/service_table.h"
#include "integrations/target.h"

namespace talvex {

namespace {

using platform::LogPriority;

// One mutex covers every write and its flush, so lines written from several threads never
// interleave within a line.
std::mutex g_output;

void write_line(std::FILE* out, const QString& text, const char* prefix = "") {
  const QByteArray bytes = QByteArray(prefix) + text.toUtf8() + '\n';
  std::lock_guard lock(g_output);
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
  std::fflush(out);
}

// Everything said by the service itself goes to standard error, prefixed with the platform's
// marker for `priority`.
void say(LogPriority priority, const QString& text) {
  write_line(stderr, text, platform::priority_prefix(priority));
}

// What a watch needs to exist before it can start: the folder, or a single file's folder.
QString needed_folder(const WatchRequest& request) {
  const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(
      QString::fromStdString(get_string(request.settings, "watch_folder")).trimmed()));
  if (get_string(request.settings, "watch_mode") == "file") return QFileInfo(path).path();
  return path;
}

// "Target 'Render Bot'" for a target's id, "The proxy" for the proxy's.
QString owner_title(const Record& settings, const std::string& owner) {
  for (const Record& target : get_object_list(settings, "targets"))
    if (get_string(target, "id") == owner)
      return QStringLiteral("Target '%1'").arg(QString::fromStdString(target_display_name(target)));
  return QStringLiteral("The proxy");
}

// Returns the setting as written, untrimmed and unresolved; it is used for names and messages.
QString watched_path(const WatchRequest& request) {
  return QString::fromStdString(get_string(request.settings, "watch_folder"));
}

}  // namespace

// The interval is fixed at construction; the timer only starts once some folder is missing.
Headless::Headless(QString config_path, std::FILE* log, QObject* parent)
    : QObject(parent), _config_path(std::move(config_path)), _log(log) {
  _retry.setInterval(retry_interval());
  connect(&_retry, &QTimer::timeout, this, &Headless::retry_waiting);
}

Headless::~Headless() = default;

std::chrono::milliseconds Headless::retry_interval() {
  bool ok = false;
  const int seconds = qEnvironmentVariableIntValue("TALVEX_WATCH_RETRY_SECONDS", &ok);
  // A non-numeric, zero or negative value gives the 60 seconds.
  return std::chrono::seconds(ok && seconds > 0 ? seconds : 60);
}

std::optional<Headless::Plan> Headless::checked_settings(QString* error) {
  std::optional<Record> settings = read_settings_file(_config_path, error);
  if (!settings) return std::nullopt;
  // No keyring is expected on a server: what the file keeps elsewhere comes from the service's
  // credentials or a secrets.json, and each target says which.
  const std::vector<SecretOrigin> origins =
      resolve_outside_secrets(*settings, _config_path, /*with_keyring=*/false);
  const std::map<std::string, std::string> unresolved = unresolved_owners(origins);
  // Only owners whose secrets all resolved log where they read them; the unresolved ones are
  // reported further down.
  for (const auto& [owner, sources] : secret_sources(origins))
    if (!unresolved.count(owner))
      say(LogPriority::info,
          QStringLiteral("%1 reads %2.").arg(owner_title(*settings, owner), sources));
  // An unresolved proxy secret is a warning only and does not fail the check.
  if (auto proxy = unresolved.find("proxy"); proxy != unresolved.end())
    say(LogPriority::warning,
        QStringLiteral("The proxy is not used: %1.").arg(QString::fromStdString(proxy->second)));
  std::vector<WatchRequest> requests = watch_requests(*settings, error);
  // An empty request list ends the check with whatever error watch_requests left.
  if (requests.empty()) return std::nullopt;
  // Targets that can never deliver are named now, not once per render.
  QStringList broken;
  int usable = 0;
  const Record* targets = find_key(*settings, "targets");
  for (const Record& target : *targets) {
    if (!target.is_object()) continue;
    const auto reference = unresolved.find(get_string(target, "id"));
    // A target is usable only if it has no unresolved secret and a client can be built for it.
    if (reference == unresolved.end() && make_client(target)) {
      ++usable;
      continue;
    }
    // The reasons are tried in order: an unresolved secret, then a known service with an empty
    // field, then an unknown type, shown as "telegram" when unset.
    const QString why =
        reference != unresolved.end() ? QString::fromStdString(reference->second)
        : target_service(target)
            ? QStringLiteral("a required field is empty")
            : QStringLiteral("unknown type '%1'")
                  .arg(QString::fromStdString(get_string(target, "type", "telegram")));
    const QString line = QStringLiteral("Target '%1' can never deliver: %2.")
                             .arg(QString::fromStdString(target_display_name(target)), why);
    broken << line;
    say(LogPriority::warning, line);
  }
  // At least one usable target is required; the error joins every warning line.
  if (usable == 0) {
    *error = QStringLiteral("No target can deliver. ") + broken.join(' ');
    return std::nullopt;
  }
  return Plan{std::move(*settings), std::move(requests)};
}

// READY=1 is sent only after the watches started. If nothing could start, the engine is shut down
// and dropped before kExitConfig is returned.
int Headless::start() {
  QString error;
  std::optional<Plan> plan = checked_settings(&error);
  if (!plan) {
    say(LogPriority::error, QStringLiteral("talvex: ") + error);
    return kExitConfig;
  }
  if (!start_watches(std::move(*plan))) {
    _engine->shutdown();
    _engine.reset();
    return kExitConfig;
  }
  platform::notify_service_manager("READY=1");
  report_status();
  return 0;
}

bool Headless::start_one(WatchRequest& request) {
  const QString path = watched_path(request);
  // The main folder gets no name, so its log lines stay unprefixed.
  if (request.id != MAIN_FOLDER_ID) _names[request.id] = QFileInfo(path).fileName();
  // A refusal must reach show_critical before _start_watching returns, because `_refusal` is
  // cleared before the call and read right after it.
  _refusal.clear();
  _engine->_start_watching(request.id, request.settings);
  if (_refusal.isEmpty()) {
    _running << path;
    return true;
  }
  say(LogPriority::error, QStringLiteral("Cannot watch %1: %2").arg(path, _refusal));
  return false;
}

// Fails only when some request was refused and nothing runs or waits. One refused and one running
// request still returns true.
bool Headless::start_watches(Plan plan) {
  _engine = std::make_unique<AppEngine>(this, plan.settings);
  _names.clear();
  _running.clear();
  _waiting.clear();
  bool refused = false;
  for (WatchRequest& request : plan.requests) {
    if (!QFileInfo(needed_folder(request)).isDir()) {
      // A share mounted late at boot: the watch starts once it is there.
      say(LogPriority::warning,
          QStringLiteral("%1 is not there yet; trying again every %2 s.")
              .arg(needed_folder(request))
              .arg(std::chrono::duration_cast<std::chrono::seconds>(retry_interval()).count()));
      _waiting.push_back(std::move(request));
      continue;
    }
    if (!start_one(request)) refused = true;
  }
  if (!_waiting.empty()) _retry.start();
  return !refused || !_running.isEmpty() || !_waiting.empty();
}

// A waiting request whose folder has appeared gets one start attempt. If it is refused, it leaves
// `_waiting` anyway and is not tried again.
void Headless::retry_waiting() {
  if (_stopping || !_engine) return;
  std::vector<WatchRequest> still;
  for (WatchRequest& request : _waiting) {
    if (!QFileInfo(needed_folder(request)).isDir()) {
      still.push_back(std::move(request));
      continue;
    }
    start_one(request);
  }
  const bool changed = still.size() != _waiting.size();
  _waiting = std::move(still);
  if (_waiting.empty()) _retry.stop();
  // Status goes to the service manager only when some folder left the waiting list.
  if (changed) report_status();
}

// Example status: "Watching /a; waiting for /b", or "Nothing to watch".
void Headless::report_status() {
  QStringList parts;
  if (!_running.isEmpty())
    parts << QStringLiteral("Watching ") + _running.join(QStringLiteral(", "));
  if (!_waiting.empty()) {
    QStringList waiting;
    for (const WatchRequest& request : _waiting) waiting << needed_folder(request);
    parts << QStringLiteral("waiting for ") + waiting.join(QStringLiteral(", "));
  }
  if (parts.isEmpty()) parts << QStringLiteral("Nothing to watch");
  platform::notify_service_manager("STATUS=" + parts.join(QStringLiteral("; ")).toStdString());
}

// The first call stops the watches, arms a forced exit after `bound` and waits for deliveries on a
// detached thread; whichever finishes first ends the process.
void Headless::stop(std::chrono::milliseconds bound) {
  _retry.stop();
  if (!_engine) {
    QCoreApplication::exit(0);
    return;
  }
  if (_stopping) {
    // A second request does not wait any longer.
    say(LogPriority::warning, QStringLiteral("Stopped without waiting for the deliveries."));
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers, so the streams are flushed by hand first.
    std::_Exit(0);
  }
  _stopping = true;
  platform::notify_service_manager("STOPPING=1");
  _engine->_stop_watching();
  QTimer::singleShot(bound, this, [bound] {
    say(LogPriority::warning,
        QStringLiteral("Deliveries still running after %1 s; stopped anyway.")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    std::fflush(nullptr);
    std::_Exit(0);
  });
  // The wait holds no lock of the event loop, so the log lines of the last deliveries still
  // reach the output.
  std::thread([engine = _engine.get(), app = QCoreApplication::instance()] {
    engine->wait_for_deliveries();
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }).detach();
}

// Unlike start, reload requires every folder to exist now, and any failure keeps the running
// watches untouched.
void Headless::reload() {
  if (_stopping) return;
  QString error;
  std::optional<Plan> plan = checked_settings(&error);
  // Nothing stops before the new settings are known to start: a typo in a path must not end
  // the watches that run.
  if (plan)
    for (const WatchRequest& request : plan->requests)
      if (!QFileInfo(needed_folder(request)).isDir()) {
        error = QStringLiteral("%1 does not exist.").arg(needed_folder(request));
        plan.reset();
        break;
      }
  if (!plan) {
    say(LogPriority::error, QStringLiteral("Settings not reloaded, the watches go on: ") + error);
    return;
  }
  platform::notify_service_manager("RELOADING=1");
  say(LogPriority::info, QStringLiteral("Reloading the settings."));
  _retry.stop();
  if (_engine) {
    _engine->_stop_watching();
    _engine.reset();  // waits for its queued deliveries
  }
  // RELOADING=1 is always followed by READY=1, even when no watch could start.
  if (!start_watches(std::move(*plan)))
    say(LogPriority::error, QStringLiteral("No watch runs now."));
  platform::notify_service_manager("READY=1");
  report_status();
}

void Headless::log_text(const QString& text, const QString& folder_id) {
  auto it = _names.find(folder_id);
  // Ids without a name, the main folder among them, are written as they are; the others read like
  // "[shots] text".
  write_line(_log, it == _names.end() ? text : QStringLiteral("[%1] %2").arg(it->second, text));
}

void Headless::show_critical(const QString& title, const QString& text) {
  // Keeps only the latest refusal, which start_one reads.
  _refusal = QStringLiteral("%1: %2").arg(title, text);
}

void Headless::settings_not_saved(const QString& why) {
  say(LogPriority::error, QStringLiteral("Error saving settings: ") + why);
}

}  // namespace talvex
