// Accessor: what the message parsers keep of one element that carries a value
// (a header block, the method wrapper, a parameter, a multi-reference element,
// a struct member, an array item, the fault detail). The value decoders work
// on these records: the parser keeps no tree of such elements, only these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "xml/shared_string.h"
#include "xml/xml_element.h"

namespace message {

// Largest array the decoders build, in items; a declared size above it is
// refused before anything is allocated.
inline constexpr int64_t kMaxArrayItems = int64_t{1} << 20;
// Most dimensions an array may declare.
inline constexpr int kMaxArrayRank = 32;

// Array attributes. `dims` and `offsets` are in written order; an
// unspecified first size holds 0 so that the positions stay aligned.
struct ArrayShape {
  std::vector<int32_t> dims;
  std::vector<int32_t> offsets;
  int64_t declared_count = -1;  // -1: first size unspecified
  xml::SharedString item_type_name;
  xml::SharedString item_type_namespace;
};

struct Accessor;
// Accessors live in their parse's arena: releasing one only destroys it.
struct AccessorDelete {
  void operator()(Accessor* accessor) const;
};
using AccessorPtr = std::unique_ptr<Accessor, AccessorDelete>;

// A record's child records, in order. The list and its children live in the
// parse's arena, which takes the list's space back with everything else: a
// leaf, most records, costs the empty list alone.
class AccessorList {
 public:
  AccessorList() = default;
  AccessorList(const AccessorList&) = delete;
  AccessorList& operator=(const AccessorList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Accessor* operator[](size_t i) const { return items_[i]; }
  Accessor* const* begin() const { return items_; }
  Accessor* const* end() const { return items_ + size_; }

  // Appends `child`, which the list then owns; grows in `arena`.
  void push_back(AccessorPtr child, std::pmr::memory_resource* arena);
  // Destroys the children (their memory is the arena's).
  void DestroyAll();

 private:
  Accessor** items_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

struct Accessor {
  Accessor() = default;
  ~Accessor() {
    children.DestroyAll();
    delete rare_;
  }
  Accessor(const Accessor&) = delete;
  Accessor& operator=(const Accessor&) = delete;

  uint8_t soap_version = 11;
  bool has_encoding_style : 1 = false;
  bool has_href : 1 = false;
  bool has_type : 1 = false;
  bool has_array_shape : 1 = false;           // arrayType or arraySize given
  bool inherited_encoding_style : 1 = false;  // encoding_style is not the element's own
  // Header blocks only.
  bool must_understand : 1 = false;
  bool relay : 1 = false;

 private:
  // In the record's first word beside the flags: a text is never longer
  // than a body.
  uint32_t text_size_ = 0;

 public:
  // Shared with the tree and, for an inherited encodingStyle, with every
  // element that inherits it.
  xml::SharedString local_name;
  xml::SharedString namespace_uri;
  xml::SharedString encoding_style;  // own, or inherited (SOAP 1.1)
  xml::SharedString type_name;       // xsi:type
  xml::SharedString type_namespace;

  // The attributes few elements carry, kept apart so that the others do not
  // pay for them; empty when absent.
  const xml::SharedString& Id() const { return rare_ ? rare_->id : kNone; }
  // SOAP 1.1 href or SOAP 1.2 ref.
  const xml::SharedString& Href() const { return rare_ ? rare_->href : kNone; }
  // SOAP 1.2: "simple", "struct" or "array".
  const xml::SharedString& NodeType() const { return rare_ ? rare_->node_type : kNone; }
  const xml::SharedString& NilText() const { return rare_ ? rare_->nil_text : kNone; }
  const xml::SharedString& Role() const { return rare_ ? rare_->role : kNone; }  // header blocks
  void SetId(xml::SharedString id) { Rare().id = std::move(id); }
  void SetHref(xml::SharedString href) { Rare().href = std::move(href); }
  void SetNodeType(xml::SharedString type) { Rare().node_type = std::move(type); }
  void SetNilText(xml::SharedString nil) { Rare().nil_text = std::move(nil); }
  void SetRole(xml::SharedString role) { Rare().role = std::move(role); }

  // The array attributes; an empty shape is what an element without them has.
  const ArrayShape& Array() const { return rare_ ? rare_->array : kNoArrayShape; }
  ArrayShape& MutableArray() { return Rare().array; }

  // The element's text: a slice of the parse's source where it stands there
  // unchanged, else a copy in the parse's arena; both live as the record does.
  std::u16string_view Text() const { return {text_, text_size_}; }
  void SetText(std::u16string_view text) {
    text_ = text.data();
    text_size_ = static_cast<uint32_t>(text.size());
  }

  AccessorList children;

 private:
  struct RareParts {
    xml::SharedString id, href, node_type, nil_text, role;
    ArrayShape array;
  };
  RareParts& Rare() {
    if (!rare_) rare_ = new RareParts;
    return *rare_;
  }

  static inline const xml::SharedString kNone{};
  static inline const ArrayShape kNoArrayShape{};
  const char16_t* text_ = nullptr;
  RareParts* rare_ = nullptr;
};

inline void AccessorDelete::operator()(Accessor* accessor) const { accessor->~Accessor(); }

inline void AccessorList::push_back(AccessorPtr child, std::pmr::memory_resource* arena) {
  if (size_ == capacity_) {
    // The arena never takes the old space back: doubling keeps what is left
    // behind below the list's own size.
    const uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    auto* grown =
        static_cast<Accessor**>(arena->allocate(capacity * sizeof(Accessor*), alignof(Accessor*)));
    std::copy(items_, items_ + size_, grown);
    items_ = grown;
    capacity_ = capacity;
  }
  items_[size_++] = child.release();
}

inline void AccessorList::DestroyAll() {
  for (uint32_t i = 0; i < size_; ++i) items_[i]->~Accessor();
  size_ = 0;
}

// Bytes the decoders of one parsed message may build: a multiple of the
// message's own size, so that a small request cannot ask for an unbounded
// amount through shared references, with room for small messages.
inline constexpr size_t kDecodedBytesPerMessageByte = 16;
inline constexpr size_t kMinDecodedBytes = size_t{1} << 20;

struct DecodeBudget {
  size_t limit = kMinDecodedBytes;
  size_t used = 0;

  static size_t ForMessage(size_t message_bytes) {
    return message_bytes > kMinDecodedBytes / kDecodedBytesPerMessageByte
               ? message_bytes * kDecodedBytesPerMessageByte
               : kMinDecodedBytes;
  }
};

}  // namespace message
