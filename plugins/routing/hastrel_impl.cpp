/*
 * Implements the hastrel2 header processor's two legs. OnProcessHeader turns its VARIANT argument
 * into an Iquenlin2, notes the SOAP version and phase, and calls the request or the response leg.
 * Each leg reads rp:path into path_ through ReadPathHeader and writes a new block through AddBlock
 * from a PathBlock whose pointers lead into path_ or into locals that live through the call. The
 * request leg leaves path_, current_via_, own_via_, forward_block_ and the fault and no-content
 * flags for the response leg on the same object, so it must run first. A leg returning false
 * becomes routing fault 800.
 */
#include "plugins/routing/hastrel_impl.h"

#include <new>
#include <utility>

#include "dime/soap_dime.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "plugins/routing/from_uri.h"
#include "plugins/routing/poster.h"
#include "xml/codecs.h"
#include "xml/namespaces.h"

namespace routing {
namespace {

constexpr std::u16string_view kRp = xml::kWsRoutingNamespace;

// A failed GetSOAPVersion leaves version at 0, which counts as SOAP 1.2.
bool Soap11(Iquenlin2* message) {
  LONG version = 0;
  message->GetSOAPVersion(&version);
  return version == 11;
}

// The names every routed message is asked with, made once per process: the
// message object only reads its BSTR arguments.
const Bstr& PathNamespace() {
  static const Bstr value(kRp);
  return value;
}
const Bstr& PathName() {
  static const Bstr value(u"path");
  return value;
}
const Bstr& NextActor(bool soap11) {
  static const Bstr actor(xml::kSoap11NextActor), role(xml::kSoap12NextRole);
  return soap11 ? actor : role;
}

// A failed query counts the same as VARIANT_FALSE.
bool Flag(Iquenlin2* message, HRESULT (Iquenlin2::*query)(VARIANT_BOOL*)) {
  VARIANT_BOOL b = VARIANT_FALSE;
  return SUCCEEDED((message->*query)(&b)) && com::IsTrue(b);
}

// The server says so on the message itself when its forward to the next
// hop failed; the wording of its fault is its own.
bool ForwardFailed(Iquenlin2* message) {
  auto status = com::QueryInterfacePtr<IquenlinForwardStatus>(message);
  VARIANT_BOOL failed = VARIANT_FALSE;
  return status && SUCCEEDED(status->IsForwardFailed(&failed)) && com::IsTrue(failed);
}

// Reads the path block as the message reports its elements. The message
// calls in without exceptions; running out of memory is said afterwards.
struct PathSink final : IquenlinElementSink {
  // Once memory ran out, both callbacks stop feeding the reader; ReadPathHeader then throws rather
  // than use its partial result.
  void StartElement(std::u16string_view uri, std::u16string_view local) override {
    if (!out_of_memory) reader.Start(uri, local);
  }
  void EndElement(std::u16string_view uri, std::u16string_view local,
                  std::u16string_view text) override {
    if (out_of_memory) return;
    try {
      reader.End(uri, local, text);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }

  PathReader reader;
  bool out_of_memory = false;
};

// The object a header processor is handed: only an interface, never a
// string or a null one taken as such.
IUnknown* MessageObjectOf(const VARIANT& value) {
  // One VT_BYREF|VT_VARIANT wrapper is taken off; a null inner pointer or any non-interface type
  // gives null, which OnProcessHeader answers with E_FAIL.
  const VARIANT* v = &value;
  if (v->vt == (VT_BYREF | VT_VARIANT)) {
    if (v->pvarVal == nullptr) return nullptr;
    v = v->pvarVal;
  }
  switch (v->vt) {
    case VT_DISPATCH:
      return v->pdispVal;
    case VT_UNKNOWN:
      return v->punkVal;
    case VT_BYREF | VT_DISPATCH:
      return v->ppdispVal ? *v->ppdispVal : nullptr;
    case VT_BYREF | VT_UNKNOWN:
      return v->ppunkVal ? *v->ppunkVal : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

bool IsHttpURL(std::u16string_view uri) { return uri.starts_with(u"http://"); }

// Posts with the default limits of ProcessPostLimits.
Hastrel2Impl::Hastrel2Impl()
    : poster_([](std::u16string_view url, Iquenlin2* message) {
        return ForwardToNextHop(url, message);
      }) {}

HRESULT Hastrel2Impl::OnTestMUHeaderBlock(BSTR bstrNamespace, BSTR bstrLocalName,
                                          VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  // Only rp:path in the WS-Routing namespace is claimed as understood; the names are compared
  // exactly, case included.
  const bool ours = BstrView(bstrNamespace) == kRp && BstrView(bstrLocalName) == u"path";
  *pResult = ours ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Hastrel2Impl::OnProcessHeader(VARIANT SOAPMsgInterface, VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  // Reset on every call: only the request leg sets it, and only then does *pResult become
  // VARIANT_FALSE.
  stop_chain_ = false;
  *pResult = VARIANT_TRUE;
  IUnknown* object = MessageObjectOf(SOAPMsgInterface);
  if (object == nullptr) return E_FAIL;
  ComPtr<Iquenlin2> message;
  if (FAILED(object->QueryInterface(Iquenlin2::kIid, message.ReceiveVoid())) || !message) {
    return E_FAIL;
  }
  // Asked again on each call because the same object serves the request leg and then the response
  // leg.
  soap11_ = Soap11(message.Get());
  request_phase_ = Flag(message.Get(), &Iquenlin2::IsRequestPhase);
  bool ok = false;
  try {
    ok = request_phase_ ? ProcessRequestPhase(message.Get()) : ProcessResponsePhase(message.Get());
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // A leg's false or out-of-memory adds fault 800; E_OUTOFMEMORY is returned only when writing
  // that fault runs out of memory too.
  if (!ok) {
    try {
      SetRoutingFault(message.Get(), 800);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  if (stop_chain_) *pResult = VARIANT_FALSE;
  return S_OK;
}

bool Hastrel2Impl::IsThisNode(Iquenlin2* message, std::u16string_view uri) const {
  Bstr node;
  // A node URI that cannot be read matches no via.
  if (FAILED(message->GetNodeURI(node.Receive()))) return false;
  return node.View() == uri;
}

bool Hastrel2Impl::ReadPathHeader(Iquenlin2* message) {
  const BSTR ns = PathNamespace().Get(), name = PathName().Get();
  Bstr literal;
  VARIANT_BOOL found = VARIANT_FALSE;
  PathSink sink;
  if (ComPtr<IquenlinLiteralHeader> door = com::QueryInterfacePtr<IquenlinLiteralHeader>(message)) {
    // A block that arrived with the message is read from what its parse
    // kept, without text written for it and parsed again.
    if (FAILED(door->TakeHeaderElemRead(ns, name, &sink, literal.Receive(), &found)) ||
        !com::IsTrue(found)) {
      return false;
    }
    // Rethrown so that OnProcessHeader turns it into fault 800.
    if (sink.out_of_memory) throw std::bad_alloc();
    // A null literal means the sink already read the block; a literal returned instead is parsed
    // as text below.
    if (literal.Get() == nullptr) {
      sink.reader.ApplyTo(path_);
      return true;
    }
  } else if (FAILED(message->GetHeaderElemLiteral(ns, name, literal.Receive(), &found)) ||
             !com::IsTrue(found)) {
    return false;
  }
  // After a failed forward the server leaves the request's headers in place:
  // the block read back would be our own, not the next hop's answer.
  if (!forward_block_.empty() && !request_phase_ && literal.View() == forward_block_) {
    return false;
  }
  return ReadPathText(literal.View(), path_);
}

bool Hastrel2Impl::AddBlock(Iquenlin2* message, const PathBlock& block, bool fault_list,
                            std::u16string* written) {
  bool readable = false;
  // readable turns false when a text holds a character XML does not allow, such as a lone
  // surrogate.
  std::u16string text = WritePathBlock(block, soap11_, &readable);
  const BSTR ns = PathNamespace().Get(), name = PathName().Get(),
             actor = NextActor(soap11_).Get(), encoding = nullptr;
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr;
  ComPtr<IquenlinLiteralHeader> door;
  // Text that would not read back goes the common way, whose serializer
  // refuses it as it refuses any other plug-in's.
  if (readable && (door = com::QueryInterfacePtr<IquenlinLiteralHeader>(message))) {
    hr = door->AddHeaderElemWritten(ns, name, text, VARIANT_TRUE, actor,
                                    fault_list ? VARIANT_TRUE : VARIANT_FALSE, &ok);
  } else {
    Bstr literal(text);
    hr = fault_list ? message->AddFaultHeaderElemLiteral(ns, name, literal.Get(), VARIANT_TRUE,
                                                         actor, encoding, &ok)
                    : message->AddHeaderElemLiteral(ns, name, literal.Get(), VARIANT_TRUE, actor,
                                                    encoding, &ok);
  }
  // The message holds a copy of its own.
  if (written) *written = std::move(text);
  return com::SucceededTrue(hr, ok);
}

bool Hastrel2Impl::ProcessRequestPhase(Iquenlin2* message) {
  fault_raised_ = false;
  omit_from_in_fault_ = true;
  no_content_on_response_ = false;
  // Returning true after a fault means the fault is the outcome; OnProcessHeader adds fault 800
  // only on false.
  if (!ReadPathHeader(message)) {
    SetRoutingFault(message, 701);
    return true;
  }
  // A block that is itself a fault gets an empty answer, and later header processors are not run.
  if (path_.has_fault || path_.action == xml::kWsRoutingFaultAction) {
    message->SetNoContentResponse(VARIANT_TRUE);
    stop_chain_ = true;
    return true;
  }
  // Without rp:rev there is no way back, so the response leg only asks for an empty answer.
  if (!path_.has_rev) no_content_on_response_ = true;
  if (!path_.has_id || !path_.has_action) {
    SetRoutingFault(message, 700);
    return true;
  }
  // The first fwd via must name this node. For fwd [A, B] at node A, A is taken off and the
  // request goes on to B; for fwd [A] with no rp:to, this node is the receiver.
  if (path_.has_fwd && !path_.fwd.empty()) {
    current_via_ = path_.fwd.front();
    path_.fwd.erase(path_.fwd.begin());
    if (!IsThisNode(message, current_via_)) {
      SetRoutingFault(message, 700);
      return true;
    }
    if (!path_.fwd.empty() || path_.has_to) {
      own_via_ = current_via_;
      return BuildForwardPath(message);
    }
    // Reached only as the receiver; rp:from goes into its faults.
    omit_from_in_fault_ = false;
    return true;
  }
  if (!path_.has_to) {
    SetRoutingFault(message, 700);
    return true;
  }
  omit_from_in_fault_ = false;
  if (!IsThisNode(message, path_.to)) {
    SetRoutingFault(message, 700);
    return true;
  }
  current_via_ = path_.to;
  return true;
}

bool Hastrel2Impl::BuildForwardPath(Iquenlin2* message) {
  // The next fwd via, or rp:to once fwd is empty.
  current_via_ = path_.fwd.empty() ? path_.to : path_.fwd.front();
  // A hop that is not plain http, or that could not be sent to safely, is
  // one this node does not support.
  if (!IsHttpURL(current_via_) || !dime::IsUsableNextHopUrl(text::Narrow(current_via_))) {
    SetRoutingFault(message, 712);
    return true;
  }
  Bstr hop(current_via_);
  message->SetNextHopURL(hop.Get());
  // The receiver sends the request's rev list back as the answer's fwd list; there,
  // ProcessResponsePhase reads this empty first via as the sign to relay.
  if (path_.has_rev) path_.rev.insert(path_.rev.begin(), std::u16string());
  PathBlock block = PassedOn();
  if (path_.has_to) block.to = &path_.to;
  // Kept so that the response leg can tell this block, left in place after a failed forward, from
  // the next hop's answer.
  return AddBlock(message, block, /*faultList=*/false, &forward_block_);
}

// The answer's first forward via was taken off by the caller.
bool Hastrel2Impl::RelayReversePath(Iquenlin2* message) {
  // own_via_, set in the request leg, is put first in the answer's rev list, so the way back grows
  // by this hop.
  if (path_.has_rev) path_.rev.insert(path_.rev.begin(), own_via_);
  return AddBlock(message, PassedOn(), Flag(message, &Iquenlin2::IsSOAPFault));
}

PathBlock Hastrel2Impl::PassedOn() const {
  PathBlock block;
  block.action = path_.action;
  if (path_.has_fwd) block.fwd = &path_.fwd;
  if (path_.has_rev) block.rev = &path_.rev;
  if (path_.has_from) block.from = &path_.from;
  if (path_.has_id) block.id = &path_.id;
  if (path_.has_relates_to) block.relates_to = &path_.relates_to;
  if (path_.has_fault) block.fault = &path_.fault;
  return block;
}

bool Hastrel2Impl::BuildResponsePath(Iquenlin2* message) {
  // The answer's reverse path: this node, then the forward vias the request
  // left, which nothing reads after this.
  path_.fwd.insert(path_.fwd.begin(), path_.has_to ? path_.to : current_via_);
  const std::vector<std::u16string>& rev = path_.fwd;
  const std::u16string& from = ReadFromURI();
  std::u16string id;
  if (!NewMessageId(id)) return false;
  PathBlock block;
  block.action = path_.action;
  // The request's rev list becomes the answer's fwd list, and relatesTo carries the request's id.
  if (path_.has_rev) block.fwd = &path_.rev;
  block.rev = &rev;
  block.from = &from;
  block.id = &id;
  block.relates_to = &path_.id;
  if (path_.has_fault) block.fault = &path_.fault;
  return AddBlock(message, block, Flag(message, &Iquenlin2::IsSOAPFault));
}

bool Hastrel2Impl::SetRoutingFault(Iquenlin2* message, int code) {
  // Only code and reason are set here, so detail flags left from a block read earlier are cleared.
  path_.fault.ClearDetailFlags();
  const bool soap11 = soap11_;
  // An unlisted code gives the "000" row, counted on the receiver side when it is above 799.
  const RoutingFaultRow row = LookupRoutingFault(code);
  path_.fault.code = std::u16string(row.code);
  path_.fault.reason = std::u16string(row.reason);

  static const std::vector<std::u16string> kNoVias;
  std::u16string id;
  if (!NewMessageId(id)) return false;
  std::u16string from;
  PathBlock block;
  block.action = std::u16string(xml::kWsRoutingFaultAction);
  // The fault goes back along the request's rev list; without one an empty rp:fwd is written.
  block.fwd = path_.has_rev ? &path_.rev : &kNoVias;
  if (!omit_from_in_fault_) {
    from = ReadFromURI();
    block.from = &from;
  }
  block.id = &id;
  block.relates_to = &path_.id;
  block.fault = &path_.fault;
  if (!AddBlock(message, block, /*faultList=*/true)) return false;

  // The envelope fault names the sender or the receiver side as the table row says, in the words
  // of the message's SOAP version.
  const std::u16string_view text = row.receiver ? kReceiverFaultText : kSenderFaultText;
  Bstr reason(text);
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr;
  if (soap11) {
    Bstr fault_code(row.receiver ? u"Server" : u"Client"), ns(xml::kSoap11EnvelopeNamespace);
    hr = message->SetSOAPFault(fault_code.Get(), ns.Get(), reason.Get(), VARIANT_FALSE, &ok);
  } else {
    Bstr fault_code(row.receiver ? u"Receiver" : u"Sender"), ns(xml::kSoap12EnvelopeNamespace),
        none, lang(u"en");
    hr = message->SetSOAP12Fault(fault_code.Get(), ns.Get(), none.Get(), none.Get(), reason.Get(),
                                 lang.Get(), &ok);
  }
  // Set even when setting the envelope fault failed; the response leg then leaves the answer as it
  // is.
  fault_raised_ = true;
  return com::SucceededTrue(hr, ok);
}

bool Hastrel2Impl::ProcessResponsePhase(Iquenlin2* message) {
  if (no_content_on_response_) {
    message->SetNoContentResponse(VARIANT_TRUE);
    return true;
  }
  if (fault_raised_) return true;
  // At the receiver, the answer's block is written, and the answer is posted by this object when
  // the first rev via is an http URL. If the block cannot be written, fault 800 is put in its
  // place and the post still goes ahead.
  if (!Flag(message, &Iquenlin2::IsIntermediary)) {
    if (!BuildResponsePath(message)) SetRoutingFault(message, 800);
    // An empty or non-http first via leaves the answer to the server's usual return.
    if (path_.rev.empty() || path_.rev.front().empty() || !IsHttpURL(path_.rev.front())) {
      return true;
    }
    return poster_(path_.rev.front(), message);
  }
  // At an intermediary, the next hop's answer is relayed only when its fwd list is absent, empty
  // or starts with the empty via this node inserted.
  if (ReadPathHeader(message)) {
    if (!path_.has_id || !path_.has_action) {
      SetRoutingFault(message, 700);
      return true;
    }
    if (!path_.has_fwd || path_.fwd.empty()) return RelayReversePath(message);
    current_via_ = path_.fwd.front();
    path_.fwd.erase(path_.fwd.begin());
    if (current_via_.empty()) return RelayReversePath(message);
    SetRoutingFault(message, 700);
    return true;
  }
  // No block came back and the forward failed. The empty via this node inserted is taken off the
  // request's rev list, so fault 820 goes back along the rest.
  if (Flag(message, &Iquenlin2::IsSOAPFault) && ForwardFailed(message)) {
    if (path_.has_rev && !path_.rev.empty()) path_.rev.erase(path_.rev.begin());
    SetRoutingFault(message, 820);
  }
  return true;
}

}  // namespace routing
