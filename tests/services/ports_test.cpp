/*
 * Fixes the table of known local services and the rules for changing it through VELTO_SERVICES.
 * The table lookups are checked first, then ParseOverrides on plain strings, and last overrides()
 * and targets(), which read the variable on each call and, for targets(), merge it with the table.
 */
#include "services/ports.h"
#include "services/ports_internal.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace velto::services {
namespace {

using List = std::vector<Service>;

// Names must match exactly, including letter case and blanks; 0 means unknown.
TEST(Services, PortForServiceKnowsExactlyTheTable) {
  const std::pair<const char*, int> cases[] = {
      {"ollama", 11434},    {"lmstudio", 1234},  {"comfyui", 8188}, {"jupyter", 8888},
      {"open-webui", 3000}, {"workspace", 7000}, {"Ollama", 0},     {"", 0},
      {"ollama ", 0},       {"myapp", 0},
  };
  for (const auto& [name, port] : cases) EXPECT_EQ(PortForService(name), port) << name;
}

TEST(Services, ProbeForKnowsEachServicesPathAndMarker) {
  const struct {
    const char* name;
    const char* path;  // null: no probe
    const char* marker;
  } cases[] = {
      {"ollama", "/api/version", "\"version\""},
      {"lmstudio", "/v1/models", "\"data\""},
      {"comfyui", "/system_stats", "\"system\""},
      {"jupyter", "/api/status", "\"started\""},
      {"open-webui", "/health", "\"status\""},
      {"workspace", nullptr, nullptr},
      {"Ollama", nullptr, nullptr},
      {"myapp", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probe = ProbeFor(c.name);
    // Stops the test on a mismatch, because the lines below would otherwise read an empty
    // optional. Workspace is in the port table and still has no probe.
    ASSERT_EQ(probe.has_value(), c.path != nullptr);
    if (!probe) continue;
    EXPECT_EQ(probe->path, c.path);
    EXPECT_EQ(probe->marker, c.marker);
  }
}

TEST(Services, KnownPortsAreSortedByName) {
  EXPECT_EQ(KnownPorts(), (List{{"comfyui", 8188},
                                {"jupyter", 8888},
                                {"lmstudio", 1234},
                                {"ollama", 11434},
                                {"open-webui", 3000},
                                {"workspace", 7000}}));
}

// A piece needs a name, exactly one colon and a port from 1 to 65535. Blanks around the name and
// port are trimmed, a plus sign is accepted, and trailing letters as in 80x reject the piece. Bad
// pieces are skipped without affecting the others, and duplicates are kept.
TEST(Services, OverridesKeepWellFormedPiecesInOrder) {
  const struct {
    const char* value;
    List want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {" myapp : 5000 ,ollama:11500,bad,x:0,:80", {{"myapp", 5000}, {"ollama", 11500}}},
      {"a:b:80,x:65536,y:-1,z:abc,w:80x", {}},
      {"a:1,b:65535", {{"a", 1}, {"b", 65535}}},
      {"signed:+8080", {{"signed", 8080}}},
      {"dup:1,dup:2", {{"dup", 1}, {"dup", 2}}},
      {",,a:7,", {{"a", 7}}},
      {"x:2:", {}},
      {"with space:9", {{"with space", 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ParseOverrides(c.value), c.want) << c.value;
}

TEST(Services, OverridesAndTargetsReadTheEnvironmentEachTime) {
  {
    test_support::ScopedEnv env("VELTO_SERVICES",
                                "myapp:5000, ollama:11500 ,zeta:1,myapp:5001,a:b:80,x:65536");
    // Both myapp entries survive here; targets() merges them, keeping the first one's place before
    // zeta and the second one's port, 5001.
    EXPECT_EQ(overrides(),
              (List{{"myapp", 5000}, {"ollama", 11500}, {"zeta", 1}, {"myapp", 5001}}));
    // Known names keep their sorted places; new names follow in the variable's order; the last
    // port given for a name wins.
    EXPECT_EQ(targets(), (List{{"comfyui", 8188},
                               {"jupyter", 8888},
                               {"lmstudio", 1234},
                               {"ollama", 11500},
                               {"open-webui", 3000},
                               {"workspace", 7000},
                               {"myapp", 5001},
                               {"zeta", 1}}));
    // The known-services table itself is not changed by overrides.
    EXPECT_EQ(PortForService("ollama"), 11434);
  }
  // An empty variable means no overrides, so the targets are the plain table again.
  test_support::ScopedEnv cleared("VELTO_SERVICES", "");
  EXPECT_TRUE(overrides().empty());
  EXPECT_EQ(targets(), KnownPorts());
}

}  // namespace
}  // namespace velto::services
