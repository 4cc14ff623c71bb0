/*
 * Checks that Protect and Unprotect are inverses under a key file that belongs to one user, and
 * that damaged data, a foreign key or an unsuitable key file is refused. Each test has a TempHome
 * in place before it seals anything, so its key is separate from those of other tests. The key
 * comes into being with the first Protect; an Unprotect before that reports an invalid key, not
 * invalid data.
 */
#include "platform/data_protection.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keystore/temp_home.h"

namespace velto::platform {
namespace {

using ::testing::HasSubstr;
using testing::TempHome;

TEST(DataProtection, RoundTripsAnyBytes) {
  TempHome home;
  // The explicit length 9 is needed because the literal starts with a NUL byte; without it the
  // string would be built empty.
  for (const std::string& data : {std::string(), std::string("x"),
                                  std::string("\0\xff{\"a\":1}", 9), std::string(100000, 'z')}) {
    auto sealed = Protect(data);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // The search makes sense only for longer input: an empty string is found in anything, and a
    // lone "x" may turn up in sealed bytes by chance. The nine-byte value is the shortest one
    // checked.
    if (data.size() > 8) {
      EXPECT_EQ(sealed->find(data), std::string::npos);
    }
    auto opened = Unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, data);
  }
}

TEST(DataProtection, SealingTwiceGivesDifferentBlobs) {
  TempHome home;
  EXPECT_NE(Protect("same").value(), Protect("same").value());
}

TEST(DataProtection, KeyIsPrivateAndOutsideTheHomeState) {
  TempHome home;
  ASSERT_TRUE(Protect("secret"));
  const auto status = std::filesystem::status(home.key_file());
  ASSERT_TRUE(std::filesystem::exists(status));
  // Masked to the permission bits, the mode must be exactly 0600.
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".velto"));
}

TEST(DataProtection, EveryDamageIsDetected) {
  TempHome home;
  const std::string sealed = Protect("the bundle").value();
  // Flipping the lowest bit always changes the byte, so each position of the blob, whatever it
  // holds, is shown to be covered by the check.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    auto opened = Unprotect(damaged);
    ASSERT_FALSE(opened) << "byte " << at;
    EXPECT_EQ(opened.error().text(), "The data is invalid.");
  }
  // Wrong lengths: nothing, one byte short, the first 20 bytes, and one byte too many.
  for (const std::string& cut :
       {std::string(), sealed.substr(0, sealed.size() - 1), sealed.substr(0, 20), sealed + "x"}) {
    EXPECT_FALSE(Unprotect(cut)) << cut.size() << " bytes";
  }
}

TEST(DataProtection, ForeignBlobsDoNotOpen) {
  std::string sealed;
  {
    // The first user's home exists only in this block; the sealed text is declared outside so that
    // it survives into the second one.
    TempHome other_user;
    sealed = Protect("someone else's").value();
  }
  TempHome home;
  // This user has no key yet ...
  auto opened = Unprotect(sealed);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), HasSubstr("Key not valid"));
  // ... nor does a key of its own open the blob.
  ASSERT_TRUE(Protect("mine"));
  // Now that a key exists, the complaint shifts from the key to the data, which tells the two
  // situations apart.
  opened = Unprotect(sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "The data is invalid.");
}

TEST(DataProtection, KeyFileOthersCanReadIsRefused) {
  TempHome home;
  const std::string sealed = Protect("x").value();
  // Adding read rights for group and others turns 0600 into 0644 and leaves the key's content
  // intact, so the mode alone causes the refusal, for opening and sealing alike.
  std::filesystem::permissions(
      home.key_file(), std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  for (const auto& result : {Unprotect(sealed), Protect("y")}) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("must be the user's own with mode 0600"));
  }
}

TEST(DataProtection, DamagedKeyFileFails) {
  TempHome home;
  const std::string sealed = Protect("x").value();
  // A key file of the wrong size is reported like a missing one.
  test_support::WriteFile(home.key_file(), "short");
  auto opened = Unprotect(sealed);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), HasSubstr("Key not valid"));
}

}  // namespace
}  // namespace velto::platform
