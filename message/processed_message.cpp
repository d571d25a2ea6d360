/*
 * Runs a ProcessedMessage's steps in each phase: Deserialize parses the envelope and checks the
 * WSDL binding version, ProcessRPC checks and decodes an RPC call by its body use, ProcessRPCGet
 * builds one from an HTTP GET path and query, and Serialize writes the envelope or falls back to a
 * fault envelope. Each step catches a thrown QVSOAPFault pointer, which it then owns and deletes,
 * or bad_alloc, captures it as the message's fault and returns false. Objects of exactly this
 * class's size reuse one kept memory block per thread.
 */
#include "message/processed_message.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "message/envelope_serializer.h"
#include "message/internal/faults.h"
#include "message/internal/kept_blocks.h"
#include "message/parsed_decoding.h"
#include "message/rpc_decoder.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "xml/namespaces.h"
#include "xml/soap_fault.h"
#include "xml/xml_writer.h"

namespace message {

namespace {

// The block a thread keeps for its next message.
thread_local internal::KeptBlocks<1> kept_message_block;

using com::SucceededTrue;

// The fault envelope; false when it cannot be written either.
bool WriteFaultEnvelope(SoapMessage& message) {
  // A fault thrown while writing the fault is deleted and dropped; any failure clears the envelope
  // bytes so no partial envelope stays behind.
  try {
    if (SerializeFaultMessage(message)) return true;
  } catch (xml::QVSOAPFault* fault) {
    delete fault;
  } catch (const std::bad_alloc&) {
  }
  message.SetEnvelopeBytes(nullptr, 0);
  return false;
}

}  // namespace

// Only an allocation of exactly this class's size may take the thread's kept block; a larger
// derived object, or an empty slot, goes to the global allocator.
void* ProcessedMessage::operator new(size_t bytes) {
  if (bytes == sizeof(ProcessedMessage)) {
    if (void* block = kept_message_block.Take()) return block;
  }
  return ::operator new(bytes);
}

void* ProcessedMessage::operator new(size_t bytes, const std::nothrow_t&) noexcept {
  if (bytes == sizeof(ProcessedMessage)) {
    if (void* block = kept_message_block.Take()) return block;
  }
  return ::operator new(bytes, std::nothrow);
}

// A block of this size goes back into this thread's one-block slot when Keep accepts it;
// otherwise, and for null, it is freed globally. Being thread_local, a kept block is reused only
// by the thread that freed it.
void ProcessedMessage::operator delete(void* block, size_t bytes) noexcept {
  if (block && bytes == sizeof(ProcessedMessage) && kept_message_block.Keep(block)) return;
  ::operator delete(block);
}

// Runs only when a constructor throws after the nothrow new.
void ProcessedMessage::operator delete(void* block, const std::nothrow_t&) noexcept {
  ::operator delete(block);
}

ProcessedMessage::~ProcessedMessage() = default;

void ProcessedMessage::SetRequestPhase(bool request) {
  SoapMessage::SetRequestPhase(request);
  // Leaving the request phase releases the request parser's records; only when some were released
  // is ForgetParsedRecords told about that parser.
  if (!request && request_parser_.ReleaseRecords()) {
    ForgetParsedRecords(static_cast<const MessageParser*>(&request_parser_));
  }
}

bool ProcessedMessage::Deserialize() {
  SetWriteFaultBody(true);
  try {
    Idorvish2* reader = GetWsdlReader();
    MessageParser& parser = PhaseParser();
    parser.Parse(*this, reader);
    DecodeHeaderBlocks(parser, *this, reader, !IsRequestPhase());
    if (!IsRequestPhase()) StoreParsedFault(parser, *this, reader);
    parser.StoreLiteralBody(*this);
    Bstr version;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // A missing reader, a failed lookup or a false answer all mean no SOAP binding and give a
    // Server fault; otherwise the binding's namespace must match the message's SOAP version, or a
    // VersionMismatch fault is thrown.
    if (!reader || FAILED(reader->GetSOAPBindingVersion(version.Receive(), &ok)) ||
        !com::IsTrue(ok)) {
      internal::ThrowFault(xml::kFaultServer,
                           u"SOAP Binding not found in WSDL description for this port.", true);
    }
    if (GetSoapVersion() == xml::kSoapVersion11) {
      if (version.View() != xml::kWsdlSoap11Namespace) {
        internal::ThrowFault(xml::kFaultVersionMismatch,
                             u"SOAP 1.1 Binding not found in WSDL description for this port.",
                             true);
      }
    } else if (version.View() != xml::kWsdlSoap12Namespace) {
      internal::ThrowFault(xml::kFaultVersionMismatch,
                           u"SOAP 1.2 Binding not found in WSDL description for this port.", true);
    }
    return true;
  } catch (xml::QVSOAPFault* fault) {
    // The owner deletes the thrown fault even if capturing it throws.
    std::unique_ptr<xml::QVSOAPFault> owned(fault);
    CaptureFault(*owned);
    return false;
  } catch (const std::bad_alloc&) {
    CaptureFault(xml::QVSOAPFault(xml::kFaultServer, u"Internal error.", true));
    return false;
  }
}

bool ProcessedMessage::Serialize() {
  try {
    // A false return without a throw still becomes a Server fault, so every failure reaches the
    // fault envelope below.
    if (SerializeMessage(*this, PhaseParser().GetEnvelopeElement())) return true;
    CaptureFault(xml::QVSOAPFault(xml::kFaultServer, u"Error while serializing message.", true));
  } catch (xml::QVSOAPFault* fault) {
    std::unique_ptr<xml::QVSOAPFault> owned(fault);
    CaptureFault(*owned);
  } catch (const std::bad_alloc&) {
    CaptureFault(xml::QVSOAPFault(xml::kFaultServer, u"Internal error.", true));
  }
  // The client gets the fault, not an empty body. Fault header blocks or
  // details that cannot be written are what failed, or would fail the fault
  // envelope too: it goes out without them.
  if (!WriteFaultEnvelope(*this)) {
    ClearFaultHeaderBlocks();
    ClearFaultDetails();
    WriteFaultEnvelope(*this);
  }
  return false;
}

bool ProcessedMessage::ProcessRPC() {
  try {
    Idorvish2* reader = GetWsdlReader();
    if (!reader) internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
    const Bstr method(GetMethodName());
    if (IsRequestPhase()) {
      Bstr ns;
      VARIANT_BOOL ok = VARIANT_FALSE;
      // The WSDL must know the method under the namespace the request used; otherwise SOAP 1.1
      // gets a Client fault and SOAP 1.2 a Client fault with the ProcedureNotPresent subcode in
      // the RPC namespace, the text cut to kMaxFaultText either way.
      if (!SucceededTrue(reader->GetMethodNamespaceURI(method.Get(), ns.Receive(), &ok), ok) ||
          ns.View() != GetMethodNamespace()) {
        std::u16string text = u"Unrecognized Remote Procedure: '{" + GetMethodNamespace() + u"}" +
                              GetMethodName() + u"'.";
        if (text.size() > internal::kMaxFaultText) text.resize(internal::kMaxFaultText);
        if (GetSoapVersion() == xml::kSoapVersion11) {
          internal::ThrowFault(xml::kFaultClient, text, true);
        }
        internal::ThrowFault(xml::kFaultClient, u"ProcedureNotPresent", xml::kSoap12RpcNamespace,
                             text, true);
      }
      // SOAP 1.1 always checks the SOAPAction; SOAP 1.2 checks it only when the WSDL says it is
      // required, and a failed query skips the check. An action the WSDL lacks is a Server fault,
      // one unlike the request's a Client fault.
      bool check_action = GetSoapVersion() == xml::kSoapVersion11;
      if (!check_action) {
        VARIANT_BOOL required = VARIANT_FALSE;
        ok = VARIANT_FALSE;
        check_action = SUCCEEDED(reader->SOAPActionRequired(method.Get(), &required, &ok)) &&
                       com::IsTrue(required);
      }
      if (check_action) {
        Bstr action;
        ok = VARIANT_FALSE;
        if (!SucceededTrue(reader->GetMethodSOAPAction(method.Get(), action.Receive(), &ok), ok)) {
          internal::ThrowFault(xml::kFaultServer,
                               u"SOAPAction not defined in WSDL document for this operation.",
                               true);
        }
        if (action.View() != GetSoapAction()) {
          internal::ThrowFault(
              xml::kFaultClient,
              internal::FormatName("Unrecognized SOAPAction HTTP header: %s.", GetSoapAction()),
              false);
        }
      }
      Bstr use;
      ok = VARIANT_FALSE;
      // Only a successful lookup answering exactly encoded picks the encoded decoder; any failure
      // falls back to literal.
      const bool encoded =
          SucceededTrue(reader->GetSOAPInputBodyUse(method.Get(), use.Receive(), &ok), ok) &&
          use.View() == u"encoded";
      if (encoded) {
        DecodeRpcRequestEncoded(request_parser_, *this, reader);
      } else {
        DecodeRpcRequestLiteral(request_parser_, *this, reader);
      }
      return true;
    }
    // The response phase decodes by the output body use into the response parser, with the same
    // fallback to literal.
    Bstr use;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const bool encoded =
        SucceededTrue(reader->GetSOAPOutputBodyUse(method.Get(), use.Receive(), &ok), ok) &&
        use.View() == u"encoded";
    if (encoded) {
      DecodeRpcResponseEncoded(response_parser_, *this, reader);
    } else {
      DecodeRpcResponseLiteral(response_parser_, *this, reader);
    }
    return true;
  } catch (xml::QVSOAPFault* fault) {
    std::unique_ptr<xml::QVSOAPFault> owned(fault);
    CaptureFault(*owned);
  } catch (const std::bad_alloc&) {
    CaptureFault(xml::QVSOAPFault(xml::kFaultServer, u"Internal error.", true));
  }
  return false;
}

bool ProcessedMessage::ProcessRPCGet(std::u16string_view, std::u16string_view extra_path,
                                     std::u16string_view query_string) {
  // Only the request phase reads the URL; an answer is handled as any RPC.
  if (!IsRequestPhase()) return ProcessRPC();
  try {
    // The first character is dropped and the text up to the next slash names the method: /Add/x/y
    // gives name Add and rest /x/y, and /Add gives an empty rest. A path shorter than two
    // characters names nothing and succeeds with no method set.
    if (extra_path.size() < 2) return true;
    extra_path.remove_prefix(1);
    const size_t slash = extra_path.find(u'/');
    const std::u16string_view name = extra_path.substr(0, slash);
    const std::u16string_view rest =
        slash == std::u16string_view::npos ? std::u16string_view() : extra_path.substr(slash);
    Idorvish2* reader = GetWsdlReader();
    if (!reader) internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
    const Bstr method(name);
    Bstr ns;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // A name the WSDL does not know is no fault here: the request passes with no method set.
    if (!SucceededTrue(reader->GetMethodNamespaceURI(method.Get(), ns.Receive(), &ok), ok)) {
      return true;
    }
    SetMethodNamespace(ns.View());
    SetMethodName(name);
    // Both come from the request line, decoded: what XML cannot carry would
    // make the answer of a service that returns them unreadable.
    std::u16string path_text(rest), query_text(query_string);
    xml::ReplaceNonXmlCharacters(path_text);
    xml::ReplaceNonXmlCharacters(query_text);
    Variant path, query;
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(path_text);
    query.vt = VT_BSTR;
    query.bstrVal = SysAllocString(query_text);
    // Only an operation that takes the extra path and query string gets them: the object
    // binds every parameter by name, so an operation of outputs alone (a read of the
    // management class) would otherwise be refused for names it never declared.
    if (!path.bstrVal || !query.bstrVal ||
        (HasInputPart(reader, name, u"bstrExtraPath") &&
         !AddMethodParam(u"", u"bstrExtraPath", path, true, false)) ||
        (HasInputPart(reader, name, u"bstrQueryString") &&
         !AddMethodParam(u"", u"bstrQueryString", query, true, false))) {
      internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
    }
    DecodeRpcGetRequest(request_parser_, *this, reader);
    return true;
  } catch (xml::QVSOAPFault* fault) {
    std::unique_ptr<xml::QVSOAPFault> owned(fault);
    CaptureFault12(*owned);
  } catch (const std::bad_alloc&) {
    CaptureFault12(xml::QVSOAPFault(xml::kFaultServer, u"Internal error.", true));
  }
  return false;
}

}  // namespace message
