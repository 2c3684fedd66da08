/*
 * Errors are chains of immutable nodes linked through unwrap, and identity is a node's address.
 */
#include "sys/error.h"

namespace morvik::sys {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(const Error& outer, const Error& cause) {
  std::string msg = outer.Message() + ": " + ErrText(cause);
  // This links to outer's node, not to cause's, so Is(result, outer) holds but Is(result, cause)
  // does not; cause adds only text.
  return Error(std::make_shared<const Node>(Node{std::move(msg), outer.node_}));
}

Error Error::WithMessage(std::string message, const Error& err) {
  return Error(std::make_shared<const Node>(Node{std::move(message), err.node_}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err; otherwise the chain is walked, comparing pointers.
  if (target.node_ == nullptr) return err.node_ == nullptr;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->unwrap.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string ErrText(const Error& err) { return err ? err.Message() : "<nil>"; }

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace morvik::sys
