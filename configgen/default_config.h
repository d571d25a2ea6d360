// The default configuration of a fresh installation: the server settings, the
// endpoint records and the MIME rows that `cuvrel` writes beside itself, built
// as a document for the indented file writer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_element.h"

namespace configgen {

inline constexpr char kConfigFileName[] = "brevla-config.xml";

// One default endpoint, in the fields the file names.
struct EndpointRecord {
  std::string request_uri;
  std::string wsdl_doc_url;
  std::u16string wsdl_service;
  std::u16string wsdl_port;
  std::u16string body_prog_id;
  std::vector<std::u16string> header_prog_ids;
  std::u16string next_hop_url;
  std::vector<std::u16string> roles;
  std::u16string node_uri;
  bool enabled = true;
  bool explicit_typing = false;
  bool node_type = false;
};

// Keyed by request URI in byte order ("/QVSOAPSvrCP" before "/digauthtest"),
// which is the order the file lists them in.
using EndpointMap = std::map<std::string, EndpointRecord>;
// Extension (with its dot, upper case) to media type, in extension order.
using MimeMap = std::map<std::u16string, std::u16string>;

// The text of `executablePath` before its last '/' (empty when there is none,
// or for an executable in "/").
std::string InstallDirectory(std::string_view executable_path);
// "file://" + installDir + "/docroot/wsdl/".
std::string WsdlBase(std::string_view install_dir);

// True when `installDir` can stand in the file and be read back as the same
// bytes: valid UTF-8 (no encoded surrogates) without control characters,
// U+FFFE or U+FFFF.
// Anything else would name another directory, or make the file unreadable.
bool IsWritableInstallDirectory(std::string_view install_dir);

// The fourteen default endpoints, their WSDL documents under `wsdlBase`.
EndpointMap DefaultEndpoints(std::string_view wsdl_base);
// The eighteen default MIME rows.
MimeMap DefaultMimeMap();

// The whole document for `installDir`, which the caller has checked with
// IsWritableInstallDirectory.
xml::XmlElementPtr BuildDefaultConfig(std::string_view install_dir);

}  // namespace configgen
