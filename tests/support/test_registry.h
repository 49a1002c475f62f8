// A real OCI registry for tests: Debian's docker-registry with a configuration
// the test writes, on a free port of 127.0.0.1, storing in a temporary
// directory, optionally behind basic authentication (an htpasswd file). Images
// are built in the test (tar layers, config and manifest JSON) and pushed with
// plain HTTP calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/process.h"
#include "tests/support/testing.h"

namespace ow::testing {

inline constexpr char kRegistryProgram[] = "/usr/bin/docker-registry";

// One entry of a tar layer: a regular file, a directory, or a whiteout (".wh.<name>").
struct TarEntry {
  std::string name{};
  std::string content{};
  bool directory = false;
  int mode = 0644;
};
// A POSIX tar archive of `entries`.
std::string MakeTar(const std::vector<TarEntry>& entries);
// "sha256:" and the hexadecimal SHA-256 of `data`.
std::string DigestOf(std::string_view data);

struct Blob {
  std::string media_type;
  std::string data;
  std::string Digest() const { return DigestOf(data); }
  // {"mediaType":...,"digest":...,"size":...}
  std::string Descriptor() const;
};

class TestRegistry {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  };
  explicit TestRegistry(Options options);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Empty when it runs, else why not.
  const std::string& Failure() const { return failure_; }
  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // Where the registry keeps the blob of `digest` ("sha256:..."), to damage it.
  std::string BlobFile(const std::string& digest) const {
    const std::string hex = digest.substr(7);
    return dir_ /
           ("storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data");
  }

  // Uploads a blob; "" or the failure.
  std::string PushBlob(const std::string& repository, std::string_view data);
  // Stores `manifest` under `tag` with `media_type`; "" or the failure.
  std::string PushManifest(const std::string& repository, const std::string& tag,
                           const std::string& media_type, const std::string& manifest);
  // Pushes config and layers and an image manifest of `media_type` naming them; returns
  // the manifest bytes (empty on failure, with the failure added to the test).
  std::string PushImage(const std::string& repository, const std::string& tag, const Blob& config,
                        const std::vector<Blob>& layers, const std::string& media_type);

 private:
  std::string Request(const std::string& method, const std::string& url,
                      const std::vector<std::string>& headers, std::string_view body, long& status,
                      std::map<std::string, std::string>* response_headers);

  Options options_;
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  std::string failure_;
  std::optional<Process> process_;
};

// A TCP relay on 127.0.0.1 to another address that can be told to stop passing
// on the answer to a request whose head holds a given text, after its first
// bytes, keeping the connection open: a registry that stops answering mid-pull.
class StallingProxy {
 public:
  explicit StallingProxy(std::string upstream);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  const std::string& Address() const { return address_; }
  void StallOn(std::string needle, std::size_t bytes);
  // As StallOn, then one more byte every `every`: a registry that drips.
  void DripOn(std::string needle, std::size_t bytes, std::chrono::milliseconds every);
  // Lets every held answer go on at full speed; new requests are not held.
  void Release();
  // Whether an answer has been held back.
  bool Stalled() const { return stalled_.load(); }

 private:
  void Relay(UniqueFd client);

  std::string upstream_;
  std::string address_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::string needle_;
  std::size_t bytes_ = 0;
  std::chrono::milliseconds drip_{0};
  std::atomic<bool> released_{false};
  std::vector<std::thread> threads_;
};

// A Bearer-token front of a registry: requests without a token it issued are answered 401
// with a Bearer challenge naming its own "/token" endpoint, which issues tokens for the right
// basic credentials; requests with a token are passed on (one request per connection).
class TokenProxy {
 public:
  TokenProxy(std::string upstream, std::string username, std::string password);
  ~TokenProxy();
  TokenProxy(const TokenProxy&) = delete;
  TokenProxy& operator=(const TokenProxy&) = delete;

  const std::string& Address() const { return address_; }
  // The queries of the token requests that got a token.
  std::vector<std::string> Issued() const;
  int Challenges() const { return challenges_.load(); }

 private:
  void Serve(UniqueFd client);

  std::string upstream_, username_, password_, address_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> challenges_{0};
  mutable std::mutex mu_;
  std::vector<std::string> issued_;
  std::vector<std::thread> threads_;
};

// An HTTP server of the test's own on 127.0.0.1: each connection's one request (its head) is
// answered by `answer` with a whole HTTP response, then closed. A connection that opens with a
// TLS handshake is closed unanswered, so that the client goes on in plain HTTP.
class OneRequestServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit OneRequestServer(Answer answer);
  ~OneRequestServer();
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  int Port() const;

 private:
  Answer answer_;
  std::string address_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ow::testing
