// The server's configuration: the start-up settings, the endpoint records and
// the MIME map read from "brevla-config.xml" beside the executable, and the
// immutable snapshot through which request threads read what management may
// change while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/document_root.h"
#include "server/http/mime_index.h"

namespace server {

inline constexpr char kConfigFileName[] = "brevla-config.xml";

// One SOAP endpoint. `request_uri` is the table key: a configured path ending
// in "/*" is stored without those two characters and with `wildcard` set.
struct EndpointInfo {
  std::string request_uri;
  std::string wsdl_doc_url;
  std::u16string wsdl_service;
  std::u16string wsdl_port;
  std::u16string body_processing_prog_id;
  std::vector<std::u16string> header_processing_prog_ids;
  std::u16string next_hop_url;
  std::vector<std::u16string> roles;
  std::u16string node_uri;
  bool enabled = false;
  bool wildcard = false;
  bool enable_loopback = false;
  bool enable_explicit_typing = false;
  bool enable_node_type = false;

  bool operator==(const EndpointInfo&) const = default;
};

// Keyed by request path without "/*", byte-wise and case-sensitive. The
// transparent comparator lets a request path be looked up without a copy.
using EndpointTable = std::map<std::string, EndpointInfo, std::less<>>;
// The eighteen pairs used when the file lists no MIME item at all.
const MimeMap& BuiltInMimeMap();

// Log paths and switches (UTF-8 file names, empty when unset). The published
// snapshot is their one home: the log files read them from it when they open.
struct LogSettings {
  std::string server_log_path;
  bool enable_server_log = false;
  std::string user_agent_log_path;
  bool enable_user_agent_log = false;
  std::string trace_log_path;
  bool enable_trace_log = false;
};
bool operator==(const LogSettings& a, const LogSettings& b);

// What management may change while requests run. Readers hold one snapshot
// for a whole request; a change publishes a new one (see ConfigStore).
struct ConfigSnapshot {
  EndpointTable endpoints;
  MimeMap mime_map;
  std::string doc_base_path;
  std::string default_document = "default.htm";
  LogSettings logs;
  // doc_base_path opened once for every request that reads this snapshot.
  DocumentRoot doc_root;
  // mime_map's index, built when the snapshot is published (never saved).
  MimeIndex mime_index;

  bool operator==(const ConfigSnapshot&) const = default;
};
using ConfigSnapshotPtr = std::shared_ptr<const ConfigSnapshot>;

// Builds what `snapshot` derives from its settings (the MIME index) and hands
// it on read-only, as requests read it: the caller changes it no more.
// ConfigStore publishes only what passed here.
ConfigSnapshotPtr PrepareForReaders(std::shared_ptr<ConfigSnapshot> snapshot);

// Settings read once at start-up. Integers keep the file's literal reading
// (text that is no number is 0); the helpers below say how they are used.
struct ServerSettings {
  std::string listen_address;  // dotted IPv4; empty binds every address
  int listen_port = 80;
  int num_work_threads = 8;
  int max_clients = 16;
  int client_timeout = 60;          // seconds
  uint32_t watchdog_interval = 30;  // seconds
  int wsdl_cache_size = 20;
  bool enable_name_lookup = false;
  uint32_t log_rotation_interval_ms = 0;  // 0: no rotation

  bool operator==(const ServerSettings&) const = default;
};

// Everything the file holds.
struct ServerConfig {
  ServerSettings settings;
  ConfigSnapshot snapshot;
};

// Hours above this are taken as this: the interval is kept in milliseconds in
// 32 bits.
inline constexpr uint32_t kMaxLogRotationHours = 1193;
inline constexpr uint32_t kMsPerHour = 3'600'000;
// Larger files are refused: a configuration is a few kilobytes.
inline constexpr size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// The port to bind, or none when the configured value is outside 0..65535
// (then no listening socket is made). 0 binds a free port.
std::optional<uint16_t> ListenPortFor(int listen_port);

// Bounds of a thread timer's period.
inline constexpr uint32_t kMinTimerPeriodMs = 10;
inline constexpr uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;
// The watchdog timer's period: seconds x 1000 computed without overflow and
// clamped to the timer's range, so 0 never spins.
uint32_t WatchdogPeriodMs(uint32_t watchdog_interval_seconds);

// The directory part of `executable_path` without its final "/" ("." when the
// path holds no "/").
std::string ExecutableDirectory(const std::string& executable_path);
// The default document root: the executable's directory followed by "/docroot/".
std::string DefaultDocBasePath(const std::string& executable_dir);

// Reads the configuration file at `path`. Absent elements take their
// defaults; `executable_dir` gives the default document root. Returns false
// when the file cannot be read or parsed or a server setting holds a boolean
// other than "1", "true", "0", "false" (settings read before it stay set in
// *config). Lines for the caller to log are appended to *notes: why the file
// was refused, or which literal values leave the server unable to serve (no
// worker, no slot, a port that cannot be bound).
[[nodiscard]] bool LoadConfig(const std::string& path, const std::string& executable_dir,
                              ServerConfig* config, std::vector<std::string>* notes);

// The whole file text, declaration included, in the indented form.
std::string BuildConfigText(const ServerSettings& settings, const ConfigSnapshot& snapshot);

// Whether LoadConfig would accept a file of `text`'s size (kMaxConfigFileBytes);
// when not, *error (when given) says by how much it is over.
[[nodiscard]] bool ConfigTextFits(const std::string& text, std::string* error = nullptr);

// Replaces the file at `path` with `text`: written to a temporary file beside
// it, flushed to disk and renamed over it, so a failed save leaves the old
// file whole. False (with the reason in *error when given) for a text that
// does not fit, without touching the file, or when any step fails (errno's
// text); the temporary file is then removed.
[[nodiscard]] bool WriteConfigText(const std::string& path, const std::string& text,
                                   std::string* error = nullptr);

// WriteConfigText of BuildConfigText's text.
[[nodiscard]] bool SaveConfig(const std::string& path, const ServerSettings& settings,
                              const ConfigSnapshot& snapshot, std::string* error = nullptr);

}  // namespace server
