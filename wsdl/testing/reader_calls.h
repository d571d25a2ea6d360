// Test helpers: a dorvish2 object made in process, and one-line calls of
// Idorvish2 methods by their shape that render the outcome as text ("<false>"
// on failure, the [out] values joined by '|' on success), so that tables of
// cases can run through the object directly and through IDispatch alike.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interfaces/dorvish.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"
#include "wsdl/dorvish_impl.h"

namespace wsdl::testing {

// The text every helper returns when the call's ok flag is false, so a failed call can't be
// mistaken for any joined [out] values.
inline const std::u16string kFalse = u"<false>";

// FinalConstruct is called by hand and expected to return S_OK before the object is handed out
// through its Idorvish2 interface.
inline ComPtr<Idorvish2> NewReader() {
  ComPtr<DorvishImpl> object = com::MakeComObject<DorvishImpl>();
  EXPECT_EQ(object->FinalConstruct(), S_OK);
  return ComPtr<Idorvish2>(object.Get());
}

// Wraps the reader in a dispatch proxy, so the same tables of cases can run through IDispatch as
// well as through direct calls.
inline ComPtr<Idorvish2> ThroughDispatch(Idorvish2* reader) {
  return com::MakeDispatchProxy<Idorvish2>(reader);
}

inline std::string FileUrl(const std::string& path) { return "file://" + path; }

// A non-S_OK HRESULT fails the test through EXPECT_EQ, but the ok flag is still returned; it
// starts false, so an untouched flag reads as failure.
inline bool Load(Idorvish2* r, std::u16string_view service, std::u16string_view port,
                 const std::string& url) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(
      r->ReadServiceDesc(Bstr(service).Get(), Bstr(port).Get(), Bstr(text::Widen(url)).Get(), &ok),
      S_OK);
  return com::IsTrue(ok);
}

// On success, the outs are joined in the order given, with '|' between them but not before the
// first: {"int", "urn:x"} gives "int|urn:x", and two empty outs give "|".
inline std::u16string Joined(VARIANT_BOOL ok, std::initializer_list<BSTR> outs) {
  if (!com::IsTrue(ok)) return kFalse;
  std::u16string text;
  bool first = true;
  for (BSTR b : outs) {
    if (!first) text.push_back(u'|');
    first = false;
    text.append(BstrView(b));
  }
  return text;
}

using I = Idorvish2;

// Renders the flag itself as "true" or "false" rather than kFalse, since here the flag is the
// answer and not a success marker.
inline std::u16string Bool(I* r, HRESULT (I::*f)(BSTR, BSTR, VARIANT_BOOL*), std::u16string_view a,
                           std::u16string_view b) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), Bstr(b).Get(), &ok), S_OK);
  return com::IsTrue(ok) ? u"true" : u"false";
}

// The helpers are named by the shape of the method they call: S0, S1 and S3 take zero, one and
// three BSTR inputs and yield one string; T2 and T3 take two and three inputs and yield a type and
// its namespace.
inline std::u16string S0(I* r, HRESULT (I::*f)(BSTR*, VARIANT_BOOL*)) {
  Bstr out;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(out.Receive(), &ok), S_OK);
  return Joined(ok, {out.Get()});
}

inline std::u16string S1(I* r, HRESULT (I::*f)(BSTR, BSTR*, VARIANT_BOOL*), std::u16string_view a) {
  Bstr out;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), out.Receive(), &ok), S_OK);
  return Joined(ok, {out.Get()});
}

inline std::u16string S3(I* r, HRESULT (I::*f)(BSTR, BSTR, BSTR, BSTR*, VARIANT_BOOL*),
                         std::u16string_view a, std::u16string_view b, std::u16string_view c) {
  Bstr out;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), Bstr(b).Get(), Bstr(c).Get(), out.Receive(), &ok), S_OK);
  return Joined(ok, {out.Get()});
}

inline std::u16string T2(I* r, HRESULT (I::*f)(BSTR, BSTR, BSTR*, BSTR*, VARIANT_BOOL*),
                         std::u16string_view a, std::u16string_view b) {
  Bstr type, ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), Bstr(b).Get(), type.Receive(), ns.Receive(), &ok), S_OK);
  return Joined(ok, {type.Get(), ns.Get()});
}

inline std::u16string T3(I* r, HRESULT (I::*f)(BSTR, BSTR, BSTR, BSTR*, BSTR*, VARIANT_BOOL*),
                         std::u16string_view a, std::u16string_view b, std::u16string_view c) {
  Bstr type, ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), Bstr(b).Get(), Bstr(c).Get(), type.Receive(), ns.Receive(), &ok),
            S_OK);
  return Joined(ok, {type.Get(), ns.Get()});
}

inline std::u16string Member(I* r, std::u16string_view type, std::u16string_view type_ns,
                             std::u16string_view member, std::u16string_view member_ns) {
  Bstr out_type, out_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(
      r->GetStructMemberType(Bstr(type).Get(), Bstr(type_ns).Get(), Bstr(member).Get(),
                             Bstr(member_ns).Get(), out_type.Receive(), out_ns.Receive(), &ok),
      S_OK);
  return Joined(ok, {out_type.Get(), out_ns.Get()});
}

inline std::u16string Long2(I* r, HRESULT (I::*f)(BSTR, BSTR, LONG*, VARIANT_BOOL*),
                            std::u16string_view a, std::u16string_view b) {
  // Starts at -99, but the value is only rendered when ok is true, so the starting value never
  // reaches the result.
  LONG value = -99;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ((r->*f)(Bstr(a).Get(), Bstr(b).Get(), &value, &ok), S_OK);
  return com::IsTrue(ok) ? text::Widen(std::to_string(value)) : kFalse;
}

inline std::u16string Address(I* r) {
  Bstr host, uri;
  // Host, URI and port are joined with '|', the port as decimal text; port starts at -1 but is
  // only read on success.
  INT port = -1;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(r->GetSOAPAddress(host.Receive(), uri.Receive(), &port, &ok), S_OK);
  if (!com::IsTrue(ok)) return kFalse;
  return std::u16string(BstrView(host.Get())) + u"|" + std::u16string(BstrView(uri.Get())) + u"|" +
         text::Widen(std::to_string(port));
}

inline std::u16string ActionRequired(I* r, std::u16string_view op) {
  // Starts at 7, which is neither VARIANT_TRUE nor VARIANT_FALSE, so a call that reports success
  // without writing either value renders as "?".
  VARIANT_BOOL required = 7;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(r->SOAPActionRequired(Bstr(op).Get(), &required, &ok), S_OK);
  if (!com::IsTrue(ok)) return kFalse;
  return required == VARIANT_TRUE ? u"required" : (required == VARIANT_FALSE ? u"optional" : u"?");
}

inline std::u16string NamesByAction(I* r, std::u16string_view action) {
  Bstr method, ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(r->GetMethodNamesBySOAPAction(Bstr(action).Get(), method.Receive(), ns.Receive(), &ok),
            S_OK);
  return Joined(ok, {method.Get(), ns.Get()});
}

// Four outs are joined in order: the array type and its namespace, then the item and its
// namespace.
inline std::u16string LiteralArray(I* r, std::u16string_view name, std::u16string_view ns) {
  Bstr type, type_ns, item, item_ns;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(r->GetArrayTypeLit(Bstr(name).Get(), Bstr(ns).Get(), type.Receive(), type_ns.Receive(),
                               item.Receive(), item_ns.Receive(), &ok),
            S_OK);
  return Joined(ok, {type.Get(), type_ns.Get(), item.Get(), item_ns.Get()});
}

}  // namespace wsdl::testing
