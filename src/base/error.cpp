/*
 * Chains errors by keeping each cause behind the new text and searching that chain for an
 * identity.
 */
#include "base/error.h"

namespace velto::base {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + cause.text_);
  // The wrapper itself stays Generic; the cause keeps its kind.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace velto::base
