/*
 * Runs render checks on the worker pool while keeping each watch's reports in the order detection
 * made them. ReportOrder keeps a line of slots per key: a slot is taken when a report is made and
 * filled when its check ends. Whichever thread finds the line idle runs ready slots from the front
 * until it meets one still waiting. RenderChecks sends structure checks straight to the pool and
 * queues full decodes for at most `_full_limit` runner tasks. A sequence collects frame verdicts
 * under `_mutex`, and its completion report runs when both `sequence_completed` was called and
 * every frame's check ended.
 */
#include "engine/render_checks.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "engine/worker_pool.h"

namespace talvex {

struct ReportOrder::Slot {
  bool ready = false;
  std::function<void()> report;
};

// The order of `take` calls on a key fixes the order its reports run in.
std::shared_ptr<ReportOrder::Slot> ReportOrder::take(const std::string& key) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(_mutex);
  _lines[key].places.push_back(slot);
  return slot;
}

// Example: slots A, B and C. C is ready first: the front (A) is not, so nothing runs. When A is
// released, A runs, then the loop stops at B. When B is released, B runs, then C. Reports run with
// the lock dropped, so other keys and new takes go on meanwhile. A `std::map` reference stays
// valid across the unlock, and only the running thread erases the line.
void ReportOrder::release(const std::string& key, const std::shared_ptr<Slot>& slot,
                          std::function<void()> report) {
  std::unique_lock lock(_mutex);
  slot->report = std::move(report);
  slot->ready = true;
  // The line stays while it holds a slot or a thread runs it, so the reference does too.
  Line& line = _lines[key];
  if (line.running) return;  // that thread runs this one when its turn comes
  line.running = true;
  while (!line.places.empty() && line.places.front()->ready) {
    std::shared_ptr<Slot> next = std::move(line.places.front());
    line.places.pop_front();
    lock.unlock();
    try {
      next->report();
    } catch (...) {
      // A report says its own failures; the ones behind it still go.
    }
    // Drops the slot and the report's captured state before locking again, so their destruction
    // happens outside the lock.
    next.reset();
    lock.lock();
  }
  line.running = false;
  if (line.places.empty()) _lines.erase(key);
}

struct RenderChecks::Sequence {
  std::uint64_t id = 0;
  std::string watch;
  SequenceVerdicts verdicts;
  std::size_t told = 0;  // frames handed to a check
  bool skip = false;     // no more checks: the watch or the program ended
  std::function<void(const SequenceFindings&)> completed;
};

RenderChecks::RenderChecks(WorkerPool& pool, int full_limit)
    : _pool(pool), _full_limit(std::max(1, full_limit)) {}

void RenderChecks::run(VerifyMode mode, std::function<void()> job) {
  if (mode != VerifyMode::full) {
    // A refused task would be lost: it runs here instead.
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    if (!_pool.submit([shared] { (*shared)(); })) (*shared)();
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _full.push_back(std::move(job));
    // Example with a limit of 2: a third queued decode starts no runner; one of the two running
    // runners takes it.
    if (_full_running >= _full_limit) return;
    ++_full_running;
  }
  if (!_pool.submit([this] { run_full(); })) run_full();
}

// One of at most `_full_limit` runners: decodes until none is queued.
void RenderChecks::run_full() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(_mutex);
      if (_full.empty()) {
        // The count drops under the same lock as the empty check, so `run` never counts on a
        // runner that will not pick up its job.
        --_full_running;
        return;
      }
      job = std::move(_full.front());
      _full.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A check never throws; a report says its own failures.
    }
  }
}

void RenderChecks::check_then_report(const std::string& watch, const std::string& path,
                                     VerifyMode mode,
                                     std::function<void(const RenderVerdict&)> report) {
  if (mode == VerifyMode::off) {
    _order.now(watch, [report = std::move(report)] { report(RenderVerdict{}); });
    return;
  }
  // The slot is taken before the check starts, so the report keeps its place even when the check
  // ends after later reports were made.
  auto slot = _order.take(watch);
  run(mode, [this, watch, slot, path, mode, report = std::move(report)] {
    RenderVerdict verdict = verify_render(path, mode);
    _order.release(watch, slot, [report, verdict = std::move(verdict)] { report(verdict); });
  });
}

void RenderChecks::report(const std::string& watch, std::function<void()> report) {
  _order.now(watch, std::move(report));
}

void RenderChecks::frame(const std::string& watch, std::uint64_t sequence, const std::string& path,
                         const std::string& frame, VerifyMode mode) {
  if (mode == VerifyMode::off) return;
  std::shared_ptr<Sequence> seq;
  std::size_t arrival = 0;
  {
    std::lock_guard lock(_mutex);
    std::shared_ptr<Sequence>& slot = _sequences[sequence];
    if (!slot) {
      slot = std::make_shared<Sequence>();
      slot->id = sequence;
      slot->watch = watch;
      // A sequence first seen after `forget_all` is never checked.
      slot->skip = _ending;
    }
    seq = slot;
    // `arrival` numbers the frames 0, 1, 2… in the order they were told, whatever order their
    // checks end in.
    arrival = seq->told++;
  }
  run(mode, [this, seq, arrival, path, frame, mode] {
    bool skip = false;
    {
      std::lock_guard lock(_mutex);
      // Read when the check starts, so `forget` or `forget_all` called while the frame waited
      // still spares its decode; the frame then gets an empty verdict.
      skip = seq->skip;
    }
    frame_done(seq, arrival, frame, skip ? RenderVerdict{} : verify_render(path, mode));
  });
}

void RenderChecks::frame_done(const std::shared_ptr<Sequence>& seq, std::size_t arrival,
                              const std::string& frame, RenderVerdict verdict) {
  std::function<void(const SequenceFindings&)> completed;
  SequenceFindings findings;
  {
    std::lock_guard lock(_mutex);
    seq->verdicts.add_arrived(arrival, frame, std::move(verdict));
    // Until `sequence_completed` left a report, or while a frame is still unchecked, the verdict
    // is only stored. A forgotten sequence has no report, so its late verdicts end here.
    if (!seq->completed || seq->verdicts.counted() < seq->told) return;
    completed = std::move(seq->completed);
    // The report is cleared before the lock is dropped, so it runs only once.
    seq->completed = nullptr;
    findings = {seq->verdicts.bad_frames_line(), seq->verdicts.bad_frames()};
    _sequences.erase(seq->id);
  }
  // The report takes its place in the watch's order when the last check ends, not when
  // `sequence_completed` was called.
  _order.now(seq->watch, [completed = std::move(completed), findings] { completed(findings); });
}

void RenderChecks::sequence_completed(const std::string& watch, std::uint64_t sequence,
                                      std::function<void(const std::string& line)> report) {
  sequence_completed(watch, sequence,
                     [report = std::move(report)](const SequenceFindings& f) { report(f.line); });
}

void RenderChecks::sequence_completed(const std::string& watch, std::uint64_t sequence,
                                      std::function<void(const SequenceFindings&)> report) {
  SequenceFindings findings;
  {
    std::lock_guard lock(_mutex);
    auto it = _sequences.find(sequence);
    // An unknown sequence (no frame told, or checks off) reports empty findings at once.
    if (it != _sequences.end()) {
      Sequence& seq = *it->second;
      if (seq.verdicts.counted() < seq.told) {
        // The last frame's check ends it.
        seq.completed = std::move(report);
        return;
      }
      findings = {seq.verdicts.bad_frames_line(), seq.verdicts.bad_frames()};
      _sequences.erase(it);
    }
  }
  _order.now(watch, [report = std::move(report), findings] { report(findings); });
}

void RenderChecks::forget(const std::string& watch) {
  std::lock_guard lock(_mutex);
  for (auto it = _sequences.begin(); it != _sequences.end();) {
    // A sequence whose completion already waits stays in the map, so its report still comes.
    if (it->second->watch == watch && !it->second->completed) {
      it->second->skip = true;
      it = _sequences.erase(it);
    } else {
      ++it;
    }
  }
}

void RenderChecks::forget_all() {
  std::lock_guard lock(_mutex);
  _ending = true;
  // Sequences stay in the map, so one that completes still reports what its checked frames said.
  for (auto& [id, seq] : _sequences) seq->skip = true;
}

int full_check_limit() {
  // `hardware_concurrency` may return 0, which the clamp raises to 1. Twelve processors give 6,
  // capped to 4; three give 1.
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors / 2, 1, 4);
}

}  // namespace talvex
