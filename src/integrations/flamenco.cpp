/*
 * Feeds Flamenco job events to the owner's hooks. MQTT messages and reconnects arrive on the
 * connection's thread and are only queued; a single worker thread takes them in order. It reads
 * details from the manager's REST API through one shared HTTP pool. Final statuses go through
 * final_status, which consults and updates a TellMemory so each "id/status" is told once across
 * restarts. catch_up replays from the REST query whatever ended while nothing listened. check is a
 * separate one-shot probe of the manager and the broker for `talvex test`.
 */
#include "integrations/flamenco.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "common/console.h"
#include "common/text.h"
#include "integrations/http.h"
#include "integrations/mqtt.h"

namespace talvex::farm {
namespace {

constexpr int kRequestTimeoutSeconds = 10;
// Jobs per catch-up page: answers are read up to 16 KiB, and a job with its settings is ~1 KiB.
constexpr int kCatchUpPage = 5;
// At most 40 pages of 5, so a catch-up looks back over no more than 200 ended jobs.
constexpr int kCatchUpPages = 40;
constexpr std::chrono::seconds kCheckWait{5};

// One pool for every Flamenco source in the process.
http::Pool& pool() {
  static http::Pool shared;
  return shared;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_final(const std::string& status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// Only called for final statuses; anything other than "failed" or "canceled" counts as completed.
FarmJob::Kind kind_of(const std::string& status) {
  if (status == "failed") return FarmJob::Kind::failed;
  if (status == "canceled") return FarmJob::Kind::canceled;
  return FarmJob::Kind::completed;
}

}  // namespace

FlamencoSettings flamenco_settings(const Record& r) {
  FlamencoSettings s;
  s.name = get_string(r, "name", "Flamenco");
  s.manager_url = trim(get_string(r, "manager_url"));
  while (s.manager_url.ends_with('/')) s.manager_url.pop_back();
  s.broker_url = trim(get_string(r, "broker_url"));
  s.username = get_string(r, "username");
  s.password = get_string(r, "password");
  s.ca_file = trim(get_string(r, "ca_file"));
  s.topic_prefix = trim(get_string(r, "topic_prefix", "flamenco"));
  if (s.topic_prefix.empty()) s.topic_prefix = "flamenco";
  const std::string id = get_string(r, "id");
  s.client_id = "talvex-" + mqtt::host_name() + "-" + (id.empty() ? std::string("farm") : id);
  // Clamped to 0..100 percent and 0..1440 minutes; 0 turns that trigger off.
  s.progress_percent =
      static_cast<int>(std::clamp<long long>(get_int(r, "job_progress_every_percent", 25), 0, 100));
  s.progress_minutes = static_cast<int>(
      std::clamp<long long>(get_int(r, "job_progress_every_minutes", 0), 0, 24 * 60));
  return s;
}

std::string flamenco_jobs_topic(const std::string& prefix) {
  return (prefix.empty() ? std::string("flamenco") : prefix) + "/jobs";
}

// Drops CRs of CRLF logs and blank lines, keeps the last `lines` lines, and cuts each longer line
// to `width` on a UTF-8 boundary with "…" appended.
std::vector<std::string> log_tail_lines(const std::string& log, std::size_t lines,
                                        std::size_t width) {
  std::vector<std::string> all;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim(line).empty()) all.push_back(line);
  }
  if (all.size() > lines) all.erase(all.begin(), all.end() - static_cast<long>(lines));
  for (std::string& line : all)
    if (line.size() > width) line = utf8_prefix(line, width) + "…";
  return all;
}

FlamencoSource::FlamencoSource(FlamencoSettings settings, SourceHooks hooks)
    : _settings(std::move(settings)), _hooks(std::move(hooks)), _memory(_hooks.memory_file) {}

FlamencoSource::~FlamencoSource() {
  // The connection first: no message is queued once the worker is gone.
  _connection.reset();
  {
    std::lock_guard lock(_mutex);
    // Set under the mutex so the worker's wait sees it; run then returns even if work is still
    // queued.
    _stopping = true;
  }
  _cv.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool FlamencoSource::start(std::string* why) {
  mqtt::ConnectionOptions options;
  options.url = _settings.broker_url;
  options.username = _settings.username;
  options.password = _settings.password;
  options.ca_file = _settings.ca_file;
  options.client_id = _settings.client_id;
  options.persistent_session = true;
  // A persistent session with a fixed client id lets the broker keep the subscriptions across
  // reconnects.
  _connection = std::make_unique<mqtt::Connection>(std::move(options));
  const std::string jobs = flamenco_jobs_topic(_settings.topic_prefix);
  _connection->subscribe(jobs);
  // "+" matches one level, so "<prefix>/jobs/<job id>" task updates arrive as well as job updates.
  _connection->subscribe(jobs + "/+");
  _connection->on_message([this](const std::string& topic, const std::string& payload) {
    {
      std::lock_guard lock(_mutex);
      _work.push_back({Work::Kind::message, topic, payload});
    }
    _cv.notify_all();
  });
  // Each connection may follow a time nothing listened: the REST API tells what ended meanwhile.
  _connection->on_connect([this] {
    {
      std::lock_guard lock(_mutex);
      _work.push_back({Work::Kind::catch_up, {}, {}});
    }
    _cv.notify_all();
  });
  // The worker starts before the connection, so work queued by the first on_connect already has a
  // consumer.
  _thread = std::thread([this] { run(); });
  if (!_connection->start(why)) return false;
  return true;
}

void FlamencoSource::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(_mutex);
      _cv.wait(lock, [this] { return _stopping || !_work.empty(); });
      // Checked before taking work, so stopping wins over a non-empty queue.
      if (_stopping) return;
      work = std::move(_work.front());
      _work.pop_front();
    }
    handle(work);
  }
}

void FlamencoSource::handle(const Work& work) {
  if (work.kind == Work::Kind::catch_up) return catch_up();
  const Record update = Record::parse(work.payload, nullptr, false);
  if (!update.is_object()) return;
  const std::string jobs = flamenco_jobs_topic(_settings.topic_prefix);
  // The exact jobs topic carries job updates; "<jobs>/<id>" carries that job's task updates, and
  // the id is the text after the slash.
  if (work.topic == jobs) return job_update(update);
  if (work.topic.starts_with(jobs + "/"))
    return task_update(work.topic.substr(jobs.size() + 1), update);
}

void FlamencoSource::job_update(const Record& update) {
  const std::string id = get_string(update, "id");
  const std::string status = get_string(update, "status");
  if (id.empty()) return;
  std::string why;
  if (!is_final(status)) {
    // A running job is announced once per id in this run; a failed fetch removes the id so a later
    // update tries again.
    if (!_hooks.active || !_active.insert(id).second) return;
    if (const std::optional<Record> job = get_json("/api/v3/jobs/" + id, &why))
      _hooks.active(describe(*job, FarmJob::Kind::progress));
    else
      _active.erase(id);
    return;
  }
  _active.erase(id);
  // Checked before any request, so a redelivered final update costs no REST call.
  if (_memory.told(id + "/" + status)) return;
  std::optional<Record> job = get_json("/api/v3/jobs/" + id, &why);
  if (!job) {
    // The update alone still makes the message; what only the manager knows is left out.
    notice("Farm " + _settings.name + ": the manager did not answer for job " +
           get_string(update, "name", id) + " (" + why + ")");
    job = update;
  }
  // The update is what happened; a job that moved on since is told as the update said.
  (*job)["status"] = status;
  if (!job->contains("updated")) (*job)["updated"] = get_string(update, "updated");
  final_status(*job);
}

void FlamencoSource::task_update(const std::string& job_id, const Record& update) {
  if (_settings.progress_percent <= 0 && _settings.progress_minutes <= 0) return;
  // Only completed tasks can move the progress, so other task updates never query the manager.
  if (get_string(update, "status") != "completed") return;
  std::string why;
  const std::optional<Record> summary = get_json("/api/v3/jobs/" + job_id + "/tasks", &why);
  if (!summary) return;
  int done = 0, total = 0;
  if (const Record* tasks = find_key(*summary, "tasks"); tasks && tasks->is_array())
    for (const Record& t : *tasks) {
      ++total;
      if (get_string(t, "status") == "completed") ++done;
    }
  // The last step is the completion's own message.
  if (total == 0 || done >= total) return;
  // Integer percent, e.g. 30 of 120 tasks gives 25; with a step of 25 and a last value of 24,
  // 24/25 = 0 < 25/25 = 1, so a message goes out.
  const int percent = done * 100 / total;
  Progress& last = _progress[job_id];
  const std::int64_t now = now_ms();
  const bool by_step =
      _settings.progress_percent > 0 &&
      percent / _settings.progress_percent > last.percent / _settings.progress_percent;
  const bool by_time =
      _settings.progress_minutes > 0 && now - last.at_ms >= _settings.progress_minutes * 60000LL;
  if (!by_step && !by_time) return;
  last = {percent, now};
  std::optional<Record> job = get_json("/api/v3/jobs/" + job_id, &why);
  FarmJob told = describe(job ? *job : Record{{"id", job_id}}, FarmJob::Kind::progress);
  told.steps_done = done;
  told.steps_total = total;
  if (job)
    if (auto created = parse_rfc3339_ms(get_string(*job, "created")))
      told.eta_seconds =
          static_cast<double>(now - *created) / 1000.0 / done * static_cast<double>(total - done);
  if (_hooks.job) _hooks.job(told);
}

void FlamencoSource::final_status(const Record& job) {
  const std::string id = get_string(job, "id");
  const std::string status = get_string(job, "status");
  const std::string key = id + "/" + status;
  // The key is "id/status", so a job that fails and later completes is told once for each status.
  if (id.empty() || _memory.told(key)) return;
  FarmJob told = describe(job, kind_of(status));
  if (told.kind != FarmJob::Kind::completed) {
    std::string why;
    if (const auto summary = get_json("/api/v3/jobs/" + id + "/tasks", &why)) {
      const Record* tasks = find_key(*summary, "tasks");
      std::string first_failed;
      // Collects each failed task's name and worker, taking the task's current worker or else the
      // last entry of failed_by_workers; the log tail is read only for the first failed task.
      for (const Record& t : tasks && tasks->is_array() ? *tasks : Record::array()) {
        if (get_string(t, "status") != "failed") continue;
        const std::string task_id = get_string(t, "id");
        FarmJob::FailedTask failed{get_string(t, "name"), ""};
        if (const auto task = get_json("/api/v3/tasks/" + task_id, &why)) {
          if (const Record* worker = find_key(*task, "worker"); worker && worker->is_object())
            failed.worker = get_string(*worker, "name");
          const Record* by = find_key(*task, "failed_by_workers");
          if (failed.worker.empty() && by && by->is_array() && !by->empty())
            failed.worker = get_string(by->back(), "name");
        }
        if (first_failed.empty()) first_failed = task_id;
        told.failed_tasks.push_back(std::move(failed));
      }
      if (!first_failed.empty())
        told.log_tail = log_tail_lines(get_text("/api/v3/tasks/" + first_failed + "/logtail"));
    }
  }
  _progress.erase(id);
  // The hook runs before remember, so a crash in between repeats the message on restart instead of
  // losing it.
  if (_hooks.job) _hooks.job(told);
  _memory.remember(key);
  // Advances the catch-up mark only for jobs whose update time can be read.
  if (auto updated = parse_rfc3339_ms(get_string(job, "updated"))) _memory.seen(*updated);
}

FarmJob FlamencoSource::describe(const Record& job, FarmJob::Kind kind) {
  FarmJob out;
  out.kind = kind;
  out.source = _settings.name;
  out.id = get_string(job, "id");
  out.name = get_string(job, "name", out.id);
  out.type = get_string(job, "type");
  out.status = get_string(job, "status");
  if (const Record* settings = find_key(job, "settings"); settings && settings->is_object()) {
    out.output_path = get_string(*settings, "render_output_path");
    out.extension = get_string(*settings, "image_file_extension");
    out.frames = get_string(*settings, "frames");
    // frames_asked stays -1 when there is no frame list and becomes -1 when the list cannot be
    // read.
    if (!out.frames.empty()) out.frames_asked = count_frames(out.frames);
  }
  const auto created = parse_rfc3339_ms(get_string(job, "created"));
  const auto updated = parse_rfc3339_ms(get_string(job, "updated"));
  // Duration is set only when both times parse and are in order; otherwise it stays -1.
  if (created && updated && *updated >= *created)
    out.seconds = static_cast<double>(*updated - *created) / 1000.0;
  return out;
}

void FlamencoSource::catch_up() {
  const std::optional<std::int64_t> since = _memory.last_seen();
  std::vector<Record> ended;  // newest first
  std::int64_t newest = since.value_or(0);
  bool older_reached = false;
  // Pages are newest first; reading stops at the first job updated at or before the last-seen
  // time, or at a short or empty page.
  for (int page = 0; page < kCatchUpPages && !older_reached; ++page) {
    const Record query = {{"offset", page * kCatchUpPage},
                          {"limit", kCatchUpPage},
                          {"order_by", {"-updated_at"}},
                          {"status_in", {"completed", "failed", "canceled"}}};
    std::string why;
    const std::optional<Record> answer = post_json("/api/v3/jobs/query", query, &why);
    if (!answer) {
      notice("Farm " + _settings.name + ": could not catch up with the manager (" + why + ")");
      // On a failed request nothing from this catch-up is told and the last-seen time is left
      // alone, so the next connect starts from the same point.
      return;
    }
    const Record* jobs = find_key(*answer, "jobs");
    if (!jobs || !jobs->is_array() || jobs->empty()) break;
    for (const Record& job : *jobs) {
      const auto updated = parse_rfc3339_ms(get_string(job, "updated"));
      if (!updated) continue;
      newest = std::max(newest, *updated);
      if (since && *updated <= *since) {
        older_reached = true;
        break;
      }
      ended.push_back(job);
    }
    if (static_cast<int>(jobs->size()) < kCatchUpPage) break;
  }
  // The first start tells nothing of the past: it only learns where the present begins.
  if (!since) {
    // With no ended jobs at all, the current clock becomes the starting point.
    _memory.seen(newest > 0 ? newest : now_ms());
    return;
  }
  // Told oldest first, so seen() moves forward with each job.
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) final_status(*it);
}

std::optional<Record> FlamencoSource::get_json(const std::string& path, std::string* why) {
  return request_json(static_cast<int>(http::Method::kGet), path, nullptr, why);
}

std::optional<Record> FlamencoSource::post_json(const std::string& path, const Record& body,
                                                std::string* why) {
  return request_json(static_cast<int>(http::Method::kPost), path, body, why);
}

std::optional<Record> FlamencoSource::request_json(int method, const std::string& path,
                                                   const Record& body, std::string* why) {
  http::Request request;
  request.method = static_cast<http::Method>(method);
  request.url = _settings.manager_url + path;
  request.timeout_seconds = kRequestTimeoutSeconds;
  request.ca_file = _settings.ca_file;
  request.headers = {"Accept: application/json"};
  // A null body means a plain request with no Content-Type and no payload.
  if (!body.is_null()) {
    request.headers.push_back("Content-Type: application/json");
    request.body = http::TextBody{http::to_json(body)};
  }
  const http::Response response = pool().perform(request);
  if (!response.answered) {
    *why = response.error;
    return std::nullopt;
  }
  // Any status other than 200, redirects included, counts as a failure.
  if (response.status != 200) {
    *why = "HTTP " + std::to_string(response.status);
    return std::nullopt;
  }
  Record r = Record::parse(response.body, nullptr, false);
  if (r.is_discarded()) {
    *why = "not JSON";
    return std::nullopt;
  }
  return r;
}

std::string FlamencoSource::get_text(const std::string& path) {
  http::Request request;
  request.url = _settings.manager_url + path;
  request.timeout_seconds = kRequestTimeoutSeconds;
  request.ca_file = _settings.ca_file;
  const http::Response response = pool().perform(request);
  // A failed request, a non-200 status or an empty log all give "", and the job is then told
  // without a log tail.
  return response.answered && response.status == 200 ? response.body : std::string();
}

std::pair<bool, std::vector<std::string>> FlamencoSource::check() {
  std::vector<std::string> lines;
  bool ok = true;
  std::string why;
  std::optional<Record> version = get_json("/api/v3/version", &why);
  // An answer without a version string is treated like no answer at all.
  if (version && get_string(*version, "version").empty()) {
    why = "not a Flamenco manager";
    version.reset();
  }
  if (version) {
    lines.push_back("Manager answers: " + get_string(*version, "name", "Flamenco") + " " +
                    get_string(*version, "version"));
  } else {
    ok = false;
    lines.push_back("Manager does not answer: " + why);
  }
  mqtt::ConnectionOptions options;
  options.url = _settings.broker_url;
  options.username = _settings.username;
  options.password = _settings.password;
  options.ca_file = _settings.ca_file;
  // A separate, short-lived connection without the client id, so the probe runs apart from the
  // running source's session.
  mqtt::Connection probe(std::move(options));
  if (probe.start(&why) && probe.wait_connected(std::chrono::steady_clock::now() + kCheckWait)) {
    lines.push_back("Broker reachable: " + _settings.broker_url);
  } else {
    ok = false;
    // Prefers the connection's own error and falls back to start's reason, then to "no answer".
    const std::string error = probe.last_error().empty() ? why : probe.last_error();
    lines.push_back("Broker not reachable: " + (error.empty() ? std::string("no answer") : error));
  }
  return {ok, lines};
}

void FlamencoSource::notice(const std::string& line) const {
  if (_hooks.notice)
    _hooks.notice(line);
  else
    console_line(line);
}

}  // namespace talvex::farm
