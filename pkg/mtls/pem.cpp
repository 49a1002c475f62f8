#include "pkg/mtls/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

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

// One attempt at a block that starts at the front of `data` (after "-----BEGIN "). On success
// `rest` is what follows the block; on failure `rest` is where the search goes on.
std::optional<PEMBlock> DecodeAt(std::string_view after_begin, std::string_view& rest) {
  auto [type_line, body] = GetLine(after_begin);
  rest = body;
  if (!type_line.ends_with(kPEMEndOfLine)) return std::nullopt;
  type_line.remove_suffix(kPEMEndOfLine.size());

  PEMBlock block;
  block.type = std::string(type_line);
  for (;;) {
    if (body.empty()) return std::nullopt;
    auto [line, next] = GetLine(body);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[std::string(TrimSpace(line.substr(0, colon)))] =
        std::string(TrimSpace(line.substr(colon + 1)));
    body = next;
  }
  rest = body;

  std::size_t end_index;
  std::size_t end_trailer_index;
  if (block.headers.empty() && body.starts_with(kPEMEnd.substr(1))) {
    // An empty block: the end line follows at once.
    end_index = 0;
    end_trailer_index = kPEMEnd.size() - 1;
  } else {
    end_index = body.find(kPEMEnd);
    if (end_index == std::string_view::npos) return std::nullopt;
    end_trailer_index = end_index + kPEMEnd.size();
  }
  std::string_view end_trailer = body.substr(end_trailer_index);
  std::size_t end_trailer_len = type_line.size() + kPEMEndOfLine.size();
  if (end_trailer.size() < end_trailer_len) return std::nullopt;
  std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
  end_trailer = end_trailer.substr(0, end_trailer_len);
  if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kPEMEndOfLine)) {
    return std::nullopt;
  }
  if (!GetLine(rest_of_end_line).first.empty()) return std::nullopt;

  auto decoded = DecodeBase64(RemoveSpacesAndTabs(body.substr(0, end_index)));
  if (!decoded) return std::nullopt;
  block.bytes = std::move(*decoded);
  rest = GetLine(body.substr(end_index + kPEMEnd.size() - 1)).second;
  return block;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view& data) {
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
    if (auto block = DecodeAt(after_begin, next)) {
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

Result<std::string> DecodeBase64(std::string_view src) {
  static constexpr auto kDecodeMap = [] {
    std::array<std::uint8_t, 256> m{};
    m.fill(0xff);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return m;
  }();
  auto corrupt = [](std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // One quantum of up to four characters.
    std::array<std::uint32_t, 4> dbuf{};
    int dlen = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - static_cast<std::size_t>(j));  // padding is required
      }
      char in = src[si++];
      std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (newline(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // trailing garbage
      dlen = j;
      done = true;
      break;
    }
    std::uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                     static_cast<char>(val)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    if (done) break;
  }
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
