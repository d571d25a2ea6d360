/*
 * Tests ValueDecoder by running whole SOAP 1.1 or 1.2 envelopes through a Harness whose fake WSDL
 * DescribeTypes fills, then decoding the wrapper's first child with DecodeEncoded or
 * DecodeLiteral. Decode holds that path in one place: it fills the schema, parses, picks the
 * request or response parser, applies the test limits, and takes ownership of any thrown
 * QVSOAPFault pointer. Results are read back through helpers: Members and Summary walk an
 * ISoapStruct, Items and Bytes read SAFEARRAYs, CheckShape compares bounds and items, and AsText
 * goes through the general variant conversion. HeapPeak optionally records the live heap a decode
 * adds, through sanitizer allocation hooks. Most tests are case tables run in a loop, each row
 * named through SCOPED_TRACE.
 */
#include "message/value_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/soapstruct.h"
#include "message/message_parser.h"
#include "message/soap_message.h"
#include "message/testing/message_testing.h"
#include "platform/com/oledate.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace message {
namespace {

using testing::Envelope11;
using testing::Envelope12;
using testing::FaultCase;
using testing::Harness;
using testing::Key;
using testing::Narrow;
using testing::RunFaultCases;
using testing::TypeRef;

// Kept as owned u16string copies so TypeRef values and Key tuples can be built from them; every
// built-in type below lives in kXsd.
const std::u16string kXsd(xml::kXmlSchemaNamespace);
const std::u16string kEnc11(xml::kSoap11EncodingNamespace);
// Passed to DecodeEncoded as the text to use when the parameter's own reference cannot be
// resolved; tests expect exactly this text for a dangling or looping href on the parameter itself.
constexpr char16_t kParamReference[] = u"Parameter: 'p' has invalid reference.";
// Expected text when an array item's href fails, whether its target is absent or its chain runs
// past the depth limit.
constexpr char16_t kItemReferenceText[] =
    u"Encountered array item accessor with invalid reference.";

// Types shared by the tests; each one except kInt lives in urn:t and gets its description in
// DescribeTypes.
const TypeRef kInt{u"int", kXsd};
const TypeRef kPoint{u"Point", u"urn:t"};
const TypeRef kNode{u"Node", u"urn:t"};
const TypeRef kIntArray{u"IntArray", u"urn:t"};
const TypeRef kMatrix{u"Matrix", u"urn:t"};
const TypeRef kPointArray{u"PointArray", u"urn:t"};
const TypeRef kNestedArray{u"ArrayOfIntArray", u"urn:t"};
const TypeRef kAnyArray{u"AnyArray", u"urn:t"};
const TypeRef kLitPoint{u"LitPoint", u"urn:t"};
const TypeRef kLitList{u"LitList", u"urn:t"};

// The schema the tests decode against.
void DescribeTypes(testing::FakeWsdl& w) {
  // A complex type whose base is the encoding's Struct is decoded as a struct, one whose base is
  // Array as an array; struct_members keys are (type, type ns, member, member ns).
  const TypeRef structure{u"Struct", kEnc11};
  const TypeRef array{u"Array", kEnc11};
  w.complex_base[Key({u"Point", u"urn:t"})] = structure;
  w.struct_members[Key({u"Point", u"urn:t", u"x", u""})] = kInt;
  w.struct_members[Key({u"Point", u"urn:t", u"y", u""})] = kInt;
  // Label's x is a string while Point's x is an int, so Pair's members p and q carry a same-named
  // member of two types; MemberTypesAreTheirStructTypes depends on that difference.
  w.complex_base[Key({u"Label", u"urn:t"})] = structure;
  w.struct_members[Key({u"Label", u"urn:t", u"x", u""})] = {u"string", kXsd};
  w.complex_base[Key({u"Pair", u"urn:t"})] = structure;
  w.struct_members[Key({u"Pair", u"urn:t", u"p", u""})] = kPoint;
  w.struct_members[Key({u"Pair", u"urn:t", u"q", u""})] = {u"Label", u"urn:t"};
  // Node's next member has Node's own type, which lets the tests build linked chains, deep nesting
  // and reference cycles.
  w.complex_base[Key({u"Node", u"urn:t"})] = structure;
  w.struct_members[Key({u"Node", u"urn:t", u"value", u""})] = kInt;
  w.struct_members[Key({u"Node", u"urn:t", u"next", u""})] = kNode;
  // An array type needs three entries, its Array base, its item type and its rank; the badly
  // described arrays below each leave one out or point it at an unknown type.
  auto add_array = [&](const TypeRef& type, const TypeRef& item, long rank) {
    w.complex_base[Key({type.name, type.ns})] = array;
    w.array_types[Key({type.name, type.ns})] = item;
    w.array_dims[Key({type.name, type.ns})] = rank;
  };
  add_array(kIntArray, kInt, 1);
  // Matrix is rank 2, so "[2,3]" and "2 3" sizes fit it while a single size gives the improperly
  // typed array fault.
  add_array(kMatrix, kInt, 2);
  add_array(kPointArray, kPoint, 1);
  // An array whose items are themselves IntArray values, each item carrying its own arrayType.
  add_array(kNestedArray, kIntArray, 1);
  add_array(kAnyArray, {u"anyType", kXsd}, 1);
  // Arrays the WSDL describes badly.
  w.complex_base[Key({u"Untyped", u"urn:t"})] = array;
  // OddItems has an item type that no entry describes, and Untyped above has neither item type nor
  // rank.
  w.complex_base[Key({u"OddItems", u"urn:t"})] = array;
  w.array_types[Key({u"OddItems", u"urn:t"})] = {u"Mystery", u"urn:t"};
  w.array_dims[Key({u"OddItems", u"urn:t"})] = 1;
  // Rankless has an item type but no array_dims entry.
  w.complex_base[Key({u"Rankless", u"urn:t"})] = array;
  w.array_types[Key({u"Rankless", u"urn:t"})] = kInt;
  // literal_arrays maps a type to its item type and the element name items must carry; LitOdd's
  // item type is unknown, so its items fail.
  w.literal_arrays[Key({u"LitOdd", u"urn:t"})] = {{u"Mystery", u"urn:t"}, {u"item", u""}};
  // LitPoint names itself as base rather than the encoding's Struct; the literal test still
  // decodes it as a struct with members x and y.
  w.complex_base[Key({u"LitPoint", u"urn:t"})] = {u"LitPoint", u"urn:t"};
  w.struct_members[Key({u"LitPoint", u"urn:t", u"x", u""})] = kInt;
  w.struct_members[Key({u"LitPoint", u"urn:t", u"y", u""})] = kInt;
  // LitList items are ints in elements named item.
  w.literal_arrays[Key({u"LitList", u"urn:t"})] = {kInt, {u"item", u""}};
}

// Live heap during a decode, where the address sanitizer reports each
// allocation; elsewhere only the decoder's own accounting is checked.
extern "C" {
// Weak declarations resolve to null when no sanitizer runtime is linked, so Available checks both
// addresses before calling either.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

// Counts bytes allocated minus bytes freed across the whole process while an instance exists and
// keeps the maximum; the counters are static because the hooks are plain function pointers without
// a context, so only one instance at a time gives a meaningful result.
class HeapPeak {
 public:
  static bool Available() {
    // The function-local static installs the hooks at most once per process; a nonzero return from
    // the install call is taken as success.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                  __sanitizer_get_allocated_size &&
                                  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
  }
  HeapPeak() {
    // Counting restarts from zero at construction, so the peak measures only what is allocated
    // afterwards; freeing older blocks can take live_ below zero, which lowers the running total
    // but never the recorded peak.
    live_ = 0;
    peak_ = 0;
    on_ = Available();
  }
  // The hooks stay installed; clearing on_ only makes them return at once.
  ~HeapPeak() { on_ = false; }
  int64_t Peak() const { return peak_; }

 private:
  static void OnMalloc(const volatile void*, size_t size) {
    if (!on_) return;
    // The atomic add yields the new total, which is then compared with the peak; for example
    // allocations of 100 and 50, a free of 100 and an allocation of 30 give totals 100, 150, 50,
    // 80 and a peak of 150.
    const int64_t now = live_ += static_cast<int64_t>(size);
    if (now > peak_) peak_ = now;
  }
  static void OnFree(const volatile void* p) {
    // The free hook receives no size, so the size is asked of the sanitizer; null pointers are
    // skipped.
    if (on_ && p) live_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
  }
  static inline std::atomic<bool> on_{false};
  static inline std::atomic<int64_t> live_{0}, peak_{0};
};

// Outcome of one decode: either a value, or a fault with its version-specific code name while
// value stays VT_EMPTY.
struct Decoded {
  Variant value;
  std::unique_ptr<xml::QVSOAPFault> fault;
  std::u16string code;     // the fault's code name for the message's version
  int64_t heap_peak = -1;  // live heap the decode added at most; -1 when not measured

  // Dereferences fault unconditionally, so it is only called after a fault has been asserted; the
  // subcode's namespace is discarded.
  std::u16string Subcode() const {
    std::u16string subcode, ns;
    fault->GetSubcode(&subcode, &ns);
    return subcode;
  }
  // Empty when there was no fault, which keeps the failure messages of successful decodes short.
  std::u16string Text() const { return fault ? fault->GetFaultString() : u""; }
};

// Defaults describe an encoded SOAP 1.1 request decoded under the decoder's regular limits.
struct Options {
  int version = 11;
  bool literal = false;
  bool request = true;
  std::string after_wrapper;  // multi-reference elements
  // Both limits are handed to SetLimitsForTest before each decode, so tests can lower them to
  // reach the limit faults quickly.
  int max_depth = kMaxDecodeDepth;
  size_t max_values = kMaxDecodedValues;
};

// Parses a request whose wrapper holds `param` and decodes that parameter as
// `type`. The message stays in `h` so that tests can look at attachments.
Decoded Decode(Harness& h, std::string_view param, const TypeRef& type,
               const Options& options = {}) {
  // The schema is filled before the parse so it is in place for both parsing and decoding; when a
  // caller already filled it, the same keys are assigned again.
  DescribeTypes(h.reader->wsdl);
  // Multi-reference elements follow the wrapper as its siblings in the body, where href and ref
  // targets are looked up.
  const std::string body =
      "<m:Op xmlns:m=\"urn:m\">" + std::string(param) + "</m:Op>" + options.after_wrapper;
  Decoded out;
  const std::string text = options.version == 11 ? Envelope11("", body) : Envelope12("", body);
  // A parse failure is reported as a test failure, not as a decode fault, and the returned Decoded
  // then holds neither value nor fault.
  if (!h.Run(text, options.request)) {
    ADD_FAILURE() << "parse failed: " << Narrow(h.FaultText());
    return out;
  }
  // Both parsers are used through the common MessageParser interface, so the rest of the function
  // is the same for requests and responses.
  MessageParser& parser = options.request
                              ? static_cast<MessageParser&>(h.message->GetRequestParser())
                              : h.message->GetResponseParser();
  const Accessor* wrapper = parser.GetWrapper();
  // Only the wrapper's first child, the parameter p, is decoded.
  if (!wrapper || wrapper->children.empty()) {
    ADD_FAILURE() << "no parameter";
    return out;
  }
  ValueDecoder decoder(parser, *h.message, h.reader.Get());
  decoder.SetLimitsForTest(options.max_depth, options.max_values);
  std::optional<HeapPeak> heap;
  // Measurement starts just before the decode, so the peak covers the decoder's allocations and
  // nothing from the parse.
  if (HeapPeak::Available()) heap.emplace();
  try {
    // The literal path takes no encoding namespace or reference text; the encoded path takes the
    // encoding namespace matching the message version.
    if (options.literal) {
      decoder.DecodeLiteral(*wrapper->children[0], type.name, type.ns, &out.value);
    } else {
      decoder.DecodeEncoded(
          *wrapper->children[0], type.name, type.ns,
          options.version == 11 ? xml::kSoap11EncodingNamespace : xml::kSoap12EncodingNamespace,
          kParamReference, &out.value);
    }
  } catch (xml::QVSOAPFault* fault) {
    out.fault.reset(fault);
    std::u16string uri;
    fault->FaultCodeName(options.version, &out.code, &uri);
    // Every decode fault is expected to ask for a detail element.
    EXPECT_TRUE(fault->NeedsDetail());
  }
  // heap_peak stays -1 without the hooks, so a check that it is at most the budget passes
  // trivially there.
  if (heap) out.heap_peak = heap->Peak();
  return out;
}

// A fresh Harness for tests that need no attachments or later access to the message.
Decoded Decode(std::string_view param, const TypeRef& type, const Options& options = {}) {
  Harness h(options.version);
  return Decode(h, param, type, options);
}

std::u16string AsText(const VARIANT& v) {
  Variant copy;
  if (FAILED(VariantChangeType(&copy, &v, 0, VT_BSTR))) return u"<no text>";
  return std::u16string(BstrView(copy.bstrVal));
}

// ---- built-in types ------------------------------------------------------------------

struct ScalarCase {
  const char* type;
  const char* param;  // the whole parameter element
  VARTYPE vt;         // VT_EMPTY: the decode fails
  const char16_t* text;
};

TEST(ValueDecoderScalars, EveryTypeOfTheMapAndItsRefusals) {
  // Shows the map from xsd names to variant types and its limits: long and unsignedLong land in
  // 32-bit types, so 2147483648 and 4294967296 are refused; anyType follows xsi:type or keeps
  // text; nil, including the older schema-instance null, yields VT_NULL for any type, while
  // nil="false" keeps the value.
  const ScalarCase cases[] = {
      {"unsignedByte", "<p>255</p>", VT_UI1, u"255"},
      {"unsignedByte", "<p>256</p>", VT_EMPTY, nullptr},
      {"byte", "<p>-128</p>", VT_I1, u"-128"},
      {"short", "<p>-32768</p>", VT_I2, u"-32768"},
      {"unsignedShort", "<p>65535</p>", VT_UI2, u"65535"},
      {"integer", "<p>7</p>", VT_I4, u"7"},
      {"int", "<p> 12 </p>", VT_I4, u"12"},
      {"unsignedInt", "<p>4294967295</p>", VT_UI4, u"4294967295"},
      {"long", "<p>2147483647</p>", VT_I4, u"2147483647"},
      {"long", "<p>2147483648</p>", VT_EMPTY, nullptr},
      {"unsignedLong", "<p>4294967295</p>", VT_UI4, u"4294967295"},
      {"unsignedLong", "<p>4294967296</p>", VT_EMPTY, nullptr},
      {"float", "<p>1.5</p>", VT_R4, u"1.5"},
      {"double", "<p>-2.5E+20</p>", VT_R8, u"-2.5E+20"},
      {"decimal", "<p>12.50</p>", VT_DECIMAL, u"12.5"},
      {"string", "<p>a &amp; b</p>", VT_BSTR, u"a & b"},
      {"anyURI", "<p>urn:x</p>", VT_BSTR, u"urn:x"},
      {"boolean", "<p>true</p>", VT_BOOL, u"-1"},
      {"boolean", "<p>0</p>", VT_BOOL, u"0"},
      {"boolean", "<p>yes</p>", VT_EMPTY, nullptr},
      {"anyType", "<p xsi:type=\"xsd:int\">5</p>", VT_I4, u"5"},
      {"anyType", "<p>free text</p>", VT_BSTR, u"free text"},
      // Windows number extras and non-finite values are no numbers here.
      {"int", "<p>1,000</p>", VT_EMPTY, nullptr},
      {"int", "<p>&amp;H10</p>", VT_EMPTY, nullptr},
      {"int", "<p>(5)</p>", VT_EMPTY, nullptr},
      {"int", "<p>5-</p>", VT_EMPTY, nullptr},
      {"double", "<p>INF</p>", VT_EMPTY, nullptr},
      {"double", "<p>NaN</p>", VT_EMPTY, nullptr},
      {"gYear", "<p>2002</p>", VT_EMPTY, nullptr},
      // nil wins whatever the type
      {"int", "<p xsi:nil=\"true\"/>", VT_NULL, nullptr},
      {"dateTime", "<p xsi:nil=\"1\"/>", VT_NULL, nullptr},
      {"int", "<p xmlns:x99=\"http://www.w3.org/1999/XMLSchema-instance\" x99:null=\"1\"/>",
       VT_NULL, nullptr},
      {"int", "<p xsi:nil=\"false\">3</p>", VT_I4, u"3"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.param);
    Decoded d = Decode(c.param, {text::Widen(c.type), kXsd});
    // VT_EMPTY rows must fail with the Client code, the built-in text naming the element p, and no
    // value.
    if (c.vt == VT_EMPTY) {
      ASSERT_NE(d.fault, nullptr);
      EXPECT_EQ(d.code, u"Client");
      EXPECT_EQ(d.Text(), u"Encountered improperly serialized built-in type accessor: 'p'.");
      EXPECT_EQ(d.value.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
    EXPECT_EQ(d.value.vt, c.vt);
    // text is null for the VT_NULL rows, where only the type is checked.
    if (c.text) {
      EXPECT_EQ(AsText(d.value), c.text);
    }
  }
}

// Numbers in their common forms are read without the general conversion:
// every text must give what that conversion gives, value and type, or fail
// where it fails.
TEST(ValueDecoderScalars, NumbersReadAsTheGeneralConversionReadsThem) {
  // clang-format off
  const char* const texts[] = {
      "0", "-0", "007", "123456789", "-123456789", "1234567890", "2147483647", "-2147483648",
      "2147483648", "0.1", "-0.1", "1.5", "16777217", "0.30000000000000004", "123.456789012345678",
      "0.000000000000000000000001", "340282350000000000000000000000000000000",
      "340282366920938463463374607431768211456", "1.", ".5", "-", "1.2.3", "--1", "+5", "5 ",
      "1e5", "1E-3", "-.5", "9.", "0.0"};
  // clang-format on
  const struct {
    const char16_t* type;
    VARTYPE vt;
  } types[] = {{u"int", VT_I4}, {u"float", VT_R4}, {u"double", VT_R8}};
  for (const auto& type : types) {
    for (const char* text : texts) {
      SCOPED_TRACE(Narrow(type.type) + " \"" + text + "\"");
      Variant expected;
      // VarScalarFromText is the reference: whatever it refuses the decoder must refuse, and
      // whatever it accepts the decoder must give with the same type and value.
      const bool converts = SUCCEEDED(VarScalarFromText(text::Widen(text), type.vt, &expected));
      Decoded d = Decode(std::string("<p>") + text + "</p>", {type.type, kXsd});
      if (!converts) {
        EXPECT_NE(d.fault, nullptr);
        continue;
      }
      ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
      ASSERT_EQ(d.value.vt, type.vt);
      // Bit for bit: the sign of a zero counts.
      if (type.vt == VT_I4) {
        EXPECT_EQ(d.value.lVal, expected.lVal);
      } else if (type.vt == VT_R4) {
        EXPECT_EQ(std::bit_cast<uint32_t>(d.value.fltVal),
                  std::bit_cast<uint32_t>(expected.fltVal));
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(d.value.dblVal),
                  std::bit_cast<uint64_t>(expected.dblVal));
      }
    }
  }
}

TEST(ValueDecoderScalars, AccessorChecksBeforeTheValue) {
  struct Case {
    const char* name;
    int version;
    const char* param;
    const char16_t* code;
    const char16_t* text;
  };
  const Case cases[] = {
      {"children in a built-in value", 11, "<p><q>1</q></p>", u"Client",
       u"Encountered improperly serialized built-in type accessor."},
      {"struct nodeType on a built-in value", 12, "<p enc:nodeType=\"struct\">1</p>", u"Sender",
       u"Incorrect nodeType on built-in type accessor."},
      {"foreign encoding, SOAP 1.2", 12, "<p env:encodingStyle=\"urn:other\">1</p>",
       u"DataEncodingUnknown", u"Unsupported encodingStyle on built-in type accessor."},
      {"foreign encoding, SOAP 1.1", 11, "<p SOAP-ENV:encodingStyle=\"urn:other\">1</p>", u"Client",
       u"Unsupported encodingStyle on built-in type accessor."},
      {"anyType with an unknown xsi:type", 11, "<p xsi:type=\"t:Mystery\">1</p>", u"Client",
       u"Encountered accessor with unrecognized data type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.version = c.version;
    // The unknown xsi:type row is the only one whose text contains "data type", and only that row
    // is decoded as anyType; the other rows decode as int.
    Decoded d = Decode(
        c.param,
        {std::u16string(c.text).find(u"data type") != std::u16string::npos ? u"anyType" : u"int",
         kXsd},
        options);
    ASSERT_NE(d.fault, nullptr);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.Text(), c.text);
  }
  Options v12;
  v12.version = 12;
  // A SOAP 1.2 simple nodeType with an unknown xsi:type is accepted, unlike the same xsi:type
  // without nodeType in the table above.
  Decoded simple =
      Decode("<p xsi:type=\"t:Mystery\" enc:nodeType=\"simple\">1</p>", {u"anyType", kXsd}, v12);
  ASSERT_EQ(simple.fault, nullptr) << Narrow(simple.Text());
  EXPECT_EQ(AsText(simple.value), u"1");  // a simple node of unknown type stays text
}

// Reads a one-dimensional byte array into a vector; any other variant yields an empty vector,
// which then fails the comparison with non-empty expected bytes.
std::vector<uint8_t> Bytes(const VARIANT& v) {
  std::vector<uint8_t> out;
  if (v.vt != (VT_ARRAY | VT_UI1) || SafeArrayGetDim(v.parray) != 1) return out;
  // ub starts at -1 so that a failed bound query leaves the loop without running.
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(v.parray, 1, &lb);
  SafeArrayGetUBound(v.parray, 1, &ub);
  EXPECT_EQ(lb, 0);
  for (LONG i = lb; i <= ub; ++i) {
    uint8_t b = 0;
    SafeArrayGetElement(v.parray, &i, &b);
    out.push_back(b);
  }
  return out;
}

TEST(ValueDecoderScalars, Base64AndHexBytes) {
  struct Case {
    const char* type;
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  // White space such as CR, LF and spaces is dropped from base64, unpadded base64 and odd-length
  // or non-hex hexBinary are refused, and an empty base64 text decodes to zero bytes.
  const Case cases[] = {
      {"base64Binary", "SGVs\r\n bG8=", true, {'H', 'e', 'l', 'l', 'o'}},
      {"base64", "", true, {}},
      // A padded group in the middle yields its byte and decoding goes on,
      // within the length the first pass measured.
      {"base64Binary", "AA==AAAA", true, {0, 0, 0, 0}},
      {"base64Binary", "SGVsbG8", false, {}},
      // A no-break space is not white space to drop, and must not be read as
      // a negative character class index.
      {"base64Binary",
       "SGVs\xC2\xA0"
       "bG8=",
       false,
       {}},
      {"hexBinary", "0a1B\nff", true, {0x0A, 0x1B, 0xFF}},
      {"hexBinary", "abc", false, {}},
      {"hexBinary", "zz", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoded d = Decode(std::string("<p>") + c.text + "</p>", {text::Widen(c.type), kXsd});
    if (!c.ok) {
      ASSERT_NE(d.fault, nullptr);
      EXPECT_EQ(d.Text(), u"Encountered improperly serialized built-in type accessor: 'p'.");
      continue;
    }
    ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
    EXPECT_EQ(d.value.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(Bytes(d.value), c.bytes);
  }
}

TEST(ValueDecoderScalars, DatesAreUtcInstants) {
  struct Case {
    const char* type;
    const char* text;
    bool ok;
    int year, month, day, hour, minute, second;
  };
  // Zone offsets move the value to UTC, so +01:00 subtracts an hour and may cross back a day,
  // while 23:30-01:00 on the last day of a year rolls into the next year; a time alone sits on
  // 1899-12-30 and wraps within that day; a date keeps midnight of its own day whatever its
  // offset; fractions of a second do not change the parts checked.
  const Case cases[] = {
      {"dateTime", "2002-03-04T13:14:15Z", true, 2002, 3, 4, 13, 14, 15},
      {"dateTime", "2002-03-04T13:14:15", true, 2002, 3, 4, 13, 14, 15},
      {"dateTime", "2002-03-04T13:14:15.75Z", true, 2002, 3, 4, 13, 14, 15},
      {"dateTime", "2002-03-04T13:14:15+01:00", true, 2002, 3, 4, 12, 14, 15},
      {"dateTime", "2002-03-04T00:30:00+01:00", true, 2002, 3, 3, 23, 30, 0},
      {"dateTime", "2002-12-31T23:30:00-01:00", true, 2003, 1, 1, 0, 30, 0},
      {"timeInstant", "2002-03-04T13:14:15Z", true, 2002, 3, 4, 13, 14, 15},
      // Before day 0 the fraction counts forward from midnight.
      {"dateTime", "1899-12-29T06:00:00Z", true, 1899, 12, 29, 6, 0, 0},
      {"dateTime", "1899-12-30T01:00:00+02:00", true, 1899, 12, 29, 23, 0, 0},
      {"dateTime", "1899-12-29T23:00:00-02:00", true, 1899, 12, 30, 1, 0, 0},
      {"time", "23:30:00-01:00", true, 1899, 12, 30, 0, 30, 0},
      {"time", "00:30:00+01:00", true, 1899, 12, 30, 23, 30, 0},
      {"time", "13:14:15Z", true, 1899, 12, 30, 13, 14, 15},
      {"date", "2002-03-04+05:00", true, 2002, 3, 4, 0, 0, 0},
      {"dateTime", "2002-03-04", false, 0, 0, 0, 0, 0, 0},
      {"dateTime", "2002-03-04T25:00:00Z", false, 0, 0, 0, 0, 0, 0},
      {"dateTime", "2002-03-04T10:00:00+1", false, 0, 0, 0, 0, 0, 0},
      {"date", "2002-02-30", false, 0, 0, 0, 0, 0, 0},
      {"time", "12:00", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    Decoded d = Decode(std::string("<p>") + c.text + "</p>", {text::Widen(c.type), kXsd});
    if (!c.ok) {
      ASSERT_NE(d.fault, nullptr);
      EXPECT_EQ(d.Text(), u"Encountered improperly serialized built-in type accessor: 'p'.");
      continue;
    }
    ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
    ASSERT_EQ(d.value.vt, VT_DATE);
    com::OleDateParts parts;
    ASSERT_TRUE(com::OleDateToParts(d.value.date, &parts));
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
    EXPECT_EQ(parts.hour, c.hour);
    EXPECT_EQ(parts.minute, c.minute);
    EXPECT_EQ(parts.second, c.second);
  }
  // 1899-12-29 is day -1, and 06:00 is a quarter of a day counted forward from that midnight, so
  // the stored number is -1 - 0.25 = -1.25 rather than -0.75.
  Decoded early = Decode("<p>1899-12-29T06:00:00Z</p>", {u"dateTime", kXsd});
  EXPECT_DOUBLE_EQ(early.value.date, -1.25);
}

// ---- structs and references --------------------------------------------------------

struct Member {
  std::u16string name;
  std::u16string ns;
  std::u16string text;
};

// Walks an ISoapStruct with a position cursor from GetFirstMember through GetNextMember until ok
// turns false; nested structs are shown as "<struct>" rather than expanded.
std::vector<Member> Members(const VARIANT& v) {
  std::vector<Member> out;
  if (v.vt != VT_DISPATCH) return out;
  ComPtr<ISoapStruct> s = com::QueryInterfacePtr<ISoapStruct>(v.pdispVal);
  if (!s) return out;
  Bstr name, ns;
  Variant value;
  LONG position = 0;
  VARIANT_BOOL ok = VARIANT_FALSE;
  s->GetFirstMember(name.Receive(), ns.Receive(), value.Receive(), &position, &ok);
  while (ok == VARIANT_TRUE) {
    out.push_back({std::u16string(name.View()), std::u16string(ns.View()),
                   value.vt == VT_DISPATCH ? u"<struct>" : AsText(value)});
    s->GetNextMember(name.Receive(), ns.Receive(), value.Receive(), &position, &ok);
  }
  return out;
}

// Joins the members as name=text; pairs, for example "y=2;x=1;" for a Point written with y first.
std::u16string Summary(const VARIANT& v) {
  std::u16string out;
  for (const Member& m : Members(v)) out += m.name + u"=" + m.text + u";";
  return out;
}

TEST(ValueDecoderStructs, MembersInDocumentOrderThroughTheRealStruct) {
  // The element order y then x must come back unchanged in the struct.
  Decoded d = Decode("<p><y>2</y><x>1</x></p>", kPoint);
  ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
  ASSERT_EQ(d.value.vt, VT_DISPATCH);
  EXPECT_EQ(Summary(d.value), u"y=2;x=1;");

  struct Case {
    const char* name;
    int version;
    const char* param;
    TypeRef type;
    const char16_t* code;
    const char16_t* text;
  };
  // Failures of a struct accessor: an unknown member, a refused member value, an unknown type, a
  // wrong SOAP 1.2 nodeType and a foreign encodingStyle, each with its own code and text.
  const Case cases[] = {
      {"member unknown to the WSDL", 11, "<p><x>1</x><z>3</z></p>", kPoint, u"Client",
       u"Encountered struct member accessor with unrecognized type."},
      {"member value refused", 11, "<p><x>one</x></p>", kPoint, u"Client",
       u"Encountered improperly serialized built-in type accessor: 'x'."},
      {"type unknown to the WSDL",
       11,
       "<p/>",
       {u"Nothing", u"urn:t"},
       u"Client",
       u"Encountered accessor with unrecognized type."},
      {"array nodeType on a struct", 12, "<p enc:nodeType=\"array\"/>", kPoint, u"Sender",
       u"Incorrect nodeType on struct accessor."},
      {"foreign encoding on a struct", 12, "<p env:encodingStyle=\"urn:x\"/>", kPoint,
       u"DataEncodingUnknown", u"Unsupported encodingStyle on struct accessor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.version = c.version;
    Decoded f = Decode(c.param, c.type, options);
    ASSERT_NE(f.fault, nullptr);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.Text(), c.text);
    EXPECT_EQ(f.value.vt, VT_EMPTY);
  }
}

// Members of the same name in different struct types keep their own types.
TEST(ValueDecoderStructs, MemberTypesAreTheirStructTypes) {
  // "one" and "two" decode only because q's x takes Label's string type while p's x takes Point's
  // int type; repeated member names p and q stay separate entries in order.
  Decoded d = Decode("<p><p><x>1</x></p><q><x>one</x></q><p><x>2</x></p><q><x>two</x></q></p>",
                     {u"Pair", u"urn:t"});
  ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
  ComPtr<ISoapStruct> pair = com::QueryInterfacePtr<ISoapStruct>(d.value.pdispVal);
  ASSERT_TRUE(pair);
  Bstr name, ns;
  Variant value;
  LONG position = 0;
  VARIANT_BOOL ok = VARIANT_FALSE;
  std::u16string summary;
  pair->GetFirstMember(name.Receive(), ns.Receive(), value.Receive(), &position, &ok);
  while (ok == VARIANT_TRUE) {
    summary += std::u16string(name.View()) + u"{" + Summary(value) + u"}";
    pair->GetNextMember(name.Receive(), ns.Receive(), value.Receive(), &position, &ok);
  }
  EXPECT_EQ(summary, u"p{x=1;}q{x=one;}p{x=2;}q{x=two;}");
}

struct RefCase {
  const char* name;
  int version;
  bool request;
  const char* param;
  const char* multi_refs;
  TypeRef type;
  const char16_t* summary;  // null: the decode fails
  const char16_t* text;
};

TEST(ValueDecoderReferences, GraphsResolveAndCyclesAreRefused) {
  // SOAP 1.1 href carries '#', SOAP 1.2 ref does not; cycles through struct members fail with the
  // member text, while an href chain that loops before any member is read, a missing target and an
  // empty href fail with the parameter's own text.
  const RefCase cases[] = {
      {"SOAP 1.1 href to a multi-reference struct", 11, true, "<p href=\"#s\"/>",
       "<t:Point id=\"s\"><x>1</x><y>2</y></t:Point>", kPoint, u"x=1;y=2;", nullptr},
      {"SOAP 1.2 ref without '#'", 12, true,
       "<p enc:ref=\"s\"/><t:Point enc:id=\"s\"><x>1</x></t:Point>", "", kPoint, u"x=1;", nullptr},
      {"response side drops the first character", 11, false, "<p href=\"#s\"/>",
       "<t:Point id=\"s\"><x>4</x></t:Point>", kPoint, u"x=4;", nullptr},
      {"SOAP 1.2 response ref keeps every character", 12, false,
       "<p enc:ref=\"s\"/><t:Point enc:id=\"s\"><x>3</x></t:Point>", "", kPoint, u"x=3;", nullptr},
      {"member shared by reference", 11, true, "<p><value>1</value><next href=\"#n\"/></p>",
       "<t:Node id=\"n\"><value>2</value></t:Node>", kNode, u"value=1;next=<struct>;", nullptr},
      {"struct referring to itself", 11, true, "<p href=\"#n\"/>",
       "<t:Node id=\"n\"><value>1</value><next href=\"#n\"/></t:Node>", kNode, nullptr,
       u"Encountered struct member accessor with invalid reference."},
      {"parameter referring to itself", 11, true,
       "<p id=\"p\"><value>1</value><next href=\"#p\"/></p>", "", kNode, nullptr,
       u"Encountered struct member accessor with invalid reference."},
      {"two structs referring to each other", 11, true, "<p href=\"#a\"/>",
       "<t:Node id=\"a\"><next href=\"#b\"/></t:Node><t:Node id=\"b\"><next href=\"#a\"/></t:Node>",
       kNode, nullptr, u"Encountered struct member accessor with invalid reference."},
      {"reference chain that loops", 11, true, "<p href=\"#a\"/>",
       "<t:Node id=\"a\" href=\"#b\"/><t:Node id=\"b\" href=\"#a\"/>", kNode, nullptr,
       kParamReference},
      {"reference to nothing", 11, true, "<p href=\"#none\"/>", "", kPoint, nullptr,
       kParamReference},
      {"empty reference on the response side", 11, false, "<p href=\"\"/>", "", kPoint, nullptr,
       kParamReference},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.version = c.version;
    options.request = c.request;
    options.after_wrapper = c.multi_refs;
    Decoded d = Decode(c.param, c.type, options);
    if (c.summary) {
      ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
      EXPECT_EQ(Summary(d.value), c.summary);
      continue;
    }
    ASSERT_NE(d.fault, nullptr);
    EXPECT_EQ(d.Text(), c.text);
    // The version decides the code: Client for 1.1, Sender for 1.2.
    EXPECT_EQ(d.code, c.version == 11 ? u"Client" : u"Sender");
  }
}

TEST(ValueDecoderReferences, SoapTwelveCycleIsAMissingIdFault) {
  Options options;
  options.version = 12;
  Decoded d = Decode(
      "<p enc:ref=\"n\"/><t:Node enc:id=\"n\"><value>1</value><next enc:ref=\"n\"/></t:Node>",
      kNode, options);
  ASSERT_NE(d.fault, nullptr);
  EXPECT_EQ(d.code, u"Sender");
  // A SOAP 1.2 reference cycle additionally carries the MissingID subcode.
  EXPECT_EQ(d.Subcode(), u"MissingID");
  EXPECT_EQ(d.Text(), u"Encountered struct member accessor with invalid reference.");
}

// A temporary compound file that is deleted when its last reference is released.
ComPtr<IStorage> NewStorage() {
  ComPtr<IStorage> storage;
  EXPECT_EQ(StgCreateDocfile(nullptr, STGM_DELETEONRELEASE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                             0, storage.Receive()),
            S_OK);
  return storage;
}

TEST(ValueDecoderReferences, AttachmentReferencesBecomeUnknowns) {
  Harness h(11);
  ComPtr<IStorage> storage = NewStorage();
  // The first argument puts the attachment in the request phase, the one Decode reads; an href
  // naming its id decodes to the storage object itself.
  ASSERT_TRUE(h.message->AddAttachment(true, u"uuid:1", u"application/octet-stream", 1,
                                       storage.Get(), nullptr, 0));
  Decoded d = Decode(h, "<p href=\"uuid:1\"/>", {u"base64Binary", kXsd});
  ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
  ASSERT_EQ(d.value.vt, VT_UNKNOWN);
  EXPECT_EQ(d.value.punkVal, static_cast<IUnknown*>(storage.Get()));

  Harness items(11);
  ASSERT_TRUE(items.message->AddAttachment(true, u"uuid:1", u"t", 1, storage.Get(), nullptr, 0));
  // An attachment href also works for an array item, which then holds the storage's IUnknown.
  Decoded array = Decode(
      items, "<p SOAP-ENC:arrayType=\"xsd:int[2]\"><i>5</i><i href=\"uuid:1\"/></p>", kIntArray);
  ASSERT_EQ(array.fault, nullptr) << Narrow(array.Text());
  LONG index = 1;
  Variant item;
  ASSERT_EQ(SafeArrayGetElement(array.value.parray, &index, item.Receive()), S_OK);
  EXPECT_EQ(item.vt, VT_UNKNOWN);

  // "cid:" names the record by its bare id, as other stacks write it.
  Harness cid(11);
  ASSERT_TRUE(cid.message->AddAttachment(true, u"id3", u"t", 1, storage.Get(), nullptr, 0));
  Decoded by_cid = Decode(cid, "<p href=\"cid:id3\"/>", {u"base64Binary", kXsd});
  ASSERT_EQ(by_cid.fault, nullptr) << Narrow(by_cid.Text());
  ASSERT_EQ(by_cid.value.vt, VT_UNKNOWN);
  EXPECT_EQ(by_cid.value.punkVal, static_cast<IUnknown*>(storage.Get()));

  // A record whose id is "cid:id4" itself comes before one whose id is
  // "id4", in whichever order they were added.
  ComPtr<IStorage> bare = NewStorage();
  // Both insertion orders are tried so the result cannot depend on which record is found first.
  for (const bool bare_first : {true, false}) {
    SCOPED_TRACE(bare_first ? "bare id added first" : "exact id added first");
    Harness both(11);
    auto add = [&](const char16_t* id, IStorage* s) {
      return both.message->AddAttachment(true, id, u"t", 1, s, nullptr, 0);
    };
    const char16_t* const order[] = {bare_first ? u"id4" : u"cid:id4",
                                     bare_first ? u"cid:id4" : u"id4"};
    for (const char16_t* id : order) {
      // "id4" is given the second storage and "cid:id4" the first, so the decoded pointer shows
      // which record matched.
      ASSERT_TRUE(add(id, id == std::u16string_view(u"id4") ? bare.Get() : storage.Get()));
    }
    Decoded exact = Decode(both, "<p href=\"cid:id4\"/>", {u"base64Binary", kXsd});
    ASSERT_EQ(exact.fault, nullptr) << Narrow(exact.Text());
    ASSERT_EQ(exact.value.vt, VT_UNKNOWN);
    EXPECT_EQ(exact.value.punkVal, static_cast<IUnknown*>(storage.Get()));
  }

  // An attachment of the other phase is no target.
  Harness response(11);
  ASSERT_TRUE(
      response.message->AddAttachment(false, u"uuid:1", u"t", 1, storage.Get(), nullptr, 0));
  // A response-phase attachment is not found by a request decode, so the parameter reference
  // fails.
  Decoded missing = Decode(response, "<p href=\"uuid:1\"/>", {u"base64Binary", kXsd});
  ASSERT_NE(missing.fault, nullptr);
  EXPECT_EQ(missing.Text(), kParamReference);
}

TEST(ValueDecoderLimits, DepthAndValueBudgetsEndInFaults) {
  // A shared struct expanded many times counts each time.
  std::string items;
  // Fifty items all pointing at one Point: the default budget accepts them, and lowering
  // max_values to 100 makes the repeated expansions exceed it.
  for (int i = 0; i < 50; ++i) items += "<i href=\"#s\"/>";
  Options budget;
  budget.after_wrapper = "<t:Point id=\"s\"><x>1</x><y>2</y></t:Point>";
  Decoded shared =
      Decode("<p SOAP-ENC:arrayType=\"t:Point[50]\">" + items + "</p>", kPointArray, budget);
  ASSERT_EQ(shared.fault, nullptr) << Narrow(shared.Text());
  budget.max_values = 100;
  Decoded over =
      Decode("<p SOAP-ENC:arrayType=\"t:Point[50]\">" + items + "</p>", kPointArray, budget);
  ASSERT_NE(over.fault, nullptr);
  EXPECT_EQ(over.code, u"Client");
  EXPECT_EQ(over.Text(), u"Message holds more than 100 values.");

  // Nesting as deep as the XML parser allows decodes under the default
  // limit; a lower limit ends it in a fault, not a crash.
  std::string open, close;
  // Ten levels are left for the envelope, body, wrapper and parameter above the chain, each next
  // element adding one level of nesting.
  for (int i = 0; i < xml::kMaxNestingDepth - 10; ++i) {
    open += "<next><value>1</value>";
    close += "</next>";
  }
  const std::string deep = "<p><value>0</value>" + open + close + "</p>";
  Decoded nested = Decode(deep, kNode);
  ASSERT_EQ(nested.fault, nullptr) << Narrow(nested.Text());
  Options shallow;
  shallow.max_depth = 100;
  Decoded limited = Decode(deep, kNode, shallow);
  ASSERT_NE(limited.fault, nullptr);
  EXPECT_EQ(limited.Text(), u"Value nesting exceeds the limit of 100 levels.");
}

// Reads the first dimension of a variant array; anything else gives an empty vector, and a failed
// fetch ends the list early.
std::vector<Variant> Items(const VARIANT& v) {
  std::vector<Variant> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT)) return out;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(v.parray, 1, &low);
  SafeArrayGetUBound(v.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    Variant item;
    if (FAILED(SafeArrayGetElement(v.parray, &i, item.Receive()))) break;
    out.push_back(std::move(item));
  }
  return out;
}

std::string Repeat(int n, const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece(i);
  return out;
}

// Values reached through many references are decoded once: what the decode
// holds stays within a multiple of the request, whatever the references ask.
TEST(ValueDecoderLimits, SharedValuesStayWithinTheDecodedBytes) {
  // Builds n items that all refer to the element with the given id.
  auto hrefs = [](int n, const char* id) {
    return Repeat(n, [id](int) { return "<i href=\"#" + std::string(id) + "\"/>"; });
  };
  const std::string ints = Repeat(1000, [](int i) { return "<i>" + std::to_string(i) + "</i>"; });
  // A chain r0 to r999 where each element refers to the next and only r999 holds a value, 7, so
  // resolving r0 takes 999 hops.
  const std::string chain = Repeat(1000, [](int i) {
    return i == 999
               ? std::string("<r id=\"r999\">7</r>")
               : "<r id=\"r" + std::to_string(i) + "\" href=\"#r" + std::to_string(i + 1) + "\"/>";
  });
  struct Case {
    const char* name;
    std::string param;
    std::string multi_refs;
    TypeRef type;
    size_t items;          // of the answer; 0: a fault
    const char16_t* item;  // every item's text
  };
  // A thousand references to a thousand-item array would need a million ints, and 2,000 copies of
  // a 64 KiB string come to 131,072,000 characters, so both must fault; the shared chain and the
  // short string fit and must be answered.
  const Case cases[] = {
      {"1,000 references to one 1,000-item array",
       "<p SOAP-ENC:arrayType=\"t:IntArray[1000]\">" + hrefs(1000, "a") + "</p>",
       "<t:IntArray id=\"a\" SOAP-ENC:arrayType=\"xsd:int[1000]\">" + ints + "</t:IntArray>",
       kNestedArray, 0, nullptr},
      {"2,000 references to one chain of 1,000",
       "<p SOAP-ENC:arrayType=\"xsd:int[2000]\">" + hrefs(2000, "r0") + "</p>", chain, kIntArray,
       2000, u"7"},
      {"2,000 references to one long string",
       "<p SOAP-ENC:arrayType=\"xsd:anyType[2000]\">" + hrefs(2000, "s") + "</p>",
       "<s id=\"s\">" + std::string(64 * 1024, 'x') + "</s>", kAnyArray, 0, nullptr},
      {"a few references to a short string",
       "<p SOAP-ENC:arrayType=\"xsd:anyType[3]\">" + hrefs(3, "s") + "</p>", "<s id=\"s\">hi</s>",
       kAnyArray, 3, u"hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(11);
    Options options;
    options.after_wrapper = c.multi_refs;
    Decoded d = Decode(h, c.param, c.type, options);
    const DecodeBudget& budget = h.message->GetRequestParser().Budget();
    // The budget is derived from the envelope's length alone, and neither the counted usage nor
    // the measured heap may pass it.
    EXPECT_EQ(budget.limit, DecodeBudget::ForMessage(h.message->EnvelopeLength()));
    EXPECT_LE(budget.used, budget.limit);
    EXPECT_LE(d.heap_peak, static_cast<int64_t>(budget.limit));
    if (c.items == 0) {
      ASSERT_NE(d.fault, nullptr);
      EXPECT_EQ(d.code, u"Client");
      // The fault text carries the budget's byte count, formatted from the limit itself.
      EXPECT_EQ(d.Text(), text::WFormat("Message decodes to more than %zu bytes.", budget.limit));
      continue;
    }
    ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
    const std::vector<Variant> items = Items(d.value);
    ASSERT_EQ(items.size(), c.items);
    for (const Variant& item : items) ASSERT_EQ(AsText(item), c.item);
  }
}

TEST(ValueDecoderReferences, SharedStructIsOneObjectAndChainsAreBoundedOnce) {
  Options options;
  options.after_wrapper = "<t:Point id=\"s\"><x>1</x><y>2</y></t:Point>";
  Decoded d = Decode(
      "<p SOAP-ENC:arrayType=\"t:Point[3]\"><i href=\"#s\"/><i href=\"#s\"/>"
      "<i href=\"#s\"/></p>",
      kPointArray, options);
  ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
  const std::vector<Variant> items = Items(d.value);
  ASSERT_EQ(items.size(), 3u);
  for (const Variant& item : items) {
    ASSERT_EQ(item.vt, VT_DISPATCH);
    // All three items must hold the same struct object, not three copies.
    EXPECT_EQ(item.pdispVal, items[0].pdispVal);
  }
  EXPECT_EQ(Summary(items[2]), u"x=1;y=2;");

  // A chain too long is refused from where it is too long, whichever hop is
  // followed first.
  const std::string chain =
      "<r id=\"r0\" href=\"#r1\"/><r id=\"r1\" href=\"#r2\"/><r id=\"r2\" href=\"#r3\"/>"
      "<r id=\"r3\">5</r>";
  struct Case {
    const char* name;
    const char* items;
    const char16_t* fault;  // null: every item is 5
  };
  // With max_depth 3, a start at r0 faults whether r2 was resolved before or after it, while
  // starts at r1 and r2 stay within the limit and yield 5.
  const Case cases[] = {
      {"short end first", "<i href=\"#r2\"/><i href=\"#r0\"/>", kItemReferenceText},
      {"long end first", "<i href=\"#r0\"/><i href=\"#r2\"/>", kItemReferenceText},
      {"within the limit", "<i href=\"#r1\"/><i href=\"#r2\"/>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options limited;
    limited.after_wrapper = chain;
    limited.max_depth = 3;
    Decoded r = Decode("<p SOAP-ENC:arrayType=\"xsd:int[2]\">" + std::string(c.items) + "</p>",
                       kIntArray, limited);
    if (c.fault) {
      ASSERT_NE(r.fault, nullptr);
      EXPECT_EQ(r.Text(), c.fault);
      continue;
    }
    ASSERT_EQ(r.fault, nullptr) << Narrow(r.Text());
    for (const Variant& item : Items(r.value)) EXPECT_EQ(AsText(item), u"5");
  }
}

// ---- arrays --------------------------------------------------------------------------

struct ArrayCase {
  const char* name;
  int version;
  std::string param;
  TypeRef type;
  std::vector<SAFEARRAYBOUND> shape;  // written order; empty: the decode fails
  std::vector<int> values;            // row-major over the written order
  const char16_t* text;
};

// Items numbered from 1, so the expected values of an n-item array are 1 to n.
std::string Items(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "<i>" + std::to_string(i) + "</i>";
  return s;
}

// more must start with a space, as it is appended right after the arrayType attribute.
std::string Array11(const char* type, int items, const char* more = "") {
  return std::string("<p SOAP-ENC:arrayType=\"") + type + "\"" + more + ">" + Items(items) + "</p>";
}
// The item type is always xsd:int; a null size leaves out arraySize so the size comes from the
// items.
std::string Array12(const char* size, int items) {
  std::string attr = size ? std::string(" enc:arraySize=\"") + size + "\"" : "";
  return "<p enc:itemType=\"xsd:int\"" + attr + ">" + Items(items) + "</p>";
}

// Compares a decoded array with a case: rank, each dimension's lower bound and count, then every
// item in row-major order of the written dimensions.
void CheckShape(const VARIANT& v, const ArrayCase& c) {
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  const UINT r = static_cast<UINT>(c.shape.size());
  ASSERT_EQ(SafeArrayGetDim(v.parray), r);
  int64_t cells = 1;
  for (UINT i = 0; i < r; ++i) {
    // SafeArrayGetLBound counts dimensions in creation order: the last
    // written dimension first.
    LONG lb = 0, ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(v.parray, r - i, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(v.parray, r - i, &ub), S_OK);
    EXPECT_EQ(lb, c.shape[i].lLbound) << "dimension " << i;
    EXPECT_EQ(int64_t(ub) - lb + 1, int64_t(c.shape[i].cElements)) << "dimension " << i;
    cells *= c.shape[i].cElements;
  }
  ASSERT_EQ(size_t(cells), c.values.size());
  // written is an odometer over the written dimensions; indices hands them to SafeArrayGetElement
  // reversed, matching the reversed numbering used for the bounds.
  std::vector<LONG> written(r), indices(r);
  for (UINT i = 0; i < r; ++i) written[i] = c.shape[i].lLbound;
  for (size_t k = 0; k < c.values.size(); ++k) {
    for (UINT i = 0; i < r; ++i) indices[i] = written[r - 1 - i];
    Variant item;
    ASSERT_EQ(SafeArrayGetElement(v.parray, indices.data(), item.Receive()), S_OK);
    EXPECT_EQ(AsText(item), text::Widen(std::to_string(c.values[k]))) << "item " << k;
    // Advances the last written dimension first and carries into earlier ones; for shape
    // {2,0},{3,0} the sequence is (0,0),(0,1),(0,2),(1,0), so the fourth item read is 4.
    for (UINT i = r; i-- > 0;) {
      if (++written[i] < c.shape[i].lLbound + LONG(c.shape[i].cElements)) break;
      written[i] = c.shape[i].lLbound;
    }
  }
}

TEST(ValueDecoderArrays, ShapesSizesAndOffsets) {
  const char16_t* conflict = u"Array size declared conflicts with actual size.";
  const char16_t* improper = u"Encountered improperly typed array accessor.";
  const char16_t* bad_size =
      u"Value of attribute 'arrayType' on element is invalid, size may be unspecified for "
      u"innermost dimension only.";
  const char16_t* bad_offset = u"Invalid value for attribute 'offset' or 'arrayType' on element.";
  // Each SAFEARRAYBOUND is {count, lower bound}, so offset [2] over five slots with three items
  // gives {3, 2}; 65536 by 65536 is 2^32, which would wrap to 0 in 32 bits and must fail like
  // 65536 by 65537; a first size that does not start with a digit, such as -3, is treated as
  // unspecified and taken from the items.
  const ArrayCase cases[] = {
      {"declared size", 11, Array11("xsd:int[3]", 3), kIntArray, {{3, 0}}, {1, 2, 3}, nullptr},
      {"fewer items than declared", 11, Array11("xsd:int[3]", 2), kIntArray, {}, {}, conflict},
      {"more items than declared", 11, Array11("xsd:int[1]", 2), kIntArray, {}, {}, conflict},
      {"size from the items", 11, Array11("xsd:int[]", 2), kIntArray, {{2, 0}}, {1, 2}, nullptr},
      {"non-digit first size is unspecified",
       11,
       Array11("xsd:int[-3]", 2),
       kIntArray,
       {{2, 0}},
       {1, 2},
       nullptr},
      {"empty array", 11, Array11("xsd:int[0]", 0), kIntArray, {{0, 0}}, {}, nullptr},
      {"nil array",
       11,
       Array11("xsd:int[0]", 0, " xsi:nil=\"true\""),
       kIntArray,
       {{0, 0}},
       {},
       nullptr},
      {"partial array with offset",
       11,
       Array11("xsd:int[5]", 3, " SOAP-ENC:offset=\"[2]\""),
       kIntArray,
       {{3, 2}},
       {1, 2, 3},
       nullptr},
      {"offset beyond the size",
       11,
       Array11("xsd:int[2]", 0, " SOAP-ENC:offset=\"[3]\""),
       kIntArray,
       {},
       {},
       bad_offset},
      {"nonzero second offset",
       11,
       Array11("xsd:int[2,3]", 6, " SOAP-ENC:offset=\"[0,1]\""),
       kMatrix,
       {},
       {},
       bad_offset},
      {"offset count unlike the sizes",
       11,
       Array11("xsd:int[3]", 3, " SOAP-ENC:offset=\"[0,0]\""),
       kIntArray,
       {},
       {},
       bad_offset},
      {"two dimensions",
       11,
       Array11("xsd:int[2,3]", 6),
       kMatrix,
       {{2, 0}, {3, 0}},
       {1, 2, 3, 4, 5, 6},
       nullptr},
      {"first of two dimensions from the items",
       11,
       Array11("xsd:int[,3]", 6),
       kMatrix,
       {{2, 0}, {3, 0}},
       {1, 2, 3, 4, 5, 6},
       nullptr},
      {"items not a multiple of the inner size",
       11,
       Array11("xsd:int[,3]", 7),
       kMatrix,
       {},
       {},
       conflict},
      {"inner size 0 with items", 11, Array11("xsd:int[,0]", 1), kMatrix, {}, {}, conflict},
      {"inner size 0 without items",
       11,
       Array11("xsd:int[,0]", 0),
       kMatrix,
       {{0, 0}, {0, 0}},
       {},
       nullptr},
      {"product past the limit", 11, Array11("xsd:int[65536,65537]", 0), kMatrix, {}, {}, conflict},
      {"product that would wrap 32 bits",
       11,
       Array11("xsd:int[65536,65536]", 0),
       kMatrix,
       {},
       {},
       conflict},
      {"size above 32 bits", 11, Array11("xsd:int[2147483648]", 0), kIntArray, {}, {}, conflict},
      {"huge declared size", 11, Array11("xsd:int[2147483647]", 1), kIntArray, {}, {}, conflict},
      {"negative inner size", 11, Array11("xsd:int[2,-3]", 0), kMatrix, {}, {}, bad_size},
      {"unspecified inner size", 11, Array11("xsd:int[2,]", 0), kMatrix, {}, {}, bad_size},
      {"fewer sizes than the rank", 11, Array11("xsd:int[4]", 4), kMatrix, {}, {}, improper},
      {"more sizes than the rank", 11, Array11("xsd:int[2,2]", 4), kIntArray, {}, {}, improper},
      {"item type unlike the WSDL's", 11, Array11("xsd:string[1]", 1), kIntArray, {}, {}, improper},
      {"open first size past the last index",
       11,
       Array11("xsd:int[]", 2, " SOAP-ENC:offset=\"[2147483647]\""),
       kIntArray,
       {},
       {},
       conflict},
      {"SOAP 1.2 size", 12, Array12("3", 3), kIntArray, {{3, 0}}, {1, 2, 3}, nullptr},
      {"SOAP 1.2 two dimensions",
       12,
       Array12("2 3", 6),
       kMatrix,
       {{2, 0}, {3, 0}},
       {1, 2, 3, 4, 5, 6},
       nullptr},
      {"SOAP 1.2 first size open",
       12,
       Array12("* 3", 6),
       kMatrix,
       {{2, 0}, {3, 0}},
       {1, 2, 3, 4, 5, 6},
       nullptr},
      {"SOAP 1.2 inner size open", 12, Array12("2 *", 0), kMatrix, {}, {}, bad_size},
      {"SOAP 1.2 without a size", 12, Array12(nullptr, 2), kIntArray, {{2, 0}}, {1, 2}, nullptr},
      {"SOAP 1.2 without a size, rank 2", 12, Array12(nullptr, 2), kMatrix, {}, {}, improper},
      {"SOAP 1.2 size above 32 bits", 12, Array12("99999999999", 0), kIntArray, {}, {}, conflict},
      {"SOAP 1.2 size that is no number", 12, Array12("3x", 3), kIntArray, {}, {}, bad_size},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.version = c.version;
    Harness h(c.version);
    DescribeTypes(h.reader->wsdl);
    // Faults raised while the attributes are read end the parse itself.
    const std::string body = "<m:Op xmlns:m=\"urn:m\">" + c.param + "</m:Op>";
    // Rows whose fault comes from the attributes fail during the parse, so they must be failure
    // rows and are checked against the message's own fault text and code.
    if (!h.Run(c.version == 11 ? Envelope11("", body) : Envelope12("", body))) {
      ASSERT_TRUE(c.shape.empty()) << Narrow(h.FaultText());
      EXPECT_EQ(h.FaultText(), c.text);
      EXPECT_EQ(h.message->GetFaultCode(), c.version == 11 ? u"Client" : u"Sender");
      continue;
    }
    // Decode parses the same envelope again on this harness before decoding.
    Decoded d = Decode(h, c.param, c.type, options);
    // A row with no shape, no values and a text expects a decode fault.
    if (c.shape.empty() && c.values.empty() && c.text) {
      ASSERT_NE(d.fault, nullptr);
      EXPECT_EQ(d.Text(), c.text);
      EXPECT_EQ(d.code, c.version == 11 ? u"Client" : u"Sender");
      continue;
    }
    ASSERT_EQ(d.fault, nullptr) << Narrow(d.Text());
    CheckShape(d.value, c);
  }
}

TEST(ValueDecoderArrays, ItemsOfEveryKind) {
  Decoded structs = Decode(
      "<p SOAP-ENC:arrayType=\"t:Point[2]\"><i><x>1</x></i><i><y>2</y></i></p>", kPointArray);
  ASSERT_EQ(structs.fault, nullptr) << Narrow(structs.Text());
  LONG index = 1;
  Variant item;
  ASSERT_EQ(SafeArrayGetElement(structs.value.parray, &index, item.Receive()), S_OK);
  EXPECT_EQ(Summary(item), u"y=2;");

  Decoded nested = Decode(
      "<p SOAP-ENC:arrayType=\"t:IntArray[2]\">"
      "<i SOAP-ENC:arrayType=\"xsd:int[1]\"><v>7</v></i>"
      "<i SOAP-ENC:arrayType=\"xsd:int[2]\"><v>8</v><v>9</v></i></p>",
      kNestedArray);
  ASSERT_EQ(nested.fault, nullptr) << Narrow(nested.Text());
  // index is still 1, so this reads the second nested array, which holds two items and so has
  // upper bound 1.
  ASSERT_EQ(SafeArrayGetElement(nested.value.parray, &index, item.Receive()), S_OK);
  ASSERT_EQ(item.vt, VT_ARRAY | VT_VARIANT);
  LONG ub = 0;
  SafeArrayGetUBound(item.parray, 1, &ub);
  EXPECT_EQ(ub, 1);

  Decoded any = Decode(
      "<p SOAP-ENC:arrayType=\"xsd:anyType[2]\"><i xsi:type=\"xsd:int\">3</i>"
      "<i xsi:type=\"xsd:string\">s</i></p>",
      kAnyArray);
  ASSERT_EQ(any.fault, nullptr) << Narrow(any.Text());
  index = 0;
  // Items of an anyType array follow their own xsi:type, so the first becomes VT_I4.
  ASSERT_EQ(SafeArrayGetElement(any.value.parray, &index, item.Receive()), S_OK);
  EXPECT_EQ(item.vt, VT_I4);

  Decoded bad_ref =
      Decode("<p SOAP-ENC:arrayType=\"xsd:int[1]\"><i href=\"#nowhere\"/></p>", kIntArray);
  ASSERT_NE(bad_ref.fault, nullptr);
  EXPECT_EQ(bad_ref.Text(), u"Encountered array item accessor with invalid reference.");

  Decoded bad_item = Decode("<p SOAP-ENC:arrayType=\"xsd:int[2]\"><i>1</i><i>x</i></p>", kIntArray);
  ASSERT_NE(bad_item.fault, nullptr);
  EXPECT_EQ(bad_item.Text(), u"Encountered improperly serialized built-in type accessor: 'i'.");
}

TEST(ValueDecoderArrays, AccessorFaultsWithTheirCodes) {
  struct Case {
    const char* name;
    int version;
    const char* param;
    TypeRef type;
    const char16_t* code;
    const char16_t* text;
  };
  // Array accessor faults: a foreign encodingStyle, a wrong nodeType, and WSDL descriptions
  // missing an item type, placing an unknown item type, or missing a rank.
  const Case cases[] = {
      {"foreign encoding, SOAP 1.2", 12, "<p env:encodingStyle=\"urn:x\"/>", kIntArray,
       u"DataEncodingUnknown", u"Unsupported encodingStyle on array accessor."},
      {"foreign encoding, SOAP 1.1", 11, "<p SOAP-ENV:encodingStyle=\"urn:x\"/>", kIntArray,
       u"Client", u"Unsupported encodingStyle on array accessor."},
      {"struct nodeType on an array", 12, "<p enc:nodeType=\"struct\"/>", kIntArray, u"Sender",
       u"Incorrect nodeType on array accessor."},
      {"array without an item type in the WSDL",
       11,
       "<p SOAP-ENC:arrayType=\"xsd:int[0]\"/>",
       {u"Untyped", u"urn:t"},
       u"Client",
       u"Encountered unrecognized array accessor."},
      {"item type the WSDL cannot place",
       12,
       "<p/>",
       {u"OddItems", u"urn:t"},
       u"Sender",
       u"Encountered unrecognized array item accessor type."},
      {"array without a rank in the WSDL",
       12,
       "<p/>",
       {u"Rankless", u"urn:t"},
       u"Sender",
       u"Unable to determine dimensionality of array."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.version = c.version;
    Decoded d = Decode(c.param, c.type, options);
    ASSERT_NE(d.fault, nullptr);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.Text(), c.text);
  }

  // Faults of the array attributes end the parse.
  const FaultCase attribute_cases[] = {
      {"arrayType with an undeclared prefix", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><p SOAP-ENC:arrayType=\"q:int[1]\"/></m:Op>"), true,
       u"Client", u"",
       u"Encountered undeclared namespace prefix for attribute 'arrayType' on element.", 11},
      {"arrayType without a default namespace", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><p SOAP-ENC:arrayType=\"int[1]\"/></m:Op>"), true,
       u"Client", u"", u"Encountered unresolvable namespace for attribute 'arrayType' on element.",
       11},
      {"itemType with an undeclared prefix", 12,
       Envelope12("", "<m:Op xmlns:m=\"urn:m\"><p enc:itemType=\"q:int\"/></m:Op>"), true,
       u"Sender", u"",
       u"Encountered undeclared namespace prefix for attribute 'itemType' on element.", 12},
      {"itemType without a default namespace", 12,
       Envelope12("", "<m:Op xmlns:m=\"urn:m\"><p enc:itemType=\"int\"/></m:Op>"), true, u"Sender",
       u"", u"Encountered unresolvable namespace for attribute 'itemType' on element.", 12},
      {"offset without brackets", 11,
       Envelope11("",
                  "<m:Op xmlns:m=\"urn:m\"><p SOAP-ENC:arrayType=\"xsd:int[1]\" "
                  "SOAP-ENC:offset=\"0\"/></m:Op>"),
       true, u"Client", u"", u"Invalid value for attribute 'offset' or 'arrayType' on element.",
       11},
  };
  RunFaultCases(attribute_cases, std::size(attribute_cases));
}

// ---- literal family ------------------------------------------------------------------

TEST(ValueDecoderLiteral, StructsArraysAndTheirRefusals) {
  Options literal;
  literal.literal = true;
  Decoded point = Decode("<p><x>1</x><y>2</y></p>", kLitPoint, literal);
  ASSERT_EQ(point.fault, nullptr) << Narrow(point.Text());
  EXPECT_EQ(Summary(point.value), u"x=1;y=2;");

  Decoded list = Decode("<p><item>4</item><item>5</item></p>", kLitList, literal);
  ASSERT_EQ(list.fault, nullptr) << Narrow(list.Text());
  // The literal list comes back as a one-dimensional variant array of two items, so CheckShape is
  // reused with a case built for it.
  ArrayCase expected{"", 11, "", kLitList, {{2, 0}}, {4, 5}, nullptr};
  CheckShape(list.value, expected);

  // A built-in type decodes the same way on the literal path.
  Decoded simple = Decode("<p>6</p>", kInt, literal);
  ASSERT_EQ(simple.fault, nullptr);
  EXPECT_EQ(simple.value.vt, VT_I4);

  struct Case {
    const char* param;
    TypeRef type;
    const char16_t* text;
  };
  // Literal refusals: an item not named item, a member the WSDL lacks, an unknown type, and items
  // of an undescribed type.
  const Case cases[] = {
      {"<p><item>4</item><other>5</other></p>", kLitList,
       u"Encountered unrecognized array item accessor."},
      {"<p><x>1</x><w>2</w></p>", kLitPoint,
       u"Encountered struct member accessor with unrecognized type."},
      {"<p/>", {u"Unknown", u"urn:t"}, u"Encountered accessor with unrecognized type."},
      {"<p><item>1</item></p>",
       {u"LitOdd", u"urn:t"},
       u"Encountered array item accessor with unrecognized type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    Decoded d = Decode(c.param, c.type, literal);
    ASSERT_NE(d.fault, nullptr);
    EXPECT_EQ(d.Text(), c.text);
  }
}

}  // namespace
}  // namespace message

namespace message {
namespace {

// Mutated envelopes, parsed and decoded: every run ends in a value or in a
// fault with a text, never in a crash, a leak or a hang (run under the
// sanitizers).
TEST(ValueDecoderRobustness, MutatedEnvelopesEndInAValueOrAFault) {
  struct Seed {
    int version;
    std::string param;
    std::string multi_refs;
    TypeRef type;
  };
  // Seeds cover offsets, chained and shared references, SOAP 1.2 sizes, a reference cycle, a zoned
  // date and base64, so the mutations reach each of those readers.
  const Seed seeds[] = {
      {11, "<p SOAP-ENC:arrayType=\"xsd:int[2,3]\" SOAP-ENC:offset=\"[1]\">" + Items(6) + "</p>",
       "", kMatrix},
      {11, "<p href=\"#n\"/>",
       "<t:Node id=\"n\"><value>1</value><next href=\"#m\"/></t:Node>"
       "<t:Node id=\"m\"><value>2</value></t:Node>",
       kNode},
      {11, "<p SOAP-ENC:arrayType=\"t:Point[2]\"><i href=\"#s\"/><i><x>1</x></i></p>",
       "<t:Point id=\"s\"><x>1</x><y>2</y></t:Point>", kPointArray},
      {12, "<p enc:itemType=\"xsd:int\" enc:arraySize=\"* 2\">" + Items(4) + "</p>", "", kMatrix},
      {12, "<p enc:ref=\"a\"/><t:Node enc:id=\"a\"><next enc:ref=\"a\"/></t:Node>", "", kNode},
      {11, "<p>2002-03-04T13:14:15+01:00</p>", "", {u"dateTime", kXsd}},
      {11, "<p>SGVsbG8=</p>", "", {u"base64Binary", kXsd}},
  };
  // Mostly markup, reference and size characters, so edits tend to keep the text close to valid
  // and land in the attribute and reference syntax.
  const std::string alphabet = "<>/\"=#[],*0123456789-: ax";
  // A fixed seed makes every run apply the same 1,500 mutations.
  uint32_t state = 12345;
  auto next = [&state]() {
    // A linear congruential step; the shift drops the low bits, whose periods are short in such a
    // generator.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int values = 0, faults = 0;
  for (int round = 0; round < 1500; ++round) {
    const Seed& seed = seeds[round % std::size(seeds)];
    std::string param = seed.param;
    std::string refs = seed.multi_refs;
    // When the seed has multi-reference elements, half the rounds mutate those instead of the
    // parameter.
    std::string& target = (refs.empty() || next() % 2) ? param : refs;
    // One to three edits; the loop stops early if the target becomes empty.
    for (uint32_t edits = 1 + next() % 3; edits > 0 && !target.empty(); --edits) {
      const size_t at = next() % target.size();
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0:
          target[at] = c;
          break;
        case 1:
          target.erase(at, 1);
          break;
        default:
          target.insert(at, 1, c);
          break;
      }
    }
    Harness h(seed.version);
    DescribeTypes(h.reader->wsdl);
    const std::string body = "<m:Op xmlns:m=\"urn:m\">" + param + "</m:Op>" + refs;
    // A mutation that breaks the parse still counts as a fault, provided it carries a text.
    if (!h.Run(seed.version == 11 ? Envelope11("", body) : Envelope12("", body))) {
      EXPECT_FALSE(h.FaultText().empty());
      ++faults;
      continue;
    }
    const Accessor* wrapper = h.message->GetRequestParser().GetWrapper();
    // Mutations may remove the parameter element, and such rounds count as neither a value nor a
    // fault.
    if (!wrapper || wrapper->children.empty()) continue;
    // The decoder runs with its regular limits, as no test limits are set.
    ValueDecoder decoder(h.message->GetRequestParser(), *h.message, h.reader.Get());
    Variant value;
    try {
      decoder.DecodeEncoded(
          *wrapper->children[0], seed.type.name, seed.type.ns,
          seed.version == 11 ? xml::kSoap11EncodingNamespace : xml::kSoap12EncodingNamespace,
          kParamReference, &value);
      ++values;
    } catch (xml::QVSOAPFault* fault) {
      std::unique_ptr<xml::QVSOAPFault> owned(fault);
      EXPECT_FALSE(owned->GetFaultString().empty());
      // A fault must leave the output variant untouched.
      EXPECT_EQ(value.vt, VT_EMPTY);
      ++faults;
    }
  }
  // The mutations are mild enough that both outcomes occur.
  EXPECT_GT(values, 0);
  // The counts hold because the generator is seeded identically on every run.
  EXPECT_GT(faults, 0);
}

}  // namespace
}  // namespace message
