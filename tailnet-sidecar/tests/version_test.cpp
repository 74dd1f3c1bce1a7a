/*
 * Checks the module lookup against hand-made build records, then checks that the running test
 * binary carries a usable record itself.
 */
#include "version.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

TEST(Version, LookupInTheRecord) {
  const std::string path = "example/node";
  const BuildInfo plain{path, {{"other", "v1", std::nullopt}, {path, "v1.2.3", std::nullopt}, {path, "v9", std::nullopt}}};
  const BuildInfo replaced{path, {{path, "v1.2.3", ModuleRef{"../fork", "v1.2.4-fork"}}}};
  const BuildInfo replacedEmpty{path, {{path, "v1.2.3", ModuleRef{"../local", ""}}}};
  // A longer path that begins with the wanted one must not match.
  const BuildInfo missing{path, {{"example/node/sub", "v1", std::nullopt}}};

  EXPECT_EQ(moduleVersion(&plain).value(), "v1.2.3");  // the first match wins
  EXPECT_EQ(moduleVersion(&replaced).value(), "v1.2.4-fork");
  // A replacement without a version counts as found with an empty version; the lookup doesn't fall
  // back to v1.2.3.
  EXPECT_EQ(moduleVersion(&replacedEmpty).value(), "");
  EXPECT_EQ(moduleVersion(&missing).error().message, "example/node is not among the build dependencies");
  EXPECT_EQ(moduleVersion(nullptr).error().message, "binary has no build info");
  EXPECT_EQ(versionLine(plain, "v1.2.3"), "ovra-sidecar 2.0.0-beta.3 (example/node v1.2.3)\n");
}

// The version depends on the build, so the test asks only that it is there and not empty.
TEST(Version, ThisBuildRecordsTheNodeLibrary) {
  const BuildInfo* info = linkedModules();
  ASSERT_NE(info, nullptr);
  auto v = tailscaleModuleVersion();
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_FALSE(v->empty());
}

}  // namespace
}  // namespace sidecar
