#include "keystore/temp_home.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace velto::testing {
namespace {

std::filesystem::path MakeRoot() {
  std::random_device random;
  const auto root = std::filesystem::temp_directory_path() / ("velto-keystore-" + std::to_string(random()));
  std::filesystem::create_directories(root / "home");
  return root;
}

}  // namespace

TempHome::TempHome()
    : root_(MakeRoot()),
      home_("HOME", (root_ / "home").string()),
      data_home_("XDG_DATA_HOME", (root_ / "data").string()),
      keystore_("VELTO_KEYSTORE", ""),
      keep_files_("VELTO_KEYSTORE_KEEP_FILES", "") {}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velto::testing
