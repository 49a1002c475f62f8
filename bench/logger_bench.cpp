// Cost of one log entry: written to /dev/null, or dropped by the level or by
// the sampler. Run on one core, e.g.
//   taskset -c 2 ./logger_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/logger/logger.h"

namespace {

using namespace std::chrono_literals;
using ow::logger::Duration;
using ow::logger::Int;
using ow::logger::Logger;
using ow::logger::String;

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

// Takes entries and drops them: the cost of building an entry without the system call.
class DiscardSink final : public ow::logger::Sink {
 public:
  ow::Result<> Write(std::string_view entry) override {
    benchmark::DoNotOptimize(entry.data());
    return {};
  }
  ow::Result<> Sync() override { return {}; }
};

Logger Make(std::optional<ow::logger::SamplingConfig> sampling,
            std::shared_ptr<ow::logger::Sink> sink = nullptr) {
  ow::logger::Config c = ow::logger::NewProductionConfig();
  c.output = sink != nullptr ? std::move(sink) : ow::logger::NewFdSink(DevNull());
  c.sampling = sampling;
  auto l = c.Build();
  if (!l) std::abort();
  // As inside a call: the logger carries the call-logging fields.
  return l->With(String("system", "grpc"), String("span.kind", "server"),
                 String("grpc.service", "orbweave.api.v1.VuzuvivozService"),
                 String("grpc.method", "ContainerCreate"));
}

// Every entry is written: no sampler.
void BM_WrittenEntry(benchmark::State& state) {
  Logger l = Make(std::nullopt);
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
           Duration("took", 1234us));
  }
}
BENCHMARK(BM_WrittenEntry);

// The same entry built but handed to a sink that does no system call.
void BM_BuiltEntryNoSyscall(benchmark::State& state) {
  Logger l = Make(std::nullopt, std::make_shared<DiscardSink>());
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
           Duration("took", 1234us));
  }
}
BENCHMARK(BM_BuiltEntryNoSyscall);

// A bare write(2) of an entry-sized buffer to /dev/null: the floor under BM_WrittenEntry.
void BM_BareWrite(benchmark::State& state) {
  const std::string entry(260, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(DevNull(), entry.data(), entry.size()));
}
BENCHMARK(BM_BareWrite);

// Every entry is written, through the sampler's bookkeeping (every one after
// the first hundred kept).
void BM_WrittenEntrySampled(benchmark::State& state) {
  Logger l = Make(ow::logger::SamplingConfig{.initial = 100, .thereafter = 1});
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
           Duration("took", 1234us));
  }
}
BENCHMARK(BM_WrittenEntrySampled);

// Below the minimum level.
void BM_DroppedByLevel(benchmark::State& state) {
  Logger l = Make(ow::logger::SamplingConfig{});
  int64_t i = 0;
  for (auto _ : state) {
    l.Debug("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
            Duration("took", 1234us));
    benchmark::ClobberMemory();  // read the logger again each time, as a call site would
  }
}
BENCHMARK(BM_DroppedByLevel);

// Beyond the sampler's first hundred in a second (none kept after that, so
// that only drops are timed).
void BM_DroppedBySampling(benchmark::State& state) {
  Logger l = Make(ow::logger::SamplingConfig{.initial = 100, .thereafter = 0});
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
           Duration("took", 1234us));
  }
}
BENCHMARK(BM_DroppedBySampling);

// The production sampler as configured (100, then every 100th): mostly drops.
void BM_ProductionSampler(benchmark::State& state) {
  Logger l = Make(ow::logger::SamplingConfig{});
  int64_t i = 0;
  for (auto _ : state) {
    l.Info("container created", String("id", "c0ffee-1234"), Int("pid", ++i),
           Duration("took", 1234us));
  }
}
BENCHMARK(BM_ProductionSampler);

}  // namespace

BENCHMARK_MAIN();
