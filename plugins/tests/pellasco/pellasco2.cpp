/*
 * OnProcessBody runs ProcessDocumentBody through RunEntryPoint, with SetProcessingFault as the
 * fallback. The request is read, the first of SingleTag, SimpleDocument or ComplexDocument in the
 * interop namespace is noted with its inner content, and the request is released. The matching
 * response is then written in the message's own envelope namespace.
 */
#include "plugins/tests/pellasco/pellasco2.h"

#include "plugins/tests/body_service.h"
#include "xml/namespaces.h"

namespace testsvc {

HRESULT Pellasco2::OnProcessBody(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) {
  return RunEntryPoint(
      SOAPMsgInterface, pResult, [this](Iquenlin2& m) { return ProcessDocumentBody(m); },
      SetProcessingFault);
}

bool Pellasco2::ProcessDocumentBody(Iquenlin2& message) {
  // Reset first, so a tree kept from an earlier message never reaches this answer, even when the
  // read fails.
  complex_document_.reset();
  XmlElementPtr request = ReadBodyElement(message);
  if (!request) return false;
  single_tag_found_ = simple_document_found_ = complex_document_found_ = false;

  constexpr std::u16string_view ns = xml::kInteropNamespace;
  // Each operation wraps an inner element of the same name; only that inner element's text or tree
  // is echoed.
  if (const XmlElement* outer = request->FindChild(u"SingleTag", ns)) {
    single_tag_found_ = true;
    if (const XmlElement* inner = outer->FindChild(u"SingleTag", ns)) {
      single_tag_text_ = inner->GetText();
    }
  } else if (const XmlElement* outer = request->FindChild(u"SimpleDocument", ns)) {
    simple_document_found_ = true;
    if (const XmlElement* inner = outer->FindChild(u"SimpleDocument", ns)) {
      simple_document_text_ = inner->GetText();
    }
  } else if (const XmlElement* outer = request->FindChild(u"ComplexDocument", ns)) {
    complex_document_found_ = true;
    if (const XmlElement* inner = outer->FindChild(u"ComplexDocument", ns)) {
      // A deep copy, because the request, and the inner element with it, is released before the
      // answer is built.
      complex_document_ = XmlElement::DeepCopy(*inner);
    }
  }
  request.reset();

  XmlElementPtr body = NewBodyElement(EnvelopeNamespaceOf(message));
  if (single_tag_found_) {
    XmlElement* answer = AppendElement(*body, ns, kAnswerPrefix, u"SingleTagResponse");
    XmlElement* tag = AppendUndeclaredElement(*answer, ns, kAnswerPrefix, u"SingleTag");
    tag->SetText(single_tag_text_);
  } else if (simple_document_found_) {
    XmlElement* answer = AppendElement(*body, ns, kAnswerPrefix, u"SimpleDocumentResponse");
    XmlElement* document = AppendUndeclaredElement(*answer, ns, kAnswerPrefix, u"SimpleDocument");
    document->SetText(simple_document_text_);
  } else if (complex_document_found_) {
    XmlElement* answer = AppendElement(*body, ns, kAnswerPrefix, u"ComplexDocumentResponse");
    // When the inner element was missing, the response element stays empty. The move leaves
    // complex_document_ empty again.
    if (complex_document_) answer->AppendChild(std::move(complex_document_));
  }
  WriteBody(message, *body);
  return true;
}

}  // namespace testsvc
