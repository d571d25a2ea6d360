/*
 * Checks the WS-Routing path helpers from outside. WritePathBlock's text is compared byte for byte
 * with expected heads and bodies for SOAP 1.1 and 1.2, then fed back through ReadPathText and
 * through the xml parser and tree writer to show that it round-trips. ReadPathText is also checked
 * for how absent children, repeated reads into one model and unparsable input leave the model, and
 * for its peak live bytes, which the allocation probe counts through a global pointer.
 * LookupRoutingFault and NewMessageId are checked against fixed rows and the shape of a version 4
 * GUID.
 */
#include "plugins/routing/routing_path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text/text.h"
#include "xml/testing/allocation_probe.h"
#include "xml/xml_parser.h"
#include "xml/xml_writer.h"

namespace routing {
namespace {

// Narrows to std::string so that expected literals can be plain char strings and a failed
// EXPECT_EQ prints readable text.
std::string N(std::u16string_view s) { return text::Narrow(s); }

// The expected SOAP 1.1 head: actor set to the next actor and mustUnderstand spelled "1". The
// attributes appear sorted by qualified name, with the two SOAP-ENV attributes first and then the
// two xmlns declarations.
constexpr char kHead11[] =
    "<rp:path SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\" "
    "SOAP-ENV:mustUnderstand=\"1\" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:rp=\"http://schemas.xmlsoap.org/rp/\">";
// The SOAP 1.2 head: role replaces actor and mustUnderstand is spelled "true". The same sorted
// order puts mustUnderstand ahead of role here.
constexpr char kHead12[] =
    "<rp:path SOAP-ENV:mustUnderstand=\"true\" "
    "SOAP-ENV:role=\"http://www.w3.org/2003/05/soap-envelope/role/next\" "
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:rp=\"http://schemas.xmlsoap.org/rp/\">";

// Every PathBlock pointer is set, so each child is written. The body is the same for both versions
// and only the head differs.
TEST(WritePathBlockTest, WritesTheHeadAndChildrenInTheFixedOrderForBothVersions) {
  const std::u16string to = u"http://d/end", from = u"me@x", id = u"uuid:1", rel = u"uuid:0";
  const std::vector<std::u16string> fwd = {u"http://b/", u"http://c/"};
  // An empty via is written as the self-closing <rp:via /> and not as an open and close pair.
  const std::vector<std::u16string> rev = {u"", u"http://a/"};
  RoutingFaultInfo fault;
  fault.code = u"700";
  fault.reason = u"Invalid WS-Routing Header";
  PathBlock block;
  block.action = u"urn:act";
  block.to = &to;
  block.fwd = &fwd;
  block.rev = &rev;
  block.from = &from;
  block.id = &id;
  block.relates_to = &rel;
  // The fault has only code and reason set and no has_ flags, so no unqualified detail follows
  // rp:reason.
  block.fault = &fault;
  const std::string body =
      "<rp:action>urn:act</rp:action><rp:to>http://d/end</rp:to>"
      "<rp:fwd><rp:via>http://b/</rp:via><rp:via>http://c/</rp:via></rp:fwd>"
      "<rp:rev><rp:via /><rp:via>http://a/</rp:via></rp:rev><rp:from>me@x</rp:from>"
      "<rp:id>uuid:1</rp:id><rp:relatesTo>uuid:0</rp:relatesTo>"
      "<rp:fault><rp:code>700</rp:code><rp:reason>Invalid WS-Routing Header</rp:reason>"
      "</rp:fault></rp:path>";
  // kHead11 is a char array. Adding it to the std::string body uses the const char* overload of
  // operator+, so the expected text is head then body.
  EXPECT_EQ(N(WritePathBlock(block, true)), kHead11 + body);
  EXPECT_EQ(N(WritePathBlock(block, false)), kHead12 + body);
}

// A non-null pointer to an empty vector still writes the child, as <rp:fwd />. Children left null,
// such as to and from, are not written at all.
TEST(WritePathBlockTest, EmptyListsAreEmptyElementsAndAwkwardTextIsEscaped) {
  const std::vector<std::u16string> none;
  // A tab stays literal and CR becomes &#13;. The characters &, < and > become entities, while
  // both quote marks stay as they are inside element text.
  const std::vector<std::u16string> rev = {u"a\tb\rc&<>\"'"};
  PathBlock block;
  block.action = u"urn:a";
  block.fwd = &none;
  block.rev = &rev;
  EXPECT_EQ(N(WritePathBlock(block, true)),
            std::string(kHead11) +
                "<rp:action>urn:a</rp:action><rp:fwd /><rp:rev><rp:via>a\tb&#13;c&amp;&lt;&gt;\"'"
                "</rp:via></rp:rev></rp:path>");
}

// The fault's details are unqualified, written in their fixed order whatever
// order they were read in; the block read back is the block written.
TEST(WritePathBlockTest, FaultDetailsAreUnqualifiedAndReadBackAsWritten) {
  RoutingFaultInfo fault;
  fault.code = u"812";
  fault.reason = u"Too <busy> & \r slow";
  fault.endpoint = u"http://e/";
  // Uses TextList's initializer_list constructor. The empty second entry must come out as <at />.
  fault.found = {u"http://f/", u""};
  fault.maxsize = u"10";
  fault.maxtime = u"";
  fault.retry_after = u"5";
  // The has_ flags decide whether a detail is written. Without them the values set above would not
  // appear.
  fault.has_endpoint = fault.has_found = fault.has_maxsize = fault.has_maxtime =
      fault.has_retry_after = true;
  // An empty action is still written, as <rp:action />, because rp:action is the one child always
  // written.
  const std::u16string action = u"";
  PathBlock block;
  block.action = action;
  block.fault = &fault;
  const std::u16string written = WritePathBlock(block, true);
  EXPECT_EQ(N(written),
            std::string(kHead11) +
                "<rp:action /><rp:fault><rp:code>812</rp:code>"
                "<rp:reason>Too &lt;busy&gt; &amp; &#13; slow</rp:reason>"
                "<endpoint>http://e/</endpoint><found><at>http://f/</at><at /></found>"
                "<maxsize>10</maxsize><maxtime /><retryAfter>5</retryAfter></rp:fault></rp:path>");
  RoutingPath path;
  // Reads the written block back into a fresh model to show that the escaped reason, the empty
  // `at` and the empty maxtime survive.
  ASSERT_TRUE(ReadPathText(written, path));
  EXPECT_TRUE(path.has_fault && path.fault.has_endpoint && path.fault.has_found &&
              path.fault.has_maxsize && path.fault.has_maxtime && path.fault.has_retry_after);
  EXPECT_EQ(path.fault.reason, fault.reason);
  EXPECT_EQ(path.fault.found, fault.found);
  // maxtime is read as an empty string with has_maxtime true, which tells an empty detail apart
  // from an absent one.
  EXPECT_EQ(path.fault.maxtime, u"");

  // has_found stays true while its list is emptied, so found is written as <found />. The other
  // details disappear even though their strings still hold values, because their flags are
  // cleared.
  fault.found.clear();
  fault.has_endpoint = fault.has_maxsize = fault.has_maxtime = fault.has_retry_after = false;
  EXPECT_NE(N(WritePathBlock(block, false)).find("<rp:reason>Too &lt;busy&gt; &amp; &#13; slow"
                                                 "</rp:reason><found /></rp:fault></rp:path>"),
            std::string::npos);
}

// The message copies the block as it stands instead of parsing it, on the
// word that it is what the tree writer writes for the same elements: parsed
// and written again it is unchanged. Text that could not be parsed at all is
// said to be so.
TEST(WritePathBlockTest, TheTextIsTheTreeWritersAndSaysWhenItWouldNotReadBack) {
  // One via is empty and one needs & and < escaped, so both kinds of text go through the parse and
  // rewrite below.
  const std::vector<std::u16string> vias = {u"", u"http://a/?x=1&y=<2>"};
  RoutingFaultInfo fault;
  fault.code = u"812";
  // A raw CR would be normalized to LF by a parser, so the reason only survives the round trip if
  // CR is written as &#13;.
  fault.reason = u"r\r\n\t \"'";
  // U+1D11E takes a surrogate pair in UTF-16, so the `at` list covers text outside the BMP.
  fault.found = {u"", u"\U0001D11E"};
  fault.maxtime = u"";
  fault.has_found = fault.has_maxtime = true;
  const struct {
    const char* name;
    std::u16string from;
    bool readable;
  } cases[] = {
      {"plain", u"me@x", true},
      {"a pair beyond the BMP", u"\U0001D11E\uFFFD", true},
      {"a control", u"a\x01b", false},
      {"a lone high surrogate", std::u16string(u"a") + char16_t(0xD834), false},
      {"a lone low surrogate", std::u16string(1, char16_t(0xDD1E)) + u"b", false},
      {"a non-character", u"\uFFFE", false},
  };
  for (const auto& c : cases) {
    for (const bool soap11 : {true, false}) {
      PathBlock block;
      block.action = u"urn:a&b";
      block.fwd = &vias;
      block.rev = &vias;
      block.from = &c.from;
      block.fault = &fault;
      // readable starts as the opposite of the expected value. The check below therefore proves
      // that WritePathBlock sets the flag in both directions, rather than merely leaving it
      // unchanged.
      bool readable = !c.readable;
      const std::u16string text = WritePathBlock(block, soap11, &readable);
      EXPECT_EQ(readable, c.readable) << c.name;
      xml::XmlParser parser;
      if (!c.readable) {
        // The parser reports a failed parse by throwing an int, so an unreadable block is expected
        // to throw here.
        EXPECT_THROW(parser.Parse(text, nullptr), int) << c.name;
        continue;
      }
      ASSERT_NO_THROW(parser.Parse(text, nullptr)) << c.name;
      std::u16string again;
      // Rewriting the parsed tree must reproduce the literal exactly. That equality is what lets
      // the message copy the block without parsing it.
      xml::WriteXmlElement(*parser.GetRoot(), nullptr, again);
      EXPECT_EQ(N(again), N(text)) << c.name;
    }
  }
}

// Children are matched by namespace URI, so the prefix p works like rp. The o:via lies in another
// namespace and is skipped, while <p:via/> is read as an empty string. The qualified p:endpoint is
// not a fault detail, so endpoint keeps the unqualified "e".
TEST(ReadPathTextTest, ReadsEveryChildAndTheUnqualifiedFaultDetails) {
  const std::u16string text =
      u"<p:path xmlns:p='http://schemas.xmlsoap.org/rp/' xmlns:o='urn:other'>"
      u"<p:action>urn:a</p:action><p:to>http://t/</p:to>"
      u"<p:fwd><p:via>http://a/</p:via><o:via>http://ignored/</o:via><p:via/></p:fwd>"
      u"<p:rev><p:via>http://r/</p:via></p:rev><p:from>f</p:from><p:id>uuid:9</p:id>"
      u"<p:relatesTo>uuid:8</p:relatesTo>"
      u"<p:fault><p:code>820</p:code><p:reason>r</p:reason><endpoint>e</endpoint>"
      u"<found><at>x</at><at>y</at></found><maxsize>1</maxsize><maxtime>2</maxtime>"
      u"<retryAfter>3</retryAfter><p:endpoint>qualified</p:endpoint></p:fault></p:path>";
  RoutingPath path;
  ASSERT_TRUE(ReadPathText(text, path));
  EXPECT_TRUE(path.has_action && path.has_to && path.has_fwd && path.has_rev && path.has_from &&
              path.has_id && path.has_relates_to && path.has_fault);
  EXPECT_EQ(path.action, u"urn:a");
  EXPECT_EQ(path.fwd, (std::vector<std::u16string>{u"http://a/", u""}));
  EXPECT_EQ(path.rev, (std::vector<std::u16string>{u"http://r/"}));
  EXPECT_EQ(path.relates_to, u"uuid:8");
  EXPECT_EQ(path.fault.code, u"820");
  EXPECT_EQ(path.fault.endpoint, u"e");
  EXPECT_EQ(path.fault.found, (TextList{u"x", u"y"}));
  EXPECT_EQ(path.fault.retry_after, u"3");
  EXPECT_TRUE(path.fault.has_maxsize && path.fault.has_maxtime && path.fault.has_found);

  // Written out again, the details come back as they were read.
  PathBlock block;
  block.action = path.action;
  block.fault = &path.fault;
  EXPECT_EQ(N(WritePathBlock(block, false)),
            std::string(kHead12) +
                "<rp:action>urn:a</rp:action><rp:fault><rp:code>820</rp:code><rp:reason>r"
                "</rp:reason><endpoint>e</endpoint><found><at>x</at><at>y</at></found>"
                "<maxsize>1</maxsize><maxtime>2</maxtime><retryAfter>3</retryAfter>"
                "</rp:fault></rp:path>");
}

// The first read sets id, rev and found "a". The second read omits id and rev: their flags are
// cleared but their values are kept. Its rp:to sits under a prefix rebound to urn:no, so has_to is
// false, and its found entry "b" is appended after "a".
TEST(ReadPathTextTest, AbsentChildrenClearTheirFlagsAndBadTextLeavesTheModel) {
  RoutingPath path;
  ASSERT_TRUE(ReadPathText(
      u"<rp:path xmlns:rp='http://schemas.xmlsoap.org/rp/'><rp:id>1</rp:id>"
      u"<rp:rev><rp:via>http://r/</rp:via></rp:rev><rp:fault><found><at>a</at></found>"
      u"</rp:fault></rp:path>",
      path));
  ASSERT_TRUE(ReadPathText(
      u"<rp:path xmlns:rp='http://schemas.xmlsoap.org/rp/'><rp:action>x</rp:action>"
      u"<rp:fault><found><at>b</at></found></rp:fault><rp:to xmlns:rp='urn:no'>t</rp:to>"
      u"</rp:path>",
      path));
  EXPECT_FALSE(path.has_id);
  EXPECT_EQ(path.id, u"1");  // kept, but not written
  EXPECT_FALSE(path.has_rev);
  EXPECT_EQ(path.rev, (std::vector<std::u16string>{u"http://r/"}));
  EXPECT_FALSE(path.has_to);
  EXPECT_EQ(path.fault.found, (TextList{u"a", u"b"}));

  // An excessive nesting depth is one of the failures the header names. This test expects 1100
  // nested <a> elements to exceed it.
  std::u16string deep = u"<rp:path xmlns:rp='http://schemas.xmlsoap.org/rp/'>";
  for (int i = 0; i < 1100; ++i) deep += u"<a>";
  for (int i = 0; i < 1100; ++i) deep += u"</a>";
  deep += u"</rp:path>";
  // The cases are an unclosed root, an unbound prefix and empty text, plus the deep block. Each
  // must fail and leave the model exactly as the second read above left it: action "x" with
  // has_action set.
  for (const std::u16string& bad :
       {std::u16string(u"<rp:path>"), std::u16string(u"<x:path/>"), std::u16string(u""), deep}) {
    EXPECT_FALSE(ReadPathText(bad, path)) << N(bad.substr(0, 40));
    EXPECT_EQ(path.action, u"x");
    EXPECT_TRUE(path.has_action);
  }
}

// Known codes map to their own text and side. Unknown codes read "000" and "Invalid Fault Code",
// but keep a side chosen by number: 750 and 799 fall on the sender side and 900 on the receiver
// side.
TEST(LookupRoutingFaultTest, KnownCodesAndTheRestByTheirSide) {
  const struct {
    int code;
    const char16_t* text;
    const char16_t* reason;
    bool receiver;
  } cases[] = {
      {700, u"700", u"Invalid WS-Routing Header", false},
      {701, u"701", u"WS-Routing Header Required", false},
      {712, u"712", u"Endpoint Not Supported", false},
      {800, u"800", u"Unknown WS-Routing Fault", true},
      {820, u"820", u"Endpoint Not Reachable", true},
      {750, u"000", u"Invalid Fault Code", false},
      {799, u"000", u"Invalid Fault Code", false},
      {900, u"000", u"Invalid Fault Code", true},
  };
  for (const auto& c : cases) {
    const RoutingFaultRow row = LookupRoutingFault(c.code);
    EXPECT_EQ(row.code, c.text) << c.code;
    EXPECT_EQ(row.reason, c.reason) << c.code;
    EXPECT_EQ(row.receiver, c.receiver) << c.code;
  }
}

// The block is read on every routed request before anything else checks it:
// reading it holds what the model keeps (a string per via, the fault's `at`
// texts in one list of their ends, each list's growth) and a fixed amount,
// never a tree of the whole block.
TEST(ReadPathTextTest, ReadingHoldsWhatTheModelKeepsNotATreeOfTheBlock) {
  // The model's cost per entry differs by list. An empty `at` adds only a uint32_t end to the
  // TextList, while an empty via adds a whole std::u16string. Children that are not read, and a
  // second `found`, must cost nothing per entry.
  constexpr size_t kEntries = 20000;
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string open = std::string(kHead11) +
                           "<rp:action>urn:a</rp:action><rp:id>uuid:1</rp:id>";
  const struct {
    const char* name;
    std::string block;
    size_t kept;       // entries the model holds afterwards
    size_t per_entry;  // bytes each costs the model
  } cases[] = {
      {"empty at in a fault's found",
       open + "<rp:fault><rp:code>800</rp:code><rp:reason>r</rp:reason><found>" +
           repeat("<at/>", kEntries) + "</found></rp:fault></rp:path>",
       kEntries, sizeof(uint32_t)},
      {"empty vias", open + "<rp:fwd>" + repeat("<rp:via/>", kEntries) + "</rp:fwd></rp:path>",
       kEntries, sizeof(std::u16string)},
      {"children nobody reads", open + repeat("<x><at/></x>", kEntries) + "</rp:path>", 0, 0},
      {"a second found",
       open + "<rp:fault><found/><found>" + repeat("<at/>", kEntries) +
           "</found></rp:fault></rp:path>",
       0, 0},
  };
  for (const auto& c : cases) {
    // The literal and the model are built before the probe is installed, so their own allocations
    // are not counted against the read.
    const std::u16string literal = text::Widen(c.block);
    RoutingPath path;
    xml::testing::LiveBytes live;
    xml::testing::g_live_bytes = &live;
    const bool read = ReadPathText(literal, path);
    // The probe is detached before the ASSERT, so a failed case cannot leave the global counter
    // attached to later allocations.
    xml::testing::g_live_bytes = nullptr;
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(path.fwd.size() + path.fault.found.size(), c.kept) << c.name;
    // A list's growth holds its old and new arrays at once.
    EXPECT_LE(size_t(live.peak), 3 * c.kept * c.per_entry + 64 * 1024)
        << c.name << ": " << live.peak << " bytes at most for a block of " << c.block.size();
  }
}

// Ids come from a pool of random bytes refilled every sixteen: across refills
// each is a well-formed version 4 GUID and none repeats.
TEST(NewMessageIdTest, WellFormedAndDistinctAcrossRefills) {
  // The 100 ids span several refills of the pool, which is refilled every sixteen ids, so
  // duplicates across refills would be caught.
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    std::u16string id;
    ASSERT_TRUE(NewMessageId(id));
    // 41 characters = 5 for "uuid:" + 32 hex digits + 4 hyphens. With the 5-character prefix, the
    // hyphens fall at 13, 18, 23 and 28, after groups of 8, 4, 4 and 4 digits.
    ASSERT_EQ(id.size(), 41u) << N(id);
    EXPECT_EQ(id.substr(0, 5), u"uuid:");
    for (size_t k = 5; k < id.size(); ++k) {
      const char16_t c = id[k];
      if (k == 13 || k == 18 || k == 23 || k == 28) {
        EXPECT_EQ(c, u'-') << N(id);
      } else {
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << N(id);
      }
    }
    // Index 19 is the first digit of the third group, which is the version nibble and must be 4.
    // Index 24 opens the fourth group, where the variant bits allow only 8, 9, A or B.
    EXPECT_EQ(id[19], u'4') << N(id);
    EXPECT_NE(std::u16string_view(u"89AB").find(id[24]), std::u16string_view::npos) << N(id);
    EXPECT_TRUE(seen.insert(id).second) << N(id);
  }
}

}  // namespace
}  // namespace routing
