// jorvex2 as the server meets it: created by ProgID from the class object
// this process registered, driven by the server's header chain over real
// messages and WSDL reader, each case a whole exchange from the client's
// request to the client reading the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interfaces/jorvex.h"
#include "message/digest_block_types.h"
#include "message/plugin_contract.h"
#include "message/testing/component_env.h"
#include "platform/com/byte_array.h"
#include "platform/com/remote/remote.h"
#include "platform/text/text.h"
#include "plugins/digestauth/digest_context.h"
#include "plugins/digestauth/jorvex_impl.h"
#include "plugins/digestauth/protocol.h"
#include "plugins/digestauth/registration.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"

namespace digestauth {

using message::testing::ComponentEnvironment;

// One environment for the binary: the components' registry and apartment.
ComponentEnvironment* DigestTestEnvironment() {
  static auto* const environment = static_cast<ComponentEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new ComponentEnvironment));
  return environment;
}

namespace {

namespace fs = std::filesystem;

ComponentEnvironment* const kEnvironment = DigestTestEnvironment();

constexpr char16_t kService[] = u"DigestEchoService";  // realm "Lab:West"
constexpr char16_t kOpenService[] = u"OpenEchoService";  // the default realm
constexpr char kRealm[] = "Lab:West";
constexpr char kDefaultRealm[] = "Quorvel";
constexpr char kUser[] = "J\xC3\xBCrgen";
constexpr char kPassword[] = "pa\xF0\x9F\x98\x80ss";
// Written into the config as nonceLife, in the units of now_; the "expired nonce" case moves now_
// one unit past it.
constexpr int kNonceLife = 60;

const std::string kWsdl = std::string(QV_DIGEST_TESTDATA) + "/digest_echo.wsdl";

// The test constants are UTF-8; the message and struct calls take UTF-16 strings.
std::u16string W(std::string_view utf8) { return text::Widen(utf8); }

// IDispatch under its own identity, for an adapter that offers only it.
class PlainDispatch : public IDispatch {
 public:
  static constexpr IID kIid = IID_IDispatch;

 protected:
  // The protected destructor keeps any code from deleting the object through a PlainDispatch
  // pointer.
  ~PlainDispatch() = default;
};

// A message as one from another process answers: IUnknown and IDispatch only.
class DispatchOnly final : public com::ComObject<DispatchOnly, PlainDispatch> {
 public:
  // target_ holds a reference to the real message for as long as the wrapper lives. Each method
  // forwards unchanged, so the processor sees the same answers through fewer interfaces.
  explicit DispatchOnly(IDispatch* target) : target_(target) {}
  HRESULT GetTypeInfoCount(UINT* count) override { return target_->GetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT i, LCID lcid, ITypeInfo** info) override {
    return target_->GetTypeInfo(i, lcid, info);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT n, LCID lcid, DISPID* ids) override {
    return target_->GetIDsOfNames(riid, names, n, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
    return target_->Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
  }

 private:
  ComPtr<IDispatch> target_;
};

// Absent leaves out the Auth member. Right is the proof with the configured password.
// WrongPassword hashes "wrong" instead. Short cuts the proof to 8 bytes. Long appends four bytes
// after the whole proof.
enum class AuthForm { Absent, Right, WrongPassword, Short, Long };

// Each optional left empty becomes a member left out of the block, so a case can drop any one of
// them.
struct Credentials {
  std::u16string block = u"ClientAuth";  // or InitChallenge
  std::optional<std::string> nonce, user, realm, client_nonce;
  AuthForm auth = AuthForm::Absent;
  std::string nonce_for;  // the nonce Auth is computed over, when not `nonce`
};

// What the client reads back.
struct Answer {
  bool request_result = false;
  bool request_leg_added = false;  // a fault or a fault block after the request leg
  bool fault = false;
  std::u16string fault_string, fault_code;
  std::u16string block;  // Challenge or NextChallenge
  // Where the server put its answer block: the fault's header list or the
  // response's (a parsed answer holds both in one list).
  bool in_fault_list = false, in_header_list = false;
  // Only members that came back as strings, keyed by member name. Text() gives "<absent>" for the
  // rest, so a failed comparison prints readably.
  std::map<std::u16string, std::string> texts;
  // Set only when ServerAuth came back as a byte array of exactly kMd5DigestBytes.
  std::optional<Digest> server_auth;
  // The serialized response bytes, streamed into failure messages.
  std::string wire;

  std::string Text(std::u16string_view member) const {
    const auto it = texts.find(std::u16string(member));
    return it == texts.end() ? "<absent>" : it->second;
  }
  bool Has(std::u16string_view member) const { return texts.count(std::u16string(member)) != 0; }
};

class DigestExchangeTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Each test gets a fresh directory under the environment's directory, and TearDown removes it.
    dir_ = kEnvironment->Dir() + "/digest";
    fs::create_directories(dir_);
    event_log_ = dir_ + "/eventlog.txt";
    // The event log path goes through this variable. EventLog() later reads that file back, so the
    // variable is set before the context and its sink are built.
    setenv("QUORVEL_EVENTLOG_FILE", event_log_.c_str(), 1);
    // DigestEchoService gets realm kRealm with the one test user. Any other service, such as
    // kOpenService, falls back to kDefaultRealm, which holds only an unrelated user.
    std::ofstream(dir_ + "/auth-config.xml")
        << "<authConfig><defaultRealm>" << kDefaultRealm << "</defaultRealm><nonceLife>"
        << kNonceLife << "</nonceLife><soapServices><service name='DigestEchoService' realm='"
        << kRealm << "'/></soapServices><authRealms><realm name='" << kRealm
        << "'><users><user userId='" << kUser << "' password='" << kPassword
        << "'/></users></realm><realm name='" << kDefaultRealm
        << "'><users><user userId='admin' password='secret'/></users></realm>"
        << "</authRealms></authConfig>";
    AuthConfig config;
    ASSERT_TRUE(config.Load(dir_));
    // The clock reads now_ through this on every call. Changing now_ between exchanges therefore
    // moves time for nonce expiry.
    context_ = std::make_shared<DigestContext>(std::move(config), [this] { return now_; },
                                               EventLogSink());
    // The class is registered for the ProgID lookup, then a factory over this test's context_
    // becomes the class object. Processors created by ProgID therefore share context_, whose nonce
    // store the cases inspect afterwards.
    const com::ClassRegistration reg = Jorvex2Registration(dir_ + "/no-such-host");
    ASSERT_EQ(com::RegisterServerClass(reg), S_OK);
    ComPtr<Jorvex2Factory> factory = com::MakeComObject<Jorvex2Factory>(context_);
    ASSERT_EQ(CoRegisterClassObject(CLSID_jorvex2, factory.Get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  void TearDown() override {
    // A cookie of zero means SetUp stopped before the class object was registered, so there is
    // nothing to revoke.
    if (cookie_) CoRevokeClassObject(cookie_);
    (void)com::UnregisterServerClass(Jorvex2Registration(dir_ + "/no-such-host"));
    // Unset so that nothing later writes into the directory being removed.
    unsetenv("QUORVEL_EVENTLOG_FILE");
    fs::remove_all(dir_);
  }

  // Creates a message by CLSID and initializes it for the service and the version's port with the
  // echo action. It returns null after a failed expectation if creation fails. Client and server
  // sides are both made here over one reader.
  ComPtr<Iquenlin2> NewMessage(IDispatch* reader, int version, std::u16string_view service) {
    ComPtr<Iquenlin2> m;
    EXPECT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                               m.ReceiveVoid()),
              S_OK);
    if (!m) return m;
    // Version 11 selects Echo11Port; any other value selects Echo12Port.
    Bstr svc(service), port(version == 11 ? u"Echo11Port" : u"Echo12Port"), none,
        action(u"\"urn:qv:digest-echo#echo\"");
    VARIANT_BOOL ok = VARIANT_FALSE;
    m->Initialize(svc.Get(), port.Get(), none.Get(), action.Get(), none.Get(), VARIANT_FALSE,
                  VARIANT_FALSE, reader, &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    m->SetSOAPVersion(version);
    return m;
  }

  // A live nonce taken straight from the shared store, as if an earlier answer had issued it.
  std::string Nonce() { return context_->nonces.Renew(""); }

  static Variant Bytes(const uint8_t* data, size_t n) {
    return com::ByteArrayVariant(com::MakeByteArray(data, n));
  }

  // Members go in the order Nonce, Auth, UserID, Realm, ClientNonce. Auth is ClientProof over
  // UserHash(user, realm, password) and the nonce, plus the client nonce when one is set. A
  // missing user or realm hashes as an empty string.
  static ComPtr<ISoapStruct> CredentialStruct(const Credentials& c) {
    ComPtr<ISoapStruct> s = message::testing::NewStruct();
    Bstr none;
    VARIANT_BOOL ok = VARIANT_FALSE;
    auto add = [&](std::u16string_view name, const VARIANT& v) {
      s->AddMember(Bstr(name).Get(), none.Get(), v, &ok);
    };
    // Only ClientAuth carries a Nonce; an InitChallenge gets none even if c.nonce is set.
    if (c.block == u"ClientAuth" && c.nonce) add(kNonceMember, Variant::FromText(W(*c.nonce)));
    if (c.auth != AuthForm::Absent) {
      const std::string password = c.auth == AuthForm::WrongPassword ? "wrong" : kPassword;
      const std::string hash = UserHash(c.user.value_or(""), c.realm.value_or(""), password);
      // nonce_for lets a case sign one nonce while presenting another, so only the nonce check can
      // fail.
      const Digest proof = ClientProof(hash, c.nonce_for.empty() ? c.nonce.value_or("") : c.nonce_for,
                                       c.client_nonce ? &*c.client_nonce : nullptr);
      std::vector<uint8_t> bytes(proof.begin(), proof.end());
      if (c.auth == AuthForm::Short) bytes.resize(8);
      if (c.auth == AuthForm::Long) bytes.insert(bytes.end(), {1, 2, 3, 4});
      add(kAuthMember, Bytes(bytes.data(), bytes.size()));
    }
    if (c.user) add(kUserIdMember, Variant::FromText(W(*c.user)));
    if (c.realm) add(kRealmMember, Variant::FromText(W(*c.realm)));
    if (c.client_nonce) add(kClientNonceMember, Variant::FromText(W(*c.client_nonce)));
    return s;
  }

  // The struct goes in as its IDispatch, in the digest namespace with an empty actor. The
  // must-understand flag is Exchange's `mandatory`.
  static void AddBlock(Iquenlin2* client, const Credentials& c, bool must_understand) {
    ComPtr<ISoapStruct> s = CredentialStruct(c);
    Variant content;
    content.vt = VT_DISPATCH;
    s->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&content.pdispVal));
    Bstr ns(xml::kDigestAuthNamespace), name(c.block), actor(u"");
    VARIANT_BOOL ok = VARIANT_FALSE;
    client->AddHeaderElem(ns.Get(), name.Get(), content,
                          must_understand ? VARIANT_TRUE : VARIANT_FALSE, actor.Get(), &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
  }

  // One leg through the chain, or, for a message handed over as a bare
  // IDispatch, through the same named call the chain makes.
  static bool RunLeg(message::HeaderHandlerChain& chain, Iquenlin2* message, bool dispatch_only) {
    // Normal form: the chain's own processing call over the real message.
    if (!dispatch_only) return message::ProcessHeaderBlocks(chain, message);
    // Must-understand testing still goes through the chain. Only OnProcessHeader is called by
    // hand, with the message wrapped so the processor can reach it only through IDispatch.
    if (!message::TestMustUnderstandBlocks(chain, message)) return false;
    ComPtr<IDispatch> real = com::QueryInterfacePtr<IDispatch>(message);
    ComPtr<DispatchOnly> wrapper = com::MakeComObject<DispatchOnly>(real.Get());
    static constexpr std::u16string_view kNames[] = {u"SOAPMsgInterface"};
    Variant arg;
    arg.vt = VT_DISPATCH;
    wrapper->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&arg.pdispVal));
    // Exchange creates exactly one processor (jorvex2), so index 0 is it.
    const message::CallOutcome out =
        message::CallByName(chain.Processors()[0].Get(), u"OnProcessHeader", kNames,
                           message::AsVariants(&arg, 1), message::ResultRule::ExactlyTrue);
    // Checks that the call itself went through, apart from the boolean it returned.
    EXPECT_EQ(out.status, message::CallStatus::Ok);
    return out.result;
  }

  // The whole exchange. `blocks` are added to the client's request; a
  // `body_fault` stands in for a body service answering with a fault.
  Answer Exchange(int version, std::u16string_view service, const std::vector<Credentials>& blocks,
                  bool mandatory = false, bool body_fault = false, bool dispatch_only = false) {
    Answer a;
    ComPtr<Idorvish2> reader =
        message::testing::LoadReader(kWsdl, service, version == 11 ? u"Echo11Port" : u"Echo12Port");
    // Without a reader the default Answer comes back, and every case's expectations fail on it.
    if (!reader) return a;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ComPtr<Iquenlin2> client = NewMessage(reader.Get(), version, service);
    client->SetMethodName(Bstr(u"echo").Get());
    client->SetMethodNS(Bstr(u"urn:qv:digest-echo").Get());
    Bstr none;
    client->AddMethodParam(none.Get(), Bstr(u"text").Get(), Variant::FromText(u"hi"), VARIANT_TRUE,
                           VARIANT_FALSE, &ok);
    for (const Credentials& c : blocks) AddBlock(client.Get(), c, mandatory);
    client->Serialize(&ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
    Variant request;
    client->GetBuffer(&request, &ok);

    ComPtr<Iquenlin2> server = NewMessage(reader.Get(), version, service);
    server->SetBuffer(request, &ok);
    server->Deserialize(&ok);
    EXPECT_EQ(ok, VARIANT_TRUE) << "request did not parse";
    message::HeaderHandlerChain chain;
    // Creation by ProgID goes through the class object that SetUp registered, so the processor
    // uses context_.
    EXPECT_TRUE(message::CreateHeaderProcessors(chain, {std::u16string(W(kJorvexProgId))},
                                               server.Get()));
    a.request_result = RunLeg(chain, server.Get(), dispatch_only);
    VARIANT_BOOL is_fault = VARIANT_FALSE;
    server->IsSOAPFault(&is_fault);
    LONG fault_blocks = 0;
    server->GetNumFaultHeaderElems(&fault_blocks);
    // Records what the request leg alone left on the server message, before any body runs.
    a.request_leg_added = is_fault == VARIANT_TRUE || fault_blocks != 0;
    // Only a request the processor passed reaches must-understand checking, the body and the
    // response leg. A refused request keeps only the fault the request leg wrote.
    if (a.request_result) {
      // With `mandatory` set, a block that no processor understood would turn into a fault here
      // and skip the body. The "both blocks" case relies on jorvex2 understanding both of its
      // blocks.
      server->CheckMustUnderstand(&ok);
      server->IsSOAPFault(&is_fault);
      if (is_fault != VARIANT_TRUE) {
        // Clearing the request's headers means the response's header list holds only what the
        // response leg adds. That makes in_header_list a check on the processor's answer block.
        server->ClearHeaderElems();
        server->ProcessRPC(&ok);
        // Stands in for a failing body: code "Server" for SOAP 1.1, "Receiver" with an "en" reason
        // for SOAP 1.2.
        if (body_fault) {
          Bstr code(u"Server"), text(u"body failed"),
              code_ns(version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace);
          if (version == 11) {
            server->SetSOAPFault(code.Get(), code_ns.Get(), text.Get(), VARIANT_FALSE, &ok);
          } else {
            server->SetSOAP12Fault(Bstr(u"Receiver").Get(), code_ns.Get(), none.Get(), none.Get(),
                                   text.Get(), Bstr(u"en").Get(), &ok);
          }
        } else {
          // The request's parameters are dropped so the response carries only the return value.
          server->ClearMethodParams();
          server->SetReturnValue(Variant::FromText(u"hi"));
        }
      }
      // The phase switch before the second RunLeg is what makes that call the response leg.
      server->SetRequestPhase(VARIANT_FALSE);
      RunLeg(chain, server.Get(), dispatch_only);
    } else {
      // Switched even when refused, so the client reads the message back as a response.
      server->SetRequestPhase(VARIANT_FALSE);
    }
    LONG header_blocks = 0;
    server->GetNumFaultHeaderElems(&fault_blocks);
    server->GetNumHeaderElems(&header_blocks);
    // Counted on the server, where the fault and response header lists are still separate.
    a.in_fault_list = fault_blocks != 0;
    a.in_header_list = header_blocks != 0;
    server->Serialize(&ok);
    Variant response;
    server->GetBuffer(&response, &ok);
    // A response other than bytes leaves the wire empty.
    static_cast<void>(com::CopyByteVariant(response, &a.wire));

    // The client message is reused as the reader of the response: response phase set, request
    // parameters cleared.
    client->SetRequestPhase(VARIANT_FALSE);
    client->ClearMethodParams();
    client->SetBuffer(response, &ok);
    client->Deserialize(&ok);
    client->IsSOAPFault(&is_fault);
    a.fault = is_fault == VARIANT_TRUE;
    Bstr s;
    if (version == 11) {
      client->GetSOAPFaultString(s.Receive());
    } else {
      // The SOAP 1.2 reason is read in the language kAuthFaultLang names, the same one the
      // expectations compare against.
      client->GetSOAP12ReasonText(Bstr(kAuthFaultLang).Get(), s.Receive(), &ok);
    }
    a.fault_string = s.View();
    client->GetSOAPFaultCode(s.Receive());
    a.fault_code = s.View();
    ReadAnswerBlock(client.Get(), &a);
    return a;
  }

  // Looks for Challenge, then NextChallenge. Each is tried first in the header list and then by
  // walking the fault header list for the digest namespace and that name. The first one found
  // fills block, texts and server_auth, and the helper returns.
  static void ReadAnswerBlock(Iquenlin2* client, Answer* a) {
    Bstr ns(xml::kDigestAuthNamespace);
    for (std::u16string_view name : {kChallengeBlock, kNextChallengeBlock}) {
      Variant content;
      VARIANT_BOOL ok = VARIANT_FALSE;
      client->GetHeaderElem(ns.Get(), Bstr(name).Get(), &content, &ok);
      bool found = ok == VARIANT_TRUE;
      if (!found) {
        Bstr bns, bname, actor;
        VARIANT_BOOL mu = VARIANT_FALSE;
        LONG pos = 0;
        for (HRESULT more = client->GetFirstFaultHeaderElem(bns.Receive(), bname.Receive(),
                                                            content.Receive(), &mu,
                                                            actor.Receive(), &pos, &ok);
             SUCCEEDED(more) && ok == VARIANT_TRUE;
             more = client->GetNextFaultHeaderElem(bns.Receive(), bname.Receive(),
                                                   content.Receive(), &mu, actor.Receive(), &pos,
                                                   &ok)) {
          if (bns.View() == xml::kDigestAuthNamespace && bname.View() == name) {
            found = true;
            break;
          }
        }
      }
      if (!found) continue;
      a->block = name;
      // An ASSERT here returns only from this helper; Exchange still returns the partly filled
      // answer.
      ASSERT_EQ(content.vt, VT_DISPATCH);
      ComPtr<ISoapStruct> st = com::QueryInterfacePtr<ISoapStruct>(content.pdispVal);
      ASSERT_TRUE(st);
      for (std::u16string_view m : {kStatusMember, kNonceMember, kRealmMember, kClientNonceMember}) {
        Variant v;
        st->GetMember(Bstr(m).Get(), &v, &ok);
        // Members that are missing or not strings stay out of texts, so Has() reports them absent.
        if (ok == VARIANT_TRUE && v.vt == VT_BSTR) a->texts[std::u16string(m)] = text::Narrow(BstrView(v.bstrVal));
      }
      Variant v;
      st->GetMember(Bstr(kServerAuthMember).Get(), &v, &ok);
      // A ServerAuth of any other length or type leaves server_auth empty, so the test sees no
      // proof.
      if (ok == VARIANT_TRUE && v.vt == (VT_ARRAY | VT_UI1) &&
          v.parray->rgsabound[0].cElements == kMd5DigestBytes) {
        Digest d;
        const com::ScopedArrayAccess access(v.parray);
        memcpy(d.data(), access.data(), d.size());
        a->server_auth = d;
      }
      return;
    }
  }

  // Reads the whole log file; a missing file gives an empty string.
  std::string EventLog() const {
    std::ifstream in(event_log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Public: the case table's functions reach them.
  std::string dir_, event_log_;
  // The clock's starting value; the Exchanges test resets it before every run so an advanced clock
  // never carries over.
  int64_t now_ = 2'000'000;
  DigestContextPtr context_;
  DWORD cookie_ = 0;
};

// Exactly 32 uppercase hexadecimal digits; a lowercase digit or a 31-character string fails.
bool IsNonce(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The shape of a refused request. The request leg still returns true, because the processor
// answered with a fault. The fault has the auth text and the version's code. A Challenge block
// sits in the fault's header list with the given status, a well-formed nonce and the realm.
// texts.at throws if Status is missing, and gtest reports that as a failure.
void ExpectChallenge(const Answer& a, int version, std::string_view status, std::string_view realm) {
  EXPECT_TRUE(a.request_result);
  EXPECT_TRUE(a.fault);
  EXPECT_EQ(a.fault_string, kAuthFaultText);
  EXPECT_EQ(a.fault_code, version == 11 ? kAuthFaultCode11 : kAuthFaultCode12);
  EXPECT_EQ(a.block, kChallengeBlock) << a.wire;
  EXPECT_TRUE(a.in_fault_list);
  EXPECT_EQ(a.texts.at(std::u16string(kStatusMember)), status) << a.wire;
  EXPECT_TRUE(IsNonce(a.Text(kNonceMember))) << a.wire;
  EXPECT_EQ(a.Text(kRealmMember), realm);
}

TEST_F(DigestExchangeTest, Exchanges) {
  struct Case {
    const char* name;
    std::function<void(DigestExchangeTest&, int version, bool dispatch_only)> run;
  };
  // Right credentials. NextChallenge is expected in the response's header list, or in the fault's
  // header list when the body faulted. The nonce rotates: the new one is live and the presented
  // one is gone. With a client nonce, ServerAuth must equal ServerProof over the user hash, the
  // next nonce and that client nonce.
  const auto verified = [](DigestExchangeTest& t, int version, bool dispatch_only,
                           std::optional<std::string> client_nonce, bool body_fault) {
    Credentials c;
    c.nonce = t.Nonce();
    c.user = kUser;
    c.realm = kRealm;
    c.client_nonce = client_nonce;
    c.auth = AuthForm::Right;
    const Answer a = t.Exchange(version, kService, {c}, false, body_fault, dispatch_only);
    EXPECT_TRUE(a.request_result);
    EXPECT_FALSE(a.request_leg_added);
    EXPECT_EQ(a.fault, body_fault);
    EXPECT_EQ(a.block, kNextChallengeBlock) << a.wire;
    EXPECT_EQ(a.in_fault_list, body_fault);
    EXPECT_EQ(a.in_header_list, !body_fault);
    EXPECT_EQ(a.Text(kStatusMember), kStatusAuthenticated);
    const std::string next = a.Text(kNonceMember);
    EXPECT_TRUE(IsNonce(next));
    EXPECT_NE(next, *c.nonce);
    EXPECT_TRUE(t.context_->nonces.Contains(next));
    EXPECT_FALSE(t.context_->nonces.Contains(*c.nonce));
    if (client_nonce) {
      EXPECT_EQ(a.Text(kClientNonceMember), *client_nonce);
      ASSERT_TRUE(a.server_auth) << a.wire;
      EXPECT_EQ(*a.server_auth, ServerProof(UserHash(kUser, kRealm, kPassword), next, *client_nonce));
    } else {
      EXPECT_EQ(a.Has(kClientNonceMember), false);
      EXPECT_FALSE(a.server_auth);
    }
  };
  // Besides the challenge, a presented nonce must be forgotten even when the request fails, so it
  // cannot be retried.
  const auto failing = [](DigestExchangeTest& t, int version, bool dispatch_only, Credentials c,
                          std::string_view status, std::string_view realm = kRealm) {
    const Answer a = t.Exchange(version, kService, {c}, false, false, dispatch_only);
    ExpectChallenge(a, version, status, realm);
    if (c.nonce) {
      EXPECT_FALSE(t.context_->nonces.Contains(*c.nonce)) << "the presented nonce is forgotten";
    }
  };
  // The baseline that passes; each failing case changes one member of it.
  auto good = [](DigestExchangeTest& t) {
    Credentials c;
    c.nonce = t.Nonce();
    c.user = kUser;
    c.realm = kRealm;
    c.auth = AuthForm::Right;
    return c;
  };

  const Case cases[] = {
      {"no header",
       [](DigestExchangeTest& t, int v, bool d) {
         // The named service answers with its own realm, the unnamed one with the default realm.
         ExpectChallenge(t.Exchange(v, kService, {}, false, false, d), v, kStatusNoCredentials,
                         kRealm);
         ExpectChallenge(t.Exchange(v, kOpenService, {}, false, false, d), v, kStatusNoCredentials,
                         kDefaultRealm);
       }},
      {"verified without client nonce",
       [&](DigestExchangeTest& t, int v, bool d) { verified(t, v, d, std::nullopt, false); }},
      {"verified with client nonce",
       [&](DigestExchangeTest& t, int v, bool d) { verified(t, v, d, "c-\xC3\xA9-1", false); }},
      {"verified, body fault",
       [&](DigestExchangeTest& t, int v, bool d) { verified(t, v, d, "c1", true); }},
      {"replay",
       [&](DigestExchangeTest& t, int v, bool d) {
         const Credentials c = good(t);
         // The first use passes and retires the nonce, so the same credentials a second time are
         // refused as an expired nonce.
         EXPECT_EQ(t.Exchange(v, kService, {c}, false, false, d).block, kNextChallengeBlock);
         failing(t, v, d, c, kStatusExpiredNonce);
       }},
      {"realm differs in case",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         // The proof is computed over the lowercase realm too, so only the case-sensitive realm
         // comparison can refuse it.
         c.realm = "lab:west";
         failing(t, v, d, c, kStatusInvalidRealm);
       }},
      {"unknown user",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         c.user = "nobody";
         failing(t, v, d, c, kStatusInvalidUser);
       }},
      {"wrong password",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         c.auth = AuthForm::WrongPassword;
         failing(t, v, d, c, kStatusInvalidResponse);
       }},
      {"expired nonce",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         // good() drew its nonce at the old now_; one unit past the life makes it stale.
         t.now_ += kNonceLife + 1;
         failing(t, v, d, c, kStatusExpiredNonce);
       }},
      {"never issued nonce",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         // The proof signs the issued nonce while a different 32-digit nonce is presented; that
         // one is expected to be refused as expired.
         c.nonce_for = *c.nonce;
         c.nonce = "00000000000000000000000000000000";
         failing(t, v, d, c, kStatusExpiredNonce);
       }},
      {"Auth short",
       [&](DigestExchangeTest& t, int v, bool d) {
         Credentials c = good(t);
         c.auth = AuthForm::Short;
         failing(t, v, d, c, kStatusInvalidResponse);
       }},
      {"Auth long: its first 16 bytes count",
       [&](DigestExchangeTest& t, int v, bool d) {
         // The four extra bytes after the proof are ignored and the request passes.
         Credentials c = good(t);
         c.auth = AuthForm::Long;
         EXPECT_EQ(t.Exchange(v, kService, {c}, false, false, d).block, kNextChallengeBlock);
       }},
      {"InitChallenge, known user",
       [](DigestExchangeTest& t, int v, bool d) {
         // InitChallenge carries no Nonce or Auth. A known user is answered with a fault holding
         // NextChallenge rather than Challenge: status NoCredentials, a live nonce, the echoed
         // client nonce, and a ServerAuth over that nonce and "cn" made with the user's hash.
         Credentials c;
         c.block = u"InitChallenge";
         c.user = kUser;
         c.realm = kRealm;
         c.client_nonce = "cn";
         const Answer a = t.Exchange(v, kService, {c}, false, false, d);
         EXPECT_TRUE(a.fault);
         EXPECT_EQ(a.fault_string, kAuthFaultText);
         EXPECT_EQ(a.block, kNextChallengeBlock) << a.wire;
         EXPECT_TRUE(a.in_fault_list);
         EXPECT_EQ(a.Text(kStatusMember), kStatusNoCredentials);
         const std::string nonce = a.Text(kNonceMember);
         EXPECT_TRUE(t.context_->nonces.Contains(nonce));
         EXPECT_EQ(a.Text(kClientNonceMember), "cn");
         ASSERT_TRUE(a.server_auth);
         EXPECT_EQ(*a.server_auth, ServerProof(UserHash(kUser, kRealm, kPassword), nonce, "cn"));
       }},
      {"InitChallenge, unknown user",
       [](DigestExchangeTest& t, int v, bool d) {
         // An unknown user in an InitChallenge gets a plain Challenge with InvalidUser.
         Credentials c;
         c.block = u"InitChallenge";
         c.user = "nobody";
         c.realm = kRealm;
         ExpectChallenge(t.Exchange(v, kService, {c}, false, false, d), v, kStatusInvalidUser,
                         kRealm);
       }},
      {"both blocks, InitChallenge mandatory",
       [&](DigestExchangeTest& t, int v, bool d) {
         // A valid ClientAuth beside an InitChallenge, both marked must-understand: the ClientAuth
         // decides, and the must-understand check finds both blocks understood.
         Credentials init;
         init.block = u"InitChallenge";
         init.user = kUser;
         init.realm = kRealm;
         const Answer a = t.Exchange(v, kService, {good(t), init}, /*mandatory=*/true, false, d);
         EXPECT_FALSE(a.fault) << a.wire;
         EXPECT_EQ(a.block, kNextChallengeBlock);
         EXPECT_EQ(a.Text(kStatusMember), kStatusAuthenticated);
       }},
      {"ClientAuth lacking Auth beside an InitChallenge",
       [&](DigestExchangeTest& t, int v, bool d) {
         // Once Auth is removed, the ClientAuth counts as no credentials, and the InitChallenge
         // beside it does not turn the answer into a NextChallenge.
         Credentials c = good(t);
         c.auth = AuthForm::Absent;
         Credentials init;
         init.block = u"InitChallenge";
         init.user = kUser;
         init.realm = kRealm;
         ExpectChallenge(t.Exchange(v, kService, {c, init}, false, false, d), v,
                         kStatusNoCredentials, kRealm);
       }},
  };
  // Sixteen cases, times two SOAP versions, times two message forms, gives 64 runs. They share one
  // context_ and nonce store, so each case draws its own nonce.
  for (int version : {11, 12}) {
    for (bool dispatch_only : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " SOAP " + std::to_string(version) +
                     (dispatch_only ? " as bare IDispatch" : ""));
        now_ = 2'000'000;
        c.run(*this, version, dispatch_only);
      }
    }
  }
}

// Each credentialed exchange presents the nonce of the answer before it, and the realm from that
// answer, falling back to kRealm.
TEST_F(DigestExchangeTest, ChainedCallsAndTheEventLog) {
  // A client follows the protocol: no credentials, then each answer's nonce.
  Answer a = Exchange(11, kService, {});
  ASSERT_EQ(a.block, kChallengeBlock);
  for (int i = 0; i < 3; ++i) {
    Credentials c;
    c.nonce = a.Text(kNonceMember);
    c.user = kUser;
    c.realm = a.Has(kRealmMember) ? a.Text(kRealmMember)
                                                          : std::string(kRealm);
    c.auth = AuthForm::Right;
    a = Exchange(11, kService, {c});
    ASSERT_EQ(a.block, kNextChallengeBlock) << i;
    EXPECT_EQ(a.Text(kStatusMember), kStatusAuthenticated);
  }
  // Each verified answer retires the presented nonce and issues one, so after the chain exactly
  // one is live.
  EXPECT_EQ(context_->nonces.Size(), 1u) << "only the last answer's nonce is live";

  // Four refused exchanges, one per expected log line. The realm "Other" is invalid. The user
  // "nobody" is unknown. The same nonce a third time is expired, because the earlier refusals
  // forgot it. A fresh nonce with the wrong password is an invalid response.
  Credentials c;
  c.nonce = Nonce();
  c.user = kUser;
  c.realm = "Other";
  c.auth = AuthForm::Right;
  Exchange(11, kService, {c});
  c.realm = kRealm;
  c.user = "nobody";
  Exchange(11, kService, {c});
  c.user = kUser;
  Exchange(11, kService, {c});  // its nonce was forgotten by the last answer
  c.nonce = Nonce();
  c.auth = AuthForm::WrongPassword;
  Exchange(11, kService, {c});
  const std::string log = EventLog();
  for (const char* line :
       {"Invalid Realm name in request", "Invalid User ID in request",
        "Expired Server Nonce in request", "Invalid Client response in request"}) {
    // Each line must appear as the event source, a colon and space, then the message and a
    // newline.
    EXPECT_NE(log.find(std::string(kEventSource) + ": " + line + "\n"), std::string::npos)
        << line << "\n"
        << log;
  }
}

// Only ClientAuth and InitChallenge, in exactly the digest namespace, are understood. The answer
// blocks, a lowercase name, a trailing slash on the namespace, an empty namespace and another
// namespace are all refused.
TEST_F(DigestExchangeTest, MustUnderstandTest) {
  ComPtr<IDispatch> plugin;
  HRESULT hr = S_OK;
  ASSERT_EQ(message::CreatePlugin(W(kJorvexProgId), &plugin, &hr), message::CreateStatus::Ok);
  const std::u16string ns(xml::kDigestAuthNamespace);
  struct Case {
    std::u16string ns, name;
    bool understood;
  };
  const Case cases[] = {
      {ns, u"ClientAuth", true},       {ns, u"InitChallenge", true},
      {ns, u"Challenge", false},       {ns, u"NextChallenge", false},
      {ns, u"clientauth", false},      {ns + u"/", u"ClientAuth", false},
      {u"", u"ClientAuth", false},     {u"urn:other", u"InitChallenge", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message::InvokeOnTestMUHeaderBlock(plugin.Get(), c.ns, c.name), c.understood)
        << text::Narrow(c.ns) << " " << text::Narrow(c.name);
  }
}

}  // namespace
}  // namespace digestauth

namespace digestauth {
namespace {

// The whole file as text; a missing file gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every WSDL that types the digest blocks carries the one schema text, and
// every literal of the digest namespace in them is the constant.
TEST(DigestSchemaTest, WsdlCopiesMatchTheSchemaAndTheNamespaceConstant) {
  const fs::path root(QV_SOURCE_ROOT);
  std::string schema = ReadFile(root / "plugins/digestauth/digest_header.xsd");
  while (!schema.empty() && schema.back() == '\n') schema.pop_back();
  ASSERT_FALSE(schema.empty());
  const std::string constant = text::Narrow(xml::kDigestAuthNamespace);
  int carriers = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    // disable_recursion_pending keeps the iterator out of build and .git trees, which are skipped.
    if (it->is_directory() && (name == "build" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() != ".wsdl") continue;
    const std::string wsdl = ReadFile(it->path());
    // Only WSDLs that mention the digest namespace at all count as carriers.
    if (wsdl.find("digest-auth") == std::string::npos) continue;
    ++carriers;
    EXPECT_NE(wsdl.find(schema), std::string::npos) << it->path() << " lacks the schema text";
    // For each occurrence, the text between the nearest quote before it and the next quote at or
    // after it must equal the constant. For xmlns:d="…digest-auth…", that is the whole attribute
    // value.
    for (size_t at = wsdl.find("digest-auth"); at != std::string::npos;
         at = wsdl.find("digest-auth", at + 1)) {
      const size_t open = wsdl.find_last_of("\"'", at), close = wsdl.find_first_of("\"'", at);
      ASSERT_NE(open, std::string::npos);
      ASSERT_NE(close, std::string::npos);
      EXPECT_EQ(wsdl.substr(open + 1, close - open - 1), constant) << it->path();
    }
  }
  // At least one carrier, so a scan that finds nothing cannot pass.
  EXPECT_GE(carriers, 1);
}

// The message object writes the digest blocks from its own table of their
// types, on every endpoint: the table is the schema's.
TEST(DigestSchemaTest, TheMessageObjectsTableIsTheSchema) {
  const std::string schema = ReadFile(fs::path(QV_SOURCE_ROOT) / "plugins/digestauth/digest_header.xsd");
  xml::XmlParser parser;
  ASSERT_NO_THROW(parser.Parse(text::Widen(schema), nullptr));
  const std::u16string xsd(xml::kXmlSchemaNamespace);
  int blocks = 0;
  for (const auto& type : parser.GetRoot()->GetChildList()) {
    if (type->GetLocalName() != u"complexType") continue;
    std::u16string name;
    type->GetAttributeValue(u"", u"name", &name);
    SCOPED_TRACE(text::Narrow(name));
    ++blocks;
    // Each block type must restrict some base through complexContent/restriction/sequence;
    // otherwise the ASSERT stops the test.
    const xml::XmlElement* content = type->FindChild(u"complexContent", xsd);
    const xml::XmlElement* restriction = content ? content->FindChild(u"restriction", xsd) : nullptr;
    const xml::XmlElement* sequence = restriction ? restriction->FindChild(u"sequence", xsd) : nullptr;
    ASSERT_TRUE(sequence);
    std::vector<std::string> want, have;
    for (const auto& element : sequence->GetChildList()) {
      std::u16string member, member_type;
      element->GetAttributeValue(u"", u"name", &member);
      element->GetAttributeValue(u"", u"type", &member_type);
      // The type's prefix is stripped, so "xsd:string" gives "string". Without a colon, find gives
      // npos, and npos + 1 keeps the whole string.
      want.push_back(text::Narrow(member + u" " + member_type.substr(member_type.find(u':') + 1)));
    }
    // The message object's table for this block name must list the same members, with the same
    // types, in the same order.
    for (const message::DigestMemberType& m : message::DigestBlockMembers(name)) {
      have.push_back(text::Narrow(std::u16string(m.name) + u" " + std::u16string(m.type)));
    }
    EXPECT_EQ(have, want);
  }
  // Exactly four block types; a name outside the schema gets an empty table.
  EXPECT_EQ(blocks, 4);
  EXPECT_TRUE(message::DigestBlockMembers(u"Other").empty());
}

}  // namespace
}  // namespace digestauth
