// The one server object of the service: it reads the configuration beside the
// executable, prepares sockets, starts the server core and opens the logs
// (InitServer), and holds the settings and the published configuration that
// every other part of the server reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/http/config.h"
#include "server/http/config_store.h"
#include "server/http/protocol_info.h"
#include "server/http/server_logs.h"

namespace server {

class RequestLogger;
class ServerCore;
class SoapDispatcher;
class WsdlCache;

class SoapServer {
 public:
  // Receives each operational line (the event-log lines of start-up).
  using EventSink = std::function<void(const std::string& line)>;

  // `executable_path` is the program's own path; the configuration file lives
  // in its directory.
  SoapServer(std::string executable_path, EventSink log_event,
             const LogClock& clock = SystemLogClock());
  ~SoapServer();
  SoapServer(const SoapServer&) = delete;
  SoapServer& operator=(const SoapServer&) = delete;

  // The start steps in order; the first failure is logged with its line and
  // ends the sequence. Then, whatever the outcome, pauses (5 s) while the
  // listener makes its sockets; on success logs the host line. True when
  // every step succeeded.
  bool InitServer();

  // Reads the configuration file into the settings and publishes its
  // snapshot. False when the file is missing, unreadable or malformed.
  // Ordered with the changes and saves (change_mu_).
  bool LoadConfig();
  // Writes the file from the settings and the current snapshot. False when the file could not be
  // replaced (the old one is then intact). Ordered with the changes and loads.
  [[nodiscard]] bool SaveConfig();
  // Applies `change` to a copy of the current snapshot and builds the file's
  // text, then publishes the snapshot under the configuration lock and saves
  // the text outside that lock; changes are ordered by a lock of their own, so
  // the file always ends with the last one published. A changed endpoint list
  // asks for a WSDL cache flush. A change whose file would exceed
  // kMaxConfigFileBytes is refused whole (logged, false): neither published
  // nor written. Otherwise the change is in force even when the save fails;
  // the result says whether the file was written.
  [[nodiscard]] bool ChangeConfig(const std::function<void(ConfigSnapshot&)>& change);

  // Start-up settings; they do not change once InitServer has read them.
  const ServerSettings& Settings() const { return settings_; }
  // The snapshot a request reads; hold it for the whole request.
  ConfigSnapshotPtr Config() const { return store_.Current(); }
  ConfigStore& Store() { return store_; }
  const std::string& ConfigPath() const { return config_path_; }
  const std::string& ExecutableDir() const { return executable_dir_; }
  const std::vector<ProtocolInfo>& Protocols() const { return protocols_; }
  const std::string& HostName() const { return host_name_; }
  int NumListeningSockets() const { return num_listening_sockets_; }
  LogFiles& Logs() { return logs_; }
  // The running core; null until StartServer made it.
  ServerCore* Core() { return core_.get(); }
  // The endpoints' WSDL readers; null until StartServer made it.
  WsdlCache* WsdlReaders() { return wsdl_cache_.get(); }

  void SetStartPauseForTest(std::chrono::milliseconds pause) { start_pause_ = pause; }

 private:
  void LogEvent(const std::string& line) const;
  bool StartSockets();
  bool EnumerateProtocols();
  bool StartServer();
  bool OpenLogs();
  // Replaces the file with `text`; a failure is logged. Caller holds change_mu_.
  bool WriteText(const std::string& text);

  std::string executable_dir_;
  std::string config_path_;
  EventSink log_event_;
  ServerSettings settings_;
  ConfigStore store_;
  // Orders changes, loads and saves; taken before the configuration lock.
  std::mutex change_mu_;
  std::vector<ProtocolInfo> protocols_;
  std::string host_name_;
  int num_listening_sockets_ = 0;
  std::chrono::milliseconds start_pause_{5000};
  // Last: the logs rotate and close before anything else goes.
  LogFiles logs_;
  // After the logs, so the core stops (and its threads end) before they go.
  std::unique_ptr<RequestLogger> request_logger_;
  // Before the core: its workers use them until it stops.
  std::mutex wsdl_lock_;  // the WSDL cache's own, never the configuration lock
  std::unique_ptr<WsdlCache> wsdl_cache_;
  std::unique_ptr<SoapDispatcher> soap_dispatch_;
  std::unique_ptr<ServerCore> core_;
  uintptr_t watchdog_timer_ = 0;
};

}  // namespace server
