/*
 * Puts one ProcessedMessage behind a COM interface: FinalConstruct creates it, and every method
 * after that forwards to it. BSTR inputs are passed as string views, and booleans are converted to
 * and from VARIANT_BOOL. Results go back to the caller as newly allocated BSTRs, VARIANTs and
 * SAFEARRAYs. Most methods return S_OK and report success through `pResult`, so an HRESULT error
 * means a null pointer or a failed copy or allocation, not a failed message step. Lists are walked
 * First/Next, with a position that the caller holds and passes back. GetCallSnapshotPlan turns the
 * current message state into prepared answers for remote calls.
 */
#include "message/quenlin_impl.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "dime/field_text.h"
#include "message/accessor.h"
#include "platform/com/byte_array.h"
#include "platform/com/large_blocks.h"

namespace message {

namespace {

using com::IsTrue;
VARIANT_BOOL Vb(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
// The view points at the caller's BSTR, so it is only valid during the call it is passed to.
std::u16string_view In(BSTR value) { return BstrView(value); }
// The caller owns the new BSTR and frees it, as COM out-parameter rules require.
void Put(BSTR* out, std::u16string_view value) { *out = SysAllocString(value); }

// The caller may pass uninitialised memory for an [out] VARIANT.
HRESULT CopyOut(VARIANT* out, const VARIANT& value) {
  // VariantCopy clears its destination before copying. Initialising first stops it from freeing
  // whatever garbage the caller's memory held.
  VariantInit(out);
  return VariantCopy(out, &value);
}

// Calls `use(data, count)` with the bytes of a one-dimensional
// VT_ARRAY|VT_UI1 (by reference or not) and returns its answer; false for any
// other value.
template <typename Use>
bool UseBytes(const VARIANT& value, Use&& use) {
  const VARIANT* v = &value;
  // Only one level of VT_VARIANT|VT_BYREF is unwrapped, which is the form script callers pass when
  // they hand over a variable.
  if (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
  SAFEARRAY* array = nullptr;
  if (v->vt == (VT_ARRAY | VT_UI1)) {
    array = v->parray;
  } else if (v->vt == (VT_ARRAY | VT_UI1 | VT_BYREF) && v->pparray) {
    array = *v->pparray;
  } else {
    return false;
  }
  // Multi-dimensional arrays are refused. The count is the first bound's cElements, whatever the
  // lower bound is: an array indexed 3..7 gives 5 bytes.
  if (!array || SafeArrayGetDim(array) != 1) return false;
  const ULONG count = array->rgsabound[0].cElements;
  // The access object lives until `use` has returned, so the data pointer stays valid for the
  // whole callback.
  const com::ScopedArrayAccess access(array);
  if (!access.ok()) return false;
  return use(access.As<const uint8_t>(), size_t{count});
}

// The bytes of such an array, copied; false for any other value.
bool ReadBytes(const VARIANT& value, std::vector<uint8_t>* bytes) {
  // An empty byte array still answers true and leaves `bytes` empty. That is how "no options"
  // differs from "not a byte array".
  return UseBytes(value, [bytes](const uint8_t* data, size_t count) {
    bytes->assign(data, data + count);
    return true;
  });
}

// Stores the options of `payload` as a new byte array in `options`, or where
// it points when it is by reference.
void PutOptions(const dime::DimePayload& payload, VARIANT* options) {
  const std::vector<uint8_t>& raw = payload.RawOptions();
  SAFEARRAY* array = com::MakeByteArray(raw.data(), raw.size());
  // When the caller passes a reference to a variant, the old value it points at is cleared before
  // the new array replaces it, so that value is not leaked.
  if (options->vt == (VT_VARIANT | VT_BYREF) && options->pvarVal) {
    VARIANT* target = options->pvarVal;
    VariantClear(target);
    target->vt = VT_ARRAY | VT_UI1;
    target->parray = array;
    return;
  }
  if (options->vt == (VT_ARRAY | VT_UI1 | VT_BYREF) && options->pparray) {
    // A byte array passed by reference has its previous array destroyed before the new one is
    // stored in its place.
    if (*options->pparray) SafeArrayDestroy(*options->pparray);
    *options->pparray = array;
    return;
  }
  // Any other form is treated as a plain out parameter and overwritten without being cleared.
  VariantInit(options);
  options->vt = VT_ARRAY | VT_UI1;
  options->parray = array;
}

// `id` may be null: the lookups by id pass nullptr because the caller already knows the id.
void PutAttachment(const dime::DimePayload& payload, BSTR* id, BSTR* type, LONG* tnf,
                   IUnknown** storage, VARIANT* options) {
  if (id) Put(id, dime::WidenFieldText(payload.Id()));
  Put(type, dime::WidenFieldText(payload.Type()));
  *tnf = static_cast<LONG>(payload.TypeNameFormat());
  *storage = payload.Storage();
  // The caller receives its own reference to the storage and releases it, which is why AddRef is
  // called here.
  if (*storage) (*storage)->AddRef();
  PutOptions(payload, options);
}

template <typename T>
bool Step(const RecordList<T>& list, bool first, LONG* position, T** record) {
  // The position goes through an int32_t local and is written back only when a record is found, so
  // a Next past the end leaves the caller's position as it was.
  int32_t at = *position;
  const bool found = first ? FirstRecord(list, record, &at) : NextRecord(list, record, &at);
  if (found) *position = at;
  return found;
}

}  // namespace

HRESULT QuenlinImpl::FinalConstruct() {
  // This nothrow new resolves to ProcessedMessage's own class-level overload. Allocation failure
  // therefore becomes E_FAIL instead of an exception crossing the COM boundary. Every other method
  // dereferences `message_`, so none may be called if this fails.
  message_.reset(new (std::nothrow) ProcessedMessage());
  return message_ ? S_OK : E_FAIL;
}

// ---- operations --------------------------------------------------------------

HRESULT QuenlinImpl::Initialize(BSTR bstrSvcName, BSTR bstrPortName, BSTR bstrNodeURI,
                                BSTR bstrSOAPAction, BSTR bstrNextHopURL,
                                VARIANT_BOOL bExplicitTypingEnabled, VARIANT_BOOL bNodeTypeEnabled,
                                IDispatch* pIDispatch, VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->Initialize(
      In(bstrSvcName), In(bstrPortName), In(bstrNodeURI), In(bstrSOAPAction), In(bstrNextHopURL),
      IsTrue(bExplicitTypingEnabled), IsTrue(bNodeTypeEnabled), pIDispatch));
  // The call itself always succeeds; whether initialisation worked is only in `*pResult`.
  return S_OK;
}

HRESULT QuenlinImpl::Deserialize(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->Deserialize());
  return S_OK;
}

HRESULT QuenlinImpl::Serialize(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->Serialize());
  return S_OK;
}

HRESULT QuenlinImpl::IsSOAPFault(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->IsFault());
  return S_OK;
}

HRESULT QuenlinImpl::CheckMustUnderstand(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->CheckMustUnderstand());
  return S_OK;
}

HRESULT QuenlinImpl::ProcessRPC(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->ProcessRPC());
  return S_OK;
}

HRESULT QuenlinImpl::ProcessRPCGet(BSTR bstrSvcURI, BSTR bstrExtraPath, BSTR bstrQueryString,
                                   VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->ProcessRPCGet(In(bstrSvcURI), In(bstrExtraPath), In(bstrQueryString)));
  return S_OK;
}

HRESULT QuenlinImpl::IsRPCStyle(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->IsRPCStyle());
  return S_OK;
}

HRESULT QuenlinImpl::GetPortAddress(BSTR* pbstrAddress) {
  // Each getter below allocates a new BSTR for the caller, and each setter passes a view that the
  // message reads during the call.
  Put(pbstrAddress, message_->GetPortAddress());
  return S_OK;
}

// ---- plain properties ----------------------------------------------------------

HRESULT QuenlinImpl::GetMethodNS(BSTR* pbstrNS) {
  Put(pbstrNS, message_->GetMethodNamespace());
  return S_OK;
}
HRESULT QuenlinImpl::SetMethodNS(BSTR bstrNS) {
  message_->SetMethodNamespace(In(bstrNS));
  return S_OK;
}
HRESULT QuenlinImpl::GetMethodName(BSTR* pbstrName) {
  Put(pbstrName, message_->GetMethodName());
  return S_OK;
}
HRESULT QuenlinImpl::SetMethodName(BSTR bstrName) {
  message_->SetMethodName(In(bstrName));
  return S_OK;
}
HRESULT QuenlinImpl::GetReturnValue(VARIANT* pvarValue) {
  // The HRESULT of the copy is returned, so a failed copy shows up as an error code and not
  // through a result flag.
  return CopyOut(pvarValue, message_->GetReturnValue());
}
HRESULT QuenlinImpl::SetReturnValue(VARIANT varValue) {
  message_->SetReturnValue(varValue);
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPAction(BSTR* pbstrSOAPAction) {
  Put(pbstrSOAPAction, message_->GetSoapAction());
  return S_OK;
}
HRESULT QuenlinImpl::SetSOAPAction(BSTR bstrSOAPAction) {
  message_->SetSoapAction(In(bstrSOAPAction));
  return S_OK;
}
HRESULT QuenlinImpl::GetNodeURI(BSTR* pbstrNodeURI) {
  Put(pbstrNodeURI, message_->GetNodeUri());
  return S_OK;
}
HRESULT QuenlinImpl::SetNodeURI(BSTR bstrNodeURI) {
  message_->SetNodeUri(In(bstrNodeURI));
  return S_OK;
}
HRESULT QuenlinImpl::SetRequestPhase(VARIANT_BOOL bFlag) {
  // Passing false can drop the request's parsed records. Anything the caller still needs from the
  // request must be read before this call.
  message_->SetRequestPhase(IsTrue(bFlag));
  return S_OK;
}
HRESULT QuenlinImpl::IsRequestPhase(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->IsRequestPhase());
  return S_OK;
}
HRESULT QuenlinImpl::GetNextHopURL(BSTR* bstrNextHopURL) {
  Put(bstrNextHopURL, message_->GetNextHopUrl());
  return S_OK;
}
HRESULT QuenlinImpl::SetNextHopURL(BSTR bstrNextHopURL) {
  message_->SetNextHopUrl(In(bstrNextHopURL));
  return S_OK;
}
HRESULT QuenlinImpl::IsIntermediary(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->IsIntermediary());
  return S_OK;
}
HRESULT QuenlinImpl::GetServiceName(BSTR* pbstrServiceName) {
  Put(pbstrServiceName, message_->GetServiceName());
  return S_OK;
}
HRESULT QuenlinImpl::GetPortName(BSTR* pbstrPortName) {
  Put(pbstrPortName, message_->GetPortName());
  return S_OK;
}
HRESULT QuenlinImpl::IsNoContentResponse(VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->IsNoContent());
  return S_OK;
}
HRESULT QuenlinImpl::SetNoContentResponse(VARIANT_BOOL bValue) {
  message_->SetNoContent(IsTrue(bValue));
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPVersion(LONG* pVersion) {
  *pVersion = message_->GetSoapVersion();
  return S_OK;
}
HRESULT QuenlinImpl::SetSOAPVersion(LONG lVersion) {
  message_->SetSoapVersion(lVersion);
  return S_OK;
}

// ---- buffer --------------------------------------------------------------------

HRESULT QuenlinImpl::GetBuffer(VARIANT* pvarBuffer, VARIANT_BOOL* pResult) {
  // The out VARIANT is made valid before anything can fail, so on a false answer the caller holds
  // VT_EMPTY and not garbage.
  VariantInit(pvarBuffer);
  // The envelope is copied, so the message keeps its bytes.
  SAFEARRAY* array = com::MakeByteArray(message_->EnvelopeBytes(), message_->EnvelopeLength());
  if (!array) {
    *pResult = VARIANT_FALSE;
    return S_OK;
  }
  pvarBuffer->vt = VT_ARRAY | VT_UI1;
  pvarBuffer->parray = array;
  *pResult = VARIANT_TRUE;
  return S_OK;
}

bool QuenlinImpl::StoreEnvelope(const void* data, size_t count) {
  // The message keeps lengths as uint32_t. A 5 GiB buffer is therefore refused with false, and
  // never truncated.
  if (count > UINT32_MAX) return false;
  // A zero count still needs a non-null block. If none comes back, the answer is false.
  char* block = static_cast<char*>(com::TakeLargeBlock(count));
  if (!block) return false;
  // memcpy is skipped for zero bytes because `data` may be null then, and memcpy with a null
  // pointer is undefined even for a count of zero.
  if (count != 0) memcpy(block, data, count);
  // From here the block belongs to the message.
  message_->SetEnvelopeBytes(block, static_cast<uint32_t>(count));
  return true;
}

HRESULT QuenlinImpl::SetBuffer(VARIANT varBuffer, VARIANT_BOOL* pResult) {
  // Any value that is not a one-dimensional byte array gives false with S_OK. Nothing is stored
  // and the envelope already held stays as it was.
  const bool set = UseBytes(
      varBuffer, [this](const uint8_t* data, size_t count) { return StoreEnvelope(data, count); });
  *pResult = Vb(set);
  return S_OK;
}

HRESULT QuenlinImpl::SetEnvelopeBytes(const char* bytes, size_t length, VARIANT_BOOL* pResult) {
  // Null bytes are allowed only with a zero length, matching the skipped memcpy in StoreEnvelope.
  if (pResult == nullptr || (bytes == nullptr && length != 0)) return E_POINTER;
  *pResult = Vb(StoreEnvelope(bytes, length));
  return S_OK;
}

HRESULT QuenlinImpl::AdoptEnvelopeBytes(char* block, size_t length, VARIANT_BOOL* pResult) {
  if (pResult == nullptr || block == nullptr) return E_POINTER;
  *pResult = Vb(length <= UINT32_MAX);
  if (length <= UINT32_MAX) message_->SetEnvelopeBytes(block, static_cast<uint32_t>(length));
  return S_OK;
}

HRESULT QuenlinImpl::GetEnvelopeBytes(std::string* out, VARIANT_BOOL* pResult) {
  if (out == nullptr || pResult == nullptr) return E_POINTER;
  try {
    // A null envelope is replaced by an empty literal because assign needs a valid pointer even
    // when the length is zero.
    out->assign(message_->EnvelopeBytes() ? message_->EnvelopeBytes() : "",
                message_->EnvelopeLength());
  } catch (const std::bad_alloc&) {
    out->clear();
    *pResult = VARIANT_FALSE;
    return S_OK;
  }
  *pResult = VARIANT_TRUE;
  return S_OK;
}

HRESULT QuenlinImpl::TakeEnvelopeBytes(char** block, size_t* length, VARIANT_BOOL* pResult) {
  if (block == nullptr || length == nullptr || pResult == nullptr) return E_POINTER;
  uint32_t taken = 0;
  *block = message_->TakeEnvelopeBytes(&taken);
  *length = taken;
  *pResult = Vb(*block != nullptr);
  return S_OK;
}

// ---- fault ---------------------------------------------------------------------

HRESULT QuenlinImpl::SetSOAPFault(BSTR bstrFaultCode, BSTR bstrFaultCodeNS, BSTR bstrFaultString,
                                  VARIANT_BOOL bNeedDetail, VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->SetFault(In(bstrFaultCode), In(bstrFaultCodeNS), In(bstrFaultString), u"",
                                   IsTrue(bNeedDetail)));
  // The detail text is passed empty; `bNeedDetail` is passed on as given.
  return S_OK;
}

HRESULT QuenlinImpl::SetSOAP12Fault(BSTR bstrCode, BSTR bstrCodeNS, BSTR bstrSubcode,
                                    BSTR bstrSubcodeNS, BSTR bstrReason, BSTR bstrReasonLangId,
                                    VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->SetFault12(
      In(bstrCode), In(bstrCodeNS), In(bstrSubcode), In(bstrSubcodeNS),
      {{std::u16string(In(bstrReasonLangId)), std::u16string(In(bstrReason))}}, u"", false));
  return S_OK;
}

HRESULT QuenlinImpl::AddSOAP12ReasonText(BSTR bstrText, BSTR bstrLangId) {
  // The message takes the language first, so the two arguments are swapped from the order of the
  // interface.
  message_->SetReason(In(bstrLangId), In(bstrText));
  return S_OK;
}

HRESULT QuenlinImpl::GetSOAP12ReasonText(BSTR bstrLangId, BSTR* pbstrText, VARIANT_BOOL* pResult) {
  std::u16string text;
  *pResult = Vb(message_->GetReason(In(bstrLangId), &text));
  *pbstrText = *pResult ? SysAllocString(text) : nullptr;
  return S_OK;
}

HRESULT QuenlinImpl::GetFirstSOAP12ReasonText(BSTR* pbstrText, BSTR* pbstrLangId, LONG* plPosition,
                                              VARIANT_BOOL* pResult) {
  std::u16string language, text;
  // The walk starts from a fresh position. The value is written back only on success, for the
  // caller to pass to GetNext.
  int32_t position = 0;
  *pResult = Vb(message_->FirstReason(&language, &text, &position));
  if (*pResult) {
    Put(pbstrText, text);
    Put(pbstrLangId, language);
    *plPosition = position;
  } else {
    *pbstrText = nullptr;
    *pbstrLangId = nullptr;
  }
  return S_OK;
}

HRESULT QuenlinImpl::GetNextSOAP12ReasonText(BSTR* pbstrText, BSTR* pbstrLangId, LONG* plPosition,
                                             VARIANT_BOOL* pResult) {
  std::u16string language, text;
  // The caller's position is read as the input, so it must be the one the previous First or Next
  // call returned.
  int32_t position = *plPosition;
  *pResult = Vb(message_->NextReason(&language, &text, &position));
  if (*pResult) {
    Put(pbstrText, text);
    Put(pbstrLangId, language);
    *plPosition = position;
  } else {
    *pbstrText = nullptr;
    *pbstrLangId = nullptr;
  }
  return S_OK;
}

HRESULT QuenlinImpl::ClearSOAPFault() {
  // Only the fault is cleared here; ClearFaultHeaderElems and ClearFaultDetailElems remove the
  // fault's header blocks and details.
  message_->ClearFault();
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPFaultCode(BSTR* bstrFaultCode) {
  Put(bstrFaultCode, message_->GetFaultCode());
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPFaultCodeNS(BSTR* bstrFaultCodeNS) {
  Put(bstrFaultCodeNS, message_->GetFaultCodeNamespace());
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPFaultString(BSTR* bstrFaultString) {
  Put(bstrFaultString, message_->GetFaultString());
  return S_OK;
}
HRESULT QuenlinImpl::GetSOAPFaultNode(BSTR* bstrFaultNode) {
  // Like the getters above, this allocates a new BSTR even when the field is empty.
  Put(bstrFaultNode, message_->GetFaultNode());
  return S_OK;
}

// ---- roles ---------------------------------------------------------------------

HRESULT QuenlinImpl::SetRoles(VARIANT varRoles, VARIANT_BOOL* pResult) {
  *pResult = VARIANT_FALSE;
  const VARIANT* v = &varRoles;
  // The same single by-reference unwrap as for byte arrays, applied here to an array of variants.
  if (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
  SAFEARRAY* array = nullptr;
  if (v->vt == (VT_ARRAY | VT_VARIANT)) {
    array = v->parray;
  } else if (v->vt == (VT_ARRAY | VT_VARIANT | VT_BYREF) && v->pparray) {
    array = *v->pparray;
  }
  // Anything but a one-dimensional array of variants leaves `*pResult` false and still returns
  // S_OK.
  if (!array || SafeArrayGetDim(array) != 1) return S_OK;
  // An array with no elements has bounds 0 and -1. The loop then never runs, and AddRoles receives
  // an empty list with a true answer.
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return S_OK;
  }
  // Every element is checked before any role is added.
  std::vector<std::u16string> roles;
  // A 64-bit counter means `++i` cannot overflow when `upper` is the largest LONG.
  for (int64_t i = lower; i <= upper; ++i) {
    const LONG index = static_cast<LONG>(i);
    void* slot = nullptr;
    if (FAILED(SafeArrayPtrOfIndex(array, &index, &slot))) return S_OK;
    const VARIANT* element = static_cast<const VARIANT*>(slot);
    // Elements may be variants passed by reference, or BSTRs passed by reference. Both are read
    // through one level.
    if (element->vt == (VT_VARIANT | VT_BYREF) && element->pvarVal) element = element->pvarVal;
    if (element->vt == VT_BSTR) {
      roles.emplace_back(BstrView(element->bstrVal));
    } else if (element->vt == (VT_BSTR | VT_BYREF) && element->pbstrVal) {
      roles.emplace_back(BstrView(*element->pbstrVal));
    } else {
      // A single element that is not a string refuses the whole call.
      return S_OK;
    }
  }
  message_->AddRoles(roles);
  *pResult = VARIANT_TRUE;
  return S_OK;
}

HRESULT QuenlinImpl::GetRoles(VARIANT* pvarRoles) {
  VariantInit(pvarRoles);
  const auto& roles = message_->Roles();
  // The vector is zero-based. Each role goes into the slot its loop index names.
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(roles.size()));
  if (!array) return E_OUTOFMEMORY;
  LONG index = 0;
  for (const std::u16string& role : roles) {
    Variant item;
    item.vt = VT_BSTR;
    item.bstrVal = SysAllocString(role);
    // SafeArrayPutElement stores a copy of `item`. A failed put is not checked, and that slot
    // stays VT_EMPTY.
    SafeArrayPutElement(array, &index, &item);
    ++index;
  }
  pvarRoles->vt = VT_ARRAY | VT_VARIANT;
  pvarRoles->parray = array;
  return S_OK;
}

HRESULT QuenlinImpl::GetMUHeaderBlocks(VARIANT* pvarBlocks) {
  VariantInit(pvarBlocks);
  std::vector<const MessageElement*> blocks;
  message_->CollectMustUnderstandBlocks(&blocks);
  // There are two rows and one column per block. Row 0 is the namespace and row 1 the local name,
  // indexed as {row, i}. With three blocks that is a 2×3 array of six strings. With none, the
  // array is still created, with an empty second dimension.
  const SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(blocks.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (!array) return E_FAIL;
  for (size_t i = 0; i < blocks.size(); ++i) {
    for (LONG row = 0; row < 2; ++row) {
      const LONG indices[2] = {row, static_cast<LONG>(i)};
      void* slot = nullptr;
      if (FAILED(SafeArrayPtrOfIndex(array, indices, &slot))) continue;
      // Made in place: the array owns it from here.
      auto* item = static_cast<VARIANT*>(slot);
      if (BSTR text = SysAllocString(row == 0 ? blocks[i]->namespace_uri : blocks[i]->local_name)) {
        // Elements of a new array start as VT_EMPTY, so they are written directly. A failed
        // SysAllocString leaves that slot empty.
        item->vt = VT_BSTR;
        item->bstrVal = text;
      }
    }
  }
  pvarBlocks->vt = VT_ARRAY | VT_VARIANT;
  pvarBlocks->parray = array;
  return S_OK;
}

// ---- header blocks -------------------------------------------------------------

HRESULT QuenlinImpl::GetNumHeaderElems(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->HeaderBlocks().size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumHeaderElemsLiteral(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->LiteralHeaderBlocks().size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumFaultHeaderElems(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->FaultHeaderBlocks().size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumFaultHeaderElemsLiteral(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->LiteralFaultHeaderBlocks().size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumMethodParams(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->MethodParams().size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumFaultDetailElems(LONG* plCount) {
  *plCount = static_cast<LONG>(message_->FaultDetails().size());
  return S_OK;
}
// True selects the request's attachments and false the response's, the same flag that
// AddAttachment and FindAttachment take.
HRESULT QuenlinImpl::GetNumReqAttachments(LONG* pNbr) {
  *pNbr = static_cast<LONG>(message_->Attachments(true).size());
  return S_OK;
}
HRESULT QuenlinImpl::GetNumRespAttachments(LONG* pNbr) {
  *pNbr = static_cast<LONG>(message_->Attachments(false).size());
  return S_OK;
}

HRESULT QuenlinImpl::AddHeaderElem(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                   VARIANT_BOOL bMustUnderstand, BSTR bstrActorURI,
                                   VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddHeaderBlock(In(bstrNamespaceURI), In(bstrName), varContent,
                                         IsTrue(bMustUnderstand), In(bstrActorURI), false, false));
  return S_OK;
}
HRESULT QuenlinImpl::AddHeaderElem12(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                     VARIANT_BOOL bMustUnderstand, BSTR bstrRoleURI,
                                     VARIANT_BOOL bRelay, VARIANT_BOOL* pResult) {
  *pResult =
      Vb(message_->AddHeaderBlock(In(bstrNamespaceURI), In(bstrName), varContent,
                                  IsTrue(bMustUnderstand), In(bstrRoleURI), IsTrue(bRelay), false));
  return S_OK;
}
HRESULT QuenlinImpl::AddFaultHeaderElem(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                        VARIANT_BOOL bMustUnderstand, BSTR bstrActorURI,
                                        VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddFaultHeaderBlock(In(bstrNamespaceURI), In(bstrName), varContent,
                                              IsTrue(bMustUnderstand), In(bstrActorURI), false));
  return S_OK;
}
HRESULT QuenlinImpl::AddFaultHeaderElem12(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                          VARIANT_BOOL bMustUnderstand, BSTR bstrRoleURI,
                                          VARIANT_BOOL bRelay, VARIANT_BOOL* pResult) {
  *pResult =
      Vb(message_->AddFaultHeaderBlock(In(bstrNamespaceURI), In(bstrName), varContent,
                                       IsTrue(bMustUnderstand), In(bstrRoleURI), IsTrue(bRelay)));
  return S_OK;
}
HRESULT QuenlinImpl::AddHeaderElemLiteral(BSTR bstrNamespaceURI, BSTR bstrName, BSTR bstrLiteralXML,
                                          VARIANT_BOOL bMustUnderstand, BSTR bstrActorURI,
                                          BSTR bstrEncodingStyle, VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddLiteralHeaderBlock(
      In(bstrNamespaceURI), In(bstrName), In(bstrLiteralXML), IsTrue(bMustUnderstand),
      In(bstrActorURI), false, In(bstrEncodingStyle), false));
  return S_OK;
}
HRESULT QuenlinImpl::AddHeaderElemLiteral12(BSTR bstrNamespaceURI, BSTR bstrName,
                                            BSTR bstrLiteralXML, VARIANT_BOOL bMustUnderstand,
                                            BSTR bstrRoleURI, VARIANT_BOOL bRelay,
                                            BSTR bstrEncodingStyle, VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddLiteralHeaderBlock(
      In(bstrNamespaceURI), In(bstrName), In(bstrLiteralXML), IsTrue(bMustUnderstand),
      In(bstrRoleURI), IsTrue(bRelay), In(bstrEncodingStyle), false));
  return S_OK;
}
HRESULT QuenlinImpl::AddFaultHeaderElemLiteral(BSTR bstrNamespaceURI, BSTR bstrName,
                                               BSTR bstrLiteralXML, VARIANT_BOOL bMustUnderstand,
                                               BSTR bstrActorURI, BSTR bstrEncodingStyle,
                                               VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddLiteralFaultHeaderBlock(
      In(bstrNamespaceURI), In(bstrName), In(bstrLiteralXML), IsTrue(bMustUnderstand),
      In(bstrActorURI), false, In(bstrEncodingStyle)));
  return S_OK;
}
HRESULT QuenlinImpl::AddFaultHeaderElemLiteral12(BSTR bstrNamespaceURI, BSTR bstrName,
                                                 BSTR bstrLiteralXML, VARIANT_BOOL bMustUnderstand,
                                                 BSTR bstrRoleURI, VARIANT_BOOL bRelay,
                                                 BSTR bstrEncodingStyle, VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddLiteralFaultHeaderBlock(
      In(bstrNamespaceURI), In(bstrName), In(bstrLiteralXML), IsTrue(bMustUnderstand),
      In(bstrRoleURI), IsTrue(bRelay), In(bstrEncodingStyle)));
  return S_OK;
}

namespace {

// Encoded header block walkers; `relay` null for the SOAP 1.1 forms.
HRESULT WalkBlock(const RecordList<HeaderBlock>& list, bool first, BSTR* ns, BSTR* name,
                  VARIANT* content, VARIANT_BOOL* must_understand, BSTR* role, VARIANT_BOOL* relay,
                  LONG* position, VARIANT_BOOL* result) {
  HeaderBlock* block = nullptr;
  if (!Step(list, first, position, &block)) {
    // At the end of the list the content is initialised, so the caller holds VT_EMPTY. The other
    // outs are left untouched.
    VariantInit(content);
    *result = VARIANT_FALSE;
    return S_OK;
  }
  Put(ns, block->namespace_uri);
  Put(name, block->local_name);
  *must_understand = Vb(block->must_understand);
  Put(role, block->role);
  if (relay) *relay = Vb(block->relay);
  *result = VARIANT_TRUE;
  // By now the strings are allocated and `*result` is true. A failing content copy is reported
  // only through the returned HRESULT.
  return CopyOut(content, block->content);
}

HRESULT WalkLiteral(const RecordList<LiteralHeaderBlock>& list, bool first, BSTR* ns, BSTR* name,
                    BSTR* literal, VARIANT_BOOL* must_understand, BSTR* role, VARIANT_BOOL* relay,
                    BSTR* encoding, LONG* position, VARIANT_BOOL* result) {
  LiteralHeaderBlock* block = nullptr;
  // At the end, every out except `*result` is left as the caller passed it.
  if (!Step(list, first, position, &block)) {
    *result = VARIANT_FALSE;
    return S_OK;
  }
  Put(ns, block->namespace_uri);
  Put(name, block->local_name);
  Put(literal, block->LiteralXml());
  *must_understand = Vb(block->must_understand);
  Put(role, block->role);
  if (relay) *relay = Vb(block->relay);
  Put(encoding, block->encoding_style);
  *result = VARIANT_TRUE;
  return S_OK;
}

}  // namespace

// The SOAP 1.1 walkers pass a null relay, and the actor URI takes the role slot.
#define QV_WALK_BLOCK(Method, list, first)                                                     \
  HRESULT QuenlinImpl::Method(BSTR* pbstrNamespaceURI, BSTR* pbstrName, VARIANT* pvarContent,  \
                              VARIANT_BOOL* pbMustUnderstand, BSTR* pbstrActorURI,             \
                              LONG* plPosition, VARIANT_BOOL* pResult) {                       \
    return WalkBlock(list, first, pbstrNamespaceURI, pbstrName, pvarContent, pbMustUnderstand, \
                     pbstrActorURI, nullptr, plPosition, pResult);                             \
  }
QV_WALK_BLOCK(GetFirstHeaderElem, message_->HeaderBlocks(), true)
QV_WALK_BLOCK(GetNextHeaderElem, message_->HeaderBlocks(), false)
QV_WALK_BLOCK(GetFirstFaultHeaderElem, message_->FaultHeaderBlocks(), true)
QV_WALK_BLOCK(GetNextFaultHeaderElem, message_->FaultHeaderBlocks(), false)
#undef QV_WALK_BLOCK

#define QV_WALK_BLOCK12(Method, list, first)                                                    \
  HRESULT QuenlinImpl::Method(BSTR* pbstrNamespaceURI, BSTR* pbstrName, VARIANT* pvarContent,   \
                              VARIANT_BOOL* pbMustUnderstand, BSTR* pbstrRoleURI,               \
                              VARIANT_BOOL* pbRelay, LONG* plPosition, VARIANT_BOOL* pResult) { \
    return WalkBlock(list, first, pbstrNamespaceURI, pbstrName, pvarContent, pbMustUnderstand,  \
                     pbstrRoleURI, pbRelay, plPosition, pResult);                               \
  }
QV_WALK_BLOCK12(GetFirstHeaderElem12, message_->HeaderBlocks(), true)
QV_WALK_BLOCK12(GetNextHeaderElem12, message_->HeaderBlocks(), false)
QV_WALK_BLOCK12(GetFirstFaultHeaderElem12, message_->FaultHeaderBlocks(), true)
QV_WALK_BLOCK12(GetNextFaultHeaderElem12, message_->FaultHeaderBlocks(), false)
#undef QV_WALK_BLOCK12

#define QV_WALK_LITERAL(Method, list, first)                                                       \
  HRESULT QuenlinImpl::Method(BSTR* pbstrNamespaceURI, BSTR* pbstrName, BSTR* pbstrLiteralXML,     \
                              VARIANT_BOOL* pbMustUnderstand, BSTR* pbstrActorURI,                 \
                              BSTR* pbstrEncodingStyle, LONG* plPosition, VARIANT_BOOL* pResult) { \
    return WalkLiteral(list, first, pbstrNamespaceURI, pbstrName, pbstrLiteralXML,                 \
                       pbMustUnderstand, pbstrActorURI, nullptr, pbstrEncodingStyle, plPosition,   \
                       pResult);                                                                   \
  }
QV_WALK_LITERAL(GetFirstHeaderElemLiteral, message_->LiteralHeaderBlocks(), true)
QV_WALK_LITERAL(GetNextHeaderElemLiteral, message_->LiteralHeaderBlocks(), false)
QV_WALK_LITERAL(GetFirstFaultHeaderElemLiteral, message_->LiteralFaultHeaderBlocks(), true)
QV_WALK_LITERAL(GetNextFaultHeaderElemLiteral, message_->LiteralFaultHeaderBlocks(), false)
#undef QV_WALK_LITERAL

#define QV_WALK_LITERAL12(Method, list, first)                                                   \
  HRESULT QuenlinImpl::Method(BSTR* pbstrNamespaceURI, BSTR* pbstrName, BSTR* pbstrLiteralXML,   \
                              VARIANT_BOOL* pbMustUnderstand, BSTR* pbstrRoleURI,                \
                              VARIANT_BOOL* pbRelay, BSTR* pbstrEncodingStyle, LONG* plPosition, \
                              VARIANT_BOOL* pResult) {                                           \
    return WalkLiteral(list, first, pbstrNamespaceURI, pbstrName, pbstrLiteralXML,               \
                       pbMustUnderstand, pbstrRoleURI, pbRelay, pbstrEncodingStyle, plPosition,  \
                       pResult);                                                                 \
  }
QV_WALK_LITERAL12(GetFirstHeaderElemLiteral12, message_->LiteralHeaderBlocks(), true)
QV_WALK_LITERAL12(GetNextHeaderElemLiteral12, message_->LiteralHeaderBlocks(), false)
QV_WALK_LITERAL12(GetFirstFaultHeaderElemLiteral12, message_->LiteralFaultHeaderBlocks(), true)
QV_WALK_LITERAL12(GetNextFaultHeaderElemLiteral12, message_->LiteralFaultHeaderBlocks(), false)
#undef QV_WALK_LITERAL12

HRESULT QuenlinImpl::GetHeaderElem(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT* pvarContent,
                                   VARIANT_BOOL* pResult) {
  VariantInit(pvarContent);
  *pResult = Vb(message_->TakeHeaderBlock(In(bstrNamespaceURI), In(bstrName), pvarContent));
  return S_OK;
}

HRESULT QuenlinImpl::GetHeaderElemLiteral(BSTR bstrNamespaceURI, BSTR bstrName,
                                          BSTR* pbstrLiteralXML, VARIANT_BOOL* pResult) {
  std::u16string literal;
  *pResult = Vb(message_->TakeLiteralHeaderBlock(In(bstrNamespaceURI), In(bstrName), &literal));
  // The text is returned only on success; otherwise `pbstrLiteralXML` is left as the caller passed
  // it.
  if (*pResult) Put(pbstrLiteralXML, literal);
  return S_OK;
}

namespace {

// The elements of a block in document order, as its parse kept them. The
// parse refused anything nested deeper than the XML limit.
void SendRecord(const Accessor& record, IquenlinElementSink& sink) {
  // Start comes before the children and End after them, carrying the text. For `<a><b/></a>` the
  // sink sees Start a, Start b, End b, End a.
  sink.StartElement(record.namespace_uri, record.local_name);
  for (const Accessor* child : record.children) SendRecord(*child, sink);
  sink.EndElement(record.namespace_uri, record.local_name, record.Text());
}

}  // namespace

HRESULT QuenlinImpl::TakeHeaderElemRead(BSTR bstrNamespaceURI, BSTR bstrName,
                                        IquenlinElementSink* sink, BSTR* pbstrLiteralXML,
                                        VARIANT_BOOL* pResult) {
  if (sink == nullptr || pbstrLiteralXML == nullptr || pResult == nullptr) return E_POINTER;
  *pbstrLiteralXML = nullptr;
  *pResult = Vb(message_->TakeLiteralHeaderBlock(
      In(bstrNamespaceURI), In(bstrName), [&](const LiteralHeaderBlock& block) {
        // A block that still has its parsed record is streamed to the sink as elements. Otherwise
        // its literal XML comes back as text.
        if (const Accessor* record = block.PendingRecord()) {
          SendRecord(*record, *sink);
        } else {
          Put(pbstrLiteralXML, block.LiteralXml());
        }
      }));
  return S_OK;
}

HRESULT QuenlinImpl::AddHeaderElemWritten(BSTR bstrNamespaceURI, BSTR bstrName,
                                          std::u16string_view literal, VARIANT_BOOL bMustUnderstand,
                                          BSTR bstrActorURI, VARIANT_BOOL bFaultList,
                                          VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  *pResult =
      Vb(message_->AddWrittenHeaderBlock(IsTrue(bFaultList), In(bstrNamespaceURI), In(bstrName),
                                         literal, IsTrue(bMustUnderstand), In(bstrActorURI)));
  return S_OK;
}

HRESULT QuenlinImpl::ClearHeaderElems() {
  // Header blocks and fault header blocks are kept and cleared separately.
  message_->ClearHeaderBlocks();
  return S_OK;
}
HRESULT QuenlinImpl::ClearFaultHeaderElems() {
  message_->ClearFaultHeaderBlocks();
  return S_OK;
}

// ---- parameters and body ---------------------------------------------------------

HRESULT QuenlinImpl::AddMethodParam(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                    VARIANT_BOOL bIsInParam, VARIANT_BOOL bIsOutParam,
                                    VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddMethodParam(In(bstrNamespaceURI), In(bstrName), varContent,
                                         IsTrue(bIsInParam), IsTrue(bIsOutParam)));
  return S_OK;
}

namespace {

HRESULT WalkParam(const RecordList<MethodParam>& list, bool first, BSTR* ns, BSTR* name,
                  VARIANT* content, VARIANT_BOOL* is_in, VARIANT_BOOL* is_out, LONG* position,
                  VARIANT_BOOL* result) {
  MethodParam* param = nullptr;
  if (!Step(list, first, position, &param)) {
    // At the end of the list only the content is made valid (VT_EMPTY); the other outs are left as
    // they were.
    VariantInit(content);
    *result = VARIANT_FALSE;
    return S_OK;
  }
  Put(ns, param->namespace_uri);
  Put(name, param->local_name);
  *is_in = Vb(param->is_in);
  *is_out = Vb(param->is_out);
  *result = VARIANT_TRUE;
  // As with header blocks, a content copy that fails is reported through the HRESULT after
  // `*result` has been set.
  return CopyOut(content, param->content);
}

HRESULT WalkDetail(const RecordList<MessageElement>& list, bool first, BSTR* ns, BSTR* name,
                   VARIANT* content, LONG* position, VARIANT_BOOL* result) {
  MessageElement* detail = nullptr;
  // Same protocol as the parameter walk: the position only moves forward when a detail is found.
  if (!Step(list, first, position, &detail)) {
    VariantInit(content);
    *result = VARIANT_FALSE;
    return S_OK;
  }
  Put(ns, detail->namespace_uri);
  Put(name, detail->local_name);
  *result = VARIANT_TRUE;
  return CopyOut(content, detail->content);
}

}  // namespace

HRESULT QuenlinImpl::GetFirstMethodParam(BSTR* pbstrNamespaceURI, BSTR* pbstrName,
                                         VARIANT* pvarContent, VARIANT_BOOL* pbIsInParam,
                                         VARIANT_BOOL* pbIsOutParam, LONG* plPosition,
                                         VARIANT_BOOL* pResult) {
  // Passing true starts from the first parameter, and the position is written back for
  // GetNextMethodParam.
  return WalkParam(message_->MethodParams(), true, pbstrNamespaceURI, pbstrName, pvarContent,
                   pbIsInParam, pbIsOutParam, plPosition, pResult);
}
HRESULT QuenlinImpl::GetNextMethodParam(BSTR* pbstrNamespaceURI, BSTR* pbstrName,
                                        VARIANT* pvarContent, VARIANT_BOOL* pbIsInParam,
                                        VARIANT_BOOL* pbIsOutParam, LONG* plPosition,
                                        VARIANT_BOOL* pResult) {
  return WalkParam(message_->MethodParams(), false, pbstrNamespaceURI, pbstrName, pvarContent,
                   pbIsInParam, pbIsOutParam, plPosition, pResult);
}
HRESULT QuenlinImpl::ClearMethodParams() {
  message_->ClearMethodParams();
  return S_OK;
}
HRESULT QuenlinImpl::SetBodyElemLiteral(BSTR bstrLiteralXML, BSTR bstrEncodingStyle,
                                        VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->SetLiteralBody(In(bstrLiteralXML), In(bstrEncodingStyle)));
  return S_OK;
}
HRESULT QuenlinImpl::GetBodyElemLiteral(BSTR* pbstrLiteralXML, VARIANT_BOOL* pResult) {
  std::u16string literal;
  *pResult = Vb(message_->GetLiteralBody(&literal));
  // As with literal header blocks, the out is only written on success.
  if (*pResult) Put(pbstrLiteralXML, literal);
  return S_OK;
}

// ---- fault details -------------------------------------------------------------

HRESULT QuenlinImpl::AddFaultDetailElem(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT varContent,
                                        VARIANT_BOOL* pResult) {
  *pResult = Vb(message_->AddFaultDetail(In(bstrNamespaceURI), In(bstrName), varContent));
  return S_OK;
}
HRESULT QuenlinImpl::GetFirstFaultDetailElem(BSTR* pbstrNamespaceURI, BSTR* pbstrName,
                                             VARIANT* pvarContent, LONG* plPosition,
                                             VARIANT_BOOL* pResult) {
  return WalkDetail(message_->FaultDetails(), true, pbstrNamespaceURI, pbstrName, pvarContent,
                    plPosition, pResult);
}
HRESULT QuenlinImpl::GetNextFaultDetailElem(BSTR* pbstrNamespaceURI, BSTR* pbstrName,
                                            VARIANT* pvarContent, LONG* plPosition,
                                            VARIANT_BOOL* pResult) {
  return WalkDetail(message_->FaultDetails(), false, pbstrNamespaceURI, pbstrName, pvarContent,
                    plPosition, pResult);
}
HRESULT QuenlinImpl::GetFaultDetailElem(BSTR bstrNamespaceURI, BSTR bstrName, VARIANT* pvarContent,
                                        VARIANT_BOOL* pResult) {
  // The out is initialised first, so a detail that is not found leaves VT_EMPTY.
  VariantInit(pvarContent);
  *pResult = Vb(message_->FindFaultDetail(In(bstrNamespaceURI), In(bstrName), pvarContent));
  return S_OK;
}
HRESULT QuenlinImpl::ClearFaultDetailElems() {
  message_->ClearFaultDetails();
  return S_OK;
}

// ---- attachments ---------------------------------------------------------------

namespace {

bool AddAttachment(SoapMessage& message, bool request, BSTR id, BSTR type, LONG tnf,
                   IUnknown* storage, const VARIANT& options) {
  std::vector<uint8_t> bytes;
  // Options that are not a byte array are sent as no options (null, 0) rather than refusing the
  // attachment.
  const bool has_options = ReadBytes(options, &bytes);
  // A negative `tnf` wraps when cast: -1 arrives as 4294967295.
  return message.AddAttachment(request, In(id), In(type), static_cast<uint32_t>(tnf), storage,
                               has_options ? bytes.data() : nullptr,
                               has_options ? bytes.size() : 0);
}

HRESULT WalkAttachment(const RecordList<dime::DimePayload>& list, bool first, BSTR* id, BSTR* type,
                       LONG* tnf, IUnknown** storage, VARIANT* options, LONG* position,
                       VARIANT_BOOL* result) {
  dime::DimePayload* payload = nullptr;
  if (!Step(list, first, position, &payload)) {
    *result = VARIANT_FALSE;
    return S_OK;
  }
  // The id is written here because a walk, unlike a lookup, does not know which record it reached.
  PutAttachment(*payload, id, type, tnf, storage, options);
  *result = VARIANT_TRUE;
  return S_OK;
}

}  // namespace

HRESULT QuenlinImpl::AddDIMEAttachmentReq(BSTR bstrId, BSTR bstrType, LONG TNF, IUnknown* pIUnknown,
                                          VARIANT Options, VARIANT_BOOL* pResult) {
  *pResult = Vb(AddAttachment(*message_, true, bstrId, bstrType, TNF, pIUnknown, Options));
  return S_OK;
}
HRESULT QuenlinImpl::AddDIMEAttachmentResp(BSTR bstrId, BSTR bstrType, LONG TNF,
                                           IUnknown* pIUnknown, VARIANT Options,
                                           VARIANT_BOOL* pResult) {
  *pResult = Vb(AddAttachment(*message_, false, bstrId, bstrType, TNF, pIUnknown, Options));
  return S_OK;
}

#define QV_WALK_ATTACHMENT(Method, request, first)                                               \
  HRESULT QuenlinImpl::Method(BSTR* pbstrId, BSTR* pbstrType, LONG* pTNF, IUnknown** ppIUnknown, \
                              VARIANT* Options, LONG* plPosition, VARIANT_BOOL* pResult) {       \
    return WalkAttachment(message_->Attachments(request), first, pbstrId, pbstrType, pTNF,       \
                          ppIUnknown, Options, plPosition, pResult);                             \
  }
QV_WALK_ATTACHMENT(GetFirstDIMEAttachmentReq, true, true)
QV_WALK_ATTACHMENT(GetNextDIMEAttachmentReq, true, false)
QV_WALK_ATTACHMENT(GetFirstDIMEAttachmentResp, false, true)
QV_WALK_ATTACHMENT(GetNextDIMEAttachmentResp, false, false)
#undef QV_WALK_ATTACHMENT

HRESULT QuenlinImpl::GetDIMEAttachmentReq(BSTR bstrId, BSTR* pbstrType, LONG* pTNF,
                                          IUnknown** ppIUnknown, VARIANT* Options,
                                          VARIANT_BOOL* pResult) {
  // True selects the request attachments, as in GetNumReqAttachments.
  const dime::DimePayload* payload = message_->FindAttachment(true, In(bstrId));
  *pResult = Vb(payload != nullptr);
  // The id is not written back, since the caller already supplied it.
  if (payload) PutAttachment(*payload, nullptr, pbstrType, pTNF, ppIUnknown, Options);
  return S_OK;
}
HRESULT QuenlinImpl::GetDIMEAttachmentResp(BSTR bstrId, BSTR* pbstrType, LONG* pTNF,
                                           IUnknown** ppIUnknown, VARIANT* Options,
                                           VARIANT_BOOL* pResult) {
  // The same lookup as GetDIMEAttachmentReq, in the response attachments.
  const dime::DimePayload* payload = message_->FindAttachment(false, In(bstrId));
  *pResult = Vb(payload != nullptr);
  if (payload) PutAttachment(*payload, nullptr, pbstrType, pTNF, ppIUnknown, Options);
  return S_OK;
}

namespace {

// Dispatch ids of the contract (see interfaces/quenlin.h).
constexpr DISPID kIsSOAPFault = 4;
// Each of these ids names the method that a prepared answer stands in for.
constexpr DISPID kIsRequestPhase = 44;
constexpr DISPID kGetServiceName = 56;
constexpr DISPID kGetSOAPVersion = 84;
// The methods that change none of the answers (taking a header block out of
// the list counts: what a take answers is given once; adding a fault header
// block counts too). Anything else may set or clear the fault, the phase or
// the version, or add a header block.
constexpr DISPID kSnapshotKeeps[] = {
    4,  5,  7,  8,  9,  10, 12, 13, 16, 18, 20, 22, 24, 29, 30, 31, 32, 33, 34, 35, 37, 39,
    40, 44, 48, 50, 51, 52, 53, 54, 55, 56, 57, 59, 60, 62, 63, 64, 65, 66, 67, 68, 70, 71,
    73, 76, 77, 78, 79, 80, 81, 82, 83, 84, 87, 88, 90, 91, 93, 94, 95, 96, 97, 98, 99, 100,
};
// Used both for answers to a take by name and for the fixed answer to a name that finds nothing.
constexpr DISPID kGetHeaderElem = 9;
constexpr DISPID kGetHeaderElemLiteral = 62;
// Adding a header block or a fault header block (each form) and setting the
// fault answer true whatever they are given, unless memory runs out.
constexpr DISPID kTrueWrites[] = {6, 33, 61, 66, 89, 92, 95, 98, 26, 27};
// Literal blocks are written as text for the answers only up to this many
// characters in all: most are never read as text.
constexpr size_t kMaxLiteralAnswerChars = 16 * 1024;

// A VT_BOOL Variant holding the given value, used as a prepared answer's result.
Variant BoolValue(bool value) {
  Variant v;
  v.vt = VT_BOOL;
  v.boolVal = Vb(value);
  return v;
}
Variant TrueValue() { return BoolValue(true); }

// What a processor asks on every call: the fault flag, the phase, the
// service and the version.
void AddStateAnswers(const SoapMessage& m, std::vector<com::remote::CallAnswer>* answers) {
  // Fault and phase are answered as results, service and version as out values. All four are read
  // from the message now.
  com::remote::CallAnswer fault, phase, service, version;
  fault.dispid = kIsSOAPFault;
  fault.result = BoolValue(m.IsFault());
  phase.dispid = kIsRequestPhase;
  phase.result = BoolValue(m.IsRequestPhase());
  service.dispid = kGetServiceName;
  service.outs.push_back(Variant::FromText(m.GetServiceName()));
  version.dispid = kGetSOAPVersion;
  version.outs.push_back(Variant::FromI4(m.GetSoapVersion()));
  // Moved in the fixed order fault, phase, service, version.
  for (com::remote::CallAnswer* a : {&fault, &phase, &service, &version}) {
    answers->push_back(std::move(*a));
  }
}

// The answer to taking the block named by the first two values of `match`.
com::remote::CallAnswer TakeAnswer(DISPID dispid, std::u16string_view ns,
                                   std::u16string_view name) {
  // The namespace and name go into `match`, so the answer applies only to a call naming that
  // block.
  com::remote::CallAnswer a;
  a.dispid = dispid;
  a.match.push_back(Variant::FromText(ns));
  a.match.push_back(Variant::FromText(name));
  return a;
}

// What taking each targeted block by its name answers: its content (its
// text), once, the take itself still made here. A block a take leaves in
// place, or one whose text would cost too much, is asked of the message
// (any other name finds none: FixedAnswers).
void AddTakeAnswers(const SoapMessage& m, std::vector<com::remote::CallAnswer>* answers) {
  // Sets the answer to true, and marks it both to be replayed and to be given just once.
  auto fill = [](com::remote::CallAnswer* a, bool stays) {
    if (stays) return false;  // its answer would change once taken
    a->result = TrueValue();
    a->replay = true;
    a->once = true;
    return true;
  };
  for (const auto& block : m.HeaderBlocks()) {
    bool stays = false;
    // Only the block a take by that name would find gets an answer. If two blocks share a
    // namespace and name, only the first one found is answered.
    if (m.FindTakenHeaderBlock(block->namespace_uri, block->local_name, &stays) != block.get()) {
      continue;  // not the first one a take finds
    }
    com::remote::CallAnswer a = TakeAnswer(kGetHeaderElem, block->namespace_uri, block->local_name);
    Variant content;
    // `fill` is called first, so the answer may already be marked true when the copy fails. The
    // `else` branch therefore rebuilds it from scratch before marking it to be asked of the
    // message.
    if (fill(&a, stays) && SUCCEEDED(VariantCopy(&content, &block->content))) {
      a.outs.push_back(std::move(content));
    } else {
      a = TakeAnswer(kGetHeaderElem, block->namespace_uri, block->local_name);
      a.ask = true;
    }
    answers->push_back(std::move(a));
  }
  // The budget is checked before each block is added, so the last text can pass it. With two
  // 10000-character blocks, both are answered (0 and 10000 are under 16384), leaving 20000; a
  // third block is asked.
  size_t chars = 0;
  for (const auto& block : m.LiteralHeaderBlocks()) {
    bool stays = false;
    if (m.FindTakenLiteralHeaderBlock(block->namespace_uri, block->local_name, &stays) !=
        block.get()) {
      continue;
    }
    com::remote::CallAnswer a =
        TakeAnswer(kGetHeaderElemLiteral, block->namespace_uri, block->local_name);
    // `fill` runs only while budget remains, so a block over budget never gets the replay marks.
    if (chars < kMaxLiteralAnswerChars && fill(&a, stays)) {
      const std::u16string& text = block->LiteralXml();
      chars += text.size();
      a.outs.push_back(Variant::FromText(text));
    } else {
      a.ask = true;
    }
    answers->push_back(std::move(a));
  }
}

// The answers that are the same for every message: a name no take answer
// names finds no block, and the writes answer true (and are made here).
const std::vector<com::remote::CallAnswer>* FixedAnswers() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. Every plan shares
  // the same vector.
  static const std::vector<com::remote::CallAnswer>* fixed = [] {
    auto* answers = new std::vector<com::remote::CallAnswer>;  // kept for the process
    com::remote::CallAnswer none;
    none.dispid = kGetHeaderElem;
    // The content of a name that finds no block stays VT_EMPTY.
    none.outs.emplace_back();  // VT_EMPTY
    none.result.vt = VT_BOOL;  // false
    answers->push_back(std::move(none));
    com::remote::CallAnswer no_text;
    no_text.dispid = kGetHeaderElemLiteral;
    no_text.outs.emplace_back();
    no_text.outs.back().vt = VT_BSTR;  // null, as the call leaves it
    no_text.result.vt = VT_BOOL;
    answers->push_back(std::move(no_text));
    // The writes are answered true and replayed, and, unlike the take answers, they are not
    // limited to once.
    for (DISPID write : kTrueWrites) {
      com::remote::CallAnswer a;
      a.dispid = write;
      a.result = TrueValue();
      a.replay = true;
      answers->push_back(std::move(a));
    }
    return answers;
  }();
  return fixed;
}

}  // namespace

HRESULT QuenlinImpl::GetCallSnapshotPlan(com::remote::CallSnapshotPlan* plan) {
  if (plan == nullptr) return E_POINTER;
  // `keeps` and `fixed` point at data that lives for the whole process. Only `answers` is rebuilt,
  // from the message as it stands at this call.
  plan->keeps = kSnapshotKeeps;
  plan->keep_count = std::size(kSnapshotKeeps);
  plan->fixed = FixedAnswers();
  plan->answers.clear();
  // The state answers come first, then the take answers.
  AddStateAnswers(*message_, &plan->answers);
  AddTakeAnswers(*message_, &plan->answers);
  return S_OK;
}

}  // namespace message
