// A small coverage-guided fuzzer for targets with the libFuzzer entry point, and their replay.
//
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every basic block of the
// instrumented code; the hook hashes the edge (previous block, this block) into a map of hit
// counters. An input whose counters reach a bucket (1, 2, 3, 4-7, ... 128+) no input reached
// before joins the corpus. Inputs are mutated from the corpus: bit flips, byte sets, interesting
// values, inserts, deletes, copies, splices and tokens taken from the seeds.
//
//   fuzz_X [--seconds S] [--runs N] [--max-len L] [--timeout S] [--seed N]
//          [--out DIR] [--crashes DIR] SEED_DIR_OR_FILE...
//   fuzz_X --replay DIR_OR_FILE...
//
// A crash (sanitizer report, signal) or an input running longer than --timeout leaves the input
// in --crashes as crash-<hash> or timeout-<hash>.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Runs the target on seeds and then on mutated copies of corpus entries until the run count or the
// time is used up, or just replays files. RunOne clears the shared counter map and publishes the
// input in globals, the coverage hook fills the map while the target runs, and Merge must read it
// before the next RunOne clears it. The crash handlers and the watchdog thread take the input from
// the same globals, which are set only during a run. In main, seeds are run and merged before the
// loop, since mutation draws on the corpus and tokens they leave.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace {

constexpr size_t kMapSize = size_t{1} << 16;
uint8_t g_counters[kMapSize];
// Kept per thread, so that blocks running on two threads do not form edges with each other.
thread_local uintptr_t t_prev = 0;

using Bytes = std::vector<uint8_t>;

}  // namespace

// The multiplication spreads the return address and the shift keeps its top 16 bits, enough to
// index the whole map. Storing the block halved makes A to B count apart from B to A, and keeps a
// block that repeats itself from landing at index 0 whatever its address.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  uintptr_t cur = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  cur = (cur * 0x9E3779B97F4A7C15ull) >> 48;
  ++g_counters[(cur ^ t_prev) & (kMapSize - 1)];
  t_prev = cur >> 1;
}

// Inputs that make huge allocations or leak are findings too.
extern "C" const char* __asan_default_options() {
  // With handle_abort=0 the sanitizer leaves SIGABRT at its default action, which InstallHandlers
  // requires before it puts OnSignal there.
  return "hard_rss_limit_mb=2560:max_allocation_size_mb=2048:handle_abort=0";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

namespace {

// The input being run, for the crash handlers (which may only make system calls).
const uint8_t* volatile g_input = nullptr;
volatile size_t g_input_size = 0;
// Start time of the current run, or 0 between runs; the watchdog reads it from its own thread.
std::atomic<int64_t> g_run_started_ns{0};
// While this is empty, SaveCurrent writes nothing.
char g_crash_dir[4096] = "";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// FNV-1a, 64 bits. Equal inputs get equal file names, so saving one again overwrites its file.
uint64_t Fnv(const uint8_t* d, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 0x100000001b3ull;
  return h;
}

// Writes the current input as <crash dir>/<kind>-<hash>, with system calls only.
void SaveCurrent(const char* kind) {
  const uint8_t* data = g_input;
  const size_t size = g_input_size;
  if (data == nullptr || g_crash_dir[0] == '\0') return;
  // The prefix stops at 4100 characters; 16 hex digits and the terminator bring it to 4117 at
  // most, which fits.
  char path[4200];
  size_t n = 0;
  for (const char* p : {static_cast<const char*>(g_crash_dir), "/", kind, "-"}) {
    while (*p != '\0' && n < 4100) path[n++] = *p++;
  }
  const uint64_t h = Fnv(data, size);
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 15];
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A write may take only part of the data, so the loop goes on from where it stopped and gives up
  // on an error.
  for (size_t off = 0; off < size;) {
    const ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  const char note[] = "==fuzz== input saved as ";
  [[maybe_unused]] auto r1 = ::write(2, note, sizeof(note) - 1);
  [[maybe_unused]] auto r2 = ::write(2, path, n);
  [[maybe_unused]] auto r3 = ::write(2, "\n", 1);
}

void OnDeath() { SaveCurrent("crash"); }

// After saving, the default action is restored and the signal raised again, so the process still
// ends by that signal.
void OnSignal(int sig) {
  SaveCurrent("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Signals the sanitizers leave alone (abort, for one) still save the input.
void InstallHandlers() {
  // The symbol is weak: its address is null when no sanitizer runtime is linked in.
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(OnDeath);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old {};
    // Only default actions are replaced. A handler the sanitizer has already installed stays, and
    // its report reaches SaveCurrent through the death callback.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(sig, OnSignal);
  }
}

// Polls every 100 ms, so a slow input is noticed up to about that much late. The stuck run still
// owns the input buffer, which is why it can be saved from here; _Exit then ends the process
// without running destructors under the busy main thread.
void Watchdog(int64_t timeout_ns) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t started = g_run_started_ns.load();
    if (started != 0 && NowNs() - started > timeout_ns) {
      std::fprintf(stderr, "==fuzz== timeout: one input ran longer than %lld s\n",
                   static_cast<long long>(timeout_ns / 1000000000));
      SaveCurrent("timeout");
      std::_Exit(70);
    }
  }
}

// Runs one input from a buffer of exactly its size, so that reading past its end is caught.
int RunOne(const Bytes& in) {
  // An empty input still gets one byte, because malloc(0) may return null and SaveCurrent takes
  // null to mean that no input is running.
  auto* buf = static_cast<uint8_t*>(std::malloc(in.empty() ? 1 : in.size()));
  if (!in.empty()) std::memcpy(buf, in.data(), in.size());
  // Starting from a clear map and no previous block makes the counters describe this input alone.
  std::memset(g_counters, 0, sizeof g_counters);
  t_prev = 0;
  // The size is set before the pointer, so a handler that sees a non-null pointer also sees its
  // size.
  g_input_size = in.size();
  g_input = buf;
  g_run_started_ns.store(NowNs());
  const int rc = LLVMFuzzerTestOneInput(buf, in.size());
  g_run_started_ns.store(0);
  g_input = nullptr;
  std::free(buf);
  return rc;
}

// Gives each range of counts its own bit, so that one byte of `seen` can record all ranges reached
// by an edge: 5 gives 8, 20 gives 32, and 0 gives no bit.
uint8_t Bucket(uint8_t c) {
  if (c <= 2) return c;
  if (c == 3) return 4;
  if (c < 8) return 8;
  if (c < 16) return 16;
  if (c < 32) return 32;
  if (c < 128) return 64;
  return 128;
}

// State of the guided search. The corpus must hold at least one entry before Mutate is called, as
// a splice indexes it without checking.
struct Fuzzer {
  std::vector<Bytes> corpus;
  std::vector<std::string> dict;
  uint8_t seen[kMapSize] = {};
  // Number of bits set in `seen`, that is, pairs of edge and count range.
  size_t features = 0;
  size_t max_len = 4096;
  std::mt19937_64 rng;

  // Folds the counters of the last run into `seen`; true when something is new.
  bool Merge() {
    bool fresh = false;
    const auto* words = reinterpret_cast<const uint64_t*>(g_counters);
    // Most of the map is usually zero, so eight counters at a time are tested and skipped
    // together.
    for (size_t w = 0; w < kMapSize / 8; ++w) {
      if (words[w] == 0) continue;
      for (size_t i = w * 8; i < w * 8 + 8; ++i) {
        const uint8_t b = Bucket(g_counters[i]);
        // With bits 1 and 8 already seen, a count of 6 (bit 8) is old, while a count of 20 (bit
        // 32) is new.
        if ((b & ~seen[i]) == 0) continue;
        seen[i] |= b;
        features += static_cast<size_t>(__builtin_popcount(b & 0xff));
        fresh = true;
      }
    }
    return fresh;
  }

  // Printable runs of the seeds, as tokens to insert.
  void AddTokens(const Bytes& in) {
    std::set<std::string> have(dict.begin(), dict.end());
    for (size_t i = 0; i < in.size() && dict.size() < 1024;) {
      size_t j = i;
      while (j < in.size() && in[j] >= 0x21 && in[j] < 0x7f) ++j;
      // Runs of 2 to 32 characters are kept and longer ones dropped whole: "name: x" yields
      // "name:" but not "x".
      if (j - i >= 2 && j - i <= 32) {
        std::string t(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(j));
        if (have.insert(t).second) dict.push_back(t);
      }
      i = j + 1;
    }
  }

  // Returns 0 for n of 0, so Mutate can ask for a position in an empty input.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

  void Mutate(Bytes& d) {
    static constexpr uint8_t kBytes[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0xfe, ' ', '0', ':', '\n'};
    static constexpr uint32_t kWords[] = {0,          1,           0x7f,       0x80,   0xff,
                                          0x100,      0x7fff,      0x8000,     0xffff, 0x10000,
                                          0x7fffffff, 0x80000000u, 0xffffffffu};
    const int steps = 1 + static_cast<int>(Below(8));
    for (int s = 0; s < steps; ++s) {
      const size_t op = Below(12);
      // Operations 0 to 4 write to d[at], so an empty input is given a byte instead.
      if (d.empty() && op < 5) {
        d.push_back(static_cast<uint8_t>(rng()));
        continue;
      }
      const size_t at = Below(d.size());
      switch (op) {
        case 0:
          d[at] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 1:
          d[at] = static_cast<uint8_t>(rng());
          break;
        case 2:
          d[at] = kBytes[Below(std::size(kBytes))];
          break;
        case 3:
          // Moves the byte by -17 to +17, wrapping modulo 256.
          d[at] = static_cast<uint8_t>(d[at] + Below(35) - 17);
          break;
        case 4: {  // a 1, 2 or 4 byte value, either byte order
          const uint32_t v = kWords[Below(std::size(kWords))];
          const size_t width = size_t{1} << Below(3);
          const bool big = Below(2) == 0;
          // Bytes past the end are dropped. For example, 0x100 at width 2 is written as 01 00 in
          // big order and 00 01 in little order.
          for (size_t k = 0; k < width && at + k < d.size(); ++k) {
            d[at + k] = static_cast<uint8_t>(v >> (8 * (big ? width - 1 - k : k)));
          }
          break;
        }
        case 5: {
          // Limits the erased length to what follows `at`; for an empty input it is 0.
          const size_t n = std::min(d.size() - std::min(at, d.size()), 1 + Below(16));
          d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
          break;
        }
        case 6: {
          const size_t n = 1 + Below(16);
          const uint8_t b =
              Below(2) ? static_cast<uint8_t>(rng()) : kBytes[Below(std::size(kBytes))];
          d.insert(d.begin() + static_cast<long>(std::min(at, d.size())), n, b);
          break;
        }
        case 7: {  // copy a piece of the input elsewhere into it
          if (d.empty()) break;
          const size_t from = Below(d.size());
          const size_t n = 1 + Below(std::min<size_t>(d.size() - from, 32));
          // The piece is copied out first, because a vector may not insert a range of its own
          // elements.
          Bytes piece(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(from + n));
          d.insert(d.begin() + static_cast<long>(Below(d.size() + 1)), piece.begin(), piece.end());
          break;
        }
        case 8:
        case 9: {
          if (dict.empty()) break;
          const std::string& t = dict[Below(dict.size())];
          const size_t pos = std::min(at, d.size());
          // Operation 8 inserts the token and 9 overwrites in place, unless the token would run
          // past the end, in which case it is inserted too.
          if (op == 8 || pos + t.size() > d.size()) {
            d.insert(d.begin() + static_cast<long>(pos), t.begin(), t.end());
          } else {
            std::copy(t.begin(), t.end(), d.begin() + static_cast<long>(pos));
          }
          break;
        }
        default: {  // splice: a piece of another corpus entry
          // `d` is main's own copy, not a corpus element, so inserting from `o` never reads the
          // vector being changed.
          const Bytes& o = corpus[Below(corpus.size())];
          if (o.empty()) break;
          const size_t from = Below(o.size());
          const size_t n = 1 + Below(o.size() - from);
          const size_t pos = Below(d.size() + 1);
          if (op == 10) d.resize(pos);  // this input's head and the other's tail
          d.insert(d.begin() + static_cast<long>(std::min(pos, d.size())),
                   o.begin() + static_cast<long>(from), o.begin() + static_cast<long>(from + n));
        }
      }
    }
    // The limit is applied once after all steps; in between, the input may grow beyond it.
    if (d.size() > max_len) d.resize(max_len);
  }
};

std::vector<std::filesystem::path> Files(const std::vector<std::string>& paths, bool* missing) {
  std::vector<std::filesystem::path> out;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> in_dir;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (e.is_regular_file()) in_dir.push_back(e.path());
      }
      // Directory iteration has no fixed order; sorting makes runs over the same files repeatable.
      std::sort(in_dir.begin(), in_dir.end());
      out.insert(out.end(), in_dir.begin(), in_dir.end());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      out.emplace_back(p);
    } else {
      *missing = true;
      std::fprintf(stderr, "==fuzz== no such file or directory: %s\n", p.c_str());
    }
  }
  return out;
}

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int Replay(const std::vector<std::string>& paths) {
  bool missing = false;
  const auto files = Files(paths, &missing);
  // One missing path stops the replay before any input is run.
  if (missing || files.empty()) {
    std::fprintf(stderr, "==fuzz== nothing to replay\n");
    return 1;
  }
  for (const auto& f : files) {
    // The name is printed before the run, so after a crash the last name shown is the input
    // responsible.
    std::fprintf(stderr, "==fuzz== %s\n", f.c_str());
    RunOne(ReadFile(f));
  }
  std::fprintf(stderr, "==fuzz== replayed %zu inputs\n", files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool replay = false;
  double seconds = 60, timeout = 10;
  uint64_t runs = UINT64_MAX, seed = static_cast<uint64_t>(NowNs());
  std::string out_dir;
  Fuzzer fz;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A value option given last has no value and falls through to the error for unknown options.
    const bool has_value = i + 1 < argc;
    if (a == "--replay") {
      replay = true;
    } else if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--runs" && has_value) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--max-len" && has_value) {
      fz.max_len = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--timeout" && has_value) {
      timeout = std::atof(argv[++i]);
    } else if (a == "--seed" && has_value) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--out" && has_value) {
      out_dir = argv[++i];
    } else if (a == "--crashes" && has_value) {
      std::snprintf(g_crash_dir, sizeof g_crash_dir, "%s", argv[++i]);
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "unknown or incomplete option %s\n", a.c_str());
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  // Replay leaves before the handlers and the watchdog are set up, so it saves no inputs and has
  // no time limit.
  if (replay) return Replay(paths);

  InstallHandlers();
  std::thread(Watchdog, static_cast<int64_t>(timeout * 1e9)).detach();
  fz.rng.seed(seed);
  bool missing = false;
  for (const auto& f : Files(paths, &missing)) {
    Bytes in = ReadFile(f);
    if (in.size() > fz.max_len) in.resize(fz.max_len);
    fz.AddTokens(in);
    RunOne(in);
    // Seeds join the corpus even when they add no coverage; merging them only sets the baseline
    // that mutated inputs must exceed.
    fz.Merge();
    fz.corpus.push_back(std::move(in));
  }
  // Without seeds, one empty input gives the loop and the splices something to pick.
  if (fz.corpus.empty()) fz.corpus.emplace_back();
  if (fz.features == 0) {
    std::fprintf(stderr, "==fuzz== no coverage: build with -DOW_FUZZ=ON for guided fuzzing\n");
  }
  std::fprintf(stderr, "==fuzz== seed %llu: %zu seeds, %zu features, %zu tokens\n",
               static_cast<unsigned long long>(seed), fz.corpus.size(), fz.features,
               fz.dict.size());

  const int64_t start = NowNs();
  const auto deadline = start + static_cast<int64_t>(seconds * 1e9);
  int64_t next_report = start + 5'000'000'000;
  uint64_t n = 0;
  size_t added = 0;
  for (; n < runs; ++n) {
    // The clock is read every 64 runs to keep it cheap, so the deadline can be overrun by up to 64
    // inputs.
    if ((n & 63) == 0) {
      const int64_t now = NowNs();
      if (now >= deadline) break;
      if (now >= next_report) {
        next_report = now + 5'000'000'000;
        std::fprintf(stderr, "==fuzz== #%llu features %zu corpus %zu exec/s %.0f\n",
                     static_cast<unsigned long long>(n), fz.features, fz.corpus.size(),
                     static_cast<double>(n) * 1e9 / static_cast<double>(now - start));
      }
    }
    Bytes in = fz.corpus[fz.Below(fz.corpus.size())];
    fz.Mutate(in);
    // A target returning -1 keeps its input out of the corpus; Merge is then skipped, so that
    // coverage still counts as new for a later input.
    if (RunOne(in) == -1 || !fz.Merge()) continue;
    ++added;
    if (!out_dir.empty()) {
      char name[17];
      std::snprintf(name, sizeof name, "%016llx",
                    static_cast<unsigned long long>(Fnv(in.data(), in.size())));
      std::ofstream(std::filesystem::path(out_dir) / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    // The move empties `in`, so it comes after the file has been written.
    fz.corpus.push_back(std::move(in));
  }
  const double took = static_cast<double>(NowNs() - start) / 1e9;
  std::fprintf(stderr,
               "==fuzz== done: %llu runs in %.0f s (%.0f exec/s), %zu features, corpus %zu (%zu "
               "new)\n",
               static_cast<unsigned long long>(n), took, static_cast<double>(n) / took, fz.features,
               fz.corpus.size(), added);
  return 0;
}
