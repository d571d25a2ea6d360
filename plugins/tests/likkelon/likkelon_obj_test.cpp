// The DIME echo service over a scripted message: copies that fail part way,
// attachments too large or of untold size to read, and text decoding.
#include "plugins/tests/likkelon/likkelon_obj.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/storage/testing/faulty_storage.h"
#include "platform/text/text.h"
#include "plugins/tests/testing/service_message.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"

namespace testsvc {
namespace {

using storage::testing::FaultPlan;
using testsvc_testing::BytesOf;
using testsvc_testing::ContentWith;
using testsvc_testing::ServiceMessage;
using testsvc_testing::StorageWith;

// Wraps `operation` in a SOAP 1.1 Body that declares the iop and ref prefixes the requests use.
std::u16string Body(std::u16string_view operation) {
  return u"<SOAP-ENV:Body xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         u"xmlns:iop=\"http://soapinterop.org/attachments/xsd\" "
         u"xmlns:ref=\"http://schemas.xmlsoap.org/ws/2002/04/reference/\">" +
         std::u16string(operation) + u"</SOAP-ENV:Body>";
}

// Builds an operation whose single "In" references attachment `id`, the form ReferencedId reads.
std::u16string Referencing(std::u16string_view operation, std::u16string_view id) {
  return Body(u"<iop:" + std::u16string(operation) + u"><iop:In ref:location=\"" +
              std::u16string(id) + u"\"/></iop:" + std::u16string(operation) + u">");
}

ComPtr<ServiceMessage> Message(std::u16string body) {
  const ComPtr<ServiceMessage> m = com::MakeComObject<ServiceMessage>();
  m->body = std::move(body);
  return m;
}

void Serve(ServiceMessage& m) {
  const ComPtr<LikkelonObj> service = com::MakeComObject<LikkelonObj>();
  VARIANT_BOOL result = VARIANT_FALSE;
  // S_OK and a true result are expected even when the service fails, because failure shows only as
  // a fault on the message.
  ASSERT_EQ(service->OnProcessBody(m.AsArgument(), &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
}

bool Faulted(const ServiceMessage& m) {
  // True only for exactly one fault with the service's failure text and no body ever set.
  return m.faults.size() == 1 && m.faults[0].text == u"Message processing failed." && !m.body_set;
}

// The text of the answer's "Out", or "<none>".
std::u16string OutText(const ServiceMessage& m) {
  xml::XmlParser parser;
  parser.Parse(m.response_body, nullptr);
  const xml::XmlElement* body = parser.GetRoot();
  // The root is the Body. Anything other than one child, the operation's response, counts as no
  // answer.
  if (!body || body->GetChildCount() != 1) return u"<none>";
  const xml::XmlElement* out =
      body->GetChildList()[0]->FindChild(u"Out", xml::kInteropAttachmentsNamespace);
  return out ? out->GetText() : u"<none>";
}

std::shared_ptr<FaultPlan> Plan() { return std::make_shared<FaultPlan>(); }

ComPtr<IUnknown> FaultyWith(const std::string& bytes, std::shared_ptr<FaultPlan> plan) {
  ComPtr<IStorage> real = StorageWith(bytes);
  // The wrapped storage shares `plan`, so faults set on the plan after wrapping still take effect.
  return ComPtr<IUnknown>::Adopt(new storage::testing::FaultyStorage(real, std::move(plan)));
}

// A read that fails or comes back short part way through the copy, and a
// stream whose size cannot be told: the fault, never a truncated echo.
TEST(LikkelonObj, ACopyFailingPartWayGivesTheFault) {
  // A copy reads these 10000 bytes as 4096, 4096 and 1808, so a fault at 5000 lands part way
  // through. ReadWhole asks for all 10000 in one read, so a budget of 100 fails that first read.
  const std::string bytes(10000, 'x');
  struct Case {
    const char* what;
    std::u16string operation;
    void (*plan)(FaultPlan&);
  } cases[] = {
      {"read fails", u"EchoAttachment", [](FaultPlan& p) { p.read_budget = 5000; }},
      {"read short", u"EchoAttachment",
       [](FaultPlan& p) {
         p.read_budget = 5000;
         p.short_count = true;
       }},
      {"size untold", u"EchoAttachment", [](FaultPlan& p) { p.stat = E_FAIL; }},
      {"no stream", u"EchoAttachment", [](FaultPlan& p) { p.open_stream = STG_E_FILENOTFOUND; }},
      {"base64 read short", u"EchoAttachmentAsBase64",
       [](FaultPlan& p) {
         p.read_budget = 5000;
         p.short_count = true;
       }},
      {"base64 size untold", u"EchoAttachmentAsBase64", [](FaultPlan& p) { p.stat = E_FAIL; }},
      {"string read fails", u"EchoAttachmentAsString", [](FaultPlan& p) { p.read_budget = 100; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = Plan();
    const ComPtr<ServiceMessage> m = Message(Referencing(c.operation, u"a"));
    // The attachment is added with no content first, then given the faulty storage.
    m->request_attachments.push_back({u"a", u"text/plain", 1, nullptr});
    m->request_attachments[0].content = FaultyWith(bytes, plan);
    // The plan is filled only after the storage is wrapped; because the pointer is shared, the
    // storage sees it.
    c.plan(*plan);
    Serve(*m.Get());
    EXPECT_TRUE(Faulted(*m.Get()));
    // A failed copy leaves no response attachment.
    EXPECT_TRUE(m->response_attachments.empty());
  }
}

// The same walk copies whole attachments and stops at the one that fails,
// keeping those before it.
TEST(LikkelonObj, UnreferencedEchoStopsAtTheFailingCopy) {
  auto plan = Plan();
  const ComPtr<ServiceMessage> m = Message(Body(u"<iop:EchoUnrefAttachments/>"));
  m->request_attachments.push_back({u"one", u"text/plain", 1, ContentWith("first")});
  m->request_attachments.push_back(
      {u"two", u"image/png", 2, FaultyWith(std::string(9000, 'y'), plan)});
  // The 9000 bytes of the second attachment need reads of 4096, 4096 and 808, so a budget of 4096
  // cannot cover its copy. The first attachment is copied before that.
  plan->read_budget = 4096;
  Serve(*m.Get());
  EXPECT_TRUE(Faulted(*m.Get()));
  // The first copy stays on the response even though the walk ended in a fault.
  ASSERT_EQ(m->response_attachments.size(), 1u);
  EXPECT_EQ(m->response_attachments[0].id, u"one");
  EXPECT_EQ(BytesOf(m->response_attachments[0].content.Get()), "first");
}

TEST(LikkelonObj, AnAttachmentAboveTheReadLimitIsRefused) {
  for (const char16_t* operation : {u"EchoAttachmentAsBase64", u"EchoAttachmentAsString"}) {
    SCOPED_TRACE(text::Narrow(operation));
    const ComPtr<ServiceMessage> m = Message(Referencing(operation, u"big"));
    m->request_attachments.push_back(
        {u"big", u"text/plain", 1, ContentWith(std::string(kMaxAttachmentReadBytes + 1, 'z'))});
    Serve(*m.Get());
    EXPECT_TRUE(Faulted(*m.Get()));
  }
}

TEST(LikkelonObj, AttachmentAsStringDecodesByTypeAndCharset) {
  struct Case {
    std::u16string type;
    std::string bytes;
    std::u16string out;  // "<fault>" for the fault
  } cases[] = {
      {u"text/plain; charset=UTF-16", std::string("\xFF\xFE\x41\x00", 4), u"\uFEFFA"},
      {u"text/plain", "caf\xC3\xA9", u"caf\u00E9"},
      {u"text/plain; charset=ISO-8859-1", "abc", u""},
      {u"Text/Plain; charset=UTF16", "abc", u""},
      {u"image/gif", "GIF89a", u"<fault>"},
      {u"application/octet-stream; charset=utf-8", "abc", u"<fault>"},
      // Characters XML cannot carry would make the answer unreadable.
      {u"text/plain; charset=utf-16", std::string("A\0\0\0", 4), u"<fault>"},
      {u"text/plain", std::string("a\x01", 2), u"<fault>"},
  };
  // The cases cover several rules. The UTF-16 byte-order mark is kept, and a type with no charset
  // is read as US-ASCII through UTF-8. An unknown charset, or "UTF16", gives empty text without a
  // fault. Non-text types fault even with a charset, and U+0000 or 0x01 fault because XML cannot
  // carry them.
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Narrow(c.type));
    const ComPtr<ServiceMessage> m = Message(Referencing(u"EchoAttachmentAsString", u"t"));
    m->request_attachments.push_back({u"t", c.type, 1, ContentWith(c.bytes)});
    Serve(*m.Get());
    // "<fault>" cannot be a real output of these cases, so it marks the failing ones.
    if (c.out == u"<fault>") {
      EXPECT_TRUE(Faulted(*m.Get()));
    } else {
      EXPECT_TRUE(m->faults.empty());
      EXPECT_EQ(OutText(*m.Get()), c.out);
    }
  }
}

TEST(LikkelonObj, Base64AsAttachmentMakesANewAttachment) {
  struct Case {
    std::u16string in;
    std::string bytes;  // "<fault>" for the fault
  } cases[] = {
      {u"aGVsbG8=", "hello"},
      {u"", ""},
      {u"aGVs\nbG8=", "<fault>"},
      {u"aGVsbG8", "<fault>"},
  };
  // "aGVsbG8=" decodes to "hello", and empty input gives an empty attachment. The decoder refuses
  // an embedded newline and missing padding.
  for (const Case& c : cases) {
    SCOPED_TRACE(text::Narrow(c.in));
    const ComPtr<ServiceMessage> m = Message(Body(u"<iop:EchoBase64AsAttachment><iop:In>" + c.in +
                                                  u"</iop:In></iop:EchoBase64AsAttachment>"));
    Serve(*m.Get());
    if (c.bytes == "<fault>") {
      EXPECT_TRUE(Faulted(*m.Get()));
      EXPECT_TRUE(m->response_attachments.empty());
      continue;
    }
    ASSERT_EQ(m->response_attachments.size(), 1u);
    const testsvc_testing::Attachment& a = m->response_attachments[0];
    EXPECT_EQ(a.type, u"application/octetstream");
    EXPECT_EQ(a.tnf, 1);
    // The 41 characters are the five of "uuid:" and 36 after them.
    EXPECT_EQ(a.id.size(), 41u);
    EXPECT_TRUE(a.id.starts_with(u"uuid:"));
    EXPECT_EQ(BytesOf(a.content.Get()), c.bytes);
    // The answer must reference the new attachment by its id.
    EXPECT_NE(m->response_body.find(u"ref:location=\"" + a.id + u"\""), std::u16string::npos)
        << text::Narrow(m->response_body);
  }
}

}  // namespace
}  // namespace testsvc
