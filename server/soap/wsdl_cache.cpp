/*
 * Keeps loaded WSDL readers by endpoint URI under a lock the owner supplies, which guards three
 * maps: entries_ (stored readers with their source and last use), loads_ (the load in progress per
 * URI) and failures_ (when a load last failed). GetServiceDescription first tries a hit under the
 * lock. StartOrJoinLoad then either answers at once or registers a Load. The loader runs without
 * the lock, and EndLoad stores the reader or records the failure and wakes the requests sharing
 * that load. Readers that are evicted or dropped are moved into locals, so they are released only
 * after the lock is let go.
 */
#include "server/soap/wsdl_cache.h"

#include <chrono>
#include <utility>

#include "dime/http_dime_transport.h"
#include "interfaces/dorvish.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "platform/thread/clock.h"
#include "wsdl/wsdl_client.h"

namespace server {

namespace {

// The reader reads file:// URLs from disk; everything else it fetches (or
// refuses at once).
bool IsFileUrl(std::string_view url) {
  while (!url.empty() && text::IsAsciiSpace(url.front())) url.remove_prefix(1);
  return url.starts_with("file://");
}

}  // namespace

WsdlCache::WsdlCache(std::mutex& lock, int capacity, EventSink log_event, ReaderLoader loader,
                     TickSource ticks)
    : lock_(lock),
      capacity_(capacity),
      log_event_(std::move(log_event)),
      loader_(std::move(loader)),
      ticks_(std::move(ticks)) {
  // Inserts are refused while the tick source reads earlier than this value. For example, with
  // construction at tick 1000, a later tick of 990 makes InsertLocked cache nothing and request a
  // flush.
  last_insert_ = Now();
}

WsdlCache::~WsdlCache() = default;

uint64_t WsdlCache::Now() const { return ticks_ ? ticks_() : GetTickCount(); }

void WsdlCache::LogEvent(const std::string& line) const {
  if (log_event_) log_event_(line);
}

WsdlCache::Source WsdlCache::SourceOf(const EndpointInfo& endpoint) {
  return Source{endpoint.wsdl_doc_url, endpoint.wsdl_service, endpoint.wsdl_port};
}

bool WsdlCache::IsSourceOf(const Source& source, const EndpointInfo& endpoint) {
  return source.wsdl_doc_url == endpoint.wsdl_doc_url &&
         source.wsdl_service == endpoint.wsdl_service && source.wsdl_port == endpoint.wsdl_port;
}

ComPtr<IDispatch> WsdlCache::GetServiceDescription(std::string_view endpoint_uri,
                                                   const EndpointInfo& endpoint) {
  {
    // Every request comes here: a hit copies no strings and holds the lock
    // for the lookup alone.
    std::lock_guard<std::mutex> lock(lock_);
    // A hit for a different source falls through to the load path. That load then replaces the
    // stale entry in InsertLocked.
    if (auto it = entries_.find(endpoint_uri); it != entries_.end()) {
      if (IsSourceOf(it->second.source, endpoint)) {
        it->second.last_use = Now();
        return it->second.reader;
      }
    }
  }
  const Source source = SourceOf(endpoint);
  ComPtr<IDispatch> reader;
  const std::shared_ptr<Load> load = StartOrJoinLoad(endpoint_uri, endpoint, source, &reader);
  // A null load means the answer is already final; it is null after a recent failure or an
  // unfinished shared load.
  if (!load) return reader;
  try {
    reader = loader_ ? loader_(endpoint) : nullptr;
  } catch (...) {
    reader = nullptr;
    // EndLoad still runs on an exception, so the load leaves loads_, a failure is recorded and any
    // sharers are woken before the rethrow.
    EndLoad(endpoint_uri, source, load, &reader);
    throw;
  }
  EndLoad(endpoint_uri, source, load, &reader);
  return reader;
}

std::shared_ptr<WsdlCache::Load> WsdlCache::StartOrJoinLoad(std::string_view endpoint_uri,
                                                            const EndpointInfo& endpoint,
                                                            const Source& source,
                                                            ComPtr<IDispatch>* answer) {
  std::unique_lock<std::mutex> lock(lock_);
  if (ComPtr<IDispatch> hit = LookupLocked(endpoint_uri, &source)) {
    *answer = std::move(hit);
    return nullptr;
  }
  if (auto failed = failures_.find(endpoint_uri); failed != failures_.end()) {
    const uint64_t now = Now();
    // now >= at keeps a backwards clock from wrapping the unsigned subtraction. With at = 1000, a
    // request at 5999 fails at once, and one at 6000 erases the failure and loads again.
    if (failed->second.source == source && now >= failed->second.at &&
        now - failed->second.at < kWsdlFailureBackoffMs) {
      return nullptr;
    }
    failures_.erase(failed);
  }
  if (auto running = loads_.find(endpoint_uri);
      running != loads_.end() && running->second->source == source) {
    // Share the outcome of the load under way. A fetch over the network is
    // an outbound wait that could hold every worker: wait for it only
    // briefly. Reading a file always ends, and soon.
    const std::shared_ptr<Load> shared = running->second;
    if (IsFileUrl(endpoint.wsdl_doc_url)) {
      shared->ended.wait(lock, [&shared] { return shared->done; });
    } else {
      shared->ended.wait_for(lock, std::chrono::milliseconds(kWsdlShareWaitMs),
                             [&shared] { return shared->done; });
    }
    // After a timed-out wait_for, done is still false, so *answer stays null.
    if (shared->done) *answer = shared->reader;
    return nullptr;
  }
  auto load = std::make_shared<Load>();
  load->source = source;
  loads_[std::string(endpoint_uri)] = load;
  return load;
}

void WsdlCache::EndLoad(std::string_view endpoint_uri, const Source& source,
                        const std::shared_ptr<Load>& load, ComPtr<IDispatch>* reader) {
  ComPtr<IDispatch> evicted;
  ComPtr<IDispatch> duplicate;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (*reader) {
      // Stored or not, the reader serves this request.
      InsertLocked(endpoint_uri, source, reader, &evicted, &duplicate);
    } else {
      failures_[std::string(endpoint_uri)] = Failure{source, Now()};
    }
    load->reader = *reader;
    // done is set under the lock because the waiters' predicate reads it under the same lock.
    load->done = true;
    if (auto it = loads_.find(endpoint_uri); it != loads_.end() && it->second == load) {
      loads_.erase(it);
    }
  }
  // The notify happens after the lock is released. Each waiter holds its own shared_ptr, so the
  // Load outlives its removal from loads_.
  load->ended.notify_all();
}

ComPtr<IDispatch> WsdlCache::Lookup(std::string_view endpoint_uri) {
  std::lock_guard<std::mutex> lock(lock_);
  return LookupLocked(endpoint_uri, nullptr);
}

ComPtr<IDispatch> WsdlCache::LookupLocked(std::string_view endpoint_uri, const Source* source) {
  auto it = entries_.find(endpoint_uri);
  if (it == entries_.end() || (source && !(it->second.source == *source))) return nullptr;
  it->second.last_use = Now();
  return it->second.reader;  // the copy is the caller's reference
}

bool WsdlCache::Insert(std::string_view endpoint_uri, ComPtr<IDispatch>* reader) {
  // Readers dropped here are released after the lock: the last release frees
  // a whole description.
  ComPtr<IDispatch> evicted;
  ComPtr<IDispatch> duplicate;
  std::lock_guard<std::mutex> lock(lock_);
  // The empty Source means GetServiceDescription treats this entry as stale for any endpoint whose
  // URL, service or port is non-empty. Lookup ignores the source.
  return InsertLocked(endpoint_uri, Source{}, reader, &evicted, &duplicate);
}

bool WsdlCache::InsertLocked(std::string_view endpoint_uri, const Source& source,
                             ComPtr<IDispatch>* reader, ComPtr<IDispatch>* evicted,
                             ComPtr<IDispatch>* duplicate) {
  if (reader == nullptr || !*reader) return false;
  const uint64_t now = Now();
  if (last_insert_ > now) {
    // A clock that went backwards: cache nothing until a flush starts over.
    flush_pending_.store(true, std::memory_order_relaxed);
    return false;
  }
  if (auto it = entries_.find(endpoint_uri); it != entries_.end()) {
    // A matching entry is reused even when the cache is full, so nothing is evicted; the caller's
    // reader goes to *duplicate.
    if (it->second.source == source) {
      // Another request loaded it first: use the stored reader, drop ours.
      it->second.last_use = now;
      *duplicate = std::move(*reader);
      *reader = it->second.reader;
      return true;
    }
    // The endpoint's record changed: the old description goes.
    *evicted = std::move(it->second.reader);
    entries_.erase(it);
  }
  // A capacity of zero or less stores nothing and returns false, and *reader still serves the
  // request.
  if (capacity_ < 1) return false;
  if (entries_.size() >= static_cast<size_t>(capacity_)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The comparison is strict, so on a tie in last use the entry first in key order is dropped.
      // In the test, /b (tick 1001) goes before /a (tick 1002).
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    LogEvent("WSDL cache limit hit...dropping LRU entry!");
    *evicted = std::move(oldest->second.reader);
    entries_.erase(oldest);
  }
  last_insert_ = now;
  entries_.emplace(std::string(endpoint_uri), Entry{now, *reader, source});
  return true;
}

void WsdlCache::Flush() {
  std::map<std::string, Entry, std::less<>> dropped;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Swapping out the entries keeps reader releases, which may free whole descriptions, out of
    // the locked section.
    dropped.swap(entries_);
    failures_.clear();
    last_insert_ = Now();
    flush_pending_.store(false, std::memory_order_relaxed);
  }
  dropped.clear();
  LogEvent("WSDL cache flushed");
}

void WsdlCache::FlushIfPending(uint64_t active_connections) {
  if (FlushPending() && active_connections == 0) Flush();
}

size_t WsdlCache::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.size();
}

bool WsdlCache::Contains(std::string_view endpoint_uri) const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.find(endpoint_uri) != entries_.end();
}

ComPtr<IDispatch> WsdlCache::LoadReader(const EndpointInfo& endpoint) {
  ComPtr<Idorvish2> reader;
  if (FAILED(CoCreateInstance(CLSID_dorvish2, nullptr, CLSCTX_SERVER, IID_Idorvish2,
                              reader.ReceiveVoid()))) {
    return nullptr;
  }
  // The HTTP timeout is changed only when the test variable yields a nonzero value.
  if (const uint32_t ms = TestLoadTimeoutMs()) {
    VARIANT_BOOL set = VARIANT_FALSE;
    reader->SetHTTPTimeout(static_cast<INT>(ms), &set);
  }
  Bstr service(endpoint.wsdl_service);
  Bstr port(endpoint.wsdl_port);
  Bstr url(text::Widen(endpoint.wsdl_doc_url));
  VARIANT_BOOL loaded = VARIANT_FALSE;
  // Both a failing call and a false loaded flag give null, which the cache records as a failure.
  if (FAILED(reader->ReadServiceDesc(service.Get(), port.Get(), url.Get(), &loaded)) ||
      !com::IsTrue(loaded)) {
    return nullptr;
  }
  return com::QueryInterfacePtr<IDispatch>(reader.Get());
}

uint32_t WsdlCache::TestLoadTimeoutMs() {
  return dime::TestOnlyShorterMs("QUORVEL_TEST_WSDL_TIMEOUT_MS",
                                 static_cast<uint32_t>(wsdl::kDefaultWsdlTimeoutMs));
}

}  // namespace server
