#include "internal/pkg/sshserver/authorized_keys.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "internal/pkg/sshserver/libssh.h"
#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct KeyFree {
  void operator()(ssh_key k) const { Ssh().ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The key in `blob`, whose type is the blob's own first field; `b64` is the same blob as text.
KeyPtr ImportBlob(const std::string& blob, const std::string& b64) {
  if (blob.size() < 4) return nullptr;
  const uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
  if (len > blob.size() - 4) return nullptr;
  const std::string name = blob.substr(4, len);
  const ssh_keytypes_e type = Ssh().ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (Ssh().ssh_pki_import_pubkey_base64(b64.c_str(), type, &key) != SSH_OK) return nullptr;
  return KeyPtr(key);
}

// "base64 [comment]": the key when the field holds one.
KeyPtr ParseKeyField(std::string_view in, std::string* blob) {
  in = TrimSpace(in);
  const std::string b64(in.substr(0, in.find_first_of(" \t")));
  auto decoded = lib::gocompat::DecodeBase64(b64);
  if (!decoded) return nullptr;
  *blob = std::move(*decoded);
  return ImportBlob(*blob, b64);
}

// One authorized_keys line: the key of "type base64 [comment]", or of the same after options.
KeyPtr ParseKeyText(std::string_view line, std::string* blob) {
  std::string_view in = TrimSpace(line);
  if (in.empty() || in[0] == '#') return nullptr;
  // The type word itself is not needed: the blob names its type.
  const auto i = in.find_first_of(" \t");
  if (i == std::string_view::npos) return nullptr;
  if (KeyPtr key = ParseKeyField(in.substr(i), blob)) return key;
  // Options first: up to the first blank outside double quotes.
  bool quoted = false;
  size_t k = 0;
  for (; k < in.size(); ++k) {
    const char c = in[k];
    if (!quoted && (c == ' ' || c == '\t')) break;
    if (c == '"' && (k == 0 || in[k - 1] != '\\')) quoted = !quoted;
  }
  while (k < in.size() && (in[k] == ' ' || in[k] == '\t')) ++k;
  if (k >= in.size()) return nullptr;
  const std::string_view rest = in.substr(k);
  const auto j = rest.find_first_of(" \t");
  if (j == std::string_view::npos) return nullptr;
  return ParseKeyField(rest.substr(j), blob);
}

}  // namespace

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  if (const auto& lib = LoadLibssh(); !lib) return Fail(lib.error());
  std::string blob;
  if (!ParseKeyText(line, &blob)) return Fail("ssh: no key found");
  return blob;
}

Result<bool> hasAuthorizedKey(int fd, ssh_key_struct* key) {
  if (const auto& lib = LoadLibssh(); !lib) return Fail(lib.error());
  std::string buf;
  char chunk[16384];
  bool eof = false;
  size_t pos = 0;  // start of the next line in buf
  for (;;) {
    auto nl = buf.find('\n', pos);
    if (nl == std::string::npos && !eof) {
      if (buf.size() - pos >= kMaxLine) break;  // a line longer than the limit ends the reading
      buf.erase(0, pos);
      pos = 0;
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // a read error ends the reading
      if (n == 0) eof = true;
      buf.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
      continue;
    }
    std::string_view line;
    if (nl == std::string::npos) {
      if (pos >= buf.size()) break;
      if (buf.size() - pos >= kMaxLine) break;
      line = std::string_view(buf).substr(pos);
      pos = buf.size();
    } else {
      if (nl - pos >= kMaxLine) break;
      line = std::string_view(buf).substr(pos, nl - pos);
      pos = nl + 1;
    }
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::string blob;
    KeyPtr candidate = ParseKeyText(trimmed, &blob);
    if (!candidate) return Fail("while parsing authorized_keys: ssh: no key found");
    if (Ssh().ssh_key_cmp(candidate.get(), key, SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return Fail("public key not found in authorized_keys");
}

}  // namespace ow::sshserver
