// Test support: a canonical one-line dump of a resolved element tree (names
// with their namespace URIs, attributes in key order, text, children), so that
// tests can compare trees made from different inputs.
#pragma once

#include <string>

#include "platform/text/text.h"
#include "xml/xml_element.h"

namespace xml::testing {

inline std::string DumpTree(const XmlElement& e) {
  std::string s = "{";
  s.append(text::Narrow(e.GetNamespaceURI())).append("}").append(text::Narrow(e.GetLocalName()));
  for (const auto& [key, a] : e.GetAttributes()) {
    s.append(" {").append(text::Narrow(a->GetNamespaceURI())).append("}");
    s.append(text::Narrow(a->GetLocalName())).append("=").append(text::Narrow(a->GetValue()));
  }
  s.append("[").append(text::Narrow(e.GetText())).append("]");
  for (const auto& c : e.GetChildList()) s.append("(").append(DumpTree(*c)).append(")");
  return s;
}

}  // namespace xml::testing
