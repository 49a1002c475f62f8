// The operator's terminal: raw mode on standard input, its window size, and SIGWINCH.
#pragma once

#include <termios.h>

#include <functional>
#include <mutex>

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "lib/base/error.h"

namespace ow::cli::cmd::container {

bool IsTerminal(int fd);

// The mode `fd` had before MakeRaw; Restore puts it back (any number of times, from any
// thread).
class SavedTerminal {
 public:
  // Switches `fd` to raw mode: no echo, no line editing, no signals from keys, bytes as typed.
  Result<> MakeRaw(int fd);
  void Restore();

 private:
  std::mutex mu_;
  int fd_ = -1;
  termios saved_{};
  bool changed_ = false;
};

// Rows, columns and the pixel width and height of the terminal on `fd`.
Result<client::gen::WindowSize> GetWindowSize(int fd);

// Starts a thread that calls `send` with the window size of standard input once now and after
// every SIGWINCH (signals that arrive while one is pending count once). Sizes that cannot be
// read are skipped. The thread lives until the process ends.
void StartResizeTask(std::function<void(const client::gen::WindowSize&)> send);

}  // namespace ow::cli::cmd::container
