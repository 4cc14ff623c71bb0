/*
 * Checks that each accessor returns the current value of the environment variable it is paired
 * with, and that the keep-files switch depends on whether its variable has a non-empty value.
 */
#include "env/variables.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace velto::env {
namespace {

using test_support::ScopedEnv;

// The names are what users, service files and the test scripts set: they must never change.
const std::pair<const char*, std::function<std::string()>> kVariables[] = {
    {"VELTO_AUTH_TOKEN", AuthToken},     {"VELTO_CONTROL_URL", ControlUrl}, {"VELTO_RELAY_URL", RelayUrl},
    {"VELTO_ORG_ID", OrgId},             {"VELTO_KEYSTORE", Keystore},      {"VELTO_SERVICES", Services},
    {"VELTO_SSH_ADDR", SshAddress},      {"VELTO_SSH_IDENTITY", SshIdentity},
    {"VELTO_RELAY_WSS_URL", RelayWssUrl}, {"VELTO_RELEASE_URL", ReleaseUrl},     {"VELTO_RELEASE_CA", ReleaseCA},
};

TEST(Variables, EachAccessorReadsItsOwnVariableAnewOnEveryCall) {
  for (const auto& [name, read] : kVariables) {
    SCOPED_TRACE(name);
    {
      ScopedEnv set(name, "first value");
      EXPECT_EQ(read(), "first value");
      // Changed while the first override is still alive, so an accessor that remembered its first
      // reading would fail.
      ScopedEnv changed(name, " second:2 ");
      EXPECT_EQ(read(), " second:2 ");  // as given, spaces and all
    }
    // Leaving the block brings back whatever the surrounding environment had, so the variable is
    // removed explicitly.
    unsetenv(name);
    EXPECT_EQ(read(), "");
  }
}

TEST(Variables, AnyValueOfKeepFilesKeepsThem) {
  unsetenv("VELTO_KEYSTORE_KEEP_FILES");
  EXPECT_FALSE(KeepLegacyFiles());
  for (const char* value : {"", "1", "0", "no"}) {
    ScopedEnv keep("VELTO_KEYSTORE_KEEP_FILES", value);
    // Only the empty string counts as not set; "0" and "no" keep the files just like "1".
    EXPECT_EQ(KeepLegacyFiles(), *value != '\0') << value;
  }
}

}  // namespace
}  // namespace velto::env
