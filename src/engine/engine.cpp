/*
 * Connects folder watchers, render checks, the history and the delivery queue into one pipeline,
 * and reports what happens to the window or to the console. Detection threads report through a
 * shared Link: under its mutex they check that the engine still exists, then hand the work on. A
 * finished render is checked first, then recorded, then placed in each taking target's lane as a
 * pending text entry. A media-pool task later fills in its metadata, thumbnail and stage. Anything
 * meant for the window is posted as a queued call to the engine's own thread. The destructor and
 * shutdown() stop intake first, then close the queue, then drain the pools.
 */
#include "engine/engine.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>

#include "common/console.h"
#include "common/palette.h"
#include "common/record_id.h"
#include "common/text.h"
#include "core/config.h"
#include "core/file_types.h"
#include "core/media.h"
#include "core/notifier_choice.h"
#include "core/verify.h"
#include "core/watcher.h"
#include "engine/delivery.h"
#include "engine/delivery_clock.h"
#include "engine/delivery_queue.h"
#include "engine/desktop_notifications.h"
#include "engine/farm_bridge.h"
#include "engine/history_recorder.h"
#include "engine/outbox.h"
#include "engine/render_checks.h"
#include "engine/settings_secrets.h"
#include "engine/worker_pool.h"
#include "integrations/client_factory.h"
#include "integrations/desktop.h"
#include "integrations/endpoints.h"
#include "integrations/http.h"
#include "integrations/notification_client.h"
#include "integrations/service_table.h"
#include "integrations/target.h"

namespace talvex {

namespace {

// Converts using the view's explicit length, so a value that is not null-terminated still converts
// correctly from UTF-8.
QString colour(std::string_view key) {
  std::string_view value = P.get(key, "#ffffff");
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

bool is_audio(const std::string& path) {
  return media_kind(path) == MediaKind::audio;
}

// The regex must match the whole text, with one or two digits on each side: "7:5" gives 07:05,
// while "24:00", "12:60" and "22:00 " (trailing space) give nothing.
std::optional<QTime> parse_hhmm(const std::string& text) {
  static const QRegularExpression re(QStringLiteral("^(\\d{1,2}):(\\d{1,2})$"));
  auto m = re.match(q(text));
  if (!m.hasMatch()) return std::nullopt;
  int h = m.captured(1).toInt(), min = m.captured(2).toInt();
  if (h > 23 || min > 59) return std::nullopt;
  return QTime(h, min);
}

// A missing key, or one holding a non-number such as the text "20", gives the fallback.
double get_number(const Record& rec, std::string_view key, double fallback) {
  const Record* v = find_key(rec, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// Any mode other than "file" or "multi_folder", including an empty one, reads as "folder".
QString mode_label(const std::string& mode) {
  if (mode == "file") return QStringLiteral("file");
  if (mode == "multi_folder") return QStringLiteral("multiple folders");
  return QStringLiteral("folder");
}

// A stored time that is not a text does not parse; only a missing one takes the default.
std::optional<QTime> dnd_time(const Record& settings, std::string_view key, const char* fallback) {
  const Record* v = find_key(settings, key);
  // Only here is the fallback text parsed, so an absent start time becomes 22:00.
  if (!v) return parse_hhmm(fallback);
  // A stored number such as 22 lands here, and a null bound makes is_dnd_active answer false.
  if (!v->is_string()) return std::nullopt;
  return parse_hhmm(v->get<std::string>());
}

// Metadata and thumbnails (and the structure checks) keep two threads of the media pool; the
// full checks take the others.
int media_threads() {
  // With full_check_limit() returning 3, the media pool gets 5 threads.
  return 2 + full_check_limit();
}

// The check's findings, one log line each: "\n⚠️ black frame" -> "⚠  a.exr — black frame".
QStringList warning_log_lines(const std::string& display_name, const std::string& warnings) {
  QStringList out;
  for (const QString& line : q(warnings).split('\n', Qt::SkipEmptyParts)) {
    QString finding = line;
    // The prefix is three UTF-16 units: the sign, its emoji variation selector and the space. A
    // line without that prefix keeps its whole text.
    if (finding.startsWith(QStringLiteral("⚠️ "))) finding.remove(0, 3);
    out << QStringLiteral("⚠  %1  —  %2").arg(q(display_name), finding);
  }
  return out;
}

// How long a quit waits for the sends that run, as the headless service does.
constexpr std::chrono::seconds kQuitBound{30};

// A delivery gives up once this old; a setting, in hours.
double max_age_seconds(const Record& settings) {
  // A missing, zero or negative setting means 24 hours: 48 gives 172800 s, and 0.5 gives 1800 s.
  const double hours = get_number(settings, "delivery_max_age_hours", 24);
  return (hours > 0 ? hours : 24) * 3600;
}

}  // namespace

// Off unless enabled, and off when either bound fails to parse. When start < end, the window lies
// within one day and includes both ends: 09:00–17:00 matches 17:00. Otherwise it wraps past
// midnight: 22:00–08:00 matches 23:30 and 07:59 but not 12:00. Equal bounds take the wrapping
// branch, where every time matches.
bool is_dnd_active(const Record& settings, const QTime& now) {
  if (!get_bool(settings, "dnd_enabled", false)) return false;
  auto start = dnd_time(settings, "dnd_start_time", "22:00");
  auto end = dnd_time(settings, "dnd_end_time", "08:00");
  if (!start || !end) return false;
  if (*start < *end) return *start <= now && now <= *end;
  return now >= *start || now <= *end;
}

// Escapes the five characters that could open a tag or end the single-quoted style attribute, so
// "a<b" shows as "a&lt;b". The colour is inserted as given.
QString log_line_html(const QString& text, const QString& colour) {
  QString escaped;
  escaped.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&':
        escaped += QLatin1String("&amp;");
        break;
      case '<':
        escaped += QLatin1String("&lt;");
        break;
      case '>':
        escaped += QLatin1String("&gt;");
        break;
      case '"':
        escaped += QLatin1String("&quot;");
        break;
      case '\'':
        escaped += QLatin1String("&#x27;");
        break;
      default:
        escaped += c;
    }
  }
  return QStringLiteral("<span style='color:%1;'>%2</span>").arg(colour, escaped);
}

// Report threads outlive neither the program nor this link: the engine clears it when it goes,
// and a report arriving after that is dropped.
struct AppEngine::Link {
  std::mutex mutex;
  AppEngine* engine = nullptr;
};

// Setting _link->engine before connect_page() and start_deliveries() lets the callbacks made there
// reach the engine. A load error is shown only when save_failure_is_news() says it is new.
AppEngine::AppEngine(EngineWindow* window, QObject* parent)
    : QObject(parent),
      _window(window),
      _link(std::make_shared<Link>()),
      _clients(std::make_shared<const ClientList>()),
      _pool(std::make_unique<WorkerPool>(5)),
      _media_pool(std::make_unique<WorkerPool>(media_threads())) {
  std::string save_error;
  _settings = std::make_shared<const Record>(load_config(&save_error));
  endpoints::set_settings_folder(CONFIG_DIR().string());
  if (!save_error.empty() && save_failure_is_news()) report_save_failure(save_error);
  _link->engine = this;
  connect_page();
  start_deliveries();
}

// Takes the settings as given: no config load, no settings-folder change and no save-failure
// report.
AppEngine::AppEngine(EngineWindow* window, Record settings, QObject* parent)
    : QObject(parent),
      _window(window),
      _link(std::make_shared<Link>()),
      _settings(std::make_shared<const Record>(std::move(settings))),
      _clients(std::make_shared<const ClientList>()),
      _pool(std::make_unique<WorkerPool>(5)),
      _media_pool(std::make_unique<WorkerPool>(media_threads())) {
  _link->engine = this;
  connect_page();
  start_deliveries();
}

void AppEngine::start_deliveries() {
  // The proxy is applied first, so every request made by what is built below goes through it.
  apply_network_settings(*_settings);
  // This callback holds the Link itself, not a weak pointer, so the Link lives as long as the
  // recorder keeps the callback.
  _history = std::make_unique<HistoryRecorder>(
      CONFIG_DIR() / "history.sqlite3", [link = _link](const std::string& why) {
        std::lock_guard lock(link->mutex);
        if (!link->engine) return;
        if (link->engine->_window)
          link->engine->post_log(QStringLiteral("⚠  ") + q(why), colour("red"), MAIN_FOLDER_ID);
        else
          console_line(why);
      });
  _history->set_limits(history_limits(*_settings));
  install_desktop_notifier();
  // The queue keeps references to the pool, the outbox and this clock, so all of them are built
  // before it.
  _clock = std::make_unique<SystemDeliveryClock>();
  _checks = std::make_unique<RenderChecks>(*_media_pool, full_check_limit());
  _outbox = std::make_unique<Outbox>(CONFIG_DIR() / "outbox");
  _targets = std::make_shared<const std::vector<Record>>();
  // Both callbacks only post to the engine's thread, because the queue calls them on pool or timer
  // threads. The change callback ends up in report_deliveries through the connection made below.
  _deliveries = std::make_unique<DeliveryQueue>(
      *_pool, _outbox.get(), *_clock, max_age_seconds(*_settings),
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { emit deliveries_changed(); }, Qt::QueuedConnection);
      },
      // Attempts end on pool threads; the window hears of them on its own.
      [this](const Record& target, const TargetDeliveryState& state) {
        // The record and the state fields are copied into the posted call, because the references
        // passed in are only valid during this callback.
        QMetaObject::invokeMethod(
            this,
            [this, target, delivered = state.last_delivered, error = q(state.last_error),
             at = state.last_ms] {
              if (_window) _window->target_delivery_result(target, delivered, error, at);
            },
            Qt::QueuedConnection);
      });
  connect(this, &AppEngine::deliveries_changed, this, &AppEngine::report_deliveries);
  // Holds a weak pointer, so a notice arriving after the Link is gone is dropped.
  _deliveries->set_notice([link = std::weak_ptr<Link>(_link)](const std::string& text) {
    auto l = link.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    if (l->engine)
      l->engine->post_log(QStringLiteral("⚠  ") + q(text), colour("code"), MAIN_FOLDER_ID);
  });
  // Each target's outcome joins its render in the history.
  _deliveries->set_end_report([history = _history.get()](const OutboxEntry& entry,
                                                         const std::string& target_name,
                                                         bool delivered, const std::string& error) {
    // A delivery without a history row is not recorded. A delivered one is stamped with the
    // current wall-clock ms; a failed one carries 0 and its error.
    if (entry.render.empty()) return;
    history->record_delivery(entry.render,
                             HistoryDelivery{entry.target_id, target_name,
                                             delivered ? QDateTime::currentMSecsSinceEpoch() : 0,
                                             entry.attempts, delivered ? std::string() : error});
  });
  // Outbox entries name their target by id; the settings say which record that is now.
  _deliveries->set_targets(get_object_list(*_settings, "targets"));
  // farm.targets prefers the records of the last started watch, which hold only targets that
  // produced a client. Before any watch has started, it falls back to the settings' list.
  FarmBridge::Hooks farm;
  farm.targets = [this] {
    std::lock_guard lock(_guard);
    return !_targets->empty() ? *_targets : get_object_list(*_settings, "targets");
  };
  farm.add_status = [this](Record& event) { add_status(event); };
  farm.notice = [link = std::weak_ptr<Link>(_link)](const std::string& text) {
    auto l = link.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    if (l->engine && l->engine->_window)
      l->engine->post_log(QStringLiteral("⚠  ") + q(text), colour("code"), MAIN_FOLDER_ID);
    else
      console_line(text);
  };
  farm.now_ms = [this] { return _clock->now_ms(); };
  // Beside the outbox: what each farm source told.
  _farm = std::make_unique<FarmBridge>(*_deliveries, CONFIG_DIR(), std::move(farm));
  _farm->apply(*_settings);
  // What waited when the program last ended goes first. Reading thousands of entries is not the
  // window's work: reports made meanwhile queue behind them.
  _deliveries->expect_resume();
  // expect_resume() was called before this task is queued, so no attempt starts until resume() has
  // placed the outbox's entries ahead of those added since. Deliveries_changed is posted only when
  // something was read.
  auto load = [this] {
    int set_aside = 0;
    std::vector<OutboxEntry> waiting = _outbox->load(&set_aside);
    if (set_aside > 0)
      console_line("Outbox: " + std::to_string(set_aside) + " unreadable file(s) kept aside in " +
                   _outbox->directory().string());
    const bool any = !waiting.empty();
    _deliveries->resume(std::move(waiting));
    if (any)
      QMetaObject::invokeMethod(
          this, [this] { emit deliveries_changed(); }, Qt::QueuedConnection);
  };
  // When the pool does not take the task, the outbox is read here, on the calling thread.
  if (!_pool->submit(load)) load();
}

void AppEngine::install_desktop_notifier() {
  // Another engine's (or a test's) stays.
  if (desktop_notifier()) return;
  _desktop = make_platform_desktop_notifier();
  set_desktop_notifier(_desktop);
}

// Goes through _log_append directly, so callers run on the engine's thread. Without a window it
// goes to the console.
void AppEngine::report_line(const std::string& line) {
  if (_window)
    _log_append(QStringLiteral("⚠  ") + q(line), colour("code"));
  else
    console_line(line);
}

// Skips non-object entries, services without an unavailable() hook and empty reasons. Each
// remaining target gives one line, such as "Studio: <reason>".
void AppEngine::report_unavailable_targets(const Record& targets) {
  for (const Record& target : targets) {
    const Service* service = target.is_object() ? target_service(target) : nullptr;
    if (!service || !service->unavailable) continue;
    const std::string why = service->unavailable();
    if (why.empty()) continue;
    const std::string line = target_display_name(target) + ": " + why;
    if (_window)
      _log_append(QStringLiteral("⚠  ") + q(line), colour("code"));
    else
      console_line(line);
  }
}

// Counts only targets that have something waiting; failing is true if any of them is failing. For
// example, two targets with 3 and 1 waiting show 4, with lines such as "Studio: 3 waiting
// (timeout)", plus the given-up total when it is above zero.
void AppEngine::report_deliveries() {
  if (!_window) return;
  int waiting = 0;
  bool failing = false;
  QStringList lines;
  for (const TargetDeliveryState& st : _deliveries->states()) {
    if (st.waiting == 0) continue;
    waiting += static_cast<int>(st.waiting);
    failing = failing || st.failing;
    QString line = QStringLiteral("%1: %2 waiting").arg(q(st.name)).arg(st.waiting);
    if (!st.last_error.empty()) line += QStringLiteral(" (%1)").arg(q(st.last_error));
    lines << line;
  }
  if (const std::size_t given_up = _deliveries->given_up(); given_up > 0)
    lines << (given_up == 1
                  ? QStringLiteral("1 delivery given up since the start")
                  : QStringLiteral("%1 deliveries given up since the start").arg(given_up));
  _window->show_waiting_deliveries(waiting, failing, lines.join('\n'));
}

void AppEngine::apply_network_settings(const Record& settings) {
  const std::optional<QString> problem = apply_proxy_settings(settings);
  // Said when it becomes a problem, not at every save.
  if (problem && *problem != _proxy_problem)
    report_line("Proxy address not used, requests go as the environment says: " +
                problem->toStdString());
  _proxy_problem = problem.value_or(QString());
}

std::optional<QString> proxy_address_problem(const QString& address) {
  if (address.isEmpty())
    return QStringLiteral("Enter the proxy's address, such as http://proxy.example:3128.");
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
       scheme != QLatin1String("socks5h")))
    return QStringLiteral("A proxy address starts with http://, https:// or socks5h://.");
  return std::nullopt;
}

std::optional<QString> apply_proxy_settings(const Record& settings) {
  endpoints::Proxy proxy;
  std::optional<QString> problem;
  const std::string mode = get_string(settings, "proxy_mode", "environment");
  // "environment", an unknown mode and a rejected address all leave the Proxy default-constructed,
  // which is the same setting the environment mode uses.
  if (mode == "none") {
    proxy.mode = endpoints::Proxy::kNone;
  } else if (mode == "address") {
    const std::string address = trim(get_string(settings, "proxy_address"));
    // libcurl would name a malformed address, credentials and all, in every error text.
    problem = proxy_address_problem(QString::fromStdString(address));
    if (!problem) {
      proxy.mode = endpoints::Proxy::kAddress;
      proxy.address = address;
      proxy.no_proxy = get_string(settings, "no_proxy");
    }
  }
  endpoints::set_proxy(std::move(proxy));
  return problem;
}

void AppEngine::connect_page() {
  // Without a window or a watcher page, no start, stop or save requests are wired.
  if (EngineWatcherPage* page = _window ? _window->watcher_page() : nullptr) {
    page->connect_requests(this,
                           {[this](const QString& id, Record& fs) { _start_watching(id, fs); },
                            [this](const std::optional<QString>& id) { _stop_watching(id); },
                            [this](const Record& settings) { _save_settings(settings); }});
  }
}

void AppEngine::report_watches() {
  {
    // _watched is rebuilt under _guard because add_status reads it from detection and pool
    // threads. The window is not told during shutdown.
    std::lock_guard lock(_guard);
    _watched.clear();
    for (const Watch& w : _watches) _watched.push_back(w.path.toStdString());
  }
  if (!_window || _shutting_down) return;
  std::vector<EngineWindow::RunningWatch> running;
  for (const Watch& w : _watches) running.push_back({w.id, w.path});
  _window->watches_changed(running);
}

AppEngine::~AppEngine() {
  // Order matters: the farm and the notifier go first, then the Link is cleared so later detection
  // reports are dropped, then the watchers stop, and only then is the queue closed. Closing keeps
  // waiting entries in the outbox.
  _farm->stop();
  // Its actions run on this thread's event loop: it goes with the engine that made it.
  if (_desktop && desktop_notifier() == _desktop) set_desktop_notifier(nullptr);
  {
    std::lock_guard lock(_link->mutex);
    _link->engine = nullptr;
  }
  for (const Watch& w : _watches) w.watcher->stop();
  _watches.clear();
  _deliveries->close();
  // Files being checked are still reported (into the outbox, for the next start), and media still
  // being read fill in their outbox entries; frames are no longer checked.
  _checks->forget_all();
  // Joining the media pool lets pending enrich tasks fill their entries before the delivery pool
  // is drained.
  _media_pool->join();
  // Attempts that run may end, but not for ever: after the bound they are cut off and their
  // deliveries wait in the outbox.
  std::mutex m;
  std::condition_variable cv;
  bool joined = false;
  // Watches the join for kQuitBound (30 s); if the join has not ended by then, running requests
  // are cancelled so it can return. An idle pool joins at once, and the notify wakes this thread
  // before the bound, so nothing is cancelled.
  std::thread bound([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kQuitBound, [&] { return joined; })) http::cancel_running_requests();
  });
  _pool->join();
  {
    std::lock_guard lock(m);
    // Set under m, so the predicate cannot miss it between its check and the wait.
    joined = true;
  }
  cv.notify_all();
  bound.join();
}

void AppEngine::report_save_failure(const std::string& why) {
  if (_window)
    _window->settings_not_saved(QString::fromStdString(why));
  else
    console_line("Error saving settings: " + why);
}

void AppEngine::_save_settings(const Record& settings) {
  // A failed save still applies the new settings to the running engine.
  if (auto why = save_settings_reporting(settings)) report_save_failure(*why);
  apply_network_settings(settings);
  // The queue, the history and the targets take the new values before the snapshot is published,
  // so the farm applies last.
  _deliveries->set_max_age(max_age_seconds(settings));
  _history->set_limits(history_limits(settings));
  // A settings record without the list says nothing about removed targets.
  if (find_key(settings, "targets"))
    for (const DiscardedDeliveries& gone :
         _deliveries->set_targets(get_object_list(settings, "targets")))
      report_line(discarded_text(gone));
  // Readers of settings() keep their old snapshot, and the swap under _guard only replaces the
  // pointer.
  auto copy = std::make_shared<const Record>(settings);
  {
    std::lock_guard lock(_guard);
    _settings = std::move(copy);
  }
  if (find_key(settings, "farm_sources")) _farm->apply(settings);
}

// Writes the plain text to the window's log and the escaped HTML to the watcher page, both under
// the same folder id.
void AppEngine::_log_append(const QString& text, const QString& colour, const QString& folder_id) {
  if (_window) _window->log_text(text, folder_id);
  if (EngineWatcherPage* page = _window ? _window->watcher_page() : nullptr)
    page->append_log(log_line_html(text, colour), folder_id);
}

void AppEngine::_set_status(const QString& text, const QString& colour) {
  if (_window) _window->set_status(text, colour);
}

// Returns a snapshot pointer, so a caller holds one consistent record even when _save_settings
// replaces it meanwhile.
std::shared_ptr<const Record> AppEngine::settings() const {
  std::lock_guard lock(_guard);
  return _settings;
}

std::shared_ptr<const ClientList> AppEngine::clients() const {
  std::lock_guard lock(_guard);
  return _clients;
}

std::vector<QString> AppEngine::running_ids() const {
  std::vector<QString> ids;
  for (const Watch& w : _watches) ids.push_back(w.id);
  return ids;
}

// The first watch with this id decides; an unknown id reads as not observing.
bool AppEngine::is_observing(const QString& folder_id) const {
  for (const Watch& w : _watches)
    if (w.id == folder_id) return w.watcher->is_running();
  return false;
}

std::size_t AppEngine::pending_count(const QString& folder_id) const {
  // Sums the pending files of every handler of every watch with this id.
  std::size_t count = 0;
  for (const Watch& w : _watches)
    if (w.id == folder_id)
      for (const auto& handler : w.watcher->handlers()) count += handler->pending_count();
  return count;
}

void AppEngine::_start_watching(const QString& folder_id, Record& folder_settings) {
  // A non-object record is replaced, and the resolved path is written back into the caller's
  // settings.
  if (!folder_settings.is_object()) folder_settings = Record::object();
  const std::string mode = get_string(folder_settings, "watch_mode", "folder");
  QString path = q(get_string(folder_settings, "watch_folder")).trimmed();

  auto refuse = [this](const char* title, const char* text) {
    if (_window)
      _window->show_critical(QString::fromUtf8(title), QString::fromUtf8(text));
    else
      console_line(std::string(title) + ": " + text);
  };

  if (path.isEmpty())
    return refuse("Missing Field", "Select a watch folder or provide the full file path to watch.");

  // Relative paths resolve against the process's current directory and are then normalised, so
  // "renders/../out" becomes "<cwd>/out".
  path = QDir::cleanPath(QDir::current().absoluteFilePath(path));
  folder_settings["watch_folder"] = path.toStdString();

  if (mode == "folder" || mode == "multi_folder") {
    if (!QFileInfo(path).isDir())
      return refuse("Invalid Folder", "Select an existing watch folder.");
  } else {
    // File mode needs a file name and an existing parent folder; the file itself may not exist
    // yet.
    QFileInfo info(path);
    if (info.fileName().isEmpty())
      return refuse("Invalid File", "Provide the full file path to watch.");
    QString parent = info.path();
    if (parent.isEmpty() || !QFileInfo(parent).isDir())
      return refuse("Invalid File", "The parent folder for the watched file must already exist.");
  }

  const Record* targets = find_key(folder_settings, "targets");
  if (!targets || !targets->is_array() || targets->empty())
    return refuse("No Targets", "Add at least one target on the Notifications screen.");

  // Targets for which make_client gives nothing are dropped from both lists, so the clients and
  // the records stay parallel.
  auto clients = std::make_shared<ClientList>();
  auto records = std::make_shared<std::vector<Record>>();
  for (const Record& target : *targets) {
    if (!target.is_object()) continue;
    if (auto client = make_client(target)) {
      clients->push_back(std::move(client));
      records->push_back(target);
    }
  }
  // This only adds or replaces records, so targets of other watches keep their lanes.
  _deliveries->update_targets(*records);
  {
    std::lock_guard lock(_guard);
    _clients = std::move(clients);
    _targets = std::move(records);
  }
  report_unavailable_targets(*targets);

  // A watch that already runs keeps its watcher; the target lists above have still been refreshed.
  for (const Watch& w : _watches)
    if (w.id == folder_id) return;

  // Every callback of this watch sees the folder settings as they were when it started, whatever
  // is saved later.
  auto snapshot = std::make_shared<const Record>(folder_settings);
  std::weak_ptr<Link> link = _link;
  // Reports arrive on detection threads, some under a detection lock: they only hand work on.
  auto on_ready = [link, folder_id, snapshot](const std::string& p, const std::string& name,
                                              const std::string& folder, const std::string& time) {
    if (auto l = link.lock()) {
      std::lock_guard lock(l->mutex);
      if (l->engine) l->engine->_on_file_ready(folder_id, snapshot, p, name, folder, time);
    }
  };
  auto on_failed = [link, folder_id, snapshot](const std::string& p, const std::string& name,
                                               const std::string& folder, const std::string& time,
                                               const std::string& reason) {
    if (auto l = link.lock()) {
      std::lock_guard lock(l->mutex);
      if (l->engine) l->engine->_on_file_failed(folder_id, snapshot, p, name, folder, time, reason);
    }
  };

  ChoosingNotifier::Options notifier;
  notifier.poll_interval = poll_interval_of(folder_settings);
  // The status bar keeps the notice until the watch stops; the log has it once.
  auto polling_notice = [link, folder_id, interval = notifier.poll_interval](WatchReason reason,
                                                                             std::string advice) {
    return
        [link, folder_id, interval, reason, advice = std::move(advice)](const std::string& root) {
          auto l = link.lock();
          if (!l) return;
          std::lock_guard lock(l->mutex);
          if (!l->engine) return;
          const QString text = q(watch_method_text({WatchMethod::polling, reason}, interval)) +
                               QStringLiteral(": %1").arg(q(root));
          l->engine->post_log(QStringLiteral("⚠  %1. %2").arg(text, q(advice).replace('\n', ' ')),
                              colour("code"), folder_id);
          AppEngine* engine = l->engine;
          QMetaObject::invokeMethod(
              engine,
              [engine, folder_id, details = text + QStringLiteral("\n") + q(advice)] {
                if (engine->_window) engine->_window->watch_limit_reached(folder_id, details);
              },
              Qt::QueuedConnection);
        };
  };
  notifier.on_watch_limit = polling_notice(WatchReason::watch_limit, watch_limit_advice());
  notifier.on_no_events = polling_notice(WatchReason::no_events, no_events_advice());
  // The render wait defaults to 20 when the setting is missing or not a number.
  auto watcher = std::make_shared<FolderWatcher>(
      std::vector<std::string>{path.toStdString()},
      get_string_list(folder_settings, "file_extensions"),
      get_bool(folder_settings, "recursive", false), on_ready, on_failed, mode,
      get_number(folder_settings, "render_wait_time", 20), Clock::steady(), std::move(notifier));
  // A record written before ignore rules existed gets the usual ones.
  const Record* ignore = find_key(folder_settings, "ignore_patterns");
  // Only a missing key takes the defaults; a present but empty list ignores nothing.
  watcher->set_ignore_patterns(ignore ? get_string_list(folder_settings, "ignore_patterns")
                                      : default_ignore_patterns());
  // Said once each way: the held files are looked at again when the folder is back.
  watcher->set_reachability_callback([link, folder_id](const std::string& folder, bool reachable) {
    // Runs on a watcher thread, so the log line and the status both go through the posting calls.
    auto l = link.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    if (!l->engine) return;
    if (reachable) {
      l->engine->post_log(QStringLiteral("✔  Folder reachable again: %1").arg(q(folder)),
                          colour("green"), folder_id);
      l->engine->post_status(QStringLiteral("Watching  ·  folder back: %1").arg(q(folder)),
                             colour("green"));
    } else {
      l->engine->post_log(
          QStringLiteral("⚠  Folder unreachable: %1  —  pending files are held and checked again "
                         "when it is back")
              .arg(q(folder)),
          colour("code"), folder_id);
      l->engine->post_status(QStringLiteral("Folder unreachable:  %1").arg(q(folder)),
                             colour("code"));
    }
  });
  watcher->set_sequence_callback(progress_settings(folder_settings),
                                 [link, folder_id, snapshot](const SequenceReport& r) {
                                   if (auto l = link.lock()) {
                                     std::lock_guard lock(l->mutex);
                                     if (l->engine)
                                       l->engine->on_sequence_report(folder_id, snapshot, r);
                                   }
                                 });
  // Each frame is checked as it passes, so the completion need not wait for all of them.
  watcher->set_frame_callback([link, folder_id, snapshot](const SequenceFrame& f) {
    // The frame is recorded in the history before its check is queued, keeping history order with
    // detection.
    if (auto l = link.lock()) {
      std::lock_guard lock(l->mutex);
      if (!l->engine) return;
      l->engine->_history->record_frame(f.sequence, f.frame, f.path);
      l->engine->_checks->frame(folder_id.toStdString(), f.sequence, f.path, f.frame,
                                verify_mode_of(*snapshot));
    }
  });
  // The watch is listed before start() runs. The detached thread holds its own shared pointer, so
  // the watcher outlives a stop that comes first.
  _watches.push_back({folder_id, watcher, path});
  // Starting may stat a slow share: off the window's thread, and nothing waits for it.
  std::thread([watcher] { watcher->start(); }).detach();

  if (EngineWatcherPage* page = _window ? _window->watcher_page() : nullptr)
    page->set_buttons_state(folder_id, true);
  // With more than one watch, the status counts them, as "Watching 2 targets".
  if (_watches.size() > 1)
    _set_status(QStringLiteral("Watching %1 targets").arg(_watches.size()), colour("green"));
  else
    _set_status(QStringLiteral("Watching ") + mode_label(mode), colour("green"));
  if (_window) _window->start_blink();
  report_watches();
  // The method line is added only when watch_method_text is not empty.
  _log_append(QStringLiteral("▶  Started watching %1: %2").arg(mode_label(mode), path),
              colour("accent"), folder_id);
  // Only polling is worth a line: file-system events are the normal case.
  if (std::string method =
          watch_method_text(watcher->watch_choice(), poll_interval_of(folder_settings));
      !method.empty())
    _log_append(q(method), colour("subtext"), folder_id);
}

void AppEngine::stop_one(const Watch& watch) {
  // The watch's pending checks are dropped after the watcher stops, so no new reports arrive for
  // it.
  watch.watcher->stop();
  _checks->forget(watch.id.toStdString());
  if (EngineWatcherPage* page = _window ? _window->watcher_page() : nullptr)
    page->set_buttons_state(watch.id, false);
  _log_append(QStringLiteral("■  Stopped"), colour("subtext"), watch.id);
}

void AppEngine::_stop_watching(const std::optional<QString>& folder_id) {
  if (!folder_id) {
    // Moved out before stopping, so _watches is already empty while each watcher stops.
    std::vector<Watch> all = std::move(_watches);
    _watches.clear();
    for (const Watch& w : all) stop_one(w);
  } else {
    auto it = std::find_if(_watches.begin(), _watches.end(),
                           [&](const Watch& w) { return w.id == *folder_id; });
    if (it != _watches.end()) {
      Watch w = *it;
      _watches.erase(it);
      stop_one(w);
    } else if (EngineWatcherPage* page = _window ? _window->watcher_page() : nullptr) {
      // An id with no running watch still gets its buttons reset.
      page->set_buttons_state(*folder_id, false);
    }
  }
  update_status_after_stop();
  report_watches();
}

void AppEngine::update_status_after_stop() {
  if (_watches.empty()) {
    if (_window) _window->stop_blink();
    _set_status(QStringLiteral("Idle  ·  not watching"), colour("subtext"));
  } else {
    _set_status(QStringLiteral("Watching %1 targets").arg(_watches.size()), colour("green"));
  }
}

void AppEngine::shutdown() {
  // Closes rather than joins, so intake stops now and the destructor does the waiting.
  _shutting_down = true;
  _farm->stop();
  _stop_watching();
  _deliveries->close();
  _media_pool->close();
  _pool->close();
}

void AppEngine::wait_for_deliveries() {
  // Media tasks fill in deliveries, whose attempts run on the other pool.
  _media_pool->wait_idle();
  // wait_settled() also returns while targets wait out a back-off, so waiting deliveries may
  // remain afterwards.
  _pool->wait_idle();
  _deliveries->wait_settled();
  _pool->wait_idle();
}

std::size_t AppEngine::waiting_deliveries() const {
  return _deliveries->waiting();
}

std::vector<TargetDeliveryState> AppEngine::delivery_states() const {
  return _deliveries->states();
}

bool AppEngine::_is_dnd_active(const Record* folder_settings) const {
  const QTime now = QTime::currentTime();
  // A multi-folder watch uses its own quiet hours; every other watch, or none, uses the global
  // settings.
  if (folder_settings && get_string(*folder_settings, "watch_mode") == "multi_folder")
    return is_dnd_active(*folder_settings, now);
  return is_dnd_active(*settings(), now);
}

void AppEngine::post_status(const QString& text, const QString& colour) {
  // Callable from detection and pool threads; the change is applied later on the engine's thread.
  QMetaObject::invokeMethod(
      this, [this, text, colour] { _set_status(text, colour); }, Qt::QueuedConnection);
}

void AppEngine::post_log(const QString& text, const QString& colour, const QString& folder_id) {
  QMetaObject::invokeMethod(
      this, [this, text, colour, folder_id] { _log_append(text, colour, folder_id); },
      Qt::QueuedConnection);
}

void AppEngine::_on_file_ready(const QString& folder_id,
                               std::shared_ptr<const Record> folder_settings,
                               const std::string& path, const std::string& display_name,
                               const std::string& folder, const std::string& time_text) {
  // Checked before anything is said or made durable: a render that is not whole is one failure,
  // never also a finished one. Reports made meanwhile wait behind it.
  const VerifyMode mode = verify_mode_of(*folder_settings);
  // A render that is not whole becomes a failure report; a whole one goes on as finished, with the
  // check's warning lines.
  _checks->check_then_report(
      folder_id.toStdString(), path, mode,
      [this, folder_id, folder_settings = std::move(folder_settings), path, display_name, folder,
       time_text](const RenderVerdict& verdict) {
        if (!verdict.whole)
          return report_failure(folder_id, folder_settings, path, display_name, folder, time_text,
                                verdict.failure_reason());
        on_ready_event(EventKind::finished, folder_id, folder_settings, path, display_name, folder,
                       time_text, {}, verdict.warning_lines());
      });
}

// Logs the event, records a finished render in the history, then queues one pending text entry per
// target that takes this kind. A media-pool task fills those entries with metadata, a thumbnail
// and the first stage. Sequence events bring their own history row and thread key.
void AppEngine::on_ready_event(EventKind kind, const QString& folder_id,
                               std::shared_ptr<const Record> folder_settings,
                               const std::string& path, const std::string& display_name,
                               const std::string& folder, const std::string& time_text,
                               const std::string& details, const std::string& warnings,
                               Record sequence, const std::string& thread,
                               const std::string& sequence_render) {
  post_status(QStringLiteral("Last:  %1  @  %2").arg(q(display_name), q(time_text)),
              colour("green"));
  post_log(QStringLiteral("●  %1  —  %2").arg(q(display_name), q(time_text)), colour("accent"),
           folder_id);
  for (const QString& line : warning_log_lines(display_name, warnings))
    post_log(line, colour("code"), folder_id);
  // A sequence's reports are recorded as detection makes them, in their order with its frames.
  const std::string render =
      kind == EventKind::finished
          ? _history->record(HistoryKind::finished, path, display_name, folder)
          : sequence_render;
  // Quiet hours make every entry of this event silent.
  const bool silent = _is_dnd_active(folder_settings.get());
  const Record& fs = *folder_settings;
  const bool send_file = get_bool(fs, "send_file", false);
  const bool thumbs = get_bool(fs, "generate_thumbnails", false);
  const double value = get_number(fs, "thumbnail_value", 1);
  const bool is_pct = get_bool(fs, "thumbnail_is_percentage", false);
  const bool is_frame = get_bool(fs, "thumbnail_is_frame", true);

  std::shared_ptr<const std::vector<Record>> targets;
  {
    std::lock_guard lock(_guard);
    // Copies the pointer under _guard; a watch started meanwhile replaces the list without
    // affecting this event.
    targets = _targets;
  }
  const std::vector<Record> takers = targets_taking(*targets, kind);
  // A sequence's media are learnt from its first frame, once.
  const bool learn_media = !render.empty() && kind != EventKind::sequence_completed;
  // learn_media is true for a finished or started event that has a history row. A completed
  // sequence learnt its media from its first frame, and a progress event does not come this way.
  const bool whole = kind == EventKind::finished;
  // Thumbnails cost time; no taker, no thumbnail. The history still learns what the media are.
  if (takers.empty()) {
    // Metadata is still read off this thread for the history, but no thumbnail is made.
    if (learn_media)
      _media_pool->submit([this, render, path, whole] {
        _history->record_media(render, path, extract_metadata(path), whole);
      });
    return;
  }
  // On disk and in its place in each lane now, as plain text: a quit, a reload or a kill while
  // the media are read loses nothing, and nothing reported later overtakes it.
  std::vector<OutboxEntry> entries;
  // The check's lines follow the time, before the metadata.
  const std::string when = time_text + warnings;
  // Each warning line starts with "\n", so the findings follow the time on lines of their own.
  const std::string plain = compose_ready_text(display_name, folder, when, {}, details);
  Record event = event_document(kind, path, folder);
  if (sequence.is_object()) event["sequence"] = std::move(sequence);
  add_status(event);
  for (const Record& target : takers) {
    // Each target gets its own id. The first stage is file when send_file is set, and text
    // otherwise, until enrich picks again.
    entries.push_back(OutboxEntry{_deliveries->next_id(),
                                  record_id(target),
                                  false,
                                  path,
                                  plain,
                                  {},
                                  silent,
                                  send_file,
                                  send_file ? OutboxEntry::Stage::kFile : OutboxEntry::Stage::kText,
                                  _clock->now_ms()});
    // A render with a finding keeps its own message: a digest would drop the finding.
    entries.back().foldable = kind == EventKind::finished && warnings.empty();
    // A thread here marks this entry as opening the sequence's message, which later progress
    // entries edit.
    entries.back().thread = thread;
    entries.back().opens_thread = !thread.empty();
    entries.back().render = render;
    entries.back().event = event;
  }
  // Pending entries hold their places and wait on disk as plain text until fill() brings their
  // final content.
  _deliveries->add(entries, true);

  // The lambda captures a copy of the entries, so the vector can still be used below when the pool
  // refuses the task.
  auto enrich = [this, entries, render, learn_media, whole, path, display_name, folder, when,
                 details, send_file, thumbs, value, is_pct, is_frame]() mutable {
    const std::string metadata = extract_metadata(path);
    if (learn_media) _history->record_media(render, path, metadata, whole);
    const std::string text = compose_ready_text(display_name, folder, when, metadata, details);
    std::string thumb;
    // Audio gets no thumbnail. The stage picks file over photo over text, so a thumbnail only
    // matters when send_file is off.
    if (thumbs && !is_audio(path)) thumb = extract_thumbnail(path, value, is_pct, is_frame);
    const OutboxEntry::Stage first = send_file        ? OutboxEntry::Stage::kFile
                                     : !thumb.empty() ? OutboxEntry::Stage::kPhoto
                                                      : OutboxEntry::Stage::kText;
    // The metadata fields go into each entry's event only when there are any. A thumbnail is
    // released only when it exists and is not the render's own path.
    const Record media = metadata_fields(metadata);
    for (OutboxEntry& entry : entries) {
      entry.text = text;
      if (!media.empty()) entry.event["metadata"] = media;
      entry.thumb = thumb;
      entry.stage = first;
      // Each waiting delivery keeps a copy of a temporary thumbnail in the outbox.
      _deliveries->fill(std::move(entry));
    }
    // Gone now, unless a delivery could not keep a copy of it in the outbox.
    if (!thumb.empty() && thumb != path) _deliveries->release_temporary(thumb);
  };
  // When the pool does not take the task, the entries are filled with their plain text, which
  // frees them to go without metadata or thumbnail.
  if (!_media_pool->submit(enrich))
    for (OutboxEntry& entry : entries) _deliveries->fill(std::move(entry));
}

void AppEngine::on_sequence_report(const QString& folder_id,
                                   std::shared_ptr<const Record> folder_settings,
                                   const SequenceReport& report) {
  const std::string watch = folder_id.toStdString();
  // Its progress changes the started message where the service can change a sent one.
  const std::string thread = watch + '#' + std::to_string(report.sequence);
  // The thread key joins the watch and the sequence number, such as "a1#3", so edits reach the
  // right sent message.
  std::string render;
  // Started and progress reports are recorded now. A completed one is recorded only after its
  // frames' checks, so its row can name the bad frames.
  if (report.kind != SequenceReport::Kind::completed)
    render = _history->record(
        report.kind == SequenceReport::Kind::started ? HistoryKind::sequence_started
                                                     : HistoryKind::sequence_progress,
        report.first_path, report.display_name, report.folder, {}, report.sequence);
  switch (report.kind) {
    case SequenceReport::Kind::started:
      return _checks->report(watch, [this, folder_id, folder_settings, report, thread, render] {
        // A farm job's frames: its own message tells of them.
        if (_farm->sequence_started(report.folder)) return;
        // A sequence that the farm claims sends no started message of its own.
        on_ready_event(EventKind::sequence_started, folder_id, folder_settings, report.first_path,
                       report.display_name, report.folder, report.time_text, {}, {}, nullptr,
                       thread, render);
      });
    case SequenceReport::Kind::progress:
      return _checks->report(watch, [this, folder_id, folder_settings, report, thread, render] {
        on_progress_event(folder_id, folder_settings, report.details, report.folder,
                          report.time_text, thread, render);
      });
    case SequenceReport::Kind::completed: {
      // Time per frame and gaps belong to progress reporting: without it the text is as ever.
      std::string details = progress_settings(*folder_settings).on() ? report.details : "";
      // Once its frames' checks are in; the bad ones make one more line.
      return _checks->sequence_completed(
          watch, report.sequence,
          [this, folder_id, folder_settings, report, details](const SequenceFindings& found) {
            // The farm may take the completion; otherwise the bad-frame line becomes the event's
            // warning, and a non-empty one also stops the message being folded into a digest.
            const std::string& bad_frames = found.line;
            const std::string render = _history->record(
                HistoryKind::sequence_completed, report.first_path, report.display_name,
                report.folder, {}, report.sequence, bad_frames);
            if (_farm->sequence_completed(report.folder, found.bad)) return;
            on_ready_event(EventKind::sequence_completed, folder_id, folder_settings,
                           report.first_path, report.display_name, report.folder, report.time_text,
                           details, bad_frames.empty() ? "" : "\n" + bad_frames,
                           sequence_fields(report.name, report.frames, report.missing, found.bad),
                           {}, render);
          });
    }
  }
}

void AppEngine::on_progress_event(const QString& folder_id,
                                  std::shared_ptr<const Record> folder_settings,
                                  const std::string& progress, const std::string& folder,
                                  const std::string& time_text, const std::string& thread,
                                  const std::string& render) {
  // Progress goes out as text entries that edit the sequence's started message, through
  // queue_texts.
  post_log(QStringLiteral("…  %1  —  %2").arg(q(progress), q(time_text)), colour("subtext"),
           folder_id);
  queue_texts(EventKind::sequence_progress, compose_progress_text(progress, folder, time_text),
              _is_dnd_active(folder_settings.get()),
              event_document(EventKind::sequence_progress, {}, folder), thread, render);
}

void AppEngine::add_status(Record& event) const {
  // Adds {"watching": [...], "waiting": N}. The waiting count is read from the queue without
  // holding _guard.
  Record watching = Record::array();
  {
    std::lock_guard lock(_guard);
    for (const std::string& folder : _watched) watching.push_back(folder);
  }
  event["status"] = Record{{"watching", std::move(watching)}, {"waiting", _deliveries->waiting()}};
}

void AppEngine::queue_texts(EventKind kind, const std::string& text, bool silent, Record event,
                            const std::string& thread, const std::string& render) {
  add_status(event);
  std::shared_ptr<const std::vector<Record>> targets;
  {
    std::lock_guard lock(_guard);
    targets = _targets;
  }
  // Only failure events set the entry's failure flag.
  const bool failure = kind == EventKind::failed;
  std::vector<OutboxEntry> entries;
  // A kind that no target takes queues nothing.
  for (const Record& target : targets_taking(*targets, kind))
    entries.push_back(OutboxEntry{_deliveries->next_id(),
                                  record_id(target),
                                  failure,
                                  {},
                                  text,
                                  {},
                                  silent,
                                  false,
                                  OutboxEntry::Stage::kText,
                                  _clock->now_ms()});
  for (OutboxEntry& entry : entries) {
    entry.event = event;
    entry.thread = thread;
    // A thread makes the entry an edit of the message that thread opened, rather than a new one.
    entry.edit = !thread.empty();
    entry.render = render;
  }
  if (!entries.empty()) _deliveries->add(std::move(entries));
}

void AppEngine::_on_file_failed(const QString& folder_id,
                                std::shared_ptr<const Record> folder_settings,
                                const std::string& path, const std::string& file_name,
                                const std::string& folder, const std::string& time_text,
                                const std::string& reason) {
  // Going through the watch's report queue keeps the failure in order behind checks still running
  // for that watch.
  _checks->report(
      folder_id.toStdString(), [this, folder_id, folder_settings = std::move(folder_settings), path,
                                file_name, folder, time_text, reason] {
        report_failure(folder_id, folder_settings, path, file_name, folder, time_text, reason);
      });
}

void AppEngine::report_failure(const QString& folder_id,
                               const std::shared_ptr<const Record>& folder_settings,
                               const std::string& path, const std::string& file_name,
                               const std::string& folder, const std::string& time_text,
                               const std::string& reason) {
  // The history row is written first, so the queued entries can carry its id and the delivery's
  // outcome joins it.
  const std::string render = _history->record(HistoryKind::failed, path, file_name, folder, reason);
  const std::string text = compose_failure_text(file_name, folder, time_text, reason);
  post_status(QStringLiteral("Failed:  %1").arg(q(file_name)), colour("red"));
  post_log(QStringLiteral("❌  %1  —  %2").arg(q(file_name), q(reason)), colour("red"), folder_id);
  Record event = event_document(EventKind::failed, path, folder);
  event["reason"] = reason;
  queue_texts(EventKind::failed, text, _is_dnd_active(folder_settings.get()), std::move(event), {},
              render);
}

void AppEngine::_notify_client(NotificationClient& client, const std::string& path,
                               const std::string& text, bool silent, const std::string& thumb_path,
                               bool send_file) {
  // Passes the arguments to deliver_ready unchanged.
  deliver_ready(client, path, text, silent, thumb_path, send_file);
}

}  // namespace talvex
