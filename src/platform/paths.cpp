// The parts of paths.h that are the same on every system, built on the system-specific ones.
#include "platform/paths.h"

#include <fmt/format.h>

#include "platform/case_fold.h"
#include "platform/fresh_name.h"

namespace velto::platform {
namespace {

// Puts the complete new file in place, moving the old one aside when it cannot be replaced.
base::Status PutInPlace(const std::string& fresh, const std::string& path,
                        const std::string& aside) {
  if (RenameReplacing(fresh, path)) return base::Ok();
  if (auto moved = RenameReplacing(path, aside); !moved) {
    return base::Wrap(fmt::format("write {} (in use, and could not be moved aside): ", path),
                      moved.error());
  }
  if (auto placed = RenameReplacing(fresh, path); !placed) {
    // The old file goes back, so that path is never left without one.
    (void)RenameReplacing(aside, path);
    return base::Wrap(fmt::format("write {}: ", path), placed.error());
  }
  return base::Ok();
}

}  // namespace

namespace internal {

base::Result<std::string> CreateUnderFreshName(
    const std::string& dir, std::string_view prefix, std::string_view suffix,
    std::string_view operation,
    const std::function<base::Result<bool>(const std::string&)>& create) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    auto number = RandomNumber();
    if (!number) return std::unexpected(number.error());
    std::string path = JoinPath(dir, fmt::format("{}{}{}", prefix, *number, suffix));
    auto made = create(path);
    if (!made) return std::unexpected(made.error());
    if (*made) return path;
  }
  return base::Failf("{} {}: {} names tried, each one taken", operation,
                     JoinPath(dir, fmt::format("{}*{}", prefix, suffix)), kTries);
}

}  // namespace internal

bool SameFolder(std::string_view a, std::string_view b) {
  return EqualSimpleFold(CleanPath(a), CleanPath(b));
}

base::Status ReplaceFileWhole(const std::string& path, std::string_view data, unsigned mode,
                              const std::string& aside) {
  auto fresh = WriteNewFile(DirName(path), BaseName(path) + ".", ".new", data);
  if (!fresh) return base::Wrap(fmt::format("write {}: ", path), fresh.error());
  base::Status placed = SetFileMode(*fresh, mode);
  if (!placed) {
    placed = base::Wrap(fmt::format("write {}: ", path), placed.error());
  } else {
    placed = PutInPlace(*fresh, path, aside);
  }
  if (!placed) (void)RemoveFile(*fresh);
  return placed;
}

}  // namespace velto::platform
