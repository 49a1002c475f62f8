/*
 * Checks the alias matchers through tables of texts, then the listing against the real machine and
 * against a fixture tree. The fixture tests place sysfs files below a temporary directory and let
 * RootedFS translate paths in both directions, so List works with its usual absolute names. The
 * shared host aliases at the top serve as the other side of the patterns, and their values are
 * chosen to differ in just the fields the cases look at.
 */
#include "internal/pkg/modalias/modalias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/pkg/osfs/osfs.h"
#include "tests/support/testing.h"

namespace ow::modalias {
namespace {

// The host's file system seen below a fixture directory.
class RootedFS final : public osfs::ReadFileFS, public osfs::GlobFS {
 public:
  // Names are appended as they are, so they must start with "/" for the joined path to fall below
  // the root.
  explicit RootedFS(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<osfs::FSFile>> Open(std::string_view name) const override {
    return host_.Open(root_ + std::string(name));
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    return host_.ReadFile(root_ + std::string(name));
  }
  Result<std::vector<std::string>> Glob(std::string_view pattern) const override {
    auto paths = host_.Glob(root_ + std::string(pattern));
    if (!paths) return paths;
    // The root is cut off again because List hands these paths back to ReadFile, which would
    // otherwise prepend it twice. It also keeps the temporary directory out of error messages.
    for (auto& p : *paths) p.erase(0, root_.size());
    return paths;
  }

 private:
  std::string root_;
  osfs::FS host_;
};

// The feature cases rely on 0080 being in this list and on 0081 and 0082 being absent.
constexpr char kHostCpu[] = "cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0001,0080,00C0";
// Class 03 here against 02 in kHostNic is what the "bc03" pattern tells apart.
constexpr char kHostGpu[] = "pci:v000010DEd00001DB4sv000010DEsd00001214bc03sc02i00";
constexpr char kHostNic[] = "pci:v00008086d00001572sv00008086sd00000000bc02sc00i00";
constexpr char kHostUsb[] = "usb:v046Dp082Dd0011dcEFdsc02dp01ic0Eisc01ip00in00";

TEST(Modalias, MatchTable) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  } cases[] = {
      // Any field may be a wildcard on either side.
      {"pci:v*d*sv*sd*bc03sc*i*", kHostGpu, true},
      {"pci:v*d*sv*sd*bc03sc*i*", kHostNic, false},
      {kHostGpu, "pci:v*d*sv*sd*bc03sc*i*", true},
      // Hexadecimal digits compare without regard to case.
      {"pci:v000010ded00001db4sv*sd*bc*sc*i*", kHostGpu, true},
      {"pci:v000010DEd00001DB5sv*sd*bc*sc*i*", kHostGpu, false},
      // One common feature is enough; "*" matches any list.
      {"cpu:type:x86,ven*fam*mod*:feature:,0080,0081", kHostCpu, true},
      {"cpu:type:x86,ven*fam*mod*:feature:,0081,0082", kHostCpu, false},
      {"cpu:type:x86,ven0000fam0006mod003f:feature:*", kHostCpu, true},
      {"cpu:type:*,ven*fam*mod*:feature:*", kHostCpu, true},
      // The CPU type compares with regard to case.
      {"cpu:type:X86,ven*fam*mod*:feature:*", kHostCpu, false},
      {"usb:v046Dp*d*dc*dsc*dp*ic0Eisc*ip*in*", kHostUsb, true},
      {"usb:v046Dp*d*dc*dsc*dp*ic0Fisc*ip*in*", kHostUsb, false},
      // Kinds never match each other.
      {"cpu:type:*,ven*fam*mod*:feature:*", kHostGpu, false},
      {"pci:v*d*sv*sd*bc*sc*i*", kHostUsb, false},
      {"usb:v*p*d*dc*dsc*dp*ic*isc*ip*in*", kHostNic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.host);
    auto pattern = Parse(c.pattern);
    auto host = Parse(c.host);
    // ASSERT leaves the test at once, since the lines below dereference both results.
    ASSERT_TRUE(pattern.has_value()) << pattern.error().Text();
    ASSERT_TRUE(host.has_value()) << host.error().Text();
    EXPECT_EQ((*pattern)->Match(**host), c.match);
    EXPECT_EQ((*host)->Match(**pattern), c.match);  // symmetric
    // The same answer is expected from the text and from the list, so each row covers parsing the
    // host side as this pattern's kind as well.
    EXPECT_EQ((*pattern)->MatchString(c.host), c.match);
    EXPECT_EQ((*pattern)->MatchOne({*host}), c.match);
  }
}

// The rows cover a field that is too short, a "*" that fills only part of a field, trailing text,
// missing fields, an empty feature list, a trailing newline, an unknown prefix and an empty alias.
// Messages are compared whole; the empty alias leaves two spaces in a row.
TEST(Modalias, ParseErrors) {
  struct Case {
    const char* alias;
    const char* error;
  } cases[] = {
      {"pci:v10DEd*sv*sd*bc*sc*i*", "pci:v10DEd*sv*sd*bc*sc*i* is not a valid PCI modalias"},
      {"pci:v000010D*d*sv*sd*bc*sc*i*",
       "pci:v000010D*d*sv*sd*bc*sc*i* is not a valid PCI modalias"},
      {"pci:v*d*sv*sd*bc*sc*i*x", "pci:v*d*sv*sd*bc*sc*i*x is not a valid PCI modalias"},
      {"usb:v046Dp082D", "usb:v046Dp082D is not a valid USB modalias"},
      {"cpu:type:x86,ven0000fam0006mod003F:feature:",
       "cpu:type:x86,ven0000fam0006mod003F:feature: is not a valid CPU modalias"},
      {"cpu:type:x86,ven0000fam0006mod003F:feature:,0001\n",
       "cpu:type:x86,ven0000fam0006mod003F:feature:,0001\n is not a valid CPU modalias"},
      {"acpi:PNP0A03:", "alias acpi:PNP0A03: doesn't contain a recognized prefix"},
      {"", "alias  doesn't contain a recognized prefix"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.alias);
    ASSERT_FALSE(m.has_value()) << c.alias;
    EXPECT_EQ(m.error().Text(), c.error);
  }
  // The kind's own parser takes the body without its prefix too.
  EXPECT_TRUE(ParsePCI("v*d*sv*sd*bc03sc*i*").has_value());
  EXPECT_TRUE(ParseUSB("v*p*d*dc*dsc*dp*ic*isc*ip*in*").has_value());
}

TEST(Modalias, StringMatchingPassesOverOtherKindsAndBadTexts) {
  auto cpu = Parse("cpu:type:*,ven*fam*mod*:feature:*");
  ASSERT_TRUE(cpu.has_value());
  EXPECT_FALSE((*cpu)->MatchString(kHostGpu));  // false, not an error
  EXPECT_FALSE((*cpu)->MatchString("garbage"));
  // The only match stands last, so this holds only if the unparsable text and the alias of another
  // kind are passed over instead of ending the search.
  EXPECT_TRUE((*cpu)->MatchOneString({"garbage", kHostGpu, kHostCpu}));
  EXPECT_FALSE((*cpu)->MatchOneString({}));
  EXPECT_FALSE((*cpu)->MatchOne({}));
  // Adjacent commas between features are accepted; the common element decides.
  auto gappy = Parse("cpu:type:x86,ven*fam*mod*:feature:,0081,,0080,");
  ASSERT_TRUE(gappy.has_value());
  // 0080 is the element shared with the host; 0081 is not in its list.
  EXPECT_TRUE((*gappy)->MatchString(kHostCpu));
}

TEST(Modalias, LinearTimeOnHostileInput) {
  // Every comma of the feature list can end one group or begin the next: a backtracking
  // matcher tries 2^n splits before it gives up on the final character.
  std::string features;
  while (features.size() < 4096) features += ",0000,";
  // The loop stops at 683 groups of six characters, 4098 bytes. This text matches the host through
  // feature 0000; the one below differs only in its last character, so it fails as late as
  // possible.
  const std::string good = "cpu:type:x86,ven0000fam0006mod003F:feature:" + features;
  const std::string bad = good + "!";
  auto host = Parse(kHostCpu);
  ASSERT_TRUE(host.has_value());
  for (const auto* text : {&good, &bad}) {
    // The fastest of five runs is judged, so that a pause of a busy machine in one of them doesn't
    // fail the test.
    auto best = std::chrono::steady_clock::duration::max();
    bool matched = false;
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      matched = (*host)->MatchString(*text);
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    // The loop holds pointers, and comparing them tells which text this is: only the good one may
    // match.
    EXPECT_EQ(matched, text == &good);
    std::printf("%zu-byte alias (%s): best of 5 in %lld us\n", text->size(),
                text == &good ? "matches" : "fails",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(best).count()));
    // The bound covers parsing and comparing together, as MatchString does both.
    EXPECT_LT(best, std::chrono::milliseconds(10)) << text->size() << " bytes";
  }
}

// Needs a machine that shows at least one PCI device and a CPU modalias in sysfs; elsewhere, as in
// some containers or virtual machines, it fails.
TEST(Modalias, ListThisHost) {
  osfs::FS host;
  auto aliases = List(host);
  ASSERT_TRUE(aliases.has_value()) << aliases.error().Text();
  // Patterns of wildcards alone match any alias of their kind, which makes them a test for the
  // kind being present.
  auto any_pci = Parse("pci:v*d*sv*sd*bc*sc*i*");
  auto any_cpu = Parse("cpu:type:*,ven*fam*mod*:feature:*");
  ASSERT_TRUE(any_pci && any_cpu);
  EXPECT_TRUE((*any_pci)->MatchOne(*aliases)) << "no PCI alias on this host";
  EXPECT_TRUE((*any_cpu)->MatchOne(*aliases)) << "no CPU alias on this host";
  // Every PCI device's own alias is among them.
  std::string first = ow::testing::ReadFile(*host.Glob("/sys/bus/pci/devices/*/modalias")->begin());
  while (!first.empty() && first.back() == '\n') first.pop_back();
  // Parse refuses a trailing newline, so it was taken off above; List does the same trimming for
  // itself.
  auto own = Parse(first);
  ASSERT_TRUE(own.has_value()) << first;
  EXPECT_TRUE((*own)->MatchOne(*aliases));
}

TEST(Modalias, ListFixtureRoot) {
  ow::testing::TempDir root;
  root.WriteFile("sys/bus/usb/devices/1-1/modalias", std::string(kHostUsb) + "\n");
  root.WriteFile("sys/bus/usb/devices/usb1/modalias", "");              // empty: left out
  root.WriteFile("sys/bus/usb/devices/1-2/modalias", "usb:not-one\n");  // malformed: left out
  root.WriteFile("sys/bus/pci/devices/0000:00:01.0/modalias", std::string(kHostNic) + "\n");
  root.WriteFile("sys/devices/system/cpu/modalias", std::string(kHostCpu) + "\n");
  RootedFS fsys(root.Path());
  auto aliases = List(fsys);
  ASSERT_TRUE(aliases.has_value()) << aliases.error().Text();
  // Five files were written, and the empty and the malformed one are left out without failing the
  // listing.
  EXPECT_EQ(aliases->size(), 3u);
  for (const char* want : {kHostUsb, kHostNic, kHostCpu}) {
    EXPECT_TRUE((*Parse(want))->MatchOne(*aliases)) << want;
  }
  // An alias that isn't in the tree must not be found, which guards against a listing that matches
  // everything.
  EXPECT_FALSE((*Parse(kHostGpu))->MatchOne(*aliases));

  // An unreadable modalias entry fails the listing.
  ::mkdir((root / "sys/bus/usb/devices/1-3").c_str(), 0755);
  ::mkdir((root / "sys/bus/usb/devices/1-3/modalias").c_str(), 0755);
  // The new "modalias" is a directory: the glob finds it, but it can't be read as a file. Unlike
  // malformed content, that is an error for the whole call.
  auto failed = List(fsys);
  ASSERT_FALSE(failed.has_value());
  // The path in the message starts at /sys, without the fixture root, because RootedFS removed it
  // from the glob results.
  EXPECT_TRUE(
      failed.error().Text().starts_with("while reading /sys/bus/usb/devices/1-3/modalias: "))
      << failed.error().Text();
}

}  // namespace
}  // namespace ow::modalias
