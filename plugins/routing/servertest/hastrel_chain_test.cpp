// hastrel2 as the server meets it: created by ProgID from the component this
// binary registered, driven by the server's header chain over the real
// message object and WSDL reader, from the client's request to the answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "interfaces/hastrel.h"
#include "interfaces/quenlin.h"
#include "message/plugin_contract.h"
#include "message/testing/component_env.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/net/testing/loopback_peer.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace routing {
namespace {

using message::testing::ComponentEnvironment;

// Registers the component before any test by running the external registration command through
// system(). A non-zero exit status fails the environment's setup, and the command's output is
// discarded.
class RoutingEnvironment : public ComponentEnvironment {
 public:
  void SetUp() override {
    ComponentEnvironment::SetUp();
    const std::string command =
        std::string(QV_REGCOMP) + " -s " + QV_HASTREL_COMPONENT + " >/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
  }
};

// Registered at static initialization so gtest runs the registration before any test in this
// binary. gtest takes ownership of the environment object.
auto* const kEnvironment =
    static_cast<RoutingEnvironment*>(::testing::AddGlobalTestEnvironment(new RoutingEnvironment));

// The server's own node URI. A request whose first via, or whose rp:to, equals it is addressed to
// this node.
constexpr char16_t kNode[] = u"http://node.test/route";
const std::string kWsdl = std::string(QV_ROUTING_TESTDATA) + "/routing_echo.wsdl";

std::string N(std::u16string_view s) { return text::Narrow(s); }

// Advances by one character after each hit, so overlapping matches are counted too. The tests use
// it to require exactly one "<rp:path" in a serialized message.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The copy's status is discarded. A failed copy therefore shows up only as unexpected text in the
// expectations that use it.
std::string Bytes(const Variant& v) {
  std::string s;
  (void)com::CopyByteVariant(v, &s);
  return s;
}

// A block as a node writes it: targeted at the next actor or role.
std::u16string TargetedPath(int version, std::u16string_view children) {
  // Builds the block as a node writes it: declaring the SOAP envelope namespace of the given
  // version and targeting the next actor (1.1) or role (1.2). The hop answers below are built with
  // it.
  return std::u16string(version == 11
                            ? u"<rp:path xmlns:rp=\"http://schemas.xmlsoap.org/rp/\" "
                              u"xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              u"SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\">"
                            : u"<rp:path xmlns:rp=\"http://schemas.xmlsoap.org/rp/\" "
                              u"xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                              u"SOAP-ENV:role=\"http://www.w3.org/2003/05/soap-envelope/role/next\">") +
         std::u16string(children) + u"</rp:path>";
}

// A bare rp:path with only the routing namespace declared. Received adds the actor or role itself
// when it attaches the block as a header.
std::u16string PathBlock(std::u16string_view children) {
  return u"<rp:path xmlns:rp=\"http://schemas.xmlsoap.org/rp/\">" + std::u16string(children) +
         u"</rp:path>";
}

// Each parameter is listed as a (direction, type, name) triple, and this macro keeps only the name
// for the forwarded call.
#define QV_ARG_NAME(dir, t, name) name
// Expands into one override per interface method. The override declares the parameters through
// QV_PARAM_DECL and passes them unchanged to inner_.
#define QV_FORWARD_METHOD(name, dispid, ...)                       \
  HRESULT name(QV_FOR_EACH(QV_PARAM_DECL, __VA_ARGS__)) override { \
    return inner_->name(QV_FOR_EACH(QV_ARG_NAME, __VA_ARGS__));    \
  }

// The message as a plug-in meets one it has no in-process side door to (one
// in another process): every call reaches the real message, and only the
// server's forward status is told besides.
class WithoutSideDoors final
    : public com::ComObject<WithoutSideDoors, com::Dispatch<Iquenlin2>, IquenlinForwardStatus> {
 public:
  // inner_ is the real message. status_ is the same object queried for its forward-status
  // interface, so SetForwardFailed calls made through the wrapper reach the real message.
  explicit WithoutSideDoors(Iquenlin2* inner)
      : inner_(inner), status_(com::QueryInterfacePtr<IquenlinForwardStatus>(inner)) {}

  // Emits a forwarding override for every Iquenlin2 method, so every call reaches the real
  // message.
  QV_IQUENLIN2_METHODS(QV_FORWARD_METHOD)
  HRESULT SetForwardFailed(VARIANT_BOOL failed) override {
    return status_->SetForwardFailed(failed);
  }
  HRESULT IsForwardFailed(VARIANT_BOOL* failed) override {
    return status_->IsForwardFailed(failed);
  }

 private:
  ComPtr<Iquenlin2> inner_;
  ComPtr<IquenlinForwardStatus> status_;
};

#undef QV_FORWARD_METHOD
#undef QV_ARG_NAME

struct Leg {
  bool result = false;
  bool fault = false;
  bool no_content = false;
  std::u16string fault_string, fault_code;
  std::u16string next_hop;
  // Serialized after the chain has run, so it shows the headers and fault exactly as the chain
  // left them.
  std::string wire;  // the message as the server would send it on
  // The literal of the first header block in the fault's list. The routing fault's rp:path is
  // looked for here, apart from the body.
  std::string fault_block;  // the first header block of the fault's list
};

// Each case runs for both versions, with the message's side doors and
// without them.
class RoutingChainTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  int Version() const { return std::get<0>(GetParam()); }
  bool SideDoors() const { return std::get<1>(GetParam()); }

  // The header chain over `server`, as the message reaches the processors.
  bool RunChain(Iquenlin2* server) {
    // With side doors the chain gets the real message. Without them, every call goes through the
    // dispatch-only wrapper.
    if (SideDoors()) return message::ProcessHeaderBlocks(*chain_, server);
    ComPtr<WithoutSideDoors> plain = com::MakeComObject<WithoutSideDoors>(server);
    return message::ProcessHeaderBlocks(*chain_, plain.Get());
  }
  std::u16string Port() const { return Version() == 11 ? u"Echo11Port" : u"Echo12Port"; }

  ComPtr<Iquenlin2> NewMessage(std::u16string_view node) {
    // Kept in reader_ so the most recently loaded reader lives as long as the fixture. It selects
    // the port that matches the SOAP version.
    reader_ = message::testing::LoadReader(kWsdl, u"RoutingEchoService", Port());
    ComPtr<Iquenlin2> m;
    EXPECT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                               m.ReceiveVoid()),
              S_OK);
    Bstr svc(u"RoutingEchoService"), port(Port()), node_uri(node), none,
        action(u"\"urn:qv:routing-echo#echo\"");
    VARIANT_BOOL ok = VARIANT_FALSE;
    m->Initialize(svc.Get(), port.Get(), node_uri.Get(), action.Get(), none.Get(), VARIANT_FALSE,
                  VARIANT_FALSE, reader_.Get(), &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    m->SetSOAPVersion(Version());
    return m;
  }

  // The client's request with `path` (none when empty) as the server reads it.
  ComPtr<Iquenlin2> Received(const std::u16string& path) {
    // The client side has no node URI. Its request is serialized to bytes and deserialized into a
    // new server message, so the server reads exactly what would arrive on the wire.
    ComPtr<Iquenlin2> client = NewMessage(u"");
    VARIANT_BOOL ok = VARIANT_FALSE;
    client->SetMethodName(Bstr(u"echo").Get());
    client->SetMethodNS(Bstr(u"urn:qv:routing-echo").Get());
    Bstr none;
    client->AddMethodParam(none.Get(), Bstr(u"text").Get(), Variant::FromText(u"hi"),
                           VARIANT_TRUE, VARIANT_FALSE, &ok);
    // An empty path adds no header. The request then has no routing block, which the chain answers
    // with fault 701.
    if (!path.empty()) {
      Bstr ns(xml::kWsRoutingNamespace), name(u"path"), literal(path),
          actor(Version() == 11 ? xml::kSoap11NextActor : xml::kSoap12NextRole);
      // The block is attached as a literal header with mustUnderstand set, targeted at the next
      // actor or role of the current version.
      client->AddHeaderElemLiteral(ns.Get(), name.Get(), literal.Get(), VARIANT_TRUE,
                                   actor.Get(), none.Get(), &ok);
      EXPECT_EQ(ok, VARIANT_TRUE);
    }
    client->Serialize(&ok);
    Variant request;
    client->GetBuffer(request.Receive(), &ok);
    ComPtr<Iquenlin2> server = NewMessage(kNode);
    server->SetBuffer(request, &ok);
    server->Deserialize(&ok);
    // On failure, prints the raw request bytes, so a serialization problem is visible.
    EXPECT_EQ(ok, VARIANT_TRUE) << Bytes(request);
    return server;
  }

  void Read(Iquenlin2* m, Leg* leg) const {
    VARIANT_BOOL b = VARIANT_FALSE;
    // In SOAP 1.1 the text comes from the fault string. In 1.2 it is the reason text in "en", so
    // later expectations compare one field whatever the version.
    m->IsSOAPFault(&b);
    leg->fault = b == VARIANT_TRUE;
    Bstr s;
    if (Version() == 11) {
      m->GetSOAPFaultString(s.Receive());
    } else {
      m->GetSOAP12ReasonText(Bstr(u"en").Get(), s.Receive(), &b);
    }
    leg->fault_string = s.View();
    m->GetSOAPFaultCode(s.Receive());
    leg->fault_code = s.View();
    m->GetNextHopURL(s.Receive());
    leg->next_hop = s.View();
    m->IsNoContentResponse(&b);
    leg->no_content = b == VARIANT_TRUE;
    Bstr ns, name, literal, actor, encoding;
    VARIANT_BOOL mu = VARIANT_FALSE;
    LONG position = 0;
    m->GetFirstFaultHeaderElemLiteral(ns.Receive(), name.Receive(), literal.Receive(), &mu,
                                      actor.Receive(), encoding.Receive(), &position, &b);
    leg->fault_block = N(literal.View());
    // Serializes last, after every getter, so that wire holds the message as the server would send
    // it.
    m->Serialize(&b);
    Variant buffer;
    m->GetBuffer(buffer.Receive(), &b);
    leg->wire = Bytes(buffer);
  }

  Leg RequestLeg(Iquenlin2* server) {
    // Creates the processor by its ProgID into chain_. This is why each loop case starts from a
    // fresh chain before its message.
    EXPECT_TRUE(message::CreateHeaderProcessors(*chain_, {text::Widen(kHastrelProgId)}, server));
    Leg leg;
    leg.result = RunChain(server);
    Read(server, &leg);
    return leg;
  }

  // The body service's echo, then the response leg.
  Leg ResponseLeg(Iquenlin2* server) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Switches to the response phase. A fault raised on the request leg is kept and goes through
    // the chain unchanged.
    server->SetRequestPhase(VARIANT_FALSE);
    VARIANT_BOOL is_fault = VARIANT_FALSE;
    server->IsSOAPFault(&is_fault);
    // Without a fault, this plays the echo service: the request's headers and parameters are
    // cleared and the return value "hi" is set, leaving the chain to add the response path.
    if (is_fault != VARIANT_TRUE) {
      server->ClearHeaderElems();
      server->ClearMethodParams();
      server->SetReturnValue(Variant::FromText(u"hi"));
    }
    Leg leg;
    leg.result = RunChain(server);
    (void)ok;
    Read(server, &leg);
    return leg;
  }

  // What a next hop sends back: an echo answer with `path` (none when
  // empty) or, when `faultText` is given, a fault with that text.
  Variant HopAnswer(const std::u16string& path, std::u16string_view fault_text = {}) {
    // The hop's answer is a separate message in the response phase. Its serialized bytes stand in
    // for what the next hop sends back.
    ComPtr<Iquenlin2> hop = NewMessage(u"");
    hop->SetRequestPhase(VARIANT_FALSE);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr none;
    if (!fault_text.empty()) {
      // With a fault text, the answer is a fault and carries no echo body. The optional path block
      // is still added below.
      SetFault(hop.Get(), fault_text);
    } else {
      hop->SetMethodName(Bstr(u"echo").Get());
      hop->SetMethodNS(Bstr(u"urn:qv:routing-echo").Get());
      hop->SetReturnValue(Variant::FromText(u"hi"));
    }
    if (!path.empty()) {
      Bstr ns(xml::kWsRoutingNamespace), name(u"path"), literal(path),
          actor(Version() == 11 ? xml::kSoap11NextActor : xml::kSoap12NextRole);
      hop->AddHeaderElemLiteral(ns.Get(), name.Get(), literal.Get(), VARIANT_TRUE, actor.Get(),
                                none.Get(), &ok);
    }
    hop->Serialize(&ok);
    Variant answer;
    hop->GetBuffer(answer.Receive(), &ok);
    return answer;
  }

  void SetFault(Iquenlin2* m, std::u16string_view text) const {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr none, reason(text);
    // The server-side code for each version: Server in SOAP 1.1 and Receiver in SOAP 1.2.
    if (Version() == 11) {
      m->SetSOAPFault(Bstr(u"Server").Get(), Bstr(xml::kSoap11EnvelopeNamespace).Get(),
                      reason.Get(), VARIANT_FALSE, &ok);
    } else {
      m->SetSOAP12Fault(Bstr(u"Receiver").Get(), Bstr(xml::kSoap12EnvelopeNamespace).Get(),
                        none.Get(), none.Get(), reason.Get(), Bstr(u"en").Get(), &ok);
    }
  }

  // The forward as the server does it when the hop answered: the request's
  // blocks and parameters go, the answer is read into the same message.
  Leg Relayed(Iquenlin2* server, const Variant& answer) {
    // Clears the request's blocks and parameters before the answer is deserialized into the same
    // message. The chain then sees only the answer's rp:path, with no stale request block beside
    // it.
    VARIANT_BOOL ok = VARIANT_FALSE;
    server->SetRequestPhase(VARIANT_FALSE);
    server->ClearHeaderElems();
    server->ClearMethodParams();
    server->SetBuffer(answer, &ok);
    server->Deserialize(&ok);
    Leg leg;
    leg.result = RunChain(server);
    Read(server, &leg);
    return leg;
  }

  ComPtr<Idorvish2> reader_;
  // Replaced before each loop case, because processors created for one message must not run on the
  // next.
  std::unique_ptr<message::HeaderHandlerChain> chain_ =
      std::make_unique<message::HeaderHandlerChain>();
};

// SOAP 1.1 calls the sender side "Client" and SOAP 1.2 calls it "Sender". Every routing fault in
// this suite is expected on that side.
std::u16string Sender(int version) { return version == 11 ? u"Client" : u"Sender"; }

// Code 701 covers a missing or unparsable block. Code 700 covers a block missing id or action, one
// whose first via is another node, or one with nowhere to go. Code 712 covers a next hop this node
// will not use: https, an upper-case scheme, CR LF inside the URL, or port 70000, which is above
// 65535.
TEST_P(RoutingChainTest, RequestsThatCannotBeRoutedGetTheirRoutingFault) {
  const struct {
    const char* name;
    std::u16string path;
    const char* code;
    bool from;  // the fault names this node
    // The first two cases leave no path read, so they expect false here.
    bool one_way = true;  // a path without rp:rev was read
  } cases[] = {
      {"no path", u"", "701", false, false},
      {"not well-formed", u"<rp:path xmlns:rp='http://schemas.xmlsoap.org/rp/'><rp:id>", "701",
       false, false},
      {"no id", PathBlock(u"<rp:action>urn:a</rp:action><rp:to>http://node.test/route</rp:to>"),
       "700", false},
      {"no action", PathBlock(u"<rp:id>uuid:1</rp:id><rp:to>http://node.test/route</rp:to>"),
       "700", false},
      {"first via another node",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://other/</rp:via></rp:fwd>"
                 u"<rp:id>uuid:1</rp:id>"),
       "700", false},
      {"no via, no to", PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd/><rp:id>uuid:1</rp:id>"),
       "700", false},
      {"to another node",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:to>http://other/</rp:to><rp:id>uuid:1</rp:id>"),
       "700", true},
      {"https next hop",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
                 u"<rp:via>https://b/</rp:via></rp:fwd><rp:id>uuid:1</rp:id>"),
       "712", false},
      {"capital scheme",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:to>HTTP://b/</rp:to><rp:fwd><rp:via>"
                 u"http://node.test/route</rp:via></rp:fwd><rp:id>uuid:1</rp:id>"),
       "712", false},
      {"header injected by the hop",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
                 u"<rp:via>http://b&#13;&#10;X: 1/</rp:via></rp:fwd><rp:id>uuid:1</rp:id>"),
       "712", false},
      {"port out of range",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
                 u"<rp:via>http://b:70000/</rp:via></rp:fwd><rp:id>uuid:1</rp:id>"),
       "712", false},
  };
  for (const auto& c : cases) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(c.path);
    const Leg leg = RequestLeg(server.Get());
    EXPECT_TRUE(leg.result) << c.name;
    EXPECT_TRUE(leg.fault) << c.name;
    EXPECT_EQ(leg.fault_code, Sender(Version())) << c.name;
    EXPECT_EQ(N(leg.fault_string), "WS-Routing Sender fault.") << c.name;
    EXPECT_TRUE(leg.next_hop.empty()) << c.name;
    // Exactly one rp:path means the routing fault's block replaces the request's block instead of
    // being added beside it.
    EXPECT_EQ(Count(leg.wire, "<rp:path"), 1u) << c.name << leg.wire;
    EXPECT_NE(leg.wire.find(std::string("<rp:code>") + c.code + "</rp:code>"), std::string::npos)
        << c.name << leg.wire;
    // The fault block carries the SOAP fault action instead of the request's action.
    EXPECT_NE(leg.wire.find("<rp:action>http://schemas.xmlsoap.org/soap/fault</rp:action>"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(leg.wire.find("<rp:from>") != std::string::npos, c.from) << c.name << leg.wire;
    // No reverse path: the answer has no content, even after the fault.
    const Leg response = ResponseLeg(server.Get());
    EXPECT_TRUE(response.result) << c.name;
    EXPECT_EQ(response.no_content, c.one_way) << c.name;
  }
}

// A block whose action is the SOAP fault action, or which carries rp:fault, makes the chain return
// false. No new fault is set and the answer has no content, so a fault is never answered with a
// fault.
TEST_P(RoutingChainTest, FaultMessagesStopTheChainWithoutContent) {
  for (const std::u16string& path :
       {PathBlock(u"<rp:action>http://schemas.xmlsoap.org/soap/fault</rp:action><rp:id>1</rp:id>"),
        PathBlock(u"<rp:action>urn:a</rp:action><rp:fault><rp:code>700</rp:code></rp:fault>")}) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(path);
    const Leg leg = RequestLeg(server.Get());
    EXPECT_FALSE(leg.result);
    EXPECT_FALSE(leg.fault);
    EXPECT_TRUE(leg.no_content);
  }
}

// This node is the first via. The forwarded block drops it, the next via or rp:to becomes the next
// hop, and rp:rev gains an empty via at its head in this node's place. When this node was the last
// via, fwd is written as <rp:fwd />.
TEST_P(RoutingChainTest, AnIntermediaryNamesTheNextHopAndPassesOnePathBlock) {
  const struct {
    const char* name;
    std::u16string path;
    const char* hop;
    const char* forwarded;  // the children of the forwarded block
  } cases[] = {
      {"more vias",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
                 u"<rp:via>http://b:81/x</rp:via><rp:via>http://c/</rp:via></rp:fwd>"
                 u"<rp:rev><rp:via>http://a/</rp:via></rp:rev><rp:id>uuid:1</rp:id>"),
       "http://b:81/x",
       "<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://b:81/x</rp:via><rp:via>http://c/"
       "</rp:via></rp:fwd><rp:rev><rp:via /><rp:via>http://a/</rp:via></rp:rev>"
       "<rp:id>uuid:1</rp:id>"},
      {"last via and to",
       PathBlock(u"<rp:action>urn:a</rp:action><rp:to>http://d/end</rp:to><rp:fwd><rp:via>"
                 u"http://node.test/route</rp:via></rp:fwd><rp:id>uuid:2</rp:id>"),
       "http://d/end",
       "<rp:action>urn:a</rp:action><rp:to>http://d/end</rp:to><rp:fwd /><rp:id>uuid:2</rp:id>"},
  };
  for (const auto& c : cases) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(c.path);
    const Leg leg = RequestLeg(server.Get());
    EXPECT_TRUE(leg.result) << c.name;
    EXPECT_FALSE(leg.fault) << c.name << leg.wire;
    EXPECT_EQ(N(leg.next_hop), c.hop) << c.name;
    EXPECT_EQ(Count(leg.wire, "<rp:path"), 1u) << c.name << leg.wire;
    EXPECT_NE(leg.wire.find(c.forwarded), std::string::npos) << c.name << "\n" << leg.wire;
  }
}

// The request reaches this node by its only via or by rp:to. The response's fwd is the request's
// rev, its rev is this node, and it gains a from, a new uuid id, and a relatesTo holding the
// request's id, uuid:7.
TEST_P(RoutingChainTest, TheAddressedReceiverAnswersWithTheResponsePath) {
  for (const std::u16string& path :
       {PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
                  u"</rp:fwd><rp:rev><rp:via/><rp:via>http://a/</rp:via></rp:rev>"
                  u"<rp:id>uuid:7</rp:id>"),
        PathBlock(u"<rp:action>urn:a</rp:action><rp:to>http://node.test/route</rp:to>"
                  u"<rp:rev><rp:via/><rp:via>http://a/</rp:via></rp:rev><rp:id>uuid:7</rp:id>")}) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(path);
    const Leg request = RequestLeg(server.Get());
    ASSERT_TRUE(request.result);
    ASSERT_FALSE(request.fault) << request.wire;
    const Leg leg = ResponseLeg(server.Get());
    EXPECT_TRUE(leg.result);
    EXPECT_FALSE(leg.fault) << leg.wire;
    EXPECT_FALSE(leg.no_content);
    EXPECT_EQ(Count(leg.wire, "<rp:path"), 1u) << leg.wire;
    EXPECT_NE(leg.wire.find("<rp:action>urn:a</rp:action><rp:fwd><rp:via /><rp:via>http://a/"
                            "</rp:via></rp:fwd><rp:rev><rp:via>http://node.test/route</rp:via>"
                            "</rp:rev><rp:from>wsrp-node@localhost</rp:from><rp:id>uuid:"),
              std::string::npos)
        << leg.wire;
    EXPECT_NE(leg.wire.find("<rp:relatesTo>uuid:7</rp:relatesTo>"), std::string::npos);
  }
}

TEST_P(RoutingChainTest, OnlyTheExactPathBlockIsUnderstood) {
  ComPtr<Iquenlin2> server = Received(u"");
  // The chain is created directly here so that the processor can be queried and driven by hand,
  // outside ProcessHeaderBlocks.
  ASSERT_TRUE(message::CreateHeaderProcessors(*chain_, {text::Widen(kHastrelProgId)}, server.Get()));
  ComPtr<Ihastrel2> processor = com::QueryInterfacePtr<Ihastrel2>(chain_->Processors()[0].Get());
  ASSERT_TRUE(processor);
  const struct {
    std::u16string ns, name;
    bool understood;
  } cases[] = {{std::u16string(xml::kWsRoutingNamespace), u"path", true},
               {std::u16string(xml::kWsRoutingNamespace), u"Path", false},
               {u"http://schemas.xmlsoap.org/rp", u"path", false}};
  for (const auto& c : cases) {
    VARIANT_BOOL r = VARIANT_FALSE;
    // Matching is exact: "Path" differs in case, and a namespace without its trailing slash is
    // another URI. Both are refused.
    EXPECT_EQ(processor->OnTestMUHeaderBlock(Bstr(c.ns).Get(), Bstr(c.name).Get(), &r), S_OK);
    EXPECT_EQ(r == VARIANT_TRUE, c.understood) << N(c.name);
  }

  // Anything but an object is no message: refused, never dereferenced.
  Variant empty, null, textual = Variant::FromText(u"not a message");
  null.vt = VT_DISPATCH;
  null.pdispVal = nullptr;
  ComPtr<IDispatch> real = com::QueryInterfacePtr<IDispatch>(server.Get());
  IDispatch* held = real.Get();
  Variant by_ref;
  by_ref.vt = VT_BYREF | VT_DISPATCH;
  by_ref.ppdispVal = &held;
  // An empty variant, a null dispatch pointer and a string each return E_FAIL, with the out flag
  // still set to VARIANT_TRUE.
  for (const VARIANT* v : {static_cast<const VARIANT*>(&empty), static_cast<const VARIANT*>(&null),
                           static_cast<const VARIANT*>(&textual)}) {
    VARIANT_BOOL r = VARIANT_FALSE;
    EXPECT_EQ(processor->OnProcessHeader(*v, &r), E_FAIL);
    EXPECT_EQ(r, VARIANT_TRUE);
  }
  VARIANT_BOOL r = VARIANT_FALSE;
  // A by-reference dispatch pointer is followed to the real message. That message holds no routing
  // block, so processing it sets fault 701.
  EXPECT_EQ(processor->OnProcessHeader(by_ref, &r), S_OK);
  VARIANT_BOOL fault = VARIANT_FALSE;
  server->IsSOAPFault(&fault);
  EXPECT_EQ(fault, VARIANT_TRUE);  // 701: the message was reached and read
  by_ref.vt = VT_EMPTY;            // not owned
}

// This node forwards to http://b/ with http://a/ on the reverse path.
const std::u16string kForwarded =
    PathBlock(u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://node.test/route</rp:via>"
              u"<rp:via>http://b/</rp:via></rp:fwd><rp:rev><rp:via>http://a/</rp:via></rp:rev>"
              u"<rp:id>uuid:1</rp:id>");

TEST_P(RoutingChainTest, AnIntermediaryRelaysTheAnswerAlongTheReversePath) {
  ComPtr<Iquenlin2> server = Received(kForwarded);
  ASSERT_EQ(N(RequestLeg(server.Get()).next_hop), "http://b/");
  // The receiver's answer: forward along the request's reverse path, which
  // this node headed with an empty via.
  const Leg leg = Relayed(
      server.Get(),
      HopAnswer(TargetedPath(Version(), u"<rp:action>urn:a</rp:action><rp:fwd><rp:via/><rp:via>http://a/"
                          u"</rp:via></rp:fwd><rp:rev><rp:via>http://b/</rp:via></rp:rev>"
                          u"<rp:from>b@x</rp:from><rp:id>uuid:2</rp:id>"
                          u"<rp:relatesTo>uuid:1</rp:relatesTo>")));
  EXPECT_TRUE(leg.result);
  EXPECT_FALSE(leg.fault) << leg.wire;
  EXPECT_EQ(Count(leg.wire, "<rp:path"), 1u) << leg.wire;
  EXPECT_NE(leg.wire.find("<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://a/</rp:via>"
                          "</rp:fwd><rp:rev><rp:via>http://node.test/route</rp:via><rp:via>"
                          "http://b/</rp:via></rp:rev><rp:from>b@x</rp:from><rp:id>uuid:2"
                          "</rp:id><rp:relatesTo>uuid:1</rp:relatesTo></rp:path>"),
            std::string::npos)
      << leg.wire;
}

// An answer path missing id or action, or whose first forward via is not empty, becomes fault 700.
// It is written over the hop's own fault. A hop fault, even one worded as a failed forward, or an
// answer with no path, passes through with no rp:path added.
TEST_P(RoutingChainTest, AnIntermediaryChecksTheAnswersPath) {
  const struct {
    const char* name;
    std::u16string answer_path;
    std::u16string fault_text;  // the hop answered this fault
    const char* code;          // the routing fault raised, or none
  } cases[] = {
      {"no id", u"<rp:action>urn:a</rp:action><rp:fwd><rp:via/></rp:fwd>", u"", "700"},
      {"no action", u"<rp:id>uuid:2</rp:id>", u"", "700"},
      {"first forward via not empty",
       (u"<rp:action>urn:a</rp:action><rp:fwd><rp:via>http://x/</rp:via></rp:fwd>"
        u"<rp:id>uuid:2</rp:id>"),
       u"", "700"},
      // Only the server's own word on the message says a forward failed.
      {"a fault worded as a failed forward", u"",
       u"Attempt to forward SOAP message by intermediary failed.", nullptr},
      {"another fault", u"", u"body failed", nullptr},
      {"a plain answer", u"", u"", nullptr},
  };
  for (const auto& c : cases) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(kForwarded);
    RequestLeg(server.Get());
    const Leg leg =
        Relayed(server.Get(),
                HopAnswer(c.answer_path.empty() ? u"" : TargetedPath(Version(), c.answer_path),
                          c.fault_text));
    EXPECT_TRUE(leg.result) << c.name;
    if (c.code == nullptr) {
      // With no routing fault raised, the relayed message keeps exactly the hop's fault state and
      // text.
      EXPECT_EQ(leg.wire.find("<rp:path"), std::string::npos) << c.name << leg.wire;
      EXPECT_EQ(leg.fault, !c.fault_text.empty()) << c.name;
      EXPECT_EQ(leg.fault_string, c.fault_text) << c.name;
      continue;
    }
    EXPECT_TRUE(leg.fault) << c.name;
    EXPECT_NE(leg.fault_block.find(std::string("<rp:code>") + c.code + "</rp:code>"),
              std::string::npos)
        << c.name << leg.fault_block;
    // Written over the hop's own fault, not beside it.
    EXPECT_NE(leg.wire.find(std::string("<rp:code>") + c.code + "</rp:code>"), std::string::npos)
        << c.name << leg.wire;
    // The routing fault replaces the hop's fault text with the sender fault text.
    EXPECT_EQ(N(leg.fault_string), "WS-Routing Sender fault.") << c.name;
  }
}

// The server records its fault and leaves the request's blocks, this node's
// forward block among them; when it also marks the message as a failed
// forward, the fault becomes routing fault 820 back along the reverse path.
TEST_P(RoutingChainTest, AFailedForwardMarkedByTheServerBecomesFault820) {
  const std::u16string by_to = PathBlock(
      u"<rp:action>urn:a</rp:action><rp:to>http://d/</rp:to><rp:fwd><rp:via>"
      u"http://node.test/route</rp:via></rp:fwd><rp:rev/><rp:id>uuid:1</rp:id>");
  const struct {
    const char* name;
    std::u16string path;
    bool marked;
    const char* fwd;  // the 820 block's forward path, when one is raised
  } cases[] = {
      {"by rp:fwd, marked", kForwarded, true, "<rp:fwd><rp:via>http://a/</rp:via></rp:fwd>"},
      {"by rp:to, marked", by_to, true, "<rp:fwd />"},
      {"by rp:fwd, unmarked", kForwarded, false, nullptr},
      {"by rp:to, unmarked", by_to, false, nullptr},
  };
  for (const auto& c : cases) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    ComPtr<Iquenlin2> server = Received(c.path);
    // The request must have been forwarded before a failure is simulated on the same message.
    ASSERT_FALSE(RequestLeg(server.Get()).next_hop.empty()) << c.name;
    server->SetRequestPhase(VARIANT_FALSE);
    SetFault(server.Get(), u"Request: Failed to connect to server.");
    // Marked through the real message's status interface. The wrapper forwards the same interface,
    // so the mark is seen with and without side doors.
    if (c.marked) {
      auto status = com::QueryInterfacePtr<IquenlinForwardStatus>(server.Get());
      ASSERT_TRUE(status) << c.name;
      status->SetForwardFailed(VARIANT_TRUE);
    }
    Leg leg;
    leg.result = RunChain(server.Get());
    Read(server.Get(), &leg);
    EXPECT_TRUE(leg.result) << c.name;
    EXPECT_TRUE(leg.fault) << c.name;
    // Unmarked, the server's own fault text stays and no routing code is written, even though the
    // text describes a failed connection.
    if (!c.fwd) {
      EXPECT_EQ(N(leg.fault_string), "Request: Failed to connect to server.") << c.name;
      EXPECT_EQ(leg.wire.find("<rp:code>"), std::string::npos) << c.name << leg.wire;
      continue;
    }
    EXPECT_EQ(N(leg.fault_string), "WS-Routing Receiver fault.") << c.name;
    EXPECT_NE(leg.fault_block.find("<rp:code>820</rp:code>"), std::string::npos)
        << c.name << leg.fault_block;
    // Back along the request's own reverse path, this node's empty via gone.
    EXPECT_NE(leg.fault_block.find(c.fwd), std::string::npos) << c.name << leg.fault_block;
    EXPECT_NE(leg.fault_block.find("<rp:relatesTo>uuid:1</rp:relatesTo>"), std::string::npos)
        << c.name << leg.fault_block;
    EXPECT_EQ(Count(leg.wire, "<rp:path"), 1u) << c.name << leg.wire;
  }
}

TEST_P(RoutingChainTest, TheReceiverPostsItsAnswerToAnHttpReversePath) {
  const struct {
    const char* name;
    const char* reply;
    bool posted;
  } cases[] = {
      {"accepted", "HTTP/1.0 202 Accepted\r\n\r\n", true},
      {"refused", "HTTP/1.0 500 Internal Server Error\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    chain_ = std::make_unique<message::HeaderHandlerChain>();
    net::testing::LoopbackPeer peer;
    std::string head, body;
    // The loopback peer plays the HTTP endpoint on the reverse path. It captures the request head
    // and body and replies with the case's status line.
    peer.Serve([&](net::testing::PeerConnection& conn) {
      head = conn.ReadHead();
      body = conn.ReadAnnouncedBody(head);
      conn.Write(c.reply);
    });
    // The reverse via points at the peer's port, so the receiver's answer is posted there instead
    // of returned.
    const std::u16string back = text::Widen("http://127.0.0.1:" + std::to_string(peer.port()) +
                                            "/back");
    ComPtr<Iquenlin2> server =
        Received(PathBlock(u"<rp:action>urn:a</rp:action><rp:to>http://node.test/route</rp:to>"
                           u"<rp:rev><rp:via>" + back + u"</rp:via></rp:rev><rp:id>uuid:5</rp:id>"));
    ASSERT_FALSE(RequestLeg(server.Get()).fault);
    const Leg leg = ResponseLeg(server.Get());
    // Joined before head and body are read, because the peer's thread writes them.
    peer.Join();
    EXPECT_TRUE(leg.result) << c.name;
    // rfind(…, 0) == 0 is a prefix test: the head must start with a POST to /back over HTTP/1.0.
    EXPECT_EQ(head.rfind("POST /back HTTP/1.0\r\n", 0), 0u) << c.name << head;
    EXPECT_EQ(head.find("SOAPAction"), std::string::npos) << c.name;
    EXPECT_NE(body.find("<rp:fwd><rp:via>" + N(back) + "</rp:via></rp:fwd><rp:rev><rp:via>"
                        "http://node.test/route</rp:via></rp:rev>"),
              std::string::npos)
        << c.name << body;
    // When the post is accepted, the direct answer has no content. When it is refused, the answer
    // becomes receiver fault 800 with the receiver fault text.
    EXPECT_EQ(leg.no_content, c.posted) << c.name;
    EXPECT_EQ(leg.fault, !c.posted) << c.name;
    if (!c.posted) {
      EXPECT_EQ(N(leg.fault_string), "WS-Routing Receiver fault.");
      EXPECT_NE(leg.wire.find("<rp:code>800</rp:code>"), std::string::npos) << leg.wire;
    }
  }
}

TEST(RoutingWsdlTest, TheServedDescriptionSelectsItsSoap11Port) {
  ComPtr<Idorvish2> reader =
      message::testing::LoadReader(QV_ROUTING_WSDL, u"interopRoutingSvc", u"interopRoutingSoapPort");
  ASSERT_TRUE(reader);
  Bstr version;
  VARIANT_BOOL ok = VARIANT_FALSE;
  // Reads the SOAP binding version of the served description's port. The test expects it to be the
  // WSDL SOAP 1.1 binding namespace.
  ASSERT_EQ(reader->GetSOAPBindingVersion(version.Receive(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(version.View(), xml::kWsdlSoap11Namespace);
}

// Runs every RoutingChainTest case four times: SOAP 11 and 12, each with side doors and
// dispatch-only. The suffix names the combination, such as Soap12DispatchOnly.
INSTANTIATE_TEST_SUITE_P(BothVersions, RoutingChainTest,
                         ::testing::Combine(::testing::Values(11, 12), ::testing::Bool()),
                         [](const auto& info) {
                           return "Soap" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "SideDoors" : "DispatchOnly");
                         });

}  // namespace
}  // namespace routing
