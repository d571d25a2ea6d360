// The test plug-ins' classes and the library's entry points.
#include "server/soap/testing/plugins/test_plugins.h"

#include "interfaces/quenlin.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/module.h"
#include "platform/com/variant.h"

namespace {

// Callers test the result before using it, so for a dispatch without Iquenlin2 the helpers below
// skip their work.
ComPtr<Iquenlin2> MessageOf(IDispatch* dispatch) {
  return com::QueryInterfacePtr<Iquenlin2>(dispatch);
}

// Leaves a mark in the message that `who` ran: a header block of its own,
// written as the whole element, as literal blocks are.
void Mark(IDispatch* dispatch, const char16_t* who) {
  // The block is a self-closing element named `who` in the trace namespace; for example, who =
  // u"accept" gives <accept xmlns="..."/>, and tests find the mark by that name.
  if (ComPtr<Iquenlin2> message = MessageOf(dispatch)) {
    Bstr ns(kTestTraceNamespace), name(who), empty(u"");
    // Appended, not u"<" + who: GCC 12's -Wrestrict misfires on that form at -O2.
    std::u16string text = u"<";
    text += who;
    text += u" xmlns=\"";
    text += kTestTraceNamespace;
    text += u"\"/>";
    Bstr block(text);
    VARIANT_BOOL done = VARIANT_FALSE;
    // The flag written to done is not read, so the plug-in answers the same whether or not the
    // mark was added.
    message->AddHeaderElemLiteral(ns.Get(), name.Get(), block.Get(), VARIANT_FALSE, empty.Get(),
                                  empty.Get(), &done);
  }
}

// The order must match kNames in OnProcessHeader, which is indexed by the enum's integer value.
enum class HeaderMode { Accept, Refuse, Fail, One, Unwritable };

// Each mode is a separate instantiation and therefore a separate COM class with its own CLSID in
// kClasses.
template <HeaderMode Mode>
class TestHeader final : public com::ComObject<TestHeader<Mode>, com::Dispatch<ITestHeader>> {
 public:
  // A block is claimed only in Accept mode and only when its namespace is kTestKnownNamespace; the
  // local name is ignored, and every other mode refuses all blocks.
  HRESULT OnTestMUHeaderBlock(BSTR bstrNamespace, BSTR, VARIANT_BOOL* pResult) override {
    *pResult = Mode == HeaderMode::Accept && BstrView(bstrNamespace) == kTestKnownNamespace
                   ? VARIANT_TRUE
                   : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT OnProcessHeader(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    // Indexed by the mode's integer value; for example, Fail (2) gives u"fail".
    static constexpr const char16_t* kNames[] = {u"accept", u"refuse", u"fail", u"one",
                                                 u"unwritable"};
    Mark(SOAPMsgInterface, kNames[static_cast<int>(Mode)]);
    // Mode is a template constant, so each instantiation takes exactly one case; none of the five
    // values reaches the trailing E_UNEXPECTED.
    switch (Mode) {
      case HeaderMode::Unwritable:
        // A block whose text is no element: the message cannot be written.
        if (ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface)) {
          Bstr ns(kTestTraceNamespace), name(u"empty"), empty(u"");
          VARIANT_BOOL done = VARIANT_FALSE;
          message->AddHeaderElemLiteral(ns.Get(), name.Get(), empty.Get(), VARIANT_FALSE,
                                        empty.Get(), empty.Get(), &done);
        }
        // Unwritable goes on to answer VT_BOOL true, the same as Accept.
        [[fallthrough]];
      case HeaderMode::Accept:
      case HeaderMode::Refuse:
        pResult->vt = VT_BOOL;
        // Accept and Unwritable give true, and Refuse gives false.
        pResult->boolVal = Mode != HeaderMode::Refuse ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case HeaderMode::Fail:
        // Fail returns an error HRESULT and leaves pResult as it was.
        return E_FAIL;
      case HeaderMode::One:
        // One answers VT_I4 where the other modes answer VT_BOOL.
        pResult->vt = VT_I4;
        pResult->lVal = 1;
        return S_OK;
    }
    return E_UNEXPECTED;
  }
};

// The literal replaces the whole Body element, and the style argument is an empty string; the
// success flag is not read.
void SetBody(IDispatch* dispatch, std::u16string_view literal) {
  if (ComPtr<Iquenlin2> message = MessageOf(dispatch)) {
    Bstr body(literal), style(u"");
    VARIANT_BOOL done = VARIANT_FALSE;
    message->SetBodyElemLiteral(body.Get(), style.Get(), &done);
  }
}

// If the message lacks Iquenlin2, body stays unset and the result is empty text, which then fails
// SplitBody's length check.
std::u16string BodyOf(IDispatch* dispatch) {
  Bstr body;
  if (ComPtr<Iquenlin2> message = MessageOf(dispatch)) {
    VARIANT_BOOL done = VARIANT_FALSE;
    message->GetBodyElemLiteral(body.Receive(), &done);
  }
  return std::u16string(body.View());
}

// Escapes text for a double-quoted XML attribute by turning &, < and " into entities, and copies
// every other character. For example, a&"b becomes a&amp;&quot;b.
std::u16string AttributeText(std::u16string_view value) {
  std::u16string out;
  for (const char16_t c : value) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The literal body is the whole Body element: its start tag, its content and
// its end tag. False when the text is not one element.
struct BodyParts {
  // start + content + end gives back the element; for a self-closing body, end is a built end tag.
  std::u16string start, content, end;
};
// Fails on text shorter than 3 characters or not starting with <. The start tag ends at the first
// > outside single or double quotes, so a > inside an attribute value does not end it.
bool SplitBody(std::u16string_view body, BodyParts* parts) {
  if (body.size() < 3 || body[0] != u'<') return false;
  char16_t quote = 0;
  size_t close = 1;
  for (; close < body.size(); ++close) {
    const char16_t c = body[close];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      break;
    }
  }
  // No unquoted > was found, so the text is not an element.
  if (close == body.size()) return false;
  // For <Body a="1"/>, name_end is 5, so start becomes <Body a="1">, content is empty and end is
  // </Body>.
  if (body[close - 1] == u'/') {  // <Body/>: no content yet
    // Text after the self-closing tag means the body is more than one element.
    if (close + 1 != body.size()) return false;
    const size_t name_end = body.find_first_of(u" \t\r\n/", 1);
    parts->start = std::u16string(body.substr(0, close - 1)) + u">";
    parts->content.clear();
    parts->end = u"</" + std::u16string(body.substr(1, name_end - 1)) + u">";
    return true;
  }
  // The last </ is taken as the end tag, so nested elements stay in the content. For example,
  // <B><x/></B> gives start <B>, content <x/> and end </B>.
  const size_t end = body.rfind(u"</");
  // An end at or before close would put the end tag inside the start tag.
  if (end == std::u16string_view::npos || end <= close) return false;
  parts->start = std::u16string(body.substr(0, close + 1));
  parts->content = std::u16string(body.substr(close + 1, end - close - 1));
  parts->end = std::u16string(body.substr(end));
  return true;
}

// Replaces the content of the message's Body with `content(old content)`.
template <typename Content>
bool RewriteBody(IDispatch* dispatch, Content content) {
  // If the body does not split, nothing is written, so the caller can fail with the message
  // unchanged.
  BodyParts parts;
  if (!SplitBody(BodyOf(dispatch), &parts)) return false;
  SetBody(dispatch, parts.start + content(parts.content) + parts.end);
  return true;
}

void SetBool(VARIANT* result, bool value) {
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Echoes the body inside an element naming the call that served it.
class TestDoc final : public com::ComObject<TestDoc, com::Dispatch<ITestBody>> {
 public:
  // Keeps the Body tags and wraps the old content, so content <x/> becomes <body><x/></body>.
  HRESULT OnProcessBody(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    if (!RewriteBody(SOAPMsgInterface,
                     [](const std::u16string& in) { return u"<body>" + in + u"</body>"; })) {
      return E_INVALIDARG;
    }
    SetBool(pResult, true);
    return S_OK;
  }
  // The svc and extra attributes carry the escaped service URI and extra path, so the written body
  // shows what the server passed in.
  HRESULT OnProcessSoapPost(IDispatch* SOAPMsgInterface, BSTR bstrSvcURI, BSTR bstrExtraPath,
                            VARIANT* pResult) override {
    const std::u16string start = u"<post svc=\"" + AttributeText(BstrView(bstrSvcURI)) +
                                 u"\" extra=\"" + AttributeText(BstrView(bstrExtraPath)) + u"\">";
    if (!RewriteBody(SOAPMsgInterface,
                     [&](const std::u16string& in) { return start + in + u"</post>"; })) {
      return E_INVALIDARG;
    }
    SetBool(pResult, true);
    return S_OK;
  }
};

// Answers OnProcessBody with the integer 1.
class TestDocOne final : public com::ComObject<TestDocOne, com::Dispatch<ITestBody11>> {
 public:
  // Discards the old content, writes <one/> in its place, and answers an integer instead of a
  // bool.
  HRESULT OnProcessBody(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    if (!RewriteBody(SOAPMsgInterface, [](const std::u16string&) { return u"<one/>"; })) {
      return E_INVALIDARG;
    }
    pResult->vt = VT_I4;
    pResult->lVal = 1;
    return S_OK;
  }
};

// Both entry points answer false without touching the message.
class TestDocFalse final : public com::ComObject<TestDocFalse, com::Dispatch<ITestBody>> {
 public:
  HRESULT OnProcessBody(IDispatch*, VARIANT* pResult) override {
    SetBool(pResult, false);
    return S_OK;
  }
  HRESULT OnProcessSoapPost(IDispatch*, BSTR, BSTR, VARIANT* pResult) override {
    SetBool(pResult, false);
    return S_OK;
  }
};

// Asks for a no-content response and answers true, leaving the body as it was.
class TestNoContent final : public com::ComObject<TestNoContent, com::Dispatch<ITestBody11>> {
 public:
  HRESULT OnProcessBody(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    if (ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface)) {
      message->SetNoContentResponse(VARIANT_TRUE);
    }
    SetBool(pResult, true);
    return S_OK;
  }
};

// Reports a fault of the sender's, as a service that checks its input does.
class TestSender final : public com::ComObject<TestSender, com::Dispatch<ITestBody>> {
 public:
  // The body path records a SOAP 1.1 Client fault in the 1.1 envelope namespace and the POST path
  // a SOAP 1.2 Sender fault with an empty subcode. Both still answer true, so the failure is
  // carried by the fault, not by the result.
  HRESULT OnProcessBody(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    if (ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface)) {
      Bstr code(u"Client"), ns(u"http://schemas.xmlsoap.org/soap/envelope/"), text(u"bad input");
      VARIANT_BOOL done = VARIANT_FALSE;
      message->SetSOAPFault(code.Get(), ns.Get(), text.Get(), VARIANT_FALSE, &done);
    }
    SetBool(pResult, true);
    return S_OK;
  }
  HRESULT OnProcessSoapPost(IDispatch* SOAPMsgInterface, BSTR, BSTR, VARIANT* pResult) override {
    if (ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface)) {
      Bstr code(u"Sender"), ns(u"http://www.w3.org/2003/05/soap-envelope"), empty(u""),
          text(u"bad input"), lang(u"en");
      VARIANT_BOOL done = VARIANT_FALSE;
      // The language is en; ScriptedMessage rejects any other language with E_INVALIDARG.
      message->SetSOAP12Fault(code.Get(), ns.Get(), empty.Get(), empty.Get(), text.Get(),
                              lang.Get(), &done);
    }
    SetBool(pResult, true);
    return S_OK;
  }
};

class TestEcho final : public com::ComObject<TestEcho, com::Dispatch<ITestEcho>> {
 public:
  HRESULT echoString(BSTR inputString, BSTR* pResult) override {
    *pResult = SysAllocString(BstrView(inputString));
    return S_OK;
  }
  HRESULT echoInteger(LONG inputInteger, LONG* pResult) override {
    *pResult = inputInteger;
    return S_OK;
  }
  HRESULT echoStruct(VARIANT inputStruct, VARIANT* pResult) override {
    // The input's VARIANT is copied into pResult, and VariantCopy's HRESULT is returned as it is.
    return VariantCopy(pResult, &inputStruct);
  }
  HRESULT echoStringArray(VARIANT inputStringArray, VARIANT* pResult) override {
    return VariantCopy(pResult, &inputStringArray);
  }
  // Fails with E_FAIL for every input and leaves the out string unset.
  HRESULT echoFault(BSTR, BSTR*) override { return E_FAIL; }
  // total is both input and output: total 5 with delta 3 leaves total 8 and returns 8.
  HRESULT addTo(LONG delta, LONG* total, LONG* pResult) override {
    *total += delta;
    *pResult = *total;
    return S_OK;
  }
  // b receives the text B and a receives A.
  HRESULT twoOuts(BSTR* b, BSTR* a) override {
    *b = SysAllocString(u"B");
    *a = SysAllocString(u"A");
    return S_OK;
  }
  HRESULT readList(VARIANT* list, VARIANT_BOOL* pResult) override {
    // A zero-based, two-element VARIANT array holding the strings first and second; i serves as
    // both loop counter and element index.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < 2; ++i) {
      Variant item = Variant::FromText(i == 0 ? u"first" : u"second");
      SafeArrayPutElement(array, &i, &item);
    }
    list->vt = VT_ARRAY | VT_VARIANT;
    list->parray = array;
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
  // The name is a fixed string and the result is always true.
  HRESULT readName(BSTR* name, VARIANT_BOOL* pResult) override {
    *name = SysAllocString(u"qv");
    *pResult = VARIANT_TRUE;
    return S_OK;
  }
};

// Answers the body's content inside <echo> and hands every request
// attachment back as a response attachment: the same storage, so the answer
// streams from where the request was stored.
class TestDimeEcho final : public com::ComObject<TestDimeEcho, com::Dispatch<ITestBody11>> {
 public:
  // Wraps the content in <echo>, then walks the request attachments with the First/Next pair and
  // adds each one as a response attachment with the same id, type, tnf, storage and options.
  HRESULT OnProcessBody(IDispatch* SOAPMsgInterface, VARIANT* pResult) override {
    ComPtr<Iquenlin2> message = MessageOf(SOAPMsgInterface);
    // The attachment calls below use message directly, so a missing interface fails here instead
    // of being skipped.
    if (!message) return E_NOINTERFACE;
    if (!RewriteBody(SOAPMsgInterface,
                     [](const std::u16string& in) { return u"<echo>" + in + u"</echo>"; })) {
      return E_INVALIDARG;
    }
    Bstr id, type;
    LONG tnf = 0;
    ComPtr<IUnknown> storage;
    Variant options;
    LONG position = 0;
    VARIANT_BOOL more = VARIANT_FALSE;
    // more is the walker's result: true while an attachment was returned.
    message->GetFirstDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, storage.Receive(),
                                       options.Receive(), &position, &more);
    bool all = true;
    while (com::IsTrue(more)) {
      VARIANT_BOOL added = VARIANT_FALSE;
      message->AddDIMEAttachmentResp(id.Get(), type.Get(), tnf, storage.Get(), options, &added);
      // Once any add fails, all stays false, but the walk still goes through the remaining
      // attachments.
      all = all && com::IsTrue(added);
      // Reset before each Next call, so a call that fails without writing more ends the loop.
      more = VARIANT_FALSE;
      message->GetNextDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, storage.Receive(),
                                        options.Receive(), &position, &more);
    }
    SetBool(pResult, all);
    return S_OK;
  }
};

// OnProcessSoapGet ignores the request body and writes a whole SOAP 1.2 Body whose got element
// carries the escaped svc, extra and query values.
class TestGet final : public com::ComObject<TestGet, com::Dispatch<ITestGet>> {
 public:
  // Answers with what it was called with.
  HRESULT OnProcessSoapGet(IDispatch* SOAPMsgInterface, BSTR bstrSvcURI, BSTR bstrExtraPath,
                           BSTR bstrQueryString, VARIANT* pResult) override {
    // The literal body is the whole Body element.
    SetBody(SOAPMsgInterface,
            u"<SOAP-ENV:Body xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
            u"<got xmlns=\"urn:qvtest:get\" svc=\"" +
                AttributeText(BstrView(bstrSvcURI)) + u"\" extra=\"" +
                AttributeText(BstrView(bstrExtraPath)) + u"\" query=\"" +
                AttributeText(BstrView(bstrQueryString)) + u"\"/></SOAP-ENV:Body>");
    SetBool(pResult, true);
    return S_OK;
  }
  // The values are not escaped: extra /a with query x=1 gives extra=/a;query=x=1, and
  // E_OUTOFMEMORY is returned if the string cannot be allocated.
  HRESULT where(BSTR bstrExtraPath, BSTR bstrQueryString, BSTR* pResult) override {
    const std::u16string text = u"extra=" + std::u16string(BstrView(bstrExtraPath)) + u";query=" +
                                std::u16string(BstrView(bstrQueryString));
    *pResult = SysAllocString(text.c_str());
    return *pResult ? S_OK : E_OUTOFMEMORY;
  }
};

// The CLSIDs share every field except the last byte, which is n.
#define QV_TEST_CLSID(n)                                                        \
  {                                                                             \
    0x7A3E9D20, 0x4B5C, 0x4D6E, { 0x9F, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, n } \
  }
// One identifier per kClasses entry; kClasses refers to them by index.
constexpr CLSID kClsids[] = {
    QV_TEST_CLSID(1),  QV_TEST_CLSID(2),  QV_TEST_CLSID(3), QV_TEST_CLSID(4), QV_TEST_CLSID(5),
    QV_TEST_CLSID(6),  QV_TEST_CLSID(7),  QV_TEST_CLSID(8), QV_TEST_CLSID(9), QV_TEST_CLSID(10),
    QV_TEST_CLSID(11), QV_TEST_CLSID(12), QV_TEST_CLSID(13)};

// Each entry pairs a CLSID with its factory, a short name and two ProgID-style names, one
// versioned and one version-independent.
const com::ModuleClass kClasses[] = {
    {&kClsids[0], &com::CreateInstance<TestHeader<HeaderMode::Accept>>, "accept",
     "QvTest.HeaderAccept.1", "QvTest.HeaderAccept"},
    {&kClsids[1], &com::CreateInstance<TestHeader<HeaderMode::Refuse>>, "refuse",
     "QvTest.HeaderRefuse.1", "QvTest.HeaderRefuse"},
    {&kClsids[2], &com::CreateInstance<TestHeader<HeaderMode::Fail>>, "fail", "QvTest.HeaderFail.1",
     "QvTest.HeaderFail"},
    {&kClsids[3], &com::CreateInstance<TestHeader<HeaderMode::One>>, "one", "QvTest.HeaderOne.1",
     "QvTest.HeaderOne"},
    {&kClsids[4], &com::CreateInstance<TestDoc>, "doc", "QvTest.Doc.1", "QvTest.Doc"},
    {&kClsids[5], &com::CreateInstance<TestDocOne>, "doc one", "QvTest.DocOne.1", "QvTest.DocOne"},
    {&kClsids[6], &com::CreateInstance<TestDocFalse>, "doc false", "QvTest.DocFalse.1",
     "QvTest.DocFalse"},
    {&kClsids[7], &com::CreateInstance<TestNoContent>, "no content", "QvTest.NoContent.1",
     "QvTest.NoContent"},
    {&kClsids[8], &com::CreateInstance<TestSender>, "sender", "QvTest.Sender.1", "QvTest.Sender"},
    {&kClsids[9], &com::CreateInstance<TestEcho>, "echo", "QvTest.Echo.1", "QvTest.Echo"},
    {&kClsids[10], &com::CreateInstance<TestDimeEcho>, "dime echo", "QvTest.DimeEcho.1",
     "QvTest.DimeEcho"},
    {&kClsids[11], &com::CreateInstance<TestGet>, "get", "QvTest.Get.1", "QvTest.Get"},
    {&kClsids[12], &com::CreateInstance<TestHeader<HeaderMode::Unwritable>>, "unwritable",
     "QvTest.HeaderUnwritable.1", "QvTest.HeaderUnwritable"},
};

}  // namespace

// Generates the library's COM entry points from the kClasses table.
QV_COMPONENT_ENTRY_POINTS(kClasses)
