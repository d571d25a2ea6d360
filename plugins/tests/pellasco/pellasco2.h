// The interop document service: echoes a single tag, a simple text document
// or a whole element tree back to the client.
#pragma once

#include <string>

#include "interfaces/pellasco.h"
#include "interfaces/quenlin.h"
#include "platform/com/object.h"
#include "xml/xml_element.h"

namespace testsvc {

class Pellasco2 final : public com::ComObject<Pellasco2, com::Dispatch<Ipellasco2>> {
 public:
  HRESULT OnProcessBody(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) override;

  // Answers the body's first known operation; false when the body cannot be
  // read.
  bool ProcessDocumentBody(Iquenlin2& message);

 private:
  bool single_tag_found_ = false;
  bool simple_document_found_ = false;
  bool complex_document_found_ = false;
  std::u16string single_tag_text_;
  std::u16string simple_document_text_;
  xml::XmlElementPtr complex_document_;
};

}  // namespace testsvc
