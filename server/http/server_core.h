// The running server: its listening sockets and listener thread, the
// completion port with its workers, the fixed pool of client slots with the
// free-slot queue, the watchdog pass, and the statistics counters.
//
// The workers accept: the port wakes one for a waiting connection, and it
// serves the request itself, with no hand-off between threads; only a request
// about to wait on the network gives its worker's place up (HandOffWorker),
// for a spare thread to take when the others at the port are all busy or for
// itself to take back once its request is done. While an
// accept finds no free slot or fails for want of descriptors, the listener
// thread takes accepting over (it can wait for a slot, back off, log) and
// hands it back once a slot is free and accepts succeed.
//
// Stopping never frees what a thread still uses: the listener is woken and
// joined, the port shut down and the workers joined (a worker inside a
// request finishes it first), and only then are connections and sockets
// released.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/completion_port.h"
#include "platform/net/listener.h"
#include "server/http/config.h"
#include "server/http/config_store.h"
#include "server/http/connection_host.h"
#include "server/http/heap_trim.h"
#include "server/http/protocol_info.h"
#include "server/http/request_budget.h"

namespace server {

class ClientConnection;
class SoapDispatch;
class RequestLogger;
class IdleFlush;

// Worker threads and client slots above these are clamped (and logged).
inline constexpr int kMaxWorkThreads = 256;
inline constexpr int kMaxClients = 16384;
// How long a new connection may wait for a slot before it is refused. A
// client that read its whole reply (by its Content-Length) reconnects while
// the worker that sent it is still finishing; its slot is a moment away.
inline constexpr std::chrono::milliseconds kSlotGrace{100};
// How often the listener thread looks for connections past their deadlines.
inline constexpr std::chrono::milliseconds kSweepPeriod{250};

// Counters of the statistics; relaxed atomics, exact under contention.
struct ServerStats {
  std::atomic<uint64_t> active_connections{0};
  std::atomic<uint64_t> num_connects{0};
  std::atomic<uint64_t> num_bytes_sent{0};
  std::atomic<uint64_t> num_http_errors{0};
  std::atomic<uint64_t> num_int_errors{0};
  std::atomic<uint64_t> num_net_errors{0};
};

// One event line that may repeat thousands of times a second under load: the
// first occurrence is written, later ones within the window are only counted,
// and the count is written once the window is over. Thread-safe.
class RepeatedEventLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedEventLine(std::string line, Clock::duration window = std::chrono::minutes(1))
      : line_(std::move(line)), window_(window) {}

  // The lines to write for one occurrence at `now`: none, the line (`first`
  // in its place when given), or the count of an earlier window followed by
  // the line.
  std::vector<std::string> Occurred(Clock::time_point now, std::string_view first = {});
  // The count line once the window is over and something was held back.
  std::optional<std::string> Flush(Clock::time_point now);

 private:
  std::optional<std::string> CloseWindow(Clock::time_point now);  // mu_ held

  const std::string line_;
  const Clock::duration window_;
  std::mutex mu_;
  bool open_ = false;         // Guarded by mu_.
  Clock::time_point opened_;  // Guarded by mu_.
  uint64_t suppressed_ = 0;   // Guarded by mu_.
};

// When the watchdog gives the allocator's free pages back to the system. A
// large request leaves its many small blocks freed but resident; trimming
// while requests keep coming would only make the next ones fault their pages
// in again (several times the parse itself), so it waits for the load to end:
// a pass that finds no connection open and none accepted since the previous
// pass, after some were accepted since the last trim. Watchdog thread only.
class IdleTrim {
 public:
  // `connects` counts the connections ever accepted, `open` those open now.
  bool Due(uint64_t connects, uint64_t open);

 private:
  uint64_t seen_ = 0;     // connects at the previous pass
  uint64_t trimmed_ = 0;  // connects at the last trim
};

// Large requests are processed on a few threads of their own: as many as the
// workers, at most this many, so that small requests keep the other cores of
// a large machine while a small one's cores all serve the large requests. How
// many run at once is the working-memory budget's to say; each thread's heap
// keeps what its largest request left until the idle trim, so more threads
// than the budget lets run would only hold more memory.
inline constexpr int kMaxLargeMessageThreads = 6;

// Called by a request about to wait on the network (a forward, a reverse-path
// post): when it runs on a large-message thread, a new thread takes that
// thread's place at the queue, so other large requests (a next hop of this
// server among them) go on; the calling thread ends once its request is done.
// Elsewhere nothing.
void HandOffLargeMessageThread();

// Called by a request about to wait on the network, or in line for a place
// to: when it runs on a worker, the calling thread gives up that worker's
// place at the completion port, so the wait holds no worker. A spare thread
// (the one parked last, or a new one) takes the place at once when no other
// thread would be left at the port, else only when a worker takes a
// completion and leaves no thread idle at the port (or a sweep finds none),
// whether the others idle or are busy when the place is given up: until
// then the place stays free for the calling thread to take back once its
// request is done, with no wake-up and no cold thread.
// A thread whose request is done finishes what its reply's posts finished at
// once (the send, the close) itself, then takes a free place back or parks
// as a spare.
// True when the calling thread holds no worker's place now (given up, or
// never held one); false when it must keep it (the server stops, or
// kMaxSpareThreads run).
bool HandOffWorker();

// Threads beyond the workers that may ever be started to take the places of
// workers waiting on the network. Outbound waits are bounded well below it
// (OutboundGate); it stops a runaway, not a load.
inline constexpr size_t kMaxSpareThreads = 4096;

class ServerCore final : public ConnectionHost {
 public:
  using EventSink = std::function<void(const std::string& line)>;

  // `store` gives each request its snapshot; `logger` (may be null) writes
  // the server and user-agent logs; `log_event` receives operational lines.
  ServerCore(const ServerSettings& settings, ConfigStore& store, RequestLogger* logger,
             EventSink log_event);
  ~ServerCore();  // stops
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Port, workers, slots, listening sockets and listener thread, in that
  // order; the first failure is logged with its line and returns false
  // (what was made stays until StopServer). Each listening socket's bound
  // port is logged as "Listening on <address>:<port>".
  bool StartServer(const std::vector<ProtocolInfo>& protocols);
  // Idempotent; see the file comment.
  void StopServer();

  // One watchdog pass: closes connections older than the client time-out,
  // flushes the WSDL cache when asked and idle, rotates the logs when due,
  // and once a load has ended (IdleTrim) frees what the modules keep and has
  // every thread give its heap back. Runs on the service thread's timer.
  void OnWatchdog();

  // The SOAP processing of endpoints (null: POSTs get the 500 page and GETs
  // the endpoint page). Set before StartServer; not owned.
  void SetSoapDispatch(SoapDispatch* dispatch) { dispatch_ = dispatch; }
  // The WSDL cache the watchdog flushes when asked and no connection is open.
  // Set before StartServer; not owned.
  void SetWsdlCache(IdleFlush* cache) { wsdl_cache_ = cache; }

  size_t NumListeningSockets() const { return listeners_ ? listeners_->Count() : 0; }
  uint16_t ListeningPort(size_t index) const { return listeners_ ? listeners_->Port(index) : 0; }
  const ServerStats& Stats() const { return stats_; }
  const ServerSettings& Settings() const { return settings_; }
  size_t FreeSlotsForTest() const;
  // Threads started beyond the workers to take the places of requests
  // waiting on the network.
  size_t SpareThreadsForTest();
  // accept() calls that failed for want of descriptors or memory.
  uint64_t FailedAcceptsForTest() const { return failed_accepts_seen_.load(); }
  // What the idle connections keep allocated for their next requests.
  size_t RetainedBytesForTest() const;
  // Idle trims in which every worker trimmed its own heap.
  uint64_t HeapTrimRoundsForTest() { return heap_trim_.CompletedForTest(); }
  // How long the workers that trimmed wait for one busy with a request.
  void SetHeapTrimWaitForTest(std::chrono::milliseconds wait) { heap_trim_.SetMaxWait(wait); }
  // The sweep's looks at the places given up, counted as they start and as
  // they end: a test that reads the same even count before and after a wait
  // knows no sweep could have given its place to a spare meanwhile.
  uint64_t VacancyLooksForTest() const { return vacancy_looks_.load(); }

  // ---- ConnectionHost: for the connections --------------------------------
  net::CompletionPort& Port() override { return *port_; }
  ConfigSnapshotPtr Config() const override { return store_.Current(); }
  bool EnableNameLookup() const override { return settings_.enable_name_lookup; }
  SoapDispatch* Dispatch() const override { return dispatch_; }
  RequestLogger* Logger() const override { return logger_; }
  void LogEvent(const std::string& line) const override;
  // Budget refusals: the first of a minute written whole, the rest counted.
  void LogRepeatedEvent(RepeatedEvent kind, const std::string& line) override;
  void ReleaseClientSlot(uint32_t slot) override;
  bool RunOnLargeMessageThread(std::function<void()> work) override;
  void AddBytesSent(uint64_t n) override {
    stats_.num_bytes_sent.fetch_add(n, std::memory_order_relaxed);
  }
  void CountHTTPError() override { stats_.num_http_errors.fetch_add(1, std::memory_order_relaxed); }
  void CountInternalError() override {
    stats_.num_int_errors.fetch_add(1, std::memory_order_relaxed);
  }
  void CountNetError() override { stats_.num_net_errors.fetch_add(1, std::memory_order_relaxed); }
  RequestBudget* Budget() override { return &budget_; }
  std::chrono::seconds ClientTimeout() const override {
    return std::chrono::seconds(std::max(settings_.client_timeout, 0));
  }

 private:
  // What a worker's accept hands to the listener thread: a connection that
  // found no free slot, or an accept's failure.
  struct Handover {
    size_t index = 0;
    net::UniqueFd socket;
    sockaddr_in peer{};
    int error = 0;
  };
  void ListenerThreadProc();
  // StartServer's steps: the worker and large-message threads, the client
  // slots, a listening socket per fitting transport (logged; one that cannot
  // bind is skipped). False (logged) when a thread or a slot could not be made.
  bool StartThreads();
  bool MakeClientSlots();
  void OpenListeners(const std::vector<ProtocolInfo>& protocols);
  // Lets the workers accept, then waits for a handover (true, taken into
  // *out) or the stop (false). True with nothing taken when the port cannot
  // watch the listening sockets: this thread accepts from then on.
  bool LetWorkersAccept(std::deque<Handover>* out);
  // One accept on listening socket `index`; false when none was waiting (or
  // it failed), so a burst is taken without a poll between its connections.
  bool AcceptConnection(size_t index);
  // The listener thread's part of an accept's outcome: an invalid socket
  // with its error, or a connection to find a slot for (waiting up to
  // kSlotGrace). Returns as AcceptConnection.
  bool AdmitConnection(size_t index, net::UniqueFd socket, const sockaddr_in& peer, int error);
  // A worker woken for a waiting connection on listening socket `index`.
  void AcceptOnWorker(size_t index);
  // Stops the workers' accepts and gives `handover` to the listener thread.
  void HandOver(Handover handover);
  // Starts serving `socket` in `slot`; false (the slot freed) when it cannot.
  bool StartConnection(uint32_t slot, net::UniqueFd socket, const sockaddr_in& peer);
  // Starts a thread with a worker's fixed stack size; false when it cannot.
  bool StartThread(void (ServerCore::*proc)(), pthread_t* thread);
  void WorkerThreadProc();
  // One completion taken from the port.
  void Handle(const net::Completion& c);
  // A thread back from a request it did without a place handles what that
  // request's last posts finished at once (its reply sent, the close) before
  // it looks for a place: handed on, the few microseconds of that would cost
  // another thread's wake-up.
  void FinishOwnTail();
  // The calling worker's place is given up (see HandOffWorker); false
  // (nothing changed) when the server stops or no thread could take it when
  // one must.
  bool VacatePlace();
  // Called by a worker that leaves no other thread idle at the port, and by
  // the sweep: a spare takes one empty place, if any (see HandOffWorker).
  void FillVacancy();
  // Wakes the spare parked last, else starts one; false when the server
  // stops or no thread starts. spare_mu_ held.
  bool CallSpareLocked();
  // A thread that gave its worker's place up and finished its request takes
  // an empty place back, or else waits as a spare to be given one; false
  // when the server stops.
  bool TakePlace();
  struct ParkedSpare;
  // The calling thread's call record; spare_mu_ held.
  ParkedSpare* OwnSpareRecordLocked();
  friend bool HandOffWorker();
  // Large requests are processed here, as many at once as there are these
  // threads and their working shares allow, so that the allocator grows a few
  // threads' heaps for them rather than every worker's. Each also gives its
  // heap back at every idle trim (large_trim_round_).
  void LargeMessageThreadProc();
  // A thread that takes the place of one that handed the queue on.
  void LargeSuccessorThreadProc();
  // The queue's loop, from the idle trims already given back (`trimmed`).
  void ServeLargeMessages(uint64_t trimmed);
  // Starts a thread that takes the calling one's place at the large-message
  // queue; false (nothing changed) when the server stops or no thread starts.
  bool StartLargeSuccessor();
  friend void HandOffLargeMessageThread();
  // The slot at the head of the free queue; false when none is free.
  // Waits up to `grace` for one when none is free.
  bool PopFreeClientSlot(uint32_t* slot, std::chrono::milliseconds grace = kSlotGrace);
  bool HasFreeClientSlot() const;
  // Every slot taken: closes the connection that has waited longest for its
  // request head, so a new client is admitted in its place. False when none
  // waits for a head (every slot is in real use).
  bool ShedSlowestHead();
  // Closes connections past their head, body-stall or drain deadline; at
  // most once per kSweepPeriod. Listener thread.
  void SweepWaits();
  void LogOccurred(RepeatedEventLine& line, std::string_view first = {});

  const ServerSettings settings_;
  RequestBudget budget_{RequestBudget::MachineMemoryShare(), kMaxDimeStorageBytes};
  ConfigStore& store_;
  RequestLogger* const logger_;
  const EventSink log_event_;
  SoapDispatch* dispatch_ = nullptr;
  IdleFlush* wsdl_cache_ = nullptr;

  std::unique_ptr<net::CompletionPort> port_;
  std::unique_ptr<net::ListenerSet> listeners_;
  std::vector<pthread_t> workers_;
  // Leaf lock of the threads started beyond the workers (joined at stop
  // only: parked ones are reused) and of the calls for them.
  std::mutex spare_mu_;
  // A thread's call to a place. A semaphore rather than a condition
  // variable on spare_mu_: the called thread takes no lock when it wakes,
  // and so none that its caller still holds. One per thread that ever
  // parked, kept until the stop has joined them all.
  struct ParkedSpare {
    ParkedSpare() { sem_init(&called, 0, 0); }
    ~ParkedSpare() { sem_destroy(&called); }
    ParkedSpare(const ParkedSpare&) = delete;
    ParkedSpare& operator=(const ParkedSpare&) = delete;
    sem_t called;
    // Set under spare_mu_ before `called` is posted; its thread reads it
    // once that wait ends.
    bool place = false;
  };
  std::vector<std::unique_ptr<ParkedSpare>> spare_records_;  // Guarded by spare_mu_.
  std::vector<pthread_t> spare_threads_;  // Guarded by spare_mu_.
  // The last parked on top: the one whose memory is warmest is woken.
  std::vector<ParkedSpare*> parked_;  // Guarded by spare_mu_.
  bool spares_stopping_ = false;      // Guarded by spare_mu_.
  // Worker places (numWorkThreads), fixed before the workers start.
  size_t places_ = 0;
  // Places given up by requests waiting on the network and not taken yet;
  // written under spare_mu_, read without it on every completion.
  std::atomic<size_t> vacant_places_{0};
  // Leaf lock of the large-message threads' queue.
  std::mutex large_mu_;
  std::condition_variable large_ready_;
  std::vector<pthread_t> large_threads_;          // Guarded by large_mu_: those at the queue.
  std::deque<std::function<void()>> large_work_;  // Guarded by large_mu_.
  bool large_stopping_ = false;                   // Guarded by large_mu_.
  uint64_t large_trim_round_ = 0;                 // Guarded by large_mu_: idle trims asked.
  // Threads that handed the queue on: still in their request, and done
  // (exiting, joined by the next hand-off or at stop).
  std::vector<pthread_t> large_handed_on_;  // Guarded by large_mu_.
  std::vector<pthread_t> large_done_;       // Guarded by large_mu_.
  std::thread listener_;
  std::vector<std::unique_ptr<ClientConnection>> clients_;

  // Leaf lock of the free-slot queue.
  mutable std::mutex slot_mu_;
  std::deque<uint32_t> free_slots_;  // Guarded by slot_mu_.
  std::condition_variable slot_freed_;

  ServerStats stats_;
  bool stopped_ = false;

  // Leaf lock of who accepts. The listening sockets are in the port's set
  // exactly while workers_accept_ holds.
  std::mutex accept_mu_;
  std::condition_variable handed_over_;
  std::deque<Handover> handovers_;           // Guarded by accept_mu_.
  std::atomic<bool> workers_accept_{false};  // Written under accept_mu_.
  bool listener_stopping_ = false;           // Guarded by accept_mu_.

  RepeatedEventLine refused_line_{"At full capacity...refused connection!"};
  RepeatedEventLine shed_line_{
      "At full capacity: closed the connection waiting longest for its request head"};
  RepeatedEventLine head_line_{"Request head not received in time: connection closed"};
  RepeatedEventLine stall_line_{"Request body stalled: connection closed"};
  RepeatedEventLine drain_line_{"Input still coming after an error page: connection closed"};
  RepeatedEventLine budget_line_{"Request refused for the server's budget:"};
  std::chrono::steady_clock::time_point next_sweep_;  // listener thread only
  // Workers inside a completion. While all are, no client's bytes are read,
  // so no client is late: the sweep closes a connection only when it saw a
  // worker free throughout its deadline (last_starved_, listener thread only).
  std::atomic<size_t> busy_workers_{0};
  std::chrono::steady_clock::time_point last_starved_;
  std::atomic<uint64_t> vacancy_looks_{0};  // written by the listener thread only
  IdleTrim idle_trim_;
  // The key of the completions that ask a worker to trim its heap: above
  // every slot's.
  static constexpr uint64_t kHeapTrimKey = UINT64_MAX;
  HeapTrimRound heap_trim_;
  // Listener thread only (handovers included): the pause before the next
  // accept while out of descriptors (0 = accepting normally), the listening
  // socket to retry, the accepts that failed meanwhile, and whether the port
  // could not watch the listening sockets (this thread accepts for good).
  int accept_backoff_ms_ = 0;
  bool listener_only_ = false;
  size_t accept_retry_index_ = 0;
  uint64_t failed_accepts_ = 0;
  std::atomic<uint64_t> failed_accepts_seen_{0};
};

}  // namespace server
