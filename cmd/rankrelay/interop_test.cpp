// With real outside peers: Go's encoding/gob reads the announcement line, and Debian's Open MPI
// runs `mpirun -np 3 hostname` through three relays, each in network, UTS and mount namespaces
// of its own, joined by veth pairs to a bridge in a fourth namespace.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/pkg/mpi/environment.h"
#include "lib/base/process.h"
#include "tests/support/programs.h"
#include "tests/support/relay_testing.h"
#include "tests/support/testing.h"

namespace ow::rankrelay::testing {
namespace {

using ow::testing::ReadFile;
using ow::testing::TempDir;

// Gob matches struct fields by name, so Port and GossipKey must be spelled as the relay sends
// them. The program wants the marker with its trailing blank and the final newline; a failed check
// panics, which gives a nonzero exit status for the test to see.
constexpr const char* kGoProgram = R"go(package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"fmt"
	"os"
	"strings"
)

type Rank0 struct {
	Port      string
	GossipKey string
}

func main() {
	line, err := bufio.NewReader(os.Stdin).ReadString('\n')
	if err != nil {
		panic(err)
	}
	const marker = "_ORBWEAVE_MPI_ "
	if !strings.HasPrefix(line, marker) || !strings.HasSuffix(line, "\n") {
		panic("not an announcement line: " + line)
	}
	raw, err := base64.StdEncoding.DecodeString(strings.TrimSuffix(line[len(marker):], "\n"))
	if err != nil {
		panic(err)
	}
	var r Rank0
	if err := gob.NewDecoder(bytes.NewReader(raw)).Decode(&r); err != nil {
		panic(err)
	}
	fmt.Printf("port=%s key=%s\n", r.Port, r.GossipKey)
}
)go";

// Runs ip and returns "" on success, otherwise the command with its output, which callers pass up
// as the reason.
std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ow::testing::RunProgram(argv);
  return r.status == 0 ? "" : ::testing::PrintToString(argv) + ": " + r.out + r.err;
}

// Network namespaces rr<pid>-0..2, each with 10.231.<pid % 200>.<2 + i>/24 on a veth whose peer
// sits on a bridge in rr<pid>-hub; all removed at the end.
class Networks {
 public:
  Networks()
      : prefix_("rr" + std::to_string(::getpid())),
        net_("10.231." + std::to_string(::getpid() % 200 + 20) + ".") {}
  ~Networks() {
    // A namespace takes its links and bridge with it when it goes, so nothing else has to be
    // undone.
    for (const std::string& ns : made_) (void)Ip({"netns", "del", ns});
  }
  // Builds the hub first, because the far end of each veth pair is created directly inside it.
  // Returns "" or the text of the first step that failed; the namespaces made by then are in made_
  // and go with the destructor.
  std::string Make() {
    const std::string hub = prefix_ + "-hub";
    if (auto e = Add(hub); !e.empty()) return e;
    for (const auto& step :
         std::vector<std::vector<std::string>>{{"-n", hub, "link", "add", "br0", "type", "bridge"},
                                               {"-n", hub, "link", "set", "br0", "up"}}) {
      if (auto e = Ip(step); !e.empty()) return e;
    }
    for (int i = 0; i < 3; ++i) {
      const std::string ns = Name(i);
      if (auto e = Add(ns); !e.empty()) return e;
      const std::string peer = "h" + std::to_string(i);
      // The near ends can all be called eth0, since each is alone in its namespace, but the far
      // ends share the hub and so are numbered h0 to h2. A new namespace has its loopback link
      // down, hence the last step.
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns",
                hub},
               {"-n", hub, "link", "set", peer, "master", "br0"},
               {"-n", hub, "link", "set", peer, "up"},
               {"-n", ns, "addr", "add", Address(i) + "/24", "dev", "eth0"},
               {"-n", ns, "link", "set", "eth0", "up"},
               {"-n", ns, "link", "set", "lo", "up"}}) {
        if (auto e = Ip(step); !e.empty()) return e;
      }
    }
    return "";
  }
  std::string Name(int i) const { return prefix_ + "-" + std::to_string(i); }
  std::string Path(int i) const { return "/run/netns/" + Name(i); }
  std::string Address(int i) const { return net_ + std::to_string(2 + i); }
  std::string Subnet() const { return net_ + "0/24"; }

 private:
  std::string Add(const std::string& ns) {
    if (auto e = Ip({"netns", "add", ns}); !e.empty()) return e;
    // Noted only after ip succeeded, so the destructor deletes no namespace that this object did
    // not make.
    made_.push_back(ns);
    return "";
  }
  std::string prefix_, net_;
  std::vector<std::string> made_;
};

// The directory /ow-wrapper for the relays' own mount namespaces to bind over; made for the test
// when the machine has none.
class WrapperDir {
 public:
  // mkdir also fails when the directory exists; made_ is then false, and a machine's own
  // /ow-wrapper is left in place.
  WrapperDir() { made_ = ::mkdir("/ow-wrapper", 0755) == 0; }
  ~WrapperDir() {
    if (made_) ::rmdir("/ow-wrapper");
  }

 private:
  bool made_ = false;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
    OW_REQUIRE_PROGRAM("/usr/bin/mpirun");
    OW_REQUIRE_PROGRAM("/usr/bin/go");
    ASSERT_EQ(nets_.Make(), "");
    wrapper_ = std::make_unique<WrapperDir>();
    // What the relays' containers see as /ow-wrapper: the program under both names.
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir((dir_ / "ow-wrapper").c_str(), 0755);
    ::symlink(kRelayBinary, (dir_ / "ow-wrapper/rankrelay").c_str());
    ::symlink(kRelayBinary, (dir_ / "ow-wrapper/rsh-wrapper").c_str());
  }

  // One slot on each of three hosts makes a total of 3 for mpirun's -np. The two OMPI_MCA entries
  // hold Open MPI's own traffic to the bridge's subnet. The host name is what the job prints, so
  // it must differ for each relay.
  Spawn Relay(int i, std::vector<std::string> env, std::vector<std::string> argv) {
    env.insert(env.end(), {"RANKRELAY_SLOTS=1", "RANKRELAY_TOTAL_HOSTS=3", "RANKRELAY_IMPL=openmpi",
                           "RANKRELAY_LISTEN_ADDR=" + nets_.Address(i),
                           "PATH=/ow-wrapper:/usr/bin:/bin", "HOME=" + dir_.Path(),
                           "TMPDIR=" + dir_.Path(), "OMPI_MCA_oob_tcp_if_include=" + nets_.Subnet(),
                           "OMPI_MCA_btl_tcp_if_include=" + nets_.Subnet()});
    return Spawn{.argv = std::move(argv),
                 .env = std::move(env),
                 .hostname = "mpihost" + std::to_string(i),
                 .netns = nets_.Path(i),
                 .cwd = dir_.Path(),
                 .binds = {{dir_ / "ow-wrapper", "/ow-wrapper"}}};
  }

  // The members are destroyed after the test body, whose Child objects are local and so are gone
  // before the namespaces and the directory they use. wrapper_ is a pointer so that /ow-wrapper is
  // made only once SetUp has passed its checks.
  TempDir dir_;
  Networks nets_;
  std::unique_ptr<WrapperDir> wrapper_;
};

// The first rank has to be up before the others can be described: their key and join port come
// from its announcement.
TEST_F(Interop, GoDecodesTheAnnouncementAndMpirunRunsOnThreeRelays) {
  Child rank0(Relay(0, {}, {"/ow-wrapper/rankrelay", "hostname"}));
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));

  // Go's encoding/gob reads the line as the first rank wrote it.
  dir_.WriteFile("go/main.go", kGoProgram);
  Command go;
  go.path = "/usr/bin/go";
  go.argv = {"/usr/bin/go", "build", "-o", dir_ / "go/announce", dir_ / "go/main.go"};
  // The build stays offline and within the test's directory: no module proxy, no other toolchain,
  // no cgo, and the caches under go/.
  go.env = {"PATH=/usr/bin:/bin",
            "HOME=" + dir_.Path(),
            "GOCACHE=" + (dir_ / "go/cache"),
            "GOPATH=" + (dir_ / "go/p"),
            "GO111MODULE=off",
            "GOFLAGS=",
            "GOPROXY=off",
            "CGO_ENABLED=0",
            "GOTOOLCHAIN=local",
            "TMPDIR=" + dir_.Path()};
  go.out = Stdio::Pipe();
  go.err = Stdio::Stdout();
  auto built = Execute(*Context::Background(), go);
  ASSERT_TRUE(built && built->status.Success()) << (built ? built->out : built.error().Text());
  // The captured line has no newline, and the Go program insists on one.
  auto read = ow::testing::RunProgram({dir_ / "go/announce"}, line + "\n");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "port=" + announced.Port + " key=" + announced.GossipKey + "\n");

  // The other ranks join; the first rank's mpirun starts its daemons on them through the relays.
  const std::vector<std::string> peer = {
      "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
      "RANKRELAY_JOIN_HOSTPORT=" + nets_.Address(0) + ":" + announced.Port};
  Child rank1(Relay(1, peer, {"/ow-wrapper/rankrelay", "hostname"}));
  Child rank2(Relay(2, peer, {"/ow-wrapper/rankrelay", "hostname"}));

  EXPECT_EQ(rank0.Finish(std::chrono::seconds(120)), 0) << rank0.Out() << rank0.Err();
  std::vector<std::string> names;
  const std::string out = rank0.Out();
  // Starts after the first newline, which skips the announcement, and takes one host name from
  // each further line.
  for (std::size_t s = out.find('\n') + 1; s < out.size();) {
    std::size_t nl = out.find('\n', s);
    names.push_back(out.substr(s, nl - s));
    s = nl + 1;
  }
  // The three hosts answer in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mpihost0", "mpihost1", "mpihost2"}))
      << out << rank0.Err() << rank1.Err() << rank2.Err();
  // Each of the others ends with the daemon it ran.
  EXPECT_EQ(rank1.Finish(std::chrono::seconds(120)), 0) << rank1.Err();
  EXPECT_EQ(rank2.Finish(std::chrono::seconds(120)), 0) << rank2.Err();
}

}  // namespace
}  // namespace ow::rankrelay::testing
