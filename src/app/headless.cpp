#include "app/headless.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/settings_source.h"
#include "engine/engine.h"

namespace talvex {

namespace {

std::mutex g_output;

void write_line(std::FILE* out, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::lock_guard lock(g_output);
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

Headless::Headless(QString config_path, std::FILE* log, QObject* parent)
    : QObject(parent), _config_path(std::move(config_path)), _log(log) {}

Headless::~Headless() = default;

void Headless::error_line(const QString& text) {
  write_line(stderr, text);
}

int Headless::start() {
  QString error;
  std::optional<Record> settings = read_settings_file(_config_path, &error);
  if (!settings) {
    error_line(error);
    return 1;
  }
  return start_watches(*settings);
}

int Headless::start_watches(const Record& settings) {
  QString error;
  std::vector<WatchRequest> requests = watch_requests(settings, &error);
  if (requests.empty()) {
    error_line(error);
    return 1;
  }
  _engine = std::make_unique<AppEngine>(this, settings);
  _names.clear();
  _refused = false;
  for (WatchRequest& request : requests) {
    const QString path = QString::fromStdString(get_string(request.settings, "watch_folder"));
    _starting = path;
    if (request.id != MAIN_FOLDER_ID) _names[request.id] = QFileInfo(path).fileName();
    _engine->_start_watching(request.id, request.settings);
  }
  _starting.clear();
  if (_refused) {
    _engine->shutdown();
    _engine.reset();
    return 1;
  }
  return 0;
}

void Headless::stop(std::chrono::milliseconds bound) {
  if (!_engine) {
    QCoreApplication::exit(0);
    return;
  }
  if (_stopping) {
    // A second request does not wait any longer.
    error_line(QStringLiteral("Stopped without waiting for the deliveries."));
    std::fflush(nullptr);
    std::_Exit(0);
  }
  _stopping = true;
  _engine->_stop_watching();
  QTimer::singleShot(bound, this, [bound] {
    write_line(stderr, QStringLiteral("Deliveries still running after %1 s; stopped anyway.")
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

void Headless::reload() {
  if (_stopping) return;
  QString error;
  std::optional<Record> settings = read_settings_file(_config_path, &error);
  if (settings) watch_requests(*settings, &error);
  if (!settings || !error.isEmpty()) {
    error_line(QStringLiteral("Settings not reloaded, the watches go on: ") + error);
    return;
  }
  error_line(QStringLiteral("Reloading the settings."));
  if (_engine) {
    _engine->_stop_watching();
    _engine.reset();  // waits for its queued deliveries
  }
  if (start_watches(*settings) != 0) error_line(QStringLiteral("No watch runs now."));
}

void Headless::log_text(const QString& text, const QString& folder_id) {
  auto it = _names.find(folder_id);
  write_line(_log, it == _names.end() ? text : QStringLiteral("[%1] %2").arg(it->second, text));
}

void Headless::show_critical(const QString& title, const QString& text) {
  _refused = true;
  error_line(QStringLiteral("Cannot watch %1: %2: %3").arg(_starting, title, text));
}

void Headless::settings_not_saved(const QString& why) {
  error_line(QStringLiteral("Error saving settings: ") + why);
}

}  // namespace talvex
