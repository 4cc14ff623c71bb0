/*
 * Checks the user-key functions and RegistryKey by writing through one handle and reading back
 * through that handle or a newly opened one. The Registry fixture gives a test its own random root
 * key; Path puts names below it, and Create makes keys there and records them in created_. The
 * destructor works through that list, so a key made without Create is not cleaned up by name.
 * Expected failures are told apart by error kind: IsNotFound accepts absence alone, so a refusal
 * for another reason cannot pass as a missing key.
 */
#include "platform/registry.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

using namespace std::string_literals;

// False for a success as well as for an error of another kind; the first test also keeps error()
// from being called on a result that holds a value.
template <class T>
bool IsNotFound(const std::expected<T, base::Error>& result) {
  return !result && result.error().Is(base::ErrorKind::NotFound);
}

// Keys of the test's own: on Windows below a random key of the real hive, removed afterwards
// (deepest first); elsewhere the stand-in's file lives in a temporary home.
class Registry : public ::testing::Test {
 protected:
  ~Registry() override {
    // A subkey's path is longer than its parent's, so ordering by length removes children first; a
    // key that still has subkeys would be refused. Paths recorded twice do no harm, because the
    // results are ignored.
    std::sort(created_.begin(), created_.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& path : created_) static_cast<void>(DeleteUserKey(path));
    static_cast<void>(DeleteUserKey(root_));
    // The parent is shared between runs. If another run still has its random key below it, this
    // call is refused and the key stays for that run.
    static_cast<void>(DeleteUserKey("Software\\VeltoTest"));
  }

  // path below the test's root key.
  std::string Path(const std::string& path) const { return root_ + "\\" + path; }

  // Records the key and its ancestors below the root, then creates it. For "Mixed\Case" created_
  // gains the paths of "Mixed" and "Mixed\Case", since creating the deeper key can bring the upper
  // one into being. Returns null after a recorded failure, so callers assert on the pointer.
  std::unique_ptr<RegistryKey> Create(const std::string& path) {
    for (std::size_t end = path.find('\\'); end != std::string::npos;
         end = path.find('\\', end + 1)) {
      created_.push_back(Path(path.substr(0, end)));
    }
    created_.push_back(Path(path));
    auto key = CreateUserKey(Path(path));
    EXPECT_TRUE(key) << key.error().text();
    return key ? std::move(*key) : nullptr;
  }

  // Declaration order matters: the folder must exist before HOME is pointed at it, and HOME is
  // restored before the folder goes. The destructor's body runs ahead of both, so its deletions
  // still see the temporary home.
  test_support::TempDir home_{"velto-registry-"};
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::string root_ = "Software\\VeltoTest\\" + std::to_string(std::random_device()());
  std::vector<std::string> created_;
};

TEST_F(Registry, EveryValueTypeRoundTrips) {
  const std::vector<std::pair<std::string, RegistryValue>> values = {
      {"Text", "veltora"s},
      {"Empty", ""s},
      {"Path", "C:\\Program Files\\velto app\\velto.exe"s},
      {"Unicode", "Ünïcødé 日本語 \U0001F600"s},
      {"", "the key's default value"s},
      {"Zero", 0u},
      {"One", 1u},
      {"Largest", 0xFFFFFFFFu},
  };
  auto key = Create("RoundTrip");
  ASSERT_TRUE(key);
  for (const auto& [name, value] : values) {
    const auto set = std::holds_alternative<std::string>(value)
                         ? key->SetString(name, std::get<std::string>(value))
                         : key->SetDWord(name, std::get<std::uint32_t>(value));
    ASSERT_TRUE(set) << name << ": " << set.error().text();
  }
  auto reopened = OpenUserKey(Path("RoundTrip"));
  ASSERT_TRUE(reopened) << reopened.error().text();
  // Reads through the writing handle and through a second one, so a value held only in the
  // writer's memory would be noticed.
  for (const RegistryKey* reader : {key.get(), reopened->get()}) {
    for (const auto& [name, value] : values) {
      auto got = reader->Get(name);
      ASSERT_TRUE(got) << name << ": " << got.error().text();
      EXPECT_EQ(*got, value) << name;  // the type as well as the content
    }
  }
  // Setting an existing name replaces the type along with the content: "Text" turns from a string
  // into the number 7, and "One" from a number into the string "1".
  ASSERT_TRUE(key->SetDWord("Text", 7));
  EXPECT_EQ(key->Get("Text").value(), RegistryValue(7u));
  ASSERT_TRUE(key->SetString("One", "1"));
  EXPECT_EQ(key->Get("One").value(), RegistryValue("1"s));
}

TEST_F(Registry, NamesMatchWithoutRegardToCase) {
  auto key = Create("Mixed\\Case");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("DisplayName", "first"));
  ASSERT_TRUE(key->SetString("displayNAME", "second"));
  auto reopened = OpenUserKey(Path("MIXED\\case"));
  ASSERT_TRUE(reopened) << reopened.error().text();
  // Getting "second" under a third spelling shows that the two sets above wrote one value, not two
  // that differ in case.
  EXPECT_EQ((*reopened)->Get("DISPLAYNAME").value(), RegistryValue("second"s));
  auto again = CreateUserKey(Path("mixed\\CASE"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Get("displayname").value(), RegistryValue("second"s));
}

TEST_F(Registry, CreatingAnExistingKeyKeepsItsValues) {
  // The handle is a temporary that closes at the end of this statement, so the 42 read below has
  // to come from the stored key.
  ASSERT_TRUE(Create("Kept")->SetDWord("Number", 42));
  auto again = Create("Kept");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("Number").value(), RegistryValue(42u));
}

TEST_F(Registry, MissingKeysAndValuesAreNotFound) {
  auto key = Create("Present");
  ASSERT_TRUE(key);
  EXPECT_TRUE(IsNotFound(key->Get("Absent")));
  EXPECT_TRUE(IsNotFound(OpenUserKey(Path("Absent"))));
  EXPECT_TRUE(IsNotFound(DeleteUserKey(Path("Absent"))));
}

// A sibling whose name sorts between the key and its subkeys ("Parent b": a space sorts before the
// backslash) must not hide the subkey.
TEST_F(Registry, AKeyWithSubkeysIsNotDeleted) {
  ASSERT_TRUE(Create("Parent")->SetString("Name", "value"));
  ASSERT_TRUE(Create("Parent b"));
  ASSERT_TRUE(Create("Parent\\Child"));
  const auto refused = DeleteUserKey(Path("Parent"));
  ASSERT_FALSE(refused);
  // The refusal must differ from absence, or a caller could take a key that is still there for one
  // already gone.
  EXPECT_FALSE(refused.error().Is(base::ErrorKind::NotFound)) << refused.error().text();
  auto parent = OpenUserKey(Path("Parent"));
  ASSERT_TRUE(parent) << parent.error().text();
  EXPECT_EQ((*parent)->Get("Name").value(), RegistryValue("value"s));

  // With its only subkey gone the same deletion succeeds, and the similarly named sibling must
  // survive it.
  ASSERT_TRUE(DeleteUserKey(Path("Parent\\Child")));
  const auto deleted = DeleteUserKey(Path("Parent"));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(IsNotFound(OpenUserKey(Path("Parent"))));
  EXPECT_TRUE(OpenUserKey(Path("Parent b")));
}

TEST_F(Registry, AKeyOpenedToReadRefusesToSet) {
  ASSERT_TRUE(Create("ReadOnly"));
  auto key = OpenUserKey(Path("ReadOnly"));
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_FALSE((*key)->SetString("Name", "value"));
  EXPECT_FALSE((*key)->SetDWord("Number", 1));
  // The refused sets must also leave nothing behind, so the name is still absent.
  EXPECT_TRUE(IsNotFound((*key)->Get("Name")));
}

TEST_F(Registry, SettingAValueOfADeletedKeyFails) {
  auto key = Create("Deleted");
  ASSERT_TRUE(key);
  ASSERT_TRUE(DeleteUserKey(Path("Deleted")));
  // The handle outlives its key. The set has to fail, and the check after it makes sure the
  // attempt did not bring the key back.
  EXPECT_FALSE(key->SetString("Name", "value"));
  EXPECT_TRUE(IsNotFound(OpenUserKey(Path("Deleted"))));
}

}  // namespace
}  // namespace velto::platform
