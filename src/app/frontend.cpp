#include "app/frontend.h"

namespace morvik::app {

// The web clients are not part of this build yet: the controller then answers every
// non-API path with the plain 404 and reports the static source as "unavailable".
sys::Result<FrontendHandler> getFrontendHandler() {
  return sys::Error::New("web clients are not built into this executable");
}

}  // namespace morvik::app
