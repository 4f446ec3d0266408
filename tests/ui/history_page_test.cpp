/*
 * Tests the history page against a real store file in a temporary folder: listing newest first,
 * the search, folder and result filters, the frame-time details and plot for a sequence, loading
 * page by page, layout with a long folder, and the empty state. The fixture makes events, and
 * fill() records a known set of a still, a failure and a sequence. Each test flushes the store
 * before opening a HistoryPage on the same path, because the page only reads the file.
 */
#include "ui/pages/history_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>

#include <filesystem>

#include "support/temp_home.h"
#include "support/widget_helpers.h"
#include "ui/components/combo_box.h"
#include "ui/styles.h"

namespace talvex {
namespace {
namespace fs = std::filesystem;

// A fixed timestamp in milliseconds, so the order and the times stay the same on every run.
constexpr std::int64_t kNow = 1'800'000'000'000;

class HistoryPageTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = (dir.path() / "history.sqlite3").string();

  // The path is always folder + "/" + file; callers may replace it afterwards.
  HistoryEvent event(HistoryKind kind, const std::string& file, std::int64_t at,
                     const std::string& folder) {
    HistoryEvent e;
    e.kind = kind;
    e.path = folder + "/" + file;
    e.name = file;
    e.folder = folder;
    e.at_ms = at;
    return e;
  }

  // A still, a failure and a 20-frame sequence whose frame 12 took far longer than the rest.
  void fill() {
    HistoryStore store(path, {});
    store.record(event(HistoryKind::finished, "beauty.png", kNow - 9000, "/shows/city"));
    HistoryEvent failed = event(HistoryKind::failed, "cut.exr", kNow - 8000, "/shows/city");
    failed.reason = "File incomplete: no end of image";
    store.record(failed);
    const std::string first = "/shows/forest/forest_0001.exr";
    HistoryEvent started =
        event(HistoryKind::sequence_started, "forest_[SEQ].exr", kNow - 7000, "/shows/forest");
    // The sequence is keyed by its first frame's path, which record_frame also uses to attach each
    // frame.
    started.path = first;
    store.record(started);
    std::int64_t at = kNow - 7000;
    for (int n = 1; n <= 20; ++n) {
      // Frames come every 10 s except frame 12, which takes 60 s, so the median is 10 s, the
      // maximum is "1 min 0 s" and frame 12 is the only slow one; the last frame lands at kNow +
      // 243000.
      at += n == 12 ? 60000 : 10000;
      store.record_frame(first, {n, at, 1000});
    }
    HistoryEvent done = started;
    done.kind = HistoryKind::sequence_completed;
    done.at_ms = at + 1000;
    done.frames = 20;
    done.bad = 1;
    done.bad_frames = "0007 (black)";
    store.record(done);
    // Waits for the writes to land, and stops the test if they do not, before any page opens the
    // file.
    ASSERT_TRUE(store.flush(10000));
  }

  // Changing the current row is what drives the detail panel.
  void select(HistoryPage& page, int row) {
    page._table->setCurrentIndex(page._model->index(row, 0));
  }
};

TEST_F(HistoryPageTest, ListsSearchesAndFiltersNewestFirst) {
  fill();
  HistoryPage page(path);
  page.resize(940, 700);
  page.show();
  // The start and completion events of the sequence appear as one row, so three renders give three
  // rows.
  ASSERT_EQ(page._model->rowCount(), 3);
  EXPECT_EQ(page._model->render_at(0)->name, "forest_[SEQ].exr");
  EXPECT_EQ(page._model->index(0, HistoryModel::kFrames).data().toString(), "20");
  EXPECT_EQ(page._model->index(0, HistoryModel::kResult).data().toString(), "Completed · 1 bad");
  EXPECT_EQ(page._model->index(1, HistoryModel::kResult).data().toString(),
            "Failed: File incomplete: no end of image");
  // Folders are offered from the history itself.
  EXPECT_EQ(page._folder->count(), 3);

  struct Case {
    QString search;
    QString folder;
    bool failed;
    std::vector<std::string> names;
  } cases[] = {
      {"FOREST", "", false, {"forest_[SEQ].exr"}},
      {"", "/shows/city", false, {"cut.exr", "beauty.png"}},
      {"", "", true, {"forest_[SEQ].exr", "cut.exr"}},
      {"nothing like it", "", false, {}},
  };
  for (const Case& c : cases) {
    page._search->setText(c.search);
    // findData returns -1 when no entry carries that data; max maps that case to index 0.
    page._folder->setCurrentIndex(std::max(0, page._folder->findData(c.folder)));
    // Index 1 keeps failures; the sequence counts here because it has a bad frame.
    page._result->setCurrentIndex(c.failed ? 1 : 0);
    // refresh is called directly so the check does not wait for the typing pause.
    page.refresh();
    std::vector<std::string> names;
    for (int row = 0; row < page._model->rowCount(); ++row)
      names.push_back(page._model->render_at(row)->name);
    EXPECT_EQ(names, c.names) << c.search.toStdString();
    // The empty notice is visible exactly when no row is left.
    EXPECT_EQ(page._empty->isVisible(), c.names.empty());
  }
  // The search waits for a pause in typing, then reads again by itself.
  page._folder->setCurrentIndex(0);
  page._result->setCurrentIndex(0);
  page._search->setText("beauty");
  // No refresh is called here, so the row count only changes once the delayed search runs by
  // itself.
  EXPECT_TRUE(test::process_events_until([&] { return page._model->rowCount() == 1; }));
}

TEST_F(HistoryPageTest, ASequenceShowsItsFrameTimesWithTheSlowFrameMarked) {
  fill();
  HistoryPage page(path);
  // The light theme's sheet sets the colours the pixel counts below look for.
  page.setStyleSheet(build_stylesheet(LIGHT_THEME()));
  page.resize(940, 700);
  page.show();
  // Newest first, row 1 is cut.exr, a single file.
  select(page, 1);  // a single file: no plot
  EXPECT_FALSE(page._detail->isVisible());
  select(page, 0);
  ASSERT_TRUE(page._detail->isVisible());
  const QString totals = page._totals->text();
  EXPECT_TRUE(totals.contains("20 frames · 1 bad (0007 (black))")) << totals.toStdString();
  EXPECT_TRUE(totals.contains("median 10 s")) << totals.toStdString();
  EXPECT_TRUE(totals.contains("max 1 min 0 s")) << totals.toStdString();
  EXPECT_TRUE(totals.contains("slow frames: 12")) << totals.toStdString();
  ASSERT_EQ(page._plot->stats().outliers.size(), 1u);

  // The plot draws the times, the median and the ring around the slow frame in the theme's
  // colours.
  const QImage image = page._plot->grab().toImage();
  // Counts pixels whose summed RGB distance from the colour is under 40; each match adds the
  // comparison's value of 1.
  const auto count = [&](const QString& colour) {
    const QColor want(colour);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                 std::abs(c.blue() - want.blue()) <
             40;
      }
    return n;
  };
  EXPECT_GT(count(LIGHT_THEME().accent_text), 50) << "the frame times";
  EXPECT_GT(count(LIGHT_THEME().ok_text), 50) << "the median";
  // The ring around one frame covers fewer pixels than the lines, so its threshold is lower.
  EXPECT_GT(count(LIGHT_THEME().error_text), 10) << "the slow frame";
}

TEST_F(HistoryPageTest, ALongHistoryIsReadPageByPage) {
  {
    HistoryStore store(path, {});
    for (int i = 0; i < 450; ++i)
      store.record(event(HistoryKind::finished, "f" + std::to_string(i) + ".png", kNow + i, "/r"));
    ASSERT_TRUE(store.flush(10000));
  }
  HistoryPage page(path);
  page.show();
  // The first read loads one page only.
  EXPECT_EQ(page._model->rowCount(), HistoryModel::kPage);
  EXPECT_EQ(page._model->render_at(0)->name, "f449.png");
  ASSERT_TRUE(page._model->canFetchMore({}));
  // Two more fetches reach all 450 rows, and then no more can be fetched.
  page._model->fetchMore({});
  page._model->fetchMore({});
  EXPECT_EQ(page._model->rowCount(), 450);
  EXPECT_FALSE(page._model->canFetchMore({}));
  EXPECT_EQ(page._model->render_at(449)->name, "f0.png");
}

// At the window's default size a long folder path squeezes neither the search box nor the names.
TEST_F(HistoryPageTest, ALongFolderSqueezesNothing) {
  // 160 characters make a folder path far wider than the window.
  const std::string folder = "/projects/" + std::string(160, 'x') + "/renders";
  {
    HistoryStore store(path, {});
    store.record(event(HistoryKind::finished, "beauty_v012.png", kNow, folder));
    ASSERT_TRUE(store.flush(10000));
  }
  HistoryPage page(path);
  page.setStyleSheet(build_stylesheet(DARK_THEME()));
  page.resize(720, 640);
  page.show();
  // Widths are only measured once the table is shown and laid out.
  ASSERT_TRUE(test::process_events_until([&] { return page._table->isVisible(); }));
  EXPECT_GE(page._search->width(), 200);
  EXPECT_GE(page._table->columnWidth(HistoryModel::kRender), 80);
  // The folder box may not grow past the search box, however long the path is.
  EXPECT_LE(page._folder->width(), page._search->width());
}

TEST_F(HistoryPageTest, NoHistoryYetSaysSo) {
  HistoryPage page(path);
  page.show();
  EXPECT_TRUE(page._empty->isVisible());
  EXPECT_TRUE(page._empty->text().startsWith("No renders recorded yet."));
  // Opening the page on a missing path must not create the store file.
  EXPECT_FALSE(fs::exists(path)) << "looking creates no file";
}

}  // namespace
}  // namespace talvex
