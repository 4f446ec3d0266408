// The README's table of settings keys beyond the basics against the code that reads them: every
// row names a key the code knows, where it stands and the value the code takes when it is missing,
// and every key the code reads that way has its row.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/notifier_choice.h"
#include "core/sequence_progress.h"
#include "core/verify.h"
#include "engine/delivery.h"
#include "engine/farm_bridge.h"
#include "engine/history_recorder.h"
#include "integrations/flamenco.h"
#include "integrations/service_table.h"
#include "support/temp_home.h"
#include "ui/components/combo_box.h"
#include "ui/components/toggle_switch.h"
#include "ui/main_window.h"
#include "ui/pages/notifications_page.h"

#include <QLineEdit>

namespace talvex {
namespace {

// One README row: where the key lives, and its default parsed from the backticked cell.
struct Row {
  std::string where;
  Record default_value;
};

// The rows of the README's "Settings keys beyond the basics" table, by key.
std::map<std::string, Row> readme_rows() {
  // The README is read from the source tree when the test runs, so edits to it are checked
  // directly.
  const std::string text = test::read_file(std::filesystem::path(TALVEX_SOURCE_DIR) / "README.md");
  std::istringstream in(text);
  std::string line;
  bool in_section = false;
  std::map<std::string, Row> rows;
  // A row has a backticked key of lowercase letters and underscores, a place made of lowercase
  // words, a backticked default and a non-empty last cell. Header and separator lines do not match
  // and are skipped.
  static const QRegularExpression row_pattern(
      QStringLiteral("^\\| `([a-z_]+)` \\| ([a-z ]+) \\| `(.*)` \\| .+ \\|$"));
  while (std::getline(in, line)) {
    // Every "## " heading switches the section on or off, so rows under later headings are
    // ignored.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Settings keys beyond the basics";
    if (!in_section) continue;
    const auto match = row_pattern.match(QString::fromStdString(line));
    if (!match.hasMatch()) continue;
    const std::string key = match.captured(1).toStdString();
    // A duplicate key fails the test, and the later row overwrites the earlier one.
    EXPECT_EQ(rows.count(key), 0u) << key << " has two rows";
    // Parsed without exceptions: a default that is not JSON becomes a discarded value, which is
    // caught below.
    rows[key] = {match.captured(2).toStdString(),
                 Record::parse(match.captured(3).toStdString(), nullptr, false)};
  }
  return rows;
}

// An absent optional becomes null, so a README default of null stands for no value.
Record from_optional(const std::optional<int>& value) {
  return value ? Record(*value) : Record(nullptr);
}

TEST(ReadmeSettings, TheTableMatchesTheCodesDefaults) {
  test::TempHome home;
  // `bare` is a full default config for code that reads whole settings. `empty` stands for a
  // folder, target or farm source that lacks the key.
  Record bare = DEFAULT_CONFIG();
  const Record empty = Record::object();
  const Service& ntfy = *find_service("ntfy");

  // What the code takes for each key when a record lacks it, asked of the code that reads it.
  const std::map<std::string, std::pair<std::string, std::function<Record()>>> code = {
      {"close_to_tray",
       {"top level",
        [&] {
          save_config(bare);
          App window;
          // The value is read back from the config the window loaded from the temporary home.
          return window._config["close_to_tray"];
        }}},
      {"proxy_mode",
       {"top level",
        [&] {
          // The value is read from the page's control after building the page from the default
          // config.
          NotificationsPage page(bare);
          return Record(page._proxy_mode->currentData().toString().toStdString());
        }}},
      {"proxy_address",
       {"top level",
        [&] {
          NotificationsPage page(bare);
          return Record(page._proxy_address->text().toStdString());
        }}},
      {"no_proxy",
       {"top level",
        [&] {
          NotificationsPage page(bare);
          return Record(page._no_proxy->text().toStdString());
        }}},
      {"secrets_in_keyring",
       {"top level",
        [&] {
          NotificationsPage page(bare);
          return Record(page._keyring_switch->isChecked());
        }}},
      {"history_retention_days",
       {"top level", [&] { return Record(history_limits(empty).retention_days); }}},
      {"history_max_mb",
       {"top level", [&] { return Record(history_limits(empty).max_bytes / (1024 * 1024)); }}},
      {"ignore_patterns", {"folder", [&] { return new_folder_record(bare)["ignore_patterns"]; }}},
      {"poll_interval_seconds",
       {"folder",
        [&] {
          // The interval is converted to whole seconds, truncating any fraction.
          return Record(
              std::chrono::duration_cast<std::chrono::seconds>(poll_interval_of(empty)).count());
        }}},
      {"verify_renders",
       {"folder", [&] { return Record(std::string(verify_mode_key(verify_mode_of(empty)))); }}},
      {"progress_every_frames",
       {"folder", [&] { return Record(progress_settings(empty).every_frames); }}},
      {"progress_every_minutes",
       {"folder", [&] { return Record(progress_settings(empty).every_minutes); }}},
      {"progress_expected_frames",
       {"folder", [&] { return Record(progress_settings(empty).expected_frames); }}},
      {"events",
       {"target",
        [&] {
          // One entry per listed event kind, keyed by event_key, holding what target_takes gives
          // for a target without settings.
          Record events = Record::object();
          for (EventKind kind :
               {EventKind::finished, EventKind::sequence_started, EventKind::sequence_completed,
                EventKind::sequence_progress, EventKind::failed, EventKind::job_completed,
                EventKind::job_failed, EventKind::job_canceled, EventKind::job_progress})
            events[std::string(event_key(kind))] = target_takes(empty, kind);
          return events;
        }}},
      {"priority",
       {"target", [&] { return from_optional(target_urgency(ntfy, empty, false).priority); }}},
      {"failure_priority",
       {"target", [&] { return from_optional(target_urgency(ntfy, empty, true).priority); }}},
      {"tags", {"target", [&] { return Record(target_urgency(ntfy, empty, false).tags); }}},
      {"fold_sequences", {"farm source", [&] { return Record(folds_sequences(empty)); }}},
      {"topic_prefix",
       {"farm source", [&] { return Record(farm::flamenco_settings(empty).topic_prefix); }}},
      {"job_progress_every_percent",
       {"farm source", [&] { return Record(farm::flamenco_settings(empty).progress_percent); }}},
      {"job_progress_every_minutes",
       {"farm source", [&] { return Record(farm::flamenco_settings(empty).progress_minutes); }}},
  };

  const std::map<std::string, Row> rows = readme_rows();
  // Every README row must name a key known here, with a matching place and default.
  for (const auto& [key, row] : rows) {
    SCOPED_TRACE(key);
    const auto it = code.find(key);
    ASSERT_NE(it, code.end()) << "the README names a key this test does not know";
    EXPECT_FALSE(row.default_value.is_discarded()) << "the default is not JSON";
    EXPECT_EQ(row.where, it->second.first);
    // The lambda runs only now, so each key's code runs at most once, and only when the README
    // names that key.
    EXPECT_EQ(row.default_value, it->second.second());
  }
  // The reverse check: every key known here has exactly one row.
  for (const auto& [key, unused] : code) EXPECT_EQ(rows.count(key), 1u) << key << " has no row";
}

}  // namespace
}  // namespace talvex
