// The History page: every render Talvex reported, newest first, searchable and filtered by folder
// and result; a selected sequence shows its seconds per frame as a plot with its totals. Built
// when first opened, and read page by page, so a long history costs neither start nor memory.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "core/history/history_store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QTimer;

namespace talvex {

class SegmentedControl;

class HistoryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kReported, kRender, kFolder, kFrames, kRenderTime, kResult, kDelivered, kColumns };
  static constexpr int kPage = 200;

  explicit HistoryModel(QObject* parent = nullptr);
  // Reads the first page of what `query` selects from the file at `path`.
  void load(const std::string& path, const HistoryQuery& query);
  const HistoryRender* render_at(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 private:
  std::string _path;
  HistoryQuery _query;
  std::vector<HistoryRender> _rows;
  bool _more = false;
};

// Seconds per frame against the frame number, the median as a dashed line, outliers marked.
class FrameTimePlot : public QWidget {
  Q_OBJECT

 public:
  explicit FrameTimePlot(QWidget* parent = nullptr);
  void set_stats(FrameStats stats);
  const FrameStats& stats() const { return _stats; }
  QSize sizeHint() const override { return {600, 220}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FrameStats _stats;
};

class HistoryPage : public QWidget {
  Q_OBJECT

 public:
  explicit HistoryPage(std::string history_path, QWidget* parent = nullptr);

  // Reads the file again with the current search and filters.
  void refresh();

  QLineEdit* _search = nullptr;
  QComboBox* _folder = nullptr;
  SegmentedControl* _result = nullptr;
  QTableView* _table = nullptr;
  HistoryModel* _model = nullptr;
  QLabel* _empty = nullptr;
  QWidget* _detail = nullptr;
  QLabel* _detail_title = nullptr;
  QLabel* _totals = nullptr;
  FrameTimePlot* _plot = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void show_selected();
  void fill_folders();

  std::string _path;
  QTimer* _search_delay = nullptr;
};

}  // namespace talvex
