// Every reported render into the history. The store is made on the first event, so that a start
// and an idle watch open no database and run no thread for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/record.h"
#include "core/history/history_store.h"

namespace talvex {

// `history_retention_days` (180; 0 keeps renders of any age) and `history_max_mb` (200; 0 sets
// no size limit).
HistoryLimits history_limits(const Record& settings);

// The media summary in the metadata block the notifications carry, and the file's size.
MediaSummary media_summary_from_text(const std::string& metadata, std::int64_t size);

class HistoryRecorder {
 public:
  HistoryRecorder(std::filesystem::path file, std::function<void(const std::string&)> on_problem);
  ~HistoryRecorder();

  void set_limits(HistoryLimits limits);
  // The render the event belongs to, for what is learnt of it later. A sequence's events give
  // its id in detection; `bad_line` is the completed message's "⚠️ N bad frames: …" line.
  std::string record(HistoryKind kind, const std::string& path, const std::string& name,
                     const std::string& folder, const std::string& reason = {},
                     std::uint64_t sequence = 0, const std::string& bad_line = {});
  // `with_size`: the file is the whole render (a sequence's first frame is not).
  void record_media(const std::string& render_uid, const std::string& path,
                    const std::string& metadata, bool with_size = true);
  // A frame of the sequence detection numbers `sequence`, as it passed.
  void record_frame(std::uint64_t sequence, const std::string& frame, const std::string& path);
  void record_delivery(const std::string& render_uid, const HistoryDelivery& delivery);
  bool flush(int timeout_ms);

 private:
  HistoryStore& store();

  std::filesystem::path _file;
  std::function<void(const std::string&)> _on_problem;
  std::mutex _mutex;
  HistoryLimits _limits;
  std::unique_ptr<HistoryStore> _store;
  std::map<std::uint64_t, std::string> _sequence_paths;  // open sequences' first frames
};

}  // namespace talvex
