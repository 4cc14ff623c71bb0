/*
 * Checks how far apart two words are, ignoring case, and which commands are suggested for a
 * mistyped one.
 */
#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace velto::cli {
namespace {

TEST(EditDistanceIgnoringCase, CountsInsertionsDeletionsAndSubstitutions) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  // Swapped neighbours count as two substitutions, so "versoin" is 2 away from "version".
  for (const Case& c :
       {Case{"login", "login", 0}, Case{"LOGIN", "login", 0}, Case{"logn", "login", 1},
        Case{"loggin", "login", 1}, Case{"lagin", "login", 1}, Case{"versoin", "version", 2},
        Case{"", "up", 2}, Case{"up", "", 2}, Case{"kitten", "sitting", 3}, Case{"s", "up", 2}}) {
    EXPECT_EQ(EditDistanceIgnoringCase(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The distance must be the same in both directions.
    EXPECT_EQ(EditDistanceIgnoringCase(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(Suggestions, NearOrPrefixVisibleCommandsInAttachOrder) {
  Command root({.use = "tool"});
  for (const char* name : {"version", "login", "up", "ssh", "update", "service"})
    root.AddCommand({.use = name});
  root.AddCommand({.use = "secret", .hidden = true});
  root.AddCommand({.use = "uninstall", .aliases = {"remove"}});

  struct Case {
    const char* typed;
    std::vector<std::string> names;
  };
  // A command is offered if it starts with the typed word or is at most 2 edits away. "lo" begins
  // "login", and two substitutions turn it into "up", so both appear, in the order they were added
  // and not by nearness.
  for (const Case& c : {
           Case{"logn", {"login"}},
           Case{"LOGIN", {"login"}},
           Case{"lo", {"login", "up"}},
           Case{"UP", {"up", "update"}},
           Case{"upd", {"up", "update"}},
           Case{"s", {"up", "ssh", "service"}},
           Case{"sec", {"ssh"}},  // "secret" is hidden
           Case{"secre", {}},
           Case{"remov", {}},  // aliases are not suggested
           Case{"frobnicate", {}},
           Case{"verison", {"version"}},
       }) {
    EXPECT_EQ(Suggestions(root, c.typed), c.names) << c.typed;
  }
}

}  // namespace
}  // namespace velto::cli
