// Waiting on a socket a network library opened (the PostgreSQL register's
// client waits this way): ready for reading once data arrives and not
// before, ready for writing once connected, and a connection that fails is
// reported as ready (the library then reads the error) instead of waited out.
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include "platform/net.h"

namespace sz::test {
namespace {

struct Pair {
  Pair() {
    listener = ListenOnLoopback(1, &port);
    client = StartConnect(port);
    EXPECT_TRUE(WaitReadable(listener, 10000));
    server = AcceptConnection(listener);
  }
  ~Pair() {
    CloseSocket(client);
    CloseSocket(server);
    CloseSocket(listener);
  }
  int port = 0;
  SocketFd listener = kNoSocket, client = kNoSocket, server = kNoSocket;
};

TEST(WaitForSocket, ReadableOnlyOnceDataArrives) {
  Pair pair;
  ASSERT_NE(pair.server, kNoSocket);
  ASSERT_TRUE(platform::WaitForSocket(static_cast<intptr_t>(pair.client), false, true, 10000)) << "connected";
  EXPECT_FALSE(platform::WaitForSocket(static_cast<intptr_t>(pair.client), true, false, 200)) << "nothing sent yet";
  ASSERT_EQ(Send(pair.server, "x", 1), 1);
  EXPECT_TRUE(platform::WaitForSocket(static_cast<intptr_t>(pair.client), true, false, 10000));
  char c = 0;
  EXPECT_EQ(Receive(pair.client, &c, 1), 1);
  EXPECT_FALSE(platform::WaitForSocket(static_cast<intptr_t>(pair.client), true, false, 200)) << "all read";
}

TEST(WaitForSocket, FailedConnectionIsReportedNotWaitedOut) {
  int port = 0;
  SocketFd closed = ListenOnLoopback(1, &port);
  CloseSocket(closed);  // nothing listens on `port` any more
  SocketFd fd = StartConnect(port);
  // A wait that missed the failure would return false after the whole time.
  EXPECT_TRUE(platform::WaitForSocket(static_cast<intptr_t>(fd), false, true, 20000));
  CloseSocket(fd);
}

}  // namespace
}  // namespace sz::test
