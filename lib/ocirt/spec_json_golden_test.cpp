// The exact bytes of the JSON forms, and every decoding refusal, pinned against recorded files:
// a document with every field set, each of its values replaced in turn by values of other kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ocirt/spec.h"

namespace ow::lib::ocirt::specs {
namespace {

// The slash at the end matters: the tests append bare file names to this.
const std::string kTestdata = std::string(OW_SOURCE_DIR) + "/lib/ocirt/testdata/";

// Binary mode keeps line ends as recorded, since the comparisons are byte for byte. A file that
// cannot be opened reads as an empty string, so it shows up as a failed comparison and not as an
// error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Strings that every escaping rule touches.
std::string Odd(std::string_view base) {
  // In turn: the characters special to HTML, a quote and a backslash, a tab and a newline, U+2028,
  // a two-byte letter, and a lone 0xff, which no valid UTF-8 contains.
  return std::string(base) + " <&> \"q\" \\ \t\n \xe2\x80\xa8 caf\xc3\xa9 \xff";
}

// Encodings, Refusals and both tests start from this value, so changing any of it changes all
// three recorded files. The nested structs are filled by position: reordering their members would
// put values into other fields without always failing to compile.
Spec RichSpec() {
  constexpr auto kI64Min = std::numeric_limits<int64_t>::min();
  constexpr auto kU64Max = std::numeric_limits<uint64_t>::max();
  Spec s;
  s.version = "1.0.2-dev";
  Process& p = s.process.emplace();
  p.terminal = true;
  p.console_size = Box{24, 80};
  // Octal 022 appears as 18 in the JSON, which has no octal numbers. 4294967295 is the largest
  // 32-bit group id.
  p.user = User{1000, 1001, 022, {1, 2, 4294967295u}, Odd("user")};
  p.args = {"sh", "-c", Odd("arg")};
  p.command_line = Odd("cmd");
  p.env = {"PATH=/usr/bin", Odd("E=")};
  p.cwd = "/work dir";
  p.capabilities =
      LinuxCapabilities{{"CAP_KILL"}, {"CAP_CHOWN", "CAP_KILL"}, {"CAP_A"}, {"CAP_B"}, {"CAP_C"}};
  // The hard limit is the largest 64-bit value, which neither a signed integer nor a double could
  // carry through exactly.
  p.rlimits = {{"RLIMIT_NOFILE", kU64Max, 1024}, {"RLIMIT_CORE", 0, 0}};
  p.no_new_privileges = true;
  p.apparmor_profile = "profile";
  p.oom_score_adj = -999;
  p.selinux_label = "system_u:system_r:container_t:s0";
  s.root = Root{"rootfs", true};
  s.hostname = Odd("host");
  s.mounts = {{"/proc", "proc", "proc", {}}, {"/d", "bind", "/s", {"rbind", "ro"}}};
  Hooks& h = s.hooks.emplace();
  // Across the six lists the last member is positive, absent, zero and negative, so that an
  // optional set to 0 is told apart from one that is not set.
  h.prestart = {{"/bin/a", {"a", "1"}, {"X=1"}, 5}};
  h.create_runtime = {{"/bin/b", {}, {}, std::nullopt}};
  h.create_container = {{"/bin/c", {"c"}, {}, 0}};
  h.start_container = {{"/bin/d", {}, {"D=1"}, -1}};
  h.poststart = {{"/bin/e", {}, {}, std::nullopt}, {"/bin/f", {}, {}, 1}};
  h.poststop = {{Odd("/bin/g"), {}, {}, std::nullopt}};
  // Given out of order, with a key that itself needs escaping and an empty value: in byte order
  // they are "B", "a<b", "z".
  s.annotations = {{"z", "1"}, {"a<b", Odd("v")}, {"B", ""}};
  Linux& l = s.linux.emplace();
  l.uid_mappings = {{0, 100000, 65536}};
  l.gid_mappings = {{0, 100000, 65536}, {65536, 1, 1}};
  l.sysctl = {{"net.ipv4.ip_forward", "1"}, {"kernel.shm_rmid_forced", "0"}};
  LinuxResources& r = l.resources.emplace();
  // The first rule leaves both numbers unset, the third sets them to 0 and -1: only the unset ones
  // may be missing from the output.
  r.devices = {{false, "", std::nullopt, std::nullopt, "rwm"},
               {true, "c", 1, 3, "rw"},
               {true, "b", 0, -1, ""}};
  r.memory = LinuxMemory{1 << 30, 0, -1, kI64Min, 7, 60, true, false};
  r.cpu = LinuxCPU{1024, -1, 0, 100000, 950000, 1000000, "0-3", "0", 1};
  r.pids = LinuxPids{-1};
  // Each weighted device sets just one of its two optional weights, so each is seen present and
  // absent.
  r.block_io = LinuxBlockIO{500,
                            10,
                            {{8, 0, 600, std::nullopt}, {8, 16, std::nullopt, 300}},
                            {{8, 0, kU64Max}},
                            {{8, 1, 2}},
                            {{8, 2, 3}},
                            {{8, 3, 0}}};
  r.hugepage_limits = {{"2MB", 1 << 20}, {"1GB", 0}};
  r.network = LinuxNetwork{0x100001, {{"eth0", 5}, {"lo", 0}}};
  // One entry has only the first limit, one only the second, and one has neither, which still has
  // to keep its key.
  r.rdma = {{"mlx5_1", {3, std::nullopt}}, {"mlx4_0", {std::nullopt, 10000}}, {"x", {}}};
  r.unified = {{"memory.high", "max"}, {"io.weight", "default 100"}};
  l.cgroups_path = "/ow/c1";
  l.namespaces = {{"pid", ""}, {"network", "/proc/1/ns/net"}, {"mount", ""}};
  // Octal 0666 is 438 in decimal. The second device leaves the mode unset and sets only the last
  // of the three optional members.
  l.devices = {{"/dev/fuse", "c", 10, 229, 0666, 0, 0},
               {"/dev/x", "b", 7, 0, std::nullopt, std::nullopt, 5}};
  LinuxSeccomp& sc = l.seccomp.emplace();
  sc.default_action = "SCMP_ACT_ERRNO";
  sc.default_errno_ret = 1;
  sc.architectures = {"SCMP_ARCH_X86_64", "SCMP_ARCH_X86"};
  sc.flags = {"SECCOMP_FILTER_FLAG_LOG"};
  sc.listener_path = "/run/seccomp.sock";
  sc.listener_metadata = Odd("meta");
  // The first rule has neither an errno value nor arguments; the second has an errno value of 0,
  // which is still a set value.
  sc.syscalls = {{{"read", "write"}, "SCMP_ACT_ALLOW", std::nullopt, {}},
                 {{"personality"},
                  "SCMP_ACT_ALLOW",
                  0,
                  {{0, 0, 0, "SCMP_CMP_EQ"}, {1, 8, 9, "SCMP_CMP_MASKED_EQ"}}}};
  l.rootfs_propagation = "rslave";
  l.masked_paths = {"/proc/kcore", "/sys/firmware"};
  l.readonly_paths = {"/proc/sys"};
  l.mount_label = "label";
  l.intel_rdt = LinuxIntelRdt{"clos", "L3:0=ff", "MB:0=70"};
  l.personality = LinuxPersonality{"LINUX32", {"f"}};
  return s;
}

// Values with nothing but the fields that are always written.
Spec SparseSpec() {
  Spec s;
  // Each emplace() makes the optional part present with its default contents, so the encoder has
  // to decide field by field what is still written inside it.
  s.process.emplace().capabilities.emplace();
  s.hooks.emplace();
  Linux& l = s.linux.emplace();
  LinuxResources& r = l.resources.emplace();
  r.memory.emplace();
  r.cpu.emplace();
  r.pids.emplace();
  r.block_io.emplace();
  r.network.emplace();
  // Not a statement without effect: operator[] inserts an entry with neither limit set.
  r.rdma["r"];
  l.seccomp.emplace().syscalls.emplace_back();
  l.intel_rdt.emplace();
  l.personality.emplace();
  l.devices.emplace_back();
  l.namespaces.emplace_back();
  return s;
}

// The forms of one set of values, one "name<TAB>compact JSON" line each.
std::string Encodings() {
  const Spec rich = RichSpec();
  const Spec sparse = SparseSpec();
  std::string out;
  // The tab and the newline can serve as separators because the encoder escapes those characters
  // inside strings. The order of the calls below is part of the recorded file.
  auto line = [&](std::string_view name, const std::string& json) {
    out += std::string(name) + "\t" + json + "\n";
  };
  line("empty", ToJson(Spec{}));
  line("sparse", ToJson(sparse));
  line("rich", ToJson(rich));
  line("rich.linux", ToJson(*rich.linux));
  line("rich.resources", ToJson(*rich.linux->resources));
  line("rich.process", ToJson(*rich.process));
  // Decoded and encoded again (invalid UTF-8 has become U+FFFD by then).
  auto decoded = SpecFromJson(ToJson(rich));
  // A failed decoding becomes a line of its own, so the comparison shows the error text and the
  // lines after it are still produced.
  line("rich.decoded", decoded ? ToJson(*decoded) : "error " + decoded.error().Text());
  line("sparse.linux", ToJson(*sparse.linux));
  line("sparse.resources", ToJson(*sparse.linux->resources));
  line("sparse.process", ToJson(*sparse.process));
  line("default.resources", ToJson(LinuxResources{}));
  line("default.process", ToJson(Process{}));
  return out;
}

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime, modulo 2^64
// through unsigned overflow. The loop variable is unsigned because a negative char would be
// sign-extended and flip the upper bits too. Recorded digests need a fixed function; std::hash
// promises no particular values.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What decoding a document gives: its error, or a digest of its values encoded again.
std::string Outcome(const Result<Spec>& spec) {
  // An accepted document is recorded too: if a replacement came to decode to a different value,
  // its digest would change although there is no error.
  if (!spec) return "error " + spec.error().Text();
  return "ok " + std::to_string(Fnv1a(ToJson(*spec)));
}

// Every value of the rich document (the first element only of an array) replaced in turn by a
// value of each other kind, and each member removed.
std::string Refusals() {
  const nlohmann::json doc = nlohmann::json::parse(ToJson(RichSpec()));
  // The numbers sit just outside common ranges: -1 for unsigned fields, 4294967296 (2^32) for
  // 32-bit ones, 18446744073709551615 (2^64 - 1) for signed 64-bit ones, 1.5 for integers.
  const std::vector<nlohmann::json> replacements = {nullptr,
                                                    "x",
                                                    -1,
                                                    4294967296,
                                                    18446744073709551615ull,
                                                    1.5,
                                                    true,
                                                    nlohmann::json::object(),
                                                    nlohmann::json::array()};
  std::string out;
  std::vector<nlohmann::json::json_pointer> paths;
  const nlohmann::json flat = doc.flatten();
  // Every inner node as well as every leaf.
  for (const auto& [key, value] : flat.items()) {
    nlohmann::json::json_pointer p(key);
    // flatten() names leaves only, so the parents are added by walking up: "/process/user/uid"
    // also gives "/process/user" and "/process". Siblings share parents, hence the search for
    // duplicates. The root, an empty pointer, is left out.
    for (; !p.empty(); p = p.parent_pointer()) {
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
  }
  std::sort(paths.begin(), paths.end(),
            [](const auto& a, const auto& b) { return a.to_string() < b.to_string(); });
  for (const auto& p : paths) {
    const std::string text = p.to_string();
    // Beyond the first element of an array: the same decoder as the first.
    bool later_element = false;
    // Looks at every step of the path, not just the last: "/mounts/1/type" is skipped because of
    // its "1", while "/mounts/0/type" stays.
    for (nlohmann::json::json_pointer q = p; !q.empty(); q = q.parent_pointer()) {
      if (doc.at(q.parent_pointer()).is_array() && q.back() != "0") later_element = true;
    }
    if (later_element) continue;
    for (const auto& r : replacements) {
      // A fresh copy for each replacement, so that a document differs from the rich one in a
      // single place.
      nlohmann::json changed = doc;
      changed[p] = r;
      out += text + "\t" + r.dump() + "\t" + Outcome(SpecFromJson(changed.dump())) + "\n";
    }
    // Only members of objects are removed. Erasing element 0 of an array would just move the next
    // one into its place.
    if (!doc.at(p.parent_pointer()).is_array()) {
      nlohmann::json changed = doc;
      changed.at(p.parent_pointer()).erase(p.back());
      out += text + "\tremoved\t" + Outcome(SpecFromJson(changed.dump())) + "\n";
    }
  }
  return out;
}

TEST(SpecJsonGoldenTest, EncodingsAreTheRecordedBytes) {
  EXPECT_EQ(Encodings(), ReadFile(kTestdata + "encodings.golden"));
  // The recorded file ends with a newline that ToIndentedJson does not write.
  EXPECT_EQ(ToIndentedJson(RichSpec()) + "\n", ReadFile(kTestdata + "rich_config.json"));
}

TEST(SpecJsonGoldenTest, DecodingGivesTheRecordedValuesAndRefusals) {
  auto rich = SpecFromJson(ReadFile(kTestdata + "rich_config.json"));
  ASSERT_TRUE(rich) << rich.error().Text();
  // Both sides have been decoded once. RichSpec() itself still holds the invalid byte 0xff, which
  // is U+FFFD after decoding, so it is not compared directly.
  EXPECT_EQ(ToJson(*rich), ToJson(*SpecFromJson(ToJson(RichSpec()))));
  EXPECT_EQ(Refusals(), ReadFile(kTestdata + "refusals.golden"));
}

}  // namespace
}  // namespace ow::lib::ocirt::specs
