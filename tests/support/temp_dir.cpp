#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace velto::test_support {
namespace {

// Enough tries that only a broken temporary directory runs out of them.
constexpr int kNameTries = 100;

// create_directory reports whether it made the directory, so a name another test took is skipped.
std::filesystem::path MakeFresh(std::string_view prefix) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < kNameTries; ++i) {
    auto path = base / (std::string(prefix) + std::to_string(random()));
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("cannot make a fresh directory in " + base.string());
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(MakeFresh(prefix)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::filesystem::path& name,
                                     std::string_view text) const {
  WriteFile(path_ / name, text);
  return path_ / name;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velto::test_support
