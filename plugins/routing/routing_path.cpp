#include "plugins/routing/routing_path.h"

#include <sys/random.h>

#include <cstring>
#include <iterator>

#include "xml/codecs.h"
#include "xml/content_handler.h"
#include "xml/namespaces.h"
#include "xml/xml_element.h"
#include "xml/xml_parser.h"

namespace routing {
namespace {

using xml::XmlElement;
constexpr std::u16string_view kRp = xml::kWsRoutingNamespace;

// The block is written as text directly: a tree of it would be built only
// to be serialised once, on every routed answer. The text is what the tree
// serialiser writes for the same elements (names as given, character data
// escaped as text, an element without text or children in the short form);
// the namespace declarations of rp:path bind every prefix below it.
class BlockText {
 public:
  explicit BlockText(std::u16string& out) : out_(out) {}

  void Element(std::u16string_view name, std::u16string_view text) {
    Open(name);
    if (text.empty()) {
      out_.append(u" />");
      return;
    }
    out_.push_back(u'>');
    Escaped(text);
    Close(name);
  }
  void Open(std::u16string_view name) {
    out_.push_back(u'<');
    out_.append(name);
  }
  void Close(std::u16string_view name) {
    out_.append(u"</");
    out_.append(name);
    out_.push_back(u'>');
  }
  void Raw(std::u16string_view text) { out_.append(text); }
  // False once a text held a character XML does not allow: the block would
  // not read back.
  bool Readable() const { return readable_; }

  void ViaList(std::u16string_view name, const std::vector<std::u16string>& vias) {
    if (vias.empty()) return Element(name, {});
    Open(name);
    out_.push_back(u'>');
    for (const auto& via : vias) Element(u"rp:via", via);
    Close(name);
  }

  void Fault(const RoutingFaultInfo& info) {
    // rp:fault declares rp again; inside rp:path the repeat is dropped.
    Raw(u"<rp:fault>");
    Element(u"rp:code", info.code);
    Element(u"rp:reason", info.reason);
    if (info.has_endpoint) Element(u"endpoint", info.endpoint);
    if (info.has_found) {
      if (info.found.empty()) {
        Element(u"found", {});
      } else {
        Raw(u"<found>");
        for (size_t i = 0; i < info.found.size(); ++i) Element(u"at", info.found[i]);
        Raw(u"</found>");
      }
    }
    if (info.has_maxsize) Element(u"maxsize", info.maxsize);
    if (info.has_maxtime) Element(u"maxtime", info.maxtime);
    if (info.has_retry_after) Element(u"retryAfter", info.retry_after);
    Raw(u"</rp:fault>");
  }

 private:
  void Escaped(std::u16string_view text) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      std::u16string_view reference;
      switch (c) {
        case u'&': reference = u"&amp;"; break;
        case u'<': reference = u"&lt;"; break;
        case u'>': reference = u"&gt;"; break;
        // A reader turns a raw CR into LF.
        case u'\r': reference = u"&#13;"; break;
        default:
          if (c < 0x20 ? c != u'\t' && c != u'\n' : c >= 0xD800 && !Allowed(text, i)) {
            readable_ = false;
          }
          continue;
      }
      out_.append(text.substr(run, i - run)).append(reference);
      run = i + 1;
    }
    out_.append(text.substr(run));
  }
  // From U+D800 up: a surrogate pair (its second half skipped), or a
  // character up to U+FFFD.
  static bool Allowed(std::u16string_view text, size_t& i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
      return true;
    }
    return c >= 0xE000 && c <= 0xFFFD;
  }

  std::u16string& out_;
  bool readable_ = true;
};

constexpr std::u16string_view kHead11 =
    u"<rp:path SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\" "
    u"SOAP-ENV:mustUnderstand=\"1\" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    u"xmlns:rp=\"http://schemas.xmlsoap.org/rp/\">";
constexpr std::u16string_view kHead12 =
    u"<rp:path SOAP-ENV:mustUnderstand=\"true\" "
    u"SOAP-ENV:role=\"http://www.w3.org/2003/05/soap-envelope/role/next\" "
    u"xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    u"xmlns:rp=\"http://schemas.xmlsoap.org/rp/\">";

}  // namespace

bool ReadPathText(std::u16string_view literal, RoutingPath& path) {
  // Only the root is kept by the parser; deeper elements live from their
  // start to their end.
  class Events final : public xml::XmlContentHandler {
   public:
    PathReader reader;
    bool WantsPrefixMappings() const override { return false; }
    void StartElement(std::u16string_view uri, std::u16string_view local, std::u16string_view,
                      const xml::AttributeMap&, XmlElement&) override {
      reader.Start(uri, local);
    }
    bool EndElement(std::u16string_view uri, std::u16string_view local, std::u16string_view,
                    XmlElement& element) override {
      reader.End(uri, local, element.GetText());
      return true;
    }
  } events;
  xml::XmlParser parser;
  parser.SetTreeDepth(1);
  try {
    parser.Parse(literal, &events);
  } catch (int) {
    return false;
  }
  if (parser.GetRoot() == nullptr) return false;
  events.reader.ApplyTo(path);
  return true;
}

void PathReader::ApplyTo(RoutingPath& path) {
  for (size_t i = 0; i < kTexts; ++i) {
    *TextFlag(path, i) = texts_[i].seen;
    if (texts_[i].seen) *TextField(path, i) = std::move(texts_[i].value);
  }
  path.has_fwd = fwd_.seen;
  if (fwd_.seen) path.fwd = std::move(fwd_.vias);
  path.has_rev = rev_.seen;
  if (rev_.seen) path.rev = std::move(rev_.vias);
  path.has_fault = fault_seen_;
  if (!fault_seen_) return;
  RoutingFaultInfo& info = path.fault;
  info.ClearDetailFlags();
  if (code_.seen) info.code = std::move(code_.value);
  if (reason_.seen) info.reason = std::move(reason_.value);
  bool* const flags[] = {&info.has_endpoint, &info.has_maxsize, &info.has_maxtime,
                         &info.has_retry_after};
  std::u16string* const fields[] = {&info.endpoint, &info.maxsize, &info.maxtime,
                                    &info.retry_after};
  for (size_t i = 0; i < kDetails; ++i) {
    *flags[i] = details_[i].seen;
    if (details_[i].seen) *fields[i] = std::move(details_[i].value);
  }
  if (found_seen_) {
    info.has_found = true;
    // Appended: an answer's list adds to what the request left.
    if (info.found.empty()) {
      info.found = std::move(found_);
    } else {
      info.found.append(found_);
    }
  }
}

void PathReader::Start(std::u16string_view uri, std::u16string_view local) {
  ++depth_;
  if (depth_ == 2) {
    child_ = Child::Other;
    if (uri != kRp) return;
    if (local == u"fwd" && !fwd_.seen) {
      child_ = Child::Fwd;
      fwd_.seen = true;
    } else if (local == u"rev" && !rev_.seen) {
      child_ = Child::Rev;
      rev_.seen = true;
    } else if (local == u"fault" && !fault_seen_) {
      child_ = Child::Fault;
      fault_seen_ = true;
    }
  } else if (depth_ == 3) {
    in_found_ = child_ == Child::Fault && uri.empty() && local == u"found" && !found_seen_;
    if (in_found_) found_seen_ = true;
  }
}

void PathReader::End(std::u16string_view uri, std::u16string_view local, std::u16string_view text) {
  const int depth = depth_--;
  if (depth == 2 && uri == kRp) {
    for (size_t i = 0; i < kTexts; ++i) {
      if (local == kTextNames[i]) TakeFirst(texts_[i], text);
    }
  } else if (depth == 3 && (child_ == Child::Fwd || child_ == Child::Rev)) {
    if (uri == kRp && local == u"via") {
      (child_ == Child::Fwd ? fwd_ : rev_).vias.emplace_back(text);
    }
  } else if (depth == 3 && child_ == Child::Fault) {
    if (uri == kRp && local == u"code") TakeFirst(code_, text);
    if (uri == kRp && local == u"reason") TakeFirst(reason_, text);
    // The details are unqualified.
    for (size_t i = 0; i < kDetails && uri.empty(); ++i) {
      if (local == kDetailNames[i]) TakeFirst(details_[i], text);
    }
    in_found_ = false;
  } else if (depth == 4 && in_found_ && uri.empty() && local == u"at") {
    found_.push_back(text);
  }
}

std::u16string* PathReader::TextField(RoutingPath& p, size_t i) {
  std::u16string* const fields[kTexts] = {&p.action, &p.to, &p.from, &p.id, &p.relates_to};
  return fields[i];
}

bool* PathReader::TextFlag(RoutingPath& p, size_t i) {
  bool* const flags[kTexts] = {&p.has_action, &p.has_to, &p.has_from, &p.has_id, &p.has_relates_to};
  return flags[i];
}

void PathReader::TakeFirst(Text& text, std::u16string_view value) {
  if (text.seen) return;
  text.seen = true;
  text.value = value;
}

std::u16string WritePathBlock(const PathBlock& block, bool soap11, bool* readable) {
  std::u16string out;
  out.reserve(1024);
  BlockText w(out);
  w.Raw(soap11 ? kHead11 : kHead12);
  w.Element(u"rp:action", block.action);
  if (block.to) w.Element(u"rp:to", *block.to);
  if (block.fwd) w.ViaList(u"rp:fwd", *block.fwd);
  if (block.rev) w.ViaList(u"rp:rev", *block.rev);
  if (block.from) w.Element(u"rp:from", *block.from);
  if (block.id) w.Element(u"rp:id", *block.id);
  if (block.relates_to) w.Element(u"rp:relatesTo", *block.relates_to);
  if (block.fault) w.Fault(*block.fault);
  w.Raw(u"</rp:path>");
  if (readable) *readable = w.Readable();
  return out;
}

// Random bytes are fetched for sixteen ids at a time: every routed answer
// needs one, and a system call each showed. A forked child execs before it
// could ask, so no two processes hand out the same pool.
bool NewMessageId(std::u16string& out) {
  struct Pool {
    unsigned char bytes[16 * 16];
    size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  if (pool.used == sizeof pool.bytes) {
    if (getrandom(pool.bytes, sizeof pool.bytes, 0) != static_cast<ssize_t>(sizeof pool.bytes)) {
      return xml::MakeMessageId(out);
    }
    pool.used = 0;
  }
  unsigned char* const b = pool.bytes + pool.used;
  pool.used += 16;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  char16_t text[41] = u"uuid:";
  char16_t* o = text + 5;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = u'-';
    *o++ = kHex[b[i] >> 4];
    *o++ = kHex[b[i] & 0x0F];
  }
  out.assign(text, std::size(text));
  // An id handed out is not kept where a later one could be read from it.
  std::memset(b, 0, 16);
  return true;
}

RoutingFaultRow LookupRoutingFault(int code) {
  static constexpr struct {
    int number;
    RoutingFaultRow row;
  } kTable[] = {
      {700, {u"700", u"Invalid WS-Routing Header", false}},
      {701, {u"701", u"WS-Routing Header Required", false}},
      {710, {u"710", u"Endpoint Not Found", false}},
      {712, {u"712", u"Endpoint Not Supported", false}},
      {800, {u"800", u"Unknown WS-Routing Fault", true}},
      {810, {u"810", u"Element Not Implemented", true}},
      {811, {u"811", u"Service Unavailable", true}},
      {812, {u"812", u"Service Too Busy", true}},
      {820, {u"820", u"Endpoint Not Reachable", true}},
  };
  for (const auto& entry : kTable) {
    if (entry.number == code) return entry.row;
  }
  return {u"000", u"Invalid Fault Code", code > 799};
}

}  // namespace routing
