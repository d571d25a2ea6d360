#include "message/message_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

#include "message/array_attributes.h"
#include "message/internal/faults.h"
#include "message/internal/kept_blocks.h"
#include "message/internal/parse_blocks.h"
#include "message/soap_message.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace message {

using internal::ThrowClient;

void ReleaseKeptParseMemory() { internal::ReleaseParseBlocks(); }

namespace {

std::u16string_view EnvelopeNamespace(int version) {
  return version == xml::kSoapVersion11 ? xml::kSoap11EnvelopeNamespace
                                        : xml::kSoap12EnvelopeNamespace;
}

std::u16string_view TrimSpaces(std::u16string_view s) {
  while (!s.empty() && text::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Attribute(const xml::XmlElement& element, std::u16string_view uri,
               std::u16string_view local_name, std::u16string* value) {
  return element.GetAttributeValue(uri, local_name, value);
}

// Resolves a qualified-name value against the element's scope; the parts view
// `value` and the element's scope.
// `parser`, when given, is the parse under way, which finds the prefix
// sooner.
void ResolveQName(std::u16string_view value, const xml::XmlElement& element,
                  std::u16string_view unresolvable, std::u16string_view undeclared,
                  std::u16string_view* ns, std::u16string_view* local_name,
                  xml::XmlParser* parser = nullptr) {
  value = TrimSpaces(value);
  const size_t colon = value.find(u':');
  if (colon == std::u16string_view::npos) {
    // An empty `unresolvable` text accepts an unprefixed name in no namespace.
    if (element.GetDefaultNamespace().empty() && !unresolvable.empty()) {
      ThrowClient(unresolvable, true);
    }
    *ns = element.GetDefaultNamespace();
    *local_name = value;
    return;
  }
  const std::u16string_view prefix = value.substr(0, colon);
  const std::u16string* uri = nullptr;
  if (parser) {
    if (const xml::SharedString* found = parser->FindPrefix(element, prefix)) uri = &found->str();
  } else {
    uri = element.LookupNamespace(prefix);
  }
  if (!uri) ThrowClient(undeclared, true);
  *ns = *uri;
  *local_name = value.substr(colon + 1);
}

void ResolveQName(std::u16string_view value, const xml::XmlElement& element,
                  std::u16string_view unresolvable, std::u16string_view undeclared,
                  std::u16string* ns, std::u16string* local_name) {
  std::u16string_view ns_part, local_part;
  ResolveQName(value, element, unresolvable, undeclared, &ns_part, &local_part);
  *ns = ns_part;
  *local_name = local_part;
}

bool FlagValue(std::u16string_view value, bool* flag) {
  if (value == u"1" || value == u"true") {
    *flag = true;
  } else if (value == u"0" || value == u"false") {
    *flag = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

namespace internal {

using IdTable = std::map<std::u16string, const Accessor*, std::less<>>;

// Envelopes up to this many bytes are decoded into their parse's arena.
constexpr size_t kSmallSourceBytes = 16 << 10;

struct ParseState {
  // The records and handlers of one parse, freed together with it: first
  // member, so that it outlives every record the other members own.
  ParseArena arena;
  bool response = false;
  int version = xml::kSoapVersion11;
  bool envelope_seen = false;
  bool body_seen = false;
  std::u16string envelope_encoding;
  bool envelope_has_encoding = false;
  std::vector<AccessorPtr> header_blocks;
  AccessorPtr wrapper;
  std::vector<AccessorPtr> multi_refs;
  std::unique_ptr<ParsedFault> fault;
  IdTable header_ids;
  IdTable body_ids;
  // What the literal forms are written from: the body and, in step with
  // header_blocks, the blocks.
  const xml::NamespaceScope* envelope_scope = nullptr;
  const xml::NamespaceScope* header_scope = nullptr;
  ReceivedElement body;
  std::vector<ReceivedElement> received_blocks;
  std::u16string body_encoding;
  bool has_result = false;
  std::u16string result_ns, result_name;
  DecodeBudget budget;
  // Attribute values that repeat from record to record, kept once.
  xml::StringInterner names;
  xml::XmlParser* parser = nullptr;        // the parse under way
  std::string_view bytes;                  // its input
  // The input as parsed: texts and markup of the records are slices of it.
  // A small one is decoded into the arena: a heap block of its size is past
  // the allocator's per-thread caches and slow to get. A large one goes to the
  // heap, so that the blocks the arena keeps between parses stay small.
  std::u16string_view source;
  std::pmr::u16string small_source{&arena};
  com::LargeArray<char16_t> large_source;
  // A large source decoded from UTF-8 is twice the envelope and says nothing
  // the envelope does not: it goes when the parse ends. The records' texts
  // are then copies, and the markup is found again in the envelope bytes.
  bool drop_source = false;
  size_t bom_bytes = 0;                     // before the source's first character
  std::vector<xml::NodeHandler*> handlers;  // in the arena

  ParseState() = default;
  ParseState(const ParseState&) = delete;
  ParseState& operator=(const ParseState&) = delete;
  ~ParseState() {
    for (xml::NodeHandler* handler : handlers) handler->~NodeHandler();
  }
  // Every message makes two (a parser each), each past the allocator's
  // per-thread caches: a thread keeps their blocks for its next message.
  static void* operator new(size_t bytes);
  static void operator delete(void* block, size_t bytes) noexcept;

  // Handlers whose element has ended, for the next element to reuse: a
  // value's handler is needed only while its element is open, so their memory
  // follows the nesting depth rather than the element count.
  std::vector<xml::NodeHandler*> spare;

  template <typename T, typename... Args>
  T* Reuse(Args&&... args) {
    if (spare.empty()) return Make<T>(std::forward<Args>(args)...);
    xml::NodeHandler* slot = spare.back();
    spare.pop_back();
    // Only T's are put back, so the slot has T's size; it stays in `handlers`,
    // and a constructor that cannot throw never leaves it destroyed twice.
    static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
    static_cast<T*>(slot)->~T();
    return new (slot) T(std::forward<Args>(args)...);
  }

  template <typename T, typename... Args>
  T* Make(Args&&... args) {
    // Room first, so that a handler once built is always destroyed.
    if (handlers.size() == handlers.capacity()) handlers.reserve(handlers.size() * 2 + 16);
    T* handler = new (arena.allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    handlers.push_back(handler);
    return handler;
  }
  AccessorPtr NewRecord() {
    return AccessorPtr(new (arena.allocate(sizeof(Accessor), alignof(Accessor))) Accessor);
  }
  // `text` where it lives as long as the records: in the source, or copied.
  std::u16string_view Keep(std::u16string_view text) {
    const auto at = reinterpret_cast<uintptr_t>(text.data());
    const auto first = reinterpret_cast<uintptr_t>(source.data());
    if (!drop_source && at >= first &&
        at + text.size() * sizeof(char16_t) <= first + source.size() * sizeof(char16_t)) {
      return text;
    }
    auto* copy =
        static_cast<char16_t*>(arena.allocate(text.size() * sizeof(char16_t), alignof(char16_t)));
    std::copy(text.begin(), text.end(), copy);
    return {copy, text.size()};
  }
};

namespace {
thread_local KeptBlocks<2> kept_parse_states;
}  // namespace

void* ParseState::operator new(size_t bytes) {
  if (bytes == sizeof(ParseState)) {
    if (void* block = kept_parse_states.Take()) return block;
  }
  return ::operator new(bytes);
}

void ParseState::operator delete(void* block, size_t bytes) noexcept {
  if (block && bytes == sizeof(ParseState) && kept_parse_states.Keep(block)) return;
  ::operator delete(block);
}

}  // namespace internal

namespace {

using internal::IdTable;
using internal::ParseState;

// The attributes an accessor is made from, found in one pass over the
// element's: a lookup apiece would search them a dozen times per element.
struct AccessorAttributes {
  enum Slot {
    kEncodingStyle,
    kId,
    kHref,
    kArrayType,
    kOffset,
    kId12,
    kRef,
    kNodeType,
    kItemType,
    kArraySize,
    kNil,
    kNull1999,
    kNil2000,
    kType,
    kType1999,
    kType2000,
    kSlots
  };
  const std::u16string* values[kSlots] = {};

  AccessorAttributes(const xml::XmlElement& element, int version) {
    const std::u16string_view envelope = EnvelopeNamespace(version);
    for (const auto& [key, attribute] : element.GetAttributes()) {
      const Slot slot = Classify(attribute->GetNamespaceURI(), attribute->GetLocalName(), envelope);
      if (slot != kSlots) values[slot] = &attribute->GetValue();
    }
  }

  // The slot of an attribute, kSlots for none: by the local name's length
  // first, so that most attributes cost a comparison or two.
  static Slot Classify(std::u16string_view ns, std::u16string_view local,
                       std::u16string_view envelope) {
    using xml::SameText;
    const auto is = [&](std::u16string_view name, std::u16string_view uri) {
      return SameText(local, name) && SameText(ns, uri);
    };
    switch (local.size()) {
      case 2:
        if (is(u"id", u"")) return kId;
        if (is(u"id", xml::kSoap12EncodingNamespace)) return kId12;
        break;
      case 3:
        if (is(u"ref", xml::kSoap12EncodingNamespace)) return kRef;
        if (is(u"nil", xml::kXmlSchemaInstanceNamespace)) return kNil;
        if (is(u"nil", xml::kXmlSchemaInstance2000Namespace)) return kNil2000;
        break;
      case 4:
        if (is(u"type", xml::kXmlSchemaInstanceNamespace)) return kType;
        if (is(u"href", u"")) return kHref;
        if (is(u"type", xml::kXmlSchemaInstance1999Namespace)) return kType1999;
        if (is(u"type", xml::kXmlSchemaInstance2000Namespace)) return kType2000;
        if (is(u"null", xml::kXmlSchemaInstance1999Namespace)) return kNull1999;
        break;
      case 6:
        if (is(u"offset", xml::kSoap11EncodingNamespace)) return kOffset;
        break;
      case 8:
        if (is(u"nodeType", xml::kSoap12EncodingNamespace)) return kNodeType;
        if (is(u"itemType", xml::kSoap12EncodingNamespace)) return kItemType;
        break;
      case 9:
        if (is(u"arrayType", xml::kSoap11EncodingNamespace)) return kArrayType;
        if (is(u"arraySize", xml::kSoap12EncodingNamespace)) return kArraySize;
        break;
      case 13:
        if (is(u"encodingStyle", envelope)) return kEncodingStyle;
        break;
      default:
        break;
    }
    return kSlots;
  }
  // The first of `slots` the element has, as `value`.
  bool Find(std::initializer_list<Slot> slots, std::u16string_view* value) const {
    for (Slot slot : slots) {
      if (values[slot]) {
        *value = *values[slot];
        return true;
      }
    }
    return false;
  }
};

constexpr std::u16string_view kTypeUnresolvable =
    u"Encountered unresolvable namespace for attribute 'type' on element.";
constexpr std::u16string_view kTypeUndeclared =
    u"Encountered undeclared namespace prefix for attribute 'type' on element.";

// Fills an accessor from its element: names, encodingStyle (own or, in SOAP
// 1.1, `inherited`), references, array attributes, nil and xsi:type.
AccessorPtr NewAccessor(ParseState& state, int version, xml::XmlElement& element,
                        const xml::SharedString* inherited) {
  AccessorPtr acc = state.NewRecord();
  acc->soap_version = version;
  acc->local_name = element.SharedLocalName();
  acc->namespace_uri = element.SharedNamespaceURI();
  // Most value elements carry no attribute at all.
  const bool bare = element.GetAttributes().empty();
  using Slot = AccessorAttributes::Slot;
  const AccessorAttributes found(element, version);
  // The element's own value, not a copy; values that repeat from element to
  // element are shared.
  std::u16string_view value;
  auto Attribute = [&found, &value](std::initializer_list<Slot> slots) {
    return found.Find(slots, &value);
  };
  xml::StringInterner& names = state.names;
  if (!bare && Attribute({Slot::kEncodingStyle})) {
    acc->encoding_style = names.Intern(value);
    acc->has_encoding_style = true;
  } else if (version == xml::kSoapVersion11 && inherited) {
    acc->encoding_style = *inherited;
    acc->has_encoding_style = true;
    acc->inherited_encoding_style = true;
  }
  if (bare) return acc;

  if (version == xml::kSoapVersion11) {
    if (Attribute({Slot::kId})) acc->SetId(value);
    if (Attribute({Slot::kHref})) {
      acc->SetHref(value);
      acc->has_href = true;
    }
    if (Attribute({Slot::kArrayType})) ParseArrayType(value, element, *acc);
    if (Attribute({Slot::kOffset})) ParseOffset(value, *acc);
  } else {
    const bool has_id = Attribute({Slot::kId12});
    if (has_id) acc->SetId(value);
    if (Attribute({Slot::kRef})) {
      if (has_id) ThrowClient(u"Encountered  attributes 'type' and 'id' on same element.", true);
      acc->SetHref(value);
      acc->has_href = true;
    }
    if (Attribute({Slot::kNodeType})) {
      if (value != u"simple" && value != u"struct" && value != u"array") {
        ThrowClient(u"Encountered invalid value for attribute 'nodeType' on accessor element.",
                    true);
      }
      acc->SetNodeType(names.Intern(value));
    }
    if (Attribute({Slot::kItemType})) ParseItemType(value, element, *acc);
    if (Attribute({Slot::kArraySize})) ParseArraySize(value, *acc);
  }

  if (Attribute({Slot::kNil, Slot::kNull1999, Slot::kNil2000})) {
    acc->SetNilText(names.Intern(value));
  }
  if (Attribute({Slot::kType, Slot::kType1999, Slot::kType2000})) {
    std::u16string_view type_ns, type_name;
    ResolveQName(value, element, kTypeUnresolvable, kTypeUndeclared, &type_ns, &type_name,
                 state.parser);
    acc->type_namespace = names.Intern(type_ns);
    acc->type_name = names.Intern(type_name);
    acc->has_type = true;
  }
  return acc;
}

// The value of the element's attribute {uri}local_name where the element
// holds it, or null.
const std::u16string* AttributeText(const xml::XmlElement& element, std::u16string_view uri,
                                    std::u16string_view local_name) {
  const xml::XmlAttribute* attribute = element.GetAttributeNode(uri, local_name);
  return attribute ? &attribute->GetValue() : nullptr;
}

void ReadHeaderBlockAttributes(xml::XmlElement& element, Accessor& acc) {
  const std::u16string_view env = EnvelopeNamespace(acc.soap_version);
  bool flag = false;
  if (const std::u16string* value = AttributeText(element, env, u"mustUnderstand")) {
    if (!FlagValue(*value, &flag)) {
      ThrowClient(u"Encountered invalid value for attribute 'mustUnderstand' on header block.",
                  false);
    }
    acc.must_understand = flag;
  }
  if (const std::u16string* role = AttributeText(
          element, env, acc.soap_version == xml::kSoapVersion11 ? u"actor" : u"role")) {
    if (*role == kSoap12UltimateReceiverRole) {
      acc.SetRole({});
    } else if (role->empty()) {
      acc.SetRole(u"\"\"");  // explicitly empty, told apart from no role
    } else {
      // The few roles messages name (the next one most) are shared, not copied.
      acc.SetRole(xml::StringInterner::Share(*role));
    }
  }
  if (acc.soap_version == xml::kSoapVersion11) return;
  if (const std::u16string* value = AttributeText(element, env, u"relay")) {
    if (!FlagValue(*value, &flag)) {
      ThrowClient(u"Encountered invalid value for attribute 'relay' on header block.", false);
    }
    acc.relay = flag;
  }
}

// Registers a child accessor's id; a second use is a fault.
void RegisterChildId(const Accessor& acc, IdTable& ids) {
  if (acc.Id().empty()) return;
  if (!ids.emplace(acc.Id(), &acc).second) {
    constexpr std::u16string_view kText = u"Id value found on accessor element is a duplicate.";
    if (acc.soap_version == xml::kSoapVersion11) ThrowClient(kText, true);
    internal::ThrowFault(xml::kFaultClient, u"DuplicateID", xml::kSoap12EncodingNamespace, kText,
                         true);
  }
}

// Runs `done` with the element's text at its end; skips its children.
class TextHandler : public xml::NodeHandler {
 public:
  using Done = std::function<void(std::u16string_view, xml::XmlElement&)>;
  explicit TextHandler(Done done) : done_(std::move(done)) {}
  NodeHandler* CreateChild(std::u16string_view, std::u16string_view, std::u16string_view,
                           const xml::AttributeMap&, const xml::NamespaceScope&,
                           xml::XmlElement&) override {
    return nullptr;
  }
  bool EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                  xml::XmlElement& element) override {
    done_(element.GetText(), element);
    return true;
  }

 private:
  Done done_;
};

class AccessorHandler : public xml::NodeHandler {
 public:
  AccessorHandler(ParseState& state, Accessor& acc, IdTable& ids, bool header_block,
                  bool wrapper) noexcept
      : state_(state), acc_(acc), ids_(ids), header_block_(header_block), wrapper_(wrapper) {
    soap_version_ = acc.soap_version;
  }

  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                           std::u16string_view, const xml::AttributeMap&,
                           const xml::NamespaceScope&, xml::XmlElement& element) override {
    if (wrapper_ && state_.response && soap_version_ != xml::kSoapVersion11 &&
        local_name == u"result" && uri == xml::kSoap12RpcNamespace) {
      return state_.Make<TextHandler>([this](std::u16string_view text, xml::XmlElement& e) {
        ResolveQName(text, e, u"",
                     u"Encountered undeclared namespace prefix for QName in RPC 'result' element.",
                     &state_.result_ns, &state_.result_name);
        state_.has_result = true;
      });
    }
    AccessorPtr child = NewAccessor(state_, soap_version_, element,
                                    acc_.has_encoding_style ? &acc_.encoding_style : nullptr);
    RegisterChildId(*child, ids_);
    Accessor& ref = *child;
    acc_.children.push_back(std::move(child), &state_.arena);
    return state_.Reuse<AccessorHandler>(state_, ref, ids_, false, false);
  }
  void Characters(std::u16string_view text) override { acc_.SetText(state_.Keep(text)); }
  bool EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                  xml::XmlElement&) override {
    if (header_block_) state_.received_blocks.back().markup = state_.parser->CurrentMarkup();
    // The dispatcher drops this handler now; nothing else holds it.
    state_.spare.push_back(this);
    return true;
  }

 private:
  ParseState& state_;
  Accessor& acc_;
  IdTable& ids_;
  bool header_block_;
  bool wrapper_;
};

class HeaderHandler : public xml::NodeHandler {
 public:
  HeaderHandler(ParseState& state, xml::SharedString encoding, bool has_encoding)
      : state_(state), encoding_(std::move(encoding)), has_encoding_(has_encoding) {
    soap_version_ = state.version;
  }
  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view, std::u16string_view,
                           const xml::AttributeMap&, const xml::NamespaceScope&,
                           xml::XmlElement& element) override {
    if (uri.empty()) ThrowClient(u"Encountered SOAP Header Block with unqualified name.", false);
    AccessorPtr block =
        NewAccessor(state_, soap_version_, element, has_encoding_ ? &encoding_ : nullptr);
    ReadHeaderBlockAttributes(element, *block);
    if (!block->Id().empty()) state_.header_ids.emplace(block->Id(), block.get());  // first wins
    Accessor& ref = *block;
    // The literal form of a SOAP 1.1 block carries its effective encoding.
    ReceivedElement& received = state_.received_blocks.emplace_back();
    received.scope = state_.header_scope;
    received.add_encoding_style = soap_version_ == xml::kSoapVersion11 && ref.has_encoding_style &&
                                  ref.inherited_encoding_style;
    state_.header_blocks.push_back(std::move(block));
    return state_.Make<AccessorHandler>(state_, ref, state_.header_ids, true, false);
  }

 private:
  ParseState& state_;
  xml::SharedString encoding_;
  bool has_encoding_;
};

class FaultHandler : public xml::NodeHandler {
 public:
  FaultHandler(ParseState& state, xml::SharedString encoding, bool has_encoding)
      : state_(state), encoding_(std::move(encoding)), has_encoding_(has_encoding) {
    soap_version_ = state.version;
  }

  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                           std::u16string_view, const xml::AttributeMap&,
                           const xml::NamespaceScope&, xml::XmlElement& element) override {
    ParsedFault& fault = *state_.fault;
    if (soap_version_ == xml::kSoapVersion11) {
      if (local_name == u"faultcode") return QNameInto(&fault.code_namespace, &fault.code);
      if (local_name == u"faultstring") return TextInto(&fault.fault_string);
      if (local_name == u"faultactor") return TextInto(&fault.actor);
      if (local_name == u"detail" && !fault.detail) return Detail(element);
      return nullptr;
    }
    if (uri != xml::kSoap12EnvelopeNamespace) return nullptr;
    if (local_name == u"Code") return state_.Make<CodeHandler>(*this, false);
    if (local_name == u"Reason") return state_.Make<ReasonHandler>(state_);
    if (local_name == u"Node") return TextInto(&fault.actor);
    if (local_name == u"Role") return TextInto(&fault.role);
    if (local_name == u"Detail" && !fault.detail) return Detail(element);
    return nullptr;
  }

 private:
  // Code and Subcode: a Value child and, for Code, one Subcode.
  class CodeHandler : public xml::NodeHandler {
   public:
    CodeHandler(FaultHandler& fault, bool subcode) : fault_(fault), subcode_(subcode) {}
    NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                             std::u16string_view, const xml::AttributeMap&,
                             const xml::NamespaceScope&, xml::XmlElement&) override {
      if (uri != xml::kSoap12EnvelopeNamespace) return nullptr;
      ParsedFault& f = *fault_.state_.fault;
      if (local_name == u"Value") {
        return subcode_ ? fault_.QNameInto(&f.subcode_namespace, &f.subcode)
                        : fault_.QNameInto(&f.code_namespace, &f.code);
      }
      if (local_name == u"Subcode" && !subcode_ && !seen_subcode_) {
        seen_subcode_ = true;
        return fault_.state_.Make<CodeHandler>(fault_, true);
      }
      return nullptr;
    }

   private:
    FaultHandler& fault_;
    bool subcode_;
    bool seen_subcode_ = false;
  };

  class ReasonHandler : public xml::NodeHandler {
   public:
    explicit ReasonHandler(ParseState& state) : state_(state) {}
    NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                             std::u16string_view, const xml::AttributeMap&,
                             const xml::NamespaceScope&, xml::XmlElement&) override {
      if (uri != xml::kSoap12EnvelopeNamespace || local_name != u"Text") return nullptr;
      return state_.Make<TextHandler>([this](std::u16string_view text, xml::XmlElement& e) {
        std::u16string lang;
        e.GetAttributeValue(xml::kXmlNamespace, u"lang", &lang);
        state_.fault->reasons.insert_or_assign(lang, std::u16string(text));
      });
    }

   private:
    ParseState& state_;
  };

  NodeHandler* TextInto(std::u16string* target) {
    return state_.Make<TextHandler>(
        [target](std::u16string_view text, xml::XmlElement&) { *target = text; });
  }
  NodeHandler* QNameInto(std::u16string* ns, std::u16string* local_name) {
    return state_.Make<TextHandler>([ns, local_name](std::u16string_view text, xml::XmlElement& e) {
      ResolveQName(text, e,
                   u"Unresolvable namespace for value of fault code element in Fault message.",
                   u"Encountered undeclared namespace prefix for value of fault code element in "
                   u"Fault message.",
                   ns, local_name);
    });
  }
  NodeHandler* Detail(xml::XmlElement& element) {
    ParsedFault& fault = *state_.fault;
    fault.detail =
        NewAccessor(state_, soap_version_, element, has_encoding_ ? &encoding_ : nullptr);
    return state_.Make<AccessorHandler>(state_, *fault.detail, state_.body_ids, false, false);
  }

  ParseState& state_;
  xml::SharedString encoding_;
  bool has_encoding_;
};

class BodyHandler : public xml::NodeHandler {
 public:
  BodyHandler(ParseState& state, xml::SharedString encoding, bool has_encoding)
      : state_(state), encoding_(std::move(encoding)), has_encoding_(has_encoding) {
    soap_version_ = state.version;
  }
  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                           std::u16string_view, const xml::AttributeMap&,
                           const xml::NamespaceScope&, xml::XmlElement& element) override {
    const xml::SharedString* inherited = has_encoding_ ? &encoding_ : nullptr;
    if (state_.response && local_name == u"Fault" && uri == EnvelopeNamespace(soap_version_) &&
        !state_.fault) {
      state_.fault = std::make_unique<ParsedFault>();
      std::u16string own;
      bool has_own = false;
      if (soap_version_ == xml::kSoapVersion11) {
        has_own = Attribute(element, xml::kSoap11EnvelopeNamespace, u"encodingStyle", &own);
        if (!has_own && has_encoding_) {
          own = encoding_;
          has_own = true;
        }
      }
      return state_.Make<FaultHandler>(state_, own, has_own);
    }
    if (soap_version_ == xml::kSoapVersion11) {
      std::u16string root;
      const bool not_root =
          Attribute(element, xml::kSoap11EncodingNamespace, u"root", &root) && root == u"0";
      if (!state_.wrapper && !not_root) {
        state_.wrapper = NewAccessor(state_, soap_version_, element, inherited);
        return state_.Make<AccessorHandler>(state_, *state_.wrapper, state_.body_ids, false, true);
      }
      AccessorPtr ref = NewAccessor(state_, soap_version_, element, inherited);
      if (!ref->Id().empty()) state_.body_ids.emplace(ref->Id(), ref.get());  // first wins
      Accessor& acc = *ref;
      state_.multi_refs.push_back(std::move(ref));
      return state_.Make<AccessorHandler>(state_, acc, state_.body_ids, false, false);
    }
    if (state_.wrapper) return nullptr;
    state_.wrapper = NewAccessor(state_, soap_version_, element, nullptr);
    return state_.Make<AccessorHandler>(state_, *state_.wrapper, state_.body_ids, false, true);
  }
  bool EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                  xml::XmlElement&) override {
    state_.body.markup = state_.parser->CurrentMarkup();
    return true;
  }

 private:
  ParseState& state_;
  xml::SharedString encoding_;
  bool has_encoding_;
};

class EnvelopeHandler : public xml::NodeHandler {
 public:
  explicit EnvelopeHandler(ParseState& state) : state_(state) { soap_version_ = state.version; }

  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                           std::u16string_view, const xml::AttributeMap&,
                           const xml::NamespaceScope&, xml::XmlElement& element) override {
    const bool envelope_ns =
        uri == xml::kSoap11EnvelopeNamespace || uri == xml::kSoap12EnvelopeNamespace;
    const bool header = envelope_ns && local_name == u"Header";
    const bool body = envelope_ns && local_name == u"Body";
    if (!header && !body) {
      if (soap_version_ == xml::kSoapVersion11) return nullptr;
      ThrowClient(u"Encountered illegal child element within SOAP 1.2 Envelope.", true);
    }
    // A second Body would silently lose the first; a late Header would be
    // processed after the body it should guard.
    if (body && state_.body_seen) {
      ThrowClient(u"More than one Body element found in SOAP Envelope.", true);
    }
    if (header && state_.body_seen) {
      ThrowClient(u"Header element found after Body in SOAP Envelope.", true);
    }
    std::u16string encoding;
    bool has_encoding =
        Attribute(element, EnvelopeNamespace(soap_version_), u"encodingStyle", &encoding);
    if (soap_version_ != xml::kSoapVersion11) {
      if (has_encoding) {
        ThrowClient(header ? u"encodingStyle attribute not allowed on SOAP 1.2 Header element."
                           : u"encodingStyle attribute not allowed on SOAP 1.2 Body element.",
                    true);
      }
    } else if (!has_encoding && state_.envelope_has_encoding) {
      encoding = state_.envelope_encoding;
      has_encoding = true;
    }
    if (header) {
      state_.header_scope = element.GetScope();
      if (!header_) header_ = state_.Make<HeaderHandler>(state_, encoding, has_encoding);
      return header_;
    }
    state_.body_seen = true;
    state_.body.scope = state_.envelope_scope;
    state_.body_encoding = encoding;
    return state_.Make<BodyHandler>(state_, encoding, has_encoding);
  }
  bool EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                  xml::XmlElement&) override {
    if (!state_.body_seen) ThrowClient(u"Body element not found in SOAP Envelope.", true);
    return true;
  }

 private:
  ParseState& state_;
  HeaderHandler* header_ = nullptr;
};

// The line of the first "<!DOCTYPE" in the buffer, counted as the parser
// counts (a CR LF pair or a lone CR is one line end); the bytes are read as
// UTF-16 after a UTF-16 byte-order mark and as single bytes otherwise.
int DoctypeLine(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t width = 1, start = 0;
  bool big_endian = false;
  if (bytes.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    width = 2;
    start = 2;
    big_endian = b[0] == 0xFE;
  }
  auto unit = [&](size_t i) -> char16_t {
    const size_t at = start + i * width;
    if (width == 1) return b[at];
    return big_endian ? char16_t(b[at] << 8 | b[at + 1]) : char16_t(b[at + 1] << 8 | b[at]);
  };
  const size_t count = (bytes.size() - start) / width;
  constexpr std::u16string_view kDoctype = u"<!DOCTYPE";
  int line = 1;
  for (size_t i = 0; i < count; ++i) {
    const char16_t c = unit(i);
    if (c == u'<' && count - i >= kDoctype.size()) {
      size_t k = 0;
      while (k < kDoctype.size() && unit(i + k) == kDoctype[k]) ++k;
      if (k == kDoctype.size()) return line;
    }
    if (c == u'\n' || (c == u'\r' && (i + 1 == count || unit(i + 1) != u'\n'))) ++line;
  }
  return line;
}

[[noreturn]] void ThrowParseError(int line) {
  internal::ThrowFault(xml::kFaultClient,
                       text::Widen(text::FormatCapped(internal::kMaxParseErrorText,
                                                      "XML Parser: Parse Error on Line %d.", line)),
                       false);
}

class DocumentHandler : public xml::NodeHandler {
 public:
  explicit DocumentHandler(ParseState& state) : state_(state) {}
  NodeHandler* CreateChild(std::u16string_view uri, std::u16string_view local_name,
                           std::u16string_view, const xml::AttributeMap&,
                           const xml::NamespaceScope&, xml::XmlElement& element) override {
    // A SOAP message carries no document type declaration: its entities and
    // defaults are nothing a peer may impose on the envelope.
    if (state_.parser && state_.parser->HadDoctype()) ThrowParseError(DoctypeLine(state_.bytes));
    if (local_name != u"Envelope") return nullptr;
    if (uri == xml::kSoap11EnvelopeNamespace) {
      state_.version = xml::kSoapVersion11;
    } else if (uri == xml::kSoap12EnvelopeNamespace) {
      state_.version = xml::kSoapVersion12;
    } else {
      internal::ThrowFault(xml::kFaultVersionMismatch, u"SOAP Version Mismatch", false);
    }
    state_.envelope_seen = true;
    state_.envelope_scope = element.GetScope();
    std::u16string encoding;
    if (Attribute(element, EnvelopeNamespace(state_.version), u"encodingStyle", &encoding)) {
      if (state_.version != xml::kSoapVersion11) {
        ThrowClient(u"encodingStyle attribute not allowed on SOAP 1.2 Envelope element.", true);
      }
      state_.envelope_encoding = encoding;
      state_.envelope_has_encoding = true;
    }
    return state_.Make<EnvelopeHandler>(state_);
  }

 private:
  ParseState& state_;
};

}  // namespace

MessageParser::MessageParser() : state_(std::make_unique<ParseState>()) {
  // Envelope, Header and Body: what lies under them lives in the records.
  parser_.SetTreeDepth(2);
  // Nothing here reads prefixes by event: names arrive resolved.
  dispatcher_.SetKeepPrefixMap(false);
}

MessageParser::~MessageParser() = default;

const Accessor* MessageParser::ResolveHref(const Accessor& accessor) const {
  if (!accessor.has_href || accessor.Href().empty()) return nullptr;
  const std::u16string_view key = RefKey(accessor);
  if (auto it = state_->body_ids.find(key); it != state_->body_ids.end()) return it->second;
  if (auto it = state_->header_ids.find(key); it != state_->header_ids.end()) return it->second;
  return nullptr;
}

const Accessor* MessageParser::GetWrapper() const { return state_->wrapper.get(); }
const std::vector<AccessorPtr>& MessageParser::GetHeaderAccessors() const {
  return state_->header_blocks;
}
const std::vector<AccessorPtr>& MessageParser::GetMultiRefs() const { return state_->multi_refs; }
const ParsedFault* MessageParser::GetFault() const { return state_->fault.get(); }
int MessageParser::GetParsedVersion() const { return state_->version; }
DecodeBudget& MessageParser::Budget() const { return state_->budget; }
xml::XmlElement* MessageParser::GetEnvelopeElement() const {
  return state_->envelope_seen ? parser_.GetRoot() : nullptr;
}

ReceivedElement MessageParser::GetReceivedHeaderBlock(size_t index) const {
  return index < state_->received_blocks.size() ? state_->received_blocks[index]
                                                : ReceivedElement{};
}

bool MessageParser::GetResultName(std::u16string* ns, std::u16string* local_name) const {
  if (!state_->has_result) return false;
  *ns = state_->result_ns;
  *local_name = state_->result_name;
  return true;
}

xml::XmlElementPtr MessageParser::ParseXmlFragment(std::u16string_view text) {
  xml::XmlParser parser;
  parser.Parse(text, nullptr);
  return parser.DetachRoot();
}

void MessageParser::RunParse(SoapMessage& message, bool response) {
  // The tree about to be replaced may still hold the message's literal body.
  message.SettleLiteralBody(this);
  if (!std::exchange(state_unused_, false)) state_ = std::make_unique<ParseState>();
  state_->response = response;
  auto* document = state_->Make<DocumentHandler>(*state_);
  dispatcher_.SetRootHandler(document);
  const char* bytes = message.EnvelopeBytes() ? message.EnvelopeBytes() : "";
  state_->parser = &parser_;
  state_->bytes = std::string_view(bytes, message.EnvelopeLength());
  state_->budget = {DecodeBudget::ForMessage(message.EnvelopeLength()), 0};
  try {
    const uint32_t length = message.EnvelopeLength();
    std::u16string_view text =
        length <= internal::kSmallSourceBytes
            ? xml::XmlParser::DecodeXmlBytes(bytes, length, state_->small_source)
            : xml::XmlParser::DecodeXmlBytes(bytes, length, state_->large_source);
    // Bytes read in place may change under the records: they keep their own.
    const auto at = reinterpret_cast<uintptr_t>(text.data());
    const auto first = reinterpret_cast<uintptr_t>(bytes);
    if (at >= first && at <= first + length) {
      if (length <= internal::kSmallSourceBytes) {
        state_->small_source.assign(text);
        text = state_->small_source;
      } else {
        state_->large_source.assign(text);
        text = state_->large_source;
      }
    }
    state_->source = text;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const bool utf16 =
        length >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF));
    state_->drop_source = !utf16 && length > internal::kSmallSourceBytes;
    if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) state_->bom_bytes = 3;
    parser_.Parse(text, &dispatcher_);
    dispatcher_.SetRootHandler(nullptr);
  } catch (int line) {
    dispatcher_.SetRootHandler(nullptr);
    if (state_->envelope_seen) message.SetSoapVersion(state_->version);
    state_ = std::make_unique<ParseState>();
    ThrowParseError(line);
  } catch (xml::QVSOAPFault*) {
    dispatcher_.SetRootHandler(nullptr);
    if (state_->envelope_seen) message.SetSoapVersion(state_->version);
    state_ = std::make_unique<ParseState>();
    throw;
  }
  if (!state_->envelope_seen) {
    state_ = std::make_unique<ParseState>();
    ThrowClient(u"SOAP Envelope not found in message.", false);
  }
  message.SetSoapVersion(state_->version);
  if (state_->drop_source) DropSource(message);
}

namespace {

// Where the characters of a UTF-16 text decoded from UTF-8 stand in the
// bytes, read forward.
class Utf8Offsets {
 public:
  Utf8Offsets(std::u16string_view text, size_t first_byte)
      : at_(text.data()), end_(text.data() + text.size()), offset_(first_byte) {}

  // The byte offset of `to` (not before the last one asked for).
  size_t At(const char16_t* to) {
    while (at_ < to) {
      // Four characters at once while they are ASCII, as markup mostly is.
      uint64_t four;
      if (to - at_ >= 4 && (std::memcpy(&four, at_, sizeof four), (four & kNonAscii) == 0)) {
        at_ += 4;
        offset_ += 4;
        continue;
      }
      const char16_t c = *at_++;
      if (c < 0x80) {
        offset_ += 1;
      } else if (c < 0x800) {
        offset_ += 2;
      } else if (c >= 0xD800 && c <= 0xDBFF && at_ < end_ && *at_ >= 0xDC00 && *at_ <= 0xDFFF) {
        ++at_;
        offset_ += 4;
      } else {
        offset_ += 3;
      }
    }
    return offset_;
  }

 private:
  static constexpr uint64_t kNonAscii = 0xFF80FF80FF80FF80ull;
  const char16_t* at_;
  const char16_t* const end_;
  size_t offset_;
};

}  // namespace

void MessageParser::DropSource(SoapMessage& message) {
  ParseState& state = *state_;
  const std::u16string_view source = state.source;
  // Every character of the source must stand for its own bytes (the decoder
  // would take overlong or surrogate forms as fewer): else the source stays.
  Utf8Offsets offsets(source, state.bom_bytes);
  const bool ascii = source.size() + state.bom_bytes == state.bytes.size();
  if (!ascii && Utf8Offsets(source, state.bom_bytes).At(source.data() + source.size()) !=
                    state.bytes.size()) {
    return;
  }
  const std::shared_ptr<const char> owner = message.ShareEnvelopeBytes();
  auto offset = [&](const char16_t* at) {
    return ascii ? state.bom_bytes + size_t(at - source.data()) : offsets.At(at);
  };
  auto move_to_bytes = [&](ReceivedElement& element) {
    if (element.markup.empty()) return;
    const size_t begin = offset(element.markup.data());
    const size_t end = offset(element.markup.data() + element.markup.size());
    element.bytes = state.bytes.substr(begin, end - begin);
    element.bytes_owner = owner;
    element.markup = {};
  };
  // In document order, as the offsets are read.
  for (ReceivedElement& block : state.received_blocks) move_to_bytes(block);
  move_to_bytes(state.body);
  state.source = {};
  state.large_source.reset();
}

void MessageParser::StoreLiteralBody(SoapMessage& message) {
  if (state_->body.Empty()) return;
  if (!message.SetParsedLiteralBody(this, state_->body, state_->body_encoding)) {
    internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
  }
}

bool MessageParser::ReleaseRecords() {
  state_unused_ = false;
  ParseState& state = *state_;
  if (!state.small_source.empty()) return false;
  state.header_blocks.clear();
  state.wrapper.reset();
  state.multi_refs.clear();
  if (state.fault) state.fault->detail.reset();
  state.header_ids.clear();
  state.body_ids.clear();
  for (xml::NodeHandler* handler : state.handlers) handler->~NodeHandler();
  state.handlers = {};
  state.spare = {};
  state.arena.release();
  return true;
}

// ---- request -------------------------------------------------------------------

std::u16string_view RequestParser::RefKey(const Accessor& accessor) const {
  std::u16string_view href = accessor.Href();
  if (href.starts_with(u'#')) href.remove_prefix(1);
  return href;
}

void RequestParser::Parse(SoapMessage& message, Idorvish2* reader) {
  RunParse(message, false);
  if (state_->wrapper && reader) {
    Bstr style;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (SUCCEEDED(reader->GetSOAPBindingStyle(style.Receive(), &ok)) && com::IsTrue(ok) &&
        style.View() == u"rpc") {
      message.SetMethodName(state_->wrapper->local_name);
      message.SetMethodNamespace(state_->wrapper->namespace_uri);
    }
  }
}

// ---- response ------------------------------------------------------------------

std::u16string_view ResponseParser::RefKey(const Accessor& accessor) const {
  // A SOAP 1.2 ref has no '#' to drop: cutting its first character would
  // name another id. An empty reference never reaches here.
  if (accessor.soap_version != xml::kSoapVersion11) return accessor.Href();
  return std::u16string_view(accessor.Href()).substr(1);
}

void ResponseParser::Parse(SoapMessage& message, Idorvish2*) { RunParse(message, true); }

}  // namespace message
