// The WS-Routing path header: its model, the reader of a literal rp:path
// block, the writer of the block's four outgoing forms, and the table of
// routing fault codes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace routing {

// Texts kept one after another in one buffer: a fault's `found` may list
// thousands of empty `at`, and a string apiece would cost several times the
// markup that named them.
class TextList {
 public:
  TextList() = default;
  TextList(std::initializer_list<std::u16string_view> texts) {
    for (std::u16string_view text : texts) push_back(text);
  }

  void push_back(std::u16string_view text) {
    chars_.append(text);
    ends_.push_back(static_cast<uint32_t>(chars_.size()));
  }
  void append(const TextList& other) {
    for (size_t i = 0; i < other.size(); ++i) push_back(other[i]);
  }
  void clear() {
    chars_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::u16string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::u16string_view(chars_).substr(begin, ends_[i] - begin);
  }
  bool operator==(const TextList&) const = default;

 private:
  std::u16string chars_;
  std::vector<uint32_t> ends_;  // where each text ends in chars_
};

struct RoutingFaultInfo {
  std::u16string code;
  std::u16string reason;
  std::u16string endpoint;
  TextList found;
  std::u16string maxsize, maxtime, retry_after;
  bool has_endpoint = false, has_found = false, has_maxsize = false, has_maxtime = false,
       has_retry_after = false;

  void ClearDetailFlags() {
    has_endpoint = has_found = has_maxsize = has_maxtime = has_retry_after = false;
  }
};

struct RoutingPath {
  std::u16string action, to, from, id, relates_to;
  std::vector<std::u16string> fwd, rev;  // first hop first
  RoutingFaultInfo fault;
  bool has_action = false, has_to = false, has_fwd = false, has_rev = false, has_from = false,
       has_id = false, has_relates_to = false, has_fault = false;
};

// Reads an rp:path block from the start and end of each of its elements, the
// block's own first, as a parser or a message reports them, keeping only
// what the model takes: the block arrives on every routed request, and a tree
// of it would cost many times its text (a fault's `found` may list thousands
// of empty `at`). Each child read is the first of its name, as in a lookup of
// the root's children.
class PathReader {
 public:
  void Start(std::u16string_view uri, std::u16string_view local);
  // `text`: the element's character data, all its runs joined.
  void End(std::u16string_view uri, std::u16string_view local, std::u16string_view text);
  // Moves what was read into `path` (after a whole, well-formed block), as
  // ReadPathText describes.
  void ApplyTo(RoutingPath& path);

 private:
  struct Text {
    bool seen = false;
    std::u16string value;
  };
  struct Vias {
    bool seen = false;
    std::vector<std::u16string> vias;
  };
  enum class Child { Other, Fwd, Rev, Fault };

  static constexpr size_t kTexts = 5;
  static constexpr std::u16string_view kTextNames[kTexts] = {u"action", u"to", u"from", u"id",
                                                             u"relatesTo"};
  static constexpr size_t kDetails = 4;
  static constexpr std::u16string_view kDetailNames[kDetails] = {u"endpoint", u"maxsize",
                                                                 u"maxtime", u"retryAfter"};

  static std::u16string* TextField(RoutingPath& p, size_t i);
  static bool* TextFlag(RoutingPath& p, size_t i);
  static void TakeFirst(Text& text, std::u16string_view value);

  int depth_ = 0;
  Child child_ = Child::Other;  // the root's child being read
  bool in_found_ = false;       // inside the fault's first unqualified `found`
  Text texts_[kTexts];
  Vias fwd_, rev_;
  bool fault_seen_ = false, found_seen_ = false;
  Text code_, reason_, details_[kDetails];
  TextList found_;
};

// Fills `path` from the text of an rp:path block. False, and `path`
// untouched, when the text does not parse (nesting deeper than
// xml::kMaxNestingDepth included). A child that is absent keeps its old
// value with its flag cleared; a via list is replaced only when present, and
// the fault's `at` entries are appended to what it held.
bool ReadPathText(std::u16string_view literal, RoutingPath& path);

// What one outgoing block carries: each absent child is not written, except
// rp:action, which always is.
struct PathBlock {
  std::u16string action;
  const std::u16string* to = nullptr;
  const std::vector<std::u16string>* fwd = nullptr;
  const std::vector<std::u16string>* rev = nullptr;
  const std::u16string* from = nullptr;
  const std::u16string* id = nullptr;
  const std::u16string* relates_to = nullptr;
  const RoutingFaultInfo* fault = nullptr;
};

// The block as the literal text handed to the message: rp:path targeted at
// the next actor (SOAP 1.1) or role (SOAP 1.2), mustUnderstand, then the
// children in the header's fixed order; the text xml's tree writer writes
// for the same elements with no parent. `readable` (when given) tells
// whether every text held only characters XML allows, without which the
// block does not read back.
std::u16string WritePathBlock(const PathBlock& block, bool soap11, bool* readable = nullptr);

// A new message id as xml::MakeMessageId writes it: "uuid:" and a version 4
// GUID in upper case, without braces. False when no random bytes were had.
bool NewMessageId(std::u16string& out);

// One row of the routing fault table. Codes outside it read "000" /
// "Invalid Fault Code", on the side their number gives.
struct RoutingFaultRow {
  std::u16string_view code;
  std::u16string_view reason;
  bool receiver;  // the SOAP fault blames the receiver, else the sender
};
RoutingFaultRow LookupRoutingFault(int code);

inline constexpr std::u16string_view kSenderFaultText = u"WS-Routing Sender fault.";
inline constexpr std::u16string_view kReceiverFaultText = u"WS-Routing Receiver fault.";

}  // namespace routing
