/*
 * Implements the records and the SoapMessage that holds them, plus the buffer that lends out
 * envelope bytes. Records deep-copy their VARIANT content, and Append refuses a record whose
 * allocation or copy failed, so the lists hold only complete records. Received literal header
 * blocks and the literal body are kept as pending markup that points into the parser's source;
 * they are written to text only when read or when SettleLiteralBody runs, which must happen before
 * that parser parses again. The take and find methods choose the first block with the given name
 * that is aimed at this node, and they remove it unless it is a SOAP 1.2 none-role block. Fault
 * setters, reasons, attachments and roles are plain state on the message that the writers read
 * later.
 */
#include "message/soap_message.h"

#include <stdlib.h>

#include <new>
#include <utility>

#include "dime/field_text.h"
#include "platform/com/byte_array.h"
#include "platform/com/large_blocks.h"
#include "platform/com/object.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"
#include "xml/utf8.h"
#include "xml/xml_parser.h"
#include "xml/xml_writer.h"

namespace message {

// ---- records -------------------------------------------------------------------

MessageElement::MessageElement(std::u16string_view namespace_uri, std::u16string_view local_name)
    : namespace_uri(namespace_uri), local_name(local_name) {
  // VariantInit makes content VT_EMPTY so the destructor's VariantClear is valid even when no
  // value was given.
  VariantInit(&content);
}

MessageElement::MessageElement(std::u16string_view namespace_uri, std::u16string_view local_name,
                               const VARIANT& value)
    : MessageElement(namespace_uri, local_name) {
  // The delegated constructor has already initialized content. When the copy fails, the flag set
  // here is what makes Append drop the record.
  copy_failed_ = FAILED(VariantCopy(&content, &value));
}

MessageElement::~MessageElement() { VariantClear(&content); }

// ---- buffer --------------------------------------------------------------------

// The envelope's block goes back to the large blocks: the next message's
// text, read or written, takes it again.
MessageBuffer::~MessageBuffer() {
  // A shared block belongs to its holder, which gives it back when the last holder lets go; giving
  // it back here as well would return it twice.
  if (!shared_) com::GiveLargeBlock(envelope_);
}

void MessageBuffer::SetEnvelopeBytes(char* bytes, uint32_t length) {
  if (shared_) {
    // Dropping this buffer's hold does not free the block while received elements still hold it;
    // the holder's destructor gives it back with the last one.
    shared_.reset();  // freed by the last holder
  } else {
    com::GiveLargeBlock(envelope_);
  }
  envelope_ = bytes;
  // A null `bytes` always records a length of 0, whatever `length` says.
  envelope_length_ = bytes ? length : 0;
}

char* MessageBuffer::TakeEnvelopeBytes(uint32_t* length) {
  *length = 0;
  // A shared block cannot be taken, since pending elements may still read from it. The caller then
  // gets null and a length of 0, and the buffer keeps the block.
  if (shared_ || envelope_ == nullptr) return nullptr;
  *length = std::exchange(envelope_length_, 0);
  return std::exchange(envelope_, nullptr);
}

std::shared_ptr<const char> MessageBuffer::ShareEnvelopeBytes() {
  // The first call wraps the block in a holder, and later calls return the same pointer. With no
  // envelope the result is null.
  if (!shared_ && envelope_) {
    // The holder first: a failure to make it leaves the block as it was.
    struct Holder {
      char* bytes = nullptr;
      ~Holder() { com::GiveLargeBlock(bytes); }
    };
    auto holder = std::make_shared<Holder>();
    holder->bytes = envelope_;
    // The aliasing constructor makes the pointer point at the envelope bytes while its count keeps
    // the holder, and so the block, alive.
    shared_ = std::shared_ptr<const char>(holder, envelope_);
  }
  return shared_;
}

// ---- message -------------------------------------------------------------------

namespace {

template <typename T, typename... Args>
bool Append(RecordList<T>& list, Args&&... args) {
  // nothrow new turns an allocation failure into false. A record whose content copy failed is
  // deleted by the unique_ptr and never added.
  std::unique_ptr<T> record(new (std::nothrow) T(std::forward<Args>(args)...));
  if (!record || record->CopyFailed()) return false;
  list.push_back(std::move(record));
  return true;
}

}  // namespace

SoapMessage::SoapMessage() { VariantInit(&return_value_); }

SoapMessage::~SoapMessage() { VariantClear(&return_value_); }

bool SoapMessage::Initialize(std::u16string_view service_name, std::u16string_view port_name,
                             std::u16string_view node_uri, std::u16string_view soap_action,
                             std::u16string_view next_hop_url, bool explicit_typing, bool node_type,
                             IDispatch* dispatch) {
  // Fails without touching any state when `dispatch` is null or does not expose Idorvish2; fields
  // are set only once the reader is in hand.
  if (!dispatch) return false;
  ComPtr<Idorvish2> reader = com::QueryInterfacePtr<Idorvish2>(dispatch);
  if (!reader) return false;
  wsdl_reader_ = std::move(reader);
  node_uri_ = node_uri;
  soap_action_ = soap_action;
  next_hop_url_ = next_hop_url;
  service_name_ = service_name;
  port_name_ = port_name;
  // Each successful call sets the message back to the request phase with content allowed, whatever
  // an earlier use left.
  request_phase_ = true;
  explicit_typing_ = explicit_typing;
  node_type_ = node_type;
  no_content_ = false;
  return true;
}

namespace {

using com::SucceededTrue;

}  // namespace

// Returns true when no received, targeted block asks to be understood. The encoded list is walked
// first and the literal list only if the encoded one has none. Before the first such block is
// found, targeted received blocks without mustUnderstand are dropped: always in SOAP 1.1, and in
// SOAP 1.2 unless they relay. For example, targeted [A, B(mustUnderstand), C] becomes [B, C], and
// B's name goes into the fault.
bool SoapMessage::CheckMustUnderstand() {
  std::u16string ns, name;
  bool found = false;
  // One pass that closes the gaps as it goes: erasing one at a time is
  // quadratic in the blocks, and a request may carry very many.
  auto walk = [&](auto& list) {
    size_t keep = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      auto& block = *list[i];
      bool drop = false;
      if (!found && block.received && IsTargeted(block.role)) {
        if (block.must_understand) {
          found = true;
          ns = block.namespace_uri;
          name = block.local_name;
        } else {
          drop = soap_version_ == xml::kSoapVersion11 || !block.relay;
        }
      }
      if (drop) continue;
      // Moving a kept block down to `keep`, which never passes `i`, closes the gap left by dropped
      // blocks without a second list.
      if (keep != i) list[keep] = std::move(list[i]);
      ++keep;
    }
    list.resize(keep);
  };
  walk(header_blocks_);
  if (!found) walk(literal_header_blocks_);
  if (!found) return true;
  constexpr std::u16string_view kText = u"Unhandled 'mustUnderstand' header block.";
  // SOAP 1.1 gets just a MustUnderstand fault. SOAP 1.2 also gets an English reason and a
  // NotUnderstood fault header block that names the block.
  if (soap_version_ == xml::kSoapVersion11) {
    SetFault(u"MustUnderstand", xml::kSoap11EnvelopeNamespace, kText, u"", false);
    return false;
  }
  SetFault12(u"MustUnderstand", xml::kSoap12EnvelopeNamespace, u"", u"",
             {{u"en", std::u16string(kText)}}, u"", false);
  xml::XmlElement element(u"SOAP-ENV:NotUnderstood",
                          xml::SharedString(xml::kSoap12EnvelopeNamespace),
                          xml::SharedString(u"NotUnderstood"));
  element.AddNamespace(u"SOAP-ENV", xml::kSoap12EnvelopeNamespace);
  std::u16string qname = name;
  // A block with no namespace gets an unprefixed qname and no ns binding.
  if (!ns.empty()) {
    element.AddNamespace(u"ns", ns);
    qname = u"ns:" + name;
  }
  element.AddAttributeNode(u"qname", u"", qname);
  std::u16string literal;
  xml::WriteXmlElement(element, nullptr, literal);
  // Goes into the literal fault header blocks, which AddLiteralFaultHeaderBlock always marks as
  // received.
  AddLiteralFaultHeaderBlock(xml::kSoap12EnvelopeNamespace, u"NotUnderstood", literal, false, u"",
                             true, u"");
  return false;
}

// False without a reader or when the binding style query fails; only the exact style "rpc" counts.
bool SoapMessage::IsRPCStyle() const {
  if (!wsdl_reader_) return false;
  Bstr style;
  VARIANT_BOOL ok = VARIANT_FALSE;
  return SucceededTrue(wsdl_reader_->GetSOAPBindingStyle(style.Receive(), &ok), ok) &&
         style.View() == u"rpc";
}

std::u16string SoapMessage::GetPortAddress() const {
  if (!wsdl_reader_) return {};
  Bstr host, path;
  INT port = 0;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (!SucceededTrue(wsdl_reader_->GetSOAPAddress(host.Receive(), path.Receive(), &port, &ok),
                     ok)) {
    return {};
  }
  std::u16string address = u"http://";
  address += host.View();
  if (port != 80) address += u":" + text::Widen(std::to_string(port));
  address += path.View();
  return address;
}

bool SoapMessage::GetReason(std::u16string_view language, std::u16string* text) const {
  auto it = reasons_.find(std::u16string(language));
  if (it == reasons_.end()) return false;
  *text = it->second;
  return true;
}

// Positions count entries in the map's key order, so the first reason is the one whose language
// sorts first.
bool SoapMessage::FirstReason(std::u16string* language, std::u16string* text,
                              int32_t* position) const {
  if (reasons_.empty()) return false;
  *language = reasons_.begin()->first;
  *text = reasons_.begin()->second;
  *position = 0;
  return true;
}

bool SoapMessage::NextReason(std::u16string* language, std::u16string* text,
                             int32_t* position) const {
  // The position is read as unsigned before adding one, so -1 wraps to 0 and yields the first
  // entry. Each step walks from begin(), so iterating over n reasons costs O(n²).
  const uint32_t next = static_cast<uint32_t>(*position) + 1u;
  if (next >= reasons_.size()) return false;
  auto it = std::next(reasons_.begin(), next);
  *language = it->first;
  *text = it->second;
  *position = static_cast<int32_t>(next);
  return true;
}

bool SoapMessage::AddHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                 const VARIANT& content, bool must_understand,
                                 std::u16string_view role, bool relay, bool received) {
  // False when the record could not be allocated or its content could not be copied.
  return Append(header_blocks_, ns, name, content, role,
                HeaderBlockFlags{must_understand, relay, received});
}

bool SoapMessage::AddLiteralHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                        std::u16string_view literal_xml, bool must_understand,
                                        std::u16string_view role, bool relay,
                                        std::u16string_view encoding_style, bool received) {
  return Append(literal_header_blocks_, ns, name, literal_xml, role, encoding_style,
                HeaderBlockFlags{must_understand, relay, received});
}

bool SoapMessage::AddParsedLiteralHeaderBlock(const void* source_owner,
                                              const ReceivedElement& element,
                                              const Accessor* record, std::u16string_view ns,
                                              std::u16string_view name, bool must_understand,
                                              std::u16string_view role, bool relay,
                                              std::u16string_view encoding_style) {
  // The block starts with empty text and is marked as received. SetPending then points it at the
  // parsed markup, which is written out only when the text is first needed.
  if (!AddLiteralHeaderBlock(ns, name, u"", must_understand, role, relay, encoding_style, true)) {
    return false;
  }
  literal_header_blocks_.back()->SetPending(element, record, source_owner);
  return true;
}

bool SoapMessage::AddWrittenHeaderBlock(bool fault_list, std::u16string_view ns,
                                        std::u16string_view name, std::u16string_view literal_xml,
                                        bool must_understand, std::u16string_view role) {
  // Added with relay false and no encodingStyle. In the fault list the block counts as received,
  // and in the header list it does not.
  const bool added =
      fault_list
          ? AddLiteralFaultHeaderBlock(ns, name, literal_xml, must_understand, role, false, {})
          : AddLiteralHeaderBlock(ns, name, literal_xml, must_understand, role, false, {}, false);
  if (!added) return false;
  (fault_list ? literal_fault_header_blocks_ : literal_header_blocks_).back()->SetWrittenForm();
  return true;
}

bool SoapMessage::AddFaultHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                      const VARIANT& content, bool must_understand,
                                      std::u16string_view role, bool relay) {
  // Fault header blocks are always stored as received.
  return Append(fault_header_blocks_, ns, name, content, role,
                HeaderBlockFlags{must_understand, relay, true});
}

bool SoapMessage::AddLiteralFaultHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                             std::u16string_view literal_xml, bool must_understand,
                                             std::u16string_view role, bool relay,
                                             std::u16string_view encoding_style) {
  return Append(literal_fault_header_blocks_, ns, name, literal_xml, role, encoding_style,
                HeaderBlockFlags{must_understand, relay, true});
}

// A role in the node's role set always targets it. An empty role targets it only when
// IsIntermediary() is false.
bool SoapMessage::IsTargeted(std::u16string_view role) const {
  if (roles_.find(role) != roles_.end()) return true;
  return !IsIntermediary() && role.empty();
}

bool SoapMessage::TakeHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                  VARIANT* content) {
  for (auto it = header_blocks_.begin(); it != header_blocks_.end(); ++it) {
    HeaderBlock& block = **it;
    if (block.namespace_uri != ns || block.local_name != name) continue;
    const bool none_role = block.role == kSoap12NoneRole;
    // A none-role block is taken even when that role is not targeted.
    if (!IsTargeted(block.role) && !none_role) continue;
    // When the copy fails, false is returned and the block stays in the list.
    if (FAILED(VariantCopy(content, &block.content))) return false;
    // In SOAP 1.2 a none-role block stays in the list after being taken; every other block is
    // removed. The loop returns right away, so the erased iterator is never used again.
    if (!(soap_version_ != xml::kSoapVersion11 && none_role)) header_blocks_.erase(it);
    return true;
  }
  return false;
}

bool SoapMessage::TakeLiteralHeaderBlock(std::u16string_view ns, std::u16string_view name,
                                         std::u16string* literal_xml) {
  return TakeLiteralHeaderBlock(ns, name, [literal_xml](const LiteralHeaderBlock& block) {
    *literal_xml = block.LiteralXml();
  });
}

// Unlike the encoded take, a none-role block is taken here only if that role is targeted.
bool SoapMessage::TakeLiteralHeaderBlock(
    std::u16string_view ns, std::u16string_view name,
    const std::function<void(const LiteralHeaderBlock&)>& use) {
  for (auto it = literal_header_blocks_.begin(); it != literal_header_blocks_.end(); ++it) {
    LiteralHeaderBlock& block = **it;
    if (block.namespace_uri != ns || block.local_name != name) continue;
    if (!IsTargeted(block.role)) continue;
    // `use` runs before the erase, so it sees the block alive; if the block is still pending,
    // LiteralXml writes its text at this point.
    use(block);
    if (!(soap_version_ != xml::kSoapVersion11 && block.role == kSoap12NoneRole)) {
      literal_header_blocks_.erase(it);
    }
    return true;
  }
  return false;
}

// The same choices as the takes above, without taking.
const HeaderBlock* SoapMessage::FindTakenHeaderBlock(std::u16string_view ns,
                                                     std::u16string_view name, bool* stays) const {
  for (const auto& block : header_blocks_) {
    if (block->namespace_uri != ns || block->local_name != name) continue;
    const bool none_role = block->role == kSoap12NoneRole;
    if (!IsTargeted(block->role) && !none_role) continue;
    *stays = soap_version_ != xml::kSoapVersion11 && none_role;
    return block.get();
  }
  return nullptr;
}

const LiteralHeaderBlock* SoapMessage::FindTakenLiteralHeaderBlock(std::u16string_view ns,
                                                                   std::u16string_view name,
                                                                   bool* stays) const {
  for (const auto& block : literal_header_blocks_) {
    if (block->namespace_uri != ns || block->local_name != name) continue;
    if (!IsTargeted(block->role)) continue;
    *stays = soap_version_ != xml::kSoapVersion11 && block->role == kSoap12NoneRole;
    return block.get();
  }
  return nullptr;
}

// Encoded blocks come first, then literal ones. The pointers are valid only until those lists
// change.
void SoapMessage::CollectMustUnderstandBlocks(std::vector<const MessageElement*>* blocks) const {
  for (const auto& block : header_blocks_) {
    if (block->must_understand && IsTargeted(block->role)) blocks->push_back(block.get());
  }
  for (const auto& block : literal_header_blocks_) {
    if (block->must_understand && IsTargeted(block->role)) blocks->push_back(block.get());
  }
}

void SoapMessage::ClearHeaderBlocks() {
  // Swapping with an empty list frees the capacity as well as the records.
  RecordList<HeaderBlock>().swap(header_blocks_);
  RecordList<LiteralHeaderBlock>().swap(literal_header_blocks_);
}

bool SoapMessage::AddMethodParam(std::u16string_view ns, std::u16string_view name,
                                 const VARIANT& content, bool is_in, bool is_out) {
  return Append(params_, ns, name, content, is_in, is_out);
}

void SoapMessage::ClearMethodParams() {
  RecordList<MethodParam>().swap(params_);
  // The literal body and any pending received body go together with the parameters.
  literal_body_.reset();
  pending_body_ = {};
}

bool SoapMessage::SetLiteralBody(std::u16string_view literal_xml,
                                 std::u16string_view encoding_style) {
  // The old body is dropped before allocating, so a failed allocation leaves no body at all.
  literal_body_.reset();
  pending_body_ = {};
  std::unique_ptr<LiteralBody> body(new (std::nothrow) LiteralBody);
  if (!body) return false;
  body->literal_xml = literal_xml;
  body->encoding_style = encoding_style;
  literal_body_ = std::move(body);
  return true;
}

bool SoapMessage::SetParsedLiteralBody(const void* source_owner, const ReceivedElement& body,
                                       std::u16string_view encoding_style) {
  // The body's text stays empty until WritePendingBody writes it from `body`.
  if (!SetLiteralBody(u"", encoding_style)) return false;
  pending_body_ = body;
  pending_body_owner_ = source_owner;
  return true;
}

void SoapMessage::SettleLiteralBody(const void* source_owner) {
  // Writes the text now for elements that read from `source_owner`'s source, because their markup
  // views end when it parses again. Elements from any other owner stay pending.
  if (!pending_body_.Empty() && pending_body_owner_ == source_owner) WritePendingBody();
  for (const auto& block : literal_header_blocks_) block->Settle(source_owner);
}

void SoapMessage::ForgetParsedRecords(const void* source_owner) {
  // After this, PendingRecord is null for blocks from that owner; their pending markup is kept.
  for (const auto& block : literal_header_blocks_) block->ForgetRecord(source_owner);
}

namespace {

// The markup of a received element, decoded into `decoded` when it is kept as
// bytes.
std::u16string_view ReceivedMarkup(const ReceivedElement& element, std::u16string& decoded) {
  // Bytes take precedence over markup. The returned view points into `decoded`, so it is valid
  // only as long as `decoded` is.
  if (element.bytes.empty()) return element.markup;
  xml::Utf8ToWide(element.bytes.data(), element.bytes.size(), decoded);
  return decoded;
}

// The tree of a received element; null when its markup is no element.
xml::XmlElementPtr ReadReceivedElement(const ReceivedElement& element,
                                       std::u16string_view encoding_style) {
  xml::XmlParser parser;
  std::u16string decoded;
  try {
    // Parsing with the element's saved scope lets prefixes bound on its parent resolve. A parse
    // error thrown as an int gives null.
    parser.ParseFragment(ReceivedMarkup(element, decoded), element.scope);
  } catch (int) {
    return nullptr;
  }
  xml::XmlElementPtr root = parser.DetachRoot();
  // The inherited encodingStyle is added as an attribute in the SOAP 1.1 envelope namespace, with
  // the value the caller passes.
  if (root && element.add_encoding_style) {
    root->AddAttributeNode(u"SOAP-ENV:encodingStyle", xml::kSoap11EnvelopeNamespace,
                           encoding_style);
  }
  return root;
}

}  // namespace

std::u16string WriteReceivedElement(const ReceivedElement& element,
                                    std::u16string_view encoding_style) {
  const xml::XmlElementPtr root = ReadReceivedElement(element, encoding_style);
  std::u16string literal;
  // Markup that parsed to no element gives an empty string.
  if (root) xml::WriteXmlElement(*root, nullptr, literal);
  return literal;
}

const std::u16string& LiteralHeaderBlock::LiteralXml() const {
  // The first call writes the text and clears pending_, so later calls return the stored text. The
  // mutable members let this happen on a const block.
  if (!pending_.Empty()) {
    literal_xml_ = WriteReceivedElement(pending_, encoding_style);
    // The text counts as written form only when writing produced some.
    written_form_ = !literal_xml_.empty();
    pending_ = {};
  }
  return literal_xml_;
}

void LiteralHeaderBlock::SetPending(const ReceivedElement& element, const Accessor* record,
                                    const void* source_owner) {
  // Any earlier text and written-form mark are cleared, so the block is read only from the new
  // markup.
  literal_xml_.clear();
  written_form_ = false;
  pending_ = element;
  record_ = record;
  source_owner_ = source_owner;
}

void LiteralHeaderBlock::Settle(const void* source_owner) const {
  if (!pending_.Empty() && source_owner_ == source_owner) LiteralXml();
}

void SoapMessage::WritePendingBody() const {
  // pending_body_ is set only together with literal_body_ in SetParsedLiteralBody, so the body
  // record exists whenever there is something to write.
  if (pending_body_.Empty()) return;
  literal_body_->literal_xml = WriteReceivedElement(pending_body_, {});
  pending_body_ = {};
}

xml::XmlElementPtr SoapMessage::ReadReceivedBody() const {
  // Each call parses the markup again into a new tree; the body stays pending.
  if (pending_body_.Empty()) return nullptr;
  return ReadReceivedElement(pending_body_, {});
}

bool SoapMessage::WriteReceivedBody(const xml::XmlElement& parent, std::u16string_view in_force,
                                    xml::Utf8Buffer& out) const {
  // Returns false, leaving `out` for the caller's other path, when nothing is pending or when the
  // element needs an encodingStyle added that raw markup cannot supply.
  if (pending_body_.Empty() || pending_body_.add_encoding_style) return false;
  std::u16string decoded;
  return xml::WriteElementMarkup(ReceivedMarkup(pending_body_, decoded), pending_body_.scope,
                                 &parent, in_force, out);
}

const LiteralBody* SoapMessage::GetLiteralBodyRecord() const {
  // The pending text is written before the record is handed out, so its literal_xml is filled in.
  WritePendingBody();
  return literal_body_.get();
}

bool SoapMessage::GetLiteralBody(std::u16string* literal_xml) const {
  // False only when no body was ever set; a pending body is written first.
  if (!literal_body_) return false;
  WritePendingBody();
  *literal_xml = literal_body_->literal_xml;
  return true;
}

bool SoapMessage::SetFault(std::u16string_view code, std::u16string_view code_ns,
                           std::u16string_view fault_string, std::u16string_view node,
                           bool need_detail) {
  fault_code_ = code;
  fault_code_ns_ = code_ns;
  fault_string_ = fault_string;
  fault_node_ = node;
  need_detail_ = need_detail;
  // SetFault clears any subcode but leaves the reasons as they were.
  fault_subcode_.clear();
  fault_subcode_ns_.clear();
  is_fault_ = true;
  // A fault set here replaces one read from a peer: it is the one to write.
  write_fault_body_ = true;
  return true;
}

bool SoapMessage::SetFault12(std::u16string_view code, std::u16string_view code_ns,
                             std::u16string_view subcode, std::u16string_view subcode_ns,
                             const std::map<std::u16string, std::u16string>& reasons,
                             std::u16string_view node, bool need_detail) {
  fault_code_ = code;
  fault_code_ns_ = code_ns;
  fault_subcode_ = subcode;
  fault_subcode_ns_ = subcode_ns;
  // The reason map is replaced as a whole, not merged.
  reasons_ = reasons;
  fault_node_ = node;
  need_detail_ = need_detail;
  is_fault_ = true;
  write_fault_body_ = true;
  return true;
}

// Records the fault in the form that fits the message's version, with its text as the English
// reason under SOAP 1.2, and then reports it to the event log.
void SoapMessage::CaptureFault(const xml::QVSOAPFault& fault) {
  std::u16string name, uri;
  fault.FaultCodeName(soap_version_, &name, &uri);
  if (soap_version_ == xml::kSoapVersion11) {
    SetFault(name, uri, fault.GetFaultString(), u"", fault.NeedsDetail());
  } else {
    std::u16string subcode, subcode_ns;
    fault.GetSubcode(&subcode, &subcode_ns);
    SetFault12(name, uri, subcode, subcode_ns, {{u"en", fault.GetFaultString()}}, u"",
               fault.NeedsDetail());
  }
  xml::ReportEventLog(fault);
}

// Always records a SOAP 1.2 fault, whatever the message's version.
void SoapMessage::CaptureFault12(const xml::QVSOAPFault& fault) {
  std::u16string name, uri, subcode, subcode_ns;
  fault.FaultCodeName(soap_version_, &name, &uri);
  fault.GetSubcode(&subcode, &subcode_ns);
  SetFault12(name, uri, subcode, subcode_ns, {{u"en", fault.GetFaultString()}}, u"",
             fault.NeedsDetail());
  xml::ReportEventLog(fault);
}

void SoapMessage::ClearFault() {
  ClearFaultHeaderBlocks();
  ClearFaultDetails();
  fault_code_.clear();
  fault_code_ns_.clear();
  fault_subcode_.clear();
  fault_subcode_ns_.clear();
  fault_string_.clear();
  fault_node_.clear();
  need_detail_ = false;
  is_fault_ = false;
  // A cleared message is back to writing its own fault body if one is set later.
  write_fault_body_ = true;
  reasons_.clear();
}

void SoapMessage::SetReason(std::u16string_view language, std::u16string_view text) {
  // Setting a language that already has a reason replaces its text.
  reasons_.insert_or_assign(std::u16string(language), std::u16string(text));
}

bool SoapMessage::AddFaultDetail(std::u16string_view ns, std::u16string_view name,
                                 const VARIANT& content) {
  return Append(fault_details_, ns, name, content);
}

bool SoapMessage::FindFaultDetail(std::u16string_view ns, std::u16string_view name,
                                  VARIANT* content) const {
  for (const auto& detail : fault_details_) {
    if (detail->namespace_uri == ns && detail->local_name == name) {
      // The first detail with a matching name decides the result; a failed copy returns false
      // without trying later matches.
      return SUCCEEDED(VariantCopy(content, &detail->content));
    }
  }
  return false;
}

void SoapMessage::ClearFaultHeaderBlocks() {
  RecordList<HeaderBlock>().swap(fault_header_blocks_);
  RecordList<LiteralHeaderBlock>().swap(literal_fault_header_blocks_);
}

void SoapMessage::ClearFaultDetails() { RecordList<MessageElement>().swap(fault_details_); }

bool SoapMessage::AddAttachment(bool request, std::u16string_view id, std::u16string_view type,
                                uint32_t type_name_format, IUnknown* storage,
                                const uint8_t* options, size_t options_length) {
  // The storage must expose IStorage, or the attachment is refused before any work is done.
  ComPtr<IStorage> queried = com::QueryInterfacePtr<IStorage>(storage);
  if (!queried) return false;
  std::string id8 = dime::NarrowFieldText(id);
  std::string type8 = dime::NarrowFieldText(type);
  // DIME carries these lengths in 16 bits; a longer field could never be
  // framed, so it is refused here where the caller can see it.
  if (id8.size() > kMaxDimeFieldLength || type8.size() > kMaxDimeFieldLength ||
      options_length > kMaxDimeFieldLength) {
    return false;
  }
  std::unique_ptr<dime::DimePayload> payload(new (std::nothrow) dime::DimePayload(
      queried.Get(), std::move(id8), std::move(type8), type_name_format));
  if (!payload) return false;
  // Walkers hand out a zero-byte array for "no options", so that is accepted
  // as none; anything else must be whole option elements.
  if (options && options_length > 0 && !payload->ParseOptions(options, options_length)) {
    return false;
  }
  (request ? request_attachments_ : response_attachments_).push_back(std::move(payload));
  return true;
}

const dime::DimePayload* SoapMessage::FindAttachment(bool request, std::u16string_view id) const {
  const std::string id8 = dime::NarrowFieldText(id);
  // An exact id match is tried first, in the request or response list as chosen.
  for (const auto& payload : Attachments(request)) {
    if (payload->Id() == id8) return payload.get();
  }
  // Stacks that give a record an id of their own reference it as "cid:id".
  static constexpr std::string_view kCid = "cid:";
  const std::string_view href = id8;
  // A "cid:" prefix in any case is stripped and the rest is searched for. For example, "CID:part1"
  // finds "part1". A bare "cid:" with nothing after it finds nothing.
  if (href.size() <= kCid.size() || !text::AsciiIEquals(href.substr(0, kCid.size()), kCid)) {
    return nullptr;
  }
  const std::string_view bare = href.substr(kCid.size());
  for (const auto& payload : Attachments(request)) {
    if (payload->Id() == bare) return payload.get();
  }
  return nullptr;
}

void SoapMessage::AddRoles(const std::vector<std::u16string>& roles) {
  // A role already in the set is ignored.
  roles_.insert(roles.begin(), roles.end());
}

}  // namespace message
