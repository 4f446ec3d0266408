/*
 * Probes every notification target on a worker thread at start-up while a modal, frameless dialog
 * shows a busy bar. The thread copies the target list, asks a client for each target to warm up
 * its connection, and reports one live flag per display name. The dialog accepts as soon as any
 * target answers and keeps the results; otherwise it shows Exit and Retry. Retry and destruction
 * both go through _finish_thread, so at most one probe exists at a time.
 */
#include "ui/startup_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "integrations/client_factory.h"
#include "integrations/notification_client.h"
#include "integrations/target.h"
#include "ui/glass_utils.h"

namespace talvex {

NetworkWarmupThread::NetworkWarmupThread(const Record& settings, QObject* parent)
    : QThread(parent) {
  const Record* targets = find_key(settings, "targets");
  // A missing or non-array "targets" entry becomes an empty list, which run() then reports as
  // success.
  _targets = targets && targets->is_array() ? *targets : Record::array();
}

void NetworkWarmupThread::run() {
  // Having no targets is not a network failure: the dialog is accepted with empty results.
  if (_targets.empty()) {
    emit success({});
    return;
  }
  ProbeResults results;
  for (const Record& target : _targets) {
    // A stopped probe returns without emitting either signal.
    if (_stop_requested) return;
    const QString name = QString::fromStdString(target_display_name(target));
    bool live = false;
    // A non-object entry, or one make_client yields no client for, counts as not live but still
    // gets a row.
    if (auto client = target.is_object() ? make_client(target) : nullptr)
      live = client->warmup_connection();
    // Repeated names merge: the last probe of a name sets its flag, at the place the name first
    // appeared. For example, A dead, B live, A live gives [(A, true), (B, true)].
    auto it = std::find_if(results.begin(), results.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != results.end())
      it->second = live;
    else
      results.append({name, live});
  }
  bool any_live =
      std::any_of(results.begin(), results.end(), [](const auto& e) { return e.second; });
  // One live target is enough; an all-dead list emits failed even though results were gathered.
  if (any_live)
    emit success(results);
  else
    emit failed();
}

NetworkStartupDialog::NetworkStartupDialog(const Record& settings, QWidget* parent)
    : QDialog(parent), _settings(settings) {
  setWindowTitle("Connecting...");
  setModal(true);
  setFixedSize(400, 200);
  setWindowFlags((windowFlags() | Qt::FramelessWindowHint) & ~Qt::WindowContextHelpButtonHint);
  setObjectName("Card");
  apply_glass_to_dialog(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);

  _status = new QLabel("Setting up network connections...", this);
  _status->setObjectName("SectionTitle");
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);  // the two-line failure text must not be cut at the dialog edge
  layout->addWidget(_status);

  _progress = new QProgressBar(this);
  // A 0..0 range draws Qt's busy indicator, since the probe reports no progress.
  _progress->setRange(0, 0);
  layout->addWidget(_progress);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  _exit_button = new QPushButton("Exit App", this);
  _exit_button->setProperty("variant", "secondary");
  _retry_button = new QPushButton("Retry Connection", this);
  _retry_button->setProperty("variant", "primary");
  _exit_button->hide();
  _retry_button->hide();
  buttons->addWidget(_exit_button);
  buttons->addWidget(_retry_button);
  layout->addLayout(buttons);

  connect(_exit_button, &QPushButton::clicked, this, &QDialog::reject);
  connect(_retry_button, &QPushButton::clicked, this, &NetworkStartupDialog::_start_probe);

  _start_probe();
}

NetworkStartupDialog::~NetworkStartupDialog() {
  _finish_thread();
}

void NetworkStartupDialog::paintEvent(QPaintEvent*) {
  paint_window_background(this);
}

// A probe still running when the dialog goes (Escape) is told to stop and awaited, so it never
// reports to a dialog that no longer exists nor runs while the program tears down.
void NetworkStartupDialog::_finish_thread() {
  if (!_thread) return;
  disconnect(_thread, nullptr, this, nullptr);
  _thread->request_stop();
  _thread->wait();
  delete _thread;
  _thread = nullptr;
}

void NetworkStartupDialog::_start_probe() {
  _finish_thread();
  _status->setText("Setting up network connections...");
  _progress->show();
  _exit_button->hide();
  _retry_button->hide();
  _thread = new NetworkWarmupThread(_settings);
  // The thread emits from its own thread; queued connections run the slots on the dialog's thread,
  // where they may touch widgets.
  connect(_thread, &NetworkWarmupThread::success, this, &NetworkStartupDialog::_on_success,
          Qt::QueuedConnection);
  connect(_thread, &NetworkWarmupThread::failed, this, &NetworkStartupDialog::_on_failed,
          Qt::QueuedConnection);
  _thread->start();
}

void NetworkStartupDialog::_on_success(const ProbeResults& results) {
  _results = results;
  accept();
}

void NetworkStartupDialog::_on_failed() {
  _status->setText("No network connection.\nPlease check your internet and try again.");
  _progress->hide();
  _exit_button->show();
  _retry_button->show();
}

}  // namespace talvex
