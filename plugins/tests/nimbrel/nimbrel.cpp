/*
 * Handles SOAP 1.2 test header blocks. OnTestMUHeaderBlock claims four request block names of the
 * test namespace, and OnProcessHeader runs once per phase. The request phase remembers an accepted
 * echoOk text, turns an accepted concatAndForwardEchoOk into a new echoOk built from its two
 * argument blocks, and rewrites an interop echoString body with its input upper-cased. The
 * response phase reads only the state the request phase left in the object and adds a responseOk
 * block when an echoOk was kept, so the same object must see the request before the response.
 * failed_ records a failed phase and turns the result false.
 */
#include "plugins/tests/nimbrel/nimbrel.h"

#include <memory>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "plugins/tests/body_service.h"
#include "xml/namespaces.h"
#include "xmldoc/xml_document.h"
#include "xmldoc/xml_nodes.h"

namespace testsvc {

namespace {

using xml::kSoap12EnvelopeNamespace;
using xml::kSoap12TestNamespace;

constexpr std::u16string_view kEchoOk = u"echoOk";
constexpr std::u16string_view kConcat = u"concatAndForwardEchoOk";
constexpr std::u16string_view kArg1 = u"concatAndForwardEchoOkArg1";
constexpr std::u16string_view kArg2 = u"concatAndForwardEchoOkArg2";
constexpr std::u16string_view kResponseOk = u"responseOk";

enum class Block {
  CallFailed,  // the message object's call failed
  Absent,
  Unloadable,  // present, but its text does not parse
  Loaded,
};

// The header block `localName` of the test namespace, loaded into `doc`.
Block ReadBlock(Iquenlin2& message, std::u16string_view local_name, xmldoc::XmlDocument& doc) {
  Bstr ns(kSoap12TestNamespace), name(local_name), literal;
  VARIANT_BOOL present = VARIANT_FALSE;
  if (FAILED(message.GetHeaderElemLiteral(ns.Get(), name.Get(), literal.Receive(), &present))) {
    return Block::CallFailed;
  }
  if (!com::IsTrue(present)) return Block::Absent;
  // A block whose text does not parse is Unloadable, which callers treat as failure, unlike an
  // absent block.
  return doc.LoadFromText(literal.View()) ? Block::Loaded : Block::Unloadable;
}

// A block addressed to role none is never taken, whatever else it says.
bool Accepted(const xmldoc::XmlDocument& doc) {
  // A role equal to the none role refuses the block. A missing role attribute, or any other role,
  // accepts it.
  std::u16string role;
  return !doc.GetRoot()->GetAttributeValue(kSoap12EnvelopeNamespace, u"role", &role) ||
         role != xml::kSoap12NoneRole;
}

// Reads block `localName` into `text` and sets `kept` when it is accepted;
// false when the call or the load failed.
bool ReadKeptText(Iquenlin2& message, std::u16string_view local_name, std::u16string& text,
                  bool& kept) {
  xmldoc::XmlDocument doc;
  switch (ReadBlock(message, local_name, doc)) {
    case Block::CallFailed:
    case Block::Unloadable:
      return false;
    case Block::Absent:
      return true;
    case Block::Loaded:
      break;
  }
  // A refused block leaves `text` and `kept` untouched, so callers must clear `kept` beforehand.
  if (Accepted(doc)) {
    text = doc.GetRoot()->GetText();
    kept = true;
  }
  return true;
}

// "test:<localName>" with the test and SOAP 1.2 envelope prefixes declared
// and `text`, in compact form; null when out of memory.
Bstr TestBlockText(std::u16string_view local_name, std::u16string text) {
  std::u16string qualified = u"test:";
  qualified.append(local_name);
  xml::XmlElement block(std::move(qualified), std::u16string(kSoap12TestNamespace),
                        std::u16string(local_name));
  block.AddNamespace(u"test", kSoap12TestNamespace);
  block.AddNamespace(u"SOAP-ENV", kSoap12EnvelopeNamespace);
  block.SetText(std::move(text));
  // The result of ElementToBSTR is adopted. It is null when memory runs out, and AddTestBlock
  // turns that into false.
  return Bstr::Adopt(xmldoc::ElementToBSTR(block, nullptr));
}

bool AddTestBlock(Iquenlin2& message, std::u16string_view local_name, const Bstr& literal,
                  VARIANT_BOOL must_understand, std::u16string_view role) {
  // A null literal fails the add without calling the message.
  if (!literal.Get()) return false;
  Bstr ns(kSoap12TestNamespace), name(local_name), actor(role), style(u"");
  VARIANT_BOOL added = VARIANT_FALSE;
  const HRESULT hr = message.AddHeaderElemLiteral(
      ns.Get(), name.Get(), literal.Get(), must_understand, actor.Get(), style.Get(), &added);
  // Succeeds only when the call succeeds and also reports the block added.
  return com::SucceededTrue(hr, added);
}

}  // namespace

bool IsNil(const xml::XmlElement& element) {
  static constexpr std::pair<std::u16string_view, std::u16string_view> kNilAttributes[] = {
      {xml::kXmlSchemaInstanceNamespace, u"nil"},
      {xml::kXmlSchemaInstance1999Namespace, u"null"},
      {xml::kXmlSchemaInstance2000Namespace, u"nil"},
  };
  // The first namespace that carries its attribute decides, so xsi:nil="false" in the 2001
  // namespace gives false without checking the older ones. Only "true" or "1" mean nil.
  for (const auto& [ns, name] : kNilAttributes) {
    std::u16string value;
    if (element.GetAttributeValue(ns, name, &value)) return value == u"true" || value == u"1";
  }
  return false;
}

HRESULT Nimbrel::OnTestMUHeaderBlock(BSTR bstrNamespace, BSTR bstrLocalName,
                                     VARIANT_BOOL* pResult) {
  if (!pResult) return E_POINTER;
  const std::u16string_view name = BstrView(bstrLocalName);
  // Only these four names in the test namespace are claimed. responseOk is not among them;
  // ProcessResponse adds it itself.
  const bool understood = BstrView(bstrNamespace) == kSoap12TestNamespace &&
                          (name == kEchoOk || name == kConcat || name == kArg1 || name == kArg2);
  *pResult = understood ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Nimbrel::OnProcessHeader(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) {
  // Reset on every call, so a failure in one phase does not carry into the next.
  failed_ = false;
  if (pResult) *pResult = VARIANT_TRUE;
  // The argument's type is checked: anything but a message interface would
  // otherwise be dereferenced.
  const ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface);
  if (!message) return E_FAIL;
  bool done = false;
  try {
    VARIANT_BOOL request = VARIANT_FALSE;
    message->IsRequestPhase(&request);
    done =
        com::IsTrue(request) ? ProcessRequest(*message.Get()) : ProcessResponse(*message.Get());
  } catch (...) {  // nothing may cross the interface; out of memory is a failure
    done = false;
  }
  if (!done) failed_ = true;
  // The HRESULT stays S_OK on failure; only the result reports it.
  if (failed_ && pResult) *pResult = VARIANT_FALSE;
  return S_OK;
}

bool Nimbrel::ProcessRequest(Iquenlin2& message) {
  // Cleared first because ReadKeptText only ever sets these flags, and the response phase reads
  // echo_kept_.
  echo_kept_ = arg1_kept_ = arg2_kept_ = false;
  if (!ReadKeptText(message, kEchoOk, echo_text_, echo_kept_)) return false;
  xmldoc::XmlDocument concat;
  switch (ReadBlock(message, kConcat, concat)) {
    case Block::CallFailed:
    case Block::Unloadable:
      return false;
    case Block::Absent:
      // Without a concat block the body is still rewritten.
      RewriteEchoString(message);
      return true;
    case Block::Loaded:
      break;
  }
  if (Accepted(concat)) {
    // Only the kept flags decide what follows. A failed argument read leaves its flag false, so no
    // echoOk is added.
    CollectArguments(message);
    if (arg1_kept_ && arg2_kept_) {
      // Example: arguments "ab" and "cd" give an echoOk block with the text "abcd", marked
      // must-understand and aimed at role C.
      const Bstr literal = TestBlockText(kEchoOk, arg1_text_ + arg2_text_);
      if (!AddTestBlock(message, kEchoOk, literal, VARIANT_TRUE, xml::kSoap12TestRoleC)) {
        return false;
      }
    }
  }
  RewriteEchoString(message);
  return true;
}

bool Nimbrel::CollectArguments(Iquenlin2& message) {
  return ReadKeptText(message, kArg1, arg1_text_, arg1_kept_) &&
         ReadKeptText(message, kArg2, arg2_text_, arg2_kept_);
}

bool Nimbrel::ProcessResponse(Iquenlin2& message) {
  // If no echoOk was kept in the request phase, no responseOk is added.
  if (!echo_kept_) return true;
  // responseOk carries the kept echoOk text, is not must-understand and has an empty role.
  return AddTestBlock(message, kResponseOk, TestBlockText(kResponseOk, echo_text_), VARIANT_FALSE,
                      u"");
}

void Nimbrel::RewriteEchoString(Iquenlin2& message) {
  try {
    // Any exception, such as running out of memory, leaves the body as it was read, and the
    // request phase still succeeds.
    RewriteBody(message);
  } catch (...) {  // out of memory: the body stays as it was
  }
}

void Nimbrel::RewriteBody(Iquenlin2& message) {
  Bstr literal;
  VARIANT_BOOL read = VARIANT_FALSE;
  // A body that cannot be read or parsed, or that is not an echoString, is left as it is.
  if (FAILED(message.GetBodyElemLiteral(literal.Receive(), &read)) || !com::IsTrue(read)) return;
  xmldoc::XmlDocument doc;
  if (!doc.LoadFromText(literal.View())) return;
  const xmldoc::QueryNamespaces prefixes = {{u"n1", std::u16string(xml::kInteropNamespace)}};
  // The absolute path matches only an echoString root element.
  if (!doc.Query(u"/n1:echoString", prefixes)) return;
  const xml::XmlElement* echo = doc.NextNode();
  bool nil = false;
  std::u16string value;
  // A missing inputString gives an empty value that is not nil.
  if (doc.QueryFrom(*echo, u"n1:inputString", prefixes)) {
    const xml::XmlElement* input = doc.NextNode();
    nil = IsNil(*input);
    if (!nil) value = input->GetText();
  }
  // Upper-casing is ASCII only: "abc" becomes "ABC", and other characters stay as they are.
  for (char16_t& c : value) c = text::AsciiToUpper(c);

  // The body element keeps its names, declarations and attributes; all it
  // held goes.
  xml::XmlElement& body = *doc.GetRoot();
  // The root element is kept, but its children and text are cleared before the new echoString is
  // built.
  body.GetChildList().clear();
  body.SetText(std::u16string());
  xml::XmlElement* echo_out =
      xmldoc::CreateChildElement(&body, xml::kInteropNamespace, u"", u"echoString");
  xml::XmlElement* input = echo_out->AppendChild(std::make_unique<xml::XmlElement>(
      u"inputString", std::u16string(xml::kInteropNamespace), u"inputString"));
  // A nil input is answered as nil, with no text.
  if (nil) {
    input->AddAttributeNode(u"xsi:nil", xml::kXmlSchemaInstanceNamespace, u"true");
  } else {
    input->SetText(std::move(value));
  }
  Bstr text;
  if (!xmldoc::SerializeDocumentToBstr(doc.GetRoot(), /*indented=*/false, text.Receive())) return;
  Bstr style(u"");
  VARIANT_BOOL written = VARIANT_FALSE;
  // The result of the write is not checked. A failed serialization returns before this line and
  // leaves the old body in place.
  message.SetBodyElemLiteral(text.Get(), style.Get(), &written);
}

}  // namespace testsvc
