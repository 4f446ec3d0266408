/*
 * Prints the render history kept in history.sqlite3 in the config directory, as aligned text lines
 * or as one JSON object per line. parse_since turns the --since value into a lower time bound for
 * the query. With a sequence name, print_sequence shows one render with its frame-time statistics
 * instead of the list. JSON lines are assembled by hand in append_render_line, and dump replaces
 * invalid UTF-8 rather than throwing.
 */
#include "app/history_command.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/history/history_store.h"

namespace talvex {

namespace {

// Writes no newline and does not flush; callers build the whole text first.
void out(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
}

void err_line(const QString& text) {
  const QByteArray line = "talvex: " + text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
}

// A zero or negative time prints "-"; other times are shown in local time.
QString local_time(std::int64_t ms) {
  return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                : QStringLiteral("-");
}

// Machines read UTC with its zone spelt out. By hand: a long history prints hundreds of thousands.
nlohmann::ordered_json iso_time(std::int64_t ms) {
  // A missing time becomes JSON null. Keeping ms positive also keeps ms % 1000 from going
  // negative. Example: 1500 gives "1970-01-01T00:00:01.500Z".
  if (ms <= 0) return nullptr;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc)) return nullptr;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return std::string(text);
}

// Under a minute shows one decimal; longer times round to whole seconds. For example, 125.4 gives
// "2 min 5 s" and 3725 gives "1 h 2 min", dropping the seconds.
QString seconds_text(double s) {
  if (s < 60) return QString::number(s, 'f', 1) + QStringLiteral(" s");
  const auto total = static_cast<long long>(s + 0.5);
  if (total < 3600) return QStringLiteral("%1 min %2 s").arg(total / 60).arg(total % 60);
  return QStringLiteral("%1 h %2 min").arg(total / 3600).arg((total % 3600) / 60);
}

nlohmann::ordered_json render_json_media(const HistoryRender& r) {
  nlohmann::ordered_json media = nullptr;
  // The media object is null unless at least one field is known. Each unknown field inside it is
  // null.
  if (r.media.duration_s >= 0 || r.media.width > 0 || !r.media.codecs.empty() || r.media.size >= 0)
    media = {
        {"duration_seconds", r.media.duration_s >= 0 ? nlohmann::ordered_json(r.media.duration_s)
                                                     : nlohmann::ordered_json(nullptr)},
        {"width", r.media.width > 0 ? nlohmann::ordered_json(r.media.width) : nullptr},
        {"height", r.media.height > 0 ? nlohmann::ordered_json(r.media.height) : nullptr},
        {"codecs", r.media.codecs},
        {"size_bytes", r.media.size >= 0 ? nlohmann::ordered_json(r.media.size) : nullptr}};
  return media;
}

// File names need not be valid UTF-8; what cannot be written becomes U+FFFD, never an exception.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One render as a line of JSON, written straight into `line`: a long history prints tens of
// thousands, and a tree of values for each would cost most of the time.
void append_render_line(std::string& line, const HistoryRender& r) {
  // `text` writes a JSON string, and its first use opens the object. `raw` writes an already
  // serialised value, and `time` writes an ISO string or null. The keys come out in this fixed
  // order.
  const auto text = [&](const char* key, const std::string& value, bool first = false) {
    line += first ? "{\"" : ",\"";
    line += key;
    line += "\":";
    line += dump(value);
  };
  const auto raw = [&](const char* key, const std::string& value) {
    line += ",\"";
    line += key;
    line += "\":";
    line += value;
  };
  const auto time = [&](const char* key, std::int64_t ms) { raw(key, dump(iso_time(ms))); };
  text("id", r.uid, true);
  // "kind" is derived from the sequence flag, not stored.
  text("kind", r.sequence ? "sequence" : "file");
  text("name", r.name);
  text("path", r.path);
  text("folder", r.folder);
  text("result", r.result);
  text("reason", r.reason);
  time("first_frame_at", r.first_ms);
  time("last_frame_at", r.last_ms);
  time("reported_at", r.reported_ms);
  raw("frames", std::to_string(r.frames));
  raw("missing_frames", std::to_string(r.missing));
  raw("bad_frames", std::to_string(r.bad));
  text("bad_frame_list", r.bad_frames);
  raw("media", dump(render_json_media(r)));
  line += ",\"deliveries\":[";
  for (std::size_t i = 0; i < r.deliveries.size(); ++i) {
    const HistoryDelivery& d = r.deliveries[i];
    if (i > 0) line += ',';
    // Each delivery is serialised as its own small object; its undelivered time shows as null.
    line += dump({{"target_id", d.target_id},
                  {"target", d.target_name},
                  {"delivered_at", iso_time(d.delivered_ms)},
                  {"attempts", d.attempts},
                  {"last_error", d.last_error}});
  }
  // Every render ends in a newline, so the output is one object per line.
  line += "]}\n";
}

QString delivery_summary(const HistoryRender& r) {
  QStringList parts;
  for (const HistoryDelivery& d : r.deliveries)
    parts << QString::fromStdString(d.target_name) +
                 (d.delivered_ms > 0 ? QStringLiteral(" ✓") : QStringLiteral(" ✗"));
  return parts.join(QStringLiteral(", "));
}

int print_sequence(const HistoryReader& reader, const QString& text, bool json) {
  const std::optional<HistoryRender> found = reader.find_sequence(text.toStdString());
  // An unknown sequence ends with status 1.
  if (!found) {
    err_line(QStringLiteral("no sequence matching '%1' in the history").arg(text));
    return 1;
  }
  const HistoryRender& r = *found;
  const std::vector<HistoryFrame> frames = reader.frames(r.id);
  const FrameStats stats = frame_stats(frames);
  if (json) {
    std::string line;
    append_render_line(line, r);
    // Parses the hand-built line back into a tree so frame_times can be added; this costs one
    // parse for a single render.
    nlohmann::ordered_json o = nlohmann::ordered_json::parse(line);
    nlohmann::ordered_json times = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < stats.seconds.size(); ++i)
      times.push_back({{"frame", stats.numbers[i]}, {"seconds", stats.seconds[i]}});
    nlohmann::ordered_json outliers = nlohmann::ordered_json::array();
    // Outliers are indexes into the stats' arrays, so the frame numbers are looked up from them.
    for (std::size_t i : stats.outliers) outliers.push_back(stats.numbers[i]);
    o["frame_times"] = {{"total_seconds", stats.total_s},   {"mean_seconds", stats.mean_s},
                        {"median_seconds", stats.median_s}, {"max_seconds", stats.max_s},
                        {"outlier_frames", outliers},       {"per_frame", times}};
    line = dump(o) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  QString t;
  t += QStringLiteral("%1 in %2\n")
           .arg(QString::fromStdString(r.name), QString::fromStdString(r.folder));
  t += QStringLiteral("Result:      %1\n").arg(QString::fromStdString(r.result));
  t += QStringLiteral("Frames:      %1 (%2 missing, %3 bad)\n")
           .arg(r.frames)
           .arg(r.missing)
           .arg(r.bad);
  if (!r.bad_frames.empty())
    t += QStringLiteral("Bad frames:  %1\n").arg(QString::fromStdString(r.bad_frames));
  t += QStringLiteral("First frame: %1\nLast frame:  %2\n")
           .arg(local_time(r.first_ms), local_time(r.last_ms));
  // With no per-frame seconds, only the frame counts and dates are shown.
  if (stats.seconds.empty()) {
    t += QStringLiteral("Frame times: not enough frames recorded\n");
  } else {
    t += QStringLiteral("Total time:  %1\n").arg(seconds_text(stats.total_s));
    t += QStringLiteral("Per frame:   mean %1, median %2, max %3\n")
             .arg(seconds_text(stats.mean_s), seconds_text(stats.median_s),
                  seconds_text(stats.max_s));
    QStringList slow;
    for (std::size_t i : stats.outliers)
      slow << QStringLiteral("%1 (%2)").arg(stats.numbers[i]).arg(seconds_text(stats.seconds[i]));
    t += QStringLiteral("Outliers:    %1\n")
             .arg(slow.isEmpty() ? QStringLiteral("none") : slow.join(QStringLiteral(", ")));
  }
  out(t);
  return 0;
}

}  // namespace

// Accepts a count with m, h, d or w meaning before now, or an absolute local date and time.
// Example: "2w" subtracts 2 × 604800000 ms from `now_ms`.
bool parse_since(const QString& since, long long now_ms, long long* since_ms) {
  static const QRegularExpression relative(QStringLiteral("^(\\d+)([mhdw])$"));
  if (const auto m = relative.match(since.trimmed()); m.hasMatch()) {
    const long long count = m.captured(1).toLongLong();
    const QChar unit = m.captured(2).at(0);
    const long long unit_ms = unit == 'm'   ? 60'000LL
                              : unit == 'h' ? 3'600'000LL
                              : unit == 'd' ? 86'400'000LL
                                            : 7 * 86'400'000LL;
    // Refuses counts that would reach before the epoch, which also keeps count × unit_ms from
    // overflowing.
    if (count > now_ms / unit_ms) return false;
    *since_ms = now_ms - count * unit_ms;
    return true;
  }
  // The first format that parses wins; a bare date means midnight local time.
  for (const char* format : {"yyyy-MM-dd", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm",
                             "yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss"}) {
    const QDateTime at = QDateTime::fromString(since.trimmed(), QString::fromLatin1(format));
    if (at.isValid()) {
      *since_ms = at.toMSecsSinceEpoch();
      return true;
    }
  }
  return false;
}

int run_history_command(const HistoryCommand& command) {
  long long since_ms = 0;
  if (!command.since.isEmpty() &&
      !parse_since(command.since, QDateTime::currentMSecsSinceEpoch(), &since_ms)) {
    err_line(QStringLiteral("--since takes 30m, 12h, 7d, 2w or a date like 2026-12-01"));
    // A --since that cannot be parsed is a usage error with status 2.
    return 2;
  }
  const HistoryReader reader((CONFIG_DIR() / "history.sqlite3").string());
  // A missing database counts as an empty history: status 0, or 1 when a sequence was asked for.
  // JSON output then prints nothing.
  if (reader.error() == "no history yet") {
    if (!command.json) out(QStringLiteral("No renders recorded yet.\n"));
    return command.sequence.isEmpty() ? 0 : 1;
  }
  if (!reader.error().empty()) {
    err_line(QString::fromStdString(reader.error()));
    return 1;
  }
  if (!command.sequence.isEmpty()) return print_sequence(reader, command.sequence, command.json);

  HistoryQuery query;
  query.since_ms = since_ms;
  // A folder filter is made absolute from the current directory and cleaned before it is compared.
  query.folder = command.folder.isEmpty()
                     ? std::string()
                     : QDir::cleanPath(QDir(command.folder).absolutePath()).toStdString();
  query.failed_only = command.failed;
  if (command.json) {
    // One object per line, newest first: easy to stream, grep and feed to a JSON tool.
    std::string line;
    // One buffer is reused for every render, and each line is written as soon as it is built.
    reader.each_render(query, [&line](const HistoryRender& r) {
      line.clear();
      append_render_line(line, r);
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    return 0;
  }
  QString t;
  bool any = false;
  reader.each_render(query, [&](const HistoryRender& r) {
    any = true;
    QString what = QString::fromStdString(r.result);
    if (r.sequence) what += QStringLiteral(" · %1 frames").arg(r.frames);
    if (r.bad > 0) what += QStringLiteral(" · %1 bad").arg(r.bad);
    if (!r.reason.empty()) what += QStringLiteral(" · ") + QString::fromStdString(r.reason);
    // Example line: the reported time, the name, "result · 120 frames · 2 bad · reason", the
    // folder, then "→ Bot ✓" when there were deliveries.
    t += QStringLiteral("%1  %2  %3  %4")
             .arg(local_time(r.reported_ms), QString::fromStdString(r.name), what,
                  QString::fromStdString(r.folder));
    if (const QString d = delivery_summary(r); !d.isEmpty()) t += QStringLiteral("  → ") + d;
    t += '\n';
  });
  // Replaces the empty text so a filter that matched nothing still prints a line.
  if (!any) t = QStringLiteral("No renders match.\n");
  out(t);
  return 0;
}

}  // namespace talvex
