#include "engine/delivery_queue.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/record_id.h"
#include "engine/worker_pool.h"
#include "integrations/client_factory.h"
#include "integrations/notification_client.h"
#include "integrations/target.h"

namespace talvex {
namespace fs = std::filesystem;
namespace {

constexpr double kFirstWait = 5;
constexpr double kLongestWait = 600;
// A service may ask for a longer wait than our own back-off, but not for days: after this the
// usual back-off goes on.
constexpr double kLongestServiceWait = 3600;
// An upload failing this often (or this long) in passing goes on as the next, smaller form.
constexpr int kUploadTries = 3;
constexpr std::int64_t kUploadFailingMs = 600'000;
// A certificate that does not verify is a captive portal or a clock not yet set for this long;
// after it, it is the server's own and counts as refused.
constexpr std::int64_t kCertificateGraceMs = 3'600'000;
// The timer looks at the clock at least this often, whatever it waits for.
constexpr std::int64_t kLongestTimerStepMs = 60'000;
constexpr std::int64_t kNever = INT64_MAX;
// Texts the pace would hold back longer than this are folded into a digest.
constexpr std::int64_t kLongestPaceHoldMs = 30'000;

// The longest text a service takes in one message, in bytes (UTF-8 counts no fewer).
std::size_t text_limit(const Record& target) {
  const std::string type = target_type(target);
  if (type == "discord") return 2000;
  if (type == "pushover") return 1024;
  if (type == "telegram" || type == "ntfy") return 4096;
  return 4000;
}

std::string folder_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// `at` + `ms`, held inside the range of the clock instead of overflowing.
std::int64_t later(std::int64_t at, double ms) {
  const double sum = static_cast<double>(at) + ms;
  if (!(sum < 9.0e18)) return kNever;  // NaN too
  if (sum < -9.0e18) return -kNever;
  return static_cast<std::int64_t>(sum);
}

std::string age_text(double seconds) {
  if (seconds >= 3600) return std::to_string(static_cast<long long>(seconds / 3600)) + " h";
  return std::to_string(static_cast<long long>(seconds)) + " s";
}

}  // namespace

std::string compose_digest(const std::string& folder, const std::vector<std::string>& names,
                           std::size_t limit, std::size_t* named) {
  const std::size_t total = names.size();
  std::string text = "✅ " + std::to_string(total) + (total == 1 ? " render" : " renders") +
                     " finished in " + folder + ":";
  std::size_t count = 0;
  for (const std::string& name : names) {
    const std::size_t left = total - count - 1;
    // Room for this name and, when more follow, the line that says how many.
    const std::string tail = left > 0 ? "\n… and " + std::to_string(left) + " more" : "";
    if (count > 0 && text.size() + 1 + name.size() + tail.size() > limit) break;
    text += "\n" + name;
    ++count;
  }
  if (count < total) text += "\n… and " + std::to_string(total - count) + " more";
  if (named) *named = count;
  return text;
}

double backoff_seconds(int failures, double jitter) {
  const int doublings = std::clamp(failures - 1, 0, 30);
  const double base = std::min(kFirstWait * std::pow(2.0, doublings), kLongestWait);
  return base * (0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0));
}

Pace::Pace(std::vector<PaceLimit> limits) {
  limit(std::move(limits));
}

void Pace::limit(std::vector<PaceLimit> limits) {
  _limits = std::move(limits);
  _keep = 0;
  for (const PaceLimit& l : _limits) _keep = std::max(_keep, static_cast<std::size_t>(l.count));
  while (_sent.size() > _keep) _sent.pop_front();
}

std::string discarded_text(const DiscardedDeliveries& discarded) {
  return "Discarded " + std::to_string(discarded.count) +
         (discarded.count == 1 ? " waiting delivery to " : " waiting deliveries to ") +
         discarded.name;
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

// One delivery in its lane.
struct Waiting {
  OutboxEntry entry;
  bool pending = false;    // holds its place until its content is filled in
  bool last_try = false;   // past its age: one try as its text, then given up
  bool tried = false;      // in this run; a clock that jumped never gives up an untried one
  bool discarded = false;  // its target was removed while it was being sent
};

struct DeliveryQueue::Lane {
  std::string key;  // the target's id
  Record target;    // its record as the last attempt used it; null until one was found
  std::string name;
  std::shared_ptr<NotificationClient> client;
  std::shared_ptr<NotificationClient> failure_client;  // at the target's failure urgency
  std::deque<Waiting> entries;
  Pace pace;
  bool busy = false;
  int failures = 0;  // passing failures in a row
  std::int64_t failing_since = 0;
  std::int64_t retry_at = 0;
  std::string told;  // the cause of passing failures already on the console
  TargetDeliveryState state;

  explicit Lane(std::string k) : key(std::move(k)), pace({}) {}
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
// `message`: the sent message an edit changes, when known.
SendResult try_stage(NotificationClient& client, const OutboxEntry& e, const std::string& message) {
  const char* what = e.failure ? "Error sending fail msg: " : "Error notifying client: ";
  if (e.stage == Stage::kFile) what = "send_file error: ";
  if (e.stage == Stage::kPhoto) what = "send_photo error: ";
  try {
    if (client.takes_documents()) {
      Record document = e.event.is_object() ? e.event : Record::object();
      if (!document.contains("kind")) document["kind"] = e.failure ? "failed" : "message";
      document["text"] = e.text;
      return client.deliver_document(document);
    }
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
    if (e.edit && !message.empty() && client.can_edit()) {
      SendResult changed = client.edit_message(message, e.text);
      // Too old, deleted: the progress goes on in a new message.
      if (changed.outcome != Outcome::kRefused) return changed;
    }
    if ((e.opens_thread || e.edit) && client.can_edit())
      return client.deliver_editable(e.text, e.silent);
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
  auto& slot = _lanes[entry.target_id];
  if (!slot) slot = std::make_unique<Lane>(entry.target_id);
  return *slot;
}

void DeliveryQueue::adopt(Lane& lane, const Record& target) {
  lane.target = target;
  lane.name = target_display_name(target);
  lane.client = make_client(target);
  lane.failure_client = make_client(target, true);
  lane.pace.limit(target_pace(target));
  lane.state.name = lane.name;
}

bool DeliveryQueue::resolve(Lane& lane) {
  const Record* current = nullptr;
  if (auto it = _targets.find(lane.key); it != _targets.end()) current = &it->second;
  // An entry of an earlier version whose target has no id matching it goes as it was made.
  if (!current && !lane.entries.empty() && lane.entries.front().entry.legacy_target.is_object())
    current = &lane.entries.front().entry.legacy_target;
  if (!current) return false;
  if (*current != lane.target) adopt(lane, *current);
  return true;
}

std::vector<DiscardedDeliveries> DeliveryQueue::set_targets(const std::vector<Record>& targets) {
  std::vector<DiscardedDeliveries> discarded;
  {
    std::lock_guard lock(_mutex);
    std::map<std::string, Record> known = std::move(_targets);
    _targets.clear();
    for (const Record& target : targets)
      if (target.is_object()) _targets.emplace(record_id(target), target);
    for (auto it = _lanes.begin(); it != _lanes.end();) {
      Lane& lane = *it->second;
      // Only a removal drops anything: a lane of an old entry was never among the targets.
      if (!known.count(lane.key) || _targets.count(lane.key)) {
        ++it;
        continue;
      }
      DiscardedDeliveries gone{lane.name, 0};
      for (std::size_t i = lane.busy ? 1 : 0; i < lane.entries.size(); ++i) {
        if (_outbox) _outbox->remove(lane.entries[i].entry);
        ended(lane.entries[i].entry);
      }
      gone.count = lane.entries.size();
      if (lane.busy && !lane.entries.empty()) {
        lane.entries.front().discarded = true;
        lane.entries.resize(1);
      } else {
        lane.entries.clear();
      }
      lane.state.waiting = lane.entries.size();
      if (gone.count > 0) discarded.push_back(std::move(gone));
      it = lane.busy ? std::next(it) : _lanes.erase(it);
    }
    _cv.notify_all();
  }
  if (_changed) _changed();
  return discarded;
}

void DeliveryQueue::update_targets(const std::vector<Record>& targets) {
  std::lock_guard lock(_mutex);
  for (const Record& target : targets)
    if (target.is_object()) _targets[record_id(target)] = target;
  _cv.notify_all();
}

void DeliveryQueue::set_end_report(EndReport report) {
  std::lock_guard lock(_mutex);
  _end_report = std::move(report);
}

void DeliveryQueue::set_notice(std::function<void(const std::string&)> notice) {
  std::lock_guard lock(_mutex);
  _notice = std::move(notice);
}

void DeliveryQueue::unwritable(const std::string& why) {
  std::function<void(const std::string&)> notice;
  {
    std::lock_guard lock(_mutex);
    if (_unwritable_told) return;
    _unwritable_told = true;
    notice = _notice;
  }
  const std::string text = "Outbox not writable (" + why +
                           "): deliveries waiting now are lost if the program ends before them";
  console_line(text);
  if (notice) notice(text);
}

void DeliveryQueue::written() {
  std::lock_guard lock(_mutex);
  _unwritable_told = false;
}

OutboxEntry DeliveryQueue::keep_thumbnail(OutboxEntry entry) {
  if (entry.thumb.empty() || entry.thumb == entry.path || entry.temporary_thumb) return entry;
  std::string error = "no outbox";
  std::string kept = _outbox ? _outbox->keep_thumbnail(entry.thumb, entry.id, &error) : "";
  if (!kept.empty()) {
    entry.thumb = std::move(kept);
    return entry;
  }
  // The temporary file itself goes then, and stays until this delivery has ended.
  {
    std::lock_guard lock(_mutex);
    Borrowed& borrowed = _borrowed[entry.thumb];
    if (borrowed.users++ == 0) borrowed.held = true;
  }
  entry.temporary_thumb = true;
  if (_outbox) unwritable(error);
  return entry;
}

void DeliveryQueue::ended(const OutboxEntry& entry) {
  if (!entry.temporary_thumb) return;
  auto it = _borrowed.find(entry.thumb);
  // Read back from an earlier run: nobody else knows of it.
  if (it == _borrowed.end()) return drop_temporary(entry.thumb);
  if (--it->second.users > 0 || it->second.held) return;
  _borrowed.erase(it);
  drop_temporary(entry.thumb);
}

std::string DeliveryQueue::thread_key(const std::string& lane, const std::string& thread) {
  return lane + '\n' + thread;
}

void DeliveryQueue::remember_message(const std::string& key, const std::string& message) {
  auto [it, fresh] = _thread_messages.insert_or_assign(key, message);
  if (!fresh) return;
  _thread_order.push_back(key);
  // Sequences end; what is kept of them is bounded.
  while (_thread_order.size() > kThreadsKept) {
    _thread_messages.erase(_thread_order.front());
    _thread_order.pop_front();
  }
}

bool DeliveryQueue::replace_waiting_edit(Lane& lane, const OutboxEntry& entry,
                                         OutboxEntry& replaced) {
  if (!entry.edit || !lane.client || !lane.client->can_edit()) return false;
  for (std::size_t i = lane.entries.size(); i-- > 0;) {
    Waiting& w = lane.entries[i];
    if (i == 0 && lane.busy) break;
    if (w.pending || !w.entry.edit || w.entry.thread != entry.thread) continue;
    w.entry.text = entry.text;
    w.entry.silent = entry.silent;
    replaced = w.entry;
    return true;
  }
  return false;
}

void DeliveryQueue::drop_temporary(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void DeliveryQueue::release_temporary(const std::string& path) {
  if (path.empty()) return;
  {
    std::lock_guard lock(_mutex);
    auto it = _borrowed.find(path);
    if (it != _borrowed.end() && it->second.users > 0) {
      it->second.held = false;
      return;
    }
    if (it != _borrowed.end()) _borrowed.erase(it);
  }
  drop_temporary(path);
}

bool DeliveryQueue::add(OutboxEntry entry) {
  std::vector<OutboxEntry> one;
  one.push_back(std::move(entry));
  return add(std::move(one));
}

bool DeliveryQueue::add(std::vector<OutboxEntry> entries, bool pending) {
  bool open = false;
  // A message changed in place need not be changed twice: a later edit takes the place of one
  // still waiting.
  std::vector<OutboxEntry> replaced;
  // The places first, so that nothing reported later overtakes these; nothing starts them
  // before they are on disk.
  {
    std::lock_guard lock(_mutex);
    open = !_closed;
    std::vector<OutboxEntry> placed;
    for (OutboxEntry& entry : entries) {
      Lane& lane = lane_for(entry);
      resolve(lane);
      OutboxEntry earlier;
      if (!pending && replace_waiting_edit(lane, entry, earlier)) {
        replaced.push_back(std::move(earlier));
        continue;
      }
      lane.entries.push_back(Waiting{entry, true, false});
      lane.state.waiting = lane.entries.size();
      placed.push_back(std::move(entry));
    }
    entries = std::move(placed);
  }
  for (const OutboxEntry& entry : replaced) store(entry);
  for (OutboxEntry& entry : entries) {
    if (!pending) entry = keep_thumbnail(std::move(entry));
    store(entry);
  }
  if (!pending) {
    std::lock_guard lock(_mutex);
    for (OutboxEntry& entry : entries) {
      Lane& lane = lane_for(entry);
      // Newest last: the search starts there.
      for (auto w = lane.entries.rbegin(); w != lane.entries.rend(); ++w)
        if (w->entry.id == entry.id) {
          w->entry = std::move(entry);
          w->pending = false;
          break;
        }
    }
    _cv.notify_all();
  }
  if (_changed) _changed();
  return open;
}

void DeliveryQueue::store(const OutboxEntry& entry) {
  if (!_outbox) return;
  std::string error;
  if (_outbox->write(entry, &error))
    written();
  else
    unwritable(error);
}

void DeliveryQueue::fill(OutboxEntry entry) {
  entry = keep_thumbnail(std::move(entry));
  store(entry);
  bool found = false;
  {
    std::lock_guard lock(_mutex);
    Lane& lane = lane_for(entry);
    for (auto w = lane.entries.rbegin(); w != lane.entries.rend(); ++w)
      if (w->entry.id == entry.id && w->pending) {
        w->entry = entry;
        w->pending = false;
        found = true;
        break;
      }
    _cv.notify_all();
  }
  // Its place went meanwhile: what was just written must not come back at the next start.
  if (!found) {
    if (_outbox) _outbox->remove(entry);
    std::lock_guard lock(_mutex);
    ended(entry);
  }
}

void DeliveryQueue::expect_resume() {
  std::lock_guard lock(_mutex);
  _resuming = true;
}

void DeliveryQueue::resume(std::vector<OutboxEntry> entries) {
  std::lock_guard lock(_mutex);
  const bool ahead = std::exchange(_resuming, false);
  std::unordered_set<std::string> added;
  if (ahead)
    for (const auto& [key, lane] : _lanes)
      for (const Waiting& w : lane->entries) added.insert(w.entry.id);
  // Where each lane's next resumed entry goes: ahead of this run's, behind the earlier resumed.
  std::unordered_map<Lane*, std::size_t> next_place;
  const std::int64_t now = _clock.now_ms();
  for (OutboxEntry& entry : entries) {
    if (added.count(entry.id)) continue;
    // A kept thumbnail or an attached file that went meanwhile: the fall-back takes over.
    Lane& lane = lane_for(entry);
    const bool first = !next_place.count(&lane);
    std::size_t& place = next_place[&lane];
    if (first) place = ahead ? 0 : lane.entries.size();
    if (entry.temporary_thumb) ++_borrowed[entry.thumb].users;
    // The back-off of the last run goes on, but a clock that was wrong then holds nothing long.
    if (first && place == 0 && !lane.busy && entry.failures > 0) {
      lane.failures = entry.failures;
      lane.failing_since = now;
      lane.retry_at = std::min(entry.retry_at_ms, later(now, kLongestServiceWait * 1000));
      lane.state.failing = true;
      lane.state.retry_ms = lane.retry_at;
    }
    lane.entries.insert(lane.entries.begin() + static_cast<std::ptrdiff_t>(place++),
                        Waiting{std::move(entry), false, false});
    lane.state.waiting = lane.entries.size();
    resolve(lane);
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
  if (_resuming && !_closed) return false;
  for (const auto& [key, lane] : _lanes) {
    if (lane->busy) return false;
    if (_closed || lane->entries.empty()) continue;
    if (lane->entries.front().pending) return false;
    if (!(lane->failures > 0 && lane->retry_at > now)) return false;
  }
  return true;
}

void DeliveryQueue::wait_settled() {
  std::unique_lock lock(_mutex);
  _cv.wait(lock, [this] { return settled(_clock.now_ms()); });
}

bool DeliveryQueue::wait_delivered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(_mutex);
  return _cv.wait_until(lock, deadline, [this] {
    if (_resuming) return false;
    for (const auto& [key, lane] : _lanes)
      if (lane->busy || !lane->entries.empty()) return false;
    return true;
  });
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
  OutboxEntry entry = std::move(lane.entries.front().entry);
  lane.entries.pop_front();
  lane.state.waiting = lane.entries.size();
  lane.failures = 0;
  lane.retry_at = 0;
  ++_given_up;
  const double age = static_cast<double>(now - entry.created_ms) / 1000;
  console_line("Delivery to " + lane.name + " given up after " + age_text(age) + ": " + why);
  if (_end_report) _end_report(entry, lane.name, false, why);
  if (_outbox) _outbox->remove(entry);
  ended(entry);
}

void DeliveryQueue::age_out(Lane& lane, const std::string& why, std::int64_t now) {
  Waiting& head = lane.entries.front();
  if (head.last_try || head.entry.stage == Stage::kText) return give_up(lane, why, now);
  // The text is small and may still get through where the upload did not.
  head.last_try = true;
  head.entry.stage = Stage::kText;
  head.entry.failures = 0;
  head.entry.retry_at_ms = 0;
  lane.failures = 0;
  lane.retry_at = 0;
  if (_outbox) _outbox->write(head.entry);
}

bool DeliveryQueue::fold_is_due(const Lane& lane, std::int64_t now) const {
  if (lane.failures > 0 || lane.entries.size() < 2) return false;
  // A program reads one document per event; a digest would hide them.
  if (lane.client && lane.client->takes_documents()) return false;
  Pace pace = lane.pace;
  std::int64_t at = now;
  for (std::size_t i = 0; i < lane.entries.size(); ++i) {
    at = pace.ready_at(at);
    if (at - now > kLongestPaceHoldMs) return true;
    pace.sent(at);
  }
  return false;
}

void DeliveryQueue::fold(Lane& lane) {
  // Finished renders of one folder, up to the first whose content is not known yet; failures,
  // sequences, uploads of the file itself and other folders keep their own messages.
  std::vector<std::size_t> picked;
  std::string folder;
  for (std::size_t i = 0; i < lane.entries.size(); ++i) {
    const Waiting& w = lane.entries[i];
    if (w.pending) break;
    if (!w.entry.foldable || w.last_try || w.entry.stage == Stage::kFile) continue;
    if (picked.empty()) folder = folder_of(w.entry.path);
    if (folder_of(w.entry.path) == folder) picked.push_back(i);
  }
  if (picked.size() < 2) return;
  std::vector<std::string> names;
  for (std::size_t i : picked)
    names.push_back(fs::path(lane.entries[i].entry.path).filename().string());
  std::size_t named = 0;
  const std::string text = compose_digest(folder, names, text_limit(lane.target), &named);
  if (named < 2) return;
  picked.resize(named);
  // The digest takes the place (and the file) of the first; it goes to disk before the others
  // leave it, so that a kill in between names a file twice rather than never.
  OutboxEntry digest = lane.entries[picked.front()].entry;
  for (std::size_t i : picked) ended(lane.entries[i].entry);
  digest.text = text;
  digest.path.clear();
  digest.thumb.clear();
  digest.temporary_thumb = false;
  digest.stage = Stage::kText;
  digest.foldable = false;
  for (std::size_t i : picked)
    digest.created_ms = std::min(digest.created_ms, lane.entries[i].entry.created_ms);
  if (_outbox) _outbox->write(digest);
  for (std::size_t k = picked.size(); k-- > 1;) {
    if (_outbox) _outbox->remove(lane.entries[picked[k]].entry);
    lane.entries.erase(lane.entries.begin() + static_cast<std::ptrdiff_t>(picked[k]));
  }
  lane.entries[picked.front()].entry = std::move(digest);
  lane.state.waiting = lane.entries.size();
}

void DeliveryQueue::run_timer() {
  std::unique_lock lock(_mutex);
  while (!_closed) {
    if (_resuming) {
      _cv.wait(lock);
      continue;
    }
    const std::int64_t now = _clock.now_ms();
    std::int64_t next = kNever;
    const std::size_t given_up = _given_up;
    const double max_age_ms = _max_age * 1000;
    for (auto& [key, lane] : _lanes) {
      while (!lane->busy && !lane->entries.empty()) {
        const Waiting& head = lane->entries.front();
        if (head.pending || head.last_try || !head.tried) break;
        const std::int64_t too_old = later(head.entry.created_ms, max_age_ms);
        if (now <= too_old) {
          // The age limit is a moment to wake for too, not only the retries and the pace.
          if (too_old < kNever) next = std::min(next, too_old + 1);
          break;
        }
        age_out(*lane, lane->state.last_error.empty() ? "too old" : lane->state.last_error, now);
      }
      if (lane->busy) continue;
      while (!lane->entries.empty() && !lane->entries.front().pending && !resolve(*lane))
        drop_head(*lane);
      if (lane->entries.empty() || lane->entries.front().pending) continue;
      if (fold_is_due(*lane, now)) fold(*lane);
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
      _cv.wait_for(lock, std::chrono::milliseconds(std::min(next - now, kLongestTimerStepMs)));
  }
}

void DeliveryQueue::drop_head(Lane& lane) {
  OutboxEntry entry = std::move(lane.entries.front().entry);
  lane.entries.pop_front();
  lane.state.waiting = lane.entries.size();
  const std::string file =
      entry.path.empty() ? std::string() : " (" + fs::path(entry.path).filename().string() + ")";
  console_line("Delivery dropped" + file + ": its target is no longer in the settings");
  if (_outbox) _outbox->remove(entry);
  ended(entry);
}

void DeliveryQueue::start(Lane& lane, std::int64_t now) {
  lane.busy = true;
  lane.pace.sent(now);
  lane.entries.front().tried = true;
  ++lane.entries.front().entry.attempts;
  OutboxEntry entry = lane.entries.front().entry;
  std::shared_ptr<NotificationClient> client = entry.failure ? lane.failure_client : lane.client;
  const std::string key = lane.key;
  const std::int64_t failing_since = lane.failures > 0 ? lane.failing_since : now;
  std::string message;
  if (entry.edit)
    if (auto it = _thread_messages.find(thread_key(key, entry.thread));
        it != _thread_messages.end())
      message = it->second;
  const bool queued = _pool.submit([this, key, entry = std::move(entry), client, failing_since,
                                    message = std::move(message)]() mutable {
    Step step;
    if (!client) {
      step.next = Step::kRefused;
      step.result = SendResult::refused("The target is incomplete");
    } else {
      step.result = try_stage(*client, entry, message);
      if (step.result.outcome == Outcome::kPassing && step.result.certificate &&
          _clock.now_ms() - failing_since >= kCertificateGraceMs)
        step.result.outcome = Outcome::kRefused;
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
          step.next = entry.stage == Stage::kText || client->takes_documents() ? Step::kRefused
                                                                               : Step::kStepDown;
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
      entry.failures = 0;
      entry.retry_at_ms = 0;
      _outbox->write(entry);
    } else if (step.next == Step::kDone || step.next == Step::kRefused) {
      _outbox->remove(entry);
    }
  }
  {
    std::lock_guard lock(_mutex);
    Lane& lane = *_lanes.at(key);
    if (lane.entries.front().discarded) {
      // Its target went while it was on its way: nothing more of it is sent.
      if (_outbox) _outbox->remove(entry);
      ended(lane.entries.front().entry);
      lane.entries.pop_front();
      lane.busy = false;
      lane.state.waiting = lane.entries.size();
      if (_changed) _changed();
      _cv.notify_all();
      return;
    }
    if (step.result.delivered() && !step.result.message.empty() &&
        (entry.opens_thread || entry.edit))
      remember_message(thread_key(key, entry.thread), step.result.message);
    if (step.next == Step::kRefused && !entry.failure) {
      const std::string file = entry.path.empty()
                                   ? std::string()
                                   : " (" + fs::path(entry.path).filename().string() + ")";
      console_line("Delivery to " + lane.name + " refused" + file + ": " + step.result.error);
    }
    const std::int64_t now = _clock.now_ms();
    lane.busy = false;
    lane.state.has_result = true;
    lane.state.last_ms = now;
    const bool through = step.result.delivered();
    lane.state.last_delivered = through;
    lane.state.failing = !through;
    lane.state.last_error = through ? std::string() : step.result.error;
    if (step.next != Step::kRetry) lane.told.clear();
    const bool last_try = lane.entries.front().last_try;
    switch (step.next) {
      case Step::kDone:
      case Step::kRefused:
        if (_end_report) _end_report(entry, lane.name, through, step.result.error);
        ended(lane.entries.front().entry);
        lane.entries.pop_front();
        lane.failures = 0;
        lane.retry_at = 0;
        break;
      case Step::kStepDown:
        lane.entries.front().entry.stage = step.stage;
        lane.entries.front().entry.failures = 0;
        lane.entries.front().entry.retry_at_ms = 0;
        lane.failures = 0;
        lane.retry_at = 0;
        break;
      case Step::kRetry: {
        if (last_try) {
          give_up(lane, step.result.error, now);
          break;
        }
        if (lane.failures++ == 0) lane.failing_since = now;
        Waiting& head = lane.entries.front();
        // Without a window a delivery that waits says so, once for each cause.
        if (step.result.error != lane.told) {
          lane.told = step.result.error;
          const std::string file = entry.path.empty()
                                       ? std::string()
                                       : " (" + fs::path(entry.path).filename().string() + ")";
          console_line("Delivery to " + lane.name + file +
                       " failed, trying again: " + step.result.error);
        }
        // An upload that keeps failing in passing (a proxy in front of it refusing big bodies)
        // must not hold up the text and every later message of the target for a day.
        if (head.entry.stage != Stage::kText &&
            (lane.failures >= kUploadTries || now - lane.failing_since >= kUploadFailingMs)) {
          head.entry.stage = head.entry.stage == Stage::kFile && !head.entry.thumb.empty()
                                 ? Stage::kPhoto
                                 : Stage::kText;
          head.entry.failures = 0;
          head.entry.retry_at_ms = 0;
          lane.failures = 0;
          lane.retry_at = 0;
          // Under the lock: no later attempt may end (and remove the file) before this write.
          if (_outbox) _outbox->write(head.entry);
          break;
        }
        double wait = step.result.retry_after;
        if (!(wait > 0))
          wait =
              backoff_seconds(lane.failures, std::uniform_real_distribution<double>(0, 1)(_random));
        wait = std::min(wait, kLongestServiceWait);
        lane.retry_at = later(now, std::ceil(wait * 1000));
        if (now > later(head.entry.created_ms, _max_age * 1000)) {
          age_out(lane, step.result.error, now);
          break;
        }
        // On disk too, so that a restart waits as long instead of trying at once.
        head.entry.failures = lane.failures;
        head.entry.retry_at_ms = lane.retry_at;
        if (_outbox) _outbox->write(head.entry);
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
