// A message object for the dispatch, forwarding, GET and plug-in tests: it
// answers the calls the server and the plug-ins make as each test scripts them
// (parse result, version, mandatory blocks, RPC parameters, envelope,
// attachments) and records what was done to it (calls in order, the buffer
// given, faults, header and body literals, results, attachments).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/quenlin.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"

namespace server_testing {

// Declares one stub parameter from its direction and type; it is marked [[maybe_unused]] because
// the stubs read none of their parameters.
#define QV_SCRIPTED_PARAM(dir, t, name) [[maybe_unused]] QV_PTYPE_##dir(t) name
// u## #name pastes the u prefix onto the stringized name, giving a char16_t literal such as
// u"Serialize"; the dispid argument is not used.
#define QV_SCRIPTED_STUB(name, dispid, ...)                            \
  HRESULT name(QV_FOR_EACH(QV_SCRIPTED_PARAM, __VA_ARGS__)) override { \
    calls.push_back(u## #name);                                        \
    return E_NOTIMPL;                                                  \
  }

// Every method records its name and answers E_NOTIMPL until overridden.
class UnscriptedMessage : public com::Dispatch<Iquenlin2> {
 public:
  // Calls are recorded in the order made. Not every ScriptedMessage override adds itself:
  // GetBuffer, SetRoles and the attachment walkers, among others, leave no entry.
  std::vector<std::u16string> calls;
  // Generates one recording stub for each method in the interface's method list.
  QV_IQUENLIN2_METHODS(QV_SCRIPTED_STUB)
};

struct ScriptedAttachment {
  std::u16string id, type;
  LONG tnf = 2;
  // The attachment holds a reference for as long as it is listed; the walkers hand it out with an
  // extra AddRef.
  ComPtr<IUnknown> storage;
  std::vector<uint8_t> options;  // the OPTIONS field in DIME form
};

// code, ns and text come from every fault. soap12 is set by SetSOAP12Fault and by a failed parse
// whose version is not 11; subcode and subcode_ns are set only by SetSOAP12Fault; need_detail only
// by SetSOAPFault.
struct ScriptedFault {
  std::u16string code, ns, text;
  bool soap12 = false;
  std::u16string subcode, subcode_ns;
  bool need_detail = false;
};

// Serves both as a scripted request parameter in params and as a recorded out parameter in
// out_params; in and out mirror the VARIANT_BOOL direction flags.
struct FakeParam {
  std::u16string name;
  Variant value;
  bool in = true;
  bool out = false;
};

// VARIANT_TRUE is -1, not 1, so booleans go through this before being written to a VARIANT_BOOL.
inline VARIANT_BOOL Vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// The fields are public, so a test sets the script before handing the message to the server and
// reads the record afterwards.
class ScriptedMessage final : public com::ComObject<ScriptedMessage, UnscriptedMessage> {
 public:
  // What GetBuffer gives: the envelope (which a buffer given before parsing
  // replaces), or a plain text summary of the record, so that a test reads
  // what the server and the plug-ins did from the HTTP answer too.
  enum class Writes { Envelope, Summary };

  // ---- The script ----
  Writes writes = Writes::Envelope;
  // Deserialize treats 11 as SOAP 1.1 and every other value as SOAP 1.2 when it adds a parse
  // fault.
  LONG version = 11;
  // Deserialize replaces this with the last SetBuffer bytes.
  std::string envelope;  // what GetBuffer gives
  // Each *_ok flag scripts the pResult of its method; when false, the call still returns S_OK and
  // reports failure through pResult.
  bool get_buffer_ok = true;
  // Also gates GetBuffer in Summary mode, so a failed serialize yields no buffer there.
  bool serialize_ok = true;
  bool deserialize_ok = true;
  bool set_buffer_ok = true;
  bool add_attachment_ok = true;
  bool initialize_ok = true;
  // Returned by IsRPCStyle.
  bool rpc = false;
  bool process_rpc_get_ok = true;
  // The operation ProcessRPCGet finds on the path; empty: the path names none.
  std::u16string rpc_get_method = u"op";
  bool process_rpc_ok = true;
  // Set only by a successful ProcessRPCGet and returned by GetMethodName.
  std::u16string method;  // the RPC method (ProcessRPCGet sets it)
  // Read by index through the parameter walkers and emptied by ClearMethodParams.
  std::vector<FakeParam> params;
  // Mandatory header blocks: (namespace, local name).
  std::vector<std::pair<std::u16string, std::u16string>> mu_blocks;
  // The next hop; Initialize sets it when given one.
  std::u16string next_hop;
  // GetBodyElemLiteral returns this, and SetBodyElemLiteral writes response_body instead, so a
  // rewrite never changes what later reads return.
  std::u16string body;  // the request body literal
  std::vector<ScriptedAttachment> request_attachments;
  std::vector<ScriptedAttachment> response_attachments;  // also filled by AddDIMEAttachmentResp

  // ---- The record ----
  std::string buffer;  // the bytes of the last SetBuffer
  // Set when SetBuffer copied the bytes and cleared by a failed copy; while true, Deserialize
  // takes buffer as the envelope.
  bool buffer_set = false;
  // Kept in the order added; the readers use the last one.
  std::vector<ScriptedFault> faults;
  bool no_content = false;
  // Starts true; SetRequestPhase sets it.
  bool request_phase = true;
  std::u16string rpc_get_args;  // "svc|extra|query" of ProcessRPCGet
  std::u16string soap_action;
  // -1 until SetRoles is called, and again after a SetRoles given no variant array; otherwise the
  // element count of the array's first bound.
  int role_count = -1;
  std::vector<std::u16string> phases;  // per SetRequestPhase: "request" or "response"
  std::vector<std::u16string> marks;   // header literals added, by name
  // Each AddFaultDetailElem overwrites this, and content that is not a string shows as ?.
  std::u16string fault_detail;         // name=content of the detail added
  // Holds name:literal for each AddFaultHeaderElemLiteral, in order.
  std::vector<std::u16string> fault_headers;
  Variant return_value;
  // Tells a return value deliberately set to empty apart from none set at all.
  bool return_set = false;
  std::vector<FakeParam> out_params;
  int clear_header_calls = 0;
  // The last literal given to SetBodyElemLiteral.
  std::u16string response_body;

  bool HasFault() const { return !faults.empty(); }
  // "id|type" of each request attachment added.
  std::vector<std::u16string> RequestAttachmentIds() const {
    std::vector<std::u16string> ids;
    // For example, id c1 with type text/plain gives c1|text/plain.
    for (const ScriptedAttachment& a : request_attachments) ids.push_back(a.id + u"|" + a.type);
    return ids;
  }
  // The text the buffer holds in Writes::Summary.
  std::string Summary() const;

  // Only the SOAP action and the next hop are kept; an empty next-hop argument leaves a scripted
  // next_hop in place.
  HRESULT Initialize(BSTR, BSTR, BSTR, BSTR bstrSOAPAction, BSTR bstrNextHopURL, VARIANT_BOOL,
                     VARIANT_BOOL, IDispatch*, VARIANT_BOOL* pResult) override {
    calls.push_back(u"Initialize");
    soap_action = BstrView(bstrSOAPAction);
    if (!BstrView(bstrNextHopURL).empty()) next_hop = BstrView(bstrNextHopURL);
    *pResult = Vb(initialize_ok);
    return S_OK;
  }
  HRESULT GetSOAPVersion(LONG* pVersion) override {
    *pVersion = version;
    return S_OK;
  }
  HRESULT SetSOAPVersion(LONG lVersion) override {
    calls.push_back(u"SetSOAPVersion");
    version = lVersion;
    return S_OK;
  }
  // When pResult is false, pvarBuffer is not written. In Summary mode each call rebuilds the text,
  // so it reflects the record at that moment.
  HRESULT GetBuffer(VARIANT* pvarBuffer, VARIANT_BOOL* pResult) override {
    const bool summary = writes == Writes::Summary;
    *pResult = Vb(get_buffer_ok && (!summary || serialize_ok));
    if (!com::IsTrue(*pResult)) return S_OK;
    const std::string bytes = summary ? Summary() : envelope;
    SAFEARRAY* a = com::MakeByteArray(bytes.data(), bytes.size());
    pvarBuffer->vt = VT_ARRAY | VT_UI1;
    pvarBuffer->parray = a;
    return S_OK;
  }
  // Any type other than a byte array is refused and leaves buffer_set as it was.
  HRESULT SetBuffer(VARIANT varBuffer, VARIANT_BOOL* pResult) override {
    calls.push_back(u"SetBuffer");
    *pResult = Vb(set_buffer_ok && varBuffer.vt == (VT_ARRAY | VT_UI1));
    if (!com::IsTrue(*pResult)) return S_OK;
    buffer_set = com::CopyByteArray(varBuffer.parray, &buffer);
    return S_OK;
  }
  HRESULT Serialize(VARIANT_BOOL* pResult) override {
    calls.push_back(u"Serialize");
    *pResult = Vb(serialize_ok);
    return S_OK;
  }
  // A buffer given before parsing is what the message writes back later; a
  // parse that fails leaves its fault.
  HRESULT Deserialize(VARIANT_BOOL* pResult) override {
    calls.push_back(u"Deserialize");
    // Runs before the fault check, so even a failed parse takes the given bytes as the envelope.
    if (buffer_set) envelope = buffer;
    if (!deserialize_ok) {
      // Version 11 gets a SOAP 1.1 Client fault; any other version gets a SOAP 1.2 Sender fault.
      ScriptedFault& f = AddFault(version == 11 ? u"Client" : u"Sender",
                                  version == 11 ? u"http://schemas.xmlsoap.org/soap/envelope/"
                                                : u"http://www.w3.org/2003/05/soap-envelope",
                                  u"parse error");
      f.soap12 = version != 11;
    }
    *pResult = Vb(deserialize_ok);
    return S_OK;
  }
  // A null storage is refused without being recorded. Options are not stored, so request
  // attachments walk back with empty options.
  HRESULT AddDIMEAttachmentReq(BSTR id, BSTR type, LONG tnf, IUnknown* unknown, VARIANT,
                               VARIANT_BOOL* pResult) override {
    *pResult = Vb(unknown != nullptr);
    if (unknown != nullptr) {
      request_attachments.push_back(ScriptedAttachment{std::u16string(BstrView(id)),
                                                       std::u16string(BstrView(type)),
                                                       tnf,
                                                       ComPtr<IUnknown>(unknown),
                                                       {}});
    }
    return S_OK;
  }
  HRESULT SetRoles(VARIANT varRoles, VARIANT_BOOL* pResult) override {
    role_count = varRoles.vt == (VT_ARRAY | VT_VARIANT) && varRoles.parray
                     ? static_cast<int>(varRoles.parray->rgsabound[0].cElements)
                     : -1;
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // Always reports success; mu_blocks are reported only through GetMUHeaderBlocks.
  HRESULT CheckMustUnderstand(VARIANT_BOOL* pResult) override {
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SetRequestPhase(VARIANT_BOOL bFlag) override {
    calls.push_back(com::IsTrue(bFlag) ? u"SetRequestPhase(true)" : u"SetRequestPhase(false)");
    phases.push_back(com::IsTrue(bFlag) ? u"request" : u"response");
    request_phase = com::IsTrue(bFlag);
    return S_OK;
  }
  HRESULT IsRequestPhase(VARIANT_BOOL* pResult) override {
    *pResult = Vb(request_phase);
    return S_OK;
  }
  HRESULT GetNextHopURL(BSTR* url) override {
    *url = SysAllocString(next_hop);
    return S_OK;
  }
  // True exactly when a next hop is scripted or was given to Initialize.
  HRESULT IsIntermediary(VARIANT_BOOL* pResult) override {
    *pResult = Vb(!next_hop.empty());
    return S_OK;
  }
  HRESULT IsRPCStyle(VARIANT_BOOL* pResult) override {
    *pResult = Vb(rpc);
    return S_OK;
  }
  // The three strings are joined with |: svc /s, extra /x and query a=1 give /s|/x|a=1.
  HRESULT ProcessRPCGet(BSTR svc, BSTR extra, BSTR query, VARIANT_BOOL* pResult) override {
    calls.push_back(u"ProcessRPCGet");
    rpc_get_args = std::u16string(BstrView(svc)) + u"|" + std::u16string(BstrView(extra)) + u"|" +
                   std::u16string(BstrView(query));
    if (process_rpc_get_ok) method = rpc_get_method;
    *pResult = Vb(process_rpc_get_ok);
    return S_OK;
  }
  HRESULT GetMethodName(BSTR* pbstrName) override {
    *pbstrName = SysAllocString(method);
    return S_OK;
  }
  HRESULT ProcessRPC(VARIANT_BOOL* pResult) override {
    calls.push_back(u"ProcessRPC");
    *pResult = Vb(process_rpc_ok);
    return S_OK;
  }
  // First resets *position to 0 and Next increments it before reading, so the caller must pass
  // back the position it was given.
  HRESULT GetFirstMethodParam(BSTR* ns, BSTR* name, VARIANT* content, VARIANT_BOOL* in,
                              VARIANT_BOOL* out, LONG* position, VARIANT_BOOL* pResult) override {
    calls.push_back(u"GetFirstMethodParam");
    *position = 0;
    return ParamAt(ns, name, content, in, out, position, pResult);
  }
  HRESULT GetNextMethodParam(BSTR* ns, BSTR* name, VARIANT* content, VARIANT_BOOL* in,
                             VARIANT_BOOL* out, LONG* position, VARIANT_BOOL* pResult) override {
    calls.push_back(u"GetNextMethodParam");
    ++*position;
    return ParamAt(ns, name, content, in, out, position, pResult);
  }
  HRESULT SetReturnValue(VARIANT value) override {
    calls.push_back(u"SetReturnValue");
    return_set = true;
    return return_value.CopyFrom(value);
  }
  // Every parameter is recorded, even when the copy fails; pResult then reports the failure.
  HRESULT AddMethodParam(BSTR, BSTR name, VARIANT content, VARIANT_BOOL in, VARIANT_BOOL out,
                         VARIANT_BOOL* pResult) override {
    calls.push_back(u"AddMethodParam");
    FakeParam p;
    p.name = BstrView(name);
    p.in = com::IsTrue(in);
    p.out = com::IsTrue(out);
    const HRESULT hr = p.value.CopyFrom(content);
    out_params.push_back(std::move(p));
    *pResult = Vb(SUCCEEDED(hr));
    return S_OK;
  }
  // Calls are only counted; marks are not cleared.
  HRESULT ClearHeaderElems() override {
    calls.push_back(u"ClearHeaderElems");
    ++clear_header_calls;
    return S_OK;
  }
  HRESULT ClearMethodParams() override {
    calls.push_back(u"ClearMethodParams");
    params.clear();
    return S_OK;
  }
  // With no blocks, the VARIANT stays VT_EMPTY. Otherwise it is a two-dimensional array indexed by
  // {field, block}, where field 0 is the namespace and field 1 the local name.
  HRESULT GetMUHeaderBlocks(VARIANT* out) override {
    calls.push_back(u"GetMUHeaderBlocks");
    VariantInit(out);
    if (mu_blocks.empty()) return S_OK;
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(mu_blocks.size()), 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (LONG b = 0; b < static_cast<LONG>(mu_blocks.size()); ++b) {
      for (LONG f = 0; f < 2; ++f) {
        const LONG indices[2] = {f, b};
        Variant v = Variant::FromText(f == 0 ? mu_blocks[b].first : mu_blocks[b].second);
        SafeArrayPutElement(array, indices, &v);
      }
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
  }
  // Only the name is recorded, in marks; any block text, including an empty one, is accepted.
  HRESULT AddHeaderElemLiteral(BSTR, BSTR name, BSTR, VARIANT_BOOL, BSTR, BSTR,
                               VARIANT_BOOL* pResult) override {
    calls.push_back(u"AddHeaderElemLiteral");
    marks.emplace_back(BstrView(name));
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT AddFaultDetailElem(BSTR, BSTR name, VARIANT content, VARIANT_BOOL* pResult) override {
    calls.push_back(u"AddFaultDetailElem");
    fault_detail = std::u16string(BstrView(name)) + u"=" +
                   (content.vt == VT_BSTR ? std::u16string(BstrView(content.bstrVal)) : u"?");
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT AddFaultHeaderElemLiteral(BSTR, BSTR name, BSTR literal, VARIANT_BOOL, BSTR, BSTR,
                                    VARIANT_BOOL* pResult) override {
    calls.push_back(u"AddFaultHeaderElemLiteral");
    fault_headers.push_back(std::u16string(BstrView(name)) + u":" +
                            std::u16string(BstrView(literal)));
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // Always the scripted request body, even after SetBodyElemLiteral.
  HRESULT GetBodyElemLiteral(BSTR* out, VARIANT_BOOL* pResult) override {
    calls.push_back(u"GetBodyElemLiteral");
    *out = SysAllocString(body);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SetBodyElemLiteral(BSTR literal, BSTR, VARIANT_BOOL* pResult) override {
    calls.push_back(u"SetBodyElemLiteral");
    response_body = BstrView(literal);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SetNoContentResponse(VARIANT_BOOL bValue) override {
    no_content = com::IsTrue(bValue);
    return S_OK;
  }
  HRESULT IsNoContentResponse(VARIANT_BOOL* pResult) override {
    *pResult = Vb(no_content);
    return S_OK;
  }
  HRESULT IsSOAPFault(VARIANT_BOOL* pResult) override {
    *pResult = Vb(HasFault());
    return S_OK;
  }
  HRESULT GetSOAPFaultCode(BSTR* code) override {
    *code = SysAllocString(faults.empty() ? u"" : faults.back().code);
    return S_OK;
  }
  HRESULT GetSOAPFaultCodeNS(BSTR* ns) override {
    *ns = SysAllocString(faults.empty() ? u"" : faults.back().ns);
    return S_OK;
  }
  // need_detail is the only flag kept; the fault is not recorded in calls.
  HRESULT SetSOAPFault(BSTR code, BSTR ns, BSTR text, VARIANT_BOOL need_detail,
                       VARIANT_BOOL* pResult) override {
    AddFault(BstrView(code), BstrView(ns), BstrView(text)).need_detail =
        com::IsTrue(need_detail);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SetSOAP12Fault(BSTR code, BSTR ns, BSTR subcode, BSTR subcode_ns, BSTR reason, BSTR lang,
                         VARIANT_BOOL* pResult) override {
    // Any language other than en fails before a fault is recorded and leaves pResult unset.
    if (BstrView(lang) != u"en") return E_INVALIDARG;
    ScriptedFault& f = AddFault(BstrView(code), BstrView(ns), BstrView(reason));
    f.soap12 = true;
    f.subcode = BstrView(subcode);
    f.subcode_ns = BstrView(subcode_ns);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // The request and response walkers share Attachment, which moves *position past the item it
  // returns, so Next reads at the position given; the parameter walkers, by contrast, increment
  // first.
  HRESULT GetFirstDIMEAttachmentReq(BSTR* id, BSTR* type, LONG* tnf, IUnknown** unknown,
                                    VARIANT* options, LONG* position,
                                    VARIANT_BOOL* pResult) override {
    *position = 0;
    return Attachment(request_attachments, id, type, tnf, unknown, options, position, pResult);
  }
  HRESULT GetNextDIMEAttachmentReq(BSTR* id, BSTR* type, LONG* tnf, IUnknown** unknown,
                                   VARIANT* options, LONG* position,
                                   VARIANT_BOOL* pResult) override {
    return Attachment(request_attachments, id, type, tnf, unknown, options, position, pResult);
  }
  HRESULT GetFirstDIMEAttachmentResp(BSTR* id, BSTR* type, LONG* tnf, IUnknown** unknown,
                                     VARIANT* options, LONG* position,
                                     VARIANT_BOOL* pResult) override {
    *position = 0;
    return Attachment(response_attachments, id, type, tnf, unknown, options, position, pResult);
  }
  HRESULT GetNextDIMEAttachmentResp(BSTR* id, BSTR* type, LONG* tnf, IUnknown** unknown,
                                    VARIANT* options, LONG* position,
                                    VARIANT_BOOL* pResult) override {
    return Attachment(response_attachments, id, type, tnf, unknown, options, position, pResult);
  }
  HRESULT GetNumRespAttachments(LONG* count) override {
    *count = static_cast<LONG>(response_attachments.size());
    return S_OK;
  }
  // Refused when add_attachment_ok is false or the storage is null; options are kept only when
  // given as a byte array.
  HRESULT AddDIMEAttachmentResp(BSTR id, BSTR type, LONG tnf, IUnknown* unknown, VARIANT options,
                                VARIANT_BOOL* pResult) override {
    calls.push_back(u"AddDIMEAttachmentResp");
    *pResult = Vb(add_attachment_ok && unknown != nullptr);
    if (!com::IsTrue(*pResult)) return S_OK;
    ScriptedAttachment a{std::u16string(BstrView(id)),
                         std::u16string(BstrView(type)),
                         tnf,
                         ComPtr<IUnknown>(unknown),
                         {}};
    if (options.vt == (VT_ARRAY | VT_UI1)) (void)com::CopyByteArray(options.parray, &a.options);
    response_attachments.push_back(std::move(a));
    return S_OK;
  }

 private:
  // The returned reference stays valid only until the next emplace_back into faults.
  ScriptedFault& AddFault(std::u16string_view code, std::u16string_view ns,
                          std::u16string_view text) {
    ScriptedFault& f = faults.emplace_back();
    f.code = code;
    f.ns = ns;
    f.text = text;
    return f;
  }
  // The outs are cleared first, so past the end the caller gets null strings, an empty VARIANT and
  // false; ns is always null because params holds no namespace.
  HRESULT ParamAt(BSTR* ns, BSTR* name, VARIANT* content, VARIANT_BOOL* in, VARIANT_BOOL* out,
                  LONG* position, VARIANT_BOOL* pResult) {
    *ns = nullptr;
    *name = nullptr;
    VariantInit(content);
    *pResult = VARIANT_FALSE;
    if (*position < 0 || static_cast<size_t>(*position) >= params.size()) return S_OK;
    const FakeParam& p = params[*position];
    *name = SysAllocString(p.name);
    *in = Vb(p.in);
    *out = Vb(p.out);
    *pResult = VARIANT_TRUE;
    return VariantCopy(content, &p.value);
  }
  // The attachment at *position (then advanced), as the walkers give it.
  static HRESULT Attachment(const std::vector<ScriptedAttachment>& list, BSTR* id, BSTR* type,
                            LONG* tnf, IUnknown** unknown, VARIANT* options, LONG* position,
                            VARIANT_BOOL* pResult) {
    // A negative *position converts to a very large size_t and is reported as past the end.
    const auto at = static_cast<size_t>(*position);
    *pResult = Vb(at < list.size());
    if (at >= list.size()) return S_OK;
    const ScriptedAttachment& a = list[at];
    *id = SysAllocString(a.id);
    *type = SysAllocString(a.type);
    *tnf = a.tnf;
    *unknown = a.storage.Get();
    // The caller receives its own reference, and the list keeps its own.
    if (*unknown) (*unknown)->AddRef();
    SAFEARRAY* o = com::MakeByteArray(a.options);
    // Options are typed as a byte array even when they are empty.
    options->vt = VT_ARRAY | VT_UI1;
    options->parray = o;
    *position = static_cast<LONG>(at + 1);
    return S_OK;
  }
};

// A message whose buffer is the summary of its record.
inline ComPtr<ScriptedMessage> SummaryMessage() {
  // Returned through ComPtr, so the test and the server share one object and the test can read its
  // record after the call.
  ComPtr<ScriptedMessage> message = com::MakeComObject<ScriptedMessage>();
  message->writes = ScriptedMessage::Writes::Summary;
  return message;
}

// A text form of a value for summaries and assertions: "s:text", "i:42",
// "a:[s:x,s:y]", "e" (empty), "t<vt>" otherwise.
std::u16string DescribeValue(const VARIANT& v);

}  // namespace server_testing
