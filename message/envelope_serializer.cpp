/*
 * Writes a SoapMessage out as an envelope document and hands the bytes to the message.
 * SerializeMessage and SerializeFaultMessage each build an EnvelopeWriter, a ValueWriter, and call
 * BodyMessage or FaultMessage. These stream the Envelope, the Header with its blocks, and then an
 * RPC body, a literal body or a fault into the writer's output. Open starts an element under its
 * parent and returns the declarations in force for its children. Close ends an element by its
 * qualified name. Small pieces are built as trees and written with WriteXmlElement after Seal, and
 * types and encodings come from the description reader where there is one; Store then hands the
 * output over.
 */
#include "message/envelope_serializer.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message/internal/faults.h"
#include "message/internal/tag_writer.h"
#include "message/internal/value_writer.h"
#include "message/message_parser.h"
#include "message/soap_message.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"
#include "xml/namespaces.h"
#include "xml/soap_fault.h"
#include "xml/xml_parser.h"
#include "xml/xml_writer.h"

namespace message {

namespace {

using com::SucceededTrue;
using internal::AddAttr;
using internal::EncodingNs;
using internal::EnvelopeNs;
using internal::ExtraAttribute;
using internal::Extras;
using internal::IsDigestType;
using internal::IsSimpleTypeNs;
using internal::NewElement;
using internal::NewEnvElement;
using internal::Place;
using internal::ShallowCopy;
using internal::TreeQualifiedValue;
using xml::XmlElement;
using xml::XmlElementPtr;

// A fault is the answer of last resort: what XML cannot carry in its texts (a
// plug-in's, say) is replaced, not faulted.
std::u16string CarriedText(std::u16string_view text) {
  // Works on a copy, so the message keeps its text as it was set; only the written text has its
  // characters replaced.
  std::u16string carried(text);
  xml::ReplaceNonXmlCharacters(carried);
  return carried;
}

// HeaderBlock compares a block's role with this and writes an empty attribute value in its place,
// not the two quotes.
constexpr std::u16string_view kEmptyRoleMarker = u"\"\"";

// The Header of an envelope written anew, only ever read: made once per
// thread and version rather than for every answer that carries blocks.
const XmlElement& WrittenHeader(int version) {
  // One slot per thread, so no lock is taken: slot 0 for SOAP 1.1 and slot 1 for any other
  // version.
  thread_local XmlElementPtr headers[2];
  XmlElementPtr& header = headers[version == xml::kSoapVersion11 ? 0 : 1];
  // Built on first use and kept for the thread's lifetime. Callers only read it, as the parent
  // whose declarations are in force.
  if (!header) header = NewEnvElement(version, u"Header");
  return *header;
}

// A literal block in the tree writer's form (LiteralHeaderBlock::
// IsWrittenForm) as that writer writes it under `header`: its own text less
// the declarations of its start tag that `header` makes already. Its
// children declare only what differs from it, so nothing below changes.
// False, with nothing written, where that would not hold: a default
// namespace in force (unqualified elements below would need it undeclared),
// a declaration whose value holds a reference or that names "xml", or a
// start tag the scan does not take.
bool CopyWrittenBlock(std::u16string_view text, const XmlElement& header,
                      std::u16string_view in_force, xml::Utf8Buffer& out) {
  // Only a text that opens with a start tag is taken, and only when no default namespace is in
  // force above the blocks.
  if (!in_force.empty() || !text.starts_with(u'<')) return false;
  struct Range {
    size_t begin, end;
  };
  // One range per dropped declaration. A tag with more declarations than this is refused further
  // down, not cut short.
  Range dropped[xml::kMaxNamespaceBindings];
  size_t count = 0;
  // `at` ends the element name: the first blank, slash or '>' after '<'. For `<h:a xmlns:h="u">`
  // it is 4.
  size_t at = text.find_first_of(u" />", 1);
  // The writer separates attributes by one blank and quotes values with '"'.
  while (at != text.npos && text[at] == u' ' && !text.substr(at).starts_with(u" />")) {
    const size_t name_begin = at + 1;
    const size_t equals = text.find(u"=\"", name_begin);
    if (equals == text.npos) return false;
    const size_t value_end = text.find(u'"', equals + 2);
    if (value_end == text.npos) return false;
    const std::u16string_view name = text.substr(name_begin, equals - name_begin);
    const std::u16string_view value = text.substr(equals + 2, value_end - equals - 2);
    // Continuing the example, the name is `xmlns:h`, the value is `u` and `at` moves to 16, just
    // past the closing quote.
    at = value_end + 1;
    // Attributes that declare nothing are kept as they stand.
    if (name != u"xmlns" && !name.starts_with(u"xmlns:")) continue;
    // "xmlns" gives the empty prefix, for a default declaration, and "xmlns:h" gives "h".
    const std::u16string_view prefix = name.substr(name.size() > 5 ? 6 : 5);
    if (prefix == u"xml" || value.find(u'&') != value.npos || count == std::size(dropped)) {
      return false;
    }
    // A declaration is dropped only when the Header binds the same prefix to the same value. Its
    // range runs from the blank before the name to past the closing quote, {4, 16} in the example.
    const std::u16string* bound = header.LookupNamespace(prefix);
    if (bound && *bound == value) dropped[count++] = {name_begin - 1, at};
  }
  // The tag ran out before it ended, so nothing is written.
  if (at == text.npos) return false;
  // Copies the text between dropped ranges: the example becomes `<h:a` followed by `>`, i.e.
  // `<h:a>`.
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    out.AppendWide(text.substr(from, dropped[i].begin - from));
    from = dropped[i].end;
  }
  out.AppendWide(text.substr(from));
  return true;
}

// The envelope around the values: the Envelope, the Header and its blocks,
// an RPC body, a literal body or a fault.
class EnvelopeWriter : public internal::ValueWriter {
 public:
  // `received_envelope` is not owned. When it is given, its Envelope and Header start tags are
  // reused; when it is null, new ones are made.
  EnvelopeWriter(SoapMessage& message, Idorvish2* reader, XmlElement* received_envelope = nullptr)
      : ValueWriter(message, reader, kMaxSerializeDepth),
        received_envelope_(received_envelope),
        method_(message.GetMethodName()) {}

  // Write the whole document into the writer's output. False when a value cannot be typed or
  // written.
  bool BodyMessage();
  bool FaultMessage();

 private:
  // Fills `copied_header` with the received Header, or leaves it empty.
  XmlElementPtr Envelope(XmlElementPtr* copied_header);
  // Writes the Header and the blocks of the header list, the fault header
  // list, or both, when there are any.
  enum class Lists { Plain, Fault, Both };
  bool HeaderBlocks(const XmlElement& envelope, std::u16string_view in_force,
                    XmlElementPtr copied_header, Lists lists);
  // Writes one list's blocks under `header`; `fault` picks the fault header list.
  bool ListBlocks(bool fault, const XmlElement& header, std::u16string_view blocks_in_force);
  bool HeaderBlock(const message::HeaderBlock& block, bool fault, const XmlElement& header,
                   std::u16string_view in_force);
  // A block's type and encoding as the endpoint's description gives them;
  // false when it gives no type.
  bool DescribedHeaderBlock(const message::HeaderBlock& block, bool fault, std::u16string* type,
                            std::u16string* type_ns, std::u16string* encoding);
  // Writes the Body and the method wrapper with its return value and parameters.
  bool RpcBody(const XmlElement& envelope, std::u16string_view in_force);
  // The message's parameters in the order they are written.
  std::vector<const MethodParam*> OutputOrder();
  XmlElementPtr LiteralBody();
  // A fault's code, reason and actor or node, each a small tree of its own.
  std::vector<XmlElementPtr> FaultParts();
  // One detail entry, typed as the description types it, else as its value is.
  bool FaultDetailItem(const Place& place, const MessageElement& item);
  bool ParamType(std::u16string_view name, Bstr* type, Bstr* type_ns);

  // Not owned; null when the envelope is written anew.
  XmlElement* received_envelope_;
  // Kept as a Bstr once, for every call to the description reader.
  const Bstr method_;
};

// Asks for the input part's type in the request phase and the output part's type otherwise. False
// when the description does not type `name`.
bool EnvelopeWriter::ParamType(std::u16string_view name, Bstr* type, Bstr* type_ns) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr part(name);
  const HRESULT hr = message_.IsRequestPhase()
                         ? reader_->GetInputMsgPartType(method_.Get(), part.Get(), type->Receive(),
                                                        type_ns->Receive(), &ok)
                         : reader_->GetOutputMsgPartType(method_.Get(), part.Get(), type->Receive(),
                                                         type_ns->Receive(), &ok);
  return SucceededTrue(hr, ok);
}

// Tries the operation's part first: the in-header fault part for the fault list, else the input or
// output header part by phase. It falls back to the header element's declared type.
bool EnvelopeWriter::DescribedHeaderBlock(const message::HeaderBlock& block, bool fault,
                                          std::u16string* type_out, std::u16string* type_ns_out,
                                          std::u16string* encoding) {
  if (!reader_) return false;
  const Bstr name(block.local_name), ns(block.namespace_uri);
  Bstr type, type_ns, style;
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr;
  if (fault) {
    hr = reader_->GetInHeaderFaultPartType(method_.Get(), name.Get(), ns.Get(), type.Receive(),
                                           type_ns.Receive(), &ok);
  } else if (message_.IsRequestPhase()) {
    hr = reader_->GetInputHeaderPartType(method_.Get(), name.Get(), ns.Get(), type.Receive(),
                                         type_ns.Receive(), &ok);
  } else {
    hr = reader_->GetOutputHeaderPartType(method_.Get(), name.Get(), ns.Get(), type.Receive(),
                                          type_ns.Receive(), &ok);
  }
  // The element's type is looked up by name and namespace alone, without the operation.
  if (!SucceededTrue(hr, ok)) {
    ok = VARIANT_FALSE;
    hr = reader_->GetHeaderElemType(name.Get(), ns.Get(), type.Receive(), type_ns.Receive(), &ok);
    if (!SucceededTrue(hr, ok)) return false;
  }
  // Reset before each call, so a call that leaves `ok` untouched is not read as a yes.
  ok = VARIANT_FALSE;
  if (fault) {
    hr = reader_->GetInHeaderFaultPartEncStyle(method_.Get(), name.Get(), ns.Get(), style.Receive(),
                                               &ok);
  } else if (message_.IsRequestPhase()) {
    hr = reader_->GetInputHeaderPartEncStyle(method_.Get(), name.Get(), ns.Get(), style.Receive(),
                                             &ok);
  } else {
    hr = reader_->GetOutputHeaderPartEncStyle(method_.Get(), name.Get(), ns.Get(), style.Receive(),
                                              &ok);
  }
  *type_out = type.View();
  *type_ns_out = type_ns.View();
  *encoding = SucceededTrue(hr, ok) ? style.View() : EncodingNs(version_);
  return true;
}

// Writes one encoded block as an element of the Header, with prefix "h" and the block's own
// attributes. False when no type is found for it.
bool EnvelopeWriter::HeaderBlock(const message::HeaderBlock& block, bool fault,
                                 const XmlElement& header, std::u16string_view in_force) {
  std::u16string type, type_ns, encoding;
  // Digest blocks are typed by their own name and namespace.
  if (IsDigestType(block.local_name, block.namespace_uri)) {
    // Their own types, never the endpoint's: see digest_block_types.h.
    type = block.local_name;
    type_ns = block.namespace_uri;
    encoding = EncodingNs(version_);
  } else if (!DescribedHeaderBlock(block, fault, &type, &type_ns, &encoding)) {
    return false;
  }
  const std::u16string_view env = EnvelopeNs(version_);
  // The block's own attributes, added to its element once the value is made.
  ExtraAttribute extras[4];
  size_t count = 0;
  extras[count++] = {u"SOAP-ENV:encodingStyle", env, encoding};
  if (!block.role.empty()) {
    // The parsers keep an explicitly empty actor as the two-quote marker.
    const std::u16string_view role =
        block.role == kEmptyRoleMarker ? std::u16string_view() : std::u16string_view(block.role);
    // SOAP 1.1 calls the attribute actor; later versions call it role.
    extras[count++] = {version_ == xml::kSoapVersion11 ? u"SOAP-ENV:actor" : u"SOAP-ENV:role", env,
                       role};
  }
  if (block.must_understand) {
    // SOAP 1.1 writes mustUnderstand as "1", later versions as "true".
    extras[count++] = {u"SOAP-ENV:mustUnderstand", env,
                       version_ == xml::kSoapVersion11 ? u"1" : u"true"};
  }
  // relay exists only after SOAP 1.1, so a 1.1 block drops it.
  if (block.relay && version_ != xml::kSoapVersion11) {
    extras[count++] = {u"SOAP-ENV:relay", env, u"true"};
  }
  const Place place{nullptr, &header, in_force};
  const Extras added(extras, count);
  // A type in a simple-type namespace is written as a simple value; any other type is written as a
  // complex one.
  return IsSimpleTypeNs(type_ns) ? Value(place, u"h", block.namespace_uri, block.local_name, type,
                                         type_ns, block.content, encoding, false, added)
                                 : Complex(place, u"h", block.namespace_uri, block.local_name, type,
                                           type_ns, block.content, encoding, false, added);
}

// Writes the Header around the chosen lists' blocks. With no blocks to write, no Header is written
// at all, even one that was received.
bool EnvelopeWriter::HeaderBlocks(const XmlElement& envelope, std::u16string_view in_force,
                                  XmlElementPtr copied_header, Lists lists) {
  // A list counts as empty only when both its literal and its encoded blocks are empty.
  auto empty = [this](bool fault) {
    return fault
               ? message_.LiteralFaultHeaderBlocks().empty() && message_.FaultHeaderBlocks().empty()
               : message_.LiteralHeaderBlocks().empty() && message_.HeaderBlocks().empty();
  };
  // Plain writes only the header list, Fault only the fault list, and Both writes each that has
  // blocks.
  const bool plain = lists != Lists::Fault && !empty(false);
  const bool fault = lists != Lists::Plain && !empty(true);
  if (!plain && !fault) return true;
  // A Header read with the message is written again only when blocks remain.
  const XmlElement& header = copied_header ? *copied_header : WrittenHeader(version_);
  const std::u16string_view blocks_in_force = Open(header, &envelope, in_force);
  // Plain blocks come before fault blocks; the first block that fails stops the Header unclosed
  // and returns false.
  if (plain && !ListBlocks(false, header, blocks_in_force)) return false;
  if (fault && !ListBlocks(true, header, blocks_in_force)) return false;
  Close(header.GetQualifiedName());
  return true;
}

// One list's literal blocks, then its encoded ones.
bool EnvelopeWriter::ListBlocks(bool fault, const XmlElement& header,
                                std::u16string_view blocks_in_force) {
  // Literal blocks are written first, as their text or as a parsed tree, then the encoded ones
  // through HeaderBlock.
  const auto& literal =
      fault ? message_.LiteralFaultHeaderBlocks() : message_.LiteralHeaderBlocks();
  const auto& encoded = fault ? message_.FaultHeaderBlocks() : message_.HeaderBlocks();
  for (const auto& block : literal) {
    const std::u16string& text = block->LiteralXml();
    if (block->IsWrittenForm()) {
      // Sealed before anything is appended to `out_` directly.
      Seal();
      // When the copy succeeds, the block needs no parse. When it is refused, nothing has been
      // written and the block is parsed instead.
      if (CopyWrittenBlock(text, header, blocks_in_force, out_)) continue;
    }
    XmlElementPtr parsed;
    // A parse error is thrown as an int. It is caught here and leaves `parsed` null.
    try {
      parsed = MessageParser::ParseXmlFragment(text);
    } catch (int) {
    }
    // A plug-in may add any text; one that is not an element is this
    // message's fault, answered as such rather than with no envelope.
    if (!parsed) {
      // This throws, so no later block is written.
      internal::ThrowFault(xml::kFaultServer, u"Error while serializing literal header block.",
                           true);
    }
    Seal();
    // Written with the Header as parent, so declarations it already makes are not repeated.
    xml::WriteXmlElement(*parsed, &header, blocks_in_force, out_);
  }
  for (const auto& block : encoded) {
    if (!HeaderBlock(*block, fault, header, blocks_in_force)) return false;
  }
  return true;
}

XmlElementPtr EnvelopeWriter::Envelope(XmlElementPtr* copied_header) {
  // Cleared first, so a new envelope never carries a Header from an earlier call.
  copied_header->reset();
  XmlElement* parsed = received_envelope_;
  if (!parsed) return NewEnvElement(version_, u"Envelope");
  // The received envelope's start tag is reused through ShallowCopy; its Body is written
  // separately.
  XmlElementPtr envelope = ShallowCopy(*parsed);
  // The Header is looked up in the envelope's own namespace.
  if (XmlElement* header = parsed->FindChild(u"Header", parsed->GetNamespaceURI())) {
    *copied_header = ShallowCopy(*header);
  }
  return envelope;
}

XmlElementPtr EnvelopeWriter::LiteralBody() {
  // A body that stands as it was received (a forward, its answer) is read
  // from its markup once, not written as text first and read back.
  if (XmlElementPtr received = message_.ReadReceivedBody()) return received;
  // With neither a received body nor a literal record, an empty Body is written.
  const message::LiteralBody* body = message_.GetLiteralBodyRecord();
  if (!body) return NewEnvElement(version_, u"Body");
  XmlElementPtr parsed;
  try {
    // Parse failures, thrown as int, end in a server fault rather than a missing Body.
    parsed = MessageParser::ParseXmlFragment(body->literal_xml);
  } catch (int) {
  }
  if (!parsed) {
    internal::ThrowFault(xml::kFaultServer, u"Error while serializing literal body.", true);
  }
  return parsed;
}

std::vector<const MethodParam*> EnvelopeWriter::OutputOrder() {
  std::vector<const MethodParam*> params;
  for (const auto& param : message_.MethodParams()) params.push_back(param.get());
  // A request keeps the order in which the parameters were added to the message.
  if (message_.IsRequestPhase()) return params;
  // rpc peers read outputs by position: the operation's parameterOrder first,
  // then the output message's parts as written, name order only for the rest.
  struct Place {
    int tier;
    LONG index;
  };
  std::vector<Place> places;
  places.reserve(params.size());
  for (const MethodParam* param : params) {
    const Bstr name(param->local_name);
    LONG index = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (SucceededTrue(reader_->GetMethodParamIndex(method_.Get(), name.Get(), &index, &ok), ok)) {
      places.push_back({0, index});
      continue;
    }
    ok = VARIANT_FALSE;
    if (SucceededTrue(reader_->GetOutputPartIndex(method_.Get(), name.Get(), &index, &ok), ok)) {
      places.push_back({1, index});
      continue;
    }
    places.push_back({2, 0});
  }
  std::vector<size_t> order(params.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Example: c (tier 2), a (tier 1, index 0), b (tier 0, index 1), d (tier 2) sort to b, a, c, d.
  // Equal places keep message order, because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (places[a].tier != places[b].tier) return places[a].tier < places[b].tier;
    if (places[a].tier == 2) return params[a]->local_name < params[b]->local_name;
    return places[a].index < places[b].index;
  });
  std::vector<const MethodParam*> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(params[i]);
  return sorted;
}

// Writes Body and the method wrapper with prefix "m" in the method's namespace. Any parameter the
// description cannot type makes it return false with the elements left open.
bool EnvelopeWriter::RpcBody(const XmlElement& envelope, std::u16string_view in_force) {
  const XmlElementPtr body = NewEnvElement(version_, u"Body");
  const bool request = message_.IsRequestPhase();
  std::u16string method_name(message_.GetMethodName());
  // A response wraps its values in the method name plus "Response": Add becomes AddResponse.
  if (!request) method_name += u"Response";
  const XmlElementPtr method = NewElement(u"m", message_.GetMethodNamespace(), method_name);
  Bstr use, style;
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr = request ? reader_->GetSOAPInputBodyUse(method_.Get(), use.Receive(), &ok)
                       : reader_->GetSOAPOutputBodyUse(method_.Get(), use.Receive(), &ok);
  // The body counts as encoded only when its use reads exactly "encoded"; any other answer, or
  // none, writes it literally.
  const bool encoded = SucceededTrue(hr, ok) && use.View() == u"encoded";
  std::u16string encoding;
  if (encoded) {
    ok = VARIANT_FALSE;
    hr = request ? reader_->GetSOAPInputBodyEncStyle(method_.Get(), style.Receive(), &ok)
                 : reader_->GetSOAPOutputBodyEncStyle(method_.Get(), style.Receive(), &ok);
    // An empty style counts as none and takes the version's default encoding.
    encoding = SucceededTrue(hr, ok) && style.Length() ? std::u16string(style.View())
                                                       : std::u16string(EncodingNs(version_));
    // Added before Open writes the wrapper's start tag, so it appears there.
    AddAttr(*method, u"SOAP-ENV:encodingStyle", EnvelopeNs(version_), encoding);
  }
  const std::u16string_view body_in_force = Open(*body, &envelope, in_force);
  const Place place{nullptr, method.get(), Open(*method, body.get(), body_in_force)};
  // Types a value by its part; the return value may also take the operation's return type. An
  // untyped value writes nothing and fails the body.
  auto write = [&](std::u16string_view ns, std::u16string_view name, const VARIANT& value,
                   bool return_value) -> bool {
    Bstr type, type_ns;
    VARIANT_BOOL found = VARIANT_FALSE;
    const Bstr part(name);
    bool typed = ParamType(name, &type, &type_ns);
    if (!typed && return_value) {
      typed =
          SucceededTrue(reader_->GetOperationReturnType(method_.Get(), part.Get(), type.Receive(),
                                                        type_ns.Receive(), &found),
                        found);
    }
    if (!typed) return false;
    // Encoded values are written unqualified; literal ones keep their namespace.
    const std::u16string_view element_ns = encoded ? u"" : ns;
    return IsSimpleTypeNs(type_ns.View()) ? Value(place, u"nsb", element_ns, name, type.View(),
                                                  type_ns.View(), value, encoding, !encoded, {})
                                          : Complex(place, u"nsb", element_ns, name, type.View(),
                                                    type_ns.View(), value, encoding, !encoded, {});
  };
  // Only a response writes a return value, and only when one was set. It comes before every
  // parameter.
  if (!request && message_.GetReturnValue().vt != VT_EMPTY) {
    std::u16string name = message_.GetReturnValueName();
    // An unnamed return value is written as "return".
    if (name.empty()) name = u"return";
    // Later SOAP versions name the return element in an rpc result element written just before it.
    if (version_ != xml::kSoapVersion11) {
      XmlElementPtr result = NewElement(u"SOAP-RPC", xml::kSoap12RpcNamespace, u"result");
      result->SetText(name);
      Seal();
      xml::WriteXmlElement(*result, method.get(), place.in_force, out_);
    }
    if (!write(u"", name, message_.GetReturnValue(), true)) return false;
  }
  // Parameters follow, in the order OutputOrder gives.
  for (const MethodParam* param : OutputOrder()) {
    if (!write(param->namespace_uri, param->local_name, param->content, false)) return false;
  }
  // Closed innermost first: the wrapper, then Body.
  Close(method->GetQualifiedName());
  Close(body->GetQualifiedName());
  return true;
}

// Writes a whole non-fault document, or a fault that is passed on as it was received.
bool EnvelopeWriter::BodyMessage() {
  XmlElementPtr header;
  const XmlElementPtr envelope = Envelope(&header);
  // The XML declaration comes before the Envelope, which opens with no parent and nothing in
  // force.
  out_.AppendWide(xml::kXmlDeclaration);
  const std::u16string_view in_force = Open(*envelope, nullptr, {});
  // A fault read from a next hop's answer goes back as it came, with the
  // blocks the processors added to the fault header list for it.
  if (!HeaderBlocks(*envelope, in_force, std::move(header),
                    message_.IsFault() ? Lists::Both : Lists::Plain)) {
    return false;
  }
  bool rpc = false;
  // Intermediaries and messages without a description reader take the literal path.
  if (!message_.IsIntermediary() && reader_) {
    Bstr style;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // RPC only when the binding style reads exactly "rpc".
    rpc = SucceededTrue(reader_->GetSOAPBindingStyle(style.Receive(), &ok), ok) &&
          style.View() == u"rpc";
  }
  if (rpc) {
    if (!RpcBody(*envelope, in_force)) return false;
  } else {
    // Sealed because WriteReceivedBody appends to `out_` directly.
    Seal();
    // A body that stands as it was received needs no tree, unless its text
    // and children are mixed.
    if (!message_.WriteReceivedBody(*envelope, in_force, out_)) {
      const XmlElementPtr body = LiteralBody();
      xml::WriteXmlElement(*body, envelope.get(), in_force, out_);
    }
  }
  Close(envelope->GetQualifiedName());
  return true;
}

// Builds the fault's parts in their written order: code, then reason, then actor or node when
// present.
std::vector<XmlElementPtr> EnvelopeWriter::FaultParts() {
  std::vector<XmlElementPtr> parts;
  // Sets the element's text to the qualified code that TreeQualifiedValue builds from the
  // namespace and name.
  auto code_element = [](XmlElementPtr element, std::u16string_view ns, std::u16string_view name) {
    element->SetText(TreeQualifiedValue(*element, u"ns", ns, name));
    return element;
  };
  const bool soap11 = version_ == xml::kSoapVersion11;
  // SOAP 1.1 uses unqualified faultcode and faultstring elements.
  if (soap11) {
    parts.push_back(code_element(NewElement(u"", u"", u"faultcode"),
                                 message_.GetFaultCodeNamespace(), message_.GetFaultCode()));
    XmlElementPtr text = NewElement(u"", u"", u"faultstring");
    text->SetText(CarriedText(message_.GetFaultString()));
    parts.push_back(std::move(text));
  } else {
    // Later versions nest Value in Code, add an optional Subcode, and give Reason one Text per
    // language.
    XmlElementPtr code = NewEnvElement(version_, u"Code");
    code->AppendChild(code_element(NewEnvElement(version_, u"Value"),
                                   message_.GetFaultCodeNamespace(), message_.GetFaultCode()));
    if (!message_.GetFaultSubcode().empty()) {
      XmlElement* sub = code->AppendChild(NewEnvElement(version_, u"Subcode"));
      sub->AppendChild(code_element(NewEnvElement(version_, u"Value"),
                                    message_.GetFaultSubcodeNamespace(),
                                    message_.GetFaultSubcode()));
    }
    parts.push_back(std::move(code));
    XmlElementPtr reason = NewEnvElement(version_, u"Reason");
    auto add_text = [&](std::u16string_view lang, std::u16string_view text) {
      XmlElement* t = reason->AppendChild(NewEnvElement(version_, u"Text"));
      AddAttr(*t, u"xml:lang", xml::kXmlNamespace, lang);
      t->SetText(CarriedText(text));
    };
    // A fault with no reasons still carries one English reason.
    if (message_.Reasons().empty()) {
      add_text(u"en", u"No Reason specified.");
    } else {
      for (const auto& [lang, text] : message_.Reasons()) add_text(lang, text);
    }
    parts.push_back(std::move(reason));
  }
  // An intermediary always names itself, falling back to the message's node URI when no fault node
  // was set.
  if (message_.IsIntermediary() || !message_.GetFaultNode().empty()) {
    XmlElementPtr node =
        soap11 ? NewElement(u"", u"", u"faultactor") : NewEnvElement(version_, u"Node");
    node->SetText(CarriedText(message_.GetFaultNode().empty() ? message_.GetNodeUri()
                                                              : message_.GetFaultNode()));
    parts.push_back(std::move(node));
  }
  return parts;
}

// Writes one detail entry under `place`. Literal unless the description marks its use as encoded.
bool EnvelopeWriter::FaultDetailItem(const Place& place, const MessageElement& item) {
  Bstr type, type_ns, use, style;
  const Bstr name(item.local_name), ns(item.namespace_uri);
  VARIANT_BOOL ok = VARIANT_FALSE;
  bool typed = false;
  bool encoded = false;
  // Without a reader, the entry is untyped and literal.
  if (reader_) {
    typed = SucceededTrue(reader_->GetFaultDetailPartType(method_.Get(), name.Get(), ns.Get(),
                                                          type.Receive(), type_ns.Receive(), &ok),
                          ok);
    ok = VARIANT_FALSE;
    encoded = SucceededTrue(reader_->GetFaultDetailUse(method_.Get(), name.Get(), ns.Get(),
                                                       use.Receive(), &ok),
                            ok) &&
              use.View() == u"encoded";
  }
  if (!typed) {
    // A detail the description does not type: written with the type its
    // value has, so a plug-in's detail is never lost.
    type = Bstr(u"anyType");
    type_ns = Bstr(xml::kXmlSchemaNamespace);
    // An untyped entry is always written literally.
    encoded = false;
  }
  std::u16string encoding;
  if (encoded) {
    ok = VARIANT_FALSE;
    encoding = SucceededTrue(reader_->GetFaultDetailEncStyle(method_.Get(), name.Get(), ns.Get(),
                                                             style.Receive(), &ok),
                             ok)
                   ? std::u16string(style.View())
                   : std::u16string(EncodingNs(version_));
  }
  const ExtraAttribute style_attribute{u"SOAP-ENV:encodingStyle", EnvelopeNs(version_),
                                       encoding};
  // The encodingStyle attribute is added only to an encoded entry.
  const Extras extras = encoded ? Extras(&style_attribute, 1) : Extras();
  return IsSimpleTypeNs(type_ns.View())
             ? Value(place, u"nsb", item.namespace_uri, item.local_name, type.View(),
                     type_ns.View(), item.content, encoding, !encoded, extras)
             : Complex(place, u"nsb", item.namespace_uri, item.local_name, type.View(),
                       type_ns.View(), item.content, encoding, !encoded, extras);
}

// Always writes a new envelope: a received one is never reused, and only the fault header list
// goes into its Header.
bool EnvelopeWriter::FaultMessage() {
  const XmlElementPtr envelope = NewEnvElement(version_, u"Envelope");
  out_.AppendWide(xml::kXmlDeclaration);
  const std::u16string_view in_force = Open(*envelope, nullptr, {});
  if (!HeaderBlocks(*envelope, in_force, nullptr, Lists::Fault)) return false;
  const XmlElementPtr body = NewEnvElement(version_, u"Body");
  const XmlElementPtr fault = NewEnvElement(version_, u"Fault");
  // Every part before the detail is a small tree of its own.
  const std::vector<XmlElementPtr> parts = FaultParts();
  const std::u16string_view body_in_force = Open(*body, envelope.get(), in_force);
  const std::u16string_view fault_in_force = Open(*fault, body.get(), body_in_force);
  // Each part is sealed and written with the Fault element as parent.
  for (const XmlElementPtr& part : parts) {
    Seal();
    xml::WriteXmlElement(*part, fault.get(), fault_in_force, out_);
  }
  // The detail is written only when the message asks for one. SOAP 1.1 uses an unqualified detail
  // element; later versions use Detail.
  if (message_.NeedsDetail()) {
    const XmlElementPtr detail = version_ == xml::kSoapVersion11
                                     ? NewElement(u"", u"", u"detail")
                                     : NewEnvElement(version_, u"Detail");
    const Place place{nullptr, detail.get(), Open(*detail, fault.get(), fault_in_force)};
    for (const auto& item : message_.FaultDetails()) {
      // The first entry that fails stops the document.
      if (!FaultDetailItem(place, *item)) return false;
    }
    Close(detail->GetQualifiedName());
  }
  // Closed innermost first: Fault, Body, Envelope.
  Close(fault->GetQualifiedName());
  Close(body->GetQualifiedName());
  Close(envelope->GetQualifiedName());
  return true;
}

// Hands the written document to the message; false (and no envelope) when
// there is none.
bool Store(SoapMessage& message, EnvelopeWriter& writer, bool written) {
  // Cleared first, so any failure leaves the message holding no envelope.
  message.SetEnvelopeBytes(nullptr, 0);
  if (!written) return false;
  size_t length = 0;
  // The writer gives up its buffer along with its length.
  char* bytes = writer.Release(&length);
  // The message keeps a 32-bit length, so a longer document is freed and not stored.
  if (!bytes || length > UINT32_MAX) {
    free(bytes);
    return false;
  }
  // The message takes the block over.
  message.SetEnvelopeBytes(bytes, static_cast<uint32_t>(length));
  return true;
}

}  // namespace

// A fault whose body the message writes goes through SerializeFaultMessage, which ignores
// `received_envelope`.
bool SerializeMessage(SoapMessage& message, XmlElement* received_envelope) {
  if (message.IsFault() && message.WritesFaultBody()) return SerializeFaultMessage(message);
  message.SetEnvelopeBytes(nullptr, 0);
  // The reader may be null, in which case BodyMessage writes the body literally.
  EnvelopeWriter writer(message, message.GetWsdlReader(), received_envelope);
  return Store(message, writer, writer.BodyMessage());
}

// Writes the fault document; the message's envelope is cleared first, as in SerializeMessage.
bool SerializeFaultMessage(SoapMessage& message) {
  message.SetEnvelopeBytes(nullptr, 0);
  EnvelopeWriter writer(message, message.GetWsdlReader());
  return Store(message, writer, writer.FaultMessage());
}

}  // namespace message
