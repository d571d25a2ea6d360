/*
 * Moves SOAP messages between an Iquenlin2 object's attachment lists and a DimeMessage. BuildDime
 * puts the envelope bytes first and each attachment's storage after it, then computes the body
 * length; BuildDimeBody and BuildDimeAnswer call it with different record sizes. ReadDimeBody and
 * LoadDimeRequest go the other way: they read payload 0 into memory within the envelope limit,
 * then hand each later payload's storage and options to the object. Failures come back as
 * DimeFailure texts, null or false, and parser exceptions thrown as pointers are caught and
 * deleted.
 */
#include "dime/soap_dime.h"

#include <cstring>
#include <limits>
#include <vector>

#include "dime/exception.h"
#include "dime/field_text.h"
#include "dime/message.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"

namespace dime {
namespace {

constexpr uint32_t kEnvelopeTypeNameFormat = 2;  // absolute URI

// A strict decimal port: digits only, 1..65535; 0 otherwise.
int ParsePort(std::string_view text) {
  // More than five digits is refused before the loop, so port cannot overflow; "65536" passes this
  // and gets 0 at the end.
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  // "0" also gives 0, as the range starts at 1.
  return port <= 65535 ? port : 0;
}

// Reading any other variant as an array would crash on a caller's integer or
// interface.
SAFEARRAY* OptionBytes(const VARIANT& options) {
  SAFEARRAY* array = nullptr;
  // Only a byte array, held directly or by a non-null reference, is taken.
  if (options.vt == (VT_ARRAY | VT_UI1)) {
    array = options.parray;
  } else if (options.vt == (VT_BYREF | VT_ARRAY | VT_UI1) && options.pparray != nullptr) {
    array = *options.pparray;
  }
  // Null means no options, including for an array of more than one dimension.
  if (array == nullptr || SafeArrayGetDim(array) != 1) return nullptr;
  return array;
}

std::optional<DimeFailure> Failed(std::u16string_view where, std::u16string_view text) {
  return DimeFailure{where, text};
}

enum class OptionsRead {
  Read,       // in the variant, or none to read
  NoArray,    // no array could be made for them
  Unwritten,  // the array could not be filled
};

// A record's options as a byte-array variant, left empty when it has none.
OptionsRead ReadOptions(const DimePayload& payload, Variant* options) {
  const uint64_t length = payload.GetOptionsLength();
  // A payload without options leaves the variant empty and still counts as read.
  if (length == 0) return OptionsRead::Read;
  SAFEARRAY* bytes = com::MakeByteArray(nullptr, length);
  if (bytes == nullptr) return OptionsRead::NoArray;
  *options = com::ByteArrayVariant(bytes);
  const com::ScopedArrayAccess access(bytes);
  size_t written = 0;
  // The capacity is the field's own length, so the copy fits exactly; only failed access can stop
  // it.
  if (!access.ok() || !payload.WriteOptions(access.As<uint8_t>(), length, &written)) {
    return OptionsRead::Unwritten;
  }
  return OptionsRead::Read;
}

}  // namespace

NextHop ParseNextHopUrl(std::string_view url) {
  NextHop hop;
  static constexpr std::string_view kScheme = "http://";
  const size_t scheme = url.find(kScheme);
  if (scheme == std::string_view::npos) return hop;
  std::string_view rest = url.substr(scheme + kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  hop.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // A bad port is kept as 0 while the host still takes the text before the colon.
    hop.port = ParsePort(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  hop.host = std::string(authority);
  return hop;
}

bool IsUsableNextHopUrl(std::string_view url) {
  static constexpr std::string_view kScheme = "http://";
  // Unlike ParseNextHopUrl, the scheme must open the text.
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // A colon with an empty or invalid port makes the URL unusable.
    if (ParsePort(authority.substr(colon + 1)) == 0) return false;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return false;
  for (const char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  for (const char c : path) {
    // The path allows only printable ASCII without spaces.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

// BuildDimeBody in records of `record_size`: a post's records, or a server
// answer's, which the connection sends one record at a time.
std::optional<DimeFailure> BuildDime(Iquenlin2* message, AttachmentList list,
                                     std::string_view envelope_type, const uint8_t* envelope,
                                     size_t length, const DimeTexts& texts, uint32_t record_size,
                                     DimeMessage* dime, uint64_t* body_length) {
  const std::u16string_view where = texts.request_where;
  // Chooses the request or the response attachment calls below.
  const bool request = list == AttachmentList::kRequest;
  try {
    // The serializer is set up before any payload is added.
    dime->InitSerializer(record_size);
    // The envelope goes first, with an empty ID.
    if (!dime->AddPayloadFromBytes(envelope, length, "", std::string(envelope_type),
                                   kEnvelopeTypeNameFormat)) {
      return Failed(where, texts.primary_payload);
    }
    Bstr id, type;
    LONG tnf = 0;
    ComPtr<IUnknown> unknown;
    Variant options;
    LONG position = 0;
    // more starts false, so the loop runs only if the call sets it.
    VARIANT_BOOL more = VARIANT_FALSE;
    if (request) {
      message->GetFirstDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, unknown.Receive(),
                                         options.Receive(), &position, &more);
    } else {
      message->GetFirstDIMEAttachmentResp(id.Receive(), type.Receive(), &tnf, unknown.Receive(),
                                          options.Receive(), &position, &more);
    }
    while (com::IsTrue(more)) {
      // Each attachment must expose IStorage; that storage becomes the payload's body.
      ComPtr<IStorage> storage = com::QueryInterfacePtr<IStorage>(unknown.Get());
      if (!storage) return Failed(where, texts.no_storage);
      if (!dime->AddPayload(storage.Get(), NarrowFieldText(id.View()), NarrowFieldText(type.View()),
                            static_cast<uint32_t>(tnf), OptionBytes(options))) {
        return Failed(where, texts.secondary_payload);
      }
      // Reset for the same reason: the loop ends unless the next call sets it.
      more = VARIANT_FALSE;
      if (request) {
        message->GetNextDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, unknown.Receive(),
                                          options.Receive(), &position, &more);
      } else {
        message->GetNextDIMEAttachmentResp(id.Receive(), type.Receive(), &tnf, unknown.Receive(),
                                           options.Receive(), &position, &more);
      }
    }
    *body_length = dime->ComputeMessageLength();
  } catch (DIMEParserException* e) {
    // The exception is thrown as a pointer and freed here.
    delete e;
    return Failed(where, texts.init_serializer);
  }
  // A zero length is reported as a serializer failure too.
  if (*body_length == 0) return Failed(where, texts.init_serializer);
  return std::nullopt;
}

}  // namespace

std::optional<DimeFailure> BuildDimeBody(Iquenlin2* message, AttachmentList list,
                                         std::string_view envelope_type, const uint8_t* envelope,
                                         size_t length, const DimeTexts& texts, DimeMessage* dime,
                                         uint64_t* body_length) {
  return BuildDime(message, list, envelope_type, envelope, length, texts, kPostRecordSize, dime,
                   body_length);
}

std::optional<DimeFailure> ReadDimeBody(DimeMessage& dime, Iquenlin2* message,
                                        const DimeTexts& texts, std::string* envelope_text) {
  const std::u16string_view where = texts.response_where;
  DimePayload* envelope = dime.Payload(0);
  // Payload 0 is the envelope; a missing one or a stream that will not open fails.
  if (envelope == nullptr || !envelope->OpenStream()) return Failed(where, texts.read_primary);
  uint64_t size = 0;
  // Every failure from here closes the stream before returning.
  if (!envelope->TryGetSize(&size)) {
    envelope->Close();
    return Failed(where, texts.read_primary);
  }
  // Bounding by ULONG as well keeps the uint32_t casts in the loop exact.
  if (size > dime.Limits().max_envelope_bytes || size > std::numeric_limits<ULONG>::max()) {
    envelope->Close();
    return Failed(where, texts.envelope_too_large);
  }
  SAFEARRAY* array = com::MakeByteArray(nullptr, size);
  if (array == nullptr) {
    envelope->Close();
    return Failed(where, texts.envelope_array);
  }
  Variant body = com::ByteArrayVariant(array);
  bool read_ok = true;
  if (size > 0) {
    const com::ScopedArrayAccess access(array);
    read_ok = access.ok();
    auto* data = access.As<uint8_t>();
    // A stream may hand out fewer bytes than asked; only its end is short.
    uint64_t done = 0;
    // A stream may return fewer bytes, so reading goes on; read > 0 makes an early end fail
    // instead of looping forever. Example: 70000 of 100000 come, then 30000 is asked for.
    while (read_ok && done < size) {
      uint32_t read = 0;
      read_ok = envelope->Read(data + done, static_cast<uint32_t>(size - done), &read) && read > 0;
      done += read;
    }
    // The text gets the envelope only when it was read whole.
    if (read_ok && envelope_text != nullptr) {
      envelope_text->append(reinterpret_cast<const char*>(data), size);
    }
  }
  // Closed whether or not the read succeeded, before the body is handed over.
  envelope->Close();
  if (!read_ok) return Failed(where, texts.read_primary);
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The object takes the body variant; ok must come back true.
  message->SetBuffer(body, &ok);
  if (!com::IsTrue(ok)) return Failed(where, texts.set_primary);

  for (size_t i = 1; i < dime.PayloadCount(); ++i) {
    const DimePayload* payload = dime.Payload(i);
    Variant options;
    const OptionsRead read = ReadOptions(*payload, &options);
    if (read == OptionsRead::NoArray) return Failed(where, texts.options_create);
    if (read == OptionsRead::Unwritten) return Failed(where, texts.options_access);
    ok = VARIANT_FALSE;
    // Each later payload's storage goes over as IUnknown, with ID and TYPE widened.
    message->AddDIMEAttachmentResp(Bstr(WidenFieldText(payload->Id())).Get(),
                                   Bstr(WidenFieldText(payload->Type())).Get(),
                                   static_cast<LONG>(payload->TypeNameFormat()),
                                   static_cast<IUnknown*>(payload->Storage()), options, &ok);
    if (!com::IsTrue(ok)) return Failed(where, texts.append_secondary);
  }
  return std::nullopt;
}

std::unique_ptr<DimeMessage> BuildDimeAnswer(Iquenlin2* message, std::string_view envelope_type,
                                             std::string_view envelope) {
  // Default texts and kRecordSize are used; any failure gives null and drops the partly built
  // answer.
  auto answer = std::make_unique<DimeMessage>();
  uint64_t length = 0;
  // BuildDime returns a value only on failure.
  if (BuildDime(message, AttachmentList::kResponse, envelope_type,
                reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size(), DimeTexts{},
                kRecordSize, answer.get(), &length)) {
    return nullptr;
  }
  return answer;
}

bool LoadDimeRequest(Iquenlin2* message, DimeMessage& request, std::string* envelope) {
  // Cleared first, so a request without payloads gives an empty envelope and true.
  envelope->clear();
  if (request.PayloadCount() == 0) return true;
  try {
    DimePayload* first = request.Payload(0);
    if (!first->OpenStream()) return false;
    uint64_t size = 0;
    // The envelope needs a known size within the limit; otherwise the stream is still closed
    // below.
    const bool sized = first->TryGetSize(&size) && size <= request.Limits().max_envelope_bytes;
    if (sized) envelope->resize(size);
    uint32_t read = 0;
    // The whole envelope must come in a single Read; size 0 needs none.
    const bool whole =
        sized && (size == 0 || (first->Read(envelope->data(), static_cast<uint32_t>(size), &read) &&
                                read == size));
    // Closed before any return that follows.
    first->Close();
    if (!whole) return false;
    for (size_t i = 1; i < request.PayloadCount(); ++i) {
      DimePayload* p = request.Payload(i);
      Variant options;
      // Any options failure fails the load.
      if (ReadOptions(*p, &options) != OptionsRead::Read) return false;
      Bstr id(WidenFieldText(p->Id())), type(WidenFieldText(p->Type()));
      VARIANT_BOOL added = VARIANT_FALSE;
      message->AddDIMEAttachmentReq(id.Get(), type.Get(), static_cast<LONG>(p->TypeNameFormat()),
                                    p->Storage(), options, &added);
      // Returns false at the first attachment the object refuses; ones added before it are not
      // removed here.
      if (!com::IsTrue(added)) return false;
    }
    return true;
  } catch (DIMEParserException* e) {
    // The exception is thrown as a pointer and freed here.
    delete e;
    return false;
  }
}

}  // namespace dime
