/*
 * Turns the method wrapper of a parsed RPC message into the method parameters and return value of
 * a SoapMessage. For each wrapper child it asks the WSDL reader (Idorvish2) for the child's part
 * type, direction and whether it is the return value, then hands the child to a ValueDecoder in
 * its encoded or literal form. The request decoders then call AddOutputOnly, which adds each
 * output-only parameter the request did not carry, filled by EmptyValueOfKind with a placeholder
 * of its declared type. The response decoders pick out one return value and set it on the message.
 * Missing wrappers, unknown parts and failed additions are thrown as SOAP faults.
 */
#include "message/rpc_decoder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "message/internal/faults.h"
#include "message/message_parser.h"
#include "message/soap_message.h"
#include "message/value_decoder.h"
#include "message/xsd_types.h"
#include "platform/com/byte_array.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"

namespace message {

namespace {

using internal::FormatName;
using internal::ThrowClient;

// A SOAP 1.2 wrapper that declares this encodingStyle is let through by CheckWrapperEncoding even
// when it differs from the WSDL's style.
constexpr std::u16string_view kNoEncoding =
    u"http://www.w3.org/2003/05/soap-envelope/encoding/none";
constexpr char16_t kNoWrapper[] = u"Unable to process RPC representation in SOAP message.";

std::u16string_view ExpectedEncoding(int version) {
  return version == xml::kSoapVersion11 ? xml::kSoap11EncodingNamespace
                                        : xml::kSoap12EncodingNamespace;
}

using com::SucceededTrue;

// SOAP 1.1 gets a plain client fault; any other version gets a client fault that also carries
// BadArguments in the SOAP 1.2 RPC namespace.
[[noreturn]] void ThrowBadParameter(int version, std::u16string_view name) {
  const std::u16string text = FormatName("Bad parameter: '%s'.", name);
  if (version == xml::kSoapVersion11) ThrowClient(text, true);
  internal::ThrowFault(xml::kFaultClient, u"BadArguments", xml::kSoap12RpcNamespace, text, true);
}

[[noreturn]] void ThrowInternal() {
  internal::ThrowFault(xml::kFaultServer, u"Internal error.", true);
}

// `input` chooses whether the part is looked up in the operation's input or output message; the
// result is SucceededTrue on the call's HRESULT and its flag, and `type` and `type_ns` are filled
// by the reader.
bool PartType(Idorvish2* reader, bool input, const Bstr& method, std::u16string_view part,
              Bstr* type, Bstr* type_ns) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr name(part);
  const HRESULT hr = input ? reader->GetInputMsgPartType(method.Get(), name.Get(), type->Receive(),
                                                         type_ns->Receive(), &ok)
                           : reader->GetOutputMsgPartType(method.Get(), name.Get(), type->Receive(),
                                                          type_ns->Receive(), &ok);
  return SucceededTrue(hr, ok);
}

// Taking a member pointer lets one helper run the reader's yes/no queries (IsMethodParam,
// IsInputMsgPart, IsOutputMsgPart) on a method and part name.
bool Ask(Idorvish2* reader, HRESULT (Idorvish2::*query)(BSTR, BSTR, VARIANT_BOOL*),
         const Bstr& method, std::u16string_view part) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  const Bstr name(part);
  return SucceededTrue((reader->*query)(method.Get(), name.Get(), &ok), ok);
}

// Walks the reader's output parameter names with its position cursor, stopping when the reader
// reports no more or once kMaxDecodedValues names are held, so the list is bounded.
std::vector<std::u16string> OutputNames(Idorvish2* reader, const Bstr& method) {
  std::vector<std::u16string> names;
  Bstr name;
  LONG position = 0;
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr = reader->GetFirstOutParamName(method.Get(), name.Receive(), &position, &ok);
  while (SucceededTrue(hr, ok) && names.size() < kMaxDecodedValues) {
    names.emplace_back(name.View());
    // Reset before each call so a flag left true by the previous name cannot keep the loop going
    // if the next call fails without writing it.
    ok = VARIANT_FALSE;
    hr = reader->GetNextOutParamName(method.Get(), name.Receive(), &position, &ok);
  }
  return names;
}

// The output side of an operation: the return value's name is kept, every
// output-only method parameter is added unfilled, in parameter-index order.
// `skip` names the parameters the request already carried.
void AddOutputOnly(SoapMessage& message, Idorvish2* reader, bool literal) {
  const Bstr method(message.GetMethodName());
  struct Pending {
    long index;
    std::u16string name;
  };
  std::vector<Pending> pending;
  for (const std::u16string& name : OutputNames(reader, method)) {
    // An output name that is no method parameter is the return value: only its name is recorded,
    // and it never becomes a parameter.
    if (!Ask(reader, &Idorvish2::IsMethodParam, method, name)) {
      message.SetReturnValueName(name);
      continue;
    }
    // Matching is by local name only; a parameter the request already decoded keeps its decoded
    // value and is not added a second time.
    const bool carried =
        std::any_of(message.MethodParams().begin(), message.MethodParams().end(),
                    [&](const std::unique_ptr<MethodParam>& p) { return p->local_name == name; });
    if (carried) continue;
    LONG index = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const Bstr param(name);
    // When the reader gives no index, the name gets the count so far plus a large offset (the
    // third such name gets 0x40000002). It thus sorts after any reported index below that offset,
    // and among such names in the order they were found.
    if (!SucceededTrue(reader->GetMethodParamIndex(method.Get(), param.Get(), &index, &ok), ok)) {
      index = static_cast<LONG>(pending.size()) + 0x40000000;
    }
    pending.push_back({index, name});
  }
  // stable_sort keeps names with equal indices in the order the reader listed them.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.index < b.index; });
  for (const Pending& p : pending) {
    Bstr type, type_ns;
    Variant value;
    // With no known output type the parameter is added holding VT_EMPTY.
    if (PartType(reader, false, method, p.name, &type, &type_ns)) {
      EmptyValueOfKind(reader, type.View(), type_ns.View(), literal, &value);
    }
    // Added as output-only (is_in false, is_out true) with an empty namespace.
    if (!message.AddMethodParam(u"", p.name, value, false, true)) ThrowInternal();
  }
}

// Returns without a fault when the wrapper declares no encodingStyle, when the WSDL lookup failed,
// or when the two styles are equal. Otherwise SOAP 1.1 gets a client fault, and SOAP 1.2 gets an
// encoding fault unless the wrapper declares kNoEncoding.
void CheckWrapperEncoding(const Accessor& wrapper, int version, const Bstr& wsdl_style, bool ok,
                          std::u16string_view text) {
  if (!wrapper.has_encoding_style || !ok || wrapper.encoding_style == wsdl_style.View()) return;
  if (version == xml::kSoapVersion11) ThrowClient(text, true);
  if (wrapper.encoding_style == kNoEncoding) return;
  internal::ThrowEncodingFault(version, text);
}

void DecodeResponse(const MessageParser& parser, SoapMessage& message, Idorvish2* reader,
                    bool literal) {
  // A fault response has no method wrapper to decode, so nothing is added.
  if (parser.GetFault()) return;
  const Accessor* wrapper = parser.GetWrapper();
  if (!wrapper) ThrowClient(kNoWrapper, !literal);
  const int version = message.GetSoapVersion();
  const Bstr method(message.GetMethodName());
  if (!literal) {
    Bstr style;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = reader->GetSOAPOutputBodyEncStyle(method.Get(), style.Receive(), &ok);
    CheckWrapperEncoding(*wrapper, version, style, SucceededTrue(hr, ok),
                         u"encodingStyle on method wrapper conflicts with WSDL definition.");
  }
  std::u16string result_ns, result_name;
  // SOAP 1.1 carries no result name, so there the return value is the first child that the reader
  // says is no method parameter.
  const bool has_result =
      version != xml::kSoapVersion11 && parser.GetResultName(&result_ns, &result_name);
  bool return_seen = false;
  ValueDecoder decoder(parser, message, reader);
  for (const Accessor* child : wrapper->children) {
    bool is_return = false;
    // Only the first child that qualifies becomes the return value. Every later child is looked up
    // as an output part, and one the reader does not know ends in ThrowBadParameter.
    if (!return_seen) {
      if (version != xml::kSoapVersion11) {
        is_return = has_result && child->local_name.str() == result_name &&
                    child->namespace_uri.str() == result_ns;
      } else {
        is_return = !Ask(reader, &Idorvish2::IsMethodParam, method, child->local_name);
      }
    }
    Bstr type, type_ns;
    bool typed;
    // The return value's type comes from the operation's return type, and a parameter's type comes
    // from the output message part.
    if (is_return) {
      VARIANT_BOOL ok = VARIANT_FALSE;
      const Bstr name(child->local_name);
      typed = SucceededTrue(reader->GetOperationReturnType(method.Get(), name.Get(), type.Receive(),
                                                           type_ns.Receive(), &ok),
                            ok);
    } else {
      typed = PartType(reader, false, method, child->local_name, &type, &type_ns);
    }
    if (!typed) ThrowBadParameter(version, child->local_name);
    Variant value;
    if (literal) {
      decoder.DecodeLiteral(*child, type.View(), type_ns.View(), &value);
    } else {
      decoder.DecodeEncoded(
          *child, type.View(), type_ns.View(), ExpectedEncoding(version),
          ReferenceFaultText("Parameter: '%s' has invalid reference.", child->local_name), &value);
    }
    if (is_return) {
      return_seen = true;
      message.SetReturnValueName(child->local_name);
      // The return value's name is recorded before the value itself is set.
      if (FAILED(message.SetReturnValue(value))) ThrowInternal();
    } else {
      // A response parameter is always marked out; it is also marked in when the reader lists it
      // as an input part.
      const bool is_in = Ask(reader, &Idorvish2::IsInputMsgPart, method, child->local_name);
      if (!message.AddMethodParam(u"", child->local_name, value, is_in, true)) ThrowInternal();
    }
  }
  // A SOAP 1.2 response that names a result but carries no child of that name gets VT_NULL as its
  // return value rather than VT_EMPTY.
  if (has_result && !return_seen) {
    Variant null_value;
    null_value.vt = VT_NULL;
    if (FAILED(message.SetReturnValue(null_value))) ThrowInternal();
  }
}

}  // namespace

// `out` is cleared first, so every path that returns early leaves it VT_EMPTY at the least.
void EmptyValueOfKind(Idorvish2* reader, std::u16string_view type, std::u16string_view type_ns,
                      bool literal, VARIANT* out) {
  VariantClear(out);
  if (xml::IsXmlSchemaNamespace(type_ns) || xml::IsSoapEncodingNamespace(type_ns)) {
    int code = 0;
    // A name not found in the built-in type table leaves VT_EMPTY.
    if (!LookupXsdType(type, &code)) return;
    switch (code) {
      case kTypeAny:
        out->vt = VT_NULL;
        return;
      case kTypeDate:
      case kTypeTime:
      case kTypeDateTime:
        out->vt = VT_DATE;
        out->date = 0;
        return;
      case kTypeBase64:
      case kTypeHex: {
        // Base64 and hex types get an empty byte array rather than a null one; a failed allocation
        // is turned into an internal server fault.
        SAFEARRAY* bytes = com::MakeByteArray(nullptr, 0);
        if (!bytes) ThrowInternal();
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = bytes;
        return;
      }
      case kTypeBoolean:
        out->vt = VT_BOOL;
        out->boolVal = VARIANT_FALSE;
        return;
      case kTypeAnyUri:
      // The string types' table code equals VT_BSTR, so they share this branch and get an empty
      // allocated BSTR.
      case VT_BSTR: {
        BSTR empty = SysAllocString(u"");
        if (!empty) ThrowInternal();
        out->vt = VT_BSTR;
        out->bstrVal = empty;
        return;
      }
      default:
        out->decVal = DECIMAL{};  // a zeroed scalar; overlays vt
        out->vt = static_cast<VARTYPE>(code);
        return;
    }
  }
  // Types outside the schema and SOAP-encoding namespaces are decided by the WSDL: an array gets
  // VT_ARRAY|VT_VARIANT, anything else VT_DISPATCH, both holding null.
  bool is_array = false;
  const Bstr name(type), ns(type_ns);
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (literal) {
    Bstr item, item_ns, item_name, item_name_ns;
    is_array = SucceededTrue(
        reader->GetArrayTypeLit(name.Get(), ns.Get(), item.Receive(), item_ns.Receive(),
                                item_name.Receive(), item_name_ns.Receive(), &ok),
        ok);
  } else {
    // In encoded form a type counts as an array only when its complex base type is Array in a
    // SOAP-encoding namespace.
    Bstr base, base_ns;
    is_array = SucceededTrue(reader->GetComplexBaseType(name.Get(), ns.Get(), base.Receive(),
                                                        base_ns.Receive(), &ok),
                             ok) &&
               base.View() == u"Array" && xml::IsSoapEncodingNamespace(base_ns.View());
  }
  if (is_array) {
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = nullptr;
  } else {
    out->vt = VT_DISPATCH;
    out->pdispVal = nullptr;
  }
}

// The method wrapper's encodingStyle is checked against the WSDL's input body style first. Each
// child must then be an input part; it is decoded in encoded form and added as an in parameter,
// which is also out when the reader lists it as an output part.
void DecodeRpcRequestEncoded(const MessageParser& parser, SoapMessage& message, Idorvish2* reader) {
  const Accessor* wrapper = parser.GetWrapper();
  if (!wrapper) ThrowClient(kNoWrapper, true);
  const int version = message.GetSoapVersion();
  const Bstr method(message.GetMethodName());
  {
    Bstr style;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = reader->GetSOAPInputBodyEncStyle(method.Get(), style.Receive(), &ok);
    CheckWrapperEncoding(*wrapper, version, style, SucceededTrue(hr, ok),
                         u"Unsupported encodingStyle on method wrapper.");
  }
  ValueDecoder decoder(parser, message, reader);
  for (const Accessor* child : wrapper->children) {
    Bstr type, type_ns;
    if (!PartType(reader, true, method, child->local_name, &type, &type_ns)) {
      // A child the input message does not declare stops decoding with a bad-parameter fault;
      // parameters added before it stay in the message.
      ThrowBadParameter(version, child->local_name);
    }
    Variant value;
    decoder.DecodeEncoded(
        *child, type.View(), type_ns.View(), ExpectedEncoding(version),
        ReferenceFaultText("Parameter: '%s' has invalid reference.", child->local_name), &value);
    const bool is_out = Ask(reader, &Idorvish2::IsOutputMsgPart, method, child->local_name);
    if (!message.AddMethodParam(u"", child->local_name, value, true, is_out)) ThrowInternal();
  }
  // Runs after the children, so AddOutputOnly sees the decoded parameters and skips them.
  AddOutputOnly(message, reader, false);
}

// Literal requests skip the encodingStyle check and decode each child as literal XML; otherwise
// the steps match DecodeRpcRequestEncoded.
void DecodeRpcRequestLiteral(const MessageParser& parser, SoapMessage& message, Idorvish2* reader) {
  const Accessor* wrapper = parser.GetWrapper();
  if (!wrapper) ThrowClient(kNoWrapper, false);
  const int version = message.GetSoapVersion();
  const Bstr method(message.GetMethodName());
  ValueDecoder decoder(parser, message, reader);
  for (const Accessor* child : wrapper->children) {
    Bstr type, type_ns;
    if (!PartType(reader, true, method, child->local_name, &type, &type_ns)) {
      ThrowBadParameter(version, child->local_name);
    }
    Variant value;
    decoder.DecodeLiteral(*child, type.View(), type_ns.View(), &value);
    const bool is_out = Ask(reader, &Idorvish2::IsOutputMsgPart, method, child->local_name);
    if (!message.AddMethodParam(u"", child->local_name, value, true, is_out)) ThrowInternal();
  }
  // The output part that is no method parameter is the return value: it keeps
  // its name and gets no parameter, or the service would be called with an
  // argument it does not have.
  AddOutputOnly(message, reader, true);
}

// Encoded response: the wrapper's style is checked against the WSDL's output body style and values
// are decoded in SOAP encoding.
void DecodeRpcResponseEncoded(const MessageParser& parser, SoapMessage& message,
                              Idorvish2* reader) {
  DecodeResponse(parser, message, reader, false);
}

// Literal response: no style check, and each child is decoded as literal XML.
void DecodeRpcResponseLiteral(const MessageParser& parser, SoapMessage& message,
                              Idorvish2* reader) {
  DecodeResponse(parser, message, reader, true);
}

// True only when the reader knows a type for `part` in the input message of `method`.
bool HasInputPart(Idorvish2* reader, std::u16string_view method, std::u16string_view part) {
  Bstr type, type_ns;
  return PartType(reader, true, Bstr(method), part, &type, &type_ns);
}

// A GET request has no body to decode, so only the output-only parameters and the return value's
// name are set up.
void DecodeRpcGetRequest(const MessageParser&, SoapMessage& message, Idorvish2* reader) {
  try {
    AddOutputOnly(message, reader, false);
  } catch (xml::QVSOAPFault* fault) {
    delete fault;
    internal::ThrowFault(xml::kFaultServer, u"Unexpected error handling SOAP GET request.", true);
  }
}

}  // namespace message
