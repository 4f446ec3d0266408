// The editor's events and urgency section, and the panel's progress settings: what is stored
// comes back, and what was never chosen is not written.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include <iterator>
#include <memory>

#include "engine/delivery.h"
#include "ui/components/combo_box.h"
#include "ui/components/target_events_section.h"
#include "ui/pages/folder_config_widget.h"
#include "ui/target_dialog.h"

namespace talvex {
namespace {

// Returns the first TargetEventsSection found among the dialog's descendants, or null when there
// is none, so each test asserts on it before use.
TargetEventsSection* section_of(TargetDialog& dlg) {
  return dlg.findChild<TargetEventsSection*>();
}

// The keys the section writes, as the dialog's record holds them.
Record section_keys(const Record& data) {
  // Starting from an empty object means a record that holds none of the four keys compares equal
  // to Record::object(), as the first case expects.
  Record out = Record::object();
  // Only the section's own keys are copied, so name, type and topic, which every stored record
  // carries, stay out of the comparison.
  for (const char* key : {"events", "priority", "failure_priority", "tags"})
    if (data.contains(key)) out[key] = data[key];
  return out;
}

TEST(TargetEventsSection, StoredChoicesComeBackThroughTheEditor) {
  // The full events map the ntfy case expects when only sequence_progress was stored as false:
  // every other kind comes back true except job_progress, which stays false.
  const Record all_but_progress = {
      {"finished", true},           {"sequence_started", true}, {"sequence_completed", true},
      {"sequence_progress", false}, {"failed", true},           {"job_completed", true},
      {"job_failed", true},         {"job_canceled", true},     {"job_progress", false}};
  struct Case {
    const char* what;
    Record stored;
    Record expected;  // what the section writes back
    // Whether the priority and tags controls are visible for the stored service type.
    bool urgency_shown;
  };
  // Each case feeds a stored record and expects the written keys: pushover's failure priority of 2
  // comes back as 1, gotify drops tags, and slack drops priority but still writes a complete
  // events map with the one stored false kept.
  const Case cases[] = {
      {"an old record stays as it was",
       {{"name", "P"}, {"type", "ntfy"}, {"topic", "t"}},
       Record::object(),
       true},
      {"ntfy with everything",
       {{"name", "P"},
        {"type", "ntfy"},
        {"topic", "t"},
        {"events", {{"sequence_progress", false}}},
        {"priority", 2},
        {"failure_priority", 5},
        {"tags", "film"}},
       {{"events", all_but_progress}, {"priority", 2}, {"failure_priority", 5}, {"tags", "film"}},
       true},
      {"pushover is held below acknowledgement",
       {{"name", "P"}, {"type", "pushover"}, {"failure_priority", 2}},
       {{"failure_priority", 1}},
       true},
      {"gotify takes no tags",
       {{"name", "P"}, {"type", "gotify"}, {"priority", 7}, {"tags", "x"}},
       {{"priority", 7}},
       true},
      {"a service without priorities keeps only the events",
       {{"name", "P"}, {"type", "slack"}, {"priority", 4}, {"events", {{"failed", false}}}},
       {{"events",
         {{"finished", true},
          {"sequence_started", true},
          {"sequence_completed", true},
          {"sequence_progress", true},
          {"failed", false},
          {"job_completed", true},
          {"job_failed", true},
          {"job_canceled", true},
          {"job_progress", false}}}},
       false},
  };
  for (const Case& c : cases) {
    // The dialog reads the stored record at construction; what it writes back is read through
    // data().
    TargetDialog dlg(nullptr, &c.stored);
    ASSERT_NE(section_of(dlg), nullptr);
    EXPECT_EQ(section_of(dlg)->urgency_shown(), c.urgency_shown) << c.what;
    EXPECT_EQ(section_keys(dlg.data()), c.expected) << c.what;
  }
}

// Starts from an empty dialog, so every written key comes from choices made here.
TEST(TargetEventsSection, ChoicesMadeInTheEditorAreWrittenAndSurviveATypeChange) {
  TargetDialog dlg;
  TargetEventsSection* section = section_of(dlg);
  ASSERT_NE(section, nullptr);
  // The type is picked by its item data rather than its row, so the test does not depend on the
  // list's order.
  dlg._type_list->setCurrentIndex(dlg._type_list->findData(QStringLiteral("ntfy")));
  ASSERT_TRUE(section->urgency_shown());
  // Only these four kinds are cleared; the expected map below shows the failure and job kinds keep
  // their earlier values.
  for (EventKind kind : {EventKind::finished, EventKind::sequence_started,
                         EventKind::sequence_completed, EventKind::sequence_progress})
    section->event_box(kind)->setChecked(false);
  // The lowest step means "the service's usual".
  EXPECT_EQ(section->priority_box()->text(), "Usual");
  section->priority_box()->setValue(4);
  EXPECT_EQ(section->priority_box()->text(), "High (4)");
  section->failure_priority_box()->setValue(5);
  // The padding is there to show that the written tags are trimmed to "warning".
  section->tags_input()->setText(QStringLiteral(" warning "));

  // Through a service without priorities and back: the values wait.
  dlg._type_list->setCurrentIndex(dlg._type_list->findData(QStringLiteral("slack")));
  // Slack hides the urgency controls and writes no priority, yet the spin boxes keep 4, 5 and the
  // tags for the switch back to ntfy.
  EXPECT_FALSE(section->urgency_shown());
  EXPECT_FALSE(dlg.data().contains("priority"));
  dlg._type_list->setCurrentIndex(dlg._type_list->findData(QStringLiteral("ntfy")));

  const Record data = dlg.data();
  EXPECT_EQ(data["events"], (Record{{"finished", false},
                                    {"sequence_started", false},
                                    {"sequence_completed", false},
                                    {"sequence_progress", false},
                                    {"failed", true},
                                    {"job_completed", true},
                                    {"job_failed", true},
                                    {"job_canceled", true},
                                    {"job_progress", false}}));
  EXPECT_EQ(data["priority"], 4);
  EXPECT_EQ(data["failure_priority"], 5);
  EXPECT_EQ(data["tags"], "warning");
  // New keys follow the ones the editor always writes.
  EXPECT_EQ(std::prev(data.end()).key(), "tags");

  // Back to "Usual" writes nothing.
  section->priority_box()->setValue(section->priority_box()->minimum());
  EXPECT_FALSE(dlg.data().contains("priority"));
}

// The global record needs only an empty targets array for the panel to build.
TEST(FolderPanelProgress, ProgressSettingsRoundTripAndStayAbsentUntilChosen) {
  Record global = {{"targets", Record::array()}};
  struct Case {
    const char* what;
    Record stored;
    int set_minutes;  // -1: leave
    Record expected;  // the two keys as collected
  };
  const Case cases[] = {
      {"never chosen", Record::object(), -1, Record::object()},
      {"stored frames", {{"progress_every_frames", 10}}, -1, {{"progress_every_frames", 10}}},
      {"minutes chosen",
       {{"progress_every_frames", 10}},
       5,
       {{"progress_every_frames", 10}, {"progress_every_minutes", 5}}},
      {"turned off again", {{"progress_every_minutes", 5}}, 0, {{"progress_every_minutes", 0}}},
  };
  for (const Case& c : cases) {
    // The same record is handed over both by reference and as a shared pointer, one copy per case.
    auto record = std::make_shared<Record>(c.stored);
    FolderConfigWidget widget("folder_0", *record, "multi_folder", global, record);
    // A negative minute count leaves the spin box untouched, so only stored values can reach the
    // output.
    if (c.set_minutes >= 0) {
      auto* spin = widget.findChild<QSpinBox*>(QStringLiteral("progress_every_minutes"));
      ASSERT_NE(spin, nullptr);
      spin->setValue(c.set_minutes);
    }
    const Record& collected = widget.collect_config();
    Record keys = Record::object();
    for (const char* key : {"progress_every_frames", "progress_every_minutes"})
      if (collected.contains(key)) keys[key] = collected[key];
    // The last case shows that an explicit 0 is written, which is what tells "turned off" apart
    // from "never chosen".
    EXPECT_EQ(keys, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace talvex
