// Test support for the client library: the real message object registered
// into the test binary's own registry, and helpers that fill its request and
// read its answer (buffer, attachments and their storages).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dime/message.h"
#include "dime/soap_dime.h"
#include "interfaces/quenlin.h"
#include "interfaces/quenlin_buffer.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/testing/component_environment.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"

namespace client::testing {

using com::testing::ComponentEnvironment;

// The creation result is checked with EXPECT, not ASSERT, so a failure is recorded but the pointer
// is still returned. Callers must not assume it was filled.
inline ComPtr<Iquenlin2> NewMessage() {
  ComPtr<Iquenlin2> message;
  EXPECT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                             message.ReceiveVoid()),
            S_OK);
  return message;
}

inline Variant Bytes(std::string_view bytes) {
  // The length comes from the view, so embedded zero bytes are kept.
  return com::ByteArrayVariant(com::MakeByteArray(bytes.data(), bytes.size()));
}

inline std::string ArrayBytes(SAFEARRAY* array) {
  std::string out;
  return com::CopyByteArray(array, &out) ? out : "<none>";
}

inline std::string Buffer(Iquenlin2* message) {
  std::string out;
  return GetMessageBuffer(message, &out) ? out : "<none>";
}

// A temporary storage whose unnamed stream holds `bytes`.
inline ComPtr<IStorage> StorageWith(std::string_view bytes) {
  // A one-payload DIME message is built only for its payload's storage. The payload has empty id
  // and type, TNF 1 and kRecordSize records, and it is the only one added, so it is index 0.
  dime::DimeMessage holder;
  holder.InitSerializer(dime::kRecordSize);
  EXPECT_TRUE(holder.AddPayloadFromBytes(bytes.data(), bytes.size(), "", "", 1));
  return ComPtr<IStorage>(holder.Payload(0)->Storage());
}

// Yields "<unreadable>" when the object is not an IStorage or its unnamed stream will not open for
// exclusive read.
inline std::string StorageBytes(IUnknown* unknown) {
  ComPtr<IStorage> storage = com::QueryInterfacePtr<IStorage>(unknown);
  ComPtr<IStream> stream;
  if (!storage ||
      FAILED(storage->OpenStream(u"", STGM_SHARE_EXCLUSIVE | STGM_READ, stream.Receive()))) {
    return "<unreadable>";
  }
  std::string out;
  char buf[65536];
  ULONG n = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
  return out;
}

// One OPTIONS field entry: type and length (16 bits each, big-endian), data.
inline std::string Option(uint16_t type, std::string_view data) {
  // For example, type 0x0102 with data "ab" gives bytes 01 02 00 02 'a' 'b'. Data longer than
  // 65535 bytes keeps only the low 16 bits of its length.
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size()));
  return out.append(data);
}

// The defaulted equality lets a test compare a whole vector of read-back attachments against the
// expected ones. Empty options means no OPTIONS field.
struct Attachment {
  std::u16string id, type;
  LONG tnf = 1;
  std::string data;
  std::string options;  // OPTIONS field bytes
  bool operator==(const Attachment&) const = default;
};

inline void AddRequestAttachment(Iquenlin2* message, const Attachment& a) {
  Variant options;
  // With no options the variant stays empty rather than becoming a zero-length byte array.
  if (!a.options.empty()) options = Bytes(a.options);
  ComPtr<IStorage> storage = StorageWith(a.data);
  VARIANT_BOOL ok = VARIANT_FALSE;
  message->AddDIMEAttachmentReq(Bstr(a.id).Get(), Bstr(a.type).Get(), a.tnf,
                                static_cast<IUnknown*>(storage.Get()), options, &ok);
  // ASSERT inside a void helper returns from this helper only; the calling test goes on unless it
  // checks for fatal failures.
  ASSERT_EQ(ok, VARIANT_TRUE);
}

inline std::vector<Attachment> ResponseAttachments(Iquenlin2* message) {
  std::vector<Attachment> out;
  Bstr id, type;
  LONG tnf = 0, position = 0;
  ComPtr<IUnknown> storage;
  Variant options;
  VARIANT_BOOL more = VARIANT_FALSE;
  // Walks First then Next until more is false. Options are kept only when they come back as a byte
  // array, otherwise "".
  message->GetFirstDIMEAttachmentResp(id.Receive(), type.Receive(), &tnf, storage.Receive(),
                                      options.Receive(), &position, &more);
  while (com::IsTrue(more)) {
    out.push_back({std::u16string(id.View()), std::u16string(type.View()), tnf,
                   StorageBytes(storage.Get()),
                   options.vt == (VT_ARRAY | VT_UI1) ? ArrayBytes(options.parray) : ""});
    // Cleared before each call, so a call that leaves it unset ends the loop instead of repeating
    // the last attachment.
    more = VARIANT_FALSE;
    message->GetNextDIMEAttachmentResp(id.Receive(), type.Receive(), &tnf, storage.Receive(),
                                       options.Receive(), &position, &more);
  }
  return out;
}

inline ComPtr<Iquenlin2> MessageWith(const std::string& envelope) {
  ComPtr<Iquenlin2> message = NewMessage();
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The envelope's bytes become the request buffer; a refusal is recorded without stopping the
  // test.
  message->SetBuffer(Bytes(envelope), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  return message;
}

}  // namespace client::testing
