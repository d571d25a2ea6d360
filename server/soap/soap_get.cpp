/*
 * Answers a SOAP request that arrives as an HTTP GET, always in SOAP 1.2. ProcessSoapGet first
 * initializes the message from the endpoint and runs the header processors' request phase. It then
 * forwards the GET to the next hop, decodes it as an RPC call, or hands it to the body object's
 * OnProcessSoapGet through InvokeOnProcessSoapGet. After the response-phase pass it maps the
 * serialized message to an HTTP status and fills the SoapAnswer, as a DIME message when a 200
 * response carries attachments. Failures in reaching the body object become SOAP 1.2 Receiver
 * faults on the message, and ProcessSoapGet ignores InvokeOnProcessSoapGet's result, so these
 * failures show up as a 500 answer.
 */
#include "server/soap/soap_get.h"

#include <cstring>
#include <memory>

#include "dime/message.h"
#include "dime/soap_dime.h"
#include "message/plugin_contract.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "server/soap/plugin_classes.h"
#include "server/soap/trace_record.h"
#include "xml/namespaces.h"

namespace server {

using message::CreateHeaderProcessors;
using message::CreatePlugin;
using message::CreateStatus;
using message::ProcessHeaderBlocks;
namespace {

// Only VARIANT_TRUE counts; any other nonzero VARIANT_BOOL is false here.
bool IsTrue(VARIANT_BOOL b) { return b == VARIANT_TRUE; }

// Sets a SOAP 1.2 Receiver fault in the envelope namespace, with the given reason text tagged "en"
// and the two middle arguments empty; the done flag is never read.
void RecordReceiverFault(Iquenlin2* message, std::u16string_view text) {
  VARIANT_BOOL done = VARIANT_FALSE;
  message->SetSOAP12Fault(Bstr(u"Receiver").Get(), Bstr(xml::kSoap12EnvelopeNamespace).Get(),
                          Bstr(u"").Get(), Bstr(u"").Get(), Bstr(text).Get(), Bstr(u"en").Get(),
                          &done);
}

// The message's envelope bytes; empty when it gives none.
std::string CopyEnvelope(Iquenlin2* message) {
  Variant buffer;
  VARIANT_BOOL ok = VARIANT_FALSE;
  message->GetBuffer(buffer.Receive(), &ok);
  std::string out;
  // Only a one-dimensional byte array is accepted, because the length is taken from its single
  // bound; a failed GetBuffer or any other shape gives an empty string.
  if (!IsTrue(ok) || buffer.vt != (VT_ARRAY | VT_UI1) || buffer.parray == nullptr ||
      SafeArrayGetDim(buffer.parray) != 1) {
    return out;
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(buffer.parray, &data))) return out;
  // The length is the first dimension's element count; the lower bound does not matter because
  // SafeArrayAccessData points at the first element.
  out.assign(static_cast<const char*>(data), buffer.parray->rgsabound[0].cElements);
  SafeArrayUnaccessData(buffer.parray);
  return out;
}

}  // namespace

// Creates the body object from prog_id and calls its OnProcessSoapGet by name, passing the message
// and the three URI parts. Returns true only when Invoke succeeds and answers a nonzero 16-bit
// value. Each failure leaves a Receiver fault with its own text and returns false.
bool InvokeOnProcessSoapGet(std::u16string_view prog_id, Iquenlin2* message,
                            std::u16string_view service_uri, std::u16string_view extra_path,
                            std::u16string_view query, const PluginClasses* classes) {
  ComPtr<IDispatch> handler;
  HRESULT created = S_OK;
  // Each non-Ok creation status maps to its own fault text.
  switch (CreatePlugin(prog_id, &handler, &created, classes)) {
    case CreateStatus::ProgIdUnknown:
      RecordReceiverFault(message, u"Request: Failed to resolve ProgID for application object.");
      return false;
    case CreateStatus::NotCreatable:
      RecordReceiverFault(message, u"Request: Failed to create application object instance.");
      return false;
    case CreateStatus::Ok:
      break;
  }
  // The body object receives the message as IDispatch, so the Iquenlin2 pointer must also expose
  // that interface.
  ComPtr<IDispatch> message_dispatch = com::QueryInterfacePtr<IDispatch>(message);
  if (!message_dispatch) {
    RecordReceiverFault(message, u"Request: Failed to get interface to SOAP message object.");
    return false;
  }

  // The method name comes first and the four parameter names follow it, so GetIDsOfNames puts the
  // method's DISPID in ids[0] and the parameters' DISPIDs in ids[1] to ids[4]. An object lacking
  // the method or any of these parameter names fails here.
  Bstr names[] = {Bstr(u"OnProcessSoapGet"), Bstr(u"SOAPMsgInterface"), Bstr(u"bstrSvcURI"),
                  Bstr(u"bstrExtraPath"), Bstr(u"bstrQueryString")};
  LPOLESTR name_list[5];
  // The Bstr array keeps the strings alive while name_list borrows their pointers.
  for (size_t i = 0; i < 5; ++i) name_list[i] = names[i].Get();
  DISPID ids[5] = {};
  if (FAILED(handler->GetIDsOfNames(GUID_NULL, name_list, 5, LOCALE_USER_DEFAULT, ids))) {
    RecordReceiverFault(message, u"Request: Failed to resolve application method call parameters.");
    return false;
  }
  Variant args[4];
  args[0].vt = VT_DISPATCH;
  // Detach hands the message reference to the argument variant, so the ComPtr no longer releases
  // it.
  args[0].pdispVal = message_dispatch.Detach();
  args[1] = Variant::FromText(service_uri);
  args[2] = Variant::FromText(extra_path);
  args[3] = Variant::FromText(query);
  // Passing ids + 1 as the named-argument DISPIDs binds each args entry to its parameter by name.
  // The args can therefore stay in declaration order rather than the reverse order positional
  // DISPPARAMS need; all four arguments are named.
  DISPPARAMS params{args, ids + 1, 4, 4};
  Variant result;
  EXCEPINFO excep{};
  UINT arg_err = static_cast<UINT>(-1);
  const HRESULT hr = handler->Invoke(ids[0], GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                     &params, &result, &excep, &arg_err);
  // Invoke may fill the exception strings on failure. They are freed here because excep is not
  // otherwise used, and SysFreeString accepts the nulls left by the zero initialization.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  // Only the 16-bit value counts, whatever the variant's type says.
  if (FAILED(hr) || result.iVal == 0) {
    RecordReceiverFault(message, u"Request: Invocation of application method failed.");
    return false;
  }
  return true;
}

// Returns false when there is nothing to answer: no message or endpoint, a failed Initialize or
// processor creation, an RPC GET that does not decode to an operation, or a DIME answer that
// cannot be built. Otherwise it returns true with the status, the body or DIME, and the trace
// filled in, even when the message holds a fault.
bool ProcessSoapGet(const SoapCall& call, Iquenlin2* message, IDispatch* wsdl_reader,
                    EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer) {
  if (message == nullptr || call.endpoint == nullptr) return false;
  const EndpointInfo& endpoint = *call.endpoint;
  // The call's URI parts are narrow strings, widened once here for the Bstr and body-object calls.
  const std::u16string service_uri = text::Widen(call.endpointUri);
  const std::u16string extra_path = text::Widen(call.extraPath);
  const std::u16string query = text::Widen(call.queryString);

  VARIANT_BOOL ok = VARIANT_FALSE;
  // A GET has no SOAPAction, so that argument is empty; everything else comes from the endpoint's
  // configuration and the WSDL reader.
  message->Initialize(Bstr(endpoint.wsdlService).Get(), Bstr(endpoint.wsdlPort).Get(),
                      Bstr(endpoint.nodeURI).Get(), Bstr(u"").Get(),
                      Bstr(endpoint.nextHopURL).Get(),
                      endpoint.enableExplicitTyping ? VARIANT_TRUE : VARIANT_FALSE,
                      endpoint.enableNodeType ? VARIANT_TRUE : VARIANT_FALSE, wsdl_reader, &ok);
  if (!IsTrue(ok)) return false;
  // Set after Initialize, so a GET is always handled and answered as SOAP 1.2, whatever the
  // message started with.
  message->SetSOAPVersion(12);
  const bool has_processors = !endpoint.headerProcessingProgIds.empty();
  if (has_processors && !plugins.CreateHeaderProcessors(message)) return false;

  // The request-phase pass, as a POST's: a processor that refuses (or leaves
  // a fault) keeps the request from the body and the next hop, so a guarded
  // endpoint is no more open to a GET than to a POST.
  bool request_failed = false;
  bool refused = false;
  const auto request_pass = [&] {
    if (!has_processors) return;
    request_failed = !plugins.ProcessHeaderBlocks(message);
    VARIANT_BOOL fault = VARIANT_FALSE;
    // The comma expression fetches the fault flag first and then tests it. A failed pass counts as
    // a refusal even when it leaves no fault.
    refused = request_failed || (message->IsSOAPFault(&fault), IsTrue(fault));
  };

  // Held while the message holds a next hop's reply.
  ReplyCharge reply_charge;
  VARIANT_BOOL intermediary = VARIANT_FALSE;
  message->IsIntermediary(&intermediary);
  // For an intermediary the request phase ends before forwarding, so the next hop's reply meets
  // the processors in the response-phase pass below.
  if (IsTrue(intermediary)) {
    request_pass();
    message->SetRequestPhase(VARIANT_FALSE);
    if (!refused) {
      reply_charge = ForwardSoapGet(message, call.extraPath, call.queryString, options.forward);
    }
  } else {
    VARIANT_BOOL rpc = VARIANT_FALSE;
    message->IsRPCStyle(&rpc);
    if (IsTrue(rpc)) {
      VARIANT_BOOL decoded = VARIANT_FALSE;
      // ProcessRPCGet decodes the operation and its arguments from the service URI, extra path and
      // query string; a false result means the GET is no request for this endpoint.
      message->ProcessRPCGet(Bstr(service_uri).Get(), Bstr(extra_path).Get(), Bstr(query).Get(),
                             &decoded);
      if (!IsTrue(decoded)) return false;
      // A path that names no operation of the service is decoded "successfully"
      // into no call at all: that is no request for this endpoint either, and
      // gets the endpoint page rather than a fault about missing arguments.
      Bstr method;
      message->GetMethodName(method.Receive());
      if (method.View().empty()) return false;
      // Here the request pass runs after decoding, whereas for a document endpoint it runs before
      // the body object is called.
      request_pass();
      if (!refused) plugins.ProcessRpcBody(message);
    } else {
      request_pass();
      if (!refused) {
        // The result is not read; a failure has already left a Receiver fault on the message,
        // which the status mapping below turns into 500.
        InvokeOnProcessSoapGet(endpoint.bodyProcessingProgId, message, service_uri, extra_path,
                               query, plugins.Classes());
      }
    }
    // Ending the request phase before the second ProcessHeaderBlocks call is what lets processors
    // tell the two passes apart.
    message->SetRequestPhase(VARIANT_FALSE);
  }
  // As for a POST, a processor that failed in the request phase gets no
  // response phase.
  if (has_processors && !request_failed) plugins.ProcessHeaderBlocks(message);

  // Status mapping: 204 for a no-content response, 500 when serialization fails or when a fault
  // other than a SOAP 1.2 Sender fault is present, 400 for that Sender fault, and 200 otherwise.
  int status = 200;
  std::string envelope;
  VARIANT_BOOL no_content = VARIANT_FALSE;
  message->IsNoContentResponse(&no_content);
  if (IsTrue(no_content)) {
    status = 204;
  } else {
    VARIANT_BOOL serialized = VARIANT_FALSE;
    message->Serialize(&serialized);
    VARIANT_BOOL fault = VARIANT_FALSE;
    if (!IsTrue(serialized)) {
      status = 500;
    } else if (message->IsSOAPFault(&fault), IsTrue(fault)) {
      Bstr code, code_ns;
      message->GetSOAPFaultCode(code.Receive());
      message->GetSOAPFaultCodeNS(code_ns.Receive());
      status =
          code.View() == u"Sender" && code_ns.View() == xml::kSoap12EnvelopeNamespace ? 400 : 500;
    }
    // Copied even when serialization failed, in which case it is whatever byte buffer the message
    // still gives.
    envelope = CopyEnvelope(message);
    LONG attachments = 0;
    message->GetNumRespAttachments(&attachments);
    // A fault keeps its attachments out of the answer: it goes plain.
    if (attachments > 0 && status == 200) {
      // If the DIME build fails, the function returns false after answer->dime has received the
      // empty result and before any status is written.
      answer->dime =
          dime::BuildDimeAnswer(message, text::Narrow(xml::kSoap12EnvelopeNamespace), envelope);
      if (!answer->dime) return false;
    }
  }

  answer->status = status;
  answer->soapVersion = 12;
  // Without DIME the envelope becomes the body; on 204 it is empty because it was never copied.
  if (!answer->dime) answer->body = envelope;
  // The trace record uses the final status and envelope, so a 204 record has no response text.
  if (call.traceEnabled) answer->traceRecord = GetTraceRecord(call, options.now, status, envelope);
  return true;
}

}  // namespace server
