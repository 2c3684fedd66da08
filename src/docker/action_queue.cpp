/*
 * Runs bot actions one at a time on a single worker thread, in the order they were queued. Enqueue
 * allows at most one queued or running job per alias. The worker takes jobs from the front of the
 * queue and processJob runs each through the execute callback. The result goes to the record
 * callback before the alias is freed. Start and restart jobs are spaced at least the throttle
 * apart, measured from when the previous one finished. mu_ guards the queue, the active aliases,
 * the running count and the last-start time, and cond_ wakes the worker.
 */
#include "docker/action_queue.h"

#include <ctime>
#include <exception>

#include "docker/errors.h"

namespace morvik::docker {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Truncating division makes both parts negative before the epoch; e.g. -1 ns becomes secs -1,
  // frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Trailing zeros are trimmed: 500000000 ns prints as ".5", and a whole second gets no
    // fraction.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The local offset in hours and minutes: -19800 s prints as "-05:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

utils::ojson JobResultJSON(const JobResult& r) {
  utils::ojson j = utils::ojson::object();
  j["job_id"] = r.JobID;
  j["alias"] = r.Alias;
  j["action"] = r.Action;
  j["status"] = r.Status;
  // The error key is left out entirely when there is no error.
  if (!r.Error.empty()) j["error"] = r.Error;
  j["queued_at"] = FormatRFC3339Nano(r.QueuedAt);
  j["started_at"] = FormatRFC3339Nano(r.StartedAt);
  j["finished_at"] = FormatRFC3339Nano(r.FinishedAt);
  j["auto"] = r.Auto;
  return j;
}

namespace {
bool isStartLike(const std::string& action) { return action == "start" || action == "restart"; }
}  // namespace

JobQueue::JobQueue(std::chrono::nanoseconds throttle, ExecuteFunc execute, RecordFunc record)
    : throttle_(throttle), execute_(std::move(execute)), record_(std::move(record)) {
  // Started last, in the body, so every member is set up before the thread can use this.
  worker_ = std::jthread([this](std::stop_token stop) { worker(stop); });
}

JobQueue::~JobQueue() {
  worker_.request_stop();
  cond_.notify_all();
  // Joins before the destructor returns so the worker does not touch members as they are
  // destroyed.
  if (worker_.joinable()) worker_.join();
}

std::string JobQueue::NextJobID() {
  std::lock_guard<std::mutex> lk(mu_);
  ++jobCounter_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The counter is raised under the lock, so two IDs made in the same nanosecond still differ.
  return fmt::format("job-{}-{}", ns, jobCounter_);
}

sys::Result<int64_t> JobQueue::Enqueue(QueueJob job) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!execute_) return ErrExecutorNotConfigured;
  // An alias stays active from here until its job has been processed and recorded, so a second
  // request for it is refused.
  if (activeAliases_.count(job.Alias)) return ErrAliasActive;
  activeAliases_.insert(job.Alias);
  queue_.push_back(std::move(job));
  cond_.notify_all();
  // The queue length after adding, excluding any running job: 3 when two jobs were already
  // waiting.
  return static_cast<int64_t>(queue_.size());
}

QueueState JobQueue::QueueStatus(const std::string& alias) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].Alias == alias) {
      // The running job counts ahead of the queue: the second waiting job with one running gives 1
      // + 1 + 1 = 3.
      return {"queued", static_cast<int64_t>(i) + runningCount_ + 1, queue_[i].JobID};
    }
  }
  if (activeAliases_.count(alias) || runningCount_ == 1) return {"running", 0, ""};
  return {"idle", 0, ""};
}

void JobQueue::worker(std::stop_token stop) {
  for (;;) {
    QueueJob job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // Returns false when a stop is requested while the queue is empty.
      if (!cond_.wait(lk, stop, [this] { return !queue_.empty(); })) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked step as the pop, so QueueStatus never sees the job in neither
      // place.
      runningCount_ = 1;
    }
    processJob(job, stop);
    if (stop.stop_requested()) return;
  }
}

void JobQueue::sleepIfNeeded(std::stop_token stop) {
  // A throttle under 1 ns means no pause, and so does the absence of any earlier start.
  if (throttle_ < std::chrono::nanoseconds(1)) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (!lastActionAt_) return;
  auto until = *lastActionAt_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(throttle_);
  // Waiting on the condition releases mu_, so Enqueue and QueueStatus answer meanwhile;
  // new arrivals wake us but the predicate keeps us waiting until the pause is over.
  cond_.wait_until(lk, stop, until, [] { return false; });
}

void JobQueue::processJob(const QueueJob& job, std::stop_token stop) {
  std::string status = "success";
  std::string errText;
  if (isStartLike(job.Action)) sleepIfNeeded(stop);
  if (stop.stop_requested()) return;  // the queue is being torn down: run nothing new
  auto startedAt = std::chrono::system_clock::now();
  try {
    if (!execute_) {
      status = "error";
      errText = ErrExecutorNotConfigured.Message();
    } else {
      ExecuteOutcome out = execute_(job);
      if (out.err) {
        status = "error";
        errText = out.err.Message();
      }
    }
  } catch (const std::exception& e) {
    status = "error";
    errText = fmt::format("panic: {}", e.what());
  } catch (...) {
    status = "error";
    errText = "panic: unknown exception";
  }
  auto finishedAt = std::chrono::system_clock::now();
  auto finishedSteady = std::chrono::steady_clock::now();

  JobResult result{job.JobID, job.Alias, job.Action, status,   errText,
                   job.EnqueuedAt, startedAt, finishedAt, job.Auto};
  if (record_) {
    // A failing recorder must not take the worker down or leave the alias blocked.
    try {
      record_(job.Alias, result);
    } catch (...) {
    }
  }
  // The alias is freed only after recording, so a new job for it cannot be enqueued before its
  // previous result is stored.
  std::lock_guard<std::mutex> lk(mu_);
  activeAliases_.erase(job.Alias);
  runningCount_ = 0;
  // Only starts and restarts set the pause's reference point, using the steady clock so wall-clock
  // changes do not shorten the pause or make it longer.
  if (isStartLike(job.Action)) lastActionAt_ = finishedSteady;
}

}  // namespace morvik::docker
