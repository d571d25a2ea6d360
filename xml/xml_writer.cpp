#include "xml/xml_writer.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/com/large_blocks.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"
#include "xml/utf8.h"
#include "xml/xml_parser.h"
#include "xml/xml_scanner.h"

namespace xml {

namespace {

// The reference written for `c` in text (or, with `attribute`, in an attribute
// value); empty where `c` stands for itself.
std::string_view ReferenceFor(char16_t c, bool attribute) {
  switch (c) {
    case u'&':
      return "&amp;";
    case u'<':
      return "&lt;";
    case u'>':
      return attribute ? "" : "&gt;";
    case u'\'':
      return attribute ? "&apos;" : "";
    case u'"':
      return attribute ? "&quot;" : "";
    // A reader turns raw line ends into LF, and raw spacing in attribute
    // values into blanks: references keep the characters as they are.
    case u'\r':
      return "&#13;";
    case u'\n':
      return attribute ? "&#10;" : "";
    case u'\t':
      return attribute ? "&#9;" : "";
    default:
      return "";
  }
}

// Appends `s` with the characters that `attribute` selects escaped, in runs.
void AppendEscaped(std::u16string& out, std::u16string_view s, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view replacement = ReferenceFor(s[i], attribute);
    if (replacement.empty()) continue;
    out.append(s.substr(run, i - run)).append(replacement.begin(), replacement.end());
    run = i + 1;
  }
  out.append(s.substr(run));
}

// Where the tree writer puts its text: UTF-16 in a string, or UTF-8.
struct WideOut {
  std::u16string& s;
  void Raw(std::u16string_view text) { s.append(text); }
  void Raw(char16_t c) { s.push_back(c); }
  void Escaped(std::u16string_view text, bool attribute) { AppendEscaped(s, text, attribute); }
};
struct Utf8Out {
  Utf8Buffer& b;
  void Raw(std::u16string_view text) { b.AppendWide(text); }
  void Raw(char16_t c) { b.Append(char(c)); }  // the writer's own marks, all ASCII
  void Escaped(std::u16string_view text, bool attribute) { b.AppendEscaped(text, attribute); }
};

template <typename Out>
void AppendDeclaration(Out& out, std::u16string_view prefix, std::u16string_view uri) {
  out.Raw(prefix.empty() ? u" xmlns" : u" xmlns:");
  out.Raw(prefix);
  out.Raw(u"=\"");
  out.Escaped(uri, /*attribute=*/true);
  out.Raw(u'"');
}

// Calls visit(prefix, uri) for each binding `scope` has beyond `ancestor`, in
// the order of NamespaceScope::BindingsSince, without building its map: a
// start tag under a chain of levels is written once per element.
template <typename Visit>
void ForEachBindingSince(const NamespaceScope& scope, const NamespaceScope* ancestor,
                         Visit&& visit) {
  using Binding = NamespaceMap::value_type;
  constexpr size_t kOnStack = 32;
  if (scope.GetBindingCount() > kOnStack) {
    for (const auto& [prefix, uri] : scope.BindingsSince(ancestor)) visit(prefix, uri);
    return;
  }
  // Kept in prefix order; an inner level comes first and shadows the rest.
  std::array<const Binding*, kOnStack> found;
  size_t count = 0;
  const NamespaceMap::key_compare less;
  for (const NamespaceScope* level = &scope; level && level != ancestor;
       level = level->GetParent()) {
    for (const Binding& binding : level->GetDeclared()) {
      size_t at = 0;
      while (at < count && less(found[at]->first, binding.first)) ++at;
      if (at < count && !less(binding.first, found[at]->first)) continue;
      for (size_t i = count; i > at; --i) found[i] = found[i - 1];
      found[at] = &binding;
      ++count;
    }
  }
  for (size_t i = 0; i < count; ++i) visit(found[i]->first, found[i]->second);
}

// Everything of the start tag but its closing character; returns the default
// namespace in force below the element. `in_force` is the default namespace
// declared by the ancestors written so far.
template <typename Out>
std::u16string_view StartTag(const XmlElement& element, const XmlElement* parent,
                             std::u16string_view in_force, Out& out) {
  const std::u16string& name = element.GetQualifiedName();
  out.Raw(u'<');
  out.Raw(name);
  for (const auto& [key, attribute] : element.GetAttributes()) {
    out.Raw(u' ');
    out.Raw(attribute->GetQualifiedName());
    out.Raw(u"=\"");
    out.Escaped(attribute->GetValue(), /*attribute=*/true);
    out.Raw(u'"');
  }
  bool declared_default = false;
  const NamespaceScope* scope = element.GetScope();
  auto declare_one = [&](const SharedString& prefix, const SharedString& uri) {
    const std::u16string* bound = parent ? parent->LookupNamespace(prefix) : nullptr;
    if (bound && *bound == uri) return;
    // Every reader binds "xml" by itself; a document that rebound it keeps
    // its declarations, or rereading would change the names under it.
    if (prefix == u"xml" && uri == kXmlNamespace && !bound) return;
    AppendDeclaration(out, prefix, uri);
    if (prefix.empty()) {
      declared_default = true;
      // The scope, and so the text, lives as long as the element.
      in_force = uri.str();
    }
  };
  if (scope && (!parent || !element.SharesScopeWith(*parent))) {
    // Only the levels the parent does not share can bind anything new. One
    // level (the usual case) is read as it stands rather than copied.
    const NamespaceScope* shared = parent ? parent->GetScope() : nullptr;
    if (!scope->GetParent() || scope->GetParent() == shared) {
      for (const auto& [prefix, uri] : scope->GetDeclared()) declare_one(prefix, uri);
    } else {
      ForEachBindingSince(*scope, shared, declare_one);
    }
  }
  // Only an element whose names were resolved is known to be in no
  // namespace; one built from a qualified name alone is written as given.
  if (!declared_default && !in_force.empty() && !element.GetLocalName().empty() &&
      element.GetNamespaceURI().empty() && name.find(u':') == name.npos) {
    // Without this a reader would put the element in the inherited namespace.
    AppendDeclaration(out, u"", u"");
    in_force = {};
  }
  return in_force;
}

template <typename Out>
void WriteElement(const XmlElement& element, const XmlElement* parent, std::u16string_view in_force,
                  Out& out) {
  in_force = StartTag(element, parent, in_force, out);
  const ChildList& children = element.GetChildList();
  if (element.GetText().empty() && children.empty()) {
    out.Raw(u" />");
    return;
  }
  out.Raw(u'>');
  out.Escaped(element.GetText(), /*attribute=*/false);
  for (const XmlElementPtr& child : children) WriteElement(*child, &element, in_force, out);
  out.Raw(u"</");
  out.Raw(element.GetQualifiedName());
  out.Raw(u'>');
}

}  // namespace

void WriteXmlElement(const XmlElement& element, const XmlElement* parent, std::u16string& out) {
  WideOut wide{out};
  WriteElement(element, parent, {}, wide);
}

BSTR SerializeElementToBSTR(const XmlElement& element) {
  std::u16string out;
  WriteXmlElement(element, nullptr, out);
  return SysAllocStringLen(out.data(), static_cast<UINT>(out.size()));
}

std::u16string_view WriteStartTag(const XmlElement& element, const XmlElement* parent,
                                  std::u16string_view in_force, Utf8Buffer& out) {
  Utf8Out utf8{out};
  return StartTag(element, parent, in_force, utf8);
}

void WriteXmlElement(const XmlElement& element, const XmlElement* parent,
                     std::u16string_view in_force, Utf8Buffer& out) {
  Utf8Out utf8{out};
  WriteElement(element, parent, in_force, utf8);
}

namespace {

// Writes each element as its start tag is read. The tree writer's one rule
// that a stream cannot follow is text after a child: that parse is abandoned.
class MarkupWriter final : public XmlContentHandler {
 public:
  struct Abandoned {};

  MarkupWriter(const XmlElement* parent, std::u16string_view in_force, Utf8Buffer& out)
      : parent_(parent), in_force_(in_force), out_(out) {
    // One block for the depths of most bodies, not one per doubling.
    open_.reserve(16);
  }

  bool WantsPrefixMappings() const override { return false; }

  void StartElement(std::u16string_view, std::u16string_view, std::u16string_view,
                    const AttributeMap&, XmlElement& element) override {
    const XmlElement* parent = parent_;
    std::u16string_view in_force = in_force_;
    if (!open_.empty()) {
      Open& above = open_.back();
      // The text read so far goes first; the parent's text event, after
      // this child, tells whether more came. Text already read after an
      // earlier child (indented markup) ends the stream here, not at the end.
      if (!above.has_content) {
        Content(above, above.element->GetText());
      } else if (above.element->GetText().size() != above.text_written) {
        throw Abandoned{};
      }
      parent = above.element;
      in_force = above.in_force;
    }
    open_.push_back({&element, WriteStartTag(element, parent, in_force, out_), 0, false});
  }

  void Characters(std::u16string_view text) override {
    Open& top = open_.back();
    if (!top.has_content) {
      Content(top, text);
    } else if (text.size() != top.text_written) {
      throw Abandoned{};
    }
  }

  bool EndElement(std::u16string_view, std::u16string_view, std::u16string_view qualified_name,
                  XmlElement&) override {
    if (open_.back().has_content) {
      out_.Append(std::string_view("</"));
      out_.AppendWide(qualified_name);
      out_.Append('>');
    } else {
      out_.Append(std::string_view(" />"));
    }
    open_.pop_back();
    return true;
  }

 private:
  // An element whose start tag is written; `in_force` views its scope, which
  // lives while the element is open.
  struct Open {
    const XmlElement* element;
    std::u16string_view in_force;
    size_t text_written;
    bool has_content;
  };

  void Content(Open& open, std::u16string_view text) {
    out_.Append('>');
    out_.AppendEscaped(text, /*attribute=*/false);
    open.text_written = text.size();
    open.has_content = true;
  }

  const XmlElement* parent_;
  std::u16string_view in_force_;
  Utf8Buffer& out_;
  std::vector<Open> open_;
};

}  // namespace

bool WriteElementMarkup(std::u16string_view markup, const NamespaceScope* inherited,
                        const XmlElement* parent, std::u16string_view in_force, Utf8Buffer& out) {
  const size_t before = out.size();
  MarkupWriter writer(parent, in_force, out);
  XmlParser parser;
  // The root is always kept; below it each depth reuses one element.
  parser.SetTreeDepth(1);
  try {
    // The parser, and its tree, end here: `inherited` outlives both.
    parser.ParseFragmentBorrowing(markup, inherited, &writer);
    return true;
  } catch (const MarkupWriter::Abandoned&) {
  } catch (int) {
  }
  out.Truncate(before);
  return false;
}

size_t WriteXmlDocument(const XmlElement& root, char** out) {
  Utf8Buffer text;
  text.AppendWide(kXmlDeclaration);
  WriteXmlElement(root, nullptr, {}, text);
  size_t length = 0;
  *out = text.Release(&length);
  return length;
}

size_t XmlParser::WriteXmlDocument(char** out) const {
  if (!root_) {
    *out = nullptr;
    return 0;
  }
  return xml::WriteXmlDocument(*root_, out);
}

void EscapeXmlText(std::u16string& text) {
  std::u16string escaped;
  AppendEscaped(escaped, text, /*attribute=*/false);
  text.swap(escaped);
}

void EscapeXmlAttribute(std::u16string& value) {
  std::u16string escaped;
  AppendEscaped(escaped, value, /*attribute=*/true);
  value.swap(escaped);
}

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The units of the character at text[i] when XML can carry it (1, or 2 for a
// surrogate pair); 0 when it cannot. The rule is the parser's.
size_t XmlCharacterUnits(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (IsHigh(c)) return i + 1 < text.size() && IsLow(text[i + 1]) ? 2 : 0;
  return scanner_internal::IsXmlChar(c) ? 1 : 0;
}

}  // namespace

size_t FindNonXmlCharacter(std::u16string_view text, size_t from) {
  for (size_t i = from; i < text.size();) {
    const size_t units = XmlCharacterUnits(text, i);
    if (units == 0) return i;
    i += units;
  }
  return std::u16string_view::npos;
}

size_t ReplaceNonXmlCharacters(std::u16string& text) {
  size_t replaced = 0;
  for (size_t i = FindNonXmlCharacter(text); i != std::u16string_view::npos;
       i = FindNonXmlCharacter(text, i + 1)) {
    text[i] = 0xFFFD;
    ++replaced;
  }
  return replaced;
}

// ---- Utf8Buffer -------------------------------------------------------------

namespace {

// One UTF-16 unit or pair at text[i] as UTF-8 at `o`; returns the units read.
size_t EncodeAt(std::u16string_view text, size_t i, char*& o) {
  char32_t c = text[i];
  size_t units = 1;
  if (IsHigh(char16_t(c)) && i + 1 < text.size() && IsLow(text[i + 1])) {
    c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    units = 2;
  }
  o += text::Utf8EncodeOne(c, o);
  return units;
}

}  // namespace

Utf8Buffer::~Utf8Buffer() { com::GiveLargeBlock(data_); }

bool Utf8Buffer::Ensure(size_t more) {
  if (failed_) return false;
  if (capacity_ - size_ >= more) return true;
  size_t capacity = capacity_ ? capacity_ * 2 : 256;
  if (capacity - size_ < more) capacity = size_ + more;
  char* grown = nullptr;
  if (capacity >= com::kLargeBlockMinBytes) {
    // A large text's pages are those of an earlier one, already in place.
    grown = static_cast<char*>(com::TakeLargeBlock(capacity));
    if (grown) {
      if (size_ != 0) memcpy(grown, data_, size_);
      com::GiveLargeBlock(data_);
      capacity = com::LargeBlockUsableBytes(grown);
    }
  } else {
    grown = static_cast<char*>(realloc(data_, capacity));
  }
  if (!grown) {
    com::GiveLargeBlock(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

void Utf8Buffer::Append(std::string_view bytes) {
  if (bytes.empty() || !Ensure(bytes.size())) return;
  memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Utf8Buffer::Append(char c) {
  if (!Ensure(1)) return;
  data_[size_++] = c;
}

void Utf8Buffer::AppendWide(std::u16string_view text) {
  // Three bytes a unit covers every form (a pair's four bytes are two units).
  if (text.empty() || !Ensure(text.size() * 3)) return;
  char* o = data_ + size_;
  for (size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
    // Eight units at a time while they are ASCII, which markup mostly is.
    while (text.size() - i >= 8) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i above_ascii = _mm_and_si128(units, _mm_set1_epi16(short(0xFF80)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(above_ascii, _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
      o += 8;
      i += 8;
    }
    if (i == text.size()) break;
#endif
    if (text[i] < 0x80) {
      *o++ = char(text[i++]);
    } else {
      i += EncodeAt(text, i, o);
    }
  }
  size_ = size_t(o - data_);
}

void Utf8Buffer::AppendEscaped(std::u16string_view text, bool attribute) {
  if (text.empty() || !Ensure(text.size() * 3)) return;
  char* o = data_ + size_;
  for (size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
    // Eight units at a time while they are printable ASCII that no reference
    // stands for: most text is. The rest goes one unit at a time.
    while (text.size() - i >= 8) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      // Signed: units from 0x8000 up are below 0x20 too.
      __m128i other = _mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                   _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7E)));
      for (const short c : {'&', '<', '>', '\'', '"'}) {
        other = _mm_or_si128(other, _mm_cmpeq_epi16(units, _mm_set1_epi16(c)));
      }
      if (_mm_movemask_epi8(other) != 0) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
      o += 8;
      i += 8;
    }
    if (i == text.size()) break;
#endif
    const char16_t c = text[i];
    if (c >= 0x80) {
      i += EncodeAt(text, i, o);
      continue;
    }
    const std::string_view replacement = ReferenceFor(c, attribute);
    ++i;
    if (replacement.empty()) {
      *o++ = char(c);
      continue;
    }
    // The reference takes more room than the three bytes counted for it.
    size_ = size_t(o - data_);
    if (!Ensure(replacement.size() + (text.size() - i) * 3)) return;
    o = data_ + size_;
    memcpy(o, replacement.data(), replacement.size());
    o += replacement.size();
  }
  size_ = size_t(o - data_);
}

char* Utf8Buffer::Release(size_t* length) {
  *length = 0;
  char* data = nullptr;
  if (!failed_ && size_ != 0) {
    // The text outlives the writer: the slack of the last growth is given
    // back in place rather than the text copied to an exact block. A large
    // block stays whole, to be taken again once the text is done with.
    data = capacity_ >= com::kLargeBlockMinBytes ? nullptr
                                                  : static_cast<char*>(realloc(data_, size_));
    if (!data) data = data_;  // the slack is kept rather than the text lost
    data_ = nullptr;
    *length = size_;
  }
  com::GiveLargeBlock(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

}  // namespace xml
