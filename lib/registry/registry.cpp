/*
 * Reads image references and fetches manifests and blobs from a registry over HTTP. Each public
 * call of Client goes through Impl::Do, which picks scheme and credentials, follows redirects and
 * answers a bearer challenge; each single request goes through Perform, which sets up curl, and
 * Run, which drives it and watches for cancellation and stalls. The curl callbacks report through
 * a Transfer on Perform's stack. Content is hashed as received and compared with the digest asked
 * for. The scheme and token found for a registry are remembered under a mutex for later calls.
 */
#include "lib/registry/registry.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/hex.h"
#include "lib/curl/curl.h"
#include "lib/gocompat/text/text.h"
#include "lib/registry/answers.h"
#include "lib/registry/stall.h"

namespace ow::lib::registry {
namespace {

// Counts redirects only: Do takes back its counter for a login or a change to plain HTTP. With 10,
// the eleventh redirect in a row ends the request.
constexpr int kMaxRedirects = 10;
// Also bounds the token server's answers. A streamed blob is not held to it, only the error body
// sent in place of one.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kManifestLimit = 4 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a final NUL,
// hence the extra byte. For 5 bytes the buffer is 4 * 2 + 1 = 9 and the returned length 8, so the
// resize drops the NUL.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Streaming SHA-256 of what passes through.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finishes the hash, so it is called once, after the last Update. The "sha256:" in front makes
  // the result directly comparable with the digests in references and headers.
  std::string Digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return "sha256:" + HexEncode(std::span<const unsigned char>(md, n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;                            // unless streamed
};

// The state that curl's callbacks share with Perform, which owns it on its stack. The pointers are
// borrowed and must stay valid until the curl handle has been cleaned up. The callbacks run inside
// curl's calls on the same thread, so nothing here is locked.
struct Transfer {
  const Context* ctx = nullptr;
  Response* response = nullptr;
  const std::function<Result<>(std::string_view)>* sink = nullptr;
  const curl::Library* lib = nullptr;
  CURL* curl = nullptr;
  // A callback can only hand curl a byte count, so the sink's own error waits here until Perform
  // returns it.
  std::optional<Error> sink_error;
  std::size_t limit = kErrorBodyLimit;
  bool too_large = false;
  std::uint64_t received = 0;              // header and body bytes, for the stall watch
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection's, while it is open
};

// The connection's socket is kept for the stall watch, which asks it what it received.
int OnSocket(void* user, curl_socket_t fd, curlsocktype) {
  // curl calls this for a new socket before connecting it. If several are opened, the latest one
  // is kept.
  static_cast<Transfer*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  // curl may try several addresses and close the losing socket later, so only the socket being
  // closed is forgotten, not a newer one.
  if (t->socket == fd) t->socket = CURL_SOCKET_BAD;
  // Setting this callback takes the closing over from curl, so it has to happen here.
  return close(fd);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->received += line.size();
  // A status line begins a new block of headers, for instance after an interim "100 Continue";
  // headers of the block before must not leak into the final answer.
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
  } else if (auto header = ParseHeaderLine(line)) {
    t->response->headers[header->first] = std::move(header->second);
  }
  // curl takes any other number as a failure and ends the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  t->received += chunk.size();
  long status = 0;
  // The status is known by now, since the headers come before the body. It decides where the bytes
  // go: only a 2xx body reaches the sink, while an error page is collected for the message.
  t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink != nullptr && status >= 200 && status < 300) {
    if (auto r = (*t->sink)(chunk); !r) {
      t->sink_error = std::move(r.error());
      // Returning fewer bytes than were offered makes curl stop with a write error. Perform looks
      // at sink_error first, so the sink's reason is what the caller sees.
      return 0;
    }
    return chunk.size();
  }
  // Checked before appending, so the collected body never exceeds the limit: with 65000 bytes held
  // and a limit of 65536, a chunk of 1000 is refused whole.
  if (t->response->body.size() + chunk.size() > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(chunk);
  return chunk.size();
}

Error ContextError(const Context& ctx) {
  // Both texts begin with "context", which Do looks for in order not to try again over plain HTTP
  // after a cancellation. Keep that beginning if the wording changes.
  return Error(ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
}

}  // namespace

std::string ManifestAccept() {
  return std::string(kOciManifest) + ", " + std::string(kOciIndex) + ", " +
         std::string(kDockerManifest) + ", " + std::string(kDockerManifestList);
}

std::string Reference::Name() const { return registry + "/" + repository; }

std::string Reference::FullName() const {
  // The digest wins over the tag, as it names exact content. The result is
  // "registry/repository@sha256:..." or "registry/repository:tag".
  return digest.empty() ? Name() + ":" + tag : Name() + "@" + digest;
}

bool Reference::IsInsecure() const {
  if (insecure) return true;
  std::string host = Lower(registry);
  if (host.starts_with("[")) {
    // "[::1]:5000" becomes "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (const auto colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    // Only a single colon separates a port, so "localhost:5000" becomes "localhost", while an IPv6
    // address without brackets is left whole.
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

namespace {

// The casts keep the <cctype> functions defined for bytes above 0x7f, which may be negative as
// char.
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}".
bool ValidTag(std::string_view tag) {
  // The empty case is ruled out before tag[0] is read. The first character may not be "." or "-",
  // although both are allowed later on.
  if (tag.empty() || tag.size() > 128 || !(Alnum(tag[0]) || tag[0] == '_')) return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return Alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// An algorithm of letter-led words joined by "-", "_", "+" or ".", a colon and at least 32
// hexadecimal digits.
bool ValidDigest(std::string_view digest) {
  const auto colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view alg = digest.substr(0, colon), hex = digest.substr(colon + 1);
  // True wherever a new word has to begin. A separator sets it and the next character must then be
  // a letter, so "a--b" fails at the second "-", and "sha256-" fails at the end because it is
  // still true.
  bool word_start = true;
  for (char c : alg) {
    if (word_start) {
      if (!std::isalpha(static_cast<unsigned char>(c))) return false;
      word_start = false;
    } else if (c == '-' || c == '_' || c == '+' || c == '.') {
      word_start = true;
    } else if (!Alnum(c)) {
      return false;
    }
  }
  // Other algorithms than sha256 pass here as a matter of form; GetBlob refuses the ones it cannot
  // verify.
  return !alg.empty() && !word_start && hex.size() >= 32 &&
         std::all_of(hex.begin(), hex.end(), HexDigit);
}

// A host name of dot-separated words of letters, digits and inner "-", or an IPv6 address in
// brackets, and an optional ":port".
bool ValidRegistry(std::string_view registry) {
  // Splits the text into host and port, the port with its colon: "localhost:5000" gives
  // "localhost" and ":5000".
  std::string_view host = registry, port;
  if (registry.starts_with("[")) {
    const auto close = registry.find(']');
    // A bracket closing at position 1 is "[]", with no address inside.
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = registry.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(),
                     [](char c) { return HexDigit(c) || c == ':' || c == '.'; })) {
      return false;
    }
    host = {};
    port = registry.substr(close + 1);
  } else if (const auto colon = registry.find(':'); colon != std::string_view::npos) {
    host = registry.substr(0, colon);
    port = registry.substr(colon);
  }
  if (!port.empty()) {
    // A colon alone is refused, and so is anything but a colon right after the closing bracket.
    if (port.size() < 2 || port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), Digit)) {
      return false;
    }
  }
  if (registry.starts_with("[")) return true;
  // The bound is "<=" so that an empty word at the end is seen too: for "a." the second round
  // starts at 2, the size, and finds an empty word. An empty host fails in the first round.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view word = host.substr(start, end - start);
    if (word.empty() || !Alnum(word.front()) || !Alnum(word.back()) ||
        !std::all_of(word.begin(), word.end(), [](char c) { return Alnum(c) || c == '-'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// Takes the text apart from the right: first the digest, which contains a colon of its own, then
// the tag, then the host in front. In the order of the code, "localhost:5000/a/b:v1" loses ":v1"
// and then splits at the first slash into "localhost:5000" and "a/b". Every part is checked, and a
// result holds either a tag or a digest, not both.
Result<Reference> Reference::Parse(std::string_view text, std::string_view default_registry) {
  if (text.empty())
    return Fail("invalid reference format: repository name must have at least one component");
  Reference ref;
  std::string_view rest = text;
  // With "@" and nothing behind it the digest is empty, which ValidDigest refuses.
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ValidDigest(ref.digest)) return Fail("invalid reference format");
  }
  // A tag follows the last ":" after the last "/".
  const auto slash = rest.rfind('/');
  const auto colon = rest.rfind(':');
  // In "localhost:5000/a" the last colon stands before the last slash, so it belongs to the port
  // and there is no tag.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!ValidTag(ref.tag)) return Fail("invalid reference format");
  }
  // Only a first part of this form names a host; anything else is part of the repository.
  const auto reads_as_host = [](std::string_view h) {
    return h.find('.') != std::string_view::npos || h.find(':') != std::string_view::npos ||
           h == "localhost" || h.starts_with("[");
  };
  const auto first = rest.find('/');
  const std::string_view head = rest.substr(0, first);
  // Without a slash there is no host part: "localhost" alone is a repository name. "a/b" stays
  // whole as a repository, while "a.b/c" names the registry "a.b".
  if (first != std::string_view::npos && reads_as_host(head)) {
    ref.registry = std::string(head);
    ref.repository = std::string(rest.substr(first + 1));
  } else {
    // The full name must name the same registry again when it is read back.
    if (!reads_as_host(default_registry)) {
      return Fail("invalid reference format: registry \"" + std::string(default_registry) +
                  "\" is not a host name (no \".\" or \":\")");
    }
    ref.registry = std::string(default_registry);
    ref.repository = std::string(rest);
    if (ref.registry == kDefaultRegistry && ref.repository.find('/') == std::string::npos) {
      // Single-word names live under "library/" on the default registry: "busybox" becomes
      // "library/busybox". Other registries take the name as it is.
      ref.repository = "library/" + ref.repository;
    }
  }
  // The default registry comes from the node's configuration: it is checked as well.
  if (!ValidRegistry(ref.registry) || ref.repository.empty()) {
    return Fail("invalid reference format");
  }
  for (char c : ref.repository) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
          c == '/')) {
      return Fail("invalid reference format: repository name must be lowercase");
    }
  }
  // Every path component begins and ends with a letter or digit.
  for (std::size_t start = 0; start <= ref.repository.size();) {
    std::size_t end = ref.repository.find('/', start);
    if (end == std::string::npos) end = ref.repository.size();
    const std::string_view part = std::string_view(ref.repository).substr(start, end - start);
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (part.empty() || !alnum(part.front()) || !alnum(part.back())) {
      return Fail("invalid reference format");
    }
    start = end + 1;
  }
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  // With both given, as in "a:v1@sha256:...", the tag has still been checked above but is then
  // dropped.
  if (!ref.digest.empty()) ref.tag.clear();
  return ref;
}

// State kept between a client's requests. The options are set by the constructor and only read
// afterwards; the two maps are what requests change.
struct Client::Impl {
  ClientOptions options;
  // Guards both maps. It is held only while one is read or written, never during a transfer, so a
  // slow registry does not block requests to others.
  std::mutex mu;
  // An empty entry means that the scheme is not settled yet; reading with operator[] in Do leaves
  // such entries behind.
  std::map<std::string, std::string> schemes;  // by registry: "https" or "http"
  // The key is both names joined by a blank, which a parsed reference cannot contain, so two pairs
  // cannot share a key.
  std::map<std::string, std::string> tokens;   // by registry and repository

  // The default registry serves its API under a different host name than the one in references. Do
  // uses only the host of this result and chooses the scheme itself.
  std::string Endpoint(const Reference& ref) const {
    return "https://" +
           (ref.registry == kDefaultRegistry ? std::string("registry-1.docker.io") : ref.registry);
  }

  // Runs one transfer to its end, or until the call's context ends or the transfer stalls
  // (`stalled` then says how). The stall is watched here, not by curl's low-speed check, which
  // averages over its time and so ends a transfer that slows after a fast start that much late.
  CURLcode Run(const curl::Library& lib, const Context& ctx, CURL* curl, const Transfer& t,
               std::optional<std::string>& stalled) const {
    CURLM* multi = lib.multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (lib.multi_add_handle(multi, curl) != CURLM_OK) {
      lib.multi_cleanup(multi);
      return CURLE_FAILED_INIT;
    }
    // A negative option is raised to 0 first; converted directly, it would become a huge unsigned
    // number.
    StallWatch watch(std::chrono::seconds(options.low_speed_seconds),
                     static_cast<std::uint64_t>(std::max(0L, options.low_speed_bytes)));
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (lib.multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      // The transfer is over, well or badly: its result comes from curl's message queue, as
      // multi_perform only reports on the multi handle. This stands before the context check, so
      // an answer that is already complete is not thrown away.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = lib.multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        // No callback has aborted anything; the code is borrowed to tell Perform that the context
        // ended.
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The connection's own time limit is the connect timeout's: the watch starts once it is
      // made.
      curl_off_t connected = 0;
      // Stays 0 until the connection is made.
      lib.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) {
        // What the connection received, also of a header line not yet whole; what curl handed
        // on when the socket cannot be asked.
        std::uint64_t came = t.received;
        tcp_info info{};
        // getsockopt writes back how many bytes it filled in. A kernel with a shorter tcp_info
        // would leave the counter out, hence the comparison with the field's end below.
        socklen_t len = sizeof info;
        if (t.socket != CURL_SOCKET_BAD &&
            getsockopt(t.socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
          // The larger of the two counts is used, so the figure is never below what the callbacks
          // have already seen.
          came = std::max<std::uint64_t>(came, info.tcpi_bytes_received);
        }
        if (auto why = watch.Observe(StallWatch::Clock::now(), came, came)) {
          stalled = std::move(why);
          code = CURLE_OPERATION_TIMEDOUT;
          break;
        }
      }
      // Waits for network activity, but at most 100 ms, which bounds how late a cancelled context
      // or a stall is noticed.
      lib.multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // The easy handle leaves the multi handle before either is cleaned up. Closing the connection
    // may call OnCloseSocket, so the Transfer has to outlive this.
    lib.multi_remove_handle(multi, curl);
    lib.multi_cleanup(multi);
    return code;
  }

  // Makes one request without following anything, and fills `response`. An HTTP error status is
  // not a failure here: callers look at response.status. With a sink, a 2xx body goes there and
  // response.body stays empty.
  Result<> Perform(const Context& ctx, const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers, bool verify, Response& response,
                   const std::function<Result<>(std::string_view)>* sink, std::size_t limit) {
    const curl::Library& lib = curl::Load();
    if (!lib.Loaded()) return Fail(lib.error);
    CURL* curl = lib.easy_init();
    if (curl == nullptr) return Fail("curl_easy_init failed");
    curl_slist* list = nullptr;
    // curl copies each string, but the list itself is ours and must last until the transfer has
    // ended.
    for (const auto& h : headers) list = lib.slist_append(list, h.c_str());
    Transfer t{&ctx, &response, sink, &lib, curl, std::nullopt, limit, false};
    // Starts out empty, so its first character tells below whether curl wrote a message. It has to
    // live as long as the handle that points to it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its time limits, which would not work in a program with
    // several threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Do follows redirects itself, because each new host decides anew whether credentials are sent
    // and certificates checked.
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // 2 demands that the certificate names the host.
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib.easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    lib.easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
    lib.easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    lib.easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &t);
    // Makes curl send HEAD and not wait for a body. Any other method is sent as curl's default,
    // GET.
    if (method == "HEAD") lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
    std::optional<std::string> stalled;
    const CURLcode code = Run(lib, ctx, curl, t, stalled);
    // Must come before easy_cleanup, which destroys the handle this is read from.
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    lib.slist_free_all(list);
    lib.easy_cleanup(curl);
    // The specific causes come first, since curl's own code for them is general: a refusing sink
    // and an oversized body both end as a write error.
    if (t.sink_error) return Fail(std::move(*t.sink_error));
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(ContextError(ctx));
    if (stalled) return Fail(Error(std::move(*stalled)).WithKind(kErrStalled));
    if (t.too_large) return Fail(method + " " + CutText(url) + ": response too large");
    // OpenSSL's word for an answer in plain HTTP says nothing to whoever meets it.
    if (code == CURLE_SSL_CONNECT_ERROR &&
        std::string_view(errbuf).find("wrong version number") != std::string_view::npos) {
      return Fail(Error(method + " " + CutText(url) +
                        ": the registry answered in plain HTTP, not TLS: it must be listed as "
                        "insecure")
                      .WithKind(kErrPlainHttp));
    }
    if (code != CURLE_OK) {
      // The buffer usually says more than the fixed text for the code, which serves when curl left
      // it empty.
      return Fail(method + " " + CutText(url) + ": " +
                  CutText(errbuf[0] ? errbuf : lib.easy_strerror(code)));
    }
    return {};
  }

  // A token for `challenge`, fetched with the basic credentials when there are any.
  Result<std::string> FetchToken(const Context& ctx, const std::string& challenge) {
    auto url = TokenURL(challenge);
    if (!url) return Fail(std::move(url.error()));
    std::vector<std::string> headers;
    if (options.basic) {
      headers.push_back("Authorization: Basic " +
                        Base64(options.basic->username + ":" + options.basic->password));
    }
    // Certificates are checked unless the token server itself is on this machine. That is judged
    // by the realm's host, not by the registry's setting, because the realm may name a different
    // server.
    const bool loopback = Reference{.registry = HostOf(Origin(*url))}.IsInsecure();
    Response r;
    if (auto p = Perform(ctx, "GET", *url, headers, !loopback, r, nullptr, kErrorBodyLimit); !p) {
      return Fail(std::move(p.error()));
    }
    if (r.status != 200) {
      // Cutting off 7 characters is valid because TokenURL accepted the challenge. Only the realm
      // is reported, not the whole URL.
      return Fail("token request to " + CutText(ChallengeParams(challenge.substr(7))["realm"]) +
                  " failed with status " + std::to_string(r.status) + ": " + ErrorDetail(r.body));
    }
    return TokenFromResponse(r.body);
  }

  // One request to the registry, following its redirects and answering its challenge.
  Result<Response> Do(const Context& ctx, const Reference& ref, const std::string& method,
                      const std::string& path, const std::vector<std::string>& extra,
                      const std::function<Result<>(std::string_view)>* sink, std::size_t limit) {
    // Empty as long as no request to this registry has been answered; then https is tried first.
    std::string scheme;
    {
      std::lock_guard lock(mu);
      scheme = schemes[ref.registry];
    }
    const bool insecure = ref.IsInsecure();
    std::string base = Endpoint(ref);
    const std::string registry_host = HostOf(Origin(base));
    std::string authorization;
    {
      std::lock_guard lock(mu);
      // A token from an earlier call for the same repository spares the round of challenge and
      // login. It goes before basic credentials, which are used only when there is none.
      if (auto it = tokens.find(ref.registry + " " + ref.repository); it != tokens.end()) {
        authorization = "Authorization: Bearer " + it->second;
      }
    }
    if (authorization.empty() && options.basic) {
      authorization =
          "Authorization: Basic " + Base64(options.basic->username + ":" + options.basic->password);
    }
    bool challenged = false;
    std::string url;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      // An empty URL asks for the registry's own address to be built: in the first round, and
      // again after the change to plain HTTP.
      if (url.empty()) {
        const std::string s = scheme.empty() ? "https" : scheme;
        url = s + "://" + registry_host + path;
      }
      const std::string origin = Origin(url);
      // Host and port are compared, without the scheme. Credentials go only to the registry
      // itself: after a redirect to a storage server this is false, and the authorization header
      // is left out.
      const bool same_host = HostOf(origin) == Lower(registry_host);
      std::vector<std::string> headers = extra;
      if (same_host && !authorization.empty()) headers.push_back(authorization);
      Response r;
      // Skipping certificate checks is limited to the insecure registry's own host; a server it
      // redirects to is verified as usual.
      auto p = Perform(ctx, method, url, headers, !(insecure && same_host), r, sink, limit);
      if (!p) {
        // An insecure registry that does not speak TLS is asked again over plain HTTP.
        if (insecure && same_host && scheme.empty() && url.starts_with("https://") && !ctx.Done() &&
            !p.error().Text().starts_with("context")) {
          // Setting the scheme makes this happen once at most, since the condition asks for an
          // empty one.
          scheme = "http";
          url.clear();
          // Balances the loop's increment, so that this attempt does not use up a redirect.
          --hop;
          continue;
        }
        return Fail(std::move(p.error()));
      }
      if (same_host && scheme.empty()) {
        // Any answer settles the scheme, whatever its status. Later calls start with it and skip
        // the failed TLS attempt.
        scheme = url.substr(0, url.find(':'));
        std::lock_guard lock(mu);
        schemes[ref.registry] = scheme;
      }
      // Answered once per call. A second 401, with a fresh token, goes back to the caller as the
      // final response.
      if (r.status == 401 && same_host && !challenged) {
        challenged = true;
        const std::string challenge = r.headers["www-authenticate"];
        if (Lower(challenge).starts_with("bearer ")) {
          auto t = FetchToken(ctx, challenge);
          if (!t) return Fail(std::move(t.error()));
          authorization = "Authorization: Bearer " + *t;
          std::lock_guard lock(mu);
          // Replaces an older token for this repository, such as one that is no longer accepted.
          tokens[ref.registry + " " + ref.repository] = *t;
        } else if (!options.basic) {
          // There is nothing to log in with, so the 401 itself is the result.
          return r;
        }
        --hop;
        continue;
      }
      // A 3xx status without a location cannot be followed and is returned like any other answer.
      if (r.status >= 300 && r.status < 400 && r.headers.contains("location")) {
        auto target = RedirectTarget(url, r.headers["location"]);
        if (!target) return Fail(method + " " + CutText(path) + ": " + target.error().Text());
        // The next round compares the new host with the registry's before adding credentials.
        url = std::move(*target);
        continue;
      }
      return r;
    }
    return Fail(method + " " + path + ": stopped after " + std::to_string(kMaxRedirects) +
                " redirects");
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Defined here and not in the header, because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

namespace {

Error StatusError(const std::string& method, const Reference& ref, const std::string& what,
                  const Response& r) {
  // Gives, for example, "GET manifest of host.example/a:v1: status 404: CODE: message"; the last
  // part is left out when the body says nothing.
  std::string text =
      method + " " + what + " of " + ref.FullName() + ": status " + std::to_string(r.status);
  if (const std::string detail = ErrorDetail(r.body); !detail.empty()) text += ": " + detail;
  return Error(std::move(text));
}

}  // namespace

// Finds out media type and digest without fetching the body. The digest is the registry's word
// alone unless the fallback to GetManifest runs, where it is computed.
Result<Manifest> Client::HeadManifest(const Context& ctx, const Reference& ref) {
  auto r = impl_->Do(ctx, ref, "HEAD", "/v2/" + ref.repository + "/manifests/" + ref.Identifier(),
                     {"Accept: " + ManifestAccept()}, nullptr, kErrorBodyLimit);
  if (!r) return Fail(std::move(r.error()));
  if (r->status != 200) return Fail(StatusError("HEAD", ref, "manifest", *r));
  Manifest m;
  m.media_type = r->headers["content-type"];
  const std::string header = r->headers["docker-content-digest"];
  if (header.empty()) {
    // Not every registry reports it on HEAD: the body tells.
    auto full = GetManifest(ctx, ref);
    if (!full) return Fail(std::move(full.error()));
    // Emptied so that the result looks the same whichever way it was obtained.
    full->body.clear();
    return full;
  }
  // The digest names the image's file and the manifest's URL: only its one form passes.
  auto digest = CheckedContentDigest(header);
  if (!digest) return Fail("HEAD manifest of " + ref.FullName() + ": " + digest.error().Text());
  m.digest = std::move(*digest);
  return m;
}

Result<Manifest> Client::GetManifest(const Context& ctx, const Reference& ref,
                                     std::string_view identifier) {
  // An identifier given by the caller replaces the tag or digest of the reference, which allows
  // another manifest of the same repository to be fetched.
  const std::string id = identifier.empty() ? ref.Identifier() : std::string(identifier);
  auto r = impl_->Do(ctx, ref, "GET", "/v2/" + ref.repository + "/manifests/" + id,
                     {"Accept: " + ManifestAccept()}, nullptr, kManifestLimit);
  if (!r) return Fail(std::move(r.error()));
  if (r->status != 200) return Fail(StatusError("GET", ref, "manifest", *r));
  Manifest m;
  m.media_type = r->headers["content-type"];
  m.body = std::move(r->body);
  Sha256 sum;
  sum.Update(m.body);
  const std::string actual = sum.Digest();
  // Only a sha256 identifier can be compared with the computed digest; for a tag there is nothing
  // to compare yet.
  if (id.starts_with("sha256:") && id != actual) {
    return Fail(Error("manifest of " + ref.Name() + "@" + id + " has digest " + actual)
                    .WithKind(kErrWrongBytes));
  }
  // The digest is the one of the bytes received; the registry's word for it must agree.
  if (const std::string& header = r->headers["docker-content-digest"];
      !header.empty() && header != actual) {
    return Fail(Error("manifest of " + ref.FullName() + " has digest " + actual +
                      ", the registry reported " + gocompat::Quote(CutText(header)))
                    .WithKind(kErrWrongBytes));
  }
  // Always the computed digest, so it matches the body even when the registry sent no header.
  m.digest = actual;
  return m;
}

// Streams a blob into `sink` and returns its length. The digest is known only after the last byte,
// so the sink has already received data when a mismatch is found: what it stored counts only once
// this returns without an error.
Result<std::int64_t> Client::GetBlob(const Context& ctx, const Reference& ref,
                                     std::string_view digest,
                                     const std::function<Result<>(std::string_view)>& sink,
                                     std::optional<std::int64_t> size) {
  // Refused before any request, since the hash computed below is SHA-256 and could not confirm
  // another algorithm.
  if (!digest.starts_with("sha256:")) {
    return Fail("unsupported digest algorithm: " + std::string(digest));
  }
  Sha256 sum;
  std::int64_t total = 0;
  std::function<Result<>(std::string_view)> checked = [&](std::string_view chunk) -> Result<> {
    // Refused as soon as it outgrows what the manifest declares: an endless answer never
    // reaches the disk beyond that.
    if (size && static_cast<std::int64_t>(chunk.size()) > *size - total) {
      return Fail(Error("blob " + std::string(digest) + " of " + ref.Name() +
                        " is longer than its declared size of " + std::to_string(*size) + " bytes")
                      .WithKind(kErrWrongBytes));
    }
    sum.Update(chunk);
    total += static_cast<std::int64_t>(chunk.size());
    // A failing sink ends the transfer through OnBody, and its error comes back from Do.
    return sink(chunk);
  };
  auto r = impl_->Do(ctx, ref, "GET", "/v2/" + ref.repository + "/blobs/" + std::string(digest), {},
                     &checked, kErrorBodyLimit);
  if (!r) return Fail(std::move(r.error()));
  if (r->status != 200) return Fail(StatusError("GET", ref, "blob " + std::string(digest), *r));
  // Also catches a blob that ended early, for which there is no separate length check.
  if (const std::string actual = sum.Digest(); actual != digest) {
    return Fail(Error("blob " + std::string(digest) + " of " + ref.Name() + " has digest " + actual)
                    .WithKind(kErrWrongBytes));
  }
  return total;
}

}  // namespace ow::lib::registry
