// The folder settings panel on its own: loading with defaults and clamps, collecting, the
// thumbnail range rule, custom extensions, file-mode restrictions, locking and the autosave.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QWheelEvent>

#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ignore_rules.h"
#include "engine/engine_window.h"
#include "spin_box_support.h"
#include "support/temp_home.h"
#include "ui/components/combo_box.h"
#include "ui/components/toggle_switch.h"
#include "ui/pages/folder_config_widget.h"
#include "ui/styles.h"
#include "watcher_test_support.h"

namespace talvex {
namespace {

using test::answer_box_titled;
using test::spin_for;
using test::type_text;
using test::wait_until;

// A panel over its own folder record, as multi-folder mode builds it.
struct Panel {
  // The members are initialised in declaration order, so global and record exist before the widget
  // is built from references to them; the widget is declared last, so it is destroyed first, while
  // the records it points at still live.
  explicit Panel(Record folder, Record top = {{"targets", Record::array()}},
                 QString mode = "multi_folder")
      : global(std::move(top)),
        record(std::make_shared<Record>(std::move(folder))),
        widget(std::make_unique<FolderConfigWidget>("folder_0", *record, mode, global, record)) {
    // The lambda captures this, so a Panel must stay where it was built; moving it would leave the
    // counter pointing at the old object. Every emission of config_changed counts as one autosave.
    QObject::connect(widget.get(), &FolderConfigWidget::config_changed, [this] { ++changes; });
  }
  Record global;
  FolderRecordPtr record;
  std::unique_ptr<FolderConfigWidget> widget;
  // The count of config_changed emissions, used to prove that bursts of edits give one autosave
  // and that loading gives none.
  int changes = 0;
};

// Maps a unit label to its button id in the unit group: "Frame" gives 0, "Seconds" gives 1, and
// any other label, in practice "Percentage", gives 2.
int unit_index(const QString& unit) {
  return unit == "Frame" ? 0 : unit == "Seconds" ? 1 : 2;
}

// Each case loads a stored record into a fresh panel and compares only the listed keys of the
// collected result. Out-of-range values are clamped to the nearest bound, not wrapped: 5000000000
// does not fit an int and still comes out as 999. When both unit flags are set, frame wins and the
// value 250 is kept. Unreadable times come out as 00:00, not as the 22:00 and 08:00 defaults.
TEST(FolderPanel, LoadThenCollectAppliesDefaultsAndClamps) {
  struct Case {
    const char* name;
    Record stored;
    // Keys not listed here are not compared for this case.
    Record expected;  // the collected keys checked for this case
  };
  const std::vector<Case> cases = {
      {"missing keys take the defaults",
       Record::object(),
       {{"path", ""},
        {"recursive", true},
        {"send_file", false},
        {"generate_thumbnails", false},
        {"thumbnail_value", 1},
        {"thumbnail_is_percentage", false},
        {"thumbnail_is_frame", true},
        {"render_wait_time", 20},
        {"dnd_enabled", false},
        {"dnd_start_time", "22:00"},
        {"dnd_end_time", "08:00"},
        {"file_extensions", Record::array()},
        {"is_watching", false},
        {"ignore_patterns", Record(default_ignore_patterns())},
        {"poll_interval_seconds", 2}}},
      {"watch_folder stands in for an empty path",
       {{"path", ""}, {"watch_folder", " /renders/a "}},
       {{"path", "/renders/a"}, {"watch_folder", "/renders/a"}}},
      {"wait time below and above its range", {{"render_wait_time", 0}}, {{"render_wait_time", 1}}},
      {"wait time far above its range",
       {{"render_wait_time", 5000000000LL}},
       {{"render_wait_time", 999}}},
      {"poll interval below its range",
       {{"poll_interval_seconds", 0}},
       {{"poll_interval_seconds", 1}}},
      {"poll interval above its range",
       {{"poll_interval_seconds", 3600}},
       {{"poll_interval_seconds", 300}}},
      {"a percentage above 100",
       {{"thumbnail_is_frame", false}, {"thumbnail_is_percentage", true}, {"thumbnail_value", 250}},
       {{"thumbnail_value", 100},
        {"thumbnail_is_percentage", true},
        {"thumbnail_is_frame", false}}},
      {"seconds above 9999",
       {{"thumbnail_is_frame", false}, {"thumbnail_value", 20000}},
       {{"thumbnail_value", 9999},
        {"thumbnail_is_percentage", false},
        {"thumbnail_is_frame", false}}},
      {"both unit flags read as frame",
       {{"thumbnail_is_frame", true}, {"thumbnail_is_percentage", true}, {"thumbnail_value", 250}},
       {{"thumbnail_value", 250},
        {"thumbnail_is_percentage", false},
        {"thumbnail_is_frame", true}}},
      {"times that do not read as HH:mm are ignored",
       {{"dnd_enabled", true}, {"dnd_start_time", "25:99"}, {"dnd_end_time", "7:5"}},
       {{"dnd_enabled", true}, {"dnd_start_time", "00:00"}, {"dnd_end_time", "00:00"}}},
      {"presets in preset order, then custom entries in stored order; case kept",
       {{"file_extensions", {".cin", ".exr", ".PNG", ".png", ".jpg"}}},
       {{"file_extensions", {".png", ".jpg", ".exr", ".cin", ".PNG"}}}},
  };
  // A new panel per case, so nothing carries over from one stored record to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(c.stored);
    const Record& out = p.widget->collect_config();
    // collect_config returns the shared folder record itself, so whatever it writes is seen
    // through p.record and by anyone else holding that pointer.
    EXPECT_EQ(&out, p.record.get());  // collected in place
    // The key is streamed so a failure names which field differs.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(out[key], value) << key;
  }
}

// The check of finished files: absent reads as Complete and stays absent until chosen; each
// choice says what it costs; like the other options it is locked while the folder is watched.
TEST(FolderPanel, RenderCheckChoiceIsWrittenOnceChosenAndLockedWhileWatching) {
  // In the expected shown text, an absent or unknown stored value reads as Complete; an absent key
  // stays absent in the collected record unless a choice is made.
  struct Case {
    const char* name;
    Record stored;
    QString shown;
    const char* choose;     // nullptr: left as loaded
    const char* collected;  // nullptr: the key stays absent
  };
  const std::vector<Case> cases = {
      {"absent", Record::object(), "Complete", nullptr, nullptr},
      {"absent, chosen", Record::object(), "Complete", "Full", "full"},
      {"stored off", {{"verify_renders", "off"}}, "Off", nullptr, "off"},
      {"stored complete is kept",
       {{"verify_renders", "complete"}},
       "Complete",
       nullptr,
       "complete"},
      {"an unknown value reads as complete",
       {{"verify_renders", "thorough"}},
       "Complete",
       nullptr,
       "complete"},
      {"full back to complete", {{"verify_renders", "full"}}, "Full", "Complete", "complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(c.stored);
    FolderConfigWidget& w = *p.widget;
    // The combo shows the mapped label: a stored "thorough" shows as Complete.
    EXPECT_EQ(w._verify_choice->currentText(), c.shown);
    const QString cost = w._verify_cost->text();
    // Every state, chosen or loaded, has a non-empty cost line, so the comparison below cannot
    // pass on two empty strings.
    EXPECT_FALSE(cost.isEmpty());
    if (c.choose) {
      w._verify_choice->setCurrentText(c.choose);
      // A real change of choice must rewrite the cost text; every case that chooses picks a label
      // different from the loaded one.
      EXPECT_NE(w._verify_cost->text(), cost) << "each choice names its own cost";
    }
    const Record& out = w.collect_config();
    if (c.collected)
      EXPECT_EQ(out.value("verify_renders", ""), c.collected);
    else
      EXPECT_FALSE(out.contains("verify_renders"));
    // Locking and then unlocking must disable and then re-enable the combo, whatever was loaded.
    w.set_buttons_state(true);
    EXPECT_FALSE(w._verify_choice->isEnabled());
    w.set_buttons_state(false);
    EXPECT_TRUE(w._verify_choice->isEnabled());
  }
}

// The status line is computed once, at build time, while collect_config reads the global targets
// at the moment it runs.
TEST(FolderPanel, CollectCopiesTheTargetsOfThisMoment) {
  Panel p(Record{{"path", "/r"}}, {{"targets", Record::array()}});
  EXPECT_EQ(p.widget->_target_status->text(),
            "⚠️ No targets configured. You won't receive alerts.");
  // The global record is changed after the panel exists, with no signal to the panel.
  p.global["targets"].push_back({{"type", "ntfy"}, {"topic", "t"}});
  // The status line was set when the panel was built; the next start still uses the new list.
  EXPECT_EQ(p.widget->_target_status->text(),
            "⚠️ No targets configured. You won't receive alerts.");
  // The collected targets equal the list as it stands now, with the entry added after the build.
  EXPECT_EQ(p.widget->collect_config()["targets"], p.global["targets"]);
  // collect_config also writes the mode given at construction as watch_mode.
  EXPECT_EQ((*p.record)["watch_mode"], "multi_folder");

  // Two empty objects still count as two targets; the status counts entries, not their content.
  Panel two(Record::object(), {{"targets", {Record::object(), Record::object()}}});
  EXPECT_EQ(two.widget->_target_status->text(), "✅ 2 target(s) configured for notifications.");
}

// Each click sequence starts from a freshly loaded panel. From frame 250, choosing Percentage sets
// 50 rather than clamping to 100, and going back to Frame sets 1. Seconds keeps 250 and cuts 50000
// to 9999. Clicking Frame again, or switching thumbnails off and on under Frame, also resets to 1.
// Percentage 80 survives the switch, and 100 survives a click on Percentage again.
TEST(FolderPanel, ThumbnailRangeRule) {
  struct Case {
    const char* name;
    const char* loaded_unit;
    int loaded_value;
    // Entries starting with "thumbs" flip the thumbnail switch; all the others click a unit
    // button.
    std::vector<QString> clicks;  // "Frame", "Seconds", "Percentage", or "thumbs off/on"
    int expected;
  };
  const std::vector<Case> cases = {
      {"frame to percentage", "Frame", 250, {"Percentage"}, 50},
      {"percentage back to frame", "Frame", 250, {"Percentage", "Frame"}, 1},
      {"seconds keep a value up to 9999", "Frame", 250, {"Seconds"}, 250},
      {"a big frame number is cut for seconds", "Frame", 50000, {"Seconds"}, 9999},
      {"frame clicked again", "Frame", 250, {"Frame"}, 1},
      {"thumbs off and on with frame", "Frame", 250, {"thumbs off", "thumbs on"}, 1},
      {"thumbs off and on with percentage", "Percentage", 80, {"thumbs off", "thumbs on"}, 80},
      {"a percentage up to 100 stays", "Percentage", 100, {"Percentage"}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString unit = c.loaded_unit;
    Panel p(Record{{"generate_thumbnails", true},
                   {"thumbnail_is_frame", unit == "Frame"},
                   {"thumbnail_is_percentage", unit == "Percentage"},
                   {"thumbnail_value", c.loaded_value}});
    // The loaded value is shown unchanged, so the frame range holds at least 50000.
    EXPECT_EQ(p.widget->_thumb_spin->value(), c.loaded_value);
    for (const QString& click : c.clicks) {
      // setChecked on the switch goes through its own signal, the same path as a user toggle.
      if (click.startsWith("thumbs"))
        p.widget->_thumb_cb->setChecked(click == "thumbs on");
      else
        p.widget->_thumb_unit->button(unit_index(click))->click();
    }
    EXPECT_EQ(p.widget->_thumb_spin->value(), c.expected);
  }
}

// The row with unit and value is hidden while thumbnails are off and shown as soon as the switch
// turns on.
TEST(FolderPanel, ThumbnailRowFollowsTheSwitch) {
  Panel p(Record{{"generate_thumbnails", false}});
  EXPECT_TRUE(p.widget->_thumb_row->isHidden());
  p.widget->_thumb_cb->setChecked(true);
  EXPECT_FALSE(p.widget->_thumb_row->isHidden());
}

// Normalising trims, lowercases, strips leading stars and dots and adds one dot in front:
// "*.*.Tar" gives ".tar", "cin" gives ".cin", "a.b" gives ".a.b". Input with nothing left, such as
// "*." or blanks, gives an empty string.
TEST(FolderPanel, NormalizeExtension) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"  *.CIN ", ".cin"}, {"..exr", ".exr"}, {"*.*.Tar", ".tar"}, {"cin", ".cin"},
      {"a.b", ".a.b"},      {"*.", ""},        {"   ", ""},         {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(FolderConfigWidget::_normalize_extension(in), out) << in.toStdString();
}

// The stored ".exr" turns its preset on, so the custom list starts empty.
TEST(FolderPanel, CustomExtensionsAddRefuseAndRemove) {
  Panel p(Record{{"file_extensions", {".exr"}}});
  FolderConfigWidget& w = *p.widget;

  // Spaces, the star and the capitals are removed before adding, and a successful add clears the
  // input.
  w._ext_input->setText("  *.CIN ");
  w._add_ext_btn->click();
  ASSERT_EQ(w._custom_list->count(), 1);
  EXPECT_EQ(w._custom_list->item(0)->text(), ".cin");
  EXPECT_TRUE(w._ext_input->text().isEmpty());

  // Already active, as a custom entry or as a preset that is on.
  for (const char* typed : {".cin", "EXR"}) {
    w._ext_input->setText(typed);
    // Installs an answer for the next message box with this title and records whether it appeared
    // and what it said.
    auto seen = answer_box_titled("Already exists");
    w._add_ext_btn->click();
    ASSERT_TRUE(seen->shown) << typed;
    EXPECT_EQ(seen->title, "Already exists");
    EXPECT_EQ(seen->text, FolderConfigWidget::_normalize_extension(typed) + " is already active.");
    // A refused entry stays in the input so it can be corrected.
    EXPECT_EQ(w._ext_input->text(), typed);
    EXPECT_EQ(w._custom_list->count(), 1);
  }

  // Nothing to add: no box, no change.
  for (const char* typed : {"*.", "   "}) {
    w._ext_input->setText(typed);
    // Emitting returnPressed adds the entry the same way the button does.
    QMetaObject::invokeMethod(w._ext_input, "returnPressed");
    EXPECT_EQ(w._custom_list->count(), 1);
  }

  // A preset extension whose switch is off goes to the custom list; after a rebuild it is the
  // preset that shows it.
  w._ext_input->setText(".png");
  w._add_ext_btn->click();
  EXPECT_EQ(w._custom_list->count(), 2);
  // Collecting writes both custom entries into the shared record, which the rebuilt panel then
  // loads.
  w.collect_config();
  // On loading, a stored extension that matches a preset turns that preset on instead of appearing
  // in the custom list.
  Panel rebuilt(*p.record);
  EXPECT_TRUE(rebuilt.widget->_preset_boxes.at(".png")->isChecked());
  ASSERT_EQ(rebuilt.widget->_custom_list->count(), 1);
  EXPECT_EQ(rebuilt.widget->_custom_list->item(0)->text(), ".cin");

  // With no current row, remove does nothing.
  w._remove_ext_btn->click();  // no current entry: nothing
  EXPECT_EQ(w._custom_list->count(), 2);
  // Row 0 is ".cin", so ".png" is what remains.
  w._custom_list->setCurrentRow(0);
  w._remove_ext_btn->click();
  ASSERT_EQ(w._custom_list->count(), 1);
  EXPECT_EQ(w._custom_list->item(0)->text(), ".png");
}

// Three loads: a record with no key, a stored empty list, and a stored list. Each is shown as
// loaded and collected unchanged.
TEST(FolderPanel, IgnoreListLoadsAddsRefusesAndRemoves) {
  // Reads the list's texts in display order for comparison.
  const auto items = [](const QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
  };
  struct Case {
    const char* name;
    Record stored;
    std::vector<std::string> shown;
  } cases[] = {
      {"a record from before the list existed gets the usual rules", Record::object(),
       default_ignore_patterns()},
      {"an emptied list stays empty", {{"ignore_patterns", Record::array()}}, {}},
      {"the stored rules in stored order",
       {{"ignore_patterns", {"b/", "!a", "*.x"}}},
       {"b/", "!a", "*.x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(c.stored);
    EXPECT_EQ(items(p.widget->_ignore_list), c.shown);
    // What is shown is exactly what is collected, so an empty list stays empty and is not refilled
    // with the defaults.
    EXPECT_EQ(p.widget->collect_config()["ignore_patterns"], Record(c.shown));
  }

  Panel p(Record{{"ignore_patterns", {"*.tmp"}}});
  FolderConfigWidget& w = *p.widget;
  // Input is trimmed before it is added: "  cache/ " is stored as "cache/".
  w._ignore_input->setText("  cache/ ");
  QMetaObject::invokeMethod(w._ignore_input, "returnPressed");
  EXPECT_TRUE(w._ignore_input->text().isEmpty());
  w._ignore_input->setText("*.tmp");
  // A pattern already in the list is refused with a box and kept in the input.
  auto seen = answer_box_titled("Already exists");
  w._add_ignore_btn->click();
  ASSERT_TRUE(seen->shown);
  EXPECT_EQ(seen->text, "*.tmp is already in the list.");
  EXPECT_EQ(w._ignore_input->text(), "*.tmp");
  // A blank pattern is dropped silently.
  w._ignore_input->setText("   ");
  w._add_ignore_btn->click();
  EXPECT_EQ(items(w._ignore_list), (std::vector<std::string>{"*.tmp", "cache/"}));
  // No current row, so nothing is removed.
  w._remove_ignore_btn->click();  // no current entry: nothing
  w._ignore_list->setCurrentRow(0);
  w._remove_ignore_btn->click();
  EXPECT_EQ(w.collect_config()["ignore_patterns"], Record({"cache/"}));
  // Each change was an edit: one autosave once the burst is over.
  EXPECT_TRUE(wait_until([&] { return p.changes == 1; }));
}

// In file mode the top record serves as both the folder record and the global one, so
// collect_config writes into top directly.
TEST(FolderPanel, FileModeKeepsExtensionsAndSubdirectoriesOff) {
  test::TempHome home;
  Record top = DEFAULT_CONFIG();
  top["recursive"] = true;
  FolderConfigWidget w(MAIN_FOLDER_ID, top, "file", top);
  // The checkbox still shows the stored value, but collection forces recursive to false.
  EXPECT_TRUE(w._recursive_cb->isChecked());
  EXPECT_EQ(w.collect_config()["recursive"], false);
  EXPECT_EQ(top["watch_mode"], "file");

  const auto extension_controls = [&w] {
    std::vector<QWidget*> all = {w._recursive_cb, w._ext_input,      w._custom_list,
                                 w._add_ext_btn,  w._remove_ext_btn, w._ignore_input,
                                 w._ignore_list,  w._add_ignore_btn, w._remove_ignore_btn};
    for (auto& [ext, box] : w._preset_boxes) all.push_back(box);
    return all;
  };
  // Locking and then unlocking must not re-enable the controls that file mode keeps off.
  w.set_buttons_state(true);
  w.set_buttons_state(false);
  for (QWidget* control : extension_controls()) EXPECT_FALSE(control->isEnabled());
  EXPECT_TRUE(w._path_edit->isEnabled());
  // The path field stays editable and asks for a file path rather than a folder.
  EXPECT_EQ(w._path_edit->placeholderText(), "Provide the full file path to watch");
}

// A panel built from a record marked as watched starts locked. set_buttons_state switches the lock
// both ways and mirrors the state into the record.
TEST(FolderPanel, LockingFollowsTheWatchingState) {
  Panel p(Record{{"is_watching", true}});
  FolderConfigWidget& w = *p.widget;
  QString navigated;
  QObject::connect(&w, &FolderConfigWidget::request_navigation,
                   [&navigated](const QString& key) { navigated = key; });

  // Checks the lock in full: start and stop buttons, banner, every locked card and control, and
  // the record's is_watching flag.
  const auto expect_state = [&](bool watching) {
    SCOPED_TRACE(watching);
    EXPECT_EQ(w.is_watching(), watching);
    EXPECT_EQ((*p.record)["is_watching"], watching);
    EXPECT_EQ(w._start_btn->isEnabled(), !watching);
    EXPECT_EQ(w._stop_btn->isEnabled(), watching);
    EXPECT_EQ(w._banner->isHidden(), !watching);
    for (QWidget* locked :
         {static_cast<QWidget*>(w._target_card), static_cast<QWidget*>(w._types_card),
          static_cast<QWidget*>(w._custom_card), static_cast<QWidget*>(w._ignore_card),
          static_cast<QWidget*>(w._options_card), static_cast<QWidget*>(w._wait_spin),
          static_cast<QWidget*>(w._reset_wait_btn), static_cast<QWidget*>(w._poll_spin)})
      EXPECT_EQ(locked->isEnabled(), !watching);
    // Notifications, controls and log stay usable while watching, so the folder can still be
    // stopped and followed.
    for (QWidget* card : {w._notify_card, w._controls_card, w._log_card})
      EXPECT_TRUE(card->isEnabled());
  };
  // Built from a record that says it is watched: locked from the start.
  expect_state(true);
  w.set_buttons_state(false);
  expect_state(false);
  w.set_buttons_state(true);
  expect_state(true);
  // The setup button asks for navigation to the "telegram" page rather than opening anything
  // itself.
  w._setup_btn->click();
  EXPECT_EQ(navigated, "telegram");
}

// A FUSE mount of a temporary folder: polled like a network share.
class FuseMount {
 public:
  // With no accessible /dev/fuse or no bindfs on the PATH, _mounted stays false and the test using
  // it skips.
  FuseMount() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v bindfs >/dev/null") != 0)
      return;
    // Both paths are quoted with single quotes for the shell; they come from temporary folders
    // created here.
    const std::string command =
        "bindfs '" + _source.path().string() + "' '" + _mount.path().string() + "' 2>/dev/null";
    // The mount counts only if bindfs succeeded and statfs then reports the expected filesystem
    // type at the mount point.
    _mounted = std::system(command.c_str()) == 0 && is_fuse();
  }
  // Unmounts only what was mounted. Members are destroyed after this body runs, so the mount is
  // removed before the temporary folders are.
  ~FuseMount() {
    if (_mounted)
      std::system(("fusermount3 -u '" + _mount.path().string() + "' 2>/dev/null").c_str());
  }
  // Copying is deleted: two copies would both try to unmount the same path.
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return _mounted; }
  QString path() const { return QString::fromStdString(_mount.path().string()); }

 private:
  // statfs fills f_type for the mount point. The cast compares only its low 32 bits as an unsigned
  // value against the fixed type constant.
  bool is_fuse() const {
    struct statfs st {};
    return ::statfs(_mount.path().c_str(), &st) == 0 &&
           static_cast<std::uint32_t>(st.f_type) == 0x65735546u;
  }
  // _source is constructed before _mount and destroyed after it.
  test::TempDir _source;
  test::TempDir _mount;
  bool _mounted = false;
};

// The poll interval means something only where the folder is polled; it locks with the panel.
TEST(FolderPanel, PollIntervalShowsForPolledFoldersOnly) {
  // Skips rather than fails where no FUSE mount can be made.
  FuseMount share;
  if (!share.mounted()) GTEST_SKIP() << "no FUSE mount here (needs /dev/fuse and bindfs)";
  test::TempDir local;
  Panel p(Record{{"path", share.path().toStdString()}, {"poll_interval_seconds", 30}});
  FolderConfigWidget& w = *p.widget;
  EXPECT_EQ(w._poll_spin->value(), 30);
  // isVisibleTo asks about visibility relative to the panel, which is never shown on screen.
  // Polling waits because the row can appear later than the path is set.
  ASSERT_TRUE(wait_until([&] { return w._poll_row->isVisibleTo(&w); }));
  w.set_buttons_state(true);
  EXPECT_FALSE(w._poll_spin->isEnabled());
  w.set_buttons_state(false);
  EXPECT_TRUE(w._poll_spin->isEnabled());

  // A local temporary folder is not polled, so the row hides.
  w._path_edit->setText(QString::fromStdString(local.path().string()));
  ASSERT_TRUE(wait_until([&] { return !w._poll_row->isVisibleTo(&w); }));
  // Typed back: shown again, and the value was kept meanwhile.
  w._path_edit->setText(share.path() + "/");
  ASSERT_TRUE(wait_until([&] { return w._poll_row->isVisibleTo(&w); }));
  // Hiding the row does not reset its value; 30 is collected.
  EXPECT_EQ(w.collect_config()["poll_interval_seconds"], 30);
}

// Start hands the panel's own record to the receiver by reference, so the engine edits the same
// object that the panel collects into.
TEST(FolderPanel, StartCollectsAndHandsOverItsOwnRecord) {
  Panel p(Record{{"path", ""}});
  Record* handed = nullptr;
  QString id;
  QObject::connect(p.widget.get(), &FolderConfigWidget::start_watching,
                   [&](const QString& folder_id, Record& settings) {
                     id = folder_id;
                     handed = &settings;
                   });
  // A blank path is still passed through: it is trimmed to an empty watch_folder, and no check
  // blocks the start.
  p.widget->_path_edit->setText("  ");
  p.widget->_start_btn->click();
  EXPECT_EQ(id, "folder_0");
  EXPECT_EQ(handed, p.record.get());
  // Start collects first, copying the trimmed path into watch_folder.
  EXPECT_EQ((*p.record)["watch_folder"], "");
  EXPECT_FALSE(p.widget->is_watching());  // the engine decides; the panel does not lock itself
  EXPECT_EQ(p.changes, 0);                // a start asks for no save of its own
}

TEST(FolderPanel, BurstOfEditsGivesOneAutosave) {
  // A second panel loaded with non-default values; it must emit nothing at all.
  Panel quiet(Record{{"path", "/x"}, {"dnd_start_time", "01:00"}, {"file_extensions", {".exr"}}});
  Panel p(Record{{"path", ""}});
  FolderConfigWidget& w = *p.widget;
  QElapsedTimer since_last_key;
  // Types "/renders" one character at a time, about 60 ms apart, and restarts the stopwatch after
  // each key.
  for (QChar c : QString("/renders")) {
    type_text(w._path_edit, QString(c));
    since_last_key.start();
    spin_for(60);
  }
  // Each keystroke restarts the debounce, so nothing is saved while typing continues.
  EXPECT_EQ(p.changes, 0);
  // The record is written only when the autosave runs, not on each keystroke.
  EXPECT_EQ((*p.record)["path"], "");  // not collected before the autosave
  ASSERT_TRUE(wait_until([&] { return p.changes > 0; }, 2000));
  // Eight keys at 60 ms take about 480 ms, so a timer counted from the first key would have fired
  // during typing; at least 450 ms after the last key shows it is counted from that key.
  EXPECT_GE(since_last_key.elapsed(), 450);  // counted from the last keystroke, not the first
  EXPECT_EQ((*p.record)["path"], "/renders");
  // A further quiet 600 ms must not bring a second autosave.
  spin_for(600);
  EXPECT_EQ(p.changes, 1);
  EXPECT_EQ(quiet.changes, 0);  // loading triggers nothing
}

// Every control of the panel leads to an autosave; a control left out would lose its edits.
TEST(FolderPanel, EveryControlTriggersTheAutosave) {
  // Thumbnails are on so their controls are live, and ".cin" gives the remove action an entry to
  // remove.
  Panel p(Record{{"generate_thumbnails", true}, {"file_extensions", {".cin"}}});
  FolderConfigWidget& w = *p.widget;
  struct Action {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Action> actions = {
      {"path typed", [&] { type_text(w._path_edit, "/r"); }},
      {"Include subdirectories", [&] { w._recursive_cb->click(); }},
      {"Attach file", [&] { w._send_file_cb->click(); }},
      {"thumbnails", [&] { w._thumb_cb->click(); }},
      {"Do Not Disturb", [&] { w._dnd_cb->click(); }},
      {"unit selector", [&] { w._thumb_unit->button(unit_index("Seconds"))->click(); }},
      {"location value", [&] { w._thumb_spin->stepBy(1); }},
      {"wait value", [&] { w._wait_spin->stepBy(1); }},
      {"poll interval", [&] { w._poll_spin->stepBy(1); }},
      {"start time", [&] { w._dnd_start->setTime(QTime(21, 15)); }},
      {"end time", [&] { w._dnd_end->setTime(QTime(7, 45)); }},
      {"custom extension added",
       [&] {
         w._ext_input->setText(".dng");
         w._add_ext_btn->click();
       }},
      {"custom extension removed",
       [&] {
         w._custom_list->setCurrentRow(0);
         w._remove_ext_btn->click();
       }},
      {"Reset to 20",
       [&] {
         // Setting 7 starts the timer itself; stopping it means only the reset click can restart
         // it, and that click changes 7 back to 20.
         w._wait_spin->setValue(7);
         w._save_timer->stop();
         w._reset_wait_btn->click();
       }},
  };
  // One action per preset switch; the box pointer is captured by value because the loop binding
  // does not outlive the loop.
  for (auto& [ext, box] : w._preset_boxes)
    actions.push_back({"preset " + ext, [box = box] { box->click(); }});

  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    // Stopping the timer before each action makes isActive prove that this action started it.
    w._save_timer->stop();
    action.run();
    EXPECT_TRUE(w._save_timer->isActive());
  }
  // The reset ran after the step on the wait value, and the preset clicks do not touch it.
  EXPECT_EQ(w._wait_spin->value(), 20);
  // The timer is stopped before it can fire each time, so no config_changed is emitted.
  EXPECT_EQ(p.changes, 0);  // the autosave itself waits for a quiet moment
}

// Step arrows for the mouse, and the wheel and the arrow keys, on every spin box and time editor.
TEST(FolderPanel, SpinBoxesStepByArrowWheelAndKey) {
  // The application style sheet is applied so arrow positions match the real styling; it is
  // cleared at the end so other tests are unaffected.
  qApp->setStyleSheet(build_stylesheet(LIGHT_THEME()));
  Panel p(Record{{"generate_thumbnails", true}, {"dnd_enabled", true}});
  FolderConfigWidget& w = *p.widget;
  // Showing and grabbing lays out and paints the panel, so the arrow rectangles are real before
  // they are clicked.
  w.resize(1000, 1400);
  w.show();
  w.grab();
  // The number a box shows, as one value (a time in minutes).
  const auto value_of = [](QAbstractSpinBox* box) {
    // A time is turned into minutes so one comparison covers both kinds of box.
    if (auto* time = qobject_cast<QTimeEdit*>(box))
      return time->time().msecsSinceStartOfDay() / 60000;
    return qobject_cast<QSpinBox*>(box)->value();
  };
  for (QAbstractSpinBox* box : std::initializer_list<QAbstractSpinBox*>{w._thumb_spin, w._wait_spin,
                                                                        w._dnd_start, w._dnd_end}) {
    SCOPED_TRACE(box->metaObject()->className());
    ASSERT_NE(box->buttonSymbols(), QAbstractSpinBox::NoButtons);
    // Times step by their hour section, where the cursor starts.
    const int step = qobject_cast<QTimeEdit*>(box) ? 60 : 1;

    // Arrow rectangles come from the style, so the clicks land on the drawn buttons.
    const QRect up = test::spin_button_rect(box, QStyle::SC_SpinBoxUp);
    const QRect down = test::spin_button_rect(box, QStyle::SC_SpinBoxDown);

    int before = value_of(box);
    test::click(box, up.center());
    EXPECT_EQ(value_of(box), before + step) << "up arrow";
    test::click(box, down.center());
    EXPECT_EQ(value_of(box), before) << "down arrow";

    // An angle delta of 120 on the vertical axis is one wheel notch upward, one step up.
    QWheelEvent wheel(QPointF(box->rect().center()),
                      box->mapToGlobal(QPointF(box->rect().center())), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &wheel);
    EXPECT_EQ(value_of(box), before + step) << "wheel";
    // The Down key steps back to the starting value.
    test::key_click(box, Qt::Key_Down);
    EXPECT_EQ(value_of(box), before) << "key";
  }
  qApp->setStyleSheet(QString());
}

// 501 lines are all kept. The 502nd makes the log drop its oldest 100, leaving 402 blocks from
// L100 to L501.
TEST(FolderPanel, LogKeepsTheNewestLines) {
  Panel p(Record::object());
  QTextEdit* log = p.widget->_log;
  for (int i = 0; i <= 500; ++i) p.widget->append_log(QString("L%1").arg(i));
  EXPECT_EQ(log->document()->blockCount(), 501);
  EXPECT_EQ(log->document()->firstBlock().text(), "L0");
  p.widget->append_log("L501");
  EXPECT_EQ(log->document()->blockCount(), 402);
  EXPECT_EQ(log->document()->firstBlock().text(), "L100");
  EXPECT_EQ(log->document()->lastBlock().text(), "L501");
}

// A file path with a directory part starts at that directory even when it does not exist:
// ".../missing/shot.exr" gives ".../missing". A bare name is returned as it is, and "/shot.exr"
// gives "/". An empty path gives the home folder in file mode and an empty string in multi_folder
// mode. Folder mode returns the trimmed text.
TEST(FolderPanel, BrowseStartLocation) {
  test::TempDir dir;
  const QString d = QString::fromStdString(dir.path().string());
  struct Case {
    QString text;
    QString mode;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"  " + d + "  ", "file", d},     {d + "/missing/shot.exr", "file", d + "/missing"},
      {"shot.exr", "file", "shot.exr"}, {"/shot.exr", "file", "/"},
      {"", "file", QDir::homePath()},   {"  " + d + "/x ", "folder", d + "/x"},
      {"", "multi_folder", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(browse_start_location(c.text, c.mode), c.expected) << c.text.toStdString();
}

// Browses twice, cancelling and then accepting, and checks that the dialog opens at the typed
// folder and that only the accepted choice replaces the path.
TEST(FolderPanel, BrowseReplacesThePathOnlyWhenChosen) {
  test::TempDir typed_dir, chosen_dir;
  const QString typed = QString::fromStdString(typed_dir.path().string());
  const QString chosen = QString::fromStdString(chosen_dir.path().string());
  Panel p(Record{{"path", typed.toStdString()}});
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    QString title, start;
    // Runs when a modal with this title appears; it records what it saw, moves to the chosen
    // folder, and then accepts or rejects.
    test::when_modal_shown("Select Watch Folder", [&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      title = dialog->windowTitle();
      // The dialog must open at the typed path, including on the second round after the cancel.
      start = dialog->directory().absolutePath();
      dialog->setDirectory(chosen);
      QDialog* d = dialog;
      accept ? d->accept() : d->reject();
    });
    p.widget->_browse_btn->click();
    EXPECT_EQ(title, "Select Watch Folder");
    EXPECT_EQ(start, typed);
    // A rejected dialog leaves the typed path untouched.
    EXPECT_EQ(p.widget->_path_edit->text(), accept ? chosen : typed);
  }
  // Only the accepted choice edited the path, so exactly one autosave follows and it writes the
  // chosen folder into the record.
  ASSERT_TRUE(wait_until([&] { return p.changes == 1; }, 2000));
  EXPECT_EQ((*p.record)["path"], chosen.toStdString());
}

}  // namespace
}  // namespace talvex
