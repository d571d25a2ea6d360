#include "platform/net/testing/loopback_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace net::testing {
namespace {

// Prints errno's text after `what` and aborts, so a test never runs against a socket that failed
// to set up.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// An EINTR restarts the wait with the full timeout again. The result is true only when poll
// reported an event; a time-out or any other error gives false.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

PeerConnection::PeerConnection(int fd) : fd_(fd) {}

PeerConnection::~PeerConnection() {
  if (fd_ >= 0) close(fd_);
}

bool PeerConnection::ReadSome(std::string& into, size_t max) {
  // Returns false without reading once `into` already holds `max` bytes, so callers may pass their
  // target size as the limit.
  if (fd_ < 0 || into.size() >= max || !WaitFor(fd_, POLLIN, kPeerTimeoutMs)) return false;
  char buf[65536];
  // Caps recv so `into` never grows past `max`: with 10 bytes held and max 11, want is 1.
  const size_t want = std::min(sizeof(buf), max - into.size());
  ssize_t n;
  do {
    n = recv(fd_, buf, want, 0);
  } while (n < 0 && errno == EINTR);
  // A return of 0 is the client's orderly close.
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::string PeerConnection::ReadHead() {
  std::string s;
  // One byte at a time so that nothing after the empty line is taken.
  while (s.size() < 65536 && s.find("\r\n\r\n") == std::string::npos) {
    // Ends after 65536 bytes, or on close or time-out, returning whatever arrived even without the
    // empty line.
    if (!ReadSome(s, s.size() + 1)) break;
  }
  return s;
}

std::string PeerConnection::ReadExactly(size_t n) {
  std::string s;
  while (s.size() < n && ReadSome(s, n)) {
  }
  return s;
}

std::string PeerConnection::ReadAnnouncedBody(std::string_view head) {
  static constexpr std::string_view kName = "Content-Length: ";
  const size_t at = head.find(kName);
  if (at == std::string_view::npos) return {};
  size_t n = 0;
  // Only digits directly after the exact, case-sensitive name count: "12\r\n" gives 12, stopping
  // at '\r'. With no digits, n stays 0 and nothing is read.
  for (size_t i = at + kName.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(head[i] - '0');
    if (n > kMaxPeerRead) return {};
  }
  return ReadExactly(n);
}

std::string PeerConnection::ReadToEnd() {
  std::string s;
  while (ReadSome(s, kMaxPeerRead)) {
  }
  return s;
}

bool PeerConnection::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!WaitFor(fd_, POLLOUT, kPeerTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a vanished client into a send error instead of SIGPIPE. Partial sends
    // advance `done`.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PeerConnection::WriteSlowly(std::string_view bytes, int pause_ms) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // One Write and one pause per byte, so 100 bytes at 1 ms take at least 100 ms.
    if (!Write(bytes.substr(i, 1))) return false;
    Pause(pause_ms);
  }
  return true;
}

void PeerConnection::Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void PeerConnection::Reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close send a reset. fd_ becomes -1 so the destructor does not close
  // it again.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd_);
  fd_ = -1;
}

LoopbackPeer::LoopbackPeer(int backlog) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("peer socket");
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  sockaddr_in a = LoopbackAddress(0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("peer bind");
  if (listen(fd_, backlog) != 0) Die("peer listen");
  socklen_t len = sizeof(a);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("peer getsockname");
  port_ = ntohs(a.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  Stop();
  close(fd_);
}

void LoopbackPeer::Stop() {
  stop_ = true;
  Join();
}

sockaddr_in LoopbackPeer::address() const { return LoopbackAddress(port_); }

void LoopbackPeer::Serve(Script script, int connections) {
  // The previous serving thread must be joined before thread_ is reassigned, since assigning over
  // a joinable std::thread terminates.
  Join();
  stop_ = false;
  thread_ = std::thread([this, script = std::move(script), connections] {
    for (int i = 0; i < connections && !stop_; ++i) {
      // Short slices so that the destructor is not kept waiting.
      int waited = 0;
      while (!stop_ && waited < kPeerTimeoutMs && !WaitFor(fd_, POLLIN, 50)) waited += 50;
      // A time-out ends the whole thread, and the remaining connections are never served.
      if (stop_ || waited >= kPeerTimeoutMs) return;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept still uses up one of the `connections`.
      if (c < 0) continue;
      ++accepted_;
      PeerConnection conn(c);
      script(conn);
    }
  });
}

void LoopbackPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

HoldingPeer::HoldingPeer(int trickling) : trickling_(trickling) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("holding socket");
  sockaddr_in a = LoopbackAddress(0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("holding bind");
  if (listen(fd_, 64) != 0) Die("holding listen");
  socklen_t len = sizeof(a);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("holding getsockname");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Accept(); });
}

HoldingPeer::~HoldingPeer() {
  // Setting stop_ ends Accept within about 50 ms and Release wakes every hold. The accept thread
  // is joined before holds_ is walked, because only that thread appends to it.
  stop_ = true;
  Release();
  thread_.join();
  for (std::thread& t : holds_) t.join();
  close(fd_);
}

bool HoldingPeer::WaitForHeld(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

int HoldingPeer::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void HoldingPeer::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

void HoldingPeer::Accept() {
  while (!stop_) {
    // Short slices so that the destructor is not kept waiting.
    if (!WaitFor(fd_, POLLIN, 50)) continue;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // holds_ never shrinks, so with trickling 2 the first two connections ever accepted trickle
    // and all later ones stay silent.
    const bool trickle = static_cast<int>(holds_.size()) < trickling_;
    holds_.emplace_back([this, c, trickle] { Hold(c, trickle); });
  }
}

void HoldingPeer::Hold(int fd, bool trickle) {
  PeerConnection conn(fd);
  conn.ReadAnnouncedBody(conn.ReadHead());
  std::unique_lock<std::mutex> lock(mu_);
  ++held_;
  changed_.notify_all();
  const auto end = std::chrono::steady_clock::now() + kMaxHold;
  // Once released_ is set the loop is skipped, so a later connection is counted, uncounted and
  // closed right after its request is read.
  while (!released_ && std::chrono::steady_clock::now() < end) {
    if (!trickle) {
      changed_.wait_until(lock, end, [this] { return released_; });
      continue;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return released_; });
    if (released_) break;
    // Unlocked while sending, so Release and WaitForHeld are not blocked for up to kPeerTimeoutMs.
    lock.unlock();
    conn.Write("H");
    lock.lock();
  }
  --held_;
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("refusing socket");
  sockaddr_in a = LoopbackAddress(0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("refusing bind");
  // Without listen, connects to this port are refused while the bound socket keeps the port
  // reserved.
  socklen_t len = sizeof(a);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) Die("refusing getsockname");
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

}  // namespace net::testing
