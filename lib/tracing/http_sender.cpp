// The collector sender: batches of spans POSTed as a binary Thrift Batch.
#include <vector>

#include <fmt/format.h>

#include "lib/tracing/http_client.h"
#include "lib/tracing/sender.h"

namespace ow::lib::tracing {
namespace {

// Collects spans and posts them as one batch when batch_size is reached or Flush is called. With a
// batch size of 3, two Appends return an empty result and the third sends all three spans and
// reports on them together.
class HttpSender : public Sender {
 public:
  HttpSender(const HttpSenderOptions& options, Process process)
      : options_(options), process_(std::move(process)) {
    // A size of 0 acts as 1, so each span is sent as it is appended.
    if (options_.batch_size == 0) options_.batch_size = 1;
  }

  SendResult Append(SpanData span, const ClientStats& stats) override {
    spans_.push_back(std::move(span));
    if (spans_.size() >= options_.batch_size) return Flush(stats);
    return {};
  }

  // The loss counters are ignored because EncodeBatchBinary has no place for them.
  SendResult Flush(const ClientStats&) override {
    SendResult r;
    if (spans_.empty()) return r;
    std::string body = EncodeBatchBinary(process_, spans_);
    int n = static_cast<int>(spans_.size());
    // Cleared before the request, so a failed batch is counted as lost and not sent again. The
    // count has to be taken first.
    spans_.clear();
    auto response = client_.Post(options_.endpoint, "application/x-thrift", body, options_.user,
                                 options_.password, options_.timeout);
    if (!response) {
      r.failed = n;
      r.error = response.error();
    } else if (response->status >= 300) {
      // Redirects are not followed, so they lose the batch like any other refusal.
      r.failed = n;
      r.error = Error(fmt::format("error from collector: {}", response->status));
    } else {
      r.sent = n;
    }
    return r;
  }

 private:
  HttpSenderOptions options_;
  const Process process_;
  std::vector<SpanData> spans_;
  HttpClient client_;
};

}  // namespace

std::unique_ptr<Sender> NewHttpSender(const HttpSenderOptions& options, Process process) {
  return std::make_unique<HttpSender>(options, std::move(process));
}

}  // namespace ow::lib::tracing
