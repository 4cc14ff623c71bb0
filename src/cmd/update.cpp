// velto update: compares our version with the newest release and, when ours is older, fetches,
// checks and unpacks that release in a folder of its own, then lets its program install itself.
#include <cstdio>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "buildinfo/settings.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/update_internal.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "release/release.h"

namespace velto::cmd {
namespace update {

base::Status runInstaller(const std::string& program) {
  // What we printed comes before what the installer prints on the same console.
  std::fflush(stdout);
  auto ended = platform::RunProgram(program, {"install"});
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) return base::Fail(ended->Text());
  return base::Ok();
}

}  // namespace update

namespace {

// The update's folder in the temporary directory: removed with everything in it when the update
// ends, however it ends.
class ScratchFolder {
 public:
  static base::Result<ScratchFolder> Create() {
    auto temp = platform::TempDir();
    if (!temp) return std::unexpected(temp.error());
    auto path = platform::CreateNewDirectory(*temp, "velto-update-");
    if (!path) return std::unexpected(path.error());
    return ScratchFolder(std::move(*path));
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (!path_.empty()) (void)platform::RemoveAll(path_);
  }

  const std::string& path() const { return path_; }

 private:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

void Say(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
}

base::Result<std::string> Fetch(const std::string& version, const std::string& folder, std::stop_token stop) {
  update::ProgressLine progress;
  httpclient::DownloadRequest archive = release::Request(release::ArchiveURL(version));
  archive.progress = progress.Callback();
  archive.stop = stop;
  auto saved = update::download(archive, folder);
  progress.Finish();
  if (!saved) return saved;
  httpclient::DownloadRequest checksums = release::Request(release::ChecksumsURL(version));
  checksums.stop = stop;
  if (auto verified = update::verify(*saved, checksums); !verified) return std::unexpected(verified.error());
  return saved;
}

base::Status Install(const std::string& version, std::stop_token stop) {
  auto folder = ScratchFolder::Create();
  if (!folder) return std::unexpected(folder.error());
  Say(fmt::format("Downloading {}…\n", version));
  auto archive = Fetch(version, folder->path(), stop);
  if (!archive) return std::unexpected(archive.error());
  if (auto extracted = update::extract(*archive, folder->path()); !extracted) return extracted;
  const std::string program = platform::JoinPath(folder->path(), buildinfo::kProgramFileName);
  if (!platform::IsNonDirectory(program)) return base::Fail("the downloaded archive did not contain velto");
  if (auto mode = platform::SetFileMode(program, 0755); !mode) return mode;
  Say("Installing…\n");
  return update::runInstaller(program);
}

}  // namespace

base::Status RunUpdate(const Args&) {
  auto latest = release::Latest();
  if (!latest) return std::unexpected(latest.error());
  fmt::print("Installed: {}\nLatest:    {}\n\n", buildinfo::kVersion, *latest);
  if (!release::IsOlder(buildinfo::kVersion, *latest)) {
    fmt::print("Already up to date.\n");
    return base::Ok();
  }
  if (update_flags.check) {
    fmt::print("Update available. Install it with: velto update\n");
    return base::Ok();
  }
  // A Ctrl-C ends the download rather than the program, so that the folder still goes away.
  auto console = platform::ConsoleStopRequests::Catch();
  if (!console) return std::unexpected(console.error());
  return Install(*latest, (*console)->token());
}

}  // namespace velto::cmd
