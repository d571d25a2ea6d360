// The envelope serializer: writes a SoapMessage as a SOAP 1.1 or 1.2 envelope
// (header blocks; an RPC call or response, a literal body or a fault), each
// value SOAP-encoded or literal as the WSDL reader describes it, and stores
// the UTF-8 document as the message's envelope bytes. The envelope parts
// are written here, the values by internal/value_writer.h and the tags and
// namespace declarations of both by internal/tag_writer.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "xml/xml_element.h"

namespace message {

class SoapMessage;

// Deepest nesting of structs and arrays a value may have to be written: each
// level costs the writer stack, so the bound holds on an 8 MiB stack even in
// instrumented builds. A deeper value, or a struct that contains itself, is
// a Server fault.
inline constexpr int kMaxSerializeDepth = 512;

// Writes the fault envelope when the message holds a fault to be written,
// the message envelope otherwise. The message envelope keeps the names and
// declarations of `received_envelope`, the Envelope (with its Header) of the
// message as it was parsed; null: a new one. False, and the envelope bytes
// emptied, when no envelope could be built. A fault raised by a value writer,
// or for a literal header block or body that is not an element (thrown
// QVSOAPFault*), propagates; ProcessedMessage::Serialize records it.
bool SerializeMessage(SoapMessage& message, xml::XmlElement* received_envelope);
// The fault envelope alone, whatever the flags say.
bool SerializeFaultMessage(SoapMessage& message);

}  // namespace message
