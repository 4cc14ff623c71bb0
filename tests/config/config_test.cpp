/*
 * Exercises loading and saving of the device configuration on a real file system. The fixture
 * points HOME at a temporary directory, so Load, LoadEnrolled, Save and Dir work on
 * .velto/config.json beneath it. Tests seed that file or put an obstacle in its place, call the
 * library, then compare error texts, bytes, permissions and the names left in the directory. HOME,
 * the file size limit and the SIGXFSZ handler belong to the whole process, so two of these tests
 * must not run at once in one process.
 */
#include "config/config.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::config {

// GoogleTest finds this through argument-dependent lookup, which does not see into the unnamed
// namespace below, so it has to stay outside it.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{" << c.DeviceID << ", " << c.OrganizationID << ", " << c.ControlURL << ", " << c.RelayURL
      << "}";
}

namespace {

namespace fs = std::filesystem;

const std::string kNotLoggedIn = "not logged in — run: velto login --org <orgId>";

// Each test gets a home directory of its own.
class ConfigTest : public testing::Test {
 protected:
  fs::path dir() const { return home_ / ".velto"; }
  fs::path file() const { return dir() / "config.json"; }

  void WriteConfigFile(std::string_view text) const { test_support::WriteFile(file(), text); }
  std::string ReadConfigFile() const { return test_support::ReadFile(file()); }
  // Names of the files in the configuration directory, to see that nothing is left behind.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so comparing the result with a fixed list is only sound
    // for one entry at most. A missing directory throws.
    for (const auto& entry : fs::directory_iterator(dir()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // The order of these three members matters: home_ refers into temp_, and home_env_ reads home_.
  // Destruction runs the other way, so the HOME override ends before the directory object does.
  test_support::TempDir temp_{"velto-config-"};
  const fs::path& home_ = temp_.path();
  test_support::ScopedEnv home_env_{"HOME", home_.string()};
};

// The loaded record; a failed load fails the test and gives an empty record.
Config Loaded() {
  auto config = Load();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(config) << config.error().text();
  return config.value_or(Config{});
}

// The mask keeps the nine rwx bits, so a set-group-ID bit inherited from a parent directory does
// not upset a comparison: 02700 counts as 0700.
fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST_F(ConfigTest, LoadBeforeEnrollmentCreatesThePrivateDirectory) {
  auto config = Load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), kNotLoggedIn);
  // The load fails and still has a side effect: the directory now exists with mode 0700, but
  // without a placeholder config.json in it.
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(Mode(dir()), fs::perms::owner_all);
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_EQ(Dir(), dir().string());
}

TEST_F(ConfigTest, SaveWritesTheExactFormatAndLoadReadsItBack) {
  const Config config{"dev-1", "", "https://api.example.com/v?a=1&b=<2>", "relay.example:7443"};
  ASSERT_TRUE(Save(config));
  EXPECT_EQ(ReadConfigFile(),
            "{\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"organizationId\": \"\",\n"
            "  \"controlUrl\": \"https://api.example.com/v?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"relayUrl\": \"relay.example:7443\"\n"
            "}");
  EXPECT_EQ(Mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Loaded(), config);
}

TEST_F(ConfigTest, LoadDecodesLeniently) {
  // Absent keys become empty strings, keys match in any letter case, unknown keys are skipped even
  // when nested, and a bare null gives an empty record.
  const struct {
    const char* text;
    Config want;
  } cases[] = {
      {R"({"deviceId":"dev-1"})", {"dev-1", "", "", ""}},
      {R"({"DEVICEID":"d","organizationid":"o","ControlUrl":"c","relayURL":"r","extra":{"x":[1]}})",
       {"d", "o", "c", "r"}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfigFile(c.text);
    EXPECT_EQ(Loaded(), c.want);
  }
}

TEST_F(ConfigTest, UnknownKeysAreDroppedAtTheNextSave) {
  WriteConfigFile(
      R"({"deviceId":"d","organizationId":"o","controlUrl":"c","relayUrl":"r","extra":true})");
  const Config config = Loaded();
  ASSERT_TRUE(Save(config));
  EXPECT_EQ(ReadConfigFile().find("extra"), std::string::npos);
  EXPECT_EQ(Loaded(), config);
}

TEST_F(ConfigTest, CorruptFilesFailToParse) {
  // Empty and truncated input share one message, while a value of the wrong type is reported with
  // its field.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"", "parse config: unexpected end of JSON input"},
      {R"({"deviceId":)", "parse config: unexpected end of JSON input"},
      {R"({"deviceId":5})",
       R"(parse config: json: cannot unmarshal number into field "deviceId" of type string)"},
      {R"(["dev-1"])", "parse config: json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfigFile(c.text);
    auto config = Load();
    // Has to stop the test here, since error() below is only valid on a failed result.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.error);
    EXPECT_EQ(ReadConfigFile(), c.text);  // nothing on disk is touched
  }
}

// Only a missing file means "not enrolled"; one that is there and cannot be read says why.
TEST_F(ConfigTest, UnreadableFileNamesTheFileAndTheCause) {
  fs::create_directories(file());  // a directory where the file should be
  auto config = Load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(),
            "cannot read config: read " + file().string() + ": is a directory");
}

TEST_F(ConfigTest, LoadEnrolledRefusesAnIncompleteFile) {
  const std::string hint = " — run: velto login --token <key>";
  // The first missing field is the one named: {} lacks all three required ones, yet only deviceId
  // is reported. A value of blanks counts as missing. The last row loads without an
  // organizationId, so that one is not required.
  const struct {
    const char* text;
    std::string error;  // empty: loads
  } cases[] = {
      {"{}", "config " + file().string() + " is incomplete (no deviceId)" + hint},
      {R"({"deviceId":"d","relayUrl":"","controlUrl":"http://c"})",
       "config " + file().string() + " is incomplete (no relayUrl)" + hint},
      {R"({"deviceId":"d","relayUrl":"r:1","controlUrl":"  "})",
       "config " + file().string() + " is incomplete (no controlUrl)" + hint},
      {R"({"deviceId":"d","relayUrl":"r:1","controlUrl":"http://c"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfigFile(c.text);
    EXPECT_TRUE(Load());  // the plain load does not judge
    auto config = LoadEnrolled();
    // An empty string stands for success, which lets one comparison cover both outcomes.
    EXPECT_EQ(config ? "" : config.error().text(), c.error);
  }
  fs::remove(file());
  EXPECT_EQ(LoadEnrolled().error().text(), kNotLoggedIn);
}

TEST_F(ConfigTest, HomeAndDirectoryFailuresAreReported) {
  const auto load_error = [] { return Load().error().text(); };
  const auto save_error = [] { return Save({}).error().text(); };

  unsetenv("HOME");
  EXPECT_EQ(load_error(), "home dir: $HOME is not defined");
  EXPECT_EQ(save_error(), "home dir: $HOME is not defined");

  // HOME is now a regular file, so .velto cannot be created beneath it. The expected error names
  // that file, not the .velto path.
  const fs::path not_a_dir = temp_.Write("file", "x");
  setenv("HOME", not_a_dir.c_str(), 1);
  const std::string unwrapped =
      "mkdir " + not_a_dir.string() + ": not a directory";  // the file in the way
  EXPECT_EQ(load_error(), unwrapped);
  EXPECT_EQ(save_error(), unwrapped);
  EXPECT_EQ(Dir().error().text(), unwrapped);
}

TEST_F(ConfigTest, SaveReplacesTheFileAsAWhole) {
  WriteConfigFile(std::string(4096, ' ') +
                  "{}");  // longer than the new content: no old bytes may remain
  // Widens the mode to 0644; the check for 0600 below shows that a save does not inherit the old
  // file's permissions.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const Config config{"d", "o", "c", "r"};
  ASSERT_TRUE(Save(config));
  EXPECT_EQ(Loaded(), config);
  EXPECT_EQ(Mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

// A write that fails half-way (here: the file size limit) must leave the old file intact and
// no temporary file behind.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  const Config old{"old-device", "org", "https://control.example", "relay.example:7443"};
  ASSERT_TRUE(Save(old));
  const std::string before = ReadConfigFile();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit drops, so the process may raise it again afterwards. The JSON is longer
  // than 16 bytes, so it cannot be written in full.
  small.rlim_cur = 16;
  // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, so it must
  // be set before the limit is lowered.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved_new = Save({"new-device", "org", "https://control.example", "relay.example:7443"});
  // Limit and handler are put back before the first assertion on the result, because a failing
  // ASSERT returns at once and would leave both in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved_new);
  EXPECT_NE(saved_new.error().text().find("file too large"), std::string::npos)
      << saved_new.error().text();
  EXPECT_EQ(ReadConfigFile(), before);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(file() /
                         "occupied");  // a non-empty directory cannot be replaced by a file
  auto saved = Save({"d", "o", "c", "r"});
  ASSERT_FALSE(saved);
  // The message must name the rename step, which shows that the save got past writing its
  // temporary file. The single entry checked next is the blocking directory itself.
  EXPECT_NE(saved.error().text().find("rename "), std::string::npos) << saved.error().text();
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace velto::config
