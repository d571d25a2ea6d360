/*
 * Loads a WSDL description from an http or file URL, merges in the documents it imports, and
 * answers queries about one service port of the result. LoadServiceDescription copies the fetch
 * settings under mu_, then runs LoadDocument, which fetches or reads the bytes, parses them, and
 * recurses through LoadImports within one deadline, depth bound and document count. It then builds
 * a new State under mu_, resolving the port's binding and port type once, and Publish appends that
 * State to states_ and points current_ at it. Each query takes Snapshot() without locking and
 * walks the model through a View, whose lookups yield null rather than fail when a step is
 * missing. Parse, model and import failures are written to the event log under the document's
 * name.
 */
#include "wsdl/wsdl_client.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <set>
#include <utility>

#include "platform/service/eventlog.h"
#include "platform/text/text.h"
#include "wsdl/pruning_dispatcher.h"
#include "xml/xml_parser.h"
#include "xmldoc/document_source.h"

namespace wsdl {

// The result of one load, never changed once published: `binding` and `port_type` point into
// `document`, so they stay valid as long as this State holds that document.
struct WsdlClient::State {
  // Null before any load and after a load whose parse or imports failed.
  std::shared_ptr<const WsdlDocument> document;
  std::u16string service;
  std::u16string port;
  // The port's location as written; `address` is the same location split into host, port and path.
  std::u16string soap_address;
  SoapAddress address;
  // The chosen port's binding in `document`, found once per load rather than
  // on every query.
  const Binding* binding = nullptr;
  // And that binding's port type, as every part query starts from it.
  const PortType* port_type = nullptr;
};

namespace {

// ---- Loading ------------------------------------------------------------------

struct FetchSettings {
  std::string user_agent;
  std::string extra_headers;
  int timeout_ms;
  size_t max_length;
};

// Registers the event source for each report, writes one information entry, and deregisters it
// again; if registration fails, the report is silently dropped.
void ReportEvent(const std::string& text) {
  HANDLE source = RegisterEventSourceA(nullptr, kWsdlEventSource);
  if (!source) return;
  const char* strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The text is capped at kMaxWsdlEventText bytes, and the fault's UTF-16 message is narrowed before
// formatting.
void ReportDocumentError(const QVWebServicesDescFault& fault, const std::string& name) {
  ReportEvent(text::FormatCapped(kMaxWsdlEventText, "Doc: <%s> %s", name.c_str(),
                                 text::Narrow(fault.message()).c_str()));
}

// `line` is the value the XML parser throws for malformed input.
void ReportParseError(int line, const std::string& name) {
  ReportEvent(text::FormatCapped(kMaxWsdlEventText, "Doc: <%s> Parse error on line %d",
                                 name.c_str(), line));
}

std::string BaseUrlOf(std::string_view url) {
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(0, slash + 1));
}

std::string_view SkipLeadingSpace(std::string_view s) {
  while (!s.empty() && text::IsAsciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool IsFileUrl(std::string_view url) { return SkipLeadingSpace(url).starts_with("file://"); }

// Failed: nothing was fetched or read, and the previous document is kept. ParseFailed: bytes
// arrived but the parse or an import failed, and the document becomes null.
enum class Fetched { Failed, ParseFailed, Parsed };

// The documents of one load: the chain of those being loaded (the loaded
// document first) and every one fetched so far.
struct LoadTrail {
  // The nesting path from the root to the document now loading; its size is the current import
  // depth.
  std::vector<std::string> chain;
  // Every URL whose load has begun. Its size counts the root too, so it bounds the fetches of one
  // whole load.
  std::set<std::string, std::less<>> seen;
  std::chrono::steady_clock::time_point deadline;  // of the whole load
};

// Declared ahead because LoadDocument and LoadImports call each other for nested imports.
Fetched LoadDocument(const std::string& url, const FetchSettings& settings, LoadTrail& trail,
                     std::unique_ptr<WsdlDocument>* out);

// Takes `bytes` over: they are freed once decoded, before the model grows.
std::unique_ptr<WsdlDocument> ParseDocument(std::string&& bytes, const std::string& name,
                                            const std::string& url) {
  // The dispatcher feeds parser events to `document` as the root handler. A malformed-XML line
  // number, a model fault or an allocation failure is logged and yields null; any other exception
  // passes to the caller.
  auto document = std::make_unique<WsdlDocument>();
  // Set before parsing so that LoadImports can later resolve relative locations against it.
  document->base_url = BaseUrlOf(url);
  try {
    PruningDispatcher dispatcher;
    dispatcher.SetRootHandler(document.get());
    xml::XmlParser parser;
    parser.ParseXmlBytes(std::move(bytes), &dispatcher);
  } catch (int line) {
    ReportParseError(line, name);
    return nullptr;
  } catch (const QVWebServicesDescFault& fault) {
    ReportDocumentError(fault, name);
    return nullptr;
  } catch (const std::bad_alloc&) {
    ReportDocumentError(QVWebServicesDescFault(kInternalError, kMemoryFailure), name);
    return nullptr;
  }
  return document;
}

// Loads the documents `document` imports, in document order, and merges
// each into it. Runs after the document's parse, so that a chain of imports
// holds one parse at a time rather than one per level. False when an import
// is refused or fails to load.
bool LoadImports(WsdlDocument& document, bool remote, size_t max_length, LoadTrail& trail) {
  std::vector<std::u16string> locations;
  // Taking the list out leaves the model without it once the imports have been merged.
  locations.swap(document.definitions.import_locations);
  for (const std::u16string& location : locations) {
    const std::string narrow = text::Narrow(location);
    const std::string url = narrow.find(':') != std::string::npos ? narrow
                                                                  : document.base_url + narrow;
    // A remote document must not make the reader open local files.
    if (remote && !xmldoc::IsHttpUrl(url)) return false;
    // Being loaded further up, or loaded already: its definitions are
    // present or coming, and all of them end up in the loaded document.
    if (trail.seen.contains(url)) continue;
    // Checked before the URL is added. The chain holds the root plus one entry per open import
    // level, so an import found at depth kMaxImportDepth is still allowed, but one below it is
    // refused. Because `seen` includes the root, one load fetches at most kMaxLoadDocuments
    // documents.
    if (trail.chain.size() > kMaxImportDepth || trail.seen.size() >= kMaxLoadDocuments) {
      return false;
    }
    // Imports use a fresh reader's settings.
    const FetchSettings defaults{std::string(kWsdlUserAgent), std::string(), kDefaultWsdlTimeoutMs,
                                 max_length};
    std::unique_ptr<WsdlDocument> imported;
    // Added before the fetch so that nested imports already see this URL. Only `chain` is popped
    // afterwards: `seen` keeps the URL so that it is never fetched again.
    trail.chain.push_back(url);
    trail.seen.insert(url);
    const Fetched fetched = LoadDocument(url, defaults, trail, &imported);
    trail.chain.pop_back();
    // One failed import fails the importer as a whole.
    if (fetched != Fetched::Parsed) return false;
    // Only the definitions are kept. `imported` and the rest of its document are freed at the end
    // of this iteration.
    document.definitions.MergeFrom(imported->definitions);
  }
  return true;
}

// Fetches or reads the bytes, parses them, and only then loads the document's imports into it.
// `out` is set only on Parsed; otherwise it is null or untouched.
Fetched LoadDocument(const std::string& url, const FetchSettings& settings, LoadTrail& trail,
                     std::unique_ptr<WsdlDocument>* out) {
  std::string bytes;
  std::string name;
  const bool remote = xmldoc::IsHttpUrl(url);
  if (remote) {
    xmldoc::HttpUrl parts;
    // A URL that does not split into host, port and path fails here, without any connection.
    if (!xmldoc::ParseHttpUrl(url, &parts)) return Fetched::Failed;
    // An absolute URL inside the path is a request through a proxy.
    if (const size_t inner = parts.path.find("http://"); inner != std::string::npos) {
      parts.path.erase(0, inner);
    }
    xmldoc::FetchOptions options;
    options.user_agent = settings.user_agent;
    options.extra_headers = settings.extra_headers;
    options.max_length = settings.max_length;
    // The transfer itself ends by the load's deadline: a host that trickles
    // its answer would otherwise hold the load for as long as it likes.
    options.deadline = trail.deadline;
    // Milliseconds left in the whole load, shared with every import.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          trail.deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return Fetched::Failed;
    // The smaller of the time left and the reader's timeout. A negative timeout converts to a very
    // large unsigned value, so the time left decides: a timeout of -1 with 250 ms left gives 250.
    const uint32_t timeout_ms = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(left), static_cast<uint32_t>(settings.timeout_ms)));
    const bool fetched = xmldoc::FetchDocumentOverHttp(parts.host, parts.path, parts.port,
                                                       timeout_ms, options,
                                                       [&bytes](std::string_view body) {
                                                         bytes.assign(body);
                                                         return true;
                                                       });
    // The transfer may finish just after the deadline, so the clock is checked again.
    if (!fetched || std::chrono::steady_clock::now() > trail.deadline) return Fetched::Failed;
    // The name used in event-log entries is the request path, query included.
    name = parts.path;
  } else if (IsFileUrl(url)) {
    name.assign(SkipLeadingSpace(url).substr(7));
    if (!xmldoc::ReadDocumentFile(name, &bytes, settings.max_length)) return Fetched::Failed;
  } else {
    // Any other scheme fails without a log entry.
    return Fetched::Failed;
  }
  *out = ParseDocument(std::move(bytes), name, url);  // not held while the imports load
  if (!*out) return Fetched::ParseFailed;
  // If an import fails, this document is logged and discarded. A failure deep in a chain is
  // therefore logged once for each document above it, with the root logged last.
  if (!LoadImports(**out, remote, settings.max_length, trail)) {
    ReportDocumentError(QVWebServicesDescFault(kSchemaError, kImportFailure), name);
    out->reset();
    return Fetched::ParseFailed;
  }
  return Fetched::Parsed;
}

SoapAddress SplitAddress(std::u16string_view address) {
  SoapAddress out;
  out.port = 80;
  if (const size_t scheme = address.find(u"://"); scheme != std::u16string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  const size_t slash = address.find(u'/');
  if (slash != std::u16string_view::npos) out.uri.assign(address.substr(slash));
  const std::u16string_view host_part = address.substr(0, slash);
  const size_t colon = host_part.find(u':');
  out.host.assign(host_part.substr(0, colon));
  if (colon != std::u16string_view::npos) {
    const int port = text::WToI(host_part.substr(colon + 1));
    out.port = port >= 1 && port <= 65535 ? port : 0;
  }
  return out;
}

// ---- Lookups over a loaded description ----------------------------------------

const Port* SelectPort(const Definitions& d, std::u16string_view service,
                       std::u16string_view port) {
  // The service is looked up in the definitions' target namespace, and the port by its plain name.
  const Service* s = FindWithNamespace(d.services, service, d.target_namespace);
  return s ? FindByName(s->ports, port) : nullptr;
}

// The records a query walks, found from the stored service and port names.
class View {
 public:
  explicit View(const WsdlClient::State* state)
      : defs_(state && state->document ? &state->document->definitions : nullptr),
        binding_(defs_ ? state->binding : nullptr),
        port_type_(binding_ ? state->port_type : nullptr) {}

  const Definitions* defs() const { return defs_; }
  const Binding* binding() const { return binding_; }

  const BindingOperation* FindBindingOperation(std::u16string_view op) const {
    return binding_ ? FindByName(binding_->operations, op) : nullptr;
  }
  const PortTypeOperation* FindPortTypeOperation(std::u16string_view op) const {
    return port_type_ ? FindByName(port_type_->operations, op) : nullptr;
  }
  const Message* FindMessage(const QName& name) const {
    return FindWithNamespace(defs_->messages, name.name, name.ns);
  }
  const Message* FindOperationMessage(Direction d, std::u16string_view op) const {
    const PortTypeOperation* pto = FindPortTypeOperation(op);
    if (!pto) return nullptr;
    return FindMessage(d == Direction::Input ? pto->input.message : pto->output.message);
  }
  const Schema* FindSchema(std::u16string_view ns) const {
    return defs_ ? defs_->types.FindSchema(ns) : nullptr;
  }
  const ComplexType* FindComplexType(std::u16string_view name, std::u16string_view ns) const {
    const Schema* s = FindSchema(ns);
    return s ? FindWithNamespace(s->complex_types, name, ns) : nullptr;
  }
  const SchemaElement* Element(std::u16string_view name, std::u16string_view ns) const {
    const Schema* s = FindSchema(ns);
    return s ? FindWithNamespace(s->elements, name, ns) : nullptr;
  }

  // A named simple type stands for its restriction base, followed a bounded
  // number of steps (a cycle stops wherever the bound leaves it).
  void Refine(QName* type) const {
    // A chain such as ZipCode restricting xsd:string resolves to xsd:string. It stops at the first
    // name that is not a restriction with a named base, or after kMaxTypeRefinementSteps steps.
    for (int step = 0; step < kMaxTypeRefinementSteps; ++step) {
      const Schema* s = FindSchema(type->ns);
      const SimpleType* simple =
          s ? FindWithNamespace(s->simple_types, type->name, type->ns) : nullptr;
      if (!simple || !simple->is_restriction || simple->restriction.base.name.empty()) return;
      *type = simple->restriction.base;
    }
  }

  // The part's own type comes first; otherwise the type of the element it names is used. An
  // element with no named type (an anonymous one) yields false.
  bool PartType(const Part& part, QName* out) const {
    QName result;
    if (!part.type.name.empty()) {
      result = part.type;
    } else {
      if (part.element.name.empty()) return false;
      const SchemaElement* e = Element(part.element.name, part.element.ns);
      if (!e || e->type.name.empty()) return false;
      result = e->type;
    }
    Refine(&result);
    *out = std::move(result);
    return true;
  }
  bool PartType(const Message& message, std::u16string_view part, QName* out) const {
    const Part* p = FindByName(message.parts, part);
    return p && PartType(*p, out);
  }

  // Points into the binding operation, which lives as long as the snapshot's document.
  const BindingMessage* FindBindingMessage(Direction d, std::u16string_view op) const {
    const BindingOperation* bo = FindBindingOperation(op);
    if (!bo) return nullptr;
    return d == Direction::Input ? &bo->input : &bo->output;
  }

  // The first soap:header (or, with `faults`, soap:headerfault) of the
  // operation's input or output naming part {part_ns}part.
  const SoapHeaderFault* Header(Direction d, std::u16string_view op, std::u16string_view part,
                                std::u16string_view part_ns, bool faults) const {
    const BindingMessage* bm = FindBindingMessage(d, op);
    if (!bm) return nullptr;
    auto matches = [&](const SoapHeaderFault& h) {
      return h.part == part && h.header_namespace == part_ns;
    };
    for (const auto& header : bm->headers) {
      // Without `faults`, only the headers themselves are matched; with it, only their
      // headerfaults are.
      if (!faults) {
        if (matches(*header)) return header.get();
        continue;
      }
      for (const auto& fault : header->header_faults) {
        if (matches(*fault)) return fault.get();
      }
    }
    return nullptr;
  }

 private:
  const Definitions* defs_ = nullptr;
  const Binding* binding_ = nullptr;
  const PortType* port_type_ = nullptr;
};

}  // namespace

// ---- WsdlClient -----------------------------------------------------------------

WsdlClient::WsdlClient() : user_agent_(kWsdlUserAgent) {
  // Starting with an empty State means Snapshot() never returns null.
  states_.push_back(std::make_unique<const State>());
  current_.store(states_.back().get(), std::memory_order_release);
}

WsdlClient::~WsdlClient() = default;

// The acquire pairs with Publish's release, so a reader sees a State's fields complete.
const WsdlClient::State* WsdlClient::Snapshot() const {
  return current_.load(std::memory_order_acquire);
}

bool WsdlClient::LoadServiceDescription(std::u16string_view service, std::u16string_view port,
                                        std::string_view url_in) {
  std::string url(url_in);
  // Windows-style paths in file URLs then read as ordinary paths, and BaseUrlOf finds their
  // directory.
  std::replace(url.begin(), url.end(), '\\', '/');
  FetchSettings settings;
  {
    std::lock_guard lock(mu_);
    settings = FetchSettings{user_agent_, extra_headers_, timeout_ms_, max_length_};
  }
  // A negative timeout used to mean waits without end; the whole load is
  // then bounded by the default.
  const int whole_ms = settings.timeout_ms > 0 ? settings.timeout_ms : kDefaultWsdlTimeoutMs;
  // The root starts in both the chain and `seen`, so an import that leads back to it is skipped
  // rather than fetched again.
  LoadTrail trail{{url}, {url},
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(whole_ms)};
  std::unique_ptr<WsdlDocument> loaded;
  Fetched fetched;
  // An allocation failure outside the parse, for instance while fetching or merging, counts as
  // nothing fetched.
  try {
    fetched = LoadDocument(url, settings, trail, &loaded);
  } catch (const std::bad_alloc&) {
    fetched = Fetched::Failed;
  }

  std::lock_guard lock(mu_);
  // Starts as a copy of the current State, so fields the steps below do not set keep their
  // previous values.
  auto next = std::make_unique<State>(*Snapshot());
  next->service.assign(service);
  next->port.assign(port);
  // On Failed, the previous document stays and is resolved again under the new service and port
  // names. On ParseFailed, the null replaces it, so HasDocument() turns false.
  if (fetched != Fetched::Failed) next->document = std::move(loaded);  // null after a failed parse
  const Port* p = next->document ? SelectPort(next->document->definitions, service, port) : nullptr;
  // The binding is matched by local name only, but the port type by name and namespace.
  next->binding = p ? FindByName(next->document->definitions.bindings, p->binding.name) : nullptr;
  next->port_type = next->binding
                        ? FindWithNamespace(next->document->definitions.port_types,
                                            next->binding->type.name, next->binding->type.ns)
                        : nullptr;
  // Even a failed load publishes the new names and their resolution before returning false.
  if (fetched == Fetched::Failed) {
    Publish(std::move(next));
    return false;
  }
  bool ok = false;
  if (p) {
    next->soap_address = p->address.location;
    // Success needs a resolved port with a non-empty address location.
    if (!next->soap_address.empty()) {
      next->address = SplitAddress(next->soap_address);
      ok = true;
    }
  }
  Publish(std::move(next));
  return ok;
}

// Both callers hold mu_. Appending rather than replacing keeps alive every State a reader may
// still hold from Snapshot().
void WsdlClient::Publish(std::unique_ptr<const State> next) {
  states_.push_back(std::move(next));
  current_.store(states_.back().get(), std::memory_order_release);
}

void WsdlClient::SetUserAgent(std::string_view utf8) {
  std::lock_guard lock(mu_);
  user_agent_.assign(utf8);
}

std::string WsdlClient::GetUserAgent() const {
  // The settings are read under a shared lock. Queries on the description take no lock and read
  // only the published snapshot.
  std::shared_lock lock(mu_);
  return user_agent_;
}

void WsdlClient::SetHTTPTimeout(int milliseconds) {
  std::lock_guard lock(mu_);
  timeout_ms_ = milliseconds;
}

void WsdlClient::SetHTTPHeaders(std::string_view utf8) {
  std::lock_guard lock(mu_);
  extra_headers_.assign(utf8);
}

void WsdlClient::SetMaxDocumentLengthForTest(size_t limit) {
  std::lock_guard lock(mu_);
  max_length_ = limit;
}

SoapAddress WsdlClient::GetSOAPAddress() const { return Snapshot()->address; }

std::u16string WsdlClient::GetDefinitionsTNS() const {
  const auto state = Snapshot();
  return state->document ? state->document->definitions.target_namespace.str() : std::u16string();
}

bool WsdlClient::HasDocument() const { return Snapshot()->document != nullptr; }

// ---- Operation queries -----------------------------------------------------------

bool WsdlClient::GetMethodSOAPAction(std::u16string_view method, std::u16string* action) const {
  const auto state = Snapshot();
  const BindingOperation* bo = View(state).FindBindingOperation(method);
  if (!bo) return false;
  *action = bo->soap_operation.soap_action;
  return true;
}

bool WsdlClient::SOAPActionRequired(std::u16string_view op, bool* required) const {
  const auto state = Snapshot();
  const BindingOperation* bo = View(state).FindBindingOperation(op);
  if (!bo) return false;
  *required = bo->soap_operation.soap_action_required;
  return true;
}

bool WsdlClient::GetMethodNamespaceURI(std::u16string_view method, std::u16string* ns) const {
  const auto state = Snapshot();
  const BindingOperation* bo = View(state).FindBindingOperation(method);
  if (!bo) return false;
  *ns = bo->input.body.body_namespace.empty() ? bo->output.body.body_namespace
                                              : bo->input.body.body_namespace;
  return true;
}

bool WsdlClient::GetSOAPBodyUse(Direction d, std::u16string_view op, std::u16string* use) const {
  const auto state = Snapshot();
  const BindingMessage* bm = View(state).FindBindingMessage(d, op);
  if (!bm) return false;
  *use = bm->body.use;
  return true;
}

bool WsdlClient::GetSOAPBodyEncStyle(Direction d, std::u16string_view op,
                                     std::u16string* style) const {
  const auto state = Snapshot();
  const BindingMessage* bm = View(state).FindBindingMessage(d, op);
  // Defined only for use="encoded": a literal body yields false even when it carries an
  // encodingStyle.
  if (!bm || bm->body.use != u"encoded") return false;
  *style = bm->body.encoding_style;
  return true;
}

bool WsdlClient::GetOperationBindingStyle(std::u16string_view op, std::u16string* style) const {
  const auto state = Snapshot();
  const View view(state);
  const BindingOperation* bo = view.FindBindingOperation(op);
  if (!bo) return false;
  // The operation's own style wins, then the binding's, and "document" when neither is given.
  if (!bo->soap_operation.style.empty()) {
    *style = bo->soap_operation.style;
  } else if (!view.binding()->soap_binding.style.empty()) {
    *style = view.binding()->soap_binding.style;
  } else {
    *style = u"document";
  }
  return true;
}

// ---- Binding queries --------------------------------------------------------------

bool WsdlClient::GetSOAPBindingStyle(std::u16string* style) const {
  const auto state = Snapshot();
  const Binding* b = View(state).binding();
  if (!b) return false;
  *style = b->soap_binding.style;
  return true;
}

bool WsdlClient::GetSOAPBindingTransport(std::u16string* transport) const {
  const auto state = Snapshot();
  const Binding* b = View(state).binding();
  if (!b) return false;
  *transport = b->soap_binding.transport;
  return true;
}

bool WsdlClient::GetSOAPBindingVersion(std::u16string* version_uri) const {
  const auto state = Snapshot();
  const Binding* b = View(state).binding();
  if (!b) return false;
  *version_uri = b->soap_binding.GetNamespace();
  return true;
}

bool WsdlClient::GetMethodNamesBySOAPAction(std::u16string_view action, std::u16string* method,
                                            std::u16string* method_ns) const {
  const auto state = Snapshot();
  const Binding* b = View(state).binding();
  if (!b) return false;
  const BindingOperation* bo = b->FindOperationBySoapAction(action);
  if (!bo) return false;
  *method = bo->name;
  *method_ns = bo->GetNamespace();
  return true;
}

// ---- Message and part queries -------------------------------------------------------

bool WsdlClient::IsMethodParam(std::u16string_view method, std::u16string_view param) const {
  int32_t index;
  // Only whether the lookup succeeds matters; the index is discarded.
  return GetMethodParamIndex(method, param, &index);
}

bool WsdlClient::GetMethodParamIndex(std::u16string_view method, std::u16string_view param,
                                     int32_t* index) const {
  const auto state = Snapshot();
  const PortTypeOperation* pto = View(state).FindPortTypeOperation(method);
  if (!pto) return false;
  // A negative position means the operation has no such parameter.
  const int32_t position = pto->ParameterPosition(param);
  if (position < 0) return false;
  *index = position;
  return true;
}

bool WsdlClient::IsMsgPart(Direction d, std::u16string_view method,
                           std::u16string_view part) const {
  const auto state = Snapshot();
  const Message* m = View(state).FindOperationMessage(d, method);
  return m && m->parts.contains(part);
}

bool WsdlClient::GetMsgPartIndex(Direction d, std::u16string_view method,
                                 std::u16string_view part, int32_t* index) const {
  const auto state = Snapshot();
  const Message* m = View(state).FindOperationMessage(d, method);
  if (!m) return false;
  const Part* p = FindByName(m->parts, part);
  if (!p) return false;
  *index = p->position;
  return true;
}

bool WsdlClient::GetFirstParamName(Direction d, std::u16string_view method, std::u16string* name,
                                   int32_t* position) const {
  const auto state = Snapshot();
  const Message* m = View(state).FindOperationMessage(d, method);
  // An operation whose message has no parts yields false rather than an empty name.
  if (!m || m->parts.empty()) return false;
  *name = m->parts[0].name;
  *position = 0;
  return true;
}

bool WsdlClient::GetNextParamName(Direction d, std::u16string_view method, std::u16string* name,
                                  int32_t* position) const {
  const auto state = Snapshot();
  const Message* m = View(state).FindOperationMessage(d, method);
  if (!m) return false;
  // In 64 bits: the caller's position may be anything.
  const int64_t next = int64_t{*position} + 1;
  if (next < 0 || next >= int64_t(m->parts.size())) return false;
  *name = m->parts[static_cast<size_t>(next)].name;
  *position = static_cast<int32_t>(next);
  return true;
}

bool WsdlClient::GetMsgPartType(Direction d, std::u16string_view method, std::u16string_view part,
                                QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const Message* m = view.FindOperationMessage(d, method);
  return m && view.PartType(*m, part, type);
}

bool WsdlClient::GetOperationReturnType(std::u16string_view method, std::u16string_view part,
                                        QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const Message* m = view.FindOperationMessage(Direction::Output, method);
  if (!m) return false;
  // The named part is tried first. Failing that, the return type is taken from the message's first
  // part.
  if (view.PartType(*m, part, type)) return true;
  const Part* first = m->FirstPart();
  return first && view.PartType(*first, type);
}

bool WsdlClient::GetHeaderElemType(std::u16string_view name, std::u16string_view ns,
                                   QName* type) const {
  const auto state = Snapshot();
  const SchemaElement* e = View(state).Element(name, ns);
  if (!e) return false;
  *type = e->type;
  return true;
}

// ---- Header and fault queries ---------------------------------------------------------

bool WsdlClient::GetHeaderPartType(Direction d, std::u16string_view op, std::u16string_view part,
                                   std::u16string_view part_ns, QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const SoapHeaderFault* h = view.Header(d, op, part, part_ns, /*faults=*/false);
  if (!h) return false;
  // The part is looked up in the message that the header names.
  const Message* m = view.FindMessage(h->message);
  return m && view.PartType(*m, part, type);
}

bool WsdlClient::GetHeaderPartEncStyle(Direction d, std::u16string_view op,
                                       std::u16string_view part, std::u16string_view part_ns,
                                       std::u16string* style) const {
  const auto state = Snapshot();
  const SoapHeaderFault* h = View(state).Header(d, op, part, part_ns, false);
  if (!h || h->use != u"encoded") return false;
  *style = h->encoding_style;
  return true;
}

bool WsdlClient::GetHeaderFaultPartType(Direction d, std::u16string_view op,
                                        std::u16string_view part, std::u16string_view part_ns,
                                        QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const SoapHeaderFault* h = view.Header(d, op, part, part_ns, /*faults=*/true);
  if (!h) return false;
  const Message* m = view.FindMessage(h->message);
  return m && view.PartType(*m, part, type);
}

bool WsdlClient::GetHeaderFaultPartEncStyle(Direction d, std::u16string_view op,
                                            std::u16string_view part, std::u16string_view part_ns,
                                            std::u16string* style) const {
  const auto state = Snapshot();
  const SoapHeaderFault* h = View(state).Header(d, op, part, part_ns, true);
  if (!h || h->use != u"encoded") return false;
  *style = h->encoding_style;
  return true;
}

bool WsdlClient::GetFaultDetailPartType(std::u16string_view op, std::u16string_view part,
                                        std::u16string_view, QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const BindingOperation* bo = view.FindBindingOperation(op);
  const PortTypeOperation* pto = view.FindPortTypeOperation(op);
  if (!bo || !pto) return false;
  for (const auto& fault : bo->faults) {
    const OperationFault* ptf = FindByName(pto->faults, fault->soap_fault.name);
    const Message* m = ptf ? view.FindMessage(ptf->message) : nullptr;
    if (m && view.PartType(*m, part, type)) return true;
  }
  return false;
}

namespace {
// The soap:fault of `op` whose port-type fault has a message with part
// `part`, and whose namespace is `part_ns`.
const SoapFault* FaultDetail(const View& view, std::u16string_view op, std::u16string_view part,
                             std::u16string_view part_ns) {
  const BindingOperation* bo = view.FindBindingOperation(op);
  const PortTypeOperation* pto = view.FindPortTypeOperation(op);
  if (!bo || !pto) return nullptr;
  for (const auto& fault : bo->faults) {
    const SoapFault& sf = fault->soap_fault;
    const OperationFault* ptf = FindByName(pto->faults, sf.name);
    const Message* m = ptf ? view.FindMessage(ptf->message) : nullptr;
    if (m && m->parts.contains(part) && sf.fault_namespace == part_ns) return &sf;
  }
  return nullptr;
}
}  // namespace

bool WsdlClient::GetFaultDetailEncStyle(std::u16string_view op, std::u16string_view part,
                                        std::u16string_view part_ns, std::u16string* style) const {
  const auto state = Snapshot();
  const SoapFault* sf = FaultDetail(View(state), op, part, part_ns);
  if (!sf) return false;
  *style = sf->encoding_style;
  return true;
}

bool WsdlClient::GetFaultDetailUse(std::u16string_view op, std::u16string_view part,
                                   std::u16string_view part_ns, std::u16string* use) const {
  const auto state = Snapshot();
  const SoapFault* sf = FaultDetail(View(state), op, part, part_ns);
  if (!sf) return false;
  *use = sf->use;
  return true;
}

// ---- Schema type queries -----------------------------------------------------------------

bool WsdlClient::GetStructMemberType(std::u16string_view type_name, std::u16string_view type_ns,
                                     std::u16string_view member, std::u16string_view member_ns,
                                     QName* type) const {
  const auto state = Snapshot();
  const View view(state);
  const ComplexType* ct = view.FindComplexType(type_name, type_ns);
  if (!ct) return false;
  QName found;
  bool is_ref = false;
  // Yields either the member's type or, for a ref member, the QName of the element it refers to.
  if (!ct->FindMember(member, member_ns, &found, &is_ref)) return false;
  if (is_ref) {
    // A ref member is typed by the element it names.
    const SchemaElement* e = view.Element(found.name, found.ns);
    if (!e) return false;
    // The referenced element's declared type, used without refinement.
    found = e->type;
  }
  *type = std::move(found);
  return true;
}

bool WsdlClient::GetComplexBaseType(std::u16string_view name, std::u16string_view ns,
                                    QName* base) const {
  const auto state = Snapshot();
  const ComplexType* ct = View(state).FindComplexType(name, ns);
  return ct && ct->GetBaseType(base);
}

bool WsdlClient::GetArrayType(std::u16string_view name, std::u16string_view ns,
                              QName* item_type) const {
  const auto state = Snapshot();
  const ComplexType* ct = View(state).FindComplexType(name, ns);
  return ct && ct->GetArrayItemType(item_type);
}

bool WsdlClient::GetArrayDims(std::u16string_view name, std::u16string_view ns,
                              int32_t* dims) const {
  const auto state = Snapshot();
  const ComplexType* ct = View(state).FindComplexType(name, ns);
  if (!ct) return false;
  *dims = ct->GetArrayRank();
  return true;
}

bool WsdlClient::GetArrayTypeLit(std::u16string_view name, std::u16string_view ns, QName* item_type,
                                 QName* item_element) const {
  const auto state = Snapshot();
  const ComplexType* ct = View(state).FindComplexType(name, ns);
  return ct && ct->GetLiteralArrayItem(item_type, item_element);
}

}  // namespace wsdl
