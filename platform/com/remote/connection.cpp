#include "platform/com/remote/connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/scope_guard.h"
#include "platform/com/activation.h"
#include "platform/com/internal/vartype.h"
#include "platform/com/object.h"
#include "platform/com/remote/call_snapshot.h"
#include "platform/com/remote/wire.h"
#include "platform/com/variant.h"
#include "platform/thread/message_loop.h"

namespace com::remote::internal {

namespace {

// Answers QueryInterface on our proxies only, so an encoder can tell a proxy
// of the same connection (sent back as the peer's own id) from a local object.
constexpr IID kIidRemoteProxy = {
    0x6C1D0F43, 0x2A7B, 0x4E59, {0x9B, 0x61, 0x0D, 0x3E, 0x84, 0x27, 0xC5, 0x1A}};

// Object references on the wire.
enum : uint8_t {
  kRefNull = 0,
  kRefStruct = 1,  // a SoapStruct by value: its members follow
  kRefSender = 2,  // an object the sender exports: id, dispatch flag
  kRefYours = 3,   // one the receiver exported: id
  // An object the sender exports as an argument of a call, with the answers
  // of its snapshot reads: id, dispatch flag, snapshot
  kRefSenderSnapshot = 4,
};

// A snapshot holds at most this many answers and keeping methods, and a
// Deferred frame this many calls.
constexpr uint32_t kMaxSnapshotAnswers = 1024;
// The bytes of a snapshot's answers past which answers for given arguments
// are left to the object.
constexpr size_t kMaxSnapshotBytes = 64 * 1024;
constexpr uint32_t kMaxSnapshotKeeps = 1024;
constexpr uint32_t kMaxDeferredCalls = 1024;
// The fixed parts of snapshots (see FixedAnswers) a connection keeps each way.
constexpr size_t kMaxFixedParts = 16;

constexpr size_t kMaxStructMembers = 1 << 20;
// How long the reader thread stays off after the home thread's call, and how
// often a reader that stays off looks whether the home thread still reads
// (the home wakes it only when it will not read: another thread's reply, a
// loop gone quiet, the start of a frame left held).
constexpr std::chrono::microseconds kReaderLinger{1000};
constexpr std::chrono::milliseconds kReaderCheck{100};
// Name lookups a connection keeps for the objects of its class.
constexpr size_t kMaxKeptNameLookups = 256;
// Ids a client picks for the objects it asks the peer's class object for
// without waiting (see Connection::CreateLater); the peer's own ids never
// have this bit.
constexpr uint64_t kClientIdBit = uint64_t(1) << 63;

}  // namespace

struct ThreadContext {
  ~ThreadContext();
  DWORD thread = 0;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakes = 0;  // Guarded by mu.
  enum class Kind { Call, Release, Deferred };
  struct Task {
    std::function<void()> run;
    const void* connection = nullptr;  // whose frame it serves
    Kind kind = Kind::Call;
  };
  std::deque<Task> tasks;  // Guarded by mu.
  // While the thread waits in poll on a socket it reads itself, wake-ups
  // also go through this descriptor (made by the thread, on first use).
  int event_fd = -1;     // Guarded by mu.
  bool polling = false;  // Guarded by mu.
  // Client connections whose objects were all released, kept for the next
  // object of their class; closed with the thread.
  std::vector<std::shared_ptr<Connection>> kept;  // Guarded by mu.
};

namespace {

thread_local std::shared_ptr<ThreadContext> t_context;

// While a thread sends a reply, the releases of the call's values go with it
// (after it), so the caller reads them with the reply and its peer thread is
// not woken for them.
struct ReleaseBatch {
  const void* connection = nullptr;
  Writer* frames = nullptr;
};
thread_local ReleaseBatch t_release_batch;

std::shared_ptr<ThreadContext> ThisThread() {
  if (!t_context) {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue calls are posted to
    t_context = std::make_shared<ThreadContext>();
    t_context->thread = GetCurrentThreadId();
  }
  return t_context;
}

void Signal(int event_fd) {
  if (event_fd < 0) return;
  const uint64_t one = 1;
  (void)!write(event_fd, &one, sizeof one);
}

void Drain(int event_fd) {
  uint64_t count;
  (void)!read(event_fd, &count, sizeof count);
}

void Wake(ThreadContext& c) {
  int event_fd = -1;
  {
    std::lock_guard lock(c.mu);
    ++c.wakes;
    if (c.polling) event_fd = c.event_fd;
  }
  c.cv.notify_all();
  Signal(event_fd);
}

bool HasTask(ThreadContext& c) {
  std::lock_guard lock(c.mu);
  return !c.tasks.empty();
}

std::function<void()> TakeTask(ThreadContext& c) {
  std::lock_guard lock(c.mu);
  if (c.tasks.empty()) return nullptr;
  std::function<void()> task = std::move(c.tasks.front().run);
  c.tasks.pop_front();
  return task;
}

// The message loop's side: runs the oldest task of this thread.
void RunPostedTask(WPARAM) {
  if (!t_context) return;
  if (std::function<void()> task = TakeTask(*t_context)) task();
}

// Queues `task` for the thread and posts the message that runs it; false,
// and nothing queued, when the thread's queue refuses the post.
bool Post(ThreadContext& c, std::function<void()> task, const void* connection = nullptr,
          ThreadContext::Kind kind = ThreadContext::Kind::Call) {
  int event_fd = -1;
  {
    std::lock_guard lock(c.mu);
    if (!PostThreadMessage(c.thread, WM_QV_POSTED_CALL, 0,
                           reinterpret_cast<LPARAM>(&RunPostedTask))) {
      return false;
    }
    c.tasks.push_back({std::move(task), connection, kind});
    ++c.wakes;
    if (c.polling) event_fd = c.event_fd;
  }
  c.cv.notify_all();
  Signal(event_fd);
  return true;
}

// Takes one message posted for a task, for a task this thread took outside
// its loop: a thread that never runs its loop (a server's worker) would
// otherwise keep a message per such task until its queue refused every call
// posted to it. A call that someone else posted stays.
void TakePostedMessage() {
  MSG msg;
  if (PeekMessage(&msg, nullptr, WM_QV_POSTED_CALL, WM_QV_POSTED_CALL, PM_NOREMOVE) &&
      msg.message == WM_QV_POSTED_CALL && msg.lParam == reinterpret_cast<LPARAM>(&RunPostedTask)) {
    PeekMessage(&msg, nullptr, WM_QV_POSTED_CALL, WM_QV_POSTED_CALL, PM_REMOVE);
  }
}

// Takes the tasks of `connection` of this kind queued for the thread: the
// releases up to its first other task (which may name an object a release
// would free first), the deferred calls all. Called on the thread of `c`.
std::vector<std::function<void()>> TakeTasks(ThreadContext& c, const void* connection,
                                             ThreadContext::Kind kind) {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(c.mu);
    for (auto it = c.tasks.begin(); it != c.tasks.end();) {
      if (it->connection != connection) {
        ++it;
      } else if (it->kind != kind) {
        if (kind == ThreadContext::Kind::Release) break;
        ++it;
      } else {
        taken.push_back(std::move(it->run));
        it = c.tasks.erase(it);
      }
    }
  }
  for (size_t i = 0; i < taken.size(); ++i) TakePostedMessage();
  return taken;
}

// A waiting thread runs a task itself.
bool RunTaskWhileWaiting(ThreadContext& c) {
  std::function<void()> task = TakeTask(c);
  if (!task) return false;
  TakePostedMessage();
  task();
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A struct that came by value, made from the struct class's factory, which is
// asked for once: values make one per struct, and a creation by CLSID would
// look at the registry each time.
HRESULT NewStructValue(IDispatch** record) {
  static std::once_flag once;
  static IClassFactory* factory = nullptr;  // held until the process ends
  std::call_once(once, [] {
    if (FAILED(CoGetClassObject(kStructClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)))) {
      factory = nullptr;
    }
  });
  if (factory)
    return factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(record));
  return CoCreateInstance(kStructClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(record));
}

// Frees the value of type `vt` stored at `data` (a by-reference target).
void FreeValueAt(VARTYPE vt, void* data) {
  VARIANT old;
  VariantInit(&old);
  old.vt = vt;
  if (vt & VT_ARRAY) {
    old.parray = *static_cast<SAFEARRAY**>(data);
  } else if (vt == VT_BSTR) {
    old.bstrVal = *static_cast<BSTR*>(data);
  } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    old.punkVal = *static_cast<IUnknown**>(data);
  } else {
    return;  // scalars own nothing
  }
  VariantClear(&old);
}

// Bytes a by-reference out value occupies where its pointer points.
size_t ValueBytes(VARTYPE vt) {
  return (vt & VT_ARRAY) ? sizeof(SAFEARRAY*) : ::com::internal::ElementSize(vt);
}

void ClearExcepInfo(EXCEPINFO* e) {
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  *e = EXCEPINFO{};
}

// The answers sent with an object reference (see call_snapshot.h).
enum : uint8_t {
  kAnswerReplay = 1,  // made on the object later, in a Deferred frame
  kAnswerOnce = 2,
  kAnswerAsk = 4,  // no answer: the calls it matches go to the object
};

struct Answer {
  DISPID dispid = 0;
  uint8_t flags = 0;
  HRESULT hr = S_OK;
  std::vector<Variant> match;
  std::vector<Variant> outs;
  Variant result;
  // A kAnswerOnce answer that answered (only a call's own answers are spent;
  // guarded by the proxy's snapshot lock).
  mutable bool used = false;
};

// The part of a snapshot that is the same on every call for the owner's
// class: sent once per connection, then named by its id.
struct FixedAnswers {
  std::vector<Answer> answers;  // none answers once
  std::vector<DISPID> keeps;
};

struct Snapshot {
  uint64_t token = 0;                         // tells the snapshot of one call from a later one's
  uint32_t call_id = 0;                       // of the call that carried it
  std::vector<Answer> answers;                // this call's, looked at first
  std::shared_ptr<const FixedAnswers> fixed;  // may be null
};
using SnapshotPtr = std::shared_ptr<Snapshot>;

std::atomic<uint64_t> g_snapshot_tokens{0};

// Snapshot matches are plain values: a codec for them refuses objects.
class NoObjects final : public ObjectCodec {
 public:
  HRESULT EncodeObject(Writer&, IUnknown*, int) override { return DISP_E_BADVARTYPE; }
  HRESULT DecodeObject(Reader&, bool, IUnknown**, int) override { return RPC_E_INVALID_DATAPACKET; }
};

bool PlainType(VARTYPE vt) {
  return !(vt & (VT_ARRAY | VT_BYREF)) && vt != VT_DISPATCH && vt != VT_UNKNOWN &&
         vt != VT_VARIANT && CanCross(vt);
}

// One answer as it crosses; false (`w` then holds part of it) when its match
// holds a value that is not plain or `values` cannot write its answer.
bool WriteAnswer(Writer& w, const CallAnswer& a, uint8_t flags, ObjectCodec& values) {
  NoObjects none;
  w.U32(uint32_t(a.dispid));
  w.U8(flags);
  w.U32(uint32_t(a.hr));
  w.U32(uint32_t(a.match.size()));
  for (const Variant& m : a.match) {
    if (!PlainType(m.vt) || FAILED(EncodeVariant(w, m, none, /*allow_byref=*/false))) return false;
  }
  if (flags & kAnswerAsk) {
    w.U32(0);
    return SUCCEEDED(EncodeVariant(w, Variant(), none, false));
  }
  w.U32(uint32_t(a.outs.size()));
  for (const Variant& o : a.outs) {
    if (FAILED(EncodeVariant(w, o, values, /*allow_byref=*/false))) return false;
  }
  return SUCCEEDED(EncodeVariant(w, a.result, values, /*allow_byref=*/false));
}

uint8_t FlagsOf(const CallAnswer& a) {
  if (a.ask) return kAnswerAsk;
  return uint8_t((a.replay ? kAnswerReplay : 0) | (a.once ? kAnswerOnce : 0));
}

// Appends the answers; false when one cannot cross, even as "ask" (its
// match is not plain): its method's other answers would then answer for it.
// An answer that would take the snapshot past kMaxSnapshotBytes is sent as
// "ask" when it can be: a processor pays for big values only when it reads
// them.
bool WriteAnswers(Writer& w, const std::vector<CallAnswer>& answers, ObjectCodec& values) {
  const size_t start = w.size();
  for (const CallAnswer& a : answers) {
    if (FAILED(a.hr)) return false;
    const size_t at = w.size();
    if (WriteAnswer(w, a, FlagsOf(a), values) &&
        (w.size() - start <= kMaxSnapshotBytes || a.match.empty())) {
      continue;
    }
    w.buffer().resize(at);
    if (a.match.empty() || !WriteAnswer(w, a, kAnswerAsk, values)) return false;
  }
  return true;
}

// Reads one answer as WriteAnswer wrote it.
HRESULT ReadAnswer(Reader& r, Answer* a, ObjectCodec& values) {
  NoObjects none;
  uint32_t dispid = 0, hr = 0, matches = 0, outs = 0;
  if (!r.U32(&dispid) || !r.U8(&a->flags) ||
      a->flags > (kAnswerReplay | kAnswerOnce | kAnswerAsk) || !r.U32(&hr) || FAILED(HRESULT(hr)) ||
      !r.U32(&matches) || matches > kMaxCallArgs) {
    return RPC_E_INVALID_DATAPACKET;
  }
  a->dispid = DISPID(dispid);
  a->hr = HRESULT(hr);
  a->match.resize(matches);
  for (Variant& m : a->match) {
    if (FAILED(DecodeVariant(r, m.Receive(), none)) || !PlainType(m.vt)) {
      return RPC_E_INVALID_DATAPACKET;
    }
  }
  if (!r.U32(&outs) || outs > kMaxCallArgs) return RPC_E_INVALID_DATAPACKET;
  a->outs.resize(outs);
  for (Variant& o : a->outs) {
    if (FAILED(DecodeVariant(r, o.Receive(), values))) return RPC_E_INVALID_DATAPACKET;
  }
  return SUCCEEDED(DecodeVariant(r, a->result.Receive(), values)) ? S_OK : RPC_E_INVALID_DATAPACKET;
}

HRESULT ReadAnswers(Reader& r, std::vector<Answer>* answers, ObjectCodec& values) {
  uint32_t count = 0;
  if (!r.U32(&count) || count > kMaxSnapshotAnswers) return RPC_E_INVALID_DATAPACKET;
  answers->resize(count);
  for (Answer& a : *answers) {
    if (const HRESULT hr = ReadAnswer(r, &a, values); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Reads a fixed part's answers and keeping methods.
HRESULT ReadFixedAnswers(Reader& r, FixedAnswers* fixed, ObjectCodec& values) {
  if (const HRESULT hr = ReadAnswers(r, &fixed->answers, values); FAILED(hr)) return hr;
  for (const Answer& a : fixed->answers) {
    if (a.flags & kAnswerOnce) return RPC_E_INVALID_DATAPACKET;  // nothing there is spent
  }
  uint32_t keeps = 0;
  if (!r.U32(&keeps) || keeps > kMaxSnapshotKeeps) return RPC_E_INVALID_DATAPACKET;
  fixed->keeps.resize(keeps);
  for (DISPID& k : fixed->keeps) {
    uint32_t v = 0;
    if (!r.U32(&v)) return RPC_E_INVALID_DATAPACKET;
    k = DISPID(v);
  }
  return S_OK;
}

// The value a call's argument holds, compared with a plain value of an
// answer's match (strings by their text, a null one as empty).
bool SameValue(const VARIANT& plain, const VARIANTARG& arg) {
  if (plain.vt != arg.vt) return false;
  if (plain.vt == VT_BSTR) return BstrView(plain.bstrVal) == BstrView(arg.bstrVal);
  if (plain.vt == VT_EMPTY || plain.vt == VT_NULL) return true;
  const size_t size = ::com::internal::ElementSize(plain.vt);
  return size != 0 && memcmp(&plain.llVal, &arg.llVal, size) == 0;
}

// Whether the call's by-value arguments (rgvarg holds all of them last to
// first) are `match`, in order.
bool MatchesArguments(const std::vector<Variant>& match, const DISPPARAMS& params) {
  size_t k = 0;
  for (UINT i = params.cArgs; i-- > 0;) {
    const VARIANTARG& arg = params.rgvarg[i];
    if (arg.vt & VT_BYREF) continue;
    if (k >= match.size() || !SameValue(match[k], arg)) return false;
    ++k;
  }
  return k == match.size();
}

// Whether the call's by-reference arguments take the answer's values.
bool TakesOuts(const std::vector<Variant>& outs, const DISPPARAMS& params) {
  size_t k = 0;
  for (UINT i = params.cArgs; i-- > 0;) {
    const VARIANTARG& arg = params.rgvarg[i];
    if (!(arg.vt & VT_BYREF)) continue;
    const VARTYPE base = VARTYPE(arg.vt & ~VT_BYREF);
    if (k >= outs.size() || !arg.byref || (base != VT_VARIANT && base != outs[k].vt)) return false;
    ++k;
  }
  return k == outs.size();
}

}  // namespace

class RemoteObject;
class Marshal;

// A call decoded from a frame, to be made on an exported object: its values
// live until the call's reply is sent.
struct ServedCall {
  ServedCall() = default;
  ServedCall(const ServedCall&) = delete;
  ServedCall& operator=(const ServedCall&) = delete;
  ~ServedCall() { ClearExcepInfo(&excep); }
  uint64_t id = 0;
  DISPID member = 0;
  LCID lcid = 0;
  WORD flags = 0;
  bool want_result = false;
  std::vector<Variant> storage;  // the arguments, then the result
  std::vector<VARIANTARG> args;
  std::vector<DISPID> named;
  EXCEPINFO excep{};
  UINT arg_err = 0;
};

class Connection final : public std::enable_shared_from_this<Connection>, public LoopWaitSource {
 public:
  enum class Role { Client, Server };

  Connection(int fd, Role role, IUnknown* class_object, std::weak_ptr<ThreadContext> home,
             std::function<void()> on_closed)
      : fd_(fd),
        role_(role),
        class_object_(class_object),
        on_closed_(std::move(on_closed)),
        home_(std::move(home)) {}
  ~Connection() {
    if (reader_.joinable()) reader_.detach();  // only when closed from the reader itself
    if (fd_ >= 0) close(fd_);
  }

  // Before Start: once its objects are released, the home thread keeps the
  // connection for the next object of `clsid`.
  void KeepFor(REFCLSID clsid) { keep_for_ = clsid; }
  bool KeptFor(REFCLSID clsid) const { return keep_for_ && *keep_for_ == clsid; }
  // Hands the connection, which holds no proxies, to its home thread's kept
  // connections; false (nothing done) when it is not to be kept.
  bool Keep();
  // Neither closed nor at the end of its input.
  bool Usable() {
    std::lock_guard lock(mu_);
    return !broken_ && !closed_ && !read_ended_;
  }

  void Start() {
    // The home thread idle in its loop reads what comes itself.
    if (std::shared_ptr<ThreadContext> home = home_.lock()) {
      AddLoopWaitSource(home->thread, weak_from_this());
    }
    // Under the lock: the reader may close the connection before this
    // assignment would otherwise be seen.
    std::lock_guard lock(mu_);
    reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
  }

  // The home thread's message loop, idle: it waits on the socket too and
  // takes the whole frames that came, never waiting inside one.
  int BeginWait() override;
  void EndWait(bool ready) override;

  HRESULT Create(REFIID iid, void** object);
  // A creation that does not wait: the proxy has an id this side picks, and
  // the Create frame goes out ahead of the next frame sent. A creation that
  // fails shows as the failure of the proxy's first call. For IID_IDispatch
  // on a connection whose creations of the class succeed; false (nothing
  // done) when the peer sent something meanwhile (it may have ended).
  bool CreateLater(void** object);
  // `ahead`: whole frames (calls a snapshot answered) sent just before.
  HRESULT Invoke(uint64_t id, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err, Writer* ahead = nullptr);
  HRESULT InvokeCreated(uint64_t id, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* arg_err, Writer* ahead);
  // Appends to `record` the call as a Deferred frame carries it, with the
  // answer it was given; false (nothing appended) when it cannot cross.
  bool RecordCall(Writer& record, uint64_t id, DISPID member, LCID lcid, WORD flags,
                  const DISPPARAMS& params, bool want_result, HRESULT hr, const VARIANT& result);
  // Sends whole frames (a Deferred frame).
  void SendFrames(Writer& frames);
  // Fills in the header of the frame that starts at `at` and ends with `buf`.
  static bool FinishFrame(std::string& buf, size_t at, FrameType type, uint32_t call_id);
  // `of_class`: the object is one the peer's class object made, whose ids
  // every object of the class shares; their answers are kept.
  HRESULT GetIDsOfNames(uint64_t id, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids,
                        bool of_class);
  void DropImport(RemoteObject* proxy, uint64_t id, uint64_t owed, Writer* ahead);
  // The outcome of the creation of the object `id` made by CreateLater, once
  // a call through it came back (or it is released): its failure, else
  // S_OK; forgotten from here on.
  HRESULT SettleCreation(uint64_t id);
  void Close();

  FramesRead ReadCounts() {
    std::lock_guard lock(mu_);
    return frames_read_;
  }
  bool HomeWaits() {
    std::lock_guard lock(mu_);
    return home_waits_;
  }

  // The answers `object` offers with a reference to it, and their reading:
  // false (nothing written) when it offers none.
  bool WriteSnapshot(Writer& w, IUnknown* object);
  HRESULT ReadSnapshot(Reader& r, Snapshot* snapshot);

  // Object references, for the codec of one message.
  HRESULT EncodeObject(Writer& w, IUnknown* object, int depth, std::vector<uint64_t>* exported,
                       bool with_snapshot = false);
  // A snapshot that came is given to the proxy, and noted by `taker`, only
  // when that is given; otherwise it is read and ignored. `structs_only`:
  // only a null or a struct by value may come (a snapshot's values).
  HRESULT DecodeObject(Reader& r, bool dispatch, IUnknown** out, int depth,
                       Marshal* taker = nullptr, bool structs_only = false);
  void Unexport(uint64_t id, uint64_t count);

 private:
  struct Pending {
    std::shared_ptr<ThreadContext> waiter;
    bool done = false;
    HRESULT failure = S_OK;
    std::string payload;
    // A call the callee answered from a snapshot got another answer here.
    bool deferred_failed = false;
  };
  struct Export {
    ComPtr<IUnknown> identity;
    ComPtr<IDispatch> dispatch;
    uint64_t refs = 0;
  };

  static Writer NewFrame() {
    Writer w;
    w.buffer().reserve(512);  // most frames fit: no growing copies
    w.buffer().resize(kFrameHeaderBytes);
    return w;
  }
  // Sends the frames `ahead` holds (when given), this one, then those
  // `behind` holds, in one go.
  HRESULT Send(Writer& w, FrameType type, uint32_t call_id, Writer* ahead = nullptr,
               Writer* behind = nullptr);
  HRESULT SendBytes(const std::string* first, const std::string& frame, const std::string* last);
  HRESULT Call(Writer& w, FrameType type, std::string* reply, Writer* ahead = nullptr,
               bool* deferred_failed = nullptr);
  // Writes the call as an Invoke frame's payload carries it.
  HRESULT EncodeCall(Writer& w, uint64_t id, DISPID member, LCID lcid, WORD flags,
                     const DISPPARAMS& params, bool want_result, Marshal& m, UINT* arg_err);
  // Reads what EncodeCall wrote and makes the call (its answer in *hr);
  // `whole`: only when nothing follows it.
  HRESULT MakeCall(Reader& r, Marshal& m, ServedCall* call, HRESULT* hr, bool whole);
  void ReadLoop();
  // Hands a frame read by either reader to where it goes; false for a frame
  // that is not of our protocol.
  bool Dispatch(Frame frame);
  // The home thread waiting for a reply reads the socket itself, so the reply
  // needs no hand-off from the reader thread. Waits once (for input, a wake-up
  // or the deadline) and reads a frame when one came; false, without
  // waiting, once reading has ended.
  bool LeadRead(ThreadContext& me, uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // The home thread no longer waits to read: the reader thread reads again
  // after a short linger, or at once when another thread waits for a reply
  // or `hand_over` (the start of a frame is held that the home will not wait for).
  void StopLeading(bool hand_over = false);
  // A read by the home thread ended the input: the reader thread's end
  // fails what waits, as for its own reads.
  void EndInput();
  void EndLinger();
  // The reader thread is done with a frame.
  void YieldRead(uint64_t frames);
  void Deliver(FrameType type, uint32_t call_id, std::string payload);
  void Serve(FrameType type, uint32_t call_id, const std::string& payload);
  // *answer: false for a creation whose caller waits only for a failure.
  HRESULT ServeCreate(Reader& r, Writer& reply, bool* answer);
  // `ahead` receives the calls the callee answered from a snapshot of this
  // call: they go out just before the reply.
  HRESULT ServeInvoke(Reader& r, Writer& reply, ServedCall* call, uint32_t call_id, Writer* ahead);
  void ServeDeferred(uint32_t call_id, const std::string& payload);
  // Fails the call `call_id` of ours, still waiting, whose callee was wrong
  // about an answer (or whose deferred calls were lost).
  void FailDeferred(uint32_t call_id);
  HRESULT ServeGetIDsOfNames(Reader& r, Writer& reply);
  void ServeRelease(const std::string& payload);
  // Called once a reply that Call gave has been read.
  void ReplyRead();
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The exported object's IDispatch; RPC_E_DISCONNECTED for an object the
  // peer no longer holds, E_NOINTERFACE for one without IDispatch.
  HRESULT FindExport(uint64_t id, ComPtr<IDispatch>* target) {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return RPC_E_DISCONNECTED;
    *target = it->second.dispatch;
    return *target ? S_OK : E_NOINTERFACE;
  }

  // How long the reader waits for input before it looks whether the
  // connection went idle (-1: never).
  int IdleLimitMs() const {
    if (keep_for_) return int(kKeptConnectionIdleMs);
    return role_ == Role::Server ? int(kIdleConnectionMs) : -1;
  }
  // Nothing held or pending either way, and no frame for `limit_ms`.
  bool IdleFor(int limit_ms) {
    std::lock_guard lock(mu_);
    if (!exports_.empty() || !imports_.empty() || !pending_.empty() || serving_ != 0 ||
        home_waits_ || reading_ != Reading::None) {
      return false;
    }
    return NowMs() - last_active_ms_.load() >= limit_ms;
  }
  void MarkActive() { last_active_ms_.store(NowMs()); }

  const int fd_;
  const Role role_;
  std::optional<CLSID> keep_for_;  // set before Start
  std::atomic<int64_t> last_active_ms_{NowMs()};
  ComPtr<IUnknown> class_object_;
  std::function<void()> on_closed_;
  std::weak_ptr<ThreadContext> home_;
  std::thread reader_;  // Guarded by mu_.
  std::mutex send_mu_;

  std::mutex mu_;
  bool broken_ = false;                                  // Guarded by mu_.
  bool closed_ = false;                                  // Guarded by mu_.
  uint32_t next_call_ = 1;                               // Guarded by mu_.
  std::unordered_map<uint32_t, Pending*> pending_;       // Guarded by mu_.
  uint64_t next_export_ = 1;                             // Guarded by mu_.
  std::unordered_map<uint64_t, Export> exports_;         // Guarded by mu_.
  std::unordered_map<IUnknown*, uint64_t> export_ids_;   // Guarded by mu_.
  std::unordered_map<uint64_t, RemoteObject*> imports_;  // Guarded by mu_.
  // Creations made by CreateLater, by object id, until settled: a failure
  // comes back as the reply to the Create frame (success has none).
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> creations_;  // Guarded by mu_.
  uint64_t next_client_id_ = 1;                                       // Guarded by mu_.
  // Frames waiting to go out ahead of the next one sent.
  std::string queued_;  // Guarded by send_mu_.
  // Deferred frames posted to the home thread and not yet served: a reply
  // looks for them only then.
  std::atomic<int> deferred_posted_{0};
  // The fixed parts of snapshots sent, by their lists, and received, by id.
  std::map<std::pair<const void*, const void*>, uint32_t> fixed_sent_;           // Guarded by mu_.
  uint32_t next_fixed_id_ = 1;                                                   // Guarded by mu_.
  std::unordered_map<uint32_t, std::shared_ptr<const FixedAnswers>> fixed_got_;  // Guarded by mu_.
  // GetIDsOfNames answers for the class's objects, by locale and names.
  std::unordered_map<std::u16string, std::vector<DISPID>> class_ids_;  // Guarded by mu_.
  // Replies received but not yet read, and the releases waiting for them: a
  // reply may name an object the peer released just after sending it.
  int replies_in_hand_ = 0;                                       // Guarded by mu_.
  std::vector<std::pair<uint64_t, uint64_t>> deferred_releases_;  // Guarded by mu_.
  // Who reads the socket now: one thread at a time reads a whole frame.
  enum class Reading { None, Reader, Home };
  Reading reading_ = Reading::None;  // Guarded by mu_.
  bool home_waits_ = false;          // Guarded by mu_; the reader thread stays off.
  bool reader_parked_ = false;       // Guarded by mu_; staying off, until woken or a check.
  // Until then the reader thread stays off after the home thread's call too:
  // calls in a row would otherwise wake it each.
  std::chrono::steady_clock::time_point linger_until_{};  // Guarded by mu_.
  bool read_ended_ = false;  // Guarded by mu_; the input ended or broke.
  int serving_ = 0;          // Guarded by mu_; the peer's calls taken, not yet answered.
  FramesRead frames_read_;   // Guarded by mu_.
  // Frames came since the home thread's loop last began to wait on the
  // socket (a new connection expects its first call): the loop waits on it.
  bool traffic_ = true;  // Guarded by mu_.
  // Used by whichever thread holds the turn to read (reading_). That thread
  // hands on every whole frame it holds before giving the turn up, so what
  // stays held is only the start of a frame whose rest the socket brings:
  // the next reader may wait on the socket alone.
  FrameReader frames_;
  std::condition_variable token_cv_;  // the reader thread waits for its turn
};

// The codec of one message: rolls back what it exported when the message
// cannot be sent.
class Marshal final : public ObjectCodec {
 public:
  explicit Marshal(Connection& c) : c_(c) {}
  // A call that failed before its end drops what it took too.
  ~Marshal() { DropSnapshots(); }
  Marshal(const Marshal&) = delete;
  Marshal& operator=(const Marshal&) = delete;
  HRESULT EncodeObject(Writer& w, IUnknown* object, int depth) override {
    return c_.EncodeObject(w, object, depth, &exported_, send_snapshots_ && depth == 0);
  }
  HRESULT DecodeObject(Reader& r, bool dispatch, IUnknown** out, int depth) override {
    return c_.DecodeObject(r, dispatch, out, depth, take_snapshots_ ? this : nullptr);
  }
  void RollBack() {
    for (uint64_t id : exported_) c_.Unexport(id, 1);
    exported_.clear();
  }
  // A call's arguments: objects that offer a snapshot send it.
  void SendSnapshots() { send_snapshots_ = true; }
  // The arguments of the call `call_id` served here: their proxies take the
  // snapshots that came, until DropSnapshots at the call's end.
  void TakeSnapshots(uint32_t call_id) {
    take_snapshots_ = true;
    call_id_ = call_id;
  }
  uint32_t call_id() const { return call_id_; }
  void Took(RemoteObject* proxy, uint64_t token) { snapshots_.emplace_back(proxy, token); }
  // The calls the snapshots answered that are still to be made go to
  // `ahead`, or out at once without it.
  void DropSnapshots(Writer* ahead = nullptr);

 private:
  Connection& c_;
  std::vector<uint64_t> exported_;
  bool send_snapshots_ = false;
  bool take_snapshots_ = false;
  uint32_t call_id_ = 0;
  // Proxies held by the call's arguments meanwhile, with their tokens.
  std::vector<std::pair<RemoteObject*, uint64_t>> snapshots_;
};

// The values of snapshot answers: structs cross by value, no other object.
class StructsOnly final : public ObjectCodec {
 public:
  explicit StructsOnly(Connection& c) : c_(c) {}
  HRESULT EncodeObject(Writer& w, IUnknown* object, int depth) override {
    ComPtr<IUnknown> record;
    if (object && (FAILED(object->QueryInterface(kStructIid, record.ReceiveVoid())) || !record)) {
      return DISP_E_BADVARTYPE;
    }
    return c_.EncodeObject(w, object, depth, nullptr);
  }
  HRESULT DecodeObject(Reader& r, bool dispatch, IUnknown** out, int depth) override {
    return c_.DecodeObject(r, dispatch, out, depth, nullptr, /*structs_only=*/true);
  }

 private:
  Connection& c_;
};

// A proxy of an object of the peer.
class RemoteObject final : public IDispatch {
 public:
  RemoteObject(std::shared_ptr<Connection> c, uint64_t id, bool dispatch)
      : c_(std::move(c)), id_(id), dispatch_(dispatch) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == kIidRemoteProxy || (iid == IID_IDispatch && dispatch_)) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
      std::shared_ptr<Connection> c = c_;  // outlives this
      Writer ahead;
      TakeDeferred(&ahead);
      c->DropImport(this, id_, owed_.load(), &ahead);
      delete this;
    }
    return left;
  }
  // A new reference unless the proxy is already dying.
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n != 0) {
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return c_->GetIDsOfNames(id_, names, count, lcid, ids, of_class_.load());
  }
  HRESULT Invoke(DISPID member, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* arg_err) override {
    HRESULT answered = S_OK;
    if (AnswerFromSnapshot(member, lcid, flags, params, result, &answered)) return answered;
    // What the snapshot answered happens on the object before this call.
    Writer ahead;
    TakeDeferred(&ahead);
    return c_->Invoke(id_, member, lcid, flags, params, result, excep, arg_err, &ahead);
  }

  // A newer snapshot replaces an older one: both were true when sent. Calls
  // an older call's snapshot answered go out first.
  void SetSnapshot(SnapshotPtr snapshot) {
    Writer older;
    {
      std::lock_guard lock(snapshot_mu_);
      if (deferred_count_ != 0 && deferred_call_ != snapshot->call_id) TakeDeferredLocked(&older);
      snapshot_ = std::move(snapshot);
    }
    if (older.size() != 0) c_->SendFrames(older);
  }
  // Drops the snapshot when it is the one of `token` (any one for 0).
  void DropSnapshot(uint64_t token = 0) {
    SnapshotPtr gone;
    std::lock_guard lock(snapshot_mu_);
    if (snapshot_ && (token == 0 || snapshot_->token == token)) gone = std::move(snapshot_);
  }
  // Appends the Deferred frame of the calls answered but not yet made, if any.
  void TakeDeferred(Writer* frames) {
    std::lock_guard lock(snapshot_mu_);
    TakeDeferredLocked(frames);
  }

  Connection* connection() const { return c_.get(); }
  const std::shared_ptr<Connection>& connection_ptr() const { return c_; }
  uint64_t id() const { return id_; }
  bool dispatch() const { return dispatch_; }
  void AddOwed() { owed_.fetch_add(1); }
  // Made by the peer's class object (see Connection::GetIDsOfNames).
  void MarkOfClass() { of_class_.store(true); }

 private:
  ~RemoteObject() = default;

  const std::shared_ptr<Connection> c_;
  const uint64_t id_;
  const bool dispatch_;
  std::atomic<ULONG> refs_{1};
  std::atomic<uint64_t> owed_{1};  // references the peer counts for us
  std::atomic<bool> of_class_{false};
  std::mutex snapshot_mu_;
  SnapshotPtr snapshot_;  // Guarded by snapshot_mu_.
  // Calls answered from a snapshot that the object has yet to see, in
  // order, and the call whose snapshot answered them.
  Writer deferred_;              // Guarded by snapshot_mu_.
  uint32_t deferred_count_ = 0;  // Guarded by snapshot_mu_.
  uint32_t deferred_call_ = 0;   // Guarded by snapshot_mu_.

  void TakeDeferredLocked(Writer* frames) {
    if (deferred_count_ == 0) return;
    std::string& out = frames->buffer();
    const size_t at = out.size();
    out.resize(at + kFrameHeaderBytes);
    frames->U32(deferred_count_);
    frames->Raw(deferred_.buffer().data(), deferred_.size());
    Connection::FinishFrame(out, at, FrameType::Deferred, deferred_call_);
    deferred_.buffer().clear();
    deferred_count_ = 0;
  }

  static bool Keeps(const Snapshot& s, DISPID member) {
    return s.fixed &&
           std::find(s.fixed->keeps.begin(), s.fixed->keeps.end(), member) != s.fixed->keeps.end();
  }
  // The first answer whose method and match fit the call: this call's own
  // first, then the fixed ones.
  static const Answer* Find(const Snapshot& s, DISPID member, const DISPPARAMS& params) {
    auto fits = [&](const Answer& a) {
      return a.dispid == member && (a.match.empty() || MatchesArguments(a.match, params));
    };
    for (const Answer& a : s.answers) {
      if (fits(a)) return &a;
    }
    if (s.fixed) {
      for (const Answer& a : s.fixed->answers) {
        if (fits(a)) return &a;
      }
    }
    return nullptr;
  }

  // True when the snapshot answers the call (its answer in *hr). The first
  // answer whose method and match fit is the one; when it cannot answer
  // (another shape, spent, or none to give) the call goes to the object.
  // Any call of a method the snapshot does not list as keeping drops it (an
  // answered one after its answer), as does a call that puts a property.
  bool AnswerFromSnapshot(DISPID member, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                          HRESULT* hr) {
    SnapshotPtr snapshot;
    const Answer* answer = nullptr;
    bool keep = false;
    {
      std::lock_guard lock(snapshot_mu_);
      if (!snapshot_) return false;
      const bool puts = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
      const bool method = (flags & DISPATCH_METHOD) && !puts;
      keep = !puts && Keeps(*snapshot_, member);
      if (method && params && params->cNamedArgs == 0 && (params->cArgs == 0 || params->rgvarg)) {
        answer = Find(*snapshot_, member, *params);
      }
      if (!answer || (answer->flags & kAnswerAsk) || answer->used ||
          !TakesOuts(answer->outs, *params)) {
        if (!keep) snapshot_.reset();
        return false;
      }
      if (answer->flags & kAnswerOnce) answer->used = true;  // claimed
      snapshot = snapshot_;                                  // holds the answer from here on
    }
    // Copied and recorded outside the lock: recording may send this proxy's
    // earlier calls on.
    std::vector<Variant> outs(answer->outs.size());
    Variant value;
    bool ok = SUCCEEDED(VariantCopy(&value, &answer->result));
    for (size_t k = 0; ok && k < outs.size(); ++k) {
      ok = SUCCEEDED(VariantCopy(&outs[k], &answer->outs[k]));
    }
    Writer record;
    if (ok && (answer->flags & kAnswerReplay)) {
      ok = c_->RecordCall(record, id_, member, lcid, flags, *params, result != nullptr, answer->hr,
                          answer->result);
    }
    Writer older;
    {
      std::lock_guard lock(snapshot_mu_);
      if (!ok) answer->used = false;  // asked of the object instead
      if (ok && record.size() != 0) {
        if (deferred_count_ != 0 && deferred_call_ != snapshot->call_id) {
          TakeDeferredLocked(&older);
        }
        deferred_call_ = snapshot->call_id;
        deferred_.Raw(record.buffer().data(), record.size());
        ++deferred_count_;
      }
      if (!keep && snapshot_ == snapshot) snapshot_.reset();
    }
    if (older.size() != 0) c_->SendFrames(older);
    if (!ok) return false;
    size_t k = 0;
    for (UINT i = params->cArgs; i-- > 0;) {
      VARIANTARG& arg = params->rgvarg[i];
      if (!(arg.vt & VT_BYREF)) continue;
      const VARTYPE base = VARTYPE(arg.vt & ~VT_BYREF);
      if (base == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        *arg.pvarVal = outs[k].Detach();
      } else {
        FreeValueAt(base, arg.byref);
        VARIANT raw = outs[k].Detach();
        memcpy(arg.byref, &raw.llVal, ValueBytes(base));
      }
      ++k;
    }
    if (result) {
      VariantClear(result);
      *result = value.Detach();
    }
    *hr = answer->hr;
    return true;
  }
};

void Marshal::DropSnapshots(Writer* ahead) {
  // The arguments still hold each proxy here.
  Writer frames;
  for (const auto& [proxy, token] : snapshots_) {
    proxy->DropSnapshot(token);
    proxy->TakeDeferred(ahead ? ahead : &frames);
  }
  snapshots_.clear();
  if (frames.size() != 0) c_.SendFrames(frames);
}

// ---- Sending and waiting -------------------------------------------------

bool Connection::FinishFrame(std::string& buf, size_t at, FrameType type, uint32_t call_id) {
  if (buf.size() - at - 4 > kMaxFrameBytes) return false;
  const uint32_t length = uint32_t(buf.size() - at - 4);
  memcpy(&buf[at], &length, 4);
  buf[at + 4] = char(type);
  memcpy(&buf[at + 5], &call_id, 4);
  return true;
}

HRESULT Connection::Send(Writer& w, FrameType type, uint32_t call_id, Writer* ahead,
                         Writer* behind) {
  if (!FinishFrame(w.buffer(), 0, type, call_id)) return E_INVALIDARG;
  MarkActive();
  return SendBytes(ahead && ahead->size() != 0 ? &ahead->buffer() : nullptr, w.buffer(),
                   behind && behind->size() != 0 ? &behind->buffer() : nullptr);
}

void Connection::SendFrames(Writer& frames) {
  MarkActive();
  SendBytes(nullptr, frames.buffer(), nullptr);
}

HRESULT Connection::SendBytes(const std::string* first, const std::string& frame,
                              const std::string* last) {
  iovec parts[4];
  int count = 0;
  std::lock_guard lock(send_mu_);
  const std::string queued = std::move(queued_);
  queued_.clear();
  for (const std::string* part : {&queued, first, &frame, last}) {
    if (part && !part->empty()) parts[count++] = {const_cast<char*>(part->data()), part->size()};
  }
  iovec* part = parts;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = size_t(count);
    const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      shutdown(fd_, SHUT_RDWR);  // the reader notices and fails what waits
      return RPC_E_DISCONNECTED;
    }
    for (size_t left = size_t(sent); left > 0 && count > 0;) {
      const size_t step = std::min(left, part->iov_len);
      part->iov_base = static_cast<char*>(part->iov_base) + step;
      part->iov_len -= step;
      left -= step;
      if (part->iov_len == 0) {
        ++part;
        --count;
      }
    }
  }
  return S_OK;
}

HRESULT Connection::Call(Writer& w, FrameType type, std::string* reply, Writer* ahead,
                         bool* deferred_failed) {
  const std::shared_ptr<ThreadContext> me = ThisThread();
  Pending pending;
  pending.waiter = me;
  uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (broken_) return RPC_E_DISCONNECTED;
    id = next_call_++;
    if (id == 0) id = next_call_++;
    pending_[id] = &pending;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (const HRESULT hr = Send(w, type, id, ahead); FAILED(hr)) {
    forget();
    return hr;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  const std::shared_ptr<ThreadContext> home = home_.lock();
  const bool lead = home == me;
  if (!lead) EndLinger();  // our reply needs the reader thread
  bool timed_out = false;
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(me->mu);
      seen = me->wakes;
    }
    bool done = false;
    {
      std::lock_guard lock(mu_);
      done = pending.done;
    }
    if (done) {
      // The calls a snapshot answered came just before the reply: they are
      // part of the call, made before it returns.
      if (lead && deferred_posted_.load() != 0) {
        for (std::function<void()>& task : TakeTasks(*me, this, ThreadContext::Kind::Deferred)) {
          task();
        }
      }
      std::lock_guard lock(mu_);
      pending_.erase(id);
      break;
    }
    if (HasTask(*me)) {
      // A served call may block on a thread that needs the reader thread.
      if (lead) StopLeading();
      if (RunTaskWhileWaiting(*me)) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
    } else if (lead && LeadRead(*me, seen, deadline)) {
      continue;
    } else {
      std::unique_lock lock(me->mu);
      timed_out = !me->cv.wait_until(lock, deadline, [&] { return me->wakes != seen; });
    }
    if (timed_out) {
      std::lock_guard conn_lock(mu_);
      pending_.erase(id);  // a reply that came meanwhile is still taken
      break;
    }
  }
  if (lead) StopLeading();
  if (deferred_failed) {
    std::lock_guard lock(mu_);
    *deferred_failed = pending.deferred_failed;
  }
  if (timed_out && !pending.done) return RPC_E_TIMEOUT;
  if (FAILED(pending.failure)) return pending.failure;
  *reply = std::move(pending.payload);
  return S_OK;
}

bool Connection::LeadRead(ThreadContext& me, uint64_t seen,
                          std::chrono::steady_clock::time_point deadline) {
  int event_fd = -1;
  {
    std::lock_guard lock(me.mu);
    if (me.event_fd < 0) me.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    event_fd = me.event_fd;
  }
  if (event_fd < 0) return false;  // out of descriptors: the reader thread reads
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    if (read_ended_ || closed_) return false;  // the reader's end fails what waits
    home_waits_ = true;                        // from here on the reader thread starts no frame
    busy = reading_ != Reading::None;          // it finishes the one it is in, then wakes us
  }
  bool woken = false;
  {
    std::lock_guard lock(me.mu);
    woken = me.wakes != seen;
    me.polling = !woken;
  }
  if (woken) return true;
  // A negative descriptor is ignored: while the reader thread is in a frame
  // only a wake-up ends the wait.
  pollfd fds[2] = {{busy ? -1 : fd_, POLLIN, 0}, {event_fd, POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const int ready = poll(fds, 2, int(std::clamp<int64_t>(left.count(), 0, 1 << 30)));
  {
    std::lock_guard lock(me.mu);
    me.polling = false;
  }
  if (ready <= 0) return true;
  if (fds[1].revents) Drain(event_fd);
  if (!fds[0].revents) return true;
  {
    std::lock_guard lock(mu_);
    if (reading_ != Reading::None) return true;  // the reader thread got there first
    reading_ = Reading::Home;
  }
  Frame frame;
  const int64_t deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  uint64_t frames = 0;
  bool ok = frames_.Read(fd_, &frame, deadline_ms);
  while (ok && frames_.HasFrame()) {
    ++frames;
    ok = Dispatch(std::move(frame)) && frames_.Read(fd_, &frame, deadline_ms);
  }
  if (ok) ++frames;
  {
    std::lock_guard lock(mu_);
    reading_ = Reading::None;
    frames_read_.by_waiters += frames;
    traffic_ = traffic_ || frames != 0;
  }
  if (ok) ok = Dispatch(std::move(frame));
  if (!ok) EndInput();
  return true;
}

void Connection::EndInput() {
  {
    std::lock_guard lock(mu_);
    read_ended_ = true;
  }
  shutdown(fd_, SHUT_RDWR);
  token_cv_.notify_all();
}

int Connection::BeginWait() {
  {
    std::lock_guard lock(mu_);
    // Not while the reader thread is in a frame, nor past the start of one:
    // the loop never waits inside a frame.
    if (closed_ || read_ended_ || reading_ != Reading::None || frames_.HoldsBytes()) return -1;
    if (traffic_) {
      traffic_ = false;
      home_waits_ = true;
      return fd_;
    }
    // A quiet connection stays with its reader thread, so that the
    // connection in use costs the others no wake-ups; it reads at once.
    if (!reader_parked_ && linger_until_ <= std::chrono::steady_clock::now()) return -1;
    linger_until_ = {};
  }
  token_cv_.notify_all();
  return -1;
}

void Connection::EndWait(bool ready) {
  {
    std::lock_guard lock(mu_);
    if (!home_waits_) return;  // it waited without our socket
    ready = ready && reading_ == Reading::None;
    if (ready) reading_ = Reading::Home;
  }
  if (!ready) {
    StopLeading();
    return;
  }
  Frame frame;
  uint64_t frames = 0;
  FrameReader::Took took = frames_.TryRead(fd_, &frame);
  bool ok = took != FrameReader::Took::End;
  while (took == FrameReader::Took::Frame) {
    ++frames;
    ok = Dispatch(std::move(frame));
    if (!ok || !frames_.HasFrame()) break;
    took = frames_.TryRead(fd_, &frame);
    ok = took != FrameReader::Took::End;
  }
  const bool partial = ok && frames_.HoldsBytes();
  {
    std::lock_guard lock(mu_);
    reading_ = Reading::None;
    frames_read_.by_waiters += frames;
    traffic_ = traffic_ || frames != 0;
  }
  if (!ok) EndInput();
  StopLeading(/*hand_over=*/partial);
}

void Connection::StopLeading(bool hand_over) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!home_waits_) return;
    home_waits_ = false;
    // Another thread's reply must not wait for the home thread's next wait.
    const bool others = std::any_of(pending_.begin(), pending_.end(), [](const auto& entry) {
      return !entry.second->done && entry.second->waiter && entry.second->waiter != t_context;
    });
    if (others || hand_over) {
      linger_until_ = {};
      wake = reader_parked_;
    } else {
      // Calls in a row: the home thread reads again soon, the reader stays off.
      linger_until_ = std::chrono::steady_clock::now() + kReaderLinger;
    }
  }
  if (wake) token_cv_.notify_all();
}

void Connection::EndLinger() {
  {
    std::lock_guard lock(mu_);
    // While the home thread waits it reads what comes, for every waiter.
    if (home_waits_ || !reader_parked_) {
      linger_until_ = {};
      return;
    }
    linger_until_ = {};
  }
  token_cv_.notify_all();
}

void Connection::YieldRead(uint64_t frames) {
  std::shared_ptr<ThreadContext> home;
  {
    std::lock_guard lock(mu_);
    reading_ = Reading::None;
    frames_read_.by_reader += frames;
    traffic_ = traffic_ || frames != 0;
    if (home_waits_) home = home_.lock();
  }
  if (home) Wake(*home);
}

// ---- The reader ----------------------------------------------------------

void Connection::ReadLoop() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      while (!closed_ && !read_ended_) {
        const auto now = std::chrono::steady_clock::now();
        if (home_waits_ || now < linger_until_) {
          // The home thread reads, or soon will.
          reader_parked_ = true;
          token_cv_.wait_until(
              lock, home_waits_ ? now + kReaderCheck : std::min(now + kReaderCheck, linger_until_));
          reader_parked_ = false;
        } else {
          break;
        }
      }
      if (closed_ || read_ended_) break;
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int idle_limit = IdleLimitMs();
    const int ready = poll(&pfd, 1, idle_limit);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (IdleFor(idle_limit)) break;  // the peer sees the end and closes too
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // The home thread waiting for a reply reads what came itself.
      if (home_waits_ || reading_ != Reading::None) continue;
      reading_ = Reading::Reader;
    }
    Frame frame;
    uint64_t frames = 0;
    bool read = frames_.Read(fd_, &frame);
    while (read && frames_.HasFrame()) {
      ++frames;
      read = Dispatch(std::move(frame)) && frames_.Read(fd_, &frame);
    }
    if (read) ++frames;
    YieldRead(frames);
    if (!read || !Dispatch(std::move(frame))) break;
  }
  shutdown(fd_, SHUT_RDWR);
  std::vector<std::shared_ptr<ThreadContext>> waiters;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    for (auto& [id, p] : pending_) {
      if (p->done) continue;  // its reply came before the end
      p->done = true;
      p->failure = RPC_E_DISCONNECTED;
      if (p->waiter) waiters.push_back(p->waiter);
    }
  }
  for (auto& w : waiters) Wake(*w);
  if (role_ == Role::Server) {
    // The home thread releases what the client held.
    if (std::shared_ptr<ThreadContext> home = home_.lock()) {
      Post(*home, [self = shared_from_this()] { self->Close(); });
    }
  }
}

bool Connection::Dispatch(Frame frame) {
  MarkActive();
  if (frame.type == FrameType::Return) {
    std::shared_ptr<ThreadContext> waiter;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(frame.call_id);
      if (it == pending_.end()) return true;  // a call that timed out
      it->second->done = true;
      it->second->payload = std::move(frame.payload);
      ++replies_in_hand_;
      waiter = it->second->waiter;
    }
    if (waiter) Wake(*waiter);  // none for a creation nobody waits for
    return true;
  }
  if (frame.type == FrameType::Create || frame.type == FrameType::Invoke ||
      frame.type == FrameType::GetIDsOfNames) {
    {
      std::lock_guard lock(mu_);
      ++frames_read_.calls;
    }
    Deliver(frame.type, frame.call_id, std::move(frame.payload));
    return true;
  }
  if (frame.type == FrameType::Release || frame.type == FrameType::Deferred) {
    Deliver(frame.type, frame.call_id, std::move(frame.payload));
    return true;
  }
  return false;  // not our protocol
}

void Connection::Deliver(FrameType type, uint32_t call_id, std::string payload) {
  // A release is never lost (its object would stay alive forever): it is
  // kept to run here should the home thread's queue refuse it.
  const std::string release = type == FrameType::Release ? payload : std::string();
  if (std::shared_ptr<ThreadContext> home = home_.lock()) {
    // Taken until answered, so the connection does not count as idle.
    struct Taken {
      std::shared_ptr<Connection> c;
      explicit Taken(std::shared_ptr<Connection> self) : c(std::move(self)) {
        std::lock_guard lock(c->mu_);
        ++c->serving_;
      }
      ~Taken() {
        c->MarkActive();
        std::lock_guard lock(c->mu_);
        --c->serving_;
      }
    };
    auto taken = std::make_shared<Taken>(shared_from_this());
    // The payload moves into the task: a long call's bytes are not copied again.
    const ThreadContext::Kind kind = type == FrameType::Release    ? ThreadContext::Kind::Release
                                     : type == FrameType::Deferred ? ThreadContext::Kind::Deferred
                                                                   : ThreadContext::Kind::Call;
    if (kind == ThreadContext::Kind::Deferred) deferred_posted_.fetch_add(1);
    if (Post(
            *home,
            [taken, type, call_id, payload = std::move(payload)] {
              taken->c->Serve(type, call_id, payload);
            },
            this, kind)) {
      return;
    }
    if (kind == ThreadContext::Kind::Deferred) deferred_posted_.fetch_sub(1);
  }
  if (type == FrameType::Release) {
    ServeRelease(release);
    return;
  }
  if (type == FrameType::Deferred) {
    FailDeferred(call_id);  // lost: the call that counted on them fails
    return;
  }
  // The home thread's queue refused the call: it fails, it is not dropped.
  Writer reply = NewFrame();
  reply.U32(uint32_t(RPC_E_SERVERCALL_RETRYLATER));
  Send(reply, FrameType::Return, call_id);
}

// ---- Serving the peer's calls (home thread) ------------------------------

void Connection::Serve(FrameType type, uint32_t call_id, const std::string& payload) {
  if (type == FrameType::Deferred) deferred_posted_.fetch_sub(1);
  if (Closed()) return;
  if (type == FrameType::Release) {
    ServeRelease(payload);
    return;
  }
  if (type == FrameType::Deferred) {
    ServeDeferred(call_id, payload);
    return;
  }
  Reader r(payload);
  Writer reply = NewFrame();
  reply.U32(0);  // the result, written below
  HRESULT hr = E_UNEXPECTED;
  // The call's values, proxies among them, are released once the reply is
  // written: their releases go out behind it in the same send, since a
  // release must not overtake a reply that names its object.
  ServedCall held;
  Writer ahead;
  bool answer = true;
  switch (type) {
    case FrameType::Create:
      hr = ServeCreate(r, reply, &answer);
      break;
    case FrameType::Invoke:
      hr = ServeInvoke(r, reply, &held, call_id, &ahead);
      break;
    case FrameType::GetIDsOfNames:
      hr = ServeGetIDsOfNames(r, reply);
      break;
    default:
      break;
  }
  if (!answer && SUCCEEDED(hr)) return;
  memcpy(&reply.buffer()[kFrameHeaderBytes], &hr, 4);
  Writer behind;
  const ReleaseBatch outer = t_release_batch;
  t_release_batch = {this, &behind};
  held.storage.clear();
  held.args.clear();
  t_release_batch = outer;
  Send(reply, FrameType::Return, call_id, &ahead, &behind);
}

HRESULT Connection::ServeCreate(Reader& r, Writer& reply, bool* answer) {
  IID iid;
  uint64_t id = 0;
  if (!r.Raw(&iid, sizeof iid)) return RPC_E_INVALID_DATAPACKET;
  // The caller that picked the id waits for no answer, but for a failure.
  const bool named = !r.AtEnd();
  if (named && (!r.U64(&id) || !r.AtEnd() || !(id & kClientIdBit))) {
    return RPC_E_INVALID_DATAPACKET;
  }
  ComPtr<IClassFactory> factory = QueryInterfacePtr<IClassFactory>(class_object_.Get());
  if (!factory) return E_NOINTERFACE;
  ComPtr<IUnknown> object;
  HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, object.ReceiveVoid());
  if (FAILED(hr)) return hr;
  if (iid != IID_IUnknown) {
    ComPtr<IUnknown> check;
    if (const HRESULT q = object->QueryInterface(iid, check.ReceiveVoid()); FAILED(q)) return q;
  }
  if (named) {
    ComPtr<IDispatch> dispatch = QueryInterfacePtr<IDispatch>(object.Get());
    std::lock_guard lock(mu_);
    if (exports_.count(id)) return RPC_E_INVALID_DATAPACKET;  // in use: the peer is confused
    export_ids_.emplace(object.Get(), id);  // unless exported already under an id of ours
    exports_[id] = Export{object, dispatch, 1};
    *answer = false;
    return hr;
  }
  if (const HRESULT e = EncodeObject(reply, object.Get(), 0, nullptr); FAILED(e)) {
    reply.buffer().resize(kFrameHeaderBytes + 4);
    return e;
  }
  return hr;
}

HRESULT Connection::MakeCall(Reader& r, Marshal& m, ServedCall* call, HRESULT* hr, bool whole) {
  uint32_t member = 0, lcid = 0, count = 0, named = 0;
  uint16_t flags = 0;
  uint8_t want_result = 0;
  if (!r.U64(&call->id) || !r.U32(&member) || !r.U32(&lcid) || !r.U16(&flags) ||
      !r.U8(&want_result) || !r.U32(&count) || count > kMaxCallArgs) {
    return RPC_E_INVALID_DATAPACKET;
  }
  call->member = DISPID(member);
  call->lcid = lcid;
  call->flags = flags;
  call->want_result = want_result != 0;
  std::vector<Variant>& storage = call->storage;
  storage.resize(count + 1);  // the arguments, then the result
  call->args.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    VARTYPE ref = 0;
    if (const HRESULT d = DecodeVariant(r, storage[i].Receive(), m, &ref); FAILED(d)) return d;
    VARIANTARG& arg = call->args[i];
    if (ref == (VT_BYREF | VT_VARIANT)) {
      VariantInit(&arg);
      arg.vt = ref;
      arg.pvarVal = &storage[i];
    } else if (ref != 0) {
      VariantInit(&arg);
      arg.vt = ref;
      arg.byref = &storage[i].llVal;
    } else {
      arg = storage[i];  // borrowed: storage frees it
    }
  }
  if (!r.U32(&named) || named > count) return RPC_E_INVALID_DATAPACKET;
  call->named.resize(named);
  for (DISPID& id : call->named) {
    uint32_t v = 0;
    if (!r.U32(&v)) return RPC_E_INVALID_DATAPACKET;
    id = DISPID(v);
  }
  if (whole && !r.AtEnd()) return RPC_E_INVALID_DATAPACKET;
  ComPtr<IDispatch> target;
  if (const HRESULT found = FindExport(call->id, &target); FAILED(found)) return found;
  DISPPARAMS params{call->args.data(), call->named.data(), count, named};
  *hr = target->Invoke(call->member, GUID_NULL, lcid, flags, &params,
                       call->want_result ? &storage[count] : nullptr, &call->excep, &call->arg_err);
  if (call->excep.pfnDeferredFillIn) call->excep.pfnDeferredFillIn(&call->excep);
  return S_OK;
}

HRESULT Connection::ServeInvoke(Reader& r, Writer& reply, ServedCall* call, uint32_t call_id,
                                Writer* ahead) {
  Marshal m(*this);
  m.TakeSnapshots(call_id);
  HRESULT hr = S_OK;
  if (const HRESULT made = MakeCall(r, m, call, &hr, /*whole=*/true); FAILED(made)) return made;
  m.DropSnapshots(ahead);
  const uint32_t count = uint32_t(call->args.size());
  HRESULT encoded = S_OK;
  if (call->want_result) {
    reply.U8(1);
    encoded = EncodeVariant(reply, call->storage[count], m, /*allow_byref=*/false);
  } else {
    reply.U8(0);
  }
  const EXCEPINFO& excep = call->excep;
  if (hr == DISP_E_EXCEPTION) {
    reply.U8(1);
    reply.U32(uint32_t(excep.scode));
    reply.U16(excep.wCode);
    reply.Bstr(excep.bstrSource);
    reply.Bstr(excep.bstrDescription);
    reply.Bstr(excep.bstrHelpFile);
    reply.U32(excep.dwHelpContext);
  } else {
    reply.U8(0);
  }
  reply.U32(call->arg_err);
  std::vector<uint32_t> outs;
  if (SUCCEEDED(hr)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (call->args[i].vt & VT_BYREF) outs.push_back(i);
    }
  }
  reply.U32(uint32_t(outs.size()));
  for (uint32_t i : outs) {
    if (FAILED(encoded)) break;
    reply.U32(i);
    encoded = EncodeVariant(reply, call->storage[i], m, /*allow_byref=*/false);
  }
  if (FAILED(encoded)) {
    m.RollBack();
    reply.buffer().resize(kFrameHeaderBytes + 4);
    return encoded;
  }
  return hr;
}

void Connection::ServeDeferred(uint32_t call_id, const std::string& payload) {
  Reader r(payload);
  uint32_t count = 0;
  if (!r.U32(&count) || count > kMaxDeferredCalls) {
    FailDeferred(call_id);
    return;
  }
  NoObjects none;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t expected_hr = 0;
    Variant expected;
    Marshal m(*this);
    ServedCall call;
    HRESULT hr = S_OK;
    if (!r.U32(&expected_hr) || FAILED(DecodeVariant(r, expected.Receive(), none)) ||
        FAILED(MakeCall(r, m, &call, &hr, /*whole=*/false))) {
      FailDeferred(call_id);  // the rest cannot be read in step
      return;
    }
    const Variant& got = call.storage.back();
    if (hr != HRESULT(expected_hr) ||
        (expected.vt != VT_EMPTY && (!call.want_result || !SameValue(expected, got)))) {
      FailDeferred(call_id);
    }
  }
  if (!r.AtEnd()) FailDeferred(call_id);
}

void Connection::FailDeferred(uint32_t call_id) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(call_id); it != pending_.end()) it->second->deferred_failed = true;
}

HRESULT Connection::ServeGetIDsOfNames(Reader& r, Writer& reply) {
  uint64_t id = 0;
  uint32_t lcid = 0, count = 0;
  if (!r.U64(&id) || !r.U32(&lcid) || !r.U32(&count) || count == 0 || count > kMaxCallArgs) {
    return RPC_E_INVALID_DATAPACKET;
  }
  std::vector<std::u16string> names(count);
  std::vector<LPOLESTR> pointers(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.Text(&names[i])) return RPC_E_INVALID_DATAPACKET;
    pointers[i] = names[i].data();
  }
  if (!r.AtEnd()) return RPC_E_INVALID_DATAPACKET;
  ComPtr<IDispatch> target;
  if (const HRESULT found = FindExport(id, &target); FAILED(found)) return found;
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  const HRESULT hr = target->GetIDsOfNames(GUID_NULL, pointers.data(), count, lcid, ids.data());
  reply.U32(count);
  for (DISPID d : ids) reply.U32(uint32_t(d));
  return hr;
}

void Connection::ServeRelease(const std::string& payload) {
  Reader r(payload);
  uint64_t id = 0, count = 0;
  if (!r.U64(&id) || !r.U64(&count) || !r.AtEnd()) return;
  {
    std::lock_guard lock(mu_);
    if (replies_in_hand_ > 0) {
      deferred_releases_.emplace_back(id, count);
      return;
    }
  }
  Unexport(id, count);
}

void Connection::ReplyRead() {
  std::vector<std::pair<uint64_t, uint64_t>> due;
  {
    std::lock_guard lock(mu_);
    if (--replies_in_hand_ == 0) due.swap(deferred_releases_);
  }
  for (const auto& [id, count] : due) Unexport(id, count);
}

// ---- Calling the peer ----------------------------------------------------

HRESULT Connection::Create(REFIID iid, void** object) {
  Writer w = NewFrame();
  w.Raw(&iid, sizeof iid);
  std::string payload;
  if (const HRESULT hr = Call(w, FrameType::Create, &payload); FAILED(hr)) return hr;
  const base::ScopeGuard read([this] { ReplyRead(); });
  Reader r(payload);
  uint32_t result = 0;
  if (!r.U32(&result)) return RPC_E_INVALID_DATAPACKET;
  if (FAILED(HRESULT(result))) return HRESULT(result);
  // Only a new object of the peer's answers a creation: anything else (none,
  // a struct, one of ours, trailing bytes) would be taken for a proxy below.
  uint8_t kind = 0;
  if (Reader peek = r; !peek.U8(&kind) || (kind != kRefSender && kind != kRefSenderSnapshot)) {
    return RPC_E_INVALID_DATAPACKET;
  }
  IUnknown* created = nullptr;
  if (FAILED(DecodeObject(r, iid == IID_IDispatch, &created, 0)) || !created) {
    return RPC_E_INVALID_DATAPACKET;
  }
  if (!r.AtEnd()) {
    created->Release();
    return RPC_E_INVALID_DATAPACKET;
  }
  static_cast<RemoteObject*>(static_cast<IDispatch*>(created))->MarkOfClass();
  *object = created;
  return HRESULT(result);
}

HRESULT Connection::EncodeCall(Writer& w, uint64_t id, DISPID member, LCID lcid, WORD flags,
                               const DISPPARAMS& params, bool want_result, Marshal& m,
                               UINT* arg_err) {
  w.U64(id);
  w.U32(uint32_t(member));
  w.U32(lcid);
  w.U16(flags);
  w.U8(want_result ? 1 : 0);
  w.U32(params.cArgs);
  for (UINT i = 0; i < params.cArgs; ++i) {
    if (const HRESULT hr = EncodeVariant(w, params.rgvarg[i], m, /*allow_byref=*/true);
        FAILED(hr)) {
      m.RollBack();
      if (arg_err) *arg_err = i;
      return hr;
    }
  }
  w.U32(params.cNamedArgs);
  for (UINT i = 0; i < params.cNamedArgs; ++i) w.U32(uint32_t(params.rgdispidNamedArgs[i]));
  return S_OK;
}

bool Connection::RecordCall(Writer& record, uint64_t id, DISPID member, LCID lcid, WORD flags,
                            const DISPPARAMS& params, bool want_result, HRESULT hr,
                            const VARIANT& result) {
  // Only a plain result is held to its answer (an object's identity differs
  // from call to call).
  NoObjects none;
  const VARIANT& expected = PlainType(result.vt) ? result : Variant();
  Writer w;
  w.U32(uint32_t(hr));
  Marshal m(*this);
  if (FAILED(EncodeVariant(w, expected, none, /*allow_byref=*/false)) ||
      FAILED(EncodeCall(w, id, member, lcid, flags, params, want_result, m, nullptr)) ||
      record.size() + w.size() > kMaxFrameBytes / 2) {
    m.RollBack();
    return false;
  }
  record.Raw(w.buffer().data(), w.size());
  return true;
}

bool Connection::CreateLater(void** object) {
  // Anything the peer sent since (its end among it) is read by a real
  // creation, which also notices a peer that ended. The end is asked of the
  // socket itself: the reader may not have seen it yet, and a creation sent
  // later would be lost. One look answers both.
  pollfd pfd{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&pfd, 1, 0) != 0) return false;
  auto creation = std::make_unique<Pending>();
  uint32_t call = 0;
  uint64_t id = 0;
  RemoteObject* proxy = nullptr;
  {
    std::lock_guard lock(mu_);
    if (broken_ || read_ended_ || closed_) return false;
    call = next_call_++;
    if (call == 0) call = next_call_++;
    id = kClientIdBit | next_client_id_++;
    pending_[call] = creation.get();
    creations_[id] = std::move(creation);
    proxy = new RemoteObject(shared_from_this(), id, /*dispatch=*/true);
    imports_[id] = proxy;
  }
  proxy->MarkOfClass();
  Writer w = NewFrame();
  w.Raw(&IID_IDispatch, sizeof IID_IDispatch);
  w.U64(id);
  FinishFrame(w.buffer(), 0, FrameType::Create, call);
  {
    std::lock_guard lock(send_mu_);
    queued_ += w.buffer();
  }
  *object = static_cast<IDispatch*>(proxy);
  return true;
}

HRESULT Connection::SettleCreation(uint64_t id) {
  if (!(id & kClientIdBit)) return S_OK;
  std::unique_ptr<Pending> creation;
  {
    std::lock_guard lock(mu_);
    auto it = creations_.find(id);
    if (it == creations_.end()) return S_OK;
    creation = std::move(it->second);
    creations_.erase(it);
    std::erase_if(pending_, [&](const auto& entry) { return entry.second == creation.get(); });
  }
  if (!creation->done) return S_OK;  // a failure would have come before our reply
  if (creation->payload.empty()) return FAILED(creation->failure) ? creation->failure : E_FAIL;
  ReplyRead();
  Reader r(creation->payload);
  uint32_t hr = 0;
  return r.U32(&hr) && FAILED(HRESULT(hr)) ? HRESULT(hr) : RPC_E_INVALID_DATAPACKET;
}

HRESULT Connection::Invoke(uint64_t id, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* arg_err, Writer* ahead) {
  const HRESULT hr = InvokeCreated(id, member, lcid, flags, params, result, excep, arg_err, ahead);
  if (const HRESULT created = SettleCreation(id); FAILED(created)) {
    if (result) VariantClear(result);
    return created;
  }
  return hr;
}

HRESULT Connection::InvokeCreated(uint64_t id, DISPID member, LCID lcid, WORD flags,
                                  DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                  UINT* arg_err, Writer* ahead) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs > kMaxCallArgs || params->cNamedArgs > params->cArgs ||
      (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs)) {
    if (ahead && ahead->size() != 0) SendFrames(*ahead);
    return E_INVALIDARG;
  }
  Writer w = NewFrame();
  Marshal m(*this);
  m.SendSnapshots();
  if (const HRESULT hr =
          EncodeCall(w, id, member, lcid, flags, *params, result != nullptr, m, arg_err);
      FAILED(hr)) {
    if (ahead && ahead->size() != 0) SendFrames(*ahead);
    return hr;
  }
  bool deferred_failed = false;
  std::string payload;
  if (const HRESULT hr = Call(w, FrameType::Invoke, &payload, ahead, &deferred_failed);
      FAILED(hr)) {
    m.RollBack();
    return hr;
  }
  const base::ScopeGuard read([this] { ReplyRead(); });
  Reader r(payload);
  uint32_t hr_bits = 0;
  if (!r.U32(&hr_bits)) return RPC_E_INVALID_DATAPACKET;
  const HRESULT hr = HRESULT(hr_bits);
  if (r.AtEnd()) return hr;  // failed before the callee ran
  uint8_t has_result = 0, has_excep = 0;
  Variant value;
  if (!r.U8(&has_result)) return RPC_E_INVALID_DATAPACKET;
  if (has_result) {
    if (const HRESULT d = DecodeVariant(r, value.Receive(), m); FAILED(d)) return d;
  }
  EXCEPINFO info{};
  if (!r.U8(&has_excep)) return RPC_E_INVALID_DATAPACKET;
  if (has_excep) {
    uint32_t scode = 0;
    if (!r.U32(&scode) || !r.U16(&info.wCode) || !r.Bstr(&info.bstrSource) ||
        !r.Bstr(&info.bstrDescription) || !r.Bstr(&info.bstrHelpFile) ||
        !r.U32(&info.dwHelpContext)) {
      ClearExcepInfo(&info);
      return RPC_E_INVALID_DATAPACKET;
    }
    info.scode = SCODE(scode);
  }
  uint32_t err = 0, outs = 0;
  if (!r.U32(&err) || !r.U32(&outs) || outs > params->cArgs) {
    ClearExcepInfo(&info);
    return RPC_E_INVALID_DATAPACKET;
  }
  // Every out value is read before any is stored, so a bad reply changes
  // nothing of the caller's.
  std::vector<std::pair<uint32_t, Variant>> out_values;
  for (uint32_t k = 0; k < outs; ++k) {
    uint32_t index = 0;
    Variant v;
    HRESULT d = r.U32(&index) ? DecodeVariant(r, v.Receive(), m) : RPC_E_INVALID_DATAPACKET;
    if (SUCCEEDED(d) && (index >= params->cArgs || !(params->rgvarg[index].vt & VT_BYREF))) {
      d = RPC_E_INVALID_DATAPACKET;
    }
    if (SUCCEEDED(d)) {
      const VARTYPE base = VARTYPE(params->rgvarg[index].vt & ~VT_BYREF);
      if (base != VT_VARIANT && v.vt != base) d = RPC_E_INVALID_DATAPACKET;
    }
    if (FAILED(d)) {
      ClearExcepInfo(&info);
      return d;
    }
    out_values.emplace_back(index, std::move(v));
  }
  if (!r.AtEnd() || deferred_failed) {
    ClearExcepInfo(&info);
    return deferred_failed ? E_UNEXPECTED : RPC_E_INVALID_DATAPACKET;
  }
  for (auto& [index, v] : out_values) {
    VARIANTARG& arg = params->rgvarg[index];
    const VARTYPE base = VARTYPE(arg.vt & ~VT_BYREF);
    if (base == VT_VARIANT) {
      VariantClear(arg.pvarVal);
      *arg.pvarVal = v.Detach();
    } else {
      FreeValueAt(base, arg.byref);
      VARIANT raw = v.Detach();
      memcpy(arg.byref, &raw.llVal, ValueBytes(base));
    }
  }
  if (result && has_result) {
    VariantClear(result);
    *result = value.Detach();
  }
  if (excep) {
    *excep = info;
  } else {
    ClearExcepInfo(&info);
  }
  if (arg_err) *arg_err = err;
  return hr;
}

HRESULT Connection::GetIDsOfNames(uint64_t id, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids,
                                  bool of_class) {
  if (!names || !ids) return E_POINTER;
  if (count == 0 || count > kMaxCallArgs) return E_INVALIDARG;
  if (std::find(names, names + count, nullptr) != names + count) return E_POINTER;
  // A name asked before is answered before any frame is made for it.
  std::u16string key;
  if (of_class) {
    key.assign(reinterpret_cast<const char16_t*>(&lcid), sizeof lcid / 2);
    for (UINT i = 0; i < count; ++i) {
      key += std::u16string_view(names[i]);
      key += u'\0';
    }
    std::lock_guard lock(mu_);
    if (auto it = class_ids_.find(key); it != class_ids_.end()) {
      std::copy(it->second.begin(), it->second.end(), ids);
      return S_OK;
    }
  }
  Writer w = NewFrame();
  w.U64(id);
  w.U32(lcid);
  w.U32(count);
  for (UINT i = 0; i < count; ++i) w.Text(names[i]);
  std::string payload;
  const HRESULT called = Call(w, FrameType::GetIDsOfNames, &payload);
  if (const HRESULT created = SettleCreation(id); FAILED(created)) {
    if (SUCCEEDED(called)) ReplyRead();
    return created;
  }
  if (FAILED(called)) return called;
  const base::ScopeGuard read([this] { ReplyRead(); });
  Reader r(payload);
  uint32_t hr_bits = 0, n = 0;
  if (!r.U32(&hr_bits)) return RPC_E_INVALID_DATAPACKET;
  if (r.AtEnd()) return HRESULT(hr_bits);
  if (!r.U32(&n) || n != count) return RPC_E_INVALID_DATAPACKET;
  std::vector<DISPID> got(count);
  for (UINT i = 0; i < count; ++i) {
    uint32_t v = 0;
    if (!r.U32(&v)) return RPC_E_INVALID_DATAPACKET;
    got[i] = DISPID(v);
  }
  if (!r.AtEnd()) return RPC_E_INVALID_DATAPACKET;
  std::copy(got.begin(), got.end(), ids);
  if (of_class && HRESULT(hr_bits) == S_OK) {
    std::lock_guard lock(mu_);
    if (class_ids_.size() < kMaxKeptNameLookups) class_ids_.emplace(std::move(key), std::move(got));
  }
  return HRESULT(hr_bits);
}

// ---- Object references ---------------------------------------------------

HRESULT Connection::EncodeObject(Writer& w, IUnknown* object, int depth,
                                 std::vector<uint64_t>* exported, bool with_snapshot) {
  if (!object) {
    w.U8(kRefNull);
    return S_OK;
  }
  if (depth > kMaxValueDepth) return DISP_E_BADVARTYPE;
  ComPtr<IDispatch> record;
  if (SUCCEEDED(object->QueryInterface(kStructIid, record.ReceiveVoid())) && record) {
    // A struct crosses by value: its members, in order, until the marker ends.
    w.U8(kRefStruct);
    Marshal nested(*this);
    for (size_t n = 0;; ++n) {
      if (n >= kMaxStructMembers) return DISP_E_OVERFLOW;
      Bstr name, ns;
      Variant value;
      LONG position = LONG(n ? n - 1 : 0);
      VARIANTARG args[4];
      for (VARIANTARG& a : args) VariantInit(&a);
      args[0].vt = VT_BYREF | VT_I4;
      args[0].plVal = &position;
      args[1].vt = VT_BYREF | VT_VARIANT;
      args[1].pvarVal = &value;
      args[2].vt = VT_BYREF | VT_BSTR;
      args[2].pbstrVal = ns.Receive();
      args[3].vt = VT_BYREF | VT_BSTR;
      args[3].pbstrVal = name.Receive();
      DISPPARAMS params{args, nullptr, 4, 0};
      Variant found;
      const HRESULT hr =
          record->Invoke(n == 0 ? kStructGetFirstMember : kStructGetNextMember, GUID_NULL, 0,
                         DISPATCH_METHOD, &params, &found, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      if (found.vt != VT_BOOL || found.boolVal == VARIANT_FALSE) break;
      w.U8(1);
      w.Bstr(name.Get());
      w.Bstr(ns.Get());
      const HRESULT e = EncodeVariant(w, value, nested, /*allow_byref=*/false, depth + 1);
      if (FAILED(e)) {
        nested.RollBack();
        return e;
      }
    }
    w.U8(0);
    return S_OK;
  }
  ComPtr<IUnknown> proxy;
  if (SUCCEEDED(object->QueryInterface(kIidRemoteProxy, proxy.ReceiveVoid())) && proxy) {
    auto* remote = static_cast<RemoteObject*>(static_cast<IDispatch*>(proxy.Get()));
    // Whoever gets it may change the object by another way than this proxy,
    // or reach it in its own process: what its snapshot answered happens first.
    remote->DropSnapshot();
    Writer deferred;
    remote->TakeDeferred(&deferred);
    if (deferred.size() != 0) remote->connection()->SendFrames(deferred);
    if (remote->connection() == this) {
      w.U8(kRefYours);
      w.U64(remote->id());
      return S_OK;
    }
  }
  ComPtr<IUnknown> identity = QueryInterfacePtr<IUnknown>(object);
  if (!identity) return E_NOINTERFACE;
  ComPtr<IDispatch> dispatch = QueryInterfacePtr<IDispatch>(object);
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = export_ids_.find(identity.Get());
    if (it != export_ids_.end()) {
      id = it->second;
    } else {
      id = next_export_++;
      export_ids_[identity.Get()] = id;
      exports_[id] = Export{identity, dispatch, 0};
    }
    ++exports_[id].refs;
  }
  if (exported) exported->push_back(id);
  Writer snapshot;
  const bool snapshotted = with_snapshot && dispatch && WriteSnapshot(snapshot, identity.Get());
  w.U8(snapshotted ? kRefSenderSnapshot : kRefSender);
  w.U64(id);
  w.U8(dispatch ? 1 : 0);
  if (snapshotted) w.Raw(snapshot.buffer().data(), snapshot.size());
  return S_OK;
}

bool Connection::WriteSnapshot(Writer& w, IUnknown* object) {
  ComPtr<ICallSnapshot> source = QueryInterfacePtr<ICallSnapshot>(object);
  CallSnapshotPlan plan;
  if (!source || FAILED(source->GetCallSnapshotPlan(&plan))) return false;
  const size_t fixed_count = plan.fixed ? plan.fixed->size() : 0;
  if (plan.answers.size() > kMaxSnapshotAnswers || fixed_count > kMaxSnapshotAnswers ||
      plan.keep_count > kMaxSnapshotKeeps) {
    return false;
  }
  StructsOnly values(*this);
  const size_t start = w.size();
  w.U32(uint32_t(plan.answers.size()));
  if (!WriteAnswers(w, plan.answers, values)) {
    w.buffer().resize(start);
    return false;
  }
  // The fixed part goes once per connection (inline each time beyond the
  // parts a connection keeps), then by its id.
  const auto key =
      std::make_pair(static_cast<const void*>(plan.fixed), static_cast<const void*>(plan.keeps));
  bool define = fixed_count != 0 || plan.keep_count != 0;
  uint32_t id = 0;
  if (define) {
    std::lock_guard lock(mu_);
    if (auto it = fixed_sent_.find(key); it != fixed_sent_.end()) {
      id = it->second;
      define = false;
    } else if (fixed_sent_.size() < kMaxFixedParts) {
      id = next_fixed_id_++;
      fixed_sent_.emplace(key, id);
    }
  }
  w.U32(id);
  w.U8(define ? 1 : 0);
  if (define) {
    w.U32(uint32_t(fixed_count));
    if (plan.fixed && !WriteAnswers(w, *plan.fixed, values)) {
      std::lock_guard lock(mu_);
      if (id != 0) fixed_sent_.erase(key);
      w.buffer().resize(start);
      return false;
    }
    w.U32(uint32_t(plan.keep_count));
    for (size_t i = 0; i < plan.keep_count; ++i) w.U32(uint32_t(plan.keeps[i]));
  }
  if (plan.answers.empty() && fixed_count == 0) {
    w.buffer().resize(start);  // nothing to answer from
    return false;
  }
  return true;
}

HRESULT Connection::ReadSnapshot(Reader& r, Snapshot* snapshot) {
  StructsOnly values(*this);
  if (FAILED(ReadAnswers(r, &snapshot->answers, values))) return RPC_E_INVALID_DATAPACKET;
  uint32_t id = 0;
  uint8_t defined = 0;
  if (!r.U32(&id) || !r.U8(&defined) || defined > 1) return RPC_E_INVALID_DATAPACKET;
  if (defined) {
    auto fixed = std::make_shared<FixedAnswers>();
    if (FAILED(ReadFixedAnswers(r, fixed.get(), values))) return RPC_E_INVALID_DATAPACKET;
    if (id != 0) {
      std::lock_guard lock(mu_);
      if (fixed_got_.size() < kMaxFixedParts || fixed_got_.count(id)) fixed_got_[id] = fixed;
    }
    snapshot->fixed = std::move(fixed);
  } else if (id != 0) {
    // One defined by a frame not read yet (another thread's) is not there:
    // the snapshot then answers less, and keeps nothing.
    std::lock_guard lock(mu_);
    if (auto it = fixed_got_.find(id); it != fixed_got_.end()) snapshot->fixed = it->second;
  }
  return S_OK;
}

void Connection::Unexport(uint64_t id, uint64_t count) {
  Export gone;
  {
    std::lock_guard lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    it->second.refs -= std::min(count, it->second.refs);
    if (it->second.refs != 0) return;
    gone = std::move(it->second);
    if (auto named = export_ids_.find(gone.identity.Get());
        named != export_ids_.end() && named->second == id) {
      export_ids_.erase(named);
    }
    exports_.erase(it);
  }
  // `gone` releases the object here, outside the lock.
}

HRESULT Connection::DecodeObject(Reader& r, bool dispatch, IUnknown** out, int depth,
                                 Marshal* taker, bool structs_only) {
  *out = nullptr;
  uint8_t kind = 0;
  if (!r.U8(&kind)) return RPC_E_INVALID_DATAPACKET;
  if (structs_only && kind != kRefNull && kind != kRefStruct) return RPC_E_INVALID_DATAPACKET;
  switch (kind) {
    case kRefNull:
      return S_OK;
    case kRefStruct: {
      if (depth > kMaxValueDepth) return RPC_E_INVALID_DATAPACKET;
      ComPtr<IDispatch> record;
      HRESULT hr = NewStructValue(record.Receive());
      // The members are read whatever happens, so the stream stays in step.
      Marshal m(*this);
      for (size_t n = 0;; ++n) {
        uint8_t more = 0;
        if (!r.U8(&more) || more > 1 || n > kMaxStructMembers) return RPC_E_INVALID_DATAPACKET;
        if (!more) break;
        VARIANTARG args[3];
        for (VARIANTARG& a : args) VariantInit(&a);
        args[2].vt = VT_BSTR;
        args[1].vt = VT_BSTR;
        HRESULT d = r.Bstr(&args[2].bstrVal) && r.Bstr(&args[1].bstrVal)
                        ? DecodeVariant(r, &args[0], m, nullptr, depth + 1)
                        : RPC_E_INVALID_DATAPACKET;
        if (SUCCEEDED(d) && SUCCEEDED(hr)) {
          DISPPARAMS params{args, nullptr, 3, 0};
          Variant added;
          hr = record->Invoke(kStructAddMember, GUID_NULL, 0, DISPATCH_METHOD, &params, &added,
                              nullptr, nullptr);
          if (SUCCEEDED(hr) && (added.vt != VT_BOOL || added.boolVal == VARIANT_FALSE)) {
            hr = E_FAIL;
          }
        }
        for (VARIANTARG& a : args) VariantClear(&a);
        if (FAILED(d)) return d;
      }
      if (FAILED(hr)) return hr;
      *out = record.Detach();
      return S_OK;
    }
    case kRefSender:
    case kRefSenderSnapshot: {
      uint64_t id = 0;
      uint8_t can_dispatch = 0;
      if (!r.U64(&id) || !r.U8(&can_dispatch) || can_dispatch > 1) {
        return RPC_E_INVALID_DATAPACKET;
      }
      std::shared_ptr<Snapshot> snapshot;
      if (kind == kRefSenderSnapshot) {
        snapshot = std::make_shared<Snapshot>();
        if (FAILED(ReadSnapshot(r, snapshot.get()))) return RPC_E_INVALID_DATAPACKET;
        snapshot->token = ++g_snapshot_tokens;
        if (taker && depth == 0) {
          snapshot->call_id = taker->call_id();
        } else {
          snapshot.reset();
        }
      }
      RemoteObject* proxy = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = imports_.find(id);
        if (it != imports_.end() && it->second->TryAddRef()) {
          proxy = it->second;
          proxy->AddOwed();
        } else {
          proxy = new RemoteObject(shared_from_this(), id, can_dispatch != 0);
          imports_[id] = proxy;
        }
      }
      if (dispatch && !proxy->dispatch()) {
        proxy->Release();
        return DISP_E_TYPEMISMATCH;
      }
      if (snapshot) {
        taker->Took(proxy, snapshot->token);
        proxy->SetSnapshot(std::move(snapshot));
      }
      *out = static_cast<IDispatch*>(proxy);
      return S_OK;
    }
    case kRefYours: {
      uint64_t id = 0;
      if (!r.U64(&id)) return RPC_E_INVALID_DATAPACKET;
      std::lock_guard lock(mu_);
      auto it = exports_.find(id);
      if (it == exports_.end()) return RPC_E_INVALID_DATAPACKET;
      IUnknown* found =
          dispatch ? static_cast<IUnknown*>(it->second.dispatch.Get()) : it->second.identity.Get();
      if (!found) return DISP_E_TYPEMISMATCH;
      found->AddRef();
      *out = found;
      return S_OK;
    }
    default:
      return RPC_E_INVALID_DATAPACKET;
  }
}

void Connection::DropImport(RemoteObject* proxy, uint64_t id, uint64_t owed, Writer* ahead) {
  SettleCreation(id);
  bool last = false;
  bool live = false;
  {
    std::lock_guard lock(mu_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second == proxy) imports_.erase(it);
    last = imports_.empty() && role_ == Role::Client;
    live = !broken_;
  }
  if (live) {
    Writer w = NewFrame();
    w.U64(id);
    w.U64(owed);
    if (t_release_batch.connection == this && FinishFrame(w.buffer(), 0, FrameType::Release, 0)) {
      Writer& batch = *t_release_batch.frames;
      if (ahead) batch.Raw(ahead->buffer().data(), ahead->size());
      batch.Raw(w.buffer().data(), w.size());
    } else if (last && keep_for_ && FinishFrame(w.buffer(), 0, FrameType::Release, 0)) {
      // Kept for the next object: the release goes out with its creation
      // (or the close, which releases everything), and wakes nobody now.
      std::lock_guard lock(send_mu_);
      if (ahead) queued_ += ahead->buffer();
      queued_ += w.buffer();
    } else {
      Send(w, FrameType::Release, 0, ahead);
    }
  }
  if (last && !Keep()) Close();
}

bool Connection::Keep() {
  if (!keep_for_ || !Usable()) return false;
  std::shared_ptr<ThreadContext> home = home_.lock();
  if (!home) return false;
  MarkActive();  // the idle time starts now
  // What the peer released after its last reply waits in the home thread's
  // queue, which may not run until the thread's next call: released now, a
  // kept connection holds none of it (the request's message, say).
  if (home->thread == GetCurrentThreadId()) {
    for (std::function<void()>& release : TakeTasks(*home, this, ThreadContext::Kind::Release)) {
      release();
    }
  }
  std::lock_guard lock(home->mu);
  const size_t same = size_t(std::count_if(home->kept.begin(), home->kept.end(),
                                           [&](auto& k) { return k->KeptFor(*keep_for_); }));
  if (same >= kKeptConnectionsPerClass) return false;
  home->kept.push_back(shared_from_this());
  return true;
}

void Connection::Close() {
  std::thread reader;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    reader = std::move(reader_);
  }
  if (std::shared_ptr<ThreadContext> home = home_.lock()) {
    RemoveLoopWaitSource(home->thread, this);
  }
  token_cv_.notify_all();
  shutdown(fd_, SHUT_RDWR);
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
  std::unordered_map<uint64_t, Export> gone;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    gone.swap(exports_);
    export_ids_.clear();
  }
  gone.clear();
  if (on_closed_) std::exchange(on_closed_, nullptr)();
  class_object_.Reset();
}

// ---- Entry points ----------------------------------------------------------

ThreadContext::~ThreadContext() {
  for (const std::shared_ptr<Connection>& c : kept) c->Close();
  if (event_fd >= 0) close(event_fd);
}

std::shared_ptr<ThreadContext> ThisThreadContext() { return ThisThread(); }

std::shared_ptr<Connection> ServeConnection(int fd, IUnknown* class_object,
                                            std::weak_ptr<ThreadContext> home,
                                            std::function<void()> on_closed) {
  auto c = std::make_shared<Connection>(fd, Connection::Role::Server, class_object, std::move(home),
                                        std::move(on_closed));
  c->Start();
  return c;
}

HRESULT CreateRemoteInstance(int fd, REFIID iid, void** object, const CLSID* keep_for) {
  if (!object) {
    close(fd);
    return E_POINTER;
  }
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch) {
    close(fd);
    return E_NOINTERFACE;
  }
  auto c =
      std::make_shared<Connection>(fd, Connection::Role::Client, nullptr, ThisThread(), nullptr);
  if (keep_for) c->KeepFor(*keep_for);
  c->Start();
  const HRESULT hr = c->Create(iid, object);
  if (FAILED(hr)) c->Close();
  return hr;
}

bool CreateOnKeptConnection(REFCLSID clsid, REFIID iid, void** object, HRESULT* hr) {
  const std::shared_ptr<ThreadContext> me = ThisThread();
  while (true) {
    // Looked at outside the context's lock: a connection's lock is never
    // taken inside it.
    std::vector<std::shared_ptr<Connection>> kept;
    {
      std::lock_guard lock(me->mu);
      kept.swap(me->kept);
    }
    std::shared_ptr<Connection> chosen;
    std::vector<std::shared_ptr<Connection>> dead, alive;
    for (std::shared_ptr<Connection>& c : kept) {
      if (!c->Usable()) {
        dead.push_back(std::move(c));
      } else if (!chosen && c->KeptFor(clsid)) {
        chosen = std::move(c);
      } else {
        alive.push_back(std::move(c));
      }
    }
    {
      std::lock_guard lock(me->mu);
      me->kept.insert(me->kept.end(), alive.begin(), alive.end());
    }
    for (const std::shared_ptr<Connection>& c : dead) c->Close();
    if (!chosen) return false;
    // An object to call through IDispatch is made without waiting; its first
    // call carries the creation.
    if (iid == IID_IDispatch && chosen->CreateLater(object)) {
      *hr = S_OK;
      return true;
    }
    *hr = chosen->Create(iid, object);
    // A peer that ended while the connection was kept: try the next one.
    if (*hr != RPC_E_DISCONNECTED) {
      if (FAILED(*hr) && !chosen->Keep()) chosen->Close();
      return true;
    }
    chosen->Close();
  }
}

size_t KeptConnectionCount() {
  const std::shared_ptr<ThreadContext> me = ThisThread();
  std::lock_guard lock(me->mu);
  return me->kept.size();
}

void CloseConnection(const std::shared_ptr<Connection>& connection) {
  if (connection) connection->Close();
}

FramesRead FramesReadOf(const std::shared_ptr<Connection>& connection) {
  return connection->ReadCounts();
}

bool HomeWaitsOn(const std::shared_ptr<Connection>& connection) { return connection->HomeWaits(); }

std::shared_ptr<Connection> ConnectionOf(IUnknown* object) {
  ComPtr<IUnknown> proxy;
  if (!object || FAILED(object->QueryInterface(kIidRemoteProxy, proxy.ReceiveVoid())) || !proxy) {
    return nullptr;
  }
  return static_cast<RemoteObject*>(static_cast<IDispatch*>(proxy.Get()))->connection_ptr();
}

}  // namespace com::remote::internal
