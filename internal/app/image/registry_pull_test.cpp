// Pulls from a real registry (docker-registry on 127.0.0.1) through the service:
// OCI and Docker images converted to SIF, ORAS artifacts copied, credentials
// from the request and from the configured registries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/app/image/oci_puller.h"
#include "internal/app/image/registries_conf.h"
#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/iam/iamtypes/identity.h"
#include "lib/base/process.h"
#include "lib/base/unique_fd.h"
#include "lib/sif/sif.h"
#include "pkg/config/config.h"
#include "tests/support/image_service_testing.h"
#include "tests/support/platform_servers.h"
#include "tests/support/test_registry.h"
#include "tests/support/testing.h"

namespace ow::image {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using imagetest::Agent;
using ow::testing::Blob;
using ow::testing::DigestOf;
using ow::testing::MakeTar;
using ow::testing::TarEntry;

constexpr char kOciConfigType[] = "application/vnd.oci.image.config.v1+json";
constexpr char kOciLayerType[] = "application/vnd.oci.image.layer.v1.tar";
constexpr char kDockerConfigType[] = "application/vnd.docker.container.image.v1+json";
constexpr char kDockerLayerType[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Two layers; the second whites out a file of the first.
struct TestImage {
  std::string layer1 = MakeTar({{.name = "etc/", .directory = true, .mode = 0755},
                                {.name = "etc/keep", .content = "kept\n"},
                                {.name = "etc/gone", .content = "whited out\n"},
                                {.name = "bin/", .directory = true, .mode = 0755},
                                {.name = "bin/tool", .content = "#!/bin/sh\n", .mode = 0755}});
  std::string layer2 = MakeTar({{.name = "etc/.wh.gone", .content = ""},
                                {.name = "etc/added", .content = "second layer\n"}});
  std::string Config() const {
    return R"({"architecture":"amd64","os":"linux","config":{"User":"1000","ExposedPorts":{"8080/tcp":{},"53/udp":{}},"Env":["PATH=/usr/bin:/bin","GREETING=<hi> & bye"],"Entrypoint":["/bin/tool"],"Cmd":["--serve"],"WorkingDir":"/srv","Labels":{"zeta":"last","alpha":"first"},"StopSignal":"SIGTERM"},"rootfs":{"type":"layers","diff_ids":[")" +
           DigestOf(layer1) + R"(",")" + DigestOf(layer2) + R"("]}})";
  }
  static constexpr char kExecutionConfig[] =
      R"({"User":"1000","ExposedPorts":{"53/udp":{},"8080/tcp":{}},"Env":["PATH=/usr/bin:/bin","GREETING=\u003chi\u003e \u0026 bye"],"Entrypoint":["/bin/tool"],"Cmd":["--serve"],"WorkingDir":"/srv","Labels":{"alpha":"first","zeta":"last"},"StopSignal":"SIGTERM"})";
};

class RegistryPull : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/skopeo", "/usr/bin/umoci", "/usr/bin/mksquashfs",
                          "/usr/bin/unsquashfs", "/usr/bin/siftool"}) {
      OW_REQUIRE_PROGRAM(p);
    }
    // The pull's temporary items go below a directory of the test's own.
    fs::create_directories(dir_ / "tmp");
    old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    UsePlatform("", "");
  }
  // Local discovery of the IAM and secret services at these addresses.
  void UsePlatform(const std::string& iam, const std::string& secret) {
    config::Global().Reset();
    discovery::Unregister();
    config::Set("discovery.iam", iam);
    config::Set("discovery.secret", secret);
    ASSERT_TRUE(discovery::Register(discovery::kLocal));
  }
  void TearDown() override {
    config::Global().Reset();
    discovery::Unregister();
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  // The pullers of a service of the test: the registry puller reads the test's registries
  // configuration.
  std::vector<std::shared_ptr<Puller>> Pullers(long connect_timeout_seconds = 30,
                                               long low_speed_seconds = 60) const {
    return {std::make_shared<OciPuller>(
                OciPullerOptions{.registries_conf = registries_conf_,
                                 .connect_timeout_seconds = connect_timeout_seconds,
                                 .low_speed_seconds = low_speed_seconds}),
            std::make_shared<FilePuller>()};
  }
  // Files left in the system's temporary directory or the service's own ("svc/images.tmp"), and
  // partial images in its store.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const std::string& dir : {dir_ / "tmp", dir_ / "svc/images.tmp", dir_ / "svc/images"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        for (const char* prefix : {"oci-bundle-", "rootfs-", "squashfs-", ".pull-"}) {
          if (name.starts_with(prefix)) out.push_back(e.path().string());
        }
      }
    }
    return out;
  }

  ow::testing::TempDir dir_;
  std::shared_ptr<RegistriesConfFile> registries_conf_ =
      std::make_shared<RegistriesConfFile>(dir_ / "etc/registries.conf");
  std::string old_tmpdir_;
};

// The squashfs partition of `sif` unpacked into `into`.
void UnpackSquashfs(const std::string& sif, const std::string& into) {
  auto image = lib::sif::Image::Open(sif);
  ASSERT_TRUE(image) << image.error().Text();
  auto part = image->PrimaryPartition();
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->Partition().fs_type, lib::sif::FsType::kSquash);
  Command cmd{
      .path = "/usr/bin/unsquashfs",
      .argv = {"unsquashfs", "-no-xattrs", "-o", std::to_string(part->offset), "-d", into, sif},
      .out = Stdio::Pipe(),
      .err = Stdio::Pipe()};
  auto out = Execute(*Context::Background(), cmd);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->err : out.error().Text());
}

std::string Siftool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"siftool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Command cmd{.path = "/usr/bin/siftool", .argv = argv, .out = Stdio::Pipe(), .err = Stdio::Pipe()};
  auto out = Execute(*Context::Background(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

TEST_F(RegistryPull, OciAndDockerImagesBecomeSif) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  TestImage img;
  const std::string oci_manifest =
      reg.PushImage("team/app", "v1", Blob{kOciConfigType, img.Config()},
                    {Blob{kOciLayerType, img.layer1}, Blob{kOciLayerType, img.layer2}},
                    "application/vnd.oci.image.manifest.v1+json");
  const std::string docker_manifest = reg.PushImage(
      "team/legacy", "v1", Blob{kDockerConfigType, img.Config()},
      {Blob{kDockerLayerType, Gzip(img.layer1)}, Blob{kDockerLayerType, Gzip(img.layer2)}},
      "application/vnd.docker.distribution.manifest.v2+json");
  ASSERT_FALSE(oci_manifest.empty() || docker_manifest.empty());

  Agent agent(dir_ / "svc", true, {}, Pullers());
  ASSERT_TRUE(agent.Ok());
  struct Case {
    std::string uri, id;
  } cases[] = {{"docker://" + reg.Address() + "/team/app:v1", DigestOf(oci_manifest)},
               {"docker://" + reg.Address() + "/team/legacy:v1", DigestOf(docker_manifest)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    gen::ImagePullResponse pulled;
    auto s = agent.Pull(c.uri, pulled);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(pulled.id(), c.id);
    EXPECT_EQ(pulled.path(), dir_ / "svc/images/" + c.id);

    // siftool's own view: the JSON object by its name and the primary squashfs partition.
    const std::string listing = Siftool({"list", pulled.path()});
    EXPECT_NE(listing.find("JSON.Generic"), std::string::npos) << listing;
    EXPECT_NE(listing.find("FS (Squashfs/*System/amd64)"), std::string::npos) << listing;
    const std::string object = Siftool({"info", "1", pulled.path()});
    EXPECT_NE(object.find("oci-config.json"), std::string::npos) << object;
    const std::string partition = Siftool({"info", "2", pulled.path()});
    EXPECT_NE(partition.find("Filesystem Type:  Squashfs"), std::string::npos) << partition;
    EXPECT_NE(partition.find("Partition Type:   *System"), std::string::npos) << partition;

    auto image = lib::sif::Image::Open(pulled.path());
    ASSERT_TRUE(image);
    auto json = image->FindByName("oci-config.json");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->data_type, static_cast<int32_t>(lib::sif::DataType::kGenericJSON));
    EXPECT_EQ(image->ReadData(*json).value_or(""), TestImage::kExecutionConfig);

    const std::string root = dir_ / ("root-" + c.id.substr(7, 8));
    UnpackSquashfs(pulled.path(), root);
    EXPECT_EQ(ow::testing::ReadFile(root + "/etc/keep"), "kept\n");
    EXPECT_EQ(ow::testing::ReadFile(root + "/etc/added"), "second layer\n");
    EXPECT_FALSE(fs::exists(root + "/etc/gone"));
    EXPECT_FALSE(fs::exists(root + "/etc/.wh.gone"));
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  }

  // Names of the pulled images are found again by the next start.
  Agent again(dir_ / "svc", true, {}, Pullers());
  auto ids = again.List();
  EXPECT_EQ(ids.size(), 2u);
}

// Builds a SIF file holding `content` as its one object.
std::string SifBytes(const std::string& path, std::string_view content) {
  imagetest::WriteSif(path, content);
  return ow::testing::ReadFile(path);
}

// Pushes a SIF artifact "<prefix>/sif:1" and an OCI image "<prefix>/app:1"; their manifests.
std::pair<std::string, std::string> PushSifAndImage(ow::testing::TestRegistry& reg,
                                                    const std::string& dir,
                                                    const std::string& prefix) {
  const std::string sif = SifBytes(dir + "/" + prefix + ".sif", "{}");
  TestImage img;
  std::pair<std::string, std::string> manifests{
      reg.PushImage(prefix + "/sif", "1", Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                    {Blob{std::string(kSIFLayerType), sif}},
                    "application/vnd.oci.image.manifest.v1+json"),
      reg.PushImage(prefix + "/app", "1", Blob{kOciConfigType, img.Config()},
                    {Blob{kOciLayerType, img.layer1}, Blob{kOciLayerType, img.layer2}},
                    "application/vnd.oci.image.manifest.v1+json")};
  EXPECT_FALSE(manifests.first.empty() || manifests.second.empty());
  return manifests;
}

TEST_F(RegistryPull, OrasArtifactIsCopiedAsItIs) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const std::string sif = SifBytes(dir_ / "artifact.sif", R"({"payload":"oras"})");
  const std::string manifest =
      reg.PushImage("sif/tool", "1.0", Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                    {Blob{"application/vnd.example.other", "not this one"},
                     Blob{std::string(kSIFLayerType), sif}},
                    "application/vnd.oci.image.manifest.v1+json");
  const std::string no_layer = reg.PushImage(
      "sif/empty", "1.0", Blob{"application/vnd.sylabs.sif.config.v1", "{}"},
      {Blob{"application/vnd.example.other", "x"}}, "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(manifest.empty() || no_layer.empty());

  Agent agent(dir_ / "svc", true, {}, Pullers());
  ASSERT_TRUE(agent.Ok());
  gen::ImagePullResponse pulled;
  auto s = agent.Pull("oras://" + reg.Address() + "/sif/tool:1.0", pulled);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(pulled.id(), DigestOf(manifest));
  EXPECT_EQ(ow::testing::ReadFile(pulled.path()), sif);
  struct stat st {};
  ASSERT_EQ(stat(pulled.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A blob that does not match its digest fails the pull and leaves no file.
  const std::string damaged_sif = SifBytes(dir_ / "damaged.sif", R"({"payload":"damaged"})");
  const std::string damaged =
      reg.PushImage("sif/damaged", "1.0", Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                    {Blob{std::string(kSIFLayerType), damaged_sif}},
                    "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(damaged.empty());
  {
    std::string bytes = damaged_sif;
    bytes[bytes.size() / 2] ^= 0x55;
    std::ofstream(reg.BlobFile(DigestOf(damaged_sif)), std::ios::binary | std::ios::trunc) << bytes;
  }
  gen::ImagePullResponse failed;
  s = agent.Pull("oras://" + reg.Address() + "/sif/damaged:1.0", failed);
  EXPECT_NE(s.error_message().find("while copying SIF image to "), std::string::npos)
      << s.error_message();
  EXPECT_NE(s.error_message().find(" has digest "), std::string::npos) << s.error_message();
  EXPECT_FALSE(fs::exists(dir_ / "svc/images/" + DigestOf(damaged)));

  s = agent.Pull("oras://" + reg.Address() + "/sif/empty:1.0", failed);
  EXPECT_EQ(s.error_message(),
            "while pulling SIF image: no SIF layer found for " + reg.Address() + "/sif/empty:1.0");
  EXPECT_FALSE(fs::exists(dir_ / "svc/images/" + DigestOf(no_layer)));
}

TEST_F(RegistryPull, BasicAuthFromTheRequestAndFromTheRegistryList) {
  ow::testing::TestRegistry reg({.basic_auth = std::make_pair("puller", "pa55:word")});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  TestImage img;
  const std::string sif = SifBytes(dir_ / "artifact.sif", "{}");
  const std::string oras = reg.PushImage(
      "private/sif", "1", Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
      {Blob{std::string(kSIFLayerType), sif}}, "application/vnd.oci.image.manifest.v1+json");
  const std::string oci =
      reg.PushImage("private/app", "1", Blob{kOciConfigType, img.Config()},
                    {Blob{kOciLayerType, img.layer1}, Blob{kOciLayerType, img.layer2}},
                    "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(oras.empty() || oci.empty());
  const std::string sif_uri = "oras://" + reg.Address() + "/private/sif:1";
  const std::string oci_uri = "docker://" + reg.Address() + "/private/app:1";
  {
    Agent anonymous(dir_ / "anon", true, {}, Pullers());
    ASSERT_TRUE(anonymous.Ok());
    gen::ImagePullResponse r;
    auto s = anonymous.Pull(sif_uri, r);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find("status 401"), std::string::npos) << s.error_message();
  }
  {
    Agent agent(dir_ / "request", true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    gen::AuthConfig auth;
    auth.set_username("puller");
    auth.set_password("pa55:word");
    for (const auto& uri : {sif_uri, oci_uri}) {
      gen::ImagePullResponse r;
      auto s = agent.Pull(uri, r, &auth);
      EXPECT_TRUE(s.ok()) << uri << ": " << s.error_message();
    }
  }
  {
    // The password percent-encoded in the registry URL.
    Agent agent(dir_ / "list", true, {"oci://puller:pa55%3Aword@" + reg.Address()}, Pullers());
    ASSERT_TRUE(agent.Ok());
    for (const auto& uri : {sif_uri, oci_uri}) {
      gen::ImagePullResponse r;
      auto s = agent.Pull(uri, r);
      EXPECT_TRUE(s.ok()) << uri << ": " << s.error_message();
    }
  }
}

TEST_F(RegistryPull, BearerTokenFlow) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  ow::testing::TokenProxy front(reg.Address(), "puller", "s3cret");
  ASSERT_FALSE(front.Address().empty());
  PushSifAndImage(reg, dir_.Path(), "tok");
  Agent agent(dir_ / "svc", true, {}, Pullers());
  ASSERT_TRUE(agent.Ok());
  gen::AuthConfig auth;
  auth.set_username("puller");
  auth.set_password("s3cret");
  for (const std::string repo : {"tok/sif", "tok/app"}) {
    SCOPED_TRACE(repo);
    gen::ImagePullResponse r;
    auto s = agent.Pull("docker://" + front.Address() + "/" + repo + ":1", r, &auth);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(lib::sif::Image::Open(r.path()));
  }
  EXPECT_GT(front.Challenges(), 0);
  const auto issued = front.Issued();
  ASSERT_FALSE(issued.empty());
  EXPECT_NE(issued.front().find("service=test-registry"), std::string::npos) << issued.front();
  EXPECT_NE(issued.front().find("scope=repository%3Atok%2Fsif%3Apull"), std::string::npos)
      << issued.front();

  auth.set_password("wrong");
  Agent other(dir_ / "other", true, {}, Pullers());
  gen::ImagePullResponse r;
  auto s = other.Pull("docker://" + front.Address() + "/tok/sif:1", r, &auth);
  EXPECT_NE(s.error_message().find("token request to http://" + front.Address() +
                                   "/token failed with status 401"),
            std::string::npos)
      << s.error_message();
}

// Pushes `repository`:1, an OCI image of the one uncompressed `layer`.
void PushOneLayerImage(ow::testing::TestRegistry& reg, const std::string& repository,
                       const std::string& layer) {
  const std::string config =
      R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
      DigestOf(layer) + R"("]}})";
  ASSERT_FALSE(reg.PushImage(repository, "1", Blob{kOciConfigType, config},
                             {Blob{kOciLayerType, layer}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());
}

TEST_F(RegistryPull, RegistryThatStopsAnsweringFailsThePullAndTheServiceGoesOn) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  ow::testing::StallingProxy proxy(reg.Address());
  ASSERT_FALSE(proxy.Address().empty());
  std::mt19937 rng(7);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string sif = SifBytes(dir_ / "big.sif", noise);
  const std::string layer = MakeTar({{.name = "noise", .content = noise}});
  TestImage img;
  ASSERT_FALSE(reg.PushImage("sif/big", "1",
                             Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                             {Blob{std::string(kSIFLayerType), sif}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());
  ASSERT_NO_FATAL_FAILURE(PushOneLayerImage(reg, "team/big", layer));
  Agent agent(dir_ / "svc", true, {}, Pullers(5, 3));
  ASSERT_TRUE(agent.Ok());
  struct Case {
    std::string uri, blob, error;
  } cases[] = {
      {"oras://" + proxy.Address() + "/sif/big:1", DigestOf(sif), "while copying SIF image to "},
      {"docker://" + proxy.Address() + "/team/big:1", DigestOf(layer),
       "unable to copy image: no data from the registry for 3s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    proxy.StallOn("/blobs/" + c.blob, 64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    gen::ImagePullRequest req;
    req.set_uri(c.uri);
    gen::ImagePullStartResponse started;
    auto s = agent.Call(&gen::ImageService::Stub::ImagePullStart, req, started);
    ASSERT_TRUE(s.ok()) << s.error_message();
    gen::ImagePullStatusResponse st;
    int answered = 0;
    while (std::chrono::steady_clock::now() - start < 120s) {
      ASSERT_TRUE(agent.Status(started.id(), st).ok());
      if (st.status() == gen::IMAGE_PULL_STATUS_FINISHED) break;
      // The service answers while the pull hangs.
      EXPECT_FALSE(agent.List().empty());
      ++answered;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st.status(), gen::IMAGE_PULL_STATUS_FINISHED);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_TRUE(proxy.Stalled());
    EXPECT_GT(answered, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s) << st.error();
    EXPECT_FALSE(fs::exists(started.path()));
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A registry of the test's own on 127.0.0.1: each connection's one request is answered by
// `answer`(method, path) with a whole HTTP response.
class ScriptedRegistry {
 public:
  using Answer = std::function<std::string(const std::string&, const std::string&)>;
  explicit ScriptedRegistry(Answer answer)
      : answer_(std::move(answer)), server_([this](const std::string& req) {
          const std::string line = req.substr(0, req.find("\r\n"));
          const std::string method = line.substr(0, line.find(' '));
          const std::string path =
              line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
          return answer_(method, path);
        }) {}
  const std::string& Address() const { return server_.Address(); }
  static std::string Response(const std::string& headers, const std::string& body,
                              bool head = false) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
  }

 private:
  Answer answer_;
  // Last: its thread ends before what it uses goes.
  ow::testing::OneRequestServer server_;
};

// A registry that answers a layer declared as 1 KiB with 48 MiB: the pull is refused once the
// declared size is passed (the ORAS download at once; skopeo's copy, which checks sizes only
// once a blob is whole, within the room its copy gets), and leaves nothing.
TEST_F(RegistryPull, ALayerLongerThanItsDeclaredSizeIsRefused) {
  struct Case {
    std::string repository, config_type, layer_type, error;
  } cases[] = {
      {"sif/long", "application/vnd.sylabs.sif.config.v1+json", std::string(kSIFLayerType),
       "is longer than its declared size of 1024 bytes"},
      {"team/long", kOciConfigType, kOciLayerType,
       "unable to copy image: blob longer than declared: the copy read "},
  };
  const std::string declared(1024, 'x');
  const std::string sent = declared + std::string(48 << 20, 'y');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    const Blob layer{c.layer_type, declared};
    const Blob config{
        c.config_type,
        R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
            DigestOf(declared) + R"("]}})"};
    const std::string manifest = R"({"schemaVersion":2,"mediaType":")" +
                                 std::string(lib::registry::kOciManifest) + R"(","config":)" +
                                 config.Descriptor() + R"(,"layers":[)" + layer.Descriptor() + "]}";
    std::atomic<int> long_answers{0};
    ScriptedRegistry reg([&](const std::string& method, const std::string& path) -> std::string {
      if (path.find("/manifests/") != std::string::npos) {
        return ScriptedRegistry::Response(
            "Content-Type: " + std::string(lib::registry::kOciManifest) +
                "\r\nDocker-Content-Digest: " + DigestOf(manifest) + "\r\n",
            manifest, method == "HEAD");
      }
      if (path.find("/blobs/" + config.Digest()) != std::string::npos) {
        return ScriptedRegistry::Response("", config.data, method == "HEAD");
      }
      if (path.find("/blobs/" + layer.Digest()) != std::string::npos) {
        ++long_answers;
        return ScriptedRegistry::Response("", sent, method == "HEAD");
      }
      if (path == "/v2/") return ScriptedRegistry::Response("", "{}", method == "HEAD");
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Agent agent(dir_ / "svc", true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    gen::ImagePullResponse pulled;
    auto s = agent.Pull("docker://" + reg.Address() + "/" + c.repository + ":1", pulled);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find(c.error), std::string::npos) << s.error_message();
    EXPECT_GT(long_answers.load(), 0);
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A registry whose digest header names a path: no pull writes or removes anything outside the
// store, by either pull call or route, and no image of such a name is listed.
TEST_F(RegistryPull, DigestHeaderThatIsAPathIsRefused) {
  const std::string sif = SifBytes(dir_ / "artifact.sif", R"({"payload":"registry's bytes"})");
  const Blob config{"application/vnd.sylabs.sif.config.v1+json", "{}"};
  const Blob layer{std::string(kSIFLayerType), sif};
  const std::string manifest = R"({"schemaVersion":2,"mediaType":")" +
                               std::string(lib::registry::kOciManifest) + R"(","config":)" +
                               config.Descriptor() + R"(,"layers":[)" + layer.Descriptor() + "]}";
  // Files the header aims at, one by an absolute path and one by "../" from the store.
  const std::string absolute = dir_ / "victim-absolute";
  const std::string relative = dir_ / "victim-relative";
  std::ofstream(absolute) << "keep me\n";
  std::ofstream(relative) << "keep me too\n";
  const auto Names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      if (e.path().filename() != "svc") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = Names();
  struct Case {
    std::string header;
    std::string victim;
  } cases[] = {{absolute, absolute},
               {"../../victim-relative", relative},
               {"sha256:../../victim-relative", relative},
               {"sha256:" + std::string(64, 'A'), ""},
               {absolute + "\tsha256:" + DigestOf(manifest).substr(7), absolute}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ScriptedRegistry reg([&](const std::string& method, const std::string& path) -> std::string {
      const std::string type = "Content-Type: " + std::string(lib::registry::kOciManifest) + "\r\n";
      if (path.find("/manifests/") != std::string::npos) {
        return ScriptedRegistry::Response(type + "Docker-Content-Digest: " + c.header + "\r\n",
                                          manifest, method == "HEAD");
      }
      if (path.find("/blobs/" + layer.Digest()) != std::string::npos) {
        return ScriptedRegistry::Response("", sif, method == "HEAD");
      }
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Agent agent(dir_ / "svc", true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    const std::string uri = "oras://" + reg.Address() + "/sif/evil:1";
    for (int attempt = 0; attempt < 2; ++attempt) {
      gen::ImagePullResponse pulled;
      auto s = agent.Pull(uri, pulled);
      EXPECT_FALSE(s.ok()) << pulled.path();
      EXPECT_NE(s.error_message().find("failed while checking for ORAS image: HEAD manifest of " +
                                       reg.Address() + "/sif/evil:1: registry reported digest "),
                std::string::npos)
          << s.error_message();
      gen::ImagePullRequest req;
      req.set_uri(uri);
      gen::ImagePullStartResponse started;
      s = agent.Call(&gen::ImageService::Stub::ImagePullStart, req, started);
      EXPECT_FALSE(s.ok()) << started.path();
      EXPECT_NE(s.error_message().find("failed to parse image url"), std::string::npos)
          << s.error_message();
    }
    EXPECT_TRUE(agent.List().empty());
    if (!c.victim.empty()) {
      EXPECT_EQ(ow::testing::ReadFile(absolute), "keep me\n");
      EXPECT_EQ(ow::testing::ReadFile(relative), "keep me too\n");
    }
    // Nothing new beside the store or in it.
    EXPECT_EQ(Names(), before);
    EXPECT_TRUE(fs::is_empty(dir_ / "svc/images"));
  }
}

// A registry whose HEAD claims the digest of another registry's image and whose GET then fails
// (no manifest, other bytes, or the bytes once and then none): no failure of it is kept under
// that id, no id is listed that no bytes proved, and the honest image pulls from its own
// registry, by either route.
TEST_F(RegistryPull, ARegistryThatClaimsAnotherImagesDigestDoesNotAnswerForIt) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const auto [oras_manifest, oci_manifest] = PushSifAndImage(reg, dir_.Path(), "honest");
  enum class Lie { kNoManifest, kOtherBytes, kOnceThenNone };
  struct Case {
    std::string scheme, repository, manifest;
    Lie lie;
    std::string error;
  } cases[] = {
      {"oras://", "honest/sif", oras_manifest, Lie::kNoManifest, "while getting manifest: GET "},
      {"oras://", "honest/sif", oras_manifest, Lie::kOtherBytes, " has digest sha256:"},
      {"oras://", "honest/sif", oras_manifest, Lie::kOnceThenNone,
       "while checking for ORAS image: GET manifest of "},
      {"docker://", "honest/app", oci_manifest, Lie::kNoManifest, "while getting manifest: GET "},
      {"docker://", "honest/app", oci_manifest, Lie::kOtherBytes, " has digest sha256:"},
      {"docker://", "honest/app", oci_manifest, Lie::kOnceThenNone,
       "while checking for ORAS image: GET manifest of "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + c.repository + " lie " + std::to_string(static_cast<int>(c.lie)));
    const std::string claimed = DigestOf(c.manifest);
    std::atomic<int> gets{0};
    ScriptedRegistry liar([&](const std::string& method, const std::string& path) -> std::string {
      const std::string type = "Content-Type: " + std::string(lib::registry::kOciManifest) + "\r\n";
      if (path.find("/manifests/") == std::string::npos) {
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      const std::string claim = type + "Docker-Content-Digest: " + claimed + "\r\n";
      if (method == "HEAD") return ScriptedRegistry::Response(claim, c.manifest, true);
      const int get = gets++;
      if (c.lie == Lie::kOtherBytes) return ScriptedRegistry::Response(type, R"({"liar":1})");
      if (c.lie == Lie::kOnceThenNone && get == 0) {
        return ScriptedRegistry::Response(claim, c.manifest);
      }
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Agent agent(dir_ / ("liar-" + std::to_string(n++)), true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    const std::string liar_uri = c.scheme + liar.Address() + "/team/liar:1";
    gen::ImagePullResponse pulled;
    auto s = agent.Pull(liar_uri, pulled);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find(c.error), std::string::npos) << s.error_message();
    EXPECT_NE(s.error_message().find(liar.Address() + "/team/liar"), std::string::npos)
        << s.error_message();
    EXPECT_TRUE(agent.List().empty());

    s = agent.Pull(c.scheme + reg.Address() + "/" + c.repository + ":1", pulled);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(pulled.id(), claimed);
    EXPECT_EQ(agent.List(), std::vector<std::string>{claimed});
    // The liar still answers for itself only.
    gen::ImagePullResponse again;
    EXPECT_FALSE(agent.Pull(liar_uri, again).ok());
    EXPECT_TRUE(fs::exists(pulled.path()));
  }
}

// The largest total size of the files below `dir` while it runs.
class GrowthWatch {
 public:
  explicit GrowthWatch(std::string dir)
      : dir_(std::move(dir)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::uintmax_t total = 0;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end;
                 it.increment(ec)) {
              std::error_code size_ec;
              if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
            }
            largest_ = std::max<std::uintmax_t>(largest_, total);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  std::uintmax_t Largest() const { return largest_.load(); }

 private:
  std::string dir_;
  std::atomic<std::uintmax_t> largest_{0};
  std::jthread thread_;  // last: it stops before what it uses goes
};

// Layers whose size the registry does not declare, or declares beyond any disk: refused before
// the layer is asked for, or (skopeo's copy of an index, which checks sizes only once a blob is
// whole) once the copy passes the size the index's manifest of this node declares, well before
// the store grows by what the registry sends.
TEST_F(RegistryPull, SizesTheRegistryDoesNotDeclareAreRefusedBeforeTheStoreGrows) {
  const std::string declared(1024, 'x');
  const std::string sent = declared + std::string(48 << 20, 'y');
  const std::string sif_config = "application/vnd.sylabs.sif.config.v1+json";
  const std::string oci_config =
      R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
      DigestOf(declared) + R"("]}})";
  auto descriptor = [](const std::string& type, const std::string& data, const std::string& size) {
    return R"({"mediaType":")" + type + R"(","digest":")" + DigestOf(data) + R"(")" +
           (size.empty() ? "" : R"(,"size":)" + size) + "}";
  };
  struct Case {
    std::string uri_scheme, config_type, config, layer_type, layer_size;
    bool index;
    std::string error;
    bool layer_asked;
  } cases[] = {
      {"oras://", sif_config, "{}", std::string(kSIFLayerType), "", false, "declares no size",
       false},
      {"oras://", sif_config, "{}", std::string(kSIFLayerType), "1099511627776", false,
       "while pulling SIF image: image too large: its SIF layer declares 1099511627776 bytes",
       false},
      {"docker://", kOciConfigType, oci_config, kOciLayerType, "1024", true,
       "unable to copy image: blob longer than declared: the copy read ", true},
      {"docker://", kOciConfigType, oci_config, kOciLayerType, "", true,
       "unable to copy image: blob " + DigestOf(declared) + " of the manifest declares no size",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri_scheme + " layer size " + c.layer_size);
    const std::string manifest =
        R"({"schemaVersion":2,"mediaType":")" + std::string(lib::registry::kOciManifest) +
        R"(","config":)" + descriptor(c.config_type, c.config, std::to_string(c.config.size())) +
        R"(,"layers":[)" + descriptor(c.layer_type, declared, c.layer_size) + "]}";
    const std::string index =
        R"({"schemaVersion":2,"mediaType":")" + std::string(lib::registry::kOciIndex) +
        R"(","manifests":[{"mediaType":")" + std::string(lib::registry::kOciManifest) +
        R"(","digest":")" + DigestOf(manifest) + R"(","size":)" + std::to_string(manifest.size()) +
        R"(,"platform":{"architecture":"amd64","os":"linux"}}]})";
    std::atomic<int> layer_asked{0};
    ScriptedRegistry reg([&](const std::string& method, const std::string& path) -> std::string {
      const bool head = method == "HEAD";
      if (path.find("/manifests/") != std::string::npos) {
        const bool top = c.index && path.find(DigestOf(manifest)) == std::string::npos;
        const std::string& body = top ? index : manifest;
        const std::string type(top ? lib::registry::kOciIndex : lib::registry::kOciManifest);
        return ScriptedRegistry::Response(
            "Content-Type: " + type + "\r\nDocker-Content-Digest: " + DigestOf(body) + "\r\n", body,
            head);
      }
      if (path.find("/blobs/" + DigestOf(c.config)) != std::string::npos) {
        return ScriptedRegistry::Response("", c.config, head);
      }
      if (path.find("/blobs/" + DigestOf(declared)) != std::string::npos) {
        ++layer_asked;
        return ScriptedRegistry::Response("", sent, head);
      }
      if (path == "/v2/") return ScriptedRegistry::Response("", "{}", head);
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    const std::string directory = dir_ / ("sizes-" + std::to_string(n++));
    Agent agent(directory, true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    std::uintmax_t largest = 0;
    gen::ImagePullResponse pulled;
    grpc::Status s;
    {
      GrowthWatch growth(directory);
      s = agent.Pull(c.uri_scheme + reg.Address() + "/team/undeclared:1", pulled);
      largest = growth.Largest();
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find(c.error), std::string::npos) << s.error_message();
    EXPECT_EQ(layer_asked.load() > 0, c.layer_asked);
    // What the copy may read beyond the declared size: 1/64 of it and 8 MiB.
    EXPECT_LT(largest, std::uintmax_t{8 << 20} + (1 << 20)) << largest;
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A layer that comes slower than the bound ends the copy within the stall time and one sampling
// step of its first slow byte, as stalled, however few bytes come.
TEST_F(RegistryPull, ASlowLayerEndsAtTheStallTimeAsStalled) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  std::mt19937 rng(11);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string layer = MakeTar({{.name = "noise", .content = noise}});
  ASSERT_NO_FATAL_FAILURE(PushOneLayerImage(reg, "team/slow", layer));
  constexpr std::chrono::milliseconds kStall = 3s, kStep = 500ms;
  for (const auto every : {5ms, 1000ms}) {  // 200 and 1 bytes a second
    SCOPED_TRACE(every.count());
    ow::testing::StallingProxy proxy(reg.Address());
    ASSERT_FALSE(proxy.Address().empty());
    Agent agent(dir_ / ("slow-" + std::to_string(every.count())), true, {}, Pullers(5, 3));
    ASSERT_TRUE(agent.Ok());
    proxy.DripOn("/blobs/" + DigestOf(layer), 64 * 1024, every);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point slow_from{};
    std::thread watch([&] {
      while (!done && !proxy.Stalled()) std::this_thread::sleep_for(1ms);
      slow_from = std::chrono::steady_clock::now();
    });
    gen::ImagePullResponse pulled;
    auto s = agent.Pull("docker://" + proxy.Address() + "/team/slow:1", pulled);
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    watch.join();
    proxy.Release();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find("unable to copy image: stalled: under 1024 bytes a second "
                                     "came from the registry for 3s"),
              std::string::npos)
        << s.error_message();
    EXPECT_GE(ended - slow_from, kStall - 100ms);
    // One step, and the time to end skopeo and answer on a loaded machine.
    EXPECT_LT(ended - slow_from, kStall + kStep + 1500ms);
    EXPECT_TRUE(Leftovers().empty());
  }
}

// One stall watch for both routes: a layer slow from its first byte, fast and then slow, or
// fast and then silent ends the pull within the stall time and a second of its first slow
// byte, with the same text on both routes, and is not kept as the image's answer: the next pull
// tries again.
TEST_F(RegistryPull, AStallEndsEitherRouteWithinTheStallTimeOfItsFirstSlowByte) {
  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  std::mt19937 rng(23);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string sif = SifBytes(dir_ / "stall.sif", noise);
  ASSERT_FALSE(reg.PushImage("sif/stall", "1",
                             Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
                             {Blob{std::string(kSIFLayerType), sif}},
                             "application/vnd.oci.image.manifest.v1+json")
                   .empty());
  const std::string layer = MakeTar({{.name = "noise", .content = noise}});
  ASSERT_NO_FATAL_FAILURE(PushOneLayerImage(reg, "team/stall", layer));
  constexpr std::chrono::milliseconds kStall = 3s;
  const std::string slow = "stalled: under 1024 bytes a second came from the registry for 3s";
  const std::string silent = "no data from the registry for 3s";
  struct Route {
    std::string uri, blob, step;
  } routes[] = {{"oras://", DigestOf(sif), "while copying SIF image to "},
                {"docker://", DigestOf(layer), "unable to copy image: "}};
  struct Case {
    std::string name;
    std::size_t fast;
    std::chrono::milliseconds every;  // 0: silence
    std::string error;
  } cases[] = {{"slow from the first byte", 0, 1000ms, slow},
               {"fast, then slow", 200000, 1000ms, slow},
               {"fast, then silence", 200000, 0ms, silent}};
  int n = 0;
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.uri + " " + c.name);
      ow::testing::StallingProxy proxy(reg.Address());
      ASSERT_FALSE(proxy.Address().empty());
      Agent agent(dir_ / ("stall-" + std::to_string(n++)), true, {}, Pullers(5, 3));
      ASSERT_TRUE(agent.Ok());
      proxy.DripOn("/blobs/" + route.blob, c.fast, c.every);
      std::atomic<bool> done{false};
      std::chrono::steady_clock::time_point slow_from{};
      std::thread watch([&] {
        while (!done && !proxy.Stalled()) std::this_thread::sleep_for(1ms);
        slow_from = std::chrono::steady_clock::now();
      });
      const std::string uri = route.uri + proxy.Address() + "/" +
                              (route.uri == "oras://" ? "sif" : "team") + "/stall:1";
      gen::ImagePullResponse pulled;
      auto s = agent.Pull(uri, pulled);
      const auto ended = std::chrono::steady_clock::now();
      done = true;
      watch.join();
      proxy.Release();
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error_message().find(route.step), std::string::npos) << s.error_message();
      EXPECT_TRUE(s.error_message().ends_with(c.error)) << s.error_message();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - slow_from);
      std::printf("%s %s: ended %lld ms after the first slow byte\n", route.uri.c_str(),
                  c.name.c_str(), static_cast<long long>(took.count()));
      EXPECT_GE(took, kStall - 200ms);
      EXPECT_LT(took, kStall + 1s);
      EXPECT_TRUE(Leftovers().empty());
      // Not the image's answer: with the registry well again, the next pull succeeds.
      s = agent.Pull(uri, pulled);
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
  }
}

// A manifest whose layer's bytes do not match the digest it names: the pull's failure is the
// image's answer, kept until the image is removed, on both routes: the next pull answers it at
// once without asking for the layer again; after removal the next pull asks again.
TEST_F(RegistryPull, ALayerThatDoesNotMatchItsDigestIsKeptAsTheImagesAnswer) {
  const std::string declared(4096, 'd');
  const std::string served(4096, 's');  // same size, other bytes
  struct Case {
    std::string scheme, config_type, config, layer_type, error;
  } cases[] = {
      {"oras://", "application/vnd.sylabs.sif.config.v1+json", "{}", std::string(kSIFLayerType),
       "has digest " + DigestOf(served)},
      {"docker://", kOciConfigType,
       R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[")" +
           DigestOf(declared) + R"("]}})",
       kOciLayerType, "Digest did not match"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const Blob config{c.config_type, c.config};
    const Blob layer{c.layer_type, declared};
    const std::string manifest = R"({"schemaVersion":2,"mediaType":")" +
                                 std::string(lib::registry::kOciManifest) + R"(","config":)" +
                                 config.Descriptor() + R"(,"layers":[)" + layer.Descriptor() + "]}";
    std::atomic<int> layer_asked{0};
    ScriptedRegistry reg([&](const std::string& method, const std::string& path) -> std::string {
      const bool head = method == "HEAD";
      if (path.find("/manifests/") != std::string::npos) {
        return ScriptedRegistry::Response(
            "Content-Type: " + std::string(lib::registry::kOciManifest) +
                "\r\nDocker-Content-Digest: " + DigestOf(manifest) + "\r\n",
            manifest, head);
      }
      if (path.find("/blobs/" + config.Digest()) != std::string::npos) {
        return ScriptedRegistry::Response("", config.data, head);
      }
      if (path.find("/blobs/" + layer.Digest()) != std::string::npos) {
        if (!head) ++layer_asked;
        return ScriptedRegistry::Response("", served, head);
      }
      if (path == "/v2/") return ScriptedRegistry::Response("", "{}", head);
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    Agent agent(dir_ / ("lie-" + std::to_string(n++)), true, {}, Pullers());
    ASSERT_TRUE(agent.Ok());
    const std::string uri = c.scheme + reg.Address() + "/team/lie:1";
    gen::ImagePullResponse pulled;
    auto s = agent.Pull(uri, pulled);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error_message().find(c.error), std::string::npos) << s.error_message();
    const int asked = layer_asked.load();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(agent.List(), std::vector<std::string>{DigestOf(manifest)});
    auto again = agent.Pull(uri, pulled);
    EXPECT_EQ(again.error_message(), s.error_message());
    EXPECT_EQ(layer_asked.load(), asked);
    ASSERT_TRUE(agent.Remove(DigestOf(manifest)).ok());
    EXPECT_FALSE(agent.Pull(uri, pulled).ok());
    EXPECT_GT(layer_asked.load(), asked);
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A registry off loopback that answers in plain HTTP, and a disk already under the reserve:
// the texts say what to change.
TEST_F(RegistryPull, TextsSayWhichSettingToChange) {
  // A plain-HTTP server on 127.0.0.2, which is not reached without TLS unless listed.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.Get(), 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string host = "127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
  std::jthread server([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      if (!conn || read(conn.Get(), buf, sizeof buf) <= 0) continue;
      const std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(conn.Get(), answer.data(), answer.size());
    }
  });
  Agent agent(dir_ / "svc", true, {}, Pullers());
  ASSERT_TRUE(agent.Ok());
  gen::ImagePullResponse pulled;
  auto s = agent.Pull("docker://" + host + "/team/app:1", pulled);
  EXPECT_EQ(s.error_message(),
            "failed while checking for ORAS image: HEAD https://" + host +
                "/v2/team/app/manifests/1: the registry answered in plain HTTP, not TLS: it must "
                "be listed as insecure in services.image.registries (oci://" +
                host + "?insecure=true)");

  ow::testing::TestRegistry reg({});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  PushSifAndImage(reg, dir_.Path(), "small");
  // A reserve beyond what the disk has free stands for a disk under it.
  Agent short_disk(dir_ / "short", true, {},
                   {std::make_shared<OciPuller>(OciPullerOptions{
                       .registries_conf = registries_conf_, .free_space_reserve = 1ull << 62})});
  ASSERT_TRUE(short_disk.Ok());
  for (const std::string& uri :
       {"oras://" + reg.Address() + "/small/sif:1", "docker://" + reg.Address() + "/small/app:1"}) {
    SCOPED_TRACE(uri);
    s = short_disk.Pull(uri, pulled);
    EXPECT_TRUE(
        s.error_message().starts_with("the image disk of " + (dir_ / "short/images") + " has "))
        << s.error_message();
    EXPECT_TRUE(s.error_message().ends_with(
        " free bytes, under the reserve of 4611686018427387904 bytes that pulls leave free: free "
        "space there, or lower services.image.free-space-reserve (0 for none)"))
        << s.error_message();
    // A node's shortage is no answer about the image.
    EXPECT_TRUE(short_disk.List().empty());
  }
}

constexpr char kAccount[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";

iam::iamtypes::Identity Caller() {
  iam::iamtypes::Identity id;
  id.ID = "u-1";
  id.UserName = "alice";
  id.Attributes =
      std::map<std::string, nlohmann::json>{{"iss", "https://sso.example/auth/realms/acme"}};
  return id;
}

// In cluster mode: the pull is permitted, then the password template reads the secret.
TEST_F(RegistryPull, PasswordTemplateReadsASecretAfterThePermissionCheck) {
  ow::testing::TestRegistry reg({.basic_auth = std::make_pair("puller", "pa55:word")});
  OW_REQUIRE_OR_SKIP(reg.Failure());
  const std::string sif = SifBytes(dir_ / "artifact.sif", "{}");
  const std::string oras = reg.PushImage(
      "private/sif", "1", Blob{"application/vnd.sylabs.sif.config.v1+json", "{}"},
      {Blob{std::string(kSIFLayerType), sif}}, "application/vnd.oci.image.manifest.v1+json");
  ASSERT_FALSE(oras.empty());
  ow::testing::IamTable table;
  table.accounts["acme"] = {{"main", true, kAccount}};
  table.permitting = {kAccount};
  ow::testing::TestIamServer iam(table);
  ow::testing::TestSecretServer secrets({.values = {{"regpass", "pa55:word"}}});
  UsePlatform(iam.Address(), secrets.Address());

  auto service =
      NewService({WithDirectory(dir_ / "svc"), WithStandaloneMode(false), WithPullers(Pullers())});
  ASSERT_TRUE(service) << service.error().Text();
  const ContextPtr ctx = iam::iamtypes::WithIdentity(Context::Background(), Caller());
  struct Case {
    std::string password, error;
    std::size_t secret_gets;
  } cases[] = {
      {R"(${{ secret "regpass" }}$)", "", 1},
      {R"(${{ secret "nosuch" }}$)",
       "while password was fed through templating: could not execute template against provided "
       "values: template: :1:4: executing \"\" at <secret \"nosuch\">: error calling secret: ",
       1},
      {R"(${{ secret "regpass")",
       "while password was fed through templating: could not create template from workflow text "
       ": template: :1: unclosed action",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto gets_before = secrets.SecretGets().size();
    gen::ImagePullRequest req;
    req.set_uri("oras://" + reg.Address() + "/private/sif:1");
    req.mutable_auth()->set_username("puller");
    req.mutable_auth()->set_password(c.password);
    gen::ImagePullResponse reply;
    auto r = (*service)->ImagePull(ctx, req, reply);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(reply.id(), DigestOf(oras));
      EXPECT_EQ(ow::testing::ReadFile(reply.path()), sif);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
    const auto gets = secrets.SecretGets();
    ASSERT_EQ(gets.size() - gets_before, c.secret_gets);
    if (c.secret_gets > 0) {
      const auto& key = gets.back().request.key();
      EXPECT_EQ(key.realm_id(), "acme");
      EXPECT_EQ(key.account_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
      EXPECT_EQ(key.service(), "secret");
      EXPECT_EQ(key.resource(), "key");
    }
  }
  // The pull's permission is asked before the secret's.
  const auto checks = iam.PolicyValidates();
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0].request.verb(), "Image:ImagePull");
  EXPECT_EQ(checks[0].request.object().path(), "oras://" + reg.Address() + "/private/sif:1");
  EXPECT_EQ(checks[1].request.verb(), "Secret:SecretGet");
  EXPECT_EQ(checks[1].request.object().path(), "regpass");

  // Without an identity the pull is refused before any puller is asked.
  gen::ImagePullRequest req;
  req.set_uri("oras://" + reg.Address() + "/private/sif:1");
  gen::ImagePullResponse reply;
  auto refused = (*service)->ImagePull(Context::Background(), req, reply);
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace ow::image
