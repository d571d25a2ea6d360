/*
 * Tests for the request and response parsers. A Harness runs envelope text through a SoapMessage
 * that has a fake WSDL reader, and each test then reads the outcome back from the message or from
 * its parser. Table cases go through RunFaultCases, which expects either success or one fault
 * code, subcode and text. Other tests check the header block records, the RPC wrapper and its
 * records, and copied response faults. They also check that the literal Body and header text
 * matches what a full tree of the same envelope writes out, even after another parse or an
 * envelope replacement.
 */
#include "message/message_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/soap_message.h"
#include "message/testing/message_testing.h"
#include "platform/com/testing/component_environment.h"
#include "platform/com/testing/value_fakes.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"
#include "xml/xml_writer.h"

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

// The real struct component, for the decoded values.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new com::testing::ComponentEnvironment({QV_SOAPSTRUCT_COMPONENT}));

// Each row gives a binding version, envelope text, the request side, and the expected fault code,
// subcode and text (all empty on success). Last comes a version that follows the envelope rather
// than the binding, as the mismatch rows show.
TEST(MessageParserEnvelope, VersionsStructureAndParseErrors) {
  // Builds a body whose m:Op holds kMaxNestingDepth nested elements, so the Envelope, Body and
  // m:Op around them push the depth past the parser's limit.
  const std::string deep = [] {
    std::string open, close;
    for (int i = 0; i < xml::kMaxNestingDepth; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return Envelope11("", "<m:Op xmlns:m=\"urn:m\">" + open + close + "</m:Op>");
  }();
  const FaultCase cases[] = {
      {"SOAP 1.1", 11, Envelope11("", "<m:Op xmlns:m=\"urn:m\"/>"), true, u"", u"", u"", 11},
      {"SOAP 1.2", 12, Envelope12("", "<m:Op xmlns:m=\"urn:m\"/>"), true, u"", u"", u"", 12},
      {"other envelope namespace", 11,
       "<E:Envelope xmlns:E=\"urn:not-soap\"><E:Body/></E:Envelope>", true, u"VersionMismatch", u"",
       u"SOAP Version Mismatch", 11},
      {"root not named Envelope", 11,
       "<E:Letter xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", true, u"Client", u"",
       u"SOAP Envelope not found in message.", 11},
      {"malformed document", 11, "<a>\n<b>\n</a>", true, u"Client", u"",
       u"XML Parser: Parse Error on Line 3.", 11},
      {"empty buffer", 11, "", true, u"Client", u"", u"XML Parser: Parse Error on Line 1.", 11},
      {"document type declaration", 11,
       "<?xml version=\"1.0\"?>\n<!DOCTYPE E [<!ENTITY big \"x\">]>\n" + Envelope11("", ""), true,
       u"Client", u"", u"XML Parser: Parse Error on Line 2.", 11},
      {"document type declaration after lone CRs", 12,
       "\r\r<!DOCTYPE E SYSTEM \"urn:x\">" + Envelope12("", ""), true, u"Client", u"",
       u"XML Parser: Parse Error on Line 3.", 11},
      {"nesting beyond the parser's limit", 11, deep, true, u"Client", u"",
       u"XML Parser: Parse Error on Line 1.", 11},
      {"missing Body", 11, std::string(testing::kEnv11) + "</SOAP-ENV:Envelope>", true, u"Client",
       u"", u"Body element not found in SOAP Envelope.", 11},
      {"missing Body, SOAP 1.2", 12, std::string(testing::kEnv12) + "</env:Envelope>", true,
       u"Sender", u"", u"Body element not found in SOAP Envelope.", 12},
      {"unknown SOAP 1.1 envelope child skipped", 11,
       std::string(testing::kEnv11) +
           "<t:Extra><t:deep/></t:Extra><SOAP-ENV:Body/></SOAP-ENV:Envelope>",
       true, u"", u"", u"", 11},
      {"unknown SOAP 1.2 envelope child", 12,
       std::string(testing::kEnv12) + "<t:Extra/><env:Body/></env:Envelope>", true, u"Sender", u"",
       u"Encountered illegal child element within SOAP 1.2 Envelope.", 12},
      {"Header after Body", 11,
       std::string(testing::kEnv11) + "<SOAP-ENV:Body/><SOAP-ENV:Header/></SOAP-ENV:Envelope>",
       true, u"Client", u"", u"Header element found after Body in SOAP Envelope.", 11},
      {"two Bodies", 11,
       std::string(testing::kEnv11) +
           "<SOAP-ENV:Body><m:A xmlns:m=\"urn:m\"/></SOAP-ENV:Body>"
           "<SOAP-ENV:Body><m:B xmlns:m=\"urn:m\"/></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       true, u"Client", u"", u"More than one Body element found in SOAP Envelope.", 11},
      {"two Bodies, SOAP 1.2", 12,
       std::string(testing::kEnv12) + "<env:Body/><env:Body/></env:Envelope>", true, u"Sender",
       u"", u"More than one Body element found in SOAP Envelope.", 12},
      {"encodingStyle on a SOAP 1.2 Envelope", 12,
       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
       "env:encodingStyle=\"urn:x\"><env:Body/></env:Envelope>",
       true, u"Sender", u"", u"encodingStyle attribute not allowed on SOAP 1.2 Envelope element.",
       12},
      {"encodingStyle on a SOAP 1.2 Header", 12,
       std::string(testing::kEnv12) +
           "<env:Header env:encodingStyle=\"urn:x\"/><env:Body/></env:Envelope>",
       true, u"Sender", u"", u"encodingStyle attribute not allowed on SOAP 1.2 Header element.",
       12},
      {"encodingStyle on a SOAP 1.2 Body", 12,
       std::string(testing::kEnv12) + "<env:Body env:encodingStyle=\"urn:x\"/></env:Envelope>",
       true, u"Sender", u"", u"encodingStyle attribute not allowed on SOAP 1.2 Body element.", 12},
      {"unqualified header block", 11, Envelope11("<Plain/>", ""), true, u"Client", u"",
       u"Encountered SOAP Header Block with unqualified name.", 11},
      {"mustUnderstand yes", 11, Envelope11("<t:H SOAP-ENV:mustUnderstand=\"yes\"/>", ""), true,
       u"Client", u"", u"Encountered invalid value for attribute 'mustUnderstand' on header block.",
       11},
      {"relay maybe", 12, Envelope12("<t:H env:relay=\"maybe\"/>", ""), true, u"Sender", u"",
       u"Encountered invalid value for attribute 'relay' on header block.", 12},
      {"id and ref on one element", 12,
       Envelope12("", "<m:Op xmlns:m=\"urn:m\"><a enc:id=\"x\" enc:ref=\"y\"/></m:Op>"), true,
       u"Sender", u"", u"Encountered  attributes 'type' and 'id' on same element.", 12},
      {"bad nodeType", 12,
       Envelope12("", "<m:Op xmlns:m=\"urn:m\"><a enc:nodeType=\"list\"/></m:Op>"), true, u"Sender",
       u"", u"Encountered invalid value for attribute 'nodeType' on accessor element.", 12},
      {"duplicate parameter ids, SOAP 1.1", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><a id=\"x\"/><b id=\"x\"/></m:Op>"), true, u"Client",
       u"", u"Id value found on accessor element is a duplicate.", 11},
      {"duplicate parameter ids, SOAP 1.2", 12,
       Envelope12("", "<m:Op xmlns:m=\"urn:m\"><a enc:id=\"x\"/><b enc:id=\"x\"/></m:Op>"), true,
       u"Sender", u"DuplicateID", u"Id value found on accessor element is a duplicate.", 12},
      {"duplicate multi-reference ids are kept", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"/><t:R id=\"x\"/><t:R id=\"x\"/>"), true, u"", u"",
       u"", 11},
      {"xsi:type with an undeclared prefix", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><a xsi:type=\"q:int\"/></m:Op>"), true, u"Client",
       u"", u"Encountered undeclared namespace prefix for attribute 'type' on element.", 11},
      {"xsi:type without a default namespace", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><a xsi:type=\"int\"/></m:Op>"), true, u"Client", u"",
       u"Encountered unresolvable namespace for attribute 'type' on element.", 11},
      {"arrayType without size", 11,
       Envelope11("", "<m:Op xmlns:m=\"urn:m\"><a SOAP-ENC:arrayType=\"xsd:int\"/></m:Op>"), true,
       u"Client", u"", u"Value of attribute 'arrayType' on element doesn't have size given.", 11},
      {"binding of the other version", 11, Envelope12("", ""), true, u"VersionMismatch", u"",
       u"SOAP 1.2 Binding not found in WSDL description for this port.", 12},
      {"SOAP 1.1 message on a SOAP 1.2 binding", 12, Envelope11("", ""), true, u"VersionMismatch",
       u"", u"SOAP 1.1 Binding not found in WSDL description for this port.", 11},
  };
  // Runs each row on its own harness and compares the message's fault fields with the row.
  RunFaultCases(cases, std::size(cases));
}

// Initialize must reject both a null pointer and an object that is not a WSDL reader, keeping no
// reader and no service name afterwards.
TEST(MessageParserEnvelope, InitializeNeedsAWsdlReader) {
  SoapMessage m;
  com::testing::FakeObject not_a_reader;
  EXPECT_FALSE(m.Initialize(u"S", u"P", u"", u"", u"", false, false, nullptr));
  EXPECT_FALSE(m.Initialize(u"S", u"P", u"", u"", u"", false, false, &not_a_reader));
  EXPECT_EQ(m.GetWsdlReader(), nullptr);
  // A count still at 1 shows the message holds no extra reference to the rejected object once
  // Initialize returns false.
  EXPECT_EQ(not_a_reader.refs, 1u);
  EXPECT_TRUE(m.GetServiceName().empty());
}

// With no binding in the reader, the fault is the server-side code rather than Client, and the
// message then asks for a detail element.
TEST(MessageParserEnvelope, NoBindingIsAServerFault) {
  Harness h(11);
  h.reader->wsdl.has_binding = false;
  EXPECT_FALSE(h.Run(Envelope11("", "")));
  EXPECT_EQ(h.message->GetFaultCode(), u"Server");
  EXPECT_EQ(h.message->GetFaultString(),
            u"SOAP Binding not found in WSDL description for this port.");
  EXPECT_TRUE(h.message->NeedsDetail());
}

// Markup holding printf-style directives must produce the ordinary parse error text, with the
// directives never interpreted.
TEST(MessageParserEnvelope, ParseErrorsAreNeverFormatStrings) {
  Harness h(11);
  EXPECT_FALSE(h.Run("<%s%n>"));
  EXPECT_EQ(h.message->GetFaultString(), u"XML Parser: Parse Error on Line 1.");
}

TEST(MessageParserHeaders, BlocksKeepRolesFlagsAndLiteralXml) {
  // A SOAP 1.2 request with three header blocks and no header types set on the reader, so every
  // block stays literal.
  Harness h(12);
  const std::string header =
      "<t:A env:mustUnderstand=\"true\" env:role=\"urn:r\" env:relay=\"1\">a</t:A>"
      "<t:B env:role=\"http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver\" "
      "env:mustUnderstand=\"0\"/>"
      "<t:C env:role=\"\"/>";
  ASSERT_TRUE(h.Run(Envelope12(header, ""))) << Narrow(h.FaultText());
  const auto& blocks = h.message->LiteralHeaderBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  // No block was typed, so the decoded header list stays empty and all three appear among the
  // literal blocks.
  EXPECT_TRUE(h.message->HeaderBlocks().empty());
  EXPECT_EQ(blocks[0]->local_name, u"A");
  EXPECT_EQ(blocks[0]->namespace_uri, u"urn:t");
  EXPECT_TRUE(blocks[0]->must_understand);
  // The relay value "1" is read as true, just as mustUnderstand="true" is.
  EXPECT_TRUE(blocks[0]->relay);
  EXPECT_TRUE(blocks[0]->received);
  EXPECT_EQ(blocks[0]->role, u"urn:r");
  // A role naming the ultimate receiver is stored as the empty string, and "0" turns
  // mustUnderstand off.
  EXPECT_EQ(blocks[1]->role, u"");
  EXPECT_FALSE(blocks[1]->must_understand);
  // An empty role attribute is stored as two quote characters, so it stays distinct from the
  // ultimate-receiver role stored as empty.
  EXPECT_EQ(blocks[2]->role, u"\"\"");
  // The literal form is a document of its own: it declares what it uses.
  std::u16string xml_text = blocks[0]->LiteralXml();
  // Parsing the block's text on its own proves that the namespace prefix used by the block is
  // declared inside that text.
  xml::XmlElementPtr root = MessageParser::ParseXmlFragment(xml_text);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetNamespaceURI(), u"urn:t");
  EXPECT_EQ(root->GetText(), u"a");
  // A request adds the next role of its version.
  EXPECT_EQ(h.message->Roles().count(std::u16string(kSoap12NextRole)), 1u);
}

// A block's text is written from the parse's source only when read; the
// source is replaced by the next parse, so a block never read must be written
// first.
TEST(MessageParserHeaders, UnreadLiteralBlocksOutliveTheNextParse) {
  // Two parses on one harness. Each literal block left from them must still reparse with its own
  // name and text after the second parse has replaced the source.
  Harness h(11);
  ASSERT_TRUE(h.Run(Envelope11("<t:A>a</t:A>", ""))) << Narrow(h.FaultText());
  ASSERT_TRUE(h.Run(Envelope11("<t:B>b</t:B>", ""))) << Narrow(h.FaultText());
  const auto& blocks = h.message->LiteralHeaderBlocks();
  ASSERT_FALSE(blocks.empty());
  for (const auto& block : blocks) {
    xml::XmlElementPtr root = MessageParser::ParseXmlFragment(block->LiteralXml());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetLocalName(), block->local_name);
    // Either block's text is accepted here, depending on which parse it came from; only the last
    // block is pinned, to B.
    EXPECT_EQ(root->GetText(), block->local_name == u"A" ? u"a" : u"b");
  }
  EXPECT_EQ(blocks.back()->local_name, u"B");
}

// The literal Body and header blocks are written from their markup when asked
// for; the text must be what writing the element of a whole tree of the
// envelope gives (a SOAP 1.1 block with its inherited encodingStyle added),
// whatever the markup holds and whether or not the message was parsed again.
struct ReceivedTexts {
  // The expected Body text, written by the tree writer.
  std::u16string body;
  // The expected text of each header block in document order, with the inherited SOAP 1.1
  // encodingStyle already added.
  std::vector<std::u16string> blocks;
};

// Computes the reference texts from a full tree of the envelope: the parser runs with no handler,
// so nothing is checked or dropped.
ReceivedTexts TreeWriterTexts(const std::string& envelope, int version) {
  xml::XmlParser parser;
  parser.ParseXmlBuffer(envelope.data(), envelope.size(), nullptr);
  // Every case envelope parses cleanly, so the root and its Body are assumed present without
  // checks.
  const xml::XmlElement& root = *parser.GetRoot();
  const std::u16string ns(root.GetNamespaceURI());
  ReceivedTexts texts;
  xml::WriteXmlElement(*root.FindChild(u"Body", ns), nullptr, texts.body);
  if (xml::XmlElement* header = root.FindChild(u"Header", ns)) {
    for (const xml::XmlElementPtr& block : header->GetChildList()) {
      std::u16string encoding;
      // GetAttributeValue fills `encoding` when the block carries its own style; only when it does
      // not are the Header and then the Envelope tried.
      const bool own = block->GetAttributeValue(ns, u"encodingStyle", &encoding);
      // The short-circuit gives the Header's style priority over the Envelope's. In the
      // encodingStyle case, t:A gains urn:h while t:B keeps urn:own, and the Body's urn:b never
      // reaches a block.
      if (version == 11 && !own &&
          (header->GetAttributeValue(ns, u"encodingStyle", &encoding) ||
           root.GetAttributeValue(ns, u"encodingStyle", &encoding))) {
        block->AddAttributeNode(u"SOAP-ENV:encodingStyle", ns, encoding);
      }
      texts.blocks.emplace_back();
      xml::WriteXmlElement(*block, nullptr, texts.blocks.back());
    }
  }
  return texts;
}

// Each case runs under three prologs and three follow-ups, so one case makes nine harness runs
// against a single set of tree-writer texts.
TEST(MessageParserBody, ReceivedTextsAreWhatTheTreeWriterGives) {
  const struct {
    const char* what;
    int version;
    std::string envelope;
  } cases[] = {
      {"prefixes and a default namespace declared on ancestors", 11,
       Envelope11("<t:A xsi:type=\"xsd:string\">a</t:A><B xmlns=\"urn:b\"><t:c>1</t:c></B>",
                  "<m:Op xmlns:m=\"urn:m\" xmlns=\"urn:d\"><p><q xmlns=\"\">x</q></p>"
                  "<t:r SOAP-ENC:arrayType=\"xsd:int[1]\"><i>2</i></t:r></m:Op>")},
      {"a prefix bound again below", 12,
       Envelope12("<t:A><t:b xmlns:t=\"urn:other\">z</t:b></t:A>",
                  "<t:Op><t:x xmlns:t=\"urn:inner\"><t:y/></t:x><t:z/></t:Op>")},
      {"entities and character references", 11,
       Envelope11("<t:A note=\"&lt;&amp;&quot;&#9;\">&#x41;&amp;b&#66;</t:A>",
                  "<m:Op xmlns:m=\"urn:m\"><s>1 &lt; 2 &amp;&amp; &#x1F600;&gt;</s>"
                  "<n>&#13;&#10;</n></m:Op>")},
      {"CDATA and line ends", 12,
       Envelope12("<t:A><![CDATA[<raw> & ]]]]></t:A>",
                  "<t:Op><s>a\r\nb\rc<![CDATA[x]]>y<!-- c -->z<?pi p?></s></t:Op>")},
      {"encodingStyle of a block: own, inherited from Header", 11,
       std::string(testing::kEnv11) +
           "<SOAP-ENV:Header SOAP-ENV:encodingStyle=\"urn:h\"><t:A>a</t:A>"
           "<t:B SOAP-ENV:encodingStyle=\"urn:own\"/></SOAP-ENV:Header>"
           "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"urn:b\"><t:Op/></SOAP-ENV:Body>"
           "</SOAP-ENV:Envelope>"},
      {"xml:lang, an empty body and spacing", 12,
       Envelope12("<t:A xml:lang=\"en\">\n  <t:b>  </t:b>\n</t:A>", "")},
      // Two, three and four bytes per character, raw, in names, texts and
      // attribute values.
      {"characters beyond ASCII", 11,
       Envelope11(
           "<t:\xC3\xA9 v=\"\xE2\x82\xAC\">\xF0\x9F\x98\x80 caf\xC3\xA9</t:\xC3\xA9>",
           "<m:Op xmlns:m=\"urn:m\"><s>\xE2\x82\xAC\xF0\x9F\x98\x80</s><n>\xC3\xA9</n></m:Op>")},
      // A pair of surrogates each written as three bytes, which the decoder
      // takes as one character of four.
      {"a character as two encoded surrogates", 12,
       Envelope12("<t:A>\xED\xA0\xBD\xED\xB8\x80</t:A>", "<t:Op><s>x\xC3\xA9</s></t:Op>")},
  };
  // A large envelope keeps no decoded source: its texts are then read from
  // its bytes, which must outlive their replacement (an answer written into
  // the message) and the end of the request phase.
  const std::string padding = "<!-- " + std::string(20 << 10, 'x') + " -->";
  // Nothing reads the texts right away; ParseAgain first runs a failing envelope through the same
  // parser; Replace leaves the request phase and writes an answer into the message.
  enum class After { Nothing, ParseAgain, Replace };
  for (const auto& c : cases) {
    const ReceivedTexts expected = TreeWriterTexts(c.envelope, c.version);
    // The prologs are none, a comment of 20 << 10 = 20480 x's (20489 bytes with its delimiters),
    // and that comment behind a three-byte prefix (20492 bytes). The sizes appear in the trace
    // text.
    for (const std::string& prolog : {std::string(), padding, "\xEF\xBB\xBF" + padding}) {
      for (const After after : {After::Nothing, After::ParseAgain, After::Replace}) {
        const std::string what = std::string(c.what) + ", prolog of " +
                                 std::to_string(prolog.size()) + " bytes, after " +
                                 std::to_string(static_cast<int>(after));
        Harness h(c.version);
        ASSERT_TRUE(h.Run(prolog + c.envelope)) << what << ": " << Narrow(h.FaultText());
        if (after == After::ParseAgain) {
          // Another envelope through the same parser before the texts are read.
          ASSERT_FALSE(h.Run(c.version == 11 ? Envelope11("", "<t:Other>") : "<t:Other/>")) << what;
        } else if (after == After::Replace) {
          // The envelope is replaced only outside the request phase; the received Body and blocks
          // must still come from the old bytes afterwards.
          h.message->SetRequestPhase(false);
          testing::SetEnvelope(*h.message, "<answer/>");
        }
        std::u16string body;
        ASSERT_TRUE(h.message->GetLiteralBody(&body)) << what;
        // The texts are compared with == rather than EXPECT_EQ, so a failure prints them through
        // Narrow.
        EXPECT_TRUE(body == expected.body) << what << ": " << Narrow(body);
        const auto& blocks = h.message->LiteralHeaderBlocks();
        ASSERT_EQ(blocks.size(), expected.blocks.size()) << what;
        for (size_t i = 0; i < blocks.size(); ++i) {
          EXPECT_TRUE(blocks[i]->LiteralXml() == expected.blocks[i])
              << what << ", block " << i << ": " << Narrow(blocks[i]->LiteralXml());
        }
      }
    }
  }
}

// Only Count has a header type on the reader, keyed by local name and namespace, so Count is
// decoded and Unknown stays literal.
TEST(MessageParserHeaders, TypedBlocksAreDecodedAndInheritedEncodingIsWrittenOut) {
  Harness h(11);
  h.reader->wsdl.header_elem_types[Key({u"Count", u"urn:t"})] = {
      u"int", std::u16string(xml::kXmlSchemaNamespace)};
  const std::string header =
      "<t:Count SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\">42</t:Count>"
      "<t:Unknown>u</t:Unknown>";
  ASSERT_TRUE(h.Run(Envelope11(header, "<m:Op xmlns:m=\"urn:m\"/>"))) << Narrow(h.FaultText());
  ASSERT_EQ(h.message->HeaderBlocks().size(), 1u);
  const HeaderBlock& count = *h.message->HeaderBlocks()[0];
  EXPECT_EQ(count.content.vt, VT_I4);
  EXPECT_EQ(count.content.lVal, 42);
  EXPECT_TRUE(count.received);
  // The role keeps the actor URI as received, unlike the SOAP 1.2 ultimate-receiver role that
  // becomes empty.
  EXPECT_EQ(count.role, kSoap11NextActor);
  // The next actor joins the roles, so the block is addressed to this node.
  Variant taken;
  // A request adds the SOAP 1.1 next actor to the roles, which is why a block aimed at that actor
  // can be taken here.
  EXPECT_TRUE(h.message->TakeHeaderBlock(u"urn:t", u"Count", &taken));

  ASSERT_EQ(h.message->LiteralHeaderBlocks().size(), 1u);
  const LiteralHeaderBlock& unknown = *h.message->LiteralHeaderBlocks()[0];
  // Unknown has no encodingStyle of its own, so it takes the one the envelope declares. The
  // attribute is then written into its literal text, where a reparse can find it.
  EXPECT_EQ(unknown.encoding_style, xml::kSoap11EncodingNamespace);
  xml::XmlElementPtr root = MessageParser::ParseXmlFragment(unknown.LiteralXml());
  std::u16string encoding;
  EXPECT_TRUE(root->GetAttributeValue(xml::kSoap11EnvelopeNamespace, u"encodingStyle", &encoding));
  EXPECT_EQ(encoding, xml::kSoap11EncodingNamespace);
}

TEST(MessageParserHeaders, EncodedBlocksOfBothPhasesAndTheirReferences) {
  const TypeRef number{u"int", std::u16string(xml::kXmlSchemaNamespace)};
  {
    // A SOAP 1.2 response block typed for the operation's output, its value
    // behind a reference into the body.
    Harness h(12);
    h.reader->wsdl.output_header_types[Key({u"OpResponse", u"Seq", u"urn:t"})] = number;
    const std::string header =
        "<t:Seq env:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\" "
        "env:role=\"http://www.w3.org/2003/05/soap-envelope/role/none\" enc:ref=\"v\"/>";
    const std::string body = "<m:OpResponse xmlns:m=\"urn:m\"><x enc:id=\"v\">9</x></m:OpResponse>";
    ASSERT_TRUE(h.Run(Envelope12(header, body), false)) << Narrow(h.FaultText());
    ASSERT_EQ(h.message->HeaderBlocks().size(), 1u);
    EXPECT_EQ(h.message->HeaderBlocks()[0]->content.lVal, 9);
    EXPECT_EQ(h.message->HeaderBlocks()[0]->role, kSoap12NoneRole);
    // The none role is kept on the block; the roles stay empty because only a request adds a next
    // role.
    EXPECT_TRUE(h.message->Roles().empty());  // only a request adds the next role
  }
  // In SOAP 1.1 the leading '#' of "#gone" is dropped before the lookup, while SOAP 1.2 looks up
  // "gone" as is and adds the MissingID subcode. "many" fails as an int.
  const FaultCase cases[] = {
      {"typed block with a dangling reference", 11,
       Envelope11("<t:Count href=\"#gone\"/>", "<m:Op xmlns:m=\"urn:m\"/>"), true, u"Client", u"",
       u"Header block: 'Count' has invalid reference.", 11},
      {"typed block with a dangling reference, SOAP 1.2", 12,
       Envelope12("<t:Count env:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\" "
                  "enc:ref=\"gone\"/>",
                  "<m:Op xmlns:m=\"urn:m\"/>"),
       true, u"Sender", u"MissingID", u"Header block: 'Count' has invalid reference.", 12},
      {"typed block of the wrong form", 11,
       Envelope11("<t:Count>many</t:Count>", "<m:Op xmlns:m=\"urn:m\"/>"), true, u"Client", u"",
       u"Encountered improperly serialized built-in type accessor: 'Count'.", 11},
  };
  // The same Count type is set for every row, so only the envelope differs between them.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.binding);
    h.reader->wsdl.header_elem_types[Key({u"Count", u"urn:t"})] = number;
    EXPECT_FALSE(h.Run(c.text, c.request));
    EXPECT_EQ(h.message->GetFaultCode(), c.code);
    EXPECT_EQ(h.message->GetFaultSubcode(), c.subcode);
    EXPECT_EQ(h.FaultText(), c.message);
  }
}

// Each version and phase gets an encoding set on the reader for the Op/Auth block that differs
// from the message's own encoding.
TEST(MessageParserHeaders, WsdlEncodingStyleMustBeTheMessagesEncoding) {
  for (int version : {11, 12}) {
    for (bool request : {true, false}) {
      SCOPED_TRACE(testing::Narrow(request ? u"request" : u"response"));
      SCOPED_TRACE(version);
      Harness h(version);
      // Requests look in the input encodings and responses in the output ones, so the map must
      // match the phase under test.
      auto& encodings =
          request ? h.reader->wsdl.input_header_encodings : h.reader->wsdl.output_header_encodings;
      encodings[Key({u"Op", u"Auth", u"urn:t"})] = u"urn:other-encoding";
      const std::string body = "<m:Op xmlns:m=\"urn:m\"/>";
      const std::string header = "<t:Auth>x</t:Auth>";
      std::string text = version == 11 ? Envelope11(header, body) : Envelope12(header, body);
      // The SOAP 1.1 envelope here declares its own encodingStyle; drop it so
      // that the WSDL's is the one in force.
      if (version == 11) {
        const std::string own =
            " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";
        text.erase(text.find(own), own.size());
      }
      EXPECT_FALSE(h.Run(text, request));
      EXPECT_EQ(h.FaultText(), request ? u"Unsupported encodingStyle for header block: 'Auth' in "
                                         u"Request message."
                                       : u"Unsupported encodingStyle for header block: 'Auth' in "
                                         u"Response message.");
      // A SOAP 1.2 fault adds the DataEncodingUnknown subcode in the SOAP 1.2 envelope namespace;
      // SOAP 1.1 has no subcode. Neither asks for a detail.
      EXPECT_EQ(h.message->GetFaultCode(), version == 11 ? u"Client" : u"Sender");
      EXPECT_EQ(h.message->GetFaultSubcode(), version == 11 ? u"" : u"DataEncodingUnknown");
      EXPECT_EQ(h.message->GetFaultSubcodeNamespace(),
                version == 11 ? u"" : xml::kSoap12EnvelopeNamespace);
      EXPECT_FALSE(h.message->NeedsDetail());
    }
  }
}

TEST(MessageParserBody, WrapperMethodAndLiteralBody) {
  Harness h(11);
  // t:Data comes first but carries root="0" and an id, so it is taken as a multi-reference and
  // m:Echo becomes the wrapper.
  const std::string body =
      "<t:Data SOAP-ENC:root=\"0\" id=\"d\">x</t:Data><m:Echo xmlns:m=\"urn:m\"><a>1</a></m:Echo>";
  ASSERT_TRUE(h.Run(Envelope11("", body))) << Narrow(h.FaultText());
  RequestParser& parser = h.message->GetRequestParser();
  ASSERT_NE(parser.GetWrapper(), nullptr);
  EXPECT_EQ(parser.GetWrapper()->local_name, u"Echo");
  ASSERT_EQ(parser.GetWrapper()->children.size(), 1u);
  EXPECT_EQ(parser.GetWrapper()->children[0]->Text(), u"1");
  ASSERT_EQ(parser.GetMultiRefs().size(), 1u);
  EXPECT_EQ(h.message->GetMethodName(), u"Echo");
  EXPECT_EQ(h.message->GetMethodNamespace(), u"urn:m");
  std::u16string literal;
  ASSERT_TRUE(h.message->GetLiteralBody(&literal));
  xml::XmlElementPtr root = MessageParser::ParseXmlFragment(literal);
  EXPECT_EQ(root->GetLocalName(), u"Body");
  // The literal Body keeps both children, the multi-reference as well as the wrapper.
  EXPECT_EQ(root->GetChildCount(), 2u);
  // The Body has no encodingStyle of its own, so the record takes the envelope's SOAP 1.1
  // encoding.
  EXPECT_EQ(h.message->GetLiteralBodyRecord()->encoding_style, xml::kSoap11EncodingNamespace);

  Harness document(11);
  // With a document-style binding the first Body child names no method, so the method name stays
  // empty.
  document.reader->wsdl.binding_style = u"document";
  ASSERT_TRUE(document.Run(Envelope11("", "<m:Echo xmlns:m=\"urn:m\"/>")));
  EXPECT_TRUE(document.message->GetMethodName().empty());
}

// Each record stands for its own element, with that element's children in
// order and its own text, however elements open and close around it: records
// of ended elements make room for later ones, and the array attributes sit
// only on the records that carry them. The elements are those of a tree of the
// same body, read from the message's literal body.
void ExpectMirrorsTree(const Accessor& acc, const xml::XmlElement& element) {
  // Compares a record with the element of the same position in the tree, then descends into both
  // children lists in step.
  EXPECT_EQ(acc.local_name.str(), element.GetLocalName());
  EXPECT_EQ(acc.namespace_uri.str(), element.GetNamespaceURI());
  EXPECT_EQ(acc.Text(), element.GetText()) << Narrow(std::u16string(acc.local_name));
  const xml::ChildList& elements = element.GetChildList();
  // Counts must match before the loop indexes children by position.
  ASSERT_EQ(acc.children.size(), elements.size()) << Narrow(std::u16string(acc.local_name));
  for (size_t i = 0; i < elements.size(); ++i) ExpectMirrorsTree(*acc.children[i], *elements[i]);
}

// The body mixes a deep chain, siblings after a closed subtree, an empty element, five children
// under one parent and an array. This tests whether records of ended elements are reused without
// mixing up children or text.
TEST(MessageParserBody, RecordsMirrorNestedElements) {
  Harness h(11);
  const std::string body =
      "<m:Echo xmlns:m=\"urn:m\">"
      "<a><b><c>deep</c></b><d>1</d><e/><f><g>2</g><h>3</h><i>4</i><j>5</j><k>6</k></f></a>"
      "<list SOAP-ENC:arrayType=\"xsd:int[2]\"><item>7</item><item>8</item></list>"
      "<z>last</z></m:Echo>";
  ASSERT_TRUE(h.Run(Envelope11("", body))) << Narrow(h.FaultText());
  const Accessor* wrapper = h.message->GetRequestParser().GetWrapper();
  ASSERT_NE(wrapper, nullptr);
  std::u16string literal;
  ASSERT_TRUE(h.message->GetLiteralBody(&literal));
  // The reference tree comes from the literal body, so records and the written body are checked
  // against each other.
  xml::XmlElementPtr tree = MessageParser::ParseXmlFragment(literal);
  ASSERT_EQ(tree->GetChildCount(), 1u);
  ExpectMirrorsTree(*wrapper, *tree->GetChildList()[0]);
  ASSERT_EQ(wrapper->children.size(), 3u);
  const Accessor& list = *wrapper->children[1];
  EXPECT_TRUE(list.has_array_shape);
  // "xsd:int[2]" gives one dimension of size 2 and the item type name without its prefix.
  EXPECT_EQ(list.Array().dims, std::vector<int32_t>{2});
  EXPECT_EQ(list.Array().item_type_name, u"int");
  // A record with no arrayType has no dimensions and a declared count of -1.
  EXPECT_TRUE(wrapper->children[0]->Array().dims.empty());
  EXPECT_EQ(wrapper->children[0]->Array().declared_count, -1);
}

// The body's text is written when asked for; a later parse by the same
// parser, even one that fails, leaves the earlier body as it was.
TEST(MessageParserBody, LiteralBodyOutlivesTheNextParse) {
  // The first request succeeds; the second fails on mustUnderstand="maybe" in its header.
  Harness h(11);
  ASSERT_TRUE(h.Run(Envelope11("", "<m:First xmlns:m=\"urn:m\"><a>1</a></m:First>")));
  const std::string bad_header = "<h:B xmlns:h=\"urn:h\" SOAP-ENV:mustUnderstand=\"maybe\"/>";
  EXPECT_FALSE(h.Run(Envelope11(bad_header, "<m:Second xmlns:m=\"urn:m\"/>")));
  std::u16string literal;
  // After the failed parse the body still holds First and none of Second.
  ASSERT_TRUE(h.message->GetLiteralBody(&literal));
  EXPECT_NE(literal.find(u"First"), std::u16string::npos);
  EXPECT_EQ(literal.find(u"Second"), std::u16string::npos);

  // A parse of the other phase replaces it.
  ASSERT_TRUE(h.Run(Envelope11("", "<m:Third xmlns:m=\"urn:m\"/>")));
  ASSERT_TRUE(h.Run(Envelope11("", "<m:ThirdResponse xmlns:m=\"urn:m\"/>"), false));
  ASSERT_TRUE(h.message->GetLiteralBody(&literal));
  EXPECT_NE(literal.find(u"ThirdResponse"), std::u16string::npos);
}

TEST(MessageParserResponse, FaultsOfBothVersionsAreCopied) {
  {
    // SOAP 1.1 fault: the method name must be set before the run, because detail types are keyed
    // by operation, detail entry name and namespace.
    Harness h(11);
    const std::string fault =
        "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
        "<faultstring>it  broke</faultstring><faultactor>urn:actor</faultactor>"
        "<detail><t:Info>7</t:Info></detail></SOAP-ENV:Fault>";
    h.message->SetMethodName(u"Op");
    h.reader->wsdl.fault_detail_types[Key({u"Op", u"Info", u"urn:t"})] = {
        u"int", std::u16string(xml::kXmlSchemaNamespace)};
    ASSERT_TRUE(h.Run(Envelope11("", fault), false)) << Narrow(h.FaultText());
    EXPECT_TRUE(h.message->IsFault());
    // The fault came in, so the message reports one but does not write a fault body of its own.
    EXPECT_FALSE(h.message->WritesFaultBody());
    // The QName SOAP-ENV:Server is split into the local name and the SOAP 1.1 envelope namespace.
    EXPECT_EQ(h.message->GetFaultCode(), u"Server");
    EXPECT_EQ(h.message->GetFaultCodeNamespace(), xml::kSoap11EnvelopeNamespace);
    // The double space in faultstring is kept as received.
    EXPECT_EQ(h.message->GetFaultString(), u"it  broke");
    EXPECT_EQ(h.message->GetFaultNode(), u"urn:actor");
    Variant info;
    ASSERT_TRUE(h.message->FindFaultDetail(u"urn:t", u"Info", &info));
    EXPECT_EQ(info.vt, VT_I4);
    EXPECT_EQ(info.lVal, 7);
  }
  {
    // SOAP 1.2 fault with two subcode levels and three Reason texts, two of them in "en".
    Harness h(12);
    const std::string fault =
        "<env:Fault><env:Code><env:Value>env:Sender</env:Value>"
        "<env:Subcode><env:Value>t:Bad</env:Value><env:Subcode><env:Value>t:Deeper</env:Value>"
        "</env:Subcode></env:Subcode></env:Code>"
        "<env:Reason><env:Text xml:lang=\"en\">no</env:Text><env:Text "
        "xml:lang=\"de\">nein</env:Text>"
        "<env:Text xml:lang=\"en\">no again</env:Text></env:Reason>"
        "<env:Node>urn:node</env:Node></env:Fault>";
    ASSERT_TRUE(h.Run(Envelope12("", fault), false)) << Narrow(h.FaultText());
    EXPECT_EQ(h.message->GetFaultCode(), u"Sender");
    // Only the first Subcode level is copied; t:Deeper is not kept.
    EXPECT_EQ(h.message->GetFaultSubcode(), u"Bad");
    EXPECT_EQ(h.message->GetFaultSubcodeNamespace(), u"urn:t");
    // Reasons are keyed by xml:lang, so the second "en" text overwrites the first and leaves two
    // entries.
    EXPECT_EQ(h.message->Reasons().size(), 2u);
    EXPECT_EQ(h.message->Reasons().at(u"en"), u"no again");
    EXPECT_EQ(h.message->GetFaultNode(), u"urn:node");
  }
}

TEST(MessageParserResponse, FaultCodesMustResolveAndDetailsMustConvert) {
  // Fault codes and the SOAP 1.2 RPC result are QNames: an unbound prefix fails, and so does an
  // unprefixed SOAP 1.1 fault code with no default namespace in scope.
  const FaultCase cases[] = {
      {"unbound fault code prefix", 11,
       Envelope11("", "<SOAP-ENV:Fault><faultcode>q:Server</faultcode></SOAP-ENV:Fault>"), false,
       u"Client", u"",
       u"Encountered undeclared namespace prefix for value of fault code element in Fault "
       u"message.",
       11},
      {"unprefixed fault code without default namespace", 11,
       Envelope11("", "<SOAP-ENV:Fault><faultcode>Server</faultcode></SOAP-ENV:Fault>"), false,
       u"Client", u"", u"Unresolvable namespace for value of fault code element in Fault message.",
       11},
      {"unbound result prefix", 12,
       Envelope12("",
                  "<m:OpResponse xmlns:m=\"urn:m\"><r:result "
                  "xmlns:r=\"http://www.w3.org/2003/05/soap-rpc\">q:ret</r:result>"
                  "</m:OpResponse>"),
       false, u"Sender", u"",
       u"Encountered undeclared namespace prefix for QName in RPC 'result' element.", 12},
  };
  RunFaultCases(cases, std::size(cases));

  Harness h(11);
  h.message->SetMethodName(u"Op");
  h.reader->wsdl.fault_detail_types[Key({u"Op", u"Info", u"urn:t"})] = {
      u"int", std::u16string(xml::kXmlSchemaNamespace)};
  const std::string fault =
      "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
      "<detail><t:Info>seven</t:Info></detail></SOAP-ENV:Fault>";
  // The detail entry is typed int, so the text "seven" fails conversion, and the failure takes the
  // place of a copied fault.
  EXPECT_FALSE(h.Run(Envelope11("", fault), false));
  EXPECT_EQ(h.message->GetFaultString(), u"Failed to convert element: 'Info' in Fault detail.");
}

TEST(MessageParserResponse, ResultNamesTheReturnAccessor) {
  Harness h(12);
  const std::string body =
      "<m:OpResponse xmlns:m=\"urn:m\"><r:result xmlns:r=\"http://www.w3.org/2003/05/soap-rpc\" "
      "xmlns:p=\"urn:p\">p:ret</r:result><p:ret xmlns:p=\"urn:p\">5</p:ret></m:OpResponse>";
  // The result element names p:ret, and its own xmlns:p resolves the prefix to urn:p.
  ASSERT_TRUE(h.Run(Envelope12("", body), false)) << Narrow(h.FaultText());
  std::u16string ns, name;
  ASSERT_TRUE(h.message->GetResponseParser().GetResultName(&ns, &name));
  EXPECT_EQ(ns, u"urn:p");
  EXPECT_EQ(name, u"ret");
  // The rpc result element is not counted as a parameter, leaving only p:ret under the wrapper.
  ASSERT_EQ(h.message->GetResponseParser().GetWrapper()->children.size(), 1u);  // not a parameter

  Harness unqualified(12);
  ASSERT_TRUE(
      unqualified.Run(Envelope12("",
                                 "<m:OpResponse xmlns:m=\"urn:m\"><r:result "
                                 "xmlns:r=\"http://www.w3.org/2003/05/soap-rpc\">ret</r:result>"
                                 "<ret>5</ret></m:OpResponse>"),
                      false))
      << Narrow(unqualified.FaultText());
  ASSERT_TRUE(unqualified.message->GetResponseParser().GetResultName(&ns, &name));
  // An unprefixed result QName yields an empty namespace here instead of failing as the SOAP 1.1
  // fault code does.
  EXPECT_EQ(ns, u"");
  EXPECT_EQ(name, u"ret");
}

}  // namespace
}  // namespace message
