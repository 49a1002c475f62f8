/*
 * Gives tests a real docker-registry on a loopback port, the means to push images into it, and
 * small socket servers for stalled answers, token authentication and canned replies. TestRegistry
 * writes a configuration, starts the program and waits until it answers; PushImage then builds on
 * PushBlob and PushManifest, which both send through Request over libcurl. The proxies sit between
 * a client and an upstream given as host and port, with one thread accepting and one more for each
 * connection. Their loops poll with short timeouts and look at stop_, which is how the destructors
 * get the threads to end before joining them. State shared between a proxy's threads and the test
 * is kept under mu_.
 */
#include "tests/support/test_registry.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "lib/base/context.h"

namespace ow::testing {
namespace {

// Writes width - 1 zero-padded octal digits and a NUL, so mode 0644 in a field of 8 becomes
// "0000644". The value must fit those digits, since snprintf cuts off the rest.
void Octal(char* field, std::size_t width, unsigned long value) {
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// libcurl hands over a body in pieces, so each is appended. Returning anything but size * n would
// make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line. Names are lowercased so that lookups such as
// headers["location"] work however the server spells them; a line without a colon, such as the
// status line, is passed over, and a repeated header keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[key] = value;
  }
  return size * n;
}

}  // namespace

// Builds an uncompressed ustar archive in memory: a 512-byte header for each entry, a file's
// content padded to whole blocks, then the end mark. Names are cut to 99 bytes, which leaves the
// NUL from the zeroed header in place.
std::string MakeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    std::strncpy(h, e.name.c_str(), 99);
    Octal(h + 100, 8, static_cast<unsigned long>(e.mode));
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, e.directory ? 0 : e.content.size());
    // A fixed modification time gives equal entries equal bytes, and so an equal digest, on each
    // run.
    Octal(h + 136, 12, 1700000000);
    // The checksum is defined over the header with its own field read as spaces, so they must be
    // there before the sum is taken.
    std::memset(h + 148, ' ', 8);
    h[156] = e.directory ? '5' : '0';
    // Six bytes take in the NUL that ends the ustar magic; the version after it is two digits
    // without one.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned long sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL fill seven of the eight bytes, and the last keeps its space. The digits
    // suffice: 512 bytes of 255 add up to 130560, octal 377000.
    std::snprintf(h + 148, 8, "%06lo", sum);
    out.append(h, 512);
    if (!e.directory) {
      out += e.content;
      // Pads to the next block: 700 bytes leave 188 in the last block and get 324 zeros. The outer
      // modulo turns 512 into 0 for content that is empty or already a whole number of blocks.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two blocks of zeros end a tar archive.
  out.append(1024, '\0');
  return out;
}

// The digest in the form registries use, "sha256:" and 64 lowercase hex digits. Each byte gives
// its high half first, so 0xa7 becomes "a7".
std::string DigestOf(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The JSON object that stands for this blob in a manifest. The media type goes in unescaped, so it
// must hold no quotes or backslashes.
std::string Blob::Descriptor() const {
  return R"({"mediaType":")" + media_type + R"(","digest":")" + Digest() + R"(","size":)" +
         std::to_string(data.size()) + "}";
}

// Returns once the registry answers, or leaves the reason in failure_ and returns early. Nothing
// is thrown for a missing program or a failed start, so failure_ tells a caller whether the
// registry can be used.
TestRegistry::TestRegistry(Options options) : options_(std::move(options)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (auto missing = ProgramMissing(kRegistryProgram); !missing.empty()) {
    failure_ = missing;
    return;
  }
  ReservedPort reserved;
  port_ = reserved.Port();
  address_ = "127.0.0.1:" + std::to_string(port_);
  std::string config =
      "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: " +
      (dir_ / "storage") + "\n  delete:\n    enabled: true\nhttp:\n  addr: " + address_ + "\n";
  // The registry reads its users from a file, so the file and the configuration naming it must be
  // written before the start below.
  if (options_.basic_auth) {
    // htpasswd's bcrypt form, made by the program itself.
    Command htpasswd{
        .path = "/usr/bin/htpasswd",
        .argv = {"htpasswd", "-Bbn", options_.basic_auth->first, options_.basic_auth->second},
        .out = Stdio::Pipe(),
        .err = Stdio::Pipe()};
    auto out = Execute(*Context::Background(), htpasswd);
    if (!out || !out->status.Success()) {
      failure_ = "htpasswd failed: " + (out ? out->err : out.error().Text());
      return;
    }
    dir_.WriteFile("htpasswd", out->out);
    config += "auth:\n  htpasswd:\n    realm: test\n    path: " + (dir_ / "htpasswd") + "\n";
  }
  const std::string config_path = dir_.WriteFile("config.yml", config);
  Command cmd{.path = kRegistryProgram,
              .argv = {"docker-registry", "serve", config_path},
              .out = Stdio::Null(),
              .err = Stdio::Null()};
  auto p = Process::Start(cmd);
  if (!p) {
    failure_ = p.error().Text();
    return;
  }
  process_.emplace(std::move(*p));
  // The process runs before it listens, so it is asked every 20 ms for up to a minute. A refused
  // connection leaves status at 0 and the loop goes on; 401 counts as an answer too, because it
  // shows that the server is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    long status = 0;
    Request("GET", "http://" + address_ + "/v2/", {}, {}, status, nullptr);
    if (status == 200 || status == 401) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure_ = "docker-registry did not answer on " + address_;
}

// process_ is empty when the constructor gave up before the start. After the kill, the wait
// collects the child, for at most 30 seconds.
TestRegistry::~TestRegistry() {
  if (process_) {
    (void)process_->Kill(SIGKILL);
    auto [ctx, cancel] = Context::Background()->WithTimeout(std::chrono::seconds(30));
    (void)process_->Wait(*ctx);
  }
}

// Sends one request on a handle of its own and returns the response body. A transfer that fails
// leaves status at 0, which callers see as an unexpected status. With basic_auth set, the
// credentials go along on each request.
std::string TestRegistry::Request(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers, std::string_view body,
                                  long& status,
                                  std::map<std::string, std::string>* response_headers) {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // curl_slist_append copies the string, so the temporary built for the Authorization header below
  // may go at once.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (options_.basic_auth) {
    list = curl_slist_append(
        list, ("Authorization: Basic " +
               Base64(options_.basic_auth->first + ":" + options_.basic_auth->second))
                  .c_str());
  }
  std::string response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not mix with a process that has
  // other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (method == "PUT" || method == "POST") {
    // libcurl keeps only the pointer, so body must live until curl_easy_perform returns. The
    // explicit size lets the data hold NUL bytes, as tar layers do.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (response_headers != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, response_headers);
  }
  status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

// Uploads in the two steps of the registry protocol: a POST opens an upload and names its
// location, then a PUT sends all the data there with its digest. Returns an empty string on
// success, else what went wrong.
std::string TestRegistry::PushBlob(const std::string& repository, std::string_view data) {
  long status = 0;
  std::map<std::string, std::string> headers;
  Request("POST", "http://" + address_ + "/v2/" + repository + "/blobs/uploads/", {}, {}, status,
          &headers);
  if (status != 202) return "upload start: status " + std::to_string(status);
  std::string location = headers["location"];
  // The location may be a bare path or a full URL, and may carry a query already.
  // "/v2/a/blobs/uploads/u?x=1" gets the registry's address in front and "&digest=..." behind;
  // without a query the digest starts with "?".
  if (location.starts_with("/")) location = "http://" + address_ + location;
  location += (location.find('?') == std::string::npos ? "?" : "&");
  location += "digest=" + DigestOf(data);
  const std::string body =
      Request("PUT", location, {"Content-Type: application/octet-stream"}, data, status, nullptr);
  if (status != 201) return "upload: status " + std::to_string(status) + ": " + body;
  return "";
}

// Stores the manifest bytes as given under the tag; the content type must match the media type
// written inside them. Returns an empty string on success, like PushBlob.
std::string TestRegistry::PushManifest(const std::string& repository, const std::string& tag,
                                       const std::string& media_type, const std::string& manifest) {
  long status = 0;
  const std::string body =
      Request("PUT", "http://" + address_ + "/v2/" + repository + "/manifests/" + tag,
              {"Content-Type: " + media_type}, manifest, status, nullptr);
  if (status != 201) return "manifest: status " + std::to_string(status) + ": " + body;
  return "";
}

// Pushes the config and the layers before the manifest, since the registry refuses a manifest that
// names blobs it does not hold. Returns the exact manifest text, so DigestOf on it gives the
// image's digest; on failure it records a test failure and returns an empty string.
std::string TestRegistry::PushImage(const std::string& repository, const std::string& tag,
                                    const Blob& config, const std::vector<Blob>& layers,
                                    const std::string& media_type) {
  for (const Blob* b : {&config}) {
    if (auto f = PushBlob(repository, b->data); !f.empty()) {
      ADD_FAILURE() << f;
      return "";
    }
  }
  std::string layer_list;
  for (const auto& l : layers) {
    if (auto f = PushBlob(repository, l.data); !f.empty()) {
      ADD_FAILURE() << f;
      return "";
    }
    if (!layer_list.empty()) layer_list += ",";
    layer_list += l.Descriptor();
  }
  const std::string manifest = R"({"schemaVersion":2,"mediaType":")" + media_type +
                               R"(","config":)" + config.Descriptor() + R"(,"layers":[)" +
                               layer_list + "]}";
  if (auto f = PushManifest(repository, tag, media_type, manifest); !f.empty()) {
    ADD_FAILURE() << f;
    return "";
  }
  return manifest;
}

// Binds port 0, so the kernel picks a free port, and getsockname reads back which one it was for
// address_.
StallingProxy::StallingProxy(std::string upstream) : upstream_(std::move(upstream)) {
  listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.Get(), 64) != 0 ||
      getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "proxy listener: " << std::strerror(errno);
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  threads_.emplace_back([this] {
    while (!stop_) {
      // Polling before accept4 lets the thread see stop_ within about 100 ms even when nobody
      // connects.
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard lock(mu_);
      // The descriptor is released into the lambda and wrapped again for Relay, so the relay's
      // thread owns the connection from here on.
      threads_.emplace_back([this, fd = client.Release()] { Relay(UniqueFd(fd)); });
    }
  });
}

StallingProxy::~StallingProxy() {
  stop_ = true;
  // The accepting thread adds relays under the lock: it goes first.
  threads_.front().join();
  // The list no longer grows, so it is walked without mu_. Holding the lock here could block for
  // good, because a relay takes it after reading from its client.
  for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
}

// A drip interval of zero means that nothing more passes after the first bytes until Release.
void StallingProxy::StallOn(std::string needle, std::size_t bytes) {
  DripOn(std::move(needle), bytes, std::chrono::milliseconds(0));
}

// Arms the proxy: a connection whose client sends the needle gets `bytes` bytes from upstream,
// headers counted, and then one byte per interval. The needle must arrive within a single read. It
// stays armed after a match, so later connections sending it are slowed as well, until Release.
void StallingProxy::DripOn(std::string needle, std::size_t bytes, std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  needle_ = std::move(needle);
  bytes_ = bytes;
  drip_ = every;
  released_ = false;
}

// Clearing the needle keeps new requests from stalling, and released_ lets the relays that are
// stalling now go on.
void StallingProxy::Release() {
  std::lock_guard lock(mu_);
  needle_.clear();
  released_ = true;
}

// Copies bytes both ways between the client and a fresh upstream connection until either side
// closes or stop_ is set. The stall state is local, so one held connection leaves the others
// running, and a later DripOn does not change a stall that has begun.
void StallingProxy::Relay(UniqueFd client) {
  const auto colon = upstream_.rfind(':');
  UniqueFd up(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(std::stoi(upstream_.substr(colon + 1)));
  if (connect(up.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  bool stalling = false;
  std::size_t budget = 0;
  std::chrono::milliseconds drip{0};
  auto next_drip = std::chrono::steady_clock::now();
  char buf[16384];
  while (!stop_) {
    // Bytes held back were never read from the upstream socket, so after the release they follow
    // in order and nothing is lost.
    if (stalling && released_) stalling = false;
    if (stalling && budget == 0 && drip.count() > 0 &&
        std::chrono::steady_clock::now() >= next_drip) {
      // Set to 1 rather than added to, so intervals that pass while upstream is silent do not pile
      // up into a burst.
      budget = 1;
      next_drip = std::chrono::steady_clock::now() + drip;
    }
    // While the budget is spent, upstream is not polled for input and its data waits in the
    // socket. The client is still watched, so its closing ends the relay during a stall too.
    pollfd p[2] = {{client.Get(), POLLIN, 0},
                   {up.Get(), static_cast<short>(stalling && budget == 0 ? 0 : POLLIN), 0}};
    // With a drip set, the wait is the interval but at most 10 ms, so 3 ms stays 3 and 250 ms
    // becomes 10. A due byte is then not held up by the usual 100 ms wait.
    if (poll(p, 2, drip.count() > 0 ? static_cast<int>(std::min<long>(drip.count(), 10)) : 100) <=
        0) {
      continue;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(client.Get(), buf, sizeof buf);
      if (n <= 0) return;
      {
        // The settings are copied under the lock, before the request is written upstream, so the
        // budget is in force before any of its answer can come back.
        std::lock_guard lock(mu_);
        if (!stalling && !needle_.empty() &&
            std::string_view(buf, static_cast<std::size_t>(n)).find(needle_) !=
                std::string_view::npos) {
          stalling = true;
          budget = bytes_;
          drip = drip_;
        }
      }
      if (write(up.Get(), buf, static_cast<std::size_t>(n)) != n) return;
    }
    // poll reports POLLHUP and POLLERR even when no events were asked for. The budget is checked
    // again so that upstream closing does not end a stall early.
    if (!(stalling && budget == 0) && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::size_t want = sizeof buf;
      // With a budget of 100, a first read of 60 leaves 40, the next read takes at most 40, and at
      // 0 stalled_ tells the test that the limit was reached.
      if (stalling) want = std::min(want, budget);
      const ssize_t n = read(up.Get(), buf, want);
      if (n <= 0) return;
      if (stalling) {
        budget -= static_cast<std::size_t>(n);
        if (budget == 0) stalled_ = true;
      }
      if (write(client.Get(), buf, static_cast<std::size_t>(n)) != n) return;
    }
  }
}

namespace {

// A socket may take only part of the data, so it goes on with the rest until all is written. False
// on any error, when some of it may have been sent already.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Listens on a port the kernel picks and writes the result to address. On failure it returns an
// empty descriptor and leaves address as it was.
UniqueFd ListenLoopback(std::string& address) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), 64) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return UniqueFd();
  }
  address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

}  // namespace

// When the listener fails, no thread is started, which is why the destructor looks for an empty
// list first.
TokenProxy::TokenProxy(std::string upstream, std::string username, std::string password)
    : upstream_(std::move(upstream)),
      username_(std::move(username)),
      password_(std::move(password)) {
  listener_ = ListenLoopback(address_);
  if (!listener_) {
    ADD_FAILURE() << "token proxy listener: " << std::strerror(errno);
    return;
  }
  threads_.emplace_back([this] {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd = client.Release()] { Serve(UniqueFd(fd)); });
    }
  });
}

TokenProxy::~TokenProxy() {
  stop_ = true;
  if (threads_.empty()) return;
  threads_.front().join();
  for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
}

// Returns a copy under the lock, since connection threads may be adding entries meanwhile. An
// entry is the query string of one token request that was granted.
std::vector<std::string> TokenProxy::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

// Handles one request per connection. A path under /token trades the right username and password
// for a new token; any other path needs such a token, or gets a 401 that says where to fetch one.
// Only the request's head is passed on, so this suits requests without a body, as a pull makes.
void TokenProxy::Serve(UniqueFd client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{client.Get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(client.Get(), buf, sizeof buf);
    if (n <= 0) return;
    // Not HTTP (a TLS handshake): the connection is closed, the client falls back.
    if (head.empty() && buf[0] == 0x16) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  // The target lies between the first and the last space: "GET /token?a=1 HTTP/1.1" has them at 3
  // and 14, so 10 characters from position 4 give "/token?a=1".
  const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  std::string authorization;
  std::string forwarded = line + "\r\n";
  // Starts just behind the request line and stops at the empty line, where end equals pos.
  // Authorization is kept for the checks below and not forwarded, as the token means something to
  // this proxy only; Connection is dropped because a single "close" is added at the end.
  for (std::size_t pos = line.size() + 2; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    const std::string header = head.substr(pos, end - pos);
    pos = end + 2;
    std::string lower = header;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("authorization:")) {
      // Cut from the header as sent, not from the lowercased copy, because Base64 text is
      // case-sensitive.
      authorization = header.substr(header.find(':') + 1);
      while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
      continue;
    }
    if (lower.starts_with("connection:")) continue;
    forwarded += header + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";
  // Each header line in extra must bring its own line end, since the empty line that ends the head
  // follows directly.
  auto answer = [&](int code, const std::string& extra, const std::string& body) {
    WriteAll(client.Get(),
             "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Unauthorized") +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  };
  if (target.starts_with("/token")) {
    if (authorization != "Basic " + Base64(username_ + ":" + password_)) {
      answer(401, "", R"({"errors":[{"code":"UNAUTHORIZED","message":"bad credentials"}]})");
      return;
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      // Adding the entry and numbering the token happen under one lock, so two requests at once
      // get different tokens. The first is "tok-1", and the number equals the count of entries.
      issued_.push_back(target.substr(target.find('?') + 1));
      token = "tok-" + std::to_string(issued_.size());
    }
    answer(200, "", R"({"token":")" + token + R"(","access_token":")" + token + R"("})");
    return;
  }
  bool known = false;
  if (authorization.starts_with("Bearer tok-")) {
    std::lock_guard lock(mu_);
    // "Bearer tok-" is 11 characters long, so "Bearer tok-3" yields 3, which is known once three
    // tokens were issued. Text that is no number yields 0 and is refused, and the token is not
    // tied to the repository it was asked for.
    const int n = std::atoi(authorization.c_str() + 11);
    known = n >= 1 && n <= static_cast<int>(issued_.size());
  }
  if (!known) {
    ++challenges_;
    // Takes the repository name from the path for the scope: "/v2/library/app/manifests/v1"
    // becomes "library/app". The client is expected to send this scope back in its token request,
    // where Issued shows it.
    std::string repo = target.starts_with("/v2/") ? target.substr(4) : "";
    for (const char* part : {"/manifests/", "/blobs/"}) {
      if (auto p = repo.find(part); p != std::string::npos) repo = repo.substr(0, p);
    }
    answer(401,
           "WWW-Authenticate: Bearer realm=\"http://" + address_ +
               "/token\",service=\"test-registry\",scope=\"repository:" + repo + ":pull\"\r\n",
           R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
    return;
  }
  const auto colon = upstream_.rfind(':');
  UniqueFd up(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(std::stoi(upstream_.substr(colon + 1)));
  if (connect(up.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (!WriteAll(up.Get(), forwarded)) return;
  // The forwarded "Connection: close" makes upstream close after its answer, and that end of file
  // is what finishes the copying; the response length is never parsed.
  while (!stop_) {
    pollfd p{up.Get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(up.Get(), buf, sizeof buf);
    if (n <= 0) return;
    if (!WriteAll(client.Get(), std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// One thread takes connections one after another, so a slow client holds up the next. answer_ runs
// on that thread and must return the whole response, status line and headers included; the
// connection closes when the round ends.
OneRequestServer::OneRequestServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ListenLoopback(address_);
  if (!listener_) {
    ADD_FAILURE() << "one-request server listener: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd in{c.Get(), POLLIN, 0};
        // Each wait for more of the request lasts at most 5 seconds. stop_ is not looked at here,
        // so the destructor may wait that long for a client that has gone quiet.
        if (poll(&in, 1, 5000) <= 0) break;
        const ssize_t n = read(c.Get(), buf, sizeof buf);
        if (n <= 0) break;
        // A TLS handshake: closed, so that the client goes on in plain HTTP.
        if (req.empty() && buf[0] == 0x16) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // A client that closed, fell silent or was turned away gets no answer, and answer_ is called
      // only with a complete head.
      if (req.find("\r\n\r\n") == std::string::npos) continue;
      WriteAll(c.Get(), answer_(req));
    }
  });
}

OneRequestServer::~OneRequestServer() {
  stop_ = true;
  // The thread was never started if the listener failed, and joining it then would throw.
  if (thread_.joinable()) thread_.join();
}

// The number behind the last colon of address_, or 0 when there is no address.
int OneRequestServer::Port() const {
  return address_.empty() ? 0 : std::stoi(address_.substr(address_.rfind(':') + 1));
}

}  // namespace ow::testing
