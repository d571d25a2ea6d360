/*
 * Checks and reads one-dimensional arrays of texts held in VARIANTs, and builds such arrays.
 * GetTextVector follows any by-reference value with VariantCopyInd, treats VT_EMPTY or VT_NULL as
 * an empty list, and otherwise passes the copy through OpenTextArray for type, rank and element
 * type. It then takes the bounds from GetArrayBounds and reads each element with GetTextElement.
 * OpenVariantVector applies the same checks to vectors of VARIANTs of any content, and
 * MakeTextVector builds the reverse: a zero-based VARIANT vector of BSTRs.
 */
#include "platform/com/text_array.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/com/byte_array.h"

namespace com {

bool OpenTextArray(const VARIANT& v, UINT dims, SAFEARRAY** array, VARTYPE* element_type) {
  // A by-reference VARIANT carries VT_BYREF in vt and is refused here, so callers follow
  // references first, as GetTextVector does.
  if (v.vt != (VT_ARRAY | VT_VARIANT) && v.vt != (VT_ARRAY | VT_BSTR)) return false;
  VARTYPE et = VT_EMPTY;
  if (!v.parray || SafeArrayGetDim(v.parray) != dims ||
      FAILED(SafeArrayGetVartype(v.parray, &et)) || et != (v.vt & VT_TYPEMASK)) {
    return false;
  }
  *array = v.parray;
  *element_type = et;
  return true;
}

bool GetArrayBounds(SAFEARRAY* array, UINT dim, LONG* lower, LONG* upper) {
  return SUCCEEDED(SafeArrayGetLBound(array, dim, lower)) &&
         SUCCEEDED(SafeArrayGetUBound(array, dim, upper));
}

bool GetTextElement(SAFEARRAY* array, VARTYPE element_type, const LONG* indices, EmptyElement empty,
                    std::u16string* out) {
  if (element_type == VT_BSTR) {
    BSTR b = nullptr;
    // SafeArrayGetElement hands out a copy of the BSTR, so it is freed once its text has been
    // copied into out.
    if (FAILED(SafeArrayGetElement(array, indices, &b))) return false;
    out->assign(BstrView(b));
    SysFreeString(b);
    return true;
  }
  Variant e;
  if (FAILED(SafeArrayGetElement(array, indices, &e))) return false;
  if (e.vt == VT_BSTR) {
    out->assign(BstrView(e.bstrVal));
    return true;
  }
  // VT_EMPTY and VT_NULL are read as an empty text only when the caller allows it; any other
  // non-BSTR type is always refused.
  if (empty == EmptyElement::Allowed && (e.vt == VT_EMPTY || e.vt == VT_NULL)) {
    out->clear();
    return true;
  }
  return false;
}

bool OpenVariantVector(const VARIANT& in, Variant* holder, SAFEARRAY** array, LONG* lower,
                       LONG* upper) {
  // VariantCopyInd follows a by-reference value, and the copy stays in holder so the returned
  // array lives as long as holder does.
  if (FAILED(VariantCopyInd(holder->Receive(), &in)) || holder->vt != (VT_ARRAY | VT_VARIANT)) {
    return false;
  }
  SAFEARRAY* a = holder->parray;
  VARTYPE et = VT_EMPTY;
  if (!a || SafeArrayGetDim(a) != 1 || FAILED(SafeArrayGetVartype(a, &et)) || et != VT_VARIANT ||
      !GetArrayBounds(a, 1, lower, upper)) {
    return false;
  }
  *array = a;
  return true;
}

}  // namespace com

namespace com {

bool GetTextVector(const VARIANT& in, EmptyElement empty, std::vector<std::u16string>* out) {
  out->clear();
  Variant holder;
  if (FAILED(VariantCopyInd(&holder, &in))) return false;
  // Having no value at all is a valid, empty list; out was already cleared above.
  if (holder.vt == VT_EMPTY || holder.vt == VT_NULL) return true;
  SAFEARRAY* a = nullptr;
  VARTYPE et = VT_EMPTY;
  LONG lo = 0, hi = -1;
  if (!OpenTextArray(holder, 1, &a, &et) || !GetArrayBounds(a, 1, &lo, &hi)) return false;
  // The counter is 64-bit, so an upper bound of the largest LONG cannot wrap ++i. With bounds 3
  // and 4 it reads indices 3 and 4; an empty array has upper = lower - 1 and reads none.
  for (int64_t i = lo; i <= hi; ++i) {
    const LONG index = LONG(i);
    std::u16string s;
    if (!GetTextElement(a, et, &index, empty, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool MakeTextVector(std::span<const std::u16string> texts, Variant* out) {
  // Receive is taken before any check, so every false return below leaves *out as Receive left it.
  VARIANT* v = out->Receive();
  // Keeps the ULONG cast of the count from truncating.
  if (texts.size() > std::numeric_limits<ULONG>::max()) return false;
  // The array stays owned by SafeArrayPtr until release hands it to *out, so the early returns
  // inside the loop do not hand out a half-filled array.
  SafeArrayPtr array(SafeArrayCreateVector(VT_VARIANT, 0, ULONG(texts.size())));
  if (!array) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    const LONG index = LONG(i);
    Variant text = Variant::FromText(texts[i]);
    // FromText may fail to give a BSTR, which counts as failure; SafeArrayPutElement stores a copy
    // of text.
    if (text.vt != VT_BSTR || FAILED(SafeArrayPutElement(array.get(), &index, &text))) {
      return false;
    }
  }
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = array.release();
  return true;
}

}  // namespace com
