// Flamenco (3.5 and later) as a farm source: job updates from its MQTT broker (QoS 1, a session
// the broker keeps while this program is away), and its REST API for what an update leaves out
// (the job's settings, failed tasks, their workers and log tails) and for catching up on jobs
// that ended while nothing listened.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "integrations/farm_source.h"

namespace talvex::mqtt {
class Connection;
}

namespace talvex::farm {

struct FlamencoSettings {
  std::string name{};
  std::string manager_url{};
  std::string broker_url{};
  std::string username{};
  std::string password{};
  std::string ca_file{};
  std::string topic_prefix{};  // "flamenco" when empty or absent
  // The broker keeps the session of this client id.
  std::string client_id{};
  int progress_percent = 25;  // a progress event every this many percent of the tasks (0: none)
  int progress_minutes = 0;   // and at most this often (0: no time trigger)
};

FlamencoSettings flamenco_settings(const Record& record);

// Job updates arrive on "{prefix}/jobs", a job's task updates on "{prefix}/jobs/{job id}".
std::string flamenco_jobs_topic(const std::string& prefix);

// The last `lines` lines of a log, each cut to `width` characters.
std::vector<std::string> log_tail_lines(const std::string& log, std::size_t lines = 5,
                                        std::size_t width = 200);

class FlamencoSource final : public FarmSource {
 public:
  FlamencoSource(FlamencoSettings settings, SourceHooks hooks);
  ~FlamencoSource() override;

  bool start(std::string* why) override;
  std::pair<bool, std::vector<std::string>> check() override;

 private:
  struct Work {
    enum class Kind { catch_up, message } kind = Kind::message;
    std::string topic;
    std::string payload;
  };
  void run();
  void handle(const Work& work);
  void catch_up();
  void job_update(const Record& update);
  void task_update(const std::string& job_id, const Record& update);
  // Tells the job of `job` (a Job object of the REST API) once for its status.
  void final_status(const Record& job);
  std::optional<Record> get_json(const std::string& path, std::string* why);
  std::optional<Record> post_json(const std::string& path, const Record& body, std::string* why);
  // `method` is an http::Method; a null `body` sends none.
  std::optional<Record> request_json(int method, const std::string& path, const Record& body,
                                     std::string* why);
  std::string get_text(const std::string& path);
  FarmJob describe(const Record& job, FarmJob::Kind kind);
  void notice(const std::string& line) const;

  const FlamencoSettings _settings;
  const SourceHooks _hooks;
  TellMemory _memory;
  std::unique_ptr<mqtt::Connection> _connection;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Work> _work;
  bool _stopping = false;
  std::thread _thread;
  // Progress per running job: the last step told (in percent) and when.
  struct Progress {
    int percent = 0;
    std::int64_t at_ms = 0;
  };
  std::map<std::string, Progress> _progress;
  std::set<std::string> _active;  // jobs told as running in this run
};

}  // namespace talvex::farm
