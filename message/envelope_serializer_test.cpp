// The written envelopes, byte for byte where the form matters, and the
// operations around them: mustUnderstand, header consumption, unfilled
// outputs, values that cannot be written.
#include "message/envelope_serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "message/quenlin_impl.h"
#include "message/rpc_decoder.h"
#include "message/testing/message_testing.h"
#include "platform/com/byte_array.h"
#include "platform/com/module.h"
#include "platform/text/text.h"
#include "xml/xml_parser.h"

namespace message {
namespace {

using testing::Envelope12;
using testing::Harness;
using testing::Key;
using testing::Narrow;

// kXsd and kEnc11 hold the XML Schema and SOAP 1.1 encoding namespaces as UTF-16 strings. They can
// fill the fake description's (name, namespace) type pairs directly, and their c_str() can stand
// in case tables that take const char16_t*.
const std::u16string kXsd(xml::kXmlSchemaNamespace);
const std::u16string kEnc11(xml::kSoap11EncodingNamespace);

// Copies the message's envelope bytes into a std::string so expectations can search them. A null
// byte pointer is replaced by an empty literal, so the string is never built from a null pointer.
std::string Written(const SoapMessage& m) {
  return std::string(m.EnvelopeBytes() ? m.EnvelopeBytes() : "", m.EnvelopeLength());
}

// Builds a VT_BSTR Variant holding a newly allocated BSTR with the text of `s`. Every string
// value, struct member and header content in these tests is made this way.
Variant Str(std::u16string_view s) {
  Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

// A string array with the given lower bound.
Variant Strings(LONG lower, ULONG count) {
  // Each item is named "s" plus the single character u'0' + i, counted from the item's position
  // and not its index. So Strings(2, 3) holds "s0", "s1" and "s2" at indexes 2, 3 and 4. The
  // counts used here stay below ten, so each name has one digit.
  Variant v;
  // SAFEARRAYBOUND is {cElements, lLbound}, so the array has `count` elements and its first index
  // is `lower`.
  SAFEARRAYBOUND bound{count, lower};
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  for (ULONG i = 0; i < count; ++i) {
    const LONG index = lower + LONG(i);
    Variant item = Str(u"s" + std::u16string(1, char16_t(u'0' + i)));
    SafeArrayPutElement(v.parray, &index, &item);
  }
  return v;
}

// A response of method Echo in urn:N, rpc/encoded, whose output parts the
// test declares.
struct Response : Harness {
  // Sets the message up as the response of Echo, with the request phase off, and marks Echo's
  // output as encoded. It describes ArrayOfString as a one-dimensional encoded array of xsd:string
  // and Point as an encoded struct, so each test only adds the parts it needs. The method
  // namespace can be overridden to check the empty-namespace form.
  explicit Response(int version, std::u16string_view method_ns = u"urn:N") : Harness(version) {
    message->SetSoapVersion(version);
    message->SetMethodName(u"Echo");
    message->SetMethodNamespace(method_ns);
    message->SetRequestPhase(false);
    reader->wsdl.output_uses[u"Echo"] = u"encoded";
    reader->wsdl.complex_base[Key({u"ArrayOfString", u"urn:t"})] = {u"Array", kEnc11};
    reader->wsdl.array_types[Key({u"ArrayOfString", u"urn:t"})] = {u"string", kXsd};
    reader->wsdl.array_dims[Key({u"ArrayOfString", u"urn:t"})] = 1;
    reader->wsdl.complex_base[Key({u"Point", u"urn:t"})] = {u"Struct", kEnc11};
  }
  // Declares an output part of Echo and its schema type, keyed by method name and part name. The
  // writer uses this entry to choose how a parameter of that name is written.
  void Part(std::u16string_view name, std::u16string_view type, std::u16string_view ns) {
    reader->wsdl.output_parts[Key({u"Echo", name})] = {std::u16string(type), std::u16string(ns)};
  }
  // Serializes with one output parameter.
  bool WriteParam(std::u16string_view name, const VARIANT& value) {
    // Adds the value as a parameter with an empty namespace and serializes at once. The result is
    // Serialize's own, so a writer fault shows up as false, with the fault envelope in the written
    // bytes.
    message->AddMethodParam(u"", name, value, false, true);
    return message->Serialize();
  }
  // A substring search over the written bytes, so an expectation can check one piece without
  // fixing the whole envelope.
  bool Has(const std::string& text) const {
    return Written(*message).find(text) != std::string::npos;
  }
};

// In both versions the return value is written inside m:EchoResponse. SOAP 1.2 first names the
// return part in a SOAP-RPC:result element whose text is the part's name; SOAP 1.1 writes only the
// value element.
TEST(EnvelopeSerializerTest, ResponseWrapperAndResult) {
  for (int version : {11, 12}) {
    SCOPED_TRACE(version);
    Response r(version);
    r.Part(u"return", u"string", kXsd);
    r.message->SetReturnValueName(u"return");
    ASSERT_TRUE(SUCCEEDED(r.message->SetReturnValue(Str(u"hi"))));
    ASSERT_TRUE(r.message->Serialize());
    // Narrow converts the UTF-16 envelope namespace so it can be spliced into the expected UTF-8
    // text.
    const std::string env = version == 11 ? Narrow(xml::kSoap11EnvelopeNamespace)
                                          : Narrow(xml::kSoap12EnvelopeNamespace);
    EXPECT_TRUE(r.Has("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + env + "\"><SOAP-ENV:Body>"))
        << Written(*r.message);
    EXPECT_TRUE(r.Has("xmlns:m=\"urn:N\"")) << Written(*r.message);
    if (version == 11) {
      EXPECT_TRUE(r.Has("<return>hi</return></m:EchoResponse>")) << Written(*r.message);
    } else {
      EXPECT_TRUE(
          r.Has("<SOAP-RPC:result xmlns:SOAP-RPC=\"http://www.w3.org/2003/05/soap-rpc\">"
                "return</SOAP-RPC:result><return>hi</return>"))
          << Written(*r.message);
    }
  }
}

// rpc peers read outputs by position: parameterOrder first, then the output
// message's part order, name order only for what the description leaves out.
TEST(EnvelopeSerializerTest, OutputsFollowTheDescriptionsOrder) {
  Response r(11);
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e", u"return"}) r.Part(name, u"string", kXsd);
  // parameter_order ranks c before a, and output_part_order ranks e before b. d has neither rank,
  // so it falls to name order and comes last. The return value precedes every parameter, giving
  // return, c, a, e, b, d on the wire.
  r.reader->wsdl.parameter_order[Key({u"Echo", u"c"})] = 0;
  r.reader->wsdl.parameter_order[Key({u"Echo", u"a"})] = 1;
  r.reader->wsdl.output_part_order[Key({u"Echo", u"e"})] = 0;
  r.reader->wsdl.output_part_order[Key({u"Echo", u"b"})] = 1;
  r.message->SetReturnValueName(u"return");
  ASSERT_TRUE(SUCCEEDED(r.message->SetReturnValue(Str(u"r"))));
  // Added in name order, as the invoker adds them.
  for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e"}) {
    // The parameters are added in a, b, c, d, e order, so any other order in the output can only
    // come from the description.
    r.message->AddMethodParam(u"", name, Str(name), false, true);
  }
  ASSERT_TRUE(r.message->Serialize()) << Written(*r.message);
  EXPECT_TRUE(r.Has("<return>r</return><c>c</c><a>a</a><e>e</e><b>b</b><d>d</d></m:EchoResponse>"))
      << Written(*r.message);
}

// A method without namespace is written unprefixed: xmlns:m="" is not XML.
TEST(EnvelopeSerializerTest, EmptyMethodNamespaceWritesNoDeclaration) {
  // With an empty method namespace, the expected text is EchoResponse without prefix, with the
  // encodingStyle attribute straight after the name and no xmlns:m at all.
  Response r(11, u"");
  r.Part(u"x", u"string", kXsd);
  ASSERT_TRUE(r.WriteParam(u"x", Str(u"v")));
  EXPECT_TRUE(r.Has("<EchoResponse SOAP-ENV:encodingStyle=")) << Written(*r.message);
  EXPECT_FALSE(r.Has("xmlns:m")) << Written(*r.message);
}

// Each case checks the array attributes for one version and lower bound. With lower bound 2 and 3
// items, SOAP 1.1 writes arrayType [5] (2 + 3, the extent up to the last index) with offset [2].
// SOAP 1.2 writes arraySize 3 and an itemType. In both, nsa is bound to the XML Schema namespace
// of the item type.
TEST(EnvelopeSerializerTest, ArrayShapes) {
  struct Case {
    int version;
    LONG lower;
    ULONG count;
    const char* expected[2];
  } cases[] = {
      {11, 0, 5, {"SOAP-ENC:arrayType=\"nsa:string[5]\"", "SOAP-ENC:offset=\"[0]\""}},
      {12, 0, 5, {"SOAP-ENC:arraySize=\"5\"", "SOAP-ENC:itemType=\"nsa:string\""}},
      // SOAP 1.1 keeps the full extent with the offset.
      {11, 2, 3, {"SOAP-ENC:arrayType=\"nsa:string[5]\"", "SOAP-ENC:offset=\"[2]\""}},
      // SOAP 1.2 has no offset: the size is the count.
      {12, 2, 3, {"SOAP-ENC:arraySize=\"3\"", "xmlns:nsa=\"http://www.w3.org/2001/XMLSchema\""}},
  };
  for (const Case& c : cases) {
    // Labels each case with its version and lower bound, so a failing case can be told apart in
    // the output.
    SCOPED_TRACE(testing::Narrow(u"v") + std::to_string(c.version) + " lower " +
                 std::to_string(c.lower));
    Response r(c.version);
    r.Part(u"list", u"ArrayOfString", u"urn:t");
    ASSERT_TRUE(r.WriteParam(u"list", Strings(c.lower, c.count)));
    for (const char* text : c.expected) EXPECT_TRUE(r.Has(text)) << Written(*r.message);
    // The first item is "s0" in every case, because Strings names items by position and not by
    // index.
    EXPECT_TRUE(r.Has("<item>s0</item>")) << Written(*r.message);
    // Only the SOAP 1.2 output is decoded again here; the 1.1 cases stop after the text checks.
    if (c.version != 12) continue;
    // The peer's decoder takes the array back.
    Harness peer(12);
    peer.message->SetMethodName(u"Echo");
    // The peer gets a copy of the same fake description, so its decoder knows ArrayOfString as the
    // sender did. It must hand back one parameter: an array with c.count elements, for example 3
    // for the case with lower bound 2.
    peer.reader->wsdl = r.reader->wsdl;
    ASSERT_TRUE(peer.Run(Written(*r.message), false)) << Narrow(peer.FaultText());
    ASSERT_TRUE(peer.message->ProcessRPC()) << Narrow(peer.FaultText());
    ASSERT_EQ(peer.message->MethodParams().size(), 1u);
    const VARIANT& list = peer.message->MethodParams()[0]->content;
    ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(list.parray->rgsabound[0].cElements, c.count);
  }
}

// A struct value with no members, and its struct interface.
ComPtr<ISoapStruct> NewStruct() {
  // Creates a struct object through CoCreateInstance by its class id. A failure is recorded by
  // EXPECT_EQ, and the null ComPtr is returned, so callers check it before use.
  ComPtr<ISoapStruct> s;
  EXPECT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                             s.ReceiveVoid()),
            S_OK);
  return s;
}

// A struct value with one int member "x".
Variant Point(int32_t x) {
  // Returns an empty Variant when the struct could not be created. Otherwise the value is
  // VT_DISPATCH holding the struct's IDispatch interface, the form every struct value takes in
  // these tests. The member x is VT_I4; the type it is written as comes from the description, not
  // from the VARIANT.
  ComPtr<ISoapStruct> s = NewStruct();
  Variant value;
  if (!s) return value;
  Variant member;
  member.vt = VT_I4;
  member.lVal = x;
  VARIANT_BOOL ok = VARIANT_FALSE;
  s->AddMember(Bstr(u"x").Get(), nullptr, member, &ok);
  value.vt = VT_DISPATCH;
  s->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&value.pdispVal));
  return value;
}

Variant Points(std::initializer_list<int32_t> xs) {
  Variant v;
  v.vt = VT_ARRAY | VT_VARIANT;
  // A zero-based array of VT_VARIANT items, each a Point struct with the given x, in the order
  // given.
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(xs.size()));
  LONG i = 0;
  for (int32_t x : xs) {
    Variant item = Point(x);
    SafeArrayPutElement(v.parray, &i, &item);
    ++i;
  }
  return v;
}

// Wraps the struct as a VT_DISPATCH value. QueryInterface adds a reference, so the value keeps the
// struct alive for as long as it holds it.
Variant AsValue(ISoapStruct* s) {
  Variant value;
  value.vt = VT_DISPATCH;
  s->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&value.pdispVal));
  return value;
}

// Makes `to` the "next" member of `from`. Linking the last struct of a chain back to the first
// builds a reference cycle. The ASSERT inside a void helper returns from the helper only, and the
// failure is recorded for the calling test.
void Link(ISoapStruct* from, ISoapStruct* to) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  from->AddMember(Bstr(u"next").Get(), nullptr, AsValue(to), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
}

// Member types are asked of the description once per message and kept: two
// struct types that share a member name keep their own types, and a member
// one type lacks stops only that type's members.
TEST(EnvelopeSerializerTest, StructTypesSharingAMemberNameKeepTheirOwnTypes) {
  // Pair's members a and c are Points, whose x is int, and b is a Flag, whose x is boolean. So the
  // member name x has to be looked up under its own struct type each time it is written.
  Response r(11);
  r.reader->wsdl.complex_base[Key({u"Pair", u"urn:t"})] = {u"Struct", kEnc11};
  r.reader->wsdl.complex_base[Key({u"Flag", u"urn:t"})] = {u"Struct", kEnc11};
  r.reader->wsdl.struct_members[Key({u"Pair", u"urn:t", u"a", u""})] = {u"Point", u"urn:t"};
  r.reader->wsdl.struct_members[Key({u"Pair", u"urn:t", u"b", u""})] = {u"Flag", u"urn:t"};
  r.reader->wsdl.struct_members[Key({u"Pair", u"urn:t", u"c", u""})] = {u"Point", u"urn:t"};
  r.reader->wsdl.struct_members[Key({u"Point", u"urn:t", u"x", u""})] = {u"int", kXsd};
  r.reader->wsdl.struct_members[Key({u"Flag", u"urn:t", u"x", u""})] = {u"boolean", kXsd};
  ComPtr<ISoapStruct> pair = NewStruct();
  ComPtr<ISoapStruct> flag;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    Variant member = Point(7);
    VARIANT_BOOL ok = VARIANT_FALSE;
    pair->AddMember(Bstr(name).Get(), nullptr, member, &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // Only b's struct gets the extra member "undescribed", which Flag has no entry for. The
    // expected text shows it is not written, and c, written after b, still comes out as a Point.
    if (name[0] == u'b') {
      // QueryInterfacePtr gets the struct interface back from the member value's IDispatch, so a
      // member can be added to the struct after it was given to the pair.
      flag = com::QueryInterfacePtr<ISoapStruct>(member.pdispVal);
      ASSERT_TRUE(flag);
      Variant extra;
      extra.vt = VT_I4;
      extra.lVal = 3;
      flag->AddMember(Bstr(u"undescribed").Get(), nullptr, extra, &ok);
      ASSERT_EQ(ok, VARIANT_TRUE);
    }
  }
  r.Part(u"v", u"Pair", u"urn:t");
  ASSERT_TRUE(r.WriteParam(u"v", AsValue(pair.Get()))) << Written(*r.message);
  // Under Flag's boolean type, the value 7 is written as 1, while a and c keep 7 under Point's int
  // type.
  EXPECT_TRUE(r.Has("<a><x>7</x></a><b><x>1</x></b><c><x>7</x></c>")) << Written(*r.message);
}

// A struct that holds itself (or a chain too deep for any reader) is this
// server's fault, answered as one; writing it must not exhaust the stack.
TEST(EnvelopeSerializerTest, SelfContainingAndTooDeepStructsAreServerFaults) {
  // Each case builds `chain` structs linked through "next". With `cycle` set, the last links back
  // to the first. A null text means the value must be written without a fault.
  struct Case {
    const char* name;
    size_t chain;  // distinct structs linked one after the other
    bool cycle;    // the last links back to the first
    const char* text;
  } cases[] = {
      {"contains itself", 1, true, "Struct value contains itself; it cannot be serialized."},
      {"through two others", 3, true, "Struct value contains itself; it cannot be serialized."},
      {"a chain deeper than the writer goes", size_t(kMaxSerializeDepth) + 1, false,
       "Value nests too deeply to be serialized."},
      {"the deepest chain written", size_t(kMaxSerializeDepth), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ComPtr<ISoapStruct>> chain;
    // Every chain starts with distinct structs, so only the cycle cases make a struct reachable
    // from itself.
    for (size_t i = 0; i < c.chain; ++i) chain.push_back(NewStruct());
    for (size_t i = 0; i + 1 < c.chain; ++i) Link(chain[i].Get(), chain[i + 1].Get());
    if (c.cycle) Link(chain.back().Get(), chain.front().Get());
    {
      // The Response lives in this inner scope, so it is destroyed before the cycle is broken
      // below.
      Response r(11);
      r.reader->wsdl.complex_base[Key({u"Node", u"urn:t"})] = {u"Struct", kEnc11};
      // Node's "next" member is typed Node, so every level of the chain is described, and only the
      // depth or a cycle can stop the writer.
      r.reader->wsdl.struct_members[Key({u"Node", u"urn:t", u"next", u""})] = {u"Node", u"urn:t"};
      r.Part(u"v", u"Node", u"urn:t");
      // For the depth cases, kMaxSerializeDepth + 1 structs (513) make a Server fault, while
      // exactly 512 are written. This shows the bound is inclusive.
      const bool written = r.WriteParam(u"v", AsValue(chain.front().Get()));
      if (c.text == nullptr) {
        EXPECT_TRUE(written) << Written(*r.message);
      } else {
        // A failed write leaves the message as a fault whose faultcode is qualified through an ns
        // prefix declared on the faultcode element itself.
        EXPECT_FALSE(written);
        EXPECT_TRUE(r.message->IsFault());
        EXPECT_TRUE(r.Has(std::string("<faultstring>") + c.text)) << Written(*r.message);
        EXPECT_TRUE(
            r.Has("<faultcode xmlns:ns=\"http://schemas.xmlsoap.org/soap/envelope/\">ns:Server"))
            << Written(*r.message);
      }
    }
    // The cycle holds its own references: break it so nothing leaks.
    VARIANT_BOOL removed = VARIANT_FALSE;
    // Removing "next" from every struct drops the references the structs hold on one another. The
    // result flag is not checked, because the last struct of a chain that is not a cycle has no
    // "next" member.
    for (auto& s : chain) s->RemoveMember(Bstr(u"next").Get(), &removed);
  }
}

// A member's type is its own struct type's: two types with a member of one
// name write it each by its own description, however many items ask.
TEST(EnvelopeSerializerTest, StructMembersFollowTheirOwnTypesDescription) {
  // The same Point(5) value is sent as three parameters typed Point, Flag and Bare. What each one
  // writes depends only on its declared type.
  Response r(11);
  r.reader->wsdl.struct_members[Key({u"Point", u"urn:t", u"x", u""})] = {u"int", kXsd};
  r.reader->wsdl.complex_base[Key({u"Flag", u"urn:t"})] = {u"Struct", kEnc11};
  r.reader->wsdl.struct_members[Key({u"Flag", u"urn:t", u"x", u""})] = {u"boolean", kXsd};
  r.reader->wsdl.complex_base[Key({u"Bare", u"urn:t"})] = {u"Struct", kEnc11};
  r.Part(u"p", u"Point", u"urn:t");
  r.Part(u"f", u"Flag", u"urn:t");
  r.Part(u"b", u"Bare", u"urn:t");
  // The part order fixes p, f, b on the wire, so the three pieces can also be found by position.
  r.reader->wsdl.output_part_order[Key({u"Echo", u"p"})] = 0;
  r.reader->wsdl.output_part_order[Key({u"Echo", u"f"})] = 1;
  r.reader->wsdl.output_part_order[Key({u"Echo", u"b"})] = 2;
  r.message->AddMethodParam(u"", u"p", Point(5), false, true);
  r.message->AddMethodParam(u"", u"f", Point(5), false, true);
  r.message->AddMethodParam(u"", u"b", Point(5), false, true);
  ASSERT_TRUE(r.message->Serialize()) << Written(*r.message);
  const std::string written = Written(*r.message);
  EXPECT_NE(written.find("<p><x>5</x></p>"), std::string::npos) << written;
  EXPECT_NE(written.find("<f><x>1</x></f>"), std::string::npos) << written;
  // Bare has no described members, so x is left out and the element is written empty and
  // self-closed.
  EXPECT_NE(written.find("<b />"), std::string::npos) << written;
}

// Literal arrays: one element per item, named by the description's item
// element, and none of the SOAP encoding's array attributes. In an rpc/literal
// response they are parameters; in a document-style response, whose body is
// the handler's own XML, they reach the wire as a literal fault detail.
TEST(EnvelopeSerializerTest, LiteralArrays) {
  // An array-typed Variant with no SAFEARRAY stands for an output a service left unfilled. It is
  // moved into its case below, because Case holds its Variant by value.
  Variant unfilled;
  unfilled.vt = VT_ARRAY | VT_VARIANT;
  struct Case {
    const char* name;
    int version;
    bool document;
    bool explicit_typing;
    const char16_t* item_element_ns;
    const char16_t* array;  // the array's type in urn:t
    Variant value;
    std::string expected;
  } cases[] = {
      {"rpc 1.1", 11, false, false, u"urn:t", u"Names", Strings(0, 3),
       "<m:EchoResponse xmlns:m=\"urn:N\"><names><nsb:name xmlns:nsb=\"urn:t\">s0</nsb:name>"
       "<nsb:name xmlns:nsb=\"urn:t\">s1</nsb:name><nsb:name xmlns:nsb=\"urn:t\">s2</nsb:name>"
       "</names></m:EchoResponse>"},
      {"rpc 1.2, unqualified items", 12, false, false, u"", u"Names", Strings(1, 2),
       "<m:EchoResponse xmlns:m=\"urn:N\"><names><name>s0</name><name>s1</name></names>"
       "</m:EchoResponse>"},
      {"rpc 1.1, typed", 11, false, true, u"", u"Names", Strings(0, 1),
       "<names xsi:type=\"nss:Names\" xmlns:nss=\"urn:t\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><name xsi:type=\"ns:string\" "
       "xmlns:ns=\"http://www.w3.org/2001/"
       "XMLSchema\">s0</name></names>"},
      {"rpc 1.1, unfilled", 11, false, false, u"", u"Names", std::move(unfilled),
       "<names xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" />"},
      {"rpc 1.2, structs", 12, false, false, u"urn:t", u"Pts", Points({4, 5}),
       "<pts><nsb:pt xmlns:nsb=\"urn:t\"><x>4</x></nsb:pt><nsb:pt xmlns:nsb=\"urn:t\"><x>5</x>"
       "</nsb:pt></pts>"},
      {"document 1.1", 11, true, false, u"urn:t", u"Names", Strings(0, 2),
       "<detail><nsb:names xmlns:nsb=\"urn:t\"><nsb:name>s0</nsb:name><nsb:name>s1</nsb:name>"
       "</nsb:names></detail>"},
      {"document 1.2", 12, true, false, u"", u"Pts", Points({6}),
       "<SOAP-ENV:Detail><nsb:pts xmlns:nsb=\"urn:t\"><pt><x>6</x></pt></nsb:pts>"
       "</SOAP-ENV:Detail>"},
  };
  // The loop binds each case by mutable reference because a case's Variant value is handed to the
  // message.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r(c.version);
    auto& w = r.reader->wsdl;
    w.output_uses[u"Echo"] = u"literal";
    // literal_arrays maps an array type to its item type and to the item element's name and
    // namespace. The case's namespace decides the item form: "urn:t" gives nsb:name, with its own
    // declaration on each item in rpc style, while an empty namespace gives plain name elements.
    w.literal_arrays[Key({u"Names", u"urn:t"})] = {{u"string", kXsd}, {u"name", c.item_element_ns}};
    w.literal_arrays[Key({u"Pts", u"urn:t"})] = {{u"Point", u"urn:t"}, {u"pt", c.item_element_ns}};
    w.struct_members[Key({u"Point", u"urn:t", u"x", u""})] = {u"int", kXsd};
    // Initialize with the typed flag set turns on xsi:type output, seen in the "rpc 1.1, typed"
    // expected text. The response phase is set again after it.
    if (c.explicit_typing) {
      ASSERT_TRUE(r.message->Initialize(u"Svc", u"Port", u"urn:node", u"", u"", true, false,
                                        r.reader.Get()));
      r.message->SetRequestPhase(false);
    }
    // The parameter or detail element name follows the array type: "names" for Names and "pts" for
    // Pts.
    const std::u16string param = c.array == std::u16string_view(u"Names") ? u"names" : u"pts";
    bool written = false;
    // In document style the array goes out as a literal fault detail. Its type and its literal use
    // are keyed by method, detail name and namespace. The fault is built as a SOAP 1.1 Server
    // fault or a SOAP 1.2 Receiver fault with an English reason, so the detail is written inside
    // detail or SOAP-ENV:Detail.
    if (c.document) {
      w.binding_style = u"document";
      w.fault_detail_types[Key({u"Echo", param, u"urn:t"})] = {c.array, u"urn:t"};
      w.fault_detail_uses[Key({u"Echo", param, u"urn:t"})] = u"literal";
      if (c.version == 11) {
        r.message->SetFault(u"Server", xml::kSoap11EnvelopeNamespace, u"no", u"", true);
      } else {
        r.message->SetFault12(u"Receiver", xml::kSoap12EnvelopeNamespace, u"", u"",
                              {{u"en", u"no"}}, u"", true);
      }
      ASSERT_TRUE(r.message->AddFaultDetail(u"urn:t", param, c.value));
      written = r.message->Serialize();
    } else {
      r.Part(param, c.array, u"urn:t");
      written = r.WriteParam(param, c.value);
    }
    ASSERT_TRUE(written) << Narrow(r.FaultText()) << Written(*r.message);
    EXPECT_TRUE(r.Has(c.expected)) << Written(*r.message);
    // No SOAP-ENC text may appear anywhere: literal arrays carry none of the encoding's array
    // attributes and no encoding namespace declaration.
    EXPECT_FALSE(r.Has("SOAP-ENC")) << Written(*r.message);
    // The read-back runs only for rpc SOAP 1.2 cases with a real array. Document cases are faults,
    // and the unfilled case has no items to count.
    if (c.document || c.version != 12 || !c.value.parray) continue;
    // The peer's literal decoder takes the items back (SOAP 1.2: the fake
    // reader cannot tell a 1.1 return value from a parameter).
    Harness peer(c.version);
    peer.message->SetMethodName(u"Echo");
    peer.reader->wsdl = w;
    ASSERT_TRUE(peer.Run(Written(*r.message), false)) << Narrow(peer.FaultText());
    ASSERT_TRUE(peer.message->ProcessRPC()) << Narrow(peer.FaultText());
    ASSERT_EQ(peer.message->MethodParams().size(), 1u);
    const VARIANT& list = peer.message->MethodParams()[0]->content;
    ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(list.parray->rgsabound[0].cElements, c.value.parray->rgsabound[0].cElements);
  }
}

// The xsi form follows the schema namespace of the declared type. The 1999 namespace gives
// xsi:null="1" and the 2001 namespace gives xsi:nil="true", each with its own instance namespace
// declaration. Null struct and array pointers are written as nil.
TEST(EnvelopeSerializerTest, NullAndUnfilledValuesAreNil) {
  struct Case {
    const char16_t* type;
    const char16_t* type_ns;
    VARTYPE vt;
    const char* expected;
  } cases[] = {
      {u"string", u"http://www.w3.org/1999/XMLSchema", VT_NULL,
       "<v xsi:null=\"1\" xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\""},
      {u"string", u"http://www.w3.org/2001/XMLSchema", VT_NULL,
       "<v xsi:nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""},
      // Outputs a service left unfilled: a null struct and a null array.
      {u"Point", u"urn:t", VT_DISPATCH, "<v xsi:nil=\"true\""},
      {u"ArrayOfString", u"urn:t", VT_ARRAY | VT_VARIANT, "<v xsi:nil=\"true\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.type));
    Response r(11);
    r.Part(u"v", c.type, c.type_ns);
    Variant value;
    value.vt = c.vt;  // null pointer members
    ASSERT_TRUE(r.WriteParam(u"v", value)) << Narrow(r.FaultText());
    EXPECT_TRUE(r.Has(c.expected)) << Written(*r.message);
  }
}

TEST(EnvelopeSerializerTest, ValueTextFollowsTheValue) {
  Variant i4;
  i4.vt = VT_I4;
  i4.lVal = 42;
  Variant lowest;
  lowest.vt = VT_I4;
  lowest.lVal = INT32_MIN;
  Variant zero;
  zero.vt = VT_I4;
  zero.lVal = 0;
  Variant flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  Variant no_bytes;
  no_bytes.vt = VT_ARRAY | VT_UI1;  // null array
  Variant date;
  date.vt = VT_DATE;
  date.date = 36526.5;  // 2000-01-01 12:00
  // VARIANT_TRUE is -1, so a flag writes 1 as boolean and -1 as int. The value 42 as a date counts
  // days from the OLE base date 1899-12-30, which gives 1900-02-10. INT32_MIN keeps all its digits
  // as int and as string. A null byte array writes an empty element.
  struct Case {
    const char16_t* type;
    const VARIANT* value;
    const char* expected;  // null: the message cannot be written
  } cases[] = {
      // anyType: the written type, and its text, follow the VARIANT.
      {u"anyType", &i4, "<v xsi:type=\"ns:int\""},
      {u"anyType", &date, ">2000-01-01T12:00:00Z</v>"},
      {u"boolean", &flag, "<v>1</v>"},
      {u"int", &flag, "<v>-1</v>"},
      {u"int", &i4, "<v>42</v>"},
      {u"int", &lowest, "<v>-2147483648</v>"},
      {u"int", &zero, "<v>0</v>"},
      {u"string", &lowest, "<v>-2147483648</v>"},
      {u"base64Binary", &no_bytes, "<v />"},
      {u"date", &i4, ">1900-02-10</v>"},
      // Not a date, not bytes, not a type of the table.
      {u"date", nullptr, nullptr},
      {u"hexBinary", &i4, nullptr},
      {u"gYearMonth", &i4, nullptr},
  };
  // Each case writes one parameter v with the given XML Schema type. A null expected text means
  // Serialize must fail and write the generic message fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.type));
    Response r(11);
    r.Part(u"v", c.type, kXsd);
    Variant text = Str(u"not a date");
    // A case without a value sends the string "not a date". That string under date, an int under
    // hexBinary, and an int under gYearMonth all fail with "Error while serializing message.".
    const bool ok = r.WriteParam(u"v", c.value ? *c.value : static_cast<const VARIANT&>(text));
    if (!c.expected) {
      EXPECT_FALSE(ok) << Written(*r.message);
      EXPECT_TRUE(r.Has("<faultstring>Error while serializing message.</faultstring>"))
          << Written(*r.message);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_TRUE(r.Has(c.expected)) << Written(*r.message);
  }
}

// A fault raised while writing is recorded and its envelope written: the
// client gets the fault text, not an empty 500.
TEST(EnvelopeSerializerTest, WriterFaultsBecomeTheFaultEnvelope) {
  // Each case holds a value the writer cannot write: NaN as a double, an I4 where an array is
  // declared, and strings with characters XML cannot carry.
  Variant nan;
  nan.vt = VT_R8;
  nan.dblVal = std::numeric_limits<double>::quiet_NaN();
  Variant not_array;
  not_array.vt = VT_I4;
  // No reader would take these back: a control character, an unpaired half.
  Variant control = Str(std::u16string(u"a\x01z"));
  Variant lone = Str(u"a\xD83Dz");
  constexpr char kNoXml[] = "<faultstring>Parameter value holds a character XML cannot carry.";
  struct Case {
    const char16_t* type;
    const char16_t* type_ns;
    const VARIANT* value;
    const char* text;
  } cases[] = {
      {u"double", kXsd.c_str(), &nan, "<faultstring>Unable to convert parameter value to text."},
      {u"ArrayOfString", u"urn:t", &not_array,
       "<faultstring>Error while serializing array parameter.</faultstring>"},
      {u"string", kXsd.c_str(), &control, kNoXml},
      {u"anyType", kXsd.c_str(), &lone, kNoXml},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.type));
    Response r(11);
    r.Part(u"v", c.type, c.type_ns);
    // A writer fault makes WriteParam return false but still leaves a written envelope. It carries
    // the fault's faultstring and a Server faultcode, and none of the value it could not write.
    EXPECT_FALSE(r.WriteParam(u"v", *c.value));
    EXPECT_TRUE(r.message->IsFault());
    EXPECT_TRUE(r.Has(c.text)) << Written(*r.message);
    EXPECT_TRUE(
        r.Has("<faultcode xmlns:ns=\"http://schemas.xmlsoap.org/soap/envelope/\">ns:Server"))
        << Written(*r.message);
    // Neither NaN nor the control-character text may reach the bytes, not even inside the fault
    // text.
    EXPECT_FALSE(r.Has("NaN")) << Written(*r.message);
    EXPECT_FALSE(r.Has("a\x01z")) << Written(*r.message);
  }
}

TEST(EnvelopeSerializerTest, FaultForms) {
  {
    Harness h(12);
    h.message->SetSoapVersion(12);
    // With an empty reason list, the SOAP 1.2 fault is written with the text "No Reason
    // specified." in lang "en". Its Value is qualified through an ns prefix declared on the Value
    // element.
    h.message->SetFault12(u"Receiver", xml::kSoap12EnvelopeNamespace, u"", u"", {}, u"", false);
    ASSERT_TRUE(h.message->Serialize());
    const std::string text = Written(*h.message);
    EXPECT_NE(text.find("<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">No Reason specified."
                        "</SOAP-ENV:Text></SOAP-ENV:Reason>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<SOAP-ENV:Value xmlns:ns=\"http://www.w3.org/2003/05/soap-envelope\">"
                        "ns:Receiver</SOAP-ENV:Value>"),
              std::string::npos)
        << text;
  }
  {
    // A plug-in's code without namespace: the bare name, no xmlns:ns="".
    Harness h(11);
    // With an empty code namespace, the expected faultcode is the bare name, with no empty
    // xmlns:ns declaration. The detail's string still reaches the wire.
    h.message->SetFault(u"Client.Custom", u"", u"bad", u"", true);
    h.message->AddFaultDetail(u"urn:d", u"why", Str(u"because"));
    ASSERT_TRUE(h.message->Serialize());
    const std::string text = Written(*h.message);
    EXPECT_NE(text.find("<SOAP-ENV:Fault><faultcode>Client.Custom</faultcode>"
                        "<faultstring>bad</faultstring><detail>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("xmlns:ns=\"\""), std::string::npos) << text;
    EXPECT_NE(text.find(">because<"), std::string::npos) << text;
  }
}

// A struct with a member of each form the writer treats apart: text that
// needs escapes and characters past ASCII (a pair, and a lone surrogate kept
// as three bytes), an empty text, a nil, a date, a flag, bytes, a qualified
// member, a nested struct and an array of structs.
Variant Record() {
  // Each member goes through the add lambda, which records a failed AddMember under the member's
  // name. A namespace is passed only for q.
  ComPtr<ISoapStruct> s = NewStruct();
  auto add = [&](const char16_t* name, const char16_t* ns, const VARIANT& v) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    s->AddMember(Bstr(name).Get(), ns ? Bstr(ns).Get() : nullptr, v, &ok);
    EXPECT_EQ(ok, VARIANT_TRUE) << Narrow(name);
  };
  // In the expected envelopes, &, < and > are escaped while the quotes stay as they are in text.
  // \r is written as &#13;, because XML parsers turn a raw CR into a line feed. \n and \t stay
  // raw. é, € and U+1D11E (a surrogate pair in UTF-16) become 2, 3 and 4 UTF-8 bytes.
  add(u"text", nullptr, Str(u"a&b<c>\"d'\r\n\te \u00e9\u20ac\U0001D11E !"));
  add(u"empty", nullptr, Str(u""));
  Variant none;
  none.vt = VT_NULL;
  add(u"none", nullptr, none);
  Variant when;
  when.vt = VT_DATE;
  // The fraction .75 of a day is 18 hours, so the value is written as 2000-01-01T18:00:00Z.
  when.date = 36526.75;
  add(u"when", nullptr, when);
  Variant flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_FALSE;
  add(u"flag", nullptr, flag);
  const uint8_t bytes[] = {0, 1, 2, 250};
  // ByteArrayVariant wraps the bytes as a byte-array value, and the expected envelopes show it
  // written in base64 as AAEC+g==.
  Variant blob = com::ByteArrayVariant(com::MakeByteArray(bytes));
  add(u"blob", nullptr, blob);
  Variant q;
  q.vt = VT_R8;
  q.dblVal = -2.5;
  // The only member with its own namespace. It is written as nsm:q with an xmlns:nsm declaration,
  // and the description finds its type under the member namespace urn:q.
  add(u"q", u"urn:q", q);
  add(u"inner", nullptr, Point(3));
  add(u"list", nullptr, Points({1, 2}));
  return AsValue(s.Get());
}

// Whole envelopes, byte for byte, in both SOAP versions, plain and with
// explicit typing and node types, with a header block whose attributes need
// escapes.
TEST(EnvelopeSerializerTest, WholeEnvelopesByteForByte) {
  // The same header block and record are written four ways. SOAP 1.1 writes actor and
  // mustUnderstand="1" and no relay. SOAP 1.2 writes role, mustUnderstand="true" and relay="true".
  // The typed flag adds xsi:type attributes, and node types add SOAP-ENC:nodeType "simple" or
  // "array".
  struct Case {
    const char* name;
    int version;
    bool typed;
    bool node_types;
    const char* expected;
  } cases[] = {
      {"1.1", 11, false, false,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://sc"
       "hemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Header><h:trace SOAP-ENV:actor=\"a&quot;b&"
       "amp;c&apos;\" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" SOAP"
       "-ENV:mustUnderstand=\"1\" xmlns:h=\"urn:h\">t&lt;1&gt;</h:trace></SOAP-ENV:Header><SOAP"
       "-ENV:Body><m:EchoResponse SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/enco"
       "ding/\" xmlns:m=\"urn:N\"><return><text>a&amp;b&lt;c&gt;\"d'&#13;\n\te \xC3\xA9\xE2\x82"
       "\xAC\xF0\x9D\x84\x9E !</text><empty /><none xsi:nil=\"true\" xmlns:xsi=\"ht"
       "tp://www.w3.org/2001/XMLSchema-instance\" /><when>2000-01-01T18:00:00Z</when><flag>0</f"
       "lag><blob>AAEC+g==</blob><nsm:q xmlns:nsm=\"urn:q\">-2.5</nsm:q><inner><x>3</x></inner>"
       "<list SOAP-ENC:arrayType=\"nsa:Point[2]\" SOAP-ENC:offset=\"[0]\" xmlns:SOAP-ENC=\"http"
       "://schemas.xmlsoap.org/soap/encoding/\" xmlns:nsa=\"urn:t\"><item><x>1</x></item><item>"
       "<x>2</x></item></list></return></m:EchoResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"1.1 typed", 11, true, false,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://sc"
       "hemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Header><h:trace SOAP-ENV:actor=\"a&quot;b&"
       "amp;c&apos;\" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" SOAP"
       "-ENV:mustUnderstand=\"1\" xsi:type=\"ns:string\" xmlns:h=\"urn:h\" xmlns:ns=\"http://ww"
       "w.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">t&lt;"
       "1&gt;</h:trace></SOAP-ENV:Header><SOAP-ENV:Body><m:EchoResponse SOAP-ENV:encodingStyle="
       "\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:m=\"urn:N\"><return xsi:type=\"nss:"
       "Rec\" xmlns:nss=\"urn:t\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><text"
       " xsi:type=\"ns:string\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\">a&amp;b&lt;c&gt;"
       "\"d'&#13;\n\te \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E !</text><empty xsi:type"
       "=\"ns:string\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\" /><none xsi:nil=\"true\" /"
       "><when xsi:type=\"ns:dateTime\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\">2000-01-0"
       "1T18:00:00Z</when><flag xsi:type=\"ns:boolean\" xmlns:ns=\"http://www.w3.org/2001/XMLSc"
       "hema\">0</flag><blob xsi:type=\"ns:base64Binary\" xmlns:ns=\"http://www.w3.org/2001/XML"
       "Schema\">AAEC+g==</blob><nsm:q xsi:type=\"ns:double\" xmlns:ns=\"http://www.w3.org/2001"
       "/XMLSchema\" xmlns:nsm=\"urn:q\">-2.5</nsm:q><inner xsi:type=\"nss:Point\"><x xsi:type="
       "\"ns:int\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\">3</x></inner><list SOAP-ENC:ar"
       "rayType=\"nsa:Point[2]\" SOAP-ENC:offset=\"[0]\" xsi:type=\"SOAP-ENC:Array\" xmlns:SOAP"
       "-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:nsa=\"urn:t\"><item xsi:type="
       "\"nss:Point\" xmlns:nss=\"urn:t\"><x xsi:type=\"ns:int\" xmlns:ns=\"http://www.w3.org/2"
       "001/XMLSchema\">1</x></item><item xsi:type=\"nss:Point\" xmlns:nss=\"urn:t\"><x xsi:typ"
       "e=\"ns:int\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\">2</x></item></list></return>"
       "</m:EchoResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"1.2", 12, false, false,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://ww"
       "w.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Header><h:trace SOAP-ENV:encodingStyle=\"htt"
       "p://www.w3.org/2003/05/soap-encoding\" SOAP-ENV:mustUnderstand=\"true\" SOAP-ENV:relay="
       "\"true\" SOAP-ENV:role=\"a&quot;b&amp;c&apos;\" xmlns:h=\"urn:h\">t&lt;1&gt;</h:trace><"
       "/SOAP-ENV:Header><SOAP-ENV:Body><m:EchoResponse SOAP-ENV:encodingStyle=\"http://www.w3."
       "org/2003/05/soap-encoding\" xmlns:m=\"urn:N\"><SOAP-RPC:result xmlns:SOAP-RPC=\"http://"
       "www.w3.org/2003/05/soap-rpc\">return</SOAP-RPC:result><return><text>a&amp;b&lt;c&gt;\"d"
       "'&#13;\n\te \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E !</text><empty /><none xsi"
       ":nil=\"true\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" /><when>2000-01-0"
       "1T18:00:00Z</when><flag>0</flag><blob>AAEC+g==</blob><nsm:q xmlns:nsm=\"urn:q\">-2.5</n"
       "sm:q><inner><x>3</x></inner><list SOAP-ENC:arraySize=\"2\" SOAP-ENC:itemType=\"nsa:Poin"
       "t\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:nsa=\"urn:t\"><ite"
       "m><x>1</x></item><item><x>2</x></item></list></return></m:EchoResponse></SOAP-ENV:Body>"
       "</SOAP-ENV:Envelope>"},
      {"1.2 typed with node types", 12, true, true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://ww"
       "w.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Header><h:trace xsi:type=\"ns:string\" SOAP-"
       "ENC:nodeType=\"simple\" SOAP-ENV:encodingStyle=\"http://www.w3.org/2003/05/soap-encodin"
       "g\" SOAP-ENV:mustUnderstand=\"true\" SOAP-ENV:relay=\"true\" SOAP-ENV:role=\"a&quot;b&a"
       "mp;c&apos;\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:h=\"urn:h"
       "\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XML"
       "Schema-instance\">t&lt;1&gt;</h:trace></SOAP-ENV:Header><SOAP-ENV:Body><m:EchoResponse "
       "SOAP-ENV:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:m=\"urn:N\"><S"
       "OAP-RPC:result xmlns:SOAP-RPC=\"http://www.w3.org/2003/05/soap-rpc\">return</SOAP-RPC:r"
       "esult><return xsi:type=\"nss:Rec\" xmlns:nss=\"urn:t\" xmlns:xsi=\"http://www.w3.org/20"
       "01/XMLSchema-instance\"><text xsi:type=\"ns:string\" SOAP-ENC:nodeType=\"simple\" xmlns"
       ":SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:ns=\"http://www.w3.org/2001"
       "/XMLSchema\">a&amp;b&lt;c&gt;\"d'&#13;\n\te \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E "
       "!</text><empty xsi:type=\"ns:string\" SOAP-ENC:nodeType=\"simple\" xmlns:SOAP-E"
       "NC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:ns=\"http://www.w3.org/2001/XMLSch"
       "ema\" /><none xsi:nil=\"true\" /><when xsi:type=\"ns:dateTime\" SOAP-ENC:nodeType=\"sim"
       "ple\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:ns=\"http://www."
       "w3.org/2001/XMLSchema\">2000-01-01T18:00:00Z</when><flag xsi:type=\"ns:boolean\" SOAP-E"
       "NC:nodeType=\"simple\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns"
       ":ns=\"http://www.w3.org/2001/XMLSchema\">0</flag><blob xsi:type=\"ns:base64Binary\" SOA"
       "P-ENC:nodeType=\"simple\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xm"
       "lns:ns=\"http://www.w3.org/2001/XMLSchema\">AAEC+g==</blob><nsm:q xsi:type=\"ns:double"
       "\" SOAP-ENC:nodeType=\"simple\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encodin"
       "g\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\" xmlns:nsm=\"urn:q\">-2.5</nsm:q><inne"
       "r xsi:type=\"nss:Point\"><x xsi:type=\"ns:int\" SOAP-ENC:nodeType=\"simple\" xmlns:SOAP"
       "-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:ns=\"http://www.w3.org/2001/XMLS"
       "chema\">3</x></inner><list xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arraySize=\"2\" SOAP-EN"
       "C:itemType=\"nsa:Point\" SOAP-ENC:nodeType=\"array\" xmlns:SOAP-ENC=\"http://www.w3.org"
       "/2003/05/soap-encoding\" xmlns:nsa=\"urn:t\"><item xsi:type=\"nss:Point\" xmlns:nss=\"u"
       "rn:t\"><x xsi:type=\"ns:int\" SOAP-ENC:nodeType=\"simple\" xmlns:SOAP-ENC=\"http://www."
       "w3.org/2003/05/soap-encoding\" xmlns:ns=\"http://www.w3.org/2001/XMLSchema\">1</x></ite"
       "m><item xsi:type=\"nss:Point\" xmlns:nss=\"urn:t\"><x xsi:type=\"ns:int\" SOAP-ENC:node"
       "Type=\"simple\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:ns=\"h"
       "ttp://www.w3.org/2001/XMLSchema\">2</x></item></list></return></m:EchoResponse></SOAP-E"
       "NV:Body></SOAP-ENV:Envelope>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r(c.version);
    // Initialize takes the typed and node-type flags of the case. The version and response phase
    // are set again after it, before anything is written.
    ASSERT_TRUE(r.message->Initialize(u"Svc", u"Port", u"urn:node", u"", u"", c.typed,
                                      c.node_types, r.reader.Get()));
    r.message->SetSoapVersion(c.version);
    r.message->SetRequestPhase(false);
    auto& w = r.reader->wsdl;
    // The struct and array types are described in the envelope's own encoding namespace, so list
    // comes out with arrayType and offset in 1.1 and with arraySize and itemType in 1.2.
    const std::u16string enc = c.version == 11 ? kEnc11 : std::u16string(xml::kSoap12EncodingNamespace);
    w.complex_base[Key({u"Rec", u"urn:t"})] = {u"Struct", enc};
    w.complex_base[Key({u"Point", u"urn:t"})] = {u"Struct", enc};
    w.complex_base[Key({u"ArrayOfPoint", u"urn:t"})] = {u"Array", enc};
    w.array_types[Key({u"ArrayOfPoint", u"urn:t"})] = {u"Point", u"urn:t"};
    w.array_dims[Key({u"ArrayOfPoint", u"urn:t"})] = 1;
    w.struct_members[Key({u"Point", u"urn:t", u"x", u""})] = {u"int", kXsd};
    // The six plain members are typed from XML Schema, keyed by struct type, namespace, member
    // name and an empty member namespace. q is keyed with urn:q in the last slot, so the member
    // namespace is part of the lookup.
    for (auto [member, type] : {std::pair{u"text", u"string"}, {u"empty", u"string"},
                                {u"none", u"string"}, {u"when", u"dateTime"},
                                {u"flag", u"boolean"}, {u"blob", u"base64Binary"}}) {
      w.struct_members[Key({u"Rec", u"urn:t", member, u""})] = {type, kXsd};
    }
    w.struct_members[Key({u"Rec", u"urn:t", u"q", u"urn:q"})] = {u"double", kXsd};
    w.struct_members[Key({u"Rec", u"urn:t", u"inner", u""})] = {u"Point", u"urn:t"};
    w.struct_members[Key({u"Rec", u"urn:t", u"list", u""})] = {u"ArrayOfPoint", u"urn:t"};
    // The header block needs a described type to be written encoded; HeaderBlockAttributes shows
    // that a block without one makes Serialize fail.
    w.header_elem_types[Key({u"trace", u"urn:h"})] = {u"string", kXsd};
    r.Part(u"return", u"Rec", u"urn:t");
    // The actor a"b&c' must come out as a&quot;b&amp;c&apos; inside the attribute, and the content
    // t<1> as t&lt;1&gt;. The 1.2 relay="true" in the expected text also comes from this call.
    ASSERT_TRUE(r.message->AddHeaderBlock(u"urn:h", u"trace", Str(u"t<1>"), true, u"a\"b&c'",
                                          true, false));
    r.message->SetReturnValueName(u"return");
    ASSERT_TRUE(SUCCEEDED(r.message->SetReturnValue(Record())));
    ASSERT_TRUE(r.message->Serialize()) << Narrow(r.FaultText());
    // The whole envelope is compared, including the XML declaration, the attribute order and where
    // each namespace declaration sits.
    EXPECT_EQ(Written(*r.message), c.expected);
  }
}

// The empty actor the parsers keep as two quotes is written back empty.
TEST(EnvelopeSerializerTest, HeaderBlockAttributes) {
  Harness h(11);
  h.reader->wsdl.header_elem_types[Key({u"a", u"urn:h"})] = {u"string", kXsd};
  Variant v = Str(u"x");
  // The actor is given as two quote characters, the form the parsers keep for an empty actor, and
  // it must be written as actor="".
  h.message->AddHeaderBlock(u"urn:h", u"a", v, true, u"\"\"", false, false);
  ASSERT_TRUE(h.message->Serialize());
  const std::string text = Written(*h.message);
  EXPECT_NE(text.find("<SOAP-ENV:Header><h:a SOAP-ENV:actor=\"\" SOAP-ENV:encodingStyle=\""
                      "http://schemas.xmlsoap.org/soap/encoding/\" SOAP-ENV:mustUnderstand=\"1\" "
                      "xmlns:h=\"urn:h\">x</h:a></SOAP-ENV:Header>"),
            std::string::npos)
      << text;
  // A block the description does not type cannot be written encoded.
  h.message->AddHeaderBlock(u"urn:h", u"untyped", v, false, u"", false, false);
  EXPECT_FALSE(h.message->Serialize());
}

// The digest blocks are written from their own types whatever the endpoint's
// description says of them (here: nothing, or a wrong type); a member the
// digest schema does not name is left out.
TEST(EnvelopeSerializerTest, DigestBlocksAreWrittenFromTheirOwnTypes) {
  // Runs every combination of SOAP version and of whether the endpoint's description mentions
  // NextChallenge.
  for (const int version : {11, 12}) {
    for (const bool described : {false, true}) {
      SCOPED_TRACE(::testing::Message() << version << (described ? " described" : ""));
      Harness h(version);
      h.message->SetSoapVersion(version);
      // The described case types NextChallenge as int. The block is still written as the struct
      // below, so the description's entry is not used for it.
      if (described) {
        h.reader->wsdl.header_elem_types[Key({u"NextChallenge", std::u16string(
                                                                     xml::kDigestAuthNamespace)})] =
            {u"int", kXsd};
      }
      ComPtr<ISoapStruct> s = NewStruct();
      ASSERT_TRUE(s);
      VARIANT_BOOL ok = VARIANT_FALSE;
      const uint8_t raw[] = {0xF0, 0xF1, 0xF2};
      Variant bytes = com::ByteArrayVariant(com::MakeByteArray(raw));
      // Status, Nonce and ServerAuth are written. Extra must be absent from the whole envelope.
      // ServerAuth's bytes come out in base64 as 8PHy.
      s->AddMember(Bstr(u"Status").Get(), nullptr, Str(u"Authenticated"), &ok);
      s->AddMember(Bstr(u"Nonce").Get(), nullptr, Str(u"ABC"), &ok);
      s->AddMember(Bstr(u"ServerAuth").Get(), nullptr, bytes, &ok);
      s->AddMember(Bstr(u"Extra").Get(), nullptr, Str(u"x"), &ok);
      Variant content;
      content.vt = VT_DISPATCH;
      s->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&content.pdispVal));
      ASSERT_TRUE(h.message->AddHeaderBlock(xml::kDigestAuthNamespace, u"NextChallenge", content,
                                            true, u"\"\"", false, false));
      ASSERT_TRUE(h.message->Serialize()) << Narrow(h.FaultText());
      const std::string text = Written(*h.message);
      const std::string encoding =
          version == 11 ? "http://schemas.xmlsoap.org/soap/encoding/"
                        : "http://www.w3.org/2003/05/soap-encoding";
      EXPECT_NE(text.find("<h:NextChallenge "), std::string::npos) << text;
      EXPECT_NE(text.find("SOAP-ENV:encodingStyle=\"" + encoding + "\""), std::string::npos)
          << text;
      EXPECT_NE(text.find(">Authenticated</Status>"), std::string::npos) << text;
      EXPECT_NE(text.find(">ABC</Nonce>"), std::string::npos) << text;
      EXPECT_NE(text.find(">8PHy</ServerAuth>"), std::string::npos) << text;
      EXPECT_EQ(text.find("Extra"), std::string::npos) << text;
    }
  }
}

// A forwarded message keeps its envelope's declarations and its body as read;
// a Header left without blocks is not written.
TEST(EnvelopeSerializerTest, ForwardedMessageKeepsItsEnvelope) {
  // The harness is given a next-hop address, and the received envelope's header block, body and
  // xmlns:t declaration must appear in the written envelope.
  Harness h(11, u"http://next.example/hop");
  ASSERT_TRUE(h.Run(testing::Envelope11("<t:o>1</t:o>", "<t:op><t:x>5</t:x></t:op>")));
  ASSERT_TRUE(h.message->Serialize());
  std::string text = Written(*h.message);
  EXPECT_NE(text.find("xmlns:t=\"urn:t\""), std::string::npos) << text;
  EXPECT_NE(text.find("<SOAP-ENV:Header><t:o "), std::string::npos) << text;
  EXPECT_NE(text.find("<t:op><t:x>5</t:x></t:op>"), std::string::npos) << text;
  // After the header blocks are cleared, no Header element is written at all, not even an empty
  // one.
  h.message->ClearHeaderBlocks();
  ASSERT_TRUE(h.message->Serialize());
  text = Written(*h.message);
  EXPECT_EQ(text.find("Header"), std::string::npos) << text;
  // What was written reads back.
  Harness peer(11);
  // The envelope without a Header must still parse at a fresh SOAP 1.1 peer.
  EXPECT_TRUE(peer.Run(text)) << Narrow(peer.FaultText());
}

// A body forwarded as it was read is written as the text it would be read
// back from: the same envelope whether or not its text was asked for first.
TEST(EnvelopeSerializerTest, ReceivedBodyIsWrittenAsItsText) {
  // Builds 30 nested levels t:n0 to t:n29. Level i declares prefix p(i % 3) bound to urn:i and
  // uses it on attribute a, so p0, p1 and p2 are bound again every third level. The leaf's p1:k is
  // bound by level 28 (28 % 3 = 1) to urn:28.
  std::string nested, closing;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    nested += "<t:n" + n + " xmlns:p" + std::to_string(i % 3) + "=\"urn:" + n + "\" p" +
              std::to_string(i % 3) + ":a=\"" + n + "\">";
    closing = "</t:n" + n + ">" + closing;
  }
  // 100000 characters, used both in an attribute and in text, to check that a long body is kept
  // whole.
  const std::string long_text(100000, 'x');
  const struct {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"text after a child", testing::Envelope11("", "<t:op>a<t:x>1</t:x>b</t:op>")},
      {"spacing around the operation",
       testing::Envelope11("", "\n  <t:op>\n    <x>1</x>\n  </t:op>\n")},
      {"comments and instructions",
       testing::Envelope11("", "<t:op><!--c--><?pi d?>a<t:x /><!--e--></t:op>")},
      {"deep nesting", testing::Envelope11("", nested + "<leaf p1:k=\"v\">t</leaf>" + closing)},
      {"the envelope's prefix bound again",
       testing::Envelope11("",
                           "<SOAP-ENV:op xmlns:SOAP-ENV=\"urn:o\"><x xmlns=\"urn:t\" "
                           "xmlns:t=\"urn:x\"><t:y /></x></SOAP-ENV:op>")},
      {"very long text",
       testing::Envelope11("", "<t:op a=\"" + long_text + "\">&amp;" + long_text + "</t:op>")},
      {"non-ASCII", testing::Envelope11(
                        "", "<t:op \xC3\xA9=\"\xE2\x82\xAC\">\xE6\x97\xA5\xF0\x9F\x98\x80</t:op>")},
      {"prefixes of the envelope", testing::Envelope11("", "<t:op><xsd:x>5</xsd:x></t:op>")},
      {"a prefix bound again",
       testing::Envelope11("", "<t:op xmlns:t=\"urn:u\"><t:x xmlns:t=\"urn:t\" /></t:op>")},
      {"default namespaces",
       testing::Envelope12("", "<op xmlns=\"urn:d\"><x /><y xmlns=\"\">1</y></op>")},
      {"escaped text and attributes",
       testing::Envelope11(
           "",
           "<t:op a=\"&quot;&lt;&#9;&#10;\" t:b=\"x\">&lt;&amp;&gt;&#13;<![CDATA[<c>]]></t:op>")},
      {"a default namespace on the envelope",
       "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"urn:d\">"
       "<E:Body><op><x>1</x></op></E:Body></E:Envelope>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version is chosen by whether the SOAP 1.2 envelope namespace appears in the case's text.
    const int version = c.envelope.find("2003/05") != std::string::npos ? 12 : 11;
    Harness direct(version, u"http://next.example/hop"), asked(version, u"http://next.example/hop");
    ASSERT_TRUE(direct.Run(c.envelope)) << Narrow(direct.FaultText());
    ASSERT_TRUE(asked.Run(c.envelope)) << Narrow(asked.FaultText());
    std::u16string literal;
    // Only `asked` reads the literal body before writing. Both harnesses must then produce the
    // same bytes, and `direct` must still give the same body text after its write.
    ASSERT_TRUE(asked.message->GetLiteralBody(&literal));
    ASSERT_TRUE(direct.message->Serialize()) << Narrow(direct.FaultText());
    ASSERT_TRUE(asked.message->Serialize()) << Narrow(asked.FaultText());
    const std::string text = Written(*direct.message);
    EXPECT_EQ(text, Written(*asked.message));
    // The body is still there to be asked for after the write.
    std::u16string after;
    ASSERT_TRUE(direct.message->GetLiteralBody(&after));
    EXPECT_EQ(after, literal);
    Harness peer(version);
    // The forwarded bytes must parse again at a fresh peer of the same version.
    EXPECT_TRUE(peer.Run(text)) << Narrow(peer.FaultText());
  }
}

// A next hop's fault goes back as it was read, with the blocks a processor
// added to the fault header list for it after the blocks left of the
// answer's own; a fault of this node is written with its fault header list
// alone.
TEST(EnvelopeSerializerTest, AHopsFaultGoesBackWithItsFaultHeaderBlocks) {
  // A minimal SOAP 1.1 Server fault body, as a next hop would return it.
  const std::string hop_fault =
      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>far</faultstring>"
      "</SOAP-ENV:Fault>";
  for (const bool received : {true, false}) {
    SCOPED_TRACE(received ? "received" : "raised here");
    Harness h(11, u"http://next.example/hop");
    // The request with header t:o is read first, and the response phase is set before the fault is
    // read or raised.
    ASSERT_TRUE(h.Run(testing::Envelope11("<t:o>1</t:o>", "<t:op />")));
    h.message->SetRequestPhase(false);
    if (received) {
      // In the received case, a fault envelope with its own header block t:kept is read as the
      // answer.
      ASSERT_TRUE(h.Run(testing::Envelope11("<t:kept>k</t:kept>", hop_fault), false));
      ASSERT_TRUE(h.message->IsFault());
    } else {
      h.message->SetFault(u"Server", xml::kSoap11EnvelopeNamespace, u"near", u"", false);
    }
    // A block added to the fault header list must be written in both cases, and after t:kept when
    // the fault was received.
    ASSERT_TRUE(h.message->AddLiteralFaultHeaderBlock(
        u"urn:t", u"added", u"<t:added xmlns:t=\"urn:t\">a</t:added>", false, u"", false, u""));
    // The result of Serialize is not checked here; the written bytes are.
    h.message->Serialize();
    const std::string text = Written(*h.message);
    EXPECT_EQ(text.find("<t:kept") != std::string::npos, received) << text;
    const size_t added = text.find("<t:added");
    EXPECT_NE(added, std::string::npos) << text;
    if (received) {
      EXPECT_LT(text.find("<t:kept"), added) << text;
    }
    EXPECT_NE(text.find(received ? "<faultstring>far</faultstring>" : "<faultstring>near"),
              std::string::npos)
        << text;
    Harness peer(11);
    // Both fault envelopes must parse at a fresh SOAP 1.1 peer.
    EXPECT_TRUE(peer.Run(text, false)) << Narrow(peer.FaultText());
  }
}

// A block whose text is in the tree writer's form is copied rather than
// parsed: the envelope is the one the parse would have written, whatever
// the envelope around it already declares.
TEST(EnvelopeSerializerTest, WrittenFormBlocksAreWrittenAsParsedOnes) {
  // routed declares SOAP-ENV itself and holds nested children, an escaped &amp;, a &#13;
  // reference, and an unprefixed element inside prefixed ones.
  const std::string routed =
      "<rp:path SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\" "
      "SOAP-ENV:mustUnderstand=\"1\" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:rp=\"http://schemas.xmlsoap.org/rp/\"><rp:action>a&amp;b&#13;</rp:action><rp:fwd />"
      "<rp:fault><rp:code>700</rp:code><found><at /></found></rp:fault></rp:path>";
  // This envelope binds the SOAP envelope namespace to E instead of SOAP-ENV, and declares t on
  // the Envelope.
  const std::string own_prefix =
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"urn:t\">"
      "<E:Header><t:o>1</t:o></E:Header><E:Body><t:op /></E:Body></E:Envelope>";
  // A default namespace declared on Header is in force over the received block o.
  const std::string default_in_force =
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Header "
      "xmlns=\"urn:d\"><o>1</o></E:Header><E:Body /></E:Envelope>";
  const struct {
    const char* name;
    std::string received;  // the envelope read first (forwarded on), or none
    std::string block;     // the block added; none: the received blocks go on
    const char* piece;     // of the block as written
    bool fault = false;    // a fault header block of a fault
  } cases[] = {
      {"declared again by the block", "", routed, "<rp:path SOAP-ENV:actor="},
      {"beside blocks read", testing::Envelope11("<t:o>1</t:o>", "<t:op />"), routed,
       "</t:o><rp:path SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\" "
       "SOAP-ENV:mustUnderstand=\"1\" xmlns:rp="},
      {"under another prefix", own_prefix, routed, "xmlns:SOAP-ENV="},
      {"with a default namespace in force", default_in_force, routed, "<rp:action>"},
      {"children declaring their own", testing::Envelope11("", "<t:op />"),
       "<q:a x=\"&quot;&lt;&#9;\" xmlns:q=\"urn:q\" xmlns:t=\"urn:t\"><t:b xmlns:t=\"urn:u\">"
       "<t:c /></t:b><d xmlns:q=\"urn:q2\">&lt;</d></q:a>",
       "\" xmlns:t=\"urn:t\"><t:b xmlns:t=\"urn:u\"><t:c /></t:b><d xmlns:q=\"urn:q2\">"},
      {"a declaration holding a reference", testing::Envelope11("", "<t:op />"),
       "<q:a xmlns:q=\"urn:q&amp;r\" xmlns:t=\"urn:t\" />", "<q:a xmlns:q="},
      {"a fault's", "", routed, "<SOAP-ENV:Header><rp:path ", true},
      {"relayed as read", testing::Envelope11("<t:o a=\"1\"><t:p>&lt;</t:p></t:o>", "<t:op />"), "",
       " a=\"1\"><t:p>&lt;</t:p></t:o>"},
      {"relayed under another prefix", own_prefix, "", "<E:Header><t:o>1</t:o>"},
      {"relayed with a default namespace in force", default_in_force, "", "<o>1</o>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same message twice: one takes the block as written, one as text
    // any plug-in could give.
    std::string written[2];
    // copied adds the block as already written text, and the other run as plain literal text. Both
    // runs must produce identical bytes, and the case's piece must appear in them.
    for (const bool copied : {true, false}) {
      Harness h(11, c.received.empty() ? u"" : u"http://next.example/hop");
      if (!c.received.empty()) {
        ASSERT_TRUE(h.Run(c.received)) << Narrow(h.FaultText());
      }
      std::u16string block = text::Widen(c.block);
      // With no block text, a received block is relayed. Its kept text is read back, and in the
      // literal run the received blocks are cleared and that text is added again as a literal
      // block.
      if (c.block.empty()) {
        // What the parse kept, as its text.
        ASSERT_FALSE(h.message->LiteralHeaderBlocks().empty());
        block = h.message->LiteralHeaderBlocks()[0]->LiteralXml();
        if (!copied) {
          h.message->ClearHeaderBlocks();
          ASSERT_TRUE(h.message->AddLiteralHeaderBlock(u"urn:t", u"o", block, false, u"", false,
                                                       u"", false));
        }
      } else if (c.fault) {
        // For the fault case, the message is made a Client fault in the response phase. The first
        // argument true of AddWrittenHeaderBlock puts the block on the fault header list, matching
        // AddLiteralFaultHeaderBlock.
        h.message->SetRequestPhase(false);
        h.message->SetFault(u"Client", xml::kSoap11EnvelopeNamespace, u"f", u"", false);
        ASSERT_TRUE(
            copied ? h.message->AddWrittenHeaderBlock(true, u"urn:r", u"path", block, true, u"")
                   : h.message->AddLiteralFaultHeaderBlock(u"urn:r", u"path", block, true, u"",
                                                           false, u""));
      } else {
        ASSERT_TRUE(
            copied ? h.message->AddWrittenHeaderBlock(false, u"urn:r", u"path", block, true, u"")
                   : h.message->AddLiteralHeaderBlock(u"urn:r", u"path", block, true, u"", false,
                                                      u"", false));
      }
      EXPECT_TRUE(h.message->Serialize()) << Narrow(h.FaultText());
      written[copied ? 0 : 1] = Written(*h.message);
    }
    EXPECT_EQ(written[0], written[1]);
    EXPECT_NE(written[0].find(c.piece), std::string::npos) << written[0];
  }
}

// Header processors consume their blocks; what is left targeted and
// mustUnderstand is a fault naming the first.
TEST(MessageOperationsTest, CheckMustUnderstandAfterTakes) {
  for (bool take : {false, true}) {
    SCOPED_TRACE(take);
    Harness h(12);
    h.reader->wsdl.header_elem_types[Key({u"a", u"urn:t"})] = {u"string", kXsd};
    // a is described and encoded and must be understood. b and c must be understood. d is only
    // relayed, e is plain, and f must be understood but targets another role.
    const std::string header =
        "<t:a env:mustUnderstand=\"true\" env:encodingStyle=\"" +
        Narrow(xml::kSoap12EncodingNamespace) +
        "\">1</t:a><t:b env:mustUnderstand=\"true\">x</t:b>"
        "<t:c env:mustUnderstand=\"true\">y</t:c><t:d env:relay=\"true\">z</t:d><t:e>w</t:e>"
        "<t:f env:role=\"urn:elsewhere\" env:mustUnderstand=\"true\">v</t:f>";
    ASSERT_TRUE(h.Run(Envelope12(header, ""))) << Narrow(h.FaultText());
    // Only a, which has a described type and an encodingStyle, becomes a decoded header block. The
    // rest stay literal.
    ASSERT_EQ(h.message->HeaderBlocks().size(), 1u);
    if (take) {
      Variant content;
      // Taking a hands back its decoded content "1". A second take finds nothing, because the
      // first one removed it.
      ASSERT_TRUE(h.message->TakeHeaderBlock(u"urn:t", u"a", &content));
      EXPECT_EQ(BstrView(content.bstrVal), u"1");
      EXPECT_FALSE(h.message->TakeHeaderBlock(u"urn:t", u"a", &content));
    }
    // A block a plug-in adds is never examined.
    h.message->AddHeaderBlock(u"urn:t", u"added", Str(u"p"), true, u"", false, false);
    EXPECT_FALSE(h.message->CheckMustUnderstand());
    EXPECT_EQ(h.message->GetFaultCode(), u"MustUnderstand");
    EXPECT_EQ(h.FaultText(), u"Unhandled 'mustUnderstand' header block.");
    // The fault header list gets one block, whose qname attribute names the culprit through an ns
    // prefix bound to urn:t.
    ASSERT_EQ(h.message->LiteralFaultHeaderBlocks().size(), 1u);
    const std::u16string& named = h.message->LiteralFaultHeaderBlocks()[0]->LiteralXml();
    EXPECT_NE(named.find(take ? u"qname=\"ns:b\"" : u"qname=\"ns:a\""), std::u16string::npos)
        << Narrow(named);
    EXPECT_NE(named.find(u"xmlns:ns=\"urn:t\""), std::u16string::npos) << Narrow(named);
    // The optional block without relay is gone; the relayed one, the
    // mustUnderstand ones and the one for another role stay.
    std::u16string left;
    for (const auto& block : h.message->LiteralHeaderBlocks()) left += block->local_name;
    // The optional block e, which has no relay, is removed by the check. The relayed block d, the
    // mustUnderstand blocks b and c, and f for another role stay.
    EXPECT_EQ(left, take ? u"bcdef" : u"bcdef");
    ASSERT_TRUE(h.message->Serialize());
    // The written MustUnderstand fault carries the text NotUnderstood.
    EXPECT_NE(Written(*h.message).find("NotUnderstood"), std::string::npos);
  }
}

TEST(MessageOperationsTest, EveryBlockUnderstoodPasses) {
  Harness h(11);
  ASSERT_TRUE(h.Run(testing::Envelope11("<t:o>1</t:o>", "")));
  ASSERT_EQ(h.message->LiteralHeaderBlocks().size(), 1u);
  // t:o does not have to be understood, so the check passes without a fault and removes it from
  // the literal header list.
  EXPECT_TRUE(h.message->CheckMustUnderstand());
  EXPECT_FALSE(h.message->IsFault());
  EXPECT_TRUE(h.message->LiteralHeaderBlocks().empty());
}

// Unfilled outputs are values every VARIANT operation accepts.
TEST(RpcDecoderTest, EmptyValuesOfEachKind) {
  // Each schema kind must get its own empty value: dates as VT_DATE, binaries as byte arrays, an
  // encoded array as a VARIANT array, and a struct as VT_DISPATCH. VariantCopy succeeding shows
  // that each value is well formed.
  Harness h(11);
  h.reader->wsdl.complex_base[Key({u"List", u"urn:t"})] = {u"Array", kEnc11};
  h.reader->wsdl.complex_base[Key({u"Point", u"urn:t"})] = {u"Struct", kEnc11};
  struct Case {
    const char16_t* type;
    const char16_t* ns;
    VARTYPE vt;
  } cases[] = {
      {u"anyType", kXsd.c_str(), VT_NULL},
      {u"date", kXsd.c_str(), VT_DATE},
      {u"time", kXsd.c_str(), VT_DATE},
      {u"dateTime", kXsd.c_str(), VT_DATE},
      {u"base64Binary", kXsd.c_str(), VT_ARRAY | VT_UI1},
      {u"hexBinary", kXsd.c_str(), VT_ARRAY | VT_UI1},
      {u"boolean", kXsd.c_str(), VT_BOOL},
      {u"anyURI", kXsd.c_str(), VT_BSTR},
      {u"string", kXsd.c_str(), VT_BSTR},
      {u"int", kXsd.c_str(), VT_I4},
      {u"double", kXsd.c_str(), VT_R8},
      {u"List", u"urn:t", VT_ARRAY | VT_VARIANT},
      {u"Point", u"urn:t", VT_DISPATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.type));
    Variant value;
    EmptyValueOfKind(h.reader.Get(), c.type, c.ns, false, &value);
    EXPECT_EQ(value.vt, c.vt);
    Variant copy;
    EXPECT_EQ(VariantCopy(&copy, &value), S_OK);
  }
}

class QuenlinMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(NewObject()); }
  // Replaces object_ with a new instance of the implementation, reached through its Iquenlin2
  // interface, so each read starts from a fresh object.
  void NewObject() {
    ASSERT_EQ(com::CreateInstance<QuenlinImpl>(nullptr, Iquenlin2::kIid, object_.ReceiveVoid()),
              S_OK);
  }
  // A new object that has read `text` at a SOAP 1.1 endpoint.
  void ReadEnvelope11(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(NewObject());
    ComPtr<testing::FakeDorvish> reader = com::MakeComObject<testing::FakeDorvish>();
    // The fake description reports a SOAP 1.1 binding. Initialize gets empty strings and both
    // flags off. Only Deserialize's result is checked.
    reader->wsdl.binding_version = xml::kWsdlSoap11Namespace;
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr none;
    object_->Initialize(none.Get(), none.Get(), none.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                        VARIANT_FALSE, reader.Get(), &ok);
    object_->SetBuffer(com::ByteArrayVariant(com::MakeByteArray(text.data(), text.size())), &ok);
    object_->Deserialize(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }
  ComPtr<Iquenlin2> object_;
};

// Builds a zero-based VT_VARIANT array. SafeArrayPutElement copies each VARIANT into the array, so
// the callers keep their own values. The const_cast is needed only because the API takes a
// non-const pointer.
Variant RoleList(std::initializer_list<const VARIANT*> items) {
  Variant list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(items.size()));
  LONG i = 0;
  for (const VARIANT* item : items) {
    SafeArrayPutElement(list.parray, &i, const_cast<VARIANT*>(item));
    ++i;
  }
  return list;
}

// b, a, b is accepted, and the stored roles are a and b. The list holding a number is refused as a
// whole, so c is not added. A null array is refused too. The roles read back are still a then b.
TEST_F(QuenlinMethodsTest, SetRolesChecksEveryElementFirst) {
  Variant a = Str(u"urn:a"), b = Str(u"urn:b");
  Variant number;
  number.vt = VT_I4;
  VARIANT_BOOL ok = VARIANT_FALSE;
  object_->SetRoles(RoleList({&b, &a, &b}), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  Variant c = Str(u"urn:c");
  object_->SetRoles(RoleList({&c, &number}), &ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  Variant null_array;
  null_array.vt = VT_ARRAY | VT_VARIANT;
  object_->SetRoles(null_array, &ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  Variant roles;
  object_->GetRoles(&roles);
  ASSERT_EQ(roles.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(roles.parray->rgsabound[0].cElements, 2u);  // c was not added
  const VARIANT* items = static_cast<const VARIANT*>(roles.parray->pvData);
  EXPECT_EQ(BstrView(items[0].bstrVal), u"urn:a");
  EXPECT_EQ(BstrView(items[1].bstrVal), u"urn:b");
}

TEST_F(QuenlinMethodsTest, ReasonTexts) {
  VARIANT_BOOL ok = VARIANT_TRUE;
  // An out pointer holding garbage must come back null when no reason text is found.
  BSTR text = reinterpret_cast<BSTR>(0x1);  // garbage the caller passed
  object_->GetSOAP12ReasonText(Bstr(u"en").Get(), &text, &ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(text, nullptr);
  object_->SetSOAP12Fault(Bstr(u"Sender").Get(), Bstr(xml::kSoap12EnvelopeNamespace).Get(), nullptr,
                          nullptr, Bstr(u"bad").Get(), Bstr(u"en").Get(), &ok);
  object_->AddSOAP12ReasonText(Bstr(u"schlecht").Get(), Bstr(u"de").Get());
  Bstr found;
  object_->GetSOAP12ReasonText(Bstr(u"de").Get(), found.Receive(), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(found.View(), u"schlecht");
  std::u16string walked;
  Bstr lang;
  // position starts at 7 so it is clear that GetFirst sets it. The walk must list de before en,
  // and position must be 1 after the walk ends.
  LONG position = 7;
  object_->GetFirstSOAP12ReasonText(found.Receive(), lang.Receive(), &position, &ok);
  while (ok == VARIANT_TRUE) {
    walked += std::u16string(lang.View()) + u"=" + std::u16string(found.View()) + u";";
    object_->GetNextSOAP12ReasonText(found.Receive(), lang.Receive(), &position, &ok);
  }
  EXPECT_EQ(walked, u"de=schlecht;en=bad;");
  EXPECT_EQ(position, 1);
}

TEST_F(QuenlinMethodsTest, OutVariantsMayBeUninitialised) {
  object_->SetReturnValue(Str(u"r"));
  VARIANT out;
  // The 0xCD fill stands in for an uninitialised out VARIANT. GetReturnValue must fill it with a
  // copy of "r" and return S_OK.
  memset(&out, 0xCD, sizeof out);  // what the caller's stack happened to hold
  EXPECT_EQ(object_->GetReturnValue(&out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(BstrView(out.bstrVal), u"r");
  VariantClear(&out);
}

// A block read with GetHeaderElem is consumed: it no longer fails the
// mustUnderstand check, and a second read finds nothing.
TEST_F(QuenlinMethodsTest, GetHeaderElemConsumesTheBlock) {
  ComPtr<testing::FakeDorvish> reader = com::MakeComObject<testing::FakeDorvish>();
  reader->wsdl.binding_version = xml::kWsdlSoap12Namespace;
  reader->wsdl.header_elem_types[Key({u"a", u"urn:t"})] = {u"int", kXsd};
  VARIANT_BOOL ok = VARIANT_FALSE;
  Bstr none;
  object_->Initialize(none.Get(), none.Get(), none.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                      VARIANT_FALSE, reader.Get(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // Block a is typed int, encoded, and must be understood, so it is decoded on read and counts for
  // the mustUnderstand check.
  const std::string text = Envelope12("<t:a env:mustUnderstand=\"true\" env:encodingStyle=\"" +
                                          Narrow(xml::kSoap12EncodingNamespace) + "\">5</t:a>",
                                      "");
  Variant buffer = com::ByteArrayVariant(com::MakeByteArray(text.data(), text.size()));
  object_->SetBuffer(buffer, &ok);
  object_->Deserialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Variant mu;
  object_->GetMUHeaderBlocks(&mu);
  ASSERT_EQ(mu.vt, VT_ARRAY | VT_VARIANT);
  // GetMUHeaderBlocks gives a two-dimensional array.
  EXPECT_EQ(mu.parray->cDims, 2u);
  Variant content;
  // The first read returns 5 as VT_I4. The second read fails and leaves VT_EMPTY. With a consumed,
  // the mustUnderstand check then passes.
  object_->GetHeaderElem(Bstr(u"urn:t").Get(), Bstr(u"a").Get(), &content, &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(content.vt, VT_I4);
  EXPECT_EQ(content.lVal, 5);
  object_->GetHeaderElem(Bstr(u"urn:t").Get(), Bstr(u"a").Get(), &content, &ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(content.vt, VT_EMPTY);
  object_->CheckMustUnderstand(&ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
}

// What a reader of the side door is told: "<ns>name" at a start and
// "</ns>name=text" at an end.
class ElementLog final : public IquenlinElementSink, public xml::XmlContentHandler {
 public:
  // One string per event, in the order the events arrive, so two logs can be compared as a whole.
  std::vector<std::string> events;

  // A start event is logged as "<" + namespace + ">" + local name. An end event is logged as "</"
  // + namespace + ">" + name + "=" + the element's text.
  void StartElement(std::u16string_view ns, std::u16string_view name) override {
    events.push_back(std::string("<").append(Narrow(ns)).append(">").append(Narrow(name)));
  }
  void EndElement(std::u16string_view ns, std::u16string_view name,
                  std::u16string_view text) override {
    events.push_back("</" + Narrow(ns) + ">" + Narrow(name) + "=" + Narrow(text));
  }
  // The same told by a parse of the block's text.
  void StartElement(std::u16string_view ns, std::u16string_view name, std::u16string_view,
                    const xml::AttributeMap&, xml::XmlElement&) override {
    // The parser's start callback drops the prefix, attributes and element, and logs the same form
    // as the side door's.
    StartElement(ns, name);
  }
  bool EndElement(std::u16string_view ns, std::u16string_view name, std::u16string_view,
                  xml::XmlElement& element) override {
    // The parser's end callback logs the element's collected text and returns true to go on
    // parsing.
    EndElement(ns, name, element.GetText());
    return true;
  }
};

// A received block read through the side door is reported as a parse of its
// literal text reports it, and is consumed as GetHeaderElemLiteral consumes
// it; a block a plug-in added comes as its text.
TEST_F(QuenlinMethodsTest, TheSideDoorReadsABlockAsItsTextReads) {
  // The first t:path must be understood. Its children hold an entity, a comment, CDATA, a
  // character reference, a nested o:b, and a t:d that binds t again. The second t:path targets
  // another actor.
  const std::string header =
      "<t:path xmlns:o=\"urn:o\" SOAP-ENV:mustUnderstand=\"1\"><t:a>x&amp;y<!--c-->z"
      "<![CDATA[<w>]]>&#13;</t:a><o:b><t:c>1</t:c><c/></o:b><t:d xmlns:t=\"urn:other\">q</t:d>"
      "</t:path><t:path SOAP-ENV:actor=\"urn:elsewhere\">n</t:path>";
  const Bstr ns(u"urn:t"), name(u"path");
  ElementLog parsed, read;
  // Both passes read the same envelope into a new object. The first parses GetHeaderElemLiteral's
  // text into `parsed`; the second reads through the side door into `read`.
  for (const bool door : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(ReadEnvelope11(testing::Envelope11(header, "<t:op />")));
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr none;
    Bstr literal;
    if (!door) {
      object_->GetHeaderElemLiteral(ns.Get(), name.Get(), literal.Receive(), &ok);
      ASSERT_EQ(ok, VARIANT_TRUE);
      xml::XmlParser parser;
      parser.Parse(literal.View(), &parsed);
      continue;
    }
    ComPtr<IquenlinLiteralHeader> side =
        com::QueryInterfacePtr<IquenlinLiteralHeader>(object_.Get());
    ASSERT_TRUE(side);
    // For a received block, TakeHeaderElemRead reports its events to the sink and leaves the
    // literal null.
    EXPECT_EQ(side->TakeHeaderElemRead(ns.Get(), name.Get(), &read, literal.Receive(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(literal.Get(), nullptr);
    // Consumed: the one left is another node's.
    EXPECT_EQ(side->TakeHeaderElemRead(ns.Get(), name.Get(), &read, literal.Receive(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    object_->CheckMustUnderstand(&ok);
    EXPECT_EQ(ok, VARIANT_TRUE);

    // A block added as text is returned as that text and reports no events.
    const std::u16string added = u"<t:path xmlns:t=\"urn:t\">v</t:path>";
    object_->AddHeaderElemLiteral(ns.Get(), name.Get(), Bstr(added).Get(), VARIANT_FALSE,
                                  none.Get(), none.Get(), &ok);
    ElementLog nothing;
    EXPECT_EQ(side->TakeHeaderElemRead(ns.Get(), name.Get(), &nothing, literal.Receive(), &ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(literal.View(), added);
    EXPECT_TRUE(nothing.events.empty());
  }
  // The side door's events match the parse: 12 in all. events[2] shows the text of a as x&yz<w>\r:
  // the entity is decoded, the comment is dropped, the CDATA is kept raw, and &#13; becomes CR.
  EXPECT_EQ(read.events, parsed.events);
  EXPECT_EQ(read.events.size(), 12u);
  EXPECT_EQ(read.events[1], "<urn:t>a");
  EXPECT_EQ(read.events[2], "</urn:t>a=x&yz<w>\r");
}

// A large message keeps no decoded source, but its records last its request
// phase: a block is read from them then, as a small message's is; once the
// phase has ended and a large message's records are gone, the block comes as
// its text.
TEST_F(QuenlinMethodsTest, ALargeMessagesBlocksAreReadFromItsRecordsWhileTheyLast) {
  // The block is parsed once up front, giving the events every case must report.
  const std::string block = "<t:path xmlns:t=\"urn:t\"><t:a>x&amp;y</t:a><c/></t:path>";
  ElementLog expected;
  xml::XmlParser().Parse(text::Widen(block), &expected);
  const Bstr ns(u"urn:t"), name(u"path");
  const struct {
    const char* name;
    // 20000 characters of padding in a block beside it make the message large. 0 keeps it small.
    size_t padding;  // characters of an unread block beside it
    bool request_phase;
    bool from_records;
  } cases[] = {
      {"small", 0, true, true},
      {"small, its request phase over", 0, false, true},
      {"large", 20000, true, true},
      {"large, its request phase over", 20000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ReadEnvelope11(testing::Envelope11(
        block + "<o:pad xmlns:o=\"urn:o\">" + std::string(c.padding, 'p') + "</o:pad>",
        "<t:op />")));
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Ends the request phase before the block is read, for the cases where the phase is over.
    if (!c.request_phase) object_->SetRequestPhase(VARIANT_FALSE);
    ComPtr<IquenlinLiteralHeader> side =
        com::QueryInterfacePtr<IquenlinLiteralHeader>(object_.Get());
    ASSERT_TRUE(side);
    ElementLog read;
    Bstr literal;
    EXPECT_EQ(side->TakeHeaderElemRead(ns.Get(), name.Get(), &read, literal.Receive(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The literal is null exactly when the block came from records. When text comes back instead,
    // it is parsed into the same log, so the events match in every case.
    EXPECT_EQ(literal.Get() == nullptr, c.from_records);
    if (literal.Get()) xml::XmlParser().Parse(literal.View(), &read);
    EXPECT_EQ(read.events, expected.events);
  }
}

// A block added as written is the same block as one added as literal text:
// read back as that text, in the list its call names.
TEST_F(QuenlinMethodsTest, WrittenBlocksAreLiteralBlocks) {
  // The side interface is reached by QueryInterface on the object.
  ComPtr<IquenlinLiteralHeader> side = com::QueryInterfacePtr<IquenlinLiteralHeader>(object_.Get());
  ASSERT_TRUE(side);
  const std::u16string text = u"<q:a xmlns:q=\"urn:q\">v</q:a>";
  const Bstr ns(u"urn:q"), name(u"a"), actor(u"urn:actor");
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The same block is added once to the header list and once to the fault header list.
  for (const VARIANT_BOOL fault_list : {VARIANT_FALSE, VARIANT_TRUE}) {
    EXPECT_EQ(side->AddHeaderElemWritten(ns.Get(), name.Get(), text, VARIANT_TRUE, actor.Get(),
                                         fault_list, &ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
  }
  Bstr got_ns, got_name, literal, role, encoding;
  VARIANT_BOOL mu = VARIANT_FALSE;
  LONG position = 0;
  for (const bool fault_list : {false, true}) {
    SCOPED_TRACE(fault_list);
    if (fault_list) {
      object_->GetFirstFaultHeaderElemLiteral(got_ns.Receive(), got_name.Receive(),
                                              literal.Receive(), &mu, role.Receive(),
                                              encoding.Receive(), &position, &ok);
    } else {
      object_->GetFirstHeaderElemLiteral(got_ns.Receive(), got_name.Receive(), literal.Receive(),
                                         &mu, role.Receive(), encoding.Receive(), &position, &ok);
    }
    // Each list gives the block back as its literal text, with mustUnderstand set, the actor as
    // its role, and an empty encoding.
    ASSERT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(literal.View(), text);
    EXPECT_EQ(mu, VARIANT_TRUE);
    EXPECT_EQ(role.View(), u"urn:actor");
    EXPECT_EQ(encoding.View(), u"");
  }
  // Each list holds exactly one block.
  LONG count = 0;
  object_->GetNumHeaderElemsLiteral(&count);
  EXPECT_EQ(count, 1);
  object_->GetNumFaultHeaderElemsLiteral(&count);
  EXPECT_EQ(count, 1);
}

// Whatever literal text a plug-in adds, the answer is an envelope: one that
// cannot be written becomes the message's fault, written in its place.
TEST_F(QuenlinMethodsTest, UnwritableLiteralsAnswerWithTheFault) {
  const std::u16string kHeaderFault = u"Error while serializing literal header block.";
  const std::u16string kBodyFault = u"Error while serializing literal body.";
  // Each case adds at most one literal header, body or fault header. A null fault means the
  // envelope must be written as a success; a non-null one is the fault text the written envelope
  // must carry.
  struct Case {
    const char* name;
    LONG version;
    const char16_t* header;        // literal header block, or null
    const char16_t* body;          // literal body, or null
    const char16_t* fault_header;  // literal fault header block of a plug-in's fault, or null
    const char16_t* fault;         // the fault written, or null for success
    const char* written;           // a piece of the envelope written
  } cases[] = {
      {"empty header block", 11, u"", nullptr, nullptr, kHeaderFault.c_str(),
       "<faultstring>Error while serializing literal header block.</faultstring>"},
      {"empty header block 1.2", 12, u"", nullptr, nullptr, kHeaderFault.c_str(),
       "<SOAP-ENV:Text xml:lang=\"en\">Error while serializing literal header block."},
      {"header text not XML", 11, u"<a>", nullptr, nullptr, kHeaderFault.c_str(),
       "ns:Server</faultcode>"},
      {"header block element", 11, u"<accept xmlns=\"urn:test:trace\"/>", nullptr, nullptr, nullptr,
       "<SOAP-ENV:Header><accept xmlns=\"urn:test:trace\" /></SOAP-ENV:Header>"},
      {"empty body", 11, nullptr, u"", nullptr, kBodyFault.c_str(),
       "<faultstring>Error while serializing literal body.</faultstring>"},
      {"fault header block not XML", 11, nullptr, nullptr, u"", kHeaderFault.c_str(),
       "<faultstring>Error while serializing literal header block.</faultstring>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(NewObject());
    ComPtr<testing::FakeDorvish> reader = com::MakeComObject<testing::FakeDorvish>();
    // Document style, so the body is the plug-in's own literal XML.
    reader->wsdl.binding_style = u"document";
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr none;
    object_->Initialize(none.Get(), none.Get(), none.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                        VARIANT_FALSE, reader.Get(), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    object_->SetSOAPVersion(c.version);
    // The message is set to the response phase, so what is written is an answer.
    object_->SetRequestPhase(VARIANT_FALSE);
    if (c.header) {
      object_->AddHeaderElemLiteral(Bstr(u"urn:test:trace").Get(), Bstr(u"accept").Get(),
                                    Bstr(c.header).Get(), VARIANT_FALSE, none.Get(), none.Get(),
                                    &ok);
      EXPECT_EQ(ok, VARIANT_TRUE);  // taken as given; the writer judges it
    }
    if (c.body) object_->SetBodyElemLiteral(Bstr(c.body).Get(), none.Get(), &ok);
    if (c.fault_header) {
      object_->SetSOAPFault(Bstr(u"Client").Get(), Bstr(xml::kSoap11EnvelopeNamespace).Get(),
                            Bstr(u"plug-in").Get(), VARIANT_FALSE, &ok);
      object_->AddFaultHeaderElemLiteral(Bstr(u"urn:f").Get(), Bstr(u"f").Get(),
                                         Bstr(c.fault_header).Get(), VARIANT_FALSE, none.Get(),
                                         none.Get(), &ok);
    }
    // When a literal cannot be written, Serialize reports false, the message becomes a fault, and
    // the buffer holds that fault's envelope.
    object_->Serialize(&ok);
    EXPECT_EQ(ok, c.fault ? VARIANT_FALSE : VARIANT_TRUE);
    VARIANT_BOOL is_fault = VARIANT_FALSE;
    object_->IsSOAPFault(&is_fault);
    EXPECT_EQ(is_fault, c.fault ? VARIANT_TRUE : VARIANT_FALSE);
    Variant buffer;
    object_->GetBuffer(&buffer, &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    ASSERT_EQ(buffer.vt, VT_ARRAY | VT_UI1);
    const std::string text(static_cast<const char*>(buffer.parray->pvData),
                           buffer.parray->rgsabound[0].cElements);
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    // What goes out reads back, with the fault it carries.
    Harness peer(c.version);
    peer.reader->wsdl.binding_style = u"document";
    EXPECT_TRUE(peer.Run(text, false)) << text;
    EXPECT_EQ(peer.message->IsFault(), c.fault != nullptr) << text;
    if (c.fault) {
      EXPECT_EQ(peer.FaultText(), c.fault);
    }
  }
}

// A plug-in's fault texts holding what XML cannot carry: the fault is the
// answer of last resort, so they are replaced, and a detail value such as a
// parameter makes the writer's own fault instead.
TEST(EnvelopeSerializerTest, FaultsCarryOnlyWhatXmlCan) {
  // bad holds a, U+0002, z and a lone low surrogate. The length 4 is given explicitly, so all four
  // code units are kept.
  const std::u16string bad(u"a\x02z\xDC00", 4);
  {
    Harness h(11);
    h.message->SetFault(u"Client", xml::kSoap11EnvelopeNamespace, bad, bad, true);
    ASSERT_TRUE(h.message->Serialize());
    const std::string text = Written(*h.message);
    // Each character XML cannot carry is replaced by U+FFFD, written in UTF-8 as EF BF BD, in both
    // faultstring and faultactor. Serialize still succeeds.
    EXPECT_NE(text.find("<faultstring>a\xEF\xBF\xBDz\xEF\xBF\xBD</faultstring>"
                        "<faultactor>a\xEF\xBF\xBDz\xEF\xBF\xBD</faultactor>"),
              std::string::npos)
        << text;
  }
  {
    Harness h(12);
    h.message->SetSoapVersion(12);
    // The SOAP 1.2 reason text and node get the same replacement.
    h.message->SetFault12(u"Receiver", xml::kSoap12EnvelopeNamespace, u"", u"", {{u"en", bad}},
                          bad, false);
    ASSERT_TRUE(h.message->Serialize());
    const std::string text = Written(*h.message);
    EXPECT_NE(text.find(">a\xEF\xBF\xBDz\xEF\xBF\xBD</SOAP-ENV:Text>"), std::string::npos) << text;
    EXPECT_NE(text.find(">a\xEF\xBF\xBDz\xEF\xBF\xBD</SOAP-ENV:Node>"), std::string::npos) << text;
  }
  {
    Harness h(11);
    h.message->SetFault(u"Client", xml::kSoap11EnvelopeNamespace, u"bad", u"", true);
    // A detail value is written as a parameter is, so bad in it makes the writer's own fault.
    // Serialize returns false, and that fault's text is written instead.
    h.message->AddFaultDetail(u"urn:d", u"why", Str(bad));
    EXPECT_FALSE(h.message->Serialize());
    const std::string text = Written(*h.message);
    EXPECT_NE(text.find("<faultstring>Parameter value holds a character XML cannot carry."),
              std::string::npos)
        << text;
  }
}
}  // namespace
}  // namespace message
