/*
 * Runs the two one-shot commands, test and notify, that report per target on standard output and
 * return an exit status. Both load the settings through settings_or_say, which reads the file and
 * resolves secrets kept outside it, then walk the "targets" array. The test command builds each
 * client and calls its test_connection directly, then asks each farm source to check itself. The
 * notify command verifies one file, composes a ready or failure text, and queues one outbox entry
 * per usable target on a DeliveryQueue. It waits up to the given seconds, then prints each
 * target's delivery state.
 */
#include "app/commands.h"

#include <QDir>
#include <QFileInfo>
#include <QTime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "app/settings_source.h"
#include "common/console.h"
#include "common/record_id.h"
#include "core/config.h"
#include "core/media.h"
#include "core/verify.h"
#include "core/watcher.h"
#include "engine/delivery.h"
#include "engine/delivery_clock.h"
#include "engine/delivery_queue.h"
#include "engine/engine.h"
#include "engine/outbox.h"
#include "engine/worker_pool.h"
#include "integrations/client_factory.h"
#include "integrations/farm_source.h"
#include "integrations/notification_client.h"
#include "integrations/target.h"

namespace talvex {

namespace {

// Flushes after every line so each result shows up at once, even when a later target takes long to
// answer.
void out_line(const QString& text) {
  std::fputs(text.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The prefix and the newline are joined into one buffer and written with a single fwrite.
void err_line(const QString& text) {
  const QByteArray line = "talvex: " + text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
}

// The settings with their secrets, from wherever the file keeps them; `origins` says where.
std::optional<Record> settings_or_say(const QString& config_path,
                                      std::vector<SecretOrigin>* origins = nullptr) {
  // On a read failure the error is printed here and an empty optional is returned, so callers only
  // map it to kExitConfig. Secrets are resolved with the keyring allowed, as for a user at a
  // terminal.
  QString error;
  std::optional<Record> settings = read_settings_file(config_path, &error);
  if (!settings) {
    err_line(error);
    return settings;
  }
  std::vector<SecretOrigin> found =
      resolve_outside_secrets(*settings, config_path, /*with_keyring=*/true);
  // Callers that pass no `origins` simply drop what was found.
  if (origins) *origins = std::move(found);
  return settings;
}

// A missing or non-array "targets" yields an empty array, so the callers' loops run zero times
// instead of failing.
Record targets_of(const Record& settings) {
  const Record* targets = find_key(settings, "targets");
  return targets && targets->is_array() ? *targets : Record::array();
}

// The record whose choices apply to `path`: in multi-folder mode the folder that holds it
// (the deepest one), otherwise the top level.
const Record& choices_for(const Record& settings, const QString& path) {
  // Example: folders "/r" and "/r/shots" with path "/r/shots/a.exr": both prefixes "/r/" and
  // "/r/shots/" match, and "/r/shots" wins with length 8 against 2.
  if (get_string(settings, "watch_mode") != "multi_folder") return settings;
  const Record* best = &settings;
  // Starts at -1 so that a matching folder of any length replaces the top level.
  qsizetype best_length = -1;
  const Record* folders = find_key(settings, "watch_folders");
  if (!folders || !folders->is_array()) return settings;
  for (const Record& folder : *folders) {
    if (!folder.is_object()) continue;
    const QString dir = QDir::cleanPath(QString::fromStdString(get_string(folder, "path")));
    // Folders whose path is empty or cleans to "." are skipped and never claim a file.
    if (dir.isEmpty() || dir == QLatin1String(".")) continue;
    // The trailing slash keeps "/r" from matching "/r2/x"; a root "/" already ends with one.
    const QString prefix = dir.endsWith('/') ? dir : dir + '/';
    // The strict comparison keeps the first of two equally long folders.
    if (path.startsWith(prefix) && dir.size() > best_length) {
      best = &folder;
      best_length = dir.size();
    }
  }
  return *best;
}

// A present value that is not a number, such as a string, also gives `fallback`.
double number(const Record& rec, std::string_view key, double fallback) {
  const Record* v = find_key(rec, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

// Lists the names of all object targets and farm sources before filtering, so a wrong `target` can
// be answered with every valid name.
int run_test_command(const QString& config_path, const QString& target) {
  std::vector<SecretOrigin> origins;
  std::optional<Record> settings = settings_or_say(config_path, &origins);
  if (!settings) return kExitConfig;
  // Both maps are looked up by target id: `unresolved` gives why a secret is missing, and
  // `sources` gives where the secrets were read from.
  const std::map<std::string, std::string> unresolved = unresolved_owners(origins);
  const std::map<std::string, QString> sources = secret_sources(origins);
  int tried = 0, failed = 0;
  QStringList names;
  for (const Record& record : targets_of(*settings)) {
    if (record.is_object()) names << QString::fromStdString(target_display_name(record));
    if (!record.is_object()) continue;
    const QString name = QString::fromStdString(target_display_name(record));
    if (!target.isEmpty() && name != target) continue;
    ++tried;
    bool ok = false;
    std::string message;
    const std::string id = get_string(record, "id");
    try {
      // A target with an unresolved secret is never contacted; `ok` stays false, so it counts as
      // failed and the reason is printed.
      if (auto reference = unresolved.find(id); reference != unresolved.end()) {
        message = reference->second;
      } else if (std::unique_ptr<NotificationClient> client = make_client_unchecked(record);
                 !client) {
        // A null client means the type is not known; a target without "type" is shown as
        // "telegram".
        message = "unknown target type " + get_string(record, "type", "telegram");
      } else {
        std::tie(ok, message) = client->test_connection();
      }
    } catch (const std::exception& e) {
      // Any exception from building or testing one target becomes that target's failure note, and
      // the loop goes on to the rest.
      message = e.what();
    }
    if (!ok) ++failed;
    QStringList notes;
    if (!message.empty()) notes << QString::fromStdString(message);
    if (auto source = sources.find(id); source != sources.end()) notes << source->second;
    // Example: "Render Bot: failed (reason; source)", or just "Render Bot: sent" when there are no
    // notes.
    out_line(QStringLiteral("%1: %2%3")
                 .arg(name, ok ? QStringLiteral("sent") : QStringLiteral("failed"),
                      notes.isEmpty()
                          ? QString()
                          : QStringLiteral(" (%1)").arg(notes.join(QStringLiteral("; ")))));
  }
  // Farm sources answer for themselves: the manager, and the broker it publishes to.
  for (const Record& record : get_object_list(*settings, "farm_sources")) {
    const QString name = QString::fromStdString(get_string(record, "name", "Farm"));
    names << name;
    if (!target.isEmpty() && name != target) continue;
    ++tried;
    farm::SourceHooks hooks;
    // Each farm source keeps its own file, farm-<id>.json, in the config directory; the id
    // defaults to "farm".
    hooks.memory_file = CONFIG_DIR() / ("farm-" + get_string(record, "id", "farm") + ".json");
    std::unique_ptr<farm::FarmSource> source = farm::make_farm_source(record, hooks);
    if (!source) {
      ++failed;
      out_line(QStringLiteral("%1: failed (the farm source is incomplete)").arg(name));
      continue;
    }
    // The check's detail lines are printed indented under the ok or failed line.
    const auto [ok, lines] = source->check();
    if (!ok) ++failed;
    out_line(
        QStringLiteral("%1: %2").arg(name, ok ? QStringLiteral("ok") : QStringLiteral("failed")));
    for (const std::string& line : lines)
      out_line(QStringLiteral("  %1").arg(QString::fromStdString(line)));
  }
  // With no filter, or no names at all, the settings lack targets and the result is kExitConfig.
  // Otherwise the name matched nothing, which gives kExitUsage.
  if (tried == 0) {
    if (target.isEmpty() || names.isEmpty())
      err_line(QStringLiteral("The settings have no notification targets."));
    else
      err_line(QStringLiteral("No target is called '%1'; the targets are: %2.")
                   .arg(target, names.join(QStringLiteral(", "))));
    return target.isEmpty() || names.isEmpty() ? kExitConfig : kExitUsage;
  }
  return failed == 0 ? 0 : 1;
}

// Rejects a missing path, a directory or any other non-regular file with status 1 before the
// settings are even read.
int run_notify_command(const QString& config_path, const QString& file, int wait_seconds) {
  const QFileInfo info(file);
  if (!info.exists()) {
    err_line(QStringLiteral("%1: No such file").arg(file));
    return 1;
  }
  if (info.isDir()) {
    err_line(QStringLiteral("%1: is a directory").arg(file));
    return 1;
  }
  if (!info.isFile()) {
    err_line(QStringLiteral("%1: not a regular file").arg(file));
    return 1;
  }
  std::vector<SecretOrigin> origins;
  std::optional<Record> settings = settings_or_say(config_path, &origins);
  if (!settings) return kExitConfig;
  const std::map<std::string, std::string> unresolved = unresolved_owners(origins);
  // Standard output holds one result line per target; retries and refusals are told beside it.
  set_console_output(stderr);
  // The cleaned absolute path lets choices_for's prefix test work whatever the working directory,
  // and it is the path stored in every entry.
  const QString path = QDir::cleanPath(info.absoluteFilePath());
  const std::string p = path.toStdString();
  const Record& fs = choices_for(*settings, path);

  // "HH:MM:SS" needs 9 bytes with its terminator, well inside 16.
  char when[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%H:%M:%S", &tm);
  // The check a watch of these choices makes: a file that is not whole is a failure, told to the
  // targets that take failures, and the command ends with its own status.
  const RenderVerdict verdict = verify_render(p, verify_mode_of(fs));
  // Warnings are printed to standard error one per line and also appended to the ready text after
  // the time.
  const bool broken = !verdict.whole;
  if (broken)
    err_line(QStringLiteral("%1: %2").arg(file, QString::fromStdString(verdict.failure_reason())));
  for (const QString& finding :
       QString::fromStdString(verdict.warning_lines()).split('\n', Qt::SkipEmptyParts))
    err_line(QStringLiteral("%1: %2").arg(file, finding));
  // Only a whole file gets metadata; a broken one gets its failure reason instead.
  const std::string text =
      broken ? compose_failure_text(file_name_of(p), folder_of(p), when, verdict.failure_reason())
             : compose_ready_text(file_name_of(p), folder_of(p), when + verdict.warning_lines(),
                                  extract_metadata(p));
  // Quiet hours are judged by the file's folder choices at the current local time, and `silent`
  // travels in each entry.
  const bool silent = is_dnd_active(fs, QTime::currentTime());
  // A broken file is never attached and never thumbnailed.
  const bool send_file = !broken && get_bool(fs, "send_file", false);
  std::string thumb;
  if (!broken && get_bool(fs, "generate_thumbnails", false))
    thumb = extract_thumbnail(p, number(fs, "thumbnail_value", 1),
                              get_bool(fs, "thumbnail_is_percentage", false),
                              get_bool(fs, "thumbnail_is_frame", true));
  // The first stage prefers the file, then a photo when a thumbnail was made, and otherwise plain
  // text.
  const OutboxEntry::Stage first = send_file        ? OutboxEntry::Stage::kFile
                                   : !thumb.empty() ? OutboxEntry::Stage::kPhoto
                                                    : OutboxEntry::Stage::kText;

  // The same queue as the service's: retries, the services' delays and the pace, and whatever is
  // not through by the deadline waits in the outbox for the next start.
  WorkerPool pool(5);
  SystemDeliveryClock clock;
  Outbox outbox(CONFIG_DIR() / "outbox");
  // A missing or non-positive maximum age falls back to 24 hours, so the queue gets 86400 seconds.
  const double hours = number(*settings, "delivery_max_age_hours", 24);
  int tried = 0, incomplete = 0;
  std::vector<OutboxEntry> entries;
  {
    DeliveryQueue queue(pool, &outbox, clock, (hours > 0 ? hours : 24) * 3600);
    queue.set_targets(get_object_list(*settings, "targets"));
    for (const Record& record : targets_of(*settings)) {
      if (!record.is_object()) continue;
      ++tried;
      // `tried` counts every object target, including those skipped for taking no failures; a
      // skipped target does not count as failed.
      if (broken && !target_takes(record, EventKind::failed)) {
        out_line(QStringLiteral("%1: not sent (it takes no failures)")
                     .arg(QString::fromStdString(target_display_name(record))));
        continue;
      }
      // A target whose client cannot be built never enters the queue. Its reason is the unresolved
      // secret when there is one.
      if (!make_client(record)) {
        ++incomplete;
        const auto reference = unresolved.find(get_string(record, "id"));
        out_line(QStringLiteral("%1: failed (%2)")
                     .arg(QString::fromStdString(target_display_name(record)),
                          reference == unresolved.end()
                              ? QStringLiteral("the target is incomplete")
                              : QString::fromStdString(reference->second)));
        continue;
      }
      // A broken file's entry carries no path. Each entry takes its id from the queue and its
      // creation time from the same clock the queue uses.
      entries.push_back(OutboxEntry{queue.next_id(), record_id(record), broken,
                                    broken ? std::string() : p, text, thumb, silent, send_file,
                                    first, clock.now_ms()});
    }
    queue.add(entries);
    // A negative wait is treated as zero, so the deadline is now.
    queue.wait_delivered(std::chrono::steady_clock::now() +
                         std::chrono::seconds(std::max(0, wait_seconds)));
    queue.close();
    pool.join();  // the attempts that run end
    // Starts from the targets that never entered the queue, since they have no delivery state.
    int failed = incomplete;
    // The states are read only after the pool has joined, so none of them change while they are
    // printed.
    for (const TargetDeliveryState& st : queue.states()) {
      const QString name = QString::fromStdString(st.name);
      const QString why = st.last_error.empty()
                              ? QString()
                              : QStringLiteral(" (%1)").arg(QString::fromStdString(st.last_error));
      // A target still waiting stays in the outbox and counts as failed. Only a target whose last
      // attempt delivered counts as sent.
      if (st.waiting > 0) {
        ++failed;
        out_line(QStringLiteral("%1: not sent yet, left in the outbox for the next start%2")
                     .arg(name, why));
      } else if (st.last_delivered) {
        out_line(QStringLiteral("%1: sent").arg(name));
      } else {
        ++failed;
        out_line(QStringLiteral("%1: failed%2").arg(name, why));
      }
    }
    // Reuses `incomplete` to carry the total failure count out of the block.
    incomplete = failed;
  }
  // The thumbnail is removed unless it is the file itself. The error_code overload keeps a missing
  // file from throwing.
  if (!thumb.empty() && thumb != p) {
    std::error_code ec;
    std::filesystem::remove(thumb, ec);
  }
  if (tried == 0) {
    err_line(QStringLiteral("The settings have no notification targets."));
    return kExitConfig;
  }
  // A broken file ends with kExitIncomplete, whatever the deliveries did.
  if (broken) return kExitIncomplete;
  return incomplete == 0 ? 0 : 1;
}

}  // namespace talvex
