/*
 * Downloads a release, checks it, unpacks it and lets the unpacked program install itself,
 * stopping at the first step that fails. Install owns the scratch folder that the later steps
 * share: Fetch saves the archive there and returns its path once the checksum list has accepted
 * it, extraction unpacks beside it, and RunInstaller starts the program found there. That order
 * matters, since nothing is unpacked or run before the check. The folder is a local of Install, so
 * it outlives the installer's run and is removed on each return.
 */
#include "update/update.h"

#include <cstdio>
#include <utility>

#include "buildinfo/settings.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "release/release.h"
#include "update/archive.h"
#include "update/download.h"

namespace velto::update {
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
  // Taking the path leaves the source empty, which its destructor reads as nothing to remove;
  // otherwise the temporary moved into Create's result would delete the folder still in use.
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

void Tell(const Options& options, Step step) {
  if (options.on_step) options.on_step(step);
}

base::Result<std::string> Fetch(const Options& options, const std::string& folder) {
  httpclient::DownloadRequest archive = release::Request(release::ArchiveURL(options.version));
  archive.progress = options.progress;
  archive.stop = options.stop;
  auto saved = download(archive, folder);
  // Reported before the result is looked at, or a failed download would return without it.
  Tell(options, Step::Downloaded);
  if (!saved) return saved;
  httpclient::DownloadRequest checksums = release::Request(release::ChecksumsURL(options.version));
  checksums.stop = options.stop;
  if (auto verified = verify(*saved, checksums); !verified)
    return std::unexpected(verified.error());
  return saved;
}

// Runs the unpacked program with the single argument "install" on our console, and waits for it.
base::Status RunInstaller(const std::string& program) {
  // What our caller printed comes before what the installer prints on the same console.
  std::fflush(stdout);
  auto ended = platform::RunProgram(program, {"install"});
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) return base::Fail(ended->Text());
  return base::Ok();
}

}  // namespace

base::Status Install(const Options& options) {
  auto folder = ScratchFolder::Create();
  if (!folder) return std::unexpected(folder.error());
  Tell(options, Step::Downloading);
  auto archive = Fetch(options, folder->path());
  if (!archive) return std::unexpected(archive.error());
  if (auto extracted = extract(*archive, folder->path()); !extracted) return extracted;
  const std::string program = platform::JoinPath(folder->path(), buildinfo::kProgramFileName);
  if (!platform::IsNonDirectory(program))
    return base::Fail("the downloaded archive did not contain velto");
  // RunInstaller can start the program only if it is executable: 0755 lets its owner write and
  // everyone run it.
  if (auto mode = platform::SetFileMode(program, 0755); !mode) return mode;
  Tell(options, Step::Installing);
  return RunInstaller(program);
}

}  // namespace velto::update
