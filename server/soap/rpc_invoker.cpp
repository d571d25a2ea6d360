/*
 * Runs the body side of a SOAP request against COM plug-ins. RpcInvoker::Invoke creates the method
 * handler, reads the decoded method name and parameters from the message, binds [in] parameters by
 * value and [out] ones by reference, calls the method by name, and writes the return value and
 * [out] values back. Failures are thrown as heap-allocated QVSOAPFault pointers, which
 * ProcessRpcBody catches and records. InvokeBodyHandler and InvokeBodyHandler12 pass the whole
 * message to a document handler and turn a thrown fault into a SOAP or SOAP 1.2 fault.
 * InvokeOnProcessSoapGet records Receiver faults directly instead of throwing. All objects are
 * created through CreatePlugin with the endpoint's resolved classes.
 */
#include "server/soap/rpc_invoker.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "message/plugin_contract.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "xml/namespaces.h"
#include "xml/soap_fault.h"

namespace server {

using message::AsVariants;
using message::CallByName;
using message::CallOutcome;
using message::CallStatus;
using message::CreatePlugin;
using message::CreateStatus;
using message::kFaultClient;
using message::kFaultServer;
using message::RecordThrownFault;
using message::ResultRule;

namespace {

// Subcode for the two failures that ThrowCallFailure blames on the request's argument names or
// count.
constexpr std::u16string_view kBadArguments = u"BadArguments";

// A fault carrying the failing HRESULT as its detail element.
[[noreturn]] void ThrowWithHresult(int code, std::u16string_view subcode, std::u16string_view text,
                                   HRESULT hr) {
  // Without a subcode the fault gets only a code. With one, the subcode is qualified by the SOAP
  // 1.2 RPC namespace.
  auto fault = subcode.empty() ? std::make_unique<xml::QVSOAPFault>(code, text, true)
                               : std::make_unique<xml::QVSOAPFault>(
                                     code, subcode, xml::kSoap12RpcNamespace, text, true);
  char hex[64];
  // For example, E_NOINTERFACE is written as "0x80004002". Widening char by char is enough because
  // the output is ASCII.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  Variant detail = Variant::FromText(std::u16string(hex, hex + std::strlen(hex)));
  fault->SetDetail(u"HRESULT", kServerFaultNamespace, detail);
  // The fault leaves as a raw pointer, which is the form every catch in this file expects.
  throw fault.release();
}

// Invoke results that name something wrong with the call's arguments.
bool IsArgumentError(HRESULT hr) {
  // ThrowCallFailure uses these codes to blame the client instead of the server.
  switch (hr) {
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_TYPEMISMATCH:
    case DISP_E_PARAMNOTFOUND:
    case DISP_E_UNKNOWNNAME:
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_NONAMEDARGS:
    case DISP_E_BADVARTYPE:
    case DISP_E_OVERFLOW:
    case DISP_E_BADINDEX:
    case DISP_E_PARAMNOTOPTIONAL:
      return true;
    default:
      return false;
  }
}

struct DecodedParam {
  Bstr name;
  Variant value;
  bool in = false;
  bool out = false;
};

// The message's parameters in message order.
std::vector<DecodedParam> ReadParams(Iquenlin2* message) {
  std::vector<DecodedParam> params;
  LONG position = 0;
  // The first pass calls GetFirstMethodParam and later passes call GetNextMethodParam, with
  // `position` carrying the cursor between them. When `more` comes back false, that call's outputs
  // are dropped and the loop ends. A message with no parameters, or a call that never sets `more`,
  // yields an empty vector.
  for (bool first = true;; first = false) {
    DecodedParam p;
    Bstr ns;
    VARIANT_BOOL in = VARIANT_FALSE, out = VARIANT_FALSE, more = VARIANT_FALSE;
    if (first) {
      message->GetFirstMethodParam(ns.Receive(), p.name.Receive(), p.value.Receive(), &in, &out,
                                   &position, &more);
    } else {
      message->GetNextMethodParam(ns.Receive(), p.name.Receive(), p.value.Receive(), &in, &out,
                                  &position, &more);
    }
    if (!com::IsTrue(more)) break;
    p.in = com::IsTrue(in);
    p.out = com::IsTrue(out);
    params.push_back(std::move(p));
  }
  return params;
}

// A new object of the method handler's class, or a thrown fault.
ComPtr<IDispatch> CreateMethodHandler(std::u16string_view prog_id,
                                      const message::PluginSource* classes) {
  ComPtr<IDispatch> object;
  HRESULT hr = S_OK;
  // ThrowWithHresult never returns, so neither failure case falls into the next.
  switch (CreatePlugin(prog_id, &object, &hr, classes)) {
    case CreateStatus::ProgIdUnknown:
      ThrowWithHresult(kFaultServer, {}, u"Body: Failed to resolve ProgID for method handler.", hr);
    case CreateStatus::NotCreatable:
      ThrowWithHresult(kFaultServer, {}, u"Body: Failed to create instance for method handler.",
                       hr);
    case CreateStatus::Ok:
      break;
  }
  return object;
}

// The named arguments of one call: [in] values by value, [out] ones by
// reference into `outs`, which keeps them for the message afterwards.
struct CallArguments {
  // Both vectors are sized here and never grow, because by-reference entries in args point at
  // elements of outs and would dangle after a reallocation.
  explicit CallArguments(size_t count) : args(count), outs(count) {}
  // Sized once: the by-reference arguments point into `outs`.
  std::vector<Variant> args;
  std::vector<Variant> outs;
  std::map<std::u16string, size_t> out_index;
  std::vector<std::u16string_view> names;
};

// Parameter i always binds to args[i]. The names are views into the params' strings, so params
// must outlive the call, as it does in Invoke.
void BindArguments(std::vector<DecodedParam>& params, CallArguments* call) {
  for (size_t i = 0; i < params.size(); ++i) {
    DecodedParam& p = params[i];
    call->names.push_back(p.name.View());
    if (!p.out) {
      call->args[i] = std::move(p.value);
      continue;
    }
    call->outs[i] = std::move(p.value);
    VARIANT& slot = call->outs[i];
    if (!p.in) {
      // Out only: the callee gets empty storage of the value's type.
      const VARTYPE vt = slot.vt;
      // The value is dropped but its type is kept, and VT_NULL becomes VT_EMPTY. For example, an
      // out-only VT_BSTR "x" becomes a VT_BSTR holding a null string.
      VariantClear(&slot);
      std::memset(&slot, 0, sizeof slot);
      if (vt != VT_NULL) slot.vt = vt;
    }
    if (slot.vt == VT_EMPTY || slot.vt == VT_NULL) {
      // No type to refer by: the whole slot is written.
      call->args[i].vt = VT_BYREF | VT_VARIANT;
      call->args[i].pvarVal = &slot;
    } else {
      call->args[i].vt = static_cast<VARTYPE>(slot.vt | VT_BYREF);
      // llVal starts the value union, so this address fits whichever member vt names.
      call->args[i].byref = &slot.llVal;
    }
    // Keyed by name, so a repeated [out] name keeps only its last index. WriteResults then emits
    // [out] parameters in name order, not message order.
    call->out_index[std::u16string(p.name.View())] = i;
  }
}

void ThrowCallFailure(const CallOutcome& outcome) {
  // Checked in order: a failed name lookup, then a bad count, then the general rule. For example,
  // DISP_E_TYPEMISMATCH becomes a Client fault with no subcode, and E_FAIL becomes a Server fault.
  if (outcome.status == CallStatus::NamesFailed) {
    ThrowWithHresult(kFaultClient, kBadArguments,
                     u"Body: One or more invalid method parameter names.", outcome.hr);
  }
  if (outcome.hr == DISP_E_BADPARAMCOUNT) {
    ThrowWithHresult(kFaultClient, kBadArguments, u"Body: Bad parameter count on procedure call.",
                     outcome.hr);
  }
  // Only a call the request got wrong is the sender's fault; a service that
  // failed on a good call must not tell the client never to retry.
  ThrowWithHresult(IsArgumentError(outcome.hr) ? kFaultClient : kFaultServer, {},
                   u"Body: Method invocation failed.", outcome.hr);
}

// The return value and the [out] parameters, in place of the decoded ones.
void WriteResults(Iquenlin2* message, const Variant& result, CallArguments& call) {
  message->SetReturnValue(result);
  // Clearing first means [in]-only parameters are left out of the response. An add that fails part
  // way throws after the decoded parameters are already gone.
  message->ClearMethodParams();
  Bstr empty_ns(u"");
  for (const auto& [name, index] : call.out_index) {
    Bstr param_name(name);
    VARIANT_BOOL added = VARIANT_FALSE;
    message->AddMethodParam(empty_ns.Get(), param_name.Get(), call.outs[index], VARIANT_FALSE,
                            VARIANT_TRUE, &added);
    if (!com::IsTrue(added)) {
      xml::ThrowSOAPFault(kFaultServer, u"Body: Failed to update method [out] params.", false);
    }
  }
}

}  // namespace

bool RpcInvoker::Invoke(std::u16string_view prog_id, Iquenlin2* message,
                        const message::PluginSource* classes) {
  // The handler is created before anything is read, so an unresolvable ProgID faults before the
  // message is touched.
  ComPtr<IDispatch> object = CreateMethodHandler(prog_id, classes);
  Bstr method;
  message->GetMethodName(method.Receive());
  std::vector<DecodedParam> params = ReadParams(message);
  CallArguments call(params.size());
  BindArguments(params, &call);
  Variant result;
  const CallOutcome outcome =
      CallByName(object.Get(), method.View(), call.names,
                 AsVariants(call.args.data(), call.args.size()), ResultRule::NotZero, &result);
  // ThrowCallFailure always throws, so only a successful call reaches WriteResults.
  if (outcome.status != CallStatus::Ok) ThrowCallFailure(outcome);
  WriteResults(message, result, call);
  // The handler is kept only after a successful call; on any throw it is released with `object`.
  // Failures never return false here; they are always thrown.
  object_ = std::move(object);
  return true;
}

bool ProcessRpcBody(RpcInvoker& invoker, std::u16string_view prog_id, Iquenlin2* message,
                    const message::PluginSource* classes) {
  try {
    // Only QVSOAPFault pointers are caught; any other exception passes through to the caller.
    return invoker.Invoke(prog_id, message, classes);
  } catch (xml::QVSOAPFault* fault) {
    RecordThrownFault(message, fault, /*withDetail=*/true);
    return false;
  }
}

namespace {

// The document handler and the message's IDispatch, or a thrown fault.
void PrepareBodyCall(std::u16string_view prog_id, Iquenlin2* message, ComPtr<IDispatch>* handler,
                     ComPtr<IDispatch>* dispatch, const message::PluginSource* classes) {
  HRESULT hr = S_OK;
  switch (CreatePlugin(prog_id, handler, &hr, classes)) {
    case CreateStatus::ProgIdUnknown:
      xml::ThrowSOAPFault(kFaultServer,
                          u"Body Processing: Failed to resolve ProgID for Body handler.", false);
    case CreateStatus::NotCreatable:
      xml::ThrowSOAPFault(kFaultServer,
                          u"Body Processing: Failed to instantiate Body handler object.", false);
    case CreateStatus::Ok:
      break;
  }
  *dispatch = com::QueryInterfacePtr<IDispatch>(message);
  // Without the message's IDispatch there is nothing to pass to the handler, so this is a server
  // fault.
  if (!*dispatch) {
    xml::ThrowSOAPFault(
        kFaultServer, u"Body Processing: Failed to get message object Dispatch interface.", false);
  }
}

constexpr std::u16string_view kHandlerFailed =
    u"Body Processing: Invocation of Body handler failed.";

void RecordReceiverFault(Iquenlin2* message, std::u16string_view text) {
  VARIANT_BOOL done = VARIANT_FALSE;
  // The fault has an empty subcode and English text. The `done` result is not checked.
  message->SetSOAP12Fault(Bstr(u"Receiver").Get(), Bstr(xml::kSoap12EnvelopeNamespace).Get(),
                          Bstr(u"").Get(), Bstr(u"").Get(), Bstr(text).Get(), Bstr(u"en").Get(),
                          &done);
}

// The message as an argument owning its own reference.
Variant MessageArgument(IDispatch* message) {
  Variant arg;
  arg.vt = VT_DISPATCH;
  // The pointer is stored by hand, so the reference the argument owns is also taken by hand.
  arg.pdispVal = message;
  message->AddRef();
  return arg;
}

}  // namespace

bool InvokeBodyHandler(std::u16string_view prog_id, Iquenlin2* message,
                       const message::PluginSource* classes) {
  try {
    ComPtr<IDispatch> handler, dispatch;
    PrepareBodyCall(prog_id, message, &handler, &dispatch, classes);
    if (!InvokeOnProcessBody(handler.Get(), dispatch.Get())) {
      xml::ThrowSOAPFault(kFaultServer, kHandlerFailed, false);
    }
    return true;
  } catch (xml::QVSOAPFault* thrown) {
    std::unique_ptr<xml::QVSOAPFault> fault(thrown);
    LONG version = 0;
    // The fault code's name follows the message's SOAP version, which stays 0 if the query fails.
    // The unique_ptr frees the fault on return.
    message->GetSOAPVersion(&version);
    std::u16string name, ns;
    fault->FaultCodeName(version, &name, &ns);
    Bstr code(name), code_ns(ns), text(fault->GetFaultString());
    VARIANT_BOOL done = VARIANT_FALSE;
    message->SetSOAPFault(code.Get(), code_ns.Get(), text.Get(),
                          fault->NeedsDetail() ? VARIANT_TRUE : VARIANT_FALSE, &done);
    return false;
  }
}

bool InvokeBodyHandler12(std::u16string_view prog_id, Iquenlin2* message,
                         std::u16string_view service_uri, std::u16string_view extra_path,
                         const message::PluginSource* classes) {
  try {
    ComPtr<IDispatch> handler, dispatch;
    PrepareBodyCall(prog_id, message, &handler, &dispatch, classes);
    // OnProcessBody is tried only when the OnProcessSoapPost call fails or returns zero, so a
    // handler may see both calls.
    if (!InvokeOnProcessSoapPost(handler.Get(), dispatch.Get(), service_uri, extra_path) &&
        !InvokeOnProcessBody(handler.Get(), dispatch.Get())) {
      xml::ThrowSOAPFault(kFaultServer, kHandlerFailed, false);
    }
    return true;
  } catch (xml::QVSOAPFault* thrown) {
    std::unique_ptr<xml::QVSOAPFault> fault(thrown);
    std::u16string name, ns, subcode, subcode_ns;
    // The SOAP 1.2 name and namespace are always used here, together with the fault's subcode.
    fault->FaultCodeName(12, &name, &ns);
    fault->GetSubcode(&subcode, &subcode_ns);
    Bstr code(name), code_ns(ns), sub(subcode), sub_ns(subcode_ns), text(fault->GetFaultString()),
        lang(u"en");
    VARIANT_BOOL done = VARIANT_FALSE;
    message->SetSOAP12Fault(code.Get(), code_ns.Get(), sub.Get(), sub_ns.Get(), text.Get(),
                            lang.Get(), &done);
    return false;
  }
}

bool InvokeOnProcessBody(IDispatch* handler, IDispatch* message) {
  static constexpr std::u16string_view kNames[] = {u"SOAPMsgInterface"};
  Variant arg = MessageArgument(message);
  const CallOutcome outcome =
      CallByName(handler, u"OnProcessBody", kNames, AsVariants(&arg, 1), ResultRule::NotZero);
  // The call counts only if it ran and its result was nonzero.
  return outcome.status == CallStatus::Ok && outcome.result;
}

bool InvokeOnProcessSoapPost(IDispatch* handler, IDispatch* message,
                             std::u16string_view service_uri, std::u16string_view extra_path) {
  static constexpr std::u16string_view kNames[] = {u"SOAPMsgInterface", u"bstrSvcURI",
                                                   u"bstrExtraPath"};
  Variant args[3];
  args[0] = MessageArgument(message);
  args[1] = Variant::FromText(service_uri);
  args[2] = Variant::FromText(extra_path);
  const CallOutcome outcome =
      CallByName(handler, u"OnProcessSoapPost", kNames, AsVariants(args, 3), ResultRule::NotZero);
  return outcome.status == CallStatus::Ok && outcome.result;
}

bool InvokeOnProcessSoapGet(std::u16string_view prog_id, Iquenlin2* message,
                            std::u16string_view service_uri, std::u16string_view extra_path,
                            std::u16string_view query, const message::PluginSource* classes) {
  ComPtr<IDispatch> handler;
  HRESULT created = S_OK;
  // Unlike the body paths, nothing is thrown here: each failure becomes a Receiver fault and
  // returns false.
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
  ComPtr<IDispatch> message_dispatch = com::QueryInterfacePtr<IDispatch>(message);
  if (!message_dispatch) {
    RecordReceiverFault(message, u"Request: Failed to get interface to SOAP message object.");
    return false;
  }
  static constexpr std::u16string_view kNames[] = {u"SOAPMsgInterface", u"bstrSvcURI",
                                                   u"bstrExtraPath", u"bstrQueryString"};
  Variant args[4];
  args[0] = MessageArgument(message_dispatch.Get());
  args[1] = Variant::FromText(service_uri);
  args[2] = Variant::FromText(extra_path);
  args[3] = Variant::FromText(query);
  // Only the 16-bit value counts, whatever the variant's type says.
  const CallOutcome outcome = CallByName(handler.Get(), u"OnProcessSoapGet", kNames,
                                         AsVariants(args, 4), ResultRule::NotZero);
  // A failure to resolve the argument names is reported apart from a call that ran and failed.
  if (outcome.status == CallStatus::NamesFailed) {
    RecordReceiverFault(message, u"Request: Failed to resolve application method call parameters.");
    return false;
  }
  // A call that ran but returned zero gets the same fault as one that could not be invoked.
  if (outcome.status != CallStatus::Ok || !outcome.result) {
    RecordReceiverFault(message, u"Request: Invocation of application method failed.");
    return false;
  }
  return true;
}

}  // namespace server
