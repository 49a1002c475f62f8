// An OCI image pulled from a real registry runs: its SIF file opens as a container bundle
// (loop device, squashfs, overlay) and crun runs a process in it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "internal/app/image/registries_conf.h"
#include "internal/pkg/bundle/manager.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "lib/base/process.h"
#include "lib/ocirt/crun.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/image_service_testing.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace ow::image {
namespace {

namespace fs = std::filesystem;
namespace injector = ow::ocibundle::injector;
namespace specs = ow::lib::ocirt::specs;
using ow::testing::Blob;
using ow::testing::DigestOf;

constexpr char kCrun[] = "/usr/bin/crun";
constexpr char kTar[] = "/bin/tar";

// The agent's own chain.
ocibundle::Injectors Chain() {
  return injector::NewChain("", "/var/log/c1.log", nullptr, lease::Lease{});
}

// Builds a two-layer image, pushes it to a test registry, pulls it through the agent and makes a
// bundle from the resulting SIF file. The output and exit status of the process in that bundle are
// the proof.
TEST(ImageRun, PulledOciImageRunsWithCrun) {
  OW_REQUIRE_ROOT("bundles need root");
  for (const char* p : {kCrun, kTar, "/usr/bin/skopeo", "/usr/bin/umoci",
                        ocibundle::testing::kMksquashfs, ocibundle::testing::kBusybox}) {
    OW_REQUIRE_PROGRAM(p);
  }
  // The bundle's mounts stay in a mount namespace of this program's own.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // A new mount namespace inherits the propagation of the old one, so under a shared "/" the
  // bundle's mounts would still reach the host. Making the tree private recursively cuts that
  // link.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ow::testing::TempDir dir;
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());

  // Layer 1: a busybox tree with two files of its own; layer 2 whites one of them out.
  const std::string tree = dir / "tree";
  ASSERT_TRUE(ocibundle::testing::MakeTree(tree, {}));
  ocibundle::testing::Put(tree + "/etc/greeting", "hello from the registry\n");
  ocibundle::testing::Put(tree + "/etc/gone", "whited out\n");
  // Archiving "." from inside the tree keeps member names relative to the image's root.
  ASSERT_TRUE(ocibundle::testing::Run(
      {kTar, "--numeric-owner", "-C", tree, "-cf", dir / "layer1.tar", "."}));
  const std::string layer1 = ow::testing::ReadFile(dir / "layer1.tar");
  // The ".wh." prefix is the OCI whiteout marker: "etc/.wh.gone" hides etc/gone of the layer below
  // and must not show up as a file itself.
  const std::string layer2 = ow::testing::MakeTar(
      {{.name = "etc/.wh.gone", .content = ""}, {.name = "etc/added", .content = "added\n"}});
  // Each diff_id is the digest of an uncompressed layer, lowest layer first. The layers are pushed
  // as plain tar, so the digests of the same bytes serve here.
  const std::string config =
      R"({"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[")" +
      DigestOf(layer1) + R"(",")" + DigestOf(layer2) + R"("]}})";
  ASSERT_FALSE(reg.PushImage("run/busybox", "1",
                             Blob{"application/vnd.oci.image.config.v1+json", config},
                             {Blob{"application/vnd.oci.image.layer.v1.tar", layer1},
                              Blob{"application/vnd.oci.image.layer.v1.tar", layer2}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());

  // Without a registries_conf of its own, OciPuller falls back to NodeRegistriesConf(), and the
  // outcome would depend on the node's settings.
  imagetest::Agent agent(
      dir / "svc", true, {},
      {std::make_shared<OciPuller>(OciPullerOptions{
           .registries_conf = std::make_shared<RegistriesConfFile>(dir / "registries.conf")}),
       std::make_shared<FilePuller>()});
  ASSERT_TRUE(agent.Ok());
  gen::ImagePullResponse pulled;
  auto s = agent.Pull("docker://" + reg.Address() + "/run/busybox:1", pulled);
  ASSERT_TRUE(s.ok()) << s.error_message();

  // The container's process is orphaned once "crun create" exits. As subreaper this program
  // becomes its parent, which lets it collect the exit status later.
  ASSERT_TRUE(lib::ocirt::SetChildSubreaper().has_value());
  const std::string bundles = dir / "bundles";
  auto manager = bundle::NewManager(bundles);
  ASSERT_TRUE(manager) << manager.error().Text();
  // The runtime first, as in the agent: the bundle mounts made after it reach its helper
  // namespace as peers, so their unmounts do too.
  lib::ocirt::CrunConfig crun_config;
  crun_config.root = dir / "crun-state";
  crun_config.shared_dirs = {bundles};
  auto crun = lib::ocirt::Crun::New(crun_config);
  ASSERT_TRUE(crun) << crun.error().Text();
  auto spec = std::make_shared<specs::Spec>();
  owspec::Default(*spec);
  // The cat comes first so that the output starts with known text; ls then shows which names
  // survived the layers.
  spec->process->args = {"/bin/sh", "-c", "cat /etc/greeting /etc/added; ls /etc"};
  spec->process->terminal = false;
  // The process id keeps runs at the same time from sharing a container name.
  const std::string id = "ow-image-run-" + std::to_string(getpid());
  auto made = (*manager)->CreateBundle(id, pulled.path(), spec, Chain());
  ASSERT_TRUE(made) << made.error().Text();
  const std::string b = (*manager)->GetBundle(id)->Path();

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Standard output and standard error share the pipe, so a message from the shell also lands in
  // the text that the checks print.
  auto init = (*crun)->Create(id, b, "", lib::ocirt::Stdio{-1, write_end.Get(), write_end.Get()});
  // While this program holds a write end, the read loop below would never see the end of the file.
  write_end.Reset();
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_TRUE((*crun)->Start(id));
  std::string out;
  char buf[4096];
  // The pipe is drained before the wait: a process blocked on a full pipe would not exit.
  for (ssize_t n; (n = read(read_end.Get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  auto status = init->Wait(std::chrono::milliseconds(120000));
  (void)(*crun)->Delete(id, true);
  auto deleted = (*manager)->DeleteBundle(id);
  EXPECT_TRUE(deleted) << deleted.error().Text();
  // Checked only after the container and bundle are deleted, so a failed wait does not skip the
  // cleanup.
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->Success()) << out;
  EXPECT_TRUE(out.starts_with("hello from the registry\nadded\n")) << out;
  // The search also matches ".wh.gone", so a marker left behind as a plain file fails here too.
  EXPECT_EQ(out.find("gone"), std::string::npos) << out;
  // Shows that ls listed the directory; otherwise the missing "gone" would prove nothing.
  EXPECT_NE(out.find("greeting"), std::string::npos) << out;
}

}  // namespace
}  // namespace ow::image
