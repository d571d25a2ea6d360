// The SOAP processing of endpoints. A POST and a GET run the same steps on
// one new message object: the message is initialised from the request, the
// endpoint's header processors run the request phase, the request is routed
// (looped back, forwarded to the next hop, or handed to the RPC object or
// the body handler), the processors run the response phase, and the answer
// is made: its status (200, 204, 400 or 500), the envelope or a DIME
// message, and the SOAP trace record.
//
// A GET has no request envelope: the message is set to SOAP 1.2, and an RPC
// call is decoded from the path and query string. Its header processors still
// run in both phases, so that one that guards the endpoint can refuse it
// before the body runs; its response attachments make a DIME answer only
// while the status is 200.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/quenlin.h"
#include "platform/base/base.h"
#include "server/http/soap_dispatch.h"
#include "server/soap/forwarding_proxy.h"
#include "server/soap/plugin_classes.h"

namespace server {

class WsdlCache;

class SoapDispatcher final : public SoapDispatch {
 public:
  // Makes the message object of one request; null when it cannot be made.
  using MessageFactory = std::function<ComPtr<Iquenlin2>()>;
  // Seconds since the epoch, for the trace record's time.
  using Clock = std::function<int64_t()>;

  // Without `make_message`, message objects come from the endpoint's resolved
  // message class.
  explicit SoapDispatcher(WsdlCache& cache, MessageFactory make_message = nullptr,
                          Clock clock = nullptr);

  bool ProcessSoapPost(const SoapCall& call, SoapAnswer* answer) override;
  // False sends the endpoint page.
  bool ProcessSoapGet(const SoapCall& call, SoapAnswer* answer) override;
  // The management class changes the document root and the log paths: its
  // endpoint is refused to peers off loopback unless the digest processor
  // authenticates its calls.
  std::optional<SoapRefusal> Refuse(const EndpointInfo& endpoint,
                                    const sockaddr_in& peer) override;

  // The longest wait for each network event of a forward; kForwardTimeoutMs
  // unless shortened (tests). Set before the server starts.
  void SetForwardTimeoutMs(uint32_t ms) { forward_timeout_ms_ = ms; }
  // How many forwards may wait on next hops at once (OutboundGate); 0, the
  // default, sets no bound. Set before the server starts.
  void SetOutboundLimit(uint32_t limit) { outbound_.SetLimit(limit); }

  // The production factory: a new object of the message class.
  static ComPtr<Iquenlin2> CreateMessage();

  // Resolves the plug-in classes of a newly published snapshot's endpoints.
  void PrepareEndpoints(const ConfigSnapshot& snapshot) { classes_.Prepare(snapshot); }
  void OnWatchdog() override { classes_.OnWatchdog(); }

 private:
  bool Dispatch(const SoapCall& call, bool get, SoapAnswer* answer);
  // Whether the endpoint's body is the management class, under any name
  // registered for it.
  bool ServesManagement(const EndpointInfo& endpoint);
  ComPtr<Iquenlin2> NewMessage(const EndpointPlugins& plugins) const;
  int64_t Now() const;
  ForwardLimits Limits(const SoapCall& call) {
    return ForwardLimits{forward_timeout_ms_, call.deadline, &outbound_, kMaxForwardReplyBytes,
                         call.budget};
  }

  WsdlCache& cache_;
  PluginClassCache classes_;
  const MessageFactory make_message_;
  const Clock clock_;
  uint32_t forward_timeout_ms_;
  OutboundGate outbound_;
};

struct SoapGetOptions {
  int64_t now = 0;  // seconds since the epoch, for the trace record
  ForwardLimits forward;
  // Where the charge for a next hop's reply is held, so that it outlives the
  // message holding that reply; null: held until the steps end.
  ReplyCharge* reply_charge = nullptr;
};

// Runs the steps of a POST or a GET on `call.endpoint` with `message`, a
// fresh message object (null gives false). False when no answer can be made:
// the message cannot be initialised or its request not loaded, a GET's
// header processor cannot be created or its path and query do not decode
// into an RPC call, or the DIME answer cannot be built. Nothing but
// std::bad_alloc leaves.
bool ProcessSoapPost(const SoapCall& call, Iquenlin2* message, IDispatch* wsdl_reader,
                     EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer);
bool ProcessSoapGet(const SoapCall& call, Iquenlin2* message, IDispatch* wsdl_reader,
                    EndpointPlugins& plugins, const SoapGetOptions& options, SoapAnswer* answer);

// The quoted form the message expects: a value not starting with a double
// quote is enclosed in double quotes.
std::u16string QuoteSoapAction(std::string_view soap_action);

}  // namespace server
