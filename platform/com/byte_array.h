// Byte arrays (VT_UI1 SAFEARRAYs) to and from plain bytes, the scoped lock of
// an array's data, the owner of an array, and the VARIANT_BOOL test: the
// automation plumbing every caller of a message object or a struct needs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/com/variant.h"

namespace com {

// Whether an automation boolean is true; anything but VARIANT_TRUE is false.
inline bool IsTrue(VARIANT_BOOL b) { return b == VARIANT_TRUE; }

// A call that succeeded and answered true through `ok`, as in
// SucceededTrue(reader->GetX(..., &ok), ok). `ok` by reference: it is read
// after the call that fills it has run.
inline bool SucceededTrue(HRESULT hr, const VARIANT_BOOL& ok) {
  return SUCCEEDED(hr) && IsTrue(ok);
}

struct SafeArrayDeleter {
  void operator()(SAFEARRAY* array) const { SafeArrayDestroy(array); }
};
// An array of any element type that is destroyed with its owner unless
// released (to a VARIANT that then owns it).
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

// Holds SafeArrayAccessData's lock for its scope: an array left locked by an
// early return could never be destroyed (SafeArrayDestroy refuses it).
class ScopedArrayAccess {
 public:
  explicit ScopedArrayAccess(SAFEARRAY* array);
  ~ScopedArrayAccess();
  ScopedArrayAccess(const ScopedArrayAccess&) = delete;
  ScopedArrayAccess& operator=(const ScopedArrayAccess&) = delete;

  // False for a null array or a failed access (too many locks); data() is
  // then null.
  bool ok() const { return array_ != nullptr; }
  void* data() const { return data_; }
  template <typename T>
  T* As() const {
    return static_cast<T*>(data_);
  }

 private:
  SAFEARRAY* array_ = nullptr;  // null when not accessed
  void* data_ = nullptr;
};

// A new VT_UI1 vector (lower bound 0) holding a copy of `bytes`; null when
// there are more than a ULONG counts or the array cannot be made.
[[nodiscard]] SAFEARRAY* MakeByteArray(std::span<const uint8_t> bytes);
// The same from a pointer; a null `bytes` gives `count` zero bytes.
[[nodiscard]] SAFEARRAY* MakeByteArray(const void* bytes, size_t count);

// A VT_ARRAY|VT_UI1 variant that owns `array` (which may be null).
inline Variant ByteArrayVariant(SAFEARRAY* array) {
  Variant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
  return v;
}

// The bytes of a one-dimensional array of one-byte elements; false, with
// `out` empty, for a null array, another shape, or a failed access.
[[nodiscard]] bool CopyByteArray(SAFEARRAY* array, std::string* out);
[[nodiscard]] bool CopyByteArray(SAFEARRAY* array, std::vector<uint8_t>* out);

// The same for a VARIANT that must be VT_ARRAY|VT_UI1 (not by reference).
[[nodiscard]] bool CopyByteVariant(const VARIANT& v, std::string* out);

}  // namespace com
