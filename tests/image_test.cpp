// The image service of the running agent (standalone mode) against a real registry: an OCI
// image pulled by an unqualified name through the configured registry list, a file pull, the
// calls that describe and remove images, and the images found again by the next start. The
// program has network and mount namespaces of its own, /etc/containers being a tmpfs there.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "lib/sif/sif.h"
#include "pkg/api/v1/image.grpc.pb.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/small_tmpfs_testing.h"
#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace ow::testing {
namespace {

using namespace std::chrono_literals;
namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

// A private mount namespace whose /etc/containers is an empty tmpfs: the agent's registries
// file never reaches the host's.
bool OwnContainersDirectory() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::create_directories("/etc/containers");
  return mount("tmpfs", "/etc/containers", "tmpfs", 0, "mode=0755") == 0;
}
const bool kOwnContainers = OwnContainersDirectory();

std::string Sif(const std::string& path) {
  lib::sif::CreateOptions o;
  lib::sif::ObjectInput obj;
  obj.type = lib::sif::DataType::kGenericJSON;
  obj.name = "data.json";
  obj.data = "{}";
  o.objects.push_back(obj);
  EXPECT_TRUE(lib::sif::Create(path, o));
  return path;
}

AgentOptions Options(const std::string& yaml) {
  AgentOptions o;
  o.config_yaml = yaml;
  return o;
}

class Client {
 public:
  explicit Client(const AgentProcess& agent) {
    const std::string dir = agent.ConfigDir();
    stub_ = gen::ImageService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                        ReadFile(dir + "/server-cert.pem"),
                                                        ReadFile(dir + "/server-key.pem")));
  }
  template <class Req, class Reply>
  grpc::Status Call(grpc::Status (gen::ImageService::Stub::*m)(grpc::ClientContext*, const Req&,
                                                               Reply*),
                    const Req& req, Reply& reply, std::chrono::seconds limit = 120s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    return (stub_.get()->*m)(&ctx, req, &reply);
  }
  grpc::Status Pull(const std::string& uri, gen::ImagePullResponse& reply,
                    std::chrono::seconds limit = 120s) {
    gen::ImagePullRequest req;
    req.set_uri(uri);
    return Call(&gen::ImageService::Stub::ImagePull, req, reply, limit);
  }
  std::vector<std::string> List() {
    gen::ImageListResponse reply;
    EXPECT_TRUE(Call(&gen::ImageService::Stub::ImageList, gen::ImageListRequest(), reply).ok());
    std::vector<std::string> ids(reply.ids().begin(), reply.ids().end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  std::unique_ptr<gen::ImageService::Stub> stub_;
};

TEST(ImageService, PullsListsAndFindsImagesAgainAfterARestart) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const std::string layer = MakeTar({{.name = "etc/", .directory = true, .mode = 0755},
                                     {.name = "etc/motd", .content = "hello\n"}});
  const std::string manifest = reg.PushImage(
      "team/app", "v1",
      Blob{
          "application/vnd.oci.image.config.v1+json",
          R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[")" +
              DigestOf(layer) + R"("]}})"},
      {Blob{"application/vnd.oci.image.layer.v1.tar", layer}},
      "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(manifest.empty());

  TempDir files;
  const std::string sif = Sif(files / "image.sif");
  const std::string hostname = files.WriteFile("hostname", "node-1\n");
  const std::string directory = files / "imagesvc";
  const std::string config = "standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    registries:\n      - oci://" + reg.Address() +
                             "?unqualified-search=1\n      - docker://other\n";
  AgentProcess agent(Options(config));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  EXPECT_EQ(ReadFile("/etc/containers/registries.conf"),
            "unqualified-search-registries = [\"" + reg.Address() + "\"]\n");
  struct stat st {};
  ASSERT_EQ(stat("/etc/containers/registries.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  Client client(agent);
  gen::ImagePullResponse oci, file;
  auto s = client.Pull("docker://team/app:v1", oci);
  ASSERT_TRUE(s.ok()) << s.error_message() << agent.Stderr();
  EXPECT_EQ(oci.id(), DigestOf(manifest));
  EXPECT_EQ(oci.path(), directory + "/images/" + oci.id());
  ASSERT_TRUE(client.Pull("file://" + sif, file).ok());

  gen::ImagePullRequest req;
  req.set_uri("file://" + hostname);
  gen::ImagePullStartResponse first, second;
  ASSERT_TRUE(client.Call(&gen::ImageService::Stub::ImagePullStart, req, first).ok());
  ASSERT_TRUE(client.Call(&gen::ImageService::Stub::ImagePullStart, req, second).ok());
  EXPECT_EQ(first.id(), second.id());
  gen::ImagePullStatusRequest status_req;
  status_req.set_id(first.id());
  gen::ImagePullStatusResponse status;
  EXPECT_TRUE(Eventually([&] {
    return client.Call(&gen::ImageService::Stub::ImagePullStatus, status_req, status).ok() &&
           status.status() == gen::IMAGE_PULL_STATUS_FINISHED;
  }));
  EXPECT_EQ(status.error(), hostname + " is not a SIF image: image format not recognized");

  gen::ImageInfoRequest info_req;
  info_req.set_id(oci.id());
  gen::ImageInfoResponse info;
  ASSERT_TRUE(client.Call(&gen::ImageService::Stub::ImageInfo, info_req, info).ok());
  EXPECT_EQ(info.info().mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_GT(info.info().size(), 0);
  info_req.set_id("sha256:" + std::string(64, '0'));
  s = client.Call(&gen::ImageService::Stub::ImageInfo, info_req, info);
  EXPECT_EQ(s.error_message(), "entry does not exist");

  const auto before = client.List();
  EXPECT_EQ(before.size(), 3u);  // the failed pull is listed too
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();

  // The next start finds the two images again and passes over a stored file that is no SIF
  // image.
  const std::string junk = "sha256:" + std::string(64, 'e');
  files.WriteFile("imagesvc/images/" + junk, "junk");
  AgentProcess again(Options(config));
  ASSERT_TRUE(again.WaitForPort(7331, 60s)) << again.Stderr();
  Client client2(again);
  std::vector<std::string> want{oci.id(), file.id()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(client2.List(), want);
  info_req.set_id(oci.id());
  EXPECT_TRUE(client2.Call(&gen::ImageService::Stub::ImageInfo, info_req, info).ok());
  gen::ImageRemoveRequest remove;
  remove.set_id(file.id());
  gen::ImageRemoveResponse removed;
  EXPECT_TRUE(client2.Call(&gen::ImageService::Stub::ImageRemove, remove, removed).ok());
  EXPECT_FALSE(fs::exists(file.path()));
  EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Stderr();
  EXPECT_NE(again.Stderr().find("Skipped stored file that is not a SIF image"), std::string::npos)
      << again.Stderr();
}

// Pushes two images of 4 MiB of noise from `seed` to `reg`: sif/big:1, a SIF made in `files` (its
// bytes in `sif`), and team/big:1, an OCI image of one layer.
void PushBigImages(TestRegistry& reg, const TempDir& files, std::uint32_t seed, std::string& sif) {
  std::string noise(4 << 20, '\0');
  std::uint32_t x = seed;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  lib::sif::CreateOptions o;
  lib::sif::ObjectInput obj;
  obj.type = lib::sif::DataType::kGeneric;
  obj.name = "noise";
  obj.data = noise;
  o.objects.push_back(obj);
  ASSERT_TRUE(lib::sif::Create(files / "big.sif", o));
  sif = ReadFile(files / "big.sif");
  ASSERT_FALSE(reg.PushImage("sif/big", "1",
                             Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                             {Blob{"application/vnd.sylabs.sif.layer.v1.sif", sif}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());
  const std::string layer = MakeTar({{.name = "noise", .content = noise}});
  ASSERT_FALSE(
      reg.PushImage(
             "team/big", "1",
             Blob{
                 "application/vnd.oci.image.config.v1+json",
                 R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
                     DigestOf(layer) + R"("]}})"},
             {Blob{"application/vnd.oci.image.layer.v1.tar", layer}},
             "application/vnd.oci.image.manifest.v1+json")
          .empty());
}

// The processes whose arguments name something under `dir`.
std::vector<pid_t> ProcessesUnder(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline;
    try {
      cmdline = ReadFile(e.path() / "cmdline");
    } catch (...) {
      continue;
    }
    if (cmdline.find(dir + "/") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> Staged(const std::string& images) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(images, ec)) {
    if (e.path().filename().string().starts_with(".pull-")) out.push_back(e.path());
  }
  return out;
}

// The agent killed with -9 while an ORAS and an OCI pull are under way: their downloads end with
// it, and the next start serves no partial image, keeps no working files, and pulls each image
// whole.
TEST(ImageService, AKilledPullLeavesNothingBehind) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 12345, sif));

  const std::string directory = files / "imagesvc";
  const std::string images = directory + "/images", tmp = directory + "/images.tmp";
  const std::string config =
      "standalone: true\nservices:\n  image:\n    directory: " + directory + "\n";
  const std::string oras = "oras://" + proxy.Address() + "/sif/big:1";
  const std::string oci = "docker://" + proxy.Address() + "/team/big:1";
  // Every blob's answer stops after its first 64 KiB: both pulls hang half-way.
  proxy.StallOn("/blobs/sha256:", 64 << 10);
  {
    AgentProcess agent(Options(config));
    ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
    Client client(agent);
    for (const auto& uri : {oras, oci}) {
      gen::ImagePullRequest req;
      req.set_uri(uri);
      gen::ImagePullStartResponse started;
      auto s = client.Call(&gen::ImageService::Stub::ImagePullStart, req, started);
      ASSERT_TRUE(s.ok()) << uri << ": " << s.error_message();
    }
    // The ORAS pull is writing its temporary file, skopeo is copying into the service's own
    // temporary directory. (Skopeo itself: setpriv, which starts it, is told of its parent's
    // death only once it has set that up, just before it runs skopeo.)
    auto skopeo_running = [&] {
      for (pid_t pid : ProcessesUnder(tmp)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == "/usr/bin/skopeo") {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(Eventually([&] { return !Staged(images).empty() && skopeo_running(); }, 60s))
        << agent.Stderr();
    EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The download ends with the agent.
  EXPECT_TRUE(Eventually([&] { return ProcessesUnder(tmp).empty(); }, 30s));
  for (pid_t pid : ProcessesUnder(tmp)) ::kill(pid, SIGKILL);

  proxy.StallOn("", 0);
  AgentProcess again(Options(config));
  ASSERT_TRUE(again.WaitForPort(7331, 60s)) << again.Stderr();
  Client client(again);
  EXPECT_TRUE(client.List().empty());
  EXPECT_TRUE(Staged(images).empty());
  EXPECT_TRUE(fs::is_empty(tmp));
  gen::ImagePullResponse pulled;
  auto s = client.Pull(oras, pulled);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(ReadFile(pulled.path()), sif);
  s = client.Pull(oci, pulled);
  ASSERT_TRUE(s.ok()) << s.error_message() << again.Stderr();
  auto image = lib::sif::Image::Open(pulled.path());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_TRUE(image->PrimaryPartition());
  EXPECT_TRUE(Staged(images).empty());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Stderr();
}

// An image directory too small for the image: the pull fails with the step and the tool's own
// message ("no space left on device"), without the tool's log frame, and leaves nothing behind.
TEST(ImageService, AFullImageDiskFailsThePullWithTheToolsMessage) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 99, sif));
  SmallTmpfs disk(files / "small", 1 << 20);
  ASSERT_TRUE(disk.Mounted());
  const std::string directory = files / "small/imagesvc";
  // No reserve, which would refuse every pull on so small a disk before a tool meets its end.
  AgentProcess agent(Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    free-space-reserve: 0\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client client(agent);
  struct Case {
    std::string uri, step;
  } cases[] = {
      {"docker://" + reg.Address() + "/team/big:1", "unable to copy image: writing blob: "},
      {"oras://" + reg.Address() + "/sif/big:1",
       "while copying SIF image to " + directory + "/images/sha256:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    gen::ImagePullResponse reply;
    auto s = client.Pull(c.uri, reply);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error_message().starts_with(c.step)) << s.error_message();
    EXPECT_TRUE(s.error_message().ends_with(": no space left on device")) << s.error_message();
    for (const char* frame : {"level=fatal", "time=", "exit status"}) {
      EXPECT_EQ(s.error_message().find(frame), std::string::npos) << s.error_message();
    }
    EXPECT_TRUE(fs::is_empty(directory + "/images"));
    EXPECT_TRUE(fs::is_empty(directory + "/images.tmp"));
  }
  // A failed pull's entry goes without complaint.
  gen::ImageRemoveRequest remove;
  for (const auto& id : client.List()) {
    remove.set_id(id);
    gen::ImageRemoveResponse removed;
    auto s = client.Call(&gen::ImageService::Stub::ImageRemove, remove, removed);
    EXPECT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_TRUE(client.List().empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// Pushes "sif/<name>:1", a SIF artifact of `bytes` of noise from `seed`; its bytes.
std::string PushNoiseSif(TestRegistry& reg, const TempDir& files, const std::string& name,
                         std::size_t bytes, std::uint32_t seed) {
  std::string noise(bytes, '\0');
  std::uint32_t x = seed;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  lib::sif::CreateOptions o;
  lib::sif::ObjectInput obj;
  obj.type = lib::sif::DataType::kGeneric;
  obj.name = "noise";
  obj.data = std::move(noise);
  o.objects.push_back(std::move(obj));
  EXPECT_TRUE(lib::sif::Create(files / (name + ".sif"), o));
  std::string sif = ReadFile(files / (name + ".sif"));
  EXPECT_FALSE(reg.PushImage("sif/" + name, "1",
                             Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                             {Blob{"application/vnd.sylabs.sif.layer.v1.sif", sif}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());
  return sif;
}

// A file of `bytes` zeros at `path`.
bool Fill(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string zeros(1 << 20, '\0');
  while (bytes > 0 && out) {
    const std::size_t n = std::min<std::uint64_t>(bytes, zeros.size());
    out.write(zeros.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  return static_cast<bool>(out.flush());
}

std::uint64_t FreeBytesOf(const std::string& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A pull that another writer's file ends, by the reserve or by the disk's own end: its failure
// says nothing of the image and is not kept; once the file is gone the same pull downloads the
// image and succeeds, on both routes.
TEST(ImageService, APullEndedByAFullDiskIsTriedAgainOnceTheSpaceIsBack) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 4711, sif));
  SmallTmpfs disk(files / "small", 96 << 20);
  ASSERT_TRUE(disk.Mounted());
  const std::string filler = files / "small/filler";
  constexpr std::uint64_t kReserve = 24 << 20;
  const std::string reserve_text =
      " free bytes, under the reserve of 25165824 bytes that pulls leave free "
      "(services.image.free-space-reserve)";
  struct Case {
    std::uint64_t reserve;
    std::string route, error;
  } cases[] = {
      {kReserve, "oras://", reserve_text},
      {kReserve, "docker://", reserve_text},
      {0, "oras://", "no space left on device"},
      {0, "docker://", "no space left on device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " reserve " + std::to_string(c.reserve));
    StallingProxy proxy(reg.Address());
    ASSERT_FALSE(proxy.Address().empty());
    const bool oras = c.route == "oras://";
    const std::string uri = c.route + proxy.Address() + (oras ? "/sif/big:1" : "/team/big:1");
    const std::string directory = files / ("small/imagesvc-" + std::to_string(n++));
    AgentProcess agent(
        Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                "\n    free-space-reserve: " + std::to_string(c.reserve) + "\n"));
    ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
    Client client(agent);
    // The layer is held after its first 64 KiB while the disk fills.
    proxy.StallOn("/blobs/sha256:", 64 << 10);
    grpc::Status first;
    std::thread pull([&] {
      gen::ImagePullResponse reply;
      first = client.Pull(uri, reply);
    });
    EXPECT_TRUE(Eventually([&] { return proxy.Stalled(); }, 60s));
    const std::uint64_t free = FreeBytesOf(files / "small");
    // Under the reserve, or (without one) all but a little.
    EXPECT_TRUE(Fill(filler, c.reserve > 0 ? free - c.reserve / 2 : free - (256 << 10)));
    proxy.Release();
    pull.join();
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error_message().ends_with(c.error)) << first.error_message();
    std::printf("%s reserve %llu, ended: %s\n", c.route.c_str(),
                static_cast<unsigned long long>(c.reserve), first.error_message().c_str());

    fs::remove(filler);
    gen::ImagePullResponse reply;
    const auto retried = std::chrono::steady_clock::now();
    auto s = client.Pull(uri, reply);
    ASSERT_TRUE(s.ok()) << s.error_message() << agent.Stderr();
    std::printf("%s reserve %llu, space back: the next pull succeeded in %lld ms\n",
                c.route.c_str(), static_cast<unsigned long long>(c.reserve),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - retried)
                                           .count()));
    auto image = lib::sif::Image::Open(reply.path());
    EXPECT_TRUE(image) << (image ? "" : image.error().Text());
    if (oras) {
      EXPECT_EQ(ReadFile(reply.path()), sif);
    }
    gen::ImageRemoveRequest remove;
    remove.set_id(reply.id());
    gen::ImageRemoveResponse removed;
    EXPECT_TRUE(client.Call(&gen::ImageService::Stub::ImageRemove, remove, removed).ok());
    EXPECT_TRUE(fs::is_empty(directory + "/images.tmp"));
    EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
  }
}

// Three ORAS pulls at once whose layers fit above the reserve two at a time: two are admitted
// and succeed, the third is refused at once, before it fetches anything, and is not kept.
TEST(ImageService, OfThreePullsThatWouldCrossTheReserveTogetherThoseThatFitSucceed) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  TempDir files;
  constexpr std::size_t kLayer = 18 << 20;
  for (const std::string name : {"a", "b", "c"}) {
    ASSERT_NO_FATAL_FAILURE(PushNoiseSif(reg, files, name, kLayer, name[0]));
  }
  // 64 MiB, 16 of them the reserve: 48 above it, room for two layers of 18 MiB, not three.
  SmallTmpfs disk(files / "small", 64 << 20);
  ASSERT_TRUE(disk.Mounted());
  const std::string directory = files / "small/imagesvc";
  AgentProcess agent(Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    free-space-reserve: " + std::to_string(16 << 20) + "\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client client(agent);
  // Each layer is held after its first 64 KiB until all three pulls have been admitted or not.
  proxy.StallOn("/blobs/sha256:", 64 << 10);
  grpc::Status statuses[3];
  std::atomic<int> ended{0};
  std::thread pulls[3];
  const char* names[3] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    pulls[i] = std::thread([&, i] {
      gen::ImagePullResponse reply;
      statuses[i] = client.Pull("oras://" + proxy.Address() + "/sif/" + names[i] + ":1", reply);
      ++ended;
    });
  }
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1 && proxy.Stalled(); }, 60s));
  proxy.Release();
  for (auto& p : pulls) p.join();
  int ok = 0;
  for (const auto& st : statuses) {
    std::printf("concurrent pull: %s\n", st.ok() ? "OK" : st.error_message().c_str());
    if (st.ok()) {
      ++ok;
      continue;
    }
    EXPECT_TRUE(st.error_message().starts_with(
        "while pulling SIF image: no room for the image yet: its SIF layer declares "))
        << st.error_message();
    EXPECT_NE(st.error_message().find(" of them held for pulls under way: try again once they end"),
              std::string::npos)
        << st.error_message();
  }
  EXPECT_EQ(ok, 2);
  EXPECT_TRUE(Staged(directory + "/images").empty());
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// The exe of process `pid`, "" when it is gone.
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A process of `program` whose arguments name something under `dir`, or -1.
pid_t ProgramUnder(const std::string& dir, const std::string& program) {
  for (pid_t pid : ProcessesUnder(dir)) {
    if (ExeOf(pid) == program) return pid;
  }
  return -1;
}

// Pushes team/many:1, an OCI image of one layer of `files` empty files: its unpacking takes
// long enough to be caught at.
void PushManyFiles(TestRegistry& reg, int files) {
  std::vector<TarEntry> entries{{.name = "f/", .directory = true, .mode = 0755}};
  for (int i = 0; i < files; ++i) entries.push_back({.name = "f/" + std::to_string(i)});
  const std::string layer = MakeTar(entries);
  ASSERT_FALSE(
      reg.PushImage(
             "team/many", "1",
             Blob{
                 "application/vnd.oci.image.config.v1+json",
                 R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
                     DigestOf(layer) + R"("]}})"},
             {Blob{"application/vnd.oci.image.layer.v1.tar", layer}},
             "application/vnd.oci.image.manifest.v1+json")
          .empty());
}

// The agent killed with -9 while umoci unpacks an OCI pull; the next start's first pull of the
// same image, made at once and twice at the same time, succeeds: the start-up clean-up ends only
// what the killed run left, before any pull of its own.
TEST(ImageService, APullRightAfterARestartFromAKillAtTheUnpackSucceeds) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  ASSERT_NO_FATAL_FAILURE(PushManyFiles(reg, 40000));
  TempDir files;
  const std::string directory = files / "imagesvc";
  const std::string images = directory + "/images", tmp = directory + "/images.tmp";
  const std::string config =
      "standalone: true\nservices:\n  image:\n    directory: " + directory + "\n";
  const std::string uri = "docker://" + reg.Address() + "/team/many:1";
  {
    AgentProcess agent(Options(config));
    ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
    Client client(agent);
    gen::ImagePullRequest req;
    req.set_uri(uri);
    gen::ImagePullStartResponse started;
    ASSERT_TRUE(client.Call(&gen::ImageService::Stub::ImagePullStart, req, started).ok());
    ASSERT_TRUE(Eventually([&] { return ProgramUnder(tmp, "/usr/bin/umoci") > 0; }, 120s, 2ms))
        << agent.Stderr();
    EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);
  }
  AgentProcess again(Options(config));
  ASSERT_TRUE(again.WaitForPort(7331, 60s)) << again.Stderr();
  Client client(again);
  gen::ImagePullResponse first, second;
  grpc::Status first_status;
  std::thread other([&] { first_status = client.Pull(uri, first, 300s); });
  auto s = client.Pull(uri, second, 300s);
  other.join();
  ASSERT_TRUE(s.ok()) << s.error_message() << again.Stderr();
  ASSERT_TRUE(first_status.ok()) << first_status.error_message();
  EXPECT_EQ(first.path(), second.path());
  auto image = lib::sif::Image::Open(second.path());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_TRUE(image->PrimaryPartition());
  EXPECT_TRUE(Staged(images).empty());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Stderr();
}

// A second agent started in another mount namespace, whose image directory has the same path
// (each agent has a /var/lib of its own), leaves the first agent's running pull alone.
TEST(ImageService, AnAgentOfAnotherMountNamespaceLeavesARunningPullAlone) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 4242, sif));
  // Both use the default image directory, "/var/lib/orbweave/image", each its own.
  const std::string tmp = "/var/lib/orbweave/image/images.tmp";
  proxy.StallOn("/blobs/sha256:", 64 << 10);
  AgentProcess first(Options("standalone: true\n"));
  ASSERT_TRUE(first.WaitForPort(7331, 60s)) << first.Stderr();
  Client client(first);
  gen::ImagePullRequest req;
  req.set_uri("docker://" + proxy.Address() + "/team/big:1");
  gen::ImagePullStartResponse started;
  ASSERT_TRUE(client.Call(&gen::ImageService::Stub::ImagePullStart, req, started).ok());
  pid_t skopeo = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        skopeo = ProgramUnder(tmp, "/usr/bin/skopeo");
        return skopeo > 0 && proxy.Stalled();
      },
      60s))
      << first.Stderr();

  // Not standalone, which would take the first agent's ports.
  AgentProcess second(
      Options("grpc:\n  host: 127.0.0.1\n  port: 7341\nhttp:\n  host: 127.0.0.1\n  port: 7342\n"
              "services:\n  image:\n    enabled: true\n"));
  ASSERT_TRUE(second.WaitForPort(7341, 60s)) << second.Stderr();
  EXPECT_EQ(ExeOf(skopeo), "/usr/bin/skopeo");
  EXPECT_EQ(second.Stderr().find("Ended a pull process"), std::string::npos) << second.Stderr();
  proxy.Release();

  gen::ImagePullStatusRequest status_req;
  status_req.set_id(started.id());
  gen::ImagePullStatusResponse status;
  ASSERT_TRUE(Eventually(
      [&] {
        return client.Call(&gen::ImageService::Stub::ImagePullStatus, status_req, status).ok() &&
               status.status() == gen::IMAGE_PULL_STATUS_FINISHED;
      },
      120s));
  EXPECT_EQ(status.error(), "");
  auto image = lib::sif::Image::Open(first.VarLib() + "/orbweave/image/images/" + started.id());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Stderr();
  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Stderr();
}

// A pull whose skopeo is killed by someone else fails with that, and is not kept as the image's
// answer: the next pull of the same image tries again and succeeds.
TEST(ImageService, APullWhoseHelperIsKilledFromOutsideIsTriedAgain) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 31337, sif));
  const std::string directory = files / "imagesvc";
  const std::string tmp = directory + "/images.tmp";
  AgentProcess agent(
      Options("standalone: true\nservices:\n  image:\n    directory: " + directory + "\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client client(agent);
  const std::string uri = "docker://" + proxy.Address() + "/team/big:1";
  proxy.StallOn("/blobs/sha256:", 64 << 10);
  grpc::Status first;
  std::thread pull([&] {
    gen::ImagePullResponse reply;
    first = client.Pull(uri, reply);
  });
  pid_t skopeo = -1;
  EXPECT_TRUE(Eventually(
      [&] {
        skopeo = ProgramUnder(tmp, "/usr/bin/skopeo");
        return skopeo > 0 && proxy.Stalled();
      },
      60s));
  if (skopeo > 0) ::kill(skopeo, SIGKILL);
  pull.join();
  EXPECT_EQ(first.error_message(), "unable to copy image: signal: killed");
  proxy.Release();
  gen::ImagePullResponse reply;
  auto s = client.Pull(uri, reply);
  ASSERT_TRUE(s.ok()) << s.error_message() << agent.Stderr();
  EXPECT_TRUE(lib::sif::Image::Open(reply.path()));
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A registry that drips a layer (a byte every 2 ms once 64 KiB have come): the pull and a
// second caller waiting for it end with the stall error once the stall time has passed, by
// either route, and nothing of the pull is left.
TEST(ImageService, ADrippingRegistryEndsThePullAndItsWaitersAtTheStallTime) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  TempDir files;
  std::string sif;
  ASSERT_NO_FATAL_FAILURE(PushBigImages(reg, files, 777, sif));
  const std::string directory = files / "imagesvc";
  const std::string images = directory + "/images", tmp = directory + "/images.tmp";
  AgentProcess agent(Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    stall-time: 3\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client client(agent);
  struct Case {
    std::string uri, error;
  } cases[] = {
      {"docker://" + proxy.Address() + "/team/big:1",
       "unable to copy image: stalled: under 1024 bytes a second came from the registry for 3s"},
      {"oras://" + proxy.Address() + "/sif/big:1",
       "stalled: under 1024 bytes a second came from the registry for 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    proxy.DripOn("/blobs/sha256:", 64 << 10, 2ms);
    const auto start = std::chrono::steady_clock::now();
    grpc::Status statuses[2];
    std::chrono::steady_clock::duration took[2];
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i) {
      waiters[i] = std::thread([&, i] {
        gen::ImagePullResponse reply;
        statuses[i] = client.Pull(c.uri, reply, 90s);
        took[i] = std::chrono::steady_clock::now() - start;
      });
    }
    for (auto& w : waiters) w.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(statuses[i].error_code(), grpc::StatusCode::UNKNOWN) << statuses[i].error_message();
      EXPECT_NE(statuses[i].error_message().find(c.error), std::string::npos)
          << statuses[i].error_message();
      EXPECT_LT(took[i], 3s + 20s);
    }
    EXPECT_EQ(statuses[0].error_message(), statuses[1].error_message());
    std::printf("%s: ended after %lld ms: %s\n", c.uri.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took[0]).count()),
                statuses[0].error_message().c_str());
    EXPECT_TRUE(Staged(images).empty());
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(ProcessesUnder(tmp).empty());
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A small ext4 file system in a file of `bytes`, loop-mounted at `path`; unmounted (and its
// loop device freed) when it goes.
class LoopDisk {
 public:
  // `inodes`: how many the file system has (0: mkfs's choice).
  LoopDisk(const TempDir& dir, const std::string& path, std::size_t bytes, int inodes = 0)
      : path_(path) {
    const std::string file = dir / "disk.img";
    fs::create_directories(path);
    {
      std::ofstream(file).close();
      fs::resize_file(file, bytes);
    }
    std::vector<std::string> mkfs_argv{"/sbin/mkfs.ext4", "-q", "-F"};
    if (inodes > 0) mkfs_argv.insert(mkfs_argv.end(), {"-N", std::to_string(inodes)});
    mkfs_argv.push_back(file);
    auto mkfs = RunProgram(mkfs_argv);
    if (mkfs.status != 0) {
      failure_ = "mkfs.ext4: " + mkfs.err;
      return;
    }
    auto mount = RunProgram({"/bin/mount", "-o", "loop", file, path});
    if (mount.status != 0) {
      failure_ = "mount: " + mount.err;
      return;
    }
    mounted_ = true;
  }
  ~LoopDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& Failure() const { return failure_; }
  std::uint64_t Free() const { return FreeBytesOf(path_); }
  std::uint64_t FreeInodes() const {
    struct statvfs st {};
    if (statvfs(path_.c_str(), &st) != 0) return 0;
    return st.f_favail;
  }

 private:
  std::string path_, failure_;
  bool mounted_ = false;
};

// Runs `run` while it reads `figure` (a disk's free bytes, say) every 2 ms; the least it read.
template <class Figure, class Run>
std::uint64_t LeastWhile(Figure figure, Run run) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> least{figure()};
  std::thread watch([&] {
    while (!done) {
      least = std::min<std::uint64_t>(least, figure());
      std::this_thread::sleep_for(2ms);
    }
  });
  run();
  done = true;
  watch.join();
  return least;
}

// A gzip layer of one file of `bytes` zeros: a few hundred KiB that unpack to all of it.
std::string ZeroBomb(std::size_t bytes) {
  char header[512] = {};
  std::snprintf(header, 100, "bomb");
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(bytes));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257,
              "ustar\0"
              "00",
              8);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  const std::string zeros(1 << 20, '\0');
  auto feed = [&](const char* data, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    char buf[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(header, sizeof header, Z_NO_FLUSH);
  // The file's zeros, its padding to a block and the two zero blocks that end the archive.
  std::size_t left = bytes + (512 - bytes % 512) % 512 + 1024;
  while (left > 0) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    feed(zeros.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  return out;
}

// A layer that unpacks to far more than the image disk holds: the pull ends with the size error
// before the disk is full, and leaves it as it was.
TEST(ImageService, ALayerBombFailsThePullBeforeTheImageDiskIsFull) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs",
                        "/sbin/mkfs.ext4", "/bin/mount"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const std::string bomb = ZeroBomb(std::size_t{1} << 30);
  const std::string diff_id = "sha256:" + std::string(64, '0');  // never reached
  ASSERT_FALSE(
      reg.PushImage(
             "team/bomb", "1",
             Blob{
                 "application/vnd.oci.image.config.v1+json",
                 R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
                     diff_id + R"("]}})"},
             {Blob{"application/vnd.oci.image.layer.v1.tar+gzip", bomb}},
             "application/vnd.oci.image.manifest.v1+json")
          .empty());
  TempDir files;
  LoopDisk disk(files, files / "disk", 160 << 20);
  ASSERT_EQ(disk.Failure(), "");
  const std::string directory = files / "disk/imagesvc";
  constexpr std::uint64_t kReserve = 48 << 20;
  AgentProcess agent(Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    free-space-reserve: " + std::to_string(kReserve) + "\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  const std::uint64_t before = disk.Free();
  ASSERT_GT(before, kReserve + (64 << 20));
  Client client(agent);
  gen::ImagePullResponse reply;
  grpc::Status s;
  // The least free space while the pull runs.
  const std::uint64_t least = LeastWhile(
      [&] { return disk.Free(); },
      [&] { s = client.Pull("docker://" + reg.Address() + "/team/bomb:1", reply, 300s); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(
      s.error_message().starts_with("unable to unpack rootfs: image too large: the image "
                                    "disk of " +
                                    directory + "/images.tmp is down to "))
      << s.error_message();
  EXPECT_TRUE(s.error_message().ends_with(
      " free bytes, under the reserve of " + std::to_string(kReserve) +
      " bytes that pulls leave free (services.image.free-space-reserve)"))
      << s.error_message();
  EXPECT_GT(least, std::uint64_t{8} << 20);
  EXPECT_TRUE(fs::is_empty(directory + "/images"));
  EXPECT_TRUE(fs::is_empty(directory + "/images.tmp"));
  EXPECT_TRUE(Eventually([&] { return disk.Free() + (1 << 20) >= before; }, 30s))
      << disk.Free() << " of " << before;
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A small layer of more entries than the image disk has inodes for: umoci is ended once the
// disk's free inodes fall under the reserve's share of them, long before they run out, and the
// disk is left as it was.
TEST(ImageService, ALayerOfManyEntriesFailsThePullBeforeTheDisksInodesRunOut) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs",
                        "/sbin/mkfs.ext4", "/bin/mount"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  ASSERT_NO_FATAL_FAILURE(PushManyFiles(reg, 12000));
  TempDir files;
  LoopDisk disk(files, files / "disk", 64 << 20, 8192);
  ASSERT_EQ(disk.Failure(), "");
  const std::string directory = files / "disk/imagesvc";
  // A quarter of the disk's bytes, so a quarter of its inodes.
  AgentProcess agent(Options("standalone: true\nservices:\n  image:\n    directory: " + directory +
                             "\n    free-space-reserve: " + std::to_string(16 << 20) + "\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  const std::uint64_t before = disk.FreeInodes();
  Client client(agent);
  gen::ImagePullResponse reply;
  grpc::Status s;
  const std::uint64_t least = LeastWhile(
      [&] { return disk.FreeInodes(); },
      [&] { s = client.Pull("docker://" + reg.Address() + "/team/many:1", reply, 300s); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(
      s.error_message().starts_with("unable to unpack rootfs: image too large: the image "
                                    "disk of " +
                                    directory + "/images.tmp is down to "))
      << s.error_message();
  EXPECT_NE(s.error_message().find(" free inodes, under the reserve of "), std::string::npos)
      << s.error_message();
  EXPECT_GT(least, 1000u) << "of " << before;
  EXPECT_TRUE(fs::is_empty(directory + "/images.tmp"));
  EXPECT_TRUE(Eventually([&] { return disk.FreeInodes() + 16 >= before; }, 30s))
      << disk.FreeInodes() << " of " << before;
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// A registry whose Bearer challenge names a realm of 60 KB: the pull's error reaches the client
// as its status text, cut short, still naming the step and the cause.
TEST(ImageService, ARegistrysLongTextReachesTheClientCut) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  std::string realm;
  OneRequestServer registry([&](const std::string&) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"" + realm +
           "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  realm = "http://" + registry.Address() + "/token?pad=" + std::string(60 << 10, 'a');
  TempDir files;
  AgentProcess agent(Options(
      "standalone: true\nservices:\n  image:\n    directory: " + files / "imagesvc" + "\n"));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client client(agent);
  gen::ImagePullResponse reply;
  auto s = client.Pull("docker://" + registry.Address() + "/team/app:1", reply, 60s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << s.error_message();
  EXPECT_TRUE(
      s.error_message().starts_with("failed while checking for ORAS image: token request "
                                    "to http://" +
                                    registry.Address() + "/token?pad=aaa"))
      << s.error_message();
  EXPECT_NE(s.error_message().find(" bytes cut]"), std::string::npos) << s.error_message();
  EXPECT_TRUE(s.error_message().ends_with(" failed with status 401: ")) << s.error_message();
  EXPECT_LT(s.error_message().size(), 2048u);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

// An OCI image pulled from the registry runs as a container through the compute service.
TEST(ImageService, APulledOCIImageRunsAsAContainer) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  for (const char* p :
       {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs", "/usr/bin/crun"}) {
    OW_REQUIRE_PROGRAM(p);
  }
  OW_REQUIRE_PROGRAM("/bin/busybox");
  TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const std::string layer =
      MakeTar({{.name = "bin/", .directory = true, .mode = 0755},
               {.name = "bin/busybox", .content = ReadFile("/bin/busybox"), .mode = 0755},
               {.name = "etc/", .directory = true, .mode = 0755},
               {.name = "etc/motd", .content = "hello from the registry\n"}});
  const std::string manifest = reg.PushImage(
      "team/run", "v1",
      Blob{
          "application/vnd.oci.image.config.v1+json",
          R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/busybox"]},"rootfs":{"type":"layers","diff_ids":[")" +
              DigestOf(layer) + R"("]}})"},
      {Blob{"application/vnd.oci.image.layer.v1.tar", layer}},
      "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(manifest.empty());

  TempDir dirs;
  const std::string compute = dirs / "compute";
  const std::string config =
      "standalone: true\nservices:\n  image:\n    directory: " + dirs / "imagesvc" +
      "\n  compute:\n    directory: " + compute + "\n";
  AgentProcess agent(Options(config));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client images(agent);
  gen::ImagePullResponse pulled;
  auto s = images.Pull("docker://" + reg.Address() + "/team/run:v1", pulled);
  ASSERT_TRUE(s.ok()) << s.error_message() << agent.Stderr();

  const std::string dir = agent.ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                              ReadFile(dir + "/server-cert.pem"),
                                                              ReadFile(dir + "/server-key.pem")));
  const std::string id = "pulled-" + std::to_string(::getpid());
  gen::ContainerCreateRequest run;
  run.set_lease_id(id);
  run.mutable_image()->set_path(pulled.path());
  auto* process = run.mutable_spec()->mutable_process();
  for (const char* a : {"/bin/busybox", "cat", "/etc/motd"}) process->add_args(a);
  process->set_cwd("/");
  gen::ContainerIDResponse ran;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    auto r = stub->ContainerRun(&ctx, run, &ran);
    ASSERT_TRUE(r.ok()) << r.error_message() << agent.Stderr();
  }
  gen::ContainerStateRequest state_req;
  state_req.set_id(id);
  state_req.set_wait_stop(true);
  gen::ContainerStateResponse state;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    ASSERT_TRUE(stub->ContainerState(&ctx, state_req, &state).ok());
  }
  EXPECT_EQ(state.status(), gen::CONTAINER_STATUS_STOPPED);
  EXPECT_EQ(state.exit_status().exit_code(), 0) << state.exit_status().exit_desc();
  EXPECT_NE(ReadFile(compute + "/log/" + id).find("stdout F hello from the registry"),
            std::string::npos)
      << ReadFile(compute + "/log/" + id);
  gen::ContainerIDRequest del;
  del.set_id(id);
  gen::ContainerIDResponse deleted;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    auto r = stub->ContainerDelete(&ctx, del, &deleted);
    EXPECT_TRUE(r.ok()) << r.error_message();
  }
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

}  // namespace
// A FIFO nobody writes to, named as an image, is refused at once by the pull and by the
// creation, and the agent's stop is not held up by either.
TEST(ImageService, AFifoIsRefusedAsAnImage) {
  ASSERT_TRUE(kOwnContainers) << "no private /etc/containers";
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  TempDir dirs;
  const std::string fifo = dirs / "image.sif";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string config =
      "standalone: true\nservices:\n  image:\n    directory: " + dirs / "imagesvc" +
      "\n  compute:\n    directory: " + dirs / "compute" + "\n";
  AgentProcess agent(Options(config));
  ASSERT_TRUE(agent.WaitForPort(7331, 60s)) << agent.Stderr();
  Client images(agent);
  // The second pull of the same path is answered too.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    gen::ImagePullResponse reply;
    auto s = images.Pull("file://" + fifo, reply, 20s);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), fifo + " is not a regular file");
  }

  const std::string dir = agent.ConfigDir();
  auto stub = gen::VuzuvivozService::NewStub(MutualTLSChannel(7331, ReadFile(dir + "/ca-cert.pem"),
                                                              ReadFile(dir + "/server-cert.pem"),
                                                              ReadFile(dir + "/server-key.pem")));
  gen::ContainerCreateRequest create;
  create.set_lease_id("fifo-" + std::to_string(::getpid()));
  create.mutable_image()->set_path(fifo);
  auto* process = create.mutable_spec()->mutable_process();
  process->add_args("/bin/true");
  process->set_cwd("/");
  gen::ContainerIDResponse created;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto s = stub->ContainerCreate(&ctx, create, &created);
  EXPECT_EQ(s.error_message(), "failed to create bundle: failed to load SIF image " + fifo + ": " +
                                   fifo + " is not a regular file");
  EXPECT_EQ(agent.Stop(SIGTERM, 20s), 0) << agent.Stderr();
}

}  // namespace ow::testing
