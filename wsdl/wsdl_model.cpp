/*
 * Builds an in-memory model of a WSDL document while an XML parser walks it. Each handler's
 * CreateChild accepts only the child elements it recognises. For each one it creates or reuses a
 * record, sets its namespace, lets the record read its attributes in ProcessAttributes, and
 * returns it as the handler for that subtree; any other child gets nullptr. WsdlDocument leads to
 * Definitions, which holds messages, port types, bindings and services; below those sit parts,
 * operations, ports and the SOAP extension elements. A missing required attribute or an unbound
 * QName prefix raises a schema error on the spot. EndElement seals the named tables once their
 * children are read, and MergeFrom folds an imported Definitions into this one.
 */
#include "wsdl/wsdl_model.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "xml/namespaces.h"

namespace wsdl {
namespace {

// True only for an element in the core WSDL namespace with local name want. Handlers use it to
// gate which children they accept.
bool IsWsdl(std::u16string_view uri, std::u16string_view local, std::u16string_view want) {
  return uri == xml::kWsdlNamespace && local == want;
}

// Accepts want in either the SOAP 1.1 or the SOAP 1.2 binding namespace, so extension elements
// from both versions fill the same records.
bool IsSoap(std::u16string_view uri, std::u16string_view local, std::u16string_view want) {
  return local == want && IsSoapBindingNamespace(uri);
}

// Returns a reference to the value held in attributes, so it lives only as long as that map.
// Callers copy it into a record, through part.name or AddNamed, before the map goes away.
const std::u16string& RequireName(const xml::AttributeMap& attributes, std::u16string_view uri,
                                  std::u16string_view local, std::u16string_view missing) {
  const std::u16string* name = FindAttribute(attributes, uri, local, u"name");
  if (!name) ThrowSchemaError(missing);
  return *name;
}

// An absent attribute leaves field untouched, so the record keeps whatever value it already had.
void ReadOptional(const xml::AttributeMap& attributes, std::u16string_view uri,
                  std::u16string_view local, std::u16string_view name, CompactName* field) {
  if (const std::u16string* value = FindAttribute(attributes, uri, local, name)) *field = *value;
}

// Creates a named child record and hands it its namespace and attributes.
template <typename T>
T* NewNamed(NamedMap<T>& table, const std::u16string& name, const xml::SharedString& ns,
            std::u16string_view uri, std::u16string_view local,
            const xml::AttributeMap& attributes, const xml::NamespaceScope& scope) {
  // Keep this order: the namespace must be set before ProcessAttributes, because a record may read
  // namespace_ while handling its attributes.
  T* handler = AddNamed(table, name);
  handler->SetNamespace(ns);
  handler->ProcessAttributes(uri, local, attributes, scope);
  return handler;
}

}  // namespace

// ---- Messages -----------------------------------------------------------------

void Part::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                             const xml::AttributeMap& attributes,
                             const xml::NamespaceScope& scope) {
  // type and element are each optional and independent. Each is resolved against the scope in
  // force at this element, so an unbound prefix fails here rather than at later lookup. The error
  // text names 'message' because parts are read inside their message.
  if (const std::u16string* t = FindAttribute(attributes, uri, local, u"type")) {
    type = ResolveQNameOrThrow(
        *t, scope, u"Unresolvable namespace for attribute 'type' on element: 'message'");
  }
  if (const std::u16string* e = FindAttribute(attributes, uri, local, u"element")) {
    element = ResolveQNameOrThrow(
        *e, scope, u"Unresolvable namespace for attribute 'element' on element: 'message'");
  }
}

xml::NodeHandler* Message::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                       std::u16string_view, const xml::AttributeMap& attributes,
                                       const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only wsdl:part children are taken; any other child of a message gets no handler.
  if (!IsWsdl(uri, local_name, u"part")) return nullptr;
  const std::u16string& name = RequireName(
      attributes, uri, local_name, u"Required attribute 'name' missing on element: 'part'.");
  // The part before it has ended: only the last part is ever open.
  Part& part = parts.Add(Part());
  part.name = name;
  // The part's zero-based index in document order at the moment it is read, so the third part gets
  // 2. EndElement later compacts these numbers.
  part.position = static_cast<int32_t>(parts.size() - 1);
  part.SetNamespace(namespace_);
  part.ProcessAttributes(uri, local_name, attributes, scope);
  return &part;
}

bool Message::EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                         xml::XmlElement&) {
  // Each part holds its place in the document; once the later parts of a
  // taken name are gone, the places are renumbered among those kept.
  parts.Seal();
  // Sorting by the stored position restores document order whatever order the table iterates in.
  // Renumbering then closes the gaps: if the kept parts hold 0, 1 and 3, they become 0, 1 and 2.
  std::vector<Part*> by_place;
  by_place.reserve(parts.size());
  for (Part& part : parts) by_place.push_back(&part);
  std::sort(by_place.begin(), by_place.end(),
            [](const Part* a, const Part* b) { return a->position < b->position; });
  for (size_t i = 0; i < by_place.size(); ++i) by_place[i]->position = static_cast<int32_t>(i);
  return true;
}

// Linear scan for the part numbered 0 after EndElement's renumbering. It returns nullptr for a
// message with no parts.
const Part* Message::FirstPart() const {
  for (const Part& part : parts) {
    if (part.position == 0) return &part;
  }
  return nullptr;
}

// ---- Port types ---------------------------------------------------------------

void OperationMessage::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                         const xml::AttributeMap& attributes,
                                         const xml::NamespaceScope& scope) {
  // Any local name other than "input" is treated as output. PortTypeOperation::CreateChild only
  // calls this for input or output.
  const bool is_input = local == u"input";
  const std::u16string* value = FindAttribute(attributes, uri, local, u"message");
  if (!value) {
    ThrowSchemaError(is_input ? u"Required attribute 'message' missing on element: 'input'"
                              : u"Required attribute 'message' missing on element: 'output'");
  }
  // message is required. Its QName prefix is resolved against the scope at this element, with an
  // error text chosen by element kind.
  message = ResolveQNameOrThrow(
      *value, scope,
      is_input ? u"Unresolvable namespace for attribute 'message' on element: 'input'"
               : u"Unresolvable namespace for attribute 'message' on element: 'output'");
}

void OperationFault::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                       const xml::AttributeMap& attributes,
                                       const xml::NamespaceScope& scope) {
  // A port type fault needs both name and message, unlike the binding's fault, where both are
  // optional.
  name =
      RequireName(attributes, uri, local, u"Required attribute 'name' missing on element: 'fault'");
  const std::u16string* value = FindAttribute(attributes, uri, local, u"message");
  if (!value) ThrowSchemaError(u"Required attribute 'message' missing on element: 'fault'");
  message = ResolveQNameOrThrow(
      *value, scope, u"Unresolvable namespace for attribute 'message' on element: 'fault'");
}

xml::NodeHandler* PortTypeOperation::CreateChild(
    std::u16string_view uri, std::u16string_view local_name, std::u16string_view,
    const xml::AttributeMap& attributes, const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only core WSDL children are considered here; extension elements under a port type operation
  // get no handler.
  if (uri != xml::kWsdlNamespace) return nullptr;
  if (local_name == u"input" || local_name == u"output") {
    // input and output are single fields, so each matching element reuses the same record and sets
    // it up again.
    OperationMessage& message = local_name == u"input" ? input : output;
    message.SetNamespace(namespace_);
    message.ProcessAttributes(uri, local_name, attributes, scope);
    return &message;
  }
  if (local_name == u"fault") {
    const std::u16string& name = RequireName(
        attributes, uri, local_name, u"Required attribute 'name' missing on element: 'fault'.");
    // Faults are keyed by name in their own table; RequireName has already checked that the name
    // exists.
    return NewNamed(faults, name, namespace_, uri, local_name, attributes, scope);
  }
  return nullptr;
}

void PortTypeOperation::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                          const xml::AttributeMap& attributes,
                                          const xml::NamespaceScope&) {
  // parameterOrder is optional. Without it parameter_positions stays empty and ParameterPosition
  // returns -1 for every name.
  const std::u16string* order = FindAttribute(attributes, uri, local, u"parameterOrder");
  if (!order) return;
  // Only U+0020 separates names; a repeated name keeps its first position but
  // still uses up a number.
  int32_t position = 0;
  std::u16string_view rest = *order;
  // Empty tokens from leading, trailing or doubled spaces are skipped without taking a number. For
  // "a  b", a gets 0 and b gets 1.
  while (!rest.empty()) {
    const size_t space = rest.find(u' ');
    const std::u16string_view token = rest.substr(0, space);
    if (!token.empty()) parameter_positions.emplace_back(token, position++);
    if (space == std::u16string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A stable sort keeps equal names in document order, so unique, which keeps the first of each
  // run, keeps the earliest position. For "b a b", (b,0),(a,1),(b,2) sorts to (a,1),(b,0),(b,2)
  // and then reduces to (a,1),(b,0).
  std::stable_sort(parameter_positions.begin(), parameter_positions.end(), by_name);
  auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
  parameter_positions.erase(
      std::unique(parameter_positions.begin(), parameter_positions.end(), same),
      parameter_positions.end());
  parameter_positions.shrink_to_fit();
}

// Binary search relies on the sorted, duplicate-free vector that ProcessAttributes leaves behind.
// It returns -1 when the name is not listed.
int32_t PortTypeOperation::ParameterPosition(std::u16string_view name) const {
  auto it = std::lower_bound(
      parameter_positions.begin(), parameter_positions.end(), name,
      [](const auto& entry, std::u16string_view n) { return std::u16string_view(entry.first) < n; });
  return it != parameter_positions.end() && it->first == name ? it->second : -1;
}

xml::NodeHandler* PortType::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                        std::u16string_view, const xml::AttributeMap& attributes,
                                        const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Operations go into a table keyed by their required name, with each operation handling its own
  // children.
  if (!IsWsdl(uri, local_name, u"operation")) return nullptr;
  const std::u16string& name = RequireName(
      attributes, uri, local_name, u"Required attribute 'name' missing on element: 'operation'.");
  return NewNamed(operations, name, namespace_, uri, local_name, attributes, scope);
}

// ---- Services -----------------------------------------------------------------

void PortAddress::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                    const xml::AttributeMap& attributes,
                                    const xml::NamespaceScope&) {
  // location is required and stored verbatim, without QName resolution.
  const std::u16string* value = FindAttribute(attributes, uri, local, u"location");
  if (!value) ThrowSchemaError(u"Required attribute 'location' missing on element: 'soap:address'");
  location = *value;
}

xml::NodeHandler* Port::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                    std::u16string_view, const xml::AttributeMap& attributes,
                                    const xml::NamespaceScope& scope, xml::XmlElement& element) {
  // An address is accepted from the SOAP 1.1, SOAP 1.2 or WSDL HTTP namespace. The record takes
  // the element's own namespace, so it records which of these the document used.
  if (local_name != u"address") return nullptr;
  if (!IsSoapBindingNamespace(uri) && uri != kWsdlHttpNamespace) return nullptr;
  address.SetNamespace(element.SharedNamespaceURI());
  address.ProcessAttributes(uri, local_name, attributes, scope);
  return &address;
}

void Port::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                             const xml::AttributeMap& attributes,
                             const xml::NamespaceScope& scope) {
  // binding is required and resolved as a QName against the scope at the port element.
  const std::u16string* value = FindAttribute(attributes, uri, local, u"binding");
  if (!value) ThrowSchemaError(u"Required attribute 'binding' missing on element: 'port'");
  binding = ResolveQNameOrThrow(
      *value, scope, u"Unresolvable namespace for attribute 'binding' on element: 'port'");
}

xml::NodeHandler* Service::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                       std::u16string_view, const xml::AttributeMap& attributes,
                                       const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only wsdl:port children are accepted; each one is stored by its required name.
  if (!IsWsdl(uri, local_name, u"port")) return nullptr;
  const std::u16string& name = RequireName(
      attributes, uri, local_name, u"Required attribute 'name' missing on element: 'port'.");
  return NewNamed(ports, name, namespace_, uri, local_name, attributes, scope);
}

// ---- Bindings -----------------------------------------------------------------

void SoapBinding::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                    const xml::AttributeMap& attributes,
                                    const xml::NamespaceScope&) {
  // style and transport are optional, and each is copied only when present.
  ReadOptional(attributes, uri, local, u"style", &style);
  ReadOptional(attributes, uri, local, u"transport", &transport);
}

void SoapOperation::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                      const xml::AttributeMap& attributes,
                                      const xml::NamespaceScope&) {
  ReadOptional(attributes, uri, local, u"style", &style);
  if (const std::u16string* action = FindAttribute(attributes, uri, local, u"soapAction")) {
    // The stored action is wrapped in double quotes. FindOperationBySoapAction compares against
    // this stored form, so callers must pass the quoted text; for example soapAction="urn:op" is
    // stored as "urn:op" with quotes around it.
    soap_action = u"\"" + *action + u"\"";
  }
  // Reading this depends on namespace_ having been set before ProcessAttributes, as
  // BindingOperation::CreateChild does. Under SOAP 1.1 the attribute is ignored.
  if (namespace_ == xml::kWsdlSoap12Namespace) {
    if (const std::u16string* required =
            FindAttribute(attributes, uri, local, u"soapActionRequired")) {
      // Only "1" or "true" give true; any other present value sets false. An absent attribute
      // leaves the field as it was.
      soap_action_required = *required == u"1" || *required == u"true";
    }
  }
}

void SoapBody::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                 const xml::AttributeMap& attributes, const xml::NamespaceScope&) {
  // All four attributes are optional and stored as written; parts is not split or checked against
  // the message.
  ReadOptional(attributes, uri, local, u"parts", &parts);
  ReadOptional(attributes, uri, local, u"use", &use);
  ReadOptional(attributes, uri, local, u"encodingStyle", &encoding_style);
  ReadOptional(attributes, uri, local, u"namespace", &body_namespace);
}

void SoapHeaderFault::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                        const xml::AttributeMap& attributes,
                                        const xml::NamespaceScope& scope) {
  // The messages name the element with the prefix soap whatever the document
  // wrote.
  const bool header = local == u"header";
  const std::u16string* value = FindAttribute(attributes, uri, local, u"message");
  if (!value) {
    ThrowSchemaError(header ? u"Required attribute 'message' missing on element: 'soap:header'"
                            : u"Required attribute 'message' missing on element: "
                              u"'soap:headerfault'");
  }
  message = ResolveQNameOrThrow(
      *value, scope,
      header ? u"Unresolvable namespace for attribute 'message' on element: 'soap:header'"
             : u"Unresolvable namespace for attribute 'message' on element: 'soap:headerfault'");
  value = FindAttribute(attributes, uri, local, u"part");
  if (!value) {
    ThrowSchemaError(header ? u"Required attribute 'part' missing on element: 'soap:header'"
                            : u"Required attribute 'part' missing on element: 'soap:headerfault'");
  }
  part = *value;
  value = FindAttribute(attributes, uri, local, u"use");
  if (!value) {
    ThrowSchemaError(header ? u"Required attribute 'use' missing on element: 'soap:header'"
                            : u"Required attribute 'use' missing on element: 'soap:headerfault'");
  }
  use = *value;
  ReadOptional(attributes, uri, local, u"encodingStyle", &encoding_style);
  ReadOptional(attributes, uri, local, u"namespace", &header_namespace);
}

xml::NodeHandler* SoapHeader::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                          std::u16string_view, const xml::AttributeMap& attributes,
                                          const xml::NamespaceScope& scope,
                                          xml::XmlElement& element) {
  if (!IsSoap(uri, local_name, u"headerfault")) return nullptr;
  // Each header fault is heap-allocated behind a unique_ptr. The returned handler pointer
  // therefore stays valid when the vector grows for a later sibling.
  header_faults.push_back(std::make_unique<SoapHeaderFault>());
  SoapHeaderFault* fault = header_faults.back().get();
  fault->SetNamespace(element.SharedNamespaceURI());
  fault->ProcessAttributes(uri, local_name, attributes, scope);
  return fault;
}

xml::NodeHandler* BindingMessage::CreateChild(std::u16string_view uri,
                                              std::u16string_view local_name, std::u16string_view,
                                              const xml::AttributeMap& attributes,
                                              const xml::NamespaceScope& scope,
                                              xml::XmlElement& element) {
  // body is a single record reused for each soap:body, while every soap:header gets its own heap
  // record, so any number of headers can be kept.
  if (IsSoap(uri, local_name, u"body")) {
    body.SetNamespace(element.SharedNamespaceURI());
    body.ProcessAttributes(uri, local_name, attributes, scope);
    return &body;
  }
  if (IsSoap(uri, local_name, u"header")) {
    headers.push_back(std::make_unique<SoapHeader>());
    SoapHeader* header = headers.back().get();
    header->SetNamespace(element.SharedNamespaceURI());
    header->ProcessAttributes(uri, local_name, attributes, scope);
    return header;
  }
  return nullptr;
}

void SoapFault::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                  const xml::AttributeMap& attributes, const xml::NamespaceScope&) {
  ReadOptional(attributes, uri, local, u"name", &name);
  ReadOptional(attributes, uri, local, u"use", &use);
  ReadOptional(attributes, uri, local, u"encodingStyle", &encoding_style);
  ReadOptional(attributes, uri, local, u"namespace", &fault_namespace);
}

xml::NodeHandler* BindingFault::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                            std::u16string_view,
                                            const xml::AttributeMap& attributes,
                                            const xml::NamespaceScope& scope,
                                            xml::XmlElement& element) {
  // Only a SOAP fault child is taken, and it fills the single soap_fault record.
  if (!IsSoap(uri, local_name, u"fault")) return nullptr;
  soap_fault.SetNamespace(element.SharedNamespaceURI());
  soap_fault.ProcessAttributes(uri, local_name, attributes, scope);
  return &soap_fault;
}

void BindingFault::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                     const xml::AttributeMap& attributes,
                                     const xml::NamespaceScope& scope) {
  // Here both name and message are optional. message is resolved only when present, but an unbound
  // prefix still throws.
  ReadOptional(attributes, uri, local, u"name", &name);
  if (const std::u16string* value = FindAttribute(attributes, uri, local, u"message")) {
    message = ResolveQNameOrThrow(
        *value, scope, u"Unresolvable namespace for attribute 'message' on element: 'fault'");
  }
}

xml::NodeHandler* BindingOperation::CreateChild(std::u16string_view uri,
                                                std::u16string_view local_name, std::u16string_view,
                                                const xml::AttributeMap& attributes,
                                                const xml::NamespaceScope& scope,
                                                xml::XmlElement& element) {
  // The SOAP operation element is checked before the core-WSDL gate, since it lives in a SOAP
  // namespace.
  if (IsSoap(uri, local_name, u"operation")) {
    soap_operation.SetNamespace(element.SharedNamespaceURI());
    soap_operation.ProcessAttributes(uri, local_name, attributes, scope);
    return &soap_operation;
  }
  if (uri != xml::kWsdlNamespace) return nullptr;
  // input and output get only a namespace here; their attributes are not read. Their soap:body and
  // soap:header children are handled by BindingMessage::CreateChild.
  if (local_name == u"input" || local_name == u"output") {
    BindingMessage& message = local_name == u"input" ? input : output;
    message.SetNamespace(namespace_);
    return &message;
  }
  if (local_name == u"fault") {
    // Binding faults are kept in insertion order in a vector, not keyed by name, so duplicate
    // names are all kept.
    faults.push_back(std::make_unique<BindingFault>());
    BindingFault* fault = faults.back().get();
    fault->SetNamespace(namespace_);
    fault->ProcessAttributes(uri, local_name, attributes, scope);
    return fault;
  }
  return nullptr;
}

void BindingOperation::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                         const xml::AttributeMap& attributes,
                                         const xml::NamespaceScope&) {
  ReadOptional(attributes, uri, local, u"name", &name);
}

xml::NodeHandler* Binding::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                       std::u16string_view, const xml::AttributeMap& attributes,
                                       const xml::NamespaceScope& scope, xml::XmlElement& element) {
  // A soap:binding child fills the single soap_binding record. Everything else must be a named
  // wsdl:operation.
  if (IsSoap(uri, local_name, u"binding")) {
    soap_binding.SetNamespace(element.SharedNamespaceURI());
    soap_binding.ProcessAttributes(uri, local_name, attributes, scope);
    return &soap_binding;
  }
  if (!IsWsdl(uri, local_name, u"operation")) return nullptr;
  const std::u16string& name = RequireName(
      attributes, uri, local_name, u"Required attribute 'name' missing on element: 'operation'.");
  return NewNamed(operations, name, namespace_, uri, local_name, attributes, scope);
}

void Binding::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                const xml::AttributeMap& attributes,
                                const xml::NamespaceScope& scope) {
  // type is required and resolved as a QName against the scope at the binding element.
  const std::u16string* value = FindAttribute(attributes, uri, local, u"type");
  if (!value) ThrowSchemaError(u"Required attribute 'type' missing on element: 'binding'");
  type = ResolveQNameOrThrow(*value, scope,
                             u"Unresolvable namespace for attribute 'type' on element: 'binding'");
}

// Linear scan over the binding's operations that returns the first whose stored, quoted
// soap_action equals action exactly, or nullptr if none does.
const BindingOperation* Binding::FindOperationBySoapAction(std::u16string_view action) const {
  for (const auto& operation : operations) {
    if (operation->soap_operation.soap_action == action) return operation.get();
  }
  return nullptr;
}

// ---- Definitions --------------------------------------------------------------

xml::NodeHandler* Definitions::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                           std::u16string_view, const xml::AttributeMap& attributes,
                                           const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only core WSDL children are handled here; documentation and extension elements get no handler.
  if (uri != xml::kWsdlNamespace) return nullptr;
  if (local_name == u"types") {
    // types takes target_namespace, which is filled only if ProcessAttributes ran first.
    // WsdlDocument::CreateChild calls it before returning this handler.
    types.SetNamespace(target_namespace);
    return &types;
  }
  if (local_name == u"message") {
    const std::u16string& name = RequireName(
        attributes, uri, local_name, u"Required attribute 'name' missing on element: 'message'.");
    // Top-level named records inherit the document's targetNamespace, not the element's own
    // namespace.
    return NewNamed(messages, name, target_namespace, uri, local_name, attributes, scope);
  }
  if (local_name == u"portType") {
    const std::u16string& name = RequireName(
        attributes, uri, local_name, u"Required attribute 'name' missing on element: 'portType'.");
    return NewNamed(port_types, name, target_namespace, uri, local_name, attributes, scope);
  }
  if (local_name == u"binding") {
    const std::u16string& name = RequireName(
        attributes, uri, local_name, u"Required attribute 'name' missing on element: 'binding'.");
    return NewNamed(bindings, name, target_namespace, uri, local_name, attributes, scope);
  }
  if (local_name == u"service") {
    const std::u16string& name = RequireName(
        attributes, uri, local_name, u"Required attribute 'name' missing on element: 'service'.");
    return NewNamed(services, name, target_namespace, uri, local_name, attributes, scope);
  }
  if (local_name == u"import") {
    // namespace must be present but its value is not kept. Only location is recorded, for the
    // caller to load.
    if (!FindAttribute(attributes, uri, local_name, u"namespace")) {
      ThrowSchemaError(u"Required attribute 'namespace' missing on element: 'import'.");
    }
    const std::u16string* location = FindAttribute(attributes, uri, local_name, u"location");
    if (!location) ThrowSchemaError(u"Required attribute 'location' missing on element: 'import'.");
    import_locations.push_back(*location);
    return nullptr;  // the import's content is ignored
  }
  return nullptr;
}

void Definitions::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                    const xml::AttributeMap& attributes,
                                    const xml::NamespaceScope&) {
  ReadOptional(attributes, uri, local, u"name", &name);
  if (const std::u16string* value = FindAttribute(attributes, uri, local, u"targetNamespace")) {
    target_namespace = *value;
  }
}

bool Definitions::EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                             xml::XmlElement&) {
  // Only the four named tables are sealed; types is left as it is.
  messages.Seal();
  port_types.Seal();
  bindings.Seal();
  services.Seal();
  return true;
}

Definitions::Definitions() = default;
Definitions::~Definitions() = default;

void Definitions::MergeFrom(Definitions& imported) {
  // types merges first, then each named table takes entries from the import through MergeMissing.
  // imported is passed non-const.
  types.MergeFrom(imported.types);
  messages.MergeMissing(imported.messages);
  port_types.MergeMissing(imported.port_types);
  bindings.MergeMissing(imported.bindings);
  services.MergeMissing(imported.services);
}

xml::NodeHandler* WsdlDocument::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                            std::u16string_view,
                                            const xml::AttributeMap& attributes,
                                            const xml::NamespaceScope& scope, xml::XmlElement&) {
  // ProcessAttributes runs before the handler is returned, so targetNamespace is known when
  // children are created.
  if (IsWsdl(uri, local_name, u"definitions")) {
    definitions.ProcessAttributes(uri, local_name, attributes, scope);
    return &definitions;
  }
  // A bare schema at the top level is accepted from any of the three schema namespaces. Its
  // targetNamespace is required, and the handler comes from SchemaFor.
  if (local_name == u"schema" && IsSchemaNamespace(uri)) {
    const std::u16string* tns = FindSchemaAttribute(attributes, local_name, u"targetNamespace");
    if (!tns) {
      ThrowSchemaError(u"Required attribute 'targetNamespace' missing on element: 'schema'.");
    }
    return definitions.types.SchemaFor(*tns, uri, attributes, scope);
  }
  return nullptr;
}

// ---- Shared helpers -----------------------------------------------------------

const std::u16string* FindAttribute(const xml::AttributeMap& attributes,
                                    std::u16string_view element_ns,
                                    std::u16string_view element_local, std::u16string_view name) {
  // Unqualified attributes are keyed by the owning element's namespace and local name plus the
  // attribute name, with the fourth slot empty.
  auto it = attributes.find(xml::AttributeKeyView{element_ns, element_local, name, {}});
  return it == attributes.end() ? nullptr : &it->second->GetValue();
}

const std::u16string* FindSchemaAttribute(const xml::AttributeMap& attributes,
                                          std::u16string_view element_local,
                                          std::u16string_view name) {
  // The three schema namespaces are tried in this order, and the first hit wins.
  for (std::u16string_view ns :
       {xml::kXmlSchemaNamespace, xml::kXmlSchema1999Namespace, xml::kXmlSchema2000Namespace}) {
    if (const std::u16string* value = FindAttribute(attributes, ns, element_local, name)) {
      return value;
    }
  }
  return nullptr;
}

const std::u16string* FindQualifiedAttribute(const xml::AttributeMap& attributes,
                                             std::u16string_view ns, std::u16string_view name) {
  // The key puts ns in both the first and fourth slots and name in the second, unlike
  // FindAttribute, which puts the element's names there.
  auto it = attributes.find(xml::AttributeKeyView{ns, name, {}, ns});
  return it == attributes.end() ? nullptr : &it->second->GetValue();
}

// Splits at the first colon, so "a:b:c" gives prefix "a" and local "b:c". With no colon the empty
// prefix is looked up, so an unprefixed name takes the scope's default namespace. An unbound
// prefix returns false and leaves out unchanged.
bool ResolveQName(std::u16string_view value, const xml::NamespaceScope& scope, QName* out) {
  const size_t colon = value.find(u':');
  const std::u16string_view prefix =
      colon == std::u16string_view::npos ? std::u16string_view() : value.substr(0, colon);
  const std::u16string_view local =
      colon == std::u16string_view::npos ? value : value.substr(colon + 1);
  const xml::SharedString* bound = scope.Find(prefix);
  if (!bound) return false;
  out->ns = *bound;
  out->name.assign(local);
  return true;
}

// Wraps ResolveQName, turning failure into a schema error carrying the caller's message.
QName ResolveQNameOrThrow(std::u16string_view value, const xml::NamespaceScope& scope,
                          std::u16string_view unresolvable) {
  QName out;
  if (!ResolveQName(value, scope, &out)) ThrowSchemaError(unresolvable);
  return out;
}

// Matches the current schema namespace and the two older ones that FindSchemaAttribute also tries.
bool IsSchemaNamespace(std::u16string_view uri) {
  return uri == xml::kXmlSchemaNamespace || uri == xml::kXmlSchema1999Namespace ||
         uri == xml::kXmlSchema2000Namespace;
}

// Covers both SOAP binding versions, for IsSoap and Port::CreateChild.
bool IsSoapBindingNamespace(std::u16string_view uri) {
  return uri == xml::kWsdlSoap11Namespace || uri == xml::kWsdlSoap12Namespace;
}

}  // namespace wsdl
