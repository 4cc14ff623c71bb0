// The registry stand-in's file: where it is, what it holds, and that a file we did not write is
// refused with an error naming it instead of being used or overwritten.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// 1048576 bytes, the number quoted in the error texts below. A file of exactly this size is still
// accepted.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Points HOME at a fresh directory for every test, so each starts without a registry file and the
// real user's store is not involved.
class RegistryStore : public ::testing::Test {
 protected:
  fs::path File() const { return home_ / ".velto-registry" / "HKCU.json"; }

  // Must stay declared before home_env_, which is initialised from its path; members are built in
  // order of declaration and destroyed in reverse.
  test_support::TempDir home_{"velto-registry-store-"};
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// Lists everything below dir that is not a directory, as paths relative to dir. Empty folders do
// not show up, and the order is unspecified, which matters once a test expects more than one file.
std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), dir));
  }
  return files;
}

// Keeps the permission bits together with set-id and sticky, and drops the file type: 0100600
// becomes 0600. When stat fails the check is recorded as failed and the result is 0, since st
// starts zeroed.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Key paths are names in the file, whatever they look like as file paths.
TEST_F(RegistryStore, IsOneJsonFileOfTheUsersOwnHoldingKeyPathsAsNames) {
  // Taken as a file path, this would climb out of the store's folder.
  const std::string path = "..\\..\\escape\\..\\x";
  auto key = CreateUserKey(path);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE((*key)->SetString("Name", "text"));
  ASSERT_TRUE((*key)->SetDWord("Number", 5));

  EXPECT_EQ(FilesUnder(home_.path()), std::vector<fs::path>{".velto-registry/HKCU.json"});
  EXPECT_EQ(ModeOf(File().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  // Reads the file directly instead of through the registry functions, so the stored format itself
  // is pinned down and not just a round trip.
  auto stored = base::json::Parse(test_support::ReadFile(File()));
  ASSERT_TRUE(stored) << stored.error().text();
  const base::json::Value expected = {{"Name", {{"type", "REG_SZ"}, {"data", "text"}}},
                                      {"Number", {{"type", "REG_DWORD"}, {"data", 5}}}};
  EXPECT_EQ((*stored)[path], expected) << base::json::Encode(*stored);
  EXPECT_TRUE(stored->contains("..")) << "parents are keys too";
}

TEST_F(RegistryStore, DeletingAMissingKeyLeavesNoFileBehind) {
  EXPECT_TRUE(DeleteUserKey("Software\\Absent").error().Is(base::ErrorKind::NotFound));
  // Only files are looked for, so a folder created on the way would pass.
  EXPECT_TRUE(FilesUnder(home_.path()).empty());
}

TEST_F(RegistryStore, AFileUpToTheLimitIsRead) {
  std::string text = R"({"Software": {"Name": {"type": "REG_DWORD", "data": 3}}})";
  // Trailing spaces are valid JSON, so the padding brings the file to exactly the limit without
  // changing its content.
  text.resize(kMaxFileSize, ' ');
  test_support::WriteFile(File(), text);
  // The file says "Software" and "Name"; finding both in lower case shows that names are matched
  // without regard to case.
  auto key = OpenUserKey("software");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*key)->Get("name").value(), RegistryValue(3u));
}

TEST_F(RegistryStore, AChangeThatWouldOutgrowTheLimitFailsAndKeepsTheFile) {
  auto key = CreateUserKey("Software");
  ASSERT_TRUE(key) << key.error().text();
  const std::string before = test_support::ReadFile(File());
  // The text alone is as large as the whole file may be, so the JSON around it is what takes it
  // over the limit.
  const auto set = (*key)->SetString("Big", std::string(kMaxFileSize, 'x'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(),
            "registry file " + File().string() + ": would grow beyond 1048576 bytes");
  EXPECT_EQ(test_support::ReadFile(File()), before);
}

// Drops the opened key and keeps only success or the error, so that opening and creating fit in
// one array with DeleteUserKey's result.
base::Status WithoutKey(const base::Result<std::unique_ptr<RegistryKey>>& opened) {
  if (!opened) return std::unexpected(opened.error());
  return base::Ok();
}

// One way of spoiling the registry file. A function makes the file because some cases need a link
// or a pipe where others need text.
struct DamagedCase {
  std::string name;
  std::function<void(const fs::path&)> make;
  std::string reason;  // what the error says after the file's name
};

// The text is captured by copy because the returned function runs long after this call has ended.
std::function<void(const fs::path&)> Text(std::string text) {
  return [text](const fs::path& file) { test_support::WriteFile(file, text); };
}

TEST_F(RegistryStore, ADamagedFileFailsWithItsNameAndIsLeftAlone) {
  // 4294967295 is the largest 32-bit number; the case with 4294967296 below lies just one past it.
  const std::string kValueShape =
      R"(not {"type": "REG_SZ", "data": "<text>"} or {"type": "REG_DWORD", "data": <0 to 4294967295>})";
  // In the empty key name case JSON turns the four backslashes into two, which leaves an empty
  // name between "Software" and "X". The last two cases need the kind of file checked before
  // reading: /dev/zero never ends, and a pipe without a writer would block.
  const std::vector<DamagedCase> cases = {
      {"not JSON", Text("registry"), "damaged: invalid character 'r' at offset 1 of JSON input"},
      {"cut short", Text(R"({"Software": {)"), "damaged: unexpected end of JSON input"},
      {"empty", Text(""), "damaged: unexpected end of JSON input"},
      {"an array", Text("[]"), "damaged: not a JSON object"},
      {"a key that is no object", Text(R"({"Software": 5})"),
       "damaged: key \"Software\" is not an object of values"},
      {"an empty key name", Text(R"({"Software\\\\X": {}})"),
       "damaged: \"Software\\\\X\" is not a key path"},
      {"the same key twice", Text(R"({"Software": {}, "SOFTWARE": {}})"),
       "damaged: key \"SOFTWARE\" appears twice"},
      {"the same value twice",
       Text(
           R"({"K": {"v": {"type": "REG_DWORD", "data": 1}, "V": {"type": "REG_DWORD", "data": 2}}})"),
       "damaged: key \"K\" names value \"V\" twice"},
      {"an unknown type", Text(R"({"K": {"V": {"type": "REG_BINARY", "data": "AA=="}}})"),
       "damaged: key \"K\", value \"V\": " + kValueShape},
      {"a number as text", Text(R"({"K": {"V": {"type": "REG_SZ", "data": 1}}})"),
       "damaged: key \"K\", value \"V\": " + kValueShape},
      {"a number beyond 32 bits",
       Text(R"({"K": {"V": {"type": "REG_DWORD", "data": 4294967296}}})"),
       "damaged: key \"K\", value \"V\": " + kValueShape},
      {"a negative number", Text(R"({"K": {"V": {"type": "REG_DWORD", "data": -1}}})"),
       "damaged: key \"K\", value \"V\": " + kValueShape},
      {"a fraction", Text(R"({"K": {"V": {"type": "REG_DWORD", "data": 1.5}}})"),
       "damaged: key \"K\", value \"V\": " + kValueShape},
      {"oversized", Text("{}" + std::string(kMaxFileSize, ' ')), "larger than 1048576 bytes"},
      {"endless", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
       "not a regular file"},
      {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made. Otherwise a leftover file would make creating the link
    // or the pipe fail. For the link, only the link goes.
    fs::remove(File());
    fs::create_directories(File().parent_path());
    c.make(File());
    // Only regular files are read here, since reading the endless file or the pipe would hang the
    // test.
    const std::string before = fs::is_regular_file(File()) ? test_support::ReadFile(File()) : "";
    const std::string expected = "registry file " + File().string() + ": " + c.reason;
    // All three calls run against the same damaged file before anything is compared, so a change
    // made by one of them shows in the check after the loop.
    const base::Status failures[] = {
        WithoutKey(CreateUserKey("Software\\New")),
        WithoutKey(OpenUserKey("Software")),
        DeleteUserKey("Software"),
    };
    for (const base::Status& failure : failures) {
      ASSERT_FALSE(failure);
      EXPECT_EQ(failure.error().text(), expected);
      // Damage must not look like a missing key, or a caller that accepts NotFound would carry on
      // as if nothing were stored.
      EXPECT_FALSE(failure.error().Is(base::ErrorKind::NotFound));
    }
    if (fs::is_regular_file(File())) {
      EXPECT_EQ(test_support::ReadFile(File()), before);
    }
  }
}

}  // namespace
}  // namespace velto::platform
