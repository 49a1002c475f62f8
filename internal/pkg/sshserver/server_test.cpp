// The server against the real OpenSSH client, behind the connection
// multiplexer, with a key of the test's own admitted through an
// authorized_keys file (no sudo involved).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <libssh/libssh.h>

#include "internal/pkg/sshserver/authorized_keys.h"
#include "internal/pkg/sshserver/commands.h"
#include "internal/pkg/sshserver/sshserver.h"
#include "lib/cmux/cmux.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"
#include "tests/support/thread_limit_testing.h"

// Handed to posix_spawn so the spawned ssh client inherits the test's environment.
extern char** environ;

namespace ow::sshserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ow::testing::ProgramResult;
using ow::testing::RunProgram;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the server inside the test process: one thread serves the multiplexer on a loopback port,
// another serves the SSH route taken from it. Clients are separate ssh and scp processes, or
// libssh sessions. Whatever the key handler sees is recorded in members the tests check
// afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-sshserver-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both keys are made the same way, but only "key" is written to authorized_keys, which leaves
    // "stranger" as a valid key the server must refuse.
    for (const char* name : {"key", "stranger"}) {
      auto r = RunProgram(
          {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / name).string()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::ofstream(dir_ / "authorized_keys") << "# test keys\n\n" << ReadAll(dir_ / "key.pub");

    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and test runs side by side do not
    // collide; getsockname then reads the choice back for the clients.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listen_fd_, 64), 0);
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    auto mux = lib::cmux::CMux::New(listen_fd_);
    ASSERT_TRUE(mux);
    mux_ = std::move(*mux);
    // The SSH matcher is registered ahead of the catch-all, which would match SSH connections as
    // well.
    auto ssh_route = mux_->Match({MatchProtocol()});
    http_ = mux_->Match({lib::cmux::Any()});
    const fs::path keys = dir_ / "authorized_keys";
    server_ = std::make_unique<Server>(
        ServerConfig{"OrbweaveAgent", sessionHandler,
                     [keys, this](const ConnContext& ctx, ssh_key_struct* key) {
                       ++key_checks_;
                       {
                         // Connections are checked on tasks of their own, at the same time.
                         std::lock_guard lock(seen_mu_);
                         users_.push_back(ctx.user);
                         clients_.push_back(ctx.client_version);
                       }
                       const int fd = open(keys.c_str(), O_RDONLY | O_CLOEXEC);
                       // The file is opened anew for each check. A lookup that fails refuses the
                       // key just as one that finds no match does.
                       auto found = hasAuthorizedKey(fd, key);
                       close(fd);
                       return found && *found;
                     },
                     nullptr, handshake_timeout_, login_grace_time_});
    // This thread writes ssh_result_, so a test may read it only after joining the thread.
    ssh_serve_ = std::thread([this, ssh_route] { ssh_result_ = server_->Serve(ssh_route); });
    mux_serve_ = std::thread([this] { (void)mux_->Serve(); });
  }

  // The order matters: closing the server lets Serve return so its thread can be joined, then the
  // same is done for the multiplexer, and only then do the listening socket and the key directory
  // go away.
  void TearDown() override {
    if (server_) (void)server_->Close();
    // CloseEndsOpenSessionsAndTheirPrograms has already joined this thread, and joining it twice
    // would throw.
    if (ssh_serve_.joinable()) ssh_serve_.join();
    mux_->Close();
    mux_serve_.join();
    close(listen_fd_);
    fs::remove_all(dir_);
  }

  // Cuts the client off from the machine's own setup: no user configuration, no prompt that could
  // hang the test, no agent keys that would add to key_checks_. LogLevel=ERROR keeps the notice
  // about a newly added host key out of the error output, which some tests compare exactly.
  std::vector<std::string> SshArgs(const std::string& key = "key") const {
    return {"-F", "/dev/null",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes",
            "-o", "IdentitiesOnly=yes",
            "-o", "LogLevel=ERROR",
            "-i", (dir_ / key).string()};
  }
  // A client running "scp -t <dir>/sink" on the server, its standard input `in`, its output
  // thrown away; -1 when it cannot be started.
  pid_t SpawnScpToSink(int in) const {
    std::vector<std::string> args{"/usr/bin/ssh"};
    for (auto& arg : SshArgs()) args.push_back(arg);
    for (const std::string& arg : std::vector<std::string>{"-p", std::to_string(port_), "127.0.0.1",
                                                           "scp", "-t", (dir_ / "sink").string()}) {
      args.push_back(arg);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copy, so descriptor 0 survives the exec even though the
    // pipe was made with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // These pointers refer to the strings in `args`, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    // The caller has to reap the returned process with waitpid.
    return rc == 0 ? pid : -1;
  }
  // `front` comes first: the first setting of an option is the one ssh keeps.
  ProgramResult Ssh(std::vector<std::string> extra, const std::string& input = "",
                    const std::string& key = "key", std::vector<std::string> front = {}) const {
    std::vector<std::string> args{"/usr/bin/ssh"};
    for (auto& a : front) args.push_back(a);
    for (auto& a : SshArgs(key)) args.push_back(a);
    args.push_back("-p");
    args.push_back(std::to_string(port_));
    // `extra` holds the destination and command, and may begin with further options such as "-tt"
    // or "-W".
    for (auto& a : extra) args.push_back(a);
    return RunProgram(args, input);
  }

  // A client of a real SSH library for this server, not yet connected.
  ssh_session NewClient() const {
    // The caller releases the session with ssh_free.
    ssh_session client = ssh_new();
    if (client == nullptr) return nullptr;
    // libssh reads the port through a pointer to unsigned int, hence the copy of the signed port_.
    const unsigned int port = static_cast<unsigned int>(port_);
    bool no_config = false;
    // Without this, ssh_connect would also apply the user's and the system's ssh configuration
    // files.
    ssh_options_set(client, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(client, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(client, SSH_OPTIONS_PORT, &port);
    return client;
  }

  // SetUp hands these to the server, so a derived fixture has to change them in its constructor;
  // later changes have no effect.
  std::chrono::milliseconds handshake_timeout_ = 10s, login_grace_time_ = 60s;
  fs::path dir_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<lib::cmux::CMux> mux_;
  std::shared_ptr<lib::cmux::Listener> http_;
  std::unique_ptr<Server> server_;
  std::thread ssh_serve_, mux_serve_;
  Result<void> ssh_result_;
  // Atomic because connections run their checks at the same time while the test thread reads the
  // count.
  std::atomic<int> key_checks_ = 0;
  std::mutex seen_mu_;
  std::vector<std::string> users_, clients_;  // read once the connections have ended
};

TEST_F(ServerTest, IdentifiesItselfWithAnRSAHostKey) {
  // With -v the client reports the server's version and host key on its error output. The
  // known-hosts option goes in front so that it wins over the /dev/null in SshArgs and the
  // recorded key can be read back.
  auto args = Ssh({"-v", "tester@127.0.0.1", "getpid"}, "", "key",
                  {"-o", "UserKnownHostsFile=" + (dir_ / "known").string()});
  ASSERT_EQ(args.status, 0) << args.err;
  EXPECT_NE(args.err.find("remote software version OrbweaveAgent"), std::string::npos) << args.err;
  EXPECT_NE(args.err.find("Server host key: ssh-rsa "), std::string::npos);
  const std::string known = ReadAll(dir_ / "known");
  EXPECT_NE(known.find(" ssh-rsa AAAA"), std::string::npos) << known;
  // The client's identification line reached the key handler, with the user name.
  ASSERT_FALSE(clients_.empty());
  // rfind at position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(clients_[0].rfind("SSH-2.0-OpenSSH_", 0), 0u) << clients_[0];
  EXPECT_EQ(users_[0], "tester");
}

TEST_F(ServerTest, RunsCommandsAndAnswersRefusals) {
  auto pid = Ssh({"127.0.0.1", "getpid"});
  EXPECT_EQ(pid.status, 0) << pid.err;
  // The server lives in this process, so the pid it reports is the test's own.
  EXPECT_EQ(pid.out, std::to_string(getpid()) + "\n");
  // The query for the key and the signed attempt with it are one check.
  EXPECT_EQ(key_checks_, 1);

  // ssh joins the words with a space, so the server receives "ls -la" and quotes it back in the
  // refusal. Status 1 comes from the server's handler; ssh's own failures give 255.
  auto ls = Ssh({"127.0.0.1", "ls", "-la"});
  EXPECT_EQ(ls.status, 1);
  EXPECT_EQ(ls.err, "could not execute \"ls -la\": not permitted\n");
  EXPECT_EQ(ls.out, "");

  // -tt forces a terminal request although the test's input is not a terminal. The two outputs are
  // searched together, so the message may arrive on either stream.
  auto tty = Ssh({"-tt", "127.0.0.1"});
  EXPECT_EQ(tty.status, 1);
  EXPECT_NE((tty.out + tty.err).find("shell access is not supported"), std::string::npos)
      << tty.out << tty.err;

  // Without a terminal, a shell request succeeds and prints nothing.
  auto shell = Ssh({"-T", "127.0.0.1"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out + shell.err, "");

  auto sftp = Ssh({"-s", "127.0.0.1", "sftp"});
  EXPECT_NE(sftp.status, 0);

  // No forwarding of any kind.
  auto forward = Ssh({"-W", "127.0.0.1:" + std::to_string(port_), "127.0.0.1"});
  EXPECT_NE(forward.status, 0);
}

TEST_F(ServerTest, RefusesAnUnknownKey) {
  auto r = Ssh({"127.0.0.1", "getpid"}, "", "stranger");
  // 255 is ssh's status for its own failures, as opposed to one passed on from a remote command.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ServerTest, CopiesLargeFilesBothWays) {
  // 6 MiB plus 123 is 6291579 bytes, an odd number, so the last block is a partial one for any
  // even block size. The fixed seed gives the same contents on each run.
  std::string data(6 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before scp reads it.
  std::ofstream(dir_ / "upload", std::ios::binary) << data;
  fs::create_directory(dir_ / "in");
  // -O selects the old scp protocol, which runs "scp" as a remote command; the default in newer
  // clients is SFTP, and this server refuses that subsystem.
  std::vector<std::string> scp{"/usr/bin/scp", "-O", "-q"};
  for (auto& a : SshArgs()) scp.push_back(a);
  // scp takes the port as -P, unlike ssh, because its -p preserves file times.
  scp.push_back("-P");
  scp.push_back(std::to_string(port_));
  auto up = scp;
  up.push_back((dir_ / "upload").string());
  up.push_back("127.0.0.1:" + (dir_ / "in").string());
  auto r = RunProgram(up);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(dir_ / "in" / "upload"), data);

  auto down = scp;
  down.push_back("127.0.0.1:" + (dir_ / "in" / "upload").string());
  down.push_back((dir_ / "back").string());
  r = RunProgram(down);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(dir_ / "back"), data);
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::thread> clients;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      auto r = Ssh({"127.0.0.1", "getpid"});
      // Failures are only counted here and judged after the joins; getpid gives the process's pid
      // on any thread.
      if (r.status == 0 && r.out == std::to_string(getpid()) + "\n") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 8);
}

TEST_F(ServerTest, CloseEndsOpenSessionsAndTheirPrograms) {
  fs::create_directory(dir_ / "sink");
  // A client whose scp waits for input that never comes.
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = SpawnScpToSink(in[0]);
  ASSERT_GT(pid, 0);
  // The client now holds the only read end. The write end stays open here, so its scp sees neither
  // data nor an end of input.
  close(in[0]);
  // Wait until the session's scp runs.
  const bool running = ::ow::testing::Eventually(
      [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
          std::ifstream cmd(e.path() / "cmdline");
          std::string line;
          std::getline(cmd, line);
          // Arguments in cmdline are separated by NUL bytes. The match must start at position 0,
          // which rules out the ssh client: its command line contains the same words but begins
          // with /usr/bin/ssh. The directory name is unique to this test, so other scp processes
          // do not match.
          if (line.find(std::string("scp") + '\0' + "-t" + '\0' + (dir_ / "sink").string()) == 0) {
            return true;
          }
        }
        return false;
      },
      20s);
  ASSERT_TRUE(running);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Joining first makes ssh_result_ readable without a race.
  ssh_serve_.join();
  ASSERT_FALSE(ssh_result_);
  EXPECT_TRUE(ssh_result_.error().Is(kErrServerClosed));
  int status = 0;
  const bool ended =
      ::ow::testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  // A client that is still alive is killed and reaped, so the test leaves no process behind. In
  // the other case the polling above has already reaped it.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // 255 shows that the client lost its connection, rather than seeing its command end normally.
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  close(in[1]);
}

// A client offering one refused key after another: six are looked at, then the server ends the
// connection.
TEST_F(ServerTest, EndsAConnectionPastSixRefusedKeys) {
  ssh_session client = NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(ssh_connect(client), SSH_OK) << ssh_get_error(client);
  int offered = 0;
  // The bound of 40 only keeps the loop finite if the server never hangs up.
  for (; offered < 40; ++offered) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    // This only asks whether the key would be accepted and signs nothing. The keys are freshly
    // generated, so none is in authorized_keys.
    const int rc = ssh_userauth_try_publickey(client, "nobody", key);
    ssh_key_free(key);
    if (rc != SSH_AUTH_DENIED) break;
  }
  ssh_free(client);
  // Counts the keys answered with a plain denial: if keys one to six are denied and the seventh
  // meets a closed connection, the loop stops with offered at 6.
  EXPECT_LE(offered, 7);
  EXPECT_EQ(key_checks_, 6);
}

// Stalled greeters while no thread can be made: each is refused, the server goes on.
TEST_F(ServerTest, ConnectionsWithoutAThreadAreRefusedAndTheServerGoesOn) {
  std::vector<int> greeters;
  {
    ::ow::testing::ThreadLimit limit(4);
    if (!limit.Ok()) GTEST_SKIP() << "needs root and a pids cgroup controller";
    for (int i = 0; i < 40; ++i) {
      const int fd = ::ow::testing::DialLoopback(port_);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "SSH-2.0-stall\r\n", 15), 15);
      greeters.push_back(fd);
    }
    EXPECT_TRUE(::ow::testing::Eventually(
        [&] {
          int closed = 0;
          for (int fd : greeters) {
            char buf[4096];
            pollfd p{fd, POLLIN, 0};
            // recv returning 0 means the server closed the connection. Data sent before that is
            // drained over earlier passes, and a closed socket keeps returning 0, so counting from
            // zero on each pass is correct.
            if (poll(&p, 1, 0) == 1 && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) ++closed;
          }
          // 36 of the 40 are enough, which leaves room for four connections that stay open.
          return closed >= 40 - 4;
        },
        20s));
  }
  for (int fd : greeters) close(fd);
  auto r = Ssh({"127.0.0.1", "getpid"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(getpid()) + "\n");
}

// Short deadlines before authentication, none after.
class DeadlineTest : public ServerTest {
 protected:
  // The constructor runs before SetUp, which copies these times into the server's configuration.
  DeadlineTest() {
    handshake_timeout_ = 2s;
    login_grace_time_ = 4s;
  }

  // Seconds until the server closes `fd` (it sends what it likes meanwhile), or -1 after 20 s.
  static double SecondsUntilClosed(int fd, std::chrono::steady_clock::time_point start) {
    const auto deadline = start + 20s;
    for (;;) {
      // Rounded up so that a last fraction of a millisecond still gives poll a wait of 1 instead
      // of ending early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char buf[4096];
      // An end of stream and a read error such as a reset both count as closed.
      if (read(fd, buf, sizeof(buf)) <= 0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
};

TEST_F(DeadlineTest, ClosesClientsThatStallBeforeTheirLoginButNotAfter) {
  // Its identification line, then nothing: closed when the handshake's time is up.
  const int greeter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(connect(greeter, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(greeter, "SSH-2.0-stall\r\n", 15), 15);
  const double greeter_closed = SecondsUntilClosed(greeter, start);
  close(greeter);
  // The handshake limit is 2 s; the lower bound allows a little timer slack, and the upper one
  // only has to show that the close did happen. A result of -1 fails here too.
  EXPECT_GE(greeter_closed, 1.9);
  EXPECT_LT(greeter_closed, 10.0);

  // A whole key exchange (a real SSH client library), then no authentication: closed when the
  // login's time is up, not the handshake's.
  ssh_session client = NewClient();
  ASSERT_NE(client, nullptr);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(ssh_connect(client), SSH_OK) << ssh_get_error(client);
  const double exchanged =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Reads the socket beneath libssh, which is fine because the session is only freed afterwards.
  const double client_closed = SecondsUntilClosed(ssh_get_fd(client), start);
  ssh_free(client);
  // At least 3.9 s shows that the 4 s login limit applied and not the 2 s handshake limit.
  EXPECT_GE(client_closed, 3.9) << "key exchange took " << exchanged << " s";
  EXPECT_LT(client_closed, 12.0);

  // Logged in: a session that waits on its client outlives both times.
  fs::create_directory(dir_ / "sink");
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = SpawnScpToSink(in[0]);
  ASSERT_GT(pid, 0);
  close(in[0]);
  // A pidfd turns readable when the process exits, so poll can wait for the client with a timeout.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  // The libssh client above offered no key, so the first check counted belongs to this login.
  ASSERT_TRUE(::ow::testing::Eventually([&] { return key_checks_ > 0; }, 20s));
  // Longer than both times: the client is still connected, its scp still waiting.
  pollfd p{pidfd, POLLIN, 0};
  // 7 s exceeds both the 2 s and the 4 s limit; poll returning 0 means the client was still
  // running at the end.
  EXPECT_EQ(poll(&p, 1, 7000), 0) << "the logged-in client ended";
  close(in[1]);  // the client's input ends: scp and the session end
  int status = 0;
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  // A readable pidfd does not reap the process, so waitpid is still needed for its status.
  if (waitpid(pid, &status, WNOHANG) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(pidfd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ow::sshserver
