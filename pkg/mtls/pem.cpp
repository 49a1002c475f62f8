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

  auto decoded = lib::gocompat::DecodeBase64(RemoveSpacesAndTabs(body.substr(0, end_index)));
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

Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("{}: {}", fallback, buf));
}

}  // namespace ow::mtls::internal
