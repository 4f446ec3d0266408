// QtKeychain behind the module seam. Every job runs on one thread of the module's own, so a caller
// on the window's thread never spins a nested event loop, and a keyring that hangs costs the
// caller its bound and nothing more.
#include "keyring/module.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// The Secret Service's bus name, accepted either as a running service or as one the bus can start
// on demand.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Bound in milliseconds for the direct Locked-property call, and for how long shutdown waits for
// the module thread to quit.
constexpr int kBusCallMs = 3000;

// Shared by the waiting caller and the job's completion on the module thread; held by shared_ptr
// so a job finishing after the caller gave up still writes into live memory.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = talvex_keyring_failed;
  std::string text;
};

// Sets the result under the mutex before notifying; done is the waiter's predicate, so a finish
// that lands before the wait begins is not lost.
void finish(const std::shared_ptr<Outcome>& outcome, int status, const QString& text) {
  std::lock_guard lock(outcome->mutex);
  outcome->status = status;
  outcome->text = text.toStdString();
  outcome->done = true;
  outcome->done_cv.notify_all();
}

// Whether anything on the session bus could answer for the Secret Service.
bool secret_service_reachable(QString* why) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *why = QStringLiteral("there is no session bus (%1)").arg(bus.lastError().message());
    return false;
  }
  QDBusConnectionInterface* iface = bus.interface();
  // A running service answers at once; otherwise one the bus could activate also counts.
  if (iface->isServiceRegistered(QString::fromLatin1(kSecretsName))) return true;
  const QDBusReply<QStringList> names = iface->call(QStringLiteral("ListActivatableNames"));
  if (names.isValid() && names.value().contains(QString::fromLatin1(kSecretsName))) return true;
  *why = QStringLiteral("no Secret Service runs on the session bus (%1 is not provided)")
             .arg(QString::fromLatin1(kSecretsName));
  return false;
}

// A locked collection hides its items, so a read there looks like one that found nothing.
bool default_collection_locked() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      QString::fromLatin1(kSecretsName), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, kBusCallMs);
  // An error reply or empty answer counts as unlocked, so the read is reported as missing rather
  // than locked.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

// Maps a finished job's error to a status; it runs on the module thread, so the extra bus calls in
// the not-found and default cases block only that thread.
void classify(QKeychain::Job* job, int op, const std::shared_ptr<Outcome>& outcome) {
  using QKeychain::Error;
  const QString text = job->errorString();
  QString why;
  switch (job->error()) {
    case QKeychain::NoError:
      if (op == talvex_keyring_read)
        return finish(outcome, talvex_keyring_ok,
                      static_cast<QKeychain::ReadPasswordJob*>(job)->textData());
      return finish(outcome, talvex_keyring_ok, {});
    case QKeychain::EntryNotFound:
      // Removing an entry that is already absent counts as success.
      if (op == talvex_keyring_remove) return finish(outcome, talvex_keyring_ok, {});
      if (default_collection_locked())
        return finish(outcome, talvex_keyring_locked, QStringLiteral("the keyring is locked"));
      return finish(outcome, talvex_keyring_missing, text);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return finish(outcome, talvex_keyring_locked, text);
    case QKeychain::NoBackendAvailable:
      return finish(outcome, talvex_keyring_unavailable, text);
    default:
      // An unclassified error becomes unavailable when no Secret Service is reachable, with that
      // reason replacing the job's text.
      if (!secret_service_reachable(&why)) return finish(outcome, talvex_keyring_unavailable, why);
      return finish(outcome, talvex_keyring_failed, text);
  }
}

// The module's thread, and an object living on it that queued calls run against.
QObject* anchor() {
  // Built once on first use by a thread-safe static initializer; the thread and object are never
  // deleted.
  static QObject* object = [] {
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("keyring"));
    auto* o = new QObject;
    o->moveToThread(thread);
    thread->start();
    // The thread must be gone before the application object is.
    qAddPostRoutine([] {
      // Calling anchor here returns the finished object, since the routine is registered only
      // inside its initializer.
      QThread* t = anchor()->thread();
      t->quit();
      // Waits at most kBusCallMs; a thread stuck in a hung keyring call is left running.
      t->wait(QDeadlineTimer(kBusCallMs));
    });
    return o;
  }();
  return object;
}

void call(int op, const char* service, const char* key, const char* value, std::size_t value_size,
          int timeout_ms, talvex_keyring_sink sink, void* context) {
  // Every path reaches the sink exactly once, through this helper.
  auto answer = [&](int status, const std::string& text) {
    sink(context, status, text.data(), text.size());
  };
  if (!QCoreApplication::instance()) return answer(talvex_keyring_unavailable, "no application");
  auto outcome = std::make_shared<Outcome>();
  const QString svc = QString::fromUtf8(service);
  const QString k = QString::fromUtf8(key);
  // A null value becomes an empty string; only writes use it.
  const QString v = value ? QString::fromUtf8(value, qsizetype(value_size)) : QString();
  // Everything is captured by value, so the queued work never touches the caller's stack after a
  // timeout return.
  QMetaObject::invokeMethod(
      anchor(),
      [op, svc, k, v, outcome] {
        QKeychain::Job* job = nullptr;
        if (op == talvex_keyring_read) {
          job = new QKeychain::ReadPasswordJob(svc);
        } else if (op == talvex_keyring_write) {
          auto* write = new QKeychain::WritePasswordJob(svc);
          write->setTextData(v);
          job = write;
        } else {
          job = new QKeychain::DeletePasswordJob(svc);
        }
        job->setKey(k);
        // No plain-text fallback store: without a keyring backend the job fails.
        job->setInsecureFallback(false);
        // The job is the connection's context, so the handler runs on the module thread where the
        // job lives.
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [op, outcome](QKeychain::Job* j) { classify(j, op, outcome); });
        job->start();
      },
      Qt::QueuedConnection);
  // For example, timeout_ms 5000 with no finish gives "no answer within 5000 ms".
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return outcome->done; })) {
    // Released before the sink runs, so a late finish on the module thread is not blocked
    // meanwhile.
    lock.unlock();
    return answer(talvex_keyring_timed_out,
                  "no answer within " + std::to_string(timeout_ms) + " ms");
  }
  // The lock is still held here, but finish has already run, so nothing waits on it.
  answer(outcome->status, outcome->text);
}

// The table handed to the loader: the module's version beside its one call entry.
const talvex_keyring_api kApi{talvex::keyring_module::kVersion, call};

}  // namespace

// Default visibility keeps this symbol findable by the name in kEntry after dlopen.
extern "C" __attribute__((visibility("default"))) const talvex_keyring_api* talvex_keyring_entry(
    void) {
  return &kApi;
}
