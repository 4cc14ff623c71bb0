#pragma once
// A fresh directory of the test's own under the system's temporary directory, removed with its
// contents when the object goes away.
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::test_support {

class TempDir {
 public:
  // The directory's name starts with prefix; the rest keeps tests running side by side apart.
  explicit TempDir(std::string_view prefix = "velto-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Writes text to the file name in the directory and returns its path.
  std::filesystem::path Write(const std::filesystem::path& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// The whole file as text; empty when it does not exist.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's contents with text, making the folders on the way; throws when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace velto::test_support
