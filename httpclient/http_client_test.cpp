/*
 * Tests UrlEscape and HttpClient against a LoopbackPeer on the local machine. Each test has the
 * peer run a script on each accepted connection: read the request head, then write, pause, close
 * or reset. The client then sends through that connection, and the test checks the bytes on the
 * wire, the status, headers, body and last error. Tests call peer.Join() before reading any
 * variable the script fills.
 */
#include "httpclient/http_client.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/net/socket_errors.h"
#include "platform/net/testing/loopback_peer.h"

namespace httpclient {
namespace {

using net::testing::LoopbackPeer;
using net::testing::PeerConnection;
using net::testing::RefusingPort;

// Long enough that only the cases that set their own 200 ms timeout ever run out.
constexpr uint32_t kTimeoutMs = 5000;

// Every byte outside the kept set becomes upper-case %XX, including tab, CR LF, NUL and bytes
// above 0x7F. The NUL case is built with an explicit length of 3 so that it is not cut at the NUL.
TEST(UrlEscapeTest, KeepsUnreservedAndEscapesTheRest) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b&c=d:e-_.!~*'()", "a/b&c=d:e-_.!~*'()"},
      {"a b", "a%20b"},
      {"\t", "%09"},
      {"\xE9", "%E9"},
      {"\xFF\x80", "%FF%80"},
      {"?#%+", "%3F%23%25%2B"},
      {"\r\n", "%0D%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEscape(c.in), c.out) << c.in;
}

// Port 0 makes the client use the default port given to its constructor, here the peer's. "/a b/c"
// and "x=1 2" go out as "/a%20b/c?x=1%202".
TEST(HttpClientTest, SendsTheRequestAsGivenAndReadsTheResponse) {
  LoopbackPeer peer;
  std::string request;
  peer.Serve([&](PeerConnection& c) {
    request = c.ReadHead();
    // The peer reads the four body bytes itself: the request's Content-Length is only
    // caller-supplied header text.
    request += c.ReadExactly(4);
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<a/>");
  });
  HttpClient client(peer.port(), kTimeoutMs);
  ASSERT_TRUE(client.SendRequest(0, "POST", "127.0.0.1", "/a b/c", "x=1 2",
                                 "Host: h\r\nContent-Length: 4\r\n", "body"))
      << client.GetLastError();
  peer.Join();
  EXPECT_EQ(request,
            "POST /a%20b/c?x=1%202 HTTP/1.0\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(client.GetStatusCode(), 200);
  // GetHeader keeps the blank after the colon, hence " text/xml".
  EXPECT_EQ(client.GetHeader("content-type"), " text/xml");
  EXPECT_EQ(client.response().major_version(), 1);
  EXPECT_EQ(client.response().minor_version(), 1);
  ASSERT_EQ(client.GetBodyLength(), 4u);
  ASSERT_NE(client.GetBody(), nullptr);
  // GetBody ends in a NUL byte, so it compares as a C string.
  EXPECT_STREQ(client.GetBody(), "<a/>");

  // After Reset, status, body and headers all read as empty.
  client.Reset();
  EXPECT_EQ(client.GetStatusCode(), 0);
  EXPECT_EQ(client.GetBody(), nullptr);
  EXPECT_EQ(client.GetBodyLength(), 0u);
  EXPECT_EQ(client.GetHeader("Content-Type"), "");
}

TEST(HttpClientTest, WireFormTargetIsSentAsGivenOrRefused) {
  LoopbackPeer peer;
  std::string request;
  peer.Serve([&](PeerConnection& c) {
    request = c.ReadHead();
    c.Write("HTTP/1.0 204 No Content\r\n\r\n");
  });
  HttpClient client(80, kTimeoutMs);
  // Each of these holds a byte at or below 0x20 or the byte 0x7F, or is empty. The NUL case is
  // built with length 2.
  const std::string refused[] = {"", "/a b", "/a\r\nX: y", "/a\tb", "/\x7F", std::string("/\0", 2)};
  for (const auto& target : refused) {
    EXPECT_FALSE(client.SendRequestTarget(peer.port(), "GET", "127.0.0.1", target, "", ""))
        << target;
    EXPECT_EQ(client.GetLastError(), uint32_t{WSAEINVAL}) << target;
  }
  // "%41" and the byte 0xE9 pass unchanged: a wire-form target is not escaped, only checked.
  ASSERT_TRUE(client.SendRequestTarget(peer.port(), "GET", "127.0.0.1", "/a%20b?q=%41&r=\xE9",
                                       "Host: x\r\n", ""));
  peer.Join();
  // The six refused calls failed before connecting, so the only accepted connection is this one.
  EXPECT_EQ(peer.accepted(), 1) << "a refused target never reaches the network";
  EXPECT_EQ(request, "GET /a%20b?q=%41&r=\xE9 HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.GetStatusCode(), 204);
}

// 65536 and 99999 are above 65535. A default port of 0 with port 0 leaves port 0. Port -1 takes
// the default 70000, which is out of range. "G T" and "" are not tokens. The empty host and the
// host with an embedded NUL resolve to nothing.
TEST(HttpClientTest, BadPortMethodOrHostFailsBeforeConnecting) {
  const struct {
    int default_port;
    int port;
    const char* method;
    std::string_view host;
    uint32_t error;
  } cases[] = {
      {80, 65536, "GET", "127.0.0.1", WSAEINVAL},
      {80, 99999, "GET", "127.0.0.1", WSAEINVAL},
      {0, 0, "GET", "127.0.0.1", WSAEINVAL},
      {70000, -1, "GET", "127.0.0.1", WSAEINVAL},
      {80, 80, "G T", "127.0.0.1", WSAEINVAL},
      {80, 80, "", "127.0.0.1", WSAEINVAL},
      {80, 80, "GET", "", WSAEADDRNOTAVAIL},
      // Not the address before the NUL: no host name holds one.
      {80, 80, "GET", std::string_view("127.0.0.1\0x", 11), WSAEADDRNOTAVAIL},
  };
  for (const auto& c : cases) {
    // A new client for each case, so no cached host or earlier error carries over.
    HttpClient client(c.default_port, kTimeoutMs);
    EXPECT_FALSE(client.SendRequest(c.port, c.method, c.host, "/", "", "", ""))
        << c.port << " " << c.method << " " << c.host;
    EXPECT_EQ(client.GetLastError(), c.error) << c.port << " " << c.method << " " << c.host;
  }
}

// One exchange against a peer running `script`; fills `client`.
bool Exchange(HttpClient& client, const LoopbackPeer::Script& script) {
  LoopbackPeer peer;
  // The peer reads the request head before running the script, so every script acts on a request
  // that has arrived.
  peer.Serve([&](PeerConnection& c) {
    c.ReadHead();
    script(c);
  });
  const bool ok = client.SendRequest(peer.port(), "GET", "127.0.0.1", "/doc", "", "Host: t\r\n", "");
  peer.Join();
  return ok;
}

TEST(HttpClientTest, ExchangesThatFailReportWhy) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
  const struct {
    const char* what;
    std::function<void(PeerConnection&)> script;
    uint32_t timeout_ms;
    size_t max_body;
    uint32_t error;
  } cases[] = {
      {"reset in the middle of the body",
       [&](PeerConnection& c) {
         // Writes 40 of the 100 announced bytes, then resets the connection: WSAECONNRESET.
         c.Write(head + std::string(40, 'b'));
         c.Pause(50);
         c.Reset();
       },
       kTimeoutMs, kMaxResponseBodyLength, WSAECONNRESET},
      {"closed before the announced length",
       [&](PeerConnection& c) { c.Write(head + std::string(99, 'b')); }, kTimeoutMs,
       kMaxResponseBodyLength, WSAEDISCON},
      {"never answers", [](PeerConnection& c) { c.Pause(500); }, 200, kMaxResponseBodyLength,
       WSA_WAIT_TIMEOUT},
      {"answers the head, then falls silent",
       [&](PeerConnection& c) {
         c.Write(head);
         c.Pause(500);
       },
       200, kMaxResponseBodyLength, WSA_WAIT_TIMEOUT},
      {"streams a body beyond the limit",
       [](PeerConnection& c) {
         // No Content-Length is sent. Up to 64 chunks of 64 KiB, about 4 MiB, go against a
         // 100,000-byte limit. The loop stops once a Write fails after the client has given up.
         c.Write("HTTP/1.0 200 OK\r\n\r\n");
         const std::string chunk(64 * 1024, 'z');
         for (int i = 0; i < 64 && c.Write(chunk); ++i) {
         }
       },
       kTimeoutMs, 100 * 1000, WSAENOBUFS},
      {"announces a body beyond the limit",
       [](PeerConnection& c) {
         // 100001 is one above the limit, so the head alone fails with WSAENOBUFS before any body
         // byte. The pause keeps the connection open, so a close is not what ends the exchange.
         c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100001\r\n\r\n");
         c.Pause(300);
       },
       kTimeoutMs, 100 * 1000, WSAENOBUFS},
      {"sends a head without end",
       [](PeerConnection& c) {
         c.Write("HTTP/1.0 200 OK\r\n");
         // Each line is 3 + 1000 + 2 = 1005 bytes, and no empty line ever comes. By about 66 lines
         // the head passes 65,536 bytes: WSAEMSGSIZE.
         const std::string line = std::string("X: ").append(1000, 'h').append("\r\n");
         for (int i = 0; i < 100 && c.Write(line); ++i) {
         }
       },
       kTimeoutMs, kMaxResponseBodyLength, WSAEMSGSIZE},
  };
  for (const auto& c : cases) {
    HttpClient client(80, c.timeout_ms);
    client.SetMaxBodyLength(c.max_body);
    EXPECT_FALSE(Exchange(client, c.script)) << c.what;
    EXPECT_EQ(client.GetLastError(), c.error) << c.what;
  }

  // Port 0 again means the default, here a port that refuses connections.
  RefusingPort refusing;
  HttpClient client(refusing.port(), kTimeoutMs);
  EXPECT_FALSE(client.SendRequest(0, "GET", "127.0.0.1", "/", "", "", ""));
  EXPECT_EQ(client.GetLastError(), uint32_t{WSAECONNREFUSED});
}

// The second HEAD case announces more than the 256 MiB default body limit. It still succeeds,
// because no body length is announced for a HEAD request.
TEST(HttpClientTest, ContentLengthOfAResponseWithoutABodyIsNoShortfall) {
  // A HEAD answer and 1xx, 204 and 304 answers carry no body whatever their
  // Content-Length says.
  const struct {
    const char* method;
    const char* response;
    int status;
  } cases[] = {
      {"HEAD", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 200},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    peer.Serve([&](PeerConnection& p) {
      p.ReadHead();
      p.Write(c.response);
    });
    HttpClient client(80, kTimeoutMs);
    EXPECT_TRUE(client.SendRequest(peer.port(), c.method, "127.0.0.1", "/", "", "", ""))
        << c.response << ": " << client.GetLastError();
    peer.Join();
    EXPECT_EQ(client.GetStatusCode(), c.status) << c.response;
    EXPECT_EQ(client.GetBodyLength(), 0u) << c.response;
  }
  // The same length on a GET answered 200 is a short body.
  HttpClient client(80, kTimeoutMs);
  // The same head with GET and 200 announces 1234 bytes, and the close before any of them arrive
  // gives WSAEDISCON.
  EXPECT_FALSE(Exchange(client, [](PeerConnection& p) {
    p.Write("HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n");
  }));
  EXPECT_EQ(client.GetLastError(), uint32_t{WSAEDISCON});
}

// "HTTP/1.0 200" has no reason phrase, yet its empty line still completes the head. In the
// byte-per-segment case, " co" is a continuation line joined to Location. With "more than the
// announced length", the surplus byte is kept, giving body "ab". A head that never ends keeps
// status 500 from its status line, and every byte becomes body. Text without "HTTP/" has major
// version 0: the head is complete at once, status is 0 and all bytes are body.
TEST(HttpClientTest, ResponsesThatEndWithTheClose) {
  const struct {
    const char* what;
    std::string response;
    bool slowly;
    int status;
    bool head_complete;
    std::string body;
  } cases[] = {
      {"no length, closed right after the data", "HTTP/1.0 200 OK\r\n\r\n<a/>", false, 200, true,
       "<a/>"},
      {"status without reason, all in one segment", "HTTP/1.0 200\r\n\r\n<a/>", false, 200, true,
       "<a/>"},
      {"one byte per segment",
       "HTTP/1.0 302 Found\r\nLocation: /x\r\n co\r\nContent-Length: 3\r\n\r\nabc", true, 302,
       true, "abc"},
      {"more than the announced length", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nab", false,
       200, true, "ab"},
      {"a head that never ends", "HTTP/1.0 500 Bad\r\nX: y", false, 500, false,
       "HTTP/1.0 500 Bad\r\nX: y"},
      {"no status line", "<doc/>\n", false, 0, true, "<doc/>\n"},
  };
  for (const auto& c : cases) {
    HttpClient client(80, kTimeoutMs);
    ASSERT_TRUE(Exchange(client, [&](PeerConnection& p) {
      if (c.slowly) {
        p.WriteSlowly(c.response);
      } else {
        p.Write(c.response);
      }
    })) << c.what << ": " << client.GetLastError();
    EXPECT_EQ(client.GetStatusCode(), c.status) << c.what;
    EXPECT_EQ(client.response().head_complete(), c.head_complete) << c.what;
    EXPECT_EQ(std::string(client.GetBody(), client.GetBodyLength()), c.body) << c.what;
  }
}

// The first receives go to a small buffer, later ones to a large one taken
// when a receive fills it: answers on either side of those sizes arrive
// byte for byte, also through a client whose large buffer is already there.
TEST(HttpClientTest, AnswersAroundTheReceiveSizesArriveWhole) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  HttpClient client(80, kTimeoutMs);
  // Sizes just around the first-receive size and one large buffer beyond it. The final 100 runs a
  // small answer through a client whose large buffer already exists. Each total includes the
  // 19-byte head.
  for (const size_t total : {kFirstReceiveBytes - 1, kFirstReceiveBytes, kFirstReceiveBytes + 1,
                             kFirstReceiveBytes + kReceiveBufferSize,
                             kFirstReceiveBytes + kReceiveBufferSize + 1, size_t{100}}) {
    std::string body(total - head.size(), '\0');
    for (size_t i = 0; i < body.size(); ++i) {
      // A position-dependent pattern, so bytes that were lost, repeated or moved would not compare
      // equal.
      body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    ASSERT_TRUE(Exchange(client, [&](PeerConnection& p) { p.Write(head + body); }))
        << total << ": " << client.GetLastError();
    ASSERT_EQ(client.GetBodyLength(), body.size()) << total;
    EXPECT_TRUE(std::string(client.GetBody(), client.GetBodyLength()) == body) << total;
  }
}

TEST(HttpClientTest, HeadSplitAtEveryByteParsesTheSame) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-A: one\r\n two\r\n"
      "Content-Length: 4\r\n\r\n<a/>";
  // The peer serves n connections, and each takes the next cut, from 1 to size - 1. Every split
  // point with at least one byte on each side is tried once.
  std::atomic<size_t> cut{1};
  LoopbackPeer peer;
  const int n = static_cast<int>(response.size()) - 1;
  peer.Serve(
      [&](PeerConnection& c) {
        c.ReadHead();
        const size_t at = cut++;
        c.Write(response.substr(0, at));
        // The short pause makes the two writes tend to arrive as separate receives.
        c.Pause(2);
        c.Write(response.substr(at));
      },
      n);
  // One client for every exchange: the host comes from its cache after the first.
  HttpClient client(peer.port(), kTimeoutMs);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(client.SendRequest(0, "GET", "127.0.0.1", "/", "", "", "")) << "cut " << i + 1;
    EXPECT_EQ(client.GetStatusCode(), 200) << "cut " << i + 1;
    // "X-A: one" and its continuation " two" join into one line. The value keeps its leading
    // blank.
    EXPECT_EQ(client.GetHeader("x-a"), " one two") << "cut " << i + 1;
    EXPECT_EQ(client.response().content_type(), "text/xml") << "cut " << i + 1;
    EXPECT_EQ(std::string(client.GetBody(), client.GetBodyLength()), "<a/>") << "cut " << i + 1;
  }
  peer.Join();
  EXPECT_EQ(peer.accepted(), n);
}

TEST(HttpClientTest, LargeRequestThatMakesSendBlockArrivesWhole) {
  // 16 MiB. The peer waits 200 ms before reading, so the socket buffers fill and the client's send
  // must wait, well within the 5000 ms timeout.
  std::string body(16u << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::string head, got;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    c.Pause(200);  // the client's send blocks meanwhile
    head = c.ReadHead();
    got = c.ReadExactly(body.size());
    c.Write("HTTP/1.0 200 OK\r\n\r\nok");
  });
  HttpClient client(80, kTimeoutMs);
  ASSERT_TRUE(client.SendRequest(peer.port(), "POST", "127.0.0.1", "/up", "", headers, body))
      << client.GetLastError();
  peer.Join();
  // The head holds exactly the request line, the caller's header text and the empty line, with the
  // body following it.
  EXPECT_EQ(head, "POST /up HTTP/1.0\r\n" + headers + "\r\n");
  EXPECT_TRUE(got == body) << "peer got " << got.size() << " of " << body.size();
  EXPECT_EQ(std::string(client.GetBody(), client.GetBodyLength()), "ok");
}

}  // namespace
}  // namespace httpclient
