/*
 * Maps Win32 service calls onto a systemd setup. Installing writes a systemd unit file and a
 * record under a registry key, and later calls reread that record by name. Running as a service
 * picks the table entry named by QUORVEL_SERVICE_NAME and runs its main on a new thread. The
 * calling thread waits for SIGTERM or SIGINT and turns each into SERVICE_CONTROL_STOP for the
 * handler. The dispatcher, RegisterServiceCtrlHandler and SetServiceStatus share one Dispatch
 * under g_mu, so the handler and status calls work only while StartServiceCtrlDispatcher is
 * running. Handles are heap records kept in a set, and every call checks a handle against that set
 * before using it.
 */
#include "platform/service/service_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/file/atomic_file.h"
#include "platform/file/home_directory.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace service {

// The status handle is the address of this record, and SetServiceStatus accepts only the one
// inside the current dispatch.
struct ServiceStatusRecord {
  SERVICE_STATUS status;
};

// An SC_HANDLE points to one of these. A service handle keeps only the name, and each call rereads
// the record under that name.
struct ScHandleRecord {
  bool manager = false;
  std::string service_name;  // for a service handle
};

namespace {

// Below HKEY_LOCAL_MACHINE: one key per installed service, named by it.
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// Joins the dependency names in one value; service names never hold it.
constexpr char kDependencySeparator = '/';
// Also caps display names and sizes the enumeration buffer, so InstalledServiceNames skips longer
// key names.
constexpr size_t kMaxServiceNameLength = 256;
// Upper bound for the binary path that CreateService accepts.
constexpr size_t kMaxPathLength = 4096;

// Per thread, so GetLastError returns the error of the caller's own last failed call.
thread_local DWORD t_last_error = 0;

void SetLastError(DWORD error) { t_last_error = error; }

// ---- Dispatch -----------------------------------------------------------------

struct Dispatch {
  // Compared exactly (case-sensitive) with the name given to RegisterServiceCtrlHandler.
  std::string service_name;
  // Its address is the SERVICE_STATUS_HANDLE handed to the service.
  ServiceStatusRecord record{};
  HandlerFunction handler = nullptr;  // Guarded by g_mu.
  // Set when a stop arrives before any handler is registered. RegisterServiceCtrlHandler then
  // replays it through the self-pipe.
  bool stop_pending = false;          // Guarded by g_mu.
  // Write end of the self-pipe. RegisterServiceCtrlHandler uses it to wake the dispatcher's poll
  // for a replayed stop.
  int signal_write_fd = -1;
};

std::mutex g_mu;
// Points at a Dispatch on StartServiceCtrlDispatcher's stack and is non-null only while that call
// runs, which allows one dispatch per process at a time.
Dispatch* g_dispatch = nullptr;              // Guarded by g_mu.
// Every accepted status is appended here for tests. Only the reset below clears it.
std::vector<SERVICE_STATUS>* g_history = nullptr;  // Guarded by g_mu. Made on first use.
// Atomic so the signal handler can read it without taking a mutex.
std::atomic<int> g_signal_fd{-1};  // write end of the self-pipe, for the signal handler

// Writes one wake-up byte. errno is saved and restored because write may change it under the
// interrupted code. The pipe is non-blocking, so a full pipe drops the byte; bytes already waiting
// still wake the poll.
extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Empties the self-pipe and the signalfd (-1 when there is none): any number
// of wake-ups ask for one stop.
void DrainStopWakeups(int pipe_fd, int signal_fd) {
  char drain[64];
  // Both descriptors are non-blocking, so each loop ends when read returns -1 on an empty source.
  while (::read(pipe_fd, drain, sizeof drain) > 0) {
  }
  // A signalfd read needs room for at least one signalfd_siginfo; this buffer takes up to four per
  // read.
  signalfd_siginfo info[4];
  while (signal_fd >= 0 && ::read(signal_fd, info, sizeof info) > 0) {
  }
}

// Tells systemd (Type=notify) what the service reported; nothing without
// NOTIFY_SOCKET.
void NotifySystemd(const char* message) {
  const char* path = ::getenv("NOTIFY_SOCKET");
  // Only absolute socket paths or '@' abstract names are used; anything else sends nothing.
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  // The zero-initialised address keeps a terminating NUL because len stays below the buffer size.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  // The address length below counts exactly len bytes, so the abstract name is not padded with
  // zeros.
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // A new socket for each message, closed right after. Send failures are ignored.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

// ---- Files ----------------------------------------------------------------------

bool HasControlCharacter(std::string_view s) {
  // Checked as unsigned, so bytes from 0x80 up (UTF-8) pass and only C0 controls and DEL count.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A relative path is joined to the current directory with no normalisation. For example, "reg.db"
// run in /home/u gives "/home/u/reg.db". If getcwd fails the path comes back unchanged.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string ConfigHome() {
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise the home directory's .config is
  // used.
  if (const char* xdg = ::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  return file::HomeDirectory() + "/.config";
}

// Creates the parent directories first, so a path with no '/' fails. The file is written with mode
// 0644.
bool WriteFileAtomically(const std::string& path, std::string_view contents) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !file::MakeDirectories(path.substr(0, slash))) return false;
  return file::ReplaceFile(path, contents, 0644) == 0;
}

// Lowercases the name, keeps ASCII letters and digits, and turns each run of other characters
// between kept ones into one '-'. For example, "My Service_2!" becomes "my-service-2". A name with
// no letter or digit gives "", and distinct names such as "A.B" and "a b" share "a-b".
std::string UnitBaseName(std::string_view service_name) {
  std::string base;
  bool dash = false;
  for (char c : service_name) {
    const char lower = text::AsciiToLower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      if (dash && !base.empty()) base += '-';
      dash = false;
      base += lower;
    } else {
      dash = true;
    }
  }
  return base;
}

std::string ServiceKey(std::string_view service_name) {
  return std::string(kServicesKey) + "\\" + std::string(service_name);
}

// The names of the installed services as their keys spell them.
std::vector<std::string> InstalledServiceNames() {
  std::vector<std::string> names;
  HKEY services = nullptr;
  // A missing services key means no services are installed: an empty list.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) {
    return names;
  }
  // One extra byte for the terminating NUL that RegEnumKeyExA writes.
  char name[kMaxServiceNameLength + 1];
  for (DWORD i = 0;; ++i) {
    // Reset on every pass because the call writes the name's length back into size.
    DWORD size = sizeof name;
    const LSTATUS st = RegEnumKeyExA(services, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    // Skips only this index; i still advances, so enumeration goes on.
    if (st == ERROR_MORE_DATA) continue;  // too long to be one of ours
    // Any other status, including the end of the list, ends enumeration.
    if (st != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(services);
  return names;
}

// ---- Unit file ------------------------------------------------------------------

// Inside a double-quoted systemd value: backslash and quote escaped, '%'
// doubled (specifiers), and '$' doubled where variables would expand.
std::string QuoteForUnit(std::string_view s, bool in_command) {
  // With in_command, a$b%c becomes "a$$b%%c", and a quote inside becomes \".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && in_command) out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// Description is written unquoted, so only specifiers need escaping there.
std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Unit text for the record. The service type, start type, dependencies and account are not written
// into it.
std::string BuildUnit(const ServiceRecord& r) {
  std::string u;
  u += "# Service \"" + r.name + "\", installed by its program's Service switch.\n";
  u += "[Unit]\n";
  u += "Description=" + DoublePercent(r.display_name) + "\n";
  u += "After=network.target\n\n";
  u += "[Service]\n";
  // The service reports running through SetServiceStatus.
  u += "Type=notify\n";
  u += "NotifyAccess=main\n";
  // StartServiceCtrlDispatcher matches this value against the table's lpServiceName.
  u += "Environment=" + QuoteForUnit("QUORVEL_SERVICE_NAME=" + r.name, false) + "\n";
  // The installed service uses the registry and directories it was installed
  // with, resolved here: systemd starts it without HOME and in "/".
  const auto pin = [&u](const char* name, const std::string& value) {
    // Empty values and values with control characters are left out, since a newline would split
    // the Environment line.
    if (!value.empty() && !HasControlCharacter(value)) {
      u += "Environment=" + QuoteForUnit(std::string(name) + "=" + Absolute(value), false) + "\n";
    }
  };
  // The registry file in use at install time.
  pin("QUORVEL_REGISTRY", registry::FilePath());
  // Taken from the installer's environment; unset variables are skipped by the empty check.
  for (const char* name : {"QUORVEL_RUNTIME_DIR", "QUORVEL_EVENTLOG_FILE"}) {
    const char* value = ::getenv(name);
    pin(name, value ? value : "");
  }
  // in_command is true here, so '$' is doubled and systemd starts the binary with the literal
  // path.
  u += "ExecStart=" + QuoteForUnit(r.binary_path, true) + "\n";
  // SIGTERM is one of the two signals the dispatcher turns into SERVICE_CONTROL_STOP.
  u += "KillSignal=SIGTERM\n\n";
  u += "[Install]\n";
  // Root installs system units under multi-user.target, other users install user units, the same
  // split that UnitDirectory uses.
  u += ::geteuid() == 0 ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return u;
}

// ---- Handles ----------------------------------------------------------------------

std::mutex g_handles_mu;
// Live handle records. The set is created with the first handle and deleted when the last one is
// closed.
std::set<ScHandleRecord*>* g_handles = nullptr;  // Guarded by g_handles_mu.

// The record is registered before it is returned, so IsHandle accepts it from the start.
SC_HANDLE NewHandle(bool manager, std::string service_name) {
  auto* h = new ScHandleRecord{manager, std::move(service_name)};
  std::lock_guard<std::mutex> lock(g_handles_mu);
  if (!g_handles) g_handles = new std::set<ScHandleRecord*>;
  g_handles->insert(h);
  return h;
}

// Set membership is checked before h is dereferenced, so a closed or unknown pointer is never
// read. The kind must also match, so a manager handle is refused where a service handle is needed
// and the other way round.
bool IsHandle(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  return g_handles && g_handles->count(h) && h->manager == manager;
}

}  // namespace

DWORD GetLastError() { return t_last_error; }

// ---- Running as a service -----------------------------------------------------

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  // Set by the Environment line of the installed unit.
  const char* wanted = ::getenv("QUORVEL_SERVICE_NAME");
  const SERVICE_TABLE_ENTRY* entry = nullptr;
  // The table ends at the first entry with a null name; a null table matches nothing.
  for (const SERVICE_TABLE_ENTRY* e = table; e && e->lpServiceName; ++e) {
    // With no QUORVEL_SERVICE_NAME nothing matches, so a program started outside systemd fails
    // here with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    if (wanted && e->lpServiceProc && std::strcmp(e->lpServiceName, wanted) == 0) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }

  // signal_pipe carries stop wake-ups from the handler and from replays; done_pipe gets one byte
  // when the service main returns.
  int signal_pipe[2];
  int done_pipe[2];
  // Non-blocking so the signal handler never blocks and the drain loop ends.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }
  if (::pipe2(done_pipe, O_CLOEXEC) != 0) {
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }

  // Lives on this frame; g_dispatch is cleared before every return that follows.
  Dispatch dispatch;
  dispatch.service_name = entry->lpServiceName;
  dispatch.signal_write_fd = signal_pipe[1];
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A second concurrent dispatch is refused and its four pipe descriptors are closed.
    if (g_dispatch) {
      for (int fd : {signal_pipe[0], signal_pipe[1], done_pipe[0], done_pipe[1]}) ::close(fd);
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    g_dispatch = &dispatch;
  }

  // The stop signals stay blocked on this thread for the whole dispatch, and
  // every thread started from here inherits that: the kernel keeps a stop
  // pending until the poll below reads it from the signalfd. A handler is
  // still installed, for a thread that existed before and does not block
  // them; it wakes the same poll through the self-pipe. No stop then depends
  // on when a handler gets to run (tools that defer handlers lose them).
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
  // May fail and give -1. Stops then arrive only through the handler and self-pipe, because poll
  // ignores negative descriptors.
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);

  // Published before the handlers are installed, so a signal right after installation finds the
  // pipe.
  g_signal_fd.store(signal_pipe[1], std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls on other threads resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  struct sigaction old_term {}, old_int {};
  ::sigaction(SIGTERM, &action, &old_term);
  ::sigaction(SIGINT, &action, &old_int);

  // A copy the thread's argv points into. It outlives the thread because the thread is joined
  // below.
  std::string argv0 = dispatch.service_name;
  ServiceMainFunction service_main = entry->lpServiceProc;
  const int done_write = done_pipe[1];
  // Created after the mask change, so the service thread and any threads it starts keep SIGTERM
  // and SIGINT blocked.
  std::thread service_thread([&argv0, service_main, done_write] {
    char* argv[] = {argv0.data(), nullptr};
    service_main(1, argv);
    const char byte = 1;
    // Wakes the poll through fds[1] once the service main has returned.
    [[maybe_unused]] ssize_t n = ::write(done_write, &byte, 1);
  });

  // Controls run here, on the dispatcher's thread, as the handler expects.
  // Without a signalfd (fd -1) poll skips that entry and the handler serves.
  pollfd fds[3] = {
      {signal_pipe[0], POLLIN, 0}, {done_pipe[0], POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more; the service main is joined below
    }
    // The end of the service takes precedence over any stop that is also pending in the same
    // wake-up.
    if (fds[1].revents) break;
    if (!fds[0].revents && !fds[2].revents) continue;
    // Drained before dispatching, so several signals that are already waiting give one stop.
    DrainStopWakeups(signal_pipe[0], signal_fd);
    HandlerFunction handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      handler = dispatch.handler;
      // With no handler yet, the stop is remembered for RegisterServiceCtrlHandler to replay.
      if (!handler) dispatch.stop_pending = true;
    }
    // Called outside g_mu because the handler may call SetServiceStatus, which takes the same
    // lock.
    if (handler) handler(SERVICE_CONTROL_STOP);
  }
  service_thread.join();

  // A stop that came after the service ended asks for nothing more; taken
  // here, it is not delivered once the signals are unblocked.
  DrainStopWakeups(signal_pipe[0], signal_fd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  // Cleared only after the old actions are back, so the handler never writes to a closed pipe.
  g_signal_fd.store(-1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_dispatch = nullptr;
  }
  if (signal_fd >= 0) ::close(signal_fd);
  for (int fd : {signal_pipe[0], signal_pipe[1], done_pipe[0], done_pipe[1]}) ::close(fd);
  return true;
}

// Fails unless a dispatch is running under exactly this name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, HandlerFunction handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_dispatch || !name || !handler || g_dispatch->service_name != name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  g_dispatch->handler = handler;
  // A stop that came before registration is replayed by writing to the self-pipe. The dispatcher
  // thread then calls the new handler.
  if (g_dispatch->stop_pending) {
    g_dispatch->stop_pending = false;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_dispatch->signal_write_fd, &byte, 1);
  }
  return &g_dispatch->record;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Only the record of the running dispatch is a valid handle.
    if (!g_dispatch || handle != &g_dispatch->record || !status) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    handle->status = *status;
    if (!g_history) g_history = new std::vector<SERVICE_STATUS>;
    g_history->push_back(*status);
  }
  // Sent outside the lock. RUNNING gives READY=1 for Type=notify and STOP_PENDING gives
  // STOPPING=1; other states are only recorded.
  if (status->dwCurrentState == SERVICE_RUNNING) NotifySystemd("READY=1");
  if (status->dwCurrentState == SERVICE_STOP_PENDING) NotifySystemd("STOPPING=1");
  return true;
}

std::vector<SERVICE_STATUS> ServiceStatusHistoryForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_history ? *g_history : std::vector<SERVICE_STATUS>{};
}

void ResetServiceStatusHistoryForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_history;
  g_history = nullptr;
}

// ---- Installing -------------------------------------------------------------------

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD) {
  // Only the local default manager is available: any non-empty machine or database name is
  // rejected. The access mask is ignored.
  if ((machine && *machine) || (database && *database)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return NewHandle(/*manager=*/true, {});
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* service_name, const char* display_name,
                        DWORD, DWORD service_type, DWORD start_type, DWORD error_control,
                        const char* binary_path, const char*, DWORD* tag_id,
                        const char* dependencies, const char* account, const char*) {
  if (!IsHandle(manager, /*manager=*/true)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A null name counts as empty and is rejected.
  const std::string_view name = service_name ? service_name : "";
  // Slashes and names with no letter or digit are refused because the unit file name is derived
  // from the name.
  if (name.empty() || name.size() > kMaxServiceNameLength || HasControlCharacter(name) ||
      name.find_first_of("/\\") != std::string_view::npos || UnitBaseName(name).empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A null or empty display name falls back to the service name.
  const std::string_view display = display_name && *display_name ? display_name : name;
  const std::string_view path = binary_path ? binary_path : "";
  if (HasControlCharacter(display) || display.size() > kMaxServiceNameLength || path.empty() ||
      path.size() > kMaxPathLength || HasControlCharacter(path)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Two names that share a unit file would be one service to systemd.
  for (const std::string& installed : InstalledServiceNames()) {
    // Compares unit base names, so "My Service" collides with an installed "my-service".
    // Reinstalling the same name also fails with ERROR_SERVICE_EXISTS.
    if (UnitBaseName(installed) == UnitBaseName(name)) {
      SetLastError(ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }

  ServiceRecord record;
  record.name = name;
  record.display_name = display;
  record.binary_path = path;
  record.service_type = service_type;
  record.start_type = start_type;
  record.error_control = error_control;
  // A double-NUL-terminated list: "a\0b\0\0" gives {"a", "b"}. Entries with control characters or
  // '/' are dropped without an error.
  for (const char* d = dependencies; d && *d; d += std::strlen(d) + 1) {
    if (!HasControlCharacter(d) && !std::strchr(d, kDependencySeparator)) {
      record.dependencies.emplace_back(d);
    }
  }
  // An account with control characters is dropped and stays empty. The password argument is
  // ignored.
  if (account && !HasControlCharacter(account)) record.account = account;
  record.unit_path = UnitDirectory() + "/" + UnitFileName(name);

  // The unit is written first. If the record then fails, the unit is removed so that neither
  // remains.
  if (!WriteFileAtomically(record.unit_path, BuildUnit(record))) {
    SetLastError(ERROR_WRITE_FAULT);
    return nullptr;
  }
  if (!WriteServiceRecord(record)) {
    ::unlink(record.unit_path.c_str());
    SetLastError(ERROR_WRITE_FAULT);
    return nullptr;
  }
  // No load-order tags here; the tag is always 0.
  if (tag_id) *tag_id = 0;
  return NewHandle(/*manager=*/false, record.name);
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* service_name, DWORD) {
  if (!IsHandle(manager, /*manager=*/true)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::optional<ServiceRecord> record;
  // ReadServiceRecord matches names without regard to case, and the handle keeps the key's own
  // spelling.
  if (service_name) record = ReadServiceRecord(service_name);
  if (!record) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return NewHandle(/*manager=*/false, record->name);
}

bool DeleteService(SC_HANDLE service) {
  if (!IsHandle(service, /*manager=*/false)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::optional<ServiceRecord> record = ReadServiceRecord(service->service_name);
  if (!record) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  // The record is read back as untrusted: only ever remove the service's own unit.
  const std::string unit_name = UnitFileName(record->name);
  const std::string& unit = record->unit_path;
  // Unlinks only when the stored path ends in "/" plus that name, e.g. ".../my-svc.service" for
  // "My Svc". A failed unlink is ignored.
  if (unit.size() > unit_name.size() &&
      unit.compare(unit.size() - unit_name.size(), unit_name.size(), unit_name) == 0 &&
      unit[unit.size() - unit_name.size() - 1] == '/') {
    ::unlink(unit.c_str());
  }
  // The handle stays open either way; CloseServiceHandle still has to free it.
  if (!DeleteServiceRecord(record->name)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!IsHandle(service, /*manager=*/false)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // STOP is the only control accepted.
  if (control != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::optional<ServiceRecord> record = ReadServiceRecord(service->service_name);
  if (!record) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  std::string program;
  // QUORVEL_SYSTEMCTL overrides the program. Otherwise systemctl runs only when QUORVEL_UNIT_DIR
  // is unset; with a custom unit directory and no override nothing runs and the stop is reported
  // as done.
  if (const char* p = ::getenv("QUORVEL_SYSTEMCTL"); p && *p) {
    program = p;
  } else if (const char* dir = ::getenv("QUORVEL_UNIT_DIR"); !dir || !*dir) {
    program = "systemctl";
  }
  if (!program.empty()) {
    const std::string unit = UnitFileName(record->name);
    std::vector<const char*> argv = {program.c_str()};
    // Non-root callers address the user manager, where CreateService put their units.
    if (::geteuid() != 0) argv.push_back("--user");
    argv.push_back("stop");
    argv.push_back(unit.c_str());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A service thread has the stop signals blocked; the program must not.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // stdin and stdout go to /dev/null; stderr is inherited.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int wait_status = 0;
    pid_t waited = -1;
    // A failed fork leaves waited at -1, which counts as failure below.
    if (pid > 0) {
      do {
        waited = ::waitpid(pid, &wait_status, 0);
      } while (waited < 0 && errno == EINTR);
    }
    // Any non-zero exit, death by signal or failed wait is reported as
    // ERROR_SERVICE_REQUEST_TIMEOUT.
    if (waited != pid || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
  }
  if (status) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = record->service_type;
    status->dwCurrentState = SERVICE_STOPPED;
  }
  return true;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    // An unknown or already closed handle fails without being deleted, so closing twice fails
    // instead of freeing twice.
    if (!g_handles || !g_handles->erase(handle)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (g_handles->empty()) {
      delete g_handles;
      g_handles = nullptr;
    }
  }
  // Deleted after leaving the set, so no later IsHandle can accept it.
  delete handle;
  return true;
}

// ---- Locations and records ----------------------------------------------------------

std::string UnitDirectory() {
  // QUORVEL_UNIT_DIR overrides the directory for any user.
  if (const char* dir = ::getenv("QUORVEL_UNIT_DIR"); dir && *dir) return dir;
  if (::geteuid() == 0) return "/etc/systemd/system";
  return ConfigHome() + "/systemd/user";
}

// For example, "My Service" gives "my-service.service".
std::string UnitFileName(std::string_view service_name) {
  return UnitBaseName(service_name) + ".service";
}

bool WriteServiceRecord(const ServiceRecord& r) {
  // A backslash would add a level to the registry key, so such names are refused.
  if (r.name.empty() || r.name.find('\\') != std::string::npos) return false;
  for (const std::string* s : {&r.name, &r.display_name, &r.binary_path, &r.account, &r.unit_path}) {
    if (HasControlCharacter(*s)) return false;
  }
  std::string dependencies;
  for (const std::string& d : r.dependencies) {
    // Dependencies are joined with '/', so one containing '/' could not be split back.
    if (HasControlCharacter(d) || d.find(kDependencySeparator) != std::string::npos) return false;
    if (!dependencies.empty()) dependencies += kDependencySeparator;
    dependencies += d;
  }
  using registry::Change;
  // The key uses the name exactly as given; ReadServiceRecord finds it again without regard to
  // case.
  const std::string key = ServiceKey(r.name);
  auto set = [&key](const char* name, std::string value) {
    return Change{Change::Kind::SetString, key, name, std::move(value)};
  };
  // One write: the old record goes and the new one comes whole, or nothing changes.
  const std::vector<Change> changes = {
      {Change::Kind::DeleteTree, key, {}, {}},
      set("DisplayName", r.display_name),
      set("ImagePath", r.binary_path),
      set("Type", std::to_string(r.service_type)),
      set("Start", std::to_string(r.start_type)),
      set("ErrorControl", std::to_string(r.error_control)),
      set("DependOnService", dependencies),
      set("ObjectName", r.account),
      set("UnitPath", r.unit_path),
  };
  return registry::ApplyChanges(HKEY_LOCAL_MACHINE, changes) == ERROR_SUCCESS;
}

std::optional<ServiceRecord> ReadServiceRecord(std::string_view service_name) {
  // Same key rules as WriteServiceRecord.
  if (service_name.empty() || service_name.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<ServiceRecord> record;
  // The first installed key that equals the name without regard to ASCII case wins, and
  // record->name takes that key's spelling.
  for (const std::string& installed : InstalledServiceNames()) {
    if (text::AsciiIEquals(installed, service_name)) {
      record.emplace();
      record->name = installed;
      break;
    }
  }
  if (!record) return std::nullopt;
  const std::string key = ServiceKey(record->name);
  // A missing or unreadable value reads as "".
  auto text = [&key](const char* name) {
    std::string value;
    return registry::ReadString(HKEY_LOCAL_MACHINE, key, name, &value) ? value : std::string();
  };
  // An empty value gives the fallback. Otherwise strtoul stops at the first non-digit: "12x" gives
  // 12, and "x" gives 0.
  auto number = [&text](const char* name, DWORD fallback) {
    const std::string value = text(name);
    return value.empty() ? fallback : static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  };
  record->display_name = text("DisplayName");
  record->binary_path = text("ImagePath");
  record->service_type = number("Type", SERVICE_WIN32_OWN_PROCESS);
  record->start_type = number("Start", SERVICE_DEMAND_START);
  record->error_control = number("ErrorControl", SERVICE_ERROR_NORMAL);
  const std::string dependencies = text("DependOnService");
  // Splits on '/' and skips empty pieces: "a//b/" gives {"a", "b"}.
  for (size_t at = 0; at < dependencies.size();) {
    size_t end = dependencies.find(kDependencySeparator, at);
    if (end == std::string::npos) end = dependencies.size();
    if (end > at) record->dependencies.push_back(dependencies.substr(at, end - at));
    at = end + 1;
  }
  record->account = text("ObjectName");
  record->unit_path = text("UnitPath");
  return record;
}

bool DeleteServiceRecord(std::string_view service_name) {
  // Resolves the name without regard to case first, so the key is removed under its stored
  // spelling.
  const std::optional<ServiceRecord> record = ReadServiceRecord(service_name);
  if (!record) return false;
  const registry::Change remove{registry::Change::Kind::DeleteTree, ServiceKey(record->name), {}, {}};
  return registry::ApplyChanges(HKEY_LOCAL_MACHINE, {remove}) == ERROR_SUCCESS;
}

}  // namespace service
