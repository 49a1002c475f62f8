// The injectors over a bundle of plain directories (what they see before the overlay is
// mounted), and the chain that runs them.
#include "internal/pkg/ocibundle/injector/injector.h"

#include <fcntl.h>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>

#include "lib/base/process.h"
#include "lib/gocompat/gocompat.h"
#include "tests/support/base_testing.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/testing.h"

namespace ow::ocibundle::injector {
namespace {

using ocibundle::testing::DirBundle;
using ocibundle::testing::MinimalSpec;
using ocibundle::testing::Put;
using ow::base_testing::ModeOf;
using ow::base_testing::UmaskGuard;
using ow::testing::ReadFile;
using ow::testing::TempDir;

// Each test starts with a fresh bundle directory holding rootfs, volumes and overlay, and with one
// spec behind a shared pointer. The bundles made by Bundle() share that spec, so what an injector
// changes is read back through spec_, and a test resets state by editing spec_ between runs, even
// after the bundle was built.
class InjectorTest : public ::testing::Test {
 protected:
  // Volumes and overlay exist but are empty before an injector runs, so whatever a test later
  // finds in them was put there by the injector.
  void SetUp() override {
    ::mkdir((dir_ / "rootfs").c_str(), 0755);
    ::mkdir((dir_ / "volumes").c_str(), 0755);
    ::mkdir((dir_ / "overlay").c_str(), 0755);
    spec_ = MinimalSpec(dir_ / "rootfs");
  }
  // Without an argument the image configuration is empty: no user, volumes, environment or command
  // to fall back on.
  DirBundle Bundle(ImageConfig image = {}) { return DirBundle(dir_.Path(), spec_, image); }
  std::string Root(const std::string& p) const { return dir_ / ("rootfs" + p); }
  std::string Writable() const { return dir_ / "overlay"; }
  // Compares the destination as text, so "/req/" is not found under "/req". The pointer leads into
  // spec_->mounts and is good until that vector changes; nullptr means no such mount.
  const specs::Mount* FindMount(std::string_view destination) const {
    for (const auto& m : spec_->mounts) {
      if (m.destination == destination) return &m;
    }
    return nullptr;
  }
  // The "=" is part of the compared prefix, so asking for PATH does not match a longer name such
  // as PATHS. The first match counts, and "<unset>" tells an absent variable from one set to the
  // empty string.
  std::string Env(std::string_view key) const {
    for (const auto& e : spec_->process->env) {
      if (e.starts_with(std::string(key) + "=")) return e.substr(key.size() + 1);
    }
    return "<unset>";
  }

  TempDir dir_;
  std::shared_ptr<specs::Spec> spec_;
};

// Counts its calls and fails when told to.
class Probe final : public Injector {
 public:
  Probe(std::string name, bool fail) : name_(std::move(name)), fail_(fail) {}
  // The call is counted before the failure is returned, so a failing probe still shows one call.
  Result<> Inject(Bundle&, const std::string&) override {
    ++calls;
    if (fail_) return Fail("probe failed");
    return {};
  }
  // The view points into name_, so it must not outlive the probe.
  std::string_view TypeName() const override { return name_; }
  int calls = 0;

 private:
  std::string name_;
  bool fail_;
};

// Eleven probes go through one chain and the third fails, so the counts show both that the earlier
// ones ran and that nothing after the failure did.
TEST_F(InjectorTest, ChainRunsInOrderAndStopsAtTheFirstFailure) {
  auto bundle = Bundle();
  auto chain = SpecInjector::New(bundle, Writable());
  ASSERT_TRUE(chain.has_value());
  // An empty list is a success, not an error.
  EXPECT_TRUE(chain->Inject({}).has_value());
  std::vector<std::shared_ptr<Probe>> probes;
  Injectors list;
  for (int i = 0; i < 11; ++i) {
    std::string name = i == 2 ? "*injector.HostsInjector" : "*injector.P" + std::to_string(i);
    probes.push_back(std::make_shared<Probe>(name, i == 2));
    // The list and probes share ownership, which lets the counts be read after the chain has run.
    list.push_back(probes.back());
  }
  auto r = chain->Inject(list);
  ASSERT_FALSE(r.has_value());
  // The chain puts the failing injector's TypeName and ": " before the injector's own error text.
  EXPECT_EQ(r.error().Text(), "*injector.HostsInjector: probe failed");
  // Probes 0, 1 and 2 ran once each, the failing one included; 3 to 10 were not reached.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probes[i]->calls, 1) << i;
  for (int i = 3; i < 11; ++i) EXPECT_EQ(probes[i]->calls, 0) << i;
}

// The check is made when the chain is created, so an incomplete spec is turned away before an
// injector could reach through an empty root, linux or process.
TEST_F(InjectorTest, ChainRefusesIncompleteSpecifications) {
  struct Case {
    std::function<void(specs::Spec&)> edit;
    std::string error;
  } cases[] = {
      {[](specs::Spec& s) { s.root.reset(); }, "bad OCI spec provided: Root is nil"},
      {[](specs::Spec& s) { s.linux.reset(); }, "bad OCI spec provided: Linux is nil"},
      {[](specs::Spec& s) { s.process.reset(); }, "bad OCI spec provided: Process is nil"},
  };
  for (const auto& c : cases) {
    // A new spec for each case: a part removed by the case before would otherwise still be gone
    // and its error would come up instead.
    auto spec = MinimalSpec(dir_ / "rootfs");
    c.edit(*spec);
    DirBundle bundle(dir_.Path(), spec);
    auto chain = SpecInjector::New(bundle, Writable());
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().Text(), c.error);
  }
  // A null spec pointer has an error of its own, apart from a spec that lacks a part.
  DirBundle empty(dir_.Path(), nullptr);
  EXPECT_EQ(SpecInjector::New(empty, Writable()).error().Text(), "empty OCI spec provided");
}

// The last line has no newline. A new entry can therefore not simply be appended, or it would run
// into the "user" line.
constexpr char kImagePasswd[] =
    "root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:Image User:/home/user:/bin/sh";
// This one does end in a newline. "user" is listed as a member of users (100) and wheel (10) but
// not of its own group 1000, which comes from the passwd entry instead.
constexpr char kImageGroup[] = "root:x:0:\nusers:x:100:user\nwheel:x:10:user\nuser:x:1000:\n";

TEST_F(InjectorTest, UserFromSpecOrImage) {
  Put(Root("/etc/passwd"), kImagePasswd);
  Put(Root("/etc/group"), kImageGroup);
  ImageConfig image;
  image.user = "user";
  // An empty spec falls back to the image's "user": uid and gid 1000 from passwd, then 100 and 10
  // from the group lines naming it, in file order. A spec that names a group leaves the additional
  // groups empty: "root:wheel" gives uid 0 and gid 10. The unlisted number 4242 is accepted with
  // gid 0.
  struct Case {
    std::string user_spec;
    uint32_t uid, gid;
    std::vector<uint32_t> additional;
  } cases[] = {
      {"", 1000, 1000, {100, 10}},    // the image's user and its groups
      {"1000:1000", 1000, 1000, {}},  // taken as it stands
      {"4242", 4242, 0, {}},          // not in the image
      {"root:wheel", 0, 10, {}},
  };
  for (const auto& c : cases) {
    // The ids are cleared so that a case cannot pass on what the previous one left behind.
    spec_->process->user = {};
    spec_->mounts.clear();
    auto bundle = Bundle(image);
    ASSERT_TRUE(UserGroupInjector(c.user_spec).Inject(bundle, Writable()).has_value());
    EXPECT_EQ(spec_->process->user.uid, c.uid) << c.user_spec;
    EXPECT_EQ(spec_->process->user.gid, c.gid) << c.user_spec;
    EXPECT_EQ(spec_->process->user.additional_gids, c.additional) << c.user_spec;
    EXPECT_TRUE(spec_->mounts.empty());
    // ModeOf gives 0 for a path that does not exist, and the tests here use that to check for
    // absence.
    EXPECT_EQ(ModeOf(dir_ / "passwd"), 0u) << "nothing staged";
  }
  auto bundle = Bundle(image);
  // An unknown name is an error, unlike the unknown number 4242 above, since there is no uid to
  // take from it.
  auto r = UserGroupInjector("ghost").Inject(bundle, Writable());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "invalid user spec \"ghost\": unable to find user ghost: no matching entries in "
            "passwd file");
}

// With an empty user spec and no user in the image, the ids already in the spec stand. The
// injector then copies the image's passwd and group into the bundle, adds the host's entries for
// those ids and binds the copies over the originals.
TEST_F(InjectorTest, RequestUserAddedToImageFiles) {
  // The host's nobody, which the image does not list.
  passwd* pw = ::getpwuid(ow::testing::kUnprivilegedId);
  OW_REQUIRE_OR_SKIP(pw != nullptr ? ""
                                   : "no user " + std::to_string(ow::testing::kUnprivilegedId) +
                                         " on this host");
  // The strings are copied out because getpwuid returns storage that later passwd lookups may
  // overwrite.
  const std::string name = pw->pw_name, home = pw->pw_dir;
  std::string gecos = pw->pw_gecos;
  // The entry is expected to keep just the part of the field before the first comma, so "Ann,Room
  // 1" would become "Ann".
  gecos = gecos.substr(0, gecos.find(','));
  const gid_t gid = pw->pw_gid;
  group* gr = ::getgrgid(gid);
  ASSERT_NE(gr, nullptr);
  const std::string group_name = gr->gr_name;

  Put(Root("/etc/passwd"), kImagePasswd);
  Put(Root("/etc/group"), kImageGroup);
  spec_->process->user.uid = ow::testing::kUnprivilegedId;
  spec_->process->user.gid = gid;
  auto bundle = Bundle();
  // Under this umask a file created with 0644 ends up 0600, so the 0644 checks below hold only if
  // the injector sets the mode itself.
  UmaskGuard umask(077);
  ASSERT_TRUE(UserGroupInjector("").Inject(bundle, Writable()).has_value());

  // The "\n" after the image's text is the one its last line lacks. The new entry takes name,
  // comment and home from the host but "/bin/sh" as its shell, whatever the host's entry says.
  EXPECT_EQ(ReadFile(dir_ / "passwd"), std::string(kImagePasswd) + "\n" + name +
                                           ":x:" + std::to_string(ow::testing::kUnprivilegedId) +
                                           ":" + std::to_string(gid) + ":" + gecos + ":" + home +
                                           ":/bin/sh\n");
  EXPECT_EQ(ModeOf(dir_ / "passwd"), 0644u);
  EXPECT_EQ(ModeOf(dir_ / "group"), 0644u);
  // The group file already ended in a newline, so no blank line may appear before the added group,
  // which lists the user as its member.
  EXPECT_EQ(ReadFile(dir_ / "group"), std::string(kImageGroup) + group_name +
                                          ":x:" + std::to_string(gid) + ":" + name + "\n");
  // The primary gid is listed among the additional groups too.
  EXPECT_EQ(spec_->process->user.additional_gids, std::vector<uint32_t>{gid});
  // Two binds are added, passwd first and then group.
  ASSERT_EQ(spec_->mounts.size(), 2u);
  EXPECT_EQ(spec_->mounts[0].destination, "/etc/passwd");
  EXPECT_EQ(spec_->mounts[0].source, dir_ / "passwd");
  EXPECT_EQ(spec_->mounts[0].options, std::vector<std::string>{"bind"});
  EXPECT_EQ(spec_->mounts[1].destination, "/etc/group");

  // An image /etc/passwd that links to an absolute path is read inside the image, where that
  // file already names the user: nothing is staged.
  ::unlink((dir_ / "passwd").c_str());
  ::unlink(Root("/etc/passwd").c_str());
  // This entry has the user's name but uid and gid 1, so it is the name that counts as already
  // listed.
  Put(Root("/srv/real-passwd"), name + ":x:1:1::/:/bin/sh\n");
  // Followed on the host, the link would lead to the host's /srv; it has to be resolved below
  // rootfs to find the file just written.
  ASSERT_EQ(::symlink("/srv/real-passwd", Root("/etc/passwd").c_str()), 0);
  spec_->mounts.clear();
  spec_->process->user.additional_gids.clear();
  // The staged passwd was removed above, so its absence afterwards shows that this run wrote no
  // copy.
  ASSERT_TRUE(UserGroupInjector("").Inject(bundle, Writable()).has_value());
  EXPECT_TRUE(spec_->mounts.empty());
  EXPECT_EQ(ModeOf(dir_ / "passwd"), 0u);

  // No /etc/passwd in the image: nothing, not even the group copy.
  ::unlink(Root("/etc/passwd").c_str());
  ::unlink((dir_ / "group").c_str());
  // The group copy of the first run was removed beforehand, for the same reason.
  ASSERT_TRUE(UserGroupInjector("").Inject(bundle, Writable()).has_value());
  EXPECT_EQ(ModeOf(dir_ / "group"), 0u);
}

// Peak resident memory of this process in KiB.
long PeakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. The value is a high-water mark that does not fall again, so it
  // is useful only as a difference between two calls.
  return u.ru_maxrss;
}

// An image's /etc/passwd or /etc/group that is no regular file, or a huge one, is refused with
// the path and what it is, without reading it: a device's bytes are never copied, /dev/zero
// costs no memory and a FIFO no wait.
TEST_F(InjectorTest, ImageFilesThatAreNoPlainFilesAreRefusedUnread) {
  OW_REQUIRE_ROOT("device nodes need root");
  passwd* pw = ::getpwuid(ow::testing::kUnprivilegedId);
  OW_REQUIRE_OR_SKIP(pw != nullptr ? "" : "no unprivileged user on this host");
  // Each make callback creates one kind of file at the given path and returns 0 on success, as the
  // system calls do.
  struct Case {
    std::string kind;
    std::function<int(const std::string&)> make;
    std::string error;  // after the file's path
  } cases[] = {
      {"block",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0644, makedev(7, 0)); },
       ": a block device, not a regular file"},
      {"zero",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 5)); },
       ": a character device, not a regular file"},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); },
       ": a FIFO, not a regular file"},
      {"dir", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); },
       ": a directory, not a regular file"},
      {"huge",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         if (fd < 0) return -1;
         // Growing the empty file with ftruncate gives 100 MiB of length without writing data.
         // That is far above the limit of 8388608 bytes, which is 8 MiB.
         const int r = ::ftruncate(fd, 100 << 20);
         ::close(fd);
         return r;
       },
       ": larger than 8388608 bytes"},
  };
  // Taken before the loop, so that the growth measured at the end covers all the cases together.
  const long peak_before = PeakKiB();
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + c.kind);
      // The image's /etc goes as a whole, as the last case may have left a device, a FIFO or a
      // directory there, and both staged copies go with it.
      for (const std::string& p : {Root("/etc"), dir_ / "passwd", dir_ / "group"}) {
        std::filesystem::remove_all(p);
      }
      Put(Root("/etc/passwd"), kImagePasswd);
      Put(Root("/etc/group"), kImageGroup);
      // Both files are written and then one is replaced, so the other stays valid and the error
      // can come only from the file under test.
      ASSERT_EQ(::unlink(Root(file).c_str()), 0);
      ASSERT_EQ(c.make(Root(file)), 0) << ow::lib::gocompat::ErrnoText(errno);
      // A wrong kind is reported as a failed "open", an excessive size as a failed "read".
      const std::string op = c.kind == "huge" ? "read " : "open ";
      const std::string error = op + Root(file) + c.error;
      // The request's user, added to copies of the image's files.
      spec_->mounts.clear();
      spec_->process->user = {};
      // The ids are set again for each case; with the empty user spec below they are what sends
      // the injector to copy the image's files.
      spec_->process->user.uid = ow::testing::kUnprivilegedId;
      spec_->process->user.gid = pw->pw_gid;
      auto bundle = Bundle();
      auto r = UserGroupInjector("").Inject(bundle, Writable());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), error);
      EXPECT_EQ(ModeOf(dir_ / "group"), 0u) << "nothing staged";
      // A user spec, resolved against the image's files.
      r = UserGroupInjector("1000").Inject(bundle, Writable());
      // A user number without a group still needs both files, passwd for the primary gid and group
      // for the memberships, so this fails whichever of the two is odd.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), error);
    }
  }
  // The bound is 32 MiB. Reading the 100 MiB file into memory, or /dev/zero without end, would go
  // well past it.
  EXPECT_LT(PeakKiB() - peak_before, 32 << 10) << "KiB";

  // A link is followed inside the image, to whatever it names there.
  std::filesystem::remove_all(Root("/etc"));
  Put(Root("/etc/group"), kImageGroup);
  ASSERT_EQ(::mkdir(Root("/dev").c_str(), 0755), 0);
  ASSERT_EQ(::mknod(Root("/dev/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
  // The host has a /dev/zero as well. The expected error names the node below rootfs, which shows
  // that the link was resolved inside the image.
  ASSERT_EQ(::symlink("/dev/zero", Root("/etc/passwd").c_str()), 0);
  auto bundle = Bundle();
  auto r = UserGroupInjector("1000").Inject(bundle, Writable());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "open " + Root("/dev/zero") + ": a character device, not a regular file");
}

// A volume of the image that is no absolute path below the container's root is refused before
// any volume directory is made, and no mount point is ever made outside the bundle: not behind
// a link loop (which the path resolver cannot follow) and not through "..".
TEST_F(InjectorTest, VolumesOutsideTheRootAreRefused) {
  // A directory outside the bundle, which has to be still empty at the end.
  TempDir sentinel;
  std::string ups;
  // Enough "../" to climb from a path inside the bundle to the host's root and beyond; extra ones
  // do no harm, as ".." at the root stays there.
  for (int i = 0; i < 24; ++i) ups += "../";
  // The leading slash is dropped so that the sentinel's path can follow the "../" chain. Joined
  // naively, the result would name "made" inside the sentinel on the host.
  const std::string out = ups + sentinel.Path().substr(1) + "/made";
  // A link that points to itself, so following it has no end.
  ASSERT_EQ(::symlink("l", Root("/l").c_str()), 0);
  const std::string host_dir = dir_ / "host-dir";
  ::mkdir(host_dir.c_str(), 0755);
  const std::string dotdot = "holds a \"..\" element";
  // The absolute path check comes first, as ".." alone is reported as not absolute. "/a/.." would
  // reduce to the root but is refused for its ".." element, while "//." has none and is recognised
  // as the root.
  struct Case {
    std::string volume, reason;
  } cases[] = {
      {"/l/" + out, dotdot},         {"/l/../../x", dotdot},
      {"/a/../../x", dotdot},        {"/a/..", dotdot},
      {".", "not an absolute path"}, {"..", "not an absolute path"},
      {"x", "not an absolute path"}, {"", "not an absolute path"},
      {"/", "the container's root"}, {"//.", "the container's root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    spec_->mounts.clear();
    ImageConfig image;
    // The good "/data" stands before the bad volume. No directory or mount for it may remain, so
    // the whole list has to be checked before work on the first volume begins.
    image.volumes = {"/data", c.volume};
    auto bundle = Bundle(image);
    auto r = VolumeInjector().Inject(bundle, Writable());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "invalid volume " + ow::lib::gocompat::Quote(c.volume) + ": " + c.reason);
    EXPECT_TRUE(spec_->mounts.empty());
    EXPECT_TRUE(ow::base_testing::RawEntries(dir_ / "volumes").empty());
  }
  // A mount point behind the loop fails; one through ".." stays in the writable layer.
  for (const std::string& destination : std::vector<std::string>{"/l/" + out, "/l/x"}) {
    // The source exists, so the failure can come only from resolving the destination.
    spec_->mounts = {{destination, "bind", host_dir, {"bind"}}};
    auto bundle = Bundle();
    auto r = FileDirInjector().Inject(bundle, Writable());
    ASSERT_FALSE(r.has_value()) << destination;
    EXPECT_EQ(r.error().Text(), "while resolving mount destination " + destination +
                                    ": secure join: too many links in " + destination);
  }
  // Here the climb is allowed but stops at the container's root: "/a/" followed by 24 "../" and
  // the sentinel's path ends up as that same path below the overlay.
  spec_->mounts = {{"/a/" + out, "bind", host_dir, {"bind"}}};
  auto bundle = Bundle();
  ASSERT_TRUE(FileDirInjector().Inject(bundle, Writable()).has_value());
  EXPECT_EQ(ModeOf(Writable() + sentinel.Path() + "/made"), 0755u);
  EXPECT_TRUE(ow::base_testing::RawEntries(sentinel.Path()).empty());
  auto entries = ow::base_testing::RawEntries(dir_.Path());
  // Directory entries come in no fixed order, so they are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"host-dir", "overlay", "rootfs", "volumes"}));
}

// Runs the three injectors with and without a network namespace of the container's own, then with
// mounts of the request already on their targets.
TEST_F(InjectorTest, HostFiles) {
  // The buffer is zeroed and one byte is kept back from gethostname, so the name is terminated
  // even at its greatest length.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  struct stat st {};
  // In a network namespace of its own the container cannot reach a stub resolver on the host's
  // loopback, which /etc/resolv.conf may name. The resolved file is therefore expected where the
  // host has it.
  const std::string resolver = ::stat("/run/systemd/resolve/resolv.conf", &st) == 0
                                   ? "/run/systemd/resolve/resolv.conf"
                                   : "/etc/resolv.conf";
  // The requested name counts only with a network namespace: "box" without one still gives the
  // host's name, as does an empty name with one. Without the namespace hosts and resolv.conf are
  // the host's own; with it, the hosts text is built further down.
  struct Case {
    bool netns;
    std::string hostname;
    std::string want_hostname, want_hosts, want_resolv;
  } cases[] = {
      {true, "box", "box\n", "", resolver},
      {true, "", std::string(host) + "\n", "", resolver},
      {false, "box", std::string(host) + "\n", ReadFile("/etc/hosts"), "/etc/resolv.conf"},
  };
  for (const auto& c : cases) {
    spec_->mounts.clear();
    spec_->linux->namespaces.clear();
    // The kind "network" in this list is what the injectors go by; the other kinds do not appear
    // here.
    if (c.netns) spec_->linux->namespaces.push_back({"network", ""});
    spec_->hostname = c.hostname;
    auto bundle = Bundle();
    UmaskGuard umask(077);
    for (std::shared_ptr<Injector> i : {std::shared_ptr<Injector>(new HostnameInjector),
                                        std::shared_ptr<Injector>(new HostsInjector),
                                        std::shared_ptr<Injector>(new ResolvConfInjector)}) {
      ASSERT_TRUE(i->Inject(bundle, Writable()).has_value()) << i->TypeName();
    }
    EXPECT_EQ(ReadFile(dir_ / "hostname"), c.want_hostname);
    std::string hosts = c.want_hosts;
    if (c.netns) {
      hosts =
          "# GENERATED BY ORBWEAVE\n127.0.0.1\tlocalhost\n\n::1\t\tlocalhost ip6-localhost "
          "ip6-loopback\nff02::1\tip6-allnodes\nff02::2 ip6-allrouters\n\n127.0.0.1 " +
          c.hostname + "\n";
      // The generated text has 143 fixed bytes besides the name, so "box" makes 146. With no
      // requested name the last line ends after the address and a space; the host's name is not
      // put in.
      EXPECT_EQ(hosts.size(), 143u + c.hostname.size());
    }
    EXPECT_EQ(ReadFile(dir_ / "hosts"), hosts);
    EXPECT_EQ(ReadFile(dir_ / "resolv.conf"), ReadFile(c.want_resolv));
    for (const char* f : {"hostname", "hosts", "resolv.conf"}) {
      // The mode has to be 0644 in spite of the umask, or a process that is not root could not
      // read the files.
      EXPECT_EQ(ModeOf(dir_ / f), 0644u) << f;
      const auto* m = FindMount(std::string("/etc/") + f);
      ASSERT_NE(m, nullptr) << f;
      EXPECT_EQ(m->source, dir_ / f);
      EXPECT_EQ(m->type, "bind");
      EXPECT_EQ(m->options, std::vector<std::string>{"bind"});
    }
  }
  // A request mount of the exact path keeps the injector out; a trailing slash does not.
  spec_->mounts = {{"/etc/resolv.conf", "bind", "/mine", {"bind"}},
                   {"/etc/hosts/", "bind", "/x", {}}};
  ::unlink((dir_ / "resolv.conf").c_str());
  auto bundle = Bundle();
  ASSERT_TRUE(ResolvConfInjector().Inject(bundle, Writable()).has_value());
  ASSERT_TRUE(HostsInjector().Inject(bundle, Writable()).has_value());
  // The two request mounts plus one for /etc/hosts: "/etc/hosts/" differs from the injector's
  // target as text, so it does not hold the injector back.
  EXPECT_EQ(spec_->mounts.size(), 3u);
  EXPECT_EQ(ModeOf(dir_ / "resolv.conf"), 0u);
}

TEST_F(InjectorTest, Volumes) {
  OW_REQUIRE_ROOT("volume ownership needs root");
  const std::string host_dir = dir_ / "host-data";
  ::mkdir(host_dir.c_str(), 0755);
  ImageConfig image;
  // A volume's directory is named after its path with "/" turned into "_", so "/data" becomes
  // "_data" while "/a/b" and "/a_b" both become "_a_b".
  image.volumes = {"/data", "/a/b", "/a_b", "/req", "/tmp-vol"};
  spec_->process->user.uid = 1234;
  spec_->process->user.gid = 5678;
  // Both request mounts cover a volume of the image. Here "/req/" does count as "/req", so this
  // comparison ignores the trailing slash, and the type of the mount does not matter.
  spec_->mounts = {{"/req/", "bind", host_dir, {"bind"}}, {"/tmp-vol", "tmpfs", "tmpfs", {}}};
  auto bundle = Bundle(image);
  UmaskGuard umask(077);
  ASSERT_TRUE(VolumeInjector().Inject(bundle, Writable()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "volumes/_data").c_str(), &st), 0);
  // A new volume belongs to the process's user, so that it can write there.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const auto* m = FindMount("/data");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->source, dir_ / "volumes/_data");
  EXPECT_EQ(m->options, (std::vector<std::string>{"bind", "rw"}));
  // /a/b and /a_b share one directory.
  ASSERT_NE(FindMount("/a/b"), nullptr);
  ASSERT_NE(FindMount("/a_b"), nullptr);
  EXPECT_EQ(FindMount("/a/b")->source, FindMount("/a_b")->source);
  // The request's own mounts stay as they are, and the host directory keeps its owner.
  EXPECT_EQ(spec_->mounts.size(), 5u);
  ASSERT_EQ(::stat(host_dir.c_str(), &st), 0);
  // Still root's, who created it: giving volumes to 1234 must not reach a directory the request
  // brought along.
  EXPECT_EQ(st.st_uid, 0u);
  // Three mounts but two directories, since two of the volumes share one.
  EXPECT_EQ(ow::base_testing::RawEntries(dir_ / "volumes").size(), 2u);

  spec_->mounts.clear();
  auto plain = Bundle();
  ASSERT_TRUE(VolumeInjector().Inject(plain, Writable()).has_value());
  EXPECT_TRUE(spec_->mounts.empty());
}

TEST_F(InjectorTest, AnnotationsRlimitsAndDevicePlugins) {
  const std::string log_key = std::string(kAnnotationPrefix) + "log.path";
  // The key is present with an empty value. That counts as set, so the injector must leave it
  // alone although it is given a log path.
  spec_->annotations[log_key] = "";
  auto bundle = Bundle();
  ASSERT_TRUE(AnnotationInjector("/var/log/c.log").Inject(bundle, "/w").has_value());
  EXPECT_EQ(spec_->annotations,
            (std::map<std::string, std::string>{
                {std::string(kAnnotationPrefix) + "bundle.path", dir_.Path()},
                {std::string(kAnnotationPrefix) + "writable.layer.path", "/w"},
                {log_key, ""},
                {std::string(kAnnotationPrefix) + "image.path", "/images/test.sif"}}));

  // With no memory limit the rlimits are left alone. A limit of 1 << 30 is added as both hard and
  // soft RLIMIT_MEMLOCK, and -1 becomes UINT64_MAX, which means unlimited. An RLIMIT_MEMLOCK
  // already there is replaced in place instead of listed twice, and RLIMIT_NOFILE keeps its
  // values.
  struct Case {
    std::optional<int64_t> limit;
    std::vector<specs::POSIXRlimit> before, after;
  } cases[] = {
      {std::nullopt, {}, {}},
      {1 << 30, {}, {{"RLIMIT_MEMLOCK", 1 << 30, 1 << 30}}},
      {-1,
       {{"RLIMIT_NOFILE", 5, 5}, {"RLIMIT_MEMLOCK", 1, 1}},
       {{"RLIMIT_NOFILE", 5, 5}, {"RLIMIT_MEMLOCK", UINT64_MAX, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    spec_->linux->resources.reset();
    if (c.limit) {
      spec_->linux->resources.emplace();
      spec_->linux->resources->memory.emplace();
      spec_->linux->resources->memory->limit = c.limit;
    }
    spec_->process->rlimits = c.before;
    ASSERT_TRUE(RLimitInjector().Inject(bundle, Writable()).has_value());
    ASSERT_EQ(spec_->process->rlimits.size(), c.after.size());
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(spec_->process->rlimits[i].type, c.after[i].type);
      EXPECT_EQ(spec_->process->rlimits[i].hard, c.after[i].hard);
      EXPECT_EQ(spec_->process->rlimits[i].soft, c.after[i].soft);
    }
  }
  // Without a resource manager the device plug-ins have nothing to say.
  const std::string before = ToJson(*spec_);
  ASSERT_TRUE(DevicePluginInjector(nullptr, lease::Lease{}).Inject(bundle, Writable()));
  EXPECT_EQ(ToJson(*spec_), before);
}

TEST_F(InjectorTest, ProcessArgumentsAndStageScript) {
  // With /bin/sh and the matching action file in the image, the process becomes that action: "run"
  // without arguments, "exec" followed by the arguments otherwise. Failing that, the arguments are
  // used as they stand, and without them the entrypoint followed by the command: {"e"} and {"c"}
  // give {"e", "c"}. Nothing from either source is an error.
  struct Case {
    std::string name;
    bool shell, run, exec;
    std::vector<std::string> args, entrypoint, cmd;
    std::vector<std::string> want_args;
    std::string want_action;  // "" for no stage script
    std::string error;
  } cases[] = {
      {"run action",
       true,
       true,
       true,
       {},
       {"e"},
       {"c"},
       {"/.singularity.d/actions/run"},
       "/.singularity.d/actions/run",
       ""},
      {"exec action",
       true,
       true,
       true,
       {"a", "b"},
       {"e"},
       {},
       {"/.singularity.d/actions/exec", "a", "b"},
       "/.singularity.d/actions/exec",
       ""},
      {"no shell", false, true, true, {}, {"e"}, {"c"}, {"e", "c"}, "", ""},
      {"no shell, args", false, true, true, {"a"}, {"e"}, {"c"}, {"a"}, "", ""},
      {"no run action", true, false, true, {}, {}, {"c"}, {"c"}, "", ""},
      {"entrypoint only", true, false, false, {}, {"e"}, {}, {"e"}, "", ""},
      {"nothing to run",
       true,
       false,
       false,
       {},
       {},
       {},
       {},
       "",
       "no command and arguments provided"},
  };
  for (const auto& c : cases) {
    // Each case has a directory of its own, because the files a previous case put into the image
    // would change the choice.
    TempDir dir;
    ::mkdir((dir / "rootfs").c_str(), 0755);
    auto spec = MinimalSpec(dir / "rootfs");
    spec->process->args = c.args;
    // "bad-key" is not a name a shell can export. It has to stay in the process's environment but
    // be left out of the script.
    spec->process->env = {"HOME=/root", "bad-key=1"};
    if (c.shell) Put(dir / "rootfs/bin/sh", "", 0755);
    if (c.run) Put(dir / "rootfs/.singularity.d/actions/run", "", 0755);
    if (c.exec) Put(dir / "rootfs/.singularity.d/actions/exec", "", 0755);
    ImageConfig image;
    image.entrypoint = c.entrypoint;
    image.cmd = c.cmd;
    image.working_dir = "/work";
    // HOME is in the request as well, so the image's value must lose; IMAGE is new and is added.
    image.env = {"HOME=/image", "IMAGE=1"};
    DirBundle bundle(dir.Path(), spec, image);
    UmaskGuard umask(077);
    auto r = ProcessInjector().Inject(bundle, dir.Path());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(spec->process->args, c.want_args) << c.name;
    EXPECT_EQ(spec->process->cwd, "/work");
    // The request's entries come first, then what the image adds, then the default PATH, as
    // neither side set one.
    EXPECT_EQ(spec->process->env, (std::vector<std::string>{"HOME=/root", "bad-key=1", "IMAGE=1",
                                                            "PATH=" + std::string(kDefaultPath)}));
    if (c.want_action.empty()) {
      EXPECT_TRUE(spec->mounts.empty()) << c.name;
      EXPECT_EQ(ModeOf(dir / "script"), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(ModeOf(dir / "script"), 0755u);
    ASSERT_EQ(spec->mounts.size(), 1u);
    // The script is bound over the action it replaces, so starting the image's action path runs
    // the script.
    EXPECT_EQ(spec->mounts[0].destination, c.want_action);
    EXPECT_EQ(spec->mounts[0].source, dir / "script");
    EXPECT_EQ(spec->mounts[0].options, std::vector<std::string>{"bind"});
    std::string script = ReadFile(dir / "script");
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n\nfor script in /.singularity.d/env/*.sh; do\n"));
    EXPECT_NE(script.find("export HOME=\"/root\"\n"), std::string::npos);
    EXPECT_EQ(script.find("bad-key"), std::string::npos);
    // The run script hands over to the image's runscript if that is executable and otherwise ends
    // with 0; the exec script becomes the command in its arguments.
    if (c.want_action.ends_with("run")) {
      EXPECT_TRUE(
          script.ends_with("if [ -x \"/.singularity.d/runscript\" ]; then\n"
                           "    exec \"/.singularity.d/runscript\" \"$@\"\nfi\nexit 0\n"))
          << script;
    } else {
      EXPECT_TRUE(script.ends_with("\nexec \"$@\"\n")) << script;
    }
  }
}

// The request's directory, else the image's, else the root: a process needs one to start in.
TEST(ProcessInjectorTest, WorkingDirectory) {
  const struct {
    std::string requested, image, want;
  } cases[] = {
      {"", "", "/"},
      {"", "/work", "/work"},
      {"/mine", "/work", "/mine"},
      {"/mine", "", "/mine"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ::mkdir((dir / "rootfs").c_str(), 0755);
    auto spec = MinimalSpec(dir / "rootfs");
    // The rootfs holds no shell, so the arguments are taken as they are and no stage script is
    // made.
    spec->process->args = {"/bin/true"};
    spec->process->cwd = c.requested;
    ImageConfig image;
    image.working_dir = c.image;
    DirBundle bundle(dir.Path(), spec, image);
    ASSERT_TRUE(ProcessInjector().Inject(bundle, dir.Path()).has_value());
    EXPECT_EQ(spec->process->cwd, c.want) << "requested " << c.requested << ", image " << c.image;
  }
}

// The runtime is given HOME, so that it never reads the container's /etc/passwd itself: there
// a link the agent found leading nowhere may meet the runtime's /dev, and a read of the pty
// multiplexer waits for ever. The home is the one the runtime would have found.
TEST_F(InjectorTest, HomeIsGivenToTheRuntime) {
  // files prepares the image for a case, env is the request's environment and image_env the
  // image's. The process runs as uid 1000, which is the entry looked for in passwd.
  const struct Case {
    std::string name;
    std::vector<std::string> env, image_env;
    std::function<void()> files;
    std::string want;  // HOME; an error text when it starts with "!"
  } cases[] = {
      {"the image's entry of the uid",
       {},
       {},
       [this] {
         // ann's line is the last and has no newline, and must be read all the same.
         Put(Root("/etc/passwd"), "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh");
       },
       "/home/ann"},
      {"the staged copy first",
       {},
       {},
       [this] {
         Put(Root("/etc/passwd"), "ann:x:1000:1000::/home/ann:/bin/sh\n");
         // Two entries share uid 1000 and the first one wins, so the home is /home/ann and not /b.
         Put(dir_ / "passwd", "ann:x:1000:1000::/home/ann:/bin/sh\nbob:x:1000:1::/b:/bin/sh\n");
       },
       "/home/ann"},
      {"no entry",
       {},
       {},
       [this] { Put(Root("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n"); },
       "/"},
      {"no passwd", {}, {}, [] {}, "/"},
      {"a link to the pty multiplexer",
       {},
       {},
       [this] {
         ::mkdir(Root("/etc").c_str(), 0755);
         // The image has no /dev/ptmx, so inside it the link leads nowhere and counts as no file
         // at all: the home becomes "/". Followed on the host, it would open the real multiplexer.
         ASSERT_EQ(::symlink("/dev/ptmx", Root("/etc/passwd").c_str()), 0);
       },
       "/"},
      {"a FIFO",
       {},
       {},
       [this] {
         ::mkdir(Root("/etc").c_str(), 0755);
         // Unlike an absent file, one of the wrong kind is an error and not a reason to fall back
         // to "/".
         ASSERT_EQ(::mkfifo(Root("/etc/passwd").c_str(), 0644), 0);
       },
       "!open " + dir_ / "rootfs/etc/passwd" + ": a FIFO, not a regular file"},
      {"the request's", {"HOME=/mine"}, {"HOME=/image"}, [] {}, "/mine"},
      {"the image's", {}, {"HOME=/image"}, [] {}, "/image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image's /etc and the staged copy both go, since either could supply the next case with a
    // home.
    std::filesystem::remove_all(Root("/etc"));
    ::unlink((dir_ / "passwd").c_str());
    c.files();
    spec_->process->args = {"/bin/true"};
    spec_->process->env = c.env;
    spec_->process->user.uid = 1000;
    ImageConfig image;
    image.env = c.image_env;
    auto bundle = Bundle(image);
    auto r = ProcessInjector().Inject(bundle, Writable());
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want.substr(1));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Env("HOME"), c.want);
  }
}

// An image's environment is merged in one pass: 100,000 entries take no noticeable time.
TEST_F(InjectorTest, AHugeImageEnvironmentIsMergedInLinearTime) {
  ImageConfig image;
  for (int i = 0; i < 100000; ++i) image.env.push_back("K" + std::to_string(i) + "=v");
  // A name the image lists twice keeps its first value, so this entry is dropped.
  image.env.push_back("K7=again");
  spec_->process->args = {"/bin/true"};
  spec_->process->env = {"K3=mine"};
  auto bundle = Bundle(image);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ProcessInjector().Inject(bundle, Writable()).has_value());
  // Searching the merged list anew for each entry would take some five billion comparisons; the
  // bound is wide enough for a slow machine but not for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // K3 from the request, the other 99,999 names of the image, then PATH and HOME.
  EXPECT_EQ(spec_->process->env.size(), 1u + 99999u + 2u);  // PATH and HOME added
  EXPECT_EQ(Env("K3"), "mine");
  EXPECT_EQ(Env("K7"), "v");
}

TEST_F(InjectorTest, StageScriptRestoresTheContainerEnvironment) {
  Put(Root("/bin/sh"), "", 0755);
  Put(Root("/.singularity.d/actions/exec"), "", 0755);
  spec_->process->args = {"/usr/bin/env"};
  // Neither the "$", the quotes nor the backslash may be lost on the way into the script;
  // USER_NAME is deliberately not set here but by the shell's environment below.
  spec_->process->env = {"PATH=/custom/bin:/usr/bin", "GREETING=hello $USER_NAME",
                         "QUOTED=a \"b\" \\c"};
  auto bundle = Bundle();
  ASSERT_TRUE(ProcessInjector().Inject(bundle, Writable()).has_value());
  // Run the script's exec block with the host's shell, an image PATH of /usr/bin:/bin.
  Command cmd;
  cmd.path = "/bin/sh";
  // "$@" in the script is /usr/bin/env, which prints the environment the script has set up.
  cmd.argv = {"/bin/sh", dir_ / "script", "/usr/bin/env"};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "USER_NAME=ann"};
  cmd.out = Stdio::Pipe();
  auto out = Execute(*Context::Background(), cmd);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->status.Success()) << out->err;
  // The container's elements the image lacks go first; the image keeps its own order.
  EXPECT_NE(out->out.find("PATH=/custom/bin:/usr/bin:/bin\n"), std::string::npos) << out->out;
  // Values are double-quoted shell words: "$" is expanded by the container's shell.
  EXPECT_NE(out->out.find("GREETING=hello ann\n"), std::string::npos) << out->out;
  // Quotes and backslashes come through unchanged, so they have to be escaped in the script's
  // double-quoted words while "$" is not.
  EXPECT_NE(out->out.find("QUOTED=a \"b\" \\c\n"), std::string::npos) << out->out;
}

TEST_F(InjectorTest, Rankrelay) {
  const std::string ib = dir_ / "infiniband";
  ::mkdir(ib.c_str(), 0755);
  // Creating device nodes needs root; without it the mounts are still checked and the device rules
  // are not.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((ib + "/uverbs0").c_str(), S_IFCHR | 0666, makedev(231, 192)), 0);
    ASSERT_EQ(::mknod((ib + "/umad0").c_str(), S_IFCHR | 0600, makedev(231, 0)), 0);
  }
  ::mkdir((ib + "/subdir").c_str(), 0755);
  ::symlink("uverbs0", (ib + "/link").c_str());
  const std::string exe = dir_ / "exe";
  // The relay is looked for beside the program this link names, which gives
  // /opt/agent/bin/rankrelay. The target need not exist, as the link is only read.
  ASSERT_EQ(::symlink("/opt/agent/bin/vuzuvivoz", exe.c_str()), 0);

  // RANKRELAY_IMPL switches the injector on by being there, even when empty. The wrapper directory
  // goes before the request's PATH or, if that is not set, the image's. A PATH set to nothing
  // still counts as set and gives "/ow-wrapper" alone, without a trailing colon, which a search
  // would take for the current directory.
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> image_env;
    std::string want_path;  // "<unset>" when the injector does nothing
  } cases[] = {
      {{"PATH=/usr/bin"}, {}, "<unset>"},
      {{"RANKRELAY_IMPL=openmpi", "PATH=/usr/bin:/bin"},
       {"PATH=/img"},
       "/ow-wrapper:/usr/bin:/bin"},
      {{"RANKRELAY_IMPL="}, {"A=1", "PATH=/img/bin"}, "/ow-wrapper:/img/bin"},
      {{"RANKRELAY_IMPL=x", "PATH="}, {"PATH=/img/bin"}, "/ow-wrapper"},
      {{"RANKRELAY_IMPL=x"}, {}, "/ow-wrapper"},
  };
  for (const auto& c : cases) {
    spec_->mounts.clear();
    // Device rules are added to the resources, so rules from an earlier case would raise the
    // count.
    spec_->linux->resources.reset();
    spec_->process->env = c.env;
    ImageConfig image;
    image.env = c.image_env;
    auto bundle = Bundle(image);
    ASSERT_TRUE(RankrelayInjector(ib, exe).Inject(bundle, Writable()).has_value());
    // An inactive injector leaves PATH as given; substr(5) drops the "PATH=" of that case's first
    // entry.
    EXPECT_EQ(Env("PATH"), c.want_path == "<unset>" ? c.env[0].substr(5) : c.want_path);
    if (c.want_path == "<unset>") {
      EXPECT_TRUE(spec_->mounts.empty());
      continue;
    }
    // The relay under two names and the InfiniBand directory.
    ASSERT_EQ(spec_->mounts.size(), 3u);
    EXPECT_EQ(spec_->mounts[0].destination, "/ow-wrapper/rankrelay");
    EXPECT_EQ(spec_->mounts[1].destination, "/ow-wrapper/rsh-wrapper");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(spec_->mounts[i].source, "/opt/agent/bin/rankrelay");
      EXPECT_EQ(spec_->mounts[i].options, (std::vector<std::string>{"bind", "ro"}));
    }
    EXPECT_EQ(spec_->mounts[2].destination, "/dev/infiniband");
    EXPECT_EQ(spec_->mounts[2].options, (std::vector<std::string>{"bind", "nosuid", "noexec"}));
    if (!root) continue;
    // One rule per device node, in name order; the directory and the link add none.
    ASSERT_TRUE(spec_->linux->resources.has_value());
    const auto& rules = spec_->linux->resources->devices;
    ASSERT_EQ(rules.size(), 2u);
    // umad0 sorts before uverbs0, so minor 0 comes before 192, although the nodes were made the
    // other way round.
    EXPECT_EQ(rules[0].minor, 0);
    EXPECT_EQ(rules[1].minor, 192);
    EXPECT_EQ(rules[1].type, "c");
    EXPECT_EQ(rules[1].major, 231);
    EXPECT_EQ(rules[1].access, "rw");
  }
  // A host without the InfiniBand directory: only the relay binds.
  spec_->mounts.clear();
  spec_->process->env = {"RANKRELAY_IMPL=x"};
  auto bundle = Bundle();
  ASSERT_TRUE(RankrelayInjector(dir_ / "no-ib", exe).Inject(bundle, Writable()).has_value());
  EXPECT_EQ(spec_->mounts.size(), 2u);
}

TEST_F(InjectorTest, MountPointsInTheWritableLayer) {
  // Writing this file gives the image a /proc directory, while /dev and /sys are left for the
  // injector to make.
  Put(Root("/proc/keep"), "");
  Put(Root("/etc/hosts"), "");
  const std::string host_file = dir_.WriteFile("host-file", "x");
  const std::string host_dir = dir_ / "host-dir";
  ::mkdir(host_dir.c_str(), 0755);
  // A mount point is needed just for binds whose target the image lacks. The empty type of the
  // third entry shows that the "rbind" option alone makes a bind.
  spec_->mounts = {
      {"/etc/hosts", "bind", host_file, {"bind"}},         // the image has it
      {"/opt/tool/bin/run", "bind", host_file, {"bind"}},  // a file
      {"/srv/data/deep", "", host_dir, {"rbind"}},         // a directory
      {"/scratch", "tmpfs", "tmpfs", {}},                  // not a bind
  };
  auto bundle = Bundle();
  UmaskGuard umask(077);
  ASSERT_TRUE(FileDirInjector().Inject(bundle, Writable()).has_value());
  const std::string w = Writable();
  // The image already has /proc, so the writable layer gets none.
  EXPECT_EQ(ModeOf(w + "/proc"), 0u);
  EXPECT_EQ(ModeOf(w + "/dev"), 0755u);
  EXPECT_EQ(ModeOf(w + "/sys"), 0755u);
  for (const char* d :
       {"/opt", "/opt/tool", "/opt/tool/bin", "/srv", "/srv/data", "/srv/data/deep"}) {
    // The parents are made as well as the last directory, and their mode does not depend on the
    // umask.
    EXPECT_EQ(ModeOf(w + d), 0755u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat((w + "/opt/tool/bin/run").c_str(), &st), 0);
  // The source is a file, so the mount point is an empty file with mode 0600, which the bind then
  // covers.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // /etc/hosts is in the image, so not even its parent is made in the writable layer.
  EXPECT_EQ(ModeOf(w + "/etc"), 0u);
  EXPECT_EQ(ModeOf(w + "/scratch"), 0u);

  // The source decides whether a file or a directory is made, so one that does not exist ends the
  // run with an error.
  spec_->mounts = {{"/missing/target", "bind", dir_ / "absent", {"bind"}}};
  auto r = FileDirInjector().Inject(bundle, Writable());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "while getting information about mount source " + (dir_ / "absent") +
                                  ": stat " + (dir_ / "absent") + ": no such file or directory");
}

}  // namespace
}  // namespace ow::ocibundle::injector
