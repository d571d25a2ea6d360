/*
 * Runs AsyncSocket's client exchange on the caller's thread. Connect opens a socket and sends any
 * bytes given to SendAtConnect. It then loops waiting for network events and dispatches each to
 * the notifications in the order connect, write, read, close. Send and Flush share the pending_
 * queue, so bytes the network refuses leave later in the order they were given. Failures inside
 * notifications are recorded by Fail in failed_ and last_error_. Every exit of Connect goes
 * through LeaveWithError or EndExchange, and both close the socket.
 */
#include "httpclient/async_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "platform/net/socket_errors.h"

namespace httpclient {

AsyncSocket::AsyncSocket(uint32_t timeout_ms) : timeout_ms_(timeout_ms) {}

AsyncSocket::~AsyncSocket() { Close(); }

bool AsyncSocket::Connect(const sockaddr_in& address) {
  if (connected_) {
    last_error_ = WSAEISCONN;
    return false;
  }
  last_error_ = 0;
  failed_ = false;
  // The first bytes are moved out and cleared so that they belong to this exchange only; a later
  // Connect sends none unless SendAtConnect is called again.
  std::string first_bytes = std::move(first_bytes_);
  first_bytes_.clear();
  Clock::time_point deadline = deadline_;
  // The effective deadline is the earlier of the absolute deadline and the per-exchange bound. For
  // example, a deadline 1 s away with a 300 ms bound ends the exchange after 300 ms.
  if (exchange_timeout_ms_ != 0) {
    deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(exchange_timeout_ms_));
  }
  if (int err = socket_.Open(AF_INET); err != 0) {
    last_error_ = static_cast<uint32_t>(err);
    return false;
  }
  if (int err = socket_.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      err != 0) {
    return LeaveWithError(static_cast<uint32_t>(err));
  }
  // Past the deadline nothing goes: the loop below fails the exchange.
  if (!first_bytes.empty() && (deadline == Clock::time_point::max() || Clock::now() < deadline)) {
    // A would-block here queues the rest at the front. When the connection is already up the
    // notifications run at once, and OnSend waits for the write event while bytes are still
    // queued.
    if (!SendFirstBytes(std::move(first_bytes))) return LeaveWithError(last_error_);
    if (!socket_.IsConnecting()) {
      connected_ = true;
      if (!OnConnect() || failed_) return EndExchange();
      if (pending_.empty() && (!OnSend() || failed_)) return EndExchange();
    }
  }
  for (;;) {
    // Each wait is the shorter of the per-wait time-out and what is left, e.g. 1000 ms with 300 ms
    // left waits 300 ms. ceil rounds a fraction of a millisecond up to 1, so the exchange is not
    // timed out before its deadline.
    uint32_t wait_ms = timeout_ms_;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return LeaveWithError(WSA_WAIT_TIMEOUT);
      wait_ms = static_cast<uint32_t>(std::min<int64_t>(wait_ms, left));
    }
    net::NetworkEvents ev;
    if (int err = socket_.Wait(wait_ms, &ev); err != 0) {
      return LeaveWithError(static_cast<uint32_t>(err));
    }
    // A failure inside a notification ends the exchange whatever the
    // notification then answered: a truncated exchange is never a success.
    if (ev.events & net::kConnectEvent) {
      // The error is the event's own; the thread's last error knows nothing of it.
      if (ev.connect_error != 0) return LeaveWithError(static_cast<uint32_t>(ev.connect_error));
      connected_ = true;
      if (!OnConnect() || failed_) return EndExchange();
    }
    if (ev.events & net::kWriteEvent) {
      if (!Flush()) return LeaveWithError(last_error_);
      if (!OnSend() || failed_) return EndExchange();
    }
    if (ev.events & net::kReadEvent) {
      if (!OnReceive() || failed_) return EndExchange();
    }
    if (ev.events & net::kCloseEvent) {
      // An error carried by the close event, such as a reset, fails the exchange without calling
      // OnClose.
      if (ev.close_error != 0) return LeaveWithError(static_cast<uint32_t>(ev.close_error));
      OnClose();
      return EndExchange();
    }
  }
}

bool AsyncSocket::Send(const void* bytes, size_t length) {
  if (!connected_) {
    last_error_ = WSAENOTCONN;
    return false;
  }
  // Once anything is queued, later bytes join the queue whole rather than going ahead of it.
  if (!pending_.empty()) {
    pending_.push_back({std::string(static_cast<const char*>(bytes), length), 0});
    return true;
  }
  const net::IoResult r = socket_.Send(bytes, length);
  if (r.error == 0) return true;
  if (r.error == WSAEWOULDBLOCK) {
    // Only the unsent tail is copied, since r.bytes of them already went.
    pending_.push_back({std::string(static_cast<const char*>(bytes) + r.bytes, length - r.bytes), 0});
    return true;
  }
  Fail(static_cast<uint32_t>(r.error));
  return false;
}

bool AsyncSocket::Send(std::string&& bytes) {
  if (!connected_) {
    last_error_ = WSAENOTCONN;
    return false;
  }
  if (!pending_.empty()) {
    pending_.push_back({std::move(bytes), 0});
    return true;
  }
  const net::IoResult r = socket_.Send(bytes.data(), bytes.size());
  if (r.error == 0) return true;
  if (r.error == WSAEWOULDBLOCK) {
    // The string is kept whole; sent records the r.bytes already gone, so Flush resumes at that
    // offset.
    pending_.push_back({std::move(bytes), r.bytes});
    return true;
  }
  Fail(static_cast<uint32_t>(r.error));
  return false;
}

bool AsyncSocket::Receive(void* buffer, size_t length, size_t* received) {
  *received = 0;
  const net::IoResult r = socket_.Receive(buffer, length);
  // Nothing waiting is not a failure, so failed_ stays clear.
  if (r.error == WSAEWOULDBLOCK) {
    last_error_ = WSAEWOULDBLOCK;
    return true;
  }
  if (r.error != 0) {
    Fail(static_cast<uint32_t>(r.error));
    return false;
  }
  *received = r.bytes;
  return true;
}

void AsyncSocket::SendAtConnect(std::string&& bytes) { first_bytes_ = std::move(bytes); }

bool AsyncSocket::SendFirstBytes(std::string&& bytes) {
  // A peer on this host has mostly accepted by the time connect returns, and
  // a send that goes tells so without a wait for the connect event.
  const net::IoResult r = socket_.Send(bytes.data(), bytes.size());
  if (r.error == 0) return true;
  if (r.error == WSAEWOULDBLOCK) {
    pending_.push_front({std::move(bytes), r.bytes});
    return true;
  }
  // Only last_error_ is set, not failed_, because Connect turns this into its own failure through
  // LeaveWithError.
  last_error_ = static_cast<uint32_t>(r.error);
  return false;
}

size_t AsyncSocket::QueuedBytes() const {
  size_t total = 0;
  for (const Pending& p : pending_) total += p.bytes.size() - p.sent;
  return total;
}

void AsyncSocket::Close() {
  socket_.Close();
  connected_ = false;
  pending_.clear();
  first_bytes_.clear();
}

void AsyncSocket::Fail(uint32_t error) {
  last_error_ = error;
  failed_ = true;
}

bool AsyncSocket::Flush() {
  while (!pending_.empty()) {
    Pending& front = pending_.front();
    const net::IoResult r =
        socket_.Send(front.bytes.data() + front.sent, front.bytes.size() - front.sent);
    // The count is added before the error is checked, so bytes taken just before a would-block are
    // not sent again.
    front.sent += r.bytes;
    if (r.error == WSAEWOULDBLOCK) return true;
    if (r.error != 0) {
      pending_.pop_front();
      Fail(static_cast<uint32_t>(r.error));
      return false;
    }
    pending_.pop_front();
  }
  return true;
}

bool AsyncSocket::LeaveWithError(uint32_t error) {
  last_error_ = error;
  // Close leaves last_error_ alone, so the error survives the close.
  Close();
  return false;
}

bool AsyncSocket::EndExchange() {
  // A notification that ended the exchange after a failure still makes Connect give false.
  if (failed_) return LeaveWithError(last_error_);
  Close();
  return true;
}

}  // namespace httpclient
