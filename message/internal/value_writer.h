// The value writer of the envelope serializer: a simple value, an encoded or
// literal array, or a struct, as the element it is written as, typed by the
// WSDL reader. Nested values are written as they are met, each array's items
// by one loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/dorvish.h"
#include "message/digest_block_types.h"
#include "message/internal/tag_writer.h"
#include "message/soap_message.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"

namespace message::internal {

using com::SucceededTrue;

// A type of the digest header blocks, written from its own definition.
inline bool IsDigestType(std::u16string_view name, std::u16string_view ns) {
  return ns == xml::kDigestAuthNamespace && !DigestBlockMembers(name).empty();
}
inline bool IsSimpleTypeNs(std::u16string_view ns) {
  return xml::IsXmlSchemaNamespace(ns) || xml::IsSoapEncodingNamespace(ns);
}

class ValueWriter : public TagWriter {
 public:
  // `max_depth`: the deepest nesting of structs and arrays written; a deeper
  // value is a Server fault.
  ValueWriter(SoapMessage& message, Idorvish2* reader, int max_depth)
      : message_(message),
        reader_(reader),
        version_(message.GetSoapVersion()),
        max_depth_(max_depth) {}

  // Value writers: false means the value cannot be written (what was written
  // of it is then thrown away with the whole document).
  bool Value(const Place& place, std::u16string_view prefix, std::u16string_view ns,
             std::u16string_view name, std::u16string_view type, std::u16string_view type_ns,
             const VARIANT& value, std::u16string_view encoding, bool literal, Extras extras);
  bool Complex(const Place& place, std::u16string_view prefix, std::u16string_view ns,
               std::u16string_view name, std::u16string_view type, std::u16string_view type_ns,
               const VARIANT& value, std::u16string_view encoding, bool literal, Extras extras);

 protected:
  SoapMessage& message_;
  Idorvish2* reader_;
  const int version_;

 private:
  // A struct member's described type, asked of the reader once per message:
  // every item of an array of structs asks the same questions.
  struct MemberType {
    std::u16string type, type_ns;
  };
  struct MemberKeyView {
    std::u16string_view type, type_ns, name, ns;
    auto operator<=>(const MemberKeyView&) const = default;
  };
  struct MemberKey {
    std::u16string type, type_ns, name, ns;
    MemberKeyView View() const { return {type, type_ns, name, ns}; }
  };
  struct MemberKeyLess {
    using is_transparent = void;
    static MemberKeyView V(const MemberKey& k) { return k.View(); }
    static MemberKeyView V(const MemberKeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return V(a) < V(b);
    }
  };
  using TypeCache = std::map<MemberKey, std::optional<MemberType>, MemberKeyLess>;
  // The cached answer for `key`, asked with `ask` on a miss; null when the
  // reader has none.
  template <typename Ask>
  const MemberType* Described(TypeCache& cache, const MemberKeyView& key, Ask ask);
  // Null when the reader does not describe the member.
  const MemberType* StructMemberType(std::u16string_view type, std::u16string_view type_ns,
                                     std::u16string_view name, std::u16string_view ns);
  // A complex type's base type; null when the reader has none.
  const MemberType* BaseType(std::u16string_view type, std::u16string_view type_ns);
  const MemberType* LookUpBaseType(std::u16string_view type, std::u16string_view type_ns);

  // The form of an array's items and the faults of those that cannot be
  // written.
  struct ArrayItems {
    std::u16string_view prefix, ns, name;  // each item's element
    std::u16string_view type, type_ns;
    std::u16string_view encoding;
    bool literal;
    const char16_t* access_failure;  // the array's data cannot be reached
    const char16_t* simple_failure;
    const char16_t* array_failure;
    const char16_t* struct_failure;
  };
  // Writes `array`'s cells, in storage order, as the items of `tag`.
  void Items(Tag& tag, const Place& place, Extras extras, SAFEARRAY* array,
             const ArrayItems& items);
  bool EncodedArray(Tag& tag, const Place& place, Extras extras, std::u16string_view type,
                    std::u16string_view type_ns, const VARIANT& value,
                    std::u16string_view encoding);
  bool LiteralArray(Tag& tag, const Place& place, Extras extras, std::u16string_view type,
                    std::u16string_view type_ns, const VARIANT& value);
  bool Struct(Tag& tag, const Place& place, Extras extras, std::u16string_view type,
              std::u16string_view type_ns, const VARIANT& value, std::u16string_view encoding,
              bool literal);
  // Writes one member; false when it cannot be written, and *described false
  // (nothing written) when the reader does not describe it.
  bool Member(const Tag& parent, std::u16string_view children_in_force,
              const MemberType* member_type, std::u16string_view name, std::u16string_view ns,
              const VARIANT& value, std::u16string_view encoding, bool literal);

  // A struct type's members in the order its first struct had them, with
  // their described types: the structs of an array repeat that order, so a
  // member is found by its place before it is looked up by its names.
  struct StructShape {
    std::u16string type, type_ns;
    struct Entry {
      std::u16string name, ns;
      const MemberType* type;  // null: not described
    };
    std::vector<Entry> members;
  };
  StructShape& ShapeOf(std::u16string_view type, std::u16string_view type_ns);
  // The described type of the member at `index` of a struct of `shape`.
  const MemberType* MemberAt(StructShape& shape, size_t index, std::u16string_view name,
                             std::u16string_view ns);
  void SetNil(Tag& tag, std::u16string_view schema_ns);
  bool WriteText(int code, const VARIANT& value, ValueText* text);
  // "prefix:name" with the prefix bound on `tag`; the bare name when `ns` is
  // empty. The text lives in scratch_ until the next call.
  std::u16string_view QualifiedValue(Tag& tag, std::u16string_view prefix, std::u16string_view ns,
                                     std::u16string_view name);

  // Guards against values that contain themselves or nest past what the
  // stack can hold.
  const int max_depth_;
  int depth_ = 0;
  std::vector<IUnknown*> open_structs_;  // identities on the path being written
  std::u16string scratch_;
  std::string ascii_;
  TypeCache member_types_;
  TypeCache base_types_;
  // The last answer of BaseType (null: none yet, or none found), for the
  // type it was asked for.
  const MemberType* last_base_ = nullptr;
  std::u16string last_base_type_, last_base_type_ns_;
  std::vector<std::unique_ptr<StructShape>> shapes_;
};

}  // namespace message::internal
