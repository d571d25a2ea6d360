/*
 * Drives Nimbrel's OnProcessHeader with a scripted HeaderMessage, which serves header block
 * literals from a map keyed by local name, records every read and every added block, and can be
 * made to fail per block. The request-phase table separates the failures that fail the phase from
 * those that only stop the forward. The role cases run a request phase and then a response phase
 * on one processor, to see whether responseOk is added. Further tests check which VARIANT kinds
 * are accepted as the message, the exact name match of OnTestMUHeaderBlock, and the order in which
 * IsNil looks at attributes.
 */
#include "plugins/tests/nimbrel/nimbrel.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interfaces/testing/quenlin_stub.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "plugins/tests/testing/service_message.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"

namespace testsvc {
namespace {

// One recorded AddHeaderElemLiteral call, with must_understand turned into a plain bool.
struct AddedBlock {
  std::u16string ns, name, literal, actor, style;
  bool must_understand = false;
};

// A message that hands out scripted header blocks of the test namespace and
// records what the processor adds; each call can be made to fail.
class HeaderMessage final : public com::ComObject<HeaderMessage, quenlin_testing::StubMessage> {
 public:
  // Answered by IsRequestPhase. Tests flip it between two OnProcessHeader calls on the same
  // processor, so the second call runs the response phase of the same message.
  bool request_phase = true;
  // Keyed by local name only. GetHeaderElemLiteral checks the namespace separately, so a block
  // asked for under any other namespace reads as absent.
  std::map<std::u16string, std::u16string> blocks;  // local name -> literal
  // A failing name is still pushed onto reads before E_FAIL is returned, so the read order stays
  // visible.
  std::set<std::u16string> failing_reads;           // local names whose call fails
  // When false, each AddHeaderElemLiteral reports refusal, but the block is still recorded in
  // added. This is why "forward refused" expects one added block.
  bool add_answers = true;
  // By default the body is an empty SOAP 1.2 body, so there is nothing to rewrite. Only tests that
  // install kEchoString can see body_set change.
  std::u16string body =
      u"<SOAP-ENV:Body xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"/>";

  // Holds only reads made under the test namespace, in call order;
  // AFailingFirstArgumentIsNotFollowedByTheSecond compares it exactly.
  std::vector<std::u16string> reads;
  std::vector<AddedBlock> added;
  // Set by any SetBodyElemLiteral call; the tests take it as the sign that the echoString body was
  // rewritten.
  bool body_set = false;

  HRESULT IsRequestPhase(VARIANT_BOOL* pResult) override {
    *pResult = request_phase ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // Both outputs are cleared first, so they are defined on every return. A foreign namespace or
  // unknown name comes back as S_OK with VARIANT_FALSE. Only names in failing_reads return E_FAIL.
  HRESULT GetHeaderElemLiteral(BSTR ns, BSTR name, BSTR* literal, VARIANT_BOOL* pResult) override {
    *literal = nullptr;
    *pResult = VARIANT_FALSE;
    // Returns before recording, which is why reads never holds a query made under another
    // namespace.
    if (BstrView(ns) != xml::kSoap12TestNamespace) return S_OK;
    const std::u16string local(BstrView(name));
    reads.push_back(local);
    // On a std::set, count is 0 or 1.
    if (failing_reads.count(local)) return E_FAIL;
    const auto it = blocks.find(local);
    if (it == blocks.end()) return S_OK;
    *literal = SysAllocString(it->second);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // Records the call before looking at add_answers, so refused blocks are counted too.
  HRESULT AddHeaderElemLiteral(BSTR ns, BSTR name, BSTR literal, VARIANT_BOOL must_understand,
                               BSTR actor, BSTR style, VARIANT_BOOL* pResult) override {
    added.push_back({std::u16string(BstrView(ns)), std::u16string(BstrView(name)),
                     std::u16string(BstrView(literal)), std::u16string(BstrView(actor)),
                     std::u16string(BstrView(style)), must_understand == VARIANT_TRUE});
    *pResult = add_answers ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetBodyElemLiteral(BSTR* out, VARIANT_BOOL* pResult) override {
    *out = SysAllocString(body);
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // The namespace and literal are ignored; only the fact that a rewrite happened is kept.
  HRESULT SetBodyElemLiteral(BSTR, BSTR, VARIANT_BOOL* pResult) override {
    body_set = true;
    *pResult = VARIANT_TRUE;
    return S_OK;
  }

  // Wraps this message in the VARIANT form that OnProcessHeader takes as its message argument.
  Variant AsArgument() { return testsvc_testing::DispatchArgument(this); }
};

// Builds a block literal that declares its own test and env prefixes, so it parses on its own. For
// example, Block(u"echoOk", u"t") gives <test:echoOk ...>t</test:echoOk>, and a non-empty role
// adds env:role.
std::u16string Block(std::u16string_view name, std::u16string_view text,
                     std::u16string_view role = {}) {
  std::u16string out = u"<test:" + std::u16string(name) +
                       u" xmlns:test=\"http://example.org/ts-tests\" "
                       u"xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"";
  // An empty role adds no attribute at all, which is the "no role" case.
  if (!role.empty()) out += u" env:role=\"" + std::u16string(role) + u"\"";
  return out + u">" + std::u16string(text) + u"</test:" + std::u16string(name) + u">";
}

// An interop echoString body. Only RequestPhaseFailures installs it, so that body_set shows
// whether the body step ran after the header work.
constexpr std::u16string_view kEchoString =
    u"<env:Body xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
    u"<n:echoString xmlns:n=\"http://soapinterop.org/\"><inputString>x</inputString>"
    u"</n:echoString></env:Body>";

// The request phase on scripted blocks: what fails the phase, what only
// stops the forward, and what the body step may still do afterwards.
TEST(Nimbrel, RequestPhaseFailures) {
  // The role whose blocks the processor skips, as RoleNoneIsTheOnlyRoleRefused shows.
  const std::u16string none(xml::kSoap12NoneRole);
  // result is the expected phase answer. added is the expected number of AddHeaderElemLiteral
  // calls. body_rewritten says whether SetBodyElemLiteral should have run.
  struct Case {
    const char* name;
    std::function<void(HeaderMessage&)> script;
    bool result;
    size_t added;
    bool body_rewritten;
  } cases[] = {
      {"all there", [](HeaderMessage&) {}, true, 1, true},
      {"echoOk call fails", [](HeaderMessage& m) { m.failing_reads.insert(u"echoOk"); }, false, 0,
       false},
      {"echoOk does not parse", [](HeaderMessage& m) { m.blocks[u"echoOk"] = u"<test:echoOk>"; },
       false, 0, false},
      {"concat call fails",
       [](HeaderMessage& m) { m.failing_reads.insert(u"concatAndForwardEchoOk"); }, false, 0,
       false},
      {"concat does not parse",
       [](HeaderMessage& m) { m.blocks[u"concatAndForwardEchoOk"] = u"<a><b></a>"; }, false, 0,
       false},
      {"concat for role none",
       [&](HeaderMessage& m) {
         // A skipped concat block still lets the phase succeed and the body be rewritten; only the
         // forward is dropped, so added stays 0.
         m.blocks[u"concatAndForwardEchoOk"] = Block(u"concatAndForwardEchoOk", u"", none);
       },
       true, 0, true},
      {"arg1 call fails",
       [](HeaderMessage& m) { m.failing_reads.insert(u"concatAndForwardEchoOkArg1"); }, true, 0,
       true},
      {"arg2 does not parse",
       [](HeaderMessage& m) { m.blocks[u"concatAndForwardEchoOkArg2"] = u"&"; }, true, 0, true},
      {"arg1 for role none",
       [&](HeaderMessage& m) {
         // A skipped argument acts like a failing, unparsable or absent one: the forward is
         // dropped, while the result stays true and the body is still rewritten.
         m.blocks[u"concatAndForwardEchoOkArg1"] =
             Block(u"concatAndForwardEchoOkArg1", u"Hello", none);
       },
       true, 0, true},
      {"arg2 absent", [](HeaderMessage& m) { m.blocks.erase(u"concatAndForwardEchoOkArg2"); }, true,
       0, true},
      {"forward refused", [](HeaderMessage& m) { m.add_answers = false; }, false, 1, false},
  };
  // Each case starts from the same baseline: all three concat blocks present and no echoOk block.
  // The baseline therefore adds exactly one block, the forward, and gives no responseOk. Cases
  // that fail the phase (echoOk or concat errors, a refused forward) also leave the body
  // untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<HeaderMessage> m = com::MakeComObject<HeaderMessage>();
    m->body = kEchoString;
    m->blocks[u"concatAndForwardEchoOk"] = Block(u"concatAndForwardEchoOk", u"");
    m->blocks[u"concatAndForwardEchoOkArg1"] = Block(u"concatAndForwardEchoOkArg1", u"Hello");
    m->blocks[u"concatAndForwardEchoOkArg2"] = Block(u"concatAndForwardEchoOkArg2", u"World");
    // The script runs after the baseline is in place, so it can overwrite, break or erase any of
    // these blocks.
    c.script(*m.Get());
    // A fresh processor for each case, because its fields carry state from one call to the next.
    const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
    VARIANT_BOOL result = VARIANT_FALSE;
    // OnProcessHeader returns S_OK even when the phase fails; failure shows only in result.
    ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
    EXPECT_EQ(result, c.result ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(m->added.size(), c.added);
    EXPECT_EQ(m->body_set, c.body_rewritten);
  }
}

// Arg1's literal does not parse, so Arg2 is never queried, yet the phase still answers true.
TEST(Nimbrel, AFailingFirstArgumentIsNotFollowedByTheSecond) {
  const ComPtr<HeaderMessage> m = com::MakeComObject<HeaderMessage>();
  m->blocks[u"concatAndForwardEchoOk"] = Block(u"concatAndForwardEchoOk", u"");
  m->blocks[u"concatAndForwardEchoOkArg1"] = u"<unclosed>";
  m->blocks[u"concatAndForwardEchoOkArg2"] = Block(u"concatAndForwardEchoOkArg2", u"World");
  const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  // The reads come in processing order: echoOk, then concat, then Arg1.
  EXPECT_EQ(m->reads, (std::vector<std::u16string>{u"echoOk", u"concatAndForwardEchoOk",
                                                   u"concatAndForwardEchoOkArg1"}));
}

// Only the SOAP 1.2 envelope's role attribute counts, compared exactly.
TEST(Nimbrel, RoleNoneIsTheOnlyRoleRefused) {
  const std::u16string none(xml::kSoap12NoneRole);
  struct Case {
    const char* name;
    std::u16string block;
    bool kept;
  } cases[] = {
      {"no role", Block(u"echoOk", u"t"), true},
      {"role none", Block(u"echoOk", u"t", none), false},
      {"another role", Block(u"echoOk", u"t", xml::kSoap12NextRole), true},
      {"role none in upper case",
       Block(u"echoOk", u"t", text::Widen("HTTP://WWW.W3.ORG/2003/05/SOAP-ENVELOPE/ROLE/NONE")),
       true},
      {"unqualified role",
       u"<test:echoOk xmlns:test=\"http://example.org/ts-tests\" role=\"" + none +
           u"\">t</test:echoOk>",
       true},
      {"SOAP 1.1 namespace role",
       u"<test:echoOk xmlns:test=\"http://example.org/ts-tests\" "
       u"xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" e:role=\"" +
           none + u"\">t</test:echoOk>",
       true},
  };
  // For each case the processor runs a request phase and then a response phase. Both phases answer
  // true whether or not the block was kept. responseOk appears only when the request phase kept
  // echoOk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<HeaderMessage> m = com::MakeComObject<HeaderMessage>();
    m->blocks[u"echoOk"] = c.block;
    const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
    VARIANT_BOOL result = VARIANT_FALSE;
    ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    m->request_phase = false;
    ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    // ASSERT rather than EXPECT, so added[0] is never read when nothing was added.
    ASSERT_EQ(m->added.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(m->added[0].name, u"responseOk");
    }
  }
}

// A second message's request phase forgets the first one's echo even though
// the text stays behind.
TEST(Nimbrel, ResponsePhaseAnswersOnlyWhatThisRequestKept) {
  const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
  const ComPtr<HeaderMessage> m = com::MakeComObject<HeaderMessage>();
  // The text holds an entity, so the expected literal below shows the text going out re-escaped as
  // a&amp;b.
  m->blocks[u"echoOk"] = Block(u"echoOk", u"a&amp;b");
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
  m->request_phase = false;
  // Refusing the responseOk block makes the response phase answer false, though the attempt is
  // still recorded.
  m->add_answers = false;
  ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
  EXPECT_EQ(result, VARIANT_FALSE) << "a refused responseOk fails the phase";
  ASSERT_EQ(m->added.size(), 1u);
  EXPECT_EQ(m->added[0].literal,
            u"<test:responseOk xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
            u"xmlns:test=\"http://example.org/ts-tests\">a&amp;b</test:responseOk>");

  // A second message with no blocks. Its request phase must forget the first echo, so no second
  // responseOk may follow even though echo_text_ still holds "a&b".
  m->blocks.clear();
  m->request_phase = true;
  m->add_answers = true;
  ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  m->request_phase = false;
  ASSERT_EQ(processor->OnProcessHeader(m->AsArgument(), &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_EQ(m->added.size(), 1u) << "nothing more is added";
}

// Empty, string and null interface arguments give E_FAIL. A by-reference dispatch is followed and
// accepted. In every case result is set to VARIANT_TRUE from its false start, so a bad argument
// shows only in the HRESULT.
TEST(Nimbrel, MessageArgumentMustHoldAnInterface) {
  const ComPtr<HeaderMessage> m = com::MakeComObject<HeaderMessage>();
  Variant empty;
  Variant text = Variant::FromText(u"message");
  Variant null_dispatch;
  null_dispatch.vt = VT_DISPATCH;
  null_dispatch.pdispVal = nullptr;
  Variant null_unknown;
  null_unknown.vt = VT_UNKNOWN;
  null_unknown.punkVal = nullptr;
  // held must outlive by_reference, which stores its address.
  IDispatch* held = m.Get();
  Variant by_reference;
  by_reference.vt = VT_BYREF | VT_DISPATCH;
  by_reference.ppdispVal = &held;
  struct Case {
    const char* name;
    const VARIANT* argument;
    HRESULT hr;
  } cases[] = {
      {"empty", &empty, E_FAIL},
      {"string", &text, E_FAIL},
      {"null dispatch", &null_dispatch, E_FAIL},
      {"null unknown", &null_unknown, E_FAIL},
      {"by reference", &by_reference, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(processor->OnProcessHeader(*c.argument, &result), c.hr);
    EXPECT_EQ(result, VARIANT_TRUE);
  }
}

// Only the exact test namespace together with one of the four request block names is understood.
// responseOk, a case or whitespace variant, a trailing slash on the namespace, another namespace
// and an empty namespace are all refused.
TEST(Nimbrel, UnderstandsTheFourTestBlocksOnly) {
  const std::u16string ts(xml::kSoap12TestNamespace);
  const struct {
    std::u16string ns, name;
    bool understood;
  } cases[] = {
      {ts, u"echoOk", true},
      {ts, u"concatAndForwardEchoOk", true},
      {ts, u"concatAndForwardEchoOkArg1", true},
      {ts, u"concatAndForwardEchoOkArg2", true},
      {ts, u"responseOk", false},
      {ts, u"EchoOk", false},
      {ts, u"echoOk ", false},
      {ts + u"/", u"echoOk", false},
      {std::u16string(xml::kInteropNamespace), u"echoOk", false},
      {u"", u"echoOk", false},
  };
  const ComPtr<Nimbrel> processor = com::MakeComObject<Nimbrel>();
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Narrow(c.ns + u" " + c.name));
    Bstr ns(c.ns), name(c.name);
    // Starts true, so that a false answer proves the method wrote it.
    VARIANT_BOOL result = VARIANT_TRUE;
    ASSERT_EQ(processor->OnTestMUHeaderBlock(ns.Get(), name.Get(), &result), S_OK);
    EXPECT_EQ(result, c.understood ? VARIANT_TRUE : VARIANT_FALSE);
  }
}

// The prefixes a, b and c are bound to the 2001, 1999 and 2000/10 schema-instance namespaces.
// Values are compared exactly, so 'TRUE' is not nil. The first attribute found decides, even when
// its value is false.
TEST(Nimbrel, NilAttributesFirstFoundDecides) {
  const struct {
    const char* name;
    std::u16string attributes;
    bool nil;
  } cases[] = {
      {"none", u"", false},
      {"2001 true", u" a:nil='true'", true},
      {"2001 one", u" a:nil='1'", true},
      {"2001 false", u" a:nil='false'", false},
      {"2001 TRUE", u" a:nil='TRUE'", false},
      {"1999 null", u" b:null='true'", true},
      {"1999 nil is not looked for", u" b:nil='true'", false},
      {"2000/10 nil", u" c:nil='1'", true},
      {"2001 decides before 1999", u" a:nil='false' b:null='true'", false},
      {"1999 decides before 2000/10", u" b:null='0' c:nil='true'", false},
      {"unqualified", u" nil='true'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xml::XmlParser parser;
    parser.Parse(
        u"<e xmlns:a='http://www.w3.org/2001/XMLSchema-instance' "
        u"xmlns:b='http://www.w3.org/1999/XMLSchema-instance' "
        u"xmlns:c='http://www.w3.org/2000/10/XMLSchema-instance'" +
            c.attributes + u"/>",
        nullptr);
    // Fails the case instead of dereferencing a null root if the parse fails.
    ASSERT_NE(parser.GetRoot(), nullptr);
    EXPECT_EQ(IsNil(*parser.GetRoot()), c.nil);
  }
}

}  // namespace
}  // namespace testsvc
