// The text a message object holds (its request or response envelope, as
// GetBuffer gives it) read as bytes.
#pragma once

#include <string>

#include "interfaces/quenlin.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"

// False, with `out` empty, when the message holds no text or holds it other
// than as a one-dimensional byte array.
[[nodiscard]] inline bool GetMessageBuffer(Iquenlin2* message, std::string* out) {
  Variant buffer;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(message->GetBuffer(buffer.Receive(), &ok)) || !com::IsTrue(ok)) {
    out->clear();
    return false;
  }
  return com::CopyByteVariant(buffer, out);
}
