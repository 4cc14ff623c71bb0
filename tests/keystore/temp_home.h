#pragma once
// A fresh home directory for one test: HOME and XDG_DATA_HOME point into a temporary directory
// that is removed afterwards, and the keystore's variables start out unset.
#include <filesystem>
#include <string>

#include "support/scoped_env.h"

namespace velto::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path cert_dir() const { return home() / ".velto" / "certs"; }
  std::filesystem::path key_file() const { return root_ / "data" / "velto" / "dpapi.key"; }

 private:
  std::filesystem::path root_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv data_home_;
  test_support::ScopedEnv keystore_;
  test_support::ScopedEnv keep_files_;
};

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace velto::testing
