// What only the Windows build does, checked when the end-to-end tests run it under wine
// (VELTO_E2E_WINDOWS_BUILD): the Linux build skips these.
#include "e2e/e2e.h"
#include "support/programs.h"

namespace velto::e2e {
namespace {

class WindowsOnlyTest : public AgentTest {
 protected:
  void SetUp() override {
    if (!test_support::UnderWine())
      GTEST_SKIP() << "only the Windows build has this; run it under wine";
    AgentTest::SetUp();
  }
};

// With the platform's own store the credential bundle is sealed by CryptProtectData: a blob that
// starts with its version (1, as a 32-bit little-endian number) and no key or bundle file in plain.
TEST_F(WindowsOnlyTest, LoginSealsTheBundleWithDataProtection) {
  StartRelay();
  Enroll("");
  const auto certs = home->velto_dir() / "certs";
  const std::string sealed = test_support::ReadFile(certs / "bundle.dpapi");
  EXPECT_TRUE(sealed.starts_with(std::string("\x01\x00\x00\x00", 4)));
  for (const char* plain : {"PRIVATE KEY", "BEGIN CERTIFICATE"})
    EXPECT_EQ(sealed.find(plain), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(certs)) {
    const auto extension = entry.path().extension();
    EXPECT_TRUE(extension != ".json" && extension != ".pem" && extension != ".key") << entry.path();
  }
}

}  // namespace
}  // namespace velto::e2e
