#include "pkg/mtls/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "lib/gocompat/gocompat.h"

namespace ow::mtls::internal {
namespace {

constexpr std::string_view kPEMStart = "\n-----BEGIN ";
constexpr std::string_view kPEMEnd = "\n-----END ";
constexpr std::string_view kPEMEndOfLine = "-----";

// The first line of `data` without its trailing spaces, tabs and carriage returns, and the rest
// after the line break.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  std::string_view line = data;
  std::string_view rest;
  if (auto i = data.find('\n'); i != std::string_view::npos) {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string RemoveSpacesAndTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// Characters that cannot stand in a block's base64 body (spaces and tabs are removed first, line
// breaks are skipped): one of them fails the body's decoding.
bool NotBase64(char c) {
  return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// The searches of one DecodePEM call. Each attempt at a block starts past the one before it, so
// the end line an attempt finds, and what is known of the text before it, hold for every later
// attempt that starts before that line: however many bad begin lines the text holds, each byte
// is looked at a few times only.
class Scanner {
 public:
  explicit Scanner(std::string_view data) : data_(data) {}

  // Where in `data` the view `s` starts.
  std::size_t Offset(std::string_view s) const {
    return static_cast<std::size_t>(s.data() - data_.data());
  }

  // The first end marker ("\n-----END ") at or after `from`, npos when there is none.
  std::size_t FindEnd(std::size_t from) {
    if (end_from_ != kNone && end_from_ <= from && (end_ == kNone || end_ >= from)) return end_;
    end_from_ = from;
    end_ = data_.find(kPEMEnd, from);
    line_last_ = kUnknown;
    body_from_ = kNone;
    return end_;
  }

  // Whether the end line of the marker found last holds nothing but blanks from `from` on.
  bool EndLineBlankFrom(std::size_t from) {
    if (line_last_ == kUnknown) {
      const std::size_t text = end_ + kPEMEnd.size();
      std::size_t stop = data_.find('\n', text);
      if (stop == kNone) stop = data_.size();
      line_last_ = kNone;
      for (std::size_t i = stop; i > text; --i) {
        const char c = data_[i - 1];
        if (c != ' ' && c != '\t' && c != '\r') {
          line_last_ = i - 1;
          break;
        }
      }
    }
    return line_last_ == kNone || line_last_ < from;
  }

  // False when the text from `from` to the marker found last holds a character that fails its
  // base64 decoding; true says only that its decoding must be tried.
  bool MayBeBase64(std::size_t from) {
    if (body_from_ == kNone || from < body_from_) {
      body_from_ = from;
      bad_ = kNone;
      for (std::size_t i = end_; i > from; --i) {
        if (NotBase64(data_[i - 1])) {
          bad_ = i - 1;
          break;
        }
      }
    }
    return bad_ == kNone || bad_ < from;
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;
  static constexpr std::size_t kUnknown = kNone - 1;

  std::string_view data_;
  std::size_t end_from_ = kNone;  // where the search for end_ started
  std::size_t end_ = kNone;
  std::size_t line_last_ = kUnknown;  // last non-blank character of end_'s line, after "END "
  std::size_t body_from_ = kNone;     // bad_: the last character of [body_from_, end_) that
  std::size_t bad_ = kNone;           // base64 cannot hold
};

// One attempt at a block that starts at the front of `after_begin` (after "-----BEGIN "). On
// success `rest` is what follows the block; on failure `rest` is where the search goes on.
std::optional<PEMBlock> DecodeAt(Scanner& scan, std::string_view after_begin,
                                 std::string_view& rest) {
  auto [type_line, body] = GetLine(after_begin);
  rest = body;
  if (!type_line.ends_with(kPEMEndOfLine)) return std::nullopt;
  type_line.remove_suffix(kPEMEndOfLine.size());

  PEMBlock block;
  block.type = std::string(type_line);
  for (;;) {
    if (body.empty()) return std::nullopt;
    auto [line, next] = GetLine(body);
    // A line of dashes begins or ends a block and is no header, so a header scan never runs
    // past the begin line of a later attempt: each line is read as a header once at most.
    if (line.starts_with(kPEMEndOfLine)) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[std::string(TrimSpace(line.substr(0, colon)))] =
        std::string(TrimSpace(line.substr(colon + 1)));
    body = next;
  }
  rest = body;

  const std::size_t end_trailer_len = type_line.size() + kPEMEndOfLine.size();
  std::size_t end_index;
  if (block.headers.empty() && body.starts_with(kPEMEnd.substr(1))) {
    // An empty block: the end line follows at once.
    end_index = 0;
    std::string_view end_trailer = body.substr(kPEMEnd.size() - 1);
    if (end_trailer.size() < end_trailer_len) return std::nullopt;
    if (!end_trailer.starts_with(type_line) ||
        !end_trailer.substr(0, end_trailer_len).ends_with(kPEMEndOfLine) ||
        !GetLine(end_trailer.substr(end_trailer_len)).first.empty()) {
      return std::nullopt;
    }
  } else {
    const std::size_t from = scan.Offset(body);
    const std::size_t end = scan.FindEnd(from);
    if (end == std::string_view::npos) return std::nullopt;
    end_index = end - from;
    std::string_view end_trailer = body.substr(end_index + kPEMEnd.size());
    if (end_trailer.size() < end_trailer_len) return std::nullopt;
    if (!end_trailer.starts_with(type_line) ||
        !end_trailer.substr(0, end_trailer_len).ends_with(kPEMEndOfLine) ||
        !scan.EndLineBlankFrom(scan.Offset(end_trailer) + end_trailer_len) ||
        !scan.MayBeBase64(from)) {
      return std::nullopt;
    }
  }

  auto decoded = lib::gocompat::DecodeBase64(RemoveSpacesAndTabs(body.substr(0, end_index)));
  if (!decoded) return std::nullopt;
  block.bytes = std::move(*decoded);
  rest = GetLine(body.substr(end_index + kPEMEnd.size() - 1)).second;
  return block;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view& data) {
  Scanner scan(data);
  std::string_view rest = data;
  for (;;) {
    std::string_view after_begin;
    if (rest.starts_with(kPEMStart.substr(1))) {
      after_begin = rest.substr(kPEMStart.size() - 1);
    } else if (auto i = rest.find(kPEMStart); i != std::string_view::npos) {
      after_begin = rest.substr(i + kPEMStart.size());
    } else {
      return std::nullopt;  // `data` stays as it was, as nothing was consumed
    }
    std::string_view next;
    if (auto block = DecodeAt(scan, after_begin, next)) {
      data = next;
      return block;
    }
    // A likely looking but invalid block: search again after its first line.
    rest = next;
  }
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  std::array<unsigned char, 65> line{};
  for (std::size_t i = 0; i < der.size(); i += 48) {
    std::size_t n = std::min<std::size_t>(48, der.size() - i);
    int len = EVP_EncodeBlock(line.data(), reinterpret_cast<const unsigned char*>(der.data() + i),
                              static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(len));
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("{}: {}", fallback, buf));
}

}  // namespace ow::mtls::internal
