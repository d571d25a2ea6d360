/*
 * Calls COM plug-ins through IDispatch by member and argument names, and drives header-processing
 * plug-ins over a message. Names are turned into dispatch ids and every argument is passed as a
 * named argument; a HeaderHandlerChain keeps each processor's ids once a look-up succeeds, so
 * later calls skip it. Processors are created from ProgIDs, or by a PluginSource, in order. Each
 * must-understand block is first offered to them through OnTestMUHeaderBlock, then each processor
 * gets OnProcessHeader with the message's IDispatch. Failures are written onto the message as SOAP
 * faults in the 1.1 or 1.2 form the message reports.
 */
#include "message/plugin_contract.h"

#include <array>
#include <cstring>
#include <memory>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "xmldoc/xml_nodes.h"
#include "xml/namespaces.h"
#include "xml/xml_writer.h"

namespace message {

namespace {

// The member's and arguments' dispatch ids of their names (BSTRs, method
// first) made by the caller; `ids` has room for every name.
CallOutcome LookUpIds(IDispatch* target, LPOLESTR* name_ptrs, DISPID* ids, size_t count) {
  CallOutcome outcome;
  // Both `ids` and `name_ptrs` hold count + 1 entries, the method name first; the ids are preset
  // to DISPID_UNKNOWN so that no entry keeps an earlier value whatever the look-up writes.
  for (size_t i = 0; i <= count; ++i) ids[i] = DISPID_UNKNOWN;
  outcome.hr = target->GetIDsOfNames(GUID_NULL, name_ptrs, static_cast<UINT>(count + 1),
                                     LOCALE_USER_DEFAULT, ids);
  if (FAILED(outcome.hr)) outcome.status = CallStatus::NamesFailed;
  return outcome;
}

// The call itself by the ids LookUpIds gave.
CallOutcome CallWithIds(IDispatch* target, DISPID* ids, size_t count, std::span<VARIANT> args,
                        ResultRule rule, VARIANT* returned) {
  CallOutcome outcome;
  DISPPARAMS params{};
  // Every argument is named: args[i] pairs with ids[i + 1], so args follow the argument names'
  // order rather than COM's reversed positional order; with no arguments both pointers are null.
  params.rgvarg = count > 0 ? args.data() : nullptr;
  params.rgdispidNamedArgs = count > 0 ? ids + 1 : nullptr;
  params.cArgs = static_cast<UINT>(count);
  params.cNamedArgs = static_cast<UINT>(count);
  // Zeroed whole: the rule reads the data bytes whatever the plug-in set.
  VARIANT result;
  std::memset(&result, 0, sizeof result);
  EXCEPINFO excep{};
  UINT arg_err = static_cast<UINT>(-1);
  outcome.hr = target->Invoke(ids[0], GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                              &result, &excep, &arg_err);
  // The exception strings are freed whether or not Invoke filled them; the zero-initialised
  // EXCEPINFO makes freeing untouched ones a no-op.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  // A failed call clears whatever the plug-in may have put in the result and leaves outcome.result
  // unset.
  if (FAILED(outcome.hr)) {
    VariantClear(&result);
    outcome.status = CallStatus::InvokeFailed;
    return outcome;
  }
  // The type tag is not looked at: plug-ins in use rely on that.
  uint16_t value = 0;
  // Only the low 16 bits are read. Under ExactlyTrue, a VT_BOOL VARIANT_TRUE (0xFFFF) gives true
  // while an integer 1 gives false; under the other rule any non-zero value, 1 included, gives
  // true.
  std::memcpy(&value, &result.iVal, sizeof value);
  outcome.result = rule == ResultRule::ExactlyTrue ? value == 0xFFFF : value != 0;
  // With `returned`, the caller owns the result and must clear it; otherwise it is cleared here.
  if (returned != nullptr) {
    *returned = result;
  } else {
    VariantClear(&result);
  }
  return outcome;
}

CallOutcome CallWithNames(IDispatch* target, LPOLESTR* name_ptrs, DISPID* ids, size_t count,
                          std::span<VARIANT> args, ResultRule rule, VARIANT* returned) {
  const CallOutcome names = LookUpIds(target, name_ptrs, ids, count);
  // A failed name look-up is returned as it is, without invoking.
  if (names.status != CallStatus::Ok) return names;
  return CallWithIds(target, ids, count, args, rule, returned);
}

// CallWithNames with the ids kept in `ids` once a look-up succeeded.
CallOutcome CallWithKeptIds(IDispatch* target, LPOLESTR* name_ptrs, DISPID* ids, bool* known,
                            size_t count, std::span<VARIANT> args, ResultRule rule) {
  // `*known` is set only after a successful look-up, so a failing one is retried on the next call.
  if (!*known) {
    const CallOutcome names = LookUpIds(target, name_ptrs, ids, count);
    if (names.status != CallStatus::Ok) return names;
    *known = true;
  }
  // The result VARIANT is discarded; only outcome.result reaches the caller.
  return CallWithIds(target, ids, count, args, rule, nullptr);
}

}  // namespace

CallOutcome CallByName(IDispatch* target, std::u16string_view method,
                       std::span<const std::u16string_view> arg_names, std::span<VARIANT> args,
                       ResultRule rule, VARIANT* returned) {
  // `args` is expected to hold one VARIANT per argument name; `count` decides how many are passed.
  const size_t count = arg_names.size();
  // Up to three arguments the names live on the stack.
  constexpr size_t kOnStack = 4;
  Bstr stack_names[kOnStack];
  LPOLESTR stack_ptrs[kOnStack];
  DISPID stack_ids[kOnStack];
  std::vector<Bstr> heap_names;
  std::vector<LPOLESTR> heap_ptrs;
  std::vector<DISPID> heap_ids;
  Bstr* names = stack_names;
  LPOLESTR* name_ptrs = stack_ptrs;
  DISPID* ids = stack_ids;
  if (count + 1 > kOnStack) {
    heap_names.resize(count + 1);
    heap_ptrs.resize(count + 1);
    heap_ids.resize(count + 1);
    names = heap_names.data();
    name_ptrs = heap_ptrs.data();
    ids = heap_ids.data();
  }
  // The Bstr array keeps each name alive until the call returns, because name_ptrs only points
  // into it.
  for (size_t i = 0; i <= count; ++i) {
    names[i] = Bstr(i == 0 ? method : arg_names[i - 1]);
    name_ptrs[i] = names[i].Get();
  }
  return CallWithNames(target, name_ptrs, ids, count, args, rule, returned);
}

CreateStatus CreatePlugin(std::u16string_view prog_id, ComPtr<IDispatch>* plugin, HRESULT* hr,
                          const PluginSource* classes) {
  // A supplied PluginSource does the whole creation in place of COM activation.
  if (classes) return classes->Create(prog_id, plugin, hr);
  const std::u16string id(prog_id);
  CLSID clsid{};
  *hr = CLSIDFromProgID(id.c_str(), &clsid);
  if (FAILED(*hr)) return CreateStatus::ProgIdUnknown;
  ComPtr<IDispatch> created;
  *hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, created.ReceiveVoid());
  // A success with no interface pointer is reported as E_NOINTERFACE, so NotCreatable never comes
  // with a succeeded HRESULT.
  if (FAILED(*hr) || !created) {
    if (SUCCEEDED(*hr)) *hr = E_NOINTERFACE;
    return CreateStatus::NotCreatable;
  }
  *plugin = std::move(created);
  return CreateStatus::Ok;
}

void RecordFault(Iquenlin2* message, const xml::QVSOAPFault& fault) {
  LONG version = 0;
  // The version the message reports selects the fault form: 11 gives a SOAP 1.1 fault, and any
  // other value gives the 1.2 form with a subcode and an "en" reason language.
  message->GetSOAPVersion(&version);
  std::u16string name, ns;
  fault.FaultCodeName(version, &name, &ns);
  Bstr code(name), code_ns(ns), text(fault.GetFaultString());
  VARIANT_BOOL done = VARIANT_FALSE;
  if (version == 11) {
    // The 1.1 call carries the fault's detail flag; the 1.2 call here has no such argument.
    message->SetSOAPFault(code.Get(), code_ns.Get(), text.Get(),
                          fault.NeedsDetail() ? VARIANT_TRUE : VARIANT_FALSE, &done);
    return;
  }
  std::u16string subcode, subcode_ns;
  fault.GetSubcode(&subcode, &subcode_ns);
  Bstr sub(subcode), sub_ns(subcode_ns), lang(u"en");
  message->SetSOAP12Fault(code.Get(), code_ns.Get(), sub.Get(), sub_ns.Get(), text.Get(), lang.Get(),
                          &done);
}

void RecordThrownFault(Iquenlin2* message, xml::QVSOAPFault* thrown, bool with_detail) {
  // Takes ownership of the thrown pointer and deletes it on return.
  std::unique_ptr<xml::QVSOAPFault> fault(thrown);
  RecordFault(message, *fault);
  // Detail is added only when the caller asks for it and the fault also has one.
  if (with_detail && fault->NeedsDetail()) {
    Bstr ns(fault->GetDetailNamespace()), name(fault->GetDetailName());
    VARIANT_BOOL done = VARIANT_FALSE;
    message->AddFaultDetailElem(ns.Get(), name.Get(), fault->GetDetail(), &done);
  }
}

bool CreateHeaderProcessors(HeaderHandlerChain& chain, const std::vector<std::u16string>& prog_ids,
                            Iquenlin2* message, const PluginSource* classes) {
  // Processors are appended in ProgID order; on the first failure the fault is recorded and false
  // is returned, while processors already appended stay in the chain.
  try {
    for (const std::u16string& prog_id : prog_ids) {
      ComPtr<IDispatch> processor;
      HRESULT hr = S_OK;
      switch (CreatePlugin(prog_id, &processor, &hr, classes)) {
        case CreateStatus::ProgIdUnknown:
          xml::ThrowSOAPFault(kFaultServer,
                              u"Headers: Failed to resolve ProgID for header handler.", false);
        case CreateStatus::NotCreatable:
          xml::ThrowSOAPFault(kFaultServer,
                              u"Headers: Failed to create instance for header handler.", false);
        case CreateStatus::Ok:
          break;
      }
      chain.Append(std::move(processor));
    }
  } catch (xml::QVSOAPFault* fault) {
    RecordThrownFault(message, fault, /*with_detail=*/false);
    return false;
  }
  return true;
}

namespace {

// The BSTR held by element (field, block) of the blocks array, read where it
// lies; an empty one when the element is no BSTR, so that such a block is
// offered as empty names and refused rather than let through.
BSTR BlockField(SAFEARRAY* blocks, LONG field, LONG block) {
  // One shared empty BSTR serves every missing field; the returned BSTR is borrowed and stays
  // valid only as long as the array, or this static, does.
  static const Bstr kEmpty(u"");
  const LONG indices[2] = {field, block};
  void* slot = nullptr;
  if (FAILED(SafeArrayPtrOfIndex(blocks, indices, &slot))) return kEmpty.Get();
  const VARIANT& element = *static_cast<const VARIANT*>(slot);
  return element.vt == VT_BSTR && element.bstrVal ? element.bstrVal : kEmpty.Get();
}

// A member's name and its arguments' as BSTRs, made once per process: the
// chain asks every processor by the same few names, twice a request.
template <size_t N>
class FixedNames {
 public:
  // The BSTRs live as long as the object, which is static at each use, so the pointers stay valid
  // for the whole process.
  explicit FixedNames(const std::array<std::u16string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      bstrs_[i] = Bstr(names[i]);
      ptrs_[i] = bstrs_[i].Get();
    }
  }
  // The callee only reads them; each call gets copies of the pointers.
  std::array<LPOLESTR, N> Pointers() const { return ptrs_; }

 private:
  std::array<Bstr, N> bstrs_;
  std::array<LPOLESTR, N> ptrs_{};
};

// OnTestMUHeaderBlock with the caller's strings as they are, by `ids` when
// `*known`, else by the ids it looks up and keeps there.
bool OfferBlock(IDispatch* processor, BSTR ns, BSTR local_name, DISPID* ids, bool* known) {
  // Argument names pair with args in order: bstrNamespace with args[0], bstrLocalName with
  // args[1].
  static const FixedNames<3> kNames({u"OnTestMUHeaderBlock", u"bstrNamespace", u"bstrLocalName"});
  // Borrowed, not owned: nothing clears them.
  VARIANT args[2];
  args[0].vt = args[1].vt = VT_BSTR;
  args[0].bstrVal = ns;
  args[1].bstrVal = local_name;
  std::array<LPOLESTR, 3> names = kNames.Pointers();
  // Under ExactlyTrue only VARIANT_TRUE accepts the block; a failed look-up or call counts as a
  // refusal, not as a fault.
  const CallOutcome outcome = CallWithKeptIds(processor, names.data(), ids, known, 2,
                                              std::span<VARIANT>(args), ResultRule::ExactlyTrue);
  return outcome.status == CallStatus::Ok && outcome.result;
}

// OnProcessHeader, its ids kept as OfferBlock keeps its own. Throws
// xml::QVSOAPFault* when the call cannot be made.
bool CallOnProcessHeader(IDispatch* processor, Iquenlin2* message, DISPID* ids, bool* known) {
  // The processor is handed the message's own IDispatch; a message without one is a Server fault.
  ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(message);
  if (!dispatch) {
    xml::ThrowSOAPFault(kFaultServer, u"Headers: Failed to get interface to message object.",
                        false);
  }
  static const FixedNames<2> kNames({u"OnProcessHeader", u"SOAPMsgInterface"});
  // The argument owns a reference of its own; clearing it releases that one.
  Variant arg;
  arg.vt = VT_DISPATCH;
  arg.pdispVal = dispatch.Get();
  dispatch->AddRef();
  std::array<LPOLESTR, 2> names = kNames.Pointers();
  const CallOutcome outcome = CallWithKeptIds(processor, names.data(), ids, known, 1,
                                              AsVariants(&arg, 1), ResultRule::ExactlyTrue);
  // A call that cannot be made becomes a Server fault; a successful call returns the plug-in's
  // answer, where anything but VARIANT_TRUE is false.
  switch (outcome.status) {
    case CallStatus::NamesFailed:
      xml::ThrowSOAPFault(kFaultServer,
                          u"Headers: Failed to resolve header handler call parameters.", false);
    case CallStatus::InvokeFailed:
      xml::ThrowSOAPFault(kFaultServer, u"Headers: Invocation of header handler failed.", false);
    case CallStatus::Ok:
      break;
  }
  return outcome.result;
}

void RecordNotUnderstood(Iquenlin2* message, std::u16string_view ns,
                         std::u16string_view local_name) {
  static constexpr std::u16string_view kText = u"Headers: Mandatory header block not understood.";
  LONG version = 0;
  message->GetSOAPVersion(&version);
  Bstr code(u"MustUnderstand"), text(kText);
  VARIANT_BOOL done = VARIANT_FALSE;
  // Version 11 gets a MustUnderstand fault in the 1.1 envelope namespace with no detail; any other
  // version gets the 1.2 form with an empty subcode.
  if (version == 11) {
    Bstr code_ns(xml::kSoap11EnvelopeNamespace);
    message->SetSOAPFault(code.Get(), code_ns.Get(), text.Get(), VARIANT_FALSE, &done);
    return;
  }
  Bstr code_ns(xml::kSoap12EnvelopeNamespace), empty(u""), lang(u"en");
  message->SetSOAP12Fault(code.Get(), code_ns.Get(), empty.Get(), empty.Get(), text.Get(),
                          lang.Get(), &done);
  // Only version 12 also gets a NotUnderstood header element naming the block.
  if (version != 12) return;
  Bstr name(u"NotUnderstood");
  const Bstr literal = NotUnderstoodLiteral(ns, local_name);
  message->AddFaultHeaderElemLiteral(code_ns.Get(), name.Get(), literal.Get(), VARIANT_FALSE,
                                     empty.Get(), empty.Get(), &done);
}

}  // namespace

bool ProcessHeaderBlocks(HeaderHandlerChain& chain, Iquenlin2* message, MissingBlocks missing) {
  // Every must-understand block must be accepted before any OnProcessHeader call; a refusal has
  // already recorded its fault.
  if (!TestMustUnderstandBlocks(chain, message, missing)) return false;
  try {
    for (size_t i = 0; i < chain.Processors().size(); ++i) {
      HeaderHandlerChain::DispatchIds& ids = chain.IdsOf(i);
      // Processors run in chain order; the first to return false stops the rest, and no fault is
      // recorded for that case here.
      if (!CallOnProcessHeader(chain.Processors()[i].Get(), message, ids.process,
                               &ids.process_known)) {
        return false;
      }
    }
  } catch (xml::QVSOAPFault* fault) {
    RecordThrownFault(message, fault, /*with_detail=*/false);
    return false;
  }
  return true;
}

bool TestMustUnderstandBlocks(HeaderHandlerChain& chain, Iquenlin2* message,
                              MissingBlocks missing) {
  // Pass treats a message with no usable blocks array as having nothing to test; any other value
  // makes that case a failure.
  const bool no_array = missing == MissingBlocks::Pass;
  Variant blocks_var;
  message->GetMUHeaderBlocks(&blocks_var);
  // Only a direct array is read, not one held by reference.
  if (!(blocks_var.vt & VT_ARRAY) || (blocks_var.vt & VT_BYREF) || blocks_var.parray == nullptr) {
    return no_array;
  }
  SAFEARRAY* blocks = blocks_var.parray;
  VARTYPE element_type = VT_EMPTY;
  // The array is fields by blocks: dimension 1 indexes fields, with the namespace at its lower
  // bound and the local name one after it, and dimension 2 indexes blocks; every element must be a
  // VARIANT.
  if (SafeArrayGetDim(blocks) != 2) return no_array;
  LONG field_low = 0, block_low = 0, block_high = -1;
  if (FAILED(SafeArrayGetVartype(blocks, &element_type)) || element_type != VT_VARIANT ||
      FAILED(SafeArrayGetLBound(blocks, 1, &field_low)) ||
      FAILED(SafeArrayGetLBound(blocks, 2, &block_low)) ||
      FAILED(SafeArrayGetUBound(blocks, 2, &block_high))) {
    return no_array;
  }
  // Bounds 0 to 2 on the block dimension offer three blocks; an empty range, with the upper bound
  // below the lower, passes with nothing offered.
  for (LONG block = block_low; block <= block_high; ++block) {
    const BSTR ns = BlockField(blocks, field_low, block);
    const BSTR local_name = BlockField(blocks, field_low + 1, block);
    bool accepted = false;
    // The first processor to accept a block ends the search for it; a block that none accepts
    // records the MustUnderstand fault and stops the test at once.
    for (size_t i = 0; i < chain.Processors().size(); ++i) {
      HeaderHandlerChain::DispatchIds& ids = chain.IdsOf(i);
      if (OfferBlock(chain.Processors()[i].Get(), ns, local_name, ids.offer, &ids.offer_known)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      RecordNotUnderstood(message, BstrView(ns), BstrView(local_name));
      return false;
    }
  }
  return true;
}

// The ids are looked up afresh and dropped after this single call.
bool InvokeOnTestMUHeaderBlock(IDispatch* processor, std::u16string_view ns,
                               std::u16string_view local_name) {
  const Bstr ns_text(ns), name_text(local_name);
  DISPID ids[3];
  bool known = false;
  return OfferBlock(processor, ns_text.Get(), name_text.Get(), ids, &known);
}

// Also a one-off call that keeps no ids; failures to make the call still throw.
bool InvokeOnProcessHeader(IDispatch* processor, Iquenlin2* message) {
  DISPID ids[2];
  bool known = false;
  return CallOnProcessHeader(processor, message, ids, &known);
}

// Builds a SOAP-ENV:NotUnderstood element whose qname attribute names the block.
Bstr NotUnderstoodLiteral(std::u16string_view ns, std::u16string_view local_name) {
  xml::XmlElementPtr root;
  xml::XmlElement* element =
      xmldoc::CreateRootElement(root, xml::kSoap12EnvelopeNamespace, u"SOAP-ENV", u"NotUnderstood");
  std::u16string qname(local_name);
  // A block in no namespace has no prefix to name it by.
  if (!ns.empty() && element->AddNamespace(u"ns", ns)) qname.insert(0, u"ns:");
  element->AddAttribute(u"qname", qname);
  // Ownership of the serialised string passes to the returned Bstr.
  return Bstr::Adopt(xml::SerializeElementToBSTR(*element));
}

}  // namespace message
