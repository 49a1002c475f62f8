/*
 * Checks the generator mostly by editing a specification the test itself holds and then reading
 * that object directly, which also proves that no copy was made. Output is compared as exact JSON
 * text, so a change in indentation, field order or the final newline fails here. The file tests
 * use a temporary directory and match whole error messages.
 */
#include "internal/pkg/ocispec/generator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace ow::ocispec {
namespace {

// With no specification given, the version is the only field set, so it is the only one that
// appears in the JSON.
TEST(GeneratorTest, NewOverNothingMakesAnEmptySpecification) {
  auto gen = Generator::New();
  EXPECT_EQ(gen.Encode(), "{\n\t\"ociVersion\": \"1.0.2-dev\"\n}");
}

TEST(GeneratorTest, EditsTheCallersSpecificationInPlace) {
  specs::Spec spec;
  auto gen = Generator::New(&spec);
  gen.SetRootPath("/b/rootfs");
  gen.AddBindMount("/src", "/dst", {"ro"});
  gen.AddRbindMount("/s2", "/d2");
  ASSERT_TRUE(spec.root);
  EXPECT_EQ(spec.root->path, "/b/rootfs");
  ASSERT_EQ(spec.mounts.size(), 2u);
  EXPECT_EQ(spec.mounts[0].type, "bind");
  EXPECT_EQ(spec.mounts[0].source, "/src");
  // The caller's options follow the inserted "bind", and with none given "rbind" stands alone.
  EXPECT_EQ(spec.mounts[0].options, (std::vector<std::string>{"bind", "ro"}));
  EXPECT_EQ(spec.mounts[1].options, (std::vector<std::string>{"rbind"}));
}

TEST(GeneratorTest, ProcessEnvironment) {
  specs::Spec spec;
  // The list holds "A" twice and also a longer name that starts with "A". Only the first "A="
  // entry may change: "A=3" stays as a duplicate, and "AB=5" must not be taken for a match.
  spec.process.emplace().env = {"A=1", "B=2", "A=3", "AB=5"};
  auto gen = Generator::New(&spec);
  gen.AddProcessEnv("A", "9");
  EXPECT_EQ(spec.process->env, (std::vector<std::string>{"A=9", "B=2", "A=3", "AB=5"}));
  EXPECT_EQ(gen.GetProcessEnv("A"), std::make_pair(std::string("9"), true));
  EXPECT_EQ(gen.GetProcessEnv("AB"), std::make_pair(std::string("5"), true));
  // Names are case-sensitive, so "a" is not found.
  EXPECT_EQ(gen.GetProcessEnv("a"), std::make_pair(std::string(), false));
  // Only the first "=" separates name from value, so a value may contain one itself.
  gen.AddProcessEnv("C", "x=y");
  EXPECT_EQ(spec.process->env.back(), "C=x=y");

  specs::Spec bare;
  auto g2 = Generator::New(&bare);
  EXPECT_FALSE(g2.GetProcessEnv("AB").second);
  EXPECT_TRUE(bare.process);  // the section is made on demand
}

TEST(GeneratorTest, Namespaces) {
  specs::Spec spec;
  auto gen = Generator::New(&spec);
  EXPECT_FALSE(gen.HasNamespace("network"));
  gen.AddOrReplaceLinuxNamespace("network", "");
  gen.AddOrReplaceLinuxNamespace("network", "/proc/1/fd/3");
  // "time" is not among the accepted types, so it is ignored and the count below stays at 1, the
  // second "network" call having replaced the path of the first.
  gen.AddOrReplaceLinuxNamespace("time", "/x");
  ASSERT_TRUE(spec.linux);
  ASSERT_EQ(spec.linux->namespaces.size(), 1u);
  EXPECT_EQ(spec.linux->namespaces[0].path, "/proc/1/fd/3");
  EXPECT_TRUE(gen.HasNamespace("network"));
  EXPECT_FALSE(gen.HasNamespace("time"));
}

TEST(GeneratorTest, Rlimits) {
  specs::Spec spec;
  auto gen = Generator::New(&spec);
  gen.AddProcessRlimits("RLIMIT_MEMLOCK", 10, 5);
  gen.AddProcessRlimits("RLIMIT_NOFILE", 1, 1);
  // The repeated type overwrites its entry in place: two entries remain, and RLIMIT_MEMLOCK is
  // still the first, now with 20 and 15.
  gen.AddProcessRlimits("RLIMIT_MEMLOCK", 20, 15);
  ASSERT_EQ(spec.process->rlimits.size(), 2u);
  EXPECT_EQ(spec.process->rlimits[0].hard, 20u);
  EXPECT_EQ(spec.process->rlimits[0].soft, 15u);
}

TEST(GeneratorTest, DeviceCgroupRules) {
  // Each case gives the file's mode, owner and group and the access expected for the process. The
  // 0600 case expects a rule with empty access, which is not the same as no rule; the 0240 case
  // matches both owner and group and must use the owner's bits only.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    dev_t rdev;
    const char* type;  // nullptr: no rule
    const char* access;
  };
  // The process runs as uid 1000, gid 100.
  const Case cases[] = {
      {"char 0666 other owner", S_IFCHR | 0666, 0, 0, makedev(195, 0), "c", "rw"},
      {"char 0600 other owner", S_IFCHR | 0600, 0, 0, makedev(195, 0), "c", ""},
      {"block owner bits", S_IFBLK | 0604, 1000, 0, makedev(7, 3), "b", "rw"},
      {"group bits", S_IFCHR | 0640, 0, 100, makedev(10, 200), "c", "r"},
      {"owner wins over group", S_IFCHR | 0240, 1000, 100, makedev(1, 1), "c", "w"},
      {"large numbers", S_IFCHR | 0004, 0, 0, makedev(4095 + 4096, 255 + 256 * 3), "c", "r"},
      {"regular file", S_IFREG | 0666, 0, 0, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    specs::Spec spec;
    spec.process.emplace().user.uid = 1000;
    spec.process->user.gid = 100;
    auto gen = Generator::New(&spec);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_rdev = c.rdev;
    gen.AddDeviceCgroup(&st);
    // The resources object must exist even for the regular file, which gets no rule.
    ASSERT_TRUE(spec.linux && spec.linux->resources);
    auto& devices = spec.linux->resources->devices;
    if (c.type == nullptr) {
      EXPECT_TRUE(devices.empty());
      continue;
    }
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].allow);
    EXPECT_EQ(devices[0].type, c.type);
    // The C library's major() and minor() check the generator's own bit shifts. The case with
    // major 8191 and minor 1023 needs the upper parts too, since 12 and 8 low bits hold no more
    // than 4095 and 255.
    EXPECT_EQ(devices[0].major, static_cast<int64_t>(major(c.rdev)));
    EXPECT_EQ(devices[0].minor, static_cast<int64_t>(minor(c.rdev)));
    EXPECT_EQ(devices[0].access, c.access);
  }
  specs::Spec spec;
  auto gen = Generator::New(&spec);
  gen.AddDeviceCgroup(nullptr);
  EXPECT_TRUE(spec.linux->resources->devices.empty());
  // Without a process section the bits for others apply.
  struct stat st {};
  st.st_mode = S_IFCHR | 0660;
  gen.AddDeviceCgroup(&st);
  // Owner and group are both 0 in this stat, but without a process there are no ids to compare, so
  // 0660 grants nothing.
  EXPECT_EQ(spec.linux->resources->devices.at(0).access, "");
}

TEST(GeneratorTest, Annotations) {
  specs::Spec spec;
  spec.annotations = {{"k", "v"}, {"empty", ""}};
  auto gen = Generator::New(&spec);
  EXPECT_EQ(gen.GetAnnotation("k"), "v");
  EXPECT_EQ(gen.GetAnnotation("none"), "");
  // The value of "empty" is "", so only ContainAnnotation can show that the key is there.
  EXPECT_TRUE(gen.ContainAnnotation("empty"));
  EXPECT_FALSE(gen.ContainAnnotation("none"));
}

TEST(GeneratorTest, SaveDropsAnEmptyLinuxSectionAndKeepsAFilledOne) {
  specs::Spec spec;
  spec.version = "1.0.2-dev";
  spec.linux.emplace();
  auto gen = Generator::New(&spec);
  EXPECT_EQ(gen.Encode(), "{\n\t\"ociVersion\": \"1.0.2-dev\"\n}");
  // Encode removes the section from the caller's object, not just from the text, so it has to be
  // created again below.
  EXPECT_FALSE(spec.linux);
  spec.linux.emplace().resources.emplace();  // "resources": {} is something
  EXPECT_EQ(gen.Encode(),
            "{\n\t\"ociVersion\": \"1.0.2-dev\",\n\t\"linux\": {\n\t\t\"resources\": {}\n\t}\n}");
}

TEST(GeneratorTest, SaveToFileRefusesASymbolicLinkAndTruncates) {
  ow::testing::TempDir dir;
  std::string target = dir.WriteFile("target", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  auto gen = Generator::New();
  // The link points to an existing writable file, so without O_NOFOLLOW the open would succeed and
  // overwrite the target.
  auto saved = gen.SaveToFile(dir / "link");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "open " + (dir / "link") + ": too many levels of symbolic links");
  EXPECT_EQ(ow::testing::ReadFile(target), "keep me");

  // The old content, 500 bytes, is longer than the new JSON, so a missing truncation would leave a
  // tail of "x" behind.
  std::string path = dir.WriteFile("config.json", std::string(500, 'x'), 0644);
  ASSERT_TRUE(gen.SaveToFile(path));
  EXPECT_EQ(ow::testing::ReadFile(path), "{\n\t\"ociVersion\": \"1.0.2-dev\"\n}");

  // Opening creates at most the last component, so missing parent directories are an error.
  auto missing = gen.SaveToFile(dir / "no/such/dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / "no/such/dir") + ": no such file or directory");
}

}  // namespace
}  // namespace ow::ocispec
