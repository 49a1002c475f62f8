// The agent's two directories: the state root and the agent configuration directory (shared
// with the command-line client, which finds the certificates there).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::config {

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// The state root of all services.
class OrbweaveDirectory {
 public:
  explicit constexpr OrbweaveDirectory(std::string_view root) : root_(root) {}

  // The root joined with `name`; the root itself for an empty name.
  std::string Path(std::string_view name = {}) const;
  // Creates the root (one level, mode 0700) when its status cannot be read.
  Result<> Create() const;

 private:
  std::string_view root_;
};

// The agent configuration directory, ".config/orbweave-agent" under HOME.
class OrbweaveHomeConfigDirectory {
 public:
  // HOME (read at every call) joined with ".config/orbweave-agent" and `file`; the directory
  // itself for an empty file name.
  std::string Path(std::string_view file = {}) const;
  // Creates the directory with missing parents, mode 0700, when its status cannot be read.
  Result<> Create() const;
};

inline constexpr std::string_view kOrbweaveDirectoryPath = "/var/lib/orbweave";
inline constexpr std::string_view kHomeConfigSubdirectory = ".config/orbweave-agent";

inline constexpr OrbweaveDirectory orbweaveDirectory{kOrbweaveDirectoryPath};
inline constexpr OrbweaveHomeConfigDirectory orbweaveHomeConfigDirectory{};

// File names kept in the agent configuration directory.
inline constexpr std::string_view kCACertFile = "ca-cert.pem";
inline constexpr std::string_view kServerCertFile = "server-cert.pem";
inline constexpr std::string_view kServerKeyFile = "server-key.pem";

}  // namespace ow::config
