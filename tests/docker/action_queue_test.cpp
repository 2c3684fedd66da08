/*
 * Tests JobQueue, which runs jobs one at a time on a worker thread, hands each to an ExecuteFunc
 * and reports a JobResult through a RecordFunc. Harness supplies both callbacks. Its executor logs
 * each start and can hold a job until the test releases its alias; alias prefixes "panic" and
 * "fail" make it throw or return an error. Its recorder stores results and their arrival order.
 * All Harness state sits behind one mutex and condition variable, so the test thread can wait for
 * starts or results while the worker runs.
 */
#include "docker/action_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

#include "docker/errors.h"
#include "docker/fake_compose.h"
#include "support/test_support.h"

namespace morvik::docker {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Jobs that the test lets through one by one, and everything the queue reported.
class Harness {
 public:
  // With gated false every job runs straight through; with true each job blocks inside the
  // executor until Release names its alias, which keeps the queue's worker busy for as long as the
  // test wants.
  explicit Harness(bool gated = false) : gated_(gated) {}

  ExecuteFunc Executor() {
    // Runs on the queue's worker. The start is recorded and announced before the gate wait, so
    // WaitStarted can see a job that is still held.
    return [this](const QueueJob& job) -> ExecuteOutcome {
      std::unique_lock<std::mutex> lk(mu_);
      started_.push_back(job.Alias);
      cv_.notify_all();
      // Release signals the same cv_, so every held job rechecks; only the one whose alias is now
      // in released_ goes on.
      cv_.wait(lk, [&] { return !gated_ || released_.count(job.Alias); });
      // rfind(prefix, 0) == 0 is a starts-with test. "panic1" throws, "fail1" returns an error
      // outcome, and any other alias succeeds with "running".
      if (job.Alias.rfind("panic", 0) == 0) throw std::runtime_error("boom " + job.Alias);
      if (job.Alias.rfind("fail", 0) == 0) return {"error", sys::Error::New("compose broke")};
      return {"running", sys::Error()};
    };
  }
  RecordFunc Recorder() {
    return [this](const std::string& alias, const JobResult& r) {
      std::lock_guard<std::mutex> lk(mu_);
      // results_ is keyed by alias, so a second job for the same alias overwrites the first.
      // order_ keeps both entries, and WaitResults counts order_.
      results_[alias] = r;
      order_.push_back(alias);
      cv_.notify_all();
    };
  }
  void Release(const std::string& alias) {
    std::lock_guard<std::mutex> lk(mu_);
    released_.insert(alias);
    cv_.notify_all();
  }
  bool WaitStarted(const std::string& alias) {
    std::unique_lock<std::mutex> lk(mu_);
    // A bounded wait that returns false on timeout, so ASSERT_TRUE fails the test instead of
    // hanging it.
    return cv_.wait_for(lk, 10s, [&] { return std::count(started_.begin(), started_.end(), alias) > 0; });
  }
  bool WaitResults(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 15s, [&] { return order_.size() >= n; });
  }
  JobResult Result(const std::string& alias) {
    std::lock_guard<std::mutex> lk(mu_);
    // at() throws when the alias has no result yet; tests read only after WaitResults has
    // confirmed enough entries.
    return results_.at(alias);
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lk(mu_);
    return order_;
  }

 private:
  bool gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Aliases the test has let through. Entries are never removed, so a released alias also passes
  // any later job with that alias.
  std::set<std::string> released_;
  std::vector<std::string> started_;
  std::vector<std::string> order_;
  std::map<std::string, JobResult> results_;
};

// The compose path is built from the alias, QueuedAt is now, and the ID comes from the queue. Each
// call consumes a number even when the job is later refused.
QueueJob makeJob(JobQueue& q, const std::string& alias, const std::string& action, bool automatic = false) {
  return {alias, "/stacks/" + alias + "/compose.yml", action, automatic, std::chrono::system_clock::now(),
          q.NextJobID()};
}

TEST(JobQueue, RunsJobsInArrivalOrderWithNumberedIds) {
  Harness h;
  // A zero throttle means starts never pause, so the three jobs run back to back.
  JobQueue q(0ns, h.Executor(), h.Recorder());
  std::vector<std::string> ids;
  for (const char* alias : {"a1", "b2", "c3"}) {
    QueueJob job = makeJob(q, alias, "stop");
    ids.push_back(job.JobID);
    ASSERT_TRUE(q.Enqueue(job).ok());
  }
  ASSERT_TRUE(h.WaitResults(3));
  EXPECT_EQ(h.Order(), (std::vector<std::string>{"a1", "b2", "c3"}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(ids[i].rfind("job-", 0) == 0) << ids[i];
    // IDs are numbered from 1 in the order NextJobID was called, so the third job's ID ends in
    // "-3".
    EXPECT_TRUE(ids[i].ends_with("-" + std::to_string(i + 1))) << ids[i];
    // The recorded result carries the ID the job was queued with.
    EXPECT_EQ(h.Result(std::vector<std::string>{"a1", "b2", "c3"}[i]).JobID, ids[i]);
  }
}

TEST(JobQueue, RefusesASecondJobForAnActiveAlias) {
  Harness h(true);
  JobQueue q(0ns, h.Executor(), h.Recorder());
  // An idle queue puts the first job at position 1.
  ASSERT_EQ(*q.Enqueue(makeJob(q, "a1", "start")), 1);
  ASSERT_TRUE(h.WaitStarted("a1"));

  auto running = q.Enqueue(makeJob(q, "a1", "restart"));  // its job is being executed
  ASSERT_FALSE(running.ok());
  EXPECT_TRUE(sys::Is(running.error(), ErrAliasActive));
  EXPECT_EQ(running.error().Message(), "该机器人正在启动或已在队列中，请稍后重试");

  // a1 is still held, so b2 waits behind it. Its position is 1 because Enqueue counts only waiting
  // jobs.
  ASSERT_EQ(*q.Enqueue(makeJob(q, "b2", "start")), 1);
  auto waiting = q.Enqueue(makeJob(q, "b2", "stop"));  // its job is waiting
  EXPECT_TRUE(sys::Is(waiting.error(), ErrAliasActive));

  h.Release("a1");
  h.Release("b2");
  ASSERT_TRUE(h.WaitResults(2));
  // Refused jobs used up their numbers: the next identifier is the fifth.
  EXPECT_TRUE(q.NextJobID().ends_with("-5"));
  // Once finished and recorded, the alias is free again, and its result is already there.
  EXPECT_TRUE(WaitFor([&] { return q.QueueStatus("a1").state == "idle"; }));
  // The executor answered "running" with no error, and the queue records that as "success".
  EXPECT_EQ(h.Result("a1").Status, "success");
  // The alias can take a new job, which becomes the third result.
  EXPECT_TRUE(q.Enqueue(makeJob(q, "a1", "stop")).ok());
  ASSERT_TRUE(h.WaitResults(3));
}

TEST(JobQueue, PositionsWhileRunningAndWaiting) {
  Harness h(true);
  JobQueue q(0ns, h.Executor(), h.Recorder());
  // An alias the queue has never seen reports "idle" while nothing runs.
  EXPECT_EQ(q.QueueStatus("c3").state, "idle");
  ASSERT_EQ(*q.Enqueue(makeJob(q, "a1", "start")), 1);  // into an idle queue
  ASSERT_TRUE(h.WaitStarted("a1"));
  QueueJob b2 = makeJob(q, "b2", "start");
  ASSERT_EQ(*q.Enqueue(b2), 1);  // the running job is not counted
  ASSERT_EQ(*q.Enqueue(makeJob(q, "d4", "stop")), 2);

  // Enqueue and QueueStatus count differently. Enqueue leaves out the running job and gave b2
  // position 1; QueueStatus includes it and reports 2.
  struct Want {
    std::string alias, state;
    int64_t position;
    std::string jobID;
  } wants[] = {
      {"a1", "running", 0, ""},
      {"b2", "queued", 2, b2.JobID},  // this one counts the running job
      {"d4", "queued", 3, ""},
      {"c3", "running", 0, ""},  // the worker is busy with another bot
  };
  // jobID is checked only where the table gives one.
  for (const auto& w : wants) {
    QueueState s = q.QueueStatus(w.alias);
    EXPECT_EQ(s.state, w.state) << w.alias;
    EXPECT_EQ(s.position, w.position) << w.alias;
    if (!w.jobID.empty()) EXPECT_EQ(s.jobID, w.jobID);
  }
  for (const char* a : {"a1", "b2", "d4"}) h.Release(a);
  ASSERT_TRUE(h.WaitResults(3));
  // c3 said "running" only because the worker was busy. Once all three results are in, the worker
  // goes idle and c3 reports "idle" again.
  EXPECT_TRUE(WaitFor([&] { return q.QueueStatus("c3").state == "idle"; }));
  EXPECT_EQ(q.QueueStatus("b2").state, "idle");
}

TEST(JobQueue, ThrottleSpacesStartsFromTheEndOfThePreviousOne) {
  constexpr auto kThrottle = 400ms;
  Harness h;
  JobQueue q(kThrottle, h.Executor(), h.Recorder());
  // The wall-clock baseline compared against the first job's StartedAt.
  auto begin = std::chrono::system_clock::now();
  ASSERT_TRUE(q.Enqueue(makeJob(q, "fail-a", "start")).ok());  // a failed start counts too
  ASSERT_TRUE(q.Enqueue(makeJob(q, "x", "stop")).ok());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "y", "status")).ok());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "b", "restart")).ok());
  // Trace at 400ms: fail-a starts at once. x (stop) and y (status) follow it with no pause. b
  // (restart) waits until at least 400ms after fail-a finished.
  ASSERT_TRUE(h.WaitResults(4));

  JobResult a = h.Result("fail-a"), x = h.Result("x"), y = h.Result("y"), b = h.Result("b");
  EXPECT_EQ(a.Status, "error");
  EXPECT_LT(a.StartedAt - begin, kThrottle);  // nothing ran before: no pause
  EXPECT_LT(x.StartedAt - a.FinishedAt, kThrottle);  // stop and status never pause
  EXPECT_LT(y.StartedAt - a.FinishedAt, kThrottle);
  EXPECT_GE(b.StartedAt - a.FinishedAt, kThrottle);  // measured from the start, not the stop
  // An upper bound that allows 2s of scheduling slack above the throttle.
  EXPECT_LT(b.StartedAt - a.FinishedAt, kThrottle + 2s);
  EXPECT_GE(b.StartedAt, b.QueuedAt);
}

TEST(JobQueue, WaitingStartReportsRunningDuringThePause) {
  Harness h;
  // An 800ms pause sits between consecutive starts.
  JobQueue q(800ms, h.Executor(), h.Recorder());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "a", "start")).ok());
  ASSERT_TRUE(h.WaitResults(1));
  ASSERT_TRUE(q.Enqueue(makeJob(q, "b", "start")).ok());
  // The 700ms limit ends before the 800ms pause does, so b is seen as "running" while it is still
  // sleeping.
  EXPECT_TRUE(WaitFor([&] { return q.QueueStatus("b").state == "running"; }, 700ms));
  EXPECT_EQ(h.Order().size(), 1u);  // still pausing, not executed yet
  // The queue answers during the pause.
  auto c = q.Enqueue(makeJob(q, "c", "stop"));
  // b counts as running during its pause, so c is the only waiting job and gets position 1.
  EXPECT_EQ(*c, 1);
  ASSERT_TRUE(h.WaitResults(3));
}

TEST(JobQueue, ExecutorErrorsAndExceptionsBecomeResults) {
  Harness h;
  bool recorderThrew = false;
  RecordFunc base = h.Recorder();
  // This recorder stores the result first and then throws for "rec-throws". The queue must still
  // run ok1 afterwards and free that alias.
  JobQueue q(0ns, h.Executor(), [&](const std::string& alias, const JobResult& r) {
    base(alias, r);
    if (alias == "rec-throws") {
      recorderThrew = true;
      throw std::runtime_error("recorder");
    }
  });
  // automatic=true is carried through to the result's Auto field.
  ASSERT_TRUE(q.Enqueue(makeJob(q, "panic1", "start", true)).ok());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "fail1", "stop")).ok());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "rec-throws", "status")).ok());
  ASSERT_TRUE(q.Enqueue(makeJob(q, "ok1", "stop")).ok());
  ASSERT_TRUE(h.WaitResults(4));

  JobResult p = h.Result("panic1");
  EXPECT_EQ(p.Status, "error");
  // An exception from the executor becomes an error result whose message is prefixed "panic: ".
  EXPECT_EQ(p.Error, "panic: boom panic1");
  EXPECT_TRUE(p.Auto);
  EXPECT_EQ(h.Result("fail1").Error, "compose broke");
  EXPECT_EQ(h.Result("ok1").Status, "success");
  EXPECT_TRUE(recorderThrew);
  EXPECT_TRUE(WaitFor([&] { return q.QueueStatus("rec-throws").state == "idle"; }));
  EXPECT_TRUE(q.Enqueue(makeJob(q, "rec-throws", "stop")).ok());
}

TEST(JobQueue, WithoutExecutorNothingIsQueued) {
  // Without an executor, Enqueue refuses the job and the alias never becomes active.
  JobQueue q(0ns, nullptr, nullptr);
  auto r = q.Enqueue(makeJob(q, "a1", "start"));
  EXPECT_EQ(r.error().Message(), "docker executor not configured");
  EXPECT_EQ(q.QueueStatus("a1").state, "idle");
}

class LocalZone {
 public:
  // tzset runs after TZ changes so later local-time conversions pick up the new zone.
  explicit LocalZone(const char* tz) : guard_("TZ", tz) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  testing::EnvGuard guard_;
};

// Fractions are dropped when zero and trimmed of trailing zeros, so 120ms gives ".12". Up to nine
// digits are kept. UTC prints as "Z", and other zones print as ±hh:mm. In POSIX TZ strings the
// sign is inverted, so "CST-8" means +08:00.
TEST(JobResultJSON, TimesCarryFractionAndLocalOffset) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1797307269));  // 2026-12-15T04:01:09Z
  struct Case {
    const char* tz;
    std::chrono::nanoseconds frac;
    std::string want;
  } cases[] = {
      {"UTC0", 0ns, "2026-12-15T04:01:09Z"},
      {"UTC0", 120ms, "2026-12-15T04:01:09.12Z"},
      {"UTC0", 123456789ns, "2026-12-15T04:01:09.123456789Z"},
      {"CST-8", 500us, "2026-12-15T12:01:09.0005+08:00"},
      {"EST5", 0ns, "2026-12-14T23:01:09-05:00"},
      {"IST-5:30", 0ns, "2026-12-15T09:31:09+05:30"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    // Each fraction is converted to system_clock's own resolution before being added to the
    // whole-second base.
    EXPECT_EQ(FormatRFC3339Nano(base + std::chrono::duration_cast<system_clock::duration>(c.frac)), c.want)
        << c.tz;
  }

  LocalZone zone("UTC0");
  // Fields in order: JobID, Alias, Action, Status, Error, QueuedAt, StartedAt, FinishedAt, Auto.
  // An empty Error is left out of the JSON entirely.
  JobResult r{"job-1-1", "a1", "start", "success", "", base, base + 1s, base + 2s, false};
  EXPECT_EQ(utils::MarshalJSON(JobResultJSON(r)),
            R"({"job_id":"job-1-1","alias":"a1","action":"start","status":"success",)"
            R"("queued_at":"2026-12-15T04:01:09Z","started_at":"2026-12-15T04:01:10Z",)"
            R"("finished_at":"2026-12-15T04:01:11Z","auto":false})");
  r.Status = "error";
  r.Error = "x <y>";
  r.Auto = true;
  EXPECT_EQ(utils::MarshalJSON(JobResultJSON(r)),
            R"({"job_id":"job-1-1","alias":"a1","action":"start","status":"error","error":"x \u003cy\u003e",)"
            R"("queued_at":"2026-12-15T04:01:09Z","started_at":"2026-12-15T04:01:10Z",)"
            R"("finished_at":"2026-12-15T04:01:11Z","auto":true})");
}

}  // namespace
}  // namespace morvik::docker
