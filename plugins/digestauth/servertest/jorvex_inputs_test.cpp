// jorvex2 against inputs no real message produces: arguments that are no
// message, block contents of the wrong variant type, a content object that
// is no struct, Auth members of the wrong form. A scripted message stands in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "interfaces/soapstruct.h"
#include "interfaces/testing/quenlin_stub.h"
#include "message/testing/component_env.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "plugins/digestauth/jorvex_impl.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"

namespace digestauth {
namespace {

// A request-phase message whose header blocks the test scripts; it records
// the blocks and the fault the processor adds.
class HeaderScript final : public com::ComObject<HeaderScript, quenlin_testing::StubMessage> {
 public:
  // Each callback fills the variant for one local name; only the digest namespace is answered.
  std::map<std::u16string, std::function<void(VARIANT*)>> blocks;  // by local name
  std::map<std::u16string, std::u16string> literals;  // blocks left as XML, by local name
  // taken lists the blocks the processor fetched, in order. added holds "name:status" for each
  // fault header block it wrote.
  std::vector<std::u16string> taken, added;
  bool fault = false;
  bool refuse_fault = false;  // as a message behind a failed connection would

  // Always in the request phase, so the processor takes its request path every time.
  HRESULT IsRequestPhase(VARIANT_BOOL* r) override {
    *r = VARIANT_TRUE;
    return S_OK;
  }
  // Content is emptied first, so a miss returns S_OK with an empty variant and r false. A hit runs
  // the script and records the name.
  HRESULT GetHeaderElem(BSTR ns, BSTR name, VARIANT* content, VARIANT_BOOL* r) override {
    VariantInit(content);
    *r = VARIANT_FALSE;
    auto it = blocks.find(std::u16string(BstrView(name)));
    if (BstrView(ns) != xml::kDigestAuthNamespace || it == blocks.end()) return S_OK;
    it->second(content);
    taken.emplace_back(BstrView(name));
    *r = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT GetHeaderElemLiteral(BSTR ns, BSTR name, BSTR* literal, VARIANT_BOOL* r) override {
    *literal = nullptr;
    *r = VARIANT_FALSE;
    auto it = literals.find(std::u16string(BstrView(name)));
    if (BstrView(ns) != xml::kDigestAuthNamespace || it == literals.end()) return S_OK;
    *literal = SysAllocStringLen(it->second.data(), static_cast<UINT>(it->second.size()));
    taken.emplace_back(BstrView(name));
    *r = VARIANT_TRUE;
    return S_OK;
  }
  // "Svc" is not in this test's config, and SOAP 1.1 is fixed.
  HRESULT GetServiceName(BSTR* name) override {
    *name = SysAllocString(u"Svc");
    return S_OK;
  }
  HRESULT GetSOAPVersion(LONG* v) override {
    *v = 11;
    return S_OK;
  }
  // With refuse_fault set, the call fails with E_UNEXPECTED and r false, and fault stays unset.
  HRESULT SetSOAPFault(BSTR, BSTR, BSTR, VARIANT_BOOL, VARIANT_BOOL* r) override {
    *r = VARIANT_FALSE;
    if (refuse_fault) return E_UNEXPECTED;
    fault = true;
    *r = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT AddFaultHeaderElem(BSTR, BSTR name, VARIANT content, VARIANT_BOOL, BSTR,
                             VARIANT_BOOL* r) override {
    // The Status member is read from the block's struct. A block that is no struct, or a Status
    // that is no string, leaves the part after the colon empty.
    ComPtr<ISoapStruct> s =
        content.vt == VT_DISPATCH ? com::QueryInterfacePtr<ISoapStruct>(content.pdispVal) : nullptr;
    Variant status;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (s) s->GetMember(Bstr(kStatusMember).Get(), &status, &ok);
    added.push_back(std::u16string(BstrView(name)) + u":" +
                    (status.vt == VT_BSTR ? std::u16string(BstrView(status.bstrVal)) : u""));
    *r = VARIANT_TRUE;
    return S_OK;
  }
};

// An object that is no struct.
class NotAStruct final : public com::ComObject<NotAStruct, quenlin_testing::StubMessage> {};

class JorvexInputTest : public ::testing::Test {
 protected:
  // The config has no service entries, so every service uses realm R with its single user u/p. The
  // processor is built directly over context_ with the real clock, without COM registration.
  void SetUp() override {
    dir_ = EnvironmentDir() + "/inputs";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/auth-config.xml")
        << "<c><defaultRealm>R</defaultRealm><authRealms><realm name='R'><users>"
           "<user userId='u' password='p'/></users></realm></authRealms></c>";
    AuthConfig config;
    ASSERT_TRUE(config.Load(dir_));
    context_ = std::make_shared<DigestContext>(std::move(config), SystemClock, EventSink());
    processor_ = com::MakeComObject<Jorvex2Impl>(context_);
  }
  // Defined after the declaration of DigestTestEnvironment further down, whose environment the
  // exchange tests set up.
  static std::string EnvironmentDir();

  // A ClientAuth struct with a valid nonce, user and realm, Auth as given.
  ComPtr<ISoapStruct> Credentials(const std::function<void(VARIANT*)>& auth) {
    ComPtr<ISoapStruct> s = message::testing::NewStruct();
    Bstr none;
    VARIANT_BOOL ok = VARIANT_FALSE;
    nonce_ = context_->nonces.Renew("");
    s->AddMember(Bstr(kNonceMember).Get(), none.Get(), Variant::FromText(text::Widen(nonce_)), &ok);
    if (auth) {
      Variant a;
      auth(&a);
      s->AddMember(Bstr(kAuthMember).Get(), none.Get(), a, &ok);
    }
    s->AddMember(Bstr(kUserIdMember).Get(), none.Get(), Variant::FromText(u"u"), &ok);
    s->AddMember(Bstr(kRealmMember).Get(), none.Get(), Variant::FromText(u"R"), &ok);
    return s;
  }
  // ClientProof with no client nonce, over the current nonce_ and the only configured user.
  Digest Proof() const { return ClientProof(UserHash("u", "R", "p"), nonce_, nullptr); }

  // The first `n` bytes of `d` (zero beyond) as a byte array.
  static void Bytes(VARIANT* v, const Digest& d, size_t n) {
    std::vector<uint8_t> bytes(n);
    std::copy_n(d.begin(), std::min(n, d.size()), bytes.begin());
    SAFEARRAY* a = com::MakeByteArray(bytes);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = a;
  }

  // A message whose ClientAuth block is `content`.
  static ComPtr<HeaderScript> WithClientAuth(IDispatch* content) {
    ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
    message->blocks[u"ClientAuth"] = [content](VARIANT* v) {
      v->vt = VT_DISPATCH;
      v->pdispVal = content;
      content->AddRef();
    };
    return message;
  }

  // OnProcessHeader over `message`, as a VT_DISPATCH argument.
  VARIANT_BOOL Run(HeaderScript* message, HRESULT expected = S_OK) {
    Variant arg;
    arg.vt = VT_DISPATCH;
    message->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&arg.pdispVal));
    VARIANT_BOOL result = 0x1234;
    EXPECT_EQ(processor_->OnProcessHeader(arg, &result), expected);
    return result;
  }

  std::string dir_, nonce_;
  DigestContextPtr context_;
  ComPtr<Jorvex2Impl> processor_;
};

}  // namespace

// Declared at namespace scope to match the function that creates the shared environment.
message::testing::ComponentEnvironment* DigestTestEnvironment();

namespace {

std::string JorvexInputTest::EnvironmentDir() { return DigestTestEnvironment()->Dir(); }

// Empty, null, string and by-reference arguments must all fail with E_FAIL and leave the result
// untouched. The by-reference case points at `dispatch`, which is released after the loop.
TEST_F(JorvexInputTest, AnArgumentThatIsNoMessageFailsWithResultUnwritten) {
  ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
  IDispatch* dispatch = nullptr;
  message->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  struct Case {
    const char* name;
    std::function<void(VARIANT*)> make;
  };
  const Case cases[] = {
      {"empty", [](VARIANT*) {}},
      {"null object", [](VARIANT* v) { v->vt = VT_DISPATCH; }},
      {"null unknown", [](VARIANT* v) { v->vt = VT_UNKNOWN; }},
      {"string",
       [](VARIANT* v) {
         v->vt = VT_BSTR;
         v->bstrVal = SysAllocString(u"message");
       }},
      {"by reference",
       [&](VARIANT* v) {
         v->vt = VT_BYREF | VT_DISPATCH;
         v->ppdispVal = &dispatch;
       }},
  };
  for (const Case& c : cases) {
    Variant arg;
    c.make(&arg);
    VARIANT_BOOL result = 0x1234;
    EXPECT_EQ(processor_->OnProcessHeader(arg, &result), E_FAIL) << c.name;
    EXPECT_EQ(result, 0x1234) << c.name;
  }
  dispatch->Release();
}

// A ClientAuth whose content is no usable object counts as absent. The processor then goes on to
// fetch the InitChallenge (taken shows both), and that empty struct yields a NoCredentials
// challenge.
TEST_F(JorvexInputTest, BlockContentsOfTheWrongTypeCountAsNoBlock) {
  ComPtr<ISoapStruct> good = message::testing::NewStruct();
  IDispatch* good_dispatch = good.Get();
  struct Case {
    const char* name;
    std::function<void(VARIANT*)> content;
  };
  const Case cases[] = {
      {"null object", [](VARIANT* v) { v->vt = VT_DISPATCH; }},
      {"by reference to null",
       [](VARIANT* v) {
         // Static, so the reference points at storage that outlives the lambda.
         static IDispatch* null = nullptr;
         v->vt = VT_BYREF | VT_DISPATCH;
         v->ppdispVal = &null;
       }},
      {"array of objects",
       [](VARIANT* v) {
         v->vt = VT_ARRAY | VT_DISPATCH;
         v->parray = SafeArrayCreateVector(VT_DISPATCH, 0, 1);
       }},
      {"string",
       [](VARIANT* v) {
         v->vt = VT_BSTR;
         v->bstrVal = SysAllocString(u"x");
       }},
  };
  for (const Case& c : cases) {
    ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
    message->blocks[u"ClientAuth"] = c.content;
    // The InitChallenge is considered: the ClientAuth did not count.
    message->blocks[u"InitChallenge"] = [&](VARIANT* v) {
      v->vt = VT_DISPATCH;
      v->pdispVal = good_dispatch;
      good_dispatch->AddRef();
    };
    EXPECT_EQ(Run(message.Get()), VARIANT_TRUE) << c.name;
    EXPECT_EQ(message->taken, (std::vector<std::u16string>{u"ClientAuth", u"InitChallenge"}))
        << c.name;
    EXPECT_TRUE(message->fault) << c.name;
    EXPECT_EQ(message->added,
              std::vector<std::u16string>{u"Challenge:Unauthenticated.NoCredentials"})
        << c.name;
  }
}

TEST_F(JorvexInputTest, AContentObjectThatIsNoStructIsAnsweredAsNoCredentials) {
  ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
  message->blocks[u"ClientAuth"] = [](VARIANT* v) {
    v->vt = VT_DISPATCH;
    v->pdispVal = com::MakeComObject<NotAStruct>().Detach();
  };
  EXPECT_EQ(Run(message.Get()), VARIANT_TRUE);
  EXPECT_TRUE(message->fault);
  EXPECT_EQ(message->added,
            std::vector<std::u16string>{u"Challenge:Unauthenticated.NoCredentials"});
}

// Auth is accepted as a one-dimensional byte array of 16 or more bytes, where extra bytes are
// ignored. 15 bytes, an empty array, a string, a long array and a 4x4 byte array are refused as
// InvalidResponse.
TEST_F(JorvexInputTest, AuthMustBeAByteArrayOfAtLeastSixteenBytes) {
  struct Case {
    const char* name;
    std::function<void(VARIANT*, const Digest&)> auth;
    bool verified;
  };
  const Case cases[] = {
      {"16 bytes", [](VARIANT* v, const Digest& d) { Bytes(v, d, 16); }, true},
      {"20 bytes", [](VARIANT* v, const Digest& d) { Bytes(v, d, 20); }, true},
      {"15 bytes", [](VARIANT* v, const Digest& d) { Bytes(v, d, 15); }, false},
      {"empty array", [](VARIANT* v, const Digest& d) { Bytes(v, d, 0); }, false},
      {"string",
       [](VARIANT* v, const Digest&) {
         v->vt = VT_BSTR;
         v->bstrVal = SysAllocString(u"0123456789ABCDEF0123456789ABCDEF");
       },
       false},
      {"array of longs",
       [](VARIANT* v, const Digest&) {
         v->vt = VT_ARRAY | VT_I4;
         v->parray = SafeArrayCreateVector(VT_I4, 0, 8);
       },
       false},
      {"two dimensions",
       [](VARIANT* v, const Digest&) {
         SAFEARRAYBOUND b[2] = {{4, 0}, {4, 0}};
         v->vt = VT_ARRAY | VT_UI1;
         v->parray = SafeArrayCreate(VT_UI1, 2, b);
       },
       false},
  };
  for (const Case& c : cases) {
    // Proof() runs inside Credentials after nonce_ was renewed, so it signs this struct's nonce.
    ComPtr<ISoapStruct> s = Credentials([&](VARIANT* v) { c.auth(v, Proof()); });
    ComPtr<HeaderScript> message = WithClientAuth(s.Get());
    EXPECT_EQ(Run(message.Get()), VARIANT_TRUE) << c.name;
    EXPECT_EQ(message->fault, !c.verified) << c.name;
    if (!c.verified) {
      EXPECT_EQ(message->added,
                std::vector<std::u16string>{u"Challenge:Unauthenticated.InvalidResponse"})
          << c.name;
    }
  }
}

// A block left as literal XML is read by the processor itself: the protocol
// members wherever they stand among others, a repeated one by its last text.
// The many others stand for a peer's block made to cost the square of its
// children, were each looked up among those before it.
TEST_F(JorvexInputTest, LiteralClientAuthIsReadByItsProtocolMembers) {
  // As many as the literal length leaves room for beside the credentials.
  std::u16string many;
  // Adds children <m0>x</m0>, <m1>x</m1> and so on until fewer than 300 characters remain below
  // the literal limit. The credentials and the wrapper need that room.
  for (int i = 0; many.size() + 300 < kMaxLiteralBlockChars; ++i) {
    many += text::WFormat("<m%d>x</m%d>", i, i);
  }
  struct Case {
    const char* name;
    std::u16string before, after;  // children around the credentials
    bool verified;
  };
  const Case cases[] = {
      {"credentials alone", u"", u"", true},
      {"after many other members", many, u"", true},
      {"before many other members", u"", many, true},
      {"realm repeated, the last one right", u"<Realm>Other</Realm>", u"", true},
      {"realm repeated, the last one wrong", u"", u"<Realm>Other</Realm>", false},
      {"proof repeated, the last one wrong", u"", u"<Auth>AAAAAAAAAAAAAAAAAAAAAA==</Auth>", false},
      // Past the length a literal block is read to: as if absent.
      {"longer than a literal block may be",
       u"<m>" + std::u16string(kMaxLiteralBlockChars, u'x') + u"</m>", u"", false},
  };
  for (const Case& c : cases) {
    // A fresh nonce per case, since every verified case uses up its nonce.
    nonce_ = context_->nonces.Renew("");
    const Digest proof = Proof();
    std::string proof64;
    // A literal Auth is Base64 text of the proof bytes.
    xml::Base64Encode(proof.data(), proof.size(), proof64);
    ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
    message->literals[u"ClientAuth"] =
        u"<d:ClientAuth xmlns:d='urn:d'>" + c.before + u"<Nonce>" + text::Widen(nonce_) +
        u"</Nonce><Auth>" + text::Widen(proof64) + u"</Auth><UserID>u</UserID><Realm>R</Realm>" +
        c.after + u"</d:ClientAuth>";
    EXPECT_EQ(Run(message.Get()), VARIANT_TRUE) << c.name;
    EXPECT_EQ(message->fault, !c.verified) << c.name;
  }
}

TEST_F(JorvexInputTest, ALiteralBlockPastItsLengthIsAnsweredAsNoCredentials) {
  ComPtr<HeaderScript> message = com::MakeComObject<HeaderScript>();
  message->literals[u"ClientAuth"] =
      u"<ClientAuth>" + std::u16string(kMaxLiteralBlockChars, u' ') + u"</ClientAuth>";
  // A literal over the limit is answered as no credentials rather than parsed.
  EXPECT_EQ(Run(message.Get()), VARIANT_TRUE);
  EXPECT_TRUE(message->fault);
  EXPECT_EQ(message->added,
            std::vector<std::u16string>{u"Challenge:Unauthenticated.NoCredentials"});
}

// Two requests presenting one nonce, both request legs before either
// response leg (another processor may still refuse the first): only the
// first is accepted.
TEST_F(JorvexInputTest, ANonceIsAcceptedOnceEvenBeforeAnyAnswerIsBuilt) {
  // Both messages present the same struct and nonce. The second goes to another processor on the
  // same context, and the shared store refuses it as ExpiredNonce before any response leg runs.
  ComPtr<ISoapStruct> s = Credentials([this](VARIANT* v) { Bytes(v, Proof(), 16); });
  ComPtr<HeaderScript> first = WithClientAuth(s.Get()), second = WithClientAuth(s.Get());
  ComPtr<Jorvex2Impl> other = com::MakeComObject<Jorvex2Impl>(context_);
  EXPECT_EQ(Run(first.Get()), VARIANT_TRUE);
  EXPECT_FALSE(first->fault);
  Variant arg;
  arg.vt = VT_DISPATCH;
  second->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&arg.pdispVal));
  VARIANT_BOOL result = VARIANT_FALSE;
  EXPECT_EQ(other->OnProcessHeader(arg, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_TRUE(second->fault);
  EXPECT_EQ(second->added, std::vector<std::u16string>{u"Challenge:Unauthenticated.ExpiredNonce"});
}

// Refusing the fault must not let the request through to the body: the
// call fails, and the server records a fault of its own.
TEST_F(JorvexInputTest, ARefusedFaultFailsTheCallInsteadOfPassingTheRequest) {
  // Each case needs a fault. When the message refuses it, Run must see E_FAIL with the result left
  // at 0x1234.
  struct Case {
    const char* name;
    // The ClientAuth content; null: no block.
    std::function<ComPtr<ISoapStruct>()> credentials;
  };
  const Case cases[] = {
      {"no credentials", [] { return ComPtr<ISoapStruct>(); }},
      {"wrong proof", [this] { return Credentials([](VARIANT* v) { Bytes(v, Digest{}, 16); }); }},
      {"nonce already used",
       [this] {
         ComPtr<ISoapStruct> s = Credentials([this](VARIANT* v) { Bytes(v, Proof(), 16); });
         // Taking the nonce beforehand makes the processor find it already used.
         EXPECT_TRUE(context_->nonces.TakeIfFresh(nonce_));
         return s;
       }},
  };
  for (const Case& c : cases) {
    const ComPtr<ISoapStruct> credentials = c.credentials();
    ComPtr<HeaderScript> message =
        credentials ? WithClientAuth(credentials.Get()) : com::MakeComObject<HeaderScript>();
    message->refuse_fault = true;
    EXPECT_EQ(Run(message.Get(), E_FAIL), 0x1234) << c.name;
    EXPECT_FALSE(message->fault) << c.name;
  }
  // An authenticated request needs no fault.
  const ComPtr<ISoapStruct> s = Credentials([this](VARIANT* v) { Bytes(v, Proof(), 16); });
  ComPtr<HeaderScript> message = WithClientAuth(s.Get());
  message->refuse_fault = true;
  EXPECT_EQ(Run(message.Get()), VARIANT_TRUE);
}

}  // namespace
}  // namespace digestauth
