/*
 * Loads and saves the control panel's nine settings as child elements of an XML root, and runs the
 * client side of a digest log-on over SOAP header blocks. LoadConfig fills settings_ with
 * fallbacks and records config_path_ only when every read succeeds, and SaveConfig writes back
 * only to that recorded path. AddAuthHeader puts the server nonce, a fresh client nonce, the proof
 * computed from them, the user id and the realm into a ClientAuth header. ReadAuthHeader takes
 * status, next nonce, realm and server proof from the answer's Challenge or NextChallenge block.
 * VerifyServerAuth then checks that proof against the same digest_ state.
 */
#include "controlpanel/model/control_panel_app.h"

#include <algorithm>
#include <string_view>

#include "controlpanel/model/soap_client_channel.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "platform/thread/clock.h"
#include "xml/namespaces.h"

#include "xml/xml_element.h"
#include "xmldoc/xml_doc_reader.h"
#include "xmldoc/xml_nodes.h"

namespace controlpanel {
namespace {

using xml::XmlElement;

// The first element "/name" selects, or null.
const XmlElement* Setting(xmldoc::XmlDocReader& doc, std::u16string_view name) {
  // The query path is "/" followed by the name, so "portNbr" queries "/portNbr". A failed query
  // counts the same as an absent element.
  std::u16string path = u"/";
  path.append(name);
  if (!doc.Query(path, {})) return nullptr;
  return doc.NextNode();
}

// For an absent element, value takes the fallback. With a null fallback it keeps whatever it held,
// so on a fresh app hostname stays empty.
void ReadText(xmldoc::XmlDocReader& doc, std::u16string_view name, std::string* value,
              const char* fallback) {
  if (const XmlElement* e = Setting(doc, name)) {
    xmldoc::GetNodeTextNarrow(value, *e);
  } else if (fallback != nullptr) {
    *value = fallback;
  }
}

// The same rule holds for integers: a null fallback leaves *value unchanged when the element is
// absent. How trailing text is handled is left to GetNodeInt.
void ReadInt(xmldoc::XmlDocReader& doc, std::u16string_view name, int* value, const int* fallback) {
  if (const XmlElement* e = Setting(doc, name)) {
    xmldoc::GetNodeInt(value, *e);
  } else if (fallback != nullptr) {
    *value = *fallback;
  }
}

// False for text that is no boolean.
bool ReadBool(xmldoc::XmlDocReader& doc, std::u16string_view name, bool* value) {
  // An absent switch reads as false and counts as success. A present one reports GetNodeBool's
  // result, and LoadConfig treats false as fatal.
  if (const XmlElement* e = Setting(doc, name)) return xmldoc::GetNodeBool(value, *e);
  *value = false;
  return true;
}

// Each Add appends one child with no prefix or namespace, so the order of calls fixes the element
// order in the written file.
void Add(XmlElement* root, std::u16string_view name, const std::string& value) {
  xmldoc::SetNodeTextNarrow(value, *xmldoc::CreateChildElement(root, u"", u"", name));
}

void Add(XmlElement* root, std::u16string_view name, int value) {
  xmldoc::SetNodeInt(value, *xmldoc::CreateChildElement(root, u"", u"", name));
}

void Add(XmlElement* root, std::u16string_view name, bool value) {
  xmldoc::SetNodeBool(value, *xmldoc::CreateChildElement(root, u"", u"", name));
}

// The member's value when it has exactly type `vt`.
bool Member(ISoapStruct* s, std::u16string_view name, VARTYPE vt, Variant* value) {
  const Bstr name_text(name);
  VARIANT_BOOL ok = VARIANT_FALSE;
  // All three must hold: the call succeeds, the member is reported found, and its type matches vt
  // exactly. A VT_BYREF or integer value is therefore rejected where text is expected.
  return SUCCEEDED(s->GetMember(name_text.Get(), value->Receive(), &ok)) && com::IsTrue(ok) &&
         value->vt == vt;
}

void ReadText(ISoapStruct* s, std::u16string_view name, std::string* out) {
  Variant v;
  // A null BSTR reads as empty text. When Member fails, *out keeps its earlier value.
  if (Member(s, name, VT_BSTR, &v)) out->assign(text::Narrow(std::u16string_view(
                                        v.bstrVal, v.bstrVal == nullptr ? 0 : SysStringLen(v.bstrVal))));
}

void SetText(ISoapStruct* s, std::u16string_view name, const std::string& value) {
  const Bstr name_text(name);
  Variant v = Variant::FromText(text::Widen(value));
  VARIANT_BOOL ignored = VARIANT_FALSE;
  // Whether the member was actually set is not checked.
  s->SetMember(name_text.Get(), v, &ignored);
}

}  // namespace

void CControlPanelApp::AddAuthHeader(bool probe) {
  // A probe request goes out with no authentication header at all.
  if (probe) return;
  ComPtr<ISoapStruct> block;
  if (FAILED(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                              block.ReceiveVoid())) ||
      !block) {
    return;
  }
  // Members are set in the order the header carries them: Nonce, Auth, UserID, Realm, ClientNonce.
  SetText(block.Get(), digestauth::kNonceMember, digest_.server_nonce);
  // The client nonce must exist before ComputeAuth runs, since the proof covers it.
  MakeClientNonce();
  ComputeAuth();
  {
    SAFEARRAY* bytes = com::MakeByteArray(digest_.client_proof);
    // If the byte array can't be made, no header is added, even though the nonce was already set
    // on block.
    if (bytes == nullptr) return;
    Variant auth = com::ByteArrayVariant(bytes);
    const Bstr name_text(digestauth::kAuthMember);
    VARIANT_BOOL ignored = VARIANT_FALSE;
    block->SetMember(name_text.Get(), auth, &ignored);
  }
  SetText(block.Get(), digestauth::kUserIdMember, digest_.user_id);
  SetText(block.Get(), digestauth::kRealmMember, digest_.realm);
  SetText(block.Get(), digestauth::kClientNonceMember, digest_.client_nonce);
  ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(block.Get());
  if (!dispatch) return;
  Variant content;
  content.vt = VT_DISPATCH;
  // The variant takes over the reference detached from dispatch.
  content.pdispVal = dispatch.Detach();
  // The true argument marks the block as one the receiver must understand; the actor is left
  // empty.
  Channel().AddHeader(xml::kDigestAuthNamespace, digestauth::kClientAuthBlock, content, true, u"");
}

void CControlPanelApp::ReadAuthHeader() {
  // Status and the expiry flag are reset even when no block arrives. Nonce and realm keep their
  // earlier values.
  digest_.status.clear();
  digest_.expired_nonce = false;
  // An answer without a proof must not pass on an earlier answer's.
  digest_.server_proof.fill(0);
  Variant content;
  // Challenge is tried first; NextChallenge is read only when the answer has no Challenge block.
  if (!Channel().GetHeader(xml::kDigestAuthNamespace, digestauth::kChallengeBlock,
                           content.Receive()) &&
      !Channel().GetHeader(xml::kDigestAuthNamespace, digestauth::kNextChallengeBlock,
                           content.Receive())) {
    return;
  }
  ReadAuthBlock(content);
}

void CControlPanelApp::ReadAuthBlock(const VARIANT& content) {
  // A hostile answer may carry any type here: only a plain object is used.
  if (content.vt != VT_DISPATCH || content.pdispVal == nullptr) return;
  // Objects that don't offer ISoapStruct are ignored as well, leaving all state untouched.
  ComPtr<ISoapStruct> block = com::QueryInterfacePtr<ISoapStruct>(content.pdispVal);
  if (!block) return;
  ReadText(block.Get(), digestauth::kStatusMember, &digest_.status);
  // This is derived from status after the read. A block without a text Status leaves status as it
  // was, which is empty after ReadAuthHeader.
  digest_.expired_nonce = digest_.status == digestauth::kStatusExpiredNonce;
  ReadText(block.Get(), digestauth::kNonceMember, &digest_.server_nonce);
  ReadText(block.Get(), digestauth::kRealmMember, &digest_.realm);
  Variant proof;
  std::vector<uint8_t> bytes;
  // The proof is taken only from a byte array of at least kMd5DigestBytes bytes. The first that
  // many are copied and any extra are ignored; otherwise server_proof keeps its value.
  if (Member(block.Get(), digestauth::kServerAuthMember, VT_ARRAY | VT_UI1, &proof) &&
      com::CopyByteArray(proof.parray, &bytes) && bytes.size() >= digestauth::kMd5DigestBytes) {
    std::copy_n(bytes.begin(), digestauth::kMd5DigestBytes, digest_.server_proof.begin());
  }
}

// The tick source defaults to GetTickCount truncated to 32 bits; SetTickSource can replace it.
CControlPanelApp::CControlPanelApp(uint32_t timeout_ms)
    : ticks_([] { return static_cast<uint32_t>(GetTickCount()); }),
      client_(client::ControlPanelProxyProfile(), timeout_ms),
      own_channel_(std::make_unique<SoapClientChannel>(client_)) {}

void CControlPanelApp::MakeClientNonce() {
  const uint32_t tick = ticks_();
  // Bytes go low byte first: tick 0x01020304 hashes the bytes 04 03 02 01.
  const uint8_t bytes[4] = {static_cast<uint8_t>(tick), static_cast<uint8_t>(tick >> 8),
                            static_cast<uint8_t>(tick >> 16), static_cast<uint8_t>(tick >> 24)};
  digestauth::Md5 md5;
  md5.Update(bytes, sizeof bytes);
  // The nonce is the hex MD5 of those four bytes, so two calls within the same tick give the same
  // nonce.
  md5.HexDigest(digest_.client_nonce);
}

void CControlPanelApp::ComputeAuth() {
  const std::string user_hash =
      digestauth::UserHash(digest_.user_id, digest_.realm, digest_.password);
  // The proof covers the user hash, the current server nonce and the client nonce, so both nonces
  // must be in place before this call.
  digest_.client_proof =
      digestauth::ClientProof(user_hash, digest_.server_nonce, &digest_.client_nonce);
}

bool CControlPanelApp::VerifyServerAuth() const {
  const std::string user_hash =
      digestauth::UserHash(digest_.user_id, digest_.realm, digest_.password);
  // The current server_nonce is used here. After ReadAuthHeader that is the nonce the answer
  // issued, so checking against the request's nonce instead fails.
  const digestauth::Digest expected =
      digestauth::ServerProof(user_hash, digest_.server_nonce, digest_.client_nonce);
  return digestauth::SameDigest(expected, digest_.server_proof.data());
}

std::string CControlPanelApp::ConfigPathIn(const std::string& directory) {
  // "/" is always inserted, so a directory ending in "/" gives a doubled separator.
  return directory + "/" + kConfigFileName;
}

bool CControlPanelApp::LoadConfig(const std::string& path) {
  xmldoc::XmlDocReader doc;
  // An unreadable or rootless file fails before any setting changes.
  if (!doc.LoadDocumentFromFile(path) || doc.GetRoot() == nullptr) return false;
  static constexpr int kDefaultPort = 80;
  Settings& s = settings_;
  // hostname, proxyHost and proxyPort have no fallback, so absent elements leave them as they
  // were.
  ReadText(doc, u"hostname", &s.hostname, nullptr);
  ReadInt(doc, u"portNbr", &s.port, &kDefaultPort);
  ReadText(doc, u"svcURI", &s.service_uri, "/QVSOAPSvrCP");
  ReadText(doc, u"wsdlServiceName", &s.wsdl_service_name, "QVSOAPSvrMgr");
  ReadText(doc, u"wsdlPortName", &s.wsdl_port_name, "QVSOAPSvrMgrPort");
  // A bad switch aborts the load here. Settings read before it stay changed, later ones don't, and
  // config_path_ stays unset, so SaveConfig won't write this file.
  if (!ReadBool(doc, u"viewBuffers", &s.view_buffers)) return false;
  if (!ReadBool(doc, u"useProxy", &s.use_proxy)) return false;
  ReadText(doc, u"proxyHost", &s.proxy_host, nullptr);
  ReadInt(doc, u"proxyPort", &s.proxy_port, nullptr);
  // Recorded only after every read succeeded.
  config_path_ = path;
  return true;
}

void CControlPanelApp::SaveConfig() {
  // Without a successful LoadConfig there is no path to save to.
  if (config_path_.empty()) return;
  XmlElement root(u"configuration", u"", u"configuration");
  const Settings& s = settings_;
  // Elements are written in the same order LoadConfig reads them.
  Add(&root, u"hostname", s.hostname);
  Add(&root, u"portNbr", s.port);
  Add(&root, u"svcURI", s.service_uri);
  Add(&root, u"wsdlServiceName", s.wsdl_service_name);
  Add(&root, u"wsdlPortName", s.wsdl_port_name);
  Add(&root, u"viewBuffers", s.view_buffers);
  Add(&root, u"useProxy", s.use_proxy);
  Add(&root, u"proxyHost", s.proxy_host);
  Add(&root, u"proxyPort", s.proxy_port);
  xmldoc::WriteDocumentToFile(config_path_, root);
}

}  // namespace controlpanel
