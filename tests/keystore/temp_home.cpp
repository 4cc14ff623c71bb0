/*
 * Builds the home on dir_, which is declared first, so root() and home() already work in the
 * member initialisers.
 */
#include "keystore/temp_home.h"

namespace velto::testing {

TempHome::TempHome()
    : home_("HOME", home().string()),
      data_home_("XDG_DATA_HOME", (root() / "data").string()),
      keystore_("VELTO_KEYSTORE", ""),
      keep_files_("VELTO_KEYSTORE_KEEP_FILES", "") {
  std::filesystem::create_directories(home());
}

}  // namespace velto::testing
