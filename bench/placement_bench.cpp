// Placement of one lease on a large node: 256 cores in 2 sockets of 4 NUMA
// nodes each (2 GiB per node), discovered from a sysfs tree built for the run.
// The target is at most 50 µs for one placement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/pkg/resource/topology.h"
#include "tests/support/sysfs_fixture.h"

namespace {

namespace api = orbweave::api::v1;
using ow::resource::nodeResource;

// threads: hardware threads per core (1: 256 CPUs, 2: 512 CPUs).
const nodeResource& Node(uint32_t threads) {
  static std::optional<nodeResource> nodes[3];
  if (!nodes[threads]) {
    ow::resource::fixture::SysfsFixture fx(
        ow::resource::fixture::RegularTopology({0, 1}, 4, 32, threads, 16));
    auto node = ow::resource::getNodeResourceBelow(fx.Root());
    if (!node) {
      std::fprintf(stderr, "discovery failed: %s\n", node.error().Text().c_str());
      std::abort();
    }
    nodes[threads] = std::move(*node);
  }
  return *nodes[threads];
}

// Args: affinity, cores, sockets, hardware threads per core.
void BM_NewAllocation(benchmark::State& state) {
  const nodeResource& node = Node(static_cast<uint32_t>(state.range(3)));
  api::CpuResource cpu;
  cpu.set_affinity(static_cast<api::CpuAffinity>(state.range(0)));
  cpu.set_cores(static_cast<uint32_t>(state.range(1)));
  cpu.set_sockets(static_cast<uint32_t>(state.range(2)));
  cpu.set_threads(state.range(3) > 1);
  api::MemResource mem;
  mem.set_bytes(uint64_t{64} << 20);
  mem.set_by_core(true);
  for (auto _ : state) {
    auto a = node.newAllocation(&cpu, &mem, {});
    if (!a) {
      state.SkipWithError(a.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_NewAllocation)
    ->ArgNames({"affinity", "cores", "sockets", "threads"})
    ->Args({api::CPU_AFFINITY_UNSPECIFIED, 4, 0, 1})
    ->Args({api::CPU_AFFINITY_UNSPECIFIED, 48, 0, 1})
    ->Args({api::CPU_AFFINITY_NUMA, 48, 0, 1})
    ->Args({api::CPU_AFFINITY_NUMA, 16, 2, 1})
    ->Args({api::CPU_AFFINITY_SOCKET, 64, 2, 1})
    ->Args({api::CPU_AFFINITY_UNSPECIFIED, 200, 0, 1})
    ->Args({api::CPU_AFFINITY_NUMA, 48, 0, 2})
    ->Unit(benchmark::kMicrosecond);

// A whole grant and give-back: place, apply, release.
void BM_PlaceAllocateRelease(benchmark::State& state) {
  nodeResource node = Node(1);
  api::CpuResource cpu;
  cpu.set_affinity(api::CPU_AFFINITY_NUMA);
  cpu.set_cores(48);
  api::MemResource mem;
  mem.set_bytes(uint64_t{64} << 20);
  mem.set_by_core(true);
  for (auto _ : state) {
    auto a = node.newAllocation(&cpu, &mem, {});
    if (!a || !node.Allocate(&*a) || !node.Release(&*a)) {
      state.SkipWithError("placement failed");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_PlaceAllocateRelease)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
