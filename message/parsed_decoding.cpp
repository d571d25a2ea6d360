/*
 * Turns the header blocks and fault that a MessageParser has read into entries of a SoapMessage.
 * DecodeHeaderBlocks walks the parser's header accessors in order and, for each one, decides
 * whether to decode it as a SOAP-encoded value through a ValueDecoder or keep it as a literal
 * block. It decides from the block's encodingStyle or from the WSDL facts the reader supplies, and
 * request messages then get the next actor or role. StoreParsedFault copies the parsed fault's
 * code and text into the message and decodes each detail child whose type the reader knows.
 */
#include "message/parsed_decoding.h"

#include <string>

#include "message/internal/faults.h"
#include "message/soap_message.h"
#include "message/value_decoder.h"
#include "platform/com/byte_array.h"
#include "xml/namespaces.h"

namespace message {

using internal::ThrowClient;

namespace {

// Picks the SOAP encoding namespace that matches the parsed envelope version; any version other
// than 1.1 gets the 1.2 namespace.
std::u16string_view EncodingNamespace(int version) {
  return version == xml::kSoapVersion11 ? xml::kSoap11EncodingNamespace
                                        : xml::kSoap12EncodingNamespace;
}

}  // namespace

void DecodeHeaderBlocks(const MessageParser& parser, SoapMessage& message, Idorvish2* reader,
                        bool response) {
  const int version = parser.GetParsedVersion();
  const std::u16string_view expected = EncodingNamespace(version);
  // WSDL look-ups are keyed by operation name: the wrapper element's local name when the body had
  // one, else the message's method name.
  const std::u16string op =
      parser.GetWrapper() ? parser.GetWrapper()->local_name.str() : message.GetMethodName();
  ValueDecoder decoder(parser, message, reader);
  const std::vector<AccessorPtr>& blocks = parser.GetHeaderAccessors();
  for (size_t index = 0; index < blocks.size(); ++index) {
    const Accessor& acc = *blocks[index];
    std::u16string encoding = acc.encoding_style;
    // An explicit 1.1 encoding style is matched by prefix, a 1.2 one only exactly; any other
    // style, or none, leaves the block literal unless the WSDL says otherwise below.
    bool encoded = acc.has_encoding_style && (encoding.starts_with(xml::kSoap11EncodingNamespace) ||
                                              encoding == xml::kSoap12EncodingNamespace);
    // Without a reader there is no WSDL to consult, so such a block stays literal.
    if (!encoded && reader) {
      Bstr wsdl_encoding;
      VARIANT_BOOL ok = VARIANT_FALSE;
      Bstr op_b(op), name_b(acc.local_name), ns_b(acc.namespace_uri);
      // The response flag picks the operation's output or input header part.
      HRESULT hr = response
                       ? reader->GetOutputHeaderPartEncStyle(op_b.Get(), name_b.Get(), ns_b.Get(),
                                                             wsdl_encoding.Receive(), &ok)
                       : reader->GetInputHeaderPartEncStyle(op_b.Get(), name_b.Get(), ns_b.Get(),
                                                            wsdl_encoding.Receive(), &ok);
      if (com::SucceededTrue(hr, ok)) {
        encoding = wsdl_encoding.View();
        encoded = true;
      }
    }
    // A block counted as encoded is decoded only when a reader exists to supply its type; with no
    // reader it falls through to the literal path.
    if (encoded && reader) {
      // A style equal to the expected namespace, or beginning with it, passes; a 1.2 encoding
      // style on a 1.1 envelope, for example, is refused.
      if (encoding != expected && !encoding.starts_with(expected)) {
        const std::u16string text = internal::FormatName(
            response ? "Unsupported encodingStyle for header block: '%s' in Response message."
                     : "Unsupported encodingStyle for header block: '%s' in Request message.",
            acc.local_name);
        // SOAP 1.1 reports a plain Client fault; other versions get a Client fault with a
        // DataEncodingUnknown subcode in the SOAP 1.2 envelope namespace.
        if (version == xml::kSoapVersion11) ThrowClient(text, false);
        internal::ThrowFault(xml::kFaultClient, u"DataEncodingUnknown",
                             xml::kSoap12EnvelopeNamespace, text, false);
      }
      Bstr type, type_ns;
      VARIANT_BOOL ok = VARIANT_FALSE;
      Bstr op_b(op), name_b(acc.local_name), ns_b(acc.namespace_uri);
      HRESULT hr = response
                       ? reader->GetOutputHeaderPartType(op_b.Get(), name_b.Get(), ns_b.Get(),
                                                         type.Receive(), type_ns.Receive(), &ok)
                       : reader->GetInputHeaderPartType(op_b.Get(), name_b.Get(), ns_b.Get(),
                                                        type.Receive(), type_ns.Receive(), &ok);
      // When the operation has no such header part, the type is taken from the header element's
      // global declaration instead.
      if (FAILED(hr) || !com::IsTrue(ok)) {
        ok = VARIANT_FALSE;
        hr = reader->GetHeaderElemType(name_b.Get(), ns_b.Get(), type.Receive(), type_ns.Receive(),
                                       &ok);
      }
      // If no type is found either way, the encoded block is stored as a literal one by the code
      // after this branch.
      if (com::SucceededTrue(hr, ok)) {
        Variant value;
        decoder.DecodeEncoded(
            acc, type.View(), type_ns.View(), expected,
            ReferenceFaultText("Header block: '%s' has invalid reference.", acc.local_name),
            &value);
        // A refused add becomes a Server fault; the continue keeps a decoded block from also being
        // stored as literal.
        if (!message.AddHeaderBlock(acc.namespace_uri, acc.local_name, value, acc.must_understand,
                                    acc.Role(), acc.relay, true)) {
          internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
        }
        continue;
      }
    }
    // The literal block takes the parser's received node at the same index, so accessors and
    // received blocks must line up one to one; an absent encodingStyle is passed as an empty
    // string.
    if (!message.AddParsedLiteralHeaderBlock(&parser, parser.GetReceivedHeaderBlock(index), &acc,
                                             acc.namespace_uri, acc.local_name, acc.must_understand,
                                             acc.Role(), acc.relay,
                                             acc.has_encoding_style ? acc.encoding_style : u"")) {
      internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
    }
  }
  // Only requests get the next actor (1.1) or next role (1.2), added after all blocks are stored.
  if (!response) {
    message.AddRole(version == xml::kSoapVersion11 ? kSoap11NextActor : kSoap12NextRole);
  }
}

void StoreParsedFault(const MessageParser& parser, SoapMessage& message, Idorvish2* reader) {
  // With no parsed fault the message is left untouched.
  if (!parser.GetFault()) return;
  const ParsedFault& fault = *parser.GetFault();
  const int version = parser.GetParsedVersion();
  if (version == xml::kSoapVersion11) {
    message.SetFault(fault.code, fault.code_namespace, fault.fault_string, fault.actor, false);
  } else {
    message.SetFault12(fault.code, fault.code_namespace, fault.subcode, fault.subcode_namespace,
                       fault.reasons, fault.actor, false);
  }
  // A fault read from a response is the peer's answer, not one to write back.
  message.SetWriteFaultBody(false);
  // Detail entries are decoded only when there is both a detail element and a reader; otherwise
  // the fault keeps just its code and text.
  if (!fault.detail || !reader) return;

  const std::u16string_view expected = EncodingNamespace(version);
  ValueDecoder decoder(parser, message, reader);
  const Bstr op(message.GetMethodName());
  for (const Accessor* child : fault.detail->children) {
    const Bstr name(child->local_name), ns(child->namespace_uri);
    Bstr type, type_ns, use;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // A detail child the WSDL gives no type for is skipped and not stored at all.
    if (FAILED(reader->GetFaultDetailPartType(op.Get(), name.Get(), ns.Get(), type.Receive(),
                                              type_ns.Receive(), &ok)) ||
        !com::IsTrue(ok)) {
      continue;
    }
    ok = VARIANT_FALSE;
    // Only a use of exactly "encoded" selects SOAP decoding; a failed look-up or any other use
    // decodes the child as literal.
    const bool encoded =
        SUCCEEDED(reader->GetFaultDetailUse(op.Get(), name.Get(), ns.Get(), use.Receive(), &ok)) &&
        com::IsTrue(ok) && use.View() == u"encoded";
    Variant value;
    try {
      if (encoded) {
        Bstr wsdl_encoding;
        ok = VARIANT_FALSE;
        reader->GetFaultDetailEncStyle(op.Get(), name.Get(), ns.Get(), wsdl_encoding.Receive(),
                                       &ok);
        // A style on the element must equal the WSDL's, except that non-1.1 envelopes also allow
        // the encoding/none URI; with no style on the element, or no WSDL style, the check is
        // skipped.
        if (child->has_encoding_style && com::IsTrue(ok) &&
            child->encoding_style != wsdl_encoding.View() &&
            !(version != xml::kSoapVersion11 &&
              child->encoding_style == u"http://www.w3.org/2003/05/soap-envelope/encoding/none")) {
          ThrowClient(u"Unsupported encodingStyle on fault detail element.", true);
        }
        decoder.DecodeEncoded(*child, type.View(), type_ns.View(), expected,
                              u"Encountered fault detail accessor with invalid reference.", &value);
      } else {
        decoder.DecodeLiteral(*child, type.View(), type_ns.View(), &value);
      }
    } catch (xml::QVSOAPFault* inner) {
      delete inner;
      ThrowClient(internal::FormatName("Failed to convert element: '%s' in Fault detail.",
                                       child->local_name),
                  false);
    }
    // Values are stored in the order of the detail children.
    if (!message.AddFaultDetail(child->namespace_uri, child->local_name, value)) {
      internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
    }
  }
}

}  // namespace message
