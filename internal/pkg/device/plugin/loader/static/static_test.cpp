/*
 * Runs YAML device definitions through the static loader and checks the resulting plug-ins from
 * decoding to container setup. The fixture writes fake modalias files under a temporary root, and
 * a file-system wrapper shows them to the loader in place of the host's sysfs, while /dev and
 * ordinary paths stay real. Tests that need plug-ins get them from Start(), which builds a loader,
 * starts it and indexes the results by name. Init() is then checked for the devices it offers, and
 * Config() for the rules, mounts and environment it leaves in a Recorder. Table rows hold one
 * input and its expected text.
 */
#include "internal/pkg/device/plugin/loader/static/static.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "internal/pkg/osfs/osfs.h"
#include "lib/base/process.h"
#include "tests/support/device_plugin_testing.h"
#include "tests/support/ldcache_testing.h"
#include "tests/support/testing.h"

namespace ow::device::plugin::staticloader {
namespace {

using plugin::testing::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The host's file system, with sysfs and the shared-library cache taken from a fixture root.
class FixtureFS final : public osfs::StatFS, public osfs::ReadFileFS, public osfs::GlobFS {
 public:
  explicit FixtureFS(std::string root) : root_(std::move(root)) {}
  Result<std::unique_ptr<osfs::FSFile>> Open(std::string_view name) const override {
    return host_.Open(Map(name));
  }
  Result<osfs::FileInfo> Stat(std::string_view name) const override {
    return host_.Stat(Map(name));
  }
  Result<std::string> ReadFile(std::string_view name) const override {
    return host_.ReadFile(Map(name));
  }
  Result<std::vector<std::string>> Glob(std::string_view pattern) const override {
    auto paths = host_.Glob(Map(pattern));
    if (paths && Map(pattern) != pattern) {
      for (auto& p : *paths) p.erase(0, root_.size());
    }
    return paths;
  }

 private:
  // Joining by plain concatenation works because both redirected forms begin with a slash:
  // /sys/devices/system/cpu/modalias becomes root_ followed by that same path. The cache must
  // match in full, so /etc/hostname and the like still come from the host, as do /dev nodes.
  std::string Map(std::string_view name) const {
    if (name.starts_with("/sys/") || name == "/etc/ld.so.cache") return root_ + std::string(name);
    return std::string(name);
  }
  std::string root_;
  osfs::FS host_;
};

// The bc02 field decides the matching test: a pattern asking for bc02 accepts this device, and one
// asking for bc03 does not.
constexpr char kPciNic[] = "pci:v00008086d00001572sv00008086sd00000000bc02sc00i00";

class StaticPluginTest : public ::testing::Test {
 protected:
  // These two modalias files are the whole hardware the loader can see through /sys, which makes
  // matching independent of the machine running the tests. Both end in a newline that matching has
  // to tolerate.
  void SetUp() override {
    root_.WriteFile("sys/bus/pci/devices/0000:00:01.0/modalias", std::string(kPciNic) + "\n");
    root_.WriteFile("sys/devices/system/cpu/modalias",
                    "cpu:type:x86,ven0000fam0006mod003F:feature:,0000,0080\n");
    fsys_ = std::make_shared<FixtureFS>(root_.Path());
  }

  // The plug-ins a file yields on the fixture host, by name.
  std::map<std::string, std::shared_ptr<StaticDevicePlugin>> Start(const std::string& yaml) {
    auto loader = NewPluginLoader(yaml, {WithFileSystem(fsys_)});
    // The streamed message is evaluated only when the expectation fails, so error() isn't called
    // on a successful result.
    EXPECT_TRUE(loader.has_value()) << loader.error().Text();
    // An empty map stands for failure. Callers therefore assert the size or count first: indexing
    // the map with an absent name would insert a null pointer, and calling Init() or Config()
    // through it would crash.
    if (!loader) return {};
    EXPECT_EQ((*loader)->Name(), "static");
    auto plugins = (*loader)->Start();
    EXPECT_TRUE(plugins.has_value()) << plugins.error().Text();
    // Being a std::map, it iterates in name order whatever the order in the YAML, which lets a
    // test compare names with ElementsAre.
    std::map<std::string, std::shared_ptr<StaticDevicePlugin>> by_name;
    if (!plugins) return by_name;
    for (auto& p : *plugins) {
      auto sp = std::dynamic_pointer_cast<StaticDevicePlugin>(p);
      by_name[sp->Name()] = sp;
    }
    return by_name;
  }

  ow::testing::TempDir root_;
  std::shared_ptr<FixtureFS> fsys_;
};

// Start() is not called here: unknown keys, wrong types and an empty document are all reported by
// NewPluginLoader() itself. The first row uses each accepted key once, so it fails if strict
// decoding rejects a legitimate one.
TEST_F(StaticPluginTest, DecodingIsStrict) {
  struct Case {
    const char* what;
    const char* yaml;
    const char* error;  // "" for success
  } cases[] = {
      {"every key", R"(
fpga:
  modalias: ["pci:v*d*sv*sd*bc*sc*i*"]
  env: {ANY_NAME: value}
  mount:
    files: {/etc/hostname: /etc/$name}
    dirs: {/opt: /opt}
    libraries: {"libz.so*": /lib/$name}
    devices: [/dev/null]
  devices: {fpga0: /dev/zero}
  consumable: true
)",
       ""},
      {"unknown key", "fpga:\n  mounts: {files: {}}\n",
       "yaml: unmarshal errors:\n  line 2: field mounts not found in type static.DevicePlugin"},
      {"unknown key of mount", "fpga:\n  mount:\n    file: {}\n",
       "yaml: unmarshal errors:\n  line 3: field file not found in type static.Mounts"},
      {"wrong type", "fpga:\n  consumable: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"list for a mapping", "fpga:\n  devices: [/dev/zero]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into map[string]string"},
      {"no document", "", "EOF"},
      {"syntax error", "fpga: [unclosed\n", "yaml: line "},
  };
  for (const auto& c : cases) {
    auto loader = NewPluginLoader(c.yaml, {WithFileSystem(fsys_)});
    if (*c.error == '\0') {
      EXPECT_TRUE(loader.has_value()) << c.what << ": " << loader.error().Text();
    } else {
      // ASSERT leaves the test at once, because error() on the next line needs a failed result.
      // The text is compared as a prefix since the syntax-error row gives just the beginning of
      // its message.
      ASSERT_FALSE(loader.has_value()) << c.what;
      EXPECT_THAT(loader.error().Text(), ::testing::StartsWith(c.error)) << c.what;
    }
  }
}

// An entry without modalias is kept on any host, and one matching pattern is enough: nic fails on
// its usb pattern and is kept by the pci one. gpu wants bc03 while the fixture device has bc02, so
// it is dropped. early-match asks for feature 0080 although the CPU lists 0000 before it, and its
// invalid second pattern does no harm because the first has already matched.
TEST_F(StaticPluginTest, StartKeepsEntriesMatchingTheHost) {
  auto plugins = Start(R"(
everywhere: {}
nic:
  modalias: ["usb:v*p*d*dc*dsc*dp*ic*isc*ip*in*", "pci:v00008086d*sv*sd*bc02sc*i*"]
gpu:
  modalias: ["pci:v*d*sv*sd*bc03sc*i*"]
early-match:
  modalias: ["cpu:type:x86,ven*fam*mod*:feature:,0080", "not an alias"]
)");
  std::vector<std::string> names;
  for (const auto& [name, p] : plugins) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("early-match", "everywhere", "nic"));

  // A pattern that doesn't parse, reached before any match, fails the whole start.
  auto loader = NewPluginLoader("a: {}\nb:\n  modalias: [\"pci:v10DEd*sv*sd*bc*sc*i*\"]\n",
                                {WithFileSystem(fsys_)});
  // Construction succeeds because alias patterns are parsed in Start(), not while decoding. Entry
  // a would be kept by itself, yet the bad pattern in b makes the call return an error in place of
  // a partial list.
  ASSERT_TRUE(loader.has_value());
  auto failed = (*loader)->Start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "while parsing alias pci:v10DEd*sv*sd*bc*sc*i*: pci:v10DEd*sv*sd*bc*sc*i* is not a "
            "valid PCI modalias");
  // Stop() must succeed even after a failed Start().
  EXPECT_TRUE((*loader)->Stop().has_value());
}

// Three outcomes are told apart. fpga lists three nodes and offers the two that exist; single
// lists none and offers one device named after the plug-in; missing lists one that doesn't exist
// and offers nothing, without falling back to its own name.
TEST_F(StaticPluginTest, InitOffersDevicesWhosePathsExist) {
  auto plugins = Start(R"(
fpga:
  consumable: true
  devices: {fpga0: /dev/null, fpga1: /dev/zero, gone: /dev/no-such-node}
single: {}
missing:
  devices: {x: /dev/no-such-node}
)");
  ASSERT_EQ(plugins.size(), 3u);
  auto fpga = plugins["fpga"]->Init();
  ASSERT_TRUE(fpga.has_value());
  // The table has one resource, keyed by the plug-in's name, with the devices beneath it.
  ASSERT_EQ(fpga->size(), 1u);
  std::vector<std::string> ids;
  for (const auto& d : fpga->at("fpga")) {
    ids.push_back(d.id);
    EXPECT_TRUE(d.consumable);
    EXPECT_EQ(d.numa_node, -1);
  }
  EXPECT_THAT(ids, UnorderedElementsAre("fpga0", "fpga1"));
  auto single = plugins["single"]->Init();
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->at("single").size(), 1u);
  EXPECT_EQ(single->at("single")[0].id, "single");
  EXPECT_FALSE(single->at("single")[0].consumable);
  auto missing = plugins["missing"]->Init();
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(*missing, IsEmpty());
}

TEST_F(StaticPluginTest, ConfigDevicesFilesAndDirs) {
  const std::string data = root_.WriteFile("data/table.bin", "x");
  ::mkdir((root_ / "data/sub").c_str(), 0755);
  // Doubled braces are literal for fmt, so ${{name}} reaches the loader as ${name}, while {0}, {1}
  // and {2} take the temporary paths. $name stands for the source's base name, which turns
  // data/table.bin into /etc/fpga/table.bin.
  auto plugins = Start(fmt::format(R"(
fpga:
  devices: {{fpga0: /dev/zero, fpga1: /dev/null, gone: /dev/no-such-node}}
  mount:
    devices: [/dev/full, /dev/../dev/random]
    files: {{{0}: /etc/fpga/$name, sh: "/usr/bin/fpga-${{name}}", no-such-tool-here: /x}}
    dirs: {{{1}: /opt/$name, {2}: /gone}}
)",
                                   data, root_ / "data/sub", root_ / "no-such-dir"));
  ASSERT_EQ(plugins.size(), 1u);
  Recorder spec;
  // The ids come out of order on purpose, and neither gone, which has no node, nor unknown, which
  // the entry doesn't define, makes the call fail. The mount's own devices are added to the leased
  // ones, and /dev/../dev/random is normalized to /dev/random. Sorted by path that gives full,
  // null, random, zero, hence 1:7, 1:3, 1:8, 1:5.
  ASSERT_TRUE(plugins["fpga"]->Config({"fpga1", "gone", "fpga0", "unknown"}, spec).has_value());
  // Device paths sorted, each with its rule and bind; the missing one passed over.
  EXPECT_THAT(spec.rules, ElementsAre("c 1:7", "c 1:3", "c 1:8", "c 1:5"));
  // A bare file name such as sh is looked up as a command, so the expected source is found the
  // same way instead of assuming /bin or /usr/bin. The tool that can't be found and the absent
  // directory add no mount.
  const std::string sh = *LookPath("sh");
  EXPECT_THAT(
      spec.mounts,
      ElementsAre("/dev/full -> /dev/full (bind bind)", "/dev/null -> /dev/null (bind bind)",
                  "/dev/random -> /dev/random (bind bind)", "/dev/zero -> /dev/zero (bind bind)",
                  data + " -> /etc/fpga/table.bin (bind bind ro)",
                  sh + " -> /usr/bin/fpga-sh (bind bind ro)",
                  root_ / "data/sub" + " -> /opt/sub (bind rbind ro)"));
}

// A missing source is passed over, but one of the wrong kind is an error. /dev/../etc/shadow
// begins with /dev as text and is still refused, so the check has to look at the normalized path;
// the message quotes the path as written.
TEST_F(StaticPluginTest, ConfigRefusesWrongKindsOfSources) {
  root_.WriteFile("file", "x");
  struct Case {
    std::string mount;
    std::string error;
  } cases[] = {
      {"devices: [/dev/../etc/shadow]",
       "while configuring devices: device path /dev/../etc/shadow doesn't start with /dev"},
      {"devices: [/etc/passwd]",
       "while configuring devices: device path /etc/passwd doesn't start with /dev"},
      {"files: {" + root_.Path() + ": /x}",
       "while configuring files: " + root_.Path() + " is a directory, use dirs instead"},
      {"dirs: {relative/dir: /x}",
       "while configuring dirs: dir path relative/dir must be absolute path"},
      {"dirs: {" + (root_ / "file") + ": /x}",
       "while configuring dirs: " + (root_ / "file") + " is not a directory"},
  };
  for (const auto& c : cases) {
    auto plugins = Start("p:\n  mount:\n    " + c.mount + "\n");
    // Start() accepts these entries, since sources are examined in Config(). With no devices
    // listed, the plug-in's own name serves as the id to configure.
    ASSERT_EQ(plugins.size(), 1u) << c.mount;
    Recorder spec;
    auto r = plugins["p"]->Config({"p"}, spec);
    ASSERT_FALSE(r.has_value()) << c.mount;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(StaticPluginTest, ConfigLibrariesFromTheCache) {
  using ldcache::testing::FixtureEntry;
  // The files have to exist on disk: libfpga.so.9 is listed in the cache below without a file and
  // must not be bound.
  const std::string a1 = root_.WriteFile("lib64/libfpga.so.1", "elf");
  const std::string a2 = root_.WriteFile("lib64/libfpga-rt.so.2", "elf");
  const std::string other = root_.WriteFile("lib64/libother.so", "elf");
  const std::string i386 = root_.WriteFile("lib32/libfpga.so.1", "elf");
  const std::string arm = root_.WriteFile("aarch64/libfpga.so.1", "elf");
  // Architecture flags must be compared for equality, not by common bits: 0x0a03 & 0x0303 is
  // 0x0203 and 0x0503 & 0x0303 is 0x0103, both nonzero. The foreign entries share the name
  // libfpga.so.1, so a loose comparison would show up as extra mounts.
  root_.WriteFile("etc/ld.so.cache",
                  ldcache::testing::BuildCache({
                      {0x0303, "libfpga.so.1", a1},
                      {0x0003, "libfpga.so.1", i386},  // i386
                      {0x0a03, "libfpga.so.1", arm},   // aarch64: shares a bit with x86-64's flag
                      {0x0503, "libfpga.so.1", arm},   // ppc64
                      {0x0303, "libfpga-rt.so.2", a2},
                      {0x0303, "libother.so", other},
                      {0x0303, "libfpga.so.9", root_ / "lib64/missing.so.9"},
                  }));
  // One pattern may match several libraries, and $name in the destination keeps them on separate
  // paths. libnone.so matches nothing and is not an error.
  auto plugins = Start(R"(
p:
  mount:
    libraries: {"libfpga*": /usr/lib/fpga/$name, libother.so: "/usr/lib/other/${name}", libnone.so: /x}
)");
  ASSERT_EQ(plugins.count("p"), 1u);
  Recorder spec;
  ASSERT_TRUE(plugins["p"]->Config({"p"}, spec).has_value());
  EXPECT_THAT(spec.mounts, ElementsAre(a1 + " -> /usr/lib/fpga/libfpga.so.1 (bind bind ro)",
                                       a2 + " -> /usr/lib/fpga/libfpga-rt.so.2 (bind bind ro)",
                                       other + " -> /usr/lib/other/libother.so (bind bind ro)"));

  // No cache: nothing bound, no error. A corrupted one: an error.
  ::unlink((root_ / "etc/ld.so.cache").c_str());
  Recorder none;
  // Using the same plug-in after deleting the file shows that the cache is read again at each
  // Config() call, not kept from Start().
  ASSERT_TRUE(plugins["p"]->Config({"p"}, none).has_value());
  EXPECT_THAT(none.mounts, IsEmpty());
  root_.WriteFile("etc/ld.so.cache",
                  "glibc-ld.so.cache1.0 and then some more bytes of nothing much");
  auto bad = plugins["p"]->Config({"p"}, none);
  ASSERT_FALSE(bad.has_value());
  // The message names /etc/ld.so.cache rather than the temporary file, because the redirection
  // happens below the loader, in FixtureFS.
  EXPECT_EQ(bad.error().Text(),
            "while configuring libraries: while opening /etc/ld.so.cache: no valid cache header "
            "found");
}

// A template that refers to its own variable is merged with the process value first and the image
// value second. They are joined by the character next to the reference: "a,$LIST" with b and c
// gives a,b,c. An empty process value is left out, so no double colon appears, and of two image
// entries for one name the first counts. With no separator to join by, as in $MODE, the process
// value wins over the image's.
TEST_F(StaticPluginTest, ConfigEnvironment) {
  struct Case {
    const char* var;
    const char* tmpl;
    std::vector<std::string> process, image;
    std::string want;
  } cases[] = {
      {"PATH",
       "/opt/tool/bin:$PATH",
       {"PATH=/usr/bin"},
       {"PATH=/bin"},
       "PATH=/opt/tool/bin:/usr/bin:/bin"},
      {"PATH", "${PATH}:/opt/bin", {"PATH=/usr/bin"}, {}, "PATH=/usr/bin:/opt/bin"},
      {"PATH", "/opt/bin:$PATH", {}, {}, "PATH=/opt/bin:"},
      {"PATH", "/opt/bin:$PATH", {"PATH="}, {"PATH=/bin"}, "PATH=/opt/bin:/bin"},
      {"LIST", "a,$LIST", {"LIST=b"}, {"OTHER=x", "LIST=c", "LIST=d"}, "LIST=a,b,c"},
      // No reference to the variable itself: set literally, other references kept.
      {"FPGA_HOME", "/opt/$OTHER/fpga", {}, {}, "FPGA_HOME=/opt/$OTHER/fpga"},
      // Other variables in a merged value become empty.
      {"PATH", "/opt/$OTHER:$PATH", {"PATH=/bin"}, {}, "PATH=/opt/:/bin"},
      // The reference alone keeps the effective value.
      {"MODE", "$MODE", {"MODE=fast"}, {"MODE=slow"}, "MODE=fast"},
      {"MODE", "${MODE}", {}, {"MODE=slow"}, "MODE=slow"},
  };
  for (const auto& c : cases) {
    // The template is quoted because commas and braces inside it would otherwise end the value
    // within the YAML flow mapping.
    auto plugins = Start(fmt::format("p:\n  env: {{{}: \"{}\"}}\n", c.var, c.tmpl));
    ASSERT_EQ(plugins.count("p"), 1u) << c.tmpl;
    Recorder spec;
    // spec.env is both input and output: it holds the process environment before Config() and the
    // edited one afterwards.
    spec.env = c.process;
    spec.image_env = c.image;
    ASSERT_TRUE(plugins["p"]->Config({"p"}, spec).has_value());
    std::string got;
    // The last matching entry is kept, so a stale value left behind a new one would be noticed.
    // Including the equals sign in the comparison keeps longer variable names from matching.
    for (const auto& e : spec.env) {
      if (e.starts_with(std::string(c.var) + "=")) got = e;
    }
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

// A name ends at the first character that can't belong to it, and braces set its end explicitly. A
// dollar sign without a name after it stays, as in "x$" and "$/", whereas $$ and $- are
// one-character names. "${}" vanishes without a lookup, and an unclosed "${" loses just those two
// characters.
TEST(StaticExpand, GoShellForms) {
  // The angle brackets reveal which name was looked up and whether a lookup took place: had "${}x"
  // caused one, the result would be "<>x".
  auto m = [](std::string_view n) { return "<" + std::string(n) + ">"; };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"$a/${b}c", "<a>/<b>c"},   {"x$", "x$"},    {"$$", "<$>"}, {"${}x", "x"},
               {"${unclosed", "unclosed"}, {"$-x", "<->x"}, {"$/", "$/"},  {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, m), c.out) << c.in;
}

}  // namespace
}  // namespace ow::device::plugin::staticloader
