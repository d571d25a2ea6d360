// The text a message object holds (its request or response envelope, as
// GetBuffer gives it) read as bytes, and bytes given to it as SetBuffer takes
// them.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/quenlin.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

// False, with `out` empty, when the message holds no text or holds it other
// than as a one-dimensional byte array.
[[nodiscard]] inline bool GetMessageBuffer(Iquenlin2* message, std::string* out) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (ComPtr<IquenlinEnvelopeBytes> door = com::QueryInterfacePtr<IquenlinEnvelopeBytes>(message)) {
    if (FAILED(door->GetEnvelopeBytes(out, &ok)) || !com::IsTrue(ok)) {
      out->clear();
      return false;
    }
    return true;
  }
  Variant buffer;
  if (FAILED(message->GetBuffer(buffer.Receive(), &ok)) || !com::IsTrue(ok)) {
    out->clear();
    return false;
  }
  return com::CopyByteVariant(buffer, out);
}

// As SetBuffer with a byte array of `bytes`; false when the message did not
// take them.
[[nodiscard]] inline bool SetMessageBuffer(Iquenlin2* message, std::string_view bytes) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (ComPtr<IquenlinEnvelopeBytes> door = com::QueryInterfacePtr<IquenlinEnvelopeBytes>(message)) {
    return SUCCEEDED(door->SetEnvelopeBytes(bytes.data(), bytes.size(), &ok)) && com::IsTrue(ok);
  }
  SAFEARRAY* array = com::MakeByteArray(bytes.data(), bytes.size());
  if (array == nullptr) return false;
  Variant buffer;
  buffer.vt = VT_ARRAY | VT_UI1;
  buffer.parray = array;
  return SUCCEEDED(message->SetBuffer(buffer, &ok)) && com::IsTrue(ok);
}
