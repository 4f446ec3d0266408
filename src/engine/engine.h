// The controller between the window and the watching machinery: starts and stops one watch per
// folder id, keeps the settings record and the client list, and turns ready and failed renders
// into status, log lines and notifications delivered on a small worker pool.
#pragma once

#include <QObject>
#include <QString>
#include <QTime>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"
#include "engine/delivery.h"
#include "engine/engine_window.h"

namespace talvex {

class DeliveryClock;
class DeliveryQueue;
class DesktopNotifier;
class FarmBridge;
class FolderWatcher;
class HistoryRecorder;
class NotificationClient;
class Outbox;
class RenderChecks;
class WorkerPool;
struct SequenceReport;
struct TargetDeliveryState;

using ClientList = std::vector<std::shared_ptr<NotificationClient>>;

// The quiet-hours rule on a record's dnd keys at the local time of day `now`.
bool is_dnd_active(const Record& settings, const QTime& now);

// One activity-log entry: the escaped text in a span of the given colour.
QString log_line_html(const QString& text, const QString& colour);

// Why `address` cannot be the proxy; nothing when it can. Never quotes the address, which may hold
// credentials.
std::optional<QString> proxy_address_problem(const QString& address);

// The program-wide proxy of a settings record, for every request from now on. An address that
// cannot be one is not used (the environment's proxy is), and the answer says why.
std::optional<QString> apply_proxy_settings(const Record& settings);

class AppEngine : public QObject {
  Q_OBJECT

 public:
  explicit AppEngine(EngineWindow* window = nullptr, QObject* parent = nullptr);
  // With a settings record read elsewhere (another file): the engine's own file is not touched.
  AppEngine(EngineWindow* window, Record settings, QObject* parent = nullptr);
  ~AppEngine() override;

  void _save_settings(const Record& settings);
  void _log_append(const QString& text, const QString& colour,
                   const QString& folder_id = MAIN_FOLDER_ID);
  void _set_status(const QString& text, const QString& colour);
  void _start_watching(const QString& folder_id, Record& folder_settings);
  void _stop_watching(const std::optional<QString>& folder_id = std::nullopt);
  void shutdown();

  // Quiet hours of this moment. A multi-folder watch follows its own folder record (the hours its
  // panel shows); every other watch the engine's settings record.
  bool _is_dnd_active(const Record* folder_settings = nullptr) const;

  void _on_file_ready(const QString& folder_id, std::shared_ptr<const Record> folder_settings,
                      const std::string& path, const std::string& display_name,
                      const std::string& folder, const std::string& time_text);
  void _on_file_failed(const QString& folder_id, std::shared_ptr<const Record> folder_settings,
                       const std::string& path, const std::string& file_name,
                       const std::string& folder, const std::string& time_text,
                       const std::string& reason);
  static void _notify_client(NotificationClient& client, const std::string& path,
                             const std::string& text, bool silent, const std::string& thumb_path,
                             bool send_file);

  // Readers on other threads keep the value they took.
  std::shared_ptr<const Record> settings() const;
  std::shared_ptr<const ClientList> clients() const;
  std::vector<QString> running_ids() const;
  // Whether the watch under `folder_id` observes its folder yet (its thread starts it).
  bool is_observing(const QString& folder_id) const;
  // How many files the watch under `folder_id` is testing now (tests).
  std::size_t pending_count(const QString& folder_id) const;
  // Blocks until every queued task has ended and every delivery has either ended or waits out a
  // back-off after a passing failure (tests, benchmarks, a headless stop).
  void wait_for_deliveries();
  // Deliveries not yet delivered or given up, and each target's last result.
  std::size_t waiting_deliveries() const;
  std::vector<TargetDeliveryState> delivery_states() const;
  // Where every report is remembered.
  HistoryRecorder& history() { return *_history; }

 signals:
  // A delivery was queued or one of its attempts ended; emitted on the engine's thread.
  void deliveries_changed();

 private:
  struct Link;
  struct Watch {
    QString id;
    std::shared_ptr<FolderWatcher> watcher;
    QString path;
  };

  void report_save_failure(const std::string& why);
  void post_status(const QString& text, const QString& colour);
  void post_log(const QString& text, const QString& colour, const QString& folder_id);
  void stop_one(const Watch& watch);
  void update_status_after_stop();
  void connect_page();
  void report_watches();
  void start_deliveries();
  // Hands the waiting count and each target's last error to a window that shows them.
  void report_deliveries();
  void apply_network_settings(const Record& settings);
  // A ready report of any kind: `details` is a line the notification adds under its title,
  // `warnings` the check's "\n⚠️ …" lines it adds after the time. `thread`: the sequence
  // whose progress later changes this message, where the service allows; `render`: the
  // sequence's row in the history (a single file's is made here).
  void on_ready_event(EventKind kind, const QString& folder_id,
                      std::shared_ptr<const Record> folder_settings, const std::string& path,
                      const std::string& display_name, const std::string& folder,
                      const std::string& time_text, const std::string& details,
                      const std::string& warnings = {}, Record sequence = nullptr,
                      const std::string& thread = {}, const std::string& render = {});
  // A failure in its place among the watch's reports.
  void report_failure(const QString& folder_id,
                      const std::shared_ptr<const Record>& folder_settings, const std::string& path,
                      const std::string& file_name, const std::string& folder,
                      const std::string& time_text, const std::string& reason);
  void on_sequence_report(const QString& folder_id, std::shared_ptr<const Record> folder_settings,
                          const SequenceReport& report);
  void on_progress_event(const QString& folder_id, std::shared_ptr<const Record> folder_settings,
                         const std::string& progress, const std::string& folder,
                         const std::string& time_text, const std::string& thread,
                         const std::string& render);
  // The Desktop target's pop-ups, unless someone installed them first.
  void install_desktop_notifier();
  // A background notice: the activity log in a window, the console without one.
  void report_line(const std::string& line);
  // Targets that cannot deliver on this machine say so when a watch starts.
  void report_unavailable_targets(const Record& targets);
  // One text to every current target that takes `kind`; with `thread`, an edit of that thread's
  // message where the service can change it.
  void queue_texts(EventKind kind, const std::string& text, bool silent, Record event,
                   const std::string& thread = {}, const std::string& render = {});
  // Fills in what every event document says of this program: what it watches, what waits.
  void add_status(Record& event) const;

  EngineWindow* _window;
  std::shared_ptr<Link> _link;  // lets detached report threads reach the engine while it lives
  mutable std::mutex _guard;    // over the settings record and the client list
  std::shared_ptr<const Record> _settings;
  std::shared_ptr<const ClientList> _clients;
  // Before the pools: their tasks record until they are joined.
  std::unique_ptr<HistoryRecorder> _history;
  std::vector<Watch> _watches;              // in order of starting; GUI thread only
  std::unique_ptr<WorkerPool> _pool;        // attempts
  std::unique_ptr<WorkerPool> _media_pool;  // checks, metadata, thumbnails; never behind sends
  std::unique_ptr<DeliveryClock> _clock;
  std::unique_ptr<Outbox> _outbox;
  std::unique_ptr<DeliveryQueue> _deliveries;           // attempts run on _pool
  std::shared_ptr<const std::vector<Record>> _targets;  // the records behind _clients
  std::vector<std::string> _watched;                    // the watches' folders, under _guard
  bool _shutting_down = false;
  QString _proxy_problem;                     // the last one reported
  std::shared_ptr<DesktopNotifier> _desktop;  // installed by this engine
  std::unique_ptr<RenderChecks> _checks;      // on _media_pool; keeps each watch's reports in order
  std::unique_ptr<FarmBridge> _farm;          // the farm sources; after the queue it fills
};

}  // namespace talvex
