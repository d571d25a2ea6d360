#include "server/braskel/soap_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/net/client_socket.h"
#include "platform/text/text.h"
#include "platform/thread/message_loop.h"
#include "server/http/request_log.h"
#include "server/http/server_core.h"
#include "server/soap/forwarding_proxy.h"
#include "server/soap/soap_dispatcher.h"
#include "server/soap/wsdl_cache.h"

namespace server {

SoapServer::SoapServer(std::string executable_path, EventSink log_event, const LogClock& clock)
    : executable_dir_(ExecutableDirectory(executable_path)),
      config_path_(executable_dir_ == "/" ? std::string("/") + kConfigFileName
                                          : executable_dir_ + "/" + kConfigFileName),
      log_event_(std::move(log_event)),
      logs_(store_, clock) {
  // What the server runs with until the file is read; LoadConfig replaces all.
  settings_.listen_port = 80;
  settings_.num_work_threads = 8;
  settings_.max_clients = 5;
  settings_.client_timeout = 20000;
  settings_.watchdog_interval = 10000;
}

namespace {

// Sleeps for `pause` unless a stop (the quit message) is queued for this
// thread meanwhile: a stop asked for during the start must not wait it out.
void PauseUnlessStopped(std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    MSG msg;
    if (PeekMessage(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
}

constexpr UINT_PTR kWatchdogTimerId = 999;

// The timer callback has no argument of its own; the one server with a
// running watchdog is kept here.
std::atomic<ServerCore*> watchdog_core{nullptr};

void WatchdogTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (ServerCore* core = watchdog_core.load()) core->OnWatchdog();
}

using dime::TestForwardTimeoutMs;

}  // namespace

SoapServer::~SoapServer() {
  // The timer belongs to this (the service) thread; stop it before the core.
  if (watchdog_timer_ != 0) {
    KillTimer(nullptr, watchdog_timer_);
    ServerCore* expected = core_.get();
    watchdog_core.compare_exchange_strong(expected, nullptr);
  }
  // Workers waiting on a peer (a WSDL host, a next hop) would hold the stop
  // for as long as the peer likes; every outbound wait ends while it runs.
  const net::ClientWaitsCancel cancel;
  if (core_) core_->StopServer();
}

void SoapServer::LogEvent(const std::string& line) const {
  if (log_event_) log_event_(line);
}

bool SoapServer::InitServer() {
  struct Step {
    bool (SoapServer::*run)();
    const char* failure;
  };
  static constexpr Step kSteps[] = {
      {&SoapServer::LoadConfig, "Attempt to read configuration file failed!"},
      {&SoapServer::StartSockets, "Attempt to intialize Winsock failed!"},
      {&SoapServer::EnumerateProtocols, "Attempt to enumerate protocols failed!"},
      {&SoapServer::StartServer, "Attempt to start listening failed!"},
      {&SoapServer::OpenLogs, "Attempt to open log files failed!"},
  };
  bool ok = true;
  for (const Step& step : kSteps) {
    if (!(this->*step.run)()) {
      LogEvent(step.failure);
      ok = false;
      break;
    }
  }
  // The listener makes its sockets meanwhile; the host line reports them.
  PauseUnlessStopped(start_pause_);
  if (!ok) return false;
  char name[128] = {};
  if (gethostname(name, sizeof name - 1) == 0) {
    host_name_ = name;
  } else {
    host_name_ = "Host name not found!";
  }
  LogEvent(text::FormatCapped(255, "Host: %s... Number of listening sockets: %d",
                              host_name_.c_str(), num_listening_sockets_));
  return true;
}

bool SoapServer::LoadConfig() {
  // Not in the middle of a change: it would publish what the file no longer holds.
  std::lock_guard<std::mutex> order(change_mu_);
  ServerConfig config;
  config.settings = settings_;
  std::vector<std::string> notes;
  const bool ok = server::LoadConfig(config_path_, executable_dir_, &config, &notes);
  // Settings read before a bad boolean stay set, as the file reader promises.
  settings_ = config.settings;
  for (const std::string& note : notes) LogEvent(note);
  if (!ok) return false;
  logs_.SetRotationInterval(settings_.log_rotation_interval_ms);
  {
    std::lock_guard<std::mutex> lock(store_.Lock());
    store_.Publish(std::make_shared<ConfigSnapshot>(std::move(config.snapshot)));
  }
  return true;
}

bool SoapServer::SaveConfig() {
  std::lock_guard<std::mutex> order(change_mu_);
  return WriteText(BuildConfigText(settings_, *store_.Current()));
}

bool SoapServer::WriteText(const std::string& text) {
  std::string error;
  if (WriteConfigText(config_path_, text, &error)) return true;
  LogEvent(error);
  return false;
}

bool SoapServer::ChangeConfig(const std::function<void(ConfigSnapshot&)>& change) {
  // Only a holder of change_mu_ publishes, so the current snapshot stays while
  // the change and its file text are built outside the configuration lock;
  // the file is written under change_mu_ alone: requests must not wait on an fsync.
  std::lock_guard<std::mutex> order(change_mu_);
  const ConfigSnapshotPtr current = store_.Current();
  auto next = std::make_shared<ConfigSnapshot>(*current);
  change(*next);
  const std::string text = BuildConfigText(settings_, *next);
  // A file the server could not load at its next start is never written, nor
  // put in force.
  if (std::string error; !ConfigTextFits(text, &error)) {
    LogEvent("Configuration change refused: " + error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(store_.Lock());
    if (next->endpoints != current->endpoints) {
      if (wsdl_cache_) wsdl_cache_->RequestFlush();
      if (soap_dispatch_) soap_dispatch_->PrepareEndpoints(*next);
    }
    store_.Publish(std::move(next));
  }
  return WriteText(text);
}

bool SoapServer::StartSockets() {
  // The socket layer needs no start-up here; the step stays so that the
  // start sequence and its lines are those the operators know.
  return true;
}

bool SoapServer::EnumerateProtocols() {
  // One connection-oriented IPv4 TCP transport, so the listener makes one
  // socket.
  ProtocolInfo tcp;
  tcp.connectionless = false;
  tcp.guaranteed_delivery = true;
  tcp.guaranteed_order = true;
  tcp.address_family = AF_INET;
  tcp.socket_type = SOCK_STREAM;
  tcp.protocol = IPPROTO_TCP;
  protocols_.assign(1, tcp);
  return true;
}

bool SoapServer::StartServer() {
  request_logger_ = MakeRequestLogger(logs_);
  wsdl_cache_ = std::make_unique<WsdlCache>(wsdl_lock_, settings_.wsdl_cache_size, log_event_);
  soap_dispatch_ = std::make_unique<SoapDispatcher>(*wsdl_cache_);
  if (const uint32_t ms = TestForwardTimeoutMs()) soap_dispatch_->SetForwardTimeoutMs(ms);
  soap_dispatch_->SetOutboundLimit(OutboundGate::LimitFor(settings_.num_work_threads));
  soap_dispatch_->PrepareEndpoints(*store_.Current());
  core_ = std::make_unique<ServerCore>(settings_, store_, request_logger_.get(), log_event_);
  core_->SetSoapDispatch(soap_dispatch_.get());
  core_->SetWsdlCache(wsdl_cache_.get());
  const bool started = core_->StartServer(protocols_);
  num_listening_sockets_ = static_cast<int>(core_->NumListeningSockets());
  if (!started) return false;
  watchdog_core.store(core_.get());
  watchdog_timer_ = SetTimer(nullptr, kWatchdogTimerId,
                             WatchdogPeriodMs(settings_.watchdog_interval), WatchdogTimerProc);
  if (watchdog_timer_ == 0) {
    LogEvent("Attempt to create Watchdog Timer failed!");
    return false;
  }
  return true;
}

bool SoapServer::OpenLogs() { return logs_.OpenLogs(); }

}  // namespace server
