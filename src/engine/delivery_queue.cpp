#include "engine/delivery_queue.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "common/console.h"
#include "engine/worker_pool.h"
#include "integrations/client_factory.h"
#include "integrations/notification_client.h"
#include "integrations/target.h"

namespace talvex {
namespace {

constexpr double kFirstWait = 5;
constexpr double kLongestWait = 600;
constexpr std::int64_t kNever = INT64_MAX;

// Targets are told apart by their whole record: the same record after a restart is the same
// target, so its old entries go before its new ones.
std::string lane_key(const Record& target) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : target.dump()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return std::to_string(hash);
}

std::string age_text(double seconds) {
  if (seconds >= 3600) return std::to_string(static_cast<long long>(seconds / 3600)) + " h";
  return std::to_string(static_cast<long long>(seconds)) + " s";
}

}  // namespace

double backoff_seconds(int failures, double jitter) {
  const int doublings = std::clamp(failures - 1, 0, 30);
  const double base = std::min(kFirstWait * std::pow(2.0, doublings), kLongestWait);
  return std::min(base * (0.75 + 0.5 * jitter), kLongestWait);
}

Pace::Pace(std::vector<PaceLimit> limits) : _limits(std::move(limits)) {
  for (const PaceLimit& l : _limits) _keep = std::max(_keep, static_cast<std::size_t>(l.count));
}

std::int64_t Pace::ready_at(std::int64_t now_ms) const {
  std::int64_t ready = now_ms;
  for (const PaceLimit& l : _limits) {
    const auto count = static_cast<std::size_t>(l.count);
    if (count == 0 || _sent.size() < count) continue;
    const std::int64_t nth_latest = _sent[_sent.size() - count];
    ready = std::max(ready, nth_latest + static_cast<std::int64_t>(std::ceil(l.seconds * 1000)));
  }
  return ready;
}

void Pace::sent(std::int64_t at_ms) {
  _sent.push_back(at_ms);
  while (_sent.size() > _keep) _sent.pop_front();
}

struct DeliveryQueue::Lane {
  std::string key;
  Record target;
  std::string name;
  std::shared_ptr<NotificationClient> client;
  std::shared_ptr<NotificationClient> failure_client;  // at the target's failure urgency
  std::deque<OutboxEntry> entries;
  Pace pace;
  bool busy = false;
  int failures = 0;  // passing failures in a row
  std::int64_t retry_at = 0;
  TargetDeliveryState state;

  Lane(std::string k, const Record& target, std::vector<PaceLimit> limits)
      : key(std::move(k)),
        target(target),
        name(target_display_name(target)),
        client(make_client(target)),
        failure_client(make_client(target, true)),
        pace(std::move(limits)) {
    state.name = name;
  }
};

// How one attempt ended, and where the entry goes next.
struct DeliveryQueue::Step {
  enum Next { kDone, kStepDown, kRetry, kRefused } next = kDone;
  SendResult result;
  OutboxEntry::Stage stage = OutboxEntry::Stage::kText;
};

namespace {

using Stage = OutboxEntry::Stage;

// One request of the fall-back file → photo → text for `e`; a raised error counts as refused.
SendResult try_stage(NotificationClient& client, const OutboxEntry& e) {
  const char* what = e.failure ? "Error sending fail msg: " : "Error notifying client: ";
  if (e.stage == Stage::kFile) what = "send_file error: ";
  if (e.stage == Stage::kPhoto) what = "send_photo error: ";
  try {
    switch (e.stage) {
      case Stage::kFile:
        return client.deliver_file(e.path, client.file_takes_caption() ? e.text : std::string(),
                                   client.file_takes_thumbnail() ? e.thumb : std::string(),
                                   e.silent);
      case Stage::kPhoto:
        return client.deliver_photo(e.thumb, e.text, e.silent);
      case Stage::kText:
        break;
    }
    return client.deliver_message(e.text, e.silent);
  } catch (const std::exception& ex) {
    console_line(what + std::string(ex.what()));
    return SendResult::refused(ex.what());
  }
}

}  // namespace

DeliveryQueue::DeliveryQueue(WorkerPool& pool, Outbox* outbox, const DeliveryClock& clock,
                             double max_age_seconds, std::function<void()> changed,
                             ResultReport result)
    : _pool(pool),
      _outbox(outbox),
      _clock(clock),
      _changed(std::move(changed)),
      _result(std::move(result)),
      _max_age(max_age_seconds) {
  _timer = std::thread([this] { run_timer(); });
}

DeliveryQueue::~DeliveryQueue() {
  close();
  if (_timer.joinable()) _timer.join();
  // Attempts on the pool report back here.
  std::unique_lock lock(_mutex);
  _cv.wait(lock, [this] {
    for (const auto& [key, lane] : _lanes)
      if (lane->busy) return false;
    return true;
  });
}

std::string DeliveryQueue::next_id() {
  std::lock_guard lock(_mutex);
  const std::int64_t now = std::max(_clock.now_ms(), _last_id_ms);
  if (now != _last_id_ms) _counter = 0;
  _last_id_ms = now;
  std::string ms = std::to_string(now), n = std::to_string(_counter++);
  return std::string(16 - std::min<std::size_t>(16, ms.size()), '0') + ms + "-" +
         std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n;
}

DeliveryQueue::Lane& DeliveryQueue::lane_for(const OutboxEntry& entry) {
  const std::string key = lane_key(entry.target);
  auto& slot = _lanes[key];
  if (!slot) {
    slot = std::make_unique<Lane>(key, entry.target, target_pace(entry.target));
  }
  return *slot;
}

bool DeliveryQueue::add(OutboxEntry entry) {
  {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
  }
  if (_outbox) {
    if (!entry.thumb.empty() && entry.thumb != entry.path) {
      entry.thumb = _outbox->keep_thumbnail(entry.thumb, entry.id);
      if (entry.stage == Stage::kPhoto && entry.thumb.empty()) entry.stage = Stage::kText;
    }
    std::string error;
    if (!_outbox->write(entry, &error))
      console_line("Delivery not written to the outbox, it is tried all the same: " + error);
  }
  bool queued = false;
  {
    std::lock_guard lock(_mutex);
    if (!_closed) {
      Lane& lane = lane_for(entry);
      lane.entries.push_back(entry);
      lane.state.waiting = lane.entries.size();
      _cv.notify_all();
      queued = true;
    }
  }
  if (!queued) {
    if (_outbox) _outbox->remove(entry);
    return false;
  }
  if (_changed) _changed();
  return true;
}

void DeliveryQueue::resume(std::vector<OutboxEntry> entries) {
  std::lock_guard lock(_mutex);
  for (OutboxEntry& entry : entries) {
    // A kept thumbnail or an attached file that went meanwhile: the fall-back takes over.
    Lane& lane = lane_for(entry);
    lane.entries.push_back(std::move(entry));
    lane.state.waiting = lane.entries.size();
  }
  _cv.notify_all();
}

void DeliveryQueue::close() {
  std::lock_guard lock(_mutex);
  _closed = true;
  _cv.notify_all();
}

void DeliveryQueue::wake() {
  std::lock_guard lock(_mutex);
  _cv.notify_all();
}

void DeliveryQueue::set_max_age(double seconds) {
  std::lock_guard lock(_mutex);
  _max_age = seconds;
}

bool DeliveryQueue::settled(std::int64_t now) const {
  for (const auto& [key, lane] : _lanes) {
    if (lane->busy) return false;
    if (!_closed && !lane->entries.empty() && !(lane->failures > 0 && lane->retry_at > now))
      return false;
  }
  return true;
}

void DeliveryQueue::wait_settled() {
  std::unique_lock lock(_mutex);
  _cv.wait(lock, [this] { return settled(_clock.now_ms()); });
}

std::vector<TargetDeliveryState> DeliveryQueue::states() const {
  std::lock_guard lock(_mutex);
  std::vector<TargetDeliveryState> out;
  for (const auto& [key, lane] : _lanes) out.push_back(lane->state);
  return out;
}

std::size_t DeliveryQueue::waiting() const {
  std::lock_guard lock(_mutex);
  std::size_t n = 0;
  for (const auto& [key, lane] : _lanes) n += lane->entries.size();
  return n;
}

std::size_t DeliveryQueue::given_up() const {
  std::lock_guard lock(_mutex);
  return _given_up;
}

void DeliveryQueue::give_up(Lane& lane, const std::string& why, std::int64_t now) {
  OutboxEntry entry = std::move(lane.entries.front());
  lane.entries.pop_front();
  lane.state.waiting = lane.entries.size();
  lane.failures = 0;
  lane.retry_at = 0;
  ++_given_up;
  const double age = static_cast<double>(now - entry.created_ms) / 1000;
  console_line("Delivery to " + lane.name + " given up after " + age_text(age) + ": " + why);
  if (_outbox) _outbox->remove(entry);
}

void DeliveryQueue::run_timer() {
  std::unique_lock lock(_mutex);
  while (!_closed) {
    const std::int64_t now = _clock.now_ms();
    std::int64_t next = kNever;
    const std::size_t given_up = _given_up;
    for (auto& [key, lane] : _lanes) {
      while (!lane->busy && !lane->entries.empty()) {
        const OutboxEntry& head = lane->entries.front();
        if (static_cast<double>(now - head.created_ms) <= _max_age * 1000) break;
        give_up(*lane, lane->state.last_error.empty() ? "too old" : lane->state.last_error, now);
      }
      if (lane->busy || lane->entries.empty()) continue;
      const std::int64_t due = std::max(lane->retry_at, lane->pace.ready_at(now));
      if (due <= now)
        start(*lane, now);
      else
        next = std::min(next, due);
    }
    // What the window counts changed without an attempt.
    if (_given_up != given_up && _changed) _changed();
    _cv.notify_all();
    if (_closed) break;
    if (next == kNever)
      _cv.wait(lock);
    else
      _cv.wait_for(lock, std::chrono::milliseconds(next - now));
  }
}

void DeliveryQueue::start(Lane& lane, std::int64_t now) {
  lane.busy = true;
  lane.pace.sent(now);
  OutboxEntry entry = lane.entries.front();
  std::shared_ptr<NotificationClient> client = entry.failure ? lane.failure_client : lane.client;
  const std::string key = lane.key;
  const bool queued = _pool.submit([this, key, entry = std::move(entry), client]() mutable {
    Step step;
    if (!client) {
      step.next = Step::kRefused;
      step.result = SendResult::refused("The target is incomplete");
    } else {
      step.result = try_stage(*client, entry);
      switch (step.result.outcome) {
        case Outcome::kDelivered:
          // A file without its caption still owes the text.
          step.next = entry.stage == Stage::kFile && !client->file_takes_caption() ? Step::kStepDown
                                                                                   : Step::kDone;
          step.stage = Stage::kText;
          break;
        case Outcome::kPassing:
          step.next = Step::kRetry;
          break;
        case Outcome::kRefused:
          step.next = entry.stage == Stage::kText ? Step::kRefused : Step::kStepDown;
          step.stage =
              entry.stage == Stage::kFile && !entry.thumb.empty() ? Stage::kPhoto : Stage::kText;
          break;
      }
    }
    finish(key, std::move(entry), std::move(step));
  });
  if (!queued) {
    lane.busy = false;
    _closed = true;
  }
}

void DeliveryQueue::finish(const std::string& key, OutboxEntry entry, Step step) {
  // The disk first: once the lane moves on, a restart must see what this attempt achieved.
  if (_outbox) {
    if (step.next == Step::kStepDown) {
      entry.stage = step.stage;
      _outbox->write(entry);
    } else if (step.next == Step::kDone || step.next == Step::kRefused) {
      _outbox->remove(entry);
    }
  }
  if (step.next == Step::kRefused && !entry.failure)
    console_line("Delivery refused: " + step.result.error);
  {
    std::lock_guard lock(_mutex);
    Lane& lane = *_lanes.at(key);
    const std::int64_t now = _clock.now_ms();
    lane.busy = false;
    lane.state.has_result = true;
    lane.state.last_ms = now;
    const bool through = step.result.delivered();
    lane.state.last_delivered = through;
    lane.state.failing = !through;
    lane.state.last_error = through ? std::string() : step.result.error;
    switch (step.next) {
      case Step::kDone:
      case Step::kRefused:
        lane.entries.pop_front();
        lane.failures = 0;
        lane.retry_at = 0;
        break;
      case Step::kStepDown:
        lane.entries.front().stage = step.stage;
        lane.failures = 0;
        lane.retry_at = 0;
        break;
      case Step::kRetry: {
        ++lane.failures;
        double wait = step.result.retry_after;
        if (wait <= 0)
          wait =
              backoff_seconds(lane.failures, std::uniform_real_distribution<double>(0, 1)(_random));
        lane.retry_at = now + static_cast<std::int64_t>(std::ceil(wait * 1000));
        if (static_cast<double>(now - lane.entries.front().created_ms) > _max_age * 1000)
          give_up(lane, step.result.error, now);
        break;
      }
    }
    lane.state.waiting = lane.entries.size();
    lane.state.retry_ms = lane.retry_at;
    // Under the lock: once the lane is idle the destructor may go ahead.
    if (_result) _result(lane.target, lane.state);
    if (_changed) _changed();
    _cv.notify_all();
  }
}

}  // namespace talvex
