#pragma once
// Every VELTO_* environment variable the programs read, named and read here only. Each accessor
// reads the environment anew on every call; an unset variable reads like an empty one.
#include <string>

namespace velto::env {

std::string
AuthToken();  // VELTO_AUTH_TOKEN: enrollment token for login, bearer token for the device list
std::string ControlUrl();  // VELTO_CONTROL_URL: control-plane base URL, login's default --url
std::string RelayUrl();    // VELTO_RELAY_URL: relay address (host:port), login's default --relay
std::string OrgId();       // VELTO_ORG_ID: organization id, login's default --org
std::string
Keystore();  // VELTO_KEYSTORE: "file" keeps the credentials in a file, not the OS keystore
bool KeepLegacyFiles();  // VELTO_KEYSTORE_KEEP_FILES: any value keeps the old PEM files after
                         // migration
std::string
Services();  // VELTO_SERVICES: "name:port,..." services added to or re-ported in the scan
std::string SshAddress();   // VELTO_SSH_ADDR: the SSH server ssh_request streams reach
std::string SshIdentity();  // VELTO_SSH_IDENTITY: private key file handed to ssh by velto ssh
std::string
RelayWssUrl();  // VELTO_RELAY_WSS_URL: WSS endpoint used instead of the one derived from the relay
std::string Proxy();  // VELTO_PROXY: http://[user:password@]host:port the WSS fallback goes through

// Development and test settings: a release server of our own, as the dev relay serves one.
std::string
ReleaseUrl();  // VELTO_RELEASE_URL: release server base URL used instead of the built-in one
std::string ReleaseCA();  // VELTO_RELEASE_CA: PEM file trusted for release downloads instead of the
                          // system's roots

}  // namespace velto::env
