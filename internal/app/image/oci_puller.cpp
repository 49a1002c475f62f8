#include "internal/app/image/oci_puller.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/image/registries_conf.h"
#include "internal/app/image/staged_file.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/override/copy.h"
#include "lib/base/fs.h"
#include "lib/base/json.h"
#include "lib/base/process.h"
#include "lib/base/rollback.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/registry/answers.h"
#include "lib/registry/stall.h"
#include "lib/sif/sif.h"

namespace ow::image {
namespace {

namespace fs = std::filesystem;
using lib::registry::Reference;

std::string Errno(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + lib::gocompat::ErrnoText(errno);
}

std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Go's encoding of a JSON string (HTML characters and line separators escaped).
void GoString(std::string& out, std::string_view s) { lib::gocompat::AppendJSONString(out, s); }

// A temporary directory or file, removed with its contents when it goes.
class TempPath {
 public:
  TempPath() = default;
  ~TempPath() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  static Result<> MakeDir(TempPath& t, const std::string& base, std::string_view prefix) {
    const fs::path dir = base.empty() ? fs::temp_directory_path() : fs::path(base);
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return Fail(Errno("mkdtemp", tmpl));
    t.path_ = tmpl;
    return {};
  }
  static Result<> MakeFile(TempPath& t, const std::string& base, std::string_view prefix) {
    const fs::path dir = base.empty() ? fs::temp_directory_path() : fs::path(base);
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(Errno("mkstemp", tmpl));
    close(fd);
    t.path_ = tmpl;
    return {};
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The kind of the errors of a run that the watch ended.
constexpr std::string_view kErrWatchEnded = "image.watch-ended";
// The kind of the error of a tool that ended with a failure status of its own (not a signal).
constexpr std::string_view kErrToolFailed = "image.tool-failed";

// How a tool's failure reads: the whole exit status and standard error, or only the tool's own
// message (ToolMessage).
enum class FailureText { kStatusAndOutput, kToolMessage };

// A tool's standard error without umoci's progress lines ("• unpacking rootfs ..."), which
// say nothing of a failure.
std::string WithoutProgress(std::string_view err) {
  std::string out;
  for (std::size_t start = 0; start < err.size();) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = err.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (trimmed.empty() || trimmed.starts_with("\u2022")) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Runs `argv` from the fixed search path. The program gets the parent-death signal before it
// starts (setpriv sets it and becomes the program; posix_spawn cannot set it), so that a
// download or conversion never outlives the agent, however the agent ends.
Result<> Run(const Context& ctx, std::vector<std::string> argv, Stdio in = Stdio::Null(),
             FailureText failure = FailureText::kStatusAndOutput) {
  auto program = LookPath(argv.front());
  if (!program) return Fail(std::move(program.error()));
  std::string path = *program;
  if (auto setpriv = LookPath("setpriv")) {
    std::vector<std::string> wrapped{"setpriv", "--pdeathsig", "KILL", "--", *program};
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    argv = std::move(wrapped);
    path = *setpriv;
  }
  Command cmd{.path = path,
              .argv = std::move(argv),
              .in = in,
              .out = Stdio::Null(),
              .err = Stdio::Pipe(),
              .kill_grace = std::chrono::milliseconds(0),
              .output_limit = 64 * 1024};
  auto out = Execute(ctx, cmd);
  if (!out) return Fail(std::move(out.error()));
  if (out->context_done) {
    return Fail(ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
  }
  if (out->status.Success()) return {};
  std::string text;
  if (failure == FailureText::kToolMessage) text = lib::registry::CutText(ToolMessage(out->err));
  if (text.empty()) {
    text = out->status.Text();
    if (std::string err = WithoutProgress(out->err); !err.empty()) {
      text += ": " + lib::registry::CutText(err);
    }
  }
  Error e(std::move(text));
  // Ended by a signal the agent did not send: no answer about the image.
  e = std::move(e).WithKind(out->status.signal != 0 ? kErrHelperKilled : kErrToolFailed);
  return Fail(std::move(e));
}

// A child of this process whose arguments hold `marker` (a name unique to one pull), or -1.
pid_t ChildWith(const std::string& marker) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    auto stat = ow::ReadFile("/proc/" + pid + "/stat");
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold anything, the fields after it do not.
    const auto close = stat->rfind(')');
    int ppid = -1;
    if (close == std::string::npos ||
        std::sscanf(stat->c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != getpid()) {
      continue;
    }
    auto cmdline = ow::ReadFile("/proc/" + pid + "/cmdline");
    if (cmdline && cmdline->find(marker) != std::string::npos) return std::stoi(pid);
  }
  return -1;
}

// The bytes process `pid` has read so far (from the network and from files); 0 when it cannot
// be told.
std::uintmax_t BytesRead(pid_t pid) {
  if (pid <= 0) return 0;
  auto io = ow::ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (!io || !io->starts_with("rchar: ")) return 0;
  return std::strtoull(io->c_str() + 7, nullptr, 10);
}

// What the TCP connections of a process have received from their peers, summed over every
// connection seen since the first call: a closed connection keeps its count.
class SocketBytes {
 public:
  std::uint64_t Of(pid_t pid) {
    if (pid <= 0) return total_;
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return total_;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:")) continue;
      const int fd = std::atoi(it->path().filename().c_str());
      UniqueFd own(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.Get(), fd, 0)));
      if (!own) continue;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(own.Get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        continue;
      }
      known_ = true;
      std::uint64_t& last = last_[target];
      if (info.tcpi_bytes_received > last) total_ += info.tcpi_bytes_received - last;
      last = info.tcpi_bytes_received;
    }
    return total_;
  }
  // Whether any connection could be looked at.
  bool Known() const { return known_; }

 private:
  std::map<std::string, std::uint64_t> last_;  // by socket inode
  std::uint64_t total_ = 0;
  bool known_ = false;
};

// The bytes free for the agent on the file system of `dir`; none when it cannot be told.
std::optional<std::uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Where a text of the reserve sends whoever reads it.
constexpr std::string_view kReserveSetting =
    " bytes that pulls leave free (services.image.free-space-reserve)";

std::string TooLarge(const std::string& dir, std::uint64_t free, std::uint64_t reserve) {
  return "image too large: the image disk of " + dir + " is down to " + std::to_string(free) +
         " free bytes, under the reserve of " + std::to_string(reserve) +
         std::string(kReserveSetting);
}

// A disk already under the reserve fails every pull at once, whatever its size: a newcomer on
// a small disk learns which setting to change.
std::string DiskShort(const std::string& dir, std::uint64_t free, std::uint64_t reserve) {
  return "the image disk of " + dir + " has " + std::to_string(free) +
         " free bytes, under the reserve of " + std::to_string(reserve) +
         " bytes that pulls leave free: free space there, or lower "
         "services.image.free-space-reserve (0 for none)";
}

// The inodes free for the agent on the file system of `dir`, and the share of its inodes that
// `reserve` is of its bytes (what pulls leave free of them); none when it has no inode count.
struct Inodes {
  std::uint64_t free = 0, reserve = 0;
};
std::optional<Inodes> FreeInodes(const std::string& dir, std::uint64_t reserve) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0 || st.f_files == 0 || st.f_blocks == 0) return std::nullopt;
  const long double share =
      static_cast<long double>(reserve) / (static_cast<long double>(st.f_blocks) * st.f_frsize);
  return Inodes{
      .free = st.f_favail,
      .reserve = static_cast<std::uint64_t>(std::min<long double>(1, share) * st.f_files)};
}

std::string InodesShort(const std::string& dir, const Inodes& inodes) {
  return "image too large: the image disk of " + dir + " is down to " +
         std::to_string(inodes.free) + " free inodes, under the reserve of " +
         std::to_string(inodes.reserve) +
         " inodes that pulls leave free (the share of its inodes that "
         "services.image.free-space-reserve is of its bytes)";
}

// A registry off loopback that answered TLS in plain HTTP: where to list it.
Error PlainHttpHint(const Reference& ref, Error error) {
  if (!error.Is(lib::registry::kErrPlainHttp)) return error;
  std::string text =
      error.Text() + " in services.image.registries (oci://" + ref.registry + "?insecure=true)";
  return Error(std::move(text), std::move(error));
}

// The room a copy gets beyond what the manifest declares: manifests, headers, token exchanges,
// the certificates it reads, and a registry's slack.
constexpr std::uint64_t ReadRoom(std::uint64_t declared) { return declared / 64 + (8 << 20); }

// The bytes of the regular files below `dir`.
std::uint64_t BytesUnder(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// What a watched run of a tool looks at.
struct Watch {
  // The run has stalled when the tool, found by `progress_marker` in its arguments, reads less
  // than `stall_rate` bytes a second for `stall` (none: not watched). What it reads, not what
  // it writes: its compression holds back what it writes in blocks of a megabyte.
  std::string progress_marker{};
  std::chrono::seconds stall{0};
  std::uintmax_t stall_rate = 0;
  // The run is ended when the file system of `disk_dir` has less than `reserve` bytes free, or
  // fewer free inodes than the same share of its inodes (none: not watched).
  std::string disk_dir{};
  std::uint64_t reserve = 0;
  // The run is ended once the tool has read more than what the manifest declares, with
  // ReadRoom (none: not watched).
  std::optional<std::uint64_t> declared{};
  // The room the run holds, given back as the files below `progress_marker` (a directory)
  // grow.
  RoomLedger::Claim* claim = nullptr;
};

// Runs a tool and ends it, with an error of its own, when it stops reading, reads more than
// declared, or its disk falls under the reserve: skopeo has neither a low-speed limit (a
// registry that drips would hold the pull and its waiters forever) nor a size limit of its own,
// and nothing bounds what umoci unpacks, in bytes or in entries.
Result<> RunWatched(const Context& ctx, std::vector<std::string> argv, Stdio in,
                    FailureText failure, const Watch& watch) {
  auto [run_ctx, cancel] = ctx.WithCancel();
  std::mutex mu;
  std::optional<Error> reason;  // why the watch ended the run
  auto watchdog = TryStartThread<std::jthread>([&, cancel = cancel](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kDiskEvery = std::chrono::milliseconds(20);
    constexpr auto kReadEvery = std::chrono::milliseconds(100);
    pid_t tool = -1;
    lib::registry::StallWatch stall(watch.stall, watch.stall_rate);
    SocketBytes received;
    auto next_read = Clock::now();
    std::mutex wait_mu;
    std::condition_variable_any cv;
    std::unique_lock wait_lock(wait_mu);
    auto end = [&](Error why) {
      std::lock_guard lock(mu);
      reason = std::move(why);
      cancel();
    };
    while (!stop.stop_requested()) {
      cv.wait_for(wait_lock, stop, kDiskEvery, [] { return false; });
      if (stop.stop_requested()) return;
      if (!watch.disk_dir.empty()) {
        if (auto free = FreeBytes(watch.disk_dir); free && *free < watch.reserve) {
          return end(Error(TooLarge(watch.disk_dir, *free, watch.reserve)));
        }
        if (auto inodes = FreeInodes(watch.disk_dir, watch.reserve);
            inodes && inodes->free < inodes->reserve) {
          return end(Error(InodesShort(watch.disk_dir, *inodes)));
        }
      }
      if (watch.progress_marker.empty()) continue;
      if (tool < 0) tool = ChildWith(watch.progress_marker);
      const std::uintmax_t size = BytesRead(tool);
      if (watch.declared && size > *watch.declared + ReadRoom(*watch.declared)) {
        // What the registry sent is past what the image's manifest declares.
        return end(Error("blob longer than declared: the copy read " + std::to_string(size) +
                         " bytes, the manifest declares " + std::to_string(*watch.declared))
                       .WithKind(kErrOfTheImage));
      }
      const auto now = Clock::now();
      if (now < next_read) continue;
      next_read = now + kReadEvery;
      if (watch.claim != nullptr) watch.claim->Used(BytesUnder(watch.progress_marker));
      // Only the bytes of the tool's connections tell a drip from silence: what it reads also
      // holds its runtime's own wake-ups.
      const std::uint64_t got = received.Of(tool);
      if (auto why = stall.Observe(
              now, size, received.Known() ? std::optional<std::uint64_t>(got) : std::nullopt)) {
        return end(Error(std::move(*why)));
      }
    }
  });
  // Unwatched, a tool could stall or fill the disk without an end.
  if (!watchdog) return Fail(std::move(watchdog.error()));
  auto r = Run(*run_ctx, std::move(argv), in, failure);
  watchdog->request_stop();
  watchdog->join();
  std::lock_guard lock(mu);
  if (!r && reason && !ctx.Done()) {
    std::string text = reason->Text();
    return Fail(Error(std::move(text), std::move(*reason)).WithKind(kErrWatchEnded));
  }
  return r;
}

std::string BlobPath(const std::string& layout, std::string_view digest) {
  const auto colon = digest.find(':');
  return layout + "/blobs/" + std::string(digest.substr(0, colon)) + "/" +
         std::string(digest.substr(colon + 1));
}

}  // namespace

std::string ToolMessage(std::string_view err) {
  for (std::string_view key : {"level=fatal msg=\"", "level=error msg=\""}) {
    const auto at = err.rfind(key);
    if (at == std::string_view::npos) continue;
    std::string msg;
    for (std::size_t i = at + key.size(); i < err.size() && err[i] != '"'; ++i) {
      if (err[i] == '\\' && i + 1 < err.size()) {
        ++i;
        msg += err[i] == 'n' ? '\n' : err[i] == 't' ? '\t' : err[i];
      } else {
        msg += err[i];
      }
    }
    return msg;
  }
  static constexpr std::string_view kFailureMark = "\u2a2f", kProgressMark = "\u2022";
  std::string last, failure;
  for (std::size_t start = 0; start < err.size();) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = err.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with(kProgressMark)) continue;
    if (line.starts_with(kFailureMark)) {
      line.remove_prefix(kFailureMark.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      failure = std::string(line);
    }
    last = std::string(line);
  }
  return failure.empty() ? last : failure;
}

Result<std::string> ExecutionConfigJSON(std::string_view image_config) {
  nlohmann::json doc;
  try {
    doc = ParseJson(image_config);
  } catch (const std::exception& e) {
    return Fail(std::string("unable to parse image configuration: ") + e.what());
  }
  const nlohmann::json* config = nullptr;
  if (doc.is_object() && doc.contains("config") && doc["config"].is_object()) {
    config = &doc["config"];
  }
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    GoString(out, name);
    out += ':';
  };
  auto text = [&](std::string_view name) {
    if (!config || !config->contains(name) || !(*config)[name].is_string()) return;
    const auto& v = (*config)[name].get_ref<const std::string&>();
    if (v.empty()) return;
    key(name);
    GoString(out, v);
  };
  auto list = [&](std::string_view name) {
    if (!config || !config->contains(name) || !(*config)[name].is_array()) return;
    const auto& v = (*config)[name];
    if (v.empty()) return;
    key(name);
    out += '[';
    bool f = true;
    for (const auto& item : v) {
      if (!f) out += ',';
      f = false;
      GoString(out, item.is_string() ? item.get<std::string>() : item.dump());
    }
    out += ']';
  };
  // Sets (maps to empty objects) and maps of texts; keys sorted as Go sorts them.
  auto map = [&](std::string_view name, bool set) {
    if (!config || !config->contains(name) || !(*config)[name].is_object()) return;
    const auto& v = (*config)[name];
    if (v.empty()) return;
    std::map<std::string, std::string> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) {
      sorted[it.key()] = it.value().is_string() ? it.value().get<std::string>() : "";
    }
    key(name);
    out += '{';
    bool f = true;
    for (const auto& [k, val] : sorted) {
      if (!f) out += ',';
      f = false;
      GoString(out, k);
      out += ':';
      if (set) {
        out += "{}";
      } else {
        GoString(out, val);
      }
    }
    out += '}';
  };
  text("User");
  map("ExposedPorts", true);
  list("Env");
  list("Entrypoint");
  list("Cmd");
  map("Volumes", true);
  text("WorkingDir");
  map("Labels", false);
  text("StopSignal");
  out += '}';
  return out;
}

namespace {

// A member's text; "" when it is missing or not a text.
std::string TextMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A digest from a manifest names a file of the layout and a registry URL: only the
// hexadecimal forms of SHA-256 and SHA-512 pass.
Result<std::string> CheckedDigest(std::string digest) {
  const auto colon = digest.find(':');
  const std::string_view alg = std::string_view(digest).substr(0, colon);
  const std::string_view hex =
      colon == std::string::npos ? std::string_view() : std::string_view(digest).substr(colon + 1);
  const std::size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
  const bool ok =
      want != 0 && hex.size() == want && std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!ok) return Fail("invalid digest " + lib::gocompat::Quote(digest));
  return digest;
}

}  // namespace

Result<SIFManifest> ReadSIFManifest(std::string_view manifest) {
  nlohmann::json doc;
  try {
    doc = ParseJson(manifest);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  SIFManifest out;
  const auto config = doc.is_object() ? doc.find("config") : doc.end();
  const std::string config_type = config != doc.end() ? TextMember(*config, "mediaType") : "";
  out.sif_config = std::find(kSIFConfigTypes.begin(), kSIFConfigTypes.end(), config_type) !=
                   kSIFConfigTypes.end();
  const auto layers = doc.is_object() ? doc.find("layers") : doc.end();
  if (out.sif_config && layers != doc.end() && layers->is_array()) {
    for (const auto& layer : *layers) {
      if (TextMember(layer, "mediaType") == kSIFLayerType) {
        auto digest = CheckedDigest(TextMember(layer, "digest"));
        if (!digest) return Fail(std::move(digest.error()));
        out.layer_digest = std::move(*digest);
        if (auto size = layer.find("size"); size != layer.end()) {
          if (!size->is_number_integer() || size->get<std::int64_t>() < 0) {
            return Fail("invalid size of SIF layer " + out.layer_digest);
          }
          out.layer_size = size->get<std::int64_t>();
        }
        break;
      }
    }
  }
  return out;
}

Result<std::string> TaggedManifestDigest(std::string_view index, std::string_view tag) {
  try {
    const auto doc = ParseJson(index);
    std::string digest;
    for (const auto& m : doc.at("manifests")) {
      if (m.contains("annotations") &&
          TextMember(m["annotations"], "org.opencontainers.image.ref.name") == tag) {
        digest = TextMember(m, "digest");
        if (TextMember(m, "mediaType") != lib::registry::kOciManifest) {
          return Fail("incorrect manifest media type: " + TextMember(m, "mediaType"));
        }
      }
    }
    if (digest.empty()) {
      return Fail("unable to get image manifest: no image tagged " + std::string(tag));
    }
    return CheckedDigest(std::move(digest));
  } catch (const std::exception& e) {
    return Fail(std::string("unable to unmarshall mafinest json: ") + e.what());
  }
}

Result<std::string> ManifestConfigDigest(std::string_view manifest) {
  try {
    const auto doc = ParseJson(manifest);
    if (doc.contains("mediaType") && TextMember(doc, "mediaType") != lib::registry::kOciManifest) {
      return Fail("incorrect manifest media type: " + TextMember(doc, "mediaType"));
    }
    return CheckedDigest(TextMember(doc.at("config"), "digest"));
  } catch (const std::exception& e) {
    return Fail(std::string("unable to unmarshall mafinest json: ") + e.what());
  }
}

OciPuller::OciPuller(OciPullerOptions options)
    : registries_conf_(options.registries_conf ? std::move(options.registries_conf)
                                               : NodeRegistriesConf()),
      connect_timeout_seconds_(options.connect_timeout_seconds),
      low_speed_seconds_(options.low_speed_seconds),
      free_space_reserve_(options.free_space_reserve) {}

lib::registry::ClientOptions OciPuller::BaseOptions() const {
  return lib::registry::ClientOptions{.connect_timeout_seconds = connect_timeout_seconds_,
                                      .low_speed_seconds = low_speed_seconds_,
                                      .low_speed_bytes = kStallBytesPerSecond};
}

std::string OciPuller::TrimURI(std::string_view uri) {
  if (uri.starts_with("docker")) {
    if (uri.starts_with("docker://")) uri.remove_prefix(9);
    return std::string(uri);
  }
  if (uri.starts_with("oras://")) uri.remove_prefix(7);
  return std::string(uri);
}

lib::registry::ClientOptions OciPuller::Credentials(const Reference& ref,
                                                    gen::ImagePullRequest& request) const {
  auto options = BaseOptions();
  if (request.has_auth()) {
    options.basic = lib::registry::BasicAuth{request.auth().username(), request.auth().password()};
    return options;
  }
  const std::string name = ref.FullName();
  for (const auto& r : registries_) {
    if (!name.starts_with(r.location + "/")) continue;
    if (!r.username.empty() && !r.password.empty()) {
      options.basic = lib::registry::BasicAuth{r.username, r.password};
      request.mutable_auth()->set_username(r.username);
      request.mutable_auth()->set_password(r.password);
    }
    break;
  }
  return options;
}

Result<std::string> OciPuller::Id(const ContextPtr& ctx, gen::ImagePullRequest& request) {
  auto ref = registries_conf_->ParseReference(TrimURI(request.uri()));
  if (!ref) {
    return Fail(
        Error("while parsing reference " + request.uri() + ": " + ref.error().Text(), ref.error()));
  }
  lib::registry::Client client(Credentials(*ref, request));
  auto head = client.HeadManifest(*ctx, *ref);
  if (!head) {
    return Fail(Wrap("failed while checking for ORAS image", PlainHttpHint(*ref, head.error())));
  }
  // A registry's word for a digest names an image only once the manifest's bytes agree: a
  // registry that claims another image's digest must not answer for that image.
  auto manifest = head->media_type == lib::registry::kOciManifest
                      ? client.GetManifest(*ctx, *ref, head->digest)
                      : client.GetManifest(*ctx, *ref);
  if (!manifest) return Fail(Wrap("while getting manifest", manifest.error()));
  return manifest->digest;
}

namespace {

// An error of the pull that says nothing of the image its id names; its own kind, if any, is
// kept below.
Error NotOfTheImage(Error error) {
  if (error.Kind().empty()) return std::move(error).WithKind(kErrNotOfTheImage);
  std::string text = error.Text();
  return Error(std::move(text), std::move(error)).WithKind(kErrNotOfTheImage);
}

// An error the image's bytes proved.
Error OfTheImage(Error error) {
  if (error.Kind().empty()) return std::move(error).WithKind(kErrOfTheImage);
  std::string text = error.Text();
  return Error(std::move(text), std::move(error)).WithKind(kErrOfTheImage);
}

// Whether a tool's text is the node's word (its disk, memory or descriptors), not the image's.
bool NodeSaid(std::string_view text) {
  for (std::string_view errno_text :
       {"no space left on device", "disk quota exceeded", "cannot allocate memory",
        "too many open files", "input/output error", "read-only file system",
        "resource temporarily unavailable", "No space left on device"}) {
    if (text.find(errno_text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<> OciPuller::Pull(const ContextPtr& ctx, gen::ImagePullRequest& request,
                         const std::string& destination) {
  Rollback remove_on_failure;
  remove_on_failure.Add("remove " + destination, [&destination] { unlink(destination.c_str()); });
  // The store names the file by the image's id: the pull takes that very manifest, whatever the
  // reference names by now.
  const std::string id = fs::path(destination).filename().string();
  if (!lib::registry::IsSha256Digest(id)) {
    return Fail("invalid image id " + lib::gocompat::Quote(id));
  }
  // A disk already under the reserve refuses the pull before anything is fetched.
  if (auto r = CheckRoom(fs::path(destination).parent_path().string(), 0, {}); !r) {
    return Fail(NotOfTheImage(std::move(r.error())));
  }
  auto ref = registries_conf_->ParseReference(TrimURI(request.uri()));
  if (!ref) {
    return Fail(NotOfTheImage(Error(
        "while parsing reference " + request.uri() + ": " + ref.error().Text(), ref.error())));
  }
  lib::registry::Client client(Credentials(*ref, request));
  auto manifest = client.GetManifest(*ctx, *ref, id);
  if (!manifest) {
    return Fail(NotOfTheImage(Wrap("while checking for ORAS image", manifest.error())));
  }
  Reference pinned = *ref;
  pinned.tag.clear();
  pinned.digest = id;
  StagedFile staged(destination);
  auto r = [&]() -> Result<> {
    if (manifest->media_type == lib::registry::kOciManifest) {
      bool not_sif = false;
      auto oras =
          PullOras(*ctx, *ref, request, manifest->body, destination, staged.Path(), not_sif);
      if (oras || !not_sif) return oras;
    }
    return PullOci(ctx, pinned, request, *manifest, staged.Path());
  }();
  if (r) r = staged.Commit();
  if (r) {
    remove_on_failure.Commit();
    return r;
  }
  // Only what the image's bytes proved is its answer; the next pull tries again after anything
  // else.
  if (r.error().Is(kErrOfTheImage) || r.error().Is(kErrNotOfTheImage)) return r;
  std::string text = r.error().Text();
  return Fail(Error(std::move(text), std::move(r.error())).WithKind(kErrTryAgain));
}

Result<> OciPuller::PullOras(const Context& ctx, const Reference& ref,
                             const gen::ImagePullRequest& request, const std::string& manifest,
                             const std::string& destination, const std::string& target,
                             bool& not_sif) {
  auto options = BaseOptions();
  if (request.has_auth()) {
    options.basic = lib::registry::BasicAuth{request.auth().username(), request.auth().password()};
  }
  lib::registry::Client client(options);
  auto fail = [&](const std::string& cause) { return Fail("while pulling SIF image: " + cause); };
  auto proved = [&](const std::string& cause) {
    return Fail(OfTheImage(Error("while pulling SIF image: " + cause)));
  };
  auto sif = ReadSIFManifest(manifest);
  if (!sif) {
    return proved("while getting " + ref.FullName() + " image manifest: " + sif.error().Text());
  }
  if (!sif->sif_config) {
    not_sif = true;
    return Fail("SIF config not found");
  }
  const std::string& layer_digest = sif->layer_digest;
  if (layer_digest.empty()) return proved("no SIF layer found for " + ref.FullName());
  // The download stops at the declared size, so a layer must declare one that fits.
  if (!sif->layer_size) {
    return proved("SIF layer " + layer_digest + " of " + ref.FullName() + " declares no size");
  }
  const std::string store_dir = fs::path(target).parent_path().string();
  const auto layer_size = static_cast<std::uint64_t>(*sif->layer_size);
  auto room = CheckRoom(store_dir, layer_size, "its SIF layer");
  if (!room) return fail(room.error().Text());
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    return Fail("while creating " + destination + ": " + lib::gocompat::ErrnoText(errno));
  }
  (void)fchmod(out.Get(), 0600);
  override::FdWriter writer(out.Get());
  // The disk is looked at again as the layer comes: other programs share it. What is written
  // is no longer held for the pull: it is in the disk's free space by now.
  constexpr std::uint64_t kDiskEvery = 1 << 20;
  std::uint64_t unchecked = 0, written = 0;
  auto copied = client.GetBlob(
      ctx, ref, layer_digest,
      [&](std::string_view chunk) -> Result<> {
        if ((unchecked += chunk.size()) >= kDiskEvery) {
          unchecked = 0;
          room->Used(written);
          if (auto free = FreeBytes(store_dir); free && *free < free_space_reserve_) {
            return Fail(TooLarge(store_dir, *free, free_space_reserve_));
          }
        }
        auto w = writer.Write(chunk);
        if (!w) return Fail(std::move(w.error()));
        if (*w != chunk.size()) return Fail("short write");
        written += chunk.size();
        return {};
      },
      sif->layer_size);
  if (!copied) {
    Error e("while copying SIF image to " + destination + ": " + copied.error().Text(),
            copied.error());
    // Bytes that are not the layer's: its digest or its size does not hold.
    if (copied.error().Is(lib::registry::kErrWrongBytes)) e = OfTheImage(std::move(e));
    return Fail(std::move(e));
  }
  return {};
}

RoomLedger::Claim& RoomLedger::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Used(claimed_);
    ledger_ = std::move(other.ledger_);
    dev_ = other.dev_;
    claimed_ = std::exchange(other.claimed_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void RoomLedger::Claim::Used(std::uint64_t used) {
  if (!ledger_) return;
  const std::uint64_t held = claimed_ - std::min(claimed_, used);
  if (held >= held_) return;
  std::lock_guard lock(ledger_->mu_);
  auto it = ledger_->held_.find(dev_);
  if (it != ledger_->held_.end()) {
    it->second -= std::min(it->second, held_ - held);
    if (it->second == 0) ledger_->held_.erase(it);
  }
  held_ = held;
}

Result<RoomLedger::Claim> RoomLedger::Admit(
    const std::string& dir, std::uint64_t bytes,
    const std::function<Result<>(std::uint64_t held)>& check) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (auto r = check(0); !r) return Fail(std::move(r.error()));
    return Claim{};
  }
  std::lock_guard lock(mu_);
  const auto it = held_.find(st.st_dev);
  if (auto r = check(it == held_.end() ? 0 : it->second); !r) return Fail(std::move(r.error()));
  Claim claim;
  if (bytes == 0) return claim;
  claim.ledger_ = shared_from_this();
  claim.dev_ = st.st_dev;
  claim.claimed_ = claim.held_ = bytes;
  held_[st.st_dev] += bytes;
  return claim;
}

Result<RoomLedger::Claim> OciPuller::CheckRoom(const std::string& dir, std::uint64_t bytes,
                                               std::string_view what) const {
  // Without a reserve the disk's own end bounds the pull, and the tools say so themselves.
  if (free_space_reserve_ == 0) return RoomLedger::Claim{};
  return room_->Admit(dir, bytes, [&](std::uint64_t held) -> Result<> {
    auto free = FreeBytes(dir);
    if (!free) return {};
    if (*free < free_space_reserve_) return Fail(DiskShort(dir, *free, free_space_reserve_));
    const std::uint64_t above = *free - free_space_reserve_;
    const std::string declares = std::string(what) + " declares " + std::to_string(bytes) +
                                 " bytes, the image disk of " + dir + " has " +
                                 std::to_string(above) + " free bytes above the reserve of " +
                                 std::to_string(free_space_reserve_) + std::string(kReserveSetting);
    if (bytes > above) return Fail("image too large: " + declares);
    // It would fit but for what pulls under way will still write there.
    if (bytes > above - std::min(above, held)) {
      return Fail("no room for the image yet: " + declares + ", " + std::to_string(held) +
                  " of them held for pulls under way: try again once they end");
    }
    return {};
  });
}

Result<std::uint64_t> DeclaredBytes(std::string_view manifest) {
  nlohmann::json doc;
  try {
    doc = ParseJson(manifest);
  } catch (const std::exception& e) {
    return Fail(std::string("unable to unmarshall mafinest json: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("config") || !doc.contains("layers") ||
      !doc["layers"].is_array()) {
    return Fail("the manifest names no configuration and layers");
  }
  // Beyond this no disk holds it; the sum stays far from overflowing.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 60;
  std::uint64_t total = 0;
  auto add = [&](const nlohmann::json& d) -> Result<> {
    if (!d.is_object() || !d.contains("size") || !d["size"].is_number_unsigned()) {
      return Fail("blob " + TextMember(d, "digest") + " of the manifest declares no size");
    }
    const auto size = d["size"].get<std::uint64_t>();
    if (size > kLargest || (total += size) > kLargest) {
      return Fail("the manifest declares more than " + std::to_string(kLargest) + " bytes");
    }
    return {};
  };
  if (auto r = add(doc["config"]); !r) return Fail(std::move(r.error()));
  for (const auto& layer : doc["layers"]) {
    if (auto r = add(layer); !r) return Fail(std::move(r.error()));
  }
  return total;
}

namespace {

// The processor of this node as Go names it, which is how skopeo chooses a platform.
constexpr std::string_view GoArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "";
#endif
}

}  // namespace

Result<std::string> PlatformManifestDigest(std::string_view index) {
  nlohmann::json doc;
  try {
    doc = ParseJson(index);
  } catch (const std::exception& e) {
    return Fail(std::string("unable to unmarshall mafinest json: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("manifests") || !doc["manifests"].is_array()) {
    return Fail("the manifest is neither an image manifest nor an index");
  }
  const nlohmann::json* unnamed = nullptr;
  for (const auto& m : doc["manifests"]) {
    if (!m.is_object()) continue;
    const auto platform = m.find("platform");
    if (platform == m.end()) {
      if (unnamed == nullptr) unnamed = &m;
      continue;
    }
    if (TextMember(*platform, "os") == "linux" &&
        TextMember(*platform, "architecture") == GoArch()) {
      return CheckedDigest(TextMember(m, "digest"));
    }
  }
  if (unnamed != nullptr && TextMember(doc, "mediaType") != lib::registry::kDockerManifestList) {
    return CheckedDigest(TextMember(*unnamed, "digest"));
  }
  return Fail("no image for linux/" + std::string(GoArch()) + " in the index");
}

Result<std::uint64_t> OciPuller::DeclaredSize(const Context& ctx, const Reference& pinned,
                                              const gen::ImagePullRequest& request,
                                              const lib::registry::Manifest& manifest) const {
  // What the manifest's bytes declare, or fail to, is the image's own.
  if (manifest.media_type != lib::registry::kOciIndex &&
      manifest.media_type != lib::registry::kDockerManifestList) {
    auto bytes = DeclaredBytes(manifest.body);
    if (!bytes) return Fail(OfTheImage(std::move(bytes.error())));
    return bytes;
  }
  auto digest = PlatformManifestDigest(manifest.body);
  if (!digest) return Fail(OfTheImage(std::move(digest.error())));
  auto options = BaseOptions();
  if (request.has_auth()) {
    options.basic = lib::registry::BasicAuth{request.auth().username(), request.auth().password()};
  }
  lib::registry::Client client(options);
  auto platform = client.GetManifest(ctx, pinned, *digest);
  if (!platform) {
    if (platform.error().Is(lib::registry::kErrWrongBytes)) {
      return Fail(OfTheImage(std::move(platform.error())));
    }
    return Fail(std::move(platform.error()));
  }
  auto bytes = DeclaredBytes(platform->body);
  if (!bytes) return Fail(OfTheImage(std::move(bytes.error())));
  return *bytes + manifest.body.size() + platform->body.size();
}

Result<> OciPuller::CopyToLayout(const ContextPtr& ctx, const Reference& ref,
                                 const gen::ImagePullRequest& request,
                                 const lib::registry::Manifest& manifest,
                                 const std::string& layout) {
  // What the copy may read, and room for it on the disk of the temporary items, are known before
  // it starts.
  auto declared = DeclaredSize(*ctx, ref, request, manifest);
  if (!declared) return Fail(Wrap("unable to copy image", declared.error()));
  const std::string temp_dir = fs::path(layout).parent_path().string();
  auto room = CheckRoom(temp_dir, *declared, "its manifest");
  if (!room) return Fail(Wrap("unable to copy image", room.error()));
  // The reference always follows "docker://", so no text of the request becomes an option.
  std::vector<std::string> copy{
      "skopeo", "copy", "--insecure-policy", "--dest-compress", "--dest-compress-format", "gzip"};
  if (ref.IsInsecure()) copy.push_back("--src-tls-verify=false");
  // Credentials reach skopeo through a pipe, never on its command line or on disk.
  UniqueFd auth_read;
  if (request.has_auth() &&
      (!request.auth().username().empty() || !request.auth().identity_token().empty())) {
    nlohmann::json entry;
    if (!request.auth().username().empty()) {
      entry["auth"] = Base64(request.auth().username() + ":" + request.auth().password());
    }
    if (!request.auth().identity_token().empty()) {
      entry["identitytoken"] = request.auth().identity_token();
    }
    nlohmann::json file;
    file["auths"][ref.registry] = entry;
    const std::string text = file.dump();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe", "authfile"));
    auth_read.Reset(fds[0]);
    UniqueFd auth_write(fds[1]);
    if (write(auth_write.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return Fail(Errno("write", "authfile"));
    }
    copy.push_back("--authfile");
    copy.push_back("/dev/fd/0");
  }
  copy.push_back("docker://" + ref.FullName());
  copy.push_back("oci:" + layout + ":tmp");
  const Watch copy_watch{.progress_marker = layout,
                         .stall = std::chrono::seconds(low_speed_seconds_),
                         .stall_rate = kStallBytesPerSecond,
                         .disk_dir = temp_dir,
                         .reserve = free_space_reserve_,
                         .declared = *declared,
                         .claim = &*room};
  if (auto r = RunWatched(*ctx, copy, auth_read ? Stdio::Fd(auth_read.Get()) : Stdio::Null(),
                          FailureText::kToolMessage, copy_watch);
      !r) {
    Error e = Wrap("unable to copy image", r.error());
    // skopeo checks each blob against its descriptor once it is whole.
    if (r.error().Is(kErrToolFailed)) {
      for (std::string_view mismatch : {"Digest did not match", "Size mismatch", "size mismatch"}) {
        if (r.error().Text().find(mismatch) != std::string::npos) e = OfTheImage(std::move(e));
      }
    }
    return Fail(std::move(e));
  }
  return {};
}

Result<> OciPuller::PullOci(const ContextPtr& ctx, const Reference& ref,
                            const gen::ImagePullRequest& request,
                            const lib::registry::Manifest& manifest, const std::string& target) {
  TempPath layout, rootfs, squashfs;
  if (auto r = TempPath::MakeDir(layout, temp_dir_, "oci-bundle-"); !r) return r;
  if (auto r = TempPath::MakeDir(rootfs, temp_dir_, "rootfs-"); !r) return r;
  if (auto r = TempPath::MakeFile(squashfs, temp_dir_, "squashfs-"); !r) return r;
  if (auto r = CopyToLayout(ctx, ref, request, manifest, layout.Path()); !r) return r;

  // The layout's manifest and configuration.
  auto index_text = ow::ReadFile(layout.Path() + "/index.json");
  if (!index_text) return Fail(Wrap("unable to create image source", index_text.error()));
  auto manifest_digest = TaggedManifestDigest(*index_text, "tmp");
  if (!manifest_digest) return Fail(OfTheImage(std::move(manifest_digest.error())));
  auto manifest_text = ow::ReadFile(BlobPath(layout.Path(), *manifest_digest));
  if (!manifest_text) return Fail(Wrap("unable to get image manifest", manifest_text.error()));
  auto config_digest = ManifestConfigDigest(*manifest_text);
  if (!config_digest) return Fail(OfTheImage(std::move(config_digest.error())));

  std::vector<std::string> unpack{"umoci", "raw", "unpack"};
  if (geteuid() != 0) {
    unpack.insert(unpack.end(), {"--rootless", "--uid-map", "0:" + std::to_string(geteuid()) + ":1",
                                 "--gid-map", "0:" + std::to_string(getegid()) + ":1"});
  }
  // umoci makes the root directory itself.
  rmdir(rootfs.Path().c_str());
  unpack.insert(unpack.end(), {"--image", layout.Path() + ":tmp", rootfs.Path()});
  // What a layer unpacks to is bounded only by the image disk: the unpacking and the packing
  // end before that disk falls under the reserve.
  const Watch disk_watch{.disk_dir = rootfs.Path().substr(0, rootfs.Path().rfind('/')),
                         .reserve = free_space_reserve_};
  // A tool that refuses the image's verified layers for a reason of its own has the image's
  // answer; one that met the node's limits has not.
  auto tool_refused = [](const Error& e) { return e.Is(kErrToolFailed) && !NodeSaid(e.Text()); };
  if (auto r = RunWatched(*ctx, unpack, Stdio::Null(), FailureText::kToolMessage, disk_watch); !r) {
    Error e = Wrap("unable to unpack rootfs", r.error());
    if (tool_refused(r.error())) e = OfTheImage(std::move(e));
    return Fail(std::move(e));
  }
  // A container's "/" is this directory: never 0700.
  if (chmod(rootfs.Path().c_str(), 0755) != 0) return Fail(Errno("chmod", rootfs.Path()));

  auto mksquashfs = LookPath("mksquashfs");
  if (!mksquashfs) return Fail("squashfs tools not in path");
  logger::Debug("Creating squashfs", logger::String("options", "[-noappend]"));
  if (auto r = RunWatched(*ctx, {*mksquashfs, rootfs.Path(), squashfs.Path(), "-noappend"},
                          Stdio::Null(), FailureText::kStatusAndOutput, disk_watch);
      !r) {
    if (r.error().Is(kErrWatchEnded)) return Fail(Wrap("unable to create squashfs", r.error()));
    Error e("unable to create squashfs: create command failed: " + r.error().Text(), r.error());
    if (tool_refused(r.error())) e = OfTheImage(std::move(e));
    return Fail(std::move(e));
  }
  auto config_text = ow::ReadFile(BlobPath(layout.Path(), *config_digest));
  if (!config_text) return Fail(std::move(config_text.error()));
  auto config = ExecutionConfigJSON(*config_text);
  if (!config) return Fail(OfTheImage(std::move(config.error())));

  // The SIF file takes as much again, on the store's disk, and is held there until written.
  std::error_code size_ec;
  const std::uintmax_t squashfs_size = fs::file_size(squashfs.Path(), size_ec);
  const std::string store_dir = fs::path(target).parent_path().string();
  const std::uint64_t sif_bytes = size_ec ? 0 : squashfs_size + config->size();
  auto room = room_->Admit(store_dir, sif_bytes, [&](std::uint64_t held) -> Result<> {
    auto free = FreeBytes(store_dir);
    if (size_ec || !free) return {};
    const std::string others =
        held == 0 ? "" : " (" + std::to_string(held) + " more held for pulls under way)";
    const std::uint64_t left = *free - std::min(*free, held);
    const std::string what =
        "image too large: the SIF file of at least " + std::to_string(sif_bytes) + " bytes would ";
    if (sif_bytes > left) {
      return Fail(what + "not fit in the " + std::to_string(left) +
                  " free bytes of the image disk of " + store_dir + others);
    }
    if (left - sif_bytes < free_space_reserve_) {
      return Fail(what + "leave " + std::to_string(left - sif_bytes) +
                  " free bytes on the image disk of " + store_dir + others +
                  ", under the reserve of " + std::to_string(free_space_reserve_) +
                  std::string(kReserveSetting));
    }
    return {};
  });
  if (!room) return Fail(Wrap("while creating SIF image", room.error()));

  lib::sif::CreateOptions sif;
  lib::sif::ObjectInput json;
  json.type = lib::sif::DataType::kGenericJSON;
  json.name = "oci-config.json";
  json.data = std::move(*config);
  sif.objects.push_back(std::move(json));
  lib::sif::ObjectInput part;
  part.type = lib::sif::DataType::kPartition;
  part.file = squashfs.Path();
  part.partition = lib::sif::PartitionInfo{.fs_type = lib::sif::FsType::kSquash,
                                           .part_type = lib::sif::PartType::kPrimSys,
                                           .arch = std::string(lib::sif::HostArch())};
  sif.objects.push_back(std::move(part));
  if (auto r = lib::sif::Create(target, sif); !r) {
    // No container is made here: the image's SIF file is what failed.
    return Fail(Wrap("while creating SIF image", r.error()));
  }
  return {};
}

}  // namespace ow::image
