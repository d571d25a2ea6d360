#include "message/internal/tag_writer.h"

#include <utility>

#include "xml/shared_string.h"

namespace message::internal {

using xml::XmlElement;
using xml::XmlElementPtr;

// An element in `ns` written as prefix:local with the prefix bound on it; with
// an empty namespace the bare name and no declaration (xmlns:p="" is not
// legal XML).
XmlElementPtr NewElement(std::u16string_view prefix, std::u16string_view ns,
                         std::u16string_view local) {
  if (ns.empty()) {
    return std::make_unique<XmlElement>(std::u16string(local), xml::SharedString(),
                                        xml::StringInterner::Share(local));
  }
  std::u16string qname(prefix);
  qname += u':';
  qname += local;
  auto element = std::make_unique<XmlElement>(std::move(qname), xml::StringInterner::Share(ns),
                                              xml::StringInterner::Share(local));
  element->AddNamespace(prefix, ns);
  return element;
}

XmlElementPtr NewEnvElement(int version, std::u16string_view local) {
  return NewElement(u"SOAP-ENV", EnvelopeNs(version), local);
}

void AddAttr(XmlElement& element, std::u16string_view qname, std::u16string_view ns,
             std::u16string_view value) {
  element.AddAttributeNode(qname, ns, value);
}

// "p:name" for a name in a namespace bound to p on `element`; the bare name
// when the namespace is empty.
std::u16string TreeQualifiedValue(XmlElement& element, std::u16string_view prefix,
                                  std::u16string_view ns, std::u16string_view name) {
  if (ns.empty()) return std::u16string(name);
  element.AddNamespace(prefix, ns);
  std::u16string value(prefix);
  value += u':';
  value += name;
  return value;
}

// Copies `element`'s names, scope and attributes, not its text or children.
XmlElementPtr ShallowCopy(XmlElement& element) {
  xml::ChildList children;
  children.swap(element.GetChildList());
  std::u16string text = std::move(element.GetMutableText());
  element.GetMutableText().clear();
  XmlElementPtr copy = XmlElement::DeepCopy(element);
  element.GetChildList().swap(children);
  element.GetMutableText() = std::move(text);
  return copy;
}

Tag& TagWriter::TakeTag() {
  if (tags_used_ == tags_.size()) tags_.push_back(std::make_unique<Tag>());
  return *tags_[tags_used_++];
}

std::u16string_view TagWriter::Open(const XmlElement& element, const XmlElement* parent,
                                    std::u16string_view in_force) {
  Seal();
  in_force = xml::WriteStartTag(element, parent, in_force, out_);
  open_ = true;
  return in_force;
}

void TagWriter::Close(std::u16string_view qname) {
  if (open_) {
    out_.Append(" />");
    open_ = false;
    return;
  }
  out_.Append("</");
  out_.AppendWide(qname);
  out_.Append('>');
}

std::u16string_view TagWriter::StartComplex(Tag& tag, const Place& place, Extras extras) {
  for (const ExtraAttribute& a : extras) tag.AddAttribute(a.qname, a.uri, a.value);
  Seal();
  const std::u16string_view in_force = tag.WriteStart(place, place.in_force, out_);
  open_ = true;
  return in_force;
}

void TagWriter::WriteLeaf(Tag& tag, const Place& place, Extras extras, const ValueText& text) {
  for (const ExtraAttribute& a : extras) tag.AddAttribute(a.qname, a.uri, a.value);
  Seal();
  tag.WriteStart(place, place.in_force, out_);
  if (text.empty()) {
    out_.Append(" />");
    return;
  }
  out_.Append('>');
  if (text.ascii) {
    out_.Append(*text.ascii);  // digits, dates and encodings: nothing to escape
  } else {
    out_.AppendEscaped(text.wide, /*attribute=*/false);
  }
  out_.Append("</");
  out_.AppendWide(tag.QualifiedName());
  out_.Append('>');
}

}  // namespace message::internal
