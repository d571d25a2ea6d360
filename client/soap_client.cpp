/*
 * Drives SOAP RPC calls: Initialize decodes the names, reads the service description through a
 * dorvish2 reader and makes a quenlin2 message bound to that reader. Invoke goes through Exchange,
 * which describes the operation from the reader, adds the input parts, runs the header handlers,
 * serializes and posts through proxy_, then deserializes and copies the outputs back. The reader
 * and message are shared state: Exchange refuses without both, every Initialize releases them
 * first, and one message object is reused by each call until CreateMessage replaces it.
 */
#include "client/soap_client.h"

#include <cstdio>

#include "dime/soap_dime.h"
#include "platform/base/scope_guard.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/kept_memory.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"
#include "xml/utf8.h"

namespace client {

namespace {

using com::IsTrue;

// False for bytes that are not UTF-8 or hold a NUL: either would bind a name
// other than the one given.
bool DecodeName(std::string_view bytes, std::u16string* out) {
  out->clear();
  if (bytes.empty()) return true;
  if (bytes.find('\0') != bytes.npos) return false;
  // A non-empty input that converts to zero characters is taken as not UTF-8.
  return xml::Utf8ToWide(bytes, *out) != 0;
}

bool IsFault(Iquenlin2* message) {
  VARIANT_BOOL fault = VARIANT_FALSE;
  // A failing IsSOAPFault call counts as no fault.
  return SUCCEEDED(message->IsSOAPFault(&fault)) && IsTrue(fault);
}

// Calls a method whose only outcome is its VARIANT_BOOL result.
template <typename Call>
bool Succeeds(Call call) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  // Both the HRESULT and the returned flag must report success; a failing call that leaves the
  // flag untouched reads as false.
  return SUCCEEDED(call(&ok)) && IsTrue(ok);
}

}  // namespace

SoapClient::SoapClient(const ProxyProfile& profile) : proxy_(profile) {}

SoapClient::SoapClient(const ProxyProfile& profile, uint32_t timeout_ms)
    : proxy_(profile, timeout_ms) {}

SoapClient::~SoapClient() { ReleaseObjects(); }

bool SoapClient::Initialize(std::string_view wsdl_url, std::string_view service,
                            std::string_view port, std::string_view node_uri,
                            std::string_view user_agent,
                            const std::vector<std::u16string>& handler_prog_ids,
                            bool explicit_typing, bool force_dime, int32_t soap_version) {
  // A reader and message of an earlier binding must neither leak nor answer
  // for the names given now.
  ReleaseObjects();
  // A name that fails to decode returns false after both objects were released, so CreateMessage
  // and Exchange refuse until a later Initialize succeeds.
  if (!DecodeName(wsdl_url, &wsdl_url_) || !DecodeName(service, &service_name_) ||
      !DecodeName(port, &port_name_) || !DecodeName(node_uri, &node_uri_)) {
    return false;
  }
  soap_version_ = soap_version;
  if (use_proxy_ && wsdl_url_.find(u"http://") != std::u16string::npos) {
    char number[16];
    std::snprintf(number, sizeof number, ":%d/", proxy_port_);
    std::u16string prefix;
    if (!DecodeName("http://" + proxy_host_ + number, &prefix)) return false;
    wsdl_url_.insert(0, prefix);
  }
  user_agent_ = user_agent;

  // The reader is stored only once ReadServiceDesc succeeds, so a failed read leaves reader_
  // empty.
  ComPtr<Idorvish2> reader;
  if (FAILED(CoCreateInstance(CLSID_dorvish2, nullptr, CLSCTX_SERVER, IID_Idorvish2,
                              reader.ReceiveVoid())) ||
      !reader) {
    return false;
  }
  {
    Bstr svc(service_name_), prt(port_name_), url(wsdl_url_);
    if (!Succeeds([&](VARIANT_BOOL* ok) {
          return reader->ReadServiceDesc(svc.Get(), prt.Get(), url.Get(), ok);
        })) {
      return false;
    }
  }
  reader_ = std::move(reader);
  {
    Bstr host, uri;
    INT number = 0;
    VARIANT_BOOL found = VARIANT_FALSE;
    // Neither found nor the HRESULT is consulted; when no port is written it stays 0, which
    // Exchange later refuses.
    reader_->GetSOAPAddress(host.Receive(), uri.Receive(), &number, &found);
    endpoint_host_ = text::Narrow(host.View());
    endpoint_path_ = text::Narrow(uri.View());
    endpoint_port_ = number;
  }
  // 0 asks for the binding's own version: 12 only when the binding names the WSDL SOAP 1.2
  // namespace, 11 otherwise; any other value is kept as given.
  if (soap_version_ == 0) {
    soap_version_ = 11;
    Bstr binding;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (SUCCEEDED(reader_->GetSOAPBindingVersion(binding.Receive(), &ok)) && IsTrue(ok) &&
        binding.View() == xml::kWsdlSoap12Namespace) {
      soap_version_ = 12;
    }
  }
  handler_prog_ids_ = handler_prog_ids;
  use_handlers_ = !handler_prog_ids_.empty();
  explicit_typing_ = explicit_typing;
  force_dime_ = force_dime;
  // The first message object is made here, so Invoke can follow Initialize directly.
  return CreateMessage();
}

bool SoapClient::Initialize(std::string_view wsdl_url, std::string_view service,
                            std::string_view port, std::string_view node_uri,
                            std::string_view user_agent,
                            const std::vector<std::u16string>& handler_prog_ids,
                            bool explicit_typing, std::string_view proxy_host,
                            int32_t proxy_port, int32_t soap_version) {
  // use_proxy_ is set before delegating because the other overload reads it to prefix the document
  // URL; DIME is never forced on this path.
  use_proxy_ = true;
  proxy_host_ = proxy_host;
  proxy_port_ = proxy_port;
  proxy_.SetProxy(proxy_host, proxy_port);
  return Initialize(wsdl_url, service, port, node_uri, user_agent, handler_prog_ids,
                    explicit_typing, false, soap_version);
}

bool SoapClient::CreateMessage() {
  // Needs a read description; the old message is released first, so any failure below leaves no
  // message at all.
  if (!reader_) return false;
  ReleaseMessageObject();
  ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(reader_.Get());
  if (!dispatch) return false;
  ComPtr<Iquenlin2> message;
  if (FAILED(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2,
                              message.ReceiveVoid())) ||
      !message) {
    return false;
  }
  Bstr svc(service_name_), prt(port_name_), node(node_uri_), empty(u"");
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(message->Initialize(svc.Get(), prt.Get(), node.Get(), empty.Get(), empty.Get(),
                                 explicit_typing_ ? VARIANT_TRUE : VARIANT_FALSE,
                                 node_type_ ? VARIANT_TRUE : VARIANT_FALSE, dispatch.Get(),
                                 &ok))) {
    // A failing HRESULT is treated like a false result.
    ok = VARIANT_FALSE;
  }
  message->SetSOAPVersion(soap_version_);
  // The version is set on the new object either way, but only one whose Initialize succeeded
  // replaces message_.
  if (!IsTrue(ok)) return false;
  message_ = std::move(message);
  return true;
}

bool SoapClient::AddHeader(std::u16string_view ns, std::u16string_view name,
                           const VARIANT& content, bool must_understand,
                           std::u16string_view actor) {
  // Headers go on the current message object, so a CreateMessage after AddHeader drops them.
  if (!message_) return false;
  const Bstr ns_text(ns), name_text(name), actor_text(actor);
  VARIANT_BOOL ok = VARIANT_FALSE;
  return SUCCEEDED(message_->AddHeaderElem(ns_text.Get(), name_text.Get(), content,
                                           must_understand ? VARIANT_TRUE : VARIANT_FALSE,
                                           actor_text.Get(), &ok)) &&
         IsTrue(ok);
}

bool SoapClient::GetHeader(std::u16string_view ns, std::u16string_view name,
                           VARIANT* content) const {
  if (!message_) return false;
  const Bstr ns_text(ns), name_text(name);
  VARIANT_BOOL ok = VARIANT_FALSE;
  return SUCCEEDED(message_->GetHeaderElem(ns_text.Get(), name_text.Get(), content, &ok)) &&
         IsTrue(ok);
}

bool SoapClient::IsFaultResponse() const { return message_ && IsFault(message_.Get()); }

void SoapClient::ReleaseMessageObject() { message_.Reset(); }

void SoapClient::ReleaseReader() { reader_.Reset(); }

void SoapClient::ReleaseObjects() {
  ReleaseMessageObject();
  ReleaseReader();
}

bool SoapClient::Invoke(std::u16string_view method, const std::u16string* names, VARIANT* values,
                        int32_t count, VARIANT* result) {
  // Invoke is a POST to the document's path with no extra path or query.
  return Exchange("POST", "", "", method, names, values, count, result);
}

bool SoapClient::DescribeRequest(const Bstr& method_name, std::string* soap_action,
                                 bool* action_required) {
  // Only rpc-style operations are described; any other style, or a failed lookup, refuses the
  // call.
  Iquenlin2* message = message_.Get();
  {
    Bstr style;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(reader_->GetOperationBindingStyle(method_name.Get(), style.Receive(), &ok)) ||
        !IsTrue(ok) || style.View() != u"rpc") {
      return false;
    }
  }
  *action_required = true;
  // SOAP 1.1 always counts the action as required; from 1.2 the description may say otherwise, and
  // a failed lookup keeps it required.
  if (soap_version_ > 11) {
    VARIANT_BOOL required = VARIANT_FALSE, ok = VARIANT_FALSE;
    if (SUCCEEDED(reader_->SOAPActionRequired(method_name.Get(), &required, &ok)) && IsTrue(ok)) {
      *action_required = IsTrue(required);
    }
  }
  // The action is fetched when required, or always unless the profile sends it only when required;
  // otherwise soap_action stays empty.
  if (*action_required || !proxy_.Profile().action_only_when_required) {
    Bstr action;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(reader_->GetMethodSOAPAction(method_name.Get(), action.Receive(), &ok)) ||
        !IsTrue(ok)) {
      return false;
    }
    *soap_action = text::Narrow(action.View());
  }
  // The method name is set before the namespace lookup, so a failed lookup leaves the name on the
  // message.
  message->SetMethodName(method_name.Get());
  Bstr ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(reader_->GetMethodNamespaceURI(method_name.Get(), ns.Receive(), &ok)) ||
      !IsTrue(ok)) {
    return false;
  }
  message->SetMethodNS(ns.Get());
  return true;
}

bool SoapClient::AddInputParams(const Bstr& method_name, const std::u16string* names,
                                const VARIANT* values, int32_t count) {
  Iquenlin2* message = message_.Get();
  const Bstr empty(u"");
  // Names that are not input parts are skipped, so output-only names such as twoOuts' a and b send
  // nothing.
  for (int32_t i = 0; i < count; ++i) {
    const Bstr name(names[i]);
    if (!Succeeds([&](VARIANT_BOOL* ok) {
          return reader_->IsInputMsgPart(method_name.Get(), name.Get(), ok);
        })) {
      continue;
    }
    // A part that is also an output is marked so, which lets an in-out value like addTo's total
    // come back updated.
    const bool out = Succeeds([&](VARIANT_BOOL* ok) {
      return reader_->IsOutputMsgPart(method_name.Get(), name.Get(), ok);
    });
    if (!Succeeds([&](VARIANT_BOOL* ok) {
          return message->AddMethodParam(empty.Get(), name.Get(), values[i], VARIANT_TRUE,
                                         out ? VARIANT_TRUE : VARIANT_FALSE, ok);
        })) {
      return false;
    }
  }
  return true;
}

void SoapClient::CopyOutputs(const std::u16string* names, VARIANT* values, int32_t count,
                             VARIANT* result) {
  Iquenlin2* message = message_.Get();
  Bstr ns, name;
  Variant content;
  VARIANT_BOOL in = VARIANT_FALSE, out = VARIANT_FALSE, more = VARIANT_FALSE;
  LONG position = 0;
  message->GetFirstMethodParam(ns.Receive(), name.Receive(), &content, &in, &out, &position,
                               &more);
  while (IsTrue(more)) {
    // Every entry of names matching a returned parameter receives a copy, so duplicate names all
    // get it; names the answer lacks keep what they held.
    for (int32_t i = 0; i < count; ++i) {
      if (names[i] == name.View()) VariantCopy(&values[i], &content);
    }
    // Cleared each round so the next step writes into an empty VARIANT instead of over the
    // previous content.
    VariantClear(&content);
    more = VARIANT_FALSE;
    message->GetNextMethodParam(ns.Receive(), name.Receive(), &content, &in, &out, &position,
                                &more);
  }
  if (result != nullptr) {
    Variant value;
    message->GetReturnValue(&value);
    VariantCopy(result, &value);
  }
}

bool SoapClient::Exchange(std::string_view http_method, std::string_view extra_path,
                          std::string_view query, std::u16string_view method,
                          const std::u16string* names, VARIANT* values, int32_t count,
                          VARIANT* result) {
  // A client's next large message may be a long way off: what this call's
  // large messages left for reuse (see large_blocks.h) is freed when it ends,
  // not kept for the life of the program.
  const base::ScopeGuard give_back([] { com::ReleaseKeptMemory(); });
  // Cleared before any early return, so a refused call never reports the previous exchange's
  // status.
  proxy_.ClearLastExchange();
  if (!message_ || !reader_) return false;
  const bool post = http_method == "POST";
  if (!post && http_method != "GET") return false;
  // A negative count, or a positive one without arrays, is refused; count 0 allows null arrays.
  if (count < 0 || (count > 0 && (names == nullptr || values == nullptr))) return false;
  // The transport would take 0 as its default port: never send elsewhere
  // than the document says.
  if (endpoint_port_ < 1 || endpoint_port_ > 65535) return false;
  Iquenlin2* message = message_.Get();
  const Bstr method_name(method);
  std::string soap_action;
  bool action_required = true;
  // The operation is described for GET as well, but only POST adds parameters.
  if (!DescribeRequest(method_name, &soap_action, &action_required)) return false;
  if (post && !AddInputParams(method_name, names, values, count)) return false;

  // Ends the exchange's handlers however the exchange ends.
  const base::ScopeGuard release([this] { handlers_.ReleaseAll(); });
  if (use_handlers_) {
    // Handlers are made for each exchange and released by the guard when it ends, so none outlive
    // a call.
    if (!handlers_.CreateHandlers(handler_prog_ids_, message)) return false;
    if (post) {
      // The result is not used: a refusal without a fault still lets the request go, while any
      // fault a handler recorded stops it.
      handlers_.ProcessHeaders(message);
      if (IsFault(message)) return false;
    }
  }
  if (post && !Succeeds([&](VARIANT_BOOL* ok) { return message->Serialize(ok); })) return false;

  const std::string path = endpoint_path_ + std::string(extra_path);
  if (!proxy_.TryPost(soap_action, action_required, endpoint_host_, endpoint_port_, http_method,
                      path, query, user_agent_, message, soap_version_, force_dime_)) {
    return false;
  }

  // Request parameters and headers are cleared so the answer's own fill the message; a GET under
  // clear_after_post_only keeps them.
  if (post || !proxy_.Profile().clear_after_post_only) {
    message->ClearMethodParams();
    message->ClearHeaderElems();
  }
  message->SetRequestPhase(VARIANT_FALSE);
  // A 204 answer has no envelope: the message still holds the request, which
  // must not be read back as the answer.
  if (proxy_.HttpStatus() == 204) return true;
  if (!Succeeds([&](VARIANT_BOOL* ok) { return message->Deserialize(ok); })) return false;
  if (use_handlers_) {
    handlers_.ProcessHeaders(message);
    // Released as soon as the answer's headers are processed; the guard's later ReleaseAll then
    // finds an empty chain.
    handlers_.ReleaseAll();
    if (IsFault(message)) return false;
  }
  if (!Succeeds([&](VARIANT_BOOL* ok) { return message->ProcessRPC(ok); })) return false;
  // Outputs are copied only on status 200: a 500 fault answer still returns true with values and
  // result untouched, so callers ask IsFaultResponse.
  if (proxy_.HttpStatus() == 200) CopyOutputs(names, values, count, result);
  return true;
}

}  // namespace client
