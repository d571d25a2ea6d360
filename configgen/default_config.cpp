#include "configgen/default_config.h"

#include <cstdint>

#include "xml/namespaces.h"
#include "xml/utf8.h"
#include "xmldoc/xml_nodes.h"

namespace configgen {

using xml::XmlElement;
using xml::XmlElementPtr;
using xmldoc::AddBoolChild;
using xmldoc::AddChild;
using xmldoc::AddIntChild;
using xmldoc::AddListChild;
using xmldoc::AddNarrowChild;
using xmldoc::AddTextChild;
using xmldoc::AddULongChild;

namespace {

// The default endpoints address this server on port 80.
constexpr std::u16string_view kLocalUrl = u"http://localhost";

std::u16string LocalUrl(std::u16string_view path) { return std::u16string(kLocalUrl).append(path); }

// For example, TestRole(u"B") is the SOAP 1.2 test namespace followed by "/B".
std::u16string TestRole(std::u16string_view node) {
  return std::u16string(xml::kSoap12TestNamespace).append(u"/").append(node);
}

// One row of the endpoint table; the WSDL file is appended to the base.
struct EndpointRow {
  const char* request_uri;
  const char16_t* service;
  const char16_t* port;
  // A bare file name; DefaultEndpoints prefixes it with the WSDL base.
  const char* wsdl_file;
  // Empty for the two routing intermediaries, which have header processors only.
  const char16_t* body_prog_id;
  std::vector<std::u16string> header_prog_ids;
  std::vector<std::u16string> roles;
  std::u16string node_uri;
  std::u16string next_hop_url;
};

// A fresh vector on each call, because DefaultEndpoints moves the vector and string fields out of
// it. Every request URI is distinct (fourteen of them), so no row is dropped when they are put in
// the map. Two rows share interopRoutingSvc and two share QuorvelOrsquin, but only the URI is the
// key.
std::vector<EndpointRow> EndpointRows() {
  // In the order they are entered; the map decides the order written.
  // clang-format off
  return {
      {"/QVSOAPSvrCP", u"QVSOAPSvrMgr", u"QVSOAPSvrMgrPort", "QVSOAPSvrCP.wsdl",
       u"braskel.braskelmgr2", {u"jorvane.jorvex2"}, {}, {}, {}},
      {"/interop", u"interopLab", u"interopTestPort", "interop.wsdl", u"Vaskerin.interop", {}, {},
       {}, {}},
      {"/digauthtest", u"interopLabDA", u"interopPortDA", "soapauthtest.wsdl",
       u"Vaskerin.interop", {u"jorvane.jorvex2"}, {}, {}, {}},
      {"/dime-rpc/tandrel", u"TandrelDIMESvc", u"TandrelDIMERpcPort", "tandrel.wsdl",
       u"tandrelsvc.dimerpc", {u"tandrelhdr.dimerpc"}, {}, {}, {}},
      {"/echohdr", u"interopLabEchoHeader", u"interopPortEchoHdr", "VaskerinC.wsdl",
       u"Vaskerin.interop", {u"VaskerinC.echoheader"}, {}, {}, {}},
      {"/interopB", u"interopLabB", u"interopTestPortB", "interopB.wsdl", u"VaskerinB.interop", {},
       {}, {}, {}},
      {"/interopdoc", u"interopDocSvc", u"interopDocPort", "interopdoc.wsdl", u"Pellasco2.interop",
       {}, {}, {}, {}},
      {"/interop/wsrouter/intermediary", u"interopRoutingSvc", u"interopRoutingSoapPort",
       "qv_ws-rp_int.wsdl", u"", {u"braskel.hastrel2"},
       {LocalUrl(u"/roles/wsrouter/intermediary")}, LocalUrl(u"/interop/wsrouter/intermediary"),
       LocalUrl(u"/placeholder-url")},
      {"/interop/wsrouter/endpoint", u"interopEndpointSvc_WS-Routing",
       u"interopSoapPort_WS-Routing", "qv_ws-rp_end.wsdl", u"Vaskerin.interop",
       {u"braskel.hastrel2", u"VaskerinC.echoheader"}, {}, LocalUrl(u"/interop/wsrouter/endpoint"),
       {}},
      {"/soap12/test-intermediary", u"interopRoutingSvc", u"interopRoutingSoap12Port",
       "qv_ws-rp_int.wsdl", u"", {u"nimbor.doc"}, {TestRole(u"B")},
       LocalUrl(u"/soap12/test-intermediary"), LocalUrl(u"/soap12/test-doc")},
      {"/soap12/test-doc", u"QuorvelOrsquin", u"Soap12TestDocPort", "soap12-test.wsdl",
       u"orsquin.doc", {u"nimbor.doc"}, {TestRole(u"C")}, {}, {}},
      {"/soap12/test-rpc", u"QuorvelOrsquin", u"Soap12TestRpcPort", "soap12-test.wsdl",
       u"orsquin.rpc", {u"nimbor.rpc"}, {TestRole(u"C")}, {}, {}},
      {"/test-rpc-lit", u"QuorvelSoapRpcLitTestSvc", u"Soap11TestRpcLitPort", "test-rpc-lit.wsdl",
       u"orsquin.rpc", {}, {}, {}, {}},
      {"/soap12/test-rpc-lit", u"QuorvelSoapRpcLitTestSvc", u"Soap12TestRpcLitPort",
       "test-rpc-lit.wsdl", u"orsquin.rpc", {}, {}, {}, {}},
  };
  // clang-format on
}

// The children are written in this order. Every path is the directory text followed by a fixed
// suffix: "/srv/bin" gives "/srv/bin/logs/server.log". An empty directory gives root-based paths
// such as "/docroot/".
void AddServerSettings(XmlElement* root, const std::string& dir) {
  AddTextChild(root, u"listenAddress", u"");
  AddIntChild(root, u"listenPort", 80);
  AddIntChild(root, u"numWorkThreads", 8);
  AddIntChild(root, u"maxClients", 16);
  AddIntChild(root, u"clientTimeout", 60);
  AddULongChild(root, u"watchdogInterval", 15);
  AddIntChild(root, u"wsdlCacheSize", 20);
  AddBoolChild(root, u"enableNameLookup", false);
  AddNarrowChild(root, u"docBasePath", dir + "/docroot/");
  AddNarrowChild(root, u"defaultDocument", "default.htm");
  AddBoolChild(root, u"enableServerLog", true);
  AddNarrowChild(root, u"serverLogPath", dir + "/logs/server.log");
  AddBoolChild(root, u"enableTraceLog", false);
  AddNarrowChild(root, u"traceLogPath", dir + "/logs/trace.log");
  AddBoolChild(root, u"enableUserAgentLog", false);
  AddNarrowChild(root, u"userAgentLogPath", dir + "/logs/useragent.log");
  AddULongChild(root, u"logRotationInterval", 0);
}

// The element order here is the order in the file. The three flags take the EndpointRecord
// defaults (enabled true, the others false), because DefaultEndpoints never sets them.
void AddEndpoint(XmlElement* list, const EndpointRecord& r) {
  XmlElement* e = AddChild(list, u"endpoint");
  AddNarrowChild(e, u"requestURI", r.request_uri);
  AddTextChild(e, u"wsdlService", r.wsdl_service);
  AddTextChild(e, u"wsdlPort", r.wsdl_port);
  AddNarrowChild(e, u"wsdlDocURL", r.wsdl_doc_url);
  AddTextChild(e, u"bodyProcessingProgId", r.body_prog_id);
  AddListChild(e, u"headerProcessingProgIds", u"progId", r.header_prog_ids);
  AddListChild(e, u"roles", u"uri", r.roles);
  AddTextChild(e, u"nodeURI", r.node_uri);
  AddTextChild(e, u"nextHopURL", r.next_hop_url);
  AddBoolChild(e, u"enabled", r.enabled);
  AddBoolChild(e, u"enableExplicitTyping", r.explicit_typing);
  AddBoolChild(e, u"enableNodeType", r.node_type);
}

}  // namespace

// Only '/' separates; a backslash is an ordinary byte. "/srv/bin/cuvrel" gives "/srv/bin", while
// "/cuvrel" gives "" (the slash is at 0), and so does "cuvrel" (no slash).
std::string InstallDirectory(std::string_view executable_path) {
  const size_t slash = executable_path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(executable_path.substr(0, slash));
}

std::string WsdlBase(std::string_view install_dir) {
  return "file://" + std::string(install_dir) + "/docroot/wsdl/";
}

// Decodes one code point at a time and rejects the whole string on the first bad one, so an empty
// string is accepted. A decode that consumes nothing (invalid, overlong or cut sequences) fails.
// So do C0 controls including tab and newline, DEL, surrogate halves, and U+FFFE and U+FFFF.
bool IsWritableInstallDirectory(std::string_view install_dir) {
  size_t at = 0;
  while (at < install_dir.size()) {
    char32_t cp = 0;
    const size_t used = xml::Utf8DecodeChar(&cp, install_dir.data() + at, install_dir.size() - at);
    if (used == 0) return false;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;  // no XML characters: the file would not load
    at += used;
  }
  return true;
}

EndpointMap DefaultEndpoints(std::string_view wsdl_base) {
  EndpointMap endpoints;
  // The temporary vector lives for the whole loop. Binding rows by non-const reference lets their
  // fields be moved rather than copied.
  for (EndpointRow& row : EndpointRows()) {
    EndpointRecord r;
    r.request_uri = row.request_uri;
    r.wsdl_doc_url = std::string(wsdl_base) + row.wsdl_file;
    r.wsdl_service = row.service;
    r.wsdl_port = row.port;
    r.body_prog_id = row.body_prog_id;
    r.header_prog_ids = std::move(row.header_prog_ids);
    r.roles = std::move(row.roles);
    r.node_uri = std::move(row.node_uri);
    r.next_hop_url = std::move(row.next_hop_url);
    // The map's pair builds its const key from r.request_uri before it moves r into the value, so
    // the key still holds the URI.
    endpoints.emplace(r.request_uri, std::move(r));
  }
  return endpoints;
}

// The keys are upper case with their dot. The map orders them by char16_t value, so ".DOC" comes
// before ".GIF".
MimeMap DefaultMimeMap() {
  // clang-format off
  return {
      {u".GIF", u"image/gif"},        {u".HTM", u"text/html"},
      {u".HTML", u"text/html"},       {u".TXT", u"text/plain"},
      {u".WSDL", u"text/xml"},        {u".XML", u"text/xml"},
      {u".XSD", u"text/xml"},         {u".JPG", u"image/jpeg"},
      {u".JPEG", u"image/jpeg"},      {u".DOC", u"application/msword"},
      {u".PDF", u"application/pdf"},  {u".RTF", u"application/rtf"},
      {u".TIF", u"image/tiff"},       {u".TIFF", u"image/tiff"},
      {u".ZIP", u"application/zip"},  {u".MPG", u"video/mpeg"},
      {u".MPEG", u"video/mpeg"},      {u".PS", u"application/postscript"},
  };
  // clang-format on
}

XmlElementPtr BuildDefaultConfig(std::string_view install_dir) {
  const std::string dir(install_dir);
  XmlElementPtr root;
  // The root has an empty namespace and an empty prefix.
  XmlElement* r = xmldoc::CreateRootElement(root, u"", u"", u"configuration");
  AddServerSettings(r, dir);

  XmlElement* list = AddChild(r, u"endpointList");
  // The map from DefaultEndpoints lives through the loop, and iterating it writes the endpoints in
  // URI order.
  for (const auto& [uri, record] : DefaultEndpoints(WsdlBase(dir))) AddEndpoint(list, record);

  XmlElement* mime = AddChild(r, u"mimeMappings");
  // Each row becomes an item with extension and mimeType children, in extension order.
  for (const auto& [extension, type] : DefaultMimeMap()) {
    XmlElement* item = AddChild(mime, u"item");
    AddTextChild(item, u"extension", extension);
    AddTextChild(item, u"mimeType", type);
  }
  return root;
}

}  // namespace configgen
