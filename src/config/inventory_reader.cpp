/*
 * Reads the common shape of an inventory straight from the YAML parser's event stream into a
 * BotsConfig, without building a node tree. InventoryEvents keeps a stack of frames for root, bots
 * list, bot entry or ignored structure, and each event updates the top frame. Any construct this
 * reader does not handle throws NeedFullReader, which readInventoryEvents turns into an empty
 * optional. ReadInventory then falls back to models::ParseBotsConfigYAML, so unusual input gets
 * that reader's result and errors.
 */
#include "config/inventory_reader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace morvik::config {
namespace {

// Thrown to stop the event stream as soon as the full reader is needed.
struct NeedFullReader {};

// Each mapping frame switches between expecting a key and expecting its value through expectKey;
// key() clears it and each value handler sets it again.
class InventoryEvents : public YAML::EventHandler {
 public:
  // Filled as events arrive: an entry is appended when its mapping or null item starts, then its
  // fields are written through entryField into Bots.back().
  models::BotsConfig result;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    plain(anchor, "");
    if (stack_.empty()) return;  // an empty document: no bots
    Frame& f = stack_.back();
    switch (f.ctx) {
      case Ctx::kRoot:
      case Ctx::kEntry:
        // A null where a key belongs (an empty key) is not handled here.
        if (f.expectKey) throw NeedFullReader{};
        f.expectKey = true;  // a null value leaves the field as it is
        return;
      case Ctx::kBots:
        // A null list item, as in "- ~", still counts as one bot with every field empty.
        result.Bots.emplace_back();
        return;
      case Ctx::kSkip:
        return;
    }
  }

  // Aliases would need the anchored value to be replayed, which this reader does not track.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw NeedFullReader{}; }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    plain(anchor, tag);
    if (stack_.empty()) throw NeedFullReader{};
    Frame& f = stack_.back();
    switch (f.ctx) {
      case Ctx::kRoot:
        if (f.expectKey) return key(f, value);
        // bots must be a sequence and auth is always left to the full reader, so a scalar under
        // either means fallback.
        if (f.key == Key::kBots || f.key == Key::kAuth) throw NeedFullReader{};  // wrong type
        f.expectKey = true;
        return;
      case Ctx::kEntry:
        if (f.expectKey) return key(f, value);
        // Keys this reader does not know get nullptr and their values are dropped.
        if (std::string* field = entryField(f.key)) *field = value;
        f.expectKey = true;
        return;
      case Ctx::kBots:
        // A bots item that is a plain scalar, such as "- foo", is not a bot mapping.
        throw NeedFullReader{};  // an entry that is not a mapping
      case Ctx::kSkip:
        return;
    }
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    plain(anchor, tag);
    open(false);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    plain(anchor, tag);
    open(true);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  enum class Ctx : uint8_t { kRoot, kBots, kEntry, kSkip };
  enum class Key : uint8_t { kOther, kBots, kAuth, kPath, kAlias, kGroup, kCompose, kComposeOld, kMonitor, kMonitorOld };
  struct Frame {
    Ctx ctx;
    bool expectKey = true;
    Key key = Key::kOther;
    // One bit per Key value: alias is Key 4, so its bit is 1 << 4 = 16. kOther is never marked, so
    // unknown keys may repeat freely.
    uint32_t seen = 0;  // keys met so far in this mapping
  };

  // Only untagged or non-specific nodes without anchors are read here; "?" and "!" are the
  // non-specific tags.
  static void plain(YAML::anchor_t anchor, const std::string& tag) {
    if (anchor != YAML::NullAnchor) throw NeedFullReader{};
    if (!tag.empty() && tag != "?" && tag != "!") throw NeedFullReader{};
  }

  void key(Frame& f, const std::string& k) {
    Key id = Key::kOther;
    // At the root only bots and auth are recognised; entry field names are matched only inside
    // entries.
    if (f.ctx == Ctx::kRoot) {
      if (k == "bots") id = Key::kBots;
      if (k == "auth") id = Key::kAuth;
    } else if (k == "path") {
      id = Key::kPath;
    } else if (k == "alias") {
      id = Key::kAlias;
    } else if (k == "group") {
      id = Key::kGroup;
    } else if (k == "composePath") {
      id = Key::kCompose;
    } else if (k == "compose_path") {
      id = Key::kComposeOld;
    } else if (k == "monitorUrl") {
      id = Key::kMonitor;
    } else if (k == "monitor_url") {
      id = Key::kMonitorOld;
    }
    // The merge key would pull in fields from elsewhere, so the full reader takes over.
    if (k == "<<") throw NeedFullReader{};
    if (id != Key::kOther) {
      uint32_t bit = 1u << static_cast<unsigned>(id);
      if (f.seen & bit) throw NeedFullReader{};  // which duplicate wins is the full reader's call
      f.seen |= bit;
    }
    f.key = id;
    f.expectKey = false;
  }

  std::string* entryField(Key k) {
    // Valid only in an entry frame: the kBots case appends the entry before pushing that frame.
    models::BotConfigEntry& e = result.Bots.back();
    switch (k) {
      case Key::kPath: return &e.Path;
      case Key::kAlias: return &e.Alias;
      case Key::kGroup: return &e.Group;
      case Key::kCompose: return &e.ComposePath;
      case Key::kComposeOld: return &e.ComposePathLegacy;
      case Key::kMonitor: return &e.MonitorURL;
      case Key::kMonitorOld: return &e.MonitorURLLegacy;
      default: return nullptr;
    }
  }

  // A mapping (isMap) or sequence begins.
  void open(bool isMap) {
    // The document itself must be a mapping; a top-level list falls back.
    if (stack_.empty()) {
      if (!isMap) throw NeedFullReader{};
      stack_.push_back({Ctx::kRoot});
      return;
    }
    Frame& f = stack_.back();
    switch (f.ctx) {
      case Ctx::kRoot:
        // A structure met while a key is expected is a complex key, which this reader does not
        // model.
        if (f.expectKey) throw NeedFullReader{};  // a complex key
        f.expectKey = true;
        if (f.key == Key::kAuth) throw NeedFullReader{};
        if (f.key == Key::kBots) {
          if (isMap) throw NeedFullReader{};
          stack_.push_back({Ctx::kBots});
          return;
        }
        // Other root keys with a structured value are passed over; their nested events all land in
        // skip frames.
        stack_.push_back({Ctx::kSkip});
        return;
      case Ctx::kEntry:
        if (f.expectKey) throw NeedFullReader{};
        f.expectKey = true;
        if (f.key != Key::kOther) throw NeedFullReader{};  // a text field given a structure
        stack_.push_back({Ctx::kSkip});
        return;
      case Ctx::kBots:
        if (!isMap) throw NeedFullReader{};
        // Each mapping item of the bots list is one bot entry.
        result.Bots.emplace_back();
        stack_.push_back({Ctx::kEntry});
        return;
      case Ctx::kSkip:
        stack_.push_back({Ctx::kSkip});
        return;
    }
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::optional<models::BotsConfig> readInventoryEvents(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    InventoryEvents events;
    // False when the stream holds no document; that case is left to the full reader too. Only the
    // first document is read.
    if (!parser.HandleNextDocument(events)) return std::nullopt;
    return std::move(events.result);
  } catch (const NeedFullReader&) {
    return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

sys::Result<models::BotsConfig> ReadInventory(const std::string& text) {
  // YAML syntax errors also end up here as nullopt, so any error reported comes from the full
  // reader.
  if (auto fast = readInventoryEvents(text)) return std::move(*fast);
  return models::ParseBotsConfigYAML(text);
}

}  // namespace morvik::config
