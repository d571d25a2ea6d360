/*
 * Builds an in-memory model of the XML Schema parts of a WSDL document as the SAX parse runs. Each
 * handler's CreateChild looks at a child element in a schema namespace, makes or reuses the object
 * that models it and returns it as that child's handler. Elements it does not model get nullptr.
 * ProcessAttributes fills a node from its attributes and resolves prefixed names against the
 * namespace scope. Types keeps one Schema per target namespace; each Schema collects its named
 * elements, complex types and simple types and seals them at its end tag. Anonymous types get
 * generated names when their element ends, and ComplexType answers member, base and array
 * questions from the finished tree.
 */
#include "wsdl/schema_model.h"

#include <algorithm>

#include "platform/base/base.h"
#include "xml/namespaces.h"

namespace wsdl {
namespace {

// True only when both the local name matches and the URI is a schema namespace; a child named
// "element" in any other namespace gets no handler.
bool Is(std::u16string_view uri, std::u16string_view local, std::u16string_view want) {
  return local == want && IsSchemaNamespace(uri);
}

// Both the SOAP 1.1 and SOAP 1.2 encoding namespaces count, so either can mark an arrayType
// attribute.
bool IsSoapEncoding(std::u16string_view uri) {
  return uri == xml::kSoap11EncodingNamespace || uri == xml::kSoap12EncodingNamespace;
}

// A fresh name for an anonymous type: a GUID's 36-character text.
std::u16string GeneratedTypeName() {
  // The name is used as a type's local name, so each call makes a new GUID. Two anonymous types
  // never share a generated name.
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) throw QVWebServicesDescFault(kInternalError, kMemoryFailure);
  char16_t buffer[64] = {};
  const int written = StringFromGUID2(guid, buffer, 64);
  // StringFromGUID2 counts the terminating null in its result, so one is taken off; a result of 0
  // gives empty text. A 38-character braced GUID returns 39, keeps 38, and loses the braces below
  // to leave 36.
  std::u16string_view text(buffer, written > 0 ? size_t(written - 1) : 0);
  if (text.size() >= 2 && text.front() == u'{' && text.back() == u'}') {
    text = text.substr(1, text.size() - 2);
  }
  return std::u16string(text);
}

// A ref item is named by the element it refers to, while other items are named by their declared
// type.
QName ItemOf(const SchemaElement& item) {
  if (item.is_ref) return QName{item.GetNamespace(), item.name};
  return item.type;
}

}  // namespace

// ---- Attributes -------------------------------------------------------------

void SchemaAttribute::ProcessAttributes(std::u16string_view, std::u16string_view local,
                                        const xml::AttributeMap& attributes,
                                        const xml::NamespaceScope& scope) {
  // A name takes precedence, and type is read only alongside it. A ref is read only when there is
  // no name. With neither, the attribute falls back to xsd:anyType.
  if (const std::u16string* n = FindSchemaAttribute(attributes, local, u"name")) {
    name = *n;
    if (const std::u16string* t = FindSchemaAttribute(attributes, local, u"type")) {
      type = ResolveQNameOrThrow(
          *t, scope, u"Unresolvable namespace for attribute 'type' on element: 'attribute'");
    }
  } else if (const std::u16string* r = FindSchemaAttribute(attributes, local, u"ref")) {
    ref = ResolveQNameOrThrow(
        *r, scope, u"Unresolvable namespace for attribute 'ref' on element: 'attribute'");
    is_ref = true;
  } else {
    type = QName{std::u16string(xml::kXmlSchemaNamespace), u"anyType"};
  }
}

void ArrayTypeAttribute::ProcessAttributes(std::u16string_view uri, std::u16string_view local,
                                           const xml::AttributeMap& attributes,
                                           const xml::NamespaceScope& scope) {
  // The base pass comes first so that name, type or ref are filled before the arrayType value is
  // read.
  SchemaAttribute::ProcessAttributes(uri, local, attributes, scope);
  const std::u16string* value =
      FindQualifiedAttribute(attributes, xml::kWsdlNamespace, u"arrayType");
  if (!value) return;
  QName resolved = ResolveQNameOrThrow(
      *value, scope, u"Unresolvable namespace for attribute 'arrayType' on element: 'attribute'");
  item_type.ns = std::move(resolved.ns);
  const std::u16string_view name = resolved.name;
  // The last '[' splits the item type from the dimensions. For example, a resolved name "int[,]"
  // gives item "int" and dimensions "[,]", and "string" with no bracket leaves dimensions
  // untouched.
  const size_t bracket = name.rfind(u'[');
  if (bracket == std::u16string_view::npos) {
    item_type.name = std::move(resolved.name);
  } else {
    dimensions = name.substr(bracket);
    item_type.name = name.substr(0, bracket);
  }
}

// ---- Sequences and derivations ---------------------------------------------

xml::NodeHandler* Sequence::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                        std::u16string_view, const xml::AttributeMap& attributes,
                                        const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only schema-namespace element children become members; any other child of a sequence or all is
  // not modelled.
  if (!Is(uri, local_name, u"element")) return nullptr;
  SchemaElement& element = elements.emplace_back();
  element.SetSchema(schema_);
  // SetSchema comes before ProcessAttributes because reading form="qualified" needs the schema's
  // target namespace.
  element.ProcessAttributes(uri, local_name, attributes, scope);
  return &element;
}

bool Sequence::EndElement(std::u16string_view uri, std::u16string_view local_name,
                          std::u16string_view qualified_name, xml::XmlElement& element) {
  // No more children arrive once the sequence ends, so spare vector capacity is dropped.
  elements.shrink_to_fit();
  return SchemaComponent::EndElement(uri, local_name, qualified_name, element);
}

// A literal array is exactly one element with minOccurs "0" and maxOccurs unbounded. *item is
// written only when the answer is true.
bool Sequence::IsLiteralArray(const SchemaElement** item) const {
  if (elements.size() != 1) return false;
  const SchemaElement& only = elements.front();
  if (!only.min_occurs_zero || !only.max_occurs_unbounded) return false;
  *item = &only;
  return true;
}

xml::NodeHandler* Restriction::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                           std::u16string_view, const xml::AttributeMap& attrs,
                                           const xml::NamespaceScope& scope, xml::XmlElement&) {
  if (Is(uri, local_name, u"attribute")) {
    // ref stays empty without a ref attribute, so the arrayType test below fails for plain
    // attributes.
    QName ref;
    if (const std::u16string* r = FindSchemaAttribute(attrs, local_name, u"ref")) {
      ref = ResolveQNameOrThrow(
          *r, scope, u"Unresolvable namespace for attribute 'ref' on element: 'attribute'");
    }
    // A soapenc:arrayType ref marks the restriction as an encoded array. A later arrayType
    // attribute reuses the same object and overwrites its fields.
    if (ref.name == u"arrayType" && IsSoapEncoding(ref.ns)) {
      is_array = true;
      if (!array_type) array_type = std::make_unique<ArrayTypeAttribute>();
      array_type->ProcessAttributes(uri, local_name, attrs, scope);
      return array_type.get();
    }
    // Each attribute is heap-owned, so the raw pointer handed back stays valid as the vector
    // grows.
    auto attribute = std::make_unique<SchemaAttribute>();
    SchemaAttribute* raw = attribute.get();
    attributes.push_back(std::move(attribute));
    raw->ProcessAttributes(uri, local_name, attrs, scope);
    return raw;
  }
  // sequence and all share one Sequence object, so a second one adds to the same element list.
  if (Is(uri, local_name, u"sequence") || Is(uri, local_name, u"all")) {
    sequence.SetSchema(schema_);
    return &sequence;
  }
  return nullptr;
}

void Restriction::ProcessAttributes(std::u16string_view, std::u16string_view local,
                                    const xml::AttributeMap& attributes,
                                    const xml::NamespaceScope& scope) {
  if (const std::u16string* b = FindSchemaAttribute(attributes, local, u"base")) {
    base = ResolveQNameOrThrow(
        *b, scope, u"Unresolvable namespace for attribute 'base' on element: 'restriction'");
  }
}

xml::NodeHandler* Extension::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                         std::u16string_view, const xml::AttributeMap& attrs,
                                         const xml::NamespaceScope& scope, xml::XmlElement&) {
  if (Is(uri, local_name, u"attribute")) {
    auto attribute = std::make_unique<SchemaAttribute>();
    SchemaAttribute* raw = attribute.get();
    attributes.push_back(std::move(attribute));
    raw->ProcessAttributes(uri, local_name, attrs, scope);
    return raw;
  }
  if (Is(uri, local_name, u"sequence") || Is(uri, local_name, u"all")) {
    sequence.SetSchema(schema_);
    return &sequence;
  }
  return nullptr;
}

void Extension::ProcessAttributes(std::u16string_view, std::u16string_view local,
                                  const xml::AttributeMap& attributes,
                                  const xml::NamespaceScope& scope) {
  if (const std::u16string* b = FindSchemaAttribute(attributes, local, u"base")) {
    base = ResolveQNameOrThrow(
        *b, scope, u"Unresolvable namespace for attribute 'base' on element: 'extension'");
  }
}

// A restriction child and an extension child each set their own flag. Both can end up true if both
// appear.
xml::NodeHandler* Content::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                       std::u16string_view, const xml::AttributeMap& attributes,
                                       const xml::NamespaceScope& scope, xml::XmlElement&) {
  if (Is(uri, local_name, u"restriction")) {
    restriction.SetSchema(schema_);
    restriction.ProcessAttributes(uri, local_name, attributes, scope);
    is_restriction = true;
    return &restriction;
  }
  if (Is(uri, local_name, u"extension")) {
    extension.SetSchema(schema_);
    extension.ProcessAttributes(uri, local_name, attributes, scope);
    is_extension = true;
    return &extension;
  }
  return nullptr;
}

// ---- Types -------------------------------------------------------------------

xml::NodeHandler* ComplexType::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                           std::u16string_view, const xml::AttributeMap& attrs,
                                           const xml::NamespaceScope& scope, xml::XmlElement&) {
  if (Is(uri, local_name, u"sequence") || Is(uri, local_name, u"all")) {
    sequence.SetSchema(schema_);
    return &sequence;
  }
  // complexContent and simpleContent each have one slot, created on first sight and reused after
  // that. has_content records that either was seen.
  if (Is(uri, local_name, u"complexContent") || Is(uri, local_name, u"simpleContent")) {
    has_content = true;
    const bool complex = local_name == u"complexContent";
    std::unique_ptr<Content>& slot = complex ? complex_content : simple_content;
    if (!slot) slot = std::make_unique<Content>();
    Content& content = *slot;
    (complex ? is_complex_content : is_simple_content) = true;
    content.SetSchema(schema_);
    return &content;
  }
  if (Is(uri, local_name, u"attribute")) {
    auto attribute = std::make_unique<SchemaAttribute>();
    SchemaAttribute* raw = attribute.get();
    attributes.push_back(std::move(attribute));
    raw->ProcessAttributes(uri, local_name, attrs, scope);
    return raw;
  }
  return nullptr;
}

// Searches the type's own sequence first, then the complexContent extension's, then its
// restriction's, and the first name-and-namespace match wins. simpleContent is not searched. For a
// ref the member's type is the referenced element's qualified name.
bool ComplexType::FindMember(std::u16string_view name, std::u16string_view ns, QName* type,
                             bool* is_ref) const {
  const std::vector<SchemaElement>* lists[] = {
      &sequence.elements,
      is_complex_content ? &complex_content->extension.sequence.elements : nullptr,
      is_complex_content ? &complex_content->restriction.sequence.elements : nullptr,
  };
  for (const auto* list : lists) {
    if (!list) continue;
    for (const auto& e : *list) {
      // A declaration with neither name nor ref has no name to match.
      if (e.name.empty() || e.name != name || e.GetNamespace() != ns) continue;
      *is_ref = e.is_ref;
      *type = e.is_ref ? QName{e.GetNamespace(), e.name} : e.type;
      return true;
    }
  }
  return false;
}

bool ComplexType::GetBaseType(QName* base) const {
  // A type derived from nothing (a plain sequence or all) still answers, with
  // an empty base: callers take a base outside the encoding and schema
  // namespaces for a struct, and failing here would reject the commonest way
  // of declaring one.
  *base = QName{};
  // complexContent wins over simpleContent, and within the chosen content a restriction base wins
  // over an extension base.
  const Content* content = is_complex_content
                               ? complex_content.get()
                               : (is_simple_content ? simple_content.get() : nullptr);
  if (content && content->is_restriction) {
    *base = content->restriction.base;
  } else if (content && content->is_extension) {
    *base = content->extension.base;
  }
  return true;
}

// Order of checks: a literal array in the type's own sequence, then a SOAP-encoded array
// restriction, then a literal array inside the restriction's sequence.
bool ComplexType::GetArrayItemType(QName* item_type) const {
  const SchemaElement* item = nullptr;
  if (sequence.IsLiteralArray(&item)) {
    *item_type = ItemOf(*item);
    return true;
  }
  if (!complex_content) return false;
  const Restriction& r = complex_content->restriction;
  if (!r.is_array) {
    if (!r.sequence.IsLiteralArray(&item)) return false;
    *item_type = ItemOf(*item);
    return true;
  }
  *item_type = r.array_type->item_type;
  return true;
}

// Covers only the literal forms, and also gives the item element's qualified name. Encoded arrays
// are not recognised here.
bool ComplexType::GetLiteralArrayItem(QName* item_type, QName* item_element) const {
  const SchemaElement* item = nullptr;
  if (!sequence.IsLiteralArray(&item) &&
      !(complex_content && complex_content->restriction.sequence.IsLiteralArray(&item))) {
    return false;
  }
  *item_type = ItemOf(*item);
  *item_element = QName{item->GetNamespace(), item->name};
  return true;
}

// Rank is one more than the commas in the dimensions. "[]" gives 1 and "[,,]" gives 3, and
// anything that is not an encoded array is rank 1.
int32_t ComplexType::GetArrayRank() const {
  if (!complex_content || !complex_content->restriction.is_array) return 1;
  const Restriction& r = complex_content->restriction;
  const std::u16string_view dimensions = r.array_type->dimensions;
  return 1 + int32_t(std::count(dimensions.begin(), dimensions.end(), u','));
}

xml::NodeHandler* SimpleType::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                          std::u16string_view, const xml::AttributeMap& attributes,
                                          const xml::NamespaceScope& scope, xml::XmlElement&) {
  // A simple type models only its restriction; list, union and any other child are ignored.
  if (!Is(uri, local_name, u"restriction")) return nullptr;
  restriction.SetSchema(schema_);
  restriction.ProcessAttributes(uri, local_name, attributes, scope);
  is_restriction = true;
  return &restriction;
}

// ---- Elements ----------------------------------------------------------------

xml::NodeHandler* SchemaElement::CreateChild(std::u16string_view uri,
                                             std::u16string_view local_name, std::u16string_view,
                                             const xml::AttributeMap&, const xml::NamespaceScope&,
                                             xml::XmlElement&) {
  const bool complex = Is(uri, local_name, u"complexType");
  if (!complex && !Is(uri, local_name, u"simpleType")) return nullptr;
  // A second anonymous type child replaces the first. anonymous_complex_ records which kind is
  // held, for the cast at the end tag.
  if (complex) {
    anonymous_ = std::make_unique<ComplexType>();
  } else {
    anonymous_ = std::make_unique<SimpleType>();
  }
  anonymous_complex_ = complex;
  if (schema_) anonymous_->SetNamespace(schema_->target_namespace);
  anonymous_->SetSchema(schema_);
  return anonymous_.get();
}

void SchemaElement::ProcessAttributes(std::u16string_view, std::u16string_view local,
                                      const xml::AttributeMap& attributes,
                                      const xml::NamespaceScope& scope) {
  // Only a named element reads minOccurs, maxOccurs and form after this branch. A ref reads them
  // too, while the anyType fallback returns early and keeps the defaults.
  if (const std::u16string* n = FindSchemaAttribute(attributes, local, u"name")) {
    name = *n;
    if (const std::u16string* t = FindSchemaAttribute(attributes, local, u"type")) {
      type = ResolveQNameOrThrow(
          *t, scope, u"Unresolvable namespace for attribute 'type' on element: 'element'");
    }
  } else if (const std::u16string* r = FindSchemaAttribute(attributes, local, u"ref")) {
    QName ref = ResolveQNameOrThrow(
        *r, scope, u"Unresolvable namespace for attribute 'ref' on element: 'element'");
    // A ref's namespace and local name become the element's own, so lookups see it under the
    // referenced element's qualified name.
    namespace_ = std::move(ref.ns);
    name = std::move(ref.name);
    is_ref = true;
  } else {
    type = QName{std::u16string(xml::kXmlSchemaNamespace), u"anyType"};
    return;
  }
  if (const std::u16string* v = FindSchemaAttribute(attributes, local, u"minOccurs")) {
    // Only the exact text "0" counts, so "00" or "1" leave min_occurs_zero false.
    min_occurs_zero = *v == u"0";
  }
  if (const std::u16string* v = FindSchemaAttribute(attributes, local, u"maxOccurs")) {
    // Besides "unbounded", "*" is also taken as unbounded.
    max_occurs_unbounded = *v == u"unbounded" || *v == u"*";
  }
  // Only "qualified" and "unqualified" are accepted. Any other value goes to ThrowSchemaError with
  // the message below.
  if (const std::u16string* f = FindSchemaAttribute(attributes, local, u"form")) {
    form_unqualified = *f == u"unqualified";
    if (*f == u"qualified") {
      // A ref keeps the namespace of the element it names.
      if (!is_ref && schema_) namespace_ = schema_->target_namespace;
    } else if (!form_unqualified) {
      ThrowSchemaError(u"Illegal value for attribute 'form' on element: 'element'");
    }
  }
}

bool SchemaElement::EndElement(std::u16string_view uri, std::u16string_view local_name,
                               std::u16string_view qualified_name, xml::XmlElement& element) {
  Schema* schema = schema_;
  // The schema-wide elementFormDefault applies only to non-ref elements that did not say
  // form="unqualified".
  if (!is_ref && schema && schema->qualified && !form_unqualified) {
    namespace_ = schema->target_namespace;
  }
  // The anonymous type's children have all been parsed by now, so it can be named and handed over.
  // The element's type then points at the generated name in the schema's target namespace.
  if (anonymous_ && schema) {
    std::u16string generated = GeneratedTypeName();
    type = QName{schema->target_namespace, generated};
    if (anonymous_complex_) {
      // The static_cast matches the kind chosen in CreateChild, as recorded in anonymous_complex_.
      std::unique_ptr<ComplexType> anonymous(static_cast<ComplexType*>(anonymous_.release()));
      anonymous->name = std::move(generated);
      schema->complex_types.Add(std::move(anonymous));
    } else {
      std::unique_ptr<SimpleType> anonymous(static_cast<SimpleType*>(anonymous_.release()));
      anonymous->name = std::move(generated);
      schema->simple_types.Add(std::move(anonymous));
    }
  }
  return SchemaComponent::EndElement(uri, local_name, qualified_name, element);
}

// ---- Schemas -----------------------------------------------------------------

xml::NodeHandler* Schema::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                      std::u16string_view, const xml::AttributeMap& attributes,
                                      const xml::NamespaceScope& scope, xml::XmlElement&) {
  // Only top-level elements, complexTypes and simpleTypes are modelled, and each must carry a
  // name.
  if (!IsSchemaNamespace(uri)) return nullptr;
  // SetSchema runs before ProcessAttributes because SchemaElement reads the schema's target
  // namespace while handling form="qualified".
  auto prepare = [&](auto* handler) {
    handler->SetNamespace(target_namespace);
    handler->SetSchema(this);
    handler->ProcessAttributes(uri, local_name, attributes, scope);
    return handler;
  };
  if (local_name == u"element") {
    const std::u16string* name = FindSchemaAttribute(attributes, local_name, u"name");
    if (!name) ThrowSchemaError(u"Required attribute 'name' missing on element: 'element'.");
    return prepare(AddNamed(elements, *name));
  }
  if (local_name == u"complexType") {
    const std::u16string* name = FindSchemaAttribute(attributes, local_name, u"name");
    if (!name) ThrowSchemaError(u"Required attribute 'name' missing on element: 'complexType'.");
    return prepare(AddNamed(complex_types, *name));
  }
  if (local_name == u"simpleType") {
    const std::u16string* name = FindSchemaAttribute(attributes, local_name, u"name");
    if (!name) ThrowSchemaError(u"Required attribute 'name' missing on element: 'simpleType'.");
    return prepare(AddNamed(simple_types, *name));
  }
  return nullptr;
}

void Schema::ProcessAttributes(std::u16string_view, std::u16string_view local,
                               const xml::AttributeMap& attributes, const xml::NamespaceScope&) {
  // A schema without targetNamespace is rejected. Only an elementFormDefault of exactly
  // "qualified" turns qualification on.
  const std::u16string* tns = FindSchemaAttribute(attributes, local, u"targetNamespace");
  if (!tns) ThrowSchemaError(u"Required attribute 'targetNamespace' missing on element: 'schema'");
  target_namespace = *tns;
  if (const std::u16string* form = FindSchemaAttribute(attributes, local, u"elementFormDefault")) {
    qualified = *form == u"qualified";
  }
}

bool Schema::EndElement(std::u16string_view, std::u16string_view, std::u16string_view,
                        xml::XmlElement&) {
  // Sealing runs at the schema's end tag, after every top-level child has been added.
  elements.Seal();
  simple_types.Seal();
  complex_types.Seal();
  return true;
}

// Only entries this schema lacks are taken from the other schema; existing ones are kept.
void Schema::MergeFrom(Schema& other) {
  elements.MergeMissing(other.elements);
  simple_types.MergeMissing(other.simple_types);
  complex_types.MergeMissing(other.complex_types);
}

Schema* Types::SchemaFor(std::u16string_view target_namespace, std::u16string_view element_ns,
                         const xml::AttributeMap& attributes, const xml::NamespaceScope& scope) {
  // There is one Schema per target namespace. A later schema element with the same target
  // namespace gets the existing object without its attributes being read, so its
  // elementFormDefault is not applied and its children join the first one's lists.
  auto [it, inserted] = schemas.try_emplace(std::u16string(target_namespace), nullptr);
  if (!inserted) return it->second.get();
  it->second = std::make_unique<Schema>();
  it->second->SetNamespace(element_ns);
  it->second->ProcessAttributes(element_ns, u"schema", attributes, scope);
  return it->second.get();
}

xml::NodeHandler* Types::CreateChild(std::u16string_view uri, std::u16string_view local_name,
                                     std::u16string_view, const xml::AttributeMap& attributes,
                                     const xml::NamespaceScope& scope, xml::XmlElement&) {
  if (!Is(uri, local_name, u"schema")) return nullptr;
  // The target namespace is required before lookup because it is the key in schemas.
  const std::u16string* tns = FindSchemaAttribute(attributes, local_name, u"targetNamespace");
  if (!tns) {
    ThrowSchemaError(u"Required attribute 'targetNamespace' missing on element: 'schema'.");
  }
  return SchemaFor(*tns, uri, attributes, scope);
}

void Types::MergeFrom(Types& other) {
  // A namespace not yet present is moved over, which leaves the other side's pointer null; null
  // entries are skipped. A namespace present on both sides is merged member by member.
  for (auto& [tns, schema] : other.schemas) {
    if (!schema) continue;
    auto it = schemas.find(tns);
    if (it == schemas.end()) {
      schemas.emplace(tns, std::move(schema));
    } else {
      it->second->MergeFrom(*schema);
    }
  }
}

}  // namespace wsdl
