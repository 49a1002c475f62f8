// Process injector: arguments, working directory and environment from the image configuration,
// a default PATH, and for images with action scripts and a shell a stage script bound over the
// action that loads the image's environment and then restores the container's on top.
//
// The stage script writes the process environment as double-quoted shell words, so "$" and
// backquotes in the values are expanded by the container's own shell when it runs.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "internal/pkg/ocibundle/injector/image_file.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocibundle/injector/userspec.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr char kExecAction[] = "/.singularity.d/actions/exec";
constexpr char kRunAction[] = "/.singularity.d/actions/run";

const RE2& KeyRegex() {
  static const RE2 re("^[a-zA-Z_]+[a-zA-Z0-9_]*$");
  return re;
}

constexpr std::string_view kPreamble =
    "#!/bin/sh\n"
    "\n"
    "for script in /.singularity.d/env/*.sh; do\n"
    "    if [ -f \"$script\" ]; then\n"
    "        . \"$script\"\n"
    "    fi\n"
    "done\n";

// "%q" stands for the container's PATH value.
constexpr std::string_view kPathMerge =
    "\n"
    "__ow_save_ifs=\"$IFS\"\n"
    "IFS=\":\"\n"
    "user_path=%q\n"
    "merge_path=\"\"\n"
    "for upath in $user_path; do\n"
    "    found=0\n"
    "    for ipath in $PATH; do\n"
    "        if [ \"$upath\" = \"$ipath\" ]; then\n"
    "            found=1\n"
    "            break\n"
    "        fi\n"
    "    done\n"
    "    if [ $found -eq 0 ]; then\n"
    "        if [ -z \"$merge_path\" ]; then\n"
    "            merge_path=\"$upath\"\n"
    "        else\n"
    "            merge_path=\"$merge_path:$upath\"\n"
    "        fi\n"
    "    fi\n"
    "done\n"
    "IFS=\"$__ow_save_ifs\"\n"
    "if [ -n \"$merge_path\" ]; then\n"
    "    export PATH=\"$merge_path:$PATH\"\n"
    "fi\n";

constexpr std::string_view kRunBlock =
    "\n"
    "if [ -n \"${SINGULARITY_APPNAME:-}\" ]; then\n"
    "    if [ -x \"/scif/apps/${SINGULARITY_APPNAME:-}/scif/runscript\" ]; then\n"
    "        exec \"/scif/apps/${SINGULARITY_APPNAME:-}/scif/runscript\" \"$@\"\n"
    "    fi\n"
    "    echo \"No Singularity runscript for contained app: ${SINGULARITY_APPNAME:-}\"\n"
    "    exit 1\n"
    "fi\n"
    "if [ -x \"/.singularity.d/runscript\" ]; then\n"
    "    exec \"/.singularity.d/runscript\" \"$@\"\n"
    "fi\n"
    "exit 0\n";

constexpr std::string_view kExecBlock =
    "\n"
    "exec \"$@\"\n";

enum class Action { kNone, kRun, kExec };

bool Executable(const std::string& rootfs, const char* path) {
  auto resolved = osfs::SecureJoin(rootfs, path);
  if (!resolved) return false;
  struct stat st {};
  return ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(resolved->c_str(), X_OK) == 0;
}

std::string StageScript(const std::vector<std::string>& env, Action action) {
  std::string script(kPreamble);
  for (const auto& entry : env) {
    std::size_t eq = entry.find('=');
    // An entry without a value cannot be exported as one.
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (!RE2::FullMatch(key, KeyRegex())) continue;
    if (key == "PATH") {
      std::string block(kPathMerge);
      block.replace(block.find("%q"), 2, gocompat::Quote(value));
      script += block;
    } else {
      script += "export " + key + "=" + gocompat::Quote(value) + "\n";
    }
  }
  script += action == Action::kRun ? kRunBlock : kExecBlock;
  return script;
}

// The home directory the runtime would look up in the container's /etc/passwd (the staged copy
// when there is one), "/" where no entry names the uid. Given to the runtime as HOME, so that it
// never opens that file itself: inside the container a link there may lead to a device or a
// FIFO that blocks the creation for good.
Result<std::string> ContainerHome(Bundle& bundle, uint32_t uid) {
  auto passwd = ReadImageFile(bundle.Path(), "/passwd");
  if (passwd && !*passwd) passwd = ReadImageFile(bundle.Rootfs(), "/etc/passwd");
  if (!passwd) return std::unexpected(std::move(passwd.error()));
  if (!*passwd) return std::string("/");
  for (const auto& entry : ParsePasswd(**passwd)) {
    if (entry.uid == uid) return entry.home.empty() ? std::string("/") : entry.home;
  }
  return std::string("/");
}

Result<> WriteStageScript(const std::string& path, const std::vector<std::string>& env,
                          Action action) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd || ::fchmod(fd.Get(), 0755) != 0) {
    return Fail("while generating stage script " + path + ": open " + path + ": " +
                gocompat::ErrnoText(errno));
  }
  const std::string script = StageScript(env, action);
  std::size_t done = 0;
  while (done < script.size()) {
    ssize_t n = ::write(fd.Get(), script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A script cut short would run only part of the set-up.
    if (n < 0) {
      return Fail("while generating stage script " + path + ": write " + path + ": " +
                  gocompat::ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) {
    return Fail("while syncing stage script to disk: sync " + path + ": " +
                gocompat::ErrnoText(errno));
  }
  if (int err = fd.Close(); err != 0) {
    return Fail("while closing stage script: close " + path + ": " + gocompat::ErrnoText(err));
  }
  return {};
}

}  // namespace

Result<> ProcessInjector::Inject(Bundle& bundle, const std::string&) {
  auto spec = bundle.RuntimeConfig();
  auto& process = *spec->process;
  const auto& image = bundle.GetImageConfig();
  const std::string rootfs = bundle.Rootfs();
  const bool shell = Executable(rootfs, kShell);

  Action action = Action::kNone;
  if (process.args.empty()) {
    if (shell && Executable(rootfs, kRunAction)) {
      process.args = {kRunAction};
      action = Action::kRun;
    } else {
      process.args = image.entrypoint;
      process.args.insert(process.args.end(), image.cmd.begin(), image.cmd.end());
      if (process.args.empty()) return Fail("no command and arguments provided");
    }
  } else if (shell && Executable(rootfs, kExecAction)) {
    process.args.insert(process.args.begin(), kExecAction);
    action = Action::kExec;
  }
  // A process must start somewhere: the root, where neither the request nor the image says.
  if (process.cwd.empty()) process.cwd = image.working_dir.empty() ? "/" : image.working_dir;

  auto g = ocispec::Generator::New(spec.get());
  // Keys looked up in a set: an image may list many entries, each lookup must not walk them all.
  std::unordered_set<std::string> keys;
  for (const auto& entry : process.env) {
    if (std::size_t eq = entry.find('='); eq != std::string::npos) keys.insert(entry.substr(0, eq));
  }
  for (const auto& entry : image.env) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto [it, added] = keys.insert(entry.substr(0, eq));
    if (added) process.env.push_back(entry);
  }
  if (!keys.contains("PATH")) g.AddProcessEnv("PATH", kDefaultPath);
  if (action != Action::kNone) {
    const std::string path = bundle.Path() + "/script";
    if (auto r = WriteStageScript(path, process.env, action); !r) return r;
    g.AddMount(
        specs::Mount{action == Action::kRun ? kRunAction : kExecAction, "bind", path, {"bind"}});
  }
  // After the stage script, which leaves HOME to the image's environment scripts as before.
  if (!keys.contains("HOME")) {
    auto home = ContainerHome(bundle, process.user.uid);
    if (!home) return std::unexpected(std::move(home.error()));
    g.AddProcessEnv("HOME", *home);
  }
  return {};
}

}  // namespace ow::ocibundle::injector
