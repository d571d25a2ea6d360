/*
 * These tests drive SoapDispatcher::ProcessSoapPost directly, with no server, using a
 * ScriptedMessage fresh for each test and plug-ins registered once per suite into a temporary
 * registry. Run builds a new WsdlCache and dispatcher for every call and fills the SoapCall from
 * the message's version and the fixture's endpoint. Afterwards it checks that the dispatch left
 * the message's reference count as it found it. Parameterized tables cover document bodies, header
 * processor chains and RPC calls, each case checking the status, the text the SummaryMessage
 * writes, and the marks the plug-ins left. Other tests cover SOAPAction quoting, trace record
 * layout, DIME in and out, and the loopback guard on management endpoints.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dime/message.h"
#include "interfaces/braskelmgr.h"
#include "message/plugin_contract.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/registry/testing/temp_registry.h"
#include "platform/text/text.h"
#include "server/soap/soap_dispatcher.h"
#include "server/soap/testing/scripted_message.h"
#include "server/soap/wsdl_cache.h"

namespace server {
namespace {

using server_testing::DescribeValue;
using server_testing::ScriptedMessage;
using server_testing::SummaryMessage;

// The test plug-ins, registered once into a registry of the suite's own.
class SoapPostTest : public ::testing::Test {
 protected:
  // The registry is created first so that registration writes into it. Only a normal exit with
  // status 0 counts as registered.
  static void SetUpTestSuite() {
    registry_ = new registry::testing::TempRegistry();
    const std::string command = std::string(QV_REGCOMP) + " -s " + QV_TEST_PLUGINS + " 2>/dev/null";
    const int status = system(command.c_str());
    registered_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  // COM is initialized on this thread for each test because the plug-ins are created here. The
  // endpoint and message are rebuilt so that nothing carries over from the previous test.
  void SetUp() override {
    ASSERT_TRUE(registered_);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    endpoint_ = EndpointInfo{};
    endpoint_.request_uri = "/svc";
    endpoint_.wsdl_doc_url = "test.wsdl";
    endpoint_.body_processing_prog_id = u"QvTest.Doc";
    message_ = SummaryMessage();
    message_->body = u"<Body>REQ</Body>";  // the whole Body element, as the message keeps it
  }
  // The message is released before COM is uninitialized, so the test's last reference goes while
  // COM is still up.
  void TearDown() override {
    message_ = nullptr;
    CoUninitialize();
  }

  // Runs one POST through the dispatch with the scripted message.
  bool Run(SoapAnswer* answer, bool trace = false, std::string_view soap_action = "urn:act") {
    // The cache and dispatcher are fresh on each run, so no loaded reader carries over between
    // runs. The clock returns 0, so trace records show the epoch as their time.
    std::mutex lock;
    WsdlCache cache(lock, 4, nullptr, [](const EndpointInfo&) -> ComPtr<IDispatch> {
      return ComPtr<IDispatch>(SummaryMessage().Get());
    });
    SoapDispatcher dispatch(
        cache, [this] { return ComPtr<Iquenlin2>(message_.Get()); }, [] { return int64_t{0}; });
    SoapCall call;
    call.endpoint = &endpoint_;
    call.endpoint_uri = "/svc";
    call.extra_path = "/x";
    call.soap_action = soap_action;
    // Any version other than 11 is sent as 12, with the matching content kind.
    call.soap_version = message_->version == 11 ? 11 : 12;
    call.kind = message_->version == 11 ? ContentKind::SoapXml : ContentKind::Soap12Xml;
    call.body = "<request/>";
    call.dime = dime_;
    // Setting `dime_` switches the call to a DIME request whatever the version.
    if (dime_) call.kind = ContentKind::Dime;
    call.trace_enabled = trace;
    const bool ok = dispatch.ProcessSoapPost(call, answer);
    // Only the test's own reference is left: the dispatch released exactly
    // what it took, whatever the plug-ins did.
    message_->AddRef();
    // The AddRef is undone at once, and Release returns the count that remains. A result of 1
    // means only `message_` still holds the message.
    EXPECT_EQ(message_->Release(), 1u);
    return ok;
  }
  SoapAnswer RunOk() {
    SoapAnswer answer;
    EXPECT_TRUE(Run(&answer));
    return answer;
  }

  static inline registry::testing::TempRegistry* registry_ = nullptr;
  static inline bool registered_ = false;
  EndpointInfo endpoint_;
  ComPtr<ScriptedMessage> message_;
  // This is null by default; when set, it points to a DimeMessage owned by the test, which must
  // outlive Run.
  dime::DimeMessage* dime_ = nullptr;
};

// A table's cases, each a test of its own with a fresh message and endpoint.
template <typename Case>
class SoapPostCaseTest : public SoapPostTest, public ::testing::WithParamInterface<Case> {};

// The case's description as a test name: each run of other characters
// becomes one underscore.
std::string CaseName(std::string_view description) {
  // For example, "1.2 falls back to OnProcessBody, 1 is success" becomes
  // 1_2_falls_back_to_OnProcessBody_1_is_success. The ", " pair collapses to a single underscore.
  std::string name;
  for (char ch : description) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  // A trailing run of other characters leaves one underscore, which is dropped here.
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

template <typename Case>
std::string NameOf(const ::testing::TestParamInfo<Case>& info) {
  return CaseName(info.param.name);
}

// Any value that starts with a double quote is left alone, even with no closing quote, as "\"half"
// shows. The empty value becomes a pair of quotes.
TEST(QuoteSoapActionTest, QuotesOnlyWhatIsNotQuoted) {
  EXPECT_EQ(QuoteSoapAction("urn:a"), u"\"urn:a\"");
  EXPECT_EQ(QuoteSoapAction("\"urn:a\""), u"\"urn:a\"");
  EXPECT_EQ(QuoteSoapAction("\"half"), u"\"half");
  EXPECT_EQ(QuoteSoapAction(""), u"\"\"");
}

// The message receives the action in quoted form, the request bytes unchanged, and as many roles
// as the endpoint lists.
TEST_F(SoapPostTest, InitializeGetsQuotedActionAndRequestBytes) {
  endpoint_.roles = {u"urn:r1", u"urn:r2"};
  RunOk();
  EXPECT_EQ(message_->soap_action, u"\"urn:act\"");
  EXPECT_EQ(message_->buffer, "<request/>");
  EXPECT_EQ(message_->role_count, 2);
}

struct BodyCase {
  const char* name;
  LONG version;
  const char16_t* prog_id;
  int status;
  const char* body;
};

// In 1.2 the body is wrapped with svc and extra taken from the call, here /svc and /x. The same
// Sender plug-in yields 400 under 1.2 but a Client fault with 500 under 1.1.
std::vector<BodyCase> BodyCases() {
  return {
      {"1.1 body", 11, u"QvTest.Doc", 200, "ok body=<Body><body>REQ</body></Body>"},
      {"1.2 post", 12, u"QvTest.Doc", 200,
       "ok body=<Body><post svc=\"/svc\" extra=\"/x\">REQ</post></Body>"},
      {"1.2 falls back to OnProcessBody, 1 is success", 12, u"QvTest.DocOne", 200,
       "ok body=<Body><one/></Body>"},
      {"1.1 handler false", 11, u"QvTest.DocFalse", 500,
       "fault Server Body Processing: Invocation of Body handler failed."},
      {"1.2 handler false", 12, u"QvTest.DocFalse", 500,
       "fault Receiver Body Processing: Invocation of Body handler failed."},
      {"1.1 unregistered", 11, u"QvTest.Missing", 500,
       "fault Server Body Processing: Failed to resolve ProgID for Body handler."},
      {"1.2 Sender fault is 400", 12, u"QvTest.Sender", 400, "fault Sender bad input"},
      {"1.1 Client fault is 500", 11, u"QvTest.Sender", 500, "fault Client bad input"},
  };
}

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

using SoapPostBodyTest = SoapPostCaseTest<BodyCase>;

// Whether the body succeeds or faults, the message records exactly one response phase.
TEST_P(SoapPostBodyTest, DocumentBodiesAndTheirStatuses) {
  const BodyCase& c = GetParam();
  message_->version = c.version;
  endpoint_.body_processing_prog_id = c.prog_id;
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(std::string_view(answer.body), c.body);
  EXPECT_EQ(answer.soap_version, c.version);
  EXPECT_EQ(message_->phases, std::vector<std::u16string>{u"response"});
}

INSTANTIATE_TEST_SUITE_P(Bodies, SoapPostBodyTest, ::testing::ValuesIn(BodyCases()),
                         NameOf<BodyCase>);

TEST_F(SoapPostTest, NoContentIs204WithoutBody) {
  endpoint_.body_processing_prog_id = u"QvTest.NoContent";
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(answer.body.empty());
}

class SoapPostVersionTest : public SoapPostTest, public ::testing::WithParamInterface<LONG> {};

// A request the message cannot parse gets 500 under 1.1 and 400 under 1.2. No header processor
// leaves a mark, and the service writes no response body.
TEST_P(SoapPostVersionTest, UnparsableRequestRunsNoProcessorAndNoBody) {
  const LONG version = GetParam();
  endpoint_.header_processing_prog_ids = {u"QvTest.HeaderAccept"};
  message_->version = version;
  message_->deserialize_ok = false;
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, version == 11 ? 500 : 400);
  EXPECT_TRUE(message_->marks.empty());
  EXPECT_TRUE(message_->response_body.empty());
}

INSTANTIATE_TEST_SUITE_P(BothVersions, SoapPostVersionTest, ::testing::Values(11, 12),
                         [](const ::testing::TestParamInfo<LONG>& info) {
                           return "Soap" + std::to_string(info.param);
                         });

// When serializing fails, the answer is 500 with no body at all.
TEST_F(SoapPostTest, SerializeFailureIs500WithEmptyBody) {
  message_->serialize_ok = false;
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.body.empty());
}

// ProcessSoapPost returns false in three ways: the message's initialization fails, the cache's
// loader gives no reader, or the factory gives no message.
TEST_F(SoapPostTest, NoAnswerWhenMessageOrReaderCannotBeHad) {
  SoapAnswer answer;
  message_->initialize_ok = false;
  EXPECT_FALSE(Run(&answer));

  std::mutex lock;
  // A loader that returns null means the endpoint has no reader.
  WsdlCache no_reader(lock, 4, nullptr, [](const EndpointInfo&) { return ComPtr<IDispatch>(); });
  SoapDispatcher dispatch(no_reader, [this] { return ComPtr<Iquenlin2>(message_.Get()); });
  SoapCall call;
  call.endpoint = &endpoint_;
  call.endpoint_uri = "/svc";
  EXPECT_FALSE(dispatch.ProcessSoapPost(call, &answer));

  std::mutex lock2;
  WsdlCache cache(lock2, 4, nullptr,
                  [this](const EndpointInfo&) { return ComPtr<IDispatch>(message_.Get()); });
  SoapDispatcher no_message(cache, [] { return ComPtr<Iquenlin2>(); });
  EXPECT_FALSE(no_message.ProcessSoapPost(call, &answer));
}

struct HeaderCase {
  const char* name;
  LONG version;
  std::vector<std::u16string> processors;
  // Each pair is a mandatory block's namespace and local name. The 1.2 fault shows urn:other and b
  // as the namespace and name of ns:b.
  std::vector<std::pair<std::u16string, std::u16string>> must_understand;
  int status;
  std::vector<std::u16string> marks;  // OnProcessHeader calls in order
  std::string body;
};

std::vector<HeaderCase> HeaderCases() {
  // Only blocks in this namespace are understood by the header processors. A mandatory block in
  // any other namespace is not understood.
  const std::u16string known = u"urn:test:known";
  // With two accepting processors there are four accept marks, because each processor runs in the
  // request phase and again in the response phase. A refusal or an integer 1 ends the chain and
  // skips the body, leaving a plain ok. In the unregistered 1.2 case, HeaderAccept leaves no mark,
  // so every processor is resolved before any runs. A mustUnderstand failure also comes before any
  // processor runs. The 1.1 fault names no block, while the 1.2 fault adds a NotUnderstood header
  // for the unknown one only.
  return {
      {"all accept: both phases and the body",
       11,
       {u"QvTest.HeaderAccept", u"QvTest.HeaderAccept"},
       {{known, u"a"}},
       200,
       {u"accept", u"accept", u"accept", u"accept"},
       "ok body=<Body><body>REQ</body></Body>"},
      {"a refusal stops the chain, the body and the response phase",
       11,
       {u"QvTest.HeaderAccept", u"QvTest.HeaderRefuse", u"QvTest.HeaderAccept"},
       {},
       200,
       {u"accept", u"refuse"},
       "ok"},
      {"integer 1 is no success for a header processor",
       11,
       {u"QvTest.HeaderOne"},
       {},
       200,
       {u"one"},
       "ok"},
      {"invocation failure",
       11,
       {u"QvTest.HeaderFail"},
       {},
       500,
       {u"fail"},
       "fault Server Headers: Invocation of header handler failed."},
      {"method not bound",
       12,
       {u"QvTest.Echo"},
       {},
       500,
       {},
       "fault Receiver Headers: Failed to resolve header handler call parameters."},
      {"unregistered 1.1",
       11,
       {u"QvTest.Missing"},
       {},
       500,
       {},
       "fault Server Headers: Failed to resolve ProgID for header handler."},
      {"unregistered 1.2",
       12,
       {u"QvTest.HeaderAccept", u"QvTest.Missing"},
       {},
       500,
       {},
       "fault Receiver Headers: Failed to resolve ProgID for header handler."},
      {"1.1 block nobody understands",
       11,
       {u"QvTest.HeaderAccept"},
       {{known, u"a"}, {u"urn:other", u"b"}},
       500,
       {},
       "fault MustUnderstand Headers: Mandatory header block not understood."},
      {"1.2 names the second block only",
       12,
       {u"QvTest.HeaderAccept"},
       {{known, u"a"}, {u"urn:other", u"b"}},
       500,
       {},
       "fault MustUnderstand Headers: Mandatory header block not understood. header "
       "NotUnderstood:<SOAP-ENV:NotUnderstood qname=\"ns:b\" "
       "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ns=\"urn:other\" />"},
      {"no processors: no mustUnderstand test of the server's",
       11,
       {},
       {{u"urn:other", u"b"}},
       200,
       {},
       "ok body=<Body><body>REQ</body></Body>"},
  };
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

using SoapPostHeaderTest = SoapPostCaseTest<HeaderCase>;

// The header processors come from the endpoint, and the mandatory blocks come from the message.
TEST_P(SoapPostHeaderTest, HeaderProcessorChain) {
  const HeaderCase& c = GetParam();
  message_->version = c.version;
  message_->mu_blocks = c.must_understand;
  endpoint_.header_processing_prog_ids = c.processors;
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(std::string_view(answer.body), c.body);
  EXPECT_EQ(message_->marks, c.marks);
}

INSTANTIATE_TEST_SUITE_P(Chains, SoapPostHeaderTest, ::testing::ValuesIn(HeaderCases()),
                         NameOf<HeaderCase>);

Variant Text(std::u16string_view s) { return Variant::FromText(s); }

// `make` builds a fresh Variant each time a case runs. `in` and `out` give the direction in which
// the parameter is passed.
struct RpcParam {
  std::u16string name;
  Variant (*make)();
  bool in, out;
};

struct RpcCase {
  const char* name;
  LONG version;
  std::u16string method;
  std::vector<RpcParam> params;
  int status;
  std::string body;
};

std::vector<RpcCase> RpcCases() {
  // é and U+1D11E, a UTF-16 surrogate pair, come back as the UTF-8 bytes C3 A9 and F0 9D 84 9E.
  auto text = [] { return Text(u"h\u00e9llo \U0001D11E"); };
  auto five = [] { return Variant::FromI4(5); };
  auto two = [] { return Variant::FromI4(2); };
  auto empty = [] { return Variant(); };
  auto stale = [] { return Text(u"stale"); };
  // In addTo, delta 2 plus total 5 gives 7, returned both as the result and as the total out.
  // twoOuts is given b before a, yet the outs come back a then b. readName gets no stale value,
  // yet its out is qv. An unknown name is Client/500 in 1.1 and Sender/400 in 1.2, while a failing
  // method is Server or Receiver with 500.
  return {
      {"string round trip",
       11,
       u"echoString",
       {{u"inputString", text, true, false}},
       200,
       "ok return=s:h\xC3\xA9llo \xF0\x9D\x84\x9E"},
      {"in by value, in-out by reference, only the out comes back",
       11,
       u"addTo",
       {{u"delta", two, true, false}, {u"total", five, true, true}},
       200,
       "ok return=i:7 total=i:7"},
      {"outs come back in name order, untyped ones written whole",
       11,
       u"twoOuts",
       {{u"b", stale, false, true}, {u"a", empty, false, true}},
       200,
       "ok return=e a=s:A b=s:B"},
      {"an array out keeps its array type",
       11,
       u"readList",
       {{u"list", empty, false, true}},
       200,
       "ok return=t11 list=a:[s:first,s:second]"},
      {"an out-only value is not passed in",
       11,
       u"readName",
       {{u"name", stale, false, true}},
       200,
       "ok return=t11 name=s:qv"},
      {"unknown parameter, 1.1",
       11,
       u"echoString",
       {{u"nope", text, true, false}},
       500,
       "fault Client Body: One or more invalid method parameter names. detail "
       "HRESULT=0x80020006"},
      {"unknown parameter, 1.2",
       12,
       u"echoString",
       {{u"nope", text, true, false}},
       400,
       "fault Sender Body: One or more invalid method parameter names. sub=BadArguments detail "
       "HRESULT=0x80020006"},
      // The service's own failure is not the sender's: Server, and in 1.2
      // Receiver with 500 so a correct client may retry.
      {"method fails, 1.1",
       11,
       u"echoFault",
       {{u"inputString", text, true, false}},
       500,
       "fault Server Body: Method invocation failed. detail HRESULT=0x80020009"},
      {"method fails, 1.2",
       12,
       u"echoFault",
       {{u"inputString", text, true, false}},
       500,
       "fault Receiver Body: Method invocation failed. detail HRESULT=0x80020009"},
      {"argument of the wrong type stays the sender's fault",
       12,
       u"echoInteger",
       {{u"inputInteger", [] { return Text(u"seven"); }, true, false}},
       400,
       "fault Sender Body: Method invocation failed. detail HRESULT=0x80020005"},
  };
}

void PrintTo(const RpcCase& c, std::ostream* os) { *os << c.name; }

using SoapPostRpcTest = SoapPostCaseTest<RpcCase>;

// Every case runs against the Echo plug-in. The message presents the case's method and parameters
// in the given order.
TEST_P(SoapPostRpcTest, RpcCalls) {
  const RpcCase& c = GetParam();
  endpoint_.body_processing_prog_id = u"QvTest.Echo";
  message_->version = c.version;
  message_->rpc = true;
  message_->method = c.method;
  for (const RpcParam& p : c.params) {
    server_testing::FakeParam fp;
    fp.name = p.name;
    fp.value = p.make();
    fp.in = p.in;
    fp.out = p.out;
    message_->params.push_back(std::move(fp));
  }
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(std::string_view(answer.body), c.body);
}

INSTANTIATE_TEST_SUITE_P(Calls, SoapPostRpcTest, ::testing::ValuesIn(RpcCases()), NameOf<RpcCase>);

TEST_F(SoapPostTest, RpcWithMoreArgumentsThanTheMethodTakesIsRefused) {
  endpoint_.body_processing_prog_id = u"QvTest.Echo";
  message_->version = 12;
  message_->rpc = true;
  message_->method = u"echoString";
  // Forty copies of inputString are offered to echoString.
  for (int i = 0; i < 40; ++i) {  // a repeated accessor, beyond any fixed bound
    server_testing::FakeParam p;
    p.name = u"inputString";
    p.value = Text(u"x");
    message_->params.push_back(std::move(p));
  }
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(std::string_view(answer.body),
            "fault Sender Body: Bad parameter count on procedure call. sub=BadArguments detail "
            "HRESULT=0x8002000E");
}

// Only the body is checked. An RPC body class that cannot be resolved gives a Server fault naming
// the method handler.
TEST_F(SoapPostTest, RpcUnregisteredObjectIsAFault) {
  message_->rpc = true;
  message_->method = u"echoString";
  endpoint_.body_processing_prog_id = u"QvTest.Missing";
  EXPECT_EQ(std::string_view(RunOk().body),
            "fault Server Body: Failed to resolve ProgID for method handler. detail "
            "HRESULT=0x800401F3");
}

TEST_F(SoapPostTest, RpcFailureTheMessageRecordedIsItsAnswer) {
  message_->rpc = true;
  message_->process_rpc_ok = false;  // the message recorded why
  endpoint_.body_processing_prog_id = u"QvTest.Echo";
  // The dispatch adds no fault of its own, so the reply is just what the message writes, here a
  // bare ok.
  EXPECT_EQ(std::string_view(RunOk().body), "ok");
}

// With a next hop set, the message is forwarded instead of going to the service. The connection to
// hop:8081 fails, giving 500 with a Server fault. The response phase still runs once, the header
// processor marks both phases, and the service writes no body.
TEST_F(SoapPostTest, IntermediaryRecordsConnectFailureAndRunsResponsePhase) {
  endpoint_.header_processing_prog_ids = {u"QvTest.HeaderAccept"};
  message_->next_hop = u"http://hop:8081/x";
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(std::string_view(answer.body), "fault Server Request: Failed to connect to server.");
  EXPECT_EQ(message_->phases, std::vector<std::u16string>{u"response"});
  EXPECT_EQ(message_->marks, (std::vector<std::u16string>{u"accept", u"accept"}));
  EXPECT_TRUE(message_->response_body.empty());
}

// Time comes from the clock returning 0. The request URI joins /svc and /x, and the processors are
// separated by spaces. The SOAPAction appears as the call carried it, without added quotes, and an
// empty node URI or next hop is written as "".
TEST_F(SoapPostTest, TraceRecordLayout) {
  endpoint_.header_processing_prog_ids = {u"QvTest.HeaderAccept", u"QvTest.HeaderAccept"};
  SoapAnswer answer;
  ASSERT_TRUE(Run(&answer, /*trace=*/true));
  EXPECT_EQ(answer.trace_record,
            "*\r\n*\r\nTime: 01/Jan/1970:00:00:00\r\nSOAP Version: 1.1\r\nRequest URI: /svc/x"
            "\r\nHeader Processor ProgID's: QvTest.HeaderAccept QvTest.HeaderAccept"
            "\r\nBody Handler ProgID: QvTest.Doc\r\nSOAPAction: urn:act\r\nNode URI: \"\""
            "\r\nNext Hop URL: \"\"\r\nHTTP Method: POST\r\nHTTP Status: 200\r\n\r\n"
            "REQUEST MESSAGE:\r\n\r\n<request/>\r\n\r\nRESPONSE MESSAGE:\r\n\r\n"
            "ok body=<Body><body>REQ</body></Body>\r\n*\r\n*\r\n");
}

// When there are no header processors, their line is left out. A 204 answer has no RESPONSE
// MESSAGE section.
TEST_F(SoapPostTest, TraceRecordLayoutWithoutResponse) {
  SoapAnswer answer;
  endpoint_.body_processing_prog_id = u"QvTest.NoContent";
  endpoint_.node_uri = u"urn:node";
  message_->version = 12;
  ASSERT_TRUE(Run(&answer, /*trace=*/true));
  EXPECT_EQ(answer.trace_record,
            "*\r\n*\r\nTime: 01/Jan/1970:00:00:00\r\nSOAP Version: 1.2\r\nRequest URI: /svc/x"
            "\r\nBody Handler ProgID: QvTest.NoContent\r\nSOAPAction: urn:act"
            "\r\nNode URI: urn:node\r\nNext Hop URL: \"\"\r\nHTTP Method: POST\r\n"
            "HTTP Status: 204\r\n\r\nREQUEST MESSAGE:\r\n\r\n<request/>\r\n*\r\n*\r\n");
}

// The envelope record becomes the buffer and the trace's request message. The second record is
// listed as the single request attachment.
TEST_F(SoapPostTest, DimeRequestGivesEnvelopeAndAttachments) {
  dime::DimeMessage request;
  ASSERT_TRUE(request.InitSerializer(4096));
  const std::string envelope = "<env/>";
  ASSERT_TRUE(request.AddPayloadFromBytes(envelope.data(), envelope.size(), "",
                                          "http://schemas.xmlsoap.org/soap/envelope/", 2));
  ASSERT_TRUE(request.AddPayloadFromBytes("abc", 3, "id2", "image/png", 1, "op", 2, 7));
  dime_ = &request;
  SoapAnswer answer;
  ASSERT_TRUE(Run(&answer, /*trace=*/true));
  EXPECT_EQ(message_->buffer, envelope);
  EXPECT_EQ(message_->RequestAttachmentIds(), std::vector<std::u16string>{u"id2|image/png"});
  EXPECT_NE(answer.trace_record.find("REQUEST MESSAGE:\r\n\r\n<env/>\r\n"), std::string::npos);
}

// Response attachments turn the answer into DIME, so the body stays empty. The first record is
// typed with the 1.2 envelope namespace because the message is version 12.
TEST_F(SoapPostTest, AttachmentsMakeADimeAnswerWithTheEnvelopeFirst) {
  dime::DimeMessage store;  // lends the attachment its storage
  ASSERT_TRUE(store.InitSerializer(4096));
  ASSERT_TRUE(store.AddPayloadFromBytes("data", 4, "x", "y", 2));
  message_->version = 12;
  message_->response_attachments.push_back(
      {u"att1", u"application/x", 2, ComPtr<IUnknown>(store.Payload(0)->Storage()), {}});
  const SoapAnswer answer = RunOk();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty());
  ASSERT_TRUE(answer.dime);
  ASSERT_EQ(answer.dime->PayloadCount(), 2u);
  EXPECT_EQ(answer.dime->Payload(0)->Type(), "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(answer.dime->Payload(1)->Id(), "att1");
  EXPECT_EQ(answer.dime->Payload(1)->Type(), "application/x");
  EXPECT_GT(answer.dime->ComputeMessageLength(), 0u);
}

}  // namespace
namespace {

// Another name registered for the management class.
void RegisterManagementAlias() {
  // The key is written into the suite's temporary registry. It maps Site.Manager to
  // CLSID_braskelmgr2, so that a second ProgID resolves to the same class.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, "Site.Manager\\CLSID", nullptr,
                                  com::GuidToRegistryString(CLSID_braskelmgr2)),
            ERROR_SUCCESS);
}

// This builds an IPv4 peer with port zero; only the address matters to Refuse.
sockaddr_in Peer(const char* address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, address, &peer.sin_addr), 1);
  return peer;
}

}  // namespace

TEST_F(SoapPostTest, ManagementEndpointIsRefusedOffLoopbackUnlessDigestGuarded) {
  RegisterManagementAlias();
  struct Case {
    const char16_t* body;
    std::vector<std::u16string> headers;
    const char* peer;
    bool refused;
  };
  const Case cases[] = {
      {u"braskel.braskelmgr2", {}, "192.0.2.7", true},
      {u"Braskel.BraskelMgr2.1", {}, "192.0.2.7", true},  // ProgIDs ignore case
      {u"braskel.braskelmgr2", {}, "127.0.0.1", false},
      {u"braskel.braskelmgr2", {}, "127.3.4.5", false},
      {u"braskel.braskelmgr2", {u"Jorvane.Jorvex2.1"}, "192.0.2.7", false},
      {u"braskel.braskelmgr2", {u"other.processor"}, "192.0.2.7", true},
      {u"Site.Manager", {}, "192.0.2.7", true},
      {u"Site.Manager", {}, "127.0.0.1", false},
      {u"Site.Manager", {u"jorvane.jorvex2"}, "192.0.2.7", false},
      {u"QvTest.Doc", {}, "192.0.2.7", false},
      {u"", {}, "192.0.2.7", false},
  };
  std::mutex lock;
  // Refuse needs no reader, so the loader returns none.
  WsdlCache cache(lock, 4, nullptr, [](const EndpointInfo&) { return ComPtr<IDispatch>(); });
  SoapDispatcher dispatch(cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Narrow(c.body) + " from " + c.peer);
    EndpointInfo endpoint;
    endpoint.request_uri = "/mgr";
    endpoint.body_processing_prog_id = c.body;
    endpoint.header_processing_prog_ids = c.headers;
    const std::optional<SoapRefusal> refusal = dispatch.Refuse(endpoint, Peer(c.peer));
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (!refusal) continue;
    // The event line names the peer and the endpoint. The fault text is the same for every refused
    // call.
    EXPECT_EQ(refusal->event_line, std::string("Management call from ") + c.peer +
                                       " to /mgr refused: only loopback clients may call it.");
    EXPECT_EQ(refusal->fault_text, "Request: Management calls are accepted only over loopback.");
  }
}

// The guard asks the endpoint's resolved body class, not the registry: a
// name removed from the registry still counts until the watchdog's tick
// resolves the classes again.
TEST_F(SoapPostTest, ManagementGuardReadsTheEndpointsResolvedClass) {
  RegisterManagementAlias();
  std::mutex lock;
  WsdlCache cache(lock, 4, nullptr, [](const EndpointInfo&) { return ComPtr<IDispatch>(); });
  SoapDispatcher dispatch(cache);
  ConfigSnapshot config;
  EndpointInfo& endpoint = config.endpoints["/mgr"];
  endpoint.request_uri = "/mgr";
  endpoint.body_processing_prog_id = u"Site.Manager";
  // The endpoint's classes are resolved here, while Site.Manager still maps to the management
  // class.
  dispatch.PrepareEndpoints(config);
  EXPECT_TRUE(dispatch.Refuse(endpoint, Peer("192.0.2.7")));
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Site.Manager"), ERROR_SUCCESS);
  // The resolved class is kept, so the call is still refused after the registry entry is deleted.
  EXPECT_TRUE(dispatch.Refuse(endpoint, Peer("192.0.2.7")));
  dispatch.OnWatchdog();
  // The watchdog's tick resolves the classes again. Site.Manager no longer maps to the management
  // class, so the call is no longer refused.
  EXPECT_FALSE(dispatch.Refuse(endpoint, Peer("192.0.2.7")));
}

}  // namespace server
