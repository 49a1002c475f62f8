// The calling thread's stack with function names and source locations, read
// from the program's debug information where it has some.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ow::logger {

struct StackFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

// Innermost first, starting with the caller of CaptureStack; inlined calls
// are frames of their own when the debug information tells them.
std::vector<StackFrame> CaptureStack();

// One frame after another, each as the function, a new line, a tab and
// "file:line", separated by new lines.
std::string FormatStack(std::span<const StackFrame> frames);

namespace detail {
// The trace that entries carry under "stacktrace": the stack of the code that
// made the entry, without the logger's own frames.
std::string EntryStacktrace();
}  // namespace detail

}  // namespace ow::logger
