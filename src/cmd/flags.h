#pragma once
// The flag values: process-wide, one variable per flag, written by the command tree while it parses
// and read by the actions. An action reads the flags of its own command; the hidden alias commands
// under "service" register none, so when they run every value keeps its default.
#include <string>

namespace velto::cmd {

struct LoginFlags {
  std::string url;  // control-plane base URL; default VELTO_CONTROL_URL or the built-in one
  std::string
      relay;  // relay address (QUIC); default VELTO_RELAY_URL or the built-in host with ":7443"
  std::string org;    // organization id; default VELTO_ORG_ID
  std::string name;   // device name; empty means the host name
  std::string token;  // enrollment token; empty means VELTO_AUTH_TOKEN
};

struct UpFlags {
  std::string log_file;  // empty: output stays on the console
  std::string proxy;     // HTTP proxy for the WSS fallback; empty: VELTO_PROXY
};

struct SshFlags {
  std::string user;   // SSH login name; empty: ssh's own default
  std::string proxy;  // HTTP proxy for the WSS fallback; empty: VELTO_PROXY
};

struct StatusFlags {
  bool json = false;
};

struct DevicesFlags {
  bool json = false;
};

struct LogsFlags {
  bool follow = false;  // go on printing what the agent writes
  int lines = 50;       // how many of the last lines to print first
};

struct InstallFlags {
  bool autostart_only = false;
};

struct UninstallFlags {
  bool autostart_only = false;
  bool yes = false;
  bool purge = false;
  std::string
      program_dir;  // set by the copy of velto that finishes an uninstall from outside the folder
};

struct UpdateFlags {
  bool check = false;
};

inline LoginFlags login_flags;
inline UpFlags up_flags;
inline SshFlags ssh_flags;
inline InstallFlags install_flags;
inline UninstallFlags uninstall_flags;
inline UpdateFlags update_flags;
inline StatusFlags status_flags;
inline DevicesFlags devices_flags;
inline LogsFlags logs_flags;

}  // namespace velto::cmd
