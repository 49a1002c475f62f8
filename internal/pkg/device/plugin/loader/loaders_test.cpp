/*
 * Runs the loader assembly over a table of configuration paths and checks either the names and
 * order of the loaders or the start of the error text.
 */
#include "internal/pkg/device/plugin/loader/loaders.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace ow::device::plugin::loader {
namespace {

TEST(HostLoaders, StaticFirstWhenItsFileExists) {
  ow::testing::TempDir dir;
  const std::string good = dir.WriteFile("good.yaml", "fpga:\n  consumable: true\n");
  // The decoder's key is "mount", so "mounts" is unknown and strict decoding must fail, naming the
  // second line.
  const std::string bad = dir.WriteFile("bad.yaml", "fpga:\n  mounts: {}\n");
  struct Case {
    std::string path;
    std::vector<std::string> names;
    // Empty when success is expected. Otherwise a prefix, so the directory case needn't spell out
    // the read error that follows the path.
    std::string error;
  } cases[] = {
      {"", {"auto"}, ""},
      {dir / "missing.yaml", {"auto"}, ""},
      {good, {"static", "auto"}, ""},
      {bad,
       {},
       "failed to instantiate static device plugin loader: yaml: unmarshal errors:\n  line 2: "
       "field mounts not found in type static.DevicePlugin"},
      {dir.Path(), {}, "while reading " + dir.Path() + ": "},
  };
  for (const auto& c : cases) {
    auto loaders = NewHostLoaders(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaders.has_value()) << c.path;
      EXPECT_TRUE(loaders.error().Text().starts_with(c.error)) << loaders.error().Text();
      continue;
    }
    ASSERT_TRUE(loaders.has_value()) << c.path << ": " << loaders.error().Text();
    std::vector<std::string> names;
    for (const auto& l : *loaders) names.push_back(l->Name());
    EXPECT_EQ(names, c.names) << c.path;
  }
}

}  // namespace
}  // namespace ow::device::plugin::loader
