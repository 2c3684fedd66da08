/*
 * Implements the pair edits declared in the header, the JSON encoders for their results and the
 * cleanup of batch request lists. AddPair and DeletePair follow one pattern. First, lockBotFile
 * resolves the alias to its config path under the fleet read lock and takes that file's lock. Then
 * the fleet write lock re-checks the path and updates the bot and every bot on the same file. The
 * file is written with no fleet lock held, and a last fleet-locked step marks the bots
 * NeedsRestart. BatchAdd and BatchDelete run these single edits on one thread per alias and gather
 * the results under a local mutex.
 */
#include "pairs/pair_editor.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "pairs/pair_rules.h"
#include "pairs/whitelist_writer.h"

namespace morvik::pairs {

const sys::Error kErrBotNotFound = sys::Error::New("bot not found");
const sys::Error kErrWritePairsConfig = sys::Error::New("failed to write config file");

namespace {

utils::ojson stringArray(const std::vector<std::string>& items) {
  utils::ojson a = utils::ojson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

utils::ojson AddPairResultJSON(const AddPairResult& r) {
  utils::ojson j = utils::ojson::object();
  j["alias"] = r.Alias;
  j["pair"] = r.Pair;
  j["added"] = r.Added;
  j["already_exists"] = r.AlreadyExists;
  // The key is left out when the list is empty, which is always the case for a duplicate, because
  // AddPair returns before filling SharedAliases.
  if (!r.SharedAliases.empty()) j["shared_aliases"] = stringArray(r.SharedAliases);
  return j;
}

utils::ojson DeletePairResultJSON(const DeletePairResult& r) {
  utils::ojson j = utils::ojson::object();
  j["alias"] = r.Alias;
  j["pair"] = r.Pair;
  j["removed"] = r.Removed;
  j["not_found"] = r.NotFound;
  // Same omission rule: a NotFound result returns before SharedAliases is filled, so it never
  // carries the key.
  if (!r.SharedAliases.empty()) j["shared_aliases"] = stringArray(r.SharedAliases);
  return j;
}

utils::ojson BatchAddSummaryJSON(const BatchAddSummary& s) {
  utils::ojson j = utils::ojson::object();
  j["aliases"] = stringArray(s.Aliases);
  j["pairs"] = stringArray(s.Pairs);
  utils::ojson rows = utils::ojson::array();
  // Rows keep the order of Results, which BatchAdd fills in completion order across its threads.
  for (const auto& r : s.Results) rows.push_back(AddPairResultJSON(r));
  j["results"] = std::move(rows);
  j["added"] = s.Added;
  j["skipped_existing"] = s.SkippedExisting;
  return j;
}

utils::ojson BatchDeleteSummaryJSON(const BatchDeleteSummary& s) {
  utils::ojson j = utils::ojson::object();
  j["aliases"] = stringArray(s.Aliases);
  j["pairs"] = stringArray(s.Pairs);
  utils::ojson rows = utils::ojson::array();
  for (const auto& r : s.Results) rows.push_back(DeletePairResultJSON(r));
  j["results"] = std::move(rows);
  j["removed"] = s.Removed;
  j["not_found"] = s.NotFound;
  return j;
}

// Repeats are detected after trimming, so " a" and "a" give one entry "a". An entry that trims to
// empty is dropped, not reported.
std::vector<std::string> NormalizeBatchAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& a : aliases) {
    std::string t = TrimInput(a);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

sys::Result<std::vector<std::string>> NormalizeBatchPairs(const std::vector<std::string>& pairs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : pairs) {
    std::string t = TrimInput(p);
    if (t.empty()) continue;
    auto normalized = NormalizePairInput(t);
    if (!normalized.ok()) {
      // The first bad entry fails the whole call, and entries already accepted are discarded with
      // it.
      return sys::Errorf("交易对格式错误：{}（输入：{}）", normalized.error().Message(), t);
    }
    // Normalisation can still produce an invalid pair: "BTC/ETH" becomes "BTC/ETH/USDT:USDT". That
    // is why the normalised text is checked against the pattern as well.
    if (!IsValidFreqtradePair(*normalized)) {
      return sys::Errorf("交易对格式必须为 BASE/QUOTE:SUFFIX（例如 BTC/USDT:USDT），当前输入：{}", t);
    }
    // Repeats are judged on the normalised form, so "btc" followed by "BTC/USDT" keeps only the
    // first, since both become "BTC/USDT:USDT".
    if (!seen.insert(*normalized).second) continue;
    out.push_back(std::move(*normalized));
  }
  return out;
}

struct PairEditor::Locked {
  std::string path;
  state::KeyedLockRelease release;
};

PairEditor::PairEditor(std::shared_ptr<state::Manager> state, StopFunc stop, utils::DiagSink diag)
    : state_(std::move(state)), stop_(std::move(stop)), diag_(std::move(diag)) {
  // The empty sink is replaced once here, so every later Diag call on this editor has a target.
  if (!diag_) diag_ = utils::ProcessDiagSink();
}

// Lock order: the fleet read lock is released before the per-file lock is requested.
sys::Result<PairEditor::Locked> PairEditor::lockBotFile(const std::string& alias) {
  std::string path;
  {
    // The read lock must be gone before the file lock is requested. Otherwise an editor that
    // already holds this file lock and is waiting for the fleet write lock could never get it, and
    // both would wait forever.
    std::shared_lock lk(state_->Mutex());
    auto bot = state_->FindBot(alias);
    if (!bot) return kErrBotNotFound;
    path = bot->Path;
  }
  Locked locked;
  locked.release = state_->AcquireFileLock(path);
  locked.path = std::move(path);
  return locked;
}

sys::Result<AddPairResult> PairEditor::AddPair(const std::string& alias, const std::string& pair) {
  AddPairResult res;
  res.Alias = alias;
  res.Pair = pair;
  // The loop repeats only when the alias's path changed between lockBotFile and the re-check
  // below. Each pass takes a fresh Locked, and the previous one goes out of scope at continue.
  for (;;) {
    auto locked = lockBotFile(alias);
    if (!locked.ok()) return locked.error();
    const std::string& path = locked->path;
    std::vector<std::string> next;
    std::vector<std::string> shared;
    {
      std::unique_lock lk(state_->Mutex());
      auto bot = state_->FindBot(alias);
      if (!bot) return kErrBotNotFound;
      // A reload between the two look-ups may have pointed the alias at another file;
      // take that file's lock instead of writing it under the wrong one.
      if (bot->Path != path) continue;
      // Matching uses the comparison key, so adding "btc/usdt:usdt" while "BTC/USDT:USDT" is
      // stored counts as a duplicate, and the stored spelling is logged.
      PairMatch m = FindPairIndex(bot->Pairs, pair);
      if (m.index >= 0) {
        utils::Diag(diag_, "[add-pair] alias={} pair={} status=duplicate existing_index={}\n", alias,
                    m.stored, m.index);
        res.AlreadyExists = true;
        return res;
      }
      size_t before = bot->Pairs.size();
      // The new list is built as a copy so the same vector can be handed to every sharing bot and
      // written to the file after the fleet lock is released.
      next = ClonePairSlice(bot->Pairs);
      next.push_back(pair);
      bot->SetPairs(next);
      // Every record pointing at this path gets the identical list, so bots sharing one
      // config.json hold the same pairs in memory.
      shared = FindBotsWithSharedConfig(state_->BotsMap(), path);
      for (const auto& other : shared) {
        if (other == alias) continue;
        if (auto b = state_->FindBot(other)) b->SetPairs(next);
      }
      utils::Diag(diag_, "[add-pair] alias={} pair={} before={} after={} shared={}\n", alias, pair, before,
                  next.size(), sys::ListText(shared));
    }
    // The write runs with only the file lock held. Memory has already been changed, so a failed
    // write returns the wrapped error with the in-memory list updated and no NeedsRestart set.
    if (auto st = WritePairsToJSON(path, next); !st.ok()) {
      utils::Diag(diag_, "[add-pair] alias={} pair={} error=failed_to_write_config: {}\n", alias, pair,
                  st.error());
      return sys::Error::Wrap(kErrWritePairsConfig, st.error());
    }
    {
      std::unique_lock lk(state_->Mutex());
      // The fallback ensures that at least the edited alias is marked when no record matched the
      // path.
      if (shared.empty()) shared.push_back(alias);
      for (const auto& a : shared) {
        if (auto b = state_->FindBot(a)) b->NeedsRestart = true;
      }
    }
    res.Added = true;
    res.SharedAliases = std::move(shared);
    return res;
  }
}

sys::Result<DeletePairResult> PairEditor::DeletePair(const std::string& alias, const std::string& pair) {
  DeletePairResult res;
  res.Alias = alias;
  res.Pair = pair;
  for (;;) {
    auto locked = lockBotFile(alias);
    if (!locked.ok()) return locked.error();
    const std::string& path = locked->path;
    std::vector<std::string> next;
    std::vector<std::string> shared;
    {
      std::unique_lock lk(state_->Mutex());
      auto bot = state_->FindBot(alias);
      if (!bot) return kErrBotNotFound;
      if (bot->Path != path) continue;  // reloaded onto another file: lock that one
      utils::Diag(diag_, "[delete-pair:debug] alias={} stored_pairs={} target={}\n", alias,
                  sys::ListText(bot->Pairs), pair);
      // As in AddPair, the match is by comparison key, and the index found is the one RemovePairAt
      // drops.
      PairMatch m = FindPairIndex(bot->Pairs, pair);
      if (m.index < 0) {
        res.NotFound = true;
        return res;
      }
      size_t before = bot->Pairs.size();
      next = RemovePairAt(bot->Pairs, m.index);
      bot->SetPairs(next);
      shared = FindBotsWithSharedConfig(state_->BotsMap(), path);
      for (const auto& other : shared) {
        if (other == alias) continue;
        if (auto b = state_->FindBot(other)) b->SetPairs(next);
      }
      utils::Diag(diag_, "[delete-pair] alias={} pair={} before={} after={} shared={} index={}\n", alias,
                  m.stored, before, next.size(), sys::ListText(shared), m.index);
    }
    if (auto st = WritePairsToJSON(path, next); !st.ok()) {
      utils::Diag(diag_, "[delete-pair] alias={} pair={} error=failed_to_write_config: {}\n", alias, pair,
                  st.error());
      return sys::Error::Wrap(kErrWritePairsConfig, st.error());
    }
    bool autoStop = false;
    {
      std::unique_lock lk(state_->Mutex());
      if (shared.empty()) shared.push_back(alias);
      for (const auto& a : shared) {
        if (auto b = state_->FindBot(a)) b->NeedsRestart = true;
      }
      auto bot = state_->FindBot(alias);
      // Auto-stop applies only when this removal emptied the list and the bot is recorded as
      // running with a compose file. The decision is made under the lock, but the stop starts
      // after the lock is released.
      if (bot && next.empty() && bot->DockerStatus == models::kStatusRunning && !bot->ComposePath.empty()) {
        utils::Diag(diag_, "[delete-pair] alias={} pairs_empty=true docker_status=running -> auto stop\n",
                    alias);
        autoStop = true;
      }
    }
    if (autoStop) startAutoStop(alias);
    res.Removed = true;
    res.SharedAliases = std::move(shared);
    return res;
  }
}

// The request does not wait for the stop: it runs on a task of its own that holds what it
// needs by value, so it may outlive this editor.
void PairEditor::startAutoStop(const std::string& alias) {
  // The lambda captures copies of the state pointer, the stop function and the sink, plus the
  // alias by value, so the detached thread never touches this editor.
  auto task = [state = state_, stop = stop_, diag = diag_, alias]() {
    if (!stop) {
      utils::Diag(diag, "[delete-pair:auto-stop] alias={} error=docker_service_not_initialized\n", alias);
      return;
    }
    sys::Error err;
    // Exceptions from stop are turned into errors so that none escapes the detached thread, where
    // an uncaught one would call std::terminate.
    try {
      err = stop(alias);
    } catch (const std::exception& e) {
      err = sys::Error::New(e.what());
    } catch (...) {
      err = sys::Error::New("unknown failure");
    }
    if (err) {
      utils::Diag(diag, "[delete-pair:auto-stop] alias={} error={}\n", alias, err);
      return;
    }
    // NeedsRestart is cleared only after a successful stop. On any failure it stays set, and the
    // failure is only logged.
    std::unique_lock lk(state->Mutex());
    if (auto bot = state->FindBot(alias)) bot->NeedsRestart = false;
  };
  try {
    // Nothing joins this thread or waits for it. If the thread cannot be created, the failure is
    // logged and no stop happens.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    utils::Diag(diag_, "[delete-pair:auto-stop] alias={} error={}\n", alias, e.what());
  }
}

std::vector<std::string> PairEditor::FindMissingAliases(const std::vector<std::string>& aliases) const {
  std::vector<std::string> missing;
  // One read lock covers every look-up, so the result reflects a single state of the fleet.
  std::shared_lock lk(state_->Mutex());
  for (const auto& a : aliases) {
    if (!state_->FindBot(a)) missing.push_back(a);
  }
  return missing;
}

namespace {

// Runs fn(alias) on one task per alias and waits for all of them; an alias whose task
// cannot be started runs on the caller's thread instead.
template <typename Fn>
void forEachAliasConcurrently(const std::vector<std::string>& aliases, Fn fn) {
  // tasks holds only the threads that started. All of them are joined before returning, which
  // keeps fn and alias, captured by reference, alive for as long as any thread uses them.
  std::vector<std::thread> tasks;
  tasks.reserve(aliases.size());
  for (const auto& alias : aliases) {
    try {
      tasks.emplace_back([&fn, &alias] { fn(alias); });
    } catch (const std::system_error&) {
      // This fallback runs while earlier tasks are still going, so fn must tolerate concurrent
      // calls either way.
      fn(alias);
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace

BatchAddSummary PairEditor::BatchAdd(const std::vector<std::string>& aliases,
                                     const std::vector<std::string>& pairs) {
  BatchAddSummary sum;
  sum.Aliases = aliases;
  sum.Pairs = pairs;
  std::mutex mu;  // guards sum's rows and counters
  // One alias's pairs are added one after another on its thread, while different aliases run in
  // parallel. Aliases on the same config.json take turns on its file lock.
  forEachAliasConcurrently(aliases, [&](const std::string& alias) {
    for (const auto& pair : pairs) {
      auto r = AddPair(alias, pair);
      // mu is taken only after AddPair returns, so it guards the summary and not the edit. Rows
      // arrive in completion order, which can differ between runs.
      std::lock_guard lk(mu);
      if (!r.ok()) {
        utils::Diag(diag_, "[batch-add] alias={} pair={} error={}\n", alias, pair, r.error());
        continue;
      }
      if (r->Added) ++sum.Added;
      if (r->AlreadyExists) ++sum.SkippedExisting;
      sum.Results.push_back(std::move(*r));
    }
  });
  utils::Diag(diag_, "[batch-add] aliases={} pairs={} added={} skipped={}\n", sys::ListText(sum.Aliases),
              sys::ListText(sum.Pairs), sum.Added, sum.SkippedExisting);
  return sum;
}

BatchDeleteSummary PairEditor::BatchDelete(const std::vector<std::string>& aliases,
                                           const std::vector<std::string>& pairs) {
  BatchDeleteSummary sum;
  sum.Aliases = aliases;
  sum.Pairs = pairs;
  std::mutex mu;
  forEachAliasConcurrently(aliases, [&](const std::string& alias) {
    for (const auto& pair : pairs) {
      // Same scheme as BatchAdd. A removal that empties a running bot may start its own auto-stop
      // thread, which this call does not wait for.
      auto r = DeletePair(alias, pair);
      std::lock_guard lk(mu);
      if (!r.ok()) {
        utils::Diag(diag_, "[batch-delete] alias={} pair={} error={}\n", alias, pair, r.error());
        continue;
      }
      if (r->Removed) ++sum.Removed;
      if (r->NotFound) ++sum.NotFound;
      sum.Results.push_back(std::move(*r));
    }
  });
  utils::Diag(diag_, "[batch-delete] aliases={} pairs={} removed={} missing={}\n", sys::ListText(sum.Aliases),
              sys::ListText(sum.Pairs), sum.Removed, sum.NotFound);
  return sum;
}

}  // namespace morvik::pairs
