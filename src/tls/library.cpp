#include "tls/library.h"

#include <mutex>

#include <gnutls/gnutls.h>

namespace velto::tls {

void InitLibrary() {
  // A statically linked GnuTLS (the Windows programs) has no load-time constructor that does this.
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

}  // namespace velto::tls
