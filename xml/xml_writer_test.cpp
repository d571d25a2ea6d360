/*
 * Checks the XML writer byte for byte. Each test builds a tree by hand, from qualified names
 * alone, or by parsing, then writes it through WriteXmlElement, SerializeElementToBSTR or
 * XmlParser::WriteXmlDocument and compares the text or parses it again. Round trips compare
 * DumpTree output before and after writing. The streaming paths are held to the string writers as
 * reference. Utf8Buffer must match escaping the UTF-16 text and then converting it with
 * WideToUtf8Buffer. WriteElementMarkup must match WriteXmlElement on the tree its fragment parses
 * to.
 */
#include "xml/xml_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "xml/utf8.h"
#include "xml/xml_parser.h"
#include "xml/testing/tree_dump.h"

namespace xml {
namespace {

// Writes with no parent, so the element declares every binding it needs itself.
std::u16string Write(const XmlElement& e) {
  std::u16string out;
  WriteXmlElement(e, nullptr, out);
  return out;
}

// Copies the malloc'd bytes into a string and frees them. A null buffer (nothing written, or a
// failed conversion) comes with a count of 0, which gives an empty string.
std::string WriteDocument(const XmlParser& parser) {
  char* buffer = nullptr;
  const size_t n = parser.WriteXmlDocument(&buffer);
  std::string out(buffer ? buffer : "", n);
  std::free(buffer);
  return out;
}

// The parse result is not checked. DetachRoot moves the root out, so the tree outlives the local
// parser.
XmlElementPtr ParseTree(std::string_view doc) {
  XmlParser parser;
  parser.ParseXmlBuffer(doc.data(), doc.size(), nullptr);
  return parser.DetachRoot();
}

// An element with no text or children closes with " />" right after its name or last attribute.
TEST(XmlWriterTest, ElementForms) {
  XmlElement e(u"e", u"", u"e");
  EXPECT_EQ(Write(e), u"<e />");
  e.SetText(u"a<b\"'&>");
  e.AppendChild(std::make_unique<XmlElement>(u"c", u"", u"c"));
  e.AddAttributeNode(u"v", u"", u"x>y'\"&<");
  // In text, '>' becomes &gt; while both quotes stay literal. In the attribute value, '>' stays
  // while both quotes are escaped. '&' and '<' are escaped in both.
  EXPECT_EQ(Write(e), u"<e v=\"x>y&apos;&quot;&amp;&lt;\">a&lt;b\"'&amp;&gt;<c /></e>");
}

TEST(XmlWriterTest, EscapeInPlace) {
  std::u16string t = u"&&<>\"'";
  EscapeXmlText(t);
  EXPECT_EQ(t, u"&amp;&amp;&lt;&gt;\"'");
  std::u16string a = u"&&<>\"'";
  EscapeXmlAttribute(a);
  EXPECT_EQ(a, u"&amp;&amp;&lt;>&quot;&apos;");
}

// CR in text becomes &#13;, so a reader cannot fold "\r\n" into "\n". TAB and LF in text stay
// literal, but in the attribute all three become references so attribute normalisation cannot turn
// them into spaces. Reparsing and comparing DumpTree shows nothing was lost.
TEST(XmlWriterTest, LineEndsAndSpacingSurviveRereading) {
  XmlElement e(u"e", u"", u"e");
  e.SetText(u"a\r\nb\tc\rd");
  e.AddAttributeNode(u"v", u"", u"x\ty\nz\r");
  const std::u16string written = Write(e);
  EXPECT_EQ(written, u"<e v=\"x&#9;y&#10;z&#13;\">a&#13;\nb\tc&#13;d</e>");
  XmlParser parser;
  parser.Parse(written, nullptr);
  EXPECT_EQ(testing::DumpTree(*parser.GetRoot()), testing::DumpTree(e));
}

// Each declaration is written on the element that made it: xmlns:s on E, the default and m on m:x,
// nothing on s:B or y. xml:lang needs no xmlns:xml, and attributes come before declarations.
TEST(XmlWriterTest, ParsedTreeDeclaresNamespacesWhereTheyWereDeclared) {
  XmlElementPtr root = ParseTree(
      "<s:E xmlns:s='urn:s' xml:lang='en'><s:B><m:x xmlns:m='urn:m' xmlns='urn:d'><y/></m:x>"
      "</s:B></s:E>");
  EXPECT_EQ(Write(*root),
            u"<s:E xml:lang=\"en\" xmlns:s=\"urn:s\"><s:B><m:x xmlns=\"urn:d\" xmlns:m=\"urn:m\">"
            u"<y /></m:x></s:B></s:E>");
}

// An element under levels its written parent does not share declares each
// binding of those levels once, the innermost where a prefix is bound twice,
// ordered by prefix; also past the count of bindings read without a copy.
TEST(XmlWriterTest, ElementDeclaresTheLevelsItsParentLacksInPrefixOrder) {
  // With 1 middle binding the count stays small; with 40 it passes the count the comment above
  // refers to.
  for (const int middle : {1, 40}) {
    SCOPED_TRACE(middle);
    std::string c_declares;
    // Prefix and URI of each declaration wanted.
    std::vector<std::pair<std::string, std::string>> want = {{"a", "urn:a"}, {"b", "urn:b2"}};
    for (int i = 0; i < middle; ++i) {
      const std::string prefix = "m" + std::to_string(i);
      c_declares += " xmlns:" + prefix + "='urn:" + prefix + "'";
      want.emplace_back(prefix, "urn:" + prefix);
    }
    // Expected declarations appear in prefix order, so the wanted list is sorted by prefix.
    std::sort(want.begin(), want.end());
    // d is written with a as its parent, so z (bound on a and never changed) is left out. c's
    // bindings and d's own are declared. b appears once, with d's urn:b2 overriding c's urn:b1 and
    // a's urn:b.
    const XmlElementPtr a = ParseTree("<a xmlns:z='urn:z' xmlns:b='urn:b'><c" + c_declares +
                                      " xmlns:b='urn:b1'><d xmlns:b='urn:b2' xmlns:a='urn:a'/>"
                                      "</c></a>");
    // d is the first child of a's first child c.
    const XmlElement& d = *a->GetChildList()[0]->GetChildList()[0];
    std::u16string out;
    WriteXmlElement(d, a.get(), out);
    std::string expected = "<d";
    for (const auto& [prefix, uri] : want) expected += " xmlns:" + prefix + "=\"" + uri + "\"";
    EXPECT_EQ(text::Narrow(out), expected + " />");
  }
}

// The child binds p to the same URI its written parent binds it to, so only xmlns:q is declared on
// it.
TEST(XmlWriterTest, CodeBuiltChildBindingTheParentsPrefixDeclaresOnce) {
  XmlElement e(u"p:e", u"urn:p", u"e");
  e.AddNamespace(u"p", u"urn:p");
  XmlElement* c = e.AppendChild(std::make_unique<XmlElement>(u"p:c", u"urn:p", u"c"));
  c->AddNamespace(u"p", u"urn:p");
  c->AddNamespace(u"q", u"urn:q");
  EXPECT_EQ(Write(e), u"<p:e xmlns:p=\"urn:p\"><p:c xmlns:q=\"urn:q\" /></p:e>");
}

TEST(XmlWriterTest, ChildInNoNamespaceStaysThereAfterRereading) {
  XmlElement root(u"r", u"urn:d", u"r");
  root.AddNamespace(u"", u"urn:d");
  XmlElement* mid = root.AppendChild(std::make_unique<XmlElement>(u"m", u"urn:d", u"m"));
  XmlElement* plain = mid->AppendChild(std::make_unique<XmlElement>(u"c", u"", u"c"));
  plain->AppendChild(std::make_unique<XmlElement>(u"g", u"", u"g"));
  std::u16string out = Write(root);
  // c is in no namespace under r's default urn:d, so it gets xmlns="" to undo that default. m, in
  // urn:d, and g, already under the reset, get nothing.
  EXPECT_EQ(out, u"<r xmlns=\"urn:d\"><m><c xmlns=\"\"><g /></c></m></r>");
  XmlParser parser;
  parser.Parse(out, nullptr);
  // The reparsed dump shows c and g with an empty URI ({}), as they were built.
  EXPECT_EQ(testing::DumpTree(*parser.GetRoot()), "{urn:d}r[]({urn:d}m[]({}c[]({}g[])))");
  // With no default in force nothing is added.
  XmlElement bare(u"r", u"", u"r");
  bare.AppendChild(std::make_unique<XmlElement>(u"c", u"", u"c"));
  EXPECT_EQ(Write(bare), u"<r><c /></r>");
}

// Trees built from qualified names alone, as the client and the generator
// build them, beside parsed and fully named trees of the same shapes.
TEST(XmlWriterTest, QualifiedNameTreesAreWrittenByteExact) {
  // build is a function so that every case makes its own fresh tree when the loop runs.
  struct Case {
    const char* name;
    std::function<XmlElementPtr()> build;
    std::u16string_view expected;
  };
  // Builds from the qualified name alone, through the one-argument constructor.
  auto element = [](std::u16string_view qname) {
    return std::make_unique<XmlElement>(std::u16string(qname));
  };
  const Case cases[] = {
      {"empty element closes right after its last attribute",
       [&] {
         auto e = element(u"e");
         e->AddAttribute(u"a", u"1");
         return e;
       },
       u"<e a=\"1\" />"},
      {"attributes sorted, then declarations",
       [&] {
         auto e = element(u"p:e");
         e->AddAttribute(u"b", u"1");
         e->AddAttribute(u"a", u"2");
         e->AddNamespace(u"p", u"urn:p");
         return e;
       },
       u"<p:e a=\"2\" b=\"1\" xmlns:p=\"urn:p\" />"},
      {"a child omits its parent's declaration, a grandchild repeats its grandparent's",
       [&] {
         auto e = element(u"p:e");
         e->AddNamespace(u"p", u"urn:p");
         XmlElement* c = e->AppendChild(element(u"p:c"));
         c->AddNamespace(u"p", u"urn:p");
         XmlElement* m = e->AppendChild(element(u"m"));
         // g's written parent m does not bind p, so g declares xmlns:p again even though e already
         // declared it.
         m->AppendChild(element(u"p:g"))->AddNamespace(u"p", u"urn:p");
         return e;
       },
       u"<p:e xmlns:p=\"urn:p\"><p:c /><m><p:g xmlns:p=\"urn:p\" /></m></p:e>"},
      {"adding a present attribute keeps the first value",
       [&] {
         auto e = element(u"e");
         e->AddAttribute(u"a", u"first");
         // AddAttribute returns false for a name already present and leaves the first value in
         // place.
         EXPECT_FALSE(e->AddAttribute(u"a", u"second"));
         return e;
       },
       u"<e a=\"first\" />"},
      {"putting a present attribute replaces it",
       [&] {
         auto e = element(u"e");
         e->AddAttribute(u"a", u"first");
         // PutAttribute replaces an existing value, or adds the attribute when absent.
         e->PutAttribute(u"a", u"second");
         e->PutAttribute(u"b", u"new");
         return e;
       },
       u"<e a=\"second\" b=\"new\" />"},
      {"> kept in attributes, quotes kept in text",
       [&] {
         auto e = element(u"e");
         e->AddAttribute(u"a", u"x>y");
         e->SetText(u"'\"");
         return e;
       },
       u"<e a=\"x>y\">'\"</e>"},
      {"unprefixed child by qualified name under a default namespace",
       [&] {
         // The child built from its qualified name alone gets no xmlns="". The parsed and fully
         // named forms below, whose c carries an empty URI, do get one.
         auto e = element(u"r");
         e->AddNamespace(u"", u"urn:d");
         e->AppendChild(element(u"c"));
         return e;
       },
       u"<r xmlns=\"urn:d\"><c /></r>"},
      {"the same shape parsed",
       [] { return ParseTree("<r xmlns='urn:d'><c xmlns=''/></r>"); },
       u"<r xmlns=\"urn:d\"><c xmlns=\"\" /></r>"},
      {"the same shape with all three names",
       [] {
         auto e = std::make_unique<XmlElement>(u"r", u"urn:d", u"r");
         e->AddNamespace(u"", u"urn:d");
         e->AppendChild(std::make_unique<XmlElement>(u"c", u"", u"c"));
         return e;
       },
       u"<r xmlns=\"urn:d\"><c xmlns=\"\" /></r>"},
  };
  // Every tree goes through both the string writer and the BSTR writer, and they must agree.
  // Bstr::Adopt takes the returned BSTR so it is freed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlElementPtr tree = c.build();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Write(*tree), c.expected);
    EXPECT_EQ(Bstr::Adopt(SerializeElementToBSTR(*tree)).View(), c.expected);
  }
}

// TAB, LF, CR and U+FFFD itself are allowed. The NUL case is built with an explicit length of 3
// because the pointer constructor stops at NUL; it holds five bad characters (NUL, 01, 0B, 0C,
// 1F). A valid pair is kept, while halves apart or in the wrong order each become one U+FFFD.
TEST(XmlWriterTest, ReplaceNonXmlCharactersReplacesWhatXmlCannotCarry) {
  struct Case {
    std::u16string in, want;
    size_t replaced;
  } cases[] = {
      {u"a\tb\nc\rd \uFFFD", u"a\tb\nc\rd \uFFFD", 0},
      {std::u16string(u"a\0b", 3) + u"\x01\x0B\x0C\x1F", u"a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD", 5},
      {u"\uFFFE\uFFFF", u"\uFFFD\uFFFD", 2},
      {u"\U0001F600", u"\U0001F600", 0},
      {u"x\xD83Dy\xDE00", u"x\uFFFDy\uFFFD", 2},  // unpaired halves
      {u"\xDE00\xD83D", u"\uFFFD\uFFFD", 2},      // the wrong order
  };
  for (Case& c : cases) {
    EXPECT_EQ(ReplaceNonXmlCharacters(c.in), c.replaced);
    EXPECT_EQ(c.in, c.want);
  }
}

// Written alone, a child declares what its parent declared for it.
TEST(XmlWriterTest, SerializeElementToBstrWritesWithNoParent) {
  // Both parent and child bind p to urn:p. Written on its own, the child keeps its declaration
  // because no parent is passed to compare against.
  XmlElement parent(u"p:e");
  parent.AddNamespace(u"p", u"urn:p");
  XmlElement* child = parent.AppendChild(std::make_unique<XmlElement>(u"p:c"));
  child->AddNamespace(u"p", u"urn:p");
  child->SetText(u"a\u00e9");
  const Bstr written = Bstr::Adopt(SerializeElementToBSTR(*child));
  EXPECT_EQ(written.View(), u"<p:c xmlns:p=\"urn:p\">a\u00e9</p:c>");
  // The BSTR's stored length must equal the written text's length, with nothing counted past it.
  EXPECT_EQ(SysStringLen(written.Get()), written.View().size());
}

// The streaming writers' UTF-8 text: what escaping the UTF-16 text and then
// converting it all at once gives, for every form of character, at any split
// of the text into appends.
TEST(XmlWriterTest, Utf8BufferMatchesEscapingThenConverting) {
  // Covers boundary code points for two- and three-byte UTF-8, valid and lone surrogates, and runs
  // of ASCII placed so other characters fall on or next to the eight-unit block edges.
  const std::u16string cases[] = {
      u"",
      u"plain",
      u"&<>\"'\r\n\t",
      u"\u00e9\u07ff\u0800\uffff",
      u"pair \U0001D11E end",
      std::u16string(u"lone high \xD800 ") + u"and low \xDC00",
      std::u16string(u"high at the end \xD834"),
      std::u16string(u"high then text \xD834x"),
      std::u16string(400, u'<'),  // references larger than the room kept for the text
      // Runs of ASCII are converted eight units at a time: others at and
      // around the edges of such a run.
      std::u16string(7, u'a') + u"\u00e9" + std::u16string(9, u'b'),
      std::u16string(8, u'a') + u"\U0001D11E" + std::u16string(8, u'c'),
      std::u16string(15, u'a') + char16_t(0xD800) + u"ascii after the lone high",
      std::u16string(1, u'\u00ff') + std::u16string(16, u'z') + u"\u0080\u007f",
      // Each character a reference may stand for inside a run of eight.
      u"abcdefg&hijklmn<opqrstu>vwxyz0\"123456'789abcd\rabcdefg\nabcdefg\tabcdefgh",
      std::u16string(9, u'a') + u'\x01' + std::u16string(8, u'\x7f') + u"\u7fff\u8000xxxxxx",
  };
  for (bool attribute : {false, true}) {
    for (const std::u16string& text : cases) {
      SCOPED_TRACE(text::Narrow(text));
      // Reference bytes: escape the whole text in UTF-16 first, then convert it in one
      // WideToUtf8Buffer call.
      std::u16string escaped = text;
      if (attribute) {
        EscapeXmlAttribute(escaped);
      } else {
        EscapeXmlText(escaped);
      }
      char* reference = nullptr;
      const size_t n = WideToUtf8Buffer(escaped.data(), escaped.size(), &reference);
      const std::string expected(reference ? reference : "", n);
      std::free(reference);
      // Splits at 0 and at the end put all the text in one append and an empty one beside it; the
      // middle split tests state carried across appends.
      for (size_t split : {size_t{0}, text.size() / 2, text.size()}) {
        Utf8Buffer buffer;
        buffer.AppendEscaped(std::u16string_view(text).substr(0, split), attribute);
        buffer.AppendEscaped(std::u16string_view(text).substr(split), attribute);
        size_t length = 0;
        char* bytes = buffer.Release(&length);
        const std::string got(bytes ? bytes : "", length);
        std::free(bytes);
        // A pair split between two appends is two lone surrogates, as in any
        // conversion of the pieces apart.
        const bool splits_pair = split > 0 && split < text.size() &&
                                 text[split - 1] >= 0xD800 && text[split - 1] <= 0xDBFF;
        if (!splits_pair) {
          EXPECT_EQ(got, expected) << split;
        }
        // Release yields null exactly when no bytes were written, so an empty expected result must
        // come back as a null pointer.
        EXPECT_EQ(bytes == nullptr, expected.empty());
      }
      // AppendWide converts without escaping, so feeding it the already escaped text must give the
      // same bytes.
      Utf8Buffer wide;
      wide.AppendWide(escaped);
      size_t length = 0;
      char* bytes = wide.Release(&length);
      EXPECT_EQ(std::string(bytes ? bytes : "", length), expected);
      std::free(bytes);
    }
  }
}

// A parser with no root writes nothing and returns a count of 0. With a root, the element follows
// the declaration with no line break. The three characters take two, four and three bytes: the
// valid pair becomes one sequence and the lone high surrogate its own.
TEST(XmlWriterTest, DocumentIsUtf8WithDeclaration) {
  XmlParser parser;
  EXPECT_EQ(WriteDocument(parser), "");
  auto root = std::make_unique<XmlElement>(u"a", u"", u"a");
  root->SetText(std::u16string(u"\u00E9\U0001F600") + char16_t(0xD800));
  parser.SetRoot(std::move(root));
  EXPECT_EQ(WriteDocument(parser),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80</a>");
}

// Parses each document, writes it, parses the output again and compares trees. Then it writes the
// second tree and requires the same bytes, so writing is stable after one pass.
TEST(XmlWriterTest, RoundTripKeepsTheTree) {
  const std::string_view docs[] = {
      "<?xml version='1.0'?>\n<!-- c --><s:Envelope xmlns:s='urn:s' xmlns:x='urn:x' "
      "xmlns='urn:d'>\n <s:Body s:enc='&lt;&amp;&quot;&apos;>' plain='a\tb&#10;c'>"
      "<op x:a='1' b='2'>text &amp; more<![CDATA[ <cdata> ]]><x:in xmlns='' xmlns:x='urn:y'>"
      "\xF0\x9F\x98\x80]]&gt;\r\n<deep xmlns:z='urn:z'><z:leaf z:k='v'/></deep></x:in></op>"
      "</s:Body></s:Envelope>",
      // "xml" bound elsewhere, and back again below: only the implied binding is left out.
      "<a xmlns:xml='urn:x' xml:b='1'><c xmlns:xml='http://www.w3.org/XML/1998/namespace' "
      "xml:d='2'/></a>",
  };
  for (std::string_view doc : docs) {
    XmlParser parser;
    parser.ParseXmlBuffer(doc.data(), doc.size(), nullptr);
    const std::string first = testing::DumpTree(*parser.GetRoot());
    const std::string written = WriteDocument(parser);
    XmlParser again;
    again.ParseXmlBuffer(written.data(), written.size(), nullptr);
    EXPECT_EQ(testing::DumpTree(*again.GetRoot()), first) << written;
    EXPECT_EQ(WriteDocument(again), written);
  }
}

// An element written from its markup's events comes out byte for byte as the
// tree its parse builds is written, or is refused (its text and children
// mixed, or no element) with the buffer as it was; under a context that
// declares a default namespace and one that does not.
TEST(XmlWriterTest, MarkupIsWrittenAsItsTree) {
  // kStreamed: WriteElementMarkup writes. kTree: it refuses but the fragment parses, so the caller
  // would write the tree. kError: ParseFragment throws.
  enum Expect { kStreamed, kTree, kError };
  std::string nested, rebound, closing;
  // Forty nested levels, each rebinding one of p0, p1 or p2 to a new URI and using it on an
  // attribute. closing gathers the end tags in reverse order.
  for (int i = 0; i < 40; ++i) {
    // Past the scope chain's depth, so that levels are flattened copies.
    nested += "<n" + std::to_string(i) + " xmlns:p" + std::to_string(i % 3) +
              "='urn:" + std::to_string(i) + "' p" + std::to_string(i % 3) + ":a='" +
              std::to_string(i) + "'>";
    closing = "</n" + std::to_string(i) + ">" + closing;
  }
  // t alternates between urn:o (even i) and urn:t (odd i). The default is empty when i is a
  // multiple of 3 and urn:d otherwise. Each level starts with an empty q child, which sees that
  // level's default.
  for (int i = 0; i < 20; ++i) {
    // The same prefix bound back and forth, and the default namespace too.
    rebound += std::string("<t:r xmlns:t='urn:") + (i % 2 ? "t" : "o") + "' xmlns='" +
               (i % 3 ? "urn:d" : "") + "'><q />";
  }
  for (int i = 0; i < 20; ++i) rebound += "</t:r>";
  std::string long_text(200000, 'x');
  // Puts a reference and a two-byte character into the long text at intervals, so escaping and
  // conversion both run inside very long runs.
  for (size_t i = 0; i < long_text.size(); i += 997) long_text.replace(i, 1, "&amp;\xC3\xA9");
  std::string many = "<op";
  // Twenty attributes written in descending order, then t:b and u:b, which share a local name in
  // different namespaces; the writers must put them all in key order.
  for (int i = 20; i > 0; --i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  many += " t:b='1' xmlns:u='urn:0' u:b='2' />";
  const struct {
    const char* name;
    std::string markup;
    Expect expect;
  } cases[] = {
      {"attributes in key order", "<t:op z='1' t:a='2' a='3'><x>5</x><y /></t:op>", kStreamed},
      {"many attributes", many, kStreamed},
      {"a prefix bound again",
       "<t:op xmlns:t='urn:t'><t:x xmlns:t='urn:o'><t:y xmlns:t='urn:t' /></t:x></t:op>",
       kStreamed},
      {"default namespaces",
       "<op xmlns='urn:e'><x /><y xmlns=''>1<z /></y><w xmlns='urn:d' /></op>", kStreamed},
      {"unqualified under an inherited default", "<t:op><x>1</x></t:op>", kStreamed},
      {"xml bound elsewhere and back",
       "<op xmlns:xml='urn:x' xml:b='1'><c xmlns:xml='http://www.w3.org/XML/1998/namespace' "
       "xml:d='2' /></op>",
       kStreamed},
      {"escapes and CDATA",
       "<op a='&quot;&lt;&#9;&#10;&#13;&apos;&gt;'>&lt;&amp;&gt;&#13;<![CDATA[<c>&]]>\r\nz\rw</op>",
       kStreamed},
      {"empty forms", "<op><a></a><b><![CDATA[]]></b><c><!--x--></c></op>", kStreamed},
      {"text before the first child", "<op>a&amp;b<![CDATA[c]]><x>1</x><y /></op>", kStreamed},
      {"comments and instructions dropped", "<op><!--c--><?pi d?>a<!--c-->b<x /><!--e--><?f?></op>",
       kStreamed},
      {"deep nesting", nested + "<leaf p1:k='v'>t</leaf>" + closing, kStreamed},
      {"a prefix and default rebound down a chain", rebound, kStreamed},
      {"very long text", "<op a='" + long_text + "'>" + long_text + "</op>", kStreamed},
      {"non-ASCII", "<op \xC3\xA9='\xE2\x82\xAC\xF0\x9F\x98\x80'>\xE6\x97\xA5\xF0\x9F\x98\x80</op>",
       kStreamed},
      {"text after a child", "<op>a<x />b</op>", kTree},
      {"spacing between children", "<op>\n  <x>1</x>\n  <y />\n</op>", kTree},
      {"text after a child deep down", "<op><a><b><c /> </b></a></op>", kTree},
      {"text after a child at the end", "<op><x /><!--c-->z</op>", kTree},
      {"an unbound prefix", "<op><u:x /></op>", kError},
      {"one attribute twice through two prefixes",
       "<op xmlns:a='urn:x' xmlns:b='urn:x' a:k='1' b:k='2' />", kError},
      {"unclosed", "<op><x></op>", kError},
      {"no element", "text", kError},
  };
  // The first context declares a default namespace on the envelope and the second does not. In the
  // third, the Body rebinds t and adds p1 and a default that the written envelope lacks, so the
  // fragment's inherited scope and the written parent differ.
  const std::string contexts[] = {
      "<E:Envelope xmlns:E='urn:e' xmlns:t='urn:t' xmlns='urn:d'><E:Body /></E:Envelope>",
      "<E:Envelope xmlns:E='urn:e' xmlns:t='urn:t'><E:Body /></E:Envelope>",
      // The body inherits bindings the envelope written above lacks.
      "<E:Envelope xmlns:E='urn:e' xmlns:t='urn:o'><E:Body xmlns:t='urn:t' xmlns:p1='urn:1' "
      "xmlns='urn:d' /></E:Envelope>",
  };
  for (const std::string& context : contexts) {
    const XmlElementPtr envelope = ParseTree(context);
    // What a received body inherits: its Body's bindings.
    const NamespaceScope* inherited = envelope->GetChildList()[0]->GetScope();
    Utf8Buffer scratch;
    // Only the returned default namespace in force is used; the envelope bytes written into
    // scratch are discarded.
    const std::u16string_view in_force = WriteStartTag(*envelope, nullptr, {}, scratch);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + context);
      std::u16string markup;
      Utf8ToWide(c.markup.data(), c.markup.size(), markup);
      XmlParser parser;
      bool parsed = true;
      // ParseFragment reports a bad fragment by throwing an int.
      try {
        parser.ParseFragment(markup, inherited);
      } catch (int) {
        parsed = false;
      }
      // Only markup expected to be refused as an error may fail to parse.
      ASSERT_EQ(parsed, c.expect != kError);
      Utf8Buffer streamed;
      // Prefix bytes written first, so a refusal can be checked to leave earlier content
      // untouched.
      streamed.Append(std::string_view("<E:Envelope>"));
      const bool wrote =
          WriteElementMarkup(markup, inherited, envelope.get(), in_force, streamed);
      EXPECT_EQ(wrote, c.expect == kStreamed);
      size_t length = 0;
      char* bytes = streamed.Release(&length);
      const std::string got(bytes, length);
      std::free(bytes);
      if (!wrote) {
        // A refused write must leave exactly the prefix, with nothing partly written after it.
        EXPECT_EQ(got, "<E:Envelope>");
        continue;
      }
      Utf8Buffer tree;
      tree.Append(std::string_view("<E:Envelope>"));
      // Reference bytes: the parsed tree written under the same parent with the same default in
      // force.
      WriteXmlElement(*parser.GetRoot(), envelope.get(), in_force, tree);
      bytes = tree.Release(&length);
      const std::string want(bytes, length);
      std::free(bytes);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace xml
