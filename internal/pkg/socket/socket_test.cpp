/*
 * Passes descriptors over a socket pair and checks what ReceiveFds makes of them: their number,
 * the close-on-exec flag, that they work, and the error text on a descriptor that is not a socket.
 * Each message is received before the next is sent, so messages do not mix on the stream.
 */
#include "internal/pkg/socket/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ow::socket {
namespace {

// Sends `data` with `fds` in one SCM_RIGHTS control message (none when empty).
void Send(int conn, std::string_view data, const std::vector<int>& fds) {
  // sendmsg only reads the buffer, so casting away const changes nothing.
  iovec iov{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    // msg_controllen includes the padding after the data, cmsg_len below does not. The control
    // buffer has room for 8 descriptors.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(conn, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

TEST(ReceiveFdsTest, GivesEveryPassedDescriptorCloseOnExec) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // without close-on-exec: the receiver sets it
  UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);

  struct Case {
    std::vector<int> fds;
    int control_messages;
  };
  // The write end passed twice must arrive as two descriptors, and a message without any must
  // count 0 control messages.
  const Case cases[] = {{{w.Get()}, 1}, {{r.Get(), w.Get(), w.Get()}, 1}, {{}, 0}};
  for (const Case& c : cases) {
    Send(a.Get(), "pts", c.fds);
    auto passed = ReceiveFds(b.Get());
    ASSERT_TRUE(passed) << passed.error().Text();
    EXPECT_EQ(passed->control_messages, c.control_messages);
    ASSERT_EQ(passed->fds.size(), c.fds.size());
    for (const UniqueFd& fd : passed->fds) {
      EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  // The first passed descriptor is a working copy of the write end.
  Send(a.Get(), "x", {w.Get()});
  auto passed = ReceiveFds(b.Get());
  ASSERT_TRUE(passed);
  ASSERT_EQ(::write(passed->fds[0].Get(), "y", 1), 1);
  char got = 0;
  // Reading the byte from the original pipe proves that the passed descriptor refers to the same
  // pipe.
  ASSERT_EQ(::read(r.Get(), &got, 1), 1);
  EXPECT_EQ(got, 'y');
}

TEST(ReceiveFdsTest, FailsWithTheErrnoText) {
  // recvmsg on /dev/null fails with ENOTSOCK, which gives a fixed text to compare.
  UniqueFd not_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto passed = ReceiveFds(not_socket.Get());
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().Text(), "socket operation on non-socket");
}

}  // namespace
}  // namespace ow::socket
