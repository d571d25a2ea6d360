// A message object for the test services' unit tests: it hands out the body
// literal, version and request attachments a test sets up, and records the
// answer body, the fault and the response attachments.
#pragma once

#include <string>
#include <vector>

#include "interfaces/testing/quenlin_stub.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"

namespace testsvc_testing {

// One recorded call to SetSOAPFault or SetSOAP12Fault; the 1.1 call leaves subcode, subcode_ns and
// lang empty, and the 1.2 call always leaves need_detail false.
struct Fault {
  std::u16string method;  // "SetSOAPFault" or "SetSOAP12Fault"
  std::u16string code, code_ns, subcode, subcode_ns, text, lang;
  bool need_detail = false;
};

struct Attachment {
  std::u16string id, type;
  LONG tnf = 1;
  // Reference-counted; the request getters hand out this same object with an extra reference, so a
  // plug-in reads the storage the test built.
  ComPtr<IUnknown> content;
};

// `message` as the server passes it to a plug-in: VT_DISPATCH, with a
// reference of its own.
inline Variant DispatchArgument(IDispatch* message) {
  // `message` must be non-null, since it is dereferenced for AddRef.
  Variant v;
  v.vt = VT_DISPATCH;
  v.pdispVal = message;
  message->AddRef();
  return v;
}

// A scripted StubMessage: a test fills the script fields before the plug-in runs and reads the
// record fields afterwards; every override returns S_OK and reports success or absence through
// pResult.
class ServiceMessage final : public com::ComObject<ServiceMessage, quenlin_testing::StubMessage> {
 public:
  // ---- The script ----
  std::u16string body;
  // When false, GetBodyElemLiteral hands back a null BSTR with VARIANT_FALSE, acting as a message
  // whose body cannot be read.
  bool body_ok = true;
  LONG version = 11;
  std::vector<Attachment> request_attachments;

  // ---- The record ----
  bool body_set = false;
  // Copies of the latest SetBodyElemLiteral arguments; a later call overwrites them while body_set
  // stays true.
  std::u16string response_body;
  std::u16string response_style;
  // One entry per fault call, in call order, so a test can see a plug-in that set more than one.
  std::vector<Fault> faults;
  std::vector<Attachment> response_attachments;

  HRESULT GetBodyElemLiteral(BSTR* out, VARIANT_BOOL* pResult) override {
    *out = body_ok ? SysAllocString(body) : nullptr;
    *pResult = body_ok ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT SetBodyElemLiteral(BSTR literal, BSTR style, VARIANT_BOOL* pResult) override {
    body_set = true;
    response_body = BstrView(literal);
    response_style = BstrView(style);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT GetSOAPVersion(LONG* v) override {
    *v = version;
    return S_OK;
  }
  HRESULT SetSOAPFault(BSTR code, BSTR ns, BSTR text, VARIANT_BOOL detail,
                       VARIANT_BOOL* pResult) override {
    faults.push_back({u"SetSOAPFault", std::u16string(BstrView(code)), std::u16string(BstrView(ns)),
                      u"", u"", std::u16string(BstrView(text)), u"", com::IsTrue(detail)});
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT SetSOAP12Fault(BSTR code, BSTR ns, BSTR subcode, BSTR subcode_ns, BSTR reason, BSTR lang,
                         VARIANT_BOOL* pResult) override {
    faults.push_back({u"SetSOAP12Fault", std::u16string(BstrView(code)),
                      std::u16string(BstrView(ns)), std::u16string(BstrView(subcode)),
                      std::u16string(BstrView(subcode_ns)), std::u16string(BstrView(reason)),
                      std::u16string(BstrView(lang)), false});
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // Matches ids exactly and the first match wins; with no match pResult stays VARIANT_FALSE and
  // the other outputs are left untouched. Give gets a null id since the caller already named it.
  HRESULT GetDIMEAttachmentReq(BSTR id, BSTR* type, LONG* tnf, IUnknown** content, VARIANT*,
                               VARIANT_BOOL* pResult) override {
    *pResult = VARIANT_FALSE;
    for (size_t i = 0; i < request_attachments.size(); ++i) {
      if (request_attachments[i].id == BstrView(id))
        return Give(i, nullptr, type, tnf, content, pResult);
    }
    return S_OK;
  }
  HRESULT GetFirstDIMEAttachmentReq(BSTR* id, BSTR* type, LONG* tnf, IUnknown** content, VARIANT*,
                                    LONG* position, VARIANT_BOOL* pResult) override {
    *position = 0;
    return Give(0, id, type, tnf, content, pResult);
  }
  // Walks the list by the index held in the caller's position: First sets 0 and each Next
  // increments before reading, so with two attachments the calls give indexes 0, 1, then 2, which
  // is past the end and yields VARIANT_FALSE.
  HRESULT GetNextDIMEAttachmentReq(BSTR* id, BSTR* type, LONG* tnf, IUnknown** content, VARIANT*,
                                   LONG* position, VARIANT_BOOL* pResult) override {
    ++*position;
    return Give(static_cast<size_t>(*position), id, type, tnf, content, pResult);
  }
  // The trailing VARIANT argument is ignored; content is kept by reference, not copied.
  HRESULT AddDIMEAttachmentResp(BSTR id, BSTR type, LONG tnf, IUnknown* content, VARIANT,
                                VARIANT_BOOL* pResult) override {
    response_attachments.push_back({std::u16string(BstrView(id)), std::u16string(BstrView(type)),
                                    tnf, ComPtr<IUnknown>(content)});
    *pResult = VARIANT_TRUE;
    return S_OK;
  }

  // The entry points' argument.
  Variant AsArgument() { return DispatchArgument(this); }

 private:
  HRESULT Give(size_t at, BSTR* id, BSTR* type, LONG* tnf, IUnknown** content,
               VARIANT_BOOL* pResult) {
    *pResult = VARIANT_FALSE;
    // Out of range, only pResult is written, so callers must check it before using the other
    // outputs.
    if (at >= request_attachments.size()) return S_OK;
    const Attachment& a = request_attachments[at];
    if (id) *id = SysAllocString(a.id);
    *type = SysAllocString(a.type);
    *tnf = a.tnf;
    *content = a.content.Get();
    // The caller gets a reference of its own to release; a null content is passed through as null.
    if (*content) (*content)->AddRef();
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
};

// A temporary storage whose unnamed stream holds `bytes`.
inline ComPtr<IStorage> StorageWith(const std::string& bytes) {
  ComPtr<IStorage> storage;
  // A null name with STGM_DELETEONRELEASE makes a temporary compound file that is removed once its
  // last reference goes.
  StgCreateDocfile(nullptr,
                   STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE, 0,
                   storage.Receive());
  ComPtr<IStream> stream;
  storage->CreateStream(u"", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, stream.Receive());
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  return storage;
}

// The same as an attachment's content.
inline ComPtr<IUnknown> ContentWith(const std::string& bytes) {
  return ComPtr<IUnknown>(StorageWith(bytes).Get());
}

// The bytes of a storage's unnamed stream.
inline std::string BytesOf(IUnknown* content) {
  // Content that is not a storage, or lacks the stream, yields the marker text instead of failing,
  // so a test's comparison shows what went wrong.
  const ComPtr<IStorage> storage = com::QueryInterfacePtr<IStorage>(content);
  ComPtr<IStream> stream;
  if (!storage ||
      FAILED(storage->OpenStream(u"", STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Receive()))) {
    return "<no stream>";
  }
  std::string bytes;
  char chunk[4096];
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) bytes.append(chunk, read);
  return bytes;
}

}  // namespace testsvc_testing
