#include "controlpanel/model/testing/fake_management_channel.h"

#include <algorithm>

#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/text/text.h"
#include "plugins/digestauth/protocol.h"
#include "xml/namespaces.h"

namespace controlpanel::testing {
namespace {

// A failed lookup, a non-text value or a null BSTR yields an empty string rather than an error.
std::string MemberText(ISoapStruct* s, std::u16string_view name) {
  const Bstr n(name);
  Variant v;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(s->GetMember(n.Get(), v.Receive(), &ok)) || !com::IsTrue(ok) || v.vt != VT_BSTR ||
      v.bstrVal == nullptr) {
    return {};
  }
  return text::Narrow(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
}

void SetMember(ISoapStruct* s, std::u16string_view name, const VARIANT& value) {
  const Bstr n(name);
  VARIANT_BOOL ignored = VARIANT_FALSE;
  // The success flag is ignored.
  s->SetMember(n.Get(), value, &ignored);
}

void SetText(ISoapStruct* s, std::u16string_view name, const std::string& value) {
  SetMember(s, name, Variant::FromText(text::Widen(value)));
}

// The challenge as a struct value; empty when the struct component is missing.
Variant ChallengeBlock(const FakeChallenge& c, const FakeCall* request, const std::string& password) {
  ComPtr<ISoapStruct> s;
  if (FAILED(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                              s.ReceiveVoid())) ||
      !s) {
    return Variant();
  }
  SetText(s.Get(), digestauth::kStatusMember, c.status);
  SetText(s.Get(), digestauth::kNonceMember, c.nonce);
  SetText(s.Get(), digestauth::kRealmMember, c.realm);
  // A server proof is added only when the answer asks for signing and the recorded request carried
  // a client auth block. The proof comes from the request's user id, the challenge realm, the
  // channel password and both nonces.
  if (c.sign && request != nullptr && request->client_auth) {
    const digestauth::Digest proof = digestauth::ServerProof(
        digestauth::UserHash(request->user_id, c.realm, password), c.nonce, request->nonce);
    SetMember(s.Get(), digestauth::kServerAuthMember,
              com::ByteArrayVariant(com::MakeByteArray(proof)));
  }
  Variant v;
  v.vt = VT_DISPATCH;
  // Detach hands the struct's IDispatch reference to the returned Variant.
  v.pdispVal = com::QueryInterfacePtr<IDispatch>(s.Get()).Detach();
  return v;
}

}  // namespace

FakeAnswer NoCredentialsAnswer(const std::string& realm) {
  FakeAnswer a;
  a.fault = true;
  a.result = Variant();
  // A fault with no result, carrying a NoCredentials challenge with a fixed nonce and the given
  // realm.
  a.challenge = FakeChallenge{std::string(digestauth::kStatusNoCredentials), "N0", realm};
  a.response_text = "<fault>NoCredentials</fault>";
  return a;
}

FakeAnswer AuthenticatedAnswer(std::vector<std::pair<std::u16string, Variant>> out) {
  FakeAnswer a;
  a.out_values = std::move(out);
  a.challenge = FakeChallenge{std::string(digestauth::kStatusAuthenticated)};
  return a;
}

FakeAnswer StatusFaultAnswer(const std::string& status) {
  FakeAnswer a;
  a.fault = true;
  a.result = Variant();
  a.challenge = FakeChallenge{status};
  a.response_text = "<fault>" + status + "</fault>";
  return a;
}

bool FakeManagementChannel::Bind(const ChannelBinding& binding) {
  bindings.push_back(binding);
  // Cleared before bind_result is checked, so a failed bind also leaves the channel unusable. A
  // successful bind counts as a new message and opens an empty pending call.
  bound_ = false;
  if (!bind_result) return false;
  bound_ = true;
  ++messages_created;
  pending_ = FakeCall{};
  return true;
}

bool FakeManagementChannel::CreateMessage() {
  // Fails until Bind succeeds. Clears the headers and fault left by the previous answer.
  if (!bound_) return false;
  ++messages_created;
  pending_ = FakeCall{};
  answer_headers_.clear();
  fault_ = false;
  return true;
}

bool FakeManagementChannel::AddHeader(std::u16string_view ns, std::u16string_view name,
                                      const VARIANT& content, bool, std::u16string_view) {
  // Refuses headers when no call is pending. Any other header, or content that is not a struct, is
  // accepted and ignored.
  if (!pending_) return false;
  if (ns != xml::kDigestAuthNamespace || name != digestauth::kClientAuthBlock ||
      content.vt != VT_DISPATCH || content.pdispVal == nullptr) {
    return true;
  }
  ComPtr<ISoapStruct> s = com::QueryInterfacePtr<ISoapStruct>(content.pdispVal);
  if (!s) return true;
  pending_->client_auth = true;
  pending_->user_id = MemberText(s.Get(), digestauth::kUserIdMember);
  pending_->realm = MemberText(s.Get(), digestauth::kRealmMember);
  pending_->nonce = MemberText(s.Get(), digestauth::kClientNonceMember);
  return true;
}

bool FakeManagementChannel::GetHeader(std::u16string_view ns, std::u16string_view name,
                                      VARIANT* content) {
  // Serves only the digest-auth namespace and copies out the first stored block with that name.
  if (ns != xml::kDigestAuthNamespace) return false;
  for (const auto& [block, value] : answer_headers_) {
    if (block == name) return SUCCEEDED(VariantCopy(content, &value));
  }
  return false;
}

bool FakeManagementChannel::Invoke(std::u16string_view method, const std::u16string* names,
                                   VARIANT* values, int32_t count, VARIANT* result) {
  last_request_.clear();
  last_response_.clear();
  answer_headers_.clear();
  fault_ = false;
  // Each pending call serves one Invoke. A second Invoke without CreateMessage or Bind fails and
  // records nothing.
  if (!bound_ || !pending_) return false;
  FakeCall call = std::move(*pending_);
  pending_.reset();
  call.method = method;
  // Ties the call to the current messages_created count, so tests can see which message each call
  // used.
  call.message_number = messages_created;
  for (int32_t i = 0; i < count; ++i) {
    call.names.push_back(names[i]);
    Variant copy;
    VariantCopy(&copy, &values[i]);
    call.values.push_back(std::move(copy));
  }
  calls.push_back(std::move(call));
  // Taken after the push, so the reference stays valid for ChallengeBlock below.
  const FakeCall& recorded = calls.back();
  last_request_ = "<request>" + text::Narrow(method) + "</request>";
  // With an empty answer queue, the call is still recorded but fails, and no request text is kept.
  if (answers.empty()) {
    last_request_.clear();
    return false;
  }
  FakeAnswer answer = std::move(answers.front());
  answers.pop_front();
  // When invoke_ok is false, the call fails after being recorded, and no response text, header or
  // fault is set.
  if (!answer.invoke_ok) return false;
  last_response_ = answer.response_text;
  fault_ = answer.fault;
  if (answer.challenge) {
    // next_challenge chooses the header block name. The block is built against the recorded
    // request, so a signed proof matches that request's client nonce.
    answer_headers_.emplace_back(answer.challenge->next_challenge
                                     ? digestauth::kNextChallengeBlock
                                     : digestauth::kChallengeBlock,
                                 ChallengeBlock(*answer.challenge, &recorded, password));
  }
  // A fault leaves the parameters and result untouched. Otherwise, each out value is copied into
  // every parameter with the same name.
  if (!answer.fault) {
    for (const auto& [name, value] : answer.out_values) {
      for (int32_t i = 0; i < count; ++i) {
        if (names[i] == name) VariantCopy(&values[i], &value);
      }
    }
    VariantCopy(result, &answer.result);
  }
  return true;
}

void FakeManagementChannel::Release() {
  // Unlike CreateMessage, Release keeps the last request and response texts.
  bound_ = false;
  pending_.reset();
  answer_headers_.clear();
  ++releases;
}

}  // namespace controlpanel::testing
