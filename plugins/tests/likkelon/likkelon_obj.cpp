/*
 * Serves a DIME attachments echo service. HandleEchoOperation reads the SOAP body, picks the first
 * operation element it finds in the interop attachments namespace, and runs the matching helper.
 * Each helper fetches request attachments from the message, copies or reads their bytes through
 * dime::DimePayload, adds any response attachments to the same message, and records what it
 * produced in an Outcome. The answer body is built from that Outcome only after the helper
 * succeeds, as either text or one reference per id. When a helper fails, the handler returns
 * false, and any response attachments already added stay on the message.
 */
#include "plugins/tests/likkelon/likkelon_obj.h"

#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "dime/field_text.h"
#include "dime/payload.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "plugins/tests/body_service.h"
#include "plugins/tests/likkelon/media_type.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"
#include "xml/xml_writer.h"

namespace testsvc {

namespace {

constexpr std::u16string_view kAttachmentsNs = xml::kInteropAttachmentsNamespace;
constexpr std::u16string_view kRefNs = xml::kWsReferenceNamespace;
// Copies move 4096 bytes per read. ReadWhole reads 16 times this, 65536 bytes, per call.
constexpr uint32_t kCopyChunk = 4096;
constexpr std::u16string_view kBase64AttachmentType = u"application/octetstream";

// With no name, StgCreateDocfile makes a temporary compound file, and STGM_DELETEONRELEASE removes
// it when the last reference is released. The result is null when creation fails.
ComPtr<IStorage> NewTemporaryStorage() {
  ComPtr<IStorage> storage;
  if (FAILED(StgCreateDocfile(
          nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DELETEONRELEASE, 0,
          storage.Receive()))) {
    return nullptr;
  }
  return storage;
}

// A request attachment as the message hands it over.
struct Attachment {
  Bstr id, type;
  LONG tnf = 0;
  ComPtr<IStorage> storage;
  Variant options;

  // Gives a payload view over the storage, with id and type narrowed to DIME field text and tnf
  // cast to the unsigned format field.
  dime::DimePayload Payload() const {
    return dime::DimePayload(storage.Get(), dime::NarrowFieldText(id.View()),
                             dime::NarrowFieldText(type.View()), static_cast<uint32_t>(tnf));
  }
};

// Takes the content as a storage; false when it is none.
bool TakeStorage(IUnknown* content, Attachment& a) {
  // The content is adopted so that it is released on every path, including when it is not a
  // storage.
  const ComPtr<IUnknown> owned = ComPtr<IUnknown>::Adopt(content);
  a.storage = com::QueryInterfacePtr<IStorage>(owned.Get());
  return static_cast<bool>(a.storage);
}

bool FetchAttachment(Iquenlin2& message, std::u16string_view id, Attachment& a) {
  a.id = Bstr(id);
  IUnknown* content = nullptr;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const HRESULT hr =
      message.GetDIMEAttachmentReq(a.id.Get(), a.type.Receive(), &a.tnf, &content, &a.options, &ok);
  // TakeStorage runs before the call's result is checked, so content handed back by a failing call
  // is still released.
  return TakeStorage(content, a) && Succeeded(hr, ok);
}

// Copies the attachment's bytes into a storage of its own and adds it to the
// response with the same id, type, format and options. Every byte must
// arrive: a copy cut short fails.
bool CopyAttachment(Iquenlin2& message, const Attachment& a) {
  dime::DimePayload source = a.Payload();
  const ComPtr<IStorage> copy = NewTemporaryStorage();
  if (!copy) return false;
  dime::DimePayload target(copy.Get(), source.Id(), source.Type(), source.TypeNameFormat());
  uint64_t size = 0;
  if (!source.OpenStream() || !source.TryGetSize(&size) || !target.CreateStream()) return false;
  std::vector<uint8_t> chunk(kCopyChunk);
  // Example: 10000 bytes go as reads of 4096, 4096 and 1808. Any read or write that returns fewer
  // bytes than asked stops the copy with false, so no truncated attachment reaches the response.
  for (uint64_t left = size; left > 0;) {
    const uint32_t want = left < kCopyChunk ? static_cast<uint32_t>(left) : kCopyChunk;
    uint32_t read = 0, written = 0;
    if (!source.Read(chunk.data(), want, &read) || read != want) return false;
    if (!target.Write(chunk.data(), read, &written) || written != read) return false;
    left -= read;
  }
  // Both streams are closed before the copy is handed to the message.
  source.Close();
  target.Close();
  VARIANT_BOOL ok = VARIANT_FALSE;
  const HRESULT hr =
      message.AddDIMEAttachmentResp(a.id.Get(), a.type.Get(), a.tnf, copy.Get(), a.options, &ok);
  return Succeeded(hr, ok);
}

// The whole content, when it is no larger than kMaxAttachmentReadBytes.
bool ReadWhole(const Attachment& a, std::string& bytes) {
  dime::DimePayload payload = a.Payload();
  uint64_t size = 0;
  // The size is checked before anything is allocated, so an attachment over the limit is refused
  // without reading any of it.
  if (!payload.OpenStream() || !payload.TryGetSize(&size) || size > kMaxAttachmentReadBytes) {
    return false;
  }
  try {
    // A size too large to allocate throws bad_alloc, which is caught here and returned as false.
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t at = 0; at < bytes.size();) {
    const size_t left = bytes.size() - at;
    // Example: 100000 bytes are read as 65536 and then 34464. A single short read fails the whole
    // read.
    const uint32_t want = left < kCopyChunk * 16 ? static_cast<uint32_t>(left) : kCopyChunk * 16;
    uint32_t read = 0;
    if (!payload.Read(bytes.data() + at, want, &read) || read != want) return false;
    at += read;
  }
  return true;
}

// The `ref:location` of child "In", when both are there.
bool ReferencedId(const XmlElement& request, std::u16string& id) {
  const XmlElement* in = request.FindChild(u"In", kAttachmentsNs);
  // Returns false when "In" or its attribute is missing. The operations treat that as nothing to
  // echo, not as a failure.
  return in && in->GetAttributeValue(kRefNs, u"location", &id);
}

// prefix "iop" child of the response, with a `ref:location` of its own.
void AppendReference(XmlElement& parent, std::u16string_view name, std::u16string_view id) {
  XmlElement* e = AppendUndeclaredElement(parent, kAttachmentsNs, kAnswerPrefix, name);
  // The ref prefix is declared on each reference element itself.
  e->AddNamespace(u"ref", kRefNs);
  e->AddAttributeNode(u"ref:location", kRefNs, id);
}

enum class Operation {
  kNone,
  kEchoAttachment,
  kEchoAttachments,
  kEchoAttachmentAsBase64,
  kEchoBase64AsAttachment,
  kEchoUnrefAttachments,
  kEchoAttachmentAsString,
};

// Indexed by Operation, so the order here must match the enum. Entry 0 stands for kNone and is
// never searched.
constexpr std::u16string_view kOperationNames[] = {
    u"",
    u"EchoAttachment",
    u"EchoAttachments",
    u"EchoAttachmentAsBase64",
    u"EchoBase64AsAttachment",
    u"EchoUnrefAttachments",
    u"EchoAttachmentAsString",
};

// What one operation produced for the answer.
struct Outcome {
  Operation op = Operation::kNone;
  std::vector<std::u16string> ids;  // echoed or added, in order
  // Set by the content operations even when nothing is referenced, so their answer always has an
  // "Out", which is empty in that case.
  bool has_text = false;            // an "Out" with text (possibly empty)
  std::u16string text;
};

bool EchoAttachment(Iquenlin2& message, const XmlElement& request, Outcome& out) {
  std::u16string id;
  // With no reference the operation succeeds with no ids, which gives an empty response element.
  if (!ReferencedId(request, id)) return true;
  Attachment a;
  if (!FetchAttachment(message, id, a) || !CopyAttachment(message, a)) return false;
  out.ids.push_back(std::move(id));
  return true;
}

bool EchoAttachments(Iquenlin2& message, const XmlElement& request, Outcome& out) {
  // Children that are not iop:Item with a ref:location are skipped. The first fetch or copy that
  // fails ends the walk with false, and earlier copies stay on the response.
  for (const xml::XmlElementPtr& item : request.GetChildList()) {
    std::u16string id;
    if (item->GetLocalName() != u"Item" || item->GetNamespaceURI() != kAttachmentsNs ||
        !item->GetAttributeValue(kRefNs, u"location", &id)) {
      continue;
    }
    Attachment a;
    if (!FetchAttachment(message, id, a) || !CopyAttachment(message, a)) return false;
    out.ids.push_back(std::move(id));
  }
  return true;
}

// The referenced attachment's whole content as the text of "Out": in base64,
// or decoded by its type's charset when `decode`.
bool EchoAttachmentContent(Iquenlin2& message, const XmlElement& request, bool decode,
                           Outcome& out) {
  out.has_text = true;
  std::u16string id;
  if (!ReferencedId(request, id)) return true;
  Attachment a;
  std::string bytes;
  if (!FetchAttachment(message, id, a) || !ReadWhole(a, bytes)) return false;
  if (!decode) {
    std::string encoded;
    xml::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), encoded);
    out.text.assign(encoded.begin(), encoded.end());
    return true;
  }
  std::string media_type;
  MediaTypeParams params;
  ParseMediaType(text::Narrow(a.type.View()), media_type, params);
  // media_type is upper-cased, so "Text/Plain" passes. Any type outside TEXT/ fails, even one with
  // a charset.
  if (!media_type.starts_with("TEXT/")) return false;
  // Only UTF-16, UTF-8 and US-ASCII decode. Any other charset gives empty text, not a failure.
  out.text = DecodeText(bytes, CharsetOf(params));
  // No client could parse an answer carrying such a character.
  std::u16string checked = out.text;
  // The check runs on a copy, so out.text stays as decoded. Any replaced character means failure,
  // for example a UTF-16 U+0000 or a byte 0x01.
  return xml::ReplaceNonXmlCharacters(checked) == 0;
}

bool EchoBase64AsAttachment(Iquenlin2& message, const XmlElement& request, Outcome& out) {
  const XmlElement* in = request.FindChild(u"In", kAttachmentsNs);
  if (!in) return true;
  size_t length = 0;
  // The first pass, with a null buffer, only measures the decoded length. Malformed base64 fails
  // here.
  if (!xml::Base64Decode(in->GetText(), nullptr, &length)) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // With length 0 the second pass is skipped, and the attachment is still created with an empty
  // stream.
  if (length != 0 && !xml::Base64Decode(in->GetText(), bytes.data(), &length)) return false;
  const ComPtr<IStorage> storage = NewTemporaryStorage();
  std::u16string id;
  // The tests expect the id to start with "uuid:" and be 41 characters long.
  if (!storage || !MakeAttachmentId(id)) return false;
  {
    // The payload lives only in this scope and is closed before the storage is handed to the
    // message.
    dime::DimePayload payload(storage.Get(), text::Narrow(id), text::Narrow(kBase64AttachmentType),
                              1);
    // An empty stream still, so that the answer carries an attachment of length 0.
    if (!payload.CreateStream()) return false;
    uint32_t written = 0;
    if (length != 0 && (!payload.Write(bytes.data(), static_cast<uint32_t>(length), &written) ||
                        written != length)) {
      return false;
    }
    payload.Close();
  }
  Bstr bid(id), type(kBase64AttachmentType);
  Variant options;
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The tnf of 1 matches the one given to the payload above, and the options are an empty Variant.
  const HRESULT hr =
      message.AddDIMEAttachmentResp(bid.Get(), type.Get(), 1, storage.Get(), options, &ok);
  if (!Succeeded(hr, ok)) return false;
  out.ids.push_back(std::move(id));
  return true;
}

bool EchoUnrefAttachments(Iquenlin2& message, Outcome&) {
  LONG position = 0;
  // The first call starts the walk; later calls continue it from `position`.
  for (bool first = true;; first = false) {
    Attachment a;
    IUnknown* content = nullptr;
    VARIANT_BOOL more = VARIANT_FALSE;
    const HRESULT hr =
        first ? message.GetFirstDIMEAttachmentReq(a.id.Receive(), a.type.Receive(), &a.tnf,
                                                  &content, &a.options, &position, &more)
              : message.GetNextDIMEAttachmentReq(a.id.Receive(), a.type.Receive(), &a.tnf, &content,
                                                 &a.options, &position, &more);
    // Content is adopted before the result is checked, so the attachment from the last call is
    // released too.
    const bool is_storage = TakeStorage(content, a);
    // A call that does not return S_OK, or leaves `more` false, ends the walk with success, and
    // its attachment is not copied. Every copy made before it is kept.
    if (hr != S_OK || !com::IsTrue(more)) return true;
    // Nothing is added to out.ids, so the answer is an empty response element.
    if (!is_storage || !CopyAttachment(message, a)) return false;
  }
}

}  // namespace

bool MakeAttachmentId(std::u16string& id) { return xml::MakeMessageId(id); }

bool HandleEchoOperation(Iquenlin2& message) {
  XmlElementPtr request = ReadBodyElement(message);
  if (!request) return false;
  Outcome out;
  const XmlElement* found = nullptr;
  // Searched in table order, stopping at the first match. A body holding none of them leaves
  // kNone.
  for (size_t i = 1; i < std::size(kOperationNames) && !found; ++i) {
    found = request->FindChild(kOperationNames[i], kAttachmentsNs);
    if (found) out.op = static_cast<Operation>(i);
  }
  bool ok = true;
  switch (out.op) {
    case Operation::kNone:
      break;
    case Operation::kEchoAttachment:
      ok = EchoAttachment(message, *found, out);
      break;
    case Operation::kEchoAttachments:
      ok = EchoAttachments(message, *found, out);
      break;
    case Operation::kEchoAttachmentAsBase64:
      ok = EchoAttachmentContent(message, *found, /*decode=*/false, out);
      break;
    case Operation::kEchoBase64AsAttachment:
      ok = EchoBase64AsAttachment(message, *found, out);
      break;
    case Operation::kEchoUnrefAttachments:
      ok = EchoUnrefAttachments(message, out);
      break;
    case Operation::kEchoAttachmentAsString:
      ok = EchoAttachmentContent(message, *found, /*decode=*/true, out);
      break;
  }
  // The request tree is freed before the answer is built. `found` points into it and is not used
  // after this.
  request.reset();
  // On failure no body is written, and response attachments already added stay on the message.
  if (!ok) return false;

  XmlElementPtr body = NewBodyElement(EnvelopeNamespaceOf(message));
  // With kNone the body is written without children.
  if (out.op != Operation::kNone) {
    std::u16string name(kOperationNames[static_cast<size_t>(out.op)]);
    XmlElement* answer = AppendElement(*body, kAttachmentsNs, kAnswerPrefix, name + u"Response");
    // EchoAttachments answers with "Item" elements and the others with "Out". When has_text is
    // set, the text is written and ids are not.
    const std::u16string_view item = out.op == Operation::kEchoAttachments ? u"Item" : u"Out";
    if (out.has_text) {
      AppendUndeclaredElement(*answer, kAttachmentsNs, kAnswerPrefix, item)->SetText(out.text);
    } else {
      for (const std::u16string& id : out.ids) AppendReference(*answer, item, id);
    }
  }
  WriteBody(message, *body);
  return true;
}

HRESULT LikkelonObj::OnProcessBody(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) {
  // Hands the message to HandleEchoOperation, with SetProcessingFault for failure. In the tests a
  // failure shows as one fault, "Message processing failed.", with no body set and a true result.
  return RunEntryPoint(SOAPMsgInterface, pResult, HandleEchoOperation, SetProcessingFault);
}

}  // namespace testsvc
