// The text a message object holds (its request or response envelope, as
// GetBuffer gives it) read as bytes, and bytes given to it as SetBuffer takes
// them.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/quenlin.h"
#include "platform/com/byte_array.h"
#include "platform/com/large_blocks.h"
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

// As GetMessageBuffer, into `out`; a message of this process hands its own
// block over, without a copy, and holds no text after.
[[nodiscard]] inline bool TakeMessageBuffer(Iquenlin2* message, com::LargeArray<char>* out) {
  if (ComPtr<IquenlinEnvelopeBytes> door = com::QueryInterfacePtr<IquenlinEnvelopeBytes>(message)) {
    char* block = nullptr;
    size_t length = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (SUCCEEDED(door->TakeEnvelopeBytes(&block, &length, &ok)) && com::IsTrue(ok)) {
      out->Adopt(block, length);
      return true;
    }
  }
  std::string copy;
  const bool read = GetMessageBuffer(message, &copy);
  out->assign(copy);
  return read;
}

enum class BufferSet {
  Taken,
  NoArray,  // the byte array for SetBuffer could not be made
  Refused,  // the message did not take the bytes
};

// As SetBuffer with a byte array of `bytes`; a message of this process takes
// them without the array.
[[nodiscard]] inline BufferSet SetMessageBuffer(Iquenlin2* message, std::string_view bytes) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (ComPtr<IquenlinEnvelopeBytes> door = com::QueryInterfacePtr<IquenlinEnvelopeBytes>(message)) {
    return com::SucceededTrue(door->SetEnvelopeBytes(bytes.data(), bytes.size(), &ok), ok)
               ? BufferSet::Taken
               : BufferSet::Refused;
  }
  SAFEARRAY* array = com::MakeByteArray(bytes.data(), bytes.size());
  if (array == nullptr) return BufferSet::NoArray;
  const Variant buffer = com::ByteArrayVariant(array);
  return com::SucceededTrue(message->SetBuffer(buffer, &ok), ok) ? BufferSet::Taken
                                                                 : BufferSet::Refused;
}

// As SetMessageBuffer with `bytes`' view; a message of this process takes
// their block over, without a copy, and `bytes` is left empty. Another's
// copies them, and `bytes` keeps them.
[[nodiscard]] inline BufferSet GiveMessageBuffer(Iquenlin2* message,
                                                 com::LargeArray<char>* bytes) {
  if (ComPtr<IquenlinEnvelopeBytes> door = com::QueryInterfacePtr<IquenlinEnvelopeBytes>(message)) {
    if (bytes->data() == nullptr) return SetMessageBuffer(message, std::string_view());
    const size_t length = bytes->size();
    char* block = bytes->Release();
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (com::SucceededTrue(door->AdoptEnvelopeBytes(block, length, &ok), ok)) return BufferSet::Taken;
    bytes->Adopt(block, length);
    return BufferSet::Refused;
  }
  return SetMessageBuffer(message, *bytes);
}
