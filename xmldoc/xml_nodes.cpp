/*
 * Reads and writes element text as strings, numbers and booleans, builds elements with an optional
 * namespace declaration, selects children that have no namespace, and turns element trees into
 * text and back. Roots, children and setting children are all made by NewElement, so they share
 * one naming and declaration rule. Serialization uses either the compact xml::WriteXmlElement or
 * the recursive WriteXmlIndented; the UTF-16 result is narrowed to UTF-8 or copied into a BSTR.
 * Files are written whole through file::ReplaceFile with the declaration line in front.
 * LoadXmlFile reads them by buffering the bytes under a size cap and then handing them to
 * xml::XmlParser.
 */
#include "xmldoc/xml_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/com/bstr.h"
#include "platform/file/atomic_file.h"
#include "platform/text/text.h"
#include "xml/xml_parser.h"
#include "xml/xml_writer.h"

namespace xmldoc {

// ---- Typed accessors ----------------------------------------------------------

bool GetNodeText(std::u16string* text, const XmlElement& element) {
  *text = element.GetText();
  // Any text, the empty one included, is a valid result, so this accessor has no failure path.
  return true;
}

bool GetNodeTextNarrow(std::string* text, const XmlElement& element) {
  *text = text::Narrow(element.GetText());
  return true;
}

bool SetNodeTextNarrow(std::string_view text, XmlElement& element) {
  element.SetText(text::Widen(text));
  return true;
}

bool GetNodeInt(int* value, const XmlElement& element) {
  *value = text::WToI(element.GetText());
  // Leading digits are read and the rest is ignored, so "12abc" gives 12; the result is true even
  // when nothing parsed and the value is 0.
  return true;
}

bool SetNodeInt(int value, XmlElement& element) {
  std::u16string t = text::WFormat("%d", value);
  // An empty result counts as a formatting failure, and SetText comes only after this check, so
  // the old text stays.
  if (t.empty()) return false;
  element.SetText(std::move(t));
  return true;
}

bool GetNodeULong(uint32_t* value, const XmlElement& element) {
  *value = text::WcsToUL(element.GetText());
  // Always true; a parse problem is not reported to the caller.
  return true;
}

bool SetNodeULong(uint32_t value, XmlElement& element) {
  std::u16string t = text::WFormat("%u", value);
  if (t.empty()) return false;
  element.SetText(std::move(t));
  return true;
}

bool GetNodeBool(bool* value, const XmlElement& element) {
  const std::u16string& t = element.GetText();
  // The comparison is exact, so "TRUE", " 1" and "true " all fall through to the false return.
  if (t == u"1" || t == u"true") {
    *value = true;
    return true;
  }
  if (t == u"0" || t == u"false") {
    *value = false;
    return true;
  }
  // *value is not written on this path, so a default the caller set survives unrecognised text.
  return false;
}

bool SetNodeBool(bool value, XmlElement& element) {
  element.SetText(value ? u"true" : u"false");
  return true;
}

// ---- Creation -------------------------------------------------------------------

namespace {

XmlElementPtr NewElement(std::u16string_view namespace_uri, std::u16string_view prefix,
                         std::u16string_view local_name) {
  std::u16string qname;
  // The prefix counts only with a namespace: ("urn:a", "p", "x") gives "p:x", while ("", "p",
  // "plain") gives "plain".
  if (!namespace_uri.empty() && !prefix.empty()) {
    qname.append(prefix).append(u":");
  }
  qname.append(local_name);
  auto e = std::make_unique<XmlElement>(std::move(qname), std::u16string(namespace_uri),
                                        std::u16string(local_name));
  if (!namespace_uri.empty()) {
    // The declaration is recorded under the prefix even when that is empty; an empty prefix also
    // makes the URI the default namespace, which the writer emits as a bare xmlns.
    e->AddNamespace(prefix, namespace_uri);
    if (prefix.empty()) e->SetDefaultNamespace(std::u16string(namespace_uri));
  }
  return e;
}

}  // namespace

XmlElement* CreateRootElement(XmlElementPtr& root, std::u16string_view namespace_uri,
                              std::u16string_view prefix, std::u16string_view local_name) {
  root = NewElement(namespace_uri, prefix, local_name);
  return root.get();
}

XmlElement* CreateChildElement(XmlElement* parent, std::u16string_view namespace_uri,
                               std::u16string_view prefix, std::u16string_view local_name) {
  XmlElementPtr e = NewElement(namespace_uri, prefix, local_name);
  // With no parent, ownership leaves the unique_ptr here, and the caller must adopt or delete the
  // raw pointer.
  if (parent == nullptr) return e.release();
  return parent->AppendChild(std::move(e));
}

// ---- Files of named settings ----------------------------------------------------

XmlElement* AddChild(XmlElement* parent, std::u16string_view name) {
  // An empty namespace and prefix make the name exactly `name` with no declaration, which is what
  // FindChildNamed and ChildrenNamed match.
  return CreateChildElement(parent, u"", u"", name);
}

void AddTextChild(XmlElement* parent, std::u16string_view name, std::u16string_view value) {
  AddChild(parent, name)->SetText(std::u16string(value));
}

void AddNarrowChild(XmlElement* parent, std::u16string_view name, std::string_view value) {
  SetNodeTextNarrow(value, *AddChild(parent, name));
}

void AddIntChild(XmlElement* parent, std::u16string_view name, int value) {
  SetNodeInt(value, *AddChild(parent, name));
}

void AddULongChild(XmlElement* parent, std::u16string_view name, uint32_t value) {
  SetNodeULong(value, *AddChild(parent, name));
}

void AddBoolChild(XmlElement* parent, std::u16string_view name, bool value) {
  SetNodeBool(value, *AddChild(parent, name));
}

void AddListChild(XmlElement* parent, std::u16string_view list, std::u16string_view item,
                  const std::vector<std::u16string>& values) {
  XmlElement* l = AddChild(parent, list);
  // With no values the list element is still created, empty, so it serializes as a self-closing
  // tag.
  for (const std::u16string& v : values) AddTextChild(l, item, v);
}

// ---- Selection --------------------------------------------------------------------

const XmlElement* FindChildNamed(const XmlElement& parent, std::u16string_view local_name) {
  // The empty namespace argument limits the match to children with no namespace URI, the same rule
  // ChildrenNamed applies.
  return parent.FindChild(local_name, u"");
}

std::vector<const XmlElement*> ChildrenNamed(const XmlElement& parent,
                                             std::u16string_view local_name) {
  std::vector<const XmlElement*> found;
  for (const XmlElementPtr& c : parent.GetChildList()) {
    // A child whose local name matches but that has a namespace URI, declared or inherited, is
    // skipped.
    if (c->GetLocalName() == local_name && c->GetNamespaceURI().empty()) found.push_back(c.get());
  }
  return found;
}

// ---- Writing -----------------------------------------------------------------------

namespace {

void AppendAttributeValue(std::u16string_view value, std::u16string& out) {
  // The value is copied because the escaper rewrites its argument in place.
  std::u16string v(value);
  xml::EscapeXmlAttribute(v);
  out += u"=\"";
  out += v;
  out += u'"';
}

void AppendLineStart(int level, int indent, std::u16string& out) {
  out += u"\r\n";
  // A negative level or indent counts as zero, and the product is taken in size_t; level 2 with
  // indent 4 gives "\r\n" plus 8 blanks.
  out.append(static_cast<size_t>(std::max(level, 0)) * static_cast<size_t>(std::max(indent, 0)),
             u' ');
}

}  // namespace

void WriteXmlIndented(XmlElement& element, const XmlElement* parent, std::u16string& out, int level,
                      int indent) {
  // Every element, the root included, begins with a line break, so the output itself begins with
  // "\r\n".
  AppendLineStart(level, indent, out);
  out += u'<';
  out += element.GetQualifiedName();
  for (const auto& [key, attribute] : element.GetAttributes()) {
    out += u' ';
    out += attribute->GetQualifiedName();
    AppendAttributeValue(attribute->GetValue(), out);
  }
  for (const auto& [prefix, uri] : element.GetNamespaceScope()) {
    // The xml prefix is built in and is never written as a declaration.
    if (prefix == u"xml") continue;
    if (parent != nullptr) {
      const std::u16string* inherited = parent->LookupNamespace(prefix);
      // A declaration that the parent already resolves to the same URI is dropped; rebinding a
      // prefix to another URI is still written.
      if (inherited != nullptr && *inherited == uri) continue;
    }
    out += prefix.empty() ? u" xmlns" : u" xmlns:";
    out += prefix;
    AppendAttributeValue(uri, out);
  }
  const bool has_children = element.GetChildCount() != 0;
  if (!has_children && element.GetText().empty()) {
    // Only an element with neither children nor text collapses to a self-closing tag.
    out += u" />";
    return;
  }
  // Text beside children is only the spacing read between them.
  if (has_children) element.SetText(std::u16string());
  out += u'>';
  // Escaping works on a copy, so the element keeps its raw text.
  std::u16string text = element.GetText();
  xml::EscapeXmlText(text);
  out += text;
  for (const XmlElementPtr& child : element.GetChildList()) {
    // Each child goes one level deeper, with this element as its parent for the
    // inherited-declaration check.
    WriteXmlIndented(*child, &element, out, level + 1, 4);
  }
  // A leaf closes on the same line as its text; only an element with children puts its closing tag
  // on a new line at its own level.
  if (has_children) AppendLineStart(level, indent, out);
  out += u"</";
  out += element.GetQualifiedName();
  out += u'>';
}

namespace {

std::u16string SerializeWide(XmlElement& root, bool indented) {
  std::u16string wide;
  if (indented) {
    // The indented form starts at level 0 with four blanks a level and no parent, so every
    // declaration in the root's scope is written.
    WriteXmlIndented(root, nullptr, wide, 0, 4);
  } else {
    xml::WriteXmlElement(root, nullptr, wide);
  }
  return wide;
}

}  // namespace

std::string SerializeDocument(XmlElement* root, bool indented) {
  // No root yields an empty string, not an error.
  if (root == nullptr) return {};
  return text::Narrow(SerializeWide(*root, indented));
}

bool SerializeDocumentToBstr(XmlElement* root, bool indented, BSTR* out) {
  *out = nullptr;
  if (root == nullptr) return false;
  *out = SysAllocString(SerializeWide(*root, indented));
  // With a root present, false here means only that the allocation failed.
  return *out != nullptr;
}

std::string DocumentFileText(XmlElement& root) {
  // The declaration ends in "\r\n" and the document starts with one, so a blank line separates
  // them.
  return kXmlDeclarationLine + SerializeDocument(&root, /*indented=*/true);
}

BSTR ElementToBSTR(const XmlElement& element, const XmlElement* parent) {
  std::u16string wide;
  xml::WriteXmlElement(element, parent, wide);
  return SysAllocString(wide);
}

BSTR IndentedElementToBSTR(XmlElement& element, const XmlElement* parent, int level, int indent) {
  std::u16string wide;
  WriteXmlIndented(element, parent, wide, level, indent);
  return SysAllocString(wide);
}

// ---- Loading -----------------------------------------------------------------------

namespace {

void SetError(std::string* error, std::string message) {
  // Callers pass null when they want no message.
  if (error != nullptr) *error = std::move(message);
}

}  // namespace

std::string FileUrlToPath(const std::string& url) {
  // Only a prefix: a directory whose name merely contains the scheme is real.
  static constexpr std::string_view kScheme = "file://";
  if (url.starts_with(kScheme)) return url.substr(kScheme.size());
  return url;
}

bool WriteDocumentToFile(const std::string& path, XmlElement& root) {
  // ReplaceFile reports success with zero, which maps to true here.
  return file::ReplaceFile(FileUrlToPath(path), DocumentFileText(root)) == 0;
}

XmlElementPtr LoadXmlFile(const std::string& url, size_t max_bytes, std::string* error) {
  const std::string path = FileUrlToPath(url);

  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot open " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  std::string bytes;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried instead of being treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(error, "cannot read " + path + ": " + std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    // bytes.size() never exceeds max_bytes, so the subtraction cannot wrap; with max_bytes 10, a
    // first read of 30 bytes already fails.
    if (static_cast<size_t>(n) > max_bytes - bytes.size()) {
      SetError(error, text::Format("%s is larger than %zu bytes", path.c_str(), max_bytes));
      ok = false;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // Reached by every path after a successful open, so the descriptor is closed on errors as well.
  close(fd);
  if (!ok) return nullptr;

  xml::XmlParser parser;
  try {
    // A syntax error is signalled by the parser throwing its line number as an int, which the
    // handler below puts in the message.
    parser.ParseXmlBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          nullptr);
  } catch (int line) {
    SetError(error, text::Format("%s: XML error at line %d", path.c_str(), line));
    return nullptr;
  }
  // A parse that finished can still yield no root; that case sets a message and returns the null
  // root.
  XmlElementPtr root = parser.DetachRoot();
  if (!root) SetError(error, path + ": no root element");
  return root;
}

}  // namespace xmldoc
