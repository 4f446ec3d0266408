// Deliveries per target, in order, each target on its own: a target whose service is down waits
// and retries the same content with back-off, while the others go on. Every target is paced
// inside its service's limits. Attempts run on the worker pool; waits are timers on one thread of
// the queue's own, never a pool thread asleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/delivery_clock.h"
#include "engine/outbox.h"
#include "integrations/service_table.h"

namespace talvex {

class NotificationClient;
class WorkerPool;

// The wait before try number `failures` + 1 after that many passing failures in a row: about 5 s
// doubling up to 10 min; `jitter` in [0, 1) spreads it by a quarter either way, at 10 min too, so
// that clients that failed together do not come back together.
double backoff_seconds(int failures, double jitter);

// The sends of one target as its limits allow them.
class Pace {
 public:
  explicit Pace(std::vector<PaceLimit> limits);
  // New limits (the target's record changed); the sends so far still count.
  void limit(std::vector<PaceLimit> limits);
  // The earliest moment at or after `now_ms` when one more send stays inside every limit.
  std::int64_t ready_at(std::int64_t now_ms) const;
  void sent(std::int64_t at_ms);

 private:
  std::vector<PaceLimit> _limits;
  std::deque<std::int64_t> _sent;  // oldest first, as many as the largest limit counts
  std::size_t _keep = 0;
};

// The digest of finished renders in `folder`: a title counting `total`, then one name a line
// while the text stays within `limit` bytes, then "… and N more" for those that did not fit;
// `named` tells how many names it holds.
std::string compose_digest(const std::string& folder, const std::vector<std::string>& names,
                           std::size_t limit, std::size_t* named);

// What the window shows of one target.
struct TargetDeliveryState {
  std::string name;
  std::size_t waiting = 0;
  bool failing = false;     // its last attempt did not get through
  bool has_result = false;  // any attempt ended yet
  bool last_delivered = false;
  std::string last_error;
  std::int64_t last_ms = 0;   // when the last attempt ended
  std::int64_t retry_ms = 0;  // when the waiting head is tried again after a passing failure
};

// The waiting deliveries of a target that was removed, dropped with it.
struct DiscardedDeliveries {
  std::string name;
  std::size_t count = 0;
};

// What the window says of them: "Discarded 3 waiting deliveries to Studio".
std::string discarded_text(const DiscardedDeliveries& discarded);

class DeliveryQueue {
 public:
  // How an attempt for `target` (its record when it was sent) ended, and its state after it.
  using ResultReport = std::function<void(const Record& target, const TargetDeliveryState& state)>;

  // `outbox` may be null (nothing survives a restart). `changed` runs after a target's state
  // changed (on a pool thread, or on the queue's timer thread when a delivery was given up for
  // age), `result` on the pool thread after each attempt; neither may call back in.
  DeliveryQueue(WorkerPool& pool, Outbox* outbox, const DeliveryClock& clock,
                double max_age_seconds, std::function<void()> changed = {},
                ResultReport result = {});
  // Waits for the attempts that run: the pool must still run them.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Takes each entry's place behind its target's others at once, then writes it to the outbox.
  // `thumb`, when a temporary file, is kept in the outbox. With `pending`, the entries hold their
  // places (and wait on disk as they are) until fill() brings their final content. Once closed
  // they are only written, for the next start, and the answer is false.
  bool add(std::vector<OutboxEntry> entries, bool pending = false);
  bool add(OutboxEntry entry);
  // The final content of a pending entry of the same id: written, then free to go.
  void fill(OutboxEntry entry);
  // Entries read from the outbox at start, oldest first. After expect_resume() they go ahead of
  // whatever was added meanwhile, and one added meanwhile (read back from its file) is skipped.
  void resume(std::vector<OutboxEntry> entries);
  // The outbox is being read elsewhere: no attempt starts until resume() brings what it held, so
  // that the last run's deliveries keep their places before this run's.
  void expect_resume();
  // A fresh entry id: ordered by time, unique in this process.
  std::string next_id();

  // The targets as the settings now hold them, by id: each attempt uses the record current when
  // it starts. A target known before and missing now was removed: its waiting deliveries are
  // dropped, and the answer says how many each had.
  std::vector<DiscardedDeliveries> set_targets(const std::vector<Record>& targets);
  // Adds or replaces these records and removes none.
  void update_targets(const std::vector<Record>& targets);
  // Called (with the reason) when the outbox cannot be written, once until a write succeeds again;
  // on the thread that tried. Set before the first entry.
  void set_notice(std::function<void(const std::string&)> notice);
  // How each delivery ended, delivered or not (refused, given up), with its target's name; under
  // the queue's lock, so it must be quick and must not call back in. Set before the first entry.
  using EndReport = std::function<void(const OutboxEntry& entry, const std::string& target_name,
                                       bool delivered, const std::string& error)>;
  void set_end_report(EndReport report);
  // The caller is done with the temporary file `path`: removed now, or when the last delivery that
  // could not keep a copy of it ends.
  void release_temporary(const std::string& path);

  // No attempt starts any more; the waiting entries stay in the outbox. Attempts that run end.
  void close();
  // Looks at the clock again (after a test moved it).
  void wake();
  // Until no attempt runs and every target is either empty or waiting out a back-off.
  void wait_settled();
  // Until nothing waits and no attempt runs, or `deadline` (real time); whether it came to that.
  bool wait_delivered(std::chrono::steady_clock::time_point deadline);

  void set_max_age(double seconds);
  std::vector<TargetDeliveryState> states() const;
  std::size_t waiting() const;
  std::size_t given_up() const;

 private:
  struct Lane;
  struct Step;
  void run_timer();
  void start(Lane& lane, std::int64_t now);
  void finish(const std::string& key, OutboxEntry entry, Step step);
  bool settled(std::int64_t now) const;
  Lane& lane_for(const OutboxEntry& entry);
  static std::string thread_key(const std::string& lane, const std::string& thread);
  void remember_message(const std::string& key, const std::string& message);
  // Gives a waiting edit of the same thread `entry`'s content; `replaced` is it afterwards.
  bool replace_waiting_edit(Lane& lane, const OutboxEntry& entry, OutboxEntry& replaced);
  // Points the lane at its target's current record (or an old entry's own); false when it has
  // none, so that its head is dropped.
  bool resolve(Lane& lane);
  void adopt(Lane& lane, const Record& target);
  // A delivery left its lane for good: what it borrowed is given back.
  void ended(const OutboxEntry& entry);
  void drop_temporary(const std::string& path);
  // The outbox failed to take an entry or a thumbnail.
  void unwritable(const std::string& why);
  void written();
  void give_up(Lane& lane, const std::string& why, std::int64_t now);
  // The age limit reached: an upload still gets one try as its text before it is given up.
  void age_out(Lane& lane, const std::string& why, std::int64_t now);
  OutboxEntry keep_thumbnail(OutboxEntry entry);
  // Writes `entry`; a failure is told once, and the delivery is tried all the same.
  void store(const OutboxEntry& entry);
  // Drops the head of a lane whose target is gone.
  void drop_head(Lane& lane);
  // Whether the pace would hold the lane's last waiting text back too long, and the fold of its
  // finished renders into one digest when it would.
  bool fold_is_due(const Lane& lane, std::int64_t now) const;
  void fold(Lane& lane);

  WorkerPool& _pool;
  Outbox* _outbox;
  const DeliveryClock& _clock;
  std::function<void()> _changed;
  ResultReport _result;
  EndReport _end_report;
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::map<std::string, std::unique_ptr<Lane>> _lanes;  // by target id
  std::map<std::string, Record> _targets;               // by id
  // Temporary thumbnails in use by deliveries: how many, and whether their maker still holds one.
  struct Borrowed {
    int users = 0;
    bool held = false;
  };
  std::map<std::string, Borrowed> _borrowed;
  std::function<void(const std::string&)> _notice;
  bool _unwritable_told = false;
  double _max_age;
  std::size_t _given_up = 0;
  std::uint64_t _counter = 0;
  std::int64_t _last_id_ms = 0;
  std::minstd_rand _random{std::random_device{}()};
  bool _closed = false;
  bool _resuming = false;  // between expect_resume() and resume()
  // The sent message of each running sequence per target, which edits change; oldest first.
  static constexpr std::size_t kThreadsKept = 1000;
  std::unordered_map<std::string, std::string> _thread_messages;
  std::deque<std::string> _thread_order;
  std::thread _timer;
};

}  // namespace talvex
