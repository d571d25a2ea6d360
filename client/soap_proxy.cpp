/*
 * Carries one built request message over HTTP and reads the answer back into the same message,
 * under one of two profiles that fix its failure texts and a few behaviours. Post clears the last
 * exchange, takes the serialised request from the message, wraps it as DIME when allowed and asked
 * for, refuses control characters in the head's fields, builds the head, routes through an HTTP
 * proxy when one is set, sends, then sorts the status and reads a DIME or text answer. Every
 * failure is thrown by Fail as a heap-allocated fault; TryPost catches it, deletes it and, when
 * the profile says so, logs its text.
 */
#include "client/soap_proxy.h"

#include <memory>

#include "httpclient/http_client.h"
#include "interfaces/quenlin_buffer.h"
#include "platform/com/byte_array.h"
#include "platform/com/variant.h"
#include "platform/service/eventlog.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace client {
namespace {

constexpr std::u16string_view kRequestWhere = u"Request Message";
constexpr std::u16string_view kResponseWhere = u"Response Message";
constexpr std::u16string_view kConnectFailed = u"Request: Could not connect to server.";

// The demo's profile: SOAPAction after Content-Length, a 204 reported as false by Post, DIME
// allowed; the members it leaves out take the struct's defaults.
const ProxyProfile kDimeProfile = {
    .timeout_ms = kProxyTimeoutMs,
    .max_response_length = kProxyMaxResponseLength,
    .no_content_result = false,
    .action_before_length = false,
    .request_where = kRequestWhere,
    .response_where = kResponseWhere,
    .no_request = u"Failed to obtain request message.",
    .connect_failed = kConnectFailed,
    .proxy_connect_failed = kConnectFailed,
    .bad_request_11 = u"Response: Unexpected HTTP Status Code.",
    .unexpected_status = u"Unexpected HTTP Status Code.",
    .unexpected_media_type = u"Unexpected MIME type in non-DIME Response.",
    .memory = u"Unexpected memory allocation error.",
    .buffer_init = u"Message buffer initialization error.",
    .dime =
        {
            .request_where = kRequestWhere,
            .response_where = kResponseWhere,
            .init_serializer = u"Failed to initialize DIME parser for serialization.",
            .primary_payload = u"Failed to create primary DIME payload.",
            .no_storage = u"Failed to obtain IStorage interface pointer.",
            .secondary_payload = u"Failed to create secondary DIME payload.",
            .read_primary = u"Failed to read primary DIME payload.",
            // An envelope over the reader's cap is a buffer we refuse to make.
            .envelope_too_large = u"Memory allocation error.",
            .envelope_array = u"Failed to create SAFEARRAY for primary DIME payload.",
            .set_primary = u"Failed to set message primary payload buffer.",
            .options_create = u"Failed to create options buffer.",
            .options_access = u"Failed to access options buffer.",
            .append_secondary = u"Failed to append secondary DIME payload to message.",
        },
};

constexpr std::u16string_view kProxyConnectFailed = u"Could not connect to proxy server.";

// The control panel's profile shares the DIME texts but never sends or reads DIME, logs each
// failure, asks for an action only when it is required, clears header blocks only after a POST,
// and puts SOAPAction before Content-Length.
const ProxyProfile kControlPanelProfile = {
    .timeout_ms = kControlPanelTimeoutMs,
    .max_response_length = kProxyMaxResponseLength,
    .no_content_result = true,
    .action_before_length = true,
    .request_where = kRequestWhere,
    .response_where = kResponseWhere,
    .no_request = u"Could not obtain request message.",
    .connect_failed = u"Could not connect to server.",
    .proxy_connect_failed = kProxyConnectFailed,
    .bad_request_11 = u"HTTP Client Error: Bad Request.",
    .unexpected_status = u"Unexpected HTTP Status Code.",
    .unexpected_media_type = u"Unexpected MIME type in Response.",
    .memory = u"Unexpected memory allocation error.",
    .buffer_init = u"Message buffer initialization error.",
    .dime = kDimeProfile.dime,
    .text_only = true,
    .report_events = true,
    .action_only_when_required = true,
    .clear_after_post_only = true,
};

// A blank has no place in a host name either.
bool UnsafeInHead(std::string_view s, bool blank_allowed) {
  // A control character in any field could end a head line early.
  return text::HasControlCharacter(s) ||
         (!blank_allowed && s.find(' ') != std::string_view::npos);
}

// The path and query are escaped separately, and the "?" is added only for a non-empty query.
std::string WireTarget(std::string_view path, std::string_view query) {
  std::string target = httpclient::UrlEscape(path);
  if (!query.empty()) target.append("?").append(httpclient::UrlEscape(query));
  return target;
}

}  // namespace

const ProxyProfile& DimeProxyProfile() { return kDimeProfile; }

const ProxyProfile& ControlPanelProxyProfile() { return kControlPanelProfile; }

// Logs one information event under kProxyEventSource, cut to 127 by text::TruncateUtf8; when the
// source cannot be registered nothing is logged and nothing fails.
void SoapProxy::ReportEvent(std::string_view text) {
  std::string line(text);
  text::TruncateUtf8(line, 127);
  HANDLE source = RegisterEventSourceA(nullptr, kProxyEventSource);
  if (source == nullptr) return;
  const char* strings[] = {line.c_str()};
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

SoapProxy::SoapProxy(const ProxyProfile& profile) : SoapProxy(profile, profile.timeout_ms) {}

SoapProxy::SoapProxy(const ProxyProfile& profile, uint32_t timeout_ms)
    : profile_(profile), transport_(80, timeout_ms) {
  // A peer that drips its answer would otherwise keep the caller (the
  // control panel, the echo demo) waiting for as long as it likes, and one
  // that never ends its body would fill the memory.
  transport_.SetExchangeTimeout(timeout_ms);
  transport_.SetMaxBodyLength(profile.max_response_length);
}

SoapProxy::~SoapProxy() = default;

// Run at the start of every Post, so LastRequest and LastResponse never show an earlier call's
// exchange after a later one fails.
void SoapProxy::ClearLastExchange() {
  request_body_.clear();
  response_text_.clear();
  http_status_ = 0;
}

// Throws a pointer to a new fault; in the shown code only TryPost catches it, and it deletes it.
void SoapProxy::Fail(std::u16string_view where, std::u16string_view text) const {
  throw new QVSOAPDIMEProxyFault(where, text);
}

// Builds the head lines after the request line; a GET stops after User-Agent. For SOAP 1.1 a
// required action becomes its own SOAPAction line, before or after Content-Length as the profile
// says; for 1.2 it rides in the Content-Type's action= parameter. E.g. a 1.1 demo POST of 300
// bytes ends "Content-Length: 300\r\nSOAPAction: ...\r\n".
std::string SoapProxy::HeaderBlock(std::string_view soap_action, bool action_required,
                                   std::string_view host, int port, std::string_view user_agent,
                                   bool post, bool as_dime, int soap_version,
                                   uint64_t length) const {
  std::string head = "Host: ";
  head.append(host).append(":").append(std::to_string(port)).append("\r\n");
  head.append("User-Agent: ").append(user_agent).append("\r\n");
  if (!post) return head;
  const bool soap11 = soap_version == 11;
  if (as_dime) {
    head.append("Content-Type: application/dime\r\n");
  } else if (soap11) {
    head.append("Content-Type: text/xml; charset=\"utf-8\"\r\n");
  } else {
    head.append("Content-Type: application/soap+xml; charset=\"utf-8\"");
    if (action_required) head.append("; action=").append(soap_action);
    head.append("\r\n");
  }
  std::string action_line;
  if (soap11 && action_required) {
    action_line.append("SOAPAction: ").append(soap_action).append("\r\n");
  }
  if (profile_.action_before_length) head.append(action_line);
  head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!profile_.action_before_length) head.append(action_line);
  return head;
}

bool SoapProxy::Post(std::string_view soap_action, bool action_required, std::string_view host,
                     int port, std::string_view method, std::string_view path,
                     std::string_view query, std::string_view user_agent, Iquenlin2* message,
                     int soap_version, bool force_dime) {
  const bool post = method == "POST";
  const bool soap11 = soap_version == 11;
  // Cleared first so a call that fails early never shows the previous one.
  ClearLastExchange();
  bool as_dime = false;
  uint64_t length = 0;
  // Only a POST takes a body; GetMessageBuffer fills request_body_, which LastRequest shows even
  // when a later step fails.
  if (post) {
    if (!GetMessageBuffer(message, &request_body_)) {
      Fail(profile_.request_where, profile_.no_request);
    }
    LONG attachments = 0;
    message->GetNumReqAttachments(&attachments);
    // DIME only when the profile allows it and the message has request attachments or the caller
    // forces it; length then becomes the DIME body's length instead of the envelope's.
    as_dime = !profile_.text_only && (attachments > 0 || force_dime);
    length = request_body_.size();
    if (as_dime) {
      const auto ns = soap11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace;
      const auto failure =
          dime::BuildDimeBody(message, dime::AttachmentList::kRequest, text::Narrow(ns),
                              reinterpret_cast<const uint8_t*>(request_body_.data()),
                              request_body_.size(), profile_.dime, &dime_, &length);
      if (failure) Fail(failure->where, failure->text);
    }
  }

  // Whether a proxy is in use picks the text of every connect failure, the head check below
  // included.
  const std::u16string_view connect_failed =
      use_proxy_ ? profile_.proxy_connect_failed : profile_.connect_failed;
  if (UnsafeInHead(host, false) || UnsafeInHead(soap_action, true) ||
      UnsafeInHead(user_agent, true)) {
    Fail(profile_.request_where, connect_failed);
  }
  const std::string head = HeaderBlock(soap_action, action_required, host, port, user_agent, post,
                                       as_dime, soap_version, length);
  std::string target = WireTarget(path, query);
  std::string_view connect_host = host;
  int connect_port = port;
  if (use_proxy_) {
    target = "http://" + std::string(host) + ":" + std::to_string(port) + target;
    connect_host = proxy_host_;
    connect_port = proxy_port_;
  }
  // A text body goes only with a POST; a GET sends the head alone.
  const bool sent =
      as_dime ? transport_.SendDime(connect_port, method, connect_host, target, head, &dime_)
              : transport_.Exchange(connect_port, method, connect_host, target, head,
                                    post ? std::string_view(request_body_) : std::string_view(),
                                    // Text only: a DIME answer stays body text and fails the
                                    // media-type check.
                                    profile_.text_only ? nullptr : &dime_);
  // Any false from the transport is reported with the connect text.
  if (!sent) Fail(profile_.request_where, connect_failed);

  const int status = transport_.GetStatusCode();
  // A 204 marks the message as having no content and returns the profile's result before any
  // media-type check, leaving response_text_ empty; TryPost reports true for it either way.
  if (status == 204) {
    http_status_ = 204;
    message->SetNoContentResponse(VARIANT_TRUE);
    return profile_.no_content_result;
  }
  // Only the status class is kept: 503 gives 500, 201 gives 200, 404 gives 400, and 302 gives 300,
  // which fails below as unexpected. A 400 is an error for SOAP 1.1 only; under 1.2 its body is
  // read like that of a 200 or 500.
  http_status_ = status / 100 * 100;
  if (http_status_ == 400 && soap11) Fail(profile_.response_where, profile_.bad_request_11);
  if (http_status_ != 200 && http_status_ != 500 && http_status_ != 400) {
    Fail(profile_.response_where, profile_.unexpected_status);
  }
  // A DIME answer is read only by a profile that allows DIME; ReadDimeBody fills the message and
  // response_text_ and returns its own failure text.
  if (transport_.ResponseIsDime() && !profile_.text_only) {
    if (const auto failure = dime::ReadDimeBody(dime_, message, profile_.dime, &response_text_)) {
      Fail(failure->where, failure->text);
    }
    return true;
  }
  ReadTextAnswer(message, soap_version);
  return true;
}

void SoapProxy::ReadTextAnswer(Iquenlin2* message, int soap_version) {
  // The media type is matched as a substring, so "text/xml; charset=utf-8" passes for SOAP 1.1;
  // every version other than 11 expects the 1.2 type.
  const std::string type = transport_.GetHeader("Content-Type");
  const std::string_view expected = soap_version == 11 ? "text/xml" : "application/soap+xml";
  if (type.find(expected) == std::string::npos) {
    Fail(profile_.response_where, profile_.unexpected_media_type);
  }
  // A null body pointer is read as empty.
  const std::string_view body(transport_.GetBody() == nullptr ? "" : transport_.GetBody(),
                              transport_.GetBodyLength());
  const BufferSet set = SetMessageBuffer(message, body);
  // The answer text is kept before the buffer_init check, so LastResponse shows an answer the
  // message did not take; only a missing array leaves it empty.
  if (set == BufferSet::NoArray) Fail(profile_.response_where, profile_.memory);
  response_text_.assign(body);
  if (set != BufferSet::Taken) Fail(profile_.response_where, profile_.buffer_init);
}

bool SoapProxy::TryPost(std::string_view soap_action, bool action_required, std::string_view host,
                        int port, std::string_view method, std::string_view path,
                        std::string_view query, std::string_view user_agent, Iquenlin2* message,
                        int soap_version, bool force_dime) {
  try {
    Post(soap_action, action_required, host, port, method, path, query, user_agent, message,
         soap_version, force_dime);
    return true;
  } catch (QVSOAPDIMEProxyFault* fault) {
    const std::unique_ptr<QVSOAPDIMEProxyFault> owned(fault);
    // Only a profile with report_events logs, and only the fault's text goes to the log.
    if (profile_.report_events) ReportEvent(text::Narrow(owned->Text()));
    return false;
  }
}

}  // namespace client
