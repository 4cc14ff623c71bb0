/*
 * Looks up settings in the process environment. Each accessor passes a fixed name to one shared
 * helper and hands on the text as it is, untrimmed and unchecked, so its meaning is left to the
 * caller.
 */
#include "env/variables.h"

#include "platform/environment.h"

namespace velto::env {
namespace {

std::string Read(const char* name) { return platform::GetEnvironment(name).value_or(""); }

}  // namespace

std::string AuthToken() { return Read("VELTO_AUTH_TOKEN"); }
std::string ControlUrl() { return Read("VELTO_CONTROL_URL"); }
std::string RelayUrl() { return Read("VELTO_RELAY_URL"); }
std::string OrgId() { return Read("VELTO_ORG_ID"); }
std::string Keystore() { return Read("VELTO_KEYSTORE"); }
// Tests only whether there is text: "0" and "false" also count as yes.
bool KeepLegacyFiles() { return !Read("VELTO_KEYSTORE_KEEP_FILES").empty(); }
std::string Services() { return Read("VELTO_SERVICES"); }
std::string SshAddress() { return Read("VELTO_SSH_ADDR"); }
std::string SshIdentity() { return Read("VELTO_SSH_IDENTITY"); }
std::string RelayWssUrl() { return Read("VELTO_RELAY_WSS_URL"); }
std::string Proxy() { return Read("VELTO_PROXY"); }
std::string ReleaseUrl() { return Read("VELTO_RELEASE_URL"); }
std::string ReleaseCA() { return Read("VELTO_RELEASE_CA"); }

}  // namespace velto::env
