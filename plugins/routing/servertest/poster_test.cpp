// The reverse-path poster against scripted loopback peers, over a scripted
// message object.
#include "plugins/routing/poster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "dime/message.h"
#include "dime/resources.h"
#include "dime/testing/dime_testing.h"
#include "interfaces/quenlin_buffer.h"
#include "platform/net/testing/loopback_peer.h"
#include "platform/text/text.h"
#include "server/soap/testing/scripted_message.h"

namespace routing {
namespace {

using net::testing::LoopbackPeer;
using net::testing::PeerConnection;
using server_testing::ScriptedMessage;
using server_testing::SummaryMessage;

constexpr PostLimits kShort{2000, 4000, kMaxPostReplyBytes};

struct Seen {
  std::string head, body;
};

// Reads one request: its head and its announced body.
Seen ReadRequest(PeerConnection& c) {
  Seen seen;
  seen.head = c.ReadHead();
  seen.body = c.ReadAnnouncedBody(seen.head);
  return seen;
}

void Answer(LoopbackPeer& peer, Seen* seen, std::string reply) {
  peer.Serve([seen, reply](PeerConnection& c) {
    *seen = ReadRequest(c);
    if (!reply.empty()) c.Write(reply);
  });
}

std::u16string Url(const LoopbackPeer& peer, std::string_view path) {
  return text::Widen("http://127.0.0.1:" + std::to_string(peer.port()) + std::string(path));
}

std::string BufferOf(ScriptedMessage* m) {
  std::string s;
  EXPECT_TRUE(GetMessageBuffer(m, &s));
  return s;
}

// Runs once per SOAP version. Version 11 must be sent as text/xml and 12 as application/soap+xml,
// and nothing else in the head may differ.
TEST(ForwardToNextHopTest, PlainAnswerGoesOutWithTheExactHeadForBothVersions) {
  for (const LONG version : {11, 12}) {
    LoopbackPeer peer;
    Seen seen;
    // Content-Length 0 lets the poster finish reading at once instead of waiting for the peer to
    // close.
    Answer(peer, &seen, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto m = SummaryMessage();
    m->version = version;
    EXPECT_TRUE(ForwardToNextHop(Url(peer, "/a/b"), m.Get(), kShort));
    // Waits for the peer's handler, so that `seen` has been written on the peer's side before it
    // is compared.
    peer.Join();
    // The serialized message is the expected body, and its size is the expected Content-Length.
    const std::string body = BufferOf(m.Get());
    EXPECT_EQ(seen.head,
              "POST /a/b HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                  "\r\nUser-Agent: Quorvel WS-Routing Agent/1.2\r\nContent-Type: " +
                  (version == 11 ? "text/xml; charset=\"utf-8\""
                                 : "application/soap+xml; charset=\"utf-8\"") +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
        << version;
    EXPECT_EQ(seen.body, body);
    // A successful post marks the message as having no content and records a single "response"
    // phase.
    EXPECT_TRUE(m->no_content);
    EXPECT_EQ(m->phases, std::vector<std::u16string>{u"response"});
  }
}

TEST(ForwardToNextHopTest, UrlsAreSplitAndPathsSentAsWritten) {
  const struct {
    std::string path;
    std::string target;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/a%41", "/a%41"}, {"/p?q=1", "/p?q=1"}};
  for (const auto& c : cases) {
    LoopbackPeer peer;
    Seen seen;
    // A 202 with no Content-Length is answered by closing, so the reply ends at the close.
    Answer(peer, &seen, "HTTP/1.0 202 Accepted\r\n\r\n");
    auto m = SummaryMessage();
    EXPECT_TRUE(ForwardToNextHop(Url(peer, c.path), m.Get(), kShort)) << c.path;
    peer.Join();
    // Only the request line is compared, because the rest of the head is already pinned by the
    // test above.
    EXPECT_EQ(seen.head.substr(0, seen.head.find("\r\n")), "POST " + c.target + " HTTP/1.0")
        << c.path;
  }
}

TEST(ForwardToNextHopTest, OnlyA2xxReplyReadWholeIsSuccess) {
  const struct {
    const char* name;
    std::function<void(PeerConnection&)> reply;
    bool ok;
  } cases[] = {
      {"200", [](PeerConnection& c) { c.Write("HTTP/1.0 200 OK\r\n\r\n<x/>"); }, true},
      {"202", [](PeerConnection& c) { c.Write("HTTP/1.1 202 Accepted\r\n\r\n"); }, true},
      {"204", [](PeerConnection& c) { c.Write("HTTP/1.0 204 No Content\r\n\r\n"); }, true},
      {"100", [](PeerConnection& c) { c.Write("HTTP/1.1 100 Continue\r\n\r\n"); }, false},
      {"300", [](PeerConnection& c) { c.Write("HTTP/1.0 300 Multiple\r\n\r\n"); }, false},
      {"500", [](PeerConnection& c) { c.Write("HTTP/1.0 500 Oops\r\n\r\n<f/>"); }, false},
      {"close before the status line", [](PeerConnection&) {}, false},
      {"reset mid-reply",
       [](PeerConnection& c) {
         c.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         c.Pause(50);
         c.Reset();
       },
       false},
      {"reply over the cap",
       [](PeerConnection& c) { c.Write("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x')); },
       false},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    // The handler reads the whole request before replying, so each failure comes from the reply
    // and not from sending.
    peer.Serve([&](PeerConnection& conn) {
      ReadRequest(conn);
      c.reply(conn);
    });
    auto m = SummaryMessage();
    PostLimits limits = kShort;
    // A cap of 1000 puts the 5000-byte reply over the limit while leaving the small replies well
    // under it.
    limits.max_reply_bytes = 1000;
    EXPECT_EQ(ForwardToNextHop(Url(peer, "/r"), m.Get(), limits), c.ok) << c.name;
    // `no_content` is set exactly when the post succeeds.
    EXPECT_EQ(m->no_content, c.ok) << c.name;
    peer.Join();
  }
}

TEST(ForwardToNextHopTest, UnusableUrlsAndUnwritableMessagesNeverConnect) {
  LoopbackPeer never;
  never.Serve([](PeerConnection&) {});
  const std::string port = std::to_string(never.port());
  // Rejected before any connection: a non-http scheme, an upper-case scheme, a space in the path,
  // CR LF inside the host, and ports 0 and 65536 outside 1 to 65535.
  for (const std::string& url :
       {"https://127.0.0.1:" + port + "/x", "HTTP://127.0.0.1:" + port + "/x",
        "http://127.0.0.1:" + port + "/a b", "http://127.0.0.1\r\nX: 1:" + port + "/x",
        std::string("http://127.0.0.1:0/x"), std::string("http://127.0.0.1:65536/x")}) {
    auto m = SummaryMessage();
    EXPECT_FALSE(ForwardToNextHop(text::Widen(url), m.Get(), kShort)) << url;
  }
  auto unwritable = SummaryMessage();
  // A message that cannot serialize fails before a body exists to send.
  unwritable->serialize_ok = false;
  EXPECT_FALSE(ForwardToNextHop(text::Widen("http://127.0.0.1:" + port + "/x"), unwritable.Get(),
                                kShort));
  // An attachment whose bytes cannot be read: the body cannot be sized.
  ComPtr<IStorage> empty;
  ASSERT_EQ(dime::DimeResources::Default().CreateStorage(empty.Receive()), S_OK);
  auto unsized = SummaryMessage();
  unsized->response_attachments.push_back({u"a", u"t", 2, ComPtr<IUnknown>(empty.Get()), {}});
  EXPECT_FALSE(
      ForwardToNextHop(text::Widen("http://127.0.0.1:" + port + "/x"), unsized.Get(), kShort));
  // A failed post leaves `no_content` unset.
  EXPECT_FALSE(unsized->no_content);
  never.Stop();
  // Stopping first, then checking that the peer accepted nothing, shows that no case above opened
  // a connection.
  EXPECT_EQ(never.accepted(), 0);
}

TEST(ForwardToNextHopTest, AttachmentsMakeADimeBodyOfTheAnnouncedLength) {
  dime::DimeMessage store;  // lends the attachment its storage
  ASSERT_TRUE(store.InitSerializer(dime::kRecordSize));
  const std::string bytes(6000, '\x7f');
  ASSERT_TRUE(store.AddPayloadFromBytes(bytes.data(), bytes.size(), "att1", "image/png", 1));
  LoopbackPeer peer;
  Seen seen;
  Answer(peer, &seen, "HTTP/1.0 204 No Content\r\n\r\n");
  auto m = SummaryMessage();
  m->version = 12;
  m->response_attachments.push_back(
      {u"att1", u"image/png", 2, ComPtr<IUnknown>(store.Payload(0)->Storage()), {}});
  EXPECT_TRUE(ForwardToNextHop(Url(peer, "/d"), m.Get(), kShort));
  peer.Join();
  // With attachments, the head must announce application/dime with a length equal to the bytes
  // actually received.
  EXPECT_NE(seen.head.find("\r\nContent-Type: application/dime\r\nContent-Length: " +
                           std::to_string(seen.body.size()) + "\r\n\r\n"),
            std::string::npos)
      << seen.head;
  dime::DimeMessage got;
  ASSERT_TRUE(got.InitDeserializer(seen.body.size()));
  got.Deserialize(reinterpret_cast<const uint8_t*>(seen.body.data()), seen.body.size());
  ASSERT_TRUE(got.IsComplete());
  // The envelope travels as the first DIME record, typed by the SOAP 1.2 envelope URI, and the
  // attachment follows with its id and all 6000 bytes intact.
  ASSERT_EQ(got.PayloadCount(), 2u);
  EXPECT_EQ(got.Payload(0)->Type(), "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(got.Payload(0)->TypeNameFormat(), 2u);
  EXPECT_EQ(got.Payload(1)->Id(), "att1");
  EXPECT_EQ(dime::testing::ReadAll(*got.Payload(1)), bytes);
}

TEST(ForwardToNextHopTest, SilentAndTricklingPeersEndAtTheirBounds) {
  LoopbackPeer silent;
  // The peer drains the request but never answers, so the 300 wait bound ends the post long before
  // the 60000 overall bound.
  silent.Serve([](PeerConnection& c) { c.ReadToEnd(); });
  auto m = SummaryMessage();
  EXPECT_FALSE(ForwardToNextHop(Url(silent, "/s"), m.Get(), PostLimits{300, 60000, 1000}));
  silent.Stop();

  // Each byte within the per-wait bound; only the whole-exchange deadline
  // ends it.
  LoopbackPeer trickle;
  // Starts true and turns false only when a write fails, which shows that the poster hung up on
  // the peer.
  std::atomic<bool> all_written{true};
  trickle.Serve([&](PeerConnection& c) {
    c.ReadHead();
    for (int i = 0; i < 40; ++i) {
      if (!c.Write("H")) {
        all_written = false;
        return;
      }
      c.Pause(100);
    }
  });
  auto t = SummaryMessage();
  // Writes 100 apart stay within the 2000 wait bound, but 40 of them span about 4000, well past
  // the 500 exchange deadline.
  EXPECT_FALSE(ForwardToNextHop(Url(trickle, "/t"), t.Get(), PostLimits{2000, 500, 1000}));
  trickle.Join();
  EXPECT_FALSE(all_written.load());
}

}  // namespace
}  // namespace routing
