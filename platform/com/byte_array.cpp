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

SAFEARRAY* MakeByteArray(std::span<const uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<ULONG>::max()) return nullptr;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array == nullptr || bytes.empty()) return array;
  {
    ScopedArrayAccess access(array);
    if (access.ok()) {
      std::memcpy(access.data(), bytes.data(), bytes.size());
      return array;
    }
  }
  SafeArrayDestroy(array);
  return nullptr;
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
