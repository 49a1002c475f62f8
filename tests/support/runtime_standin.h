// A runtime standing in for crun inside an agent's mount namespace (bound over /usr/bin/crun
// there): its `exec` is slow, or held for one container.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/agent_process.h"
#include "tests/support/testing.h"

namespace ow::testing {

// A runtime standing in for crun in the agent's mount namespace: every `exec` waits `delay`
// first, and one of the command and container the "hold" file names (an exec by default)
// waits until "release" is there (at most two minutes); then crun runs (a copy of it: the
// stand-in is bound over its path).
class SlowExecRuntime {
 public:
  explicit SlowExecRuntime(double delay) {
    std::filesystem::copy_file("/usr/bin/crun", dir_ / "crun.real");
    std::string script = R"(#!/bin/sh
case " $* " in *" exec "*) /bin/sleep @DELAY@;; esac
if [ -f @DIR@/hold ]; then
  read verb id < @DIR@/hold
  case " $* " in *" $verb "*" $id "*)
    echo >> @DIR@/held
    i=0
    while [ ! -e @DIR@/release ] && [ $i -lt 1200 ]; do
      /bin/sleep 0.1; i=$((i+1))
    done;;
  esac
fi
exec @DIR@/crun.real "$@"
)";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"@DIR@", dir_.Path()},
                                      {"@DELAY@", std::to_string(delay)}}) {
      for (size_t at; (at = script.find(name)) != std::string::npos;)
        script.replace(at, name.size(), value);
    }
    script_ = dir_.WriteFile("crun", script);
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
  void Hold(const std::string& id, const std::string& command = "exec") {
    dir_.WriteFile("hold", command + " " + id + "\n");
  }
  bool Held() const { return std::filesystem::exists(dir_ / "held"); }
  // How many runs were held so far.
  size_t HeldRuns() const {
    std::ifstream in(dir_ / "held");
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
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
