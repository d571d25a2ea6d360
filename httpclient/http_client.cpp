/*
 * Builds and runs one HTTP/1.0 request per call on top of AsyncSocket. SendRequest and
 * SendRequestTarget go through PrepareRequest, which resets earlier state, checks the port, method
 * and target, resolves the host through a bounded cache and assembles the whole request text.
 * RunWholeRequest then hands that text to SendAtConnect and runs the exchange. Incoming bytes go
 * chunk by chunk into response_, and after the exchange CheckResponseLength refuses a body shorter
 * than the announced length. Failures are reported through Fail, so GetLastError tells which step
 * failed.
 */
#include "httpclient/http_client.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "platform/net/socket_errors.h"

namespace httpclient {
namespace {

// A method or request target goes on the request line as it is: a blank or
// a control byte in it would let the caller's input rewrite the request.
bool IsWireToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Space and every control byte are refused, e.g. "/a b" or "/a\r\nX: y". Bytes from 0x80 up
    // pass.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A dotted IPv4 address names itself: it needs no resolver call and no
// place in the cache. The resolver reads other forms ("127.1") the same way.
bool IsDottedAddress(std::string_view host, in_addr* out) {
  char text[INET_ADDRSTRLEN] = {};
  if (host.size() >= sizeof text || host.find('\0') != std::string_view::npos) return false;
  host.copy(text, host.size());
  return inet_pton(AF_INET, text, out) == 1;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string UrlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "/&=:-_.!~*'()";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(u) || (u != 0 && kKept.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      // Every other byte becomes %XX in uppercase hex: a space gives "%20" and '?' gives "%3F".
      // Because '%' is escaped too, an already escaped "%20" turns into "%2520".
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

HttpClient::HttpClient(int default_port, uint32_t timeout_ms)
    : AsyncSocket(timeout_ms), default_port_(default_port) {}

HttpClient::~HttpClient() = default;

bool HttpClient::SendRequest(int port, std::string_view method, std::string_view host,
                             std::string_view path, std::string_view query,
                             std::string_view header_text, std::string_view body) {
  // Path and query are escaped apart so that the '?' joining them stays literal.
  std::string target = UrlEscape(path);
  if (!query.empty()) {
    target += '?';
    target += UrlEscape(query);
  }
  sockaddr_in address;
  if (!PrepareRequest(port, method, host, target, header_text, body, &address)) return false;
  return RunWholeRequest(address);
}

bool HttpClient::SendRequestTarget(int port, std::string_view method, std::string_view host,
                                   std::string_view target, std::string_view header_text,
                                   std::string_view body) {
  sockaddr_in address;
  if (!PrepareRequest(port, method, host, target, header_text, body, &address)) return false;
  return RunWholeRequest(address);
}

bool HttpClient::RunWholeRequest(const sockaddr_in& address) {
  // The request is marked sent before the handover, so OnSend does not send the now moved-from
  // request a second time.
  request_sent_ = true;
  SendAtConnect(std::move(request_));
  return RunExchange(address);
}

const char* HttpClient::GetBody() const {
  return response_.body().empty() ? nullptr : response_.body().c_str();
}

void HttpClient::Reset() {
  Close();
  response_.Reset();
  request_.clear();
  request_head_length_ = 0;
  request_sent_ = false;
}

bool HttpClient::PrepareRequest(int port, std::string_view method, std::string_view host,
                                std::string_view target, std::string_view header_text,
                                std::string_view body, sockaddr_in* address) {
  // Reset comes first, so a refused request leaves no earlier response or request behind.
  Reset();
  const int use_port = port > 0 ? port : default_port_;
  if (use_port < 1 || use_port > 65535 || !IsWireToken(method) || !IsWireToken(target)) {
    Fail(WSAEINVAL);
    return false;
  }
  *address = sockaddr_in{};
  const bool literal = IsDottedAddress(host, &address->sin_addr);
  auto cached = literal ? hosts_.end() : hosts_.find(host);
  if (!literal && cached == hosts_.end()) {
    net::HostEntry entry;
    if (net::GetHostByName(host, &entry) != 0) {
      Fail(WSAEADDRNOTAVAIL);
      return false;
    }
    // When the cache is full, the new host is used once, through its first address, without being
    // stored.
    if (hosts_.size() < kMaxCachedHosts) {
      cached = hosts_.emplace(std::string(host), std::move(entry)).first;
    } else {
      *address = sockaddr_in{};
      std::memcpy(&address->sin_addr, entry.addresses[0].data(), 4);
    }
  }
  if (cached != hosts_.end()) {
    *address = sockaddr_in{};
    std::memcpy(&address->sin_addr, cached->second.addresses[0].data(), 4);
  }
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(use_port));
  // A response to HEAD carries no body whatever length it announces, so the parser is told which
  // it is.
  response_.SetHeadRequest(method == "HEAD");

  static constexpr std::string_view kVersion = " HTTP/1.0\r\n";
  request_.reserve(method.size() + 1 + target.size() + kVersion.size() + header_text.size() + 2 +
                   body.size());
  // With GET, "/a", header_text "Host: h\r\n" and no body, this gives "GET /a HTTP/1.0\r\nHost:
  // h\r\n\r\n". header_text must end each of its lines with CRLF, since the added CRLF only ends
  // the head.
  request_.append(method).append(" ").append(target).append(kVersion);
  request_.append(header_text).append("\r\n");
  request_head_length_ = request_.size();
  request_.append(body);
  return true;
}

bool HttpClient::RunExchange(const sockaddr_in& address) {
  if (!Connect(address)) return false;
  return CheckResponseLength();
}

bool HttpClient::CheckResponseLength() {
  // A close before the announced body ends is a failure. For example, Content-Length 100 with 60
  // bytes received gives false with WSAEDISCON.
  if (response_.AnnouncesBodyLength() && response_.body().size() < response_.content_length()) {
    Fail(WSAEDISCON);
    return false;
  }
  return true;
}

bool HttpClient::OnSend() {
  if (request_sent_) return true;
  request_sent_ = true;
  return Send(std::move(request_));
}

bool HttpClient::ReceiveChunk(std::string_view* bytes) {
  *bytes = {};
  // The small inline buffer serves until one receive fills it. Only then is the large buffer
  // allocated, so short answers never allocate it.
  char* buffer = receive_buffer_ ? receive_buffer_.get() : first_receive_;
  const size_t length = receive_buffer_ ? kReceiveBufferSize : kFirstReceiveBytes;
  size_t received = 0;
  if (!Receive(buffer, length, &received)) return false;
  *bytes = std::string_view(buffer, received);
  if (received == length && !receive_buffer_) {
    receive_buffer_ = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  }
  return true;
}

bool HttpClient::OnReceive() {
  std::string_view bytes;
  if (!ReceiveChunk(&bytes)) return false;
  if (bytes.empty()) return true;  // nothing waiting, or the close event follows
  if (!response_.Append(bytes)) {
    // The parser's error picks the reported cause; false from here makes Connect fail with that
    // error.
    Fail(response_.error() == ResponseParser::Error::HeadTooLong ? WSAEMSGSIZE : WSAENOBUFS);
    return false;
  }
  return true;
}

}  // namespace httpclient
