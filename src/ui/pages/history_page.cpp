/*
 * Builds the History page: a table model that reads rendered jobs from the history file one page
 * at a time, a plot of one sequence's seconds per frame, and the page that connects filters, table
 * and detail card. Any change to the search, folder or result filter ends in refresh, which
 * reloads the model's first page of kPage rows through HistoryReader; the view then calls
 * fetchMore for later pages as it scrolls. A model reset or a change of current row runs
 * show_selected, which reads the chosen render's frames, computes their stats and passes them to
 * the plot and the totals label. Each time the page is shown, the folder list and the table are
 * read again.
 */
#include "ui/pages/history_page.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ui/components/combo_box.h"
#include "ui/styles.h"

namespace talvex {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A negative value means unknown and shows a dash. Under a minute, one decimal is kept below 10 s
// and none above: 7.46 gives "7.5 s" and 59.7 gives "60 s". From a minute on, the value is rounded
// to whole seconds: 125.6 becomes 126, shown as "2 min 6 s". From an hour on, seconds are dropped:
// 3725 gives "1 h 2 min".
QString seconds_text(double s) {
  if (s < 0) return QStringLiteral("—");
  if (s < 60) return QString::number(s, 'f', s < 10 ? 1 : 0) + QStringLiteral(" s");
  const auto total = static_cast<long long>(s + 0.5);
  if (total < 3600) return QStringLiteral("%1 min %2 s").arg(total / 60).arg(total % 60);
  return QStringLiteral("%1 h %2 min").arg(total / 3600).arg((total % 3600) / 60);
}

// A failure shows only its reason. Any other result string that is not running or completed reads
// "Finished". Bad and missing counts are added only when above zero, so completed with 2 bad gives
// "Completed · 2 bad".
QString result_text(const HistoryRender& r) {
  if (r.result == "failed") return QStringLiteral("Failed: ") + q(r.reason);
  QString text = r.result == "running"     ? QStringLiteral("Running")
                 : r.result == "completed" ? QStringLiteral("Completed")
                                           : QStringLiteral("Finished");
  if (r.bad > 0) text += QStringLiteral(" · %1 bad").arg(r.bad);
  if (r.missing > 0) text += QStringLiteral(" · %1 missing").arg(r.missing);
  return text;
}

// Each delivery is marked with a tick when delivered_ms is positive and a cross otherwise. A
// render with no deliveries gives an empty cell.
QString delivered_text(const HistoryRender& r) {
  QStringList parts;
  for (const HistoryDelivery& d : r.deliveries)
    parts << q(d.target_name) + (d.delivered_ms > 0 ? QStringLiteral(" ✓") : QStringLiteral(" ✗"));
  return parts.join(QStringLiteral(", "));
}

// When no theme is in force for the widget, the dark palette is used.
const ThemePalette& palette_for(const QWidget* widget) {
  const ThemePalette* theme = theme_in_force(widget);
  return theme ? *theme : DARK_THEME();
}

}  // namespace

// ---- the table ----

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

// The reset makes attached views drop every row and index. It also fires modelReset, which the
// page uses to hide the detail card.
void HistoryModel::load(const std::string& path, const HistoryQuery& query) {
  beginResetModel();
  _path = path;
  _query = query;
  // The caller's limit and offset are overwritten, so load always reads the first page.
  _query.limit = kPage;
  _query.offset = 0;
  _rows = HistoryReader(_path).renders(_query);
  // A full page means more may follow: 200 rows sets _more, 199 clears it. A history of exactly
  // 200 rows leaves _more set until fetchMore reads an empty page.
  _more = static_cast<int>(_rows.size()) == kPage;
  endResetModel();
}

const HistoryRender* HistoryModel::render_at(int row) const {
  // Returns null for any row outside the loaded rows, including -1 from an invalid index.
  return row >= 0 && row < static_cast<int>(_rows.size()) ? &_rows[static_cast<std::size_t>(row)]
                                                          : nullptr;
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
  // The table is flat, so only the invisible root has children.
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The names are in Column enum order, so a section number indexes them directly.
  static const char* const names[kColumns] = {"Reported", "Render", "Folder",      "Frames",
                                              "Time",     "Result", "Delivered to"};
  return section >= 0 && section < kColumns ? QString::fromLatin1(names[section]) : QVariant();
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  const HistoryRender* r = render_at(index.row());
  // Only display and tooltip roles carry data; the tooltip gives the full timestamp and the
  // render's full path.
  if (!r || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  switch (index.column()) {
    case kReported:
      return QDateTime::fromMSecsSinceEpoch(r->reported_ms)
          .toString(role == Qt::ToolTipRole ? QStringLiteral("yyyy-MM-dd HH:mm:ss")
                                            : QStringLiteral("MMM d, HH:mm"));
    case kRender:
      return role == Qt::ToolTipRole ? q(r->path) : q(r->name);
    case kFolder:
      return q(r->folder);
    case kFrames:
      return r->sequence ? QString::number(r->frames) : QString();
    case kRenderTime:
      // A sequence whose reports span some time uses last minus first report time: 12000 ms to
      // 72500 ms gives 60.5 s, which rounds to "1 min 1 s". Otherwise the media duration is shown,
      // and a negative duration leaves the cell blank.
      if (r->sequence && r->last_ms > r->first_ms)
        return seconds_text((r->last_ms - r->first_ms) / 1000.0);
      return r->media.duration_s >= 0 ? seconds_text(r->media.duration_s) : QString();
    case kResult:
      return result_text(*r);
    case kDelivered:
      return delivered_text(*r);
    default:
      return {};
  }
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && _more;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
  // The next page uses the same filters, starting at an offset equal to the rows already held.
  if (parent.isValid() || !_more) return;
  HistoryQuery next = _query;
  next.offset = static_cast<int>(_rows.size());
  std::vector<HistoryRender> more = HistoryReader(_path).renders(next);
  // _more is updated before the empty check, so an empty page stops any further fetching.
  _more = static_cast<int>(more.size()) == kPage;
  if (more.empty()) return;
  const int first = static_cast<int>(_rows.size());
  // Rows are appended inside an insert notification rather than a reset, so the view keeps its
  // selection and scroll position.
  beginInsertRows({}, first, first + static_cast<int>(more.size()) - 1);
  std::move(more.begin(), more.end(), std::back_inserter(_rows));
  endInsertRows();
}

// ---- the plot ----

FrameTimePlot::FrameTimePlot(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(180);
  setAccessibleName(QStringLiteral("Seconds per frame"));
}

void FrameTimePlot::set_stats(FrameStats stats) {
  // update() schedules a repaint with the new stats.
  _stats = std::move(stats);
  update();
}

void FrameTimePlot::paintEvent(QPaintEvent*) {
  const ThemePalette& theme = palette_for(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(theme.surface));
  const QFontMetrics fm = fontMetrics();
  // With no seconds to draw, numbers.front() below would have nothing to read, so only a message
  // is drawn.
  if (_stats.seconds.empty()) {
    p.setPen(QColor(theme.subtext));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Not enough frames recorded for a plot"));
    return;
  }
  // The top of the axis is 10% above the slowest frame, so the peak never touches the edge: a max
  // of 8 s gives 8.8 s. The 0.001 floor keeps y_of from dividing by zero when every frame took 0
  // s.
  const double top_value = std::max(_stats.max_s, 0.001) * 1.1;
  // The left margin is as wide as the top label plus 12 px, so the right-aligned value labels fit
  // beside the axis.
  const int left = fm.horizontalAdvance(seconds_text(top_value)) + 12;
  // The area leaves 10 px above, 12 px on the right, and room below for one text line plus a 6 px
  // gap for the frame labels.
  const QRectF area(left, 10, width() - left - 12, height() - 20 - fm.height() - 6);
  const std::int64_t first = _stats.numbers.front();
  const std::int64_t last = _stats.numbers.back();
  const auto x_of = [&](std::int64_t n) {
    // A single frame number would make the span zero, so that point is centred instead of dividing
    // by zero.
    return last == first ? area.center().x()
                         : area.left() + area.width() * static_cast<double>(n - first) /
                                             static_cast<double>(last - first);
  };
  const auto y_of = [&](double s) { return area.bottom() - area.height() * s / top_value; };

  // Axes and their ends' labels.
  p.setPen(QColor(theme.border));
  p.drawLine(area.bottomLeft(), area.bottomRight());
  p.drawLine(area.bottomLeft(), area.topLeft());
  p.setPen(QColor(theme.subtext));
  p.drawText(QRectF(0, area.top() - fm.height() / 2.0, left - 6, fm.height()),
             Qt::AlignRight | Qt::AlignVCenter, seconds_text(top_value));
  p.drawText(QRectF(0, area.bottom() - fm.height() / 2.0, left - 6, fm.height()),
             Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
  // These three labels share one strip under the axis: the first frame number on the left, the
  // last on the right, and "frame" in the centre.
  p.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), fm.height()), Qt::AlignLeft,
             QString::number(first));
  p.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), fm.height()), Qt::AlignRight,
             QString::number(last));
  p.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), fm.height()), Qt::AlignHCenter,
             QStringLiteral("frame"));

  // The frames' times.
  QPainterPath line;
  // numbers[i] and seconds[i] describe the same frame; the path moves to the first point and draws
  // lines through the others in stored order.
  for (std::size_t i = 0; i < _stats.seconds.size(); ++i) {
    const QPointF point(x_of(_stats.numbers[i]), y_of(_stats.seconds[i]));
    if (i == 0)
      line.moveTo(point);
    else
      line.lineTo(point);
  }
  p.setPen(QPen(QColor(theme.accent_text), 1.5));
  p.drawPath(line);

  // The median, dashed, and its value.
  QPen median(QColor(theme.ok_text), 1, Qt::DashLine);
  p.setPen(median);
  // The median uses the same y scale as the frames, so it lies on the plotted values.
  const double median_y = y_of(_stats.median_s);
  p.drawLine(QPointF(area.left(), median_y), QPointF(area.right(), median_y));
  p.drawText(QRectF(area.left() + 4, median_y - fm.height() - 2, area.width(), fm.height()),
             Qt::AlignLeft, QStringLiteral("median %1").arg(seconds_text(_stats.median_s)));

  // Outliers: a ring a person sees without telling colours apart.
  p.setPen(QPen(QColor(theme.error_text), 2));
  p.setBrush(Qt::NoBrush);
  // Outliers are indices into numbers and seconds, not frame numbers; each one gets a 5 px ring on
  // its point.
  for (std::size_t i : _stats.outliers)
    p.drawEllipse(QPointF(x_of(_stats.numbers[i]), y_of(_stats.seconds[i])), 5, 5);
}

// ---- the page ----

HistoryPage::HistoryPage(std::string history_path, QWidget* parent)
    : QWidget(parent), _path(std::move(history_path)) {
  // The list card gets 3 parts of the page height and the detail card 2.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("Card"));
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(18, 18, 18, 18);
  card_layout->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("RENDER HISTORY"), card);
  title->setObjectName(QStringLiteral("SectionTitle"));
  card_layout->addWidget(title);

  auto* filters = new QHBoxLayout();
  _search = new QLineEdit(card);
  _search->setPlaceholderText(QStringLiteral("Search file, sequence or folder"));
  _search->setClearButtonEnabled(true);
  _search->setAccessibleName(QStringLiteral("Search the history"));
  _folder = new QComboBox(card);
  _folder->setAccessibleName(QStringLiteral("Folder"));
  // Long paths must not squeeze the search box: the list shows them whole when open.
  _folder->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // At least 14 characters stay visible in the closed box.
  _folder->setMinimumContentsLength(14);
  _result = new SegmentedControl(card);
  _result->setAccessibleName(QStringLiteral("Result"));
  _result->addItem(QStringLiteral("All"), false);
  // The data of each result segment is the failed_only flag that refresh reads.
  _result->addItem(QStringLiteral("Failed or bad"), true);
  filters->addWidget(_search, 2);
  filters->addWidget(_folder, 1);
  filters->addWidget(_result);
  card_layout->addLayout(filters);

  // The model is parented to the page, so its rows live as long as the page does.
  _model = new HistoryModel(this);
  _table = new QTableView(card);
  _table->setModel(_model);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->verticalHeader()->setVisible(false);
  _table->setWordWrap(false);
  // Names and paths keep both ends: the frame pattern and extension, the folder's own name.
  _table->setTextElideMode(Qt::ElideMiddle);
  _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Every column is sized to its contents, then Render and Folder stretch over the width left
  // over. With horizontal scrolling off, those two are the columns that shrink and elide.
  QHeaderView* header = _table->horizontalHeader();
  header->setStretchLastSection(false);
  for (int c = 0; c < HistoryModel::kColumns; ++c)
    header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(HistoryModel::kRender, QHeaderView::Stretch);
  header->setSectionResizeMode(HistoryModel::kFolder, QHeaderView::Stretch);

  card_layout->addWidget(_table, 1);
  // The _empty label takes the table's place whenever no row is loaded.
  _empty = new QLabel(card);
  _empty->setObjectName(QStringLiteral("MutedText"));
  _empty->setWordWrap(true);
  card_layout->addWidget(_empty);
  layout->addWidget(card, 3);

  _detail = new QFrame(this);
  _detail->setObjectName(QStringLiteral("Card"));
  auto* detail_layout = new QVBoxLayout(_detail);
  detail_layout->setContentsMargins(18, 14, 18, 14);
  detail_layout->setSpacing(8);
  _detail_title = new QLabel(_detail);
  _detail_title->setTextFormat(Qt::PlainText);
  _detail_title->setStyleSheet(QStringLiteral("font-weight: bold;"));
  _plot = new FrameTimePlot(_detail);
  _totals = new QLabel(_detail);
  _totals->setWordWrap(true);
  _totals->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detail_layout->addWidget(_detail_title);
  detail_layout->addWidget(_plot, 1);
  detail_layout->addWidget(_totals);
  layout->addWidget(_detail, 2);
  // The detail card stays hidden until a sequence row becomes current.
  _detail->hide();

  // Typing waits for a pause before the file is read again.
  _search_delay = new QTimer(this);
  _search_delay->setSingleShot(true);
  _search_delay->setInterval(250);
  connect(_search_delay, &QTimer::timeout, this, &HistoryPage::refresh);
  // Each keystroke restarts the single-shot timer, so refresh runs 250 ms after the last one.
  connect(_search, &QLineEdit::textChanged, _search_delay, qOverload<>(&QTimer::start));
  // A folder or result change refreshes at once.
  connect(_folder, &QComboBox::currentIndexChanged, this, &HistoryPage::refresh);
  connect(_result, &SegmentedControl::currentIndexChanged, this, &HistoryPage::refresh);
  connect(_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &HistoryPage::show_selected);
  // A reload leaves no current index, so show_selected hides the detail card after each refresh.
  connect(_model, &QAbstractItemModel::modelReset, this, &HistoryPage::show_selected);
}

void HistoryPage::fill_folders() {
  // The choice is remembered by its data, since the rebuilt list may order or number its folders
  // differently.
  const QString chosen = _folder->currentData().toString();
  // Signals are blocked so that clearing and refilling the box does not start a refresh for every
  // item.
  const QSignalBlocker quiet(_folder);
  _folder->clear();
  _folder->addItem(QStringLiteral("All folders"), QString());
  for (const std::string& folder : HistoryReader(_path).folders())
    _folder->addItem(q(folder), q(folder));
  // A folder no longer in the file gives -1 from findData, and max turns that into index 0, "All
  // folders".
  _folder->setCurrentIndex(std::max(0, _folder->findData(chosen)));
}

void HistoryPage::refresh() {
  HistoryQuery query;
  query.text = _search->text().trimmed().toStdString();
  query.folder = _folder->currentData().toString().toStdString();
  query.failed_only = _result->currentData().toBool();
  _model->load(_path, query);
  // A separate reader reports the file's error. "no history yet" counts as an empty history, not a
  // fault.
  const HistoryReader probe(_path);
  if (!probe.error().empty() && probe.error() != "no history yet")
    _empty->setText(QStringLiteral("The history cannot be read: ") + q(probe.error()));
  else if (_model->rowCount() == 0)
    _empty->setText(query.text.empty() && query.folder.empty() && !query.failed_only
                        ? QStringLiteral("No renders recorded yet. Every render Talvex reports "
                                         "appears here.")
                        : QStringLiteral("No render matches."));
  _empty->setVisible(_model->rowCount() == 0);
  _table->setVisible(_model->rowCount() > 0);
  // A column of nothing but blanks tells nothing: it shows once some render went to a target.
  bool delivered = false;
  // Only loaded rows are checked, and the scan stops at the first render that has a delivery.
  for (int row = 0; row < _model->rowCount() && !delivered; ++row)
    delivered = !_model->render_at(row)->deliveries.empty();
  _table->setColumnHidden(HistoryModel::kDelivered, !delivered);
}

void HistoryPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Folders are filled before refresh so that the query reads the restored folder choice.
  fill_folders();
  refresh();
}

void HistoryPage::show_selected() {
  const QModelIndex current = _table->selectionModel()->currentIndex();
  const HistoryRender* r = current.isValid() ? _model->render_at(current.row()) : nullptr;
  // Renders that are not sequences have no per-frame times, so they hide the detail card.
  if (!r || !r->sequence) {
    _detail->hide();
    return;
  }
  // Frames are read again from the file on each selection; nothing is cached between rows.
  const FrameStats stats = frame_stats(HistoryReader(_path).frames(r->id));
  _detail_title->setText(q(r->name));
  QString totals = QStringLiteral("%1 frames").arg(r->frames);
  if (r->missing > 0) totals += QStringLiteral(" · %1 missing").arg(r->missing);
  if (r->bad > 0) totals += QStringLiteral(" · %1 bad (%2)").arg(r->bad).arg(q(r->bad_frames));
  if (!stats.seconds.empty())
    totals += QStringLiteral(" · total %1 · per frame: mean %2, median %3, max %4")
                  .arg(seconds_text(stats.total_s), seconds_text(stats.mean_s),
                       seconds_text(stats.median_s), seconds_text(stats.max_s));
  if (!stats.outliers.empty()) {
    QStringList slow;
    // Outliers hold indices, so they are turned into frame numbers for the text.
    for (std::size_t i : stats.outliers) slow << QString::number(stats.numbers[i]);
    totals += QStringLiteral(" · slow frames: ") + slow.join(QStringLiteral(", "));
  }
  _totals->setText(totals);
  _plot->set_stats(stats);
  _detail->show();
}

}  // namespace talvex
