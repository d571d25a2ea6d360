// The DIME echo service behind a running braskel: DIME requests written
// and answers read here, byte for byte, under SOAP 1.1 and 1.2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "plugins/tests/e2e/service_client.h"
#include "server/http/testing/test_files.h"

namespace testsvc_e2e {
namespace {

using server_testing::MemoryKb;
using server_testing::Pattern;

// These are the namespaces of the interop attachment operations and of the ref:location attribute
// that names an attachment.
constexpr char kAtt[] = "http://soapinterop.org/attachments/xsd";
constexpr char kRef[] = "http://schemas.xmlsoap.org/ws/2002/04/reference/";

// Holds the SOAP version, the path it is served on, and the envelope namespace, which also becomes
// the DIME type of the envelope record.
struct Version {
  int number;
  const char* path;
  const char* envelope;
};
const Version kVersions[] = {{11, "/dimedoc", kSoap11}, {12, "/dimedoc12", kSoap12}};

// Standard padded base64, used to build the expected text of EchoAttachmentAsBase64. Each 3 input
// bytes become 4 digits; a final group of 2 bytes gives one '=' and a group of 1 byte gives two.
// So "hello" (5 bytes) gives "aGVs" and then "bG8=".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes of the last group stay zero, and the digits they would feed are replaced by
    // '=' below.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// ^uuid:[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$
bool IsUuidId(const std::string& id) {
  // A valid id has 41 characters: the 5-character "uuid:" prefix plus 36 made of 32 hex digits and
  // 4 dashes. rfind at position 0 checks only the prefix.
  if (id.size() != 41 || id.rfind("uuid:", 0) != 0) return false;
  for (size_t i = 5; i < id.size(); ++i) {
    // at is the offset after the prefix. Dashes must sit at offsets 8, 13, 18 and 23, and every
    // other place needs an uppercase hex digit, so lowercase ids fail.
    const size_t at = i - 5;
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// An answer: its DIME records (none for an XML answer), its envelope's Body
// as Describe writes it, and its fault as "code|text" ("code|text|lang" for
// SOAP 1.2).
struct Answer {
  std::string status;
  std::vector<DimeRecord> records;
  std::vector<uint8_t> flags;
  std::string envelope;
  std::string body;
  std::string fault;
};

Answer Read(const Reply& reply, const Version& v) {
  Answer a;
  a.status = reply.StatusLine();
  // For an XML answer the envelope is the HTTP body itself; a DIME answer replaces it below with
  // its first record.
  a.envelope = reply.Body();
  if (reply.Header("Content-Type") == "application/dime") {
    auto dime = ReadDime(reply.Body());
    if (!dime || dime->records.empty()) {
      // A DIME answer that does not parse, or has no records, ends here with a marker body that no
      // expectation matches.
      a.body = "<bad DIME>";
      return a;
    }
    a.records = dime->records;
    a.flags = dime->flags;
    // The first record carries the SOAP envelope, and attachments follow from index 1.
    a.envelope = a.records[0].data;
  }
  const Parsed parsed(a.envelope);
  const xml::XmlElement* body = parsed.Body();
  if (!body) {
    // The raw reply is capped at 2000 characters so that a large attachment does not flood the
    // failure message.
    a.body = "<unparsed> " + reply.raw.substr(0, 2000);
    return a;
  }
  a.body = Describe(*body);
  const std::u16string env = text::Widen(v.envelope);
  if (const xml::XmlElement* fault = body->FindChild(u"Fault", env)) {
    auto text_of = [](const xml::XmlElement* e) {
      return e ? text::Narrow(e->GetText()) : std::string("<none>");
    };
    if (v.number == 11) {
      // SOAP 1.1 fault children are unqualified, hence the empty namespace.
      const std::string code = text_of(fault->FindChild(u"faultcode", u""));
      // The prefix up to ':' is dropped. With no ':', find gives npos and npos + 1 wraps to 0, so
      // the whole code is kept; "soap:Client" and "Client" both give "Client".
      a.fault =
          code.substr(code.find(':') + 1) + "|" + text_of(fault->FindChild(u"faultstring", u""));
    } else {
      const xml::XmlElement* code = fault->FindChild(u"Code", env);
      const xml::XmlElement* reason = fault->FindChild(u"Reason", env);
      const xml::XmlElement* text = reason ? reason->FindChild(u"Text", env) : nullptr;
      const std::string value = text_of(code ? code->FindChild(u"Value", env) : nullptr);
      std::u16string lang;
      // xml:lang lives in the fixed XML namespace. A missing attribute leaves lang empty, which
      // gives a trailing "|".
      if (text) text->GetAttributeValue(u"http://www.w3.org/XML/1998/namespace", u"lang", &lang);
      a.fault = value.substr(value.find(':') + 1) + "|" + text_of(text) + "|" + text::Narrow(lang);
    }
  }
  return a;
}

std::string ProcessingFault(const Version& v) {
  // Matches Read's format: code|text for SOAP 1.1 and code|text|lang for SOAP 1.2.
  return v.number == 11 ? "Client|Message processing failed."
                        : "Sender|Message processing failed.|en";
}

std::string FaultStatus(const Version& v) {
  // A SOAP 1.1 fault goes out as 500, and the SOAP 1.2 Sender fault as 400.
  return v.number == 11 ? "HTTP/1.0 500 Internal Server Error" : "HTTP/1.0 400 Bad Request";
}

// Wraps content in the operation element and declares both the iop and ref prefixes on it, so the
// content can use them.
std::string Operation(const std::string& name, const std::string& content) {
  return "<iop:" + name + " xmlns:iop=\"" + kAtt + "\" xmlns:ref=\"" + kRef + "\">" + content +
         "</iop:" + name + ">";
}

std::string In(const std::string& id) { return "<iop:In ref:location=\"" + id + "\"/>"; }

// The Body of an answer holding `response` (an operation's response
// element with its content as Describe writes it).
std::string BodyWith(const Version& v, const std::string& response) {
  // For example, a response "X" gives "{envelope}Body{{att}X}", with the response element in the
  // attachments namespace.
  return "{" + std::string(v.envelope) + "}Body{{" + kAtt + "}" + response + "}";
}

std::string Out(const std::string& name, const std::string& id) {
  // The Describe form of a response element whose ref:location names the given id.
  return "{" + std::string(kAtt) + "}" + name + " {" + kRef + "}location=" + id;
}

class DimeEchoTest : public ServicesTest {
 protected:
  Answer Dime(const Version& v, const std::string& operation,
              const std::vector<DimeRecord>& attachments) const {
    // The envelope record comes first, with TNF 2, the envelope namespace as its type and no id;
    // the attachments follow in the order given.
    std::vector<DimeRecord> records = {{"", v.envelope, 2, "", Envelope(v.number, operation)}};
    records.insert(records.end(), attachments.begin(), attachments.end());
    return Read(Post(v.path, "application/dime", WriteDime(records)), v);
  }
  Answer Xml(const Version& v, const std::string& operation) const {
    // A plain SOAP request with no DIME, so the service gets no attachments.
    return Read(Soap(v.number, v.path, operation), v);
  }
};

// The length 7 is given explicitly because the literal holds NUL bytes, which would otherwise end
// the string early.
const DimeRecord kFirst{"cid:first", "image/png", 1,
                        std::string("\x00\x07\x00\x03"
                                    "abc",
                                    7),
                        Pattern(5000, 1)};
const DimeRecord kSecond{"urn:second", "http://example.org/type", 2, "", Pattern(3, 2)};
// An attachment with no data.
const DimeRecord kThird{"third", "text/plain", 1, "", ""};

TEST_F(DimeEchoTest, EchoAttachmentAndAttachmentsReturnThemByteForByte) {
  StartServer();
  ASSERT_NE(port_, 0);
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.number);
    Answer a = Dime(v, Operation("EchoAttachment", In(kFirst.id)), {kFirst, kSecond});
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
    // Only the referenced attachment is echoed: the answer has two records, the envelope and
    // kFirst, though kSecond was also sent.
    EXPECT_EQ(a.body, BodyWith(v, "EchoAttachmentResponse{" + Out("Out", kFirst.id) + "}"));
    ASSERT_EQ(a.records.size(), 2u) << a.envelope;
    EXPECT_EQ(a.flags, (std::vector<uint8_t>{4, 2}));
    EXPECT_EQ(a.records[0].tnf, 2);
    EXPECT_EQ(a.records[0].type, v.envelope);
    EXPECT_EQ(a.records[0].id, "");
    // operator== compares the whole record, while the failure message prints only id, type and
    // size.
    EXPECT_TRUE(a.records[1] == kFirst) << "id " << a.records[1].id << " type " << a.records[1].type
                                        << " size " << a.records[1].data.size();

    // An id the request does not carry.
    a = Dime(v, Operation("EchoAttachment", In("cid:absent")), {kFirst});
    EXPECT_EQ(a.status, FaultStatus(v));
    EXPECT_EQ(a.fault, ProcessingFault(v)) << a.envelope;

    a = Dime(v, Operation("EchoAttachments", ""), {kFirst});
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
    EXPECT_EQ(a.body, BodyWith(v, "EchoAttachmentsResponse"));
    EXPECT_TRUE(a.records.empty());  // nothing to attach: an XML answer

    // Three items in an order of their own, back in that order.
    a = Dime(v,
             Operation("EchoAttachments",
                       "<iop:Item ref:location=\"third\"/><iop:Other/>"
                       "<iop:Item ref:location=\"cid:first\"/><iop:Item/>"
                       "<iop:Item ref:location=\"urn:second\"/>"),
             {kFirst, kSecond, kThird});
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
    EXPECT_EQ(a.body, BodyWith(v, "EchoAttachmentsResponse{" + Out("Item", "third") +
                                      Out("Item", "cid:first") + Out("Item", "urn:second") + "}"));
    // Each item declares the prefix of its own reference.
    size_t declared = 0;
    // Finds each Item start tag; ++at steps past the current match so that the next find moves on.
    for (size_t at = 0; (at = a.envelope.find("<iop:Item ", at)) != std::string::npos; ++at) {
      // The tag runs up to the next '>', which covers all of its attributes.
      const std::string tag = a.envelope.substr(at, a.envelope.find('>', at) - at);
      declared += tag.find(std::string(" xmlns:ref=\"") + kRef + "\"") != std::string::npos;
    }
    EXPECT_EQ(declared, 3u) << a.envelope;
    // Records follow the order of the Item references, not the order in which the attachments were
    // sent. The Other element and the Item with no location add nothing.
    ASSERT_EQ(a.records.size(), 4u);
    EXPECT_TRUE(a.records[1] == kThird);
    EXPECT_TRUE(a.records[2] == kFirst);
    EXPECT_TRUE(a.records[3] == kSecond);

    // Unreferenced attachments come back after the envelope, in the order they were sent.
    a = Dime(v, Operation("EchoUnrefAttachments", ""), {kSecond, kFirst});
    EXPECT_EQ(a.body, BodyWith(v, "EchoUnrefAttachmentsResponse"));
    ASSERT_EQ(a.records.size(), 3u);
    EXPECT_TRUE(a.records[1] == kSecond);
    EXPECT_TRUE(a.records[2] == kFirst);

    // With no attachments sent, the answer is XML and has no records.
    a = Xml(v, Operation("EchoUnrefAttachments", ""));
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
    EXPECT_EQ(a.body, BodyWith(v, "EchoUnrefAttachmentsResponse"));
    EXPECT_TRUE(a.records.empty());
  }
}

TEST_F(DimeEchoTest, Base64BothWays) {
  StartServer();
  ASSERT_NE(port_, 0);
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.number);
    // The attachment's bytes return as base64 text in Out.
    Answer a = Dime(v, Operation("EchoAttachmentAsBase64", In(kFirst.id)), {kFirst});
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
    EXPECT_EQ(a.body, BodyWith(v, "EchoAttachmentAsBase64Response{{" + std::string(kAtt) + "}Out(" +
                                      Base64(kFirst.data) + ")}"));

    // A newline inside the base64 text makes the service fault, while empty text yields a
    // zero-length attachment.
    struct Case {
      std::string in;
      std::string bytes;  // "<fault>" for the fault
    } cases[] = {{"aGVsbG8=", "hello"}, {"", ""}, {"aGVs\nbG8=", "<fault>"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.in);
      a = Xml(v, Operation("EchoBase64AsAttachment", "<iop:In>" + c.in + "</iop:In>"));
      if (c.bytes == "<fault>") {
        EXPECT_EQ(a.status, FaultStatus(v));
        EXPECT_EQ(a.fault, ProcessingFault(v)) << a.envelope;
        continue;
      }
      EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
      ASSERT_EQ(a.records.size(), 2u) << a.envelope;
      const DimeRecord& r = a.records[1];
      // The service names the new attachment with an uppercase uuid id, which the Out reference
      // must repeat.
      EXPECT_TRUE(IsUuidId(r.id)) << r.id;
      EXPECT_EQ(r.type, "application/octetstream");
      EXPECT_EQ(r.tnf, 1);
      EXPECT_EQ(r.data, c.bytes);
      EXPECT_EQ(a.body, BodyWith(v, "EchoBase64AsAttachmentResponse{" + Out("Out", r.id) + "}"));
    }
  }
}

TEST_F(DimeEchoTest, AttachmentAsStringDecodesTextTypes) {
  StartServer();
  ASSERT_NE(port_, 0);
  // The ISO-8859-1 and dashless UTF16 types answer with an Out that has no text rather than a
  // fault. The image type and UTF-16 data holding a NUL character both fault.
  struct Case {
    const char* what;
    std::string type;
    std::string bytes;
    std::string out;  // "<fault>" for the fault
  } cases[] = {
      {"UTF-16 with a BOM", "text/plain; charset=UTF-16", std::string("\xFF\xFE\x41\x00", 4),
       "\xEF\xBB\xBF"
       "A"},
      {"no charset", "text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ISO-8859-1", "text/plain; charset=ISO-8859-1", "abc", ""},
      {"UTF16", "Text/Plain; charset=UTF16", "abc", ""},
      {"image", "image/gif", "GIF89a", "<fault>"},
      {"UTF-16 holding NUL", "text/plain; charset=utf-16", std::string("A\0\0\0", 4), "<fault>"},
  };
  for (const Version& v : kVersions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(v.number) + " " + c.what);
      const Answer a =
          Dime(v, Operation("EchoAttachmentAsString", In("t")), {{"t", c.type, 1, "", c.bytes}});
      if (c.out == "<fault>") {
        EXPECT_EQ(a.status, FaultStatus(v));
        EXPECT_EQ(a.fault, ProcessingFault(v)) << a.envelope;
        continue;
      }
      EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
      EXPECT_EQ(a.body, BodyWith(v, "EchoAttachmentAsStringResponse{{" + std::string(kAtt) +
                                        "}Out" + (c.out.empty() ? "" : "(" + c.out + ")") + "}"));
    }
  }
}

// A 10 MB attachment comes back byte-identical while the server's peak
// resident memory stays near flat: the copy streams through temporary
// storage. AddressSanitizer's quarantine is kept small so that freed memory
// counts as freed.
TEST_F(DimeEchoTest, LargeAttachmentIsEchoedWithoutBeingHeld) {
  // Any existing ASAN_OPTIONS are kept, and the quarantine limits are appended after a ':'
  // separator.
  const char* asan = std::getenv("ASAN_OPTIONS");
  StartServer({"ASAN_OPTIONS=" + std::string(asan ? asan : "") +
               ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  ASSERT_NE(port_, 0);
  // Only SOAP 1.1 is measured.
  const Version& v = kVersions[0];
  // The first exchange makes the one-time allocations of the path.
  Answer a = Dime(v, Operation("EchoAttachment", In("warm")),
                  {{"warm", "application/octet-stream", 1, "", Pattern(300000, 3)}});
  ASSERT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
  // 10 << 20 is 10,485,760 bytes.
  const DimeRecord big{"big", "application/octet-stream", 1, "", Pattern(10 << 20, 4)};
  // VmHWM is the process's peak resident set size in kB, so it never falls; the difference
  // measures how far this one exchange pushed the peak.
  const long before = MemoryKb(pid_, "VmHWM");
  ASSERT_GT(before, 0);
  a = Dime(v, Operation("EchoAttachment", In("big")), {big});
  const long after = MemoryKb(pid_, "VmHWM");
  EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << a.envelope;
  ASSERT_EQ(a.records.size(), 2u);
  // A whole-string comparison: a mismatch would print megabytes.
  EXPECT_TRUE(a.records[1] == big) << "size " << a.records[1].data.size();
  // 3 * 1024 kB is 3 MB, under a third of the attachment's size.
  EXPECT_LT(after - before, 3 * 1024) << "kB of peak growth for a 10 MB attachment";
}

}  // namespace
}  // namespace testsvc_e2e
