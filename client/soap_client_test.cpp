// SoapClient against scripted loopback peers, with the real message object,
// WSDL reader and test plug-ins registered into the binary's own registry:
// what is sent, what is never sent, and what a 204 answer leaves.
#include "client/soap_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "client/testing/client_testing.h"
#include "client/testing/message_testing.h"
#include "message/testing/fake_dorvish.h"
#include "platform/com/module.h"
#include "platform/com/remote/remote.h"
#include "platform/com/variant.h"
#include "platform/net/testing/loopback_peer.h"

namespace client {
namespace {

using net::testing::LoopbackPeer;
using net::testing::PeerConnection;

// Registers the four listed components once for the whole binary; gtest sets the environment up
// before the first test, so each SoapClient below creates the real objects through the binary's
// own registry.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ComponentEnvironment(
        {QV_SOAPSTRUCT_COMPONENT, QV_QUENLIN_COMPONENT, QV_DORVISH_COMPONENT, QV_TEST_PLUGINS}));

// Each test gets a fresh temporary directory for its WSDL copies and a list of request heads that
// the peer's handler appends to under mu_.
class SoapClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of the template in place, so it needs the string's own
    // writable buffer; a null result fails the test before dir_ is set.
    std::string dir = (std::filesystem::temp_directory_path() / "qvsoapclient.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The error_code overload of remove_all does not throw, so a cleanup that fails cannot fail a
    // test that passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The test document `name` with its addresses on 127.0.0.1:`port`.
  std::string Wsdl(const std::string& name, const std::string& port) const {
    // The copy's name starts with the port, so documents for different ports in one test do not
    // overwrite each other: port "8080" and "echo.wsdl" give "8080-echo.wsdl". Tests below strip
    // seven characters from the returned URL to reach the copied file.
    return testing::CopyWsdl(std::filesystem::path(QV_SERVER_TESTDATA) / name,
                             dir_ / (port + "-" + name),
                             "http://localhost/", "http://127.0.0.1:" + port + "/");
  }
  // Answers every request with 204 and keeps the requests' heads.
  void ServeNoContent(LoopbackPeer& peer, int connections) {
    // Serve runs the handler for `connections` connections alongside the test thread, which is why
    // heads_ is guarded.
    peer.Serve(
        [this](PeerConnection& c) {
          const std::string head = c.ReadHead();
          // 16 is the length of "Content-Length: ", and std::stoul stops at the CR after the
          // digits; the body is read to its end before answering but not kept.
          const size_t at = head.find("Content-Length: ");
          if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
          c.Write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
          // The head is recorded only after the answer is written, so a client can return from its
          // call before the push; tests read Heads() after Join or wait for it.
          const std::lock_guard<std::mutex> lock(mu_);
          heads_.push_back(head);
        },
        connections);
  }
  // Returns a copy taken under the lock, so callers can index it while a handler may still append.
  std::vector<std::string> Heads() {
    const std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::string> heads_;  // Guarded by mu_.
};

TEST_F(SoapClientTest, NoContentAnswerLeavesEverythingAsPassed) {
  LoopbackPeer peer;
  ServeNoContent(peer, 1);
  // 10000 ms per network wait bounds the test against a peer that stalls.
  SoapClient client(DimeProxyProfile(), 10000);
  // Version 0 takes the binding's version, and the empty list means no header handlers run.
  ASSERT_TRUE(client.Initialize(Wsdl("echo.wsdl", std::to_string(peer.port())), "EchoService",
                                "EchoPort", "", "qv-test", {}, false, false, 0));
  // values[1] is named like the answer's return part, so a decoded answer could copy into it; only
  // the 204 path leaves it as passed.
  const std::u16string names[] = {u"inputString", u"return"};
  Variant values[2];
  values[0] = Variant::FromText(u"in");
  values[1] = Variant::FromText(u"untouched");
  Variant result = Variant::FromI4(42);
  // Invoke posts with POST and no query; a 204 answer counts as success and decodes nothing, so
  // result keeps its I4 42 and both values their texts.
  EXPECT_TRUE(client.Invoke(u"echoString", names, values, 2, &result));
  EXPECT_EQ(client.ProxyForTest().HttpStatus(), 204);
  EXPECT_EQ(testing::Describe(result), "i:42");
  EXPECT_EQ(testing::Describe(values[0]), "s:in");
  EXPECT_EQ(testing::Describe(values[1]), "s:untouched");
  EXPECT_FALSE(client.IsFaultResponse());
  // Join waits for the one connection's handler, so the head has been pushed before Heads() is
  // read.
  peer.Join();
  ASSERT_EQ(Heads().size(), 1u);
  // The action as the document gives it, quoted as the reader keeps it.
  EXPECT_NE(Heads()[0].find("\r\nSOAPAction: \"urn:qvtest:echo#echoString\"\r\n"),
            std::string::npos)
      << Heads()[0];
}

TEST_F(SoapClientTest, RefusedBeforeAnythingIsSent) {
  LoopbackPeer peer;
  ServeNoContent(peer, 1);
  const std::string port = std::to_string(peer.port());
  const std::u16string names[] = {u"inputString"};
  struct Case {
    const char* name;
    std::string wsdl;
    const char* service;
    const char* port;
    std::vector<std::u16string> handlers;
    const char16_t* method;
  };
  // Each case passes Initialize and is refused inside Invoke: a document-style operation, an
  // operation the document lacks, address ports 70000 and 0, and a request handler that sets a
  // fault before posting.
  const Case cases[] = {
      {"document-style operation", Wsdl("doc.wsdl", port), "DocService", "DocPort", {}, u"ask"},
      {"unknown operation", Wsdl("echo.wsdl", port), "EchoService", "EchoPort", {}, u"nothing"},
      {"address port 70000", Wsdl("echo.wsdl", "70000"), "EchoService", "EchoPort", {},
       u"echoString"},
      {"address port 0", Wsdl("echo.wsdl", "0"), "EchoService", "EchoPort", {}, u"echoString"},
      {"a request handler that sets a fault", Wsdl("echo.wsdl", port), "EchoService", "EchoPort",
       {u"QvTest.HeaderFail"}, u"echoString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, so nothing a refused call left in the proxy carries into the next
    // case.
    SoapClient client(DimeProxyProfile(), 10000);
    ASSERT_TRUE(
        client.Initialize(c.wsdl, c.service, c.port, "", "qv-test", c.handlers, false, false, 0));
    Variant values[1];
    values[0] = Variant::FromText(u"in");
    Variant result;
    EXPECT_FALSE(client.Invoke(c.method, names, values, 1, &result));
    // The proxy was never given the request.
    EXPECT_TRUE(client.ProxyForTest().RequestBody().empty());
  }
  // The peer was asked to serve one connection and none of the five calls opened one.
  EXPECT_EQ(peer.accepted(), 0);
  // Stop rather than Join: the connection Serve waits for never comes.
  peer.Stop();
}

TEST_F(SoapClientTest, RequestHandlerAnsweringFalseDoesNotStopTheExchange) {
  LoopbackPeer peer;
  ServeNoContent(peer, 1);
  SoapClient client(DimeProxyProfile(), 10000);
  ASSERT_TRUE(client.Initialize(Wsdl("echo.wsdl", std::to_string(peer.port())), "EchoService",
                                "EchoPort", "", "qv-test",
                                {u"QvTest.HeaderRefuse", u"QvTest.HeaderAccept"}, false, false, 0));
  const std::u16string names[] = {u"inputString"};
  Variant values[1];
  values[0] = Variant::FromText(u"in");
  Variant result;
  // Invoke still succeeds and posts once although the first handler answered false.
  EXPECT_TRUE(client.Invoke(u"echoString", names, values, 1, &result));
  peer.Join();
  ASSERT_EQ(Heads().size(), 1u);
  // The refusing handler marked the request; the one after it never ran.
  EXPECT_NE(client.ProxyForTest().RequestBody().find("<refuse"), std::string::npos);
  EXPECT_EQ(client.ProxyForTest().RequestBody().find("<accept"), std::string::npos);
}

TEST_F(SoapClientTest, BadNamesAndASecondBindingLeaveNothingBehind) {
  const std::string wsdl = Wsdl("echo.wsdl", "1");
  // Three names that fail the UTF-8 check: a lead byte whose continuation is cut off at the end,
  // the byte 0xFF that never occurs in UTF-8, and an embedded NUL kept by the length-taking
  // constructor.
  const std::string bad_utf8[] = {"Echo\xC3", "Echo\xFFService", std::string("Echo\0S", 6)};
  for (const std::string& name : bad_utf8) {
    SoapClient client;
    // No call is made, so the document's address port 1 never matters; the bad name fails as
    // service and as port alike, each leaving no reader.
    EXPECT_FALSE(client.Initialize(wsdl, name, "EchoPort", "", "", {}, false, false, 0));
    EXPECT_FALSE(client.Initialize(wsdl, "EchoService", name, "", "", {}, false, false, 0));
    EXPECT_FALSE(client.HasReaderForTest());
  }
  SoapClient client;
  // The same document and names bind, so the failures above came from the names alone.
  ASSERT_TRUE(client.Initialize(wsdl, "EchoService", "EchoPort", "", "", {}, false, false, 0));
  EXPECT_TRUE(client.HasReaderForTest());
  EXPECT_NE(client.MessageForTest(), nullptr);
  // Rebinding to a port the document lacks drops the first binding whole.
  EXPECT_FALSE(client.Initialize(wsdl, "EchoService", "NoPort", "", "", {}, false, false, 0));
  EXPECT_FALSE(client.HasReaderForTest());
  EXPECT_EQ(client.MessageForTest(), nullptr);
  // Without a reader CreateMessage makes no message, and Invoke and IsFaultResponse have no
  // message to act on, so all three answer false.
  EXPECT_FALSE(client.CreateMessage());
  Variant result;
  EXPECT_FALSE(client.Invoke(u"echoString", nullptr, nullptr, 0, &result));
  EXPECT_FALSE(client.IsFaultResponse());
}

// Rebinding after a failed attempt, as the control panel's Connect does: the
// first reader is released (the sanitizers report a leak otherwise).
TEST_F(SoapClientTest, RebindingWithEitherProfileReleasesTheFirstReader) {
  const std::string wsdl = Wsdl("echo.wsdl", "1");
  // Both profiles go through the same bind, fail, rebind sequence; no call is made, so the short
  // 1000 ms time-out is never waited out.
  for (const ProxyProfile* profile : {&DimeProxyProfile(), &ControlPanelProxyProfile()}) {
    SoapClient client(*profile, 1000);
    ASSERT_TRUE(client.Initialize(wsdl, "EchoService", "EchoPort", "", "", {}, false, false, 0));
    EXPECT_FALSE(client.Initialize(wsdl, "EchoService", "NoPort", "", "", {}, false, false, 0));
    EXPECT_FALSE(client.HasReaderForTest());
    // A second good bind after the failed one succeeds and holds a reader again.
    ASSERT_TRUE(client.Initialize(wsdl, "EchoService", "EchoPort", "", "", {}, false, false, 0));
    EXPECT_TRUE(client.HasReaderForTest());
  }
}

// The control panel binds through its own WSDL and then sends to the address
// its settings name; what it shows as the exchange is what went over the wire.
TEST_F(SoapClientTest, OverwrittenEndpointGetsThePostAndTheLastExchangeIsKept) {
  // A SOAP 1.1 rpc answer whose return part holds "back"; it is served for every connection.
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<SOAP-ENV:Body><m:echoStringResponse xmlns:m=\"urn:qvtest:echo\">"
      "<return>back</return></m:echoStringResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  struct Case {
    const char* name;
    const char* host;
    int32_t port;  // 0: the peer's
    const char16_t* method;
    bool serialised;  // the request was built before the refusal
  };
  // The unknown operation and port 65536 are refused before the body is built, so neither shows
  // "refused"; a CR in the host passes the client and is refused by the proxy's head check, after
  // the body was built.
  const Case refused[] = {
      {"unknown operation", "localhost", 0, u"nothing", false},
      {"a host holding a CR", "127.0.0.1\r", 0, u"echoString", true},
      {"port 65536", "127.0.0.1", 65536, u"echoString", false},
  };
  // One call before the loop plus one successful call_peer in each refused case; the refused calls
  // never connect, so 1 + 3 = 4 connections.
  constexpr int kCalls = 1 + std::size(refused);
  LoopbackPeer peer;
  // Written by the peer's handler under the fixture's mu_ and read under it below.
  std::vector<std::pair<std::string, std::string>> seen;  // head and body of each request
  peer.Serve(
      [&](PeerConnection& c) {
        std::string head = c.ReadHead();
        const size_t at = head.find("Content-Length: ");
        std::string body =
            at == std::string::npos ? "" : c.ReadExactly(std::stoul(head.substr(at + 16)));
        // HTTP/1.0 with no Content-Length: the answer ends when the connection closes.
        c.Write("HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n" + answer);
        const std::lock_guard<std::mutex> lock(mu_);
        seen.emplace_back(std::move(head), std::move(body));
      },
      kCalls);
  SoapClient client(ControlPanelProxyProfile(), 10000);
  // The document's own address has nobody listening.
  ASSERT_TRUE(client.Initialize(Wsdl("echo.wsdl", "1"), "EchoService", "EchoPort", "",
                                "qv-test", {}, false, false, 11));
  // Initialize took the address from the document copy made for port "1"; the calls below
  // overwrite it.
  EXPECT_EQ(client.EndpointPort(), 1);
  EXPECT_EQ(client.EndpointHost(), "127.0.0.1");
  const std::u16string names[] = {u"inputString"};
  Variant values[1];
  values[0] = Variant::FromText(u"sent");
  Variant result;
  // Each call points the client back at the peer, since a refused case overwrites host and port,
  // and starts from a fresh message object.
  const auto call_peer = [&] {
    client.SetEndpointHost("localhost");
    client.SetEndpointPort(peer.port());
    client.SetEndpointPath("/QVSOAPSvrCP");
    EXPECT_TRUE(client.CreateMessage());
    EXPECT_TRUE(client.Invoke(u"echoString", names, values, 1, &result));
  };
  call_peer();
  EXPECT_EQ(testing::Describe(result), "s:back");
  EXPECT_EQ(client.LastResponse(), answer);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(seen.size(), 1u);
    // rfind(x, 0) == 0 tests that the head starts with x: the request line carries the overwritten
    // path and the Host line the overwritten host with the peer's port.
    EXPECT_EQ(seen[0].first.rfind("POST /QVSOAPSvrCP HTTP/1.0\r\nHost: localhost:" +
                                      std::to_string(peer.port()) + "\r\n",
                                  0),
              0u)
        << seen[0].first;
    // LastRequest is byte for byte the body the peer read.
    EXPECT_EQ(client.LastRequest(), seen[0].second);
    EXPECT_NE(seen[0].second.find("sent"), std::string::npos) << seen[0].second;
  }

  // Refused before posting: nothing of the call before is left to show.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    values[0] = Variant::FromText(u"sent");
    call_peer();
    // The successful call left "sent" in LastRequest, so its absence after the refusal shows that
    // the earlier exchange was dropped.
    ASSERT_NE(client.LastRequest().find("sent"), std::string::npos);
    client.SetEndpointHost(c.host);
    // A case port of 0 selects the peer's port.
    client.SetEndpointPort(c.port == 0 ? peer.port() : c.port);
    ASSERT_TRUE(client.CreateMessage());
    values[0] = Variant::FromText(u"refused");
    EXPECT_FALSE(client.Invoke(c.method, names, values, 1, &result));
    EXPECT_EQ(client.LastRequest().find("sent"), std::string::npos) << client.LastRequest();
    // Only the CR case got as far as building the body, so only it shows "refused".
    EXPECT_EQ(client.LastRequest().find("refused") != std::string::npos, c.serialised)
        << client.LastRequest();
    EXPECT_EQ(client.LastResponse(), "");
  }
  peer.Join();
  // Exactly one connection per successful call: none of the refused calls reached the peer.
  EXPECT_EQ(peer.accepted(), kCalls);
}

// Through an HTTP proxy both the WSDL fetch and the call go to the proxy and
// name the server in an absolute URI.
TEST_F(SoapClientTest, ProxyOverloadFetchesAndPostsThroughTheProxy) {
  // The document names a server nobody reaches directly.
  const std::string copy = Wsdl("echo.wsdl", "9");
  // substr(7) drops the URL's scheme part to open the copied file, whose text the proxy serves for
  // the GET.
  std::ifstream in(copy.substr(7));
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoopbackPeer proxy;
  std::vector<std::string> heads;
  // Two connections: the WSDL fetch, which gets the document, and the POST, which gets 204.
  proxy.Serve(
      [&](PeerConnection& c) {
        std::string head = c.ReadHead();
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
        c.Write(head.rfind("GET ", 0) == 0
                    ? "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + document
                    : std::string("HTTP/1.0 204 No Content\r\n\r\n"));
        const std::lock_guard<std::mutex> lock(mu_);
        heads.push_back(std::move(head));
      },
      2);
  SoapClient client(ControlPanelProxyProfile(), 10000);
  ASSERT_TRUE(client.Initialize("http://127.0.0.1:9/wsdl/echo.wsdl", "EchoService", "EchoPort",
                                "", "qv-test", {}, false, "127.0.0.1", proxy.port(), 11));
  const std::u16string names[] = {u"inputString"};
  Variant values[1];
  values[0] = Variant::FromText(u"in");
  Variant result;
  EXPECT_TRUE(client.Invoke(u"echoString", names, values, 1, &result));
  proxy.Join();
  const std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(heads.size(), 2u);
  // The fetch names the document's server in an absolute URI, and the Host line names that server,
  // not the proxy.
  EXPECT_EQ(heads[0].rfind("GET http://127.0.0.1:9/wsdl/echo.wsdl HTTP/1.0\r\nHost: 127.0.0.1:9\r\n",
                           0),
            0u)
      << heads[0];
  // The path comes from the document's address, prefixed with the server that address names; the
  // Host line still names that server.
  EXPECT_EQ(heads[1].rfind("POST http://127.0.0.1:9/echo HTTP/1.0\r\nHost: 127.0.0.1:9\r\n", 0),
            0u)
      << heads[1];
}

// What each profile writes for one call bound through the real reader and
// message object; the profiles differ only in where the SOAPAction stands.
TEST_F(SoapClientTest, EachProfileWritesItsRequestExactly) {
  // Sent verbatim in the User-Agent line.
  constexpr char kAgent[] = "Brevla Control Panel/3.2 (C++ SOAP client library)";
  const std::string action = "SOAPAction: \"urn:qvtest:echo#echoString\"\r\n";
  const struct Case {
    const char* name;
    const ProxyProfile* profile;
    const char* port_name;
    std::string type;         // the Content-Type line
    std::string before;       // lines between Content-Type and Content-Length
    std::string after;        // lines after Content-Length
  } cases[] = {
      {"demo, 1.1", &DimeProxyProfile(), "EchoPort",
       "Content-Type: text/xml; charset=\"utf-8\"\r\n", "", action},
      {"control panel, 1.1", &ControlPanelProxyProfile(), "EchoPort",
       "Content-Type: text/xml; charset=\"utf-8\"\r\n", action, ""},
      {"demo, 1.2 without a required action", &DimeProxyProfile(), "EchoPort12",
       "Content-Type: application/soap+xml; charset=\"utf-8\"\r\n", "", ""},
      {"control panel, 1.2 without a required action", &ControlPanelProxyProfile(), "EchoPort12",
       "Content-Type: application/soap+xml; charset=\"utf-8\"\r\n", "", ""},
  };
  LoopbackPeer peer;
  ServeNoContent(peer, std::size(cases));
  const std::string port = std::to_string(peer.port());
  // The SOAP 1.2 echoString needs no action.
  const std::string url = Wsdl("echo.wsdl", port);
  {
    // Edits the copy in place: soapActionRequired="false" goes right after the SOAP 1.2
    // operation's soapAction attribute, so that binding's echoString needs no action while the 1.1
    // one still does.
    std::ifstream in(url.substr(7));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "<soap12:operation soapAction=\"urn:qvtest:echo#echoString\"";
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + from.size(), " soapActionRequired=\"false\"");
    std::ofstream(url.substr(7)) << text;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    SoapClient client(*c.profile, 10000);
    // Version 0 takes the port's binding version, so EchoPort12 posts as SOAP 1.2 with
    // application/soap+xml and no action= parameter.
    ASSERT_TRUE(client.Initialize(url, "EchoService", c.port_name, "", kAgent, {}, false, false, 0));
    client.SetEndpointPath("/QVSOAPSvrCP");
    const std::u16string names[] = {u"inputString"};
    Variant values[1];
    values[0] = Variant::FromText(u"x");
    Variant result;
    EXPECT_TRUE(client.Invoke(u"echoString", names, values, 1, &result));
    // The handler pushes the head after writing the answer, so Invoke can return first; this waits
    // while this case's connection has been accepted but its head is not yet recorded.
    while (Heads().size() < i + 1 && peer.accepted() == static_cast<int>(i + 1)) {
      std::this_thread::yield();
    }
    const std::vector<std::string> heads = Heads();
    ASSERT_EQ(heads.size(), i + 1);
    // The exact head: Host, User-Agent, Content-Type, the action line before or after
    // Content-Length as the profile orders it, and the blank line; with no attachments and no
    // forced DIME the body is the text whose length LastRequest gives.
    EXPECT_EQ(heads[i], "POST /QVSOAPSvrCP HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                            "\r\nUser-Agent: " + kAgent + "\r\n" + c.type + c.before +
                            "Content-Length: " + std::to_string(client.LastRequest().size()) +
                            "\r\n" + c.after + "\r\n");
  }
  peer.Join();
}

// The control panel clears the request's header blocks only after a POST; the
// demo after a GET too.
TEST_F(SoapClientTest, HeaderBlocksAreClearedAfterAGetOnlyByTheDemo) {
  const struct Case {
    const char* name;
    const ProxyProfile* profile;
    LONG left;  // header blocks the message still holds
  } cases[] = {
      {"demo", &DimeProxyProfile(), 0},
      {"control panel", &ControlPanelProxyProfile(), 1},
  };
  LoopbackPeer peer;
  ServeNoContent(peer, std::size(cases));
  const std::string wsdl = Wsdl("echo.wsdl", std::to_string(peer.port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapClient client(*c.profile, 10000);
    ASSERT_TRUE(client.Initialize(wsdl, "EchoService", "EchoPort", "", "qv-test", {}, false,
                                  false, 11));
    ASSERT_TRUE(client.AddHeader(u"urn:h", u"trace", Variant::FromText(u"1"), false, u""));
    Variant result;
    // A GET carries no body and no content headers; only the profile decides whether the header
    // block added above is cleared after it.
    EXPECT_TRUE(client.Exchange("GET", "", "", u"echoString", nullptr, nullptr, 0, &result));
    EXPECT_EQ(client.ProxyForTest().HttpStatus(), 204);
    // -1 makes a count that was never written show as a mismatch.
    LONG left = -1;
    client.MessageForTest()->GetNumHeaderElems(&left);
    EXPECT_EQ(left, c.left);
  }
  peer.Join();
}

// A reader for one SOAP 1.2 rpc operation "op" at a closed port, counting how
// often it is asked for the operation's SOAPAction.
int g_action_asks = 0;
// Read by SOAPActionRequired; each case sets it before binding.
bool g_action_required = false;
// A port taken from a peer that is destroyed at once, so the call's connection finds no listener.
int g_closed_port = 0;

// A reader that accepts any document and answers the description queries below with fixed values,
// the rest coming from DorvishDefaults; only GetMethodSOAPAction counts its calls.
class CountingReader final
    : public com::ComObject<CountingReader, message::testing::DorvishDefaults> {
 public:
  // The factory's creation function: a fresh reader per request, handed out through the interface
  // the caller asks for; the outer object is ignored.
  static HRESULT Create(IUnknown*, REFIID iid, void** object) {
    ComPtr<CountingReader> reader = com::MakeComObject<CountingReader>();
    return reader->QueryInterface(iid, object);
  }
  // Reports success without reading, so the unread file URL below binds.
  HRESULT ReadServiceDesc(BSTR, BSTR, BSTR, VARIANT_BOOL* result) override {
    *result = VARIANT_TRUE;
    return S_OK;
  }
  // The address whose port nobody listens on; the uri becomes the post's path.
  HRESULT GetSOAPAddress(BSTR* host, BSTR* uri, INT* port, VARIANT_BOOL* result) override {
    *host = SysAllocString(u"127.0.0.1");
    *uri = SysAllocString(u"/op");
    *port = g_closed_port;
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT GetOperationBindingStyle(BSTR, BSTR* style, VARIANT_BOOL* result) override {
    *style = SysAllocString(u"rpc");
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SOAPActionRequired(BSTR, VARIANT_BOOL* required, VARIANT_BOOL* result) override {
    *required = g_action_required ? VARIANT_TRUE : VARIANT_FALSE;
    *result = VARIANT_TRUE;
    return S_OK;
  }
  // The action comes back with its quotes, as it would stand in the head.
  HRESULT GetMethodSOAPAction(BSTR, BSTR* action, VARIANT_BOOL* result) override {
    ++g_action_asks;
    *action = SysAllocString(u"\"urn:op\"");
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT GetMethodNamespaceURI(BSTR, BSTR* ns, VARIANT_BOOL* result) override {
    *ns = SysAllocString(u"urn:op");
    *result = VARIANT_TRUE;
    return S_OK;
  }
};

// Only the control panel's profile leaves the reader unasked when the SOAP 1.2
// operation needs no action.
TEST(SoapClientReaderTest, ActionIsAskedForOnlyWhenTheProfileNeedsIt) {
  {
    // The peer is destroyed at the block's end, leaving a port number with no listener for the
    // calls below.
    LoopbackPeer closed;
    g_closed_port = closed.port();
  }
  const ComPtr<com::ClassFactory> factory =
      com::MakeComObject<com::ClassFactory>(&CountingReader::Create);
  DWORD cookie = 0;
  // A factory registered for CLSID_dorvish2 in this process makes each client's Initialize create
  // a CountingReader; REGCLS_MULTIPLEUSE lets all four clients use the one factory.
  ASSERT_EQ(CoRegisterClassObject(CLSID_dorvish2, factory.Get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The demo profile asks for the action once either way; the control panel asks only when the
  // SOAP 1.2 operation requires one.
  const struct Case {
    const char* name;
    const ProxyProfile* profile;
    bool required;
    int asks;
  } cases[] = {
      {"demo, not required", &DimeProxyProfile(), false, 1},
      {"demo, required", &DimeProxyProfile(), true, 1},
      {"control panel, not required", &ControlPanelProxyProfile(), false, 0},
      {"control panel, required", &ControlPanelProxyProfile(), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_action_required = c.required;
    g_action_asks = 0;
    SoapClient client(*c.profile, 2000);
    ASSERT_TRUE(client.Initialize("file:///unread.wsdl", "S", "P", "", "qv-test", {}, false,
                                  false, 12));
    Variant result;
    // Nobody listens: what counts is what the reader was asked before.
    EXPECT_FALSE(client.Invoke(u"op", nullptr, nullptr, 0, &result));
    EXPECT_EQ(g_action_asks, c.asks);
  }
  // Withdraws the factory so later tests get the registered reader again.
  CoRevokeClassObject(cookie);
}

}  // namespace
}  // namespace client
