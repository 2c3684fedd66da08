// Pair edits of bots: add or remove one pair for one alias, or many pairs for many aliases
// at once. Each change goes into the bot record, into every record that shares its
// config.json, and into the file's whitelist; those bots are marked NeedsRestart. A removal
// that empties the list of a running bot stops it in the background.
// Locks: the per-file lock of the config.json path first (held from before the in-memory
// change until NeedsRestart is set), then the fleet lock for short reads and updates only;
// the fleet lock is never held while the file is written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/manager.h"
#include "sys/error.h"
#include "utils/diag.h"
#include "utils/json.h"

namespace morvik::pairs {

// "bot not found" and "failed to write config file"; a failed write is returned as
// Wrap(kErrWritePairsConfig, writer's error).
extern const sys::Error kErrBotNotFound;
extern const sys::Error kErrWritePairsConfig;

struct AddPairResult {
  std::string Alias;
  std::string Pair;
  bool Added = false;
  bool AlreadyExists = false;
  std::vector<std::string> SharedAliases;  // every alias on the same file, this one included
};
utils::ojson AddPairResultJSON(const AddPairResult& r);

struct DeletePairResult {
  std::string Alias;
  std::string Pair;  // as passed to the removal
  bool Removed = false;
  bool NotFound = false;
  std::vector<std::string> SharedAliases;
};
utils::ojson DeletePairResultJSON(const DeletePairResult& r);

struct BatchAddSummary {
  std::vector<std::string> Aliases;
  std::vector<std::string> Pairs;
  std::vector<AddPairResult> Results;
  int64_t Added = 0;
  int64_t SkippedExisting = 0;
};
utils::ojson BatchAddSummaryJSON(const BatchAddSummary& s);

struct BatchDeleteSummary {
  std::vector<std::string> Aliases;
  std::vector<std::string> Pairs;
  std::vector<DeletePairResult> Results;
  int64_t Removed = 0;
  int64_t NotFound = 0;
};
utils::ojson BatchDeleteSummaryJSON(const BatchDeleteSummary& s);

// Stops an alias's containers at once (the container service's stop action); returns the
// failure, nil on success.
using StopFunc = std::function<sys::Error(const std::string& alias)>;

// The cleaned lists of a batch request.
// Aliases: trimmed, empty ones and repeats dropped, order kept.
std::vector<std::string> NormalizeBatchAliases(const std::vector<std::string>& aliases);
// Pairs: trimmed, empty ones skipped, normalised, repeats dropped. Fails on the first entry
// that does not normalise or is not a valid pair, with the user message for the reply.
sys::Result<std::vector<std::string>> NormalizeBatchPairs(const std::vector<std::string>& pairs);

class PairEditor {
 public:
  // stop may be empty: there is no container service, and an automatic stop only logs
  // that. An empty diag logs to the process log.
  PairEditor(std::shared_ptr<state::Manager> state, StopFunc stop, utils::DiagSink diag = {});

  // pair must already be normalised and valid.
  sys::Result<AddPairResult> AddPair(const std::string& alias, const std::string& pair);
  // pair is matched by comparison key only (not normalised).
  sys::Result<DeletePairResult> DeletePair(const std::string& alias, const std::string& pair);

  // Aliases without a bot record, in request order (under the fleet read lock).
  std::vector<std::string> FindMissingAliases(const std::vector<std::string>& aliases) const;

  // One task per alias, each walking the pairs in order; returns when all have finished.
  // Failed changes are logged and left out of the rows and counts.
  BatchAddSummary BatchAdd(const std::vector<std::string>& aliases, const std::vector<std::string>& pairs);
  BatchDeleteSummary BatchDelete(const std::vector<std::string>& aliases,
                                 const std::vector<std::string>& pairs);

 private:
  struct Locked;  // a bot's file lock with its path
  sys::Result<Locked> lockBotFile(const std::string& alias);
  void startAutoStop(const std::string& alias);

  std::shared_ptr<state::Manager> state_;
  StopFunc stop_;
  utils::DiagSink diag_;
};

}  // namespace morvik::pairs
