/*
 * Helpers that test services use to get the message from an entry point's VARIANT argument, parse
 * its body literal into an element tree, build an answer Body and write it back, or record a SOAP
 * fault instead. A service takes the message from MessageOf and reads the request with
 * ReadBodyElement. It builds the answer from NewBodyElement with AppendElement or
 * AppendUndeclaredElement and hands it to WriteBody. On failure it calls SetProcessingFault or
 * SetSoap12Fault. The SOAP version read from the message picks the envelope namespace and the
 * fault form.
 */
#include "plugins/tests/body_service.h"

#include <memory>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"
#include "xmldoc/xml_nodes.h"

namespace testsvc {

ComPtr<Iquenlin2> MessageOf(const VARIANT& argument) {
  const VARIANT* v = &argument;
  // A VARIANT held by reference to another VARIANT is unwrapped once only, and a null inner
  // pointer gives no message.
  if (v->vt == (VT_BYREF | VT_VARIANT)) {
    if (!v->pvarVal) return nullptr;
    v = v->pvarVal;
  }
  IUnknown* unknown = nullptr;
  switch (v->vt) {
    case VT_DISPATCH:
      unknown = v->pdispVal;
      break;
    case VT_UNKNOWN:
      unknown = v->punkVal;
      break;
    // By-reference forms check the outer pointer before dereferencing it, so a null slot yields a
    // null interface.
    case VT_BYREF | VT_DISPATCH:
      unknown = v->ppdispVal ? *v->ppdispVal : nullptr;
      break;
    case VT_BYREF | VT_UNKNOWN:
      unknown = v->ppunkVal ? *v->ppunkVal : nullptr;
      break;
    default:
      return nullptr;
  }
  return com::QueryInterfacePtr<Iquenlin2>(unknown);
}

XmlElementPtr ReadBodyElement(Iquenlin2& message) {
  Bstr literal;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const HRESULT hr = message.GetBodyElemLiteral(literal.Receive(), &ok);
  // Succeeded demands both S_OK and a true `ok`, so a call that returns S_OK but reports no
  // literal still gives null.
  if (!Succeeded(hr, ok)) return nullptr;
  xml::XmlParser parser;
  // Any parse exception becomes a null result, so callers see one failure value for both a missing
  // body and a malformed one.
  try {
    parser.ParseBstr(literal.Get(), nullptr);
  } catch (...) {
    return nullptr;
  }
  return parser.DetachRoot();
}

std::u16string_view EnvelopeNamespaceOf(Iquenlin2& message) {
  LONG version = 0;
  // The result of the call is not checked: if it fails, `version` stays 0, which is not 11 and so
  // selects the SOAP 1.2 namespace.
  message.GetSOAPVersion(&version);
  return version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace;
}

XmlElementPtr NewBodyElement(std::u16string_view envelope_namespace) {
  // A null parent makes the new Body a standalone root that the caller owns through the returned
  // pointer.
  return XmlElementPtr(
      xmldoc::CreateChildElement(nullptr, envelope_namespace, kEnvelopePrefix, u"Body"));
}

XmlElement* AppendElement(XmlElement& parent, std::u16string_view ns, std::u16string_view prefix,
                          std::u16string_view local_name) {
  return xmldoc::CreateChildElement(&parent, ns, prefix, local_name);
}

XmlElement* AppendUndeclaredElement(XmlElement& parent, std::u16string_view ns,
                                    std::u16string_view prefix, std::u16string_view local_name) {
  // Builds the qualified name by hand, e.g. prefix "iop" and name "Answer" give "iop:Answer", with
  // no namespace declaration added.
  std::u16string qualified(prefix);
  qualified.append(u":").append(local_name);
  return parent.AppendChild(std::make_unique<XmlElement>(std::move(qualified), std::u16string(ns),
                                                         std::u16string(local_name)));
}

void WriteBody(Iquenlin2& message, const XmlElement& body) {
  // Adopt takes ownership of the string that ElementToBSTR returns, so it is released when `text`
  // goes out of scope.
  Bstr text = Bstr::Adopt(xmldoc::ElementToBSTR(body, nullptr));
  Bstr style(u"");
  VARIANT_BOOL ok = VARIANT_FALSE;
  message.SetBodyElemLiteral(text.Get(), style.Get(), &ok);
}

void SetSoap12Fault(Iquenlin2& message, std::u16string_view code, std::u16string_view reason) {
  Bstr c(code), ns(xml::kSoap12EnvelopeNamespace), empty(u""), r(reason), lang(u"en");
  VARIANT_BOOL ok = VARIANT_FALSE;
  message.SetSOAP12Fault(c.Get(), ns.Get(), empty.Get(), empty.Get(), r.Get(), lang.Get(), &ok);
}

bool SetProcessingFault(Iquenlin2& message) {
  LONG version = 0;
  message.GetSOAPVersion(&version);
  // Any version other than 11 takes this path, including 0 from a failed version query.
  if (version != 11) {
    // SetSOAPFault would leave a SOAP 1.2 fault without its reason.
    SetSoap12Fault(message, u"Sender", kProcessingFailed);
    return true;
  }
  Bstr code(u"Client"), ns(xml::kSoap11EnvelopeNamespace), text(kProcessingFailed);
  VARIANT_BOOL ok = VARIANT_FALSE;
  message.SetSOAPFault(code.Get(), ns.Get(), text.Get(), VARIANT_TRUE, &ok);
  return true;
}

}  // namespace testsvc
