/*
 * Tests ProcessSoapGet against a scripted message, fake header and RPC plug-ins, and two body
 * objects that are registered by ProgID with class objects in the test's COM apartment. GetBody
 * records what it is called with in the global g_get_body and answers the scripted value. PostBody
 * lacks OnProcessSoapGet, so it exercises the failed name lookup. FakePlugins records every
 * plug-in call in order, letting tests check which phases ran. Each test adjusts the endpoint,
 * call, message and plug-in state that SetUp prepares, then calls Run. Because g_get_body and
 * plugins_ persist across runs within one test, tests with several cases replace the message and
 * reset the shared state a case depends on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dime/message.h"
#include "dime/testing/dime_testing.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/registration.h"
#include "platform/com/remote/remote.h"
#include "platform/net/testing/loopback_peer.h"
#include "platform/registry/testing/temp_registry.h"
#include "platform/text/text.h"
#include "server/soap/soap_dispatcher.h"
#include "server/soap/testing/scripted_message.h"

// Body objects reached by ProgID: one that serves GET, one that does not.
#define QV_ITESTGETBODY_METHODS(X)                                                 \
  X(OnProcessSoapGet, 1, (In, DISPATCH, SOAPMsgInterface), (In, BSTR, bstrSvcURI), \
    (In, BSTR, bstrExtraPath), (In, BSTR, bstrQueryString), (Retval, VARIANT, pResult))
inline constexpr IID IID_ITestGetBody =  // {8E1D4A62-3B5C-4D7E-9F80-1A2B3C4D5E61}
    {0x8E1D4A62, 0x3B5C, 0x4D7E, {0x9F, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x61}};
// The parameter names declared above are the ones InvokeOnProcessSoapGet resolves with
// GetIDsOfNames, so GetBody's method is found by name.
QV_DISPATCH_INTERFACE(ITestGetBody, IID_ITestGetBody, QV_ITESTGETBODY_METHODS)

#define QV_ITESTPOSTBODY_METHODS(X) \
  X(OnProcessBody, 1, (In, DISPATCH, SOAPMsgInterface), (Retval, VARIANT, pResult))
inline constexpr IID IID_ITestPostBody =  // {8E1D4A62-3B5C-4D7E-9F80-1A2B3C4D5E62}
    {0x8E1D4A62, 0x3B5C, 0x4D7E, {0x9F, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x62}};
// Declares only OnProcessBody, so looking up OnProcessSoapGet on this object fails.
QV_DISPATCH_INTERFACE(ITestPostBody, IID_ITestPostBody, QV_ITESTPOSTBODY_METHODS)

namespace server {
namespace {

using server_testing::ScriptedAttachment;
using server_testing::ScriptedMessage;

// Registered in SetUp under the ProgIDs below.
constexpr CLSID kGetBodyClsid =  // {8E1D4A62-3B5C-4D7E-9F80-1A2B3C4D5E71}
    {0x8E1D4A62, 0x3B5C, 0x4D7E, {0x9F, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x71}};
constexpr CLSID kPostBodyClsid =  // {8E1D4A62-3B5C-4D7E-9F80-1A2B3C4D5E72}
    {0x8E1D4A62, 0x3B5C, 0x4D7E, {0x9F, 0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x72}};
constexpr char kGetBodyProgId[] = "test.getbody.1";
constexpr char kPostBodyProgId[] = "test.postbody.1";

// What the GET body saw, and what it answers (a 16-bit value under a type
// tag that is not looked at).
struct GetBodyScript {
  // The three string arguments joined with "|", as GetBody saw them; an empty value means the body
  // object was never called.
  std::u16string args;
  // Whether the message argument answered QueryInterface for Iquenlin2.
  bool saw_message = false;
  // Returned in iVal; 0 makes InvokeOnProcessSoapGet record a failed invocation.
  SHORT answer = 1;
  // Written only to the result's vt, which the code under test ignores.
  VARTYPE answer_type = VT_I2;
};
// Global because GetBody instances are created through Factory by COM and have no other link to
// the test; SetUp resets it.
GetBodyScript g_get_body;

class GetBody final : public com::ComObject<GetBody, com::Dispatch<ITestGetBody>> {
 public:
  // Records the call for the test and returns the scripted type and value with S_OK.
  HRESULT OnProcessSoapGet(IDispatch* message, BSTR svc, BSTR extra, BSTR query,
                           VARIANT* result) override {
    g_get_body.saw_message = static_cast<bool>(com::QueryInterfacePtr<Iquenlin2>(message));
    g_get_body.args = std::u16string(BstrView(svc)) + u"|" + std::u16string(BstrView(extra)) +
                      u"|" + std::u16string(BstrView(query));
    result->vt = g_get_body.answer_type;
    result->iVal = g_get_body.answer;
    return S_OK;
  }
};

class PostBody final : public com::ComObject<PostBody, com::Dispatch<ITestPostBody>> {
 public:
  // Never reached by a GET; it only makes PostBody a dispatch object without OnProcessSoapGet.
  HRESULT OnProcessBody(IDispatch*, VARIANT* result) override {
    *result = Variant::FromBool(true).Detach();
    return S_OK;
  }
};

template <typename T>
class Factory final : public com::ComObject<Factory<T>, IClassFactory> {
 public:
  // Refuses aggregation and otherwise makes a fresh T for each request, handing back whichever
  // interface is asked for.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto made = com::MakeComObject<T>();
    return made->QueryInterface(iid, object);
  }
  // Lock requests are accepted and have no effect.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// The plug-in calls a GET shares with the POST dispatch, recorded.
struct FakePluginState {
  // What CreateHeaderProcessors returns.
  bool create_ok = true;
  // Makes ProcessRpcBody leave a SOAP 1.2 Sender fault, which ProcessSoapGet maps to 400.
  bool rpc_sender_fault = false;
  // Each plug-in call in order: "create", "headers(request)", "headers(response)" or "rpc".
  std::vector<std::string> calls;
  // What the request-phase pass does: fail, or leave a Sender fault.
  bool request_fails = false;
  bool request_faults = false;
};

class FakePlugins final : public EndpointPlugins, public FakePluginState {
 public:
  explicit FakePlugins(const EndpointInfo& endpoint) : EndpointPlugins(endpoint, nullptr) {}
  // Assigns through the FakePluginState base, so only the recorded state resets and the
  // EndpointPlugins part is left as it is.
  void Reset() { static_cast<FakePluginState&>(*this) = FakePluginState{}; }

  bool CreateHeaderProcessors(Iquenlin2*) override {
    calls.push_back("create");
    return create_ok;
  }

  bool ProcessHeaderBlocks(Iquenlin2* message) override {
    VARIANT_BOOL request = VARIANT_TRUE;
    // The phase is read from the message, so these entries show whether ProcessSoapGet ended the
    // request phase before the second pass.
    message->IsRequestPhase(&request);
    calls.push_back(request == VARIANT_TRUE ? "headers(request)" : "headers(response)");
    // Response-phase passes always succeed and never leave a fault.
    if (request != VARIANT_TRUE) return true;
    // A request pass can leave a fault and still succeed, or fail with or without one.
    if (request_faults) SenderFault(message);
    return !request_fails;
  }
  // This is the fault shape that ProcessSoapGet classifies as 400.
  static void SenderFault(Iquenlin2* message) {
    VARIANT_BOOL ok;
    message->SetSOAP12Fault(Bstr(u"Sender").Get(),
                            Bstr(u"http://www.w3.org/2003/05/soap-envelope").Get(), Bstr(u"").Get(),
                            Bstr(u"").Get(), Bstr(u"bad").Get(), Bstr(u"en").Get(), &ok);
  }
  void ProcessRpcBody(Iquenlin2* message) override {
    calls.push_back("rpc");
    if (rpc_sender_fault) SenderFault(message);
  }
};

class SoapGetTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    // COM is initialized for each test and torn down with the class registrations in TearDown.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    Register(kGetBodyClsid, kGetBodyProgId, com::MakeComObject<Factory<GetBody>>().Get(),
             &get_cookie_);
    Register(kPostBodyClsid, kPostBodyProgId, com::MakeComObject<Factory<PostBody>>().Get(),
             &post_cookie_);
    g_get_body = GetBodyScript{};
    // A document endpoint by default: the GET body object handles the request unless a test sets
    // rpc or a next hop.
    endpoint_.body_processing_prog_id = text::Widen(kGetBodyProgId);
    endpoint_.node_uri = u"urn:node";
    call_.endpoint = &endpoint_;
    call_.endpoint_uri = "/svc";
    call_.extra_path = "/op";
    // The %41 is expected unchanged in the arguments, showing that the query reaches the body
    // undecoded.
    call_.query_string = "a=%41&b=2";
    message_ = com::MakeComObject<ScriptedMessage>();
    message_->version = 11;  // the GET sets 1.2 itself
    message_->envelope = "<Envelope>answer</Envelope>";
  }
  void TearDown() override {
    CoRevokeClassObject(get_cookie_);
    CoRevokeClassObject(post_cookie_);
    CoUninitialize();
  }
  // Writes the ProgID and CLSID registration and registers the running factory, so that
  // CreatePlugin can resolve the ProgID and instantiate the class in-process.
  static void Register(const CLSID& clsid, const char* prog_id, IUnknown* factory, DWORD* cookie) {
    com::ClassRegistration reg;
    reg.clsid = clsid;
    reg.description = prog_id;
    reg.prog_id = prog_id;
    ASSERT_EQ(com::RegisterServerClass(reg), S_OK);
    ASSERT_EQ(
        CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie),
        S_OK);
  }
  bool Run() {
    return ProcessSoapGet(call_, message_.Get(), nullptr, plugins_, options_, &answer_);
  }

  EndpointInfo endpoint_;
  SoapCall call_;
  ComPtr<ScriptedMessage> message_;
  // Declared after endpoint_, so endpoint_ is already constructed when plugins_ is built from it.
  FakePlugins plugins_{endpoint_};
  SoapGetOptions options_;
  SoapAnswer answer_;
  DWORD get_cookie_ = 0;
  DWORD post_cookie_ = 0;
};

// With one processor listed, both header passes run around the RPC body; the trace record shows
// the layout for a 200 GET with a response section.
TEST_F(SoapGetTest, RpcByGetDecodesPathAndQueryAndAnswersInSoap12) {
  message_->rpc = true;
  endpoint_.header_processing_prog_ids = {u"some.processor"};
  call_.trace_enabled = true;
  options_.now = 86400 * 365;  // 01/Jan/1971
  ASSERT_TRUE(Run());
  // The version starts at 11 in SetUp, so 12 shows that the GET set it.
  EXPECT_EQ(message_->version, 12);
  EXPECT_EQ(message_->rpc_get_args, u"/svc|/op|a=%41&b=2");
  EXPECT_EQ(plugins_.calls,
            (std::vector<std::string>{"create", "headers(request)", "rpc", "headers(response)"}));
  EXPECT_EQ(answer_.status, 200);
  EXPECT_EQ(answer_.soap_version, 12);
  EXPECT_EQ(std::string_view(answer_.body), "<Envelope>answer</Envelope>");
  EXPECT_FALSE(answer_.dime);
  EXPECT_EQ(answer_.trace_record,
            "*\r\n*\r\nTime: 01/Jan/1971:00:00:00\r\nSOAP Version: 1.2\r\nRequest URI: /svc/op"
            "\r\nQuery String: a=%41&b=2\r\nBody Handler ProgID: test.getbody.1\r\nNode URI: "
            "urn:node\r\nHTTP Method: GET\r\nHTTP Status: 200\r\n\r\n\r\nRESPONSE MESSAGE:\r\n\r\n"
            "<Envelope>answer</Envelope>\r\n*\r\n*\r\n");
}

// Each false return here is a case in which no answer is built.
TEST_F(SoapGetTest, NoAnswerWhenTheRequestCannotBeProcessed) {
  message_->rpc = true;
  message_->process_rpc_get_ok = false;
  EXPECT_FALSE(Run());  // the endpoint page follows
  EXPECT_TRUE(plugins_.calls.empty());

  // Decoded, but the path names no operation: no call is made.
  message_ = com::MakeComObject<ScriptedMessage>();
  message_->rpc = true;
  // An empty method name stands for a path that decoded but names no operation.
  message_->rpc_get_method.clear();
  EXPECT_FALSE(Run());
  EXPECT_TRUE(plugins_.calls.empty());

  message_ = com::MakeComObject<ScriptedMessage>();
  // Initialize fails before any other step is taken.
  message_->initialize_ok = false;
  EXPECT_FALSE(Run());

  message_ = com::MakeComObject<ScriptedMessage>();
  endpoint_.header_processing_prog_ids = {u"missing.processor"};
  // Creating the listed processors fails, so neither the header passes nor the body object run.
  plugins_.create_ok = false;
  EXPECT_FALSE(Run());
  EXPECT_TRUE(g_get_body.args.empty());

  // A null message is refused before anything else.
  EXPECT_FALSE(ProcessSoapGet(call_, nullptr, nullptr, plugins_, options_, &answer_));
}

TEST_F(SoapGetTest, DocumentEndpointCallsOnProcessSoapGet) {
  // 1 is not VARIANT_TRUE, yet the call succeeds, because any nonzero value does.
  g_get_body.answer_type = VT_BOOL;  // only the 16-bit value counts
  g_get_body.answer = 1;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(g_get_body.saw_message);
  EXPECT_EQ(g_get_body.args, u"/svc|/op|a=%41&b=2");
  EXPECT_FALSE(message_->HasFault());
  EXPECT_EQ(answer_.status, 200);
  // The document path ends the request phase after the body call.
  EXPECT_FALSE(message_->request_phase);
  EXPECT_TRUE(plugins_.calls.empty());  // no processors listed
}

// Each failure to reach or run the body object leaves exactly one Receiver fault, still returns
// true, and answers 500.
TEST_F(SoapGetTest, BodyObjectFailuresAreReceiverFaults) {
  const struct {
    const char* name;
    std::string prog_id;
    SHORT answer;
    std::u16string text;
  } cases[] = {
      {"answers 0", kGetBodyProgId, 0, u"Request: Invocation of application method failed."},
      {"no GET method", kPostBodyProgId, 1,
       u"Request: Failed to resolve application method call parameters."},
      {"unknown ProgID", "no.such.body", 1,
       u"Request: Failed to resolve ProgID for application object."},
  };
  for (const auto& c : cases) {
    message_ = com::MakeComObject<ScriptedMessage>();
    endpoint_.body_processing_prog_id = text::Widen(c.prog_id);
    g_get_body.answer = c.answer;
    // answer_ is cleared so that each case's status is its own.
    answer_ = SoapAnswer{};
    // True despite the failure, because a fault is still an answer.
    ASSERT_TRUE(Run()) << c.name;
    ASSERT_EQ(message_->faults.size(), 1u) << c.name;
    EXPECT_TRUE(message_->faults[0].soap12) << c.name;
    EXPECT_EQ(message_->faults[0].code, u"Receiver") << c.name;
    EXPECT_EQ(message_->faults[0].text, c.text) << c.name;
    EXPECT_EQ(answer_.status, 500) << c.name;
  }
}

TEST_F(SoapGetTest, StatusFollowsTheResponse) {
  // No content: 204, no body, no response section in the trace.
  message_->rpc = true;
  message_->no_content = true;
  call_.trace_enabled = true;
  ASSERT_TRUE(Run());
  EXPECT_EQ(answer_.status, 204);
  EXPECT_TRUE(answer_.body.empty());
  EXPECT_EQ(answer_.trace_record.find("RESPONSE MESSAGE"), std::string::npos);
  // With no content, the record ends right after the status line.
  EXPECT_NE(answer_.trace_record.find("HTTP Status: 204\r\n\r\n*\r\n*\r\n"), std::string::npos);

  // A SOAP 1.2 Sender fault: 400.
  message_ = com::MakeComObject<ScriptedMessage>();
  message_->rpc = true;
  // The RPC body leaves a Sender fault.
  plugins_.rpc_sender_fault = true;
  ASSERT_TRUE(Run());
  EXPECT_EQ(answer_.status, 400);

  // A response that cannot be written: 500.
  message_ = com::MakeComObject<ScriptedMessage>();
  message_->rpc = true;
  message_->serialize_ok = false;
  // plugins_ outlives the message replacement, so the previous case's flag has to be cleared.
  plugins_.rpc_sender_fault = false;
  ASSERT_TRUE(Run());
  EXPECT_EQ(answer_.status, 500);
}

// A 200 response with one attachment becomes a two-payload DIME answer: first the envelope typed
// with the SOAP 1.2 namespace, then the attachment with its id, type name format, options and
// stream content.
TEST_F(SoapGetTest, AttachmentsMakeADimeAnswerOnlyWith200) {
  // The 10000 bytes are read back whole from the attachment payload.
  ComPtr<IStorage> storage = dime::testing::StorageWith(std::string(10000, 'p'));
  ASSERT_TRUE(storage);
  const ScriptedAttachment attachment{u"pic",
                                      u"image/png",
                                      1,
                                      ComPtr<IUnknown>(static_cast<IUnknown*>(storage.Get())),
                                      {0, 7, 0, 1, 42}};
  message_->response_attachments.push_back(attachment);
  ASSERT_TRUE(Run());
  EXPECT_EQ(answer_.status, 200);
  ASSERT_TRUE(answer_.dime);
  ASSERT_EQ(answer_.dime->PayloadCount(), 2u);
  EXPECT_EQ(dime::testing::ReadAll(*answer_.dime->Payload(0)), "<Envelope>answer</Envelope>");
  EXPECT_EQ(answer_.dime->Payload(0)->Type(), "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(answer_.dime->Payload(1)->Id(), "pic");
  EXPECT_EQ(answer_.dime->Payload(1)->TypeNameFormat(), 1u);
  ASSERT_EQ(answer_.dime->Payload(1)->Options().size(), 1u);
  EXPECT_EQ(answer_.dime->Payload(1)->Options()[0].type, 7);
  EXPECT_EQ(dime::testing::ReadAll(*answer_.dime->Payload(1)), std::string(10000, 'p'));

  // With a fault the envelope goes plain.
  message_ = com::MakeComObject<ScriptedMessage>();
  message_->envelope = "<Envelope>fault</Envelope>";
  message_->response_attachments.push_back(attachment);
  // The body object answers 0, so a Receiver fault makes the status 500 and the attachment is left
  // out.
  g_get_body.answer = 0;
  answer_ = SoapAnswer{};
  ASSERT_TRUE(Run());
  EXPECT_EQ(answer_.status, 500);
  EXPECT_FALSE(answer_.dime);
  EXPECT_EQ(std::string_view(answer_.body), "<Envelope>fault</Envelope>");

  // Attachments whose storage is gone: no answer can be built.
  message_ = com::MakeComObject<ScriptedMessage>();
  // No storage behind the attachment makes the DIME build fail, so Run returns false.
  message_->response_attachments.push_back(ScriptedAttachment{u"x", u"t", 2, nullptr, {}});
  // g_get_body is global and was set to 0 above.
  g_get_body.answer = 1;
  EXPECT_FALSE(Run());
}

// The next hop is a local port that refuses connections, so forwarding leaves a Receiver connect
// fault. The body object is never called, and both header passes run around the forward.
TEST_F(SoapGetTest, IntermediaryForwardsTheGet) {
  net::testing::RefusingPort refusing;
  endpoint_.next_hop_url =
      u"http://127.0.0.1:" + text::Widen(std::to_string(refusing.port())) + u"/next";
  endpoint_.header_processing_prog_ids = {u"some.processor"};
  ASSERT_TRUE(Run());
  EXPECT_TRUE(g_get_body.args.empty());  // the body object is not called
  ASSERT_EQ(message_->faults.size(), 1u);
  EXPECT_EQ(message_->faults[0].code, u"Receiver");
  EXPECT_EQ(message_->faults[0].text, u"Request: Failed to connect to server.");
  EXPECT_EQ(plugins_.calls,
            (std::vector<std::string>{"create", "headers(request)", "headers(response)"}));
  EXPECT_EQ(answer_.status, 500);
}

// A processor guarding the endpoint refuses a GET as it would a POST: neither
// the body nor the next hop sees the request, and the answer is its fault.
TEST_F(SoapGetTest, RefusingProcessorKeepsTheGetFromTheBody) {
  // Only the intermediary case uses the refusing port; had the refused request been forwarded, the
  // connect fault would appear as a second fault.
  net::testing::RefusingPort refusing;
  enum class Kind { Rpc, Document, Intermediary };
  // A failed request pass drops the response pass, while a pass that only leaves a fault keeps it.
  const struct {
    const char* name;
    Kind kind;
    bool fails;  // else it leaves a fault and succeeds
    std::vector<std::string> calls;
  } cases[] = {
      {"rpc, fault left", Kind::Rpc, false, {"create", "headers(request)", "headers(response)"}},
      {"rpc, call failed", Kind::Rpc, true, {"create", "headers(request)"}},
      {"document, fault left",
       Kind::Document,
       false,
       {"create", "headers(request)", "headers(response)"}},
      {"intermediary, fault left",
       Kind::Intermediary,
       false,
       {"create", "headers(request)", "headers(response)"}},
  };
  for (const auto& c : cases) {
    message_ = com::MakeComObject<ScriptedMessage>();
    message_->rpc = c.kind == Kind::Rpc;
    g_get_body = GetBodyScript{};
    endpoint_.next_hop_url =
        c.kind == Kind::Intermediary
            ? u"http://127.0.0.1:" + text::Widen(std::to_string(refusing.port())) + u"/next"
            : u"";
    endpoint_.header_processing_prog_ids = {u"guard.processor"};
    // Reset clears the calls and flags left by the previous case.
    plugins_.Reset();
    plugins_.request_fails = c.fails;
    // Every case leaves a Sender fault; only whether the pass also fails varies.
    plugins_.request_faults = true;
    answer_ = SoapAnswer{};
    ASSERT_TRUE(Run()) << c.name;
    EXPECT_EQ(plugins_.calls, c.calls) << c.name;
    EXPECT_TRUE(g_get_body.args.empty()) << c.name;
    ASSERT_EQ(message_->faults.size(), 1u) << c.name;  // no forwarding fault either
    EXPECT_EQ(message_->faults[0].code, u"Sender") << c.name;
    // The processor's Sender fault decides the status, which is 400.
    EXPECT_EQ(answer_.status, 400) << c.name;
  }
}

}  // namespace
}  // namespace server
