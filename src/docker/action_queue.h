// The action queue: first in, first out, one worker thread, so container jobs run one at
// a time across all bots, starts and restarts spaced by the throttle (measured from the
// end of the previous start/restart), at most one waiting-or-running job per alias.
// It knows nothing of Docker: jobs run through the executor, results go to the recorder.
// Thread-safe. Its mutex is a leaf and is never held while a job runs or the worker sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "sys/error.h"
#include "utils/json.h"

namespace morvik::docker {

struct QueueJob {
  std::string Alias;
  std::string ComposePath;
  std::string Action;  // start, restart, stop or status
  bool Auto = false;   // queued by the system itself
  std::chrono::system_clock::time_point EnqueuedAt;
  std::string JobID;
};

struct JobResult {
  std::string JobID;
  std::string Alias;
  std::string Action;
  std::string Status;  // success or error
  std::string Error;
  std::chrono::system_clock::time_point QueuedAt;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point FinishedAt;
  bool Auto = false;
};

// job_id, alias, action, status, error (left out when empty), queued_at, started_at,
// finished_at (RFC 3339 with fraction, local zone), auto.
utils::ojson JobResultJSON(const JobResult& r);

// "2026-12-15T12:01:09.123+08:00": the fraction as long as needed (none when zero), "Z" in UTC.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// What a job produced: a status text and an error (nil on success).
struct ExecuteOutcome {
  std::string status;
  sys::Error err;
};
using ExecuteFunc = std::function<ExecuteOutcome(const QueueJob&)>;
using RecordFunc = std::function<void(const std::string& alias, const JobResult&)>;

// What QueueStatus reports for one alias.
struct QueueState {
  std::string state;  // queued, running or idle
  int64_t position = 0;
  std::string jobID;
};

class JobQueue {
 public:
  // Starts the worker at once. A zero throttle means no pause at all.
  JobQueue(std::chrono::nanoseconds throttle, ExecuteFunc execute, RecordFunc record);
  // Stops the worker after its current job; waiting jobs are dropped. (The service keeps
  // its queue for the life of the process; only tests end one.)
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // "job-<unix nanoseconds>-<counter>"; numbers are used up even by refused jobs.
  std::string NextJobID();

  // The job's position among waiting jobs (itself included, a running job not counted),
  // or ErrAliasActive / ErrExecutorNotConfigured with nothing queued.
  sys::Result<int64_t> Enqueue(QueueJob job);

  // queued (position counts the running job too), running (its own job is held, or the
  // worker is busy with another bot's job), or idle.
  QueueState QueueStatus(const std::string& alias) const;

  std::chrono::nanoseconds Throttle() const { return throttle_; }

 private:
  void worker(std::stop_token stop);
  void processJob(const QueueJob& job, std::stop_token stop);
  void sleepIfNeeded(std::stop_token stop);

  const std::chrono::nanoseconds throttle_;
  const ExecuteFunc execute_;
  const RecordFunc record_;

  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  std::deque<QueueJob> queue_;
  std::set<std::string> activeAliases_;
  std::optional<std::chrono::steady_clock::time_point> lastActionAt_;  // end of last start/restart
  uint64_t jobCounter_ = 0;
  int runningCount_ = 0;

  std::jthread worker_;  // last: started once everything above exists, stopped first
};

}  // namespace morvik::docker
