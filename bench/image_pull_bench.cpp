// An OCI pull of a 100 MB image (four layers of incompressible data) through the running agent
// (ImagePull into its store, SIF file included) against the same conversion by hand: skopeo
// copy into an OCI layout, umoci raw unpack, mksquashfs. Five runs of each, interleaved; the
// ratio of the medians is printed. Needs root (the agent runs in a namespace of its own).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/stats.h"
#include "lib/base/process.h"
#include "pkg/api/v1/image.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace {

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using ow::testing::Blob;
using ow::testing::DigestOf;

// Builds one image in memory, pushes it to a test registry, and times two ways of turning it into
// an image file. Each round asks the agent to pull over mutual TLS and removes the result, then
// runs three command-line tools in a scratch directory. Order matters in the set-up: the network
// namespace is entered before the registry and the agent start, and the push comes before the
// first pull. The two lists of seconds each give a median, and the ratio is agent over hand.
constexpr int kRuns = 5;
// 25u << 20 is 26214400 bytes, so the four layers together hold 104857600 bytes of data.
constexpr std::size_t kLayerBytes = 25u << 20;

// Runs one tool to its end and returns whether it succeeded. If Execute itself fails, its error
// text is printed; if the tool ran but did not succeed, its piped stderr is printed. argv must not
// be empty, since argv[0] is also used as the path, and the callers pass absolute paths.
bool Run(const std::vector<std::string>& argv) {
  ow::Command cmd;
  cmd.path = argv[0];
  cmd.argv = argv;
  cmd.err = ow::Stdio::Pipe();
  auto out = ow::Execute(*ow::Context::Background(), cmd);
  if (!out || !out->status.Success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 out ? out->err.c_str() : out.error().Text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // Missing root counts as a skip with status 0, while the failures further down return 1.
  if (geteuid() != 0) {
    std::printf("image pull: skipped (needs root for the agent's namespace)\n");
    return 0;
  }
  if (!ow::testing::EnterNewNetworkNamespace()) {
    std::fprintf(stderr, "no network namespace\n");
    return 1;
  }
  ow::testing::TestRegistry reg({});
  if (!reg.Failure().empty()) {
    std::fprintf(stderr, "registry: %s\n", reg.Failure().c_str());
    return 1;
  }
  // The fixed seed gives the same layer contents in every run, so results from different runs
  // compare the same data.
  std::mt19937_64 rng(42);
  std::vector<Blob> layers;
  std::string diff_ids;
  for (int i = 0; i < 4; ++i) {
    std::string data(kLayerBytes, '\0');
    // Each draw fills eight bytes. kLayerBytes is a multiple of 8, so 3276800 draws cover a layer
    // exactly and leave no tail of zeros, which would compress.
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      const auto v = rng();
      std::memcpy(data.data() + k, &v, 8);
    }
    const std::string tar = ow::testing::MakeTar(
        {{.name = "data/", .directory = true, .mode = 0755},
         {.name = "data/part" + std::to_string(i), .content = std::move(data)}});
    if (!diff_ids.empty()) diff_ids += ",";
    // OCI defines a diff id as the digest of the uncompressed tar. The layers are pushed as plain
    // tars, so the digest of the pushed bytes serves here; for a gzip layer the two would differ.
    // The ids must stay in the order of the layers.
    diff_ids += "\"" + DigestOf(tar) + "\"";
    layers.push_back(Blob{"application/vnd.oci.image.layer.v1.tar", tar});
  }
  const std::string config =
      R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[)" +
      diff_ids + "]}}";
  const std::string manifest =
      reg.PushImage("bench/big", "1", Blob{"application/vnd.oci.image.config.v1+json", config},
                    layers, "application/vnd.oci.image.manifest.v1+json");
  if (manifest.empty()) return 1;
  const std::string ref = reg.Address() + "/bench/big:1";

  ow::testing::TempDir work;
  ow::testing::AgentOptions options;
  // The configuration sets no port, so the wait and the channel below rely on the agent listening
  // on 7331.
  options.config_yaml =
      "standalone: true\nservices:\n  image:\n    directory: " + (work / "imagesvc") + "\n";
  ow::testing::AgentProcess agent(options);
  if (!agent.WaitForPort(7331, 60s)) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.Stderr().c_str());
    return 1;
  }
  const std::string dir = agent.ConfigDir();
  // The certificates are read from the agent's configuration directory only after the port has
  // opened. The server's own pair also serves as the client's identity.
  auto stub = gen::ImageService::NewStub(
      ow::testing::MutualTLSChannel(7331, ow::testing::ReadFile(dir + "/ca-cert.pem"),
                                    ow::testing::ReadFile(dir + "/server-cert.pem"),
                                    ow::testing::ReadFile(dir + "/server-key.pem")));

  std::vector<double> by_agent, by_hand;
  for (int run = 0; run < kRuns; ++run) {
    {
      gen::ImagePullRequest req;
      req.set_uri("docker://" + ref);
      gen::ImagePullResponse reply;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 600s);
      const auto t0 = std::chrono::steady_clock::now();
      auto s = stub->ImagePull(&ctx, req, &reply);
      const auto t1 = std::chrono::steady_clock::now();
      if (!s.ok()) {
        std::fprintf(stderr, "pull: %s\n", s.error_message().c_str());
        return 1;
      }
      by_agent.push_back(std::chrono::duration<double>(t1 - t0).count());
      // Removing the image, outside the timed part, keeps the next round from meeting one that is
      // already there.
      gen::ImageRemoveRequest rm;
      rm.set_id(reply.id());
      gen::ImageRemoveResponse removed;
      grpc::ClientContext rm_ctx;
      if (!stub->ImageRemove(&rm_ctx, rm, &removed).ok()) return 1;
    }
    {
      // A fresh directory per run means no tool finds earlier output. It is destroyed at the end
      // of the block, after t1 is taken, so deleting the tree is not timed.
      ow::testing::TempDir hand;
      const auto t0 = std::chrono::steady_clock::now();
      // Each tool reads what the one before it wrote: the layout, then the unpacked rootfs, then
      // the SIF-sized squashfs file. The && chain therefore stops at the first failure.
      const bool ok =
          Run({"/usr/bin/skopeo", "copy", "--insecure-policy", "--dest-compress",
               "--dest-compress-format", "gzip", "--src-tls-verify=false", "docker://" + ref,
               "oci:" + (hand / "layout") + ":tmp"}) &&
          Run({"/usr/bin/umoci", "raw", "unpack", "--image", (hand / "layout") + ":tmp",
               hand / "rootfs"}) &&
          Run({"/usr/bin/mksquashfs", hand / "rootfs", hand / "root.sqfs", "-noappend"});
      const auto t1 = std::chrono::steady_clock::now();
      if (!ok) return 1;
      by_hand.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  }
  const ow::bench::Stats sa = ow::bench::Summarize(by_agent), sh = ow::bench::Summarize(by_hand);
  const double a = sa.median, h = sh.median;
  // A ratio above 1 means the agent was slower: 2.20 s against 2.00 s gives 1.100. The limit is
  // part of the printed text and does not affect the exit status.
  std::printf(
      "OCI pull of a 100 MB image: by hand (skopeo + umoci + mksquashfs) median %.2f s, "
      "through the agent median %.2f s, ratio %.3f (limit 1.10)\n",
      h, a, a / h);
  ow::bench::PrintSides("by hand", sh, "through the agent", sa, "s");
  agent.Stop(SIGTERM);
  return 0;
}
