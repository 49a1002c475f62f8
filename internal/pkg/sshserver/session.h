// One SSH session as the command handlers see it: the request, and the
// client's input, output and error streams as local sockets that the
// connection's task relays to and from the channel.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::sshserver {

struct SessionRequest {
  std::string user;
  std::string remote;                // the client's address
  std::string raw_command;           // as the client sent it; empty for a shell
  std::vector<std::string> command;  // raw_command split into words
  std::string subsystem;             // the last subsystem requested, even when refused
  bool pty = false;                  // a terminal was requested
  std::vector<std::string> env;      // "NAME=value" as requested; recorded, not used
};

class Session {
 public:
  // Takes the three stream sockets. `done_fd` turns readable once the
  // connection has ended; it stays the caller's.
  Session(SessionRequest request, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd,
          int done_fd);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionRequest& Request() const { return request_; }
  const std::vector<std::string>& Command() const { return request_.command; }
  const std::string& RawCommand() const { return request_.raw_command; }

  // Writes all of `data` to the client's output or error stream.
  Result<void> Write(std::string_view data);
  Result<void> WriteStderr(std::string_view data);
  // Reads the client's input: 0 at its end, or once `stop_fd` (when given)
  // turns readable.
  Result<size_t> Read(std::span<char> buf, int stop_fd = -1);

  int StderrFd() const { return stderr_fd_.Get(); }
  int DoneFd() const { return done_fd_; }

  // The exit status sent once the handler has returned (0 unless set).
  void Exit(int status) { exit_status_ = status; }
  int ExitStatus() const { return exit_status_; }

 private:
  SessionRequest request_;
  UniqueFd stdin_fd_, stdout_fd_, stderr_fd_;
  int done_fd_;
  int exit_status_ = 0;
};

// Writes all of `data` to the socket `fd` (no SIGPIPE when its peer is gone).
Result<void> SendAll(int fd, std::string_view data);

}  // namespace ow::sshserver
