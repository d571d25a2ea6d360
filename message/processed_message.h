// ProcessedMessage: the message as the message object runs it. The model
// (SoapMessage) with the two parsers that fill it, and the steps that run the
// parsers, the decoders and the envelope serializer over it; each step records
// a raised fault in the message and answers false.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

#include "message/message_parser.h"
#include "message/soap_message.h"

namespace message {

class ProcessedMessage final : public SoapMessage {
 public:
  ProcessedMessage() = default;
  ~ProcessedMessage() override;

  // Each thread keeps the block of the last message it freed for the next one
  // it makes: a block this large is past the allocator's per-thread caches,
  // and taking one from its bins first sweeps every small chunk freed since,
  // on every message.
  static void* operator new(size_t bytes);
  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* block, size_t bytes) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

  // Parses the envelope bytes with the phase's parser, then checks that the
  // WSDL port has a SOAP binding of the message's version. A fault is
  // recorded in the message (and reported to the event log); false then.
  bool Deserialize();

  // Writes the envelope into the envelope bytes: the fault envelope when the
  // message holds a fault to be written, the message envelope otherwise. A
  // fault raised while writing is recorded and its fault envelope written;
  // false then, and false with no bytes when nothing could be written.
  bool Serialize();
  // Matches the request to its WSDL operation (method namespace, SOAPAction)
  // and decodes its parameters, or in the response phase decodes the return
  // value and the outputs. A raised fault is recorded; false then.
  bool ProcessRPC();
  // An RPC call that arrived as an HTTP GET: "/operation/rest" in
  // `extra_path`. Faults are recorded in the SOAP 1.2 form.
  bool ProcessRPCGet(std::u16string_view service_uri, std::u16string_view extra_path,
                     std::u16string_view query_string);

  // The phase as SoapMessage keeps it. Leaving the request phase also drops
  // the request's parsed records: the request has been decoded by then, and
  // a large one's records would otherwise be held while its answer is made.
  void SetRequestPhase(bool request);

  RequestParser& GetRequestParser() { return request_parser_; }
  ResponseParser& GetResponseParser() { return response_parser_; }

 private:
  MessageParser& PhaseParser() {
    return IsRequestPhase() ? static_cast<MessageParser&>(request_parser_) : response_parser_;
  }

  RequestParser request_parser_;
  ResponseParser response_parser_;
};

}  // namespace message
