/*
 * Checks Register and Unregister by what they leave behind: the uninstall entry under the user's
 * registry key and the shortcut file in the Start Menu below APPDATA. The fixture points HOME and
 * APPDATA into a temporary folder and clears the entry around each test, and EntryValues and
 * ExpectedValues compare the entry as a whole. The failure tests pin down an order: the entry is
 * dealt with before the shortcut, both when registering and when unregistering. They also show
 * that a shortcut that cannot be written is tolerated, while one that cannot be removed is an
 * error.
 */
#include "appreg/appreg.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/text.h"
#include "buildinfo/settings.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::appreg {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using platform::RegistryValue;

const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VeltoAgent";

// A template because opening a key and reading a value return different types. Success and errors
// of another kind both give false.
template <class T>
bool IsNotFound(const std::expected<T, base::Error>& result) {
  return !result && result.error().Is(base::ErrorKind::NotFound);
}

// Paths as the program's strings hold them, in UTF-8: a path's own narrow form is in the ANSI code
// page on Windows.
std::string Utf8(const fs::path& path) {
  // In C++20 u8string() holds char8_t, which does not convert to std::string, so the bytes are
  // copied over unchanged.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
fs::path FromUtf8(std::string_view text) {
  // The char8_t string makes the path constructor read the bytes as UTF-8 on every platform, which
  // makes this the inverse of Utf8.
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The user's folders are temporary ones: HOME (where the registry stand-in keeps its file) and
// APPDATA. On Windows the entry is the real key, removed before and after every test.
class AppReg : public ::testing::Test {
 protected:
  // The constructor's body runs after the members are set up and the destructor's before they are
  // torn down, so both removals happen while HOME still points into the temporary folder.
  AppReg() { RemoveEntry(); }
  ~AppReg() override { RemoveEntry(); }

  static void RemoveEntry() {
    // The subkey goes first, since a key that still has one cannot be deleted. Errors are ignored
    // because usually there is nothing to remove.
    static_cast<void>(platform::DeleteUserKey(kKey + "\\Sub"));
    static_cast<void>(platform::DeleteUserKey(kKey));
  }

  fs::path StartMenu() const {
    return appdata_ / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  }
  fs::path Shortcut() const { return StartMenu() / "veltora.url"; }

  // A folder named name in the temporary folder, holding files of the given sizes.
  std::string InstallDir(const fs::path& name, const std::vector<std::size_t>& sizes) const {
    fs::create_directories(temp_ / name);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      temp_.Write(name / ("file" + std::to_string(i)), std::string(sizes[i], 'x'));
    }
    return Utf8(temp_ / name);
  }

  // Declaration order matters: the members below build their paths from temp_, and on destruction
  // the environment is restored before temp_ goes.
  test_support::TempDir temp_{"velto-appreg-"};
  test_support::ScopedEnv home_env_{"HOME", (temp_ / "home").string()};
  // Only a path: the fixture does not create the folder, so tests can tell whether Register did.
  const fs::path appdata_ = temp_ / "AppData" / "Roaming";
  test_support::ScopedEnv appdata_env_{"APPDATA", appdata_.string()};
};

std::string ProgramIn(const std::string& dir) {
  return Utf8(FromUtf8(dir) / buildinfo::kProgramFileName);
}

// Every value the entry names, as stored: an absent one is nullopt.
std::map<std::string, std::optional<RegistryValue>> EntryValues() {
  std::map<std::string, std::optional<RegistryValue>> values;
  auto key = platform::OpenUserKey(kKey);
  // ASSERT_TRUE needs a function returning void, hence the expectation followed by an early
  // return. The empty map then fails the caller's comparison too.
  EXPECT_TRUE(key) << key.error().text();
  if (!key) return values;
  for (const char* name :
       {"DisplayName", "Publisher", "DisplayVersion", "InstallLocation", "DisplayIcon",
        "UninstallString", "NoModify", "NoRepair", "EstimatedSize"}) {
    auto value = (*key)->Get(name);
    // Only NotFound may stand for an absent value; another error fails the test instead of passing
    // as nullopt.
    EXPECT_TRUE(value || IsNotFound(value)) << name << ": " << value.error().text();
    values[name] = value ? std::optional(*value) : std::nullopt;
  }
  return values;
}

std::map<std::string, std::optional<RegistryValue>> ExpectedValues(
    const std::string& dir, std::optional<std::uint32_t> size) {
  const std::string program = ProgramIn(dir);
  // The program's path is quoted in UninstallString so that one with spaces stays a single
  // argument. Without a size, EstimatedSize must be absent rather than zero.
  return {
      {"DisplayName", "veltora"s},
      {"Publisher", "veltora"s},
      {"DisplayVersion", "1.2.3"s},
      {"InstallLocation", dir},
      {"DisplayIcon", program},
      {"UninstallString", "\"" + program + "\" uninstall --yes"},
      {"NoModify", 1u},
      {"NoRepair", 1u},
      {"EstimatedSize", size ? std::optional<RegistryValue>(*size) : std::nullopt},
  };
}

struct RegisterCase {
  std::string name;
  fs::path dir;
  std::optional<std::vector<std::size_t>> files;  // nullopt: the folder does not exist
  // Whole KiB of the files' total, rounded down: 1500 + 600 = 2100 bytes give 2, whereas 1023
  // bytes give 0, for which no value is written.
  std::optional<std::uint32_t> estimated_size;
};

TEST_F(AppReg, RegisterWritesTheEntryAndTheShortcut) {
  const std::vector<RegisterCase> cases = {
      {"two files", "velto", std::vector<std::size_t>{1500, 600}, 2},
      {"spaces in the path", fs::path("Program Files") / "velto app",
       std::vector<std::size_t>{1500, 600}, 2},
      {"a user name beyond ASCII", fs::path(u8"Jos\u00e9") / "velto",
       std::vector<std::size_t>{1500, 600}, 2},
      {"under a KiB", "small", std::vector<std::size_t>{1023}, std::nullopt},
      {"empty", "empty", std::vector<std::size_t>{}, std::nullopt},
      {"unlistable", "missing", std::nullopt, std::nullopt},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an EstimatedSize written for one case would still be there in a later case
    // that expects none.
    RemoveEntry();
    // For the missing folder only the path is formed. Register must succeed even so, just without
    // a size.
    const std::string dir = c.files ? InstallDir(c.dir, *c.files) : Utf8(temp_ / c.dir);
    const auto registered = Register(dir, "1.2.3");
    ASSERT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(EntryValues(), ExpectedValues(dir, c.estimated_size));

    // Compared byte for byte, including the encoding and the CRLF line ends. The icon's path may
    // hold characters beyond ASCII, as in one of the cases above.
    EXPECT_EQ(
        test_support::ReadFile(Shortcut()),
        base::Utf16LEFile("[InternetShortcut]\r\nURL="s + buildinfo::kDashboardURL +
                          "/dashboard\r\nIconFile=" + ProgramIn(dir) + "\r\nIconIndex=0\r\n"));
  }
}

#ifndef _WIN32
// Other programs of the desktop read the Start Menu, unlike the program's private state.
TEST_F(AppReg, TheShortcutIsReadableByOthers) {
  ASSERT_TRUE(Register(InstallDir("velto", {}), "1.2.3"));
  // The umask can only be read by setting it, so it is set to 0 here and put back at once.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const auto& [path, mode] : {std::pair{StartMenu(), 0755u}, std::pair{Shortcut(), 0644u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // With a umask of 022 the modes stay 0755 and 0644; with 077 they become 0700 and 0600.
    EXPECT_EQ(st.st_mode & 0777, mode & ~umask) << path;
  }
}

TEST_F(AppReg, AnEntryThatCannotBeWrittenFailsAndWritesNoShortcut) {
  test_support::WriteFile(temp_ / "home" / ".velto-registry", "in the way");
  const auto registered = Register(InstallDir("velto", {}), "1.2.3");
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().text().starts_with("create uninstall entry: mkdir "))
      << registered.error().text();
  EXPECT_FALSE(fs::exists(appdata_));
}
#endif

TEST_F(AppReg, RegisterLeavesValuesItDoesNotNameAlone) {
  {
    // The first two values are not Register's and must survive, while the old DisplayVersion must
    // be replaced by 1.2.3. The block closes the key before Register opens it.
    auto key = platform::CreateUserKey(kKey);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE((*key)->SetString("Comments", "the user's own"));
    ASSERT_TRUE((*key)->SetDWord("Language", 1033));
    ASSERT_TRUE((*key)->SetString("DisplayVersion", "0.0.1"));
  }
  const std::string dir = InstallDir("velto", {1500, 600});
  ASSERT_TRUE(Register(dir, "1.2.3"));
  EXPECT_EQ(EntryValues(), ExpectedValues(dir, 2));
  auto key = platform::OpenUserKey(kKey);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*key)->Get("Comments").value(), RegistryValue("the user's own"s));
  EXPECT_EQ((*key)->Get("Language").value(), RegistryValue(1033u));
}

TEST_F(AppReg, WithoutAppDataOnlyTheEntryIsWritten) {
  // Overrides the fixture's APPDATA until the test ends. An empty value counts as no Start Menu at
  // all, not as an error.
  test_support::ScopedEnv no_appdata("APPDATA", "");
  const std::string dir = InstallDir("velto", {1500, 600});
  ASSERT_TRUE(Register(dir, "1.2.3"));
  EXPECT_EQ(EntryValues(), ExpectedValues(dir, 2));
  EXPECT_FALSE(fs::exists(temp_ / "AppData"));
}

TEST_F(AppReg, AShortcutThatCannotBeWrittenIsNoFailure) {
  // A file in place of the APPDATA folder keeps the Start Menu folders below it from being
  // created.
  test_support::WriteFile(appdata_, "in the way");
  const std::string dir = InstallDir("velto", {1500, 600});
  const auto registered = Register(dir, "1.2.3");
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(EntryValues(), ExpectedValues(dir, 2));
}

TEST_F(AppReg, UnregisterWithNothingInstalledSucceeds) {
  const auto unregistered = Unregister();
  EXPECT_TRUE(unregistered) << unregistered.error().text();
  test_support::ScopedEnv no_appdata("APPDATA", "");
  EXPECT_TRUE(Unregister());
}

TEST_F(AppReg, UnregisterRemovesTheEntryAndTheShortcut) {
  ASSERT_TRUE(Register(InstallDir("velto", {}), "1.2.3"));
  ASSERT_TRUE(fs::exists(Shortcut()));
  const auto unregistered = Unregister();
  ASSERT_TRUE(unregistered) << unregistered.error().text();
  EXPECT_TRUE(IsNotFound(platform::OpenUserKey(kKey)));
  EXPECT_FALSE(fs::exists(Shortcut()));
}

TEST_F(AppReg, UnregisterWithoutAppDataRemovesTheEntry) {
  ASSERT_TRUE(Register(InstallDir("velto", {}), "1.2.3"));
  // Emptied only after registering, so Unregister finds an entry but has no folder in which to
  // look for the shortcut.
  test_support::ScopedEnv no_appdata("APPDATA", "");
  ASSERT_TRUE(Unregister());
  EXPECT_TRUE(IsNotFound(platform::OpenUserKey(kKey)));
}

TEST_F(AppReg, AnEntryThatCannotBeRemovedKeepsTheShortcut) {
  ASSERT_TRUE(Register(InstallDir("velto", {}), "1.2.3"));
  // The subkey blocks the deletion of the entry; the fixture removes both afterwards.
  ASSERT_TRUE(platform::CreateUserKey(kKey + "\\Sub"));
  const auto unregistered = Unregister();
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(unregistered.error().text().starts_with("remove uninstall entry: "))
      << unregistered.error().text();
  EXPECT_TRUE(platform::OpenUserKey(kKey));
  // Unregister stops at the first failure, so the entry and the shortcut stay together.
  EXPECT_TRUE(fs::exists(Shortcut()));
}

TEST_F(AppReg, AShortcutThatCannotBeRemovedFails) {
  ASSERT_TRUE(Register(InstallDir("velto", {}), "1.2.3"));
  fs::remove(Shortcut());
  // Writing a file below the shortcut's path turns that path into a folder with content, which a
  // plain remove refuses.
  test_support::WriteFile(Shortcut() / "inside", "a folder in the shortcut's place");
  const auto unregistered = Unregister();
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(unregistered.error().text().starts_with("remove Start Menu entry: remove " +
                                                      Shortcut().string() + ": "))
      << unregistered.error().text();
  // The entry is already gone when the shortcut fails, and it is not put back.
  EXPECT_TRUE(IsNotFound(platform::OpenUserKey(kKey)));
}

}  // namespace
}  // namespace velto::appreg
