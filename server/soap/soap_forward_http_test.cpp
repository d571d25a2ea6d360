// Forwarding and SOAP GET behind the real server core: HTTP requests on a
// loopback port reach an intermediary endpoint, which forwards them to a
// scripted next hop, and GETs on endpoints. The scripted message stands in
// for the message object: it writes back what it was given to parse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dime/message.h"
#include "dime/testing/dime_testing.h"
#include "platform/com/activation.h"
#include "platform/net/testing/loopback_peer.h"
#include "platform/registry/testing/temp_registry.h"
#include "platform/text/text.h"
#include "server/http/request_log.h"
#include "server/http/server_core.h"
#include "server/http/testing/loopback_client.h"
#include "server/http/testing/svc_core.h"
#include "server/http/testing/test_files.h"
#include "server/soap/soap_dispatcher.h"
#include "server/soap/testing/scripted_message.h"
#include "server/soap/wsdl_cache.h"

namespace server {
namespace {

using net::testing::HoldingPeer;
using net::testing::LoopbackPeer;
using net::testing::PeerConnection;
using server_testing::ScriptedMessage;

class NoTrace final : public RequestLogger {
 public:
  void LogRequest(const RequestRecord&) override {}
  void WriteTraceRecord(std::string_view) override {}
  void RotateLogs() override {}
};

// Fills `n` bytes with a repeating 23-letter cycle, 'a' through 'w' (for example, n = 25 gives
// "abc…w" then "ab"), so a dropped, repeated or misplaced chunk changes the bytes and fails the
// comparison.
std::string Pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Parses `wire` as one DIME message and returns each payload's bytes in order. An incomplete
// message, such as a truncated forward, gives an empty vector, so the comparison fails instead of
// matching partial payloads.
std::vector<std::string> DimeContents(const std::string& wire) {
  dime::DimeMessage m;
  m.InitDeserializer();
  m.Deserialize(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  std::vector<std::string> out;
  if (!m.IsComplete()) return out;
  for (size_t i = 0; i < m.PayloadCount(); ++i) {
    out.push_back(dime::testing::ReadAll(*m.Payload(i)));
  }
  return out;
}

class SoapForwardHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache's factory hands every endpoint a fresh ScriptedMessage; the callback taking a
    // string ignores its argument.
    cache_ = std::make_unique<WsdlCache>(
        store_.Lock(), 4, [](const std::string&) {},
        [](const EndpointInfo&) -> ComPtr<IDispatch> {
          return ComPtr<IDispatch>(com::MakeComObject<ScriptedMessage>().Get());
        });
    // Worker threads call this once per request, so each request gets its own message. Each
    // message copies version_ and rpc_ as they are at that moment. The message is recorded under
    // mu_ because the test body reads messages_ from its own thread.
    dispatch_ = std::make_unique<SoapDispatcher>(*cache_, [this] {
      ComPtr<ScriptedMessage> m = com::MakeComObject<ScriptedMessage>();
      m->version = version_;
      m->rpc = rpc_;
      m->process_rpc_get_ok = false;
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(m);
      return ComPtr<Iquenlin2>(m.Get());
    });
  }
  // The core is destroyed before the document root is removed, so the server is torn down before
  // the files it was configured to serve disappear.
  void TearDown() override {
    core_.reset();
    if (!doc_root_.empty()) std::filesystem::remove_all(doc_root_);
  }

  // The document root is canonicalised only when a test set doc_root_; otherwise the config keeps
  // its default. Tests that restart the server reset core_ first, then call Start again with the
  // changed endpoint.
  void Start(EndpointInfo endpoint, int workers = 2, int clients = 4) {
    ConfigSnapshot config;
    if (!doc_root_.empty()) config.doc_base_path = std::filesystem::canonical(doc_root_).string();
    endpoint.wildcard = true;
    core_ = server_testing::StartSvcCore(store_, std::move(config), std::move(endpoint),
                                         {.dispatch = dispatch_.get(),
                                          .wsdl_cache = cache_.get(),
                                          .logger = &trace_,
                                          .workers = workers,
                                          .clients = clients});
    port_ = core_->ListeningPort(0);
  }

  // The whole reply to `request`; `limit` bounds the wait for it, not its pace.
  std::string Exchange(const std::string& request,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Each call opens its own connection; the EXPECTs do not abort the test, so whatever part of
    // the reply arrived is still returned for the later checks.
    server_testing::LoopbackClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    std::string reply = client.ReadAll(limit);
    EXPECT_FALSE(client.TimedOut()) << "no whole reply within the limit";
    return reply;
  }

  // Everything after the first blank line, e.g. "HTTP/1.0 200 OK\r\n…\r\n\r\n<reply>" gives
  // "<reply>". A reply with no end of headers gives "".
  static std::string Body(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }
  // Text before the first CRLF; if there is none, find gives npos and the whole reply comes back.
  static std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
  }

  // With nothing registered, any body prog id an endpoint names cannot be created.
  registry::testing::TempRegistry registry_;  // no plug-in is registered
  // Read by the message factory when each request arrives, not at Start, so a test changes them
  // before sending the requests they should affect.
  LONG version_ = 11;
  bool rpc_ = false;
  ConfigStore store_;
  NoTrace trace_;
  std::unique_ptr<WsdlCache> cache_;
  std::unique_ptr<SoapDispatcher> dispatch_;
  std::unique_ptr<ServerCore> core_;
  uint16_t port_ = 0;
  std::filesystem::path doc_root_;  // when set, the configured document root
  std::mutex mu_;
  std::vector<ComPtr<ScriptedMessage>> messages_;
};

std::u16string HopUrl(uint16_t port, const char* path) {
  return text::Widen("http://127.0.0.1:" + std::to_string(port) + path);
}

// The part of the path after the endpoint ("/a%20b") is appended to the hop's path still escaped.
// The SOAPAction header and body must arrive unchanged, and the hop's 7-byte answer must come back
// as the reply.
TEST_F(SoapForwardHttpTest, XmlPostIsForwardedAndTheHopsAnswerRelayed) {
  LoopbackPeer hop;
  std::string seen;
  hop.Serve([&](PeerConnection& c) {
    seen = c.ReadHead();
    // Exactly the 10 bytes of "<request/>" announced by the client's Content-Length.
    seen += c.ReadExactly(10);
    c.Write("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<reply>");
  });
  EndpointInfo endpoint;
  endpoint.next_hop_url = HopUrl(hop.port(), "/next");
  Start(endpoint);
  const std::string reply = Exchange(
      "POST /svc/a%20b HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: \"urn:x\"\r\n"
      "Content-Length: 10\r\n\r\n<request/>");
  // Joining first makes the hop thread's write to `seen` finished and visible before it is
  // checked.
  hop.Join();
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(reply), "<reply>");
  EXPECT_EQ(seen.rfind("POST /next/a%20b HTTP/1.0\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nSOAPAction: \"urn:x\"\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\n\r\n<request/>"), std::string::npos) << seen;
}

// Connecting to a refusing port makes the forward fail; the single message created records exactly
// one fault with the connect text, and the client sees 500.
TEST_F(SoapForwardHttpTest, DeadHopGivesTheFaultAndLoopbackAnswersWithTheRequest) {
  net::testing::RefusingPort refusing;
  EndpointInfo endpoint;
  endpoint.next_hop_url = HopUrl(refusing.port(), "/next");
  Start(endpoint);
  const std::string post =
      "POST /svc HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: \"\"\r\n"
      "Content-Length: 10\r\n\r\n<request/>";
  EXPECT_EQ(StatusLine(Exchange(post)), "HTTP/1.0 500 Internal Server Error");
  {
    // mu_ is held because the worker thread that created the message appended it to messages_.
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(messages_.size(), 1u);
    ASSERT_EQ(messages_[0]->faults.size(), 1u);
    EXPECT_EQ(messages_[0]->faults[0].text, u"Request: Failed to connect to server.");
  }

  // Same endpoint with loopback on: the scripted message writes back what it was given, so the
  // body comes back as the 200 reply.
  core_.reset();
  endpoint.enable_loopback = true;
  Start(endpoint);
  const std::string reply = Exchange(post);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(reply), "<request/>");
}

// Three payloads: the envelope, 10 << 20 = 10485760 bytes, and 3000 bytes, serialized with
// kRecordSize records so the large one spans many records. The checks require that the forward
// keeps the DIME content type and that every payload survives both hops byte for byte and in
// order.
TEST_F(SoapForwardHttpTest, DimePostWithALargeAttachmentIsForwardedAsDime) {
  const std::string envelope = "<Envelope>dime</Envelope>";
  const std::string big = Pattern(10 << 20);
  const std::string small = Pattern(3000);
  dime::DimeMessage request;
  request.InitSerializer(dime::kRecordSize);
  ASSERT_TRUE(request.AddPayloadFromBytes(envelope.data(), envelope.size(), "",
                                          "http://schemas.xmlsoap.org/soap/envelope/", 2));
  ASSERT_TRUE(request.AddPayloadFromBytes(big.data(), big.size(), "big", "application/x", 2));
  ASSERT_TRUE(request.AddPayloadFromBytes(small.data(), small.size(), "small", "application/x", 2));
  const std::string body = dime::testing::DimeWire(request);

  LoopbackPeer hop;
  std::string head, forwarded;
  hop.Serve([&](PeerConnection& c) {
    head = c.ReadHead();
    const size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the following "\r", giving the
    // announced body size.
    forwarded = c.ReadExactly(std::stoul(head.substr(at + 16)));
    // The hop echoes the message back as its answer.
    c.Write("HTTP/1.0 200 OK\r\nContent-Type: application/dime\r\nContent-Length: " +
            std::to_string(forwarded.size()) + "\r\n\r\n" + forwarded);
  });
  EndpointInfo endpoint;
  endpoint.next_hop_url = HopUrl(hop.port(), "/echo");
  Start(endpoint);
  // 10 MB each way: a sanitizer build on a loaded machine needs more than the usual bound.
  const std::string reply = Exchange(
      "POST /svc HTTP/1.0\r\nContent-Type: application/dime\r\nSOAPAction: \"\"\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      std::chrono::seconds(120));
  hop.Join();

  EXPECT_NE(head.find("\r\nContent-Type: application/dime\r\n"), std::string::npos) << head;
  EXPECT_TRUE(DimeContents(forwarded) == (std::vector<std::string>{envelope, big, small}));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_NE(reply.find("application/dime"), std::string::npos);
  EXPECT_TRUE(DimeContents(Body(reply)) == (std::vector<std::string>{envelope, big, small}));
}

// Eight forwards on four workers wait on a hop that never answers. A static GET must still be
// served while they wait, and each forward must then end in a fault that is not a capacity
// refusal.
TEST_F(SoapForwardHttpTest, SlowNextHopsCannotHoldEveryWorker) {
  doc_root_ = server_testing::FreshTestDir("qvfwdroot");
  server_testing::WriteFile(doc_root_ / "a.txt", "static");
  // The first connection gets a byte every 100 ms, well inside each wait;
  // the later ones hear nothing. All are held until the test lets go.
  HoldingPeer hop(/*trickling=*/1);
  constexpr int kWorkers = 4;
  constexpr int kForwards = 8;
  // A 30 s forward timeout keeps the held forwards waiting while the page is fetched, so the
  // Unanswered checks below see them still open.
  dispatch_->SetForwardTimeoutMs(30000);
  dispatch_->SetOutboundLimit(OutboundGate::LimitFor(kWorkers));
  EndpointInfo endpoint;
  endpoint.next_hop_url = HopUrl(hop.port(), "/next");
  // Sixteen client places leave room for the eight forwards plus the GET.
  Start(endpoint, kWorkers, /*clients=*/16);

  std::vector<std::unique_ptr<server_testing::LoopbackClient>> forwards;
  for (int i = 0; i < kForwards; ++i) {
    forwards.push_back(std::make_unique<server_testing::LoopbackClient>(port_));
    ASSERT_TRUE(
        forwards.back()->Send("POST /svc HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: \"\"\r\n"
                              "Content-Length: 10\r\n\r\n<request/>"));
  }
  // Twice as many forwards waiting on the hop as there are workers: without
  // a bound on outbound waits every worker would now be waiting on it.
  ASSERT_TRUE(hop.WaitForHeld(kForwards, std::chrono::seconds(30)));
  // Served only if some worker is free while all eight forwards are held at the hop.
  server_testing::LoopbackClient get(port_);
  ASSERT_TRUE(get.Send("GET /a.txt HTTP/1.0\r\n\r\n"));
  const std::string page = get.ReadAll(std::chrono::seconds(30));
  EXPECT_EQ(StatusLine(page), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(page), "static");
  for (auto& client : forwards) {
    EXPECT_TRUE(client->Unanswered()) << "a forward let go before the page";
  }

  // Every forward ends in the hop's fault once it hangs up, trickle or not;
  // none is refused for want of a place.
  hop.Release();
  for (auto& client : forwards) {
    EXPECT_EQ(StatusLine(client->ReadAll(std::chrono::seconds(30))),
              "HTTP/1.0 500 Internal Server Error");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // One message per forward; the GET for a static file created none.
  ASSERT_EQ(messages_.size(), static_cast<size_t>(kForwards));
  for (const auto& m : messages_) {
    ASSERT_EQ(m->faults.size(), 1u);
    EXPECT_EQ(m->faults[0].text.find(u"Too many requests"), std::u16string::npos);
  }
}

// A next hop that answers only once `count` requests are in: each is read
// whole, then held until Release.
class GatheringHop {
 public:
  // Binding with a zeroed port lets the system choose one, which getsockname reads back. If any
  // step fails, port_ stays 0 and no thread starts; the test checks this with ASSERT_NE. The
  // backlog of 64 exceeds the forwards any test sends.
  explicit GatheringHop(int count) : count_(count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Release comes before the join; otherwise Run would sit in its release wait for up to 60 s
  // before the thread could finish.
  ~GatheringHop() {
    Release();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // True once every request is in (within `limit`).
  bool WaitForAll(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return gathered_ == count_; });
  }
  // The flag is set under mu_ so Run's predicate cannot miss it between its check and its wait.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Accepts up to count_ connections, waiting at most kPeerTimeoutMs for each; a timeout or failed
  // accept ends gathering early, but Run still waits for release. A request counts only after its
  // head and announced body are read in full. All connections stay in `held` unanswered until
  // release, or 60 s, then each gets the same 7-byte reply.
  void Run() {
    std::vector<std::unique_ptr<PeerConnection>> held;
    for (int i = 0; i < count_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, net::testing::kPeerTimeoutMs) != 1) break;
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) break;
      held.push_back(std::make_unique<PeerConnection>(fd));
      const std::string head = held.back()->ReadHead();
      held.back()->ReadAnnouncedBody(head);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++gathered_;
      }
      changed_.notify_all();
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    for (auto& c : held) {
      c->Write("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<reply>");
    }
  }

  const int count_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  int gathered_ = 0;       // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

// WaitForAll proves eight forwards, twice the workers, are outstanding at the hop at the same
// time. The client allowance is kForwards + 4 so the GET also has a place. After release, every
// forward must get the hop's 200 reply rather than a refusal.
TEST_F(SoapForwardHttpTest, ForwardsBeyondTheWorkersAreAllServedTogether) {
  // Twice as many forwards as workers, all waiting on the hop at once: none
  // is refused, and a static file is still served meanwhile.
  doc_root_ = server_testing::FreshTestDir("qvfwdroot");
  server_testing::WriteFile(doc_root_ / "a.txt", "static");
  constexpr int kWorkers = 4;
  constexpr int kForwards = 2 * kWorkers;
  GatheringHop hop(kForwards);
  ASSERT_NE(hop.port(), 0);
  dispatch_->SetOutboundLimit(OutboundGate::LimitFor(kWorkers));
  EndpointInfo endpoint;
  endpoint.next_hop_url = HopUrl(hop.port(), "/next");
  Start(endpoint, kWorkers, /*clients=*/kForwards + 4);

  std::vector<std::unique_ptr<server_testing::LoopbackClient>> forwards;
  for (int i = 0; i < kForwards; ++i) {
    forwards.push_back(std::make_unique<server_testing::LoopbackClient>(port_));
    ASSERT_TRUE(
        forwards.back()->Send("POST /svc HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: \"\"\r\n"
                              "Content-Length: 10\r\n\r\n<request/>"));
  }
  // Returns only once every forward's full request has reached the hop, so all are waiting at once
  // before the GET is sent.
  ASSERT_TRUE(hop.WaitForAll(std::chrono::seconds(30)));

  server_testing::LoopbackClient get(port_);
  ASSERT_TRUE(get.Send("GET /a.txt HTTP/1.0\r\n\r\n"));
  const std::string page = get.ReadAll(std::chrono::seconds(30));
  EXPECT_EQ(StatusLine(page), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(page), "static");

  for (auto& client : forwards) {
    // None may be answered yet: the hop answers nothing until Release.
    EXPECT_TRUE(client->Unanswered()) << "a forward let go before the page";
  }

  hop.Release();
  for (auto& client : forwards) {
    const std::string reply = client->ReadAll(std::chrono::seconds(30));
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(reply), "<reply>");
  }
}

// Three servers run in turn on one endpoint, reset between them: an RPC endpoint answering with
// its page, a document endpoint failing, and the same endpoint made an intermediary.
TEST_F(SoapForwardHttpTest, GetOnEndpoints) {
  // An RPC endpoint whose path and query decode into no call: the page.
  rpc_ = true;
  EndpointInfo endpoint;
  Start(endpoint);
  std::string reply = Exchange("GET /svc?op=1 HTTP/1.0\r\n\r\n");
  EXPECT_NE(reply.find("SOAP Endpoint Found"), std::string::npos) << reply;

  // A document endpoint whose body object does not exist: a Receiver fault.
  core_.reset();
  rpc_ = false;
  // Nothing is registered under this prog id, so the body object cannot be created and the GET
  // ends in a 500 with a SOAP 1.2 content type.
  endpoint.body_processing_prog_id = u"No.Such.Body";
  Start(endpoint);
  reply = Exchange("GET /svc?op=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(reply.find("application/soap+xml"), std::string::npos) << reply;

  // An intermediary forwards the GET with its query as received.
  LoopbackPeer hop;
  std::string seen;
  hop.Serve([&](PeerConnection& c) {
    seen = c.ReadHead();
    c.Write(
        "HTTP/1.0 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: 6\r\n\r\n"
        "<got/>");
  });
  core_.reset();
  // body_processing_prog_id is still set, yet with a next hop the GET is forwarded: "/svc" becomes
  // "/next", and the rest of the path and the query, including "%41", pass through undecoded.
  endpoint.next_hop_url = HopUrl(hop.port(), "/next");
  Start(endpoint);
  reply = Exchange("GET /svc/x?a=%41&b HTTP/1.0\r\n\r\n");
  // Joining first makes the hop thread's write to `seen` finished before it is read.
  hop.Join();
  EXPECT_EQ(seen.rfind("GET /next/x?a=%41&b HTTP/1.0\r\n", 0), 0u) << seen;
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(reply), "<got/>");
}

}  // namespace
}  // namespace server
