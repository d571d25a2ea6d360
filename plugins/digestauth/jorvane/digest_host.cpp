/*
 * Ties the digest service to the shared service host by naming its service and class, finding the
 * executable's directory for the configuration, and owning the digest context. Each DigestHost
 * registers itself in a global so that the static purge-timer callback can reach it. Prepare must
 * run first, and MakeFactory then hands its context to each factory. Shutdown stops the timer and
 * clears the nonces while the context stays alive.
 */
#include "plugins/digestauth/jorvane/digest_host.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "interfaces/jorvex.h"
#include "plugins/digestauth/jorvex_impl.h"
#include "plugins/digestauth/registration.h"

namespace jorvane {
namespace {

std::atomic<DigestHost*> g_host{nullptr};

}  // namespace

service::HostIdentity JorvaneIdentity() {
  service::HostIdentity id;
  id.service_name = kServiceName;
  id.app_id = APPID_jorvane;
  id.app_id_name = "jorvane";
  id.classes = [](const std::string& executable_path) {
    return std::vector<com::ClassRegistration>{digestauth::Jorvex2Registration(executable_path)};
  };
  return id;
}

std::string ExecutableDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminator and returns the number of bytes.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A full buffer may hold a cut path: reading another file is worse than none.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  const std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // /opt/q/jorvane gives /opt/q; for /jorvane the slash is at 0, so the root is kept as /.
  return slash == 0 ? "/" : path.substr(0, slash);
}

UINT_PTR SystemSetTimer(UINT_PTR id, UINT elapse_ms, TIMERPROC callback) {
  return SetTimer(nullptr, id, elapse_ms, callback);
}

DigestHost::DigestHost(service::EventReporter& events, digestauth::Clock clock,
                       TimerSetter set_timer)
    : events_(events), clock_(std::move(clock)), set_timer_(std::move(set_timer)) {
  g_host.store(this);
}

DigestHost::~DigestHost() {
  DigestHost* self = this;
  // The global is cleared only while it still names this host, so destroying an older host leaves
  // a newer one reachable.
  g_host.compare_exchange_strong(self, nullptr);
}

HRESULT DigestHost::Prepare(const std::string& config_directory) {
  digestauth::AuthConfig config;
  (void)config.Load(config_directory);
  service::EventReporter& events = events_;
  context_ = std::make_shared<digestauth::DigestContext>(
      std::move(config), clock_, [&events](std::string_view text) { events.Report(text); });
  timer_ = set_timer_(kPurgeTimerId, kPurgePeriodMs, OnPurgeTimer);
  if (timer_ == 0) events_.LogEvent("Attempt to create Watchdog Timer failed!");
  return S_OK;
}

void DigestHost::Shutdown() {
  if (timer_ != 0) {
    KillTimer(nullptr, timer_);
    timer_ = 0;
  }
  if (context_) context_->nonces.Clear();
}

ComPtr<IUnknown> DigestHost::MakeFactory() const {
  const ComPtr<digestauth::Jorvex2Factory> f =
      com::MakeComObject<digestauth::Jorvex2Factory>(context_);
  return ComPtr<IUnknown>(static_cast<IClassFactory*>(f.Get()));
}

void DigestHost::OnPurgeTimer(HWND, UINT, UINT_PTR, DWORD) {
  DigestHost* host = g_host.load();
  // Does nothing until a host exists and Prepare has built its context.
  if (host != nullptr && host->context_) host->context_->nonces.Purge();
}

}  // namespace jorvane
