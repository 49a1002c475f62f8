// Runs the built agent as a child in a private mount namespace, with
// temporary directories in place of /var/lib and /root, in a temporary
// working directory that holds its configuration file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace ow::testing {

struct AgentOptions {
  std::string config_yaml;  // written as orbweave-vuzuvivoz.yaml; none when empty
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string binary;  // another build of the agent; the one built beside the tests when empty
  // Directories the run makes containers and loop devices in (compute directories, images)
  // besides the agent's own /var/lib: when the agent does not stop cleanly, what it left there
  // is removed.
  std::vector<std::string> made_under;
  // Files bound over others in the agent's mount namespace (a stand-in for a program): target
  // path -> source path.
  std::map<std::string, std::string> binds;
  // A mount namespace (its /proc/<pid>/ns/mnt) joined in place of a private one of its own, so
  // that what one agent leaves there meets the next, as on a host. Its /var/lib and /root are
  // the namespace's own (VarLib and Home are not used).
  std::string mount_namespace;
};

class AgentProcess {
 public:
  // The agent built beside the tests.
  static std::string BinaryPath();

  explicit AgentProcess(AgentOptions options);
  // The agent ends with the test process, however that ends (its parent-death signal is
  // SIGKILL, from the thread that made this), or when this is destroyed: then an agent still
  // running is killed, and what it left (see AgentOptions::made_under) is removed, as after
  // a stop by SIGTERM or SIGINT that failed, or once the test has failed.
  ~AgentProcess();

  pid_t Pid() const { return pid_; }
  // The temporary /var/lib, /root and working directory the agent sees.
  std::string VarLib() const { return root_ / "varlib"; }
  std::string Home() const { return root_ / "root"; }
  std::string WorkDir() const { return root_ / "work"; }
  std::string ConfigDir() const { return Home() + "/.config/orbweave-agent"; }

  // Waits for the agent to end; its exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Sends `signo` and waits for the exit status.
  int Stop(int signo, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the agent wrote on standard output and standard error so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until a TCP connection to 127.0.0.1:port succeeds.
  bool WaitForPort(int port, std::chrono::milliseconds timeout);

 private:
  // The containers crun keeps below the directories, their cgroups, and the loop devices of
  // files there.
  void RemoveLeftovers();

  TempDir root_;
  std::vector<std::string> made_under_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  bool unclean_ = false;  // killed here, or its stop failed
};

// For a test that bounds the agent's resident memory. Under AddressSanitizer the agent keeps no
// freed blocks in quarantine: it holds up to 256 MiB of them by default, which the bound would
// count as the agent's own.
void BoundsMemory(AgentOptions& options);

}  // namespace ow::testing
