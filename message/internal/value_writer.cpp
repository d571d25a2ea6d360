/*
 * Writes a message's values straight into the output text as SOAP elements: simple values become
 * leaf elements with their text, and arrays and structs become elements whose children are written
 * by recursing through Complex and Value. Each call takes a Tag at its depth, records names,
 * bindings and attributes on it, then writes the start tag through StartComplex or WriteLeaf. Type
 * descriptions come from reader_ and are cached at several levels, because array items and
 * repeated structs ask the same questions many times. A nesting count and the list of structs
 * being written stop runaway recursion. A failure either returns false, leaving the caller to
 * choose a fault, or throws a server fault at once.
 */
#include "message/internal/value_writer.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "interfaces/soapstruct.h"
#include "interfaces/soapstruct_members.h"
#include "message/internal/faults.h"
#include "message/xsd_types.h"
#include "platform/base/scope_guard.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/text/text.h"
#include "xml/codecs.h"
#include "xml/soap_fault.h"
#include "xml/xml_writer.h"

namespace message::internal {

namespace {

// Every array error raises the same kind of server fault, carrying only the given text.
[[noreturn]] void ThrowArrayFault(const char16_t* text) {
  internal::ThrowFault(xml::kFaultServer, text, true);
}

// A view of one SAFEARRAY cell as a VARIANT (not owning: never cleared).
VARIANT CellView(VARTYPE vt, const void* cell, ULONG size) {
  // A VT_VARIANT cell is returned as a bitwise copy of the stored VARIANT, so the view borrows
  // whatever the array owns and must never be cleared.
  VARIANT view;
  VariantInit(&view);
  if (vt == VT_VARIANT) return *static_cast<const VARIANT*>(cell);
  if (vt == VT_DECIMAL) {
    // A DECIMAL fills the whole VARIANT, and its first field shares its bytes with vt, so vt can
    // only be set after this copy.
    memcpy(&view.decVal, cell, sizeof(DECIMAL));
  } else {
    // Copies at most 8 bytes into the start of the value union. For example, a 2-byte VT_I2 cell
    // lands in iVal, and a BSTR or pointer cell copies only the pointer.
    memcpy(&view.llVal, cell, size < sizeof(view.llVal) ? size : sizeof(view.llVal));
  }
  view.vt = vt;
  return view;
}

// Written as it stands, such a character would make a document that no reader
// takes: the writer faults instead of sending it.
std::u16string_view XmlText(std::u16string_view text) {
  // Any character outside XML's allowed set faults here rather than being escaped.
  if (xml::FindNonXmlCharacter(text) != std::u16string_view::npos) {
    internal::ThrowFault(xml::kFaultServer,
                         u"Parameter value holds a character XML cannot carry.", true);
  }
  return text;
}

}  // namespace

// The result may be scratch_, which the next call overwrites. AddAttribute copies values into the
// Tag, so passing the result straight there is enough. For example, ("ns", the XML Schema
// namespace, "int") binds ns on the tag and gives "ns:int"; an empty ns gives the bare name and
// binds nothing.
std::u16string_view ValueWriter::QualifiedValue(Tag& tag, std::u16string_view prefix,
                                                std::u16string_view ns, std::u16string_view name) {
  if (ns.empty()) return name;
  tag.AddNamespace(prefix, ns);
  scratch_.assign(prefix).append(1, u':').append(name);
  return scratch_;
}

// The xsi namespace is chosen to match the schema's. The 1999 instance namespace takes
// xsi:null="1", and any other takes xsi:nil="true".
void ValueWriter::SetNil(Tag& tag, std::u16string_view schema_ns) {
  std::u16string_view instance = xml::SchemaInstanceNamespace(schema_ns);
  if (instance.empty()) instance = xml::kXmlSchemaInstanceNamespace;
  if (instance == xml::kXmlSchemaInstance1999Namespace) {
    tag.AddAttribute(u"xsi:null", instance, u"1");
  } else {
    tag.AddAttribute(u"xsi:nil", instance, u"true");
  }
}

// The text of a value whose written type has `code`. False when the value is
// not of a form the type can carry.
bool ValueWriter::WriteText(int code, const VARIANT& value, ValueText* text) {
  // ascii_ is shared by every value, so text->ascii is valid only until the next WriteText;
  // WriteLeaf writes the text before that happens.
  ascii_.clear();
  switch (code) {
    case kTypeDate:
    case kTypeTime:
    case kTypeDateTime: {
      Variant date;
      // Converting to VT_DATE first lets a string or number holding a date be written as one.
      if (FAILED(VariantChangeType(&date, &value, 0, VT_DATE))) return false;
      text->ascii = &ascii_;
      if (code == kTypeDate) return xml::FormatXsdDate(date.date, ascii_);
      if (code == kTypeTime) return xml::FormatXsdTime(date.date, ascii_);
      return xml::FormatXsdDateTime(date.date, ascii_);
    }
    case kTypeBase64:
    case kTypeHex:
      // Only a byte array is accepted for the binary encodings.
      if (value.vt != (VT_ARRAY | VT_UI1)) return false;
      text->ascii = &ascii_;
      if (!value.parray) return true;  // an unfilled byte array is written empty
      return code == kTypeBase64 ? xml::EncodeBase64Binary(value.parray, ascii_)
                                 : xml::EncodeHexBinary(value.parray, ascii_);
    case kTypeBoolean: {
      Variant flag;
      if (FAILED(VariantChangeType(&flag, &value, 0, VT_BOOL))) return false;
      // Booleans are written as "1" or "0", whatever form the value came in.
      text->wide = flag.boolVal ? u"1" : u"0";
      return true;
    }
    default: {
      if (value.vt == VT_BSTR) {  // already text: no converted copy
        // The BSTR is viewed in place, with no converted copy, after the XML-character check.
        text->wide = XmlText(BstrView(value.bstrVal));
        return true;
      }
      // A number's digits need no string of their own; what has no digits
      // (a non-finite number) takes the general path and its fault. An int,
      // the most common, is written here as the conversion writes it.
      if (value.vt == VT_I4) {
        char digits[16];
        // Sixteen bytes hold every 32-bit int; the longest, "-2147483648", takes 11.
        ascii_.assign(digits, std::to_chars(digits, digits + sizeof digits, value.lVal).ptr);
        text->ascii = &ascii_;
        return true;
      }
      // Other scalars that VarScalarToText can put into ASCII skip the BSTR conversion.
      if (SUCCEEDED(VarScalarToText(value, &ascii_))) {
        text->ascii = &ascii_;
        return true;
      }
      // The converted BSTR lives in text->owner, so text->wide stays valid until the leaf is
      // written.
      if (FAILED(VariantChangeType(&text->owner, &value, 0, VT_BSTR))) {
        // Non-finite numbers among them: they have no form in XML.
        internal::ThrowFault(xml::kFaultServer, u"Unable to convert parameter value to text.",
                             true);
      }
      text->wide = XmlText(BstrView(text->owner.bstrVal));
      return true;
    }
  }
}

bool ValueWriter::Value(const Place& place, std::u16string_view prefix, std::u16string_view ns,
                        std::u16string_view name, std::u16string_view type,
                        std::u16string_view type_ns, const VARIANT& in,
                        std::u16string_view encoding, bool literal, Extras extras) {
  // Copied only to see through a reference: a copy of each string written
  // would cost an allocation per value.
  Variant deref;
  // A failed dereference returns false, so the caller picks the fault.
  if ((in.vt & VT_BYREF) && FAILED(VariantCopyInd(&deref, &in))) return false;
  const VARIANT& value = (in.vt & VT_BYREF) ? deref : in;
  // The lease gives the Tag back on every exit, including the faults thrown below, so tags_used_
  // tracks the depth.
  Tag& tag = TakeTag();
  const TagLease lease(tags_used_);
  tag.Reset(prefix, ns, name);
  ValueText text;
  // A null value becomes an empty element carrying nil, with no xsi:type.
  if (value.vt == VT_NULL) {
    SetNil(tag, type_ns);
    WriteLeaf(tag, place, extras, text);
    return true;
  }
  // In encoded mode an interface pointer is sent as an attachment. The element is left empty and
  // points at it by id: href under SOAP 1.1 encoding, SOAP-ENC:ref otherwise.
  if (value.vt == VT_UNKNOWN && !literal) {
    std::u16string id;
    if (!xml::MakeMessageId(id)) return false;
    if (encoding.starts_with(xml::kSoap11EncodingNamespace)) {
      tag.AddAttribute(u"href", u"", id);
    } else {
      tag.AddAttribute(u"SOAP-ENC:ref", xml::kSoap12EncodingNamespace, id);
    }
    if (!message_.AddAttachment(message_.IsRequestPhase(), id, u"", 3, value.punkVal, nullptr, 0)) {
      return false;
    }
    WriteLeaf(tag, place, extras, text);
    return true;
  }
  int code = 0;
  // A type name LookupXsdType does not know makes the call fail.
  if (!LookupXsdType(type, &code)) return false;
  std::u16string_view written = type;
  bool always_typed = false;
  // For anyType, the written type comes from the value's own kind, and xsi:type is always added.
  // For example, VT_I4 is written as "int" and a VT_DATE as "dateTime" ("timeInstant" under the
  // 1999 schema). Any other kind fails.
  if (code == kTypeAny) {
    always_typed = true;
    switch (value.vt) {
      case VT_I2:
        written = u"short";
        break;
      case VT_I4:
        written = u"int";
        break;
      case VT_R4:
        written = u"float";
        break;
      case VT_R8:
        written = u"double";
        break;
      case VT_DATE:
        written = type_ns == xml::kXmlSchema1999Namespace ? u"timeInstant" : u"dateTime";
        break;
      case VT_BSTR:
        written = u"string";
        break;
      case VT_BOOL:
        written = u"boolean";
        break;
      case VT_DECIMAL:
        written = u"decimal";
        break;
      case VT_I1:
        written = u"byte";
        break;
      case VT_UI1:
        written = u"unsignedByte";
        break;
      case VT_UI2:
        written = u"unsignedShort";
        break;
      case VT_UI4:
        written = u"unsignedInt";
        break;
      default:
        return false;
    }
    // The code is looked up again for the chosen name, so WriteText formats the value as that
    // type; a VT_DATE, for instance, takes the dateTime path.
    LookupXsdType(written, &code);
  }
  if (!WriteText(code, value, &text)) return false;
  if (always_typed || message_.IsExplicitTyping()) {
    // type_ns is used only when it is an XML Schema namespace that IsSimpleTypeNs accepts;
    // otherwise the default schema namespace is used.
    std::u16string_view schema = IsSimpleTypeNs(type_ns) && xml::IsXmlSchemaNamespace(type_ns)
                                     ? type_ns
                                     : xml::kXmlSchemaNamespace;
    std::u16string_view instance = xml::SchemaInstanceNamespace(schema);
    tag.AddAttribute(u"xsi:type", instance, QualifiedValue(tag, u"ns", schema, written));
  }
  // Only encoded SOAP 1.2 messages with node types switched on mark the element as simple.
  if (!literal && version_ != xml::kSoapVersion11 && message_.IsNodeTypeEnabled()) {
    tag.AddAttribute(u"SOAP-ENC:nodeType", xml::kSoap12EncodingNamespace, u"simple");
  }
  WriteLeaf(tag, place, extras, text);
  return true;
}

bool ValueWriter::Complex(const Place& place, std::u16string_view prefix, std::u16string_view ns,
                          std::u16string_view name, std::u16string_view type,
                          std::u16string_view type_ns, const VARIANT& in,
                          std::u16string_view encoding, bool literal, Extras extras) {
  // One level of nesting for the life of this call.
  if (++depth_ > max_depth_) {
    // The ScopeGuard below undoes the increment on every exit, so depth_ counts only the calls
    // still running.
    internal::ThrowFault(xml::kFaultServer, u"Value nests too deeply to be serialized.", true);
  }
  const base::ScopeGuard nesting([this] { --depth_; });
  // Only a reference is copied, to see through it: an array copied whole
  // would cost as much as the array.
  Variant deref;
  if ((in.vt & VT_BYREF) && FAILED(VariantCopyInd(&deref, &in))) return false;
  const VARIANT& value = (in.vt & VT_BYREF) ? deref : in;
  Tag& tag = TakeTag();
  const TagLease lease(tags_used_);
  // Literal values are either an array, when the reader gives the type a literal array
  // description, or else a struct.
  if (literal) {
    const Bstr type_b(type), type_ns_b(type_ns);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr item, item_ns, item_name, item_name_ns;
    if (SucceededTrue(reader_->GetArrayTypeLit(type_b.Get(), type_ns_b.Get(), item.Receive(),
                                               item_ns.Receive(), item_name.Receive(),
                                               item_name_ns.Receive(), &ok),
                      ok)) {
      tag.Reset(prefix, ns, name);
      return LiteralArray(tag, place, extras, type, type_ns, value);
    }
    tag.Reset(prefix, ns, name);
    return Struct(tag, place, extras, type, type_ns, value, encoding, true);
  }
  // In encoded mode the base type decides. A SOAP-ENC Array goes to EncodedArray. A SOAP-ENC
  // Struct, or a base outside both encoding and schema namespaces, goes to Struct. Anything else
  // fails without writing, and the Tag is leased back unused.
  const MemberType* described = BaseType(type, type_ns);
  if (!described) return false;
  const std::u16string_view base = described->type, base_ns = described->type_ns;
  const bool soap_enc = xml::IsSoapEncodingNamespace(base_ns);
  if (soap_enc && base == u"Array") {
    tag.Reset(prefix, ns, name);
    return EncodedArray(tag, place, extras, type, type_ns, value, encoding);
  }
  if ((soap_enc && base == u"Struct") || (!soap_enc && !xml::IsXmlSchemaNamespace(base_ns))) {
    tag.Reset(prefix, ns, name);
    return Struct(tag, place, extras, type, type_ns, value, encoding, false);
  }
  return false;
}

bool ValueWriter::EncodedArray(Tag& tag, const Place& place, Extras extras,
                               std::u16string_view type, std::u16string_view type_ns,
                               const VARIANT& value, std::u16string_view encoding) {
  // A value that is not an array faults here instead of returning false.
  if ((value.vt & VT_ARRAY) == 0) ThrowArrayFault(u"Error while serializing array parameter.");
  SAFEARRAY* array = value.parray;
  // No SAFEARRAY at all is written as an empty nil element.
  if (!array) {
    // An output the service left unfilled.
    SetNil(tag, xml::kXmlSchemaNamespace);
    WriteLeaf(tag, place, extras, ValueText{});
    return true;
  }
  Bstr item_type, item_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr type_b(type), type_ns_b(type_ns);
  if (!SucceededTrue(reader_->GetArrayType(type_b.Get(), type_ns_b.Get(), item_type.Receive(),
                                           item_ns.Receive(), &ok),
                     ok)) {
    ThrowArrayFault(u"Error while serializing array parameter.");
  }
  // The text is copied because QualifiedValue's scratch_ is reused by the item calls below.
  const std::u16string qualified_item(
      QualifiedValue(tag, u"nsa", item_ns.View(), item_type.View()));
  // The SOAP version of the array attributes follows the encoding URI, not version_.
  const bool soap11 = encoding.starts_with(xml::kSoap11EncodingNamespace);
  std::u16string sizes, offsets;
  for (USHORT d = 0; d < array->cDims; ++d) {
    const SAFEARRAYBOUND& bound = array->rgsabound[d];
    if (d) {
      sizes += soap11 ? u"," : u" ";
      offsets += u",";
    }
    // SOAP 1.1 keeps a partly sent array's full extent with its offset; SOAP
    // 1.2 has no offset, so its size is the count.
    const int64_t size = soap11 ? int64_t{bound.cElements} + bound.lLbound : bound.cElements;
    sizes += text::Widen(std::to_string(size));
    offsets += text::Widen(std::to_string(bound.lLbound));
  }
  if (soap11) {
    tag.AddAttribute(u"SOAP-ENC:arrayType", xml::kSoap11EncodingNamespace,
                     qualified_item + u"[" + sizes + u"]");
    tag.AddAttribute(u"SOAP-ENC:offset", xml::kSoap11EncodingNamespace, u"[" + offsets + u"]");
  } else {
    tag.AddAttribute(u"SOAP-ENC:itemType", xml::kSoap12EncodingNamespace, qualified_item);
    tag.AddAttribute(u"SOAP-ENC:arraySize", xml::kSoap12EncodingNamespace, sizes);
  }
  if (message_.IsExplicitTyping()) {
    // The xsi:type value names the SOAP-ENC prefix, so it is bound to this version's encoding
    // namespace first.
    tag.AddNamespace(u"SOAP-ENC", EncodingNs(version_));
    tag.AddAttribute(u"xsi:type", xml::kXmlSchemaInstanceNamespace, u"SOAP-ENC:Array");
  }
  if (version_ != xml::kSoapVersion11 && message_.IsNodeTypeEnabled()) {
    tag.AddAttribute(u"SOAP-ENC:nodeType", xml::kSoap12EncodingNamespace, u"array");
  }
  // Encoded items are all named "item" in no namespace, with the array's item type.
  Items(tag, place, extras, array,
        {u"", u"", u"item", item_type.View(), item_ns.View(), encoding, /*literal=*/false,
         u"Error while serializing array parameter.", u"Error while serializing 'array' parameter.",
         u"Error while serializing 'array of array' parameter.",
         u"Error while serializing 'array of struct' parameter."});
  return true;
}

bool ValueWriter::LiteralArray(Tag& tag, const Place& place, Extras extras,
                               std::u16string_view type, std::u16string_view type_ns,
                               const VARIANT& value) {
  // Literal arrays refuse a non-array value with a fault, the same way encoded arrays do.
  if ((value.vt & VT_ARRAY) == 0) {
    ThrowArrayFault(u"Error while serializing literal array parameter.");
  }
  SAFEARRAY* array = value.parray;
  if (!array) {
    SetNil(tag, xml::kXmlSchemaNamespace);
    WriteLeaf(tag, place, extras, ValueText{});
    return true;
  }
  Bstr item_type, item_ns, item_name, item_name_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr type_b(type), type_ns_b(type_ns);
  // Asked again here, because Complex dropped the first answer; this call's item name and
  // namespace name the children.
  if (!SucceededTrue(reader_->GetArrayTypeLit(type_b.Get(), type_ns_b.Get(), item_type.Receive(),
                                              item_ns.Receive(), item_name.Receive(),
                                              item_name_ns.Receive(), &ok),
                     ok)) {
    ThrowArrayFault(u"Error while serializing literal array parameter.");
  }
  if (message_.IsExplicitTyping()) {
    tag.AddAttribute(u"xsi:type", xml::kXmlSchemaInstanceNamespace,
                     QualifiedValue(tag, u"nss", type_ns, type));
  }
  // Literal items take the reader's item name in its namespace under prefix nsb, and no encoding.
  Items(tag, place, extras, array,
        {u"nsb", item_name_ns.View(), item_name.View(), item_type.View(), item_ns.View(), u"",
         /*literal=*/true, u"Error while serializing literal array parameter.",
         u"Error while serializing 'array of simple type' literal parameter.",
         u"Error while serializing 'array of array' literal parameter.",
         u"Error while serializing 'array of struct' literal parameter."});
  return true;
}

void ValueWriter::Items(Tag& tag, const Place& place, Extras extras, SAFEARRAY* array,
                        const ArrayItems& items) {
  // Whether items are simple is decided once from the item type, not per cell.
  const bool simple = IsSimpleTypeNs(items.type_ns);
  VARTYPE vt = VT_EMPTY;
  // If the call fails, vt stays VT_EMPTY and each cell is viewed as empty.
  SafeArrayGetVartype(array, &vt);
  // The cell count is the product of the extents: a 2×3 array gives 6, and an array with no
  // dimensions gives none.
  uint64_t cells = array->cDims ? 1 : 0;
  for (USHORT d = 0; d < array->cDims; ++d) cells *= array->rgsabound[d].cElements;
  // The data stays accessible for the whole loop, until this scope ends.
  const com::ScopedArrayAccess access(array);
  if (!access.ok()) ThrowArrayFault(items.access_failure);
  const char* data = access.As<const char>();
  // The array's start tag goes out before the first item, and the items take the array element as
  // their parent.
  const Place children{&tag, nullptr, StartComplex(tag, place, extras)};
  const ULONG size = array->cbElements;
  for (uint64_t i = 0; i < cells; ++i) {
    // Cells are read in storage order at a stride of cbElements.
    const VARIANT cell = CellView(vt, data + i * size, size);
    bool written;
    const char16_t* failure = items.simple_failure;
    if (simple) {
      written = Value(children, items.prefix, items.ns, items.name, items.type, items.type_ns, cell,
                      items.encoding, items.literal, {});
    } else {
      // The fault text depends on whether the failing item was itself an array or a struct.
      failure = (cell.vt & VT_ARRAY) ? items.array_failure : items.struct_failure;
      written = Complex(children, items.prefix, items.ns, items.name, items.type, items.type_ns,
                        cell, items.encoding, items.literal, {});
    }
    // A failed item throws, so a half-written array is never returned as success.
    if (!written) ThrowArrayFault(failure);
  }
  EndComplex(tag);
}

ValueWriter::StructShape& ValueWriter::ShapeOf(std::u16string_view type,
                                               std::u16string_view type_ns) {
  // Shapes are held by unique_ptr, so references handed out stay valid as shapes_ grows.
  for (const auto& shape : shapes_) {
    if (xml::SameText(shape->type, type) && xml::SameText(shape->type_ns, type_ns)) return *shape;
  }
  shapes_.push_back(std::make_unique<StructShape>());
  shapes_.back()->type = type;
  shapes_.back()->type_ns = type_ns;
  return *shapes_.back();
}

const ValueWriter::MemberType* ValueWriter::MemberAt(StructShape& shape, size_t index,
                                                     std::u16string_view name,
                                                     std::u16string_view ns) {
  // If the member at this position has the same name as last time, its cached type is reused
  // without a lookup.
  if (index < shape.members.size()) {
    const StructShape::Entry& entry = shape.members[index];
    if (xml::SameText(entry.name, name) && xml::SameText(entry.ns, ns)) return entry.type;
  }
  const MemberType* type = StructMemberType(shape.type, shape.type_ns, name, ns);
  // Only the next new position is recorded, so a shape keeps the first member order it met. For
  // example, after members a,b,c, a struct with a,c finds b at position 1 and falls through to
  // StructMemberType for c.
  if (index == shape.members.size()) {
    shape.members.push_back({std::u16string(name), std::u16string(ns), type});
  }
  return type;
}

bool ValueWriter::Member(const Tag& parent, std::u16string_view children_in_force,
                         const MemberType* member_type, std::u16string_view name,
                         std::u16string_view ns, const VARIANT& value, std::u16string_view encoding,
                         bool literal) {
  const Place place{&parent, nullptr, children_in_force};
  const std::u16string_view m_type = member_type->type, m_type_ns = member_type->type_ns;
  // Literal members use prefix nsb and encoded ones nsm. A simple type namespace picks Value, and
  // any other picks Complex.
  const std::u16string_view prefix = literal ? u"nsb" : u"nsm";
  return IsSimpleTypeNs(m_type_ns)
             ? Value(place, prefix, ns, name, m_type, m_type_ns, value, encoding, literal, {})
             : Complex(place, prefix, ns, name, m_type, m_type_ns, value, encoding, literal, {});
}

bool ValueWriter::Struct(Tag& tag, const Place& place, Extras extras, std::u16string_view type,
                         std::u16string_view type_ns, const VARIANT& value,
                         std::u16string_view encoding, bool literal) {
  // Only a dispatch value can be a struct; a null one is written as nil.
  if (value.vt != VT_DISPATCH) return false;
  if (!value.pdispVal) {
    // An output the service left unfilled.
    SetNil(tag, xml::kXmlSchemaNamespace);
    WriteLeaf(tag, place, extras, ValueText{});
    return true;
  }
  ComPtr<ISoapStruct> fields = com::QueryInterfacePtr<ISoapStruct>(value.pdispVal);
  // An object without ISoapStruct makes the call fail.
  if (!fields) return false;
  // IUnknown is the object's identity whichever interface holds it.
  ComPtr<IUnknown> identity = com::QueryInterfacePtr<IUnknown>(value.pdispVal);
  // open_structs_ holds the structs whose writing is still under way, so meeting one again means
  // it contains itself.
  if (std::find(open_structs_.begin(), open_structs_.end(), identity.Get()) !=
      open_structs_.end()) {
    internal::ThrowFault(xml::kFaultServer,
                         u"Struct value contains itself; it cannot be serialized.", true);
  }
  open_structs_.push_back(identity.Get());
  // Popped on every exit, including thrown faults, so later siblings are not mistaken for cycles.
  const base::ScopeGuard pop([this] { open_structs_.pop_back(); });
  if (message_.IsExplicitTyping()) {
    tag.AddAttribute(u"xsi:type", xml::kXmlSchemaInstanceNamespace,
                     QualifiedValue(tag, u"nss", type_ns, type));
  }
  // The start tag is written before the members, which are written into it as they are met.
  const std::u16string_view children_in_force = StartComplex(tag, place, extras);
  // Members past the first the reader does not describe are named in the
  // log instead of written.
  std::u16string dropped;
  bool walking = true;
  bool failed = false;
  StructShape& shape = ShapeOf(type, type_ns);
  size_t index = 0;
  // Once one member has no described type, walking stays false. That member and every later one
  // are only named in dropped. A false return from the lambda, on a failed write alone, stops the
  // visit.
  auto one = [&](std::u16string_view name, std::u16string_view ns, const VARIANT& member) {
    if (walking) {
      const MemberType* member_type = MemberAt(shape, index++, name, ns);
      walking = member_type != nullptr;
      if (walking &&
          !Member(tag, children_in_force, member_type, name, ns, member, encoding, literal)) {
        failed = true;
        return false;
      }
    }
    if (!walking) {
      if (!dropped.empty()) dropped += u", ";
      dropped += name;
    }
    return true;
  };
  // The visitor path reads members in place; other objects are enumerated with GetFirstMember and
  // GetNextMember.
  if (ComPtr<ISoapStructMembers> members =
          com::QueryInterfacePtr<ISoapStructMembers>(fields.Get())) {
    // Read in place: no copy of the names or the values.
    struct Visitor final : SoapMemberVisitor {
      decltype(one)& visit;
      explicit Visitor(decltype(one)& v) : visit(v) {}
      bool Visit(std::u16string_view name, std::u16string_view ns, const VARIANT& value) override {
        return visit(name, ns, value);
      }
    } visitor(one);
    members->VisitMembers(&visitor);
  } else {
    Bstr name, ns;
    Variant member;
    LONG position = 0;
    VARIANT_BOOL more = VARIANT_FALSE;
    fields->GetFirstMember(name.Receive(), ns.Receive(), &member, &position, &more);
    // more is reset before each call, so a call that fails without setting it ends the loop.
    while (com::IsTrue(more)) {
      if (!one(name.View(), ns.View(), member)) break;
      // Each member is cleared before the next is read into the same Variant.
      VariantClear(&member);
      more = VARIANT_FALSE;
      fields->GetNextMember(name.Receive(), ns.Receive(), &member, &position, &more);
    }
  }
  // After a failed member the end tag is not written, and the caller faults.
  if (failed) return false;
  EndComplex(tag);
  // Dropped members are reported through the event log as a non-fatal note, after the element is
  // closed.
  if (!dropped.empty()) {
    const std::string line =
        "Struct members not described in WSDL were not written: " + text::Narrow(dropped);
    xml::QVSOAPFault note(xml::kFaultServer, text::Widen(line), false);
    xml::ReportEventLog(note);
  }
  return true;
}

template <typename Ask>
const ValueWriter::MemberType* ValueWriter::Described(TypeCache& cache, const MemberKeyView& key,
                                                      Ask ask) {
  // The lookup uses views, so no key strings are built on a hit. A type the reader did not
  // describe is cached as an empty answer, so the reader is asked only once either way.
  if (auto it = cache.find(key); it != cache.end()) return it->second ? &*it->second : nullptr;
  Bstr type, type_ns;
  std::optional<MemberType> answer;
  if (ask(&type, &type_ns)) {
    answer = MemberType{std::u16string(type.View()), std::u16string(type_ns.View())};
  }
  // The key's strings are copied here, because the views belong to the caller.
  auto [it, added] = cache.emplace(MemberKey{std::u16string(key.type), std::u16string(key.type_ns),
                                             std::u16string(key.name), std::u16string(key.ns)},
                                   std::move(answer));
  return it->second ? &*it->second : nullptr;
}

const ValueWriter::MemberType* ValueWriter::StructMemberType(std::u16string_view type,
                                                             std::u16string_view type_ns,
                                                             std::u16string_view name,
                                                             std::u16string_view ns) {
  // Digest types are answered from a fixed table without the reader. Only members in no namespace
  // match, and a non-string member is base64Binary.
  if (IsDigestType(type, type_ns)) {
    static const MemberType kString{u"string", std::u16string(xml::kXmlSchemaNamespace)};
    static const MemberType kBytes{u"base64Binary", std::u16string(xml::kXmlSchemaNamespace)};
    if (!ns.empty()) return nullptr;
    for (const DigestMemberType& member : DigestBlockMembers(type)) {
      if (member.name == name) return member.type == u"string" ? &kString : &kBytes;
    }
    return nullptr;
  }
  // With no reader, no member is described, so Struct drops every member.
  if (!reader_) return nullptr;
  return Described(member_types_, {type, type_ns, name, ns}, [&](Bstr* out, Bstr* out_ns) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    return SucceededTrue(
        reader_->GetStructMemberType(Bstr(type).Get(), Bstr(type_ns).Get(), Bstr(name).Get(),
                                     Bstr(ns).Get(), out->Receive(), out_ns->Receive(), &ok),
        ok);
  });
}

const ValueWriter::MemberType* ValueWriter::BaseType(std::u16string_view type,
                                                     std::u16string_view type_ns) {
  // The items of an array ask about one type, item after item.
  if (last_base_ && xml::SameText(type, last_base_type_) &&
      xml::SameText(type_ns, last_base_type_ns_)) {
    return last_base_;
  }
  // The answer is remembered even when null, so repeated asks about an undescribed type also skip
  // the reader.
  const MemberType* base = LookUpBaseType(type, type_ns);
  last_base_ = base;
  last_base_type_.assign(type);
  last_base_type_ns_.assign(type_ns);
  return base;
}

const ValueWriter::MemberType* ValueWriter::LookUpBaseType(std::u16string_view type,
                                                           std::u16string_view type_ns) {
  // A digest type is always treated as a SOAP 1.1 Struct, so Complex writes it through Struct.
  if (IsDigestType(type, type_ns)) {
    static const MemberType kStruct{u"Struct", std::u16string(xml::kSoap11EncodingNamespace)};
    return &kStruct;
  }
  if (!reader_) return nullptr;
  return Described(base_types_, {type, type_ns, {}, {}}, [&](Bstr* out, Bstr* out_ns) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    return SucceededTrue(reader_->GetComplexBaseType(Bstr(type).Get(), Bstr(type_ns).Get(),
                                                     out->Receive(), out_ns->Receive(), &ok),
                         ok);
  });
}

}  // namespace message::internal
