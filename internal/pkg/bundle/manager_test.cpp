// Bundles from real SIF images (busybox-static in squashfs, written by our SIF writer): loop
// devices, squashfs and overlay mounts, the injectors' files and config.json, deletion, failures
// at each step of creation, and the clean-up of an earlier run's bundles.
#include "internal/pkg/bundle/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/vuzuvivoz/failing_bundle_steps.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocibundle/sif/sif_bundle.h"
#include "tests/support/ocibundle_testing.h"
#include "internal/pkg/ocibundle/tools/bundle.h"
#include "lib/base/process.h"
#include "tests/support/base_testing.h"
#include "lib/ocirt/crun.h"
#include "lib/sif/sif.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/testing.h"

namespace ow::bundle {
namespace {

namespace specs = ow::lib::ocirt::specs;
namespace injector = ow::ocibundle::injector;
using ow::base_testing::ModeOf;
using ow::base_testing::RawEntries;
using ow::testing::ReadFile;
using ow::testing::TempDir;

constexpr char kCrun[] = "/usr/bin/crun";
constexpr char kLosetup[] = "/usr/sbin/losetup";

// CreateAndDelete looks for the effects of Env, Volumes, WorkingDir and StopSignal, so a change
// here needs one there. WorkingDir differs from the request's "/" to show which of the two wins.
const char kConfigJson[] =
    R"({"Env":["IMAGE_ENV=1","PATH=/bin"],"Volumes":{"/data":{}},"WorkingDir":"/tmp",)"
    R"("Cmd":["/bin/true"],"StopSignal":"SIGINT"})";

struct MountEntry {
  std::string point, fstype, source, options;
};

// Keeps the order of mountinfo, which the tests rely on when they index the result: a mount
// stacked on another comes after it.
std::vector<MountEntry> MountsUnder(const std::string& dir) {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, word;
    f >> id >> parent >> dev >> root >> point >> opts;
    // A varying number of optional fields precedes the lone "-". In "36 35 0:50 / /b/rootfs rw
    // shared:1 - overlay overlay rw" the loop skips "shared:1", and the type, source and options
    // follow.
    while (f >> word && word != "-") {
    }
    MountEntry e;
    e.point = point;
    f >> e.fstype >> e.source >> e.options;
    // Joins the mount's own options and those of its file system, as in "ro,relatime|ro", so a
    // check can start at the front for the first or search the whole for the second.
    e.options = opts + "|" + e.options;
    if (point == dir || point.starts_with(dir + "/")) out.push_back(e);
  }
  return out;
}

// sysfs ends its values with a newline, which is cut so that they compare equal to plain text.
std::string SysLoop(int n, const std::string& attr) {
  std::string v = ReadFile("/sys/block/loop" + std::to_string(n) + "/" + attr);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The loop devices whose backing file is `image`.
std::vector<int> LoopsOf(const std::string& image) {
  std::vector<int> out;
  // Looks at loop0 to loop255 and compares the full path, so an image reached through another
  // mount point counts as a different file.
  for (int n = 0; n < 256; ++n) {
    if (SysLoop(n, "loop/backing_file") == image) out.push_back(n);
  }
  return out;
}

// Makes a new specification per call, so edits made during one creation do not reach the next.
// With its arguments cleared, the request falls back to the image's run action.
std::shared_ptr<specs::Spec> RequestSpec() {
  auto spec = std::make_shared<specs::Spec>();
  owspec::Default(*spec);
  spec->process->args.clear();
  return spec;
}

// The agent's own chain.
ocibundle::Injectors Chain(std::string user_spec = "") {
  return injector::NewChain(std::move(user_spec), "/var/log/c1.log", nullptr, lease::Lease{});
}

// Builds one image for the suite and gives each test its own root directory and manager. The
// manager's steps pass through hook_, which lets a test fail a chosen one. Tests list their
// identifiers in ids_ so that TearDown can delete the bundles even after an assertion ended the
// test early.
class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This runs before a test's own requirement checks, so without root it leaves images_ null and
    // made_ false, and the suite's teardown deletes a null pointer, which does nothing.
    if (::geteuid() != 0) return;
    images_ = new TempDir;
    ocibundle::testing::ImageOptions o;
    o.config_json = kConfigJson;
    image_ = *images_ / "busybox.sif";
    made_ = ocibundle::testing::MakeImage(images_->Path(), image_, o).has_value();
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  void SetUp() override {
    // The requirements come before the check of made_, so a missing one is named instead of
    // showing up as a failed image.
    OW_REQUIRE_ROOT("bundles need root");
    OW_REQUIRE_PROGRAM(ocibundle::testing::kMksquashfs);
    OW_REQUIRE_PROGRAM(ocibundle::testing::kBusybox);
    ASSERT_TRUE(made_);
    root_ = dir_ / "bundles";
    // The steps hold `this` and read hook_ at each call, so a test can set or change the hook
    // after the manager exists.
    auto m = NewManager(
        root_, std::make_shared<failpoints::FailingBundleSteps>(
                   ocibundle::tools::HostSteps(), [this](std::string_view step) -> Result<> {
                     return hook_ ? hook_(step) : Result<>{};
                   }));
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    manager_ = std::move(*m);
  }
  void TearDown() override {
    // A test's hook may refer to that test's local variables, which are gone by now, so it is
    // dropped before any further work on bundles.
    hook_ = nullptr;
    // Null when SetUp stopped before making a manager.
    if (manager_) {
      for (const auto& id : ids_) (void)manager_->DeleteBundle(id);
    }
  }
  // Nothing of any bundle is left: no mount, no directory, no loop device over the image.
  void ExpectNothingLeft(const std::string& what) {
    EXPECT_TRUE(MountsUnder(root_).empty()) << what;
    EXPECT_TRUE(RawEntries(root_).empty()) << what << ": " << RawEntries(root_).size();
    // An autoclear device is released when its last user lets go, which may be shortly after the
    // unmount returns, so the check is repeated for a while.
    EXPECT_TRUE(ow::testing::Eventually([&] { return LoopsOf(image_).empty(); })) << what;
  }

  static inline TempDir* images_ = nullptr;
  static inline std::string image_;
  static inline bool made_ = false;
  TempDir dir_;
  std::string root_;
  // Asked before each step of a bundle's assembly; every step goes on while it is empty.
  std::function<Result<>(std::string_view step)> hook_;
  // Declared after dir_ and hook_, so it is destroyed before them, while the directory and the
  // hook its steps call still exist.
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> ids_;
};

// Follows one bundle through its whole life: mounts, loop device, file modes, the written
// specification and removal. The identity, host name and memory limit set in the request are found
// again in config.json.
TEST_F(BundleTest, CreateAndDelete) {
  auto spec = RequestSpec();
  spec->process->user.uid = ow::testing::kUnprivilegedId;
  spec->process->user.gid = ow::testing::kUnprivilegedId;
  spec->hostname = "box";
  spec->linux->namespaces.push_back({"network", ""});
  spec->linux->resources.emplace();
  spec->linux->resources->memory.emplace();
  // 64 << 20 is 67108864 bytes. The same figure has to come back below as the soft and the hard
  // RLIMIT_MEMLOCK.
  spec->linux->resources->memory->limit = 64 << 20;
  // This mask would turn a plain 0755 into 0700 and 0644 into 0600, so the mode checks below fail
  // unless the modes are set regardless of it.
  ow::base_testing::UmaskGuard umask(077);
  // Listed before the creation, so that a failed assertion further down still leads to a clean-up.
  ids_.push_back("c1");
  auto r = manager_->CreateBundle("c1", image_, spec, Chain());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto bundle = manager_->GetBundle("c1");
  ASSERT_NE(bundle, nullptr);
  const std::string b = bundle->Path();
  EXPECT_TRUE(b.starts_with(root_ + "/orbweave-")) << b;
  EXPECT_EQ(ModeOf(b), 0700u);
  EXPECT_EQ(bundle->GetImageConfig().stop_signal, "SIGINT");

  // rootfs: the overlay over the image's squashfs, from a read-only auto-clearing loop device
  // over exactly the partition's bytes.
  auto mounts = MountsUnder(b);
  std::vector<MountEntry> on_rootfs;
  for (const auto& m : mounts) {
    if (m.point == b + "/rootfs") on_rootfs.push_back(m);
  }
  // Both mounts sit on the same point. The image was mounted first, so it is entry 0, and the
  // overlay that covers it is entry 1.
  ASSERT_EQ(on_rootfs.size(), 2u);
  EXPECT_EQ(on_rootfs[0].fstype, "squashfs");
  EXPECT_TRUE(on_rootfs[0].options.starts_with("ro")) << on_rootfs[0].options;
  EXPECT_EQ(on_rootfs[1].fstype, "overlay");
  EXPECT_NE(on_rootfs[1].options.find("upperdir=" + b + "/overlay/upper"), std::string::npos);
  ASSERT_TRUE(on_rootfs[0].source.starts_with("/dev/loop"));
  // Cuts "/dev/loop", nine characters, so "/dev/loop7" gives 7.
  const int loop = std::stoi(on_rootfs[0].source.substr(9));
  auto image = lib::sif::Image::Open(image_);
  ASSERT_TRUE(image.has_value());
  auto part = image->PrimaryPartition();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(SysLoop(loop, "ro"), "1");
  EXPECT_EQ(SysLoop(loop, "loop/autoclear"), "1");
  EXPECT_EQ(SysLoop(loop, "loop/offset"), std::to_string(part->offset));
  EXPECT_EQ(SysLoop(loop, "loop/sizelimit"), std::to_string(part->size));
  // Asks losetup for the four values just read from sysfs, as a second view of the same device.
  Command losetup;
  losetup.path = kLosetup;
  losetup.argv = {kLosetup, "-l", "-n", "-O", "RO,AUTOCLEAR,OFFSET,SIZELIMIT", on_rootfs[0].source};
  losetup.out = Stdio::Pipe();
  auto listed = Execute(*Context::Background(), losetup);
  ASSERT_TRUE(listed.has_value());
  std::istringstream cols(listed->out);
  std::string ro, autoclear, offset, sizelimit;
  // The reads have to follow the column order given to -O.
  cols >> ro >> autoclear >> offset >> sizelimit;
  // Joined as text, "1" and "1" make "11": read-only and autoclear are both on.
  EXPECT_EQ(ro + autoclear, "11") << listed->out;
  EXPECT_EQ(offset, std::to_string(part->offset));
  EXPECT_EQ(sizelimit, std::to_string(part->size));

  // Layout and modes, whatever the umask.
  EXPECT_EQ(ModeOf(b + "/volumes"), 0755u);
  EXPECT_EQ(ModeOf(b + "/config.json"), 0600u);
  EXPECT_EQ(ModeOf(b + "/overlay/upper"), 0755u);
  EXPECT_EQ(ModeOf(b + "/overlay/work"), 0700u);
  for (const char* f : {"passwd", "group", "hostname", "hosts", "resolv.conf"}) {
    EXPECT_EQ(ModeOf(b + "/" + f), 0644u) << f;
  }
  EXPECT_EQ(ModeOf(b + "/script"), 0755u);
  EXPECT_EQ(ModeOf(b + "/volumes/_data"), 0755u);
  // The image shows through, and writes land in the writable layer.
  EXPECT_EQ(ReadFile(b + "/rootfs/etc/group"), "root:x:0:\nusers:x:100:user\nuser:x:1000:\n");
  ocibundle::testing::Put(b + "/rootfs/tmp/written", "w");
  EXPECT_EQ(ReadFile(b + "/overlay/upper/tmp/written"), "w");

  // config.json holds what the injectors did.
  auto saved = specs::SpecFromJson(ReadFile(b + "/config.json"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->root->path, b + "/rootfs");
  EXPECT_EQ(saved->hostname, "box");
  // The request had no arguments, so the process runs the action script, which is bound from the
  // bundle's "script" below.
  EXPECT_EQ(saved->process->args, std::vector<std::string>{"/.singularity.d/actions/run"});
  EXPECT_EQ(saved->process->cwd, "/");  // the request's, over the image's /tmp
  EXPECT_EQ(saved->process->user.uid, ow::testing::kUnprivilegedId);
  // A destination that is missing reads as an empty source and fails its comparison. Where one
  // occurs twice, the later mount wins, as it does in the container.
  std::map<std::string, std::string> binds;
  for (const auto& m : saved->mounts) binds[m.destination] = m.source;
  EXPECT_EQ(binds["/etc/passwd"], b + "/passwd");
  EXPECT_EQ(binds["/etc/group"], b + "/group");
  EXPECT_EQ(binds["/etc/hostname"], b + "/hostname");
  EXPECT_EQ(binds["/etc/hosts"], b + "/hosts");
  EXPECT_EQ(binds["/etc/resolv.conf"], b + "/resolv.conf");
  EXPECT_EQ(binds["/data"], b + "/volumes/_data");
  EXPECT_EQ(binds["/.singularity.d/actions/run"], b + "/script");
  EXPECT_TRUE(ReadFile(b + "/passwd").ends_with(":/bin/sh\n"));
  EXPECT_TRUE(ReadFile(b + "/hosts").ends_with("\n127.0.0.1 box\n"));
  EXPECT_EQ(ReadFile(b + "/hostname"), "box\n");
  const std::vector<std::string> env = saved->process->env;
  EXPECT_NE(std::find(env.begin(), env.end(), "IMAGE_ENV=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/bin"), env.end());
  // The limit is not part of the request itself; it is derived from the memory limit set above.
  auto memlock = std::find_if(saved->process->rlimits.begin(), saved->process->rlimits.end(),
                              [](const auto& l) { return l.type == "RLIMIT_MEMLOCK"; });
  ASSERT_NE(memlock, saved->process->rlimits.end());
  EXPECT_EQ(memlock->hard, 64u << 20);
  EXPECT_EQ(memlock->soft, 64u << 20);
  const std::string p(injector::kAnnotationPrefix);
  EXPECT_EQ(saved->annotations[p + "bundle.path"], b);
  // The annotation has to name the directory where the write to /tmp/written landed.
  EXPECT_EQ(saved->annotations[p + "writable.layer.path"], b + "/overlay/upper");
  EXPECT_EQ(saved->annotations[p + "log.path"], "/var/log/c1.log");
  EXPECT_EQ(saved->annotations[p + "image.path"], image_);

  ASSERT_TRUE(manager_->DeleteBundle("c1").has_value());
  // Already deleted, so TearDown has nothing left to do for it.
  ids_.clear();
  EXPECT_EQ(manager_->GetBundle("c1"), nullptr);
  // A second deletion is an error and not a silent success.
  EXPECT_EQ(manager_->DeleteBundle("c1").error().Text(), "bundle for c1 does not exist");
  ExpectNothingLeft("after delete");
}

// Stops creation at one point after another and checks that the mounts, directories and loop
// devices made up to there are gone. The same identifier is used throughout, so an entry left in
// the table would also show in the next round.
TEST_F(BundleTest, FailureAtEachStepLeavesNothing) {
  class Failing final : public ocibundle::Injector {
   public:
    Result<> Inject(ocibundle::Bundle&, const std::string&) override { return Fail("boom"); }
    // This name appears in the expected error, between the chain's prefix and "boom".
    std::string_view TypeName() const override { return "*injector.Failing"; }
  };
  // The rows follow the order of assembly, so later ones leave more to undo. The prefix in front
  // of "injected at" shows which stage passed the error on; "directory" and "save" come back
  // without one.
  struct Case {
    std::string step;  // "" for the failing injector
    std::string error;
  } cases[] = {
      {"directory", "injected at directory"},
      {"loop", "failed to find loop device: injected at loop"},
      {"generate", "failed to generate OCI bundle/config: injected at generate"},
      {"mount", "failed to mount SIF partition: injected at mount"},
      {"overlay-dir", "failed to create overlay: injected at overlay-dir"},
      {"overlay-layer", "failed to create overlay: injected at overlay-layer"},
      {"", "failed to create overlay: while running injectors: *injector.Failing: boom"},
      {"overlay-mount", "failed to create overlay: injected at overlay-mount"},
      {"save", "injected at save"},
  };
  for (const auto& c : cases) {
    // Replaced on each round, as it refers to the current row. For the row with an empty step no
    // name matches, so the steps go on and the injector is what fails.
    hook_ = [&](std::string_view step) -> Result<> {
      if (step == c.step) return Fail("injected at " + std::string(step));
      return {};
    };
    auto chain = Chain();
    // Five injectors run before the failing one, so the files they wrote into the bundle have to
    // be removed as well.
    if (c.step.empty()) chain.insert(chain.begin() + 5, std::make_shared<Failing>());
    auto r = manager_->CreateBundle("c1", image_, RequestSpec(), chain);
    ASSERT_FALSE(r.has_value()) << c.step;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(manager_->GetBundle("c1"), nullptr);
    ExpectNothingLeft(c.step);
  }
}

// Fixes the exact text reported for unusable images and for an unknown user, and checks that none
// of these failures leaves anything behind.
TEST_F(BundleTest, ErrorTexts) {
  // A bare squashfs file and a directory are recognised but are not SIF images, while the text
  // file is not recognised at all; the errors differ accordingly.
  const std::string sqfs = dir_ / "plain.sqfs";
  ocibundle::testing::ImageOptions plain;
  ASSERT_TRUE(ocibundle::testing::MakeTree(dir_ / "tree", plain).has_value());
  ASSERT_TRUE(
      ocibundle::testing::Run({ocibundle::testing::kMksquashfs, dir_ / "tree", sqfs, "-quiet"}));
  const std::string text = dir_.WriteFile("text.img", "not an image at all");
  // The working directory is named after the image, so "ext3.sif" is built in "work-ext3.sif" and
  // the trees do not mix.
  auto make = [&](const std::string& name, ocibundle::testing::ImageOptions o) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(ocibundle::testing::MakeImage(dir_ / ("work-" + name), path, o).has_value());
    return path;
  };
  ocibundle::testing::ImageOptions ext3;
  // The number comes back in the error text.
  ext3.fs_type = 2;
  ocibundle::testing::ImageOptions none;
  // With this value the image has no primary system partition to be found, which is the error
  // expected below.
  none.fs_type = 0;
  ocibundle::testing::ImageOptions bad_json;
  // Valid JSON of the wrong type: Env has to hold strings, so decoding stops at that member.
  bad_json.config_json = "{\"Env\": [1]}";
  struct Case {
    std::string image;
    std::string user_spec;
    std::string error;
  } cases[] = {
      {sqfs, "", sqfs + " is not a SIF image"},
      {dir_ / "tree", "", (dir_ / "tree") + " is not a SIF image"},
      {text, "", "failed to load SIF image " + text + ": image format not recognized"},
      {make("ext3.sif", ext3), "", "unsupported image fs type: 2"},
      {make("none.sif", none), "",
       "while getting root filesystem in SIF " + (dir_ / "none.sif") +
           ": no primary system partition found"},
      {make("json.sif", bad_json), "",
       "failed to write OCI configuration: failed to decode oci-config.json: json: cannot "
       "unmarshal member Env"},
      {image_, "ghost",
       "failed to create overlay: while running injectors: *injector.UserGroupInjector: invalid "
       "user spec \"ghost\": unable to find user ghost: no matching entries in passwd file"},
  };
  for (const auto& c : cases) {
    auto r = manager_->CreateBundle("c1", c.image, RequestSpec(), Chain(c.user_spec));
    ASSERT_FALSE(r.has_value()) << c.image;
    EXPECT_EQ(r.error().Text(), c.error);
    // The unknown user is found out while the injectors run, after the image has been mounted, so
    // that row also covers unmounting.
    ExpectNothingLeft(c.error);
  }
}

// Covers two bundles over one image on read-only storage, a third creation under a used
// identifier, and a restart that finds bundles nobody deleted.
TEST_F(BundleTest, ReadOnlyImageSharedLoopCollisionAndRestart) {
  // The image on read-only storage, with a root that is not read-only: images are only read.
  const std::string ro_dir = dir_ / "ro-images";
  ::mkdir(ro_dir.c_str(), 0755);
  ASSERT_EQ(::mount(images_->Path().c_str(), ro_dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  // A bind mount ignores MS_RDONLY when it is first made, so a remount is needed to make it
  // read-only.
  ASSERT_EQ(::mount(nullptr, ro_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  // Runs at the end of the test body, ahead of TearDown. After an early failure, loop devices may
  // still hold the image open, and MNT_DETACH lets the unmount succeed even then.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{ro_dir};
  const std::string ro_image = ro_dir + "/busybox.sif";
  ids_ = {"a", "b"};
  ASSERT_TRUE(manager_->CreateBundle("a", ro_image, RequestSpec(), Chain()).has_value());
  ASSERT_TRUE(manager_->CreateBundle("b", ro_image, RequestSpec(), Chain()).has_value());
  EXPECT_NE(manager_->GetBundle("a")->Path(), manager_->GetBundle("b")->Path());
  // Two bundles of one image share its loop device.
  EXPECT_EQ(LoopsOf(ro_image).size(), 1u);

  // The losing bundle is fully assembled and then taken down, although it shares its loop device
  // with the others. The checks below show that two directories remain and that the first bundle's
  // root can still be read.
  auto collision = manager_->CreateBundle("a", ro_image, RequestSpec(), Chain());
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error().Text(), "bundle collision with a");
  EXPECT_EQ(RawEntries(root_).size(), 2u);
  EXPECT_EQ(ReadFile(manager_->GetBundle("a")->Rootfs() + "/etc/group").substr(0, 5), "root:");

  // A crash: the manager goes without deleting. The next start takes everything down.
  manager_.reset();
  // The next manager starts with an empty table, so these identifiers would mean nothing to it.
  ids_.clear();
  for (const std::string& dir : LeftoverBundles(root_)) {
    EXPECT_TRUE(RemoveLeftoverBundle(dir)) << dir;
  }
  // The start itself leaves old bundles alone, which is why they were removed first. The empty
  // root afterwards also shows that the overlay probe cleaned up its own directories.
  auto again = NewManager(root_);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  manager_ = std::move(*again);
  EXPECT_TRUE(MountsUnder(root_).empty());
  EXPECT_TRUE(RawEntries(root_).empty());
  EXPECT_TRUE(ow::testing::Eventually([&] { return LoopsOf(ro_image).empty(); }));
}

// Combines the tmpfs layer with a read-only root, calling the bundle directly because the manager
// picks tmpfs by its own probe.
TEST_F(BundleTest, ReadOnlyRootOnTmpfsLayer) {
  // A bundle made the way the manager makes it when its root cannot hold an upper layer.
  const std::string b = dir_ / "bundle";
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  // The last argument asks for the tmpfs, as the manager does when tmpfs_overlay_ is set.
  auto made = ocibundle::sif::New(image_, b, true);
  ASSERT_TRUE(made.has_value());
  auto bundle = std::move(*made);
  auto spec = RequestSpec();
  spec->root->readonly = true;
  auto r = bundle->Create(spec, Chain());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto mounts = MountsUnder(b);
  // In order of mounting: the image, the tmpfs for the layer's directories, and the overlay on top
  // of the image.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].point, b + "/overlay");
  EXPECT_EQ(mounts[1].fstype, "tmpfs");
  // 65536k is 65536 * 1024 = 67108864 bytes, or 64 MiB.
  EXPECT_NE(mounts[1].options.find("size=65536k"), std::string::npos) << mounts[1].options;
  EXPECT_EQ(mounts[2].point, b + "/rootfs");
  // In a lowerdir list the leftmost directory is on top, so what was prepared in "top" covers the
  // image.
  EXPECT_NE(mounts[2].options.find("lowerdir=" + b + "/overlay/top:" + b + "/rootfs"),
            std::string::npos)
      << mounts[2].options;
  EXPECT_EQ(ModeOf(b + "/overlay/top"), 0755u);
  EXPECT_EQ(ModeOf(b + "/overlay/upper"), 0u);
  EXPECT_EQ(ModeOf(b + "/overlay/work"), 0u);
  // The image has no /dev: the mount point made in the writable layer shows in the root, which
  // cannot be written.
  EXPECT_EQ(ModeOf(b + "/rootfs/dev"), 0755u);
  // The test runs as root, whom directory modes would not stop, so the refusal has to come from
  // the overlay being read-only.
  EXPECT_EQ(::mkdir((b + "/rootfs/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  ASSERT_TRUE(bundle->Delete().has_value());
  EXPECT_TRUE(MountsUnder(b).empty());
  EXPECT_EQ(ModeOf(b), 0u);
  EXPECT_TRUE(ow::testing::Eventually([&] { return LoopsOf(image_).empty(); }));
}

// Runs /bin/id in a real container and compares its output, which shows that the user asked for in
// the chain reaches the process along with its groups.
TEST_F(BundleTest, ContainerRunsAsTheRequestedUser) {
  OW_REQUIRE_PROGRAM(kCrun);
  // crun leaves the container's init to us as its subreaper.
  ASSERT_TRUE(lib::ocirt::SetChildSubreaper().has_value());
  lib::ocirt::CrunConfig config;
  config.root = dir_ / "crun-state";
  config.shared_dirs = {root_};
  auto crun = lib::ocirt::Crun::New(config);
  ASSERT_TRUE(crun.has_value()) << crun.error().Text();

  auto spec = RequestSpec();
  spec->process->args = {"/bin/id"};
  // The output is read from a pipe, so the process must not get a terminal.
  spec->process->terminal = false;
  ids_.push_back("run1");
  auto r = manager_->CreateBundle("run1", image_, spec, Chain("user"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string b = manager_->GetBundle("run1")->Path();

  int fds[2];
  // Close-on-exec keeps stray copies of the pipe out of the programs started here; a forgotten
  // copy of the write end would hold back the end of the output.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string id = "ow-sif-test-run1";
  // Standard output and error share the write end, so a message from a failed start ends up in the
  // text shown on failure.
  auto init = (*crun)->Create(id, b, "", lib::ocirt::Stdio{-1, write_end.Get(), write_end.Get()});
  // While this process held its own write end, the read loop below would not see the end of the
  // output.
  write_end.Reset();
  ASSERT_TRUE(init.has_value()) << init.error().Text();
  ASSERT_TRUE((*crun)->Start(id).has_value());
  std::string out;
  char buf[4096];
  // Reads until the last writer has closed the pipe. Doing so before waiting matters, since a
  // process blocked on a full pipe would not exit.
  for (ssize_t n; (n = ::read(read_end.Get(), buf, sizeof(buf))) > 0;) out.append(buf, n);
  // Waits up to 120000 ms, two minutes. The container is then deleted ahead of the assertions, so
  // a failing one does not leave it behind.
  auto status = init->Wait(std::chrono::milliseconds(120000));
  (void)(*crun)->Delete(id, true);
  // Both the result and the status inside it have to be present before the double dereference
  // below.
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->Success()) << out;
  // The image's "user" (1000, group 1000) with the group that names it, run through the stage
  // script over the exec action.
  EXPECT_EQ(out, "uid=1000(user) gid=1000(user) groups=100(users)\n");
}

}  // namespace
}  // namespace ow::bundle
