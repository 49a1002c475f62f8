// Bundles of hostile SIF images with the agent's own injector chain: files of the image that
// are no plain files, or are huge, and volumes that lead out of the root end the creation with
// a clear error, leave nothing behind, make nothing outside the bundle and cost no memory.
#include "internal/pkg/ocibundle/sif/sif_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/ocibundle/injector/injector.h"
#include "lib/base/fs.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/base_testing.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/testing.h"

namespace ow::ocibundle::sif {
namespace {

using ow::base_testing::RawEntries;
using ow::testing::TempDir;

// ru_maxrss is in KiB on Linux and is a high-water mark: it does not fall when memory is freed, so
// the difference of two readings shows growth beyond the earlier peak and nothing smaller.
long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

Result<> Check(int rc, const std::string& what) {
  if (rc != 0) return Fail(what + ": " + lib::gocompat::ErrnoText(errno));
  return {};
}

// Replaces the file `name` of the tree by what `make` puts at its path.
std::function<Result<>(const std::string&)> Replace(std::string name,
                                                    std::function<int(const std::string&)> make) {
  // Unlinks first because mknod, mkfifo and an O_EXCL open all fail on a path that exists. `name`
  // brings its own leading slash.
  return [name = std::move(name), make = std::move(make)](const std::string& tree) -> Result<> {
    const std::string path = tree + name;
    if (auto r = Check(::unlink(path.c_str()), "unlink " + path); !r) return r;
    return Check(make(path), "make " + path);
  };
}

bool MountedUnder(const std::string& dir) {
  for (const auto& m : ReadMountInfo()) {
    // The added slash keeps a sibling such as /t/bundle2 from counting as lying under /t/bundle.
    if (m.point == dir || m.point.starts_with(dir + "/")) return true;
  }
  return false;
}

// The image of `o` at `image` and a bundle of it at the new directory `b`, with the default
// specification.
void MakeImageBundle(const testing::ImageOptions& o, const std::string& image, const std::string& b,
                     std::unique_ptr<Bundle>& bundle, specs::Spec& spec) {
  // A fatal assertion leaves just this function, hence the results by reference and the
  // ASSERT_NO_FATAL_FAILURE round the calls.
  ASSERT_TRUE(testing::MakeImage(image + ".work", image, o).has_value());
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  auto made = New(image, b, false);
  ASSERT_TRUE(made.has_value());
  bundle = std::move(*made);
  owspec::Default(spec);
}

// Each case makes its own image and bundle at the same two paths, fails in the injectors and must
// leave the host as it was; the paths are cleared at the end of a round for the next one.
TEST(SifBundle, HostileImagesEndTheCreationWithNothingLeft) {
  OW_REQUIRE_ROOT("bundles need root");
  OW_REQUIRE_PROGRAM(testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(testing::kBusybox);
  // A user the image does not list, so that its files are read and copied.
  passwd* pw = ::getpwuid(ow::testing::kUnprivilegedId);
  OW_REQUIRE_OR_SKIP(pw != nullptr ? "" : "no unprivileged user on this host");
  const gid_t gid = pw->pw_gid;
  TempDir dir;
  TempDir sentinel;
  std::string ups;
  // More steps up than the path is deep do no harm, as ".." at / stays at /. If followed, the
  // volume would end as `made` inside the sentinel directory, which is checked to be empty.
  for (int i = 0; i < 24; ++i) ups += "../";
  const std::string escape = "/l/" + ups + sentinel.Path().substr(1) + "/made";

  // `edit` changes the image's tree and `config_json` gives its configuration; an empty `error`
  // picks the volume message instead of a file's.
  struct Case {
    std::string name;
    std::function<Result<>(const std::string&)> edit;
    std::string config_json;
    std::string error;  // after "<bundle>/rootfs"
  } cases[] = {
      {"block device passwd",
       Replace(
           "/etc/passwd",
           [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0644, makedev(7, 0)); }),
       "", "/etc/passwd: a block device, not a regular file"},
      {"zero device passwd",
       Replace(
           "/etc/passwd",
           [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 5)); }),
       "", "/etc/passwd: a character device, not a regular file"},
      {"FIFO group",
       Replace("/etc/group", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }), "",
       "/etc/group: a FIFO, not a regular file"},
      {"100 MB group",
       Replace("/etc/group",
               [](const std::string& p) {
                 const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                 if (fd < 0) return -1;
                 // Gives the file 104857600 bytes without writing them, far above the 8388608 the
                 // error names; being sparse, it takes next to no disk space.
                 const int r = ::ftruncate(fd, 100 << 20);
                 ::close(fd);
                 return r;
               }),
       "", "/etc/group: larger than 8388608 bytes"},
      {"volume behind a link loop",
       [](const std::string& tree) {
         // The link points to itself, so resolving /l ends in a loop; the volume is refused before
         // that, for its ".." element.
         return Check(::symlink("l", (tree + "/l").c_str()), "symlink");
       },
       "{\"Volumes\":{\"" + escape + "\":{}}}", ""},
  };
  // Taken once before all cases, so the check at the end covers their combined growth.
  const long peak_before = PeakKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ImageOptions o;
    o.edit = c.edit;
    o.config_json = c.config_json;
    const std::string image = dir / "image.sif";
    const std::string b = dir / "bundle";
    std::unique_ptr<Bundle> bundle;
    auto spec = std::make_shared<specs::Spec>();
    ASSERT_NO_FATAL_FAILURE(MakeImageBundle(o, image, b, bundle, *spec));
    spec->process->user.uid = ow::testing::kUnprivilegedId;
    spec->process->user.gid = gid;
    auto r = bundle->Create(spec, injector::NewChain("", dir / "c.log", nullptr, lease::Lease{}));
    ASSERT_FALSE(r.has_value());
    // The wrong file types are refused at the open and the oversized file at the read, so the word
    // "larger" in the case picks the verb.
    const std::string error =
        c.error.empty()
            ? "*injector.VolumeInjector: invalid volume " + lib::gocompat::Quote(escape) +
                  ": holds a \"..\" element"
            : "*injector.UserGroupInjector: " +
                  std::string(c.error.find("larger") != std::string::npos ? "read " : "open ") + b +
                  "/rootfs" + c.error;
    EXPECT_EQ(r.error().Text(), "failed to create overlay: while running injectors: " + error);
    EXPECT_FALSE(MountedUnder(b));
    // The injectors run after Create has registered its clean-up, so their failure takes the
    // bundle directory away too.
    EXPECT_EQ(::access(b.c_str(), F_OK), -1) << "the bundle is gone";
    EXPECT_TRUE(RawEntries(sentinel.Path()).empty());
    ::rmdir(b.c_str());
    ::unlink(image.c_str());
  }
  // 32 << 10 KiB are 32 MiB, less than a third of the 100 MiB file, so holding that file whole in
  // memory would go past the limit.
  EXPECT_LT(PeakKiB() - peak_before, 32 << 10) << "KiB";
}

// Volumes up to the bound are made in one pass over the mounts; beyond it the image is refused
// before anything is made.
TEST(SifBundle, VolumesUpToTheBoundAndNoMore) {
  OW_REQUIRE_ROOT("bundles need root");
  OW_REQUIRE_PROGRAM(testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(testing::kBusybox);
  TempDir dir;
  // The expected text below puts the bound at 1000, so the rounds use 1000 volumes, which must
  // work, and 1001, which must not.
  for (const std::size_t count : {kMaxImageVolumes, kMaxImageVolumes + 1}) {
    SCOPED_TRACE(count);
    std::string volumes;
    for (std::size_t i = 0; i < count; ++i) {
      // A comma goes before all but the first entry: "/v/0":{},"/v/1":{}.
      volumes += (i ? ",\"/v/" : "\"/v/") + std::to_string(i) + "\":{}";
    }
    testing::ImageOptions o;
    o.config_json = "{\"Volumes\":{" + volumes + "}}";
    const std::string image = dir / "image.sif";
    const std::string b = dir / "bundle";
    std::unique_ptr<Bundle> bundle;
    auto spec = std::make_shared<specs::Spec>();
    ASSERT_NO_FATAL_FAILURE(MakeImageBundle(o, image, b, bundle, *spec));
    spec->process->args = {"/bin/true"};
    const auto start = std::chrono::steady_clock::now();
    auto r = bundle->Create(spec, injector::NewChain("", dir / "c.log", nullptr, lease::Lease{}));
    // The limit holds for the refused round as well as for the full assembly with its mounts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (count > kMaxImageVolumes) {
      ASSERT_FALSE(r.has_value());
      // The parser's message carries two prefixes, the inner from ReadImageConfig and the outer
      // from Create.
      EXPECT_EQ(r.error().Text(),
                "failed to write OCI configuration: failed to decode oci-config.json: image "
                "configuration: Volumes has 1001 entries, at most 1000 are allowed");
      // The configuration is read before the clean-up exists, so here the directory made by the
      // test stays.
      EXPECT_EQ(::access(b.c_str(), F_OK), 0) << "nothing made, nothing removed";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      std::size_t binds = 0;
      // Counts in the specification handed to Create, which the volume injector extended in place.
      for (const auto& m : spec->mounts) binds += m.destination.starts_with("/v/") ? 1 : 0;
      EXPECT_EQ(binds, count);
      ASSERT_TRUE(bundle->Delete().has_value());
    }
    EXPECT_FALSE(MountedUnder(b));
    ::rmdir(b.c_str());
    ::unlink(image.c_str());
  }
}

// A configuration object past its bound is refused from its descriptor's size: it is neither
// read nor parsed (these bytes are no JSON), and nothing is made.
TEST(SifBundle, AConfigurationPastItsSizeIsNeitherReadNorParsed) {
  OW_REQUIRE_ROOT("bundles need root");
  OW_REQUIRE_PROGRAM(testing::kMksquashfs);
  OW_REQUIRE_PROGRAM(testing::kBusybox);
  TempDir dir;
  testing::ImageOptions o;
  // One byte over the bound: 4194304 + 1 = 4194305, the number in the expected text.
  o.config_json = std::string(kMaxImageConfigBytes + 1, 'x');
  const std::string image = dir / "image.sif";
  const std::string b = dir / "bundle";
  std::unique_ptr<Bundle> bundle;
  auto spec = std::make_shared<specs::Spec>();
  ASSERT_NO_FATAL_FAILURE(MakeImageBundle(o, image, b, bundle, *spec));
  auto r = bundle->Create(spec, injector::NewChain("", dir / "c.log", nullptr, lease::Lease{}));
  ASSERT_FALSE(r.has_value());
  // "failed to read" and not "failed to decode" shows that the creation ended before the JSON
  // parser.
  EXPECT_EQ(r.error().Text(),
            "failed to write OCI configuration: failed to read oci-config.json section: image "
            "configuration: oci-config.json has 4194305 bytes, at most 4194304 are allowed");
  EXPECT_FALSE(MountedUnder(b));
  EXPECT_TRUE(RawEntries(b).empty());
  ::rmdir(b.c_str());
  ::unlink(image.c_str());
}

}  // namespace
}  // namespace ow::ocibundle::sif
