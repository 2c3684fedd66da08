/*
 * Serves the single and batch pair edit endpoints over the process's bot fleet. Each handler
 * checks the method, parses the path or body, builds a PairEditor from the global bot manager and
 * hands the edit to it. Single edits reply with the bot's record read back after the edit, batch
 * edits with the editor's summary; replyEditError turns editor errors into HTTP statuses. Both
 * batch endpoints share readBatch for decoding and validation. The only lock taken here is the
 * read lock held while copying a bot for the reply.
 */
#include "app/bots_pairs_http.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/runtime_refs.h"
#include "docker/container_service.h"
#include "pairs/pair_editor.h"
#include "pairs/pair_requests.h"
#include "pairs/pair_rules.h"
#include "utils/diag.h"
#include "utils/responses.h"

namespace morvik::app {

namespace {

constexpr const char* kMsgMethodNotAllowed = "Method not allowed";
constexpr const char* kMsgInvalidBody = "Invalid request body";
constexpr const char* kMsgBotNotFound = "Bot not found";
constexpr const char* kMsgWriteFailed = "failed to write config file";
constexpr const char* kMsgLoadUpdatedFailed = "Failed to load updated bot";
constexpr const char* kMsgNoBotManager = "state manager not initialized";

// The decoded request path, as the server hands it over; the parsers unescape the alias and
// pair segments once more, so BTC%2FUSDT%3AUSDT and BTC/USDT:USDT name the same pair.
const std::string& segmentPath(const net::Request& r) { return r.path; }

// The editor over the process's fleet, stopping bots through the container service.
std::optional<pairs::PairEditor> makeEditor() {
  auto bots = getBotManager();
  // Without a bot manager every handler answers 500.
  if (!bots) return std::nullopt;
  pairs::StopFunc stop;
  // With no container service the editor gets an empty stop function.
  if (auto svc = getDockerService()) {
    // Only the err field of the action result is passed back to the editor.
    stop = [svc](const std::string& alias) { return svc->Action(alias, "stop").err; };
  }
  return pairs::PairEditor(bots->shared(), std::move(stop), utils::ProcessDiagSink());
}

// The bot's record as it is now, copied under the read lock.
void replyWithBot(net::ResponseWriter& w, int status, const std::string& alias) {
  std::optional<utils::ojson> json;
  if (auto bots = getBotManager()) {
    state::Manager& m = bots->manager();
    // The JSON is built under the read lock so the record cannot change while it is copied.
    std::shared_lock lk(m.Mutex());
    if (auto bot = m.FindBot(alias)) json = models::BotJSON(*bot);
  }
  // A bot missing when read back after a successful edit is answered as a 500.
  if (!json) {
    utils::WriteJSONError(w, 500, kMsgLoadUpdatedFailed);
    return;
  }
  utils::WriteJSONSuccess(w, status, *json);
}

void replyEditError(net::ResponseWriter& w, const sys::Error& err) {
  // Write failures and unknown aliases get fixed messages; any other error passes its own message
  // through.
  if (sys::Is(err, pairs::kErrWritePairsConfig)) {
    utils::WriteJSONError(w, 500, kMsgWriteFailed);
  } else if (sys::Is(err, pairs::kErrBotNotFound)) {
    utils::WriteJSONError(w, 404, kMsgBotNotFound);
  } else {
    utils::WriteJSONError(w, 500, err.Message());
  }
}

// {"a","b"} gives "a, b".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The shared first steps of both batch endpoints; answers by itself and returns nullopt
// when the request is refused (nothing has been changed then).
struct BatchInput {
  std::vector<std::string> aliases;
  std::vector<std::string> pairs;
};
// Checks run in the order body, aliases, pair cleaning, non-empty pairs, alias existence; every
// unknown alias is listed in one 404.
std::optional<BatchInput> readBatch(net::ResponseWriter& w, net::Request& r, const pairs::PairEditor& ed) {
  auto req = pairs::DecodeBatchPairsRequest(r.body);
  if (!req.ok()) {
    utils::WriteJSONError(w, 400, kMsgInvalidBody);
    return std::nullopt;
  }
  BatchInput in;
  in.aliases = pairs::NormalizeBatchAliases(req->aliases);
  if (in.aliases.empty()) {
    utils::WriteJSONError(w, 400, "请至少选择一个机器人");
    return std::nullopt;
  }
  auto cleaned = pairs::NormalizeBatchPairs(req->pairs);
  if (!cleaned.ok()) {
    utils::WriteJSONError(w, 400, cleaned.error().Message());
    return std::nullopt;
  }
  in.pairs = std::move(*cleaned);
  if (in.pairs.empty()) {
    utils::WriteJSONError(w, 400, "请至少输入一个有效的交易对");
    return std::nullopt;
  }
  // Whether an alias exists is asked of the editor, which is why the handlers build it before
  // reading the body.
  if (auto missing = ed.FindMissingAliases(in.aliases); !missing.empty()) {
    utils::WriteJSONError(w, 404, "未找到以下机器人: " + joinComma(missing));
    return std::nullopt;
  }
  return in;
}

}  // namespace

void handleAddPair(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::HTTPError(w, kMsgMethodNotAllowed, 405);
    return;
  }
  auto path = pairs::ParsePairsPath(segmentPath(r));
  if (!path.ok()) {
    utils::WriteJSONError(w, 400, path.error().Message());
    return;
  }
  // The add path must end at the alias; the pair comes from the body's "pair" field.
  if (path->hasPair) {
    utils::WriteJSONError(w, 400, "Unexpected pair segment in add-pair path");
    return;
  }
  auto body = pairs::DecodeStringMap(r.body);
  if (!body.ok()) {
    utils::WriteJSONError(w, 400, kMsgInvalidBody);
    return;
  }
  auto field = body->find("pair");
  if (field == body->end() || field->second.empty()) {
    utils::WriteJSONError(w, 400, "Missing pair field");
    return;
  }
  // Input that normalizes can still be refused by the stricter format check that follows.
  auto pair = pairs::NormalizePairInput(field->second);
  if (!pair.ok()) {
    utils::WriteJSONError(w, 400, pair.error().Message());
    return;
  }
  if (!pairs::IsValidFreqtradePair(*pair)) {
    utils::WriteJSONError(w, 400, "交易对格式必须为 BASE/QUOTE:SUFFIX（例如 BTC/USDT:USDT）");
    return;
  }
  auto ed = makeEditor();
  if (!ed) {
    utils::WriteJSONError(w, 500, kMsgNoBotManager);
    return;
  }
  auto res = ed->AddPair(path->alias, *pair);
  if (!res.ok()) {
    replyEditError(w, res.error());
    return;
  }
  // An existing pair is answered with 409 rather than as a successful add.
  if (res->AlreadyExists) {
    utils::WriteJSONError(w, 409, "Pair already exists");
    return;
  }
  // 201 with the bot's record as it is after the add.
  replyWithBot(w, 201, path->alias);
}

void handleDeletePair(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "DELETE") {
    net::HTTPError(w, kMsgMethodNotAllowed, 405);
    return;
  }
  auto path = pairs::ParsePairsPath(segmentPath(r));
  if (!path.ok()) {
    utils::WriteJSONError(w, 400, path.error().Message());
    return;
  }
  if (!path->hasPair) {
    utils::WriteJSONError(w, 400, "Missing pair segment");
    return;
  }
  utils::DiagPrintf("[delete-pair:req] alias={} pair={} path={}\n", path->alias, path->pair, r.path);
  auto ed = makeEditor();
  if (!ed) {
    utils::WriteJSONError(w, 500, kMsgNoBotManager);
    return;
  }
  // Matched by comparison key only: BTCUSDT does not remove BTC/USDT:USDT.
  auto res = ed->DeletePair(path->alias, path->pair);
  if (!res.ok()) {
    replyEditError(w, res.error());
    return;
  }
  // A pair the editor did not find in the whitelist gives 404.
  if (res->NotFound) {
    utils::WriteJSONError(w, 404, "Pair not found");
    return;
  }
  replyWithBot(w, 200, path->alias);
}

void handleBatchAddPairs(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::HTTPError(w, kMsgMethodNotAllowed, 405);
    return;
  }
  // Built before the body is read, so with no bot manager even an invalid body gets 500.
  auto ed = makeEditor();
  if (!ed) {
    utils::WriteJSONError(w, 500, kMsgNoBotManager);
    return;
  }
  auto in = readBatch(w, r, *ed);
  if (!in) return;
  // Once readBatch passes the reply is always 200; outcomes for each bot are only in the summary.
  pairs::BatchAddSummary sum = ed->BatchAdd(in->aliases, in->pairs);
  utils::WriteJSONSuccess(w, 200, pairs::BatchAddSummaryJSON(sum));
}

void handleBatchDeletePairs(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    net::HTTPError(w, kMsgMethodNotAllowed, 405);
    return;
  }
  auto ed = makeEditor();
  if (!ed) {
    utils::WriteJSONError(w, 500, kMsgNoBotManager);
    return;
  }
  auto in = readBatch(w, r, *ed);
  if (!in) return;
  // Same flow as the batch add, with the editor's delete summary as the reply.
  pairs::BatchDeleteSummary sum = ed->BatchDelete(in->aliases, in->pairs);
  utils::WriteJSONSuccess(w, 200, pairs::BatchDeleteSummaryJSON(sum));
}

}  // namespace morvik::app
