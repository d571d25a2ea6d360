/*
 * Exercises the SOAP forwarding path end to end against loopback peers. Each test builds a
 * scripted message whose next hop points at a local peer, calls ForwardSoapPost, ForwardSoapGet or
 * LoopbackResponse, and then checks two things: what the peer read, and what the message was left
 * holding. ServeOnce and Reply script a hop that handles a single exchange, so a test must Join or
 * Stop the peer after the forward returns and before reading what it saw. Faults are checked
 * through the scripted message's fault list and call log. One test holds an OutboundGate place
 * directly to force a forward to wait in line.
 */
#include "server/soap/forwarding_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dime/message.h"
#include "dime/testing/dime_testing.h"
#include "platform/net/testing/loopback_peer.h"
#include "platform/text/text.h"
#include "server/soap/testing/scripted_message.h"

namespace server {
namespace {

using net::testing::LoopbackPeer;
using net::testing::PeerConnection;
using net::testing::RefusingPort;
using server_testing::ScriptedAttachment;
using server_testing::ScriptedMessage;

// Per-wait time-out for forwards that are expected to finish; a healthy loopback exchange never
// comes near it.
constexpr uint32_t kTimeoutMs = 5000;
constexpr char16_t kSoap11Ns[] = u"http://schemas.xmlsoap.org/soap/envelope/";
constexpr char16_t kSoap12Ns[] = u"http://www.w3.org/2003/05/soap-envelope";
constexpr char kRequestEnvelope[] = "<Envelope>forward me</Envelope>";

// Every message carries the same request envelope, so a test can compare the body the hop read
// against kRequestEnvelope; version is 11 or 12 throughout.
ComPtr<ScriptedMessage> Message(LONG version, std::u16string next_hop) {
  auto m = com::MakeComObject<ScriptedMessage>();
  m->version = version;
  m->next_hop = std::move(next_hop);
  m->envelope = kRequestEnvelope;
  return m;
}

// Builds a loopback next-hop URL from the peer's port and a path, widened to the UTF-16 form the
// message stores.
std::u16string HopUrl(uint16_t port, std::string_view path = "/next") {
  return text::Widen("http://127.0.0.1:" + std::to_string(port) + std::string(path));
}

// What the next hop received, and a reply it sends after reading the request.
struct HopRequest {
  std::string head;
  std::string body;
};

// The body read depends on the head holding the literal Content-Length header. The prefix is 16
// characters long, so the number starts right after the match, and stoul stops at the CR that ends
// the line. A head without the header leaves body empty. The peer writes `seen`, so the test must
// not read it before Join.
void ServeOnce(LoopbackPeer& peer, HopRequest* seen, std::string reply) {
  peer.Serve([seen, reply = std::move(reply)](PeerConnection& c) {
    seen->head = c.ReadHead();
    const size_t at = seen->head.find("Content-Length: ");
    if (at != std::string::npos) {
      seen->body = c.ReadExactly(std::stoul(seen->head.substr(at + 16)));
    }
    c.Write(reply);
  });
}

// With an empty type the Content-Type line is left out. For example, Reply("200 OK", "text/xml",
// "<ok/>") gives a status line, a Content-Type line, Content-Length: 5, a blank line and the body.
std::string Reply(std::string_view status, std::string_view type, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!type.empty()) r += "Content-Type: " + std::string(type) + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A missing port defaults to 80. A port that is 0, above 65535, empty or not all digits parses as
// 0. A scheme other than http leaves the host empty. The extra path is escaped (a blank becomes
// %20), while the configured path and the query are kept as given, so %41 survives once.
TEST(NextHopTest, UrlAndTargetAreSplitAndEscapedOnce) {
  const struct {
    std::string url, extra, query;
    std::string host;
    int port;
    std::string target;
  } cases[] = {
      {"http://h:8081/x", "/y/z", "", "h", 8081, "/x/y/z"},
      {"http://h/x", "", "", "h", 80, "/x"},
      {"http://h:8081", "/y", "", "h", 8081, "/y"},
      {"http://h", "", "", "h", 80, "/"},
      // The configured path is already in wire form; the extra path arrived
      // decoded; the query is passed on as received.
      {"http://h/a%41b", "/c d", "x=%41&y=1", "h", 80, "/a%41b/c%20d?x=%41&y=1"},
      {"http://h:0/x", "", "", "h", 0, "/x"},
      {"http://h:65536/x", "", "", "h", 0, "/x"},
      {"http://h:80a/x", "", "", "h", 0, "/x"},
      {"http://h:/x", "", "", "h", 0, "/x"},
      {"http://h:65535/x", "", "", "h", 65535, "/x"},
      {"ftp://h/x", "", "", "", 80, ""},
  };
  for (const auto& c : cases) {
    const NextHop hop = ParseNextHopUrl(c.url);
    EXPECT_EQ(hop.host, c.host) << c.url;
    EXPECT_EQ(hop.port, c.port) << c.url;
    // An empty expected target marks a URL whose target is not checked, such as the non-http one.
    if (!c.target.empty()) {
      EXPECT_EQ(ForwardTarget(hop.path, c.extra, c.query), c.target) << c.url;
    }
  }
}

// A 500 reply with an XML type is a SOAP fault reply for version 1.1, so it is loaded into the
// message instead of replacing it with a forward fault. The call log fixes the order: serialize,
// leave the request phase, set the reply buffer, clear header elements and method parameters, then
// deserialize.
TEST(ForwardSoapPostTest, XmlRequestGoesToTheHopAndItsFaultReplyIsLoaded) {
  LoopbackPeer peer;
  HopRequest seen;
  const std::string fault = "<Envelope><Fault/></Envelope>";
  ServeOnce(peer, &seen, Reply("500 Internal Server Error", "text/xml; charset=utf-8", fault));
  auto m = Message(11, HopUrl(peer.port(), "/next/hop"));
  ForwardSoapPost(m.Get(), "\"urn:act\"", "/y z", /*dime=*/false, ForwardLimits{kTimeoutMs});
  peer.Join();

  // The request goes out as HTTP/1.0 with the configured path joined to the escaped extra path,
  // and the SOAPAction value is passed through verbatim.
  const std::string expected_head =
      "POST /next/hop/y%20z HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
      "\r\nUser-Agent: Quorvel SOAP Server/3.2 (Acting as Intermediary)\r\n"
      "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
      std::to_string(std::string(kRequestEnvelope).size()) + "\r\nSOAPAction: \"urn:act\"\r\n\r\n";
  EXPECT_EQ(seen.head, expected_head);
  EXPECT_EQ(seen.body, kRequestEnvelope);
  EXPECT_FALSE(m->HasFault());
  EXPECT_EQ(m->buffer, fault);
  EXPECT_TRUE((m->calls == std::vector<std::u16string>{u"Serialize", u"SetRequestPhase(false)",
                                                       u"SetBuffer", u"ClearHeaderElems",
                                                       u"ClearMethodParams", u"Deserialize"}));
}

// A reply over the forward's cap, or one the server's budget cannot take,
// becomes the forward's fault without reaching the message; one that fits is
// charged while the returned charge lives, then given back.
TEST(ForwardSoapPostTest, RepliesAreCappedAndChargedToTheBudget) {
  const std::string answer = "<Envelope>" + std::string(1000, 'a') + "</Envelope>";
  // The charge is body bytes times kDecodedBytesPerBodyByte, so the over-the-budget case is
  // exactly one unit short of what the reply would cost.
  const uint64_t charged = answer.size() * kDecodedBytesPerBodyByte;
  const struct {
    const char* name;
    uint64_t cap;
    uint64_t budget;
    bool loaded;
  } cases[] = {
      {"fits", 4096, 1 << 20, true},
      {"over the cap", 512, 1 << 20, false},
      {"over the budget", 4096, charged - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget budget(c.budget, 0);
    LoopbackPeer peer;
    HopRequest seen;
    ServeOnce(peer, &seen, Reply("200 OK", "text/xml", answer));
    auto m = Message(11, HopUrl(peer.port()));
    {
      // The returned ReplyCharge lives only inside this block, so the check after the block shows
      // the charge was given back.
      ForwardLimits limits{kTimeoutMs};
      limits.max_reply_bytes = c.cap;
      limits.budget = &budget;
      ReplyCharge charge = ForwardSoapPost(m.Get(), "\"\"", "", /*dime=*/false, limits);
      peer.Join();
      EXPECT_EQ(m->HasFault(), !c.loaded);
      if (c.loaded) {
        EXPECT_EQ(m->buffer, answer);
        EXPECT_EQ(budget.MemoryHeld(), charged);
      } else {
        ASSERT_EQ(m->faults.size(), 1u);
        // The cap and the budget both fail with the same allocation-error text, and neither leaves
        // anything charged.
        EXPECT_EQ(m->faults[0].text, u"Response: Unexpected memory allocation error.");
        EXPECT_EQ(budget.MemoryHeld(), 0u);
      }
    }
    EXPECT_EQ(budget.MemoryHeld(), 0u);
  }
}

// Only a 400 to SOAP 1.2 with the SOAP 1.2 media type counts as a real fault reply and is loaded.
// A non-XML 500 or 400 becomes a failed forward, coded Receiver or Sender for 1.2. A 1.1 type sent
// to a 1.2 request is a media-type fault.
TEST(ForwardSoapPostTest, RepliesThatAreNotAnswersBecomeFaults) {
  const struct {
    const char* name;
    LONG version;
    std::string reply;
    std::u16string code;  // empty: the reply is loaded, no fault
    std::u16string text;
    bool no_content;
  } cases[] = {
      {"404", 11, Reply("404 Not Found", "text/xml", "<x/>"), u"Server",
       u"Response: Unexpected HTTP Status Code.", false},
      {"400 to SOAP 1.1", 11, Reply("400 Bad Request", "text/xml", "<x/>"), u"Server",
       u"Response: Unexpected HTTP Status Code.", false},
      {"400 to SOAP 1.2", 12, Reply("400 Bad Request", "application/soap+xml", "<x/>"), u"", u"",
       false},
      {"200 html", 11, Reply("200 OK", "text/html", "<x/>"), u"Server",
       u"Response: Unexpected media type for response.", false},
      {"200 SOAP 1.1 type to 1.2", 12, Reply("200 OK", "text/xml", "<x/>"), u"Receiver",
       u"Response: Unexpected media type for response.", false},
      {"500 html", 12, Reply("500 Error", "text/html", "oops"), u"Receiver",
       u"Attempt to forward SOAP request failed.", false},
      {"400 html", 12, Reply("400 Bad", "text/html", "oops"), u"Sender",
       u"Attempt to forward SOAP request failed.", false},
      // Answered 204; the response phase still learns the forward gave nothing.
      {"204", 11, "HTTP/1.0 204 No Content\r\n\r\n", u"Client",
       u"Attempt to forward SOAP request failed.", true},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    HopRequest seen;
    ServeOnce(peer, &seen, c.reply);
    auto m = Message(c.version, HopUrl(peer.port()));
    ForwardSoapPost(m.Get(), "", "", /*dime=*/false, ForwardLimits{kTimeoutMs});
    peer.Join();
    // no_content is set only for the 204 case; every other reply carries a body.
    EXPECT_EQ(m->no_content, c.no_content) << c.name;
    if (c.code.empty()) {
      EXPECT_FALSE(m->HasFault()) << c.name;
      EXPECT_EQ(m->buffer, "<x/>") << c.name;
      continue;
    }
    ASSERT_EQ(m->faults.size(), 1u) << c.name;
    EXPECT_EQ(m->faults[0].code, c.code) << c.name;
    EXPECT_EQ(m->faults[0].text, c.text) << c.name;
    // The fault's SOAP 1.2 flag and envelope namespace follow the version of the message, not the
    // reply.
    EXPECT_EQ(m->faults[0].soap12, c.version == 12) << c.name;
    EXPECT_EQ(m->faults[0].ns, c.version == 12 ? kSoap12Ns : kSoap11Ns) << c.name;
  }
}

// Every case ends in the same Receiver connection fault and leaves the buffer unset. Refused and
// silent hops fail on the network. URLs or values holding CR, LF, blanks, a user part, no scheme
// or an upper-case scheme are rejected before connecting, which `never` proves by accepting
// nothing.
TEST(ForwardSoapPostTest, UnreachableHopsAndUnsafeValuesAreConnectionFailures) {
  RefusingPort refusing;
  LoopbackPeer silent;  // accepts and never answers
  silent.Serve([](PeerConnection& c) { c.ReadToEnd(); });
  LoopbackPeer never;  // nothing may reach this one
  never.Serve([](PeerConnection& c) { c.ReadToEnd(); });
  const std::string port = std::to_string(never.port());
  const struct {
    const char* name;
    std::u16string hop;
    std::string action;
    std::string extra;
  } cases[] = {
      {"refused", HopUrl(refusing.port()), "", ""},
      {"silent", HopUrl(silent.port()), "", ""},
      {"no scheme", u"127.0.0.1:" + text::Widen(port) + u"/x", "", ""},
      {"port 0", u"http://127.0.0.1:0/x", "", ""},
      {"port too large", u"http://127.0.0.1:70000/x", "", ""},
      {"port not a number", u"http://127.0.0.1:80x/x", "", ""},
      {"LF in SOAPAction", HopUrl(never.port()), "\"a\"\nX-Injected: 1", ""},
      {"CR in SOAPAction", HopUrl(never.port()), "\"a\"\rX-Injected: 1", ""},
      {"CR LF in host", u"http://127.0.0.1\r\nX-Injected: 1:" + text::Widen(port) + u"/x", "", ""},
      {"blank in hop path", HopUrl(never.port(), "/a b"), "", ""},
      {"user part in host", u"http://x@127.0.0.1:" + text::Widen(port) + u"/x", "", ""},
      {"blank in host", u"http://127.0.0.1 x:" + text::Widen(port) + u"/x", "", ""},
      {"scheme in capitals", u"HTTP://127.0.0.1:" + text::Widen(port) + u"/x", "", ""},
      {"CR LF in hop path", HopUrl(never.port(), "/a\r\nX: 1"), "", ""},
  };
  for (const auto& c : cases) {
    auto m = Message(12, c.hop);
    // The silent hop is bounded by the per-wait time-out, shortened here.
    ForwardSoapPost(m.Get(), c.action, c.extra, /*dime=*/false, ForwardLimits{300});
    ASSERT_EQ(m->faults.size(), 1u) << c.name;
    EXPECT_EQ(m->faults[0].code, u"Receiver") << c.name;
    EXPECT_EQ(m->faults[0].text, u"Request: Failed to connect to server.") << c.name;
    EXPECT_FALSE(m->buffer_set) << c.name;
  }
  // Both peers are stopped before never.accepted() is read, so its count is final.
  never.Stop();
  silent.Stop();
  EXPECT_EQ(never.accepted(), 0);
}

// The hop writes one byte every 100 ms for 40 bytes, about 4 s in total, so no single wait ever
// times out. The forward must end on its overall bound: either wait_ms, or the client's remaining
// time when that is shorter.
TEST(ForwardSoapPostTest, OneDeadlineEndsAForward) {
  // Each byte comes inside the per-wait time-out; the client's deadline ends
  // the forward long before the hop would.
  const struct {
    const char* what;
    uint32_t wait_ms;
    std::chrono::milliseconds client_left;
  } cases[] = {
      {"the forward's own bound", 500, std::chrono::hours(1)},
      {"the client's time-out", 5000, std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    LoopbackPeer hop;
    // Becomes false only when a write fails because the forward has closed its end before all 40
    // bytes went out.
    std::atomic<bool> all_written{true};
    hop.Serve([&](PeerConnection& conn) {
      conn.ReadHead();
      for (int i = 0; i < 40; ++i) {
        if (!conn.Write("H")) {
          all_written = false;
          return;
        }
        conn.Pause(100);
      }
    });
    auto m = Message(11, HopUrl(hop.port()));
    ForwardSoapPost(m.Get(), "", "", false,
                    ForwardLimits{c.wait_ms, std::chrono::steady_clock::now() + c.client_left});
    ASSERT_EQ(m->faults.size(), 1u) << c.what;
    hop.Join();
    EXPECT_FALSE(all_written.load()) << c.what << ": the forward outlasted its deadline";
  }
}

TEST(ForwardSoapPostTest, AForwardWaitsInLineForAPlaceUntilItsDeadline) {
  // The only place is held until `freed_after`; the forward behind it waits in
  // line until its deadline. A line that moves in time is served; one that
  // cannot move gets the fault by the deadline, and the hop never hears of it.
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    milliseconds freed_after;
    milliseconds deadline;
    bool served;
  } cases[] = {
      {"the place frees in time", milliseconds(200), milliseconds(5000), true},
      {"the line cannot move", milliseconds(3000), milliseconds(300), false},
  };
  for (const auto& c : cases) {
    OutboundGate gate(1);
    std::optional<OutboundGate::Pass> held;
    // With an empty line and an unbounded deadline, this pass takes the gate's only place at once.
    held.emplace(&gate, std::chrono::steady_clock::time_point::max());
    ASSERT_TRUE(held->Entered());
    // Resetting the optional destroys the Pass, whose Leave grants the freed place to the forward
    // waiting in line.
    std::thread holder([&] {
      std::this_thread::sleep_for(c.freed_after);
      held.reset();
    });
    LoopbackPeer hop;
    hop.Serve([](PeerConnection& conn) {
      conn.ReadHead();
      conn.Write(
          "HTTP/1.0 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: 6\r\n\r\n"
          "<got/>");
    });
    auto m = Message(12, HopUrl(hop.port()));
    const auto started = std::chrono::steady_clock::now();
    // The gate goes in through ForwardLimits, so the forward must take a place before it contacts
    // the hop.
    ForwardSoapGet(m.Get(), "", "",
                   ForwardLimits{kTimeoutMs, started + c.deadline, &gate});
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.served) {
      EXPECT_TRUE(m->faults.empty()) << c.what;
      hop.Join();
      EXPECT_EQ(hop.accepted(), 1) << c.what;
    } else {
      ASSERT_EQ(m->faults.size(), 1u) << c.what;
      EXPECT_EQ(m->faults[0].text,
                u"Request: Too many requests are waiting on next hops; try again later.")
          << c.what;
      // The fault may not come before the deadline, and must come no more than 1.5 s after it.
      EXPECT_GE(took, c.deadline) << c.what;
      EXPECT_LT(took, c.deadline + milliseconds(1500)) << c.what;
      hop.Stop();
      EXPECT_EQ(hop.accepted(), 0) << c.what;
    }
    // In the cannot-move case the holder is still sleeping, so this join waits out the rest of its
    // 3 s.
    holder.join();
  }
}

// A failed serialization gives a Server fault yet still leaves the request phase. An unreadable
// buffer gives its own Request fault.
TEST(ForwardSoapPostTest, MessageThatCannotBeWrittenIsNotSent) {
  auto m = Message(11, u"http://127.0.0.1:1/x");
  m->serialize_ok = false;
  ForwardSoapPost(m.Get(), "", "", false, ForwardLimits{kTimeoutMs});
  ASSERT_EQ(m->faults.size(), 1u);
  EXPECT_EQ(m->faults[0].code, u"Server");
  EXPECT_EQ(m->faults[0].text, u"Attempt to re-serialize SOAP request msg by intermediary failed.");
  EXPECT_FALSE(m->request_phase);

  auto unreadable = Message(12, u"http://127.0.0.1:1/x");
  unreadable->get_buffer_ok = false;
  ForwardSoapPost(unreadable.Get(), "", "", false, ForwardLimits{kTimeoutMs});
  ASSERT_EQ(unreadable->faults.size(), 1u);
  EXPECT_EQ(unreadable->faults[0].text, u"Request: Failed to access buffer for SOAP message.");

  // ForwardRequest accepts only methods it knows; PUT returns false and leaves the reason in
  // ErrorText.
  ForwardingProxy proxy(kTimeoutMs);
  EXPECT_FALSE(
      proxy.ForwardRequest("PUT", "", "127.0.0.1", 80, "/", kForwardUserAgent, m.Get(), false));
  EXPECT_EQ(proxy.ErrorText(), u"Unsupported HTTP request method.");
}

// A 70000-byte attachment travels with the envelope as a DIME message. The hop's DIME reply is
// split back into the envelope, which is loaded into the buffer, and one response attachment
// carrying its id, type, type format and options.
TEST(ForwardSoapPostTest, DimeRequestIsForwardedAsDimeAndTheDimeReplyLoaded) {
  const std::string attachment = std::string(70000, 'a') + "end";
  ComPtr<IStorage> storage = dime::testing::StorageWith(attachment);
  ASSERT_TRUE(storage);

  dime::DimeMessage reply_message;
  reply_message.InitSerializer(dime::kRecordSize);
  const std::string reply_envelope = "<Envelope>reply</Envelope>";
  const std::string reply_attachment(9000, 'r');
  ASSERT_TRUE(reply_message.AddPayloadFromBytes(reply_envelope.data(), reply_envelope.size(), "",
                                                "http://www.w3.org/2003/05/soap-envelope", 2));
  const uint8_t option[] = {9, 8, 7};
  ASSERT_TRUE(reply_message.AddPayloadFromBytes(reply_attachment.data(), reply_attachment.size(),
                                                "r1", "image/png", 1, option, 3, 5));
  const std::string reply = dime::testing::DimeWire(reply_message);

  LoopbackPeer peer;
  HopRequest seen;
  ServeOnce(peer, &seen, Reply("200 OK", "application/dime", reply));
  auto m = Message(12, HopUrl(peer.port()));
  m->request_attachments.push_back(
      ScriptedAttachment{u"cid:1",
                         u"application/octet-stream",
                         2,
                         ComPtr<IUnknown>(static_cast<IUnknown*>(storage.Get())),
                         {}});
  ForwardSoapPost(m.Get(), "\"x\"", "", /*dime=*/true, ForwardLimits{kTimeoutMs});
  peer.Join();

  EXPECT_NE(seen.head.find("\r\nContent-Type: application/dime\r\n"), std::string::npos)
      << seen.head;
  dime::DimeMessage sent;
  sent.InitDeserializer();
  sent.Deserialize(reinterpret_cast<const uint8_t*>(seen.body.data()), seen.body.size());
  ASSERT_TRUE(sent.IsComplete());
  ASSERT_EQ(sent.PayloadCount(), 2u);
  EXPECT_EQ(dime::testing::ReadAll(*sent.Payload(0)), kRequestEnvelope);
  EXPECT_EQ(sent.Payload(0)->Type(), "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(sent.Payload(1)->Id(), "cid:1");
  EXPECT_EQ(dime::testing::ReadAll(*sent.Payload(1)), attachment);

  EXPECT_FALSE(m->HasFault());
  EXPECT_EQ(m->buffer, reply_envelope);
  ASSERT_EQ(m->response_attachments.size(), 1u);
  const ScriptedAttachment& got = m->response_attachments[0];
  EXPECT_EQ(got.id, u"r1");
  EXPECT_EQ(got.type, u"image/png");
  EXPECT_EQ(got.tnf, 1);
  EXPECT_EQ(got.options, (std::vector<uint8_t>{0, 5, 0, 3, 9, 8, 7}));
  ComPtr<IStorage> got_storage = com::QueryInterfacePtr<IStorage>(got.storage.Get());
  ASSERT_TRUE(got_storage);
  // Reads the stored attachment bytes back through the storage the message was handed.
  dime::DimePayload readback(got_storage.Get(), "", "", 0);
  EXPECT_EQ(dime::testing::ReadAll(readback), reply_attachment);
}

// The forward is called with dime set to false, yet the reply's DIME media type alone selects DIME
// reading. A reply cut short must fault without leaving any attachment behind.
TEST(ForwardSoapPostTest, TruncatedDimeReplyIsAFaultNotAPartialMessage) {
  dime::DimeMessage reply_message;
  reply_message.InitSerializer(dime::kRecordSize);
  const std::string big(20000, 'b');
  ASSERT_TRUE(reply_message.AddPayloadFromBytes("<E/>", 4, "", "urn:x", 2));
  ASSERT_TRUE(reply_message.AddPayloadFromBytes(big.data(), big.size(), "a", "t", 2));
  const std::string reply = dime::testing::DimeWire(reply_message);
  LoopbackPeer peer;
  HopRequest seen;
  // The announced length is the whole message; the hop stops half-way.
  ServeOnce(peer, &seen,
            "HTTP/1.0 200 OK\r\nContent-Type: application/dime\r\nContent-Length: " +
                std::to_string(reply.size()) + "\r\n\r\n" + reply.substr(0, reply.size() / 2));
  auto m = Message(11, HopUrl(peer.port()));
  ForwardSoapPost(m.Get(), "", "", /*dime=*/false, ForwardLimits{kTimeoutMs});
  peer.Join();
  ASSERT_EQ(m->faults.size(), 1u);
  EXPECT_EQ(m->faults[0].text, u"Response: Failed to read primary DIME payload.");
  EXPECT_TRUE(m->response_attachments.empty());
}

// LoopbackResponse answers from the processed request itself. The call log shows it only
// serializes and leaves the request phase, and the next-hop URL is never used.
TEST(LoopbackTest, AnswersWithTheProcessedRequest) {
  auto m = Message(11, u"http://127.0.0.1:1/never");
  m->envelope = "<Envelope>after the processors</Envelope>";
  EXPECT_EQ(LoopbackResponse(m.Get()), m->envelope);
  EXPECT_TRUE((m->calls == std::vector<std::u16string>{u"Serialize", u"SetRequestPhase(false)"}));
  EXPECT_FALSE(m->HasFault());
}

// A GET sends no body, content type or SOAPAction, and the query is appended after the path
// exactly as received. The message is not serialized, so its log holds only SetBuffer and
// Deserialize. Each failure is a SOAP 1.2 fault, and a 302 is an unexpected status.
TEST(ForwardSoapGetTest, QueryTravelsAsReceivedAndFailuresAreSoap12Faults) {
  {
    LoopbackPeer peer;
    HopRequest seen;
    ServeOnce(peer, &seen, Reply("200 OK", "application/soap+xml", "<ok/>"));
    auto m = Message(12, HopUrl(peer.port(), "/get"));
    ForwardSoapGet(m.Get(), "/op", "a=%41&b=c%20d", ForwardLimits{kTimeoutMs});
    peer.Join();
    EXPECT_EQ(seen.head, "GET /get/op?a=%41&b=c%20d HTTP/1.0\r\nHost: 127.0.0.1:" +
                             std::to_string(peer.port()) +
                             "\r\nUser-Agent: Quorvel SOAP Server/3.2 (Acting as "
                             "Intermediary)\r\n\r\n");
    EXPECT_FALSE(m->HasFault());
    EXPECT_EQ(m->buffer, "<ok/>");
    EXPECT_TRUE((m->calls == std::vector<std::u16string>{u"SetBuffer", u"Deserialize"}));
  }
  const struct {
    const char* name;
    std::string reply;
    std::u16string code, text;
  } cases[] = {
      {"500 html", Reply("500 Error", "text/html", "x"), u"Receiver",
       u"Attempt to forward request failed."},
      {"400 html", Reply("400 Bad", "text/html", "x"), u"Sender",
       u"Attempt to forward request failed."},
      {"302", Reply("302 Found", "application/soap+xml", "x"), u"Receiver",
       u"Response: Unexpected HTTP Status Code."},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    HopRequest seen;
    ServeOnce(peer, &seen, c.reply);
    auto m = Message(12, HopUrl(peer.port()));
    ForwardSoapGet(m.Get(), "", "q=1", ForwardLimits{kTimeoutMs});
    peer.Join();
    ASSERT_EQ(m->faults.size(), 1u) << c.name;
    EXPECT_TRUE(m->faults[0].soap12) << c.name;
    EXPECT_EQ(m->faults[0].code, c.code) << c.name;
    EXPECT_EQ(m->faults[0].text, c.text) << c.name;
  }
  // A query holding a line break never reaches the hop.
  LoopbackPeer never;
  never.Serve([](PeerConnection& c) { c.ReadToEnd(); });
  auto m = Message(12, HopUrl(never.port()));
  // The CR LF in the query makes the forward refuse before connecting, so the peer accepts
  // nothing.
  ForwardSoapGet(m.Get(), "", "a=1\r\nX-Injected: 1", ForwardLimits{kTimeoutMs});
  never.Stop();
  EXPECT_EQ(never.accepted(), 0);
  ASSERT_EQ(m->faults.size(), 1u);
  EXPECT_EQ(m->faults[0].text, u"Request: Failed to connect to server.");
}

}  // namespace
}  // namespace server
