// A scripted TCP peer on 127.0.0.1 for the client tests: a thread accepts
// connections on a free port and runs a test's script on each one. Every
// wait of the peer is bounded, so a test whose client misbehaves ends instead
// of hanging.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net::testing {

inline constexpr int kPeerTimeoutMs = 5000;          // longest wait for any one event
inline constexpr size_t kMaxPeerRead = 64u << 20;    // most bytes one read helper collects

// One accepted connection, closed by the destructor.
class PeerConnection {
 public:
  explicit PeerConnection(int fd);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Reads up to and including the first empty line (or until the client
  // closes or goes silent for kPeerTimeoutMs).
  std::string ReadHead();
  // Reads exactly `n` bytes unless the client closes or goes silent first.
  std::string ReadExactly(size_t n);
  // Reads until the client closes or goes silent.
  std::string ReadToEnd();
  // Reads the body a request `head` announces with "Content-Length: "
  // (nothing without one; at most kMaxPeerRead bytes).
  std::string ReadAnnouncedBody(std::string_view head);
  // Writes all bytes; false when the client went away.
  bool Write(std::string_view bytes);
  // Writes the bytes one at a time with a short pause between them, so that
  // the client sees them in separate reads.
  bool WriteSlowly(std::string_view bytes, int pause_ms = 1);
  void Pause(int ms);
  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  int fd() const { return fd_; }

 private:
  // Appends what one read gives; false on close, error or time-out.
  bool ReadSome(std::string& into, size_t max);
  int fd_;
};

class LoopbackPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  // Listens on 127.0.0.1 at a free port with `backlog`; nothing is accepted
  // until Serve.
  explicit LoopbackPeer(int backlog = 16);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  sockaddr_in address() const;
  // Accepts `connections` connections one after the other on a thread of its
  // own, running `script` on each. Stops early when no client arrives within
  // kPeerTimeoutMs.
  void Serve(Script script, int connections = 1);
  // Waits for the serving thread; call before looking at what the script saw.
  void Join();
  // Accepts nothing more, then waits like Join.
  void Stop();
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A next hop that holds every request it is sent until the test lets go:
// each connection is accepted at once and its request read, then it hears
// nothing (the first `trickling` get a byte every 100 ms) until Release,
// which closes them; connections made after Release are closed once read.
// A hold ends by itself after kMaxHold, so a failing test still ends.
class HoldingPeer {
 public:
  static constexpr std::chrono::seconds kMaxHold{60};

  explicit HoldingPeer(int trickling = 0);
  ~HoldingPeer();
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  uint16_t port() const { return port_; }
  // True once `count` requests have been read and are held (within `limit`).
  bool WaitForHeld(int count, std::chrono::milliseconds limit);
  // Requests read and not yet let go.
  int held() const;
  void Release();

 private:
  void Accept();
  void Hold(int fd, bool trickle);

  int fd_ = -1;
  uint16_t port_ = 0;
  const int trickling_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;           // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> holds_;  // Touched by the accepting thread only.
  std::thread thread_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

sockaddr_in LoopbackAddress(uint16_t port);

}  // namespace net::testing
