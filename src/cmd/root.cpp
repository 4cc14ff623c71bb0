/*
 * Builds the command tree and runs one command from it. Each helper attaches a command with its
 * texts and action, then binds its flags to the process-wide variables that the action reads
 * later. Execute prepares the console, network and TLS libraries, builds the tree, and hands the
 * arguments to cli::Run, whose result becomes the exit status. Login defaults are filled in while
 * the tree is built, before parsing, so a flag on the command line overrides the environment,
 * which overrides the built-in value.
 */
#include "cmd/root.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "buildinfo/settings.h"
#include "cli/builtin.h"
#include "cli/command.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "env/variables.h"
#include "platform/console.h"
#include "platform/net.h"
#include "tls/library.h"

namespace velto::cmd {
namespace {

using namespace std::chrono_literals;

// Long enough to read the notice before the console window that Explorer opened closes again.
constexpr auto kDesktopShellNoticeTime = 5s;
constexpr const char* kDesktopShellNotice =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

// value when it is not empty, else fallback.
std::string OrDefault(std::string value, std::string fallback) {
  // An empty value counts as not given, so a blank setting selects the fallback.
  return !value.empty() ? value : fallback;
}

// No environment default here: help would show the proxy's password. The action falls back to
// VELTO_PROXY itself.
void AddProxyFlag(cli::Command& command, std::string& value) {
  // Shared by "up" and "ssh", each passing its own variable, so the wording stays the same while
  // the values stay apart.
  command.AddFlag({.name = "proxy",
                   .help = "HTTP proxy for the WSS fallback, http://[user:password@]host:port (or "
                           "set VELTO_PROXY)"},
                  value);
}

// The defaults must be assigned before the AddFlag calls below, because those take the variables
// as they are then. Assigning them after parsing would overwrite what the user typed.
void AddLoginCommand(cli::Command& root) {
  cli::Command& login = root.AddCommand({
      .use = "login",
      .short_help = "Authenticate this machine with veltora",
      .long_help = "Enrolls this machine with the veltora control plane and receives an\n"
                   "mTLS certificate. The private key is stored in the OS keystore (Keychain /\n"
                   "DPAPI / libsecret; file fallback when VELTO_KEYSTORE=file) and used by\n"
                   "'velto up' to authenticate with the relay.\n"
                   "\n"
                   "Authentication: pass an enrollment token created in the dashboard, via\n"
                   "--token or VELTO_AUTH_TOKEN. This works on headless machines and in\n"
                   "containers, where a browser-based login cannot run.",
      .action = RunLogin,
  });
  // The environment is read once, here, so help shows its values as the defaults.
  login_flags.url = OrDefault(env::ControlUrl(), buildinfo::kDefaultControlURL);
  // The port is added to the built-in host only. A relay address from the environment is used as
  // it stands, so it has to carry its own port.
  login_flags.relay =
      OrDefault(env::RelayUrl(), std::string(buildinfo::kDefaultRelayHost) + ":7443");
  // There is no built-in organization to fall back to, unlike for the two addresses above.
  login_flags.org = env::OrgId();
  login.AddFlag({.name = "url", .help = "Control-plane base URL"}, login_flags.url);
  login.AddFlag({.name = "relay", .help = "Relay address (QUIC)"}, login_flags.relay);
  login.AddFlag(
      {.name = "org", .help = "Organization ID (optional; an enrollment token already names it)"},
      login_flags.org);
  login.AddFlag({.name = "name", .help = "Device name (default: hostname)"}, login_flags.name);
  // The token gets no default from the environment here, as help would then show the secret. The
  // variable stays empty unless the flag is given.
  login.AddFlag(
      {.name = "token", .help = "Enrollment token from the dashboard (or set VELTO_AUTH_TOKEN)"},
      login_flags.token);
}

void AddUpCommand(cli::Command& root) {
  cli::Command& up = root.AddCommand({
      .use = "up",
      .short_help = "Bring this machine online in the veltora network",
      .long_help =
          "Connects to the relay over QUIC+mTLS (with automatic WSS fallback when\n"
          "QUIC is blocked by a firewall), registers this device, and maintains a heartbeat.\n"
          "\n"
          "Runs in the foreground and holds the connection open. To have it start on its\n"
          "own and survive a reboot, use 'velto service install' instead.",
      .action = RunUp,
  });
  // Left empty, output stays on the console. RunLogs then has no file to show for a running agent
  // and returns an error that says so.
  up.AddFlag({.name = "log-file",
              .help = "Also write output to this file (used when running in the background)"},
             up_flags.log_file);
  AddProxyFlag(up, up_flags.proxy);
}

// min_args lets cli::Run turn away a bare "velto ssh" with "requires at least 1 arg(s), only
// received 0", so RunSsh can count on args[0] being there. Lowering it would need a check in the
// action.
void AddSshCommand(cli::Command& root) {
  cli::Command& ssh = root.AddCommand({
      .use = "ssh <device-name-or-id> [-- remote-command...]",
      .short_help = "SSH into a device via veltora tunnel",
      .long_help =
          "Opens a secure tunnel to the device via the veltora relay and starts an SSH session.\n"
          "The device must be online (velto up running on it).\n"
          "\n"
          "Examples:\n"
          "  velto ssh gx10\n"
          "  velto ssh gx10 -l ubuntu\n"
          "  velto ssh gx10 -- echo ok\n"
          "\n"
          "Emits structured TTFS (Time To First Shell) metrics on stderr:\n"
          "  ttfs_tunnel_ms=<n> ttfs_ms=<n> device=<slug> transport=<quic|wss>",
      .min_args = 1,
      .action = RunSsh,
  });
  ssh.AddFlag({.name = "user", .shorthand = 'l', .help = "SSH login name"}, ssh_flags.user);
  AddProxyFlag(ssh, ssh_flags.proxy);
}

// The enrollment that the help text asks for is checked in RunInstall before it changes anything,
// so running the commands in the wrong order gives an error and no half-made installation.
void AddInstallCommand(cli::Command& root) {
  cli::Command& install = root.AddCommand({
      .use = "install",
      .short_help = "Install veltora on this machine and keep it running",
      .long_help =
          "Puts veltora in its own folder, registers it to start at login, and lists it\n"
          "with your other installed applications so it can be removed the normal way.\n"
          "\n"
          "Run 'velto login --token <key>' first — a background agent that has nothing to\n"
          "connect with just fails quietly forever.",
      .action = RunInstall,
  });
  // With this flag RunInstall registers the autostart with an empty folder and returns, before it
  // copies programs or adds the app entry. An installer that does those two steps itself depends
  // on that early return.
  install.AddFlag({.name = "autostart-only",
                   .help = "Only register the agent to start at login; leave files and the app "
                           "entry to the installer",
                   .hidden = true},
                  install_flags.autostart_only);
}

// The flags are independent switches that start as false, so a plain "velto uninstall" asks first
// and keeps the enrollment.
void AddUninstallCommand(cli::Command& root) {
  cli::Command& uninstall = root.AddCommand({
      .use = "uninstall",
      .short_help = "Remove veltora from this machine",
      .long_help =
          "Stops the agent, unregisters it, and deletes the program files.\n"
          "\n"
          "Your enrollment (the device key in ~/.velto) is kept, so reinstalling does not\n"
          "need a new key. Pass --purge to delete that too.",
      .action = RunUninstall,
  });
  uninstall.AddFlag(
      {.name = "autostart-only",
       .help = "Only deregister the agent; leave files and the app entry to the installer",
       .hidden = true},
      uninstall_flags.autostart_only);
  uninstall.AddFlag({.name = "yes", .help = "Do not ask for confirmation"}, uninstall_flags.yes);
  uninstall.AddFlag({.name = "purge", .help = "Also delete this machine's enrollment key"},
                    uninstall_flags.purge);
  // Meant for velto starting itself, not for users. The copy that finishes an uninstall runs
  // outside the install folder and can be left in the temporary folder, where Execute has it
  // removed on a later start.
  uninstall.AddFlag(
      {.name = "program-dir",
       .help = "Folder to delete once the original process has exited (set automatically)",
       .hidden = true},
      uninstall_flags.program_dir);
}

// The check flag starts as false, so the plain command is the one that installs; scripts that only
// want to know must pass --check.
void AddUpdateCommand(cli::Command& root) {
  cli::Command& update = root.AddCommand({
      .use = "update",
      .short_help = "Check for a newer veltora and install it",
      .long_help = "Compares this build against the newest published release and, unless\n"
                   "--check is given, downloads and installs it in place.\n"
                   "\n"
                   "The download is verified against the checksums published with the release\n"
                   "before anything is replaced.",
      .action = RunUpdate,
  });
  update.AddFlag({.name = "check", .help = "Only report whether an update is available"},
                 update_flags.check);
}

// The group has no action of its own, so "velto service" alone prints this help and exits with 0.
// Giving it an action would change that.
void AddServiceCommand(cli::Command& root) {
  cli::Command& service = root.AddCommand({
      .use = "service",
      .short_help = "Start, stop and inspect the background agent",
      .long_help =
          "The agent runs in the background, registered with your operating system so it\n"
          "comes back after a restart — no terminal left open.\n"
          "\n"
          "The registration is per-user (Task Scheduler on Windows, a LaunchAgent on\n"
          "macOS, a systemd user unit on Linux). That is deliberate: a machine-wide\n"
          "service runs as another account, which cannot read the device key this machine\n"
          "was enrolled with.\n"
          "\n"
          "Use 'velto install' to set it up and 'velto uninstall' to remove it.",
  });
  // The aliases run the top-level actions and register none of their flags, so those stay at
  // their defaults: always a full install, and an uninstall that asks first.
  service.AddCommand({.use = "install",
                      .short_help = "Alias for 'velto install'",
                      .action = RunInstall,
                      .hidden = true});
  // The flags of the top-level uninstall, such as --yes and --purge, are not registered here;
  // anyone who needs them has to use "velto uninstall".
  service.AddCommand({.use = "uninstall",
                      .aliases = {"remove"},
                      .short_help = "Alias for 'velto uninstall'",
                      .action = RunUninstall,
                      .hidden = true});
  service.AddCommand({.use = "start",
                      .short_help = "Start the registered background agent",
                      .action = RunServiceStart});
  service.AddCommand({.use = "stop",
                      .short_help = "Stop the background agent without unregistering it",
                      .action = RunServiceStop});
  service.AddCommand({.use = "status",
                      .short_help = "Show whether the agent is set to run in the background",
                      .action = RunServiceStatus});
}

// The exit status promised in the help text comes from Execute, which returns 1 for an error from
// any command. RunStatus therefore has to return an error, not just print a line, when the agent
// is not connected.
void AddStatusCommand(cli::Command& root) {
  cli::Command& status = root.AddCommand({
      .use = "status",
      .short_help = "Show what the agent on this machine is doing",
      .long_help =
          "Shows whether the agent on this machine (velto up, or the background agent) is\n"
          "connected, to which relay and since when, the device, the services it shares\n"
          "and where its log is.\n"
          "\n"
          "Exits with 0 when the agent is connected and 1 otherwise, so scripts can test it.",
      .action = RunStatus,
  });
  status.AddFlag({.name = "json", .help = "Print the state as JSON"}, status_flags.json);
}

// The defaults come from LogsFlags: 50 lines, no following. RunLogs refuses a negative count but
// accepts 0, which together with -f prints only what is written from then on.
void AddLogsCommand(cli::Command& root) {
  cli::Command& logs = root.AddCommand({
      .use = "logs",
      .short_help = "Show the agent's log",
      .long_help = "Prints the last lines of the log of the agent on this machine: the file the\n"
                   "running (or last) agent writes, else the background agent's.\n"
                   "\n"
                   "With -f it goes on printing what the agent writes, also after the log is\n"
                   "rotated, until you press Ctrl+C.",
      .action = RunLogs,
  });
  logs.AddFlag({.name = "follow", .shorthand = 'f', .help = "Keep printing what the agent writes"},
               logs_flags.follow);
  logs.AddFlag({.name = "lines", .shorthand = 'n', .help = "How many of the last lines to print"},
               logs_flags.lines);
}

// This flag has its own variable, separate from the one behind "velto status --json", so neither
// command can pick up the other's setting.
void AddDevicesCommand(cli::Command& root) {
  cli::Command& devices = root.AddCommand({
      .use = "devices",
      .short_help = "List your organization's devices",
      .long_help =
          "Lists the devices of this machine's organization as the control plane knows them:\n"
          "name, slug (what 'velto ssh' takes), id, and whether each is online.\n"
          "\n"
          "Set VELTO_AUTH_TOKEN when the control plane asks for a token.",
      .action = RunDevices,
  });
  devices.AddFlag({.name = "json", .help = "Print the list as JSON"}, devices_flags.json);
}

// The root has no action, so "velto" without arguments prints the text below. Because it has
// subcommands, cli::Run rejects a leading word that matches none of them.
std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "velto",
      .short_help = "veltora agent — secure access to your AI machines from anywhere",
      .long_help =
          "velto connects your machine to the veltora network.\n"
          "\n"
          "  velto login --token <key>    enroll this machine\n"
          "  velto install                install it, and keep it connected after a reboot\n"
          "  velto uninstall              remove it\n"
          "\n"
          "'velto up' runs the agent in the foreground instead, and stops when you close\n"
          "the window.",
  });
  // Help sorts the commands by name, so this order does not show there. It does decide the order
  // of suggestions: "velto log" is offered "login" before "logs".
  root->AddCommand(
      {.use = "version", .short_help = "Print the agent version", .action = RunVersion});
  AddLoginCommand(*root);
  AddUpCommand(*root);
  AddSshCommand(*root);
  AddInstallCommand(*root);
  AddUninstallCommand(*root);
  AddUpdateCommand(*root);
  AddServiceCommand(*root);
  AddStatusCommand(*root);
  AddDevicesCommand(*root);
  AddLogsCommand(*root);
  cli::AddHelpCommand(*root);
  cli::AddCompletionCommand(*root);
  return root;
}

}  // namespace

// Returns 0 when the command succeeds or only help was shown, and 1 for any error as well as for a
// start from the desktop.
int Execute(int argc, char** argv) {
  // A named local, so it lives until Execute returns and spans all output below. An unnamed
  // temporary would be destroyed at the end of this line.
  const platform::Utf8ConsoleOutput utf8_output;
  // The libraries every command may need are set up here, before any thread starts.
  platform::InitNetwork();
  tls::InitLibrary();
  // The flags refer to variables with static lifetime, so they outlive the tree, and actions can
  // read them without being handed the command.
  const std::unique_ptr<cli::Command> root = NewRootCommand();
  // Decided before the arguments are looked at, so a start from Explorer runs no command.
  if (platform::StartedFromDesktopShell()) {
    std::fputs(kDesktopShellNotice, stdout);
    // Flushed before the wait; otherwise the text could sit in the buffer for the whole 5 seconds
    // and appear only as the window closes.
    std::fflush(stdout);
    std::this_thread::sleep_for(kDesktopShellNoticeTime);
    return 1;
  }
  // Done before the command runs, so the cleanup happens even when that command fails or only
  // prints help.
  RemoveLeftoverUninstaller();
  if (auto status = cli::Run(*root, platform::CommandLineArguments(argc, argv)); !status) {
    if (!status.error().Is(base::ErrorKind::Reported)) std::cerr << status.error().text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace velto::cmd
