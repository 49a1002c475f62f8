// Helpers shared by the tests of the configuration store (pkg/config) and its users.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pkg/config/config.h"
#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow::config::testing {

using ow::testing::TempDir;

// Writes `text` to `path`, making missing parent directories.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using ow::testing::ReadFile;

// A fake environment that tests can change after the store was made.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A store over `env` whose file layer holds `yaml` (read from "<dir>/app.yaml").
inline std::unique_ptr<Store> StoreWithFile(const TempDir& dir, FakeEnv& env,
                                            std::string_view yaml) {
  WriteFile(dir / "app.yaml", yaml);
  StoreOptions options;
  options.env = env.Lookup();
  auto store = std::make_unique<Store>(std::move(options));
  auto r = store->Initialize("app", {dir.Path()});
  if (!r) return nullptr;
  return store;
}

}  // namespace ow::config::testing
