/*
 * Keeps the render history in one SQLite file. HistoryStore takes write operations from any thread
 * into a queue, and its single thread applies each batch in one transaction, creating and
 * migrating the file on first use and pruning by age and size afterwards. HistoryReader opens the
 * file on its own connection, accepts only the current schema version, and answers queries on
 * renders, frames and deliveries. record ties a sequence's later events to its first row through a
 * path-to-uid map that is updated under the lock before the operation is queued. frame_stats turns
 * frame arrival times into per-frame durations and flags outliers.
 */
#include "core/history/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>

namespace talvex {

namespace {

// One day in milliseconds: the unit of the retention cutoff and the interval between prunes.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
// A queue this long means the disk has not kept up for minutes: later events are dropped rather
// than memory grown without end.
constexpr std::size_t kMaxWaiting = 200000;

// Each step takes the file from the version before it; a file is never written by a step twice.
const char* const kSteps[] = {
    // 1: renders and their frames
    "CREATE TABLE renders("
    " id INTEGER PRIMARY KEY,"
    " uid TEXT NOT NULL UNIQUE,"
    " sequence INTEGER NOT NULL DEFAULT 0,"
    " path TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '',"
    " folder TEXT NOT NULL DEFAULT '',"
    " result TEXT NOT NULL DEFAULT '',"
    " reason TEXT NOT NULL DEFAULT '',"
    " first_ms INTEGER NOT NULL DEFAULT 0,"
    " last_ms INTEGER NOT NULL DEFAULT 0,"
    " reported_ms INTEGER NOT NULL DEFAULT 0,"
    " frames INTEGER NOT NULL DEFAULT 0,"
    " missing INTEGER NOT NULL DEFAULT 0,"
    " duration_s REAL NOT NULL DEFAULT -1,"
    " width INTEGER NOT NULL DEFAULT 0,"
    " height INTEGER NOT NULL DEFAULT 0,"
    " codecs TEXT NOT NULL DEFAULT '',"
    " size INTEGER NOT NULL DEFAULT -1);"
    "CREATE INDEX renders_reported ON renders(reported_ms);"
    "CREATE TABLE frames("
    " render_id INTEGER NOT NULL,"
    " number INTEGER NOT NULL,"
    " arrived_ms INTEGER NOT NULL,"
    " size INTEGER NOT NULL DEFAULT -1,"
    " PRIMARY KEY(render_id, number)) WITHOUT ROWID;",
    // 2: what the checks found, and where each render was delivered
    "ALTER TABLE renders ADD COLUMN bad INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE renders ADD COLUMN bad_frames TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX renders_folder ON renders(folder, reported_ms);"
    "CREATE TABLE deliveries("
    " render_id INTEGER NOT NULL,"
    " target_id TEXT NOT NULL,"
    " target_name TEXT NOT NULL DEFAULT '',"
    " delivered_ms INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY(render_id, target_id)) WITHOUT ROWID;",
};
// A file whose user_version is n has had steps 0 to n-1 applied; adding a step raises this by one,
// and readers refuse any other version.
constexpr int kVersion = static_cast<int>(std::size(kSteps));

// Wall-clock milliseconds since the epoch: the default of _now_ms, which tests replace.
std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Errors are not reported here: a failed prepare gives a null statement, which execute treats as a
// failure and query_int as 0.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  return Statement(s);
}

void bind(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as
  // std::string(result_of(...)) may be destroyed before the step.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* s, int i, std::int64_t v) {
  sqlite3_bind_int64(s, i, v);
}
void bind(sqlite3_stmt* s, int i, int v) {
  sqlite3_bind_int64(s, i, v);
}
void bind(sqlite3_stmt* s, int i, double v) {
  sqlite3_bind_double(s, i, v);
}

// Reset and cleared first, so a cached statement keeps nothing of its last use. Values are bound
// to parameters 1, 2, 3... in argument order, which must match the statement's ?N numbers. A
// SELECT counts as success once it yields a row.
template <typename... Values>
bool execute(sqlite3* db, sqlite3_stmt* s, const Values&... values) {
  if (!s) return false;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int i = 0;
  (bind(s, ++i, values), ...);
  const int rc = sqlite3_step(s);
  (void)db;
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

template <typename... Values>
bool execute(sqlite3* db, const char* sql, const Values&... values) {
  Statement s = prepare(db, sql);
  return execute(db, s.get(), values...);
}

// The length comes from sqlite3_column_bytes, so text with embedded NULs is kept whole; a NULL
// column gives an empty string.
std::string text_at(sqlite3_stmt* s, int column) {
  const auto* p = sqlite3_column_text(s, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
           : std::string();
}

// The first column of the first row; 0 when there is no row or the statement did not prepare. A
// fresh file's user_version is also 0, which is why version 0 means no tables yet.
std::int64_t query_int(sqlite3* db, const char* sql) {
  Statement s = prepare(db, sql);
  return s && sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

// What the user is told, by the kind of trouble rather than SQLite's wording.
std::string problem_text(sqlite3* db, int rc) {
  // Masking reduces an extended code, such as the one run takes from sqlite3_extended_errcode, to
  // its primary code, so every variant of one kind gives the same text and problem() reports it
  // only once.
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return "History not written: the disk is full";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return "History not written: its file cannot be written";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "History not written: its file is damaged";
    default:
      // db is null when the open failed before a handle was made.
      return std::string("History not written: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

// The order fixes the column indexes read_render uses, 0 for id through 19 for size.
const char* kRenderColumns =
    "id, uid, sequence, path, name, folder, result, reason, first_ms, last_ms, reported_ms, "
    "frames, missing, bad, bad_frames, duration_s, width, height, codecs, size";

HistoryRender read_render(sqlite3_stmt* s) {
  HistoryRender r;
  r.id = sqlite3_column_int64(s, 0);
  r.uid = text_at(s, 1);
  r.sequence = sqlite3_column_int(s, 2) != 0;
  r.path = text_at(s, 3);
  r.name = text_at(s, 4);
  r.folder = text_at(s, 5);
  r.result = text_at(s, 6);
  r.reason = text_at(s, 7);
  r.first_ms = sqlite3_column_int64(s, 8);
  r.last_ms = sqlite3_column_int64(s, 9);
  r.reported_ms = sqlite3_column_int64(s, 10);
  r.frames = sqlite3_column_int64(s, 11);
  r.missing = sqlite3_column_int64(s, 12);
  r.bad = sqlite3_column_int64(s, 13);
  r.bad_frames = text_at(s, 14);
  r.media.duration_s = sqlite3_column_double(s, 15);
  r.media.width = sqlite3_column_int(s, 16);
  r.media.height = sqlite3_column_int(s, 17);
  r.media.codecs = text_at(s, 18);
  r.media.size = sqlite3_column_int64(s, 19);
  return r;
}

// Sequence start and progress are both stored as "running"; the failed-only filter matches
// "failed" exactly.
const char* result_of(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::finished:
      return "finished";
    case HistoryKind::failed:
      return "failed";
    case HistoryKind::sequence_started:
    case HistoryKind::sequence_progress:
      return "running";
    case HistoryKind::sequence_completed:
      return "completed";
  }
  return "";
}

}  // namespace

// ---- reading ----

HistoryReader::HistoryReader(std::string path) {
  // Checked first because the open below does not create: a missing file gives "no history yet",
  // and nothing is made.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    _error = "no history yet";
    return;
  }
  // Read-write without creating: a read-only open of a WAL file fails once the writer has
  // removed its shared-memory file; query_only keeps this connection from changing anything.
  if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails; it is closed and nulled so that
    // every query method returns empty.
    _error = _db ? sqlite3_errmsg(_db) : "cannot open";
    sqlite3_close(_db);
    _db = nullptr;
    return;
  }
  // Waits up to 2 s while the writer holds the lock.
  sqlite3_busy_timeout(_db, 2000);
  sqlite3_exec(_db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  const std::int64_t version = query_int(_db, "PRAGMA user_version");
  // Version 0 here means the writer has made the file but no tables yet.
  if (version < kVersion) {
    // An older file is brought up to date by the writer; until then there is nothing to show
    // in the new columns, and the old ones are not worth a second reader.
    _error = version == 0 ? "no history yet" : "the history is from an older version";
  } else if (version > kVersion) {
    _error = "the history was written by a newer version of Talvex";
  }
  // After any error the connection is dropped, so every query returns empty and _error says why.
  if (!_error.empty()) {
    sqlite3_close(_db);
    _db = nullptr;
  }
}

// sqlite3_close accepts null, so a reader that never opened closes nothing.
HistoryReader::~HistoryReader() {
  sqlite3_close(_db);
}

void HistoryReader::each_render(const HistoryQuery& query,
                                const std::function<void(const HistoryRender&)>& use) const {
  if (!_db) return;
  std::string sql =
      std::string("SELECT ") + kRenderColumns + " FROM renders WHERE reported_ms >= ?1";
  if (!query.folder.empty()) sql += " AND folder = ?2";
  if (query.failed_only) sql += " AND (result = 'failed' OR bad > 0)";
  if (!query.text.empty())
    sql +=
        " AND (instr(lower(name), lower(?3)) > 0 OR instr(lower(path), lower(?3)) > 0"
        " OR instr(lower(folder), lower(?3)) > 0)";
  // Newest first; id breaks ties among equal times so OFFSET paging does not repeat or skip rows.
  // Because ?4 and ?5 are always present, parameters 2 and 3 exist even when their clauses are
  // absent, so the binds below always find them.
  sql += " ORDER BY reported_ms DESC, id DESC LIMIT ?4 OFFSET ?5";
  // One read transaction for the whole answer: without it every statement takes and drops the
  // file's lock, a few system calls per render.
  sqlite3_exec(_db, "BEGIN", nullptr, nullptr, nullptr);
  // Commits on every way out of this method, also when the prepare below fails.
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{_db};
  Statement s = prepare(_db, sql.c_str());
  if (!s) return;
  bind(s.get(), 1, query.since_ms);
  bind(s.get(), 2, query.folder);
  bind(s.get(), 3, query.text);
  bind(s.get(), 4, static_cast<std::int64_t>(query.limit));
  // A negative offset is taken as 0.
  bind(s.get(), 5, static_cast<std::int64_t>(std::max(0, query.offset)));
  // Prepared once and reset for each render, rather than prepared per row.
  Statement d = prepare(_db,
                        "SELECT target_id, target_name, delivered_ms, attempts, last_error FROM "
                        "deliveries WHERE render_id = ? ORDER BY target_name");
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    HistoryRender r = read_render(s.get());
    sqlite3_reset(d.get());
    bind(d.get(), 1, r.id);
    while (sqlite3_step(d.get()) == SQLITE_ROW)
      r.deliveries.push_back(HistoryDelivery{text_at(d.get(), 0), text_at(d.get(), 1),
                                             sqlite3_column_int64(d.get(), 2),
                                             sqlite3_column_int(d.get(), 3), text_at(d.get(), 4)});
    // use runs inside the read transaction, before the next row is read.
    use(r);
  }
}

std::vector<HistoryRender> HistoryReader::renders(const HistoryQuery& query) const {
  std::vector<HistoryRender> out;
  each_render(query, [&out](const HistoryRender& r) { out.push_back(r); });
  return out;
}

// Ordered by frame number, not arrival; frame_stats reorders by arrival itself.
std::vector<HistoryFrame> HistoryReader::frames(std::int64_t render_id) const {
  std::vector<HistoryFrame> out;
  if (!_db) return out;
  Statement s = prepare(
      _db, "SELECT number, arrived_ms, size FROM frames WHERE render_id = ? ORDER BY number");
  bind(s.get(), 1, render_id);
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    out.push_back(HistoryFrame{sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1),
                               sqlite3_column_int64(s.get(), 2)});
  return out;
}

// Case-sensitive substring match on name or path; only the newest matching sequence is returned.
std::optional<HistoryRender> HistoryReader::find_sequence(const std::string& text) const {
  if (!_db) return std::nullopt;
  Statement s = prepare(_db, (std::string("SELECT ") + kRenderColumns +
                              " FROM renders WHERE sequence = 1 AND (instr(name, ?1) > 0 OR "
                              "instr(path, ?1) > 0) ORDER BY reported_ms DESC, id DESC LIMIT 1")
                                 .c_str());
  bind(s.get(), 1, text);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return read_render(s.get());
}

std::vector<std::string> HistoryReader::folders() const {
  std::vector<std::string> out;
  if (!_db) return out;
  Statement s = prepare(_db, "SELECT DISTINCT folder FROM renders ORDER BY folder");
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(text_at(s.get(), 0));
  return out;
}

// ---- writing ----

HistoryStore::HistoryStore(std::string path, HistoryLimits limits,
                           std::function<void(const std::string&)> on_problem)
    : _path(std::move(path)),
      _on_problem(std::move(on_problem)),
      _limits(limits),
      _now_ms(wall_ms),
      _thread([this] { run(); }) {}

// _stop is set under the lock so run cannot miss it between its check and its wait. run leaves
// only when the queue is empty, so ops queued before this point are still written; close comes
// after the join, once no op can use a statement.
HistoryStore::~HistoryStore() {
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _wake.notify_all();
  _thread.join();
  close();
}

int HistoryStore::schema_version() {
  return kVersion;
}

void HistoryStore::set_now_for_tests(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(_mutex);
  _now_ms = std::move(now_ms);
}

// Clearing _last_prune_ms makes the next written batch prune with the new limits rather than up to
// a day later.
void HistoryStore::set_limits(HistoryLimits limits) {
  std::lock_guard lock(_mutex);
  _limits = limits;
  _last_prune_ms = 0;
}

// _queued counts every op, dropped ones too, and a dropped op counts as done at once so flush
// never waits for it. Example: with 200000 waiting, the next push raises _queued, _dropped and
// _done and returns; run reports the drop after its next batch.
void HistoryStore::push(Op op) {
  {
    std::lock_guard lock(_mutex);
    ++_queued;
    if (_ops.size() >= kMaxWaiting) {
      ++_dropped;
      ++_done;
      return;
    }
    _ops.push_back(std::move(op));
  }
  _wake.notify_one();
}

// finished and failed are single renders; the three sequence kinds share one row per run of a
// path. A start always gets a new uid, so a sequence restarted at the same path makes a new row;
// progress and completion reuse the open uid. Example: start P stores A, progress P uses A,
// completed P uses A and forgets P, and a later completion of P without a start gets a new uid and
// inserts its own row.
std::string HistoryStore::record(const HistoryEvent& event) {
  const bool sequence = event.kind != HistoryKind::finished && event.kind != HistoryKind::failed;
  std::string uid;
  {
    std::lock_guard lock(_mutex);
    // Seeded once per thread; the 64-bit value becomes 16 hex digits, plus the NUL, in 17 chars.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    auto open = _open_sequences.find(event.path);
    if (sequence && event.kind != HistoryKind::sequence_started && open != _open_sequences.end()) {
      uid = open->second;
    } else {
      char buffer[17];
      std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(random()));
      uid = buffer;
    }
    // finished and failed events leave the map as it is.
    if (event.kind == HistoryKind::sequence_started || event.kind == HistoryKind::sequence_progress)
      _open_sequences[event.path] = uid;
    else if (event.kind == HistoryKind::sequence_completed && open != _open_sequences.end())
      _open_sequences.erase(open);
  }
  // On a repeated uid, result, reason, reported_ms, missing and the bad fields are replaced;
  // first_ms is kept; last_ms only advances while the render has no frame rows, since frames set
  // it themselves; frames never falls below the stored value or the counted frame rows. Each media
  // field keeps its old value when the event's is unknown: negative duration or size, zero width
  // or height, empty codecs.
  push([this, event, uid, sequence](sqlite3* db) {
    // A sequence's later events update its row; a completion whose start came before this
    // history existed makes the row.
    const char* sql =
        "INSERT INTO renders(uid, sequence, path, name, folder, result, reason, first_ms, "
        "last_ms, reported_ms, frames, missing, bad, bad_frames, duration_s, width, height, "
        "codecs, size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19) ON CONFLICT(uid) DO UPDATE SET result = ?6, reason = ?7, "
        "last_ms = CASE WHEN EXISTS(SELECT 1 FROM frames WHERE render_id = renders.id) THEN "
        "last_ms "
        "ELSE max(last_ms, ?9) END, reported_ms = ?10, frames = max(frames, ?11, (SELECT count(*) "
        "FROM frames WHERE render_id = renders.id)), missing = ?12, bad = ?13, "
        "bad_frames = ?14, duration_s = CASE WHEN ?15 >= 0 THEN ?15 ELSE duration_s END, "
        "width = CASE WHEN ?16 > 0 THEN ?16 ELSE width END, "
        "height = CASE WHEN ?17 > 0 THEN ?17 ELSE height END, "
        "codecs = CASE WHEN ?18 <> '' THEN ?18 ELSE codecs END, "
        "size = CASE WHEN ?19 >= 0 THEN ?19 ELSE size END";
    // A new row starts with first_ms, last_ms and reported_ms all at event.at_ms. A single render
    // counts at least one frame, a sequence may count none.
    return execute(db, cached(sql), uid, sequence ? 1 : 0, event.path, event.name, event.folder,
                   std::string(result_of(event.kind)), event.reason, event.at_ms, event.at_ms,
                   event.at_ms, std::max<std::int64_t>(event.frames, sequence ? 0 : 1),
                   event.missing, event.bad, event.bad_frames, event.media.duration_s,
                   event.media.width, event.media.height, event.media.codecs, event.media.size);
  });
  return uid;
}

// Frames of a path with no open sequence in this process, never started here or already completed,
// are dropped before anything is queued.
void HistoryStore::record_frame(const std::string& first_path, HistoryFrame frame,
                                const std::string& file) {
  std::string uid;
  {
    std::lock_guard lock(_mutex);
    auto open = _open_sequences.find(first_path);
    if (open == _open_sequences.end()) return;
    uid = open->second;
  }
  // mutable so the op can overwrite frame.size; an empty file name keeps the size given.
  push([this, uid, frame, file](sqlite3* db) mutable {
    // Read here rather than where detection reports the frame: a stat on a slow share then holds
    // up only the history.
    if (!file.empty()) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      frame.size = ec ? -1 : static_cast<std::int64_t>(size);
    }
    // INSERT ... SELECT inserts nothing when no row has the uid, and still succeeds. OR REPLACE
    // lets a frame number that arrives again overwrite its time and size; first_ms and last_ms
    // then widen to include the arrival.
    const bool ok =
        execute(db,
                cached("INSERT OR REPLACE INTO frames(render_id, number, arrived_ms, size) "
                       "SELECT id, ?, ?, ? FROM renders WHERE uid = ?"),
                frame.number, frame.arrived_ms, frame.size, uid);
    // The first frame's arrival is the render's start.
    return ok &&
           execute(
               db,
               cached("UPDATE renders SET first_ms = min(first_ms, ?1), last_ms = max(last_ms, ?1) "
                      "WHERE uid = ?2"),
               frame.arrived_ms, uid);
  });
}

// Attempts accumulate across calls, delivered_ms only moves forward, and last_error is
// overwritten, so an empty one clears it. No row is made for a uid without a render.
void HistoryStore::record_delivery(const std::string& render_uid, const HistoryDelivery& delivery) {
  push([this, render_uid, delivery](sqlite3* db) {
    return execute(
        db,
        cached("INSERT INTO deliveries(render_id, target_id, target_name, delivered_ms, attempts, "
               "last_error) SELECT id, ?2, ?3, ?4, ?5, ?6 FROM renders WHERE uid = ?1 "
               "ON CONFLICT(render_id, target_id) DO UPDATE SET target_name = ?3, "
               "delivered_ms = max(delivered_ms, ?4), attempts = attempts + ?5, last_error = ?6"),
        render_uid, delivery.target_id, delivery.target_name, delivery.delivered_ms,
        delivery.attempts, delivery.last_error);
  });
}

// Each SQL text is prepared once, as a persistent statement on _db, and reused by every later op
// on the writer thread until close.
sqlite3_stmt* HistoryStore::cached(const char* sql) {
  auto [at, added] = _statements.try_emplace(sql, nullptr);
  if (added) sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &at->second, nullptr);
  return at->second;
}

// Statements go first: sqlite3_close does not close a connection that still has prepared
// statements.
void HistoryStore::close() {
  for (auto& [sql, statement] : _statements) sqlite3_finalize(statement);
  _statements.clear();
  sqlite3_close(_db);
  _db = nullptr;
}

void HistoryStore::record_media(const std::string& render_uid, const MediaSummary& media) {
  push([this, render_uid, media](sqlite3* db) {
    return execute(db,
                   cached("UPDATE renders SET duration_s = ?2, width = ?3, height = ?4, "
                          "codecs = ?5, size = ?6 WHERE uid = ?1"),
                   render_uid, media.duration_s, media.width, media.height, media.codecs,
                   media.size);
  });
}

// Waits only for the ops queued before the call, written or dropped. Example: _queued 10 and _done
// 7 wait until a batch brings _done to 10 or more; false on timeout.
bool HistoryStore::flush(int timeout_ms) {
  std::unique_lock lock(_mutex);
  const std::uint64_t target = _queued;
  return _written.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return _done >= target; });
}

// Only a change of text reaches the callback; run clears the last text after a batch written
// without trouble, so the same trouble after a recovery is told again.
void HistoryStore::problem(const std::string& text) {
  if (text == _last_problem) return;
  _last_problem = text;
  if (_on_problem) _on_problem(text);
}

bool HistoryStore::open() {
  if (_db) return true;
  std::error_code ec;
  // Errors are ignored here; a directory that could not be made shows as a failed open below.
  std::filesystem::create_directories(std::filesystem::path(_path).parent_path(), ec);
  // Created private: it names every file and folder the user renders.
  const mode_t old_mask = ::umask(077);
  const int rc =
      sqlite3_open_v2(_path.c_str(), &_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  ::umask(old_mask);
  if (rc != SQLITE_OK) {
    problem(problem_text(_db, rc));
    sqlite3_close(_db);
    _db = nullptr;
    return false;
  }
  ::chmod(_path.c_str(), 0600);
  sqlite3_busy_timeout(_db, 5000);
  const std::int64_t version = query_int(_db, "PRAGMA user_version");
  // A newer schema is left alone rather than written into.
  if (version > kVersion) {
    problem("History not written: the file was written by a newer version of Talvex");
    sqlite3_close(_db);
    _db = nullptr;
    return false;
  }
  // Set before the first table, so that pruning can give pages back to the disk.
  if (version == 0) sqlite3_exec(_db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
  char* message = nullptr;
  int wal = sqlite3_exec(_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr,
                         nullptr, &message);
  sqlite3_free(message);
  if (wal != SQLITE_OK) {
    problem(problem_text(_db, wal));
    sqlite3_close(_db);
    _db = nullptr;
    return false;
  }
  // Each step commits together with its user_version, so a failure leaves the file at the last
  // complete step and the next open resumes there. Example: version 1 runs kSteps[1] and sets 2.
  for (int step = static_cast<int>(version); step < kVersion; ++step) {
    const std::string sql = std::string("BEGIN;") + kSteps[step] +
                            "PRAGMA user_version=" + std::to_string(step + 1) + ";COMMIT;";
    const int step_rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr);
    if (step_rc != SQLITE_OK) {
      problem(problem_text(_db, step_rc));
      // sqlite3_exec stops at the failing statement and leaves the BEGIN open.
      sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(_db);
      _db = nullptr;
      return false;
    }
  }
  return true;
}

void HistoryStore::prune(sqlite3* db) {
  HistoryLimits limits;
  std::int64_t now = 0;
  {
    std::lock_guard lock(_mutex);
    limits = _limits;
    now = _now_ms();
    // At most once a day; a clock that went back (now before _last_prune_ms) prunes at once.
    // Example: last 1000, now 500 prunes.
    if (_last_prune_ms != 0 && now - _last_prune_ms < kDayMs && now >= _last_prune_ms) return;
    _last_prune_ms = now;
  }
  const auto remove_before = [db](std::int64_t cutoff) {
    execute(db,
            "DELETE FROM frames WHERE render_id IN (SELECT id FROM renders WHERE reported_ms < ?)",
            cutoff);
    execute(
        db,
        "DELETE FROM deliveries WHERE render_id IN (SELECT id FROM renders WHERE reported_ms < ?)",
        cutoff);
    execute(db, "DELETE FROM renders WHERE reported_ms < ?", cutoff);
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // Example: 30 retention days remove renders with reported_ms before now minus 2,592,000,000 ms,
  // with their frames and deliveries; 0 keeps all.
  if (limits.retention_days > 0) remove_before(now - limits.retention_days * kDayMs);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const auto used = [db] {
    // Pages in use times page size; freed pages count as free at once, before the vacuum at the
    // end gives them back.
    return (query_int(db, "PRAGMA page_count") - query_int(db, "PRAGMA freelist_count")) *
           query_int(db, "PRAGMA page_size");
  };
  // Over the size limit: the oldest tenth goes, until it fits with room to grow.
  for (int round = 0; limits.max_bytes > 0 && round < 20 && used() > limits.max_bytes; ++round) {
    const std::int64_t count = query_int(db, "SELECT count(*) FROM renders");
    if (count == 0) break;
    Statement s =
        prepare(db, "SELECT reported_ms FROM renders ORDER BY reported_ms LIMIT 1 OFFSET ?");
    // Example: 1000 renders give offset 99, and the cutoff is the 100th-oldest time plus 1, so
    // every render reported at or before it goes, ties included; with 5 renders only the oldest
    // time goes. At most 20 rounds are tried.
    bind(s.get(), 1, std::max<std::int64_t>(1, count / 10) - 1);
    if (sqlite3_step(s.get()) != SQLITE_ROW) break;
    const std::int64_t cutoff = sqlite3_column_int64(s.get(), 0) + 1;
    s.reset();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    remove_before(cutoff);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The incremental vacuum returns freed pages to the disk, and the truncating checkpoint empties
  // the WAL file.
  sqlite3_exec(db, "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
               nullptr);
}

// Each wake takes the whole queue, so ops pushed while a batch is written go in the next one.
void HistoryStore::run() {
  for (;;) {
    std::deque<Op> batch;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _stop || !_ops.empty(); });
      if (_ops.empty() && _stop) break;
      batch.swap(_ops);
    }
    // A file that could not be opened is tried again with the next batch: the disk may be back.
    if (!_db) open();
    bool written = false;
    if (_db) {
      int rc = sqlite3_exec(_db, "BEGIN", nullptr, nullptr, nullptr);
      for (Op& op : batch) {
        if (rc != SQLITE_OK) break;
        // The first failing op stops the rest, and its error code decides the rollback below.
        if (!op(_db)) rc = sqlite3_extended_errcode(_db);
      }
      if (rc == SQLITE_OK) rc = sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        // The batch is lost as a whole rather than half written.
        problem(problem_text(_db, rc));
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else {
        written = true;
        prune(_db);
      }
    }
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(_mutex);
      // Counted even when the batch was lost, so flush does not wait for ops that will never be
      // written.
      _done += batch.size();
      dropped = std::exchange(_dropped, 0);
    }
    if (dropped > 0)
      problem("History not written: too many events waiting");
    else if (written)
      _last_problem.clear();
    // Wakes flush waiters after every batch, written or not.
    _written.notify_all();
  }
}

// ---- frame times ----

FrameStats frame_stats(std::vector<HistoryFrame> frames) {
  // Fewer than two frames give counts only, with no times or statistics.
  FrameStats stats;
  stats.frames = static_cast<std::int64_t>(frames.size());
  if (frames.size() < 2) return stats;
  // A frame's time is how long after the one before it arrived it came, in the order of arrival.
  std::sort(frames.begin(), frames.end(), [](const HistoryFrame& a, const HistoryFrame& b) {
    return a.arrived_ms != b.arrived_ms ? a.arrived_ms < b.arrived_ms : a.number < b.number;
  });
  // Each frame after the first to arrive gets the gap since the one before it; the times are then
  // ordered by frame number. Example: frames 1, 2 and 3 arriving at 0, 2000 and 2500 ms give frame
  // 2 2.0 s and frame 3 0.5 s.
  std::vector<std::pair<std::int64_t, double>> times;
  for (std::size_t i = 1; i < frames.size(); ++i)
    times.emplace_back(frames[i].number,
                       (frames[i].arrived_ms - frames[i - 1].arrived_ms) / 1000.0);
  std::sort(times.begin(), times.end());
  for (const auto& [number, seconds] : times) {
    stats.numbers.push_back(number);
    stats.seconds.push_back(seconds);
    stats.total_s += seconds;
    stats.max_s = std::max(stats.max_s, seconds);
  }
  stats.mean_s = stats.total_s / static_cast<double>(stats.seconds.size());
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count takes the mean of the two middle values.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  stats.median_s = median_of(stats.seconds);
  std::vector<double> deviations;
  for (double s : stats.seconds) deviations.push_back(std::abs(s - stats.median_s));
  // Robust spread, with a floor so that near-identical frames do not make every wobble an
  // outlier.
  const double spread =
      std::max(1.4826 * median_of(deviations), std::max(0.1 * stats.median_s, 0.05));
  for (std::size_t i = 0; i < stats.seconds.size(); ++i)
    if (std::abs(stats.seconds[i] - stats.median_s) > 3 * spread) stats.outliers.push_back(i);
  return stats;
}

}  // namespace talvex
