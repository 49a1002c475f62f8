// A runtime standing in for crun inside an agent's mount namespace (bound over /usr/bin/crun
// there): its `exec` is slow, or held for one container.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/agent_process.h"
#include "tests/support/testing.h"

namespace ow::testing {

// A runtime standing in for crun in the agent's mount namespace: every `exec` waits `delay`
// first, and one of the container the "hold" file names waits until "release" is there (at
// most two minutes); then crun runs (a copy of it: the stand-in is bound over its path).
class SlowExecRuntime {
 public:
  explicit SlowExecRuntime(double delay) {
    std::filesystem::copy_file("/usr/bin/crun", dir_ / "crun.real");
    const std::string d = dir_.Path();
    script_ = dir_.WriteFile("crun",
                             "#!/bin/sh\n"
                             "case \" $* \" in *\" exec \"*)\n"
                             "  /bin/sleep " + std::to_string(delay) + "\n"
                             "  if [ -f " + d + "/hold ]; then\n"
                             "    read id < " + d + "/hold\n"
                             "    case \" $* \" in *\" $id \"*)\n"
                             "      : > " + d + "/held\n"
                             "      i=0\n"
                             "      while [ ! -e " + d + "/release ] && [ $i -lt 1200 ]; do\n"
                             "        /bin/sleep 0.1; i=$((i+1))\n"
                             "      done;;\n"
                             "    esac\n"
                             "  fi;;\n"
                             "esac\n"
                             "exec " + d + "/crun.real \"$@\"\n");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir_ / "crun.real", std::filesystem::perms::owner_all);
  }
  ~SlowExecRuntime() { Release(); }
  // The agent's options that put the stand-in in place of crun.
  AgentOptions Options() const {
    AgentOptions o;
    o.binds["/usr/bin/crun"] = script_;
    return o;
  }
  void Hold(const std::string& id) { dir_.WriteFile("hold", id + "\n"); }
  bool Held() const { return std::filesystem::exists(dir_ / "held"); }
  void Release() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "hold", ec);
    dir_.WriteFile("release", "");
  }

 private:
  TempDir dir_;
  std::string script_;
};

}  // namespace ow::testing
