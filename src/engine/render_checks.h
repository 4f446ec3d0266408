// Whether a finished render is whole, asked before it is reported: the checks run on the media
// pool, and the reports of one watch still leave in the order detection made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/verify.h"

namespace talvex {

// What the checks found in a finished sequence: the bad-frames line ("" when every frame passed)
// and each bad frame with what is wrong with it.
struct SequenceFindings {
  std::string line;
  std::vector<std::pair<std::string, std::string>> bad;
};

class WorkerPool;

// Reports in the order they were made, per key: a report waiting for something (a check) holds
// back those made after it under the same key, and each runs once all before it ran.
class ReportOrder {
 public:
  struct Slot;
  // A place at the end of `key`'s line.
  std::shared_ptr<Slot> take(const std::string& key);
  // The report of `slot` is ready: it runs, here or on the thread that runs the one before it,
  // and so do the ready ones behind it. Never under a lock of this object.
  void release(const std::string& key, const std::shared_ptr<Slot>& slot,
               std::function<void()> report);
  // A report that waits for nothing but those before it.
  void now(const std::string& key, std::function<void()> report) {
    release(key, take(key), std::move(report));
  }

 private:
  struct Line {
    std::deque<std::shared_ptr<Slot>> places;
    bool running = false;  // a thread runs this line's ready reports
  };
  std::mutex _mutex;
  std::map<std::string, Line> _lines;
};

// The checks of finished renders, in the folder's mode: the structure checks as plain tasks of
// the pool, the full decodes at most `full_limit` at once (so that the pool keeps threads for
// metadata, thumbnails and the cheap checks of other files). When the pool takes no more work (a
// quit) a file's check runs on the caller's thread.
class RenderChecks {
 public:
  RenderChecks(WorkerPool& pool, int full_limit);
  RenderChecks(const RenderChecks&) = delete;
  RenderChecks& operator=(const RenderChecks&) = delete;

  // `report(verdict)` once `path` was checked in `mode` (unchecked with `off`, at once), in its
  // place among the reports of `watch`.
  void check_then_report(const std::string& watch, const std::string& path, VerifyMode mode,
                         std::function<void(const RenderVerdict&)> report);
  // `report` in its place among the reports of `watch`: after every one made before it.
  void report(const std::string& watch, std::function<void()> report);

  // A frame of sequence `sequence` passed detection: checked in `mode` (not at all with `off`).
  void frame(const std::string& watch, std::uint64_t sequence, const std::string& path,
             const std::string& frame, VerifyMode mode);
  // Sequence `sequence` ended: `report(line)` runs once every frame told so far has its verdict,
  // then takes its place among the reports of `watch`; `line` is its bad-frames line, "" when
  // every frame passed.
  void sequence_completed(const std::string& watch, std::uint64_t sequence,
                          std::function<void(const std::string& line)> report);
  // The same, with the bad frames one by one.
  void sequence_completed(const std::string& watch, std::uint64_t sequence,
                          std::function<void(const SequenceFindings& findings)> report);
  // The watch stopped: its open sequences will not complete, and their frames are not checked.
  void forget(const std::string& watch);
  // The program ends: no frame is checked any more (a completed sequence still reports what its
  // checked frames said); single files still are.
  void forget_all();

  // Runs `job` as a check in `mode` runs: a full one behind the others, at most `full_limit` at
  // once; here when the pool takes no more work.
  void run(VerifyMode mode, std::function<void()> job);

 private:
  struct Sequence;
  void run_full();
  void frame_done(const std::shared_ptr<Sequence>& seq, std::size_t arrival,
                  const std::string& frame, RenderVerdict verdict);

  WorkerPool& _pool;
  const int _full_limit;
  ReportOrder _order;
  mutable std::mutex _mutex;  // what follows
  std::deque<std::function<void()>> _full;
  int _full_running = 0;
  std::map<std::uint64_t, std::shared_ptr<Sequence>> _sequences;  // open, or waiting for checks
  bool _ending = false;
};

// How many full decodes the engine runs at once: half the processors, between 1 and 4.
int full_check_limit();

}  // namespace talvex
