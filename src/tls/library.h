#pragma once
// The TLS library's process-wide set-up.

namespace velto::tls {

// Sets the TLS library up; once per process, before any thread uses it. Safe to call again.
void InitLibrary();

}  // namespace velto::tls
