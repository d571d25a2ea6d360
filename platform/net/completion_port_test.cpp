/*
 * Exercises CompletionPort over real loopback TCP connections. Each test gets connected pairs from
 * Loopback, hands the server end to a port, posts operations and checks what Wait returns. The
 * fixture's Next and ExpectNothing turn Wait into assertions: a long time-out that only a hang
 * reaches, and a short window that must stay empty. Single-threaded tests check the receive, send,
 * file-send, close and shutdown contracts. Multi-threaded ones read WaitingForTest and
 * WakeupsForTest to prove one completion wakes one sleeper and that a handler's own finished posts
 * stay with it; the load test checks every post completes exactly once.
 */
#include "platform/net/completion_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/testing/connect_loopback.h"

namespace net {
namespace {

constexpr int kWaitMs = 10000;  // generous: only reached when something hangs

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// holds, so a count means something only beside another taken the same way; 0 when the directory
// cannot be opened.
size_t CountOpenFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Ten-second receive and send time-outs on the client end make a WriteAll or ReadExactly that the
// port never serves fail instead of hanging the test.
void SetTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Resets the connection on close instead of a orderly FIN.
void CloseWithReset(UniqueFd& fd) {
  // Linger on with a zero time makes close send RST instead of FIN, so the port's pending
  // operations fail with ECONNRESET or EPIPE rather than seeing a 0-byte receive.
  linger lg{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.Reset();
}

// Loops until all n bytes are sent; an error or a zero return fails at once. MSG_NOSIGNAL keeps
// the test's own sends from raising SIGPIPE.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Loops until exactly n bytes arrive; a peer close, an error or the SO_RCVTIMEO time-out returns
// false, so a short stream never passes.
bool ReadExactly(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The same n and seed always give the same bytes, so a test can keep or rebuild the expected copy
// and compare it byte for byte with what arrived.
std::vector<char> Pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return v;
}

// A failed connect fails the test without stopping it; the invalid descriptor is still returned.
UniqueFd Connect(uint16_t port) {
  UniqueFd client = testing::ConnectLoopback(port);
  EXPECT_TRUE(client.Valid());
  SetTimeouts(client.Get());
  return client;
}

// A loopback TCP listener that hands out connected (client, server) pairs.
class Loopback {
 public:
  // Port 0 lets the kernel pick a free port, read back with Port(0).
  Loopback() { EXPECT_EQ(set_.Add("127.0.0.1", 0, nullptr), 0); }
  // Connects first, then waits for the listener to report the connection, so the Accept that
  // follows finds it.
  std::pair<UniqueFd, UniqueFd> Pair() {
    UniqueFd client = Connect(set_.Port(0));
    size_t index = 0;
    EXPECT_EQ(set_.WaitForAccept(&index, kWaitMs), ListenerSet::WaitResult::Ready);
    UniqueFd server = set_.Accept(index, nullptr, nullptr);
    EXPECT_TRUE(server.Valid());
    return {std::move(client), std::move(server)};
  }

 private:
  ListenerSet set_;
};

// True when poll reports an event within kWaitMs; used to be sure sent bytes have landed before
// the port first sees the socket.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

class CompletionPortTest : public ::testing::Test {
 protected:
  // A Wait that must yield a completion within kWaitMs; on failure the returned Completion keeps
  // its defaults.
  Completion Next() {
    Completion c;
    EXPECT_EQ(port_.Wait(&c, kWaitMs), WaitResult::Completed);
    return c;
  }
  // 50 ms is the window in which nothing may complete; the message shows what arrived instead.
  void ExpectNothing() {
    Completion c;
    EXPECT_EQ(port_.Wait(&c, 50), WaitResult::TimedOut)
        << "unexpected completion kind " << int(c.kind) << " bytes " << c.bytes;
  }

  // Declared before port_, so it is destroyed after the port.
  Loopback loopback_;
  CompletionPort port_;
};

TEST_F(CompletionPortTest, ReceiveGetsBytesThenZeroWhenThePeerCloses) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 7, 3);
  ASSERT_TRUE(id.Valid());
  char buf[16];
  ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
  // The refused post must also produce no completion, which the ExpectNothing below checks.
  EXPECT_FALSE(port_.PostReceive(id, buf, sizeof buf)) << "one receive at a time";
  ExpectNothing();
  ASSERT_TRUE(WriteAll(client.Get(), "hello", 5));
  Completion c = Next();
  EXPECT_EQ(c.key, 7u);
  EXPECT_EQ(c.generation, 3u);
  EXPECT_EQ(c.kind, IoKind::Receive);
  EXPECT_TRUE(c.ok);
  ASSERT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
  // The client's close sends FIN: the pending receive completes ok with 0 bytes.
  client.Reset();
  c = Next();
  EXPECT_EQ(c.kind, IoKind::Receive);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_TRUE(port_.CloseSocket(id));
  // Nothing was pending at the close, so no ECANCELED completion follows.
  ExpectNothing();
}

TEST_F(CompletionPortTest, DataThatArrivedBeforeThePostIsNotLost) {
  auto [client, server] = loopback_.Pair();
  ASSERT_TRUE(WriteAll(client.Get(), "abcdefg", 7));
  SocketId id = port_.Associate(std::move(server), 1, 1);
  ::usleep(20000);  // let the bytes land before anything is posted
  std::string got;
  // A 3-byte buffer forces several receives: the 7 bytes come back in pieces such as 3+3+1, each
  // the bytes of one recv.
  char buf[3];
  while (got.size() < 7) {
    ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
    Completion c = Next();
    ASSERT_TRUE(c.ok);
    ASSERT_GT(c.bytes, 0u);
    got.append(buf, c.bytes);
  }
  EXPECT_EQ(got, "abcdefg");
  ExpectNothing();
}

// A socket whose operations finish when they are posted stays out of the
// epoll set; the first one that has to wait puts it there, and its input
// still arrives.
TEST_F(CompletionPortTest, ASocketJoinsTheSetOnlyWhenAnOperationWaits) {
  auto [client, server] = loopback_.Pair();
  ASSERT_TRUE(WriteAll(client.Get(), "ping", 4));
  // The bytes are already there, so the receive below finishes when posted, with no epoll call.
  ASSERT_TRUE(Readable(server.Get()));
  SocketId id = port_.Associate(std::move(server), 1, 1);
  char buf[16];
  ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
  Completion c = Next();
  ASSERT_EQ(c.kind, IoKind::Receive);
  EXPECT_EQ(std::string(buf, c.bytes), "ping");
  ASSERT_TRUE(port_.PostSend(id, std::vector<char>{'p', 'o', 'n', 'g'}));
  EXPECT_EQ(Next().kind, IoKind::Send);
  // Both operations finished when posted, so the socket never joined the set.
  EXPECT_FALSE(port_.InSetForTest(id));

  ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
  // Nothing is left to read, so this receive has to wait, and that puts the socket in the set.
  EXPECT_TRUE(port_.InSetForTest(id));
  ExpectNothing();
  ASSERT_TRUE(WriteAll(client.Get(), "again", 5));
  c = Next();
  ASSERT_EQ(c.kind, IoKind::Receive);
  EXPECT_EQ(std::string(buf, c.bytes), "again");
  EXPECT_TRUE(port_.CloseSocket(id));
}

TEST_F(CompletionPortTest, SendCompletesOnlyWhenTheWholeBufferIsGone) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 2, 9);
  // Far more than the socket buffers of both ends hold.
  constexpr size_t kBig = 64u << 20;
  const std::vector<char> expected = Pattern(kBig, 1);
  ASSERT_TRUE(port_.PostSend(id, std::vector<char>(expected)));
  ExpectNothing();  // the peer reads nothing yet, so the send cannot finish

  std::vector<char> got(kBig);
  bool read_ok = false;
  // The reader runs on its own thread because this one must sit in Wait for the send's completion.
  std::thread reader([&] { read_ok = ReadExactly(client.Get(), got.data(), got.size()); });
  Completion c = Next();
  reader.join();
  EXPECT_EQ(c.kind, IoKind::Send);
  EXPECT_TRUE(c.ok);
  // One completion for the whole buffer, not one per partial write.
  EXPECT_EQ(c.bytes, kBig);
  ASSERT_TRUE(read_ok);
  EXPECT_TRUE(got == expected);
}

TEST_F(CompletionPortTest, QueuedSendsCompleteOnceEachInOrder) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 4, 1);
  // Every other one in a block of the caller's, an empty one among them;
  // each block is given back.
  const size_t sizes[] = {3u << 20, 0, 10, 5u << 20, 1, 7};
  // Static because the release is a captureless lambda turned into a plain function pointer, which
  // can reach no local.
  static int released = 0;
  // Reset here because a static keeps its value when the test is run again.
  released = 0;
  std::vector<char> all;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<char> part = Pattern(sizes[i], static_cast<unsigned>(i));
    all.insert(all.end(), part.begin(), part.end());
    if (i % 2 == 0) {
      ASSERT_TRUE(port_.PostSend(id, std::move(part)));
      continue;
    }
    // The +1 makes even the size-0 block a real allocation, so its deleter runs and is counted
    // like the others.
    char* block = static_cast<char*>(malloc(part.size() + 1));
    std::copy(part.begin(), part.end(), block);
    const auto release = [](void* b) {
      ++released;
      free(b);
    };
    ASSERT_TRUE(port_.PostSend(id, OwnedBytes(block, {release}), part.size()));
  }
  std::vector<char> got(all.size());
  bool read_ok = false;
  std::thread reader([&] { read_ok = ReadExactly(client.Get(), got.data(), got.size()); });
  std::vector<size_t> completed;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    Completion c = Next();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.kind, IoKind::Send);
    completed.push_back(c.bytes);
  }
  reader.join();
  // Completions come in posting order, each with its own size, the empty send's 0 included.
  EXPECT_EQ(completed, std::vector<size_t>(std::begin(sizes), std::end(sizes)));
  ASSERT_TRUE(read_ok);
  EXPECT_TRUE(got == all);
  // Every block goes back through its deleter, none through free or delete by the port.
  EXPECT_EQ(released, 3);
  ExpectNothing();
}

class TempFile {
 public:
  // The file is unlinked right after mkstemp, so it lives only while a descriptor to it is open
  // and nothing stays in /tmp.
  explicit TempFile(const std::vector<char>& contents) {
    char name[] = "/tmp/qvport-XXXXXX";
    fd_.Reset(::mkstemp(name));
    ::unlink(name);
    EXPECT_TRUE(WriteAllFile(contents));
  }
  // Gives the port its own descriptor to own and close, while TempFile keeps its own.
  UniqueFd Dup() const { return UniqueFd(::dup(fd_.Get())); }

 private:
  bool WriteAllFile(const std::vector<char>& v) {
    return ::pwrite(fd_.Get(), v.data(), v.size(), 0) == static_cast<ssize_t>(v.size());
  }
  UniqueFd fd_;
};

TEST_F(CompletionPortTest, SendFileSendsExactlyTheRangeAndFailsOnAShortFile) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 5, 1);
  const std::vector<char> contents = Pattern(3u << 20, 5);
  TempFile file(contents);

  constexpr off_t kOffset = 1000;
  // 2 MiB + 17 bytes from offset 1000 lie wholly inside the 3 MiB file.
  constexpr size_t kCount = (2u << 20) + 17;
  ASSERT_TRUE(port_.PostSendFile(id, file.Dup(), kOffset, kCount));
  // A zero-byte file send queued behind the first must complete after it, ok with 0 bytes.
  ASSERT_TRUE(port_.PostSendFile(id, file.Dup(), 0, 0));
  std::vector<char> got(kCount);
  bool read_ok = false;
  std::thread reader([&] { read_ok = ReadExactly(client.Get(), got.data(), got.size()); });
  Completion c = Next();
  reader.join();
  EXPECT_EQ(c.kind, IoKind::SendFile);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, kCount);
  ASSERT_TRUE(read_ok);
  // The bytes received must be exactly contents[1000 .. 1000 + kCount).
  EXPECT_TRUE(std::equal(got.begin(), got.end(), contents.begin() + kOffset));
  c = Next();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 0u);

  // A file that ends early must not pass for a complete reply.
  ASSERT_TRUE(port_.PostSendFile(id, file.Dup(), contents.size() - 10, 100));
  c = Next();
  EXPECT_EQ(c.kind, IoKind::SendFile);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, EIO);
  // The bytes that did go out are still reported alongside the error.
  EXPECT_EQ(c.bytes, 10u);
}

TEST(CompletionPortSigpipeTest, ResetPeerFailsPendingReceivesAndSendsWithoutSigpipe) {
  // Default SIGPIPE disposition would kill the test process on a plain send;
  // the port must take care of it from the moment it exists.
  struct sigaction old_action {};
  // The default action is set before the port exists, so only the port's constructor can make
  // SIGPIPE ignored; the old action is put back at the end.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old_action);
  Loopback loopback_;
  CompletionPort port_;
  auto Next = [&port_] {
    Completion c;
    EXPECT_EQ(port_.Wait(&c, kWaitMs), WaitResult::Completed);
    return c;
  };
  auto ExpectNothing = [&port_] {
    Completion c;
    EXPECT_EQ(port_.Wait(&c, 50), WaitResult::TimedOut);
  };

  // The receive is posted before the reset; the sends are posted after it, with a pause for the
  // RST to arrive, and 8 MiB is far more than the socket buffer holds, so they cannot finish
  // first.
  for (IoKind kind : {IoKind::Receive, IoKind::Send, IoKind::SendFile}) {
    SCOPED_TRACE(int(kind));
    auto [client, server] = loopback_.Pair();
    SocketId id = port_.Associate(std::move(server), 6, 2);
    char buf[64];
    TempFile file(Pattern(8u << 20, 2));
    if (kind == IoKind::Receive) {
      ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
      CloseWithReset(client);
    } else {
      CloseWithReset(client);
      ::usleep(20000);
      ASSERT_TRUE(kind == IoKind::Send ? port_.PostSend(id, Pattern(8u << 20, 3))
                                       : port_.PostSendFile(id, file.Dup(), 0, 8u << 20));
    }
    Completion c = Next();
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.key, 6u);
    EXPECT_FALSE(c.ok);
    // Which of the two errors appears depends on timing, so either is accepted.
    EXPECT_TRUE(c.error == ECONNRESET || c.error == EPIPE) << c.error;
    EXPECT_TRUE(port_.CloseSocket(id));
    ExpectNothing();
  }
  // A send after our own write side is shut raises SIGPIPE every time.
  for (IoKind kind : {IoKind::Send, IoKind::SendFile}) {
    SCOPED_TRACE(int(kind));
    auto [client, server] = loopback_.Pair();
    SocketId id = port_.Associate(std::move(server), 6, 3);
    TempFile file(Pattern(1000, 2));
    // Shuts our own side, so every send after it meets EPIPE.
    ASSERT_TRUE(port_.ShutdownSocket(id));
    ASSERT_TRUE(kind == IoKind::Send ? port_.PostSend(id, Pattern(1000, 3))
                                     : port_.PostSendFile(id, file.Dup(), 0, 1000));
    Completion c = Next();
    EXPECT_EQ(c.kind, kind);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, EPIPE);
    EXPECT_TRUE(port_.CloseSocket(id));
  }
  ::sigaction(SIGPIPE, &old_action, nullptr);
}

TEST_F(CompletionPortTest, CloseCancelsPendingOperationsOnceEachAndRetiresTheId) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 8, 4);
  auto buf = std::make_unique<char[]>(32);
  ASSERT_TRUE(port_.PostReceive(id, buf.get(), 32));
  // 64 MiB stays pending since nobody reads; the 10-byte send queues behind it.
  ASSERT_TRUE(port_.PostSend(id, Pattern(64u << 20, 4)));  // stays pending: nobody reads
  ASSERT_TRUE(port_.PostSend(id, Pattern(10, 5)));
  ExpectNothing();
  ASSERT_TRUE(port_.CloseSocket(id));
  // Freed right after the close returns: any later write into it by the port would be a use after
  // free that the leak and memory checkers report.
  buf.reset();  // the port must not touch it any more
  EXPECT_FALSE(port_.CloseSocket(id));
  // The dead id is refused before the null buffer is looked at.
  EXPECT_FALSE(port_.PostReceive(id, nullptr, 1));
  char other[4];
  EXPECT_FALSE(port_.PostReceive(id, other, sizeof other));
  EXPECT_FALSE(port_.PostSend(id, Pattern(1, 1)));
  EXPECT_FALSE(port_.ShutdownSocket(id));

  // Three pending operations, one receive and two sends, must each complete once as ECANCELED with
  // the old generation.
  std::map<IoKind, int> seen;
  for (int i = 0; i < 3; ++i) {
    Completion c = Next();
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, ECANCELED);
    EXPECT_EQ(c.generation, 4u);
    ++seen[c.kind];
  }
  EXPECT_EQ(seen[IoKind::Receive], 1);
  EXPECT_EQ(seen[IoKind::Send], 2);
  ExpectNothing();
  EXPECT_EQ(port_.OpenSocketsForTest(), 0u);

  // The table slot is reused, under a new serial: the old id stays dead and
  // the completions carry the new generation.
  auto [client2, server2] = loopback_.Pair();
  SocketId id2 = port_.Associate(std::move(server2), 8, 5);
  // The freed slot is the one handed out again.
  EXPECT_EQ(id2.index, id.index);
  EXPECT_NE(id2.serial, id.serial);
  EXPECT_FALSE(port_.PostReceive(id, other, sizeof other));
  ASSERT_TRUE(port_.PostReceive(id2, other, sizeof other));
  ASSERT_TRUE(WriteAll(client2.Get(), "x", 1));
  Completion c = Next();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.generation, 5u);
  EXPECT_EQ(c.bytes, 1u);
}

// A socket taken to be closed at once stays in the epoll set until its close:
// what its peer does meanwhile must reach no one, and the next socket in its
// slot (already non-blocking, as accepted) must get only its own completions.
TEST_F(CompletionPortTest, ASocketTakenToBeClosedLeavesNoEventBehind) {
  auto [client, server] = loopback_.Pair();
  // The socket is marked non-blocking already, so Associate leaves its flags alone.
  SocketId id = port_.Associate(std::move(server), 3, 1, /*nonblocking=*/true);
  ASSERT_TRUE(id.Valid());
  // Kept in the epoll set until its close, by request.
  UniqueFd taken = port_.TakeSocket(id, /*closing_at_once=*/true);
  ASSERT_TRUE(taken.Valid());
  // These bytes raise an input event on the taken socket, which must be dropped as one of a closed
  // id.
  ASSERT_TRUE(WriteAll(client.Get(), "late", 4));
  ExpectNothing();
  taken.Reset();
  client.Reset();
  ExpectNothing();
  EXPECT_EQ(port_.OpenSocketsForTest(), 0u);

  auto [client2, server2] = loopback_.Pair();
  // Lands in the same slot, so a stray event of the old socket would show up here.
  SocketId id2 = port_.Associate(std::move(server2), 3, 2, /*nonblocking=*/true);
  EXPECT_EQ(id2.index, id.index);
  char buf[8];
  ASSERT_TRUE(port_.PostReceive(id2, buf, sizeof buf));
  ASSERT_TRUE(WriteAll(client2.Get(), "new", 3));
  Completion c = Next();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.generation, 2u);
  EXPECT_EQ(std::string(buf, c.bytes), "new");
  ExpectNothing();
}

TEST_F(CompletionPortTest, ShutdownSocketMakesThePendingReceiveSeeAClose) {
  auto [client, server] = loopback_.Pair();
  SocketId id = port_.Associate(std::move(server), 9, 1);
  char buf[8];
  ASSERT_TRUE(port_.PostReceive(id, buf, sizeof buf));
  ASSERT_TRUE(port_.ShutdownSocket(id));
  Completion c = Next();
  EXPECT_EQ(c.kind, IoKind::Receive);
  // After shutdown the pending recv either fails or sees end of stream, depending on timing.
  EXPECT_TRUE(!c.ok || c.bytes == 0);
  // The socket is still the owner's to close, exactly once.
  EXPECT_TRUE(port_.CloseSocket(id));
  EXPECT_FALSE(port_.CloseSocket(id));
}

TEST_F(CompletionPortTest, PostedCompletionWakesABlockedWorker) {
  Completion got;
  WaitResult result = WaitResult::TimedOut;
  std::thread worker([&] { result = port_.Wait(&got); });
  ::usleep(20000);
  ASSERT_TRUE(port_.PostCompletion(11, 12, 13));
  worker.join();
  ASSERT_EQ(result, WaitResult::Completed);
  EXPECT_EQ(got.kind, IoKind::User);
  EXPECT_EQ(got.key, 11u);
  EXPECT_EQ(got.generation, 12u);
  EXPECT_EQ(got.bytes, 13u);
  EXPECT_TRUE(got.ok);
}

// Idle workers share one port; a single ready completion, queued or found on
// a socket, must wake exactly one of them and no one else.
TEST_F(CompletionPortTest, OneCompletionWakesOneIdleWorker) {
  constexpr int kWorkers = 4;
  // The one completion comes either from PostCompletion or from data on a socket whose receive
  // waits in the epoll set.
  enum class Source { Posted, SocketData };
  for (Source source : {Source::Posted, Source::SocketData}) {
    SCOPED_TRACE(int(source));
    CompletionPort port;
    auto [client, server] = loopback_.Pair();
    SocketId id = port.Associate(std::move(server), 5, 1);
    ASSERT_TRUE(id.Valid());
    char buf[64];
    ASSERT_TRUE(port.PostReceive(id, buf, sizeof buf));
    // The writable edge of a new socket is not what this test counts.
    Completion drained;
    ASSERT_EQ(port.Wait(&drained, 50), WaitResult::TimedOut);

    std::atomic<int> completed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        Completion c;
        while (port.Wait(&c) == WaitResult::Completed) ++completed;
      });
    }
    // Waits up to about a second for all four workers to be inside Wait.
    for (int i = 0; i < 1000 && port.WaitingForTest() < kWorkers; ++i) ::usleep(1000);
    ASSERT_EQ(port.WaitingForTest(), size_t{kWorkers});
    ::usleep(20000);  // let them all fall asleep in the kernel
    // Wake-ups are counted from here, after the setup's own have settled.
    const uint64_t before = port.WakeupsForTest();

    if (source == Source::Posted) {
      ASSERT_TRUE(port.PostCompletion(9, 9, 9));
    } else {
      ASSERT_TRUE(WriteAll(client.Get(), "x", 1));
    }
    for (int i = 0; i < 1000 && completed.load() == 0; ++i) ::usleep(1000);
    // Time for any stray wake-up to show itself.
    ::usleep(100000);
    EXPECT_EQ(completed.load(), 1);
    // Exactly one return of epoll_wait with an event: no other worker was woken for nothing.
    EXPECT_EQ(port.WakeupsForTest() - before, 1u);

    port.Shutdown();
    for (auto& t : workers) t.join();
    EXPECT_TRUE(port.CloseSocket(id));
  }
}

// A send that a handler posts and that finishes at once comes back to the
// same thread: no other worker is woken for it.
TEST_F(CompletionPortTest, HandlersOwnFinishedSendComesBackToItWithoutAWakeUp) {
  constexpr int kWorkers = 4;
  CompletionPort port;
  auto [client, server] = loopback_.Pair();
  SocketId id = port.Associate(std::move(server), 5, 1);
  ASSERT_TRUE(id.Valid());
  char buf[64];
  ASSERT_TRUE(port.PostReceive(id, buf, sizeof buf));

  std::mutex mu;
  std::vector<std::pair<IoKind, std::thread::id>> seen;  // Guarded by mu.
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      Completion c;
      while (port.Wait(&c) == WaitResult::Completed) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen.emplace_back(c.kind, std::this_thread::get_id());
        }
        // The 4-byte reply fits the socket buffer, so the send finishes when posted and is kept
        // for this same thread's next Wait.
        if (c.kind == IoKind::Receive && c.ok && c.bytes > 0) {
          EXPECT_TRUE(port.PostSend(id, std::vector<char>{'p', 'o', 'n', 'g'}));
        }
      }
    });
  }
  for (int i = 0; i < 1000 && port.WaitingForTest() < kWorkers; ++i) ::usleep(1000);
  ::usleep(20000);
  const uint64_t before = port.WakeupsForTest();
  ASSERT_TRUE(WriteAll(client.Get(), "x", 1));
  char reply[4];
  // Reading the reply proves the send went out before any completion is counted.
  ASSERT_TRUE(ReadExactly(client.Get(), reply, sizeof reply));
  EXPECT_EQ(std::string(reply, sizeof reply), "pong");
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (seen.size() >= 2) break;
    }
    ::usleep(1000);
  }
  ::usleep(100000);
  const uint64_t wakeups = port.WakeupsForTest() - before;
  port.Shutdown();
  for (auto& t : workers) t.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, IoKind::Receive);
  EXPECT_EQ(seen[1].first, IoKind::Send);
  EXPECT_EQ(seen[0].second, seen[1].second);
  // Only the receive woke a worker; the send completion cost no wake-up.
  EXPECT_EQ(wakeups, 1u);
  EXPECT_TRUE(port.CloseSocket(id));
}

// Completions queued while no thread sleeps wake no one: the next Wait takes
// them. A handler that will not do the work its own post finished hands it to
// a sleeping waiter.
TEST_F(CompletionPortTest, QueuedWorkWakesOnlyASleeperAndCanBeHandedOn) {
  CompletionPort port;
  ASSERT_TRUE(port.PostCompletion(1, 1, 1));
  Completion c;
  // Queued while no thread slept: a zero time-out Wait takes it without a wake-up.
  ASSERT_EQ(port.Wait(&c, 0), WaitResult::Completed);
  EXPECT_EQ(c.key, 1u);
  EXPECT_EQ(port.WakeupsForTest(), 0u);

  // This thread now handles that completion; another one sleeps.
  auto [client, server] = loopback_.Pair();
  ASSERT_TRUE(WriteAll(client.Get(), "x", 1));
  ASSERT_TRUE(Readable(server.Get()));
  // Associated after the receiving thread has got a completion, so it now counts as handling one
  // and its own posts are kept for it.
  SocketId id = port.Associate(std::move(server), 5, 1);
  std::atomic<bool> received{false};
  std::thread sleeper([&] {
    Completion got;
    while (port.Wait(&got) == WaitResult::Completed) {
      if (got.kind == IoKind::Receive && got.bytes == 1) received = true;
    }
  });
  for (int i = 0; i < 1000 && port.WaitingForTest() < 1; ++i) ::usleep(1000);
  ::usleep(20000);
  char buf[8];
  ASSERT_TRUE(port.PostReceive(id, buf, sizeof buf));  // finishes at once, kept for this thread
  ::usleep(50000);
  // The finished receive waits for this thread, which never calls Wait again, so the sleeper has
  // not seen it.
  EXPECT_FALSE(received.load());
  // Moves the owed receive to the ready queue and wakes the sleeper for it.
  port.HandOnOwnCompletions();
  for (int i = 0; i < 1000 && !received; ++i) ::usleep(1000);
  EXPECT_TRUE(received.load());
  port.Shutdown();
  sleeper.join();
  EXPECT_TRUE(port.CloseSocket(id));
}

// A handler that stays away from Wait takes what its own posts finished at
// once, in order and without a wake-up; none once another thread took them,
// and none on a thread that handles nothing.
TEST_F(CompletionPortTest, OwnCompletionsAreTakenWithoutWaiting) {
  CompletionPort port;
  Completion c;
  // This thread handles nothing yet, so nothing is owed.
  EXPECT_FALSE(port.TakeOwnCompletion(&c));
  ASSERT_TRUE(port.PostCompletion(1, 1, 1));
  ASSERT_EQ(port.Wait(&c, 0), WaitResult::Completed);  // this thread handles it now

  auto [client, server] = loopback_.Pair();
  ASSERT_TRUE(WriteAll(client.Get(), "x", 1));
  ASSERT_TRUE(Readable(server.Get()));
  SocketId id = port.Associate(std::move(server), 5, 1);
  std::atomic<int> others{0};
  std::thread sleeper([&] {
    Completion got;
    while (port.Wait(&got) == WaitResult::Completed) ++others;
  });
  for (int i = 0; i < 1000 && port.WaitingForTest() < 1; ++i) ::usleep(1000);
  ::usleep(20000);  // asleep, past its look at the queue
  const uint64_t wakeups = port.WakeupsForTest();
  char buf[8];
  ASSERT_TRUE(port.PostReceive(id, buf, sizeof buf));
  ASSERT_TRUE(port.PostSend(id, std::vector<char>{'y'}));
  // Both finished when posted: the receive found the byte sent above, and the one-byte send fit
  // the buffer.
  EXPECT_EQ(port.OwedCompletions(), 2u);
  ASSERT_TRUE(port.TakeOwnCompletion(&c));
  EXPECT_EQ(c.kind, IoKind::Receive);
  EXPECT_EQ(c.bytes, 1u);
  ASSERT_TRUE(port.TakeOwnCompletion(&c));
  EXPECT_EQ(c.kind, IoKind::Send);
  // Taken in order, Receive then Send, and after that none is left.
  EXPECT_FALSE(port.TakeOwnCompletion(&c));
  ::usleep(20000);
  EXPECT_EQ(others.load(), 0);
  // No completion went to the sleeper and none woke it.
  EXPECT_EQ(port.WakeupsForTest(), wakeups);
  port.Shutdown();
  sleeper.join();

  // Owed, but taken from the queue by a thread that came to Wait first.
  CompletionPort second;
  ASSERT_TRUE(second.PostCompletion(1, 1, 1));
  ASSERT_EQ(second.Wait(&c, 0), WaitResult::Completed);
  // A PostCompletion is not owed to this thread: it goes to the common queue.
  ASSERT_TRUE(second.PostCompletion(2, 1, 1));
  SocketId id2 = second.Associate(std::move(client), 6, 1);
  ASSERT_TRUE(second.PostSend(id2, std::vector<char>{'z'}));
  // Only the send, which finished at once, is owed to this thread.
  EXPECT_EQ(second.OwedCompletions(), 1u);
  int taken = 0;
  // Another thread's zero time-out Waits take both queued completions, the owed send among them.
  std::thread([&] {
    Completion got;
    while (second.Wait(&got, 0) == WaitResult::Completed) ++taken;
  }).join();
  EXPECT_EQ(taken, 2);
  // Once another thread took it, the owed send can no longer be taken here and the owed count
  // drops to 0.
  EXPECT_FALSE(second.TakeOwnCompletion(&c));
  EXPECT_EQ(second.OwedCompletions(), 0u);
  EXPECT_TRUE(port.CloseSocket(id));
  EXPECT_TRUE(second.CloseSocket(id2));
}

// A watched listening socket raises Accept completions: connections that
// arrive together may raise one, so its taker accepts until none is left; a
// later arrival raises another; an unwatched socket raises none.
TEST(CompletionPortListenerTest, WatchedListenerRaisesAcceptCompletions) {
  ListenerSet set;
  ASSERT_EQ(set.Add("127.0.0.1", 0, nullptr), 0);
  CompletionPort port;
  ASSERT_TRUE(port.WatchListener(set.Descriptor(0), 3));
  // Counts connections accepted until Accept gives back an invalid descriptor.
  auto accept_all = [&] {
    int n = 0;
    while (set.Accept(0, nullptr, nullptr).Valid()) ++n;
    return n;
  };
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(set.Port(0)));
  Completion c;
  ASSERT_EQ(port.Wait(&c, kWaitMs), WaitResult::Completed);
  EXPECT_EQ(c.kind, IoKind::Accept);
  EXPECT_EQ(c.key, 3u);
  EXPECT_EQ(accept_all(), 3);
  // Extra completions that raced the accepts above each find nothing left to accept.
  while (port.Wait(&c, 50) == WaitResult::Completed) {  // as many as raced the accepts
    EXPECT_EQ(c.kind, IoKind::Accept);
    EXPECT_EQ(accept_all(), 0);
  }

  clients.push_back(Connect(set.Port(0)));
  ASSERT_EQ(port.Wait(&c, kWaitMs), WaitResult::Completed);
  EXPECT_EQ(c.kind, IoKind::Accept);
  EXPECT_EQ(accept_all(), 1);

  // Passing the turn on, as a taker that stopped before the queue was empty.
  ASSERT_TRUE(port.PostCompletion(3, 0, 0, IoKind::Accept));
  ASSERT_EQ(port.Wait(&c, kWaitMs), WaitResult::Completed);
  EXPECT_EQ(c.kind, IoKind::Accept);
  EXPECT_EQ(c.key, 3u);

  // Once unwatched, a new connection raises no completion but still waits in the backlog, so one
  // accept finds it.
  ASSERT_TRUE(port.UnwatchListener(set.Descriptor(0)));
  clients.push_back(Connect(set.Port(0)));
  EXPECT_EQ(port.Wait(&c, 100), WaitResult::TimedOut);
  EXPECT_EQ(accept_all(), 1);
}

TEST_F(CompletionPortTest, ShutdownReleasesEveryWaiterAndRefusesPosts) {
  constexpr int kWaiters = 8;
  std::atomic<int> released{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWaiters; ++i) {
    workers.emplace_back([&] {
      Completion c;
      // No time-out is given, so only Shutdown can end this Wait.
      if (port_.Wait(&c) == WaitResult::Shutdown) ++released;
    });
  }
  ::usleep(20000);
  port_.Shutdown();
  for (auto& t : workers) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  Completion c;
  // A Wait after Shutdown returns Shutdown at once, even with a zero time-out.
  EXPECT_EQ(port_.Wait(&c, 0), WaitResult::Shutdown);
  // Posts after Shutdown are refused.
  EXPECT_FALSE(port_.PostCompletion(1, 1, 1));
}

TEST(CompletionPortShutdownTest, DestroyingWithPendingOperationsReleasesEverything) {
  const size_t fds_before = CountOpenFds();
  {
    Loopback loopback;
    CompletionPort port;
    std::vector<UniqueFd> clients;
    std::vector<std::unique_ptr<char[]>> buffers;
    for (int i = 0; i < 16; ++i) {
      auto [client, server] = loopback.Pair();
      SocketId id = port.Associate(std::move(server), i, 1);
      ASSERT_TRUE(id.Valid());
      buffers.push_back(std::make_unique<char[]>(64));
      ASSERT_TRUE(port.PostReceive(id, buffers.back().get(), 64));
      // 8 MiB per socket that no client reads, so each send stays pending until the port is
      // destroyed.
      ASSERT_TRUE(port.PostSend(id, Pattern(8u << 20, i)));
      clients.push_back(std::move(client));
    }
    // Either taken by the waiter or discarded by Shutdown, depending on which runs first.
    ASSERT_TRUE(port.PostCompletion(1, 1, 1));
    std::thread waiter([&] {
      Completion c;
      while (port.Wait(&c) == WaitResult::Completed) {
      }
    });
    // May run before or after the waiter enters Wait; either way its loop ends with Shutdown.
    port.Shutdown();
    waiter.join();
  }
  // Leaked buffers show up under the leak checker; leaked sockets here.
  EXPECT_EQ(CountOpenFds(), fds_before);
}

// Many workers echo on many connections while other threads post user
// completions: every operation must complete exactly once.
TEST(CompletionPortLoadTest, NoCompletionIsLostOrDuplicatedUnderLoad) {
  constexpr int kWorkers = 8;
  constexpr int kClientThreads = 4;
  constexpr int kConnsPerClient = 8;
  // 32 connections, each echoing 150 messages, while 4 posters send 20000 user completions.
  constexpr int kConns = kClientThreads * kConnsPerClient;
  constexpr int kRounds = 150;
  constexpr int kPosters = 4;
  constexpr int kUserPerPoster = 5000;

  Loopback loopback;
  CompletionPort port;

  // Per-connection counts of posted and completed operations; they must match at the end.
  struct Conn {
    std::mutex mu;
    SocketId id;
    char buf[4096];
    int posted_recv = 0, done_recv = 0;  // Guarded by mu.
    int posted_send = 0, done_send = 0;  // Guarded by mu.
    bool closed = false;                 // Guarded by mu.
  };
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kConns; ++i) {
    auto [client, server] = loopback.Pair();
    auto conn = std::make_unique<Conn>();
    conn->id = port.Associate(std::move(server), static_cast<uint64_t>(i), 1);
    ASSERT_TRUE(conn->id.Valid());
    conns.push_back(std::move(conn));
    clients.push_back(std::move(client));
  }
  for (auto& conn : conns) {
    std::lock_guard<std::mutex> lock(conn->mu);
    ASSERT_TRUE(port.PostReceive(conn->id, conn->buf, sizeof conn->buf));
    ++conn->posted_recv;
  }

  constexpr uint64_t kUserKeyBase = 1u << 20;
  std::mutex user_mu;
  std::multiset<size_t> user_seen;
  std::atomic<int> closed{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      Completion c;
      while (port.Wait(&c) == WaitResult::Completed) {
        if (c.kind == IoKind::User) {
          // Every user completion carries kUserKeyBase; its bytes field holds the poster's
          // sequence number.
          if (c.key != kUserKeyBase) ++bad;
          std::lock_guard<std::mutex> lock(user_mu);
          user_seen.insert(c.bytes);
          continue;
        }
        // Socket keys are the indexes 0 to 31, so any larger key is a stray completion.
        if (c.key >= conns.size()) {
          ++bad;
          continue;
        }
        Conn& conn = *conns[c.key];
        // Holding conn.mu across the posts below keeps one connection's counters and its single
        // close consistent among workers.
        std::lock_guard<std::mutex> lock(conn.mu);
        if (c.kind == IoKind::Send) {
          ++conn.done_send;
          if (!c.ok) ++bad;
          continue;
        }
        ++conn.done_recv;
        // 0 bytes means the client closed: the connection is closed once and counted; a failure
        // also counts as bad.
        if (!c.ok || c.bytes == 0) {
          if (!c.ok) ++bad;
          if (!conn.closed && port.CloseSocket(conn.id)) ++closed;
          conn.closed = true;
          continue;
        }
        // Echoes exactly the bytes of this receive, then posts the next receive into the same
        // buffer.
        if (port.PostSend(conn.id, std::vector<char>(conn.buf, conn.buf + c.bytes))) {
          ++conn.posted_send;
        } else {
          ++bad;
        }
        if (port.PostReceive(conn.id, conn.buf, sizeof conn.buf)) {
          ++conn.posted_recv;
        } else {
          ++bad;
        }
      }
    });
  }

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kUserPerPoster; ++i) {
        // Numbers are p*5000 + i, so the 20000 values 0 to 19999 are all distinct.
        if (!port.PostCompletion(kUserKeyBase, 0, static_cast<size_t>(p * kUserPerPoster + i))) {
          ++bad;
        }
      }
    });
  }

  std::atomic<int> client_failures{0};
  std::vector<std::thread> client_threads;
  for (int t = 0; t < kClientThreads; ++t) {
    client_threads.emplace_back([&, t] {
      std::vector<char> reply;
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kConnsPerClient; ++k) {
          const int conn = t * kConnsPerClient + k;
          // Lengths run from 1 to 9000; for example round 1 on connection 0 gives 977 % 9000 + 1 =
          // 978.
          const size_t len = 1 + static_cast<size_t>((round * 977 + conn * 131) % 9000);
          std::vector<char> msg = Pattern(len, static_cast<unsigned>(round * kConns + conn));
          reply.resize(len);
          // The echo may arrive through several receives and sends, so the client reads until the
          // whole message is back and compares it.
          if (!WriteAll(clients[conn].Get(), msg.data(), len) ||
              !ReadExactly(clients[conn].Get(), reply.data(), len) || reply != msg) {
            ++client_failures;
            return;
          }
        }
      }
    });
  }
  for (auto& t : client_threads) t.join();
  for (auto& t : posters) t.join();
  // Closing the clients makes each connection's pending receive complete with 0 bytes, which
  // closes it.
  for (auto& client : clients) client.Reset();

  // Wait (bounded) until every connection saw its close.
  for (int i = 0; i < 1000 && closed.load() < kConns; ++i) ::usleep(10000);
  port.Shutdown();
  for (auto& t : workers) t.join();

  EXPECT_EQ(client_failures.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(closed.load(), kConns);
  EXPECT_EQ(port.OpenSocketsForTest(), 0u);
  for (auto& conn : conns) {
    EXPECT_EQ(conn->posted_recv, conn->done_recv);
    EXPECT_EQ(conn->posted_send, conn->done_send);
    // At least one send per round, more when a message arrived in several receives.
    EXPECT_GE(conn->posted_send, kRounds);
  }
  ASSERT_EQ(user_seen.size(), size_t{kPosters * kUserPerPoster});
  size_t expected = 0;
  // The multiset is sorted, so it must hold each value from 0 to 19999 exactly once.
  for (size_t v : user_seen) EXPECT_EQ(v, expected++) << "lost or duplicated user completion";
}

}  // namespace
}  // namespace net
