/*
 * Turns parsed SOAP accessors into automation VARIANTs, for both encoded and literal use. Built-in
 * XSD types become scalars, strings, dates or byte arrays. Complex types become ISoapStruct
 * objects or VARIANT safearrays, after the WSDL reader is asked for base, member and array types.
 * DecodeEncoded and DecodeItemKind resolve href references through Follow, which caches where each
 * chain ends, and reuse the value decoded for a shared target through TakeShared and KeepShared.
 * Frame guards each value: it enforces the nesting and value-count limits and keeps id-bearing
 * accessors in an active set, so a reference into a value still being decoded is refused.
 * Allocations are charged against the context's byte budget, and malformed input or an exceeded
 * limit raises a client fault.
 */
#include "message/value_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

#include "interfaces/soapstruct.h"
#include "message/array_attributes.h"
#include "message/internal/faults.h"
#include "message/soap_message.h"
#include "message/xsd_types.h"
#include "platform/com/activation.h"
#include "platform/com/byte_array.h"
#include "platform/com/oledate.h"
#include "platform/text/text.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"

namespace message {

using internal::ThrowClient;
using internal::ThrowEncodingFault;
using internal::ThrowFault;

namespace {

// Fault texts shared by the member, item and array paths.
constexpr std::u16string_view kUnknownItemType =
    u"Encountered unrecognized array item accessor type.";
constexpr std::u16string_view kMemberReference =
    u"Encountered struct member accessor with invalid reference.";
constexpr std::u16string_view kItemReference =
    u"Encountered array item accessor with invalid reference.";

// A server fault, used when a COM call or an allocation fails rather than when the message is
// wrong.
[[noreturn]] void ThrowInternal() { ThrowFault(xml::kFaultServer, u"Internal error.", true); }

// Types from these namespaces are decoded as simple values without asking the reader.
bool IsBuiltInNamespace(std::u16string_view ns) {
  return xml::IsXmlSchemaNamespace(ns) || xml::IsSoapEncodingNamespace(ns);
}

// encodingStyle may list several URIs; the first one names the encoding.
bool EncodingDiffers(const Accessor& acc, std::u16string_view expected) {
  // An accessor with no encodingStyle attribute is never in conflict.
  if (!acc.has_encoding_style) return false;
  const std::u16string_view style = acc.encoding_style;
  if (xml::SameText(style, expected)) return false;
  // A longer style still matches when its first URI, ended by a space, equals the expected one.
  // With expected "A", the style "A B" matches, while "AB" and "B A" differ.
  return !(style.size() > expected.size() && style[expected.size()] == u' ' &&
           xml::SameText(style.substr(0, expected.size()), expected));
}

// Hands `value` to a fresh cell: putting a copy would hold every string
// twice for a moment.
void MoveInto(SAFEARRAY* array, const LONG* indices, Variant& value) {
  // Clears whatever the cell held, then moves the value's ownership into it, leaving value empty.
  void* cell = nullptr;
  if (FAILED(SafeArrayPtrOfIndex(array, indices, &cell))) ThrowInternal();
  VariantClear(static_cast<VARIANT*>(cell));
  *static_cast<VARIANT*>(cell) = value.Detach();
}

using com::SucceededTrue;

// Hands `value` to the struct: moved, under names shared by every struct of
// the message, where the struct allows it; copied through automation where not.
template <typename Member>
void AddStructMember(ISoapStruct* s, ISoapStructMembers* members, const Member& m,
                     VARIANT& value) {
  // With the members interface, the member is appended under the shared name object. Otherwise
  // AddMember takes the two names and the value, and a reply of false fails like an error code.
  if (members) {
    if (FAILED(members->AppendMember(m.shared.Get(), &value))) ThrowInternal();
    return;
  }
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(s->AddMember(m.name.Get(), m.ns.Get(), value, &ok)) || !com::IsTrue(ok)) {
    ThrowInternal();
  }
}

void StructInto(ComPtr<ISoapStruct>& s, VARIANT* out) {
  // Transfers the struct's reference into out, leaving s null.
  VariantClear(out);
  out->vt = VT_DISPATCH;
  out->pdispVal = s.Detach();
}

// Seconds of an hh:mm:ss (or hh:mm:00) time, through the platform's parser.
bool TimeSeconds(std::u16string_view text, int64_t* seconds) {
  // Parses with VAR_TIMEVALUEONLY, then splits the result into parts. For example, "01:02:03"
  // gives 3600 + 120 + 3 = 3723.
  DATE t = 0;
  if (FAILED(VarDateFromText(text, VAR_TIMEVALUEONLY, &t))) return false;
  com::OleDateParts parts;
  if (!com::OleDateToParts(t, &parts)) return false;
  *seconds = parts.hour * 3600 + parts.minute * 60 + parts.second;
  return true;
}

// The zone of `rest`: "Z" or nothing is no shift; "+hh:mm" or "-hh:mm" gives
// the offset east of UTC in seconds. False for a sign without hh:mm.
bool ZoneOffset(std::u16string_view rest, int64_t* offset) {
  *offset = 0;
  // A 'Z' anywhere in the rest means UTC.
  if (rest.find(u'Z') != std::u16string_view::npos) return true;
  // '+' is searched for before '-'. The text after the sign must hold five units, hh:mm.
  size_t sign = rest.find(u'+');
  int direction = 1;
  if (sign == std::u16string_view::npos) {
    sign = rest.find(u'-');
    direction = -1;
  }
  if (sign == std::u16string_view::npos) return true;
  if (rest.size() < sign + 6) return false;
  std::u16string zone(rest.substr(sign + 1, 5));
  // hh:mm is read as a time with zero seconds. For example, "+05:30" becomes "05:30:00", giving
  // 19800, while "-05:30" gives -19800.
  zone += u":00";
  int64_t seconds = 0;
  if (!TimeSeconds(zone, &seconds)) return false;
  *offset = direction * seconds;
  return true;
}

// An absolute instant (seconds from 1899-12-30 00:00 UTC) as an OLE date,
// with the sign convention of dates before day 0.
bool DateFromInstant(int64_t instant, DATE* out) {
  // Integer division truncates toward zero, so a negative remainder is moved into the day before.
  // For example, -3600 gives days 0 and rest -3600, which becomes rest 82800 and days -1, that is
  // 23:00 on the day before day 0.
  int64_t days = instant / 86400;
  int64_t rest = instant % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  com::OleDateParts parts;
  com::CivilFromDays(days, &parts.year, &parts.month, &parts.day);
  parts.hour = static_cast<int>(rest / 3600);
  parts.minute = static_cast<int>(rest / 60 % 60);
  parts.second = static_cast<int>(rest % 60);
  return com::OleDateFromParts(parts, out);
}

// The day number of a date-only OLE date.
bool DayNumber(std::u16string_view text, int64_t* days) {
  // Parses the date alone, then counts days with DaysFromCivil, the count that CivilFromDays turns
  // back into a date in DateFromInstant.
  DATE d = 0;
  if (FAILED(VarDateFromText(text, VAR_DATEVALUEONLY, &d))) return false;
  com::OleDateParts parts;
  if (!com::OleDateToParts(d, &parts)) return false;
  *days = com::DaysFromCivil(parts.year, parts.month, parts.day);
  return true;
}

bool BytesInto(const std::vector<uint8_t>& bytes, VARIANT* out) {
  // If the array cannot be made, false is returned and out is left as it was.
  SAFEARRAY* psa = com::MakeByteArray(bytes);
  if (!psa) return false;
  VariantClear(out);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = psa;
  return true;
}

// The character data as UTF-8 without C-locale white space.
std::string CompactText(std::u16string_view text) {
  // Narrows to UTF-8, then drops ASCII white space, so that base64 or hex split across lines still
  // decodes.
  std::string narrow = text::Narrow(text);
  std::string out;
  out.reserve(narrow.size());
  for (char c : narrow) {
    if (!text::IsAsciiSpace(c)) out.push_back(c);
  }
  return out;
}

// All of [begin, end) as a finite F.
template <typename F>
bool ReadPlainFloat(const char* begin, const char* end, F* value) {
  F read = 0;
  const auto r = std::from_chars(begin, end, read);
  // The whole range must be consumed, the parse must succeed and the value must be finite. value
  // is written only on success.
  if (r.ptr != end || r.ec != std::errc() || !std::isfinite(read)) return false;
  *value = read;
  return true;
}

// The common forms of numbers read at once: an int of at most nine digits,
// a float or double in plain decimals. Both give what the automation
// conversion gives (an exact integer; the nearest binary value of the same
// decimal); anything else, spacing, exponents and signs other than a leading
// '-' among it, is left to that conversion (false).
bool PlainNumber(std::u16string_view text, VARTYPE vt, VARIANT* out) {
  // Longer text goes to the automation conversion. The bound also sizes the narrow buffer, so each
  // unit copied fits it.
  constexpr size_t kMaxPlainUnits = 24;
  if (text.empty() || text.size() > kMaxPlainUnits) return false;
  char narrow[kMaxPlainUnits];
  size_t digits = 0, points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      ++digits;
    } else if (c == u'.' && digits > 0 && points == 0 && i + 1 < text.size()) {
      ++points;
    } else if (c != u'-' || i != 0) {
      return false;
    }
    narrow[i] = static_cast<char>(c);
  }
  // Rejects "-" alone, and text made only of a point.
  if (digits == 0) return false;
  const char* end = narrow + text.size();
  if (vt == VT_I4) {
    // Nine digits are at most 999999999, which always fits an int32, so the parse cannot overflow.
    // Ten-digit numbers go to the fallback.
    if (points != 0 || digits > 9) return false;
    int32_t value = 0;
    if (std::from_chars(narrow, end, value).ptr != end) return false;
    out->vt = VT_I4;
    out->lVal = value;
    return true;
  }
  // VT_BOOL and other types fall through to false and are left to the automation conversion.
  if (vt == VT_R4 && ReadPlainFloat(narrow, end, &out->fltVal)) {
    out->vt = VT_R4;
    return true;
  }
  if (vt == VT_R8 && ReadPlainFloat(narrow, end, &out->dblVal)) {
    out->vt = VT_R8;
    return true;
  }
  return false;
}

// What a copy of `v` allocates: strings and arrays deep, objects shared.
size_t CopyBytes(const VARIANT& v) {
  // A BSTR costs its byte length plus 6: a 4-byte length prefix and a 2-byte terminator.
  if (v.vt == VT_BSTR) return v.bstrVal ? SysStringByteLen(v.bstrVal) + 6 : 0;
  if (!(v.vt & VT_ARRAY) || !v.parray) return 0;
  SAFEARRAY* psa = v.parray;
  size_t cells = 1;
  // The cell count is the product of the element counts of all dimensions.
  for (USHORT i = 0; i < psa->cDims; ++i) cells *= psa->rgsabound[i].cElements;
  size_t bytes = sizeof(SAFEARRAY) + cells * psa->cbElements;
  // Cells holding variants or strings add what their own contents cost. Objects add nothing,
  // because a copy shares them.
  if (psa->fFeatures & FADF_VARIANT) {
    const auto* items = static_cast<const VARIANT*>(psa->pvData);
    for (size_t i = 0; i < cells; ++i) bytes += CopyBytes(items[i]);
  } else if (psa->fFeatures & FADF_BSTR) {
    const auto* items = static_cast<const BSTR*>(psa->pvData);
    for (size_t i = 0; i < cells; ++i) bytes += items[i] ? SysStringByteLen(items[i]) + 6 : 0;
  }
  return bytes;
}

// What decoding one struct member or array cell is counted as, beyond its
// text: the cell and the member's two names.
constexpr size_t kStructBytes = 64;
// The decoder's own record of one reference followed or one value shared.
constexpr size_t kRecordBytes = 96;

// The cost of a BSTR holding the text: two bytes per unit, plus 6.
size_t TextBytes(std::u16string_view text) { return text.size() * sizeof(char16_t) + 6; }

size_t MemberBytes(const Accessor& member) {
  // For example, member "a" in "urn:t" costs sizeof(VARIANT) + 2 * (1 + 5) + 12.
  return sizeof(VARIANT) + 2 * (member.local_name.size() + member.namespace_uri.size()) + 12;
}

}  // namespace

// ---- text codecs -------------------------------------------------------------------

bool DecodeBase64Binary(std::u16string_view text, VARIANT* out) {
  // The first call, with no buffer, sizes the output, and the second decodes into it. The vector
  // is then trimmed to the count actually written.
  const std::string compact = CompactText(text);
  size_t count = 0;
  if (!xml::Base64Decode(std::string_view(compact), nullptr, &count)) return false;
  std::vector<uint8_t> bytes(count);
  if (!xml::Base64Decode(std::string_view(compact), bytes.data(), &count)) return false;
  bytes.resize(count);
  return BytesInto(bytes, out);
}

bool DecodeHexBinary(std::u16string_view text, VARIANT* out) {
  std::string compact = CompactText(text);
  // Folded to upper case, so lower-case and upper-case hex digits decode the same.
  for (char& c : compact) c = text::AsciiToUpper(c);
  size_t count = 0;
  if (!xml::HexCodec::Decode(std::string_view(compact), nullptr, &count)) return false;
  std::vector<uint8_t> bytes(count);
  if (!xml::HexCodec::Decode(std::string_view(compact), bytes.data(), &count)) return false;
  bytes.resize(count);
  return BytesInto(bytes, out);
}

bool DecodeXsdDateTime(std::u16string_view text, DATE* out) {
  // Needs a 'T' followed by at least hh:mm:ss. The zone is read from the text after the 'T'. For
  // example, "2000-01-01T01:00:00+01:00" gives 3600 seconds and an offset of 3600, which is
  // midnight UTC on that day.
  const size_t t = text.find(u'T');
  if (t == std::u16string_view::npos || text.size() < t + 9) return false;
  int64_t days = 0, seconds = 0, offset = 0;
  if (!DayNumber(text.substr(0, t), &days)) return false;
  if (!TimeSeconds(text.substr(t + 1, 8), &seconds)) return false;
  if (!ZoneOffset(text.substr(t + 1), &offset)) return false;
  return DateFromInstant(days * 86400 + seconds - offset, out);
}

bool DecodeXsdDate(std::u16string_view text, DATE* out) {
  // Reads only the first ten units, so any zone after the date is not read. The result is midnight
  // of that day.
  if (text.size() < 10) return false;
  int64_t days = 0;
  if (!DayNumber(text.substr(0, 10), &days)) return false;
  return DateFromInstant(days * 86400, out);
}

bool DecodeXsdTime(std::u16string_view text, DATE* out) {
  if (text.size() < 8) return false;
  int64_t seconds = 0, offset = 0;
  if (!TimeSeconds(text.substr(0, 8), &seconds)) return false;
  if (!ZoneOffset(text.substr(8), &offset)) return false;
  // Folds the shifted time into [0, 86400), so the result lands on day 0. For example,
  // "00:30:00+01:00" gives 1800 - 3600 = -1800, which folds to 84600, that is 23:30.
  int64_t folded = (seconds - offset) % 86400;
  if (folded < 0) folded += 86400;
  return DateFromInstant(folded, out);
}

// ---- decoder -----------------------------------------------------------------------

// One value being decoded: counts the depth and the values built and keeps the
// accessor on the chain, so that a reference back to it is refused.
class ValueDecoder::Frame {
 public:
  Frame(ValueDecoder& decoder, const Accessor& accessor) : decoder_(decoder), accessor_(accessor) {
    // The depth is checked before the value is counted, so a refused frame changes nothing.
    if (decoder.depth_ >= decoder.max_depth_) {
      ThrowClient(
          text::WFormat("Value nesting exceeds the limit of %d levels.", decoder.max_depth_), true);
    }
    decoder.CountValue();
    ++decoder.depth_;
    // Only an element with an id can be a reference's target, and so be met
    // again while it is being decoded.
    if (!accessor.Id().empty()) inserted_ = decoder.active_.insert(&accessor).second;
  }
  ~Frame() {
    --decoder_.depth_;
    if (inserted_) decoder_.active_.erase(&accessor_);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  ValueDecoder& decoder_;
  const Accessor& accessor_;
  bool inserted_ = false;
};

ValueDecoder::ValueDecoder(const DecodeContext& context, const SoapMessage& message,
                           Idorvish2* reader)
    : context_(context), message_(message), reader_(reader) {}

int ValueDecoder::Version() const { return message_.GetSoapVersion(); }

bool ValueDecoder::IsNil(const Accessor& accessor) {
  // Only "true" and "1" mean nil. Other spellings, such as "TRUE", do not.
  return accessor.NilText() == u"true" || accessor.NilText() == u"1";
}

std::u16string ReferenceFaultText::Text() const {
  // With a format set, the stored name is formatted into it. Otherwise the text is used as it
  // stands.
  return format_ ? internal::FormatName(format_, text_) : std::u16string(text_);
}

void ValueDecoder::ThrowInvalidReference(const ReferenceFaultText& fault_text) const {
  const std::u16string text = fault_text.Text();
  // SOAP 1.1 gets a plain client fault. 1.2 gets a client fault with the MissingID subcode in the
  // SOAP 1.2 encoding namespace.
  if (Version() == xml::kSoapVersion11) ThrowClient(text, true);
  ThrowFault(xml::kFaultClient, u"MissingID", xml::kSoap12EncodingNamespace, text, true);
}

void ValueDecoder::CountValue() {
  // The count is checked before it is incremented. With max_values_ at 3, the fourth call raises
  // the fault.
  if (values_ >= max_values_) {
    ThrowClient(text::WFormat("Message holds more than %zu values.", max_values_), true);
  }
  ++values_;
}

void ValueDecoder::Charge(size_t bytes) {
  DecodeBudget& budget = context_.Budget();
  // Compares against the room left rather than adding to used, so the sum cannot overflow while
  // used stays within limit, which this method keeps.
  if (bytes > budget.limit - budget.used) {
    ThrowClient(text::WFormat("Message decodes to more than %zu bytes.", budget.limit), true);
  }
  budget.used += bytes;
}

ComPtr<ISoapStruct> ValueDecoder::NewStruct(const Accessor& accessor,
                                            ComPtr<ISoapStructMembers>* members) {
  // The struct's own cost plus the names of each of its members is charged before the struct is
  // created.
  size_t bytes = kStructBytes;
  for (const Accessor* member : accessor.children) bytes += MemberBytes(*member);
  Charge(bytes);
  // One class lookup per decoder: activation by CLSID reads the registry.
  if (!struct_factory_ &&
      (FAILED(CoGetClassObject(CLSID_SoapStruct, CLSCTX_SERVER, nullptr, IClassFactory::kIid,
                               struct_factory_.ReceiveVoid())) ||
       !struct_factory_)) {
    ThrowInternal();
  }
  ComPtr<ISoapStruct> s;
  // The factory is asked for a new instance each time. A null instance with a success code also
  // fails.
  if (FAILED(struct_factory_->CreateInstance(nullptr, ISoapStruct::kIid, s.ReceiveVoid())) || !s) {
    ThrowInternal();
  }
  *members = com::QueryInterfacePtr<ISoapStructMembers>(s.Get());
  return s;
}

const ValueDecoder::Destination& ValueDecoder::Follow(const Accessor& start) {
  // A finished result is returned as cached. An entry still Walking means this call came from
  // inside a walk of the same chain.
  if (auto it = destinations_.find(&start);
      it != destinations_.end() && it->second.kind != Destination::Kind::Walking) {
    return it->second;
  }
  // Walk to the end, or to a hop already followed, marking the way so that a
  // cycle is met as a hop still being walked; every hop on it then learns the
  // end, so a chain is walked once whatever the number of references to it.
  std::vector<const Accessor*> path;
  Destination end;
  const Accessor* current = &start;
  for (;;) {
    if (auto it = destinations_.find(current); it != destinations_.end()) {
      end = it->second;
      // Meeting a hop still being walked means the chain loops back into itself, so it leads
      // nowhere.
      if (end.kind == Destination::Kind::Walking) end = Destination{Destination::Kind::Nowhere};
      break;
    }
    // The first accessor without an href ends the chain, and holds the value.
    if (!current->has_href) {
      end.kind = Destination::Kind::Value;
      end.target = current;
      break;
    }
    // Each hop counts as a value and costs one record, so long chains run into the same limits as
    // deep values.
    CountValue();
    Charge(kRecordBytes);
    // A default Destination marks this hop as being walked.
    destinations_[current] = Destination{};
    path.push_back(current);
    const Accessor* next = context_.ResolveHref(*current);
    if (!next) {
      // An href that names no element may name an attachment in the list of the current phase. A
      // payload without a storage leads nowhere.
      const dime::DimePayload* payload =
          current->Href().empty()
              ? nullptr
              : message_.FindAttachment(message_.IsRequestPhase(), current->Href());
      if (payload && payload->Storage()) {
        end.kind = Destination::Kind::Attachment;
        end.payload = payload;
        // A value end starts at 0 hops, so the last hop before it gets 1. An attachment end starts
        // at -1, so the hop to it is not counted.
        end.hops = -1;  // the last hop was to the attachment
      } else {
        end.kind = Destination::Kind::Nowhere;
      }
      break;
    }
    current = next;
  }
  // A chain longer than the nesting limit is refused from where it is too long.
  for (size_t i = path.size(); i-- > 0;) {
    Destination d = end;
    // A hop's distance is its steps to the end plus the end's own count. In a→b→value, b gets 1
    // and a gets 2. If the end was a hop already cached at 2, the hop before it gets 3.
    d.hops = end.hops + static_cast<int>(path.size() - i);
    // With max_depth_ 2, in a→b→c→value c gets 1 and b gets 2, but a gets 3 and so leads nowhere.
    // Hops nearer the end keep their destination.
    if (end.kind == Destination::Kind::Nowhere || d.hops > max_depth_) {
      d = Destination{Destination::Kind::Nowhere};
    }
    destinations_[path[i]] = d;
  }
  return destinations_[&start];
}

const Accessor* ValueDecoder::Resolve(const Accessor& accessor,
                                      const ReferenceFaultText& invalid_reference_text,
                                      VARIANT* out) {
  // Without an href, the accessor is decoded where it stands.
  if (!accessor.has_href) return &accessor;
  const Destination& d = Follow(accessor);
  if (d.kind == Destination::Kind::Attachment) {
    // The storage goes into out with a reference of its own. nullptr tells the caller that out is
    // already set.
    VariantClear(out);
    out->vt = VT_UNKNOWN;
    out->punkVal = d.payload->Storage();
    out->punkVal->AddRef();
    return nullptr;
  }
  // A target already being decoded would never end.
  if (d.kind != Destination::Kind::Value || active_.count(d.target)) {
    ThrowInvalidReference(invalid_reference_text);
  }
  return d.target;
}

bool ValueDecoder::TakeShared(const SharedKey& key, VARIANT* out) {
  auto it = shared_.find(key);
  // No entry, or an entry with no value yet because a copied value is kept only from its second
  // use, means the target is decoded again.
  if (it == shared_.end() || it->second.value.vt == VT_EMPTY) return false;
  CountValue();
  // A copy is counted and charged again, since VariantCopy duplicates strings and arrays.
  Charge(it->second.bytes);
  Variant copy;
  // The copy is made first, so out is cleared only once the copy has succeeded.
  if (FAILED(VariantCopy(&copy, &it->second.value))) ThrowInternal();
  VariantClear(out);
  *out = copy.Detach();
  return true;
}

void ValueDecoder::KeepShared(const SharedKey& key, const VARIANT& value) {
  auto found = shared_.find(key);
  if (found == shared_.end()) {
    // A new key costs one record plus the two type-name strings it holds.
    Charge(kRecordBytes + TextBytes(std::get<2>(key)) + TextBytes(std::get<3>(key)));
    found = shared_.emplace(key, Shared{}).first;
  }
  Shared& shared = found->second;
  // An object is kept from its first use, so that every reference gets the
  // same one; a copied value only once a second reference shows it is shared.
  const bool object = value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN;
  // For a non-object target, the first reference only counts a use. The second reference's value
  // is stored, and the third and later references take copies of it. So a target referenced once
  // is never copied, and one referenced three times is decoded twice.
  if (!object && ++shared.uses < 2) return;
  const size_t bytes = CopyBytes(value);
  Charge(bytes);
  if (FAILED(VariantCopy(&shared.value, &value))) ThrowInternal();
  shared.bytes = bytes;
}

void ValueDecoder::DecodeEncoded(const Accessor& accessor, std::u16string_view type_name,
                                 std::u16string_view type_ns, std::u16string_view expected_encoding,
                                 const ReferenceFaultText& invalid_reference_text, VARIANT* out) {
  const Accessor* target = Resolve(accessor, invalid_reference_text, out);
  if (!target) return;
  // The value counts as shared only when it was reached through an href. The key holds the type as
  // well as the target, so one target decoded as two types is kept apart. -1 marks the
  // encoded-member context, apart from the item kinds that DecodeItemKind uses.
  const bool shared = target != &accessor;
  SharedKey key;
  if (shared) {
    key = SharedKey(target, -1, type_name, type_ns);
    if (TakeShared(key, out)) return;
  }
  {
    // The frame is put on the target, not on the referring accessor, so the element that has the
    // id is the one marked active.
    Frame frame(*this, *target);
    if (IsBuiltInNamespace(type_ns)) {
      DecodeSimpleAccessor(*target, type_name, expected_encoding, out);
    } else {
      DecodeAccessor(*target, type_name, type_ns, expected_encoding, out);
    }
  }
  // The value is stored after the frame has closed, so the target is no longer active.
  if (shared) KeepShared(key, *out);
}
void ValueDecoder::DecodeLiteral(const Accessor& accessor, std::u16string_view type_name,
                                 std::u16string_view type_ns, VARIANT* out) {
  // No href is followed here. The frame is put on the accessor itself.
  Frame frame(*this, accessor);
  if (IsBuiltInNamespace(type_ns)) {
    DecodeSimpleValue(accessor, type_name, out);
  } else {
    DecodeLiteralAccessor(accessor, type_name, type_ns, out);
  }
}

void ValueDecoder::DecodeSimpleAccessor(const Accessor& accessor, std::u16string_view type_name,
                                        std::u16string_view expected_encoding, VARIANT* out) {
  // A built-in accessor must have no child elements, and its nodeType, if given, must be "simple".
  if (!accessor.children.empty()) {
    ThrowClient(u"Encountered improperly serialized built-in type accessor.", true);
  }
  if (!accessor.NodeType().empty() && accessor.NodeType() != u"simple") {
    ThrowClient(u"Incorrect nodeType on built-in type accessor.", true);
  }
  if (EncodingDiffers(accessor, expected_encoding)) {
    ThrowEncodingFault(Version(), u"Unsupported encodingStyle on built-in type accessor.");
  }
  DecodeSimpleValue(accessor, type_name, out);
}

void ValueDecoder::DecodeSimpleValue(const Accessor& accessor, std::u16string_view type_name,
                                     VARIANT* out) {
  auto fail = [&accessor]() {
    ThrowClient(internal::FormatName("Encountered improperly serialized built-in type accessor: "
                                     "'%s'.",
                                     accessor.local_name),
                true);
  };
  int code = 0;
  if (!LookupXsdType(type_name, &code)) fail();
  // For anyType, the element's own xsi:type is used when it is known. An unknown own type is
  // allowed only when nodeType is "simple", and the element is then decoded as anyType text.
  if (code == kTypeAny && accessor.has_type) {
    int own = 0;
    if (LookupXsdType(accessor.type_name, &own)) {
      code = own;
    } else if (accessor.NodeType() != u"simple") {
      ThrowClient(u"Encountered accessor with unrecognized data type.", true);
    }
  }
  Variant value;
  // Nil gives VT_NULL, whatever the type and the text.
  if (IsNil(accessor)) {
    value.vt = VT_NULL;
  } else if (code == VT_BSTR) {
    Charge(TextBytes(accessor.Text()));
    value = Variant::FromText(accessor.Text());
    if (value.vt != VT_BSTR) ThrowInternal();
  } else if (code < 256 || code == kTypeBoolean) {
    // Straight from the text: a string made only to be converted costs an
    // allocation per value.
    const VARTYPE vt = code == kTypeBoolean ? VARTYPE{VT_BOOL} : static_cast<VARTYPE>(code);
    if (!PlainNumber(accessor.Text(), vt, &value) &&
        FAILED(VarScalarFromText(accessor.Text(), vt, &value))) {
      fail();
    }
  } else if (code == kTypeAny || code == kTypeAnyUri) {
    Charge(TextBytes(accessor.Text()));
    value = Variant::FromText(accessor.Text());
    if (value.vt != VT_BSTR) ThrowInternal();
  } else if (code == kTypeDate || code == kTypeTime || code == kTypeDateTime) {
    DATE date = 0;
    const bool ok = code == kTypeDate   ? DecodeXsdDate(accessor.Text(), &date)
                    : code == kTypeTime ? DecodeXsdTime(accessor.Text(), &date)
                                        : DecodeXsdDateTime(accessor.Text(), &date);
    if (!ok) fail();
    value.vt = VT_DATE;
    value.date = date;
  } else if (code == kTypeBase64) {
    // Charged by text length, which is at least the decoded length for both base64 (three bytes
    // per four units) and hex (one byte per two units).
    Charge(sizeof(SAFEARRAY) + accessor.Text().size());
    if (!DecodeBase64Binary(accessor.Text(), &value)) fail();
  } else if (code == kTypeHex) {
    Charge(sizeof(SAFEARRAY) + accessor.Text().size());
    if (!DecodeHexBinary(accessor.Text(), &value)) fail();
  } else {
    fail();
  }
  // out is replaced only once decoding has succeeded. On a fault, value frees what it holds.
  VariantClear(out);
  *out = value.Detach();
}

void ValueDecoder::DecodeAccessor(const Accessor& accessor, std::u16string_view type_name,
                                  std::u16string_view type_ns,
                                  std::u16string_view expected_encoding, VARIANT* out) {
  Bstr base, base_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr name(type_name), ns(type_ns);
  // The reader gives the base type. No reader, or an unknown type, is a client fault.
  if (!reader_ || !SucceededTrue(reader_->GetComplexBaseType(name.Get(), ns.Get(), base.Receive(),
                                                             base_ns.Receive(), &ok),
                                 ok)) {
    ThrowClient(u"Encountered accessor with unrecognized type.", true);
  }
  // A base in the SOAP-encoding namespace picks array, struct or, for any other name, a simple
  // type named by the base. Any other base namespace is decoded as a struct.
  if (xml::IsSoapEncodingNamespace(base_ns.View())) {
    if (base.View() == u"Array") {
      DecodeArray(accessor, type_name, type_ns, expected_encoding, out);
    } else if (base.View() == u"Struct") {
      DecodeStruct(accessor, type_name, type_ns, expected_encoding, out);
    } else {
      DecodeSimpleAccessor(accessor, base.View(), expected_encoding, out);
    }
    return;
  }
  DecodeStruct(accessor, type_name, type_ns, expected_encoding, out);
}

void ValueDecoder::DecodeStruct(const Accessor& accessor, std::u16string_view type_name,
                                std::u16string_view type_ns, std::u16string_view expected_encoding,
                                VARIANT* out) {
  if (EncodingDiffers(accessor, expected_encoding)) {
    ThrowEncodingFault(Version(), u"Unsupported encodingStyle on struct accessor.");
  }
  if (!accessor.NodeType().empty() && accessor.NodeType() != u"struct") {
    ThrowClient(u"Incorrect nodeType on struct accessor.", true);
  }
  ComPtr<ISoapStructMembers> members;
  ComPtr<ISoapStruct> result = NewStruct(accessor, &members);
  StructType* cache = nullptr;
  // Each member's type comes through the per-struct cache. Members are decoded as encoded values,
  // so they may be hrefs, and these are checked with the member fault text.
  for (const Accessor* member : accessor.children) {
    const MemberType& m = MemberTypeOf(cache, type_name, type_ns, *member);
    Variant value;
    DecodeEncoded(*member, m.type.View(), m.type_ns.View(), expected_encoding, kMemberReference,
                  &value);
    AddStructMember(result.Get(), members.Get(), m, value);
  }
  StructInto(result, out);
}

const ValueDecoder::MemberType& ValueDecoder::MemberTypeOf(StructType*& cache,
                                                           std::u16string_view struct_name,
                                                           std::u16string_view struct_ns,
                                                           const Accessor& member) {
  // The struct's entry is found once per struct accessor, by a linear search, and then reused for
  // all its members. An unseen struct type gets a new entry.
  if (!cache) {
    for (const auto& known : struct_types_) {
      if (known->name == struct_name && known->ns == struct_ns) cache = known.get();
    }
    if (!cache) {
      struct_types_.push_back(std::make_unique<StructType>());
      cache = struct_types_.back().get();
      cache->name = struct_name;
      cache->ns = struct_ns;
    }
  }
  // Names come interned from the parse, so one text is one address.
  const std::pair<const void*, const void*> key(member.local_name.str().data(),
                                                member.namespace_uri.str().data());
  if (auto it = cache->members.find(key); it != cache->members.end()) return it->second;
  MemberType m;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr name(struct_name), ns(struct_ns);
  m.name = Bstr(member.local_name);
  m.ns = Bstr(member.namespace_uri);
  // The reader gives the member's type. A failure is a client fault.
  if (!reader_ ||
      !SucceededTrue(reader_->GetStructMemberType(name.Get(), ns.Get(), m.name.Get(), m.ns.Get(),
                                                  m.type.Receive(), m.type_ns.Receive(), &ok),
                     ok)) {
    ThrowClient(u"Encountered struct member accessor with unrecognized type.", true);
  }
  // The shared name object that AppendMember files the member under.
  m.shared = SoapMemberNamePtr(SoapMemberName::Create(member.local_name, member.namespace_uri));
  if (!m.shared) ThrowInternal();
  Charge(kRecordBytes);
  return cache->members.emplace(key, std::move(m)).first->second;
}

bool ValueDecoder::FindItemKind(std::u16string_view item_type, std::u16string_view item_ns,
                                ItemKind* kind) {
  int code = 0;
  // An item in a built-in namespace is simple, and is accepted only if its type is known.
  if (IsBuiltInNamespace(item_ns)) {
    *kind = ItemKind::Simple;
    return LookupXsdType(item_type, &code);
  }
  Bstr base, base_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr name(item_type), ns(item_ns);
  if (!reader_ || !SucceededTrue(reader_->GetComplexBaseType(name.Get(), ns.Get(), base.Receive(),
                                                             base_ns.Receive(), &ok),
                                 ok)) {
    return false;
  }
  // A base outside the encoding namespace, or Struct, gives a struct item, and Array gives an
  // array item. Any other base is simple and must be a known type.
  if (!xml::IsSoapEncodingNamespace(base_ns.View()) || base.View() == u"Struct") {
    *kind = ItemKind::Struct;
    return true;
  }
  if (base.View() == u"Array") {
    *kind = ItemKind::Array;
    return true;
  }
  *kind = ItemKind::Simple;
  return LookupXsdType(base.View(), &code);
}

void ValueDecoder::DecodeArray(const Accessor& accessor, std::u16string_view type_name,
                               std::u16string_view type_ns, std::u16string_view expected_encoding,
                               VARIANT* out) {
  if (EncodingDiffers(accessor, expected_encoding)) {
    ThrowEncodingFault(Version(), u"Unsupported encodingStyle on array accessor.");
  }
  if (!accessor.NodeType().empty() && accessor.NodeType() != u"array") {
    ThrowClient(u"Incorrect nodeType on array accessor.", true);
  }
  const Bstr array_name(type_name), array_ns(type_ns);
  Bstr item_type, item_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (!reader_ || !SucceededTrue(reader_->GetArrayType(array_name.Get(), array_ns.Get(),
                                                       item_type.Receive(), item_ns.Receive(), &ok),
                                 ok)) {
    ThrowClient(u"Encountered unrecognized array accessor.", true);
  }
  // A non-nil SOAP 1.1 encoded array must declare, in its arrayType, the same item type as the
  // WSDL, unless the WSDL item type is anyType or ur-type.
  if (!IsNil(accessor) &&
      accessor.encoding_style.str().starts_with(xml::kSoap11EncodingNamespace) &&
      item_type.View() != u"anyType" && item_type.View() != u"ur-type" &&
      (accessor.Array().item_type_name != item_type.View() ||
       accessor.Array().item_type_namespace != item_ns.View())) {
    ThrowClient(kImproperArray, true);
  }
  ItemKind kind = ItemKind::Simple;
  if (!FindItemKind(item_type.View(), item_ns.View(), &kind)) {
    ThrowClient(kUnknownItemType, true);
  }
  LONG rank = 0;
  ok = VARIANT_FALSE;
  // The rank from the reader must be from 1 to kMaxArrayRank. reader_ was already checked above.
  if (!SucceededTrue(reader_->GetArrayDims(array_name.Get(), array_ns.Get(), &rank, &ok), ok) ||
      rank < 1 || rank > kMaxArrayRank) {
    ThrowClient(u"Unable to determine dimensionality of array.", true);
  }

  // Shape, in written order. Sizes were parsed as non-negative 32-bit
  // numbers and their product bounded when the attributes were read.
  const size_t r = static_cast<size_t>(rank);
  const int64_t n = static_cast<int64_t>(accessor.children.size());
  const ArrayShape& shape = accessor.Array();
  std::vector<int32_t> dims = shape.dims;
  int64_t declared = shape.declared_count;
  // Without an arrayType shape, only rank 1 is allowed, and its size is taken from the child
  // count.
  if (!accessor.has_array_shape) {
    if (r != 1) ThrowClient(kImproperArray, true);
    dims = {0};
    declared = -1;
  }
  if (dims.size() != r) ThrowClient(kImproperArray, true);
  if (!shape.offsets.empty() && shape.offsets.size() != r) ThrowClient(kImproperArray, true);
  auto offset_of = [&shape](size_t i) { return shape.offsets.empty() ? 0 : shape.offsets[i]; };
  // A declared count must equal the number of children.
  if (declared != -1 && declared != n) ThrowClient(kSizeConflict, true);
  if (n > kMaxArrayItems) ThrowClient(kSizeConflict, true);

  std::vector<SAFEARRAYBOUND> written(r);
  // A nil array gets zero length in every dimension, so it has no cells and nothing is filled.
  if (IsNil(accessor)) {
    for (auto& b : written) b = {0, 0};
  } else if (declared != -1) {
    // With a declared count, each dimension spans its size minus its offset, and starts at the
    // offset. For example, size 3 with offset 1 gives 2 cells from index 1.
    for (size_t i = 0; i < r; ++i) {
      const int32_t span = dims[i] - offset_of(i);
      if (span < 0) ThrowClient(kSizeConflict, true);
      written[i] = {static_cast<ULONG>(span), offset_of(i)};
    }
  } else {
    // Without a declared count, the first dimension is the child count divided by the product of
    // the others. For example, rank 2 with a second dimension of 3 and 6 children gives a first
    // dimension of 2. An overflowing product, or one above kMaxArrayItems, is refused.
    int64_t others = 1;
    for (size_t i = 1; i < r; ++i) {
      if (__builtin_mul_overflow(others, int64_t{dims[i]}, &others) || others > kMaxArrayItems) {
        ThrowClient(kSizeConflict, true);
      }
    }
    int64_t first = 0;
    // When the other dimensions multiply to zero, only an array with no children fits.
    if (others == 0) {
      if (n != 0) ThrowClient(kSizeConflict, true);
    } else {
      if (n % others != 0) ThrowClient(kSizeConflict, true);
      first = n / others;
    }
    // The last index of the first dimension must still be a LONG.
    if (first > 0 && offset_of(0) > INT32_MAX - (first - 1)) ThrowClient(kSizeConflict, true);
    written[0] = {static_cast<ULONG>(first), offset_of(0)};
    for (size_t i = 1; i < r; ++i) written[i] = {static_cast<ULONG>(dims[i]), 0};
  }

  // SafeArrayCreate takes the bounds last written dimension first, so that
  // the last written dimension varies fastest.
  std::vector<SAFEARRAYBOUND> bounds(written.rbegin(), written.rend());
  int64_t cells = 1;
  for (const auto& b : written) cells *= b.cElements;
  // The cells are charged before the array is created.
  Charge(sizeof(SAFEARRAY) + static_cast<size_t>(cells) * sizeof(VARIANT));
  com::SafeArrayPtr array(SafeArrayCreate(VT_VARIANT, static_cast<UINT>(r), bounds.data()));
  if (!array) ThrowInternal();

  // The index advances like an odometer, with the last written dimension fastest. With bounds
  // {2,0} and {3,0} it goes (0,0), (0,1), (0,2), (1,0), and so on. indices holds the same index
  // reversed into creation order for SafeArrayPtrOfIndex.
  std::vector<LONG> index(r);  // written order
  for (size_t i = 0; i < r; ++i) index[i] = written[i].lLbound;
  std::vector<LONG> indices(r);  // SafeArrayCreate order
  // Children beyond the cell count are not decoded. Cells with no child stay as SafeArrayCreate
  // made them.
  const int64_t fill = std::min(n, cells);
  for (int64_t k = 0; k < fill; ++k) {
    const Accessor& item = *accessor.children[static_cast<size_t>(k)];
    Variant value;
    DecodeItemKind(item, kind, 0, item_type.View(), item_ns.View(), expected_encoding, &value);
    for (size_t i = 0; i < r; ++i) indices[i] = index[r - 1 - i];
    MoveInto(array.get(), indices.data(), value);
    for (size_t i = r; i-- > 0;) {
      if (++index[i] < written[i].lLbound + static_cast<int64_t>(written[i].cElements)) break;
      index[i] = written[i].lLbound;
    }
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  // Ownership of the array passes to out.
  out->parray = array.release();
}

void ValueDecoder::DecodeItemKind(const Accessor& item, ItemKind kind, int,
                                  std::u16string_view item_type, std::u16string_view item_ns,
                                  std::u16string_view expected_encoding, VARIANT* out) {
  // Items, like members, may be hrefs. The key holds the item kind, so the same target decoded as
  // another kind, or as a member, is kept apart.
  const Accessor* target = Resolve(item, kItemReference, out);
  if (!target) return;
  const bool shared = target != &item;
  SharedKey key;
  if (shared) {
    key = SharedKey(target, static_cast<int>(kind), item_type, item_ns);
    if (TakeShared(key, out)) return;
  }
  {
    Frame frame(*this, *target);
    switch (kind) {
      case ItemKind::Struct:
        DecodeStruct(*target, item_type, item_ns, expected_encoding, out);
        break;
      case ItemKind::Array:
        DecodeArray(*target, item_type, item_ns, expected_encoding, out);
        break;
      case ItemKind::Simple:
        DecodeSimpleAccessor(*target, item_type, expected_encoding, out);
        break;
    }
  }
  if (shared) KeepShared(key, *out);
}

// ---- literal family ----------------------------------------------------------------

void ValueDecoder::DecodeLiteralAccessor(const Accessor& accessor, std::u16string_view type_name,
                                         std::u16string_view type_ns, VARIANT* out) {
  // A literal type is first tried as an array. Failing that, a built-in base type gives a simple
  // value, and any other base gives a literal struct.
  if (!reader_) ThrowClient(u"Encountered accessor with unrecognized type.", true);
  const Bstr name(type_name), ns(type_ns);
  Bstr item_type, item_type_ns, item_name, item_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (SucceededTrue(reader_->GetArrayTypeLit(name.Get(), ns.Get(), item_type.Receive(),
                                             item_type_ns.Receive(), item_name.Receive(),
                                             item_ns.Receive(), &ok),
                    ok)) {
    DecodeLiteralArray(accessor, type_name, type_ns, out);
    return;
  }
  Bstr base, base_ns;
  ok = VARIANT_FALSE;
  if (!SucceededTrue(
          reader_->GetComplexBaseType(name.Get(), ns.Get(), base.Receive(), base_ns.Receive(), &ok),
          ok)) {
    ThrowClient(u"Encountered accessor with unrecognized type.", true);
  }
  if (IsBuiltInNamespace(base_ns.View())) {
    DecodeSimpleValue(accessor, base.View(), out);
  } else {
    DecodeLiteralStruct(accessor, type_name, type_ns, out);
  }
}

void ValueDecoder::DecodeLiteralStruct(const Accessor& accessor, std::u16string_view type_name,
                                       std::u16string_view type_ns, VARIANT* out) {
  // Members are decoded literally, so no href is followed.
  ComPtr<ISoapStructMembers> members;
  ComPtr<ISoapStruct> result = NewStruct(accessor, &members);
  StructType* cache = nullptr;
  for (const Accessor* member : accessor.children) {
    const MemberType& m = MemberTypeOf(cache, type_name, type_ns, *member);
    Variant value;
    DecodeLiteral(*member, m.type.View(), m.type_ns.View(), &value);
    AddStructMember(result.Get(), members.Get(), m, value);
  }
  StructInto(result, out);
}

void ValueDecoder::DecodeLiteralArray(const Accessor& accessor, std::u16string_view type_name,
                                      std::u16string_view type_ns, VARIANT* out) {
  const Bstr name(type_name), ns(type_ns);
  Bstr item_type, item_type_ns, item_name, item_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (!reader_ ||
      !SucceededTrue(reader_->GetArrayTypeLit(name.Get(), ns.Get(), item_type.Receive(),
                                              item_type_ns.Receive(), item_name.Receive(),
                                              item_ns.Receive(), &ok),
                     ok)) {
    ThrowClient(u"Encountered unrecognized array accessor.", true);
  }
  ItemKind kind = ItemKind::Simple;
  if (!FindItemKind(item_type.View(), item_type_ns.View(), &kind)) {
    ThrowClient(u"Encountered array item accessor with unrecognized type.", true);
  }
  const size_t n = accessor.children.size();
  // The count is bounded before the array is charged and created.
  if (static_cast<int64_t>(n) > kMaxArrayItems) ThrowClient(kSizeConflict, true);
  Charge(sizeof(SAFEARRAY) + n * sizeof(VARIANT));
  // A single dimension with a lower bound of 0, one cell per child.
  com::SafeArrayPtr array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
  if (!array) ThrowInternal();
  for (size_t i = 0; i < n; ++i) {
    const Accessor& item = *accessor.children[i];
    // Each item's element name and namespace must equal the item name the WSDL gives.
    if (item.local_name != item_name.View() || item.namespace_uri != item_ns.View()) {
      ThrowClient(u"Encountered unrecognized array item accessor.", true);
    }
    Variant value;
    {
      // Each item gets its own frame. Array items go through DecodeLiteralAccessor, which asks the
      // reader for the array type again.
      Frame frame(*this, item);
      switch (kind) {
        case ItemKind::Simple:
          DecodeSimpleValue(item, item_type.View(), &value);
          break;
        case ItemKind::Struct:
          DecodeLiteralStruct(item, item_type.View(), item_type_ns.View(), &value);
          break;
        case ItemKind::Array:
          DecodeLiteralAccessor(item, item_type.View(), item_type_ns.View(), &value);
          break;
      }
    }
    const LONG index = static_cast<LONG>(i);
    MoveInto(array.get(), &index, value);
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array.release();
}

}  // namespace message
