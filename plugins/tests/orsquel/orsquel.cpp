/*
 * Each Orsquel entry point stores the service URI, extra path and, for GET, the query string, then
 * runs the POST or GET handler through RunEntryPoint, with a Receiver fault of fixed reason as the
 * fallback. POST reads the body, notes which request it holds, releases it, and then sets a fault
 * or writes a responseOk body. GET answers only "/getTime", with the UTC time of day. Every fault
 * helper sets a SOAP 1.2 fault and returns true, so a faulted request still counts as handled.
 */
#include "plugins/tests/orsquel/orsquel.h"

#include "platform/com/bstr.h"
#include "plugins/tests/body_service.h"
#include "xml/namespaces.h"
#include "xml/xml_writer.h"

namespace testsvc {

namespace {

constexpr std::u16string_view kPostFailed =
    u"Failed to process SOAP request message (HTTP Method: POST).";
constexpr std::u16string_view kGetFailed = u"Failed to process request (HTTP Method: GET).";

// Returning true lets a handler end with `return SetSenderFault(...)`.
bool SetSenderFault(Iquenlin2& message, std::u16string_view reason) {
  SetSoap12Fault(message, u"Sender", reason);
  return true;
}
bool SetReceiverFault(Iquenlin2& message, std::u16string_view reason) {
  SetSoap12Fault(message, u"Receiver", reason);
  return true;
}
bool SetDataEncodingUnknownFault(Iquenlin2& message, std::u16string_view reason) {
  SetSoap12Fault(message, u"DataEncodingUnknown", reason);
  return true;
}

// The path comes decoded from the request line: "%01" would put a character
// into the reason that no client could parse.
bool SetResourceFault(Iquenlin2& message, std::u16string_view path, std::u16string_view method) {
  // For example, path "/x" with GET gives "Resource '/x' not available (HTTP Method: GET).".
  std::u16string reason = u"Resource '";
  reason.append(path).append(u"' not available (HTTP Method: ").append(method).append(u").");
  // Runs on the finished reason. The test shows \x01 and an embedded NUL in the path each becoming
  // U+FFFD.
  xml::ReplaceNonXmlCharacters(reason);
  return SetSenderFault(message, reason);
}

}  // namespace

// gmtime_r gives UTC fields. strftime returns 0 when the text does not fit, and then nothing is
// appended. The text is appended, so earlier element text stays in place.
bool FormatTimeOfDay(std::time_t time, xml::XmlElement& element) {
  std::tm parts{};
  if (!gmtime_r(&time, &parts)) return false;
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, "%H:%M:%SZ", &parts);
  if (n == 0) return false;
  // The format yields only ASCII digits, colons and Z, so widening byte by byte is exact.
  element.AppendText(std::u16string(buffer, buffer + n));
  return true;
}

HRESULT Orsquel::OnProcessSoapPost(VARIANT SOAPMsgInterface, BSTR bstrSvcURI, BSTR bstrExtraPath,
                                   VARIANT_BOOL* pResult) {
  return RunEntryPoint(
      SOAPMsgInterface, pResult,
      [&](Iquenlin2& m) {
        // Stored before the handler runs, because the handlers read extra_path_ rather than the
        // BSTR.
        svc_uri_ = BstrView(bstrSvcURI);
        extra_path_ = BstrView(bstrExtraPath);
        return ProcessPostRequest(m);
      },
      [](Iquenlin2& m) { return SetReceiverFault(m, kPostFailed); });
}

HRESULT Orsquel::OnProcessSoapGet(VARIANT SOAPMsgInterface, BSTR bstrSvcURI, BSTR bstrExtraPath,
                                  BSTR bstrQueryString, VARIANT_BOOL* pResult) {
  return RunEntryPoint(
      SOAPMsgInterface, pResult,
      [&](Iquenlin2& m) {
        svc_uri_ = BstrView(bstrSvcURI);
        extra_path_ = BstrView(bstrExtraPath);
        query_string_ = BstrView(bstrQueryString);
        return ProcessGetRequest(m);
      },
      [](Iquenlin2& m) { return SetReceiverFault(m, kGetFailed); });
}

// A non-empty extra path is refused before the body is read. The only false return is a body that
// cannot be read.
bool Orsquel::ProcessPostRequest(Iquenlin2& message) {
  if (!extra_path_.empty()) return SetResourceFault(message, extra_path_, u"POST");
  XmlElementPtr request = ReadBodyElement(message);
  if (!request) return false;
  echo_found_ = sender_fault_asked_ = receiver_fault_asked_ = bad_encoding_ = false;
  echo_text_.clear();

  // Checked in order, so only the first match is acted on. echoOk is looked up in the test
  // namespace, the two fault requests in the interop namespace.
  if (const XmlElement* echo = request->FindChild(u"echoOk", xml::kSoap12TestNamespace)) {
    echo_found_ = true;
    echo_text_ = echo->GetText();
    std::u16string style;
    // An encodingStyle that is absent, empty, the "none" style or the SOAP 1.2 encoding is
    // accepted; any other value sets bad_encoding_.
    if (echo->GetAttributeValue(xml::kSoap12EnvelopeNamespace, u"encodingStyle", &style) &&
        !style.empty() && style != xml::kSoap12EncodingNoneNamespace &&
        style != xml::kSoap12EncodingNamespace) {
      bad_encoding_ = true;
    }
  } else if (request->FindChild(u"echoSenderFault", xml::kInteropNamespace)) {
    sender_fault_asked_ = true;
  } else if (request->FindChild(u"echoReceiverFault", xml::kInteropNamespace)) {
    receiver_fault_asked_ = true;
  }
  // The request tree is released before the answer is built; only the copied flags and text are
  // used after this.
  request.reset();

  // Precedence is Sender fault, then Receiver fault, then encoding fault. A request that matches
  // none gets an empty body.
  if (sender_fault_asked_) return SetSenderFault(message, u"This is a Sender fault.");
  if (receiver_fault_asked_) return SetReceiverFault(message, u"This is a Receiver fault.");
  if (bad_encoding_) {
    return SetDataEncodingUnknownFault(message, u"Encountered unsupported SOAP encoding style.");
  }
  XmlElementPtr body = NewBodyElement(xml::kSoap12EnvelopeNamespace);
  if (echo_found_) {
    AppendElement(*body, xml::kSoap12TestNamespace, kAnswerPrefix, u"responseOk")
        ->SetText(echo_text_);
  }
  WriteBody(message, *body);
  return true;
}

bool Orsquel::ProcessGetRequest(Iquenlin2& message) {
  // An exact match, so "/getTime/" or an empty path gets a Sender resource fault.
  if (extra_path_ != u"/getTime") return SetResourceFault(message, extra_path_, u"GET");
  XmlElementPtr body = NewBodyElement(xml::kSoap12EnvelopeNamespace);
  XmlElement* time = AppendElement(*body, xml::kInteropNamespace, kAnswerPrefix, u"time");
  // The result is ignored: a time that cannot be converted leaves the time element empty but still
  // answers.
  FormatTimeOfDay(std::time(nullptr), *time);
  WriteBody(message, *body);
  return true;
}

}  // namespace testsvc
