/*
 * A blocking TCP client for tests. The constructor connects once. Send loops until every byte is
 * written. ReadAll and ReadExactly poll against one overall deadline fixed when the call starts,
 * and ReadAll records whether it ended at that deadline or at a reset, for TimedOut and WasReset.
 * Reset turns off lingering so that closing aborts the connection.
 */
#include "server/http/testing/loopback_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/testing/loopback_peer.h"

namespace server_testing {

LoopbackClient::LoopbackClient(uint16_t port)
    : LoopbackClient(net::testing::LoopbackAddress(port)) {}

LoopbackClient::LoopbackClient(const sockaddr_in& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connected_ stays false when socket or connect fails; the descriptor is still kept, and the
  // destructor closes it.
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send on a connection the server has closed fail with an error instead
    // of raising SIGPIPE in the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A partial send only shortens the view and the loop sends the rest; a result of 0 or an error
    // ends with false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string LoopbackClient::ReadAll(std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  timed_out_ = false;
  reset_ = false;
  for (;;) {
    // The time left is recomputed on each turn: with a 5000 ms limit and 3200 ms already spent,
    // poll waits at most 1800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Only ECONNRESET counts as a reset; recv returning 0 is an orderly close, which leaves reset_
    // false.
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string LoopbackClient::ReadExactly(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Asks for no more than is still missing, so bytes past the first n stay in the socket for a
    // later read.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool LoopbackClient::Unanswered() const {
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out makes poll return at once; it returns 0 only when nothing is readable, and a
  // peer that has closed counts as readable.
  return ::poll(&p, 1, 0) == 0;
}

void LoopbackClient::Reset() {
  // Lingering on with zero seconds makes the close that follows send a reset instead of an orderly
  // shutdown.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void LoopbackClient::Close() {
  ::close(fd_);
  // Set to -1 so that the destructor does not close the descriptor a second time.
  fd_ = -1;
}

}  // namespace server_testing
