/*
 * Resolves an endpoint's body and header ProgIDs, plus the message class, into CLSIDs and
 * in-process class factories once, so a request can create its objects from a stored factory
 * instead of reading the registry. PluginClassCache keeps one resolved set per endpoint URI.
 * Prepare fills it in bulk, Get fills it when an entry is missing or its ProgIDs no longer match,
 * and OnWatchdog resolves entries again once the registry generation has moved. Sets are handed
 * out as shared pointers to const, so a request keeps the set it was given even after the cache
 * swaps it out. EndpointPlugins passes that set to the header and RPC helpers for a single
 * request.
 */
#include "server/soap/plugin_classes.h"

#include <utility>

#include "platform/base/scope_guard.h"
#include "platform/registry/registry.h"

namespace server {

using message::CreatePlugin;
using message::CreateStatus;

PluginClasses::Class PluginClasses::ResolveClass(const CLSID& clsid) {
  Class c;
  c.status = CreateStatus::Ok;
  c.clsid = clsid;
  ComPtr<IClassFactory> factory;
  // Only an in-process class object is asked for. If that fails, the Class keeps status Ok with a
  // null factory, and Create and CreateMessage fall back to CoCreateInstance on every call.
  if (SUCCEEDED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                 factory.ReceiveVoid())) &&
      factory) {
    c.factory = std::move(factory);
  }
  return c;
}

std::shared_ptr<const PluginClasses> PluginClasses::Resolve(const EndpointInfo& endpoint) {
  return Resolve(endpoint.body_processing_prog_id, endpoint.header_processing_prog_ids);
}

std::shared_ptr<const PluginClasses> PluginClasses::Resolve(
    std::u16string_view body, const std::vector<std::u16string>& headers) {
  // Resolving runs on whatever thread publishes or ticks; activation wants an
  // apartment, and one the thread already has is kept.
  const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // S_OK and S_FALSE both count as success and both need a matching CoUninitialize. A failure such
  // as a thread already in another apartment model leaves that apartment untouched.
  const base::ScopeGuard apartment([entered] {
    if (entered) CoUninitialize();
  });
  auto classes = std::make_shared<PluginClasses>();
  classes->body_ = std::u16string(body);
  classes->headers_ = headers;
  auto add = [&](const std::u16string& prog_id) {
    // Empty ProgIDs and repeats are skipped, so a header ProgID equal to the body one is resolved
    // once and its first result is kept.
    if (prog_id.empty() || classes->by_prog_id_.count(prog_id)) return;
    Class c;
    CLSID clsid{};
    c.hr = CLSIDFromProgID(prog_id.c_str(), &clsid);
    // A failed ProgID lookup keeps the default ProgIdUnknown status with the failing HRESULT.
    // Otherwise the whole Class is replaced by ResolveClass's result.
    if (SUCCEEDED(c.hr)) c = ResolveClass(clsid);
    classes->by_prog_id_.emplace(prog_id, std::move(c));
  };
  add(classes->body_);
  for (const std::u16string& prog_id : headers) add(prog_id);
  classes->message_ = ResolveClass(CLSID_quenlin2);
  return classes;
}

CreateStatus PluginClasses::Create(std::u16string_view prog_id, ComPtr<IDispatch>* plugin,
                                   HRESULT* hr) const {
  auto it = by_prog_id_.find(prog_id);
  // ProgIDs that are not among the endpoint's own go to message::CreatePlugin instead.
  if (it == by_prog_id_.end()) return CreatePlugin(prog_id, plugin, hr);
  const Class& c = it->second;
  // A resolution failure recorded at Resolve time is replayed with its stored HRESULT, without
  // retrying.
  if (c.status != CreateStatus::Ok) {
    *hr = c.hr;
    return c.status;
  }
  ComPtr<IDispatch> created;
  *hr = c.factory ? c.factory->CreateInstance(nullptr, IID_IDispatch, created.ReceiveVoid())
                  : CoCreateInstance(c.clsid, nullptr, CLSCTX_SERVER, IID_IDispatch,
                                     created.ReceiveVoid());
  if (FAILED(*hr) || !created) {
    // A call that succeeds but yields a null object is reported as E_NOINTERFACE, so NotCreatable
    // always comes with a failing HRESULT.
    if (SUCCEEDED(*hr)) *hr = E_NOINTERFACE;
    return CreateStatus::NotCreatable;
  }
  *plugin = std::move(created);
  return CreateStatus::Ok;
}

ComPtr<Iquenlin2> PluginClasses::CreateMessage() const {
  ComPtr<Iquenlin2> message;
  const HRESULT hr = message_.factory ? message_.factory->CreateInstance(nullptr, IID_Iquenlin2,
                                                                         message.ReceiveVoid())
                                      : CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER,
                                                         IID_Iquenlin2, message.ReceiveVoid());
  if (FAILED(hr)) return nullptr;
  return message;
}

bool PluginClasses::BodyClassIs(const CLSID& clsid) const {
  auto it = by_prog_id_.find(body_);
  return it != by_prog_id_.end() && it->second.status == CreateStatus::Ok &&
         it->second.clsid == clsid;
}

// Compared by value; Get uses this to notice that an endpoint's ProgIDs changed after its entry
// was made.
bool PluginClasses::Serves(const EndpointInfo& endpoint) const {
  return body_ == endpoint.body_processing_prog_id &&
         headers_ == endpoint.header_processing_prog_ids;
}

void PluginClassCache::Prepare(const ConfigSnapshot& snapshot) {
  std::lock_guard<std::mutex> refresh(refresh_mu_);
  // The generation is read before resolving. A registry change during resolution then leaves these
  // entries older than the registry, and the next watchdog tick redoes them.
  const uint64_t generation = registry::Generation();
  Entries next;
  for (const auto& [uri, endpoint] : snapshot.endpoints) {
    next[uri] = Entry{PluginClasses::Resolve(endpoint), generation};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The whole map is replaced, which drops endpoints the snapshot lacks. Resolving ran outside
    // mu_, so requests were not held up.
    entries_.swap(next);
  }
  // `next` (the old entries) is released here, after the lock.
}

std::shared_ptr<const PluginClasses> PluginClassCache::Get(std::string_view endpoint_uri,
                                                           const EndpointInfo& endpoint) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(endpoint_uri);
    if (it != entries_.end() && it->second.classes->Serves(endpoint)) return it->second.classes;
  }
  // Without refresh_mu_, two requests that miss together may both resolve, and the later write
  // wins.
  const uint64_t generation = registry::Generation();
  std::shared_ptr<const PluginClasses> resolved = PluginClasses::Resolve(endpoint);
  Entry old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& entry = entries_[std::string(endpoint_uri)];
    // The replaced entry is moved out so that its last reference, if it is the last, is dropped
    // after mu_ is released.
    old = std::move(entry);
    entry = Entry{resolved, generation};
  }
  return resolved;
}

// Stale entries are copied under mu_, resolved again outside it, then written back under mu_ only
// where the entry is still stale.
void PluginClassCache::OnWatchdog() {
  std::lock_guard<std::mutex> refresh(refresh_mu_);
  const uint64_t generation = registry::Generation();
  Entries stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [uri, entry] : entries_) {
      if (entry.generation != generation) stale.emplace(uri, entry);
    }
  }
  if (stale.empty()) return;
  for (auto& [uri, entry] : stale) {
    entry.classes =
        PluginClasses::Resolve(entry.classes->BodyProgId(), entry.classes->HeaderProgIds());
    entry.generation = generation;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [uri, entry] : stale) {
    auto it = entries_.find(uri);
    // An entry replaced meanwhile by a request is as new as this one.
    if (it != entries_.end() && it->second.generation != generation &&
        it->second.classes->BodyProgId() == entry.classes->BodyProgId() &&
        it->second.classes->HeaderProgIds() == entry.classes->HeaderProgIds()) {
      std::swap(it->second, entry);  // the old one is released after the lock
    }
  }
}

// Only a reference to the endpoint is kept, so the endpoint must outlive this object.
EndpointPlugins::EndpointPlugins(const EndpointInfo& endpoint,
                                 std::shared_ptr<const PluginClasses> classes)
    : endpoint_(endpoint), classes_(std::move(classes)) {}

bool EndpointPlugins::CreateHeaderProcessors(Iquenlin2* msg) {
  return message::CreateHeaderProcessors(chain_, endpoint_.header_processing_prog_ids, msg,
                                         classes_.get());
}

bool EndpointPlugins::ProcessHeaderBlocks(Iquenlin2* msg) {
  return message::ProcessHeaderBlocks(chain_, msg);
}

void EndpointPlugins::ProcessRpcBody(Iquenlin2* msg) {
  server::ProcessRpcBody(invoker_, endpoint_.body_processing_prog_id, msg, classes_.get());
}

}  // namespace server
