/*
 * Forwards a processed SOAP message to its next hop and writes either the hop's reply or a fault
 * back into the same message. ForwardSoapPost and ForwardSoapGet check the next-hop URL and pass
 * the outbound gate. They then hand back working memory and run a ForwardingProxy bounded by its
 * wait and deadline. ForwardRequest refuses bad head text and builds the request head for Post or
 * Get. HandleReply sorts the status, charges the reply to the budget through ReplyCharge, and
 * loads it into the message. The ReplyCharge returned keeps the reply's bytes charged until the
 * caller drops it.
 */
#include "server/soap/forwarding_proxy.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "interfaces/quenlin_buffer.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace server {
namespace {

// Also the text for an unusable next-hop URL and for a host, port or header text that
// ForwardRequest refuses.
constexpr std::u16string_view kConnectFailed = u"Request: Failed to connect to server.";
// A reply over its cap, or one the server's budget cannot take now.
constexpr std::u16string_view kReplyTooLarge = u"Response: Unexpected memory allocation error.";
// HttpClient's error for a body over its limit.
constexpr uint32_t kBodyOverLimit = 10055;
constexpr std::u16string_view kForwardersBusy =
    u"Request: Too many requests are waiting on next hops; try again later.";

const dime::DimeTexts kDimeTexts = {
    .request_where = u"Request",
    .response_where = u"Response",
    .init_serializer = u"Request: Failed to initialize DIME parser for serialization.",
    .primary_payload = u"Request: Failed to create primary DIME payload.",
    .no_storage = u"Request: Failed to obtain IStorage interface pointer.",
    .secondary_payload = u"Request: Failed to create secondary DIME payload.",
    .read_primary = u"Response: Failed to read primary DIME payload.",
    .envelope_too_large = u"Response: Failed to read primary DIME payload.",
    .envelope_array = u"Response: Failed to create SAFEARRAY for primary DIME payload.",
    .set_primary = u"Response: Failed to store primary DIME payload.",
    .options_create = u"Response: Failed to create options buffer.",
    .options_access = u"Response: Failed to access options buffer.",
    .append_secondary = u"Response: Failed to store secondary DIME payload.",
};

// Any version other than 11 takes the SOAP 1.2 namespace.
std::u16string_view EnvelopeNamespace(LONG version) {
  return version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace;
}

// A 1.1 message gets code11 and a 1.2 message gets code12; the 1.2 fault has empty extra fields
// and the language "en".
void RecordFault(Iquenlin2* message, LONG version, std::u16string_view code11,
                 std::u16string_view code12, std::u16string_view text) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (version == 11) {
    message->SetSOAPFault(Bstr(code11).Get(), Bstr(xml::kSoap11EnvelopeNamespace).Get(),
                          Bstr(text).Get(), VARIANT_FALSE, &ok);
  } else {
    message->SetSOAP12Fault(Bstr(code12).Get(), Bstr(xml::kSoap12EnvelopeNamespace).Get(),
                            Bstr(u"").Get(), Bstr(u"").Get(), Bstr(text).Get(), Bstr(u"en").Get(),
                            &ok);
  }
}

// Response-phase processors (a routing node) read this, not the fault text.
void MarkForwardFailed(Iquenlin2* message) {
  if (auto status = com::QueryInterfacePtr<IquenlinForwardStatus>(message)) {
    status->SetForwardFailed(VARIANT_TRUE);
  }
}

// 12 is the result whenever GetSOAPVersion leaves `version` unchanged.
LONG MessageVersion(Iquenlin2* message) {
  LONG version = 12;
  message->GetSOAPVersion(&version);
  return version;
}

}  // namespace

// Returning first means a second Take replaces the earlier charge instead of adding to it. With a
// factor k for kDecodedBytesPerBodyByte, 1000 reply bytes take 1000*k from the budget. On refusal
// nothing stays charged.
bool ReplyCharge::Take(RequestBudget* budget, uint64_t reply_bytes) {
  Return();
  if (budget == nullptr) return true;
  const uint64_t bytes = reply_bytes * kDecodedBytesPerBodyByte;
  if (!budget->TakeMemory(bytes)) return false;
  budget_ = budget;
  bytes_ = bytes;
  return true;
}

// Clearing both fields makes a second Return do nothing, so the destructor and the move assignment
// can both call it.
void ReplyCharge::Return() {
  if (budget_ != nullptr) budget_->ReturnMemory(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

// Example: hop path "/svc", extra "/a b" and query "x=1" give "/svc", then the escaped "/a b",
// then "?x=1". With an empty extra path and an empty query, the hop path is returned unchanged.
std::string ForwardTarget(std::string_view hop_path, std::string_view extra_path,
                          std::string_view query) {
  std::string target(hop_path);
  if (!extra_path.empty()) {
    // A hop without a path of its own is "/": the extra path brings its own.
    if (target == "/" && extra_path.front() == '/') target.clear();
    target += httpclient::UrlEscape(extra_path);
  }
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  return target;
}

// error_text_ starts with a general text so that a failure never leaves it empty. The deadline is
// the earlier of the two: a 30000 ms time-out with a client deadline 10 s away ends the forward at
// 10 s.
ForwardingProxy::ForwardingProxy(uint32_t timeout_ms,
                                 std::chrono::steady_clock::time_point deadline)
    : error_text_(u"Unexpected error processing HTTP request/response."),
      transport_(80, timeout_ms) {
  // Each wait is bounded by the time-out; the whole forward too, so a next
  // hop that trickles bytes cannot stretch it.
  transport_.SetDeadline(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)));
}

// The cap is applied three times: kept for HandleReply's DIME envelope check, given to the
// transport for a plain body, and used to lower, never raise, the DIME envelope limit. Call this
// before ForwardRequest.
void ForwardingProxy::LimitReply(uint64_t max_bytes, RequestBudget* budget) {
  max_reply_bytes_ = max_bytes;
  budget_ = budget;
  transport_.SetMaxPlainBodyLength(static_cast<size_t>(max_bytes));
  dime::DimeLimits limits = dime_.Limits();
  limits.max_envelope_bytes = std::min(limits.max_envelope_bytes, max_bytes);
  dime_.SetLimits(limits);
}

// Returns false so that callers can write `return SetError(...)`; only the view is kept, so the
// text must outlive the proxy.
bool ForwardingProxy::SetError(std::u16string_view text) {
  error_text_ = text;
  return false;
}

bool ForwardingProxy::ForwardRequest(std::string_view method, std::string_view soap_action,
                                     std::string_view host, int port, std::string_view target,
                                     std::string_view user_agent, Iquenlin2* message, bool dime) {
  if (method != "POST" && method != "GET") {
    return SetError(u"Unsupported HTTP request method.");
  }
  // Text that came from a client (a routing header may have set the hop)
  // goes into our request head: a CR or LF there would add header lines.
  if (port < 1 || port > 65535 || host.empty() || text::HasControlCharacter(host) ||
      text::HasControlCharacter(soap_action) || text::HasControlCharacter(user_agent)) {
    return SetError(kConnectFailed);
  }
  // For a GET, soap_action and dime are not used.
  if (method == "POST") return Post(soap_action, host, port, target, user_agent, message, dime);
  return Get(host, port, target, user_agent, message);
}

bool ForwardingProxy::Post(std::string_view soap_action, std::string_view host, int port,
                           std::string_view target, std::string_view user_agent, Iquenlin2* message,
                           bool dime) {
  std::string envelope;
  if (!GetMessageBuffer(message, &envelope)) {
    return SetError(u"Request: Failed to access buffer for SOAP message.");
  }
  const LONG version = MessageVersion(message);
  uint64_t body_length = 0;
  // For DIME, BuildDimeBody fills dime_ and the body length. For XML, the envelope moves into the
  // member request_text_, which Exchange reads as the body.
  if (dime) {
    const auto failure = ::dime::BuildDimeBody(message, ::dime::AttachmentList::kRequest,
                                               text::Narrow(EnvelopeNamespace(version)),
                                               reinterpret_cast<const uint8_t*>(envelope.data()),
                                               envelope.size(), kDimeTexts, &dime_, &body_length);
    if (failure) return SetError(failure->text);
  } else {
    body_length = envelope.size();
    request_text_ = std::move(envelope);
  }

  // Room for the fixed text and both numbers: one allocation.
  constexpr size_t kFixedHeadBytes = 160;
  std::string head;
  head.reserve(kFixedHeadBytes + host.size() + user_agent.size() + soap_action.size());
  // The User-Agent line gets its CRLF from the start of the Content-Type text that follows, so
  // these appends must stay in this order.
  head.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
  head.append("User-Agent: ").append(user_agent);
  if (dime) {
    head.append("\r\nContent-Type: application/dime\r\n");
  } else if (version == 11) {
    head.append("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n");
  } else {
    head.append("\r\nContent-Type: application/soap+xml; charset=\"utf-8\"\r\n");
  }
  head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
  head.append("SOAPAction: ").append(soap_action).append("\r\n");

  // Both calls hand over dime_, so that a DIME reply can be read into it whichever way the request
  // was sent.
  const bool sent =
      dime ? transport_.SendDime(port, "POST", host, target, head, &dime_)
           : transport_.Exchange(port, "POST", host, target, head, request_text_, &dime_);
  return HandleReply(sent, version, message);
}

bool ForwardingProxy::Get(std::string_view host, int port, std::string_view target,
                          std::string_view user_agent, Iquenlin2* message) {
  const LONG version = MessageVersion(message);
  std::string head = "Host: ";
  head.append(host).append(":").append(std::to_string(port)).append("\r\n");
  head.append("User-Agent: ").append(user_agent).append("\r\n");
  // A GET has no body and no Content-Type; its head ends with the User-Agent line.
  const bool sent = transport_.Exchange(port, "GET", host, target, head, {}, &dime_);
  return HandleReply(sent, version, message);
}

bool ForwardingProxy::HandleReply(bool sent, LONG version, Iquenlin2* message) {
  if (!sent) {
    // A DIME reply cut short is no reply: its attachments would be partial.
    if (transport_.ResponseIsDime()) {
      return SetError(u"Response: Failed to read primary DIME payload.");
    }
    if (transport_.GetLastError() == kBodyOverLimit) {
      transport_.Reset();
      return SetError(kReplyTooLarge);
    }
    return SetError(kConnectFailed);
  }
  const int status = transport_.GetStatusCode();
  // A 204 marks the message as having no content and succeeds without reading a body;
  // status_class_ stays 204, not 200.
  if (status == 204) {
    status_class_ = 204;
    message->SetNoContentResponse(VARIANT_TRUE);
    return true;
  }
  // Rounds to a hundred. 503 gives 500, which is accepted. 404 gives 400, which is accepted only
  // for SOAP 1.2. 302 gives 300, which is refused.
  status_class_ = status / 100 * 100;
  if (status_class_ != 200 && status_class_ != 500 && !(status_class_ == 400 && version != 11)) {
    return SetError(u"Response: Unexpected HTTP Status Code.");
  }
  const std::string& type = transport_.response().content_type();
  if (transport_.ResponseIsDime()) {
    // The envelope is what the message reads into memory and decodes.
    uint64_t envelope = 0;
    dime::DimePayload* first = dime_.Payload(0);
    if (first != nullptr && first->TryGetSize(&envelope) &&
        (envelope > max_reply_bytes_ || !charge_.Take(budget_, envelope))) {
      dime_.Clear();
      return SetError(kReplyTooLarge);
    }
    if (const auto failure = dime::ReadDimeBody(dime_, message, kDimeTexts)) {
      return SetError(failure->text);
    }
    reply_ready_ = true;
    return true;
  }
  // The media type must match the message's version, found as a substring, so parameters such as a
  // charset may follow it.
  const bool xml = (version == 11 && type.find("text/xml") != std::string::npos) ||
                   (version == 12 && type.find("application/soap+xml") != std::string::npos);
  if (xml) {
    // The charge comes before the body reaches the message, so a reply the budget cannot take is
    // never loaded.
    if (!charge_.Take(budget_, transport_.GetBodyLength())) {
      transport_.Reset();
      return SetError(kReplyTooLarge);
    }
    const std::string_view body(transport_.GetBody(), transport_.GetBodyLength());
    const BufferSet set = SetMessageBuffer(message, body);
    if (set == BufferSet::NoArray) {
      return SetError(u"Response: Unexpected memory allocation error.");
    }
    // Any result other than NoArray or Taken fails with the buffer initialisation text.
    if (set != BufferSet::Taken) return SetError(u"Response: Message buffer initialization error.");
    reply_ready_ = true;
    return true;
  }
  // Any other media type fails a 200-class reply. A 400- or 500-class reply succeeds without
  // ReplyReady, so the caller records a fault based on StatusClass.
  if (status_class_ == 200) return SetError(u"Response: Unexpected media type for response.");
  return true;
}

// The request phase ends before any check, so every fault below is recorded in the response phase.
// Every failure returns an empty ReplyCharge.
ReplyCharge ForwardSoapPost(Iquenlin2* message, std::string_view soap_action,
                            std::string_view extra_path, bool dime, const ForwardLimits& limits) {
  VARIANT_BOOL serialized = VARIANT_FALSE;
  message->Serialize(&serialized);
  message->SetRequestPhase(VARIANT_FALSE);
  const LONG version = MessageVersion(message);
  if (!com::IsTrue(serialized)) {
    RecordFault(message, version, u"Server", u"Receiver",
                u"Attempt to re-serialize SOAP request msg by intermediary failed.");
    return {};
  }
  Bstr url;
  message->GetNextHopURL(url.Receive());
  const std::string hop_url = text::Narrow(url.View());
  // An unusable URL also marks the forward as failed; a full gate below does not.
  if (!dime::IsUsableNextHopUrl(hop_url)) {
    RecordFault(message, version, u"Server", u"Receiver", kConnectFailed);
    MarkForwardFailed(message);
    return {};
  }
  const NextHop hop = ParseNextHopUrl(hop_url);
  // The pass stays in scope through the exchange and the handling of the reply.
  OutboundGate::Pass pass(limits.gate, limits.deadline);
  if (!pass.Entered()) {
    RecordFault(message, version, u"Server", u"Receiver", kForwardersBusy);
    return {};
  }
  OutboundScope::BeforeWait();  // nothing large waits behind this wait
  ForwardingProxy proxy(limits.wait_ms, limits.deadline);
  proxy.LimitReply(limits.max_reply_bytes, limits.budget);
  if (!proxy.ForwardRequest("POST", soap_action, hop.host, hop.port,
                            ForwardTarget(hop.path, extra_path, {}), kForwardUserAgent, message,
                            dime)) {
    RecordFault(message, version, u"Server", u"Receiver", proxy.ErrorText());
    MarkForwardFailed(message);
    return {};
  }
  // Header elements and method parameters are cleared before the reply is deserialised, and also
  // when there is no reply and only a fault follows.
  message->ClearHeaderElems();
  message->ClearMethodParams();
  if (proxy.ReplyReady()) {
    VARIANT_BOOL parsed = VARIANT_FALSE;
    message->Deserialize(&parsed);
    // The result of Deserialize is not read here; the reply's charge moves to the caller.
    return proxy.TakeCharge();
  }
  // A 500-class reply gives Server or Receiver; any other class, such as 400, gives Client or
  // Sender.
  const bool server_side = proxy.StatusClass() == 500;
  RecordFault(message, version, server_side ? u"Server" : u"Client",
              server_side ? u"Receiver" : u"Sender", u"Attempt to forward SOAP request failed.");
  return {};
}

std::string LoopbackResponse(Iquenlin2* message) {
  VARIANT_BOOL serialized = VARIANT_FALSE;
  message->Serialize(&serialized);
  std::string envelope;
  (void)GetMessageBuffer(message, &envelope);  // empty when the message holds none
  message->SetRequestPhase(VARIANT_FALSE);
  return envelope;
}

ReplyCharge ForwardSoapGet(Iquenlin2* message, std::string_view extra_path,
                           std::string_view query, const ForwardLimits& limits) {
  Bstr url;
  message->GetNextHopURL(url.Receive());
  const std::string hop_url = text::Narrow(url.View());
  if (!dime::IsUsableNextHopUrl(hop_url)) {
    // A GET has no re-serialization step. Its faults always use version 12, so only the 1.2 code
    // counts, and the forward is never marked as failed.
    RecordFault(message, 12, u"Server", u"Receiver", kConnectFailed);
    return {};
  }
  const NextHop hop = ParseNextHopUrl(hop_url);
  OutboundGate::Pass pass(limits.gate, limits.deadline);
  if (!pass.Entered()) {
    RecordFault(message, 12, u"Server", u"Receiver", kForwardersBusy);
    return {};
  }
  OutboundScope::BeforeWait();  // nothing large waits behind this wait
  ForwardingProxy proxy(limits.wait_ms, limits.deadline);
  proxy.LimitReply(limits.max_reply_bytes, limits.budget);
  if (!proxy.ForwardRequest("GET", "", hop.host, hop.port,
                            ForwardTarget(hop.path, extra_path, query), kForwardUserAgent, message,
                            /*dime=*/false)) {
    RecordFault(message, 12, u"Server", u"Receiver", proxy.ErrorText());
    return {};
  }
  if (proxy.ReplyReady()) {
    VARIANT_BOOL parsed = VARIANT_FALSE;
    message->Deserialize(&parsed);
    return proxy.TakeCharge();
  }
  const bool server_side = proxy.StatusClass() == 500;
  // With version 12, only the second code is used, so the first code "Server" has no effect even
  // when the 1.2 code is "Sender".
  RecordFault(message, 12, u"Server", server_side ? u"Receiver" : u"Sender",
              u"Attempt to forward request failed.");
  return {};
}

}  // namespace server
