/*
 * Turns a trace id and operation name into a decision plus the tags that say which rule made it: a
 * fixed answer, a probability, a credit balance or a mix per operation. NewSampler picks the
 * implementation; the remote one starts out probabilistic and polls for strategies on its own
 * thread. That thread changes or replaces the current sampler under an exclusive lock, while
 * callers decide under a shared one. Several callers can thus be inside one sampler at once, so
 * the Sampler classes with changing state hold a mutex of their own.
 */
#include "lib/tracing/sampler.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/gocompat/gocompat.h"
#include "lib/tracing/http_client.h"

namespace ow::lib::tracing {
namespace {

constexpr uint64_t kMaxRandomNumber = ~(uint64_t{1} << 63);
constexpr int kDefaultMaxOperations = 2000;
constexpr std::chrono::minutes kDefaultRefreshInterval{1};
constexpr std::chrono::seconds kSamplingServerTimeout{10};

std::vector<Tag> SamplerTags(std::string_view type, TagValue param) {
  return {Tag{std::string(kSamplerTypeTag), TagValue(type)},
          Tag{std::string(kSamplerParamTag), std::move(param)}};
}

Error RateOutOfRange(double rate) {
  return Error(fmt::format("Sampling Rate must be between 0.0 and 1.0, received {:f}", rate));
}

class ConstSampler : public Sampler {
 public:
  explicit ConstSampler(bool decision)
      : decision_(decision), tags_(SamplerTags(kSamplerTypeConst, decision)) {}
  SamplingDecision IsSampled(const TraceID&, std::string_view) override {
    return {decision_, tags_};
  }

 private:
  bool decision_;
  std::vector<Tag> tags_;
};

// Trace ids are random, so comparing the low 63 bits with rate * 2^63 samples that share of
// traces without drawing another number.
class ProbabilisticSampler : public Sampler {
 public:
  explicit ProbabilisticSampler(double rate) { Set(rate); }
  SamplingDecision IsSampled(const TraceID& id, std::string_view) override {
    std::lock_guard lock(mu_);
    // The mask drops the top bit, so 0x8000000000000001 counts as 1. With rate 0.5 the boundary is
    // 2^62, and an id of exactly 2^62 is still sampled because the comparison includes equality.
    return {boundary_ >= (id.low & kMaxRandomNumber), tags_};
  }
  // Values outside 0..1 are clamped (validated by the callers that must refuse them).
  void Set(double rate) {
    std::lock_guard lock(mu_);
    rate_ = std::max(0.0, std::min(rate, 1.0));
    // As a double the constant rounds up to 2^63, so rate 1 gives a boundary above every masked id
    // and samples all of them. The clamp above keeps the conversion to uint64_t in range.
    boundary_ = static_cast<uint64_t>(static_cast<double>(kMaxRandomNumber) * rate_);
    tags_ = SamplerTags(kSamplerTypeProbabilistic, rate_);
  }
  double rate() const {
    std::lock_guard lock(mu_);
    return rate_;
  }

 private:
  mutable std::mutex mu_;
  double rate_ = 0;
  uint64_t boundary_ = 0;
  std::vector<Tag> tags_;
};

class RateLimitingSampler : public Sampler {
 public:
  // The balance cap is at least 1 because a trace costs one whole credit. At 0.5 traces per second
  // a cap of 0.5 could never pay for one; with 1, a trace passes every two seconds.
  explicit RateLimitingSampler(double max_traces_per_second)
      : max_(max_traces_per_second),
        limiter_(max_traces_per_second, std::max(max_traces_per_second, 1.0)),
        tags_(SamplerTags(kSamplerTypeRateLimiting, max_traces_per_second)) {}
  SamplingDecision IsSampled(const TraceID&, std::string_view) override {
    std::lock_guard lock(mu_);
    return {limiter_.CheckCredit(1.0), tags_};
  }
  void Set(double max_traces_per_second) {
    std::lock_guard lock(mu_);
    if (max_traces_per_second == max_) return;
    max_ = max_traces_per_second;
    limiter_.Update(max_, std::max(max_, 1.0));
    tags_ = SamplerTags(kSamplerTypeRateLimiting, max_);
  }

 private:
  std::mutex mu_;
  double max_;
  RateLimiter limiter_;
  std::vector<Tag> tags_;
};

// Probabilistic, but at least `lower_bound` traces per second of the operation.
class GuaranteedThroughputSampler {
 public:
  GuaranteedThroughputSampler(double lower_bound, double rate)
      : probabilistic_(rate),
        lower_bound_(lower_bound),
        limiter_(lower_bound, std::max(lower_bound, 1.0)) {
    SetRateTags();
  }
  // Called with the owner's lock held.
  SamplingDecision IsSampled(const TraceID& id, std::string_view operation) {
    // The probability decides first, and its tags win when it says yes. Otherwise the trace can
    // still pass on the limiter's credit, with the lower-bound tags; a refusal carries those tags
    // too.
    SamplingDecision d = probabilistic_.IsSampled(id, operation);
    if (d.sampled) {
      limiter_.CheckCredit(1.0);  // the lower bound counts this trace too
      return d;
    }
    return {limiter_.CheckCredit(1.0), lower_bound_tags_};
  }
  void Update(double lower_bound, double rate) {
    probabilistic_.Set(rate);
    // Must follow Set: the tags carry the rate read back after clamping, so 1.5 from a strategy
    // appears as 1. Their parameter is the probability, not the lower bound.
    SetRateTags();
    if (lower_bound != lower_bound_) {
      lower_bound_ = lower_bound;
      limiter_.Update(lower_bound, std::max(lower_bound, 1.0));
    }
  }

 private:
  void SetRateTags() {
    lower_bound_tags_ = SamplerTags(kSamplerTypeLowerBound, probabilistic_.rate());
  }

  ProbabilisticSampler probabilistic_;
  double lower_bound_;
  RateLimiter limiter_;
  std::vector<Tag> lower_bound_tags_;
};

struct OperationStrategy {
  std::string operation;
  double rate = 0;
};

struct PerOperationStrategies {
  double default_probability = 0;
  double default_lower_bound = 0;
  std::vector<OperationStrategy> operations;
};

// A guaranteed-throughput sampler per operation, for up to max_operations operations; other
// operations get the default probability.
class PerOperationSampler : public Sampler {
 public:
  // A limit of zero or less selects the default. The operations of the strategy are all stored
  // here, whatever the limit; the limit is tested in IsSampled before an operation outside the
  // list is added.
  PerOperationSampler(int max_operations, const PerOperationStrategies& s)
      : max_operations_(max_operations > 0 ? max_operations : kDefaultMaxOperations),
        default_(s.default_probability),
        lower_bound_(s.default_lower_bound) {
    for (const auto& op : s.operations) {
      samplers_[op.operation] =
          std::make_unique<GuaranteedThroughputSampler>(lower_bound_, op.rate);
    }
  }
  SamplingDecision IsSampled(const TraceID& id, std::string_view operation) override {
    std::lock_guard lock(mu_);
    auto it = samplers_.find(operation);
    if (it != samplers_.end()) return it->second->IsSampled(id, operation);
    // Bounds the map when operation names keep changing. With a limit of 2 and two samplers
    // stored, a third name shares default_ and gets no lower bound.
    if (samplers_.size() >= static_cast<size_t>(max_operations_)) {
      return default_.IsSampled(id, operation);
    }
    auto& added = samplers_[std::string(operation)];
    added = std::make_unique<GuaranteedThroughputSampler>(lower_bound_, default_.rate());
    return added->IsSampled(id, operation);
  }
  // Builds the next map from the strategy's list, moving over existing samplers so that their
  // credit balance survives the refresh. Operations absent from the list, including those
  // IsSampled added, are dropped; one that comes up again gets a new sampler with a full balance.
  void Update(const PerOperationStrategies& s) {
    std::lock_guard lock(mu_);
    lower_bound_ = s.default_lower_bound;
    Samplers next;
    for (const auto& op : s.operations) {
      auto old = samplers_.find(op.operation);
      if (old != samplers_.end()) {
        old->second->Update(lower_bound_, op.rate);
        next[op.operation] = std::move(old->second);
      } else {
        next[op.operation] = std::make_unique<GuaranteedThroughputSampler>(lower_bound_, op.rate);
      }
    }
    samplers_ = std::move(next);
    default_.Set(s.default_probability);
  }

 private:
  std::mutex mu_;
  int max_operations_;
  ProbabilisticSampler default_;
  using Samplers = std::map<std::string, std::unique_ptr<GuaranteedThroughputSampler>, std::less<>>;
  double lower_bound_;
  Samplers samplers_;
};

// A missing or non-numeric member reads as 0, so a strategy object without its rate is applied as
// rate 0 and is not an error.
double NumberAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

const nlohmann::json* ObjectAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Polls the sampling server and swaps in the sampler its strategy calls for. Failures keep
// the current sampler.
class RemoteSampler : public Sampler {
 public:
  RemoteSampler(std::string service_name, const SamplerConfig& config,
                std::unique_ptr<Sampler> initial)
      : service_name_(std::move(service_name)),
        url_(config.sampling_server_url.empty() ? std::string(kDefaultSamplingServerURL)
                                                : config.sampling_server_url),
        max_operations_(config.max_operations),
        interval_(config.refresh_interval > std::chrono::nanoseconds(0)
                      ? config.refresh_interval
                      : std::chrono::nanoseconds(kDefaultRefreshInterval)),
        current_(std::move(initial)) {
    poller_ = std::jthread([this](std::stop_token stop) { Poll(stop); });
  }
  ~RemoteSampler() override { Close(); }

  SamplingDecision IsSampled(const TraceID& id, std::string_view operation) override {
    std::shared_lock lock(mu_);
    return current_->IsSampled(id, operation);
  }

  // Joins, so it returns after any request in progress has ended. A joined thread is no longer
  // joinable, which makes a second call do nothing. IsSampled keeps working afterwards with the
  // last sampler.
  void Close() override {
    if (poller_.joinable()) {
      poller_.request_stop();
      poller_.join();
    }
  }

 private:
  void Poll(std::stop_token stop) {
    std::optional<HttpClient> client;  // made at the first poll: loading its library can wait
    std::mutex wait_mu;
    std::condition_variable_any wake;
    while (true) {
      {
        std::unique_lock lock(wait_mu);
        // The predicate is always false, so the wait ends when the interval is over or a stop is
        // requested; the token lets Close cut a long interval short. Waiting comes before
        // fetching, so the initial sampler serves for the first interval.
        wake.wait_for(lock, stop, interval_, [] { return false; });
        if (stop.stop_requested()) return;
      }
      if (!client) client.emplace();
      Update(*client);
    }
  }

  void Update(HttpClient& client) {
    std::string url = url_ + "?service=" + QueryEscape(service_name_);
    auto response = client.Get(url, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::nanoseconds(kSamplingServerTimeout)));
    if (!response || response->status >= 400) return;
    nlohmann::json strategy = ParseJson(response->body, false);
    if (strategy.is_discarded() || !strategy.is_object()) return;
    // Taken only now, so a slow server does not hold up IsSampled. Exclusive, because current_ may
    // be replaced and the old sampler destroyed, which must not happen while another thread is
    // inside it.
    std::unique_lock lock(mu_);
    // The member present selects the strategy, in this order: operationSampling,
    // probabilisticSampling, rateLimitingSampling. strategyType is not read. An answer with none
    // of them changes nothing.
    if (const auto* ops = ObjectAt(strategy, "operationSampling")) {
      PerOperationStrategies s;
      s.default_probability = NumberAt(*ops, "defaultSamplingProbability");
      s.default_lower_bound = NumberAt(*ops, "defaultLowerBoundTracesPerSecond");
      if (auto it = ops->find("perOperationStrategies"); it != ops->end() && it->is_array()) {
        for (const auto& entry : *it) {
          if (!entry.is_object()) continue;
          OperationStrategy op;
          if (auto name = entry.find("operation"); name != entry.end() && name->is_string()) {
            op.operation = name->get<std::string>();
          }
          if (const auto* p = ObjectAt(entry, "probabilisticSampling")) {
            op.rate = NumberAt(*p, "samplingRate");
          }
          s.operations.push_back(std::move(op));
        }
      }
      // A sampler of the right kind is updated in place, since a new one would start with full
      // credit and allow a fresh burst after each poll.
      if (auto* per_op = dynamic_cast<PerOperationSampler*>(current_.get())) {
        per_op->Update(s);
      } else {
        current_ = std::make_unique<PerOperationSampler>(max_operations_, s);
      }
      return;
    }
    if (const auto* p = ObjectAt(strategy, "probabilisticSampling")) {
      double rate = NumberAt(*p, "samplingRate");
      // Refused here because Set would clamp 1.5 to 1 and sample everything; the current sampler
      // stays.
      if (rate < 0 || rate > 1) return;
      if (auto* prob = dynamic_cast<ProbabilisticSampler*>(current_.get())) {
        prob->Set(rate);
      } else {
        current_ = std::make_unique<ProbabilisticSampler>(rate);
      }
      return;
    }
    if (const auto* r = ObjectAt(strategy, "rateLimitingSampling")) {
      double max = NumberAt(*r, "maxTracesPerSecond");
      if (auto* limiting = dynamic_cast<RateLimitingSampler*>(current_.get())) {
        limiting->Set(max);
      } else {
        current_ = std::make_unique<RateLimitingSampler>(max);
      }
    }
  }

  const std::string service_name_;
  const std::string url_;
  const int max_operations_;
  const std::chrono::nanoseconds interval_;
  std::shared_mutex mu_;
  std::unique_ptr<Sampler> current_;  // guarded by mu_
  std::jthread poller_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RateLimiter::RateLimiter(double credits_per_second, double max_balance)
    : credits_per_second_(credits_per_second),
      balance_(max_balance),
      max_balance_(max_balance),
      last_tick_(std::chrono::steady_clock::now()) {}

// Spends without reading the clock while the balance suffices; last_tick_ then stays put, and the
// time since is credited at the first shortfall, up to the cap. At 2 credits per second and
// balance 0, a call 0.25 s after the last tick adds 0.5 and is refused; 0.25 s later the balance
// reaches 1 and a call passes. There is no lock here: the owner must hold its own.
bool RateLimiter::CheckCredit(double cost) {
  if (balance_ >= cost) {
    balance_ -= cost;
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  balance_ = std::min(balance_ + elapsed * credits_per_second_, max_balance_);
  if (balance_ >= cost) {
    balance_ -= cost;
    return true;
  }
  return false;
}

void RateLimiter::Update(double credits_per_second, double max_balance) {
  // Scales the balance with the cap: 1 of 2 becomes 3 of 6. A zero cap is skipped to avoid
  // dividing by it. last_tick_ is untouched, so time not yet credited is paid at the new rate.
  if (max_balance_ > 0) balance_ = balance_ * max_balance / max_balance_;
  credits_per_second_ = credits_per_second;
  max_balance_ = max_balance;
}

std::unique_ptr<Sampler> NewConstSampler(bool decision) {
  return std::make_unique<ConstSampler>(decision);
}

Result<std::unique_ptr<Sampler>> NewProbabilisticSampler(double rate) {
  // Written as a negated range check so that NaN, which fails both comparisons, is refused too.
  if (!(rate >= 0.0 && rate <= 1.0)) return Fail(RateOutOfRange(rate));
  return std::unique_ptr<Sampler>(std::make_unique<ProbabilisticSampler>(rate));
}

std::unique_ptr<Sampler> NewRateLimitingSampler(double max_traces_per_second) {
  return std::make_unique<RateLimitingSampler>(max_traces_per_second);
}

Result<std::unique_ptr<Sampler>> NewSampler(const SamplerConfig& config,
                                            std::string_view service_name) {
  std::string type = Lower(config.type);
  if (type == kSamplerTypeConst) return NewConstSampler(config.param != 0);
  // An empty type means remote. The probability is checked before either sampler is built, so a
  // bad value never starts the poll thread.
  if (type == kSamplerTypeProbabilistic || type == kSamplerTypeRemote || type.empty()) {
    if (!(config.param >= 0.0 && config.param <= 1.0)) {
      return Fail(fmt::format(
          "invalid Param for probabilistic sampler; expecting value between 0 and 1, received {}",
          gocompat::FormatFloatG(config.param)));
    }
    auto probabilistic = std::make_unique<ProbabilisticSampler>(config.param);
    if (type == kSamplerTypeProbabilistic)
      return std::unique_ptr<Sampler>(std::move(probabilistic));
    return std::unique_ptr<Sampler>(std::make_unique<RemoteSampler>(
        std::string(service_name), config, std::move(probabilistic)));
  }
  if (type == kSamplerTypeRateLimiting) return NewRateLimitingSampler(config.param);
  return Fail(fmt::format("unknown sampler type ({})", config.type));
}

}  // namespace ow::lib::tracing
