// The built program from outside: how it is linked, its entry (environment and program names),
// the announcement line, the remote-shell agent against a listener on the request socket, and
// the launchers' command lines with stand-in launchers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/pkg/mpi/environment.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/gocompat/gocompat.h"
#include "tests/support/programs.h"
#include "tests/support/relay_testing.h"
#include "tests/support/testing.h"

namespace ow::rankrelay::testing {
namespace {

using ow::testing::RunProgram;
using ow::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
// Fifteen characters with the trailing blank, which belongs to the marker; the 15 in the
// announcement test is this length.
constexpr const char* kMarkerLine = "_ORBWEAVE_MPI_ ";

// Built from the inode number of this process's mount namespace: inode 4026531841 gives
// @rankrelay-4026531841. The @ stands for the zero byte that begins an abstract socket name.
std::string SocketName() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/self/ns/mnt", &st), 0);
  return "@rankrelay-" + std::to_string(st.st_ino);
}

bool IsRoot() { return ::geteuid() == 0; }

TEST(Binary, IsStaticallyLinked) {
#ifdef OW_RANKRELAY_DYNAMIC
  GTEST_SKIP() << "the sanitized Debug build links the program dynamically";
#endif
  auto file = RunProgram({"/usr/bin/file", "-L", kRelayBinary});
  EXPECT_NE(file.out.find("statically linked"), std::string::npos) << file.out;
  // ldd may write its verdict to either stream, so both are searched.
  auto ldd = RunProgram({"/usr/bin/ldd", kRelayBinary});
  EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos)
      << ldd.out << ldd.err;
}

// main reads the environment before it looks at the role, so even a program name with no role
// fails the same way. An unset variable and an empty one read alike. Slots are limited to 16 bits,
// so 65536 is the first number out of range, and a sign is a syntax error in an unsigned number.
TEST(Entry, EnvironmentFailuresInEveryRole) {
  const struct {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{}, R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "": invalid syntax)"},
      {{"RANKRELAY_SLOTS="},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "": invalid syntax)"},
      {{"RANKRELAY_SLOTS=65536"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "65536": value out of range)"},
      {{"RANKRELAY_SLOTS=four"},
       R"(while converting RANKRELAY_SLOTS: strconv.ParseUint: parsing "four": invalid syntax)"},
      {{"RANKRELAY_SLOTS=4", "RANKRELAY_TOTAL_HOSTS=x"},
       R"(while converting RANKRELAY_TOTAL_HOSTS: strconv.ParseUint: parsing "x": invalid syntax)"},
      {{"RANKRELAY_SLOTS=4", "RANKRELAY_TOTAL_HOSTS=-3"},
       R"(while converting RANKRELAY_TOTAL_HOSTS: strconv.ParseUint: parsing "-3": invalid syntax)"},
  };
  for (const auto& c : cases) {
    for (const char* role : {"/ow-wrapper/rankrelay", "/ow-wrapper/rsh-wrapper", "/bin/other"}) {
      Child child({.argv = {role}, .env = c.env});
      ASSERT_EQ(child.Finish(), 1) << role;
      EXPECT_EQ(child.Out(), std::string(kMarkerLine) + "\n");
      ASSERT_TRUE(child.Err().ends_with("\n"));
      EXPECT_EQ(LogMessage(child.Err()), c.message + "\n") << role;
    }
  }
}

// The product is kept in 32 bits. 256 * 16777216 is 2^32, which wraps to 0. 65535 * 65538 is
// 4295032830, which wraps to 65534, so that relay is still the first rank.
TEST(Entry, WrappedTotalSlotsAndTheFirstRank) {
  // Not the first rank when the product wraps to 0 (or slots are 0): a key is then needed.
  const struct {
    std::string slots, hosts;
    bool rank0;
  } cases[] = {{"256", "16777216", false}, {"0", "3", false}, {"65535", "65538", true}};
  for (const auto& c : cases) {
    Child child({.argv = {"rankrelay"},
                 .env = {"RANKRELAY_SLOTS=" + c.slots, "RANKRELAY_TOTAL_HOSTS=" + c.hosts,
                         "RANKRELAY_LISTEN_ADDR=127.0.0.1"}});
    if (c.rank0) {
      // It announces itself and waits for 65538 hosts.
      EXPECT_TRUE(child.FirstLine().starts_with(kMarkerLine));
      // A failure also writes the marker, but with nothing after it; the length tells a real
      // announcement apart.
      EXPECT_GT(child.FirstLine().size(), 100u);
      child.Signal(SIGTERM);
      EXPECT_EQ(child.Finish(), 0);
    } else {
      EXPECT_EQ(child.Finish(), 1);
      EXPECT_EQ(child.Out(), std::string(kMarkerLine) + "\n");
      EXPECT_EQ(LogMessage(child.Err()), "no gossip key provided\n");
    }
  }
}

// The table covers the edges of BaseName: trailing slashes go first, so x/rsh-wrapper// is
// rsh-wrapper and /ow-wrapper/ is ow-wrapper, which has no role. The match is exact, so rankrelay2
// has none either. For a name without a role main does nothing and exits with 0.
TEST(Entry, RoleFollowsTheLastElementOfTheProgramPath) {
  enum Role { kRelay, kAgent, kNone };
  const struct {
    std::string argv0;
    Role role;
  } cases[] = {{"/ow-wrapper/rankrelay", kRelay},
               {"rankrelay", kRelay},
               {"./some/dir/rankrelay/", kRelay},
               {"/ow-wrapper/rsh-wrapper", kAgent},
               {"rsh-wrapper", kAgent},
               {"x/rsh-wrapper//", kAgent},
               {"/usr/bin/rankrelay2", kNone},
               {"/ow-wrapper/", kNone},
               {"", kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    // No key and no hosts: the relay fails at once; the agent finds no relay here.
    Child child({.argv = {c.argv0}, .env = {"RANKRELAY_SLOTS=1"}});
    const auto status = child.Finish();
    switch (c.role) {
      case kRelay:
        EXPECT_EQ(status, 1);
        EXPECT_EQ(LogMessage(child.Err()), "no gossip key provided\n");
        break;
      case kAgent:
        EXPECT_EQ(status, 1);
        // Nobody listens on the abstract name, so the connection is refused. The text names the
        // socket twice: in the agent's own words and in the dial error that follows.
        EXPECT_EQ(LogMessage(child.Err()), "while connecting to " + SocketName() + ": dial unix " +
                                               SocketName() + ": connect: connection refused\n");
        break;
      case kNone:
        EXPECT_EQ(status, 0);
        EXPECT_EQ(child.Out(), "");
        EXPECT_EQ(child.Err(), "");
        break;
    }
  }
}

// Builds the stream for a key of 32 characters, the 0x20 written before it; only the port's length
// varies. 0x27 is 39, the number of bytes after that length byte without the port: four before the
// port, two before the key, the key's 32 and the closing zero. A five-digit port makes it 0x2C.
Bytes ExpectedRank0Stream(const std::string& port, const std::string& key) {
  Bytes b = {0x2A, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x05, 'R',  'a',  'n', 'k',
             '0',  0x01, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04, 'P', 'o',
             'r',  't',  0x01, 0x0C, 0x00, 0x01, 0x09, 'G',  'o',  's', 's',
             'i',  'p',  'K',  'e',  'y',  0x01, 0x0C, 0x00, 0x00, 0x00};
  b.push_back(static_cast<std::uint8_t>(0x27 + port.size()));
  b.insert(b.end(), {0xFF, 0x82, 0x01, static_cast<std::uint8_t>(port.size())});
  b.insert(b.end(), port.begin(), port.end());
  b.insert(b.end(), {0x01, 0x20});
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0x00);
  return b;
}

TEST(Announcement, ExactBytesOfTheLine) {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    Child relay({.argv = {"/ow-wrapper/rankrelay", "./app"},
                 .env = {"RANKRELAY_SLOTS=2", "RANKRELAY_TOTAL_HOSTS=2",
                         "RANKRELAY_LISTEN_ADDR=127.0.0.1"}});
    const std::string line = relay.FirstLine();
    ASSERT_TRUE(line.starts_with(kMarkerLine)) << line;
    auto raw = lib::gocompat::DecodeBase64(line.substr(15));
    ASSERT_TRUE(raw) << line;
    const Bytes stream(raw->begin(), raw->end());
    mpi::Rank0 rank0;
    ASSERT_TRUE(util::encoding::DecodeRecord(stream, rank0));
    EXPECT_EQ(stream, ExpectedRank0Stream(rank0.Port, rank0.GossipKey));
    EXPECT_EQ(rank0.GossipKey.size(), 32u);
    EXPECT_EQ(rank0.GossipKey.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Base64 turns each started group of three bytes into four characters. With a five-digit port
    // the stream is 43 + 1 + 39 + 5 = 88 bytes, so 30 groups and 120 characters, with == because
    // the last group holds one byte. A shorter port changes the length, hence the condition below.
    EXPECT_EQ(line.size(), 15 + (stream.size() + 2) / 3 * 4);
    if (rank0.Port.size() == 5) {
      EXPECT_EQ(line.size(), 15u + 120u);
      EXPECT_TRUE(line.ends_with("=="));
    }
    // The port is the relay's gossip port.
    int port = std::stoi(rank0.Port);
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = ow::testing::LoopbackAddress(port);
    EXPECT_EQ(::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    keys.push_back(rank0.GossipKey);
    // A stop signal ends it with 0 and no marker line.
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Finish(), 0);
    EXPECT_EQ(relay.Out(), line + "\n");
  }
  EXPECT_NE(keys[0], keys[1]);
}

// A listener on the request socket's name of this mount namespace.
class RequestListener {
 public:
  // An abstract name starts with a zero byte, which addr already has, and its end comes from len
  // alone. So len counts exactly the name: for rankrelay-4026531841 it is 2 for the family, 1 for
  // the zero byte and 20, 23 in all. The size of the whole structure would bind another name,
  // padded with zeros.
  RequestListener() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string rest = SocketName().substr(1);
    std::memcpy(addr.sun_path + 1, rest.data(), rest.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + rest.size());
    ok_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          ::listen(fd_.Get(), 8) == 0;
  }
  bool Ok() const { return ok_; }
  // The request of the next connection, or nullopt when none comes within the time.
  std::optional<std::vector<std::string>> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_.Get(), POLLIN, 0};
    // A timeout of 0 only looks at what is already queued.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    UniqueFd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    Bytes data;
    char buf[4096];
    // Reads to the end of the stream, so the agent has to close its side before the request can be
    // decoded. Bytes that don't decode give nullopt too.
    for (ssize_t n; (n = ::read(conn.Get(), buf, sizeof(buf))) > 0;)
      data.insert(data.end(), buf, buf + n);
    std::vector<std::string> request;
    if (!util::encoding::DecodeRecord(data, request)) return std::nullopt;
    return request;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

TEST(RshWrapper, OptionsAgainstTheRequestSocket) {
  RequestListener listener;
  ASSERT_TRUE(listener.Ok()) << "another listener holds " << SocketName();
  // The name is the abstract one of this mount namespace, as ss lists it.
  auto ss = RunProgram({"/usr/bin/ss", "-xl"});
  EXPECT_NE(ss.out.find(SocketName() + " "), std::string::npos) << ss.out;

  const std::string root_flag = IsRoot() ? "--allow-run-as-root" : "";
  // As root the flag goes at the very end, after the remote command's own arguments. The rows want
  // it for an empty implementation name and for pmix, not for ompi or mpich.
  auto with_root = [&](std::vector<std::string> v) {
    if (IsRoot()) v.push_back(root_flag);
    return v;
  };
  // The options follow the rules of Go's flag package: one or two dashes, a value after = or as
  // the next argument, no bundled letters (-xT) and no attached values (-p22). -p takes whatever
  // follows, so in -p -x the -x is its value. The first argument that is no option ends them, as
  // do -- and a lone -, but the lone - is kept as an argument.
  const struct {
    std::vector<std::string> args;
    // The mpich rows want the blanks around each argument removed and "cd /tmp prted" reduced to
    // prted, while the blank inside "a b" stays.
    std::string impl;
    std::optional<std::vector<std::string>> request;  // nullopt: refused with `error`
    std::string error{};
  } cases[] = {
      {{"-x", "10.0.0.6", "orted", "-mca", "a", "b"},
       "ompi",
       {{"10.0.0.6", "orted", "-mca", "a", "b"}}},
      {{"-p", "22", "-l", "user", "-o", "StrictHostKeyChecking=no", "host", "cmd"},
       "ompi",
       {{"host", "cmd"}}},
      {{"-p=22", "--l", "user", "-T=true", "-4=false", "host", "cmd"}, "ompi", {{"host", "cmd"}}},
      {{"-p", "-x", "host", "cmd"}, "ompi", {{"host", "cmd"}}},
      {{"-x", "--", "-T", "host"}, "ompi", {{"-T", "host"}}},
      {{"-x", "-", "host"}, "ompi", {{"-", "host"}}},
      {{"host", "prted"}, "", with_root({"host", "prted"})},
      {{"host", "prted"}, "pmix", with_root({"host", "prted"})},
      {{"host", "prted"}, "ompi", {{"host", "prted"}}},
      {{"host", "cd /tmp prted", "--x"}, "mpich", {{"host", "prted", "--x"}}},
      {{" host ", " prted ", "\ta b\t"}, "mpich", {{"host", "prted", "a b"}}},
      {{"-xT", "host", "cmd"}, "ompi", std::nullopt, "flag provided but not defined: -xT"},
      {{"-p22", "host", "cmd"}, "ompi", std::nullopt, "flag provided but not defined: -p22"},
      {{"-x", "-p"}, "ompi", std::nullopt, "flag needs an argument: -p"},
      {{"-h", "host"}, "ompi", std::nullopt, "flag: help requested"},
      {{"-help"}, "ompi", std::nullopt, "flag: help requested"},
      {{"-z", "host"}, "ompi", std::nullopt, "flag provided but not defined: -z"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/ow-wrapper/rsh-wrapper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    Child agent({.argv = argv, .env = {"RANKRELAY_SLOTS=1", "RANKRELAY_IMPL=" + c.impl}});
    if (c.request) {
      EXPECT_EQ(listener.Next(kLong), c.request);
      // The listener sends nothing back, so the agent's 0 says only that its request went out.
      EXPECT_EQ(agent.Finish(), 0);
      EXPECT_EQ(agent.Out(), "");
    } else {
      EXPECT_EQ(agent.Finish(), 1);
      EXPECT_EQ(agent.Out(), std::string(kMarkerLine) + "\n");
      EXPECT_NE(agent.Err().find("fake option"), std::string::npos);
      EXPECT_TRUE(agent.Err().ends_with(" " + c.error + "\n")) << agent.Err();
      // The agent has ended by now, so a connection would already be queued and no wait is needed.
      EXPECT_EQ(listener.Next(std::chrono::milliseconds(0)), std::nullopt);
    }
  }
}

// Stand-in launchers: each writes its name and arguments, one per line, to <out>/<name>.args.
// The PMIx daemon writes its lines, waits for pterm, then writes far more than a pipe holds.
void WriteStandIns(const TempDir& dir, const std::string& out, int prte_status = 0,
                   bool prte_ready = true) {
  const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\" > " + out +
                             "/$(basename \"$0\").args\n";
  for (const char* name : {"mpirun", "prun", "pterm"}) {
    dir.WriteFile(std::string("bin/") + name, record, 0755);
  }
  // Of these lines only "_ORBWEAVE_MPI_ hello" may be copied: the next one lacks the blank that
  // ends the marker, and the one after has other text in its place. The ready line here has a
  // trailing blank and must not count.
  std::string prte = record +
                     "echo 'some noise'\necho '_ORBWEAVE_MPI_ hello'\n"
                     "echo '_ORBWEAVE_MPI_'\necho '_ORBWEAVE_MPI_nospace'\n"
                     "echo 'DVM ready '\n";
  if (prte_ready) {
    prte +=
        "printf 'DVM ready\\r\\n'\n"
        "i=0\nwhile [ ! -e " +
        out +
        "/pterm.args ] && [ $i -lt 1200 ]; do sleep 0.05; "
        "i=$((i+1)); done\n"
        "head -c 1048576 /dev/zero | tr '\\0' 'x'\necho\necho '_ORBWEAVE_MPI_ late'\n";
  }
  // Without the ready line the script ends at once, and its status is what the relay reports.
  prte += "exit " + std::to_string(prte_status) + "\n";
  dir.WriteFile("bin/prte", prte, 0755);
}

std::vector<std::string> ReadArgs(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ow::testing::ReadFile(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(Launchers, CommandLinesAsRootAndNot) {
  const std::string agent = "/ow-wrapper/rsh-wrapper";
  struct Case {
    std::string impl;
    bool root;
    std::vector<std::string> relay_args{};
    std::map<std::string, std::vector<std::string>> want{};  // program -> its argument lines
  };
  // Implementation names are compared by case, so OMPI in capitals wants the PMIx programs. The
  // mpich row has no root flag either way.
  auto cases = [&](bool root) {
    const std::string flag = "--allow-run-as-root";
    // Inserts the flag at the given index: 8 falls between mpirun's slot count and ./app, 6 is the
    // end of prte's list, and 3 comes before the program in prun's.
    auto r = [&](std::vector<std::string> v, std::size_t at) {
      if (root) v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), flag);
      return v;
    };
    const std::string hosts = "127.0.0.1:4";
    return std::vector<Case>{
        {"openmpi",
         root,
         {"./app", "-x"},
         {{"mpirun",
           r({"mpirun", "-H", hosts, "--mca", "plm_rsh_agent", agent, "-np", "4", "./app", "-x"},
             8)}}},
        {"ompi",
         root,
         {"./app"},
         {{"mpirun",
           r({"mpirun", "-H", hosts, "--mca", "plm_rsh_agent", agent, "-np", "4", "./app"}, 8)}}},
        {"mpich",
         root,
         {"./app", "-x"},
         {{"mpirun",
           {"mpirun", "-hosts", hosts, "-launcher-exec", agent, "-np", "4", "./app", "-x"}}}},
        {"OMPI",
         root,
         {"./app"},
         {{"prte", r({"prte", "-H", hosts, "--mca", "plm_rsh_agent", agent}, 6)},
          {"prun", r({"prun", "-np", "4", "./app"}, 3)},
          {"pterm", {"pterm"}}}},
        {"",
         root,
         {"./app", "-v"},
         {{"prte", r({"prte", "-H", hosts, "--mca", "plm_rsh_agent", agent}, 6)},
          {"prun", r({"prun", "-np", "4", "./app", "-v"}, 3)},
          {"pterm", {"pterm"}}}},
    };
  };
  std::vector<Case> all = cases(IsRoot());
  // Root can also start the relay as another user, so it runs both sets; anyone else runs only the
  // set without the flag.
  if (IsRoot()) {
    for (Case& c : cases(false)) all.push_back(std::move(c));
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.impl + (c.root ? " as root" : " not root"));
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0777);
    ::chmod(out.c_str(), 0777);
    WriteStandIns(dir, out);
    std::vector<std::string> argv = {"/ow-wrapper/rankrelay"};
    argv.insert(argv.end(), c.relay_args.begin(), c.relay_args.end());
    Spawn spawn{
        .argv = argv,
        .env = {"RANKRELAY_SLOTS=4", "RANKRELAY_TOTAL_HOSTS=1", "RANKRELAY_LISTEN_ADDR=127.0.0.1",
                "RANKRELAY_IMPL=" + c.impl, "PATH=" + (dir / "bin") + ":/usr/bin:/bin"},
        .cwd = dir.Path()};
    if (IsRoot() && !c.root) spawn.user = ow::testing::kUnprivilegedId;
    Child relay(spawn);
    ASSERT_EQ(relay.Finish(), 0) << relay.Err();
    for (const auto& [program, want] : c.want) {
      EXPECT_EQ(ReadArgs(out + "/" + program + ".args"), want) << program;
    }
    if (c.want.count("prte")) {
      // Marker lines of the daemon are copied up to its ready line; nothing else is.
      const std::string output = relay.Out();
      const std::string rest = output.substr(output.find('\n') + 1);
      EXPECT_EQ(rest, "_ORBWEAVE_MPI_ hello\n");
    }
  }
}

// The first row fails before prte starts, as the launch then holds only the host list. In the
// second, prte ends with 3 and no ready line, so prun never starts and the daemon's status becomes
// the reason.
TEST(Launchers, PmixFailures) {
  const struct {
    std::vector<std::string> relay_args;
    int prte_status;
    bool ready;
    std::string message;
    bool prte_started, prun_started;
  } cases[] = {
      {{}, 0, true, "require compute argument", false, false},
      {{"./app"}, 3, false, "exit status 3", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = dir / "out";
    ::mkdir(out.c_str(), 0755);
    WriteStandIns(dir, out, c.prte_status, c.ready);
    std::vector<std::string> argv = {"/ow-wrapper/rankrelay"};
    argv.insert(argv.end(), c.relay_args.begin(), c.relay_args.end());
    Child relay(
        {.argv = argv,
         .env = {"RANKRELAY_SLOTS=4", "RANKRELAY_TOTAL_HOSTS=1", "RANKRELAY_LISTEN_ADDR=127.0.0.1",
                 "RANKRELAY_IMPL=pmix", "PATH=" + (dir / "bin") + ":/usr/bin:/bin"}});
    EXPECT_EQ(relay.Finish(), 1);
    EXPECT_TRUE(relay.Out().ends_with(std::string("\n") + kMarkerLine + "\n")) << relay.Out();
    // Takes the last line of standard error: the search starts at size - 2 to pass over the final
    // newline. With no earlier newline rfind gives npos, and npos + 1 is 0, so the whole text is
    // used.
    EXPECT_EQ(LogMessage(relay.Err().substr(relay.Err().rfind('\n', relay.Err().size() - 2) + 1)),
              c.message + "\n");
    EXPECT_EQ(::access((out + "/prte.args").c_str(), F_OK) == 0, c.prte_started);
    EXPECT_EQ(::access((out + "/prun.args").c_str(), F_OK) == 0, c.prun_started);
  }
}

}  // namespace
}  // namespace ow::rankrelay::testing
