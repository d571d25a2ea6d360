/*
 * Reads the server's XML configuration into ServerSettings and a ConfigSnapshot, writes the same
 * data back as a file, and provides small helpers for ports, the watchdog period and default
 * paths. LoadConfig loads the document with a size cap and reads the settings one by one in a
 * fixed order, applying defaults. It stops early on a bad server boolean, then rebuilds the MIME
 * map and the endpoint table and appends notes about values that cannot be served. Saving runs the
 * other way: BuildConfigDocument, then DocumentFileText, then the size check, then a whole-file
 * replace through any links.
 */
#include "server/http/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file/atomic_file.h"
#include "platform/text/text.h"
#include "xmldoc/xml_nodes.h"

namespace server {

using xml::XmlElement;
using xml::XmlElementPtr;
using xmldoc::ChildrenNamed;
using xmldoc::CreateChildElement;
using xmldoc::CreateRootElement;
using xmldoc::DocumentFileText;
using xmldoc::FindChildNamed;
using xmldoc::GetNodeBool;
using xmldoc::GetNodeInt;
using xmldoc::GetNodeText;
using xmldoc::GetNodeTextNarrow;
using xmldoc::GetNodeULong;
using xmldoc::LoadXmlFile;
using xmldoc::SetNodeBool;
using xmldoc::SetNodeInt;
using xmldoc::SetNodeTextNarrow;
using xmldoc::SetNodeULong;

// The MIME index is built from mime_map as it stands at this call. The result is handed out as
// const, so readers cannot change either one afterwards.
ConfigSnapshotPtr PrepareForReaders(std::shared_ptr<ConfigSnapshot> snapshot) {
  snapshot->mime_index.Build(snapshot->mime_map);
  return snapshot;
}

// The map is allocated once and never freed, so the returned reference stays valid even during
// static destruction. Its keys are upper case, matching how ReadMimeMap folds configured
// extensions.
const MimeMap& BuiltInMimeMap() {
  // clang-format off
  static const MimeMap* const kMap = new MimeMap{
      {".GIF", "image/gif"},
      {".HTM", "text/html"},
      {".HTML", "text/html"},
      {".TXT", "text/plain"},
      {".WSDL", "text/xml"},
      {".XML", "text/xml"},
      {".XSD", "text/xml"},
      {".JPG", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {".DOC", "application/msword"},
      {".PDF", "application/pdf"},
      {".RTF", "application/rtf"},
      {".TIF", "image/tiff"},
      {".TIFF", "image/tiff"},
      {".ZIP", "application/zip"},
      {".MPG", "video/mpeg"},
      {".MPEG", "video/mpeg"},
      {".PS", "application/postscript"},
  };
  // clang-format on
  return *kMap;
}

// Equal only when all three paths and all three switches match.
bool operator==(const LogSettings& a, const LogSettings& b) {
  return a.server_log_path == b.server_log_path && a.enable_server_log == b.enable_server_log &&
         a.user_agent_log_path == b.user_agent_log_path &&
         a.enable_user_agent_log == b.enable_user_agent_log &&
         a.trace_log_path == b.trace_log_path && a.enable_trace_log == b.enable_trace_log;
}

// Examples: 8080 gives 8080, 0 gives 0, and both -1 and 70000 give nullopt.
std::optional<uint16_t> ListenPortFor(int listen_port) {
  if (listen_port < 0 || listen_port > 65535) return std::nullopt;
  return static_cast<uint16_t>(listen_port);
}

// The product is formed in 64 bits so large inputs cannot wrap. Examples: 30 gives 30000; 0 is
// clamped up to 10; 4294967295 gives about 4.29e12, which is clamped down to 0x7FFFFFFF.
uint32_t WatchdogPeriodMs(uint32_t watchdog_interval_seconds) {
  const uint64_t ms = uint64_t{watchdog_interval_seconds} * 1000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, kMinTimerPeriodMs, kMaxTimerPeriodMs));
}

// Examples: "/usr/bin/srv" gives "/usr/bin", "/srv" gives "/", and "srv" gives ".".
std::string ExecutableDirectory(const std::string& executable_path) {
  const size_t slash = executable_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return executable_path.substr(0, slash);
}

// A trailing slash is not doubled: "/" gives "/docroot/" and "/opt/x" gives "/opt/x/docroot/". An
// empty directory falls through to "/docroot/".
std::string DefaultDocBasePath(const std::string& executable_dir) {
  if (!executable_dir.empty() && executable_dir.back() == '/') return executable_dir + "docroot/";
  return executable_dir + "/docroot/";
}

namespace {

// ---- Reading ----------------------------------------------------------------

// Reads a boolean element when present. False only for a present element with
// a text other than the four words.
[[nodiscard]] bool ReadOptionalBool(const XmlElement& parent, std::u16string_view name,
                                    bool* value) {
  // An absent element leaves *value untouched. That is why LoadConfig sets each switch to false
  // before reading it.
  const XmlElement* e = FindChildNamed(parent, name);
  return e == nullptr || GetNodeBool(value, *e);
}

// A server setting: a bad value is noted by name (its text stays out of the
// log).
[[nodiscard]] bool ReadSettingBool(const XmlElement& root, std::u16string_view name, bool* value,
                                   std::vector<std::string>* notes) {
  // On a bad value the note names only the element, and *value keeps whatever the parser left.
  if (ReadOptionalBool(root, name, value)) return true;
  if (notes != nullptr) {
    notes->push_back(text::Narrow(name) + " is not one of 1, true, 0, false");
  }
  return false;
}

// False when the element is absent or its text cannot be read. Callers use that false to apply a
// default or to drop an endpoint.
bool ReadNarrow(const XmlElement& parent, std::u16string_view name, std::string* value) {
  const XmlElement* e = FindChildNamed(parent, name);
  return e != nullptr && GetNodeTextNarrow(value, *e);
}

bool ReadWide(const XmlElement& parent, std::u16string_view name, std::u16string* value) {
  const XmlElement* e = FindChildNamed(parent, name);
  return e != nullptr && GetNodeText(value, *e);
}

// Both an absent element and a text GetNodeInt refuses leave the default in *value.
void ReadInt(const XmlElement& root, std::u16string_view name, int default_value, int* value) {
  const XmlElement* e = FindChildNamed(root, name);
  if (e == nullptr || !GetNodeInt(value, *e)) *value = default_value;
}

void ReadULong(const XmlElement& root, std::u16string_view name, uint32_t default_value,
               uint32_t* value) {
  const XmlElement* e = FindChildNamed(root, name);
  if (e == nullptr || !GetNodeULong(value, *e)) *value = default_value;
}

// A path "/a/b" from the root: every b under every a, in document order.
std::vector<const XmlElement*> SelectGrandchildren(const XmlElement& root, std::u16string_view list,
                                                   std::u16string_view item) {
  // Items come out list by list in document order. Within each list they keep their own order, so
  // duplicates further down come later.
  std::vector<const XmlElement*> found;
  for (const XmlElement* l : ChildrenNamed(root, list)) {
    for (const XmlElement* i : ChildrenNamed(*l, item)) found.push_back(i);
  }
  return found;
}

std::vector<std::u16string> ReadList(const XmlElement& endpoint, std::u16string_view list,
                                     std::u16string_view item) {
  // A missing list gives an empty vector. Each item is pushed even if GetNodeText fails, so the
  // result has one entry per item element.
  std::vector<std::u16string> values;
  const XmlElement* l = FindChildNamed(endpoint, list);
  if (l == nullptr) return values;
  for (const XmlElement* i : ChildrenNamed(*l, item)) {
    std::u16string v;
    GetNodeText(&v, *i);
    values.push_back(std::move(v));
  }
  return values;
}

// Returns false when the endpoint is to be dropped: a required element is
// missing or a switch is no boolean.
bool ReadEndpoint(const XmlElement& e, EndpointInfo* info) {
  // These five elements are required; if any is missing or unreadable, the whole endpoint is
  // dropped.
  if (!ReadNarrow(e, u"requestURI", &info->request_uri) ||
      !ReadNarrow(e, u"wsdlDocURL", &info->wsdl_doc_url) ||
      !ReadWide(e, u"wsdlService", &info->wsdl_service) ||
      !ReadWide(e, u"wsdlPort", &info->wsdl_port) ||
      !ReadWide(e, u"bodyProcessingProgId", &info->body_processing_prog_id)) {
    return false;
  }
  info->header_processing_prog_ids = ReadList(e, u"headerProcessingProgIds", u"progId");
  info->roles = ReadList(e, u"roles", u"uri");
  // The result is ignored on purpose: nodeURI and nextHopURL are optional and stay empty when
  // absent.
  ReadWide(e, u"nodeURI", &info->node_uri);
  ReadWide(e, u"nextHopURL", &info->next_hop_url);
  if (!ReadOptionalBool(e, u"enabled", &info->enabled) ||
      !ReadOptionalBool(e, u"enableLoopback", &info->enable_loopback) ||
      !ReadOptionalBool(e, u"enableExplicitTyping", &info->enable_explicit_typing) ||
      !ReadOptionalBool(e, u"enableNodeType", &info->enable_node_type)) {
    return false;
  }
  const std::string& uri = info->request_uri;
  info->wildcard = uri.size() >= 2 && uri.compare(uri.size() - 2, 2, "/*") == 0;
  if (info->wildcard) info->request_uri.resize(uri.size() - 2);
  return true;
}

// The built-in map is used only when no item exists at all. If items exist but none is valid, the
// map stays empty. The map is not cleared here; LoadConfig clears it first.
void ReadMimeMap(const XmlElement& root, MimeMap* map) {
  const std::vector<const XmlElement*> items = SelectGrandchildren(root, u"mimeMappings", u"item");
  if (items.empty()) {
    *map = BuiltInMimeMap();
    return;
  }
  for (const XmlElement* item : items) {
    std::string extension;
    std::string type;
    if (!ReadNarrow(*item, u"extension", &extension) || !ReadNarrow(*item, u"mimeType", &type)) {
      continue;
    }
    // Extensions are folded to upper case, so ".xml" and ".XML" collide and the first one listed
    // wins.
    for (char& c : extension) c = text::AsciiToUpper(c);
    map->emplace(std::move(extension), std::move(type));  // the first type stays
  }
}

// Only adds notes; the load still succeeds, and several of these problems can be noted at once.
void NoteUnservable(const ServerSettings& s, std::vector<std::string>* notes) {
  if (notes == nullptr) return;
  if (!ListenPortFor(s.listen_port)) {
    notes->push_back(
        text::Format("listenPort %d is outside 0..65535: no listening socket", s.listen_port));
  }
  if (s.num_work_threads <= 0) {
    notes->push_back(text::Format("numWorkThreads is %d: accepted connections will not be served",
                                  s.num_work_threads));
  }
  if (s.max_clients <= 0) {
    notes->push_back(
        text::Format("maxClients is %d: every connection will be refused", s.max_clients));
  }
}

// ---- Writing ----------------------------------------------------------------

// The same element writers as the configuration generator's.
constexpr auto& Child = xmldoc::AddChild;
constexpr auto& AddNarrow = xmldoc::AddNarrowChild;
constexpr auto& AddWide = xmldoc::AddTextChild;
constexpr auto& AddInt = xmldoc::AddIntChild;
constexpr auto& AddULong = xmldoc::AddULongChild;
constexpr auto& AddBool = xmldoc::AddBoolChild;
constexpr auto& AddList = xmldoc::AddListChild;

// Elements are written in the same order LoadConfig reads them.
XmlElementPtr BuildConfigDocument(const ServerSettings& s, const ConfigSnapshot& c) {
  XmlElementPtr root;
  XmlElement* r = CreateRootElement(root, u"", u"", u"configuration");
  AddNarrow(r, u"listenAddress", s.listen_address);
  AddInt(r, u"listenPort", s.listen_port);
  AddInt(r, u"numWorkThreads", s.num_work_threads);
  AddInt(r, u"maxClients", s.max_clients);
  AddInt(r, u"clientTimeout", s.client_timeout);
  AddULong(r, u"watchdogInterval", s.watchdog_interval);
  AddInt(r, u"wsdlCacheSize", s.wsdl_cache_size);
  AddBool(r, u"enableNameLookup", s.enable_name_lookup);
  AddNarrow(r, u"docBasePath", c.doc_base_path);
  AddNarrow(r, u"defaultDocument", c.default_document);
  AddBool(r, u"enableServerLog", c.logs.enable_server_log);
  AddNarrow(r, u"serverLogPath", c.logs.server_log_path);
  AddBool(r, u"enableTraceLog", c.logs.enable_trace_log);
  AddNarrow(r, u"traceLogPath", c.logs.trace_log_path);
  AddBool(r, u"enableUserAgentLog", c.logs.enable_user_agent_log);
  AddNarrow(r, u"userAgentLogPath", c.logs.user_agent_log_path);
  // Stored milliseconds are turned back into hours, e.g. 7,200,000 / 3,600,000 = 2. Any remainder
  // is dropped.
  AddULong(r, u"logRotationInterval", s.log_rotation_interval_ms / kMsPerHour);

  XmlElement* list = Child(r, u"endpointList");
  for (const auto& [key, ep] : c.endpoints) {
    XmlElement* e = Child(list, u"endpoint");
    AddNarrow(e, u"requestURI", ep.wildcard ? key + "/*" : key);
    AddWide(e, u"wsdlService", ep.wsdl_service);
    AddWide(e, u"wsdlPort", ep.wsdl_port);
    AddNarrow(e, u"wsdlDocURL", ep.wsdl_doc_url);
    AddWide(e, u"bodyProcessingProgId", ep.body_processing_prog_id);
    AddList(e, u"headerProcessingProgIds", u"progId", ep.header_processing_prog_ids);
    AddList(e, u"roles", u"uri", ep.roles);
    AddWide(e, u"nodeURI", ep.node_uri);
    AddWide(e, u"nextHopURL", ep.next_hop_url);
    AddBool(e, u"enabled", ep.enabled);
    AddBool(e, u"enableExplicitTyping", ep.enable_explicit_typing);
    AddBool(e, u"enableNodeType", ep.enable_node_type);
    // Written only when true. Reading treats an absent element as leaving the default unchanged.
    if (ep.enable_loopback) AddBool(e, u"enableLoopback", true);
  }

  XmlElement* mime = Child(r, u"mimeMappings");
  for (const auto& [extension, type] : c.mime_map) {
    XmlElement* item = Child(mime, u"item");
    AddNarrow(item, u"extension", extension);
    AddNarrow(item, u"mimeType", type);
  }
  return root;
}

// Produces text such as "cannot write <path>: <strerror text>". The path shown is the one asked
// for, not the resolved link target.
void SetError(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error != nullptr) *error = what + " " + path + ": " + std::strerror(err);
}

// Replaces the file whole, so readers see either the old file or the new one.
// A configuration reached through a link is replaced where the link points,
// so the link stays.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string* error) {
  // An empty result from FollowLinks is reported as ELOOP, and nothing is written.
  const std::string target = file::FollowLinks(path);
  if (target.empty()) {
    SetError(error, "cannot write", path, ELOOP);
    return false;
  }
  if (const int err = file::ReplaceFile(target, bytes); err != 0) {
    SetError(error, "cannot write", path, err);
    return false;
  }
  return true;
}

}  // namespace

bool LoadConfig(const std::string& path, const std::string& executable_dir, ServerConfig* config,
                std::vector<std::string>* notes) {
  std::string error;
  // On failure the loader's reason becomes the only note, and *config is left as it was.
  XmlElementPtr root = LoadXmlFile(path, kMaxConfigFileBytes, &error);
  if (!root) {
    if (notes != nullptr) notes->push_back(std::move(error));
    return false;
  }
  const XmlElement& r = *root;
  ServerSettings& s = config->settings;
  ConfigSnapshot& c = config->snapshot;

  // In the order of the file's documentation; a bad boolean stops the read
  // with what came before it set.
  ReadNarrow(r, u"listenAddress", &s.listen_address);
  // Each integer falls back to its default when absent or unreadable. For example, a missing
  // maxClients gives 16.
  ReadInt(r, u"listenPort", 80, &s.listen_port);
  ReadInt(r, u"numWorkThreads", 8, &s.num_work_threads);
  ReadInt(r, u"maxClients", 16, &s.max_clients);
  ReadInt(r, u"clientTimeout", 60, &s.client_timeout);
  ReadULong(r, u"watchdogInterval", 30, &s.watchdog_interval);
  ReadInt(r, u"wsdlCacheSize", 20, &s.wsdl_cache_size);
  if (!ReadNarrow(r, u"docBasePath", &c.doc_base_path)) {
    c.doc_base_path = DefaultDocBasePath(executable_dir);
  }
  if (!ReadNarrow(r, u"defaultDocument", &c.default_document)) c.default_document = "default.htm";
  // Preset because an absent switch is left untouched by the read. Without this, a value from an
  // earlier load would survive.
  c.logs.enable_server_log = false;
  if (!ReadSettingBool(r, u"enableServerLog", &c.logs.enable_server_log, notes)) return false;
  ReadNarrow(r, u"serverLogPath", &c.logs.server_log_path);
  c.logs.enable_trace_log = false;
  if (!ReadSettingBool(r, u"enableTraceLog", &c.logs.enable_trace_log, notes)) return false;
  ReadNarrow(r, u"traceLogPath", &c.logs.trace_log_path);
  c.logs.enable_user_agent_log = false;
  if (!ReadSettingBool(r, u"enableUserAgentLog", &c.logs.enable_user_agent_log, notes))
    return false;
  ReadNarrow(r, u"userAgentLogPath", &c.logs.user_agent_log_path);
  // An absent element keeps whatever log_rotation_interval_ms held. An unreadable one leaves hours
  // at 0, which means no rotation. Example: 5000 hours is capped to 1193, giving 4,294,800,000 ms,
  // which still fits in 32 bits.
  if (const XmlElement* e = FindChildNamed(r, u"logRotationInterval")) {
    uint32_t hours = 0;
    GetNodeULong(&hours, *e);
    s.log_rotation_interval_ms = std::min(hours, kMaxLogRotationHours) * kMsPerHour;
  }
  s.enable_name_lookup = false;
  if (!ReadSettingBool(r, u"enableNameLookup", &s.enable_name_lookup, notes)) return false;

  // Cleared because ReadMimeMap only adds entries and keeps the first one for each key.
  c.mime_map.clear();
  ReadMimeMap(r, &c.mime_map);

  c.endpoints.clear();
  for (const XmlElement* e : SelectGrandchildren(r, u"endpointList", u"endpoint")) {
    EndpointInfo info;
    if (!ReadEndpoint(*e, &info)) continue;
    std::string key = info.request_uri;
    c.endpoints.emplace(std::move(key), std::move(info));  // the first stays
  }
  // Reached only on a successful read, so notes about unservable values come after any earlier
  // reading notes.
  NoteUnservable(s, notes);
  return true;
}

std::string BuildConfigText(const ServerSettings& settings, const ConfigSnapshot& snapshot) {
  XmlElementPtr root = BuildConfigDocument(settings, snapshot);
  return DocumentFileText(*root);
}

// The limit is inclusive: a text of exactly kMaxConfigFileBytes fits.
bool ConfigTextFits(const std::string& text, std::string* error) {
  if (text.size() <= kMaxConfigFileBytes) return true;
  if (error != nullptr) {
    *error = "configuration of " + std::to_string(text.size()) + " bytes exceeds limit " +
             std::to_string(kMaxConfigFileBytes);
  }
  return false;
}

bool WriteConfigText(const std::string& path, const std::string& text, std::string* error) {
  // The size is checked first, so an oversized text never touches the file.
  return ConfigTextFits(text, error) && ReplaceFile(path, text, error);
}

bool SaveConfig(const std::string& path, const ServerSettings& settings,
                const ConfigSnapshot& snapshot, std::string* error) {
  return WriteConfigText(path, BuildConfigText(settings, snapshot), error);
}

}  // namespace server
