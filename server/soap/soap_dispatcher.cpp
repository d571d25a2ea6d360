#include "server/soap/soap_dispatcher.h"

#include <ctime>
#include <memory>

#include "dime/message.h"
#include "dime/soap_dime.h"
#include "interfaces/braskelmgr.h"
#include "interfaces/jorvex.h"
#include "interfaces/quenlin_buffer.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/text_array.h"
#include "platform/com/variant.h"
#include "platform/net/listener.h"
#include "platform/text/text.h"
#include "server/soap/rpc_invoker.h"
#include "server/soap/trace_record.h"
#include "server/soap/wsdl_cache.h"
#include "xml/namespaces.h"

namespace server {

namespace {

// ---- Step 0: the management guard, before anything is made for the request.

// A class's two registered names, which a ProgID matches ignoring case.
struct ClassNames {
  std::u16string plain, versioned;
  bool Match(std::u16string_view prog_id) const {
    return text::AsciiIEquals(prog_id, plain) || text::AsciiIEquals(prog_id, versioned);
  }
};

const ClassNames& ManagementNames() {
  static const ClassNames names{text::Widen(kBraskelMgrProgId),
                                text::Widen(kBraskelMgrVersionedProgId)};
  return names;
}

// The digest processor authenticates every call before the body runs, on a
// GET too, so an endpoint it guards may be reached from anywhere.
bool IsDigestGuarded(const EndpointInfo& endpoint) {
  static const ClassNames digest{text::Widen(kJorvexProgId), text::Widen(kJorvexVersionedProgId)};
  for (const std::u16string& prog_id : endpoint.header_processing_prog_ids) {
    if (digest.Match(prog_id)) return true;
  }
  return false;
}

bool IsLoopback(const sockaddr_in& address) {
  return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// One request on its way through the steps, and what each step leaves for
// the next.
struct Request {
  Request(const SoapCall& c, bool is_get, Iquenlin2* m, IDispatch* r, EndpointPlugins& p,
          const SoapGetOptions& o)
      : call(c),
        endpoint(*c.endpoint),
        get(is_get),
        msg(m),
        reader(r),
        plugins(p),
        options(o),
        has_processors(!c.endpoint->header_processing_prog_ids.empty()),
        version(is_get ? 12 : c.soap_version),
        reply_charge(o.reply_charge != nullptr ? o.reply_charge : &own_charge) {}

  const SoapCall& call;
  const EndpointInfo& endpoint;
  const bool get;
  Iquenlin2* const msg;
  IDispatch* const reader;
  EndpointPlugins& plugins;
  const SoapGetOptions& options;
  const bool has_processors;
  LONG version;

  // Ended before its route: nothing more runs but the answer.
  bool ended = false;
  // A header processor failed in the request phase: it gets no response phase.
  bool request_failed = false;
  // A processor refused the request (or left a fault): no body, no next hop.
  bool refused = false;
  bool request_phase_open = true;
  bool intermediary = false;
  bool rpc = false;
  bool loopback = false;
  std::string loopback_envelope;
  std::string dime_envelope;  // a DIME request's envelope, for the trace
  ReplyCharge own_charge;
  ReplyCharge* const reply_charge;  // held while the message holds a next hop's reply

  int status = 200;
  com::LargeArray<char> response;
};

void EndRequestPhase(Request& r) {
  if (!r.request_phase_open) return;
  r.msg->SetRequestPhase(VARIANT_FALSE);
  r.request_phase_open = false;
}

bool InitializeMessage(Request& r, std::u16string_view soap_action) {
  const EndpointInfo& e = r.endpoint;
  VARIANT_BOOL ok = VARIANT_FALSE;
  r.msg->Initialize(Bstr(e.wsdl_service).Get(), Bstr(e.wsdl_port).Get(), Bstr(e.node_uri).Get(),
                    Bstr(soap_action).Get(), Bstr(e.next_hop_url).Get(),
                    e.enable_explicit_typing ? VARIANT_TRUE : VARIANT_FALSE,
                    e.enable_node_type ? VARIANT_TRUE : VARIANT_FALSE, r.reader, &ok);
  return com::IsTrue(ok);
}

// ---- Step 1: the message, initialised from the request.

bool InitializePost(Request& r) {
  // A DIME request's attachments go to the message here.
  const bool dime = r.call.kind == ContentKind::Dime && r.call.dime != nullptr;
  if (dime && !dime::LoadDimeRequest(r.msg, *r.call.dime, &r.dime_envelope)) return false;
  if (!InitializeMessage(r, QuoteSoapAction(r.call.soap_action))) return false;
  VARIANT_BOOL ignored = VARIANT_FALSE;
  if (dime) {
    // A request without records leaves the message without a buffer; one the
    // message refuses is its parse's fault.
    if (r.call.dime->PayloadCount() != 0) (void)SetMessageBuffer(r.msg, r.dime_envelope);
  } else if ((r.call.body_block != nullptr && !r.call.trace_enabled  // a trace reads it after
                  ? GiveMessageBuffer(r.msg, r.call.body_block)
                  : SetMessageBuffer(r.msg, r.call.body)) != BufferSet::Taken) {
    return false;
  }
  Variant roles;
  (void)com::MakeTextVector(r.endpoint.roles, &roles);  // left empty when it cannot be made
  r.msg->SetRoles(roles, &ignored);
  VARIANT_BOOL parsed = VARIANT_FALSE;
  r.msg->Deserialize(&parsed);
  if (!com::IsTrue(parsed)) {
    EndRequestPhase(r);
    r.ended = true;
    return true;
  }
  r.msg->GetSOAPVersion(&r.version);
  return true;
}

// A GET's call is decoded from its path and query before any processor runs:
// a path that decodes into no call is no request for this endpoint.
bool InitializeGet(Request& r) {
  if (!InitializeMessage(r, u"")) return false;
  r.msg->SetSOAPVersion(12);
  if (r.has_processors && !r.plugins.CreateHeaderProcessors(r.msg)) return false;
  VARIANT_BOOL flag = VARIANT_FALSE;
  r.msg->IsIntermediary(&flag);
  r.intermediary = com::IsTrue(flag);
  if (r.intermediary) return true;
  r.msg->IsRPCStyle(&flag);
  r.rpc = com::IsTrue(flag);
  if (!r.rpc) return true;
  VARIANT_BOOL decoded = VARIANT_FALSE;
  r.msg->ProcessRPCGet(Bstr(text::Widen(r.call.endpoint_uri)).Get(),
                       Bstr(text::Widen(r.call.extra_path)).Get(),
                       Bstr(text::Widen(r.call.query_string)).Get(), &decoded);
  if (!com::IsTrue(decoded)) return false;
  // A path that names no operation is decoded "successfully" into no call at
  // all: it gets the endpoint page rather than a fault about arguments.
  Bstr method;
  r.msg->GetMethodName(method.Receive());
  return !method.View().empty();
}

bool InitializeStep(Request& r) { return r.get ? InitializeGet(r) : InitializePost(r); }

// ---- Step 2: the request phase of the header processors.

void RequestPhase(Request& r) {
  if (r.ended) return;
  VARIANT_BOOL fault = VARIANT_FALSE;
  if (r.get) {
    if (!r.has_processors) return;
    r.request_failed = !r.plugins.ProcessHeaderBlocks(r.msg);
    r.refused = r.request_failed || (r.msg->IsSOAPFault(&fault), com::IsTrue(fault));
    return;
  }
  const bool passed = !r.has_processors || (r.plugins.CreateHeaderProcessors(r.msg) &&
                                            r.plugins.ProcessHeaderBlocks(r.msg));
  if (!passed) {
    EndRequestPhase(r);
    r.request_failed = r.ended = true;
    return;
  }
  VARIANT_BOOL ignored = VARIANT_FALSE;
  r.msg->CheckMustUnderstand(&ignored);
  r.msg->IsSOAPFault(&fault);
  r.refused = com::IsTrue(fault);
}

// ---- Step 3: the route, to the next hop or to the body.

void ToNextHop(Request& r, const ForwardLimits& limits) {
  if (r.get) {
    EndRequestPhase(r);
    if (!r.refused) {
      *r.reply_charge = ForwardSoapGet(r.msg, r.call.extra_path, r.call.query_string, limits);
    }
    return;
  }
  if (r.endpoint.enable_loopback) {
    r.loopback_envelope = LoopbackResponse(r.msg);
    r.loopback = true;
  } else {
    const bool is_dime = r.call.kind == ContentKind::Dime && r.call.dime != nullptr;
    *r.reply_charge =
        ForwardSoapPost(r.msg, r.call.soap_action, r.call.extra_path, is_dime, limits);
  }
  // The forward (or the loop-back) has ended the request phase itself.
  r.request_phase_open = false;
}

void ToBody(Request& r) {
  const std::u16string uri = text::Widen(r.call.endpoint_uri);
  const std::u16string extra = text::Widen(r.call.extra_path);
  const std::u16string_view prog_id = r.endpoint.body_processing_prog_id;
  const PluginClasses* classes = r.plugins.Classes();
  if (r.get) {
    if (r.refused) return;
    if (r.rpc) {
      r.plugins.ProcessRpcBody(r.msg);
    } else {
      InvokeOnProcessSoapGet(prog_id, r.msg, uri, extra, text::Widen(r.call.query_string), classes);
    }
    return;
  }
  r.msg->ClearHeaderElems();
  VARIANT_BOOL flag = VARIANT_FALSE;
  r.msg->IsRPCStyle(&flag);
  if (com::IsTrue(flag)) {
    r.msg->ProcessRPC(&flag);
    if (com::IsTrue(flag)) r.plugins.ProcessRpcBody(r.msg);
  } else if (r.version == 11) {
    InvokeBodyHandler(prog_id, r.msg, classes);
  } else {
    InvokeBodyHandler12(prog_id, r.msg, uri, extra, classes);
  }
}

void Route(Request& r) {
  if (r.ended) return;
  if (!r.get) {
    if (r.refused) return;
    VARIANT_BOOL flag = VARIANT_FALSE;
    r.msg->IsIntermediary(&flag);
    r.intermediary = com::IsTrue(flag);
  }
  if (r.intermediary) {
    ToNextHop(r, r.options.forward);
  } else {
    ToBody(r);
  }
}

// ---- Step 4: the response phase of the header processors.

void ResponsePhase(Request& r) {
  if (r.ended) return;
  EndRequestPhase(r);
  // A processor that failed in the request phase gets no response phase; a
  // looped-back request is answered as it stood.
  if (r.has_processors && !r.request_failed && !r.loopback) r.plugins.ProcessHeaderBlocks(r.msg);
}

// ---- Step 5: the answer.

int FaultStatus(Iquenlin2* msg) {
  Bstr code, code_ns;
  msg->GetSOAPFaultCode(code.Receive());
  msg->GetSOAPFaultCodeNS(code_ns.Receive());
  return code.View() == u"Sender" && code_ns.View() == xml::kSoap12EnvelopeNamespace ? 400 : 500;
}

// The status of a written response, and its envelope.
void WriteResponse(Request& r) {
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (r.loopback) {
    // The processed request itself, as it stands: no fault or no-content
    // test. It was no fault when it was written: a fault now is the
    // writer's, and what goes back is that fault, not a success.
    r.response.assign(r.loopback_envelope);
    r.msg->IsSOAPFault(&flag);
    if (com::IsTrue(flag)) r.status = 500;
    return;
  }
  r.msg->IsNoContentResponse(&flag);
  if (com::IsTrue(flag)) {
    r.status = 204;
    return;
  }
  r.msg->Serialize(&flag);
  if (!com::IsTrue(flag)) {
    r.status = 500;
  } else if (r.msg->IsSOAPFault(&flag), com::IsTrue(flag)) {
    r.status = FaultStatus(r.msg);
  }
}

// A POST's answer carries its attachments whatever its status; a GET's
// fault goes plain.
bool AttachResponse(Request& r, SoapAnswer* answer) {
  if (r.loopback || r.status == 204) return true;
  LONG attachments = 0;
  r.msg->GetNumRespAttachments(&attachments);
  (void)TakeMessageBuffer(r.msg, &r.response);  // empty when the message holds none
  if (attachments <= 0 || (r.get && r.status != 200)) return true;
  const std::u16string_view envelope_type =
      r.version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace;
  answer->dime = dime::BuildDimeAnswer(r.msg, text::Narrow(envelope_type), r.response);
  return answer->dime != nullptr;
}

std::string TraceOf(Request& r) {
  if (r.get) return GetTraceRecord(r.call, r.options.now, r.status, r.response);
  PostTrace trace;
  trace.time = r.options.now;
  trace.version = r.version;
  trace.endpoint_uri = r.call.endpoint_uri;
  trace.extra_path = r.call.extra_path;
  trace.endpoint = &r.endpoint;
  trace.soap_action = r.call.soap_action;
  Bstr next_hop;
  r.msg->GetNextHopURL(next_hop.Receive());
  trace.next_hop = std::u16string(next_hop.View());
  trace.status = r.status;
  trace.request = r.call.kind == ContentKind::Dime && r.call.dime != nullptr
                      ? std::string_view(r.dime_envelope)
                      : r.call.body;
  trace.response = r.response;
  return PostTraceRecord(trace);
}

bool Answer(Request& r, SoapAnswer* answer) {
  WriteResponse(r);
  if (!AttachResponse(r, answer)) return false;
  answer->status = r.status;
  answer->soap_version = r.version == 11 ? 11 : 12;
  if (r.call.trace_enabled) answer->trace_record = TraceOf(r);
  if (!answer->dime && r.status != 204) answer->body = std::move(r.response);
  return true;
}

bool RunSteps(Request& r, SoapAnswer* answer) {
  if (!InitializeStep(r)) return false;
  RequestPhase(r);
  Route(r);
  ResponsePhase(r);
  return Answer(r, answer);
}

bool Process(const SoapCall& call, bool get, Iquenlin2* message, IDispatch* wsdl_reader,
             EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer) {
  if (message == nullptr || call.endpoint == nullptr) return false;
  Request request(call, get, message, wsdl_reader, plugins, options);
  return RunSteps(request, answer);
}

}  // namespace

bool ProcessSoapPost(const SoapCall& call, Iquenlin2* message, IDispatch* wsdl_reader,
                     EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer) {
  return Process(call, /*get=*/false, message, wsdl_reader, plugins, options, answer);
}

bool ProcessSoapGet(const SoapCall& call, Iquenlin2* message, IDispatch* wsdl_reader,
                    EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer) {
  return Process(call, /*get=*/true, message, wsdl_reader, plugins, options, answer);
}

std::u16string QuoteSoapAction(std::string_view soap_action) {
  std::u16string action = text::Widen(soap_action);
  if (action.empty() || action.front() != u'"') action = u"\"" + action + u"\"";
  return action;
}

SoapDispatcher::SoapDispatcher(WsdlCache& cache, MessageFactory make_message, Clock clock)
    : cache_(cache),
      make_message_(std::move(make_message)),
      clock_(std::move(clock)),
      forward_timeout_ms_(kForwardTimeoutMs) {}

ComPtr<Iquenlin2> SoapDispatcher::CreateMessage() {
  ComPtr<Iquenlin2> message;
  if (FAILED(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                              message.ReceiveVoid()))) {
    return nullptr;
  }
  return message;
}

ComPtr<Iquenlin2> SoapDispatcher::NewMessage(const EndpointPlugins& plugins) const {
  return make_message_ ? make_message_() : plugins.Classes()->CreateMessage();
}

int64_t SoapDispatcher::Now() const {
  return clock_ ? clock_() : static_cast<int64_t>(::time(nullptr));
}

bool SoapDispatcher::ServesManagement(const EndpointInfo& endpoint) {
  const std::u16string& prog_id = endpoint.body_processing_prog_id;
  if (prog_id.empty()) return false;
  if (ManagementNames().Match(prog_id)) return true;
  // Any other name of the class: the body class resolved for the endpoint
  // (the table's key is its request URI), so that no request reads the
  // registry.
  return classes_.Get(endpoint.request_uri, endpoint)->BodyClassIs(CLSID_braskelmgr2);
}

std::optional<SoapRefusal> SoapDispatcher::Refuse(const EndpointInfo& endpoint,
                                                  const sockaddr_in& peer) {
  if (IsLoopback(peer) || IsDigestGuarded(endpoint) || !ServesManagement(endpoint)) {
    return std::nullopt;
  }
  return SoapRefusal{"Management call from " + net::FormatIPv4(peer) + " to " +
                         endpoint.request_uri + " refused: only loopback clients may call it.",
                     "Request: Management calls are accepted only over loopback."};
}

bool SoapDispatcher::ProcessSoapPost(const SoapCall& call, SoapAnswer* answer) {
  return Dispatch(call, /*get=*/false, answer);
}

bool SoapDispatcher::ProcessSoapGet(const SoapCall& call, SoapAnswer* answer) {
  return Dispatch(call, /*get=*/true, answer);
}

bool SoapDispatcher::Dispatch(const SoapCall& call, bool get, SoapAnswer* answer) {
  if (call.endpoint == nullptr) return false;
  ComPtr<IDispatch> reader = cache_.GetServiceDescription(call.endpoint_uri, *call.endpoint);
  if (!reader) return false;
  // The response phase's posts (a routing receiver's) wait as forwards do.
  OutboundScope outbound(&outbound_, call.deadline, call.before_outbound_wait);
  // Held while the message holds a next hop's reply: declared before it.
  ReplyCharge reply_charge;
  EndpointPlugins plugins(*call.endpoint, classes_.Get(call.endpoint_uri, *call.endpoint));
  ComPtr<Iquenlin2> message = NewMessage(plugins);
  if (!message) return false;
  SoapGetOptions options;
  options.now = Now();
  options.forward = Limits(call);
  options.reply_charge = &reply_charge;
  return Process(call, get, message.Get(), reader.Get(), plugins, options, answer);
}

}  // namespace server
