/*
 * Converts between plain bytes and one-dimensional VT_UI1 SAFEARRAYs. Each read or write of an
 * array's data happens inside a ScopedArrayAccess, so the data lock is released on every way out.
 * MakeByteArray creates a zero-based vector and fills it. The CopyByteArray overloads share one
 * template that checks the array's shape before reading, and CopyByteVariant adds a check of the
 * variant's type in front of it.
 */
#include "platform/com/byte_array.h"

#include <cstring>
#include <limits>

namespace com {

ScopedArrayAccess::ScopedArrayAccess(SAFEARRAY* array) {
  void* data = nullptr;
  if (array != nullptr && SUCCEEDED(SafeArrayAccessData(array, &data))) {
    array_ = array;
    data_ = data;
  }
}

ScopedArrayAccess::~ScopedArrayAccess() {
  if (array_ != nullptr) SafeArrayUnaccessData(array_);
}

SAFEARRAY* MakeByteArray(const void* bytes, size_t count) {
  // SafeArrayCreateVector takes a ULONG count, so a larger size is refused rather than truncated.
  if (count > std::numeric_limits<ULONG>::max()) return nullptr;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
  // With nothing to copy, the newly created array is returned as it is.
  if (array == nullptr || count == 0 || bytes == nullptr) return array;
  {
    const ScopedArrayAccess access(array);
    if (access.ok()) {
      std::memcpy(access.data(), bytes, count);
      return array;
    }
  }
  // Reached only when the data could not be accessed; the array is destroyed so that no unfilled
  // array reaches the caller.
  SafeArrayDestroy(array);
  return nullptr;
}

SAFEARRAY* MakeByteArray(std::span<const uint8_t> bytes) {
  return MakeByteArray(bytes.data(), bytes.size());
}

namespace {

template <typename Bytes>
bool CopyBytes(SAFEARRAY* array, Bytes* out) {
  out->clear();
  if (array == nullptr || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) {
    return false;
  }
  ScopedArrayAccess access(array);
  if (!access.ok()) return false;
  const auto* first = access.As<const typename Bytes::value_type>();
  // Elements are one byte each, so cElements is also the byte count.
  out->assign(first, first + array->rgsabound[0].cElements);
  return true;
}

}  // namespace

bool CopyByteArray(SAFEARRAY* array, std::string* out) { return CopyBytes(array, out); }

bool CopyByteArray(SAFEARRAY* array, std::vector<uint8_t>* out) { return CopyBytes(array, out); }

bool CopyByteVariant(const VARIANT& v, std::string* out) {
  if (v.vt != (VT_ARRAY | VT_UI1)) {
    out->clear();
    return false;
  }
  return CopyByteArray(v.parray, out);
}

}  // namespace com
