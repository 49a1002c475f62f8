// Kernel module aliases (modaliases) of PCI devices, USB devices and the CPU:
// parsed into matchers that compare field by field, any field of either side
// possibly a wildcard "*", and the host's own aliases read from sysfs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/osfs/fs.h"
#include "lib/base/error.h"

namespace ow::modalias {

class Matcher;
using MatcherPtr = std::shared_ptr<const Matcher>;

// One parsed alias. Matchers never change once built and can be shared freely.
class Matcher {
 public:
  virtual ~Matcher();
  // Whether `other` is an alias of the same kind whose fields all match.
  // Symmetric: a pattern matches a host alias exactly when the alias matches it.
  virtual bool Match(const Matcher& other) const = 0;
  // Whether any element matches; false for an empty list.
  bool MatchOne(const std::vector<MatcherPtr>& others) const;
  // Whether any text, parsed as this matcher's own kind, matches; texts that
  // don't parse are passed over.
  bool MatchOneString(const std::vector<std::string>& texts) const;
  // Whether the text, parsed as this matcher's own kind, matches; false when it
  // doesn't parse.
  bool MatchString(std::string_view text) const;

 protected:
  // Parses a text of this matcher's kind.
  virtual Result<MatcherPtr> ParseSameKind(std::string_view text) const = 0;
};

// Parses an alias by its prefix ("pci:", "usb:", "cpu:").
Result<MatcherPtr> Parse(std::string_view alias);
// Parse one kind; the prefix may be left out.
Result<MatcherPtr> ParseCPU(std::string_view alias);
Result<MatcherPtr> ParsePCI(std::string_view alias);
Result<MatcherPtr> ParseUSB(std::string_view alias);

// The host's aliases: every PCI and USB device's and the CPU's modalias file,
// found and read through `fsys` (absolute sysfs paths). Contents that aren't an
// alias of the three kinds are left out. The order carries no meaning.
Result<std::vector<MatcherPtr>> List(const osfs::FileSystem& fsys);

}  // namespace ow::modalias
