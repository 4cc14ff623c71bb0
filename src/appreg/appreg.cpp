#include "appreg/appreg.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo/settings.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace velto::appreg {
namespace {

constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VeltoAgent";
constexpr std::string_view kProductName = "veltora";
constexpr std::string_view kShortcutName = "veltora.url";

std::string ProgramPath(const std::string& dir) {
  return platform::JoinPath(dir, buildinfo::kProgramFileName);
}

// The size Windows shows for the application: the files directly in dir, in KiB. The entry is
// only a hint to the user, so what cannot be read counts as nothing.
std::uint32_t DirSizeKB(const std::string& dir) {
  const auto entries = platform::ListDirectory(dir);
  if (!entries) return 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : *entries) bytes += entry.size;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bytes / 1024, std::numeric_limits<std::uint32_t>::max()));
}

base::Status WriteUninstallEntry(const std::string& dir, const std::string& version) {
  auto key = platform::CreateUserKey(kUninstallKey);
  if (!key) return base::Wrap("create uninstall entry: ", std::move(key.error()));
  const std::string program = ProgramPath(dir);
  const std::pair<std::string_view, std::string> texts[] = {
      {"DisplayName", std::string(kProductName)},
      {"Publisher", std::string(kProductName)},
      {"DisplayVersion", version},
      {"InstallLocation", dir},
      {"DisplayIcon", program},
      {"UninstallString", fmt::format("\"{}\" uninstall --yes", program)},
  };
  for (const auto& [name, value] : texts) {
    if (auto set = (*key)->SetString(name, value); !set)
      return base::Wrap(fmt::format("set {}: ", name), set.error());
  }
  for (const std::string_view name : {"NoModify", "NoRepair"}) {
    if (auto set = (*key)->SetDWord(name, 1); !set)
      return base::Wrap(fmt::format("set {}: ", name), set.error());
  }
  // Windows estimates the size itself when the entry gives none.
  if (const std::uint32_t size = DirSizeKB(dir); size != 0)
    static_cast<void>((*key)->SetDWord("EstimatedSize", size));
  return base::Ok();
}

base::Result<std::string> StartMenuFolder() {
  const auto appdata = platform::GetEnvironment("APPDATA");
  if (!appdata || appdata->empty()) return base::Fail("APPDATA is not set");
  std::string folder = *appdata;
  for (const std::string_view name : {"Microsoft", "Windows", "Start Menu", "Programs"}) {
    folder = platform::JoinPath(folder, name);
  }
  return folder;
}

base::Result<std::string> ShortcutPath() {
  auto folder = StartMenuFolder();
  if (!folder) return folder;
  return platform::JoinPath(*folder, kShortcutName);
}

base::Status WriteStartMenuShortcut(const std::string& program) {
  auto folder = StartMenuFolder();
  if (!folder) return std::unexpected(folder.error());
  if (auto made = platform::CreateDirectoriesWithMode(*folder, 0755); !made) return made;
  const std::string content =
      fmt::format("[InternetShortcut]\r\nURL={}/dashboard\r\nIconFile={}\r\nIconIndex=0\r\n",
                  buildinfo::kDashboardURL, program);
  // Windows reads a shortcut without a byte-order mark in the ANSI code page, which would garble
  // the icon's path under a user name beyond ASCII; in UTF-16 any name survives.
  return platform::WriteFileWithMode(platform::JoinPath(*folder, kShortcutName),
                                     base::Utf16LEFile(content), 0644);
}

}  // namespace

base::Status Register(const std::string& dir, const std::string& version) {
  if (auto written = WriteUninstallEntry(dir, version); !written) return written;
  // The entry is what makes the copy an installed application; the shortcut is a convenience.
  static_cast<void>(WriteStartMenuShortcut(ProgramPath(dir)));
  return base::Ok();
}

base::Status Unregister() {
  if (auto removed = platform::DeleteUserKey(kUninstallKey);
      !removed && !removed.error().Is(base::ErrorKind::NotFound)) {
    return base::Wrap("remove uninstall entry: ", std::move(removed.error()));
  }
  // Without APPDATA there is no Start Menu entry of ours to find.
  auto path = ShortcutPath();
  if (!path) return base::Ok();
  if (auto removed = platform::RemoveFile(*path);
      !removed && !removed.error().Is(base::ErrorKind::NotFound)) {
    return base::Wrap("remove Start Menu entry: ", std::move(removed.error()));
  }
  return base::Ok();
}

}  // namespace velto::appreg
