/*
 * Helpers for the end-to-end service tests: a writer and reader for DIME byte streams, accessors
 * that split a raw HTTP reply, a wrapper that parses reply XML and finds the SOAP Body, and
 * Describe, which renders an element tree as a compact string for comparisons. ServicesTest::SetUp
 * registers the components, runs the server's -Service step and copies the shipped WSDLs.
 * StartServer then writes a configuration, launches the server and learns its port from the event
 * log. Exchange and its wrappers each send one HTTP/1.0 request to that port, and TearDown stops
 * the server and checks its exit status.
 */
#include "plugins/tests/e2e/service_client.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/text/text.h"
#include "server/braskel/service_registration.h"
#include "server/http/testing/loopback_client.h"
#include "server/http/testing/test_files.h"
#include "xml/namespaces.h"

namespace testsvc_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Appends value big-endian in the given number of bytes, so Put(out, 0x0102, 2) appends 0x01 then
// 0x02; bytes above that count are dropped.
void Put(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Reads bytes big-endian starting at at; the caller must make sure at + bytes lies within s.
uint32_t Get(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Pads with zero bytes to a multiple of four: a 5-byte field gets 3, while a 4-byte or empty field
// gets none.
void PutPadded(std::string& out, std::string_view field) {
  out.append(field);
  out.append((4 - field.size() % 4) % 4, '\0');
}

// Endpoint entry without header processors, roles or next hop; wsdl is used as given, so it must
// already be a URL.
std::string EndpointXml(const std::string& uri, const std::string& wsdl, const std::string& service,
                        const std::string& port, const std::string& prog_id) {
  return "<endpoint><requestURI>" + uri + "</requestURI><wsdlDocURL>" + wsdl +
         "</wsdlDocURL><wsdlService>" + service + "</wsdlService><wsdlPort>" + port +
         "</wsdlPort><bodyProcessingProgId>" + prog_id +
         "</bodyProcessingProgId><enabled>true</enabled></endpoint>";
}

}  // namespace

// Each record has a 12-byte header: version 1 in the top five bits of the first byte, plus MB (4)
// on the first record and ME (2) on the last, then TNF in the top four bits of the second byte,
// the option, id and type lengths in two bytes each and the data length in four. The four fields
// follow, each padded. A lone record has a first byte of 14, CF is never set, and no records give
// an empty string.
std::string WriteDime(const std::vector<DimeRecord>& records) {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    const DimeRecord& r = records[i];
    const uint32_t flags = (i == 0 ? 4u : 0u) | (i + 1 == records.size() ? 2u : 0u);
    Put(out, 1u << 3 | flags, 1);
    Put(out, uint32_t{r.tnf} << 4, 1);
    Put(out, static_cast<uint32_t>(r.options.size()), 2);
    Put(out, static_cast<uint32_t>(r.id.size()), 2);
    Put(out, static_cast<uint32_t>(r.type.size()), 2);
    Put(out, static_cast<uint32_t>(r.data.size()), 4);
    PutPadded(out, r.options);
    PutPadded(out, r.id);
    PutPadded(out, r.type);
    PutPadded(out, r.data);
  }
  return out;
}

// Also accepts chunked records: after a chunk with CF, the next chunk's fields are appended to the
// same record and its TNF is ignored. MB must be set on exactly the first chunk. flags holds, per
// record, the MB bit of its first chunk plus 2 when its last chunk had ME. Reading stops after the
// first unchunked ME record. Empty or short input, a truncated field, a version other than 1 or
// trailing bytes give nullopt.
std::optional<ReadDimeResult> ReadDime(std::string_view wire) {
  ReadDimeResult result;
  size_t at = 0;
  bool continuing = false;
  auto field = [&](size_t length, std::string* into) {
    const size_t padded = length + (4 - length % 4) % 4;
    if (wire.size() - at < padded) return false;
    if (into) into->append(wire.substr(at, length));
    at += padded;
    return true;
  };
  for (;;) {
    if (wire.size() - at < 12) return std::nullopt;
    const uint8_t first = static_cast<uint8_t>(wire[at]);
    const uint8_t tnf = static_cast<uint8_t>(wire[at + 1]) >> 4;
    const size_t options_length = Get(wire, at + 2, 2), id_length = Get(wire, at + 4, 2),
                 type_length = Get(wire, at + 6, 2), data_length = Get(wire, at + 8, 4);
    at += 12;
    if (first >> 3 != 1) return std::nullopt;
    const bool mb = first & 4, me = first & 2, cf = first & 1;
    if (mb != (result.records.empty() && !continuing)) return std::nullopt;
    if (!continuing) {
      result.records.push_back({});
      result.records.back().tnf = tnf;
      result.flags.push_back(first & 4);
    }
    DimeRecord& r = result.records.back();
    if (!field(options_length, &r.options) || !field(id_length, &r.id) ||
        !field(type_length, &r.type) || !field(data_length, &r.data)) {
      return std::nullopt;
    }
    continuing = cf;
    if (!cf) result.flags.back() |= me ? 2 : 0;
    if (me && !cf) break;
  }
  if (at != wire.size()) return std::nullopt;
  return result;
}

std::string Reply::StatusLine() const { return raw.substr(0, raw.find("\r\n")); }

// The key starts with CRLF so the status line is never matched; the match is case-sensitive, needs
// ": " exactly, and a missing header gives an empty string.
std::string Reply::Header(std::string_view name) const {
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string Reply::Body() const {
  const size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// A parse error caught as an int leaves root_ null, which Body then reports as no Body.
Parsed::Parsed(const std::string& text) {
  try {
    parser_.ParseXmlBuffer(text.data(), text.size(), nullptr);
    root_ = parser_.GetRoot();
  } catch (int) {
    root_ = nullptr;
  }
}

// Only a Body child in the same namespace as an Envelope root counts.
const xml::XmlElement* Parsed::Body() const {
  if (!root_ || root_->GetLocalName() != u"Envelope") return nullptr;
  for (const xml::XmlElementPtr& c : root_->GetChildList()) {
    if (c->GetLocalName() == u"Body" && c->GetNamespaceURI() == root_->GetNamespaceURI()) {
      return c.get();
    }
  }
  return nullptr;
}

std::string Describe(const xml::XmlElement& element) {
  std::string out = "{";
  out.append(text::Narrow(element.GetNamespaceURI())).append("}");
  out.append(text::Narrow(element.GetLocalName()));
  for (const auto& [key, attribute] : element.GetAttributes()) {
    if (attribute->GetNamespaceURI() == xml::kXmlnsNamespace) continue;
    out.append(" {").append(text::Narrow(attribute->GetNamespaceURI())).append("}");
    out.append(text::Narrow(attribute->GetLocalName())).append("=");
    out.append(text::Narrow(attribute->GetValue()));
  }
  if (!element.GetText().empty()) {
    out.append("(").append(text::Narrow(element.GetText())).append(")");
  }
  if (element.GetChildCount() > 0) {
    out += "{";
    for (const xml::XmlElementPtr& c : element.GetChildList()) out += Describe(*c);
    out += "}";
  }
  return out;
}

void ServicesTest::SetUp() {
  BraskelProcessTest::SetUp();
  if (HasFatalFailure()) return;
  for (const char* component :
       {QV_QUENLIN_COMPONENT, QV_DORVISH_COMPONENT, QV_SOAPSTRUCT_COMPONENT, QV_LIKKELON_COMPONENT,
        QV_ORSQUEL_COMPONENT, QV_PELLASCO_COMPONENT}) {
    const std::string command = std::string(QV_REGCOMP) + " -s " + component;
    ASSERT_EQ(system(command.c_str()), 0) << command;
  }
  ASSERT_EQ(Run({"-Service"}), 0);
  // The document root serves the descriptions the build put beside braskel.
  www_ = dir_ / "www";
  fs::create_directories(www_ / "wsdl");
  for (const char* file : {"interopdoc.wsdl", "soap12-test.wsdl"}) {
    fs::copy_file(fs::path(BRASKEL_DOCROOT) / "wsdl" / file, www_ / "wsdl" / file);
  }
}

void ServicesTest::StartServer(const std::vector<std::string>& env) {
  const std::string shipped = "file://" + (www_ / "wsdl").string() + "/";
  const std::string fixtures = std::string("file://") + QV_TEST_SERVICES_TESTDATA + "/";
  // listenPort 0 does not fix a port, which is why the port is read back from the event log below.
  WriteConfig(
      "<listenAddress>127.0.0.1</listenAddress><listenPort>0</listenPort>"
      "<numWorkThreads>3</numWorkThreads><docBasePath>" +
      www_.string() + "</docBasePath><endpointList>" +
      EndpointXml("/interopdoc", shipped + "interopdoc.wsdl", "interopDocSvc", "interopDocPort",
                  "Pellasco2.interop") +
      EndpointXml("/interopdoc12", fixtures + "interopdoc12.wsdl", "interopDocSvc",
                  "interopDocPort12", "Pellasco2.interop") +
      EndpointXml("/soap12/test-doc/*", shipped + "soap12-test.wsdl", "QuorvelOrsquin",
                  "Soap12TestDocPort", "orsquin.doc") +
      EndpointXml("/dimedoc", fixtures + "likkelon.wsdl", "DimeDocService", "DimeDocPort",
                  "tessaval.dimedoc") +
      EndpointXml("/dimedoc12", fixtures + "likkelon.wsdl", "DimeDocService", "DimeDocPort12",
                  "tessaval.dimedoc") +
      "</endpointList>");
  pid_ = Spawn(exe_, {}, std::string(server::kServiceName), std::nullopt, env);
  const std::string prefix = std::string(server::kServiceName) + ": Listening on 127.0.0.1:";
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Polls the event log every 20 ms for up to 30 s, and stoi reads the digits after the prefix; if
  // the spawn gave no positive pid, or no such line appears, the test fails with the log attached.
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    std::istringstream lines(server_testing::ReadFile(event_log_));
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind(prefix, 0) == 0) {
        port_ = static_cast<uint16_t>(std::stoi(l.substr(prefix.size())));
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the server reported no port:\n" << server_testing::ReadFile(event_log_);
}

// A sanitizer finding (a leak) makes the exit status non-zero.
void ServicesTest::TearDown() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(pid_, 60s), 0);
    pid_ = -1;
  }
  BraskelProcessTest::TearDown();
}

Reply ServicesTest::Exchange(const std::string& request) const {
  server_testing::LoopbackClient c(port_);
  EXPECT_TRUE(c.Connected());
  c.Send(request);
  // A reply still incomplete after 120 s is flagged as a failure but returned as far as it was
  // read.
  Reply reply{c.ReadAll(120s)};
  EXPECT_FALSE(c.TimedOut());
  return reply;
}

Reply ServicesTest::Post(const std::string& path, const std::string& content_type,
                         const std::string& body, const std::string& soap_action) const {
  // The SOAPAction header is always sent, even when soap_action is empty.
  return Exchange("POST " + path + " HTTP/1.0\r\nContent-Type: " + content_type +
                  "\r\nSOAPAction: " + soap_action +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

Reply ServicesTest::Soap(int version, const std::string& path, const std::string& body_content,
                         const std::string& soap_action) const {
  // Version 11 selects the SOAP 1.1 content type and namespace; any other value gets SOAP 1.2.
  return Post(path,
              version == 11 ? "text/xml; charset=utf-8" : "application/soap+xml; charset=utf-8",
              Envelope(version, body_content), soap_action);
}

Reply ServicesTest::Get(const std::string& target) const {
  return Exchange("GET " + target + " HTTP/1.0\r\n\r\n");
}

std::string ServicesTest::Envelope(int version, const std::string& body_content,
                                   const std::string& envelope_declarations) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"") +
         (version == 11 ? kSoap11 : kSoap12) + "\"" + envelope_declarations + "><env:Body>" +
         body_content + "</env:Body></env:Envelope>";
}

}  // namespace testsvc_e2e
