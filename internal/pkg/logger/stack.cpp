#include "internal/pkg/logger/stack.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ow::logger {
namespace {

constexpr size_t kMaxFrames = 64;

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // One state for the process; libbacktrace caches what it has read in it.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

struct RawFrame {
  uintptr_t pc;
  StackFrame frame;
};

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* name = static_cast<std::string*>(data);
  if (symname != nullptr) *name = Demangle(symname);
}

int OnFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* raw = static_cast<std::vector<RawFrame>*>(data);
  if (pc == 0 || pc == static_cast<uintptr_t>(-1)) return 0;
  RawFrame r{pc, {}};
  if (function != nullptr) r.frame.function = Demangle(function);
  if (filename != nullptr) {
    r.frame.file = filename;
    r.frame.line = lineno;
  }
  raw->push_back(std::move(r));
  return raw->size() >= kMaxFrames ? 1 : 0;
}

// A frame of the logger's own sources (tests beside them excepted).
bool IsOwnFrame(const StackFrame& frame) {
  if (frame.file.empty()) {
    return frame.function.find("ow::logger::") != std::string::npos;
  }
  std::string_view file = frame.file;
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = file.substr(0, slash);
  return (dir == "internal/pkg/logger" || dir.ends_with("/internal/pkg/logger")) &&
         !file.ends_with("_test.cpp");
}

}  // namespace

[[gnu::noinline]] std::vector<StackFrame> CaptureStack() {
  std::vector<RawFrame> raw;
  raw.reserve(32);
  backtrace_state* state = State();
  if (state == nullptr) return {};
  backtrace_full(state, 1, OnFrame, IgnoreError, &raw);
  // Some compilers' debug information makes the reader repeat an inlined
  // function at one address with the line of its declaration: keep the first.
  std::vector<RawFrame> unique;
  unique.reserve(raw.size());
  for (RawFrame& r : raw) {
    if (!unique.empty() && unique.back().pc == r.pc && !r.frame.function.empty() &&
        unique.back().frame.function == r.frame.function) {
      continue;
    }
    unique.push_back(std::move(r));
  }
  std::vector<StackFrame> frames;
  frames.reserve(unique.size());
  for (size_t i = 0; i < unique.size(); ++i) {
    // Calls inlined at one address come first, the function that holds them
    // last. Debug information may name functions without their scope, so the
    // holding function takes its full name from the symbol table.
    if (i + 1 == unique.size() || unique[i + 1].pc != unique[i].pc) {
      std::string symbol;
      backtrace_syminfo(state, unique[i].pc, OnSymbol, IgnoreError, &symbol);
      if (!symbol.empty()) unique[i].frame.function = std::move(symbol);
    }
    frames.push_back(std::move(unique[i].frame));
  }
  return frames;
}

std::string FormatStack(std::span<const StackFrame> frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += frames[i].function.empty() ? "?" : frames[i].function;
    out += "\n\t";
    if (frames[i].file.empty()) {
      out += "?";
    } else {
      out += frames[i].file;
      out.push_back(':');
      out += std::to_string(frames[i].line);
    }
  }
  return out;
}

namespace detail {

std::string EntryStacktrace() {
  std::vector<StackFrame> frames = CaptureStack();
  size_t first = 0;
  while (first < frames.size() && IsOwnFrame(frames[first])) ++first;
  return FormatStack(std::span(frames).subspan(first));
}

}  // namespace detail
}  // namespace ow::logger
