// Samplers decide, when a trace starts, whether it is recorded and reported; the decision then
// travels with the trace in its flags. The sampled root span carries "sampler.type" and
// "sampler.param" telling which sampler decided.
//
//   const          param != 0: every trace; param == 0: none
//   probabilistic  param is the probability (0 to 1), decided from the trace id
//   ratelimiting   at most param traces per second
//   remote         polls the sampling server (the Jaeger agent's "/sampling?service=NAME") every
//                  refresh interval and applies the strategy it returns (probabilistic,
//                  rate limiting or per operation); until then a probabilistic sampler with
//                  param as its probability
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tracing/config.h"
#include "lib/tracing/span_context.h"
#include "lib/tracing/tag.h"

namespace ow::lib::tracing {

struct SamplingDecision {
  bool sampled = false;
  std::vector<Tag> tags;  // for the root span, when sampled
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // Thread-safe.
  virtual SamplingDecision IsSampled(const TraceID& trace_id, std::string_view operation) = 0;
  // Stops background work (the remote sampler's polling). Idempotent.
  virtual void Close() {}
};

// The sampler `config` names, for `service_name` (the remote sampler asks for its strategy).
// Fails on an unknown type ("unknown sampler type (%s)") and on a probability outside 0 to 1.
Result<std::unique_ptr<Sampler>> NewSampler(const SamplerConfig& config,
                                            std::string_view service_name);

std::unique_ptr<Sampler> NewConstSampler(bool decision);
Result<std::unique_ptr<Sampler>> NewProbabilisticSampler(double rate);
std::unique_ptr<Sampler> NewRateLimitingSampler(double max_traces_per_second);

// Credits that refill at `credits_per_second` up to `max_balance`, starting full.
class RateLimiter {
 public:
  RateLimiter(double credits_per_second, double max_balance);
  bool CheckCredit(double cost);
  // Keeps the share of the balance already accumulated.
  void Update(double credits_per_second, double max_balance);

 private:
  double credits_per_second_;
  double balance_;
  double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
};

}  // namespace ow::lib::tracing
