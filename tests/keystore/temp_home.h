#pragma once
// A fresh home directory for one test: HOME and XDG_DATA_HOME point into a temporary directory
// that is removed afterwards, and the keystore's variables start out unset.
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::testing {

class TempHome {
 public:
  TempHome();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path cert_dir() const { return home() / ".velto" / "certs"; }
  std::filesystem::path key_file() const { return root() / "data" / "velto" / "dpapi.key"; }

 private:
  test_support::TempDir dir_{"velto-keystore-"};
  test_support::ScopedEnv home_;
  test_support::ScopedEnv data_home_;
  test_support::ScopedEnv keystore_;
  test_support::ScopedEnv keep_files_;
};

}  // namespace velto::testing
