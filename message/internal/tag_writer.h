// The tag and namespace writer of the envelope serializer: the output text
// with the envelope's own elements opened and closed in it (written with the
// tree writer's start tags), and the Tag that describes a value element
// before its start tag is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "xml/namespaces.h"
#include "xml/soap_fault.h"
#include "xml/xml_element.h"
#include "xml/xml_writer.h"

namespace message::internal {

inline std::u16string_view EnvelopeNs(int version) {
  return version == xml::kSoapVersion11 ? xml::kSoap11EnvelopeNamespace
                                        : xml::kSoap12EnvelopeNamespace;
}
inline std::u16string_view EncodingNs(int version) {
  return version == xml::kSoapVersion11 ? xml::kSoap11EncodingNamespace
                                        : xml::kSoap12EncodingNamespace;
}

// ---- tree elements -------------------------------------------------------------

// An element in `ns` written as prefix:local with the prefix bound on it; with
// an empty namespace the bare name and no declaration (xmlns:p="" is not
// legal XML).
xml::XmlElementPtr NewElement(std::u16string_view prefix, std::u16string_view ns,
                              std::u16string_view local);
xml::XmlElementPtr NewEnvElement(int version, std::u16string_view local);
void AddAttr(xml::XmlElement& element, std::u16string_view qname, std::u16string_view ns,
             std::u16string_view value);
// "p:name" for a name in a namespace bound to p on `element`; the bare name
// when the namespace is empty.
std::u16string TreeQualifiedValue(xml::XmlElement& element, std::u16string_view prefix,
                                  std::u16string_view ns, std::u16string_view name);
// Copies `element`'s names, scope and attributes, not its text or children.
xml::XmlElementPtr ShallowCopy(xml::XmlElement& element);

// ---- value elements, written as they are met ---------------------------------
//
// A value's element goes straight into the output text: no tree is built for
// the values, which may number hundreds of thousands. Each element is first
// described as a tree element would be (its names, the prefixes it binds and
// its attributes, stored by the tree's rules), so that its start tag has the
// bytes the tree writer gave it.

// An attribute as the tree keeps it: the parts of its key (xml::AttributeKey),
// its qualified name and its value, stored in its Tag.
struct TagAttribute {
  std::u16string_view part1, part2, part3, ns;
  std::u16string_view qname;
  size_t value_at = 0;
  size_t value_size = 0;
};

// Code-unit order of the parts joined, as the tree orders attribute keys.
inline int CompareJoined(const std::u16string_view (&a)[3], const std::u16string_view (&b)[3]) {
  size_t i = 0, j = 0, ai = 0, bj = 0;
  for (;;) {
    while (i < 3 && ai == a[i].size()) ++i, ai = 0;
    while (j < 3 && bj == b[j].size()) ++j, bj = 0;
    if (i == 3 || j == 3) return i == 3 && j == 3 ? 0 : (i == 3 ? -1 : 1);
    const char16_t ca = a[i][ai++], cb = b[j][bj++];
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

inline int CompareKeys(const TagAttribute& a, const TagAttribute& b) {
  const std::u16string_view pa[3] = {a.part1, a.part2, a.part3};
  const std::u16string_view pb[3] = {b.part1, b.part2, b.part3};
  if (int r = CompareJoined(pa, pb); r != 0) return r;
  return a.ns.compare(b.ns);
}

struct Binding {
  std::u16string_view prefix, uri;
};

// One value element before its start tag is written. The views it keeps
// (names, URIs, attribute names) belong to the caller and live until then;
// the attribute values are its own. Tags are reused from element to element,
// so their buffers stop growing after the first few.
class Tag {
 public:
  // The element NewElement would make: prefix:local bound to `ns`, or the bare
  // name in no namespace.
  void Reset(std::u16string_view prefix, std::u16string_view ns, std::u16string_view local) {
    bindings_.clear();
    attributes_.clear();
    values_.clear();
    ns_ = ns;
    local_ = local;
    qname_.clear();
    if (ns.empty()) {
      qname_ = local;
      return;
    }
    qname_.append(prefix).append(1, u':').append(local);
    AddNamespace(prefix, ns);
  }

  // The URI this element binds to `prefix`, or null.
  const std::u16string_view* Lookup(std::u16string_view prefix) const {
    for (const Binding& b : bindings_) {
      if (b.prefix == prefix) return &b.uri;
    }
    return nullptr;
  }
  // As XmlElement::AddNamespace: a prefix already bound stays as it is.
  void AddNamespace(std::u16string_view prefix, std::u16string_view uri) {
    if (!Lookup(prefix)) bindings_.push_back({prefix, uri});
  }
  // As XmlElement::AddAttributeNode: refused for an empty prefix or URI, a
  // prefix bound to another URI, or a key already present.
  bool AddAttribute(std::u16string_view qname, std::u16string_view uri, std::u16string_view value) {
    TagAttribute attribute;
    attribute.qname = qname;
    const size_t colon = qname.find(u':');
    bool bind = false;
    std::u16string_view prefix;
    if (colon == std::u16string_view::npos) {
      attribute.part1 = ns_;
      attribute.part2 = local_;
      attribute.part3 = qname;
    } else {
      prefix = qname.substr(0, colon);
      if (prefix.empty() || uri.empty()) return false;
      const std::u16string_view* bound = Lookup(prefix);
      if (bound && *bound != uri) return false;
      bind = bound == nullptr;
      attribute.part1 = uri;
      attribute.part3 = qname.substr(colon + 1);
      attribute.ns = uri;
    }
    for (const TagAttribute& present : attributes_) {
      if (CompareKeys(present, attribute) == 0) return false;
    }
    if (bind) bindings_.push_back({prefix, uri});
    attribute.value_at = values_.size();
    attribute.value_size = value.size();
    values_.append(value);
    attributes_.push_back(attribute);
    return true;
  }

  std::u16string_view QualifiedName() const { return qname_; }
  std::u16string_view NamespaceUri() const { return ns_; }
  std::u16string_view LocalName() const { return local_; }

  // `<name attributes declarations` as the tree writer writes them; returns
  // the default namespace in force for the children.
  template <typename Parent>
  std::u16string_view WriteStart(const Parent& parent, std::u16string_view in_force,
                                 xml::Utf8Buffer& out) {
    out.Append('<');
    out.AppendWide(qname_);
    // Insertion sorts: an element has a handful of each.
    order_.clear();
    for (size_t i = 0; i < attributes_.size(); ++i) {
      size_t at = order_.size();
      while (at > 0 && CompareKeys(attributes_[order_[at - 1]], attributes_[i]) > 0) --at;
      order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), i);
    }
    for (size_t i : order_) {
      const TagAttribute& a = attributes_[i];
      out.Append(' ');
      out.AppendWide(a.qname);
      out.Append("=\"");
      out.AppendEscaped(std::u16string_view(values_).substr(a.value_at, a.value_size), true);
      out.Append('"');
    }
    sorted_.assign(bindings_.begin(), bindings_.end());
    std::sort(sorted_.begin(), sorted_.end(),
              [](const Binding& a, const Binding& b) { return a.prefix < b.prefix; });
    bool declared_default = false;
    for (const Binding& b : sorted_) {
      const std::u16string_view* bound = parent.Lookup(b.prefix);
      if (bound && *bound == b.uri) continue;
      if (b.prefix == u"xml" && b.uri == xml::kXmlNamespace && !bound) continue;
      Declare(b.prefix, b.uri, out);
      if (b.prefix.empty()) {
        declared_default = true;
        in_force = b.uri;
      }
    }
    if (!declared_default && !in_force.empty() && !local_.empty() && ns_.empty() &&
        qname_.find(u':') == std::u16string::npos) {
      Declare(u"", u"", out);
      in_force = {};
    }
    return in_force;
  }

 private:
  static void Declare(std::u16string_view prefix, std::u16string_view uri, xml::Utf8Buffer& out) {
    out.Append(prefix.empty() ? " xmlns" : " xmlns:");
    out.AppendWide(prefix);
    out.Append("=\"");
    out.AppendEscaped(uri, true);
    out.Append('"');
  }

  std::u16string qname_;
  std::u16string_view ns_, local_;
  std::vector<Binding> bindings_;
  std::vector<TagAttribute> attributes_;
  std::u16string values_;
  std::vector<size_t> order_;
  std::vector<Binding> sorted_;
};

// What a value element is written under: a Tag of the stream or an element of
// the tree, and the default namespace its ancestors declared.
struct Place {
  Place(const Tag* tag, const xml::XmlElement* tree, std::u16string_view in_force)
      : tag(tag), tree(tree), in_force(in_force) {}

  const Tag* tag;
  const xml::XmlElement* tree;
  std::u16string_view in_force;

  // The URI the parent binds to `prefix` (the tree writer's test), or null.
  const std::u16string_view* Lookup(std::u16string_view prefix) const {
    if (tag) return tag->Lookup(prefix);
    if (!tree) return nullptr;
    const std::u16string* uri = tree->LookupNamespace(prefix);
    if (!uri) return nullptr;
    found_ = *uri;
    return &found_;
  }

 private:
  mutable std::u16string_view found_;
};

// Attributes a caller adds to the outermost element of a value once it is
// made (a header block's, a fault detail's): applied after the value's own.
struct ExtraAttribute {
  std::u16string_view qname, uri, value;
};
using Extras = std::span<const ExtraAttribute>;

// The text of a simple value: UTF-16 to escape, or ASCII as it stands.
struct ValueText {
  std::u16string_view wide;
  const std::string* ascii = nullptr;
  Variant owner;  // keeps `wide` alive when it was converted
  bool empty() const { return ascii ? ascii->empty() : wide.empty(); }
};

// The output text and the elements open in it. Tree elements are opened and
// closed around the values; a start tag stays open (no '>') until content
// follows, so an element with none is closed as " />".
class TagWriter {
 public:
  // The written document, for the caller to free; null when there is none.
  char* Release(size_t* length) { return out_.Release(length); }

 protected:
  // Tree elements around the values: the start tag now, the end at Close.
  std::u16string_view Open(const xml::XmlElement& element, const xml::XmlElement* parent,
                           std::u16string_view in_force);
  void Close(std::u16string_view qname);
  // Ends a start tag still open before content is written into it.
  void Seal() {
    if (open_) out_.Append('>');
    open_ = false;
  }

  // A Tag for the element about to be written, reused at its depth; a
  // TagLease on tags_used_ gives it back.
  Tag& TakeTag();
  // The start tag of a value element with children; they follow, then End.
  std::u16string_view StartComplex(Tag& tag, const Place& place, Extras extras);
  void EndComplex(const Tag& tag) { Close(tag.QualifiedName()); }
  // A value element with its text and no children.
  void WriteLeaf(Tag& tag, const Place& place, Extras extras, const ValueText& text);

  xml::Utf8Buffer out_;
  size_t tags_used_ = 0;

 private:
  bool open_ = false;  // the last start tag written still lacks its '>'
  std::vector<std::unique_ptr<Tag>> tags_;
};

// Gives back the Tag a writer took, however it leaves.
class TagLease {
 public:
  explicit TagLease(size_t& used) : used_(used) {}
  ~TagLease() { --used_; }
  TagLease(const TagLease&) = delete;
  TagLease& operator=(const TagLease&) = delete;

 private:
  size_t& used_;
};

}  // namespace message::internal
