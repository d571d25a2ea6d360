/*
 * Handles SOAP POST requests, and routes an endpoint's GETs to the GET handler. SoapPostDispatch
 * takes the endpoint's WSDL reader from the cache and a fresh message from an injected factory or
 * the endpoint's plug-in classes. ProcessSoapPost then loads the request bytes (DIME or plain),
 * initializes the message, sets its buffer and roles, and deserializes it. A request that passes
 * the header processors and holds no fault is looped back, forwarded to the next hop, or given to
 * the RPC, SOAP 1.1 or SOAP 1.2 body handler. The response-phase pass follows unless the request
 * was looped back, and the result maps to an HTTP status, an optional DIME answer and an optional
 * trace record.
 */
#include "server/soap/soap_post.h"

#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>

#include "dime/message.h"
#include "dime/soap_dime.h"
#include "message/plugin_contract.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "server/soap/forwarding_proxy.h"
#include "server/soap/plugin_classes.h"
#include "server/soap/rpc_invoker.h"
#include "server/soap/soap_get.h"
#include "server/soap/trace_record.h"
#include "server/soap/wsdl_cache.h"
#include "xml/namespaces.h"

namespace server {

namespace {

// Owns the SAFEARRAYs built here, so every early return destroys them.
struct SafeArrayDeleter {
  void operator()(SAFEARRAY* a) const { SafeArrayDestroy(a); }
};
using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

bool IsTrue(VARIANT_BOOL b) { return b == VARIANT_TRUE; }

// Copies the request body into a zero-based byte vector. A length beyond what a ULONG count holds
// gives null, as does an allocation failure.
SafeArrayPtr ByteArray(const void* bytes, size_t length) {
  if (length > 0xFFFFFFFFu) return nullptr;
  SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(length)));
  if (!array) return nullptr;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array.get(), &data))) return nullptr;
  // Skipped for an empty body, so a null source pointer never reaches memcpy.
  if (length > 0) std::memcpy(data, bytes, length);
  SafeArrayUnaccessData(array.get());
  return array;
}

// One text variant per role, in order; any failure gives null, and SetRoles then receives an empty
// variant.
SafeArrayPtr RolesArray(const std::vector<std::u16string>& roles) {
  SafeArrayPtr array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(roles.size())));
  if (!array) return nullptr;
  for (size_t i = 0; i < roles.size(); ++i) {
    Variant role = Variant::FromText(roles[i]);
    const LONG index = static_cast<LONG>(i);
    if (FAILED(SafeArrayPutElement(array.get(), &index, &role))) return nullptr;
  }
  return array;
}

}  // namespace

// Wraps the action in double quotes unless it already starts with one: urn:a becomes "urn:a", an
// empty action becomes "", and a value beginning with a quote is kept unchanged.
std::u16string QuoteSoapAction(std::string_view soapAction) {
  std::u16string action = text::Widen(soapAction);
  if (action.empty() || action.front() != u'"') action = u"\"" + action + u"\"";
  return action;
}

// Clears out, then copies the message's one-dimensional byte buffer using its bounds. Returns
// false when the buffer is missing, has another shape, or cannot be read.
bool CopyMessageBuffer(Iquenlin2* message, std::string* out) {
  out->clear();
  Variant buffer;
  VARIANT_BOOL ok = VARIANT_FALSE;
  message->GetBuffer(&buffer, &ok);
  if (!IsTrue(ok) || buffer.vt != (VT_ARRAY | VT_UI1) || buffer.parray == nullptr ||
      SafeArrayGetDim(buffer.parray) != 1) {
    return false;
  }
  LONG low = 0, high = -1;
  void* data = nullptr;
  if (FAILED(SafeArrayGetLBound(buffer.parray, 1, &low)) ||
      FAILED(SafeArrayGetUBound(buffer.parray, 1, &high)) ||
      FAILED(SafeArrayAccessData(buffer.parray, &data))) {
    return false;
  }
  // The length is high - low + 1, computed in 64 bits: bounds 0..9 give 10 bytes. An empty array,
  // whose high is below low, leaves out empty and still returns true.
  if (high >= low) out->assign(static_cast<const char*>(data), size_t(int64_t{high} - low + 1));
  SafeArrayUnaccessData(buffer.parray);
  return true;
}

SoapPostDispatch::SoapPostDispatch(WsdlCache& cache, MessageFactory makeMessage, Clock clock)
    : cache_(cache),
      makeMessage_(std::move(makeMessage)),
      clock_(std::move(clock)),
      forwardTimeoutMs_(kForwardTimeoutMs) {}

// A message object of the registered class; null when CoCreateInstance fails.
ComPtr<Iquenlin2> SoapPostDispatch::CreateMessage() {
  ComPtr<Iquenlin2> message;
  if (FAILED(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                              message.ReceiveVoid()))) {
    return nullptr;
  }
  return message;
}

EndpointPlugins SoapPostDispatch::Plugins(const SoapCall& call) {
  // The endpoint's plug-in classes come from classes_, looked up by the endpoint URI and its
  // configuration.
  return EndpointPlugins(*call.endpoint, classes_.Get(call.endpointUri, *call.endpoint));
}

ComPtr<Iquenlin2> SoapPostDispatch::NewMessage(const EndpointPlugins& plugins) const {
  // An injected factory takes precedence over the endpoint's classes.
  return makeMessage_ ? makeMessage_() : plugins.Classes()->CreateMessage();
}

// A GET needs the endpoint's WSDL reader and a message; without either it returns false and builds
// no answer.
bool SoapPostDispatch::ProcessSoapGet(const SoapCall& call, SoapAnswer* answer) {
  if (call.endpoint == nullptr) return false;
  ComPtr<IDispatch> reader = cache_.GetServiceDescription(call.endpointUri, *call.endpoint);
  if (!reader) return false;
  EndpointPlugins plugins = Plugins(call);
  ComPtr<Iquenlin2> message = NewMessage(plugins);
  if (!message) return false;
  // Held for the whole GET, so outbound work such as a forward runs under the call's deadline and
  // wait hook.
  OutboundScope outbound(&outbound_, call.deadline, call.beforeOutboundWait);
  SoapGetOptions options;
  // A supplied clock replaces wall-clock seconds; the value stamps the trace record.
  options.now = clock_ ? clock_() : static_cast<int64_t>(::time(nullptr));
  options.forward = Limits(call);
  return server::ProcessSoapGet(call, message.Get(), reader.Get(), plugins, options, answer);
}

bool SoapPostDispatch::ProcessSoapPost(const SoapCall& call, SoapAnswer* answer) {
  if (call.endpoint == nullptr) return false;
  const EndpointInfo& endpoint = *call.endpoint;
  ComPtr<IDispatch> reader = cache_.GetServiceDescription(call.endpointUri, endpoint);
  if (!reader) return false;

  // The response phase's posts (a routing receiver's) wait as forwards do.
  OutboundScope outbound(&outbound_, call.deadline, call.beforeOutboundWait);
  // Quoted before Initialize, so the message always sees a quoted SOAPAction.
  Bstr soapAction(QuoteSoapAction(call.soapAction));
  // Held while the message holds a next hop's reply.
  ReplyCharge replyCharge;
  EndpointPlugins plugins = Plugins(call);
  ComPtr<Iquenlin2> message = NewMessage(plugins);
  if (!message) return false;
  Iquenlin2* msg = message.Get();

  // Request bytes.
  SafeArrayPtr requestBytes;
  std::string dimeEnvelope;
  // A DIME request counts only when its parsed DIME message is present; otherwise the body is
  // taken as plain bytes.
  const bool isDime = call.kind == ContentKind::Dime && call.dime != nullptr;
  if (isDime) {
    SAFEARRAY* loaded = nullptr;
    // Besides the bytes to parse, LoadDimeRequest fills dimeEnvelope, which later serves as the
    // traced request.
    if (!dime::LoadDimeRequest(msg, *call.dime, &loaded, &dimeEnvelope)) return false;
    requestBytes.reset(loaded);
  } else {
    requestBytes = ByteArray(call.body.data(), call.body.size());
    if (!requestBytes) return false;
  }

  {
    Bstr service(endpoint.wsdlService), port(endpoint.wsdlPort), node(endpoint.nodeURI),
        nextHop(endpoint.nextHopURL);
    VARIANT_BOOL initialized = VARIANT_FALSE;
    msg->Initialize(service.Get(), port.Get(), node.Get(), soapAction.Get(), nextHop.Get(),
                    endpoint.enableExplicitTyping ? VARIANT_TRUE : VARIANT_FALSE,
                    endpoint.enableNodeType ? VARIANT_TRUE : VARIANT_FALSE, reader.Get(),
                    &initialized);
    if (!IsTrue(initialized)) return false;
  }
  {
    VARIANT buffer;
    VariantInit(&buffer);
    // requestBytes alone owns the array: buffer only borrows it and is never cleared, and the
    // array is destroyed as soon as SetBuffer returns.
    if (requestBytes) {
      buffer.vt = VT_ARRAY | VT_UI1;
      buffer.parray = requestBytes.get();
    }
    VARIANT_BOOL ignored = VARIANT_FALSE;
    msg->SetBuffer(buffer, &ignored);
    requestBytes.reset();
  }
  {
    // Roles are handed over the same way: a null array sends an empty variant, and roles destroys
    // the array at the end of the block.
    SafeArrayPtr roles = RolesArray(endpoint.roles);
    VARIANT rolesVar;
    VariantInit(&rolesVar);
    if (roles) {
      rolesVar.vt = VT_ARRAY | VT_VARIANT;
      rolesVar.parray = roles.get();
    }
    VARIANT_BOOL ignored = VARIANT_FALSE;
    msg->SetRoles(rolesVar, &ignored);
  }

  const bool hasProcessors = !endpoint.headerProcessingProgIds.empty();
  // The call's version stands until a successful Deserialize replaces it with the message's own.
  LONG version = call.soapVersion;
  VARIANT_BOOL result = VARIANT_FALSE;
  bool loopback = false;
  std::string loopbackEnvelope;

  msg->Deserialize(&result);
  // A request that cannot be parsed skips all processing and goes straight to the response, with
  // the request phase ended first.
  if (!IsTrue(result)) {
    msg->SetRequestPhase(VARIANT_FALSE);
  } else {
    msg->GetSOAPVersion(&version);
    // Creation and the request pass short-circuit: a failed creation skips the pass, and either
    // failure skips the body and the response-phase pass.
    const bool headersPassed =
        !hasProcessors ||
        (plugins.CreateHeaderProcessors(msg) && plugins.ProcessHeaderBlocks(msg));
    if (!headersPassed) {
      msg->SetRequestPhase(VARIANT_FALSE);
    } else {
      msg->CheckMustUnderstand(&result);
      bool forwarded = false;
      // Any fault present now skips loopback, forwarding and the body, and leads directly to the
      // response phase.
      msg->IsSOAPFault(&result);
      if (!IsTrue(result)) {
        msg->IsIntermediary(&result);
        // With loopback enabled, an intermediary does not forward; the processed request itself
        // becomes the response.
        if (IsTrue(result) && endpoint.enableLoopback) {
          loopbackEnvelope = LoopbackResponse(msg);
          loopback = forwarded = true;
        } else if (IsTrue(result)) {
          replyCharge = ForwardSoapPost(msg, call.soapAction, call.extraPath, isDime, Limits(call));
          forwarded = true;
        } else {
          // Header elements are cleared only before the endpoint's own body handling.
          msg->ClearHeaderElems();
          msg->IsRPCStyle(&result);
          if (IsTrue(result)) {
            msg->ProcessRPC(&result);
            if (IsTrue(result)) {
              plugins.ProcessRpcBody(msg);
            }
          } else if (version == 11) {
            InvokeBodyHandler(endpoint.bodyProcessingProgId, msg, plugins.Classes());
          } else {
            InvokeBodyHandler12(endpoint.bodyProcessingProgId, msg, text::Widen(call.endpointUri),
                                text::Widen(call.extraPath), plugins.Classes());
          }
        }
      }
      // Forwarded and looped-back requests do not have their request phase ended here.
      if (!forwarded) msg->SetRequestPhase(VARIANT_FALSE);
      // The loopback response is already written, so no response-phase pass runs for it.
      if (hasProcessors && !loopback) plugins.ProcessHeaderBlocks(msg);
    }
  }

  // Response.
  int status = 200;
  std::string response;
  if (loopback) {
    // The processed request itself, as it stands: no fault or no-content test.
    response = std::move(loopbackEnvelope);
    // It was no fault when it was written: a fault now is the writer's, and
    // what goes back is that fault, not a success.
    msg->IsSOAPFault(&result);
    if (IsTrue(result)) status = 500;
  } else if (msg->IsNoContentResponse(&result), IsTrue(result)) {
    status = 204;
  } else {
    msg->Serialize(&result);
    if (!IsTrue(result)) {
      status = 500;
    } else {
      msg->IsSOAPFault(&result);
      if (IsTrue(result)) {
        status = 500;
        Bstr code, codeNs;
        msg->GetSOAPFaultCode(code.Receive());
        msg->GetSOAPFaultCodeNS(codeNs.Receive());
        // Only a Sender fault in the SOAP 1.2 namespace gives 400, so every SOAP 1.1 fault stays
        // 500.
        if (code.View() == u"Sender" && codeNs.View() == xml::kSoap12EnvelopeNamespace) {
          status = 400;
        }
      }
    }
    LONG attachments = 0;
    msg->GetNumRespAttachments(&attachments);
    // The result is not read; on failure the response stays empty.
    CopyMessageBuffer(msg, &response);
    // A POST builds a DIME answer whenever attachments exist, whatever the status, and types the
    // envelope by the request's SOAP version.
    if (attachments > 0) {
      const std::u16string_view envelopeType =
          version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace;
      answer->dime = dime::BuildDimeAnswer(msg, text::Narrow(envelopeType), response);
      if (!answer->dime) return false;
    }
  }

  answer->status = status;
  // Any version other than 11 answers as 12.
  answer->soapVersion = version == 11 ? 11 : 12;
  if (call.traceEnabled) {
    PostTrace trace;
    trace.time = clock_ ? clock_() : static_cast<int64_t>(::time(nullptr));
    trace.version = version;
    trace.endpointUri = call.endpointUri;
    trace.extraPath = call.extraPath;
    trace.endpoint = &endpoint;
    trace.soapAction = call.soapAction;
    Bstr nextHop;
    msg->GetNextHopURL(nextHop.Receive());
    trace.nextHop = std::u16string(nextHop.View());
    trace.status = status;
    // For a DIME request the traced request is the envelope text, not the raw DIME bytes.
    trace.request = isDime ? std::string_view(dimeEnvelope) : call.body;
    trace.response = response;
    answer->traceRecord = PostTraceRecord(trace);
  }
  // A 204 or DIME answer carries no plain body.
  if (!answer->dime && status != 204) answer->body = std::move(response);
  return true;
}

}  // namespace server
