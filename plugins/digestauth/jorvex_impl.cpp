#include "plugins/digestauth/jorvex_impl.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/com/byte_array.h"
#include "platform/com/remote/remote.h"
#include "platform/com/variant.h"
#include "platform/service/eventlog.h"
#include "platform/text/text.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"

namespace digestauth {
namespace {

using com::IsTrue;

// The value a variant holds, through one level of reference.
const VARIANT& Deref(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
  return v;
}

// The object of an exactly-VT_DISPATCH value (by reference read through);
// null for anything else.
IDispatch* ObjectOf(const VARIANT& v) {
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_BYREF | VT_DISPATCH) && v.ppdispVal) return *v.ppdispVal;
  return nullptr;
}

std::optional<std::u16string> TextOf(const VARIANT& value) {
  const VARIANT& v = Deref(value);
  if (v.vt == VT_BSTR) return std::u16string(BstrView(v.bstrVal));
  if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal) return std::u16string(BstrView(*v.pbstrVal));
  return std::nullopt;
}

// The first 16 bytes of a one-dimensional byte array of at least 16.
std::optional<Digest> ProofOf(const VARIANT& value) {
  const VARIANT& v = Deref(value);
  SAFEARRAY* array = nullptr;
  if (v.vt == (VT_ARRAY | VT_UI1)) array = v.parray;
  if (v.vt == (VT_BYREF | VT_ARRAY | VT_UI1) && v.pparray) array = *v.pparray;
  LONG low = 0, high = -1;
  if (!array || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1 ||
      FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)) ||
      int64_t(high) - low + 1 < int64_t(kMd5DigestBytes)) {
    return std::nullopt;
  }
  const com::ScopedArrayAccess access(array);
  if (!access.ok()) return std::nullopt;
  Digest d;
  memcpy(d.data(), access.data(), d.size());
  return d;
}

Variant BytesValue(const Digest& d) {
  SAFEARRAY* array = com::MakeByteArray(d);
  return array != nullptr ? com::ByteArrayVariant(array) : Variant();
}

bool SetMember(ISoapStruct* s, std::u16string_view name, const VARIANT& value) {
  Bstr n(name);
  VARIANT_BOOL ok = VARIANT_FALSE;
  return SUCCEEDED(s->SetMember(n.Get(), value, &ok)) && IsTrue(ok);
}

bool SetText(ISoapStruct* s, std::u16string_view name, std::string_view utf8) {
  return SetMember(s, name, Variant::FromText(text::Widen(utf8)));
}

ComPtr<ISoapStruct> NewStruct(DigestContext& context) {
  ComPtr<ISoapStruct> s;
  if (IClassFactory* factory = context.StructFactory()) {
    factory->CreateInstance(nullptr, ISoapStruct::kIid, s.ReceiveVoid());
  } else {
    CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid, s.ReceiveVoid());
  }
  return s;
}

// Adds `s` as a mandatory block with an empty actor to the fault's header
// list (or, when `to_fault` is false, the response's).
bool AddBlock(Iquenlin2* message, std::u16string_view name, ISoapStruct* s, bool to_fault) {
  Variant content;
  content.vt = VT_DISPATCH;
  content.pdispVal = s;
  s->AddRef();
  Bstr ns(xml::kDigestAuthNamespace), block(name), actor(u"");
  VARIANT_BOOL ok = VARIANT_FALSE;
  const HRESULT hr = to_fault ? message->AddFaultHeaderElem(ns.Get(), block.Get(), content,
                                                            VARIANT_TRUE, actor.Get(), &ok)
                              : message->AddHeaderElem(ns.Get(), block.Get(), content, VARIANT_TRUE,
                                                       actor.Get(), &ok);
  return SUCCEEDED(hr) && IsTrue(ok);
}

// The members a block's reader looks at; a literal block's other children
// are passed over.
bool IsProtocolMember(std::u16string_view name) {
  for (std::u16string_view member : {kNonceMember, kAuthMember, kUserIdMember, kRealmMember,
                                     kClientNonceMember, kStatusMember, kServerAuthMember}) {
    if (name == member) return true;
  }
  return false;
}

// A struct of the members of a block read as literal XML: each protocol
// member's text under its local name (a repeated one keeps the last), "Auth"
// and "ServerAuth" as the bytes of their base64 text. Null when the text is
// no element. Setting a member looks the name up among those set, so taking
// every child of a peer's block would cost the square of their count.
ComPtr<ISoapStruct> StructOfLiteral(std::u16string_view literal, DigestContext& context) {
  xml::XmlParser parser;
  try {
    parser.Parse(literal, nullptr);
  } catch (int) {
    return nullptr;
  }
  ComPtr<ISoapStruct> s = NewStruct(context);
  if (!s || !parser.GetRoot()) return nullptr;
  for (const xml::XmlElementPtr& child : parser.GetRoot()->GetChildList()) {
    const std::u16string& name = child->GetLocalName();
    if (!IsProtocolMember(name)) continue;
    const std::u16string& value = child->GetText();
    if (name != kAuthMember && name != kServerAuthMember) {
      SetMember(s.Get(), name, Variant::FromText(value));
      continue;
    }
    size_t count = 0;
    if (!xml::Base64Decode(value, nullptr, &count)) continue;  // read as absent
    std::vector<uint8_t> bytes(count);
    if (!xml::Base64Decode(value, bytes.data(), &count)) continue;
    SAFEARRAY* array = com::MakeByteArray(bytes.data(), count);
    SetMember(s.Get(), name, array != nullptr ? com::ByteArrayVariant(array) : Variant());
  }
  return s;
}

// The message behind the argument: its Iquenlin2, or a proxy over its
// IDispatch for an object that offers only that (one from another process).
ComPtr<Iquenlin2> MessageOf(const VARIANT& arg) {
  IUnknown* object = nullptr;
  if (arg.vt == VT_DISPATCH) object = arg.pdispVal;
  if (arg.vt == VT_UNKNOWN) object = arg.punkVal;
  if (!object) return nullptr;
  if (ComPtr<Iquenlin2> direct = com::QueryInterfacePtr<Iquenlin2>(object)) return direct;
  ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(object);
  return dispatch ? com::MakeDispatchProxy<Iquenlin2>(dispatch.Get()) : nullptr;
}

}  // namespace

IClassFactory* DigestContext::StructFactory() {
  std::call_once(struct_factory_once_, [this] {
    CoGetClassObject(CLSID_SoapStruct, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                     struct_factory_.ReceiveVoid());
  });
  return struct_factory_.Get();
}

EventSink EventLogSink(std::string source) {
  return [source = std::move(source)](std::string_view message) {
    HANDLE handle = RegisterEventSourceA(nullptr, source.c_str());
    if (!handle) return;
    const std::string text(message);
    const char* strings[] = {text.c_str()};
    ReportEventA(handle, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(handle);
  };
}

HRESULT Jorvex2Impl::OnTestMUHeaderBlock(BSTR bstrNamespace, BSTR bstrLocalName,
                                         VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  const std::u16string_view name = BstrView(bstrLocalName);
  const bool ours = BstrView(bstrNamespace) == xml::kDigestAuthNamespace &&
                    (name == kClientAuthBlock || name == kInitChallengeBlock);
  *pResult = ours ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Jorvex2Impl::OnProcessHeader(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface);
  if (!message) return E_FAIL;
  VARIANT_BOOL request = VARIANT_FALSE;
  if (FAILED(message->IsRequestPhase(&request))) return E_FAIL;
  if (IsTrue(request)) {
    // A request that is not authenticated must never reach the body: when
    // the message would not take the fault (a call to another process that
    // failed among the causes), the call fails and the server records a
    // fault of its own.
    if (!RequestLeg(message.Get())) return E_FAIL;
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  *pResult = ResponseLeg(message.Get()) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

bool Jorvex2Impl::TakeBlock(Iquenlin2* message, std::u16string_view name,
                            ComPtr<IDispatch>* content) const {
  Bstr ns(xml::kDigestAuthNamespace), block(name);
  Variant value;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (SUCCEEDED(message->GetHeaderElem(ns.Get(), block.Get(), &value, &ok)) && IsTrue(ok)) {
    IDispatch* object = ObjectOf(value);
    if (!object) return false;
    *content = ComPtr<IDispatch>(object);
    return true;
  }
  // Sent without an encoding style, or on an endpoint whose description does
  // not type it, the block stays literal. Taking it also answers for a
  // mandatory one: the processor understands it whatever its form.
  Bstr literal;
  ok = VARIANT_FALSE;
  if (FAILED(message->GetHeaderElemLiteral(ns.Get(), block.Get(), literal.Receive(), &ok)) ||
      !IsTrue(ok) || literal.View().size() > kMaxLiteralBlockChars) {
    return false;
  }
  ComPtr<ISoapStruct> s = StructOfLiteral(literal.View(), *context_);
  if (!s) return false;
  ComPtr<IDispatch> object = com::QueryInterfacePtr<IDispatch>(s.Get());
  if (!object) return false;
  *content = std::move(object);
  return true;
}

bool Jorvex2Impl::ReadMembers(IDispatch* content, Block block) {
  ComPtr<ISoapStruct> s = com::QueryInterfacePtr<ISoapStruct>(content);
  if (!s) return false;
  auto get = [&](std::u16string_view name, Variant* out) {
    Bstr n(name);
    VARIANT_BOOL ok = VARIANT_FALSE;
    return SUCCEEDED(s->GetMember(n.Get(), out, &ok)) && IsTrue(ok);
  };
  auto text = [&](std::u16string_view name, std::optional<std::string>* out,
                  std::u16string* wide = nullptr) {
    Variant v;
    if (!get(name, &v)) return;
    if (std::optional<std::u16string> t = TextOf(v)) {
      *out = text::Narrow(*t);
      if (wide) *wide = std::move(*t);
    }
  };
  if (block == Block::ClientAuth) {
    text(kNonceMember, &nonce_);
    Variant auth;
    if (get(kAuthMember, &auth)) {
      auth_present_ = true;
      auth_ = ProofOf(auth);
    }
  }
  text(kUserIdMember, &user_id_);
  text(kRealmMember, &realm_);
  text(kClientNonceMember, &client_nonce_, &client_nonce_wide_);
  return true;
}

bool Jorvex2Impl::RequestLeg(Iquenlin2* message) {
  status_ = kStatusNoCredentials;
  nonce_.reset();
  user_id_.reset();
  realm_.reset();
  client_nonce_.reset();
  client_nonce_wide_.clear();
  auth_present_ = false;
  auth_.reset();
  user_hash_.clear();
  authenticated_ = false;
  service_realm_.reset();
  // Asked now, while the message still answers it without a round trip
  // from another process: a challenge changes the message before the fault.
  soap_version_ = 0;
  message->GetSOAPVersion(&soap_version_);

  ComPtr<IDispatch> content;
  Block block = Block::None;
  if (TakeBlock(message, kClientAuthBlock, &content)) {
    block = Block::ClientAuth;
    // Taken so that a mandatory one does not fail the mustUnderstand check
    // of a request this block answers for.
    ComPtr<IDispatch> ignored;
    TakeBlock(message, kInitChallengeBlock, &ignored);
  } else if (TakeBlock(message, kInitChallengeBlock, &content)) {
    block = Block::InitChallenge;
  }
  // A content that is no struct counts as no credentials.
  if (block != Block::None && !ReadMembers(content.Get(), block)) block = Block::None;

  if (block == Block::ClientAuth && auth_present_ && user_id_ && realm_ && nonce_) {
    if (Verify(message)) {
      authenticated_ = true;
      return true;
    }
    AddChallenge(message);
  } else if (block == Block::InitChallenge && user_id_ && realm_) {
    if (!AddInitChallengeAnswer(message)) AddChallenge(message);
  } else {
    AddChallenge(message);
  }
  return SetAuthFault(message);
}

std::string Jorvex2Impl::ServiceRealm(Iquenlin2* message) {
  if (!service_realm_) {
    Bstr service;
    message->GetServiceName(service.Receive());
    service_realm_ = context_->config.ServiceRealm(text::Narrow(service.View()));
  }
  return *service_realm_;
}

bool Jorvex2Impl::CheckRealmAndUser(Iquenlin2* message) {
  if (*realm_ != ServiceRealm(message)) {
    Log("Invalid Realm name in request");
    status_ = kStatusInvalidRealm;
    return false;
  }
  const std::string* password = context_->config.FindPassword(*realm_, *user_id_);
  if (!password) {
    Log("Invalid User ID in request");
    status_ = kStatusInvalidUser;
    return false;
  }
  user_hash_ = UserHash(*user_id_, *realm_, *password);
  return true;
}

bool Jorvex2Impl::Verify(Iquenlin2* message) {
  if (!CheckRealmAndUser(message)) return false;
  if (!context_->nonces.TakeIfFresh(*nonce_)) {
    Log("Expired Server Nonce in request");
    status_ = kStatusExpiredNonce;
    return false;
  }
  const Digest expected =
      ClientProof(user_hash_, *nonce_, client_nonce_ ? &*client_nonce_ : nullptr);
  if (!auth_ || !SameDigest(expected, auth_->data())) {
    Log("Invalid Client response in request");
    status_ = kStatusInvalidResponse;
    return false;
  }
  status_ = kStatusAuthenticated;
  return true;
}

void Jorvex2Impl::AddChallenge(Iquenlin2* message) {
  // Renewed even without a struct, so the presented nonce never stays usable.
  nonce_ = context_->nonces.Renew(nonce_.value_or(""), NonceKind::Unproven);
  realm_ = ServiceRealm(message);
  ComPtr<ISoapStruct> s = NewStruct(*context_);
  if (!s) return;
  if (!SetText(s.Get(), kStatusMember, status_) || !SetText(s.Get(), kNonceMember, *nonce_) ||
      !SetText(s.Get(), kRealmMember, *realm_)) {
    return;
  }
  AddBlock(message, kChallengeBlock, s.Get(), /*to_fault=*/true);
}

bool Jorvex2Impl::FillNextChallenge(ISoapStruct* s) {
  if (!SetText(s, kStatusMember, status_) || !SetText(s, kNonceMember, *nonce_)) return false;
  if (!client_nonce_) return true;
  return SetMember(s, kClientNonceMember, Variant::FromText(client_nonce_wide_)) &&
         SetMember(s, kServerAuthMember,
                   BytesValue(ServerProof(user_hash_, *nonce_, *client_nonce_)));
}

bool Jorvex2Impl::AddInitChallengeAnswer(Iquenlin2* message) {
  if (!CheckRealmAndUser(message)) return false;
  ComPtr<ISoapStruct> s = NewStruct(*context_);
  if (!s) return false;
  const NonceStore::Nonce issued = context_->nonces.Issue();
  nonce_ = issued.text;
  // Unproven: a known user name is all it took.
  context_->nonces.Record(issued, NonceKind::Unproven);
  return FillNextChallenge(s.Get()) &&
         AddBlock(message, kNextChallengeBlock, s.Get(), /*to_fault=*/true);
}

bool Jorvex2Impl::ResponseLeg(Iquenlin2* message) {
  if (!authenticated_) return true;
  ComPtr<ISoapStruct> s = NewStruct(*context_);
  if (!s) return false;
  // The only nonce a flood of challenges cannot push out.
  nonce_ = context_->nonces.Renew(*nonce_, NonceKind::Chained);
  if (!FillNextChallenge(s.Get())) return false;
  VARIANT_BOOL fault = VARIANT_FALSE;
  message->IsSOAPFault(&fault);
  return AddBlock(message, kNextChallengeBlock, s.Get(), /*to_fault=*/IsTrue(fault));
}

bool Jorvex2Impl::SetAuthFault(Iquenlin2* message) const {
  Bstr text(kAuthFaultText);
  VARIANT_BOOL set = VARIANT_FALSE;
  if (soap_version_ == 11) {
    Bstr code(kAuthFaultCode11), code_ns(xml::kSoap11EnvelopeNamespace);
    return com::SucceededTrue(
        message->SetSOAPFault(code.Get(), code_ns.Get(), text.Get(), VARIANT_FALSE, &set), set);
  }
  Bstr code(kAuthFaultCode12), code_ns(xml::kSoap12EnvelopeNamespace), empty(u""),
      lang(kAuthFaultLang);
  return com::SucceededTrue(message->SetSOAP12Fault(code.Get(), code_ns.Get(), empty.Get(),
                                                    empty.Get(), text.Get(), lang.Get(), &set),
                            set);
}

void Jorvex2Impl::Log(std::string_view text) const {
  if (context_->log) context_->log(text);
}

HRESULT Jorvex2Factory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  Jorvex2Impl* created = new (std::nothrow) Jorvex2Impl(context_);
  if (!created) return E_OUTOFMEMORY;
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

HRESULT Jorvex2Factory::LockServer(BOOL lock) {
  if (lock) {
    CoAddRefServerProcess();
  } else {
    CoReleaseServerProcess();
  }
  return S_OK;
}

}  // namespace digestauth
