// PEM texts as the certificate package reads them (the authority handed out at a gossip join,
// configured certificate and key files): every block in turn, checked against a plain reading
// that tries each begin line on its own and searches the rest of the text for it, so the reader
// must find the same blocks with the same rests; then the text as an authority, within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/gocompat/gocompat.h"
#include "pkg/mtls/mtls.h"
#include "pkg/mtls/pem.h"

namespace {

using ow::mtls::internal::PEMBlock;

constexpr std::string_view kStart = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kEndOfLine = "-----";

std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  std::string_view line = data, rest;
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
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One attempt at the block after a begin line; `rest` is where the search goes on.
std::optional<PEMBlock> Attempt(std::string_view after_begin, std::string_view& rest) {
  auto [type_line, body] = GetLine(after_begin);
  rest = body;
  if (!type_line.ends_with(kEndOfLine)) return std::nullopt;
  type_line.remove_suffix(kEndOfLine.size());
  PEMBlock block;
  block.type = std::string(type_line);
  for (;;) {
    if (body.empty()) return std::nullopt;
    auto [line, next] = GetLine(body);
    if (line.starts_with(kEndOfLine)) break;  // begins or ends a block: no header
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[std::string(TrimSpace(line.substr(0, colon)))] =
        std::string(TrimSpace(line.substr(colon + 1)));
    body = next;
  }
  rest = body;
  std::size_t end = 0, trailer = kEnd.size() - 1;
  if (!block.headers.empty() || !body.starts_with(kEnd.substr(1))) {
    end = body.find(kEnd);
    if (end == std::string_view::npos) return std::nullopt;
    trailer = end + kEnd.size();
  }
  std::string_view end_line = body.substr(trailer);
  const std::size_t len = type_line.size() + kEndOfLine.size();
  if (end_line.size() < len || !end_line.starts_with(type_line) ||
      !end_line.substr(0, len).ends_with(kEndOfLine) ||
      !GetLine(end_line.substr(len)).first.empty()) {
    return std::nullopt;
  }
  std::string base64;
  for (char c : body.substr(0, end)) {
    if (c != ' ' && c != '\t') base64.push_back(c);
  }
  auto bytes = ow::lib::gocompat::DecodeBase64(base64);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  rest = GetLine(body.substr(end + kEnd.size() - 1)).second;
  return block;
}

std::optional<PEMBlock> PlainDecode(std::string_view& data) {
  std::string_view rest = data;
  for (;;) {
    std::string_view after;
    if (rest.starts_with(kStart.substr(1))) {
      after = rest.substr(kStart.size() - 1);
    } else if (auto i = rest.find(kStart); i != std::string_view::npos) {
      after = rest.substr(i + kStart.size());
    } else {
      return std::nullopt;
    }
    std::string_view next;
    if (auto block = Attempt(after, next)) {
      data = next;
      return block;
    }
    rest = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view got = text, want = text;
  for (;;) {
    auto block = ow::mtls::internal::DecodePEM(got);
    auto expected = PlainDecode(want);
    if (block.has_value() != expected.has_value() || got.data() != want.data() ||
        got.size() != want.size()) {
      std::abort();
    }
    if (!block) break;
    if (block->type != expected->type || block->headers != expected->headers ||
        block->bytes != expected->bytes) {
      std::abort();
    }
  }
  (void)ow::mtls::DistinctAuthorities(text);
  return 0;
}
