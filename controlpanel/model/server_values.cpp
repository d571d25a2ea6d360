/*
 * Converts the server's COM values to and from plain string rows. Services travel as an array of
 * SOAP structs, and MIME types as a two-column text array. The Read functions fill rows from a
 * VARIANT, and the Make functions build the VARIANT back. For services, both directions go column
 * by column through kSvcInfoMembers, so that table fixes the column order of ServiceRow. List
 * columns become one space-separated cell, and the Enabled column becomes kYes or kNo. A single
 * element that fails to convert fails the whole read or build.
 */
#include "controlpanel/model/server_values.h"

#include <utility>

#include "controlpanel/model/texts.h"
#include "interfaces/soapstruct.h"
#include "interfaces/soapstruct_access.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/text_array.h"
#include "platform/text/text.h"

namespace controlpanel {

// Member names in ServiceRow column order. The kCol indices compared below index both this table
// and a row.
const std::array<const char16_t*, kServiceColumnCount> kSvcInfoMembers = {
    u"SvcURI",     u"SvcName", u"Port",       u"WSDL_URL", u"SvcProgID",
    u"HdrProgIDs", u"Roles",   u"NextHopURL", u"NodeURI",  u"Enabled"};

// Splits on spaces only and drops empty words: "  a  b " gives {"a","b"}. Tabs stay inside the
// words.
std::vector<std::string> SplitList(std::string_view cell) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < cell.size()) {
    while (i < cell.size() && cell[i] == ' ') ++i;
    const size_t start = i;
    while (i < cell.size() && cell[i] != ' ') ++i;
    if (i > start) words.emplace_back(cell.substr(start, i - start));
  }
  return words;
}

// Joins words with single spaces, the inverse of SplitList for words without spaces. An empty
// vector gives an empty string.
std::string JoinList(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Replaces only the first "%s": FillIn("Port %s of %s", "80") gives "Port 80 of %s". A form
// without "%s" is returned unchanged.
std::string FillIn(std::string_view form, std::string_view value) {
  std::string out(form);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::AsciiToUpper(c);
  return out;
}

namespace {

std::string_view WithoutWildcard(std::string_view uri) {
  if (uri.ends_with("/*")) uri.remove_suffix(2);
  return uri;
}

// A copy of `v` with any VT_BYREF followed.
bool Dereferenced(const VARIANT& v, Variant* out) {
  return SUCCEEDED(VariantCopyInd(out->Receive(), &v));
}

bool ReadTextElement(SAFEARRAY* a, VARTYPE et, const LONG* indices, std::string* out) {
  std::u16string wide;
  // Empty elements are accepted and read as empty strings.
  if (!com::GetTextElement(a, et, indices, com::EmptyElement::Allowed, &wide)) return false;
  *out = text::Narrow(wide);
  return true;
}

// HdrProgIDs and Roles, joined into one cell.
bool ReadTextList(const VARIANT& v, std::string* out) {
  std::vector<std::u16string> wide;
  if (!com::GetTextVector(v, com::EmptyElement::Allowed, &wide)) return false;
  std::vector<std::string> words;
  for (const std::u16string& w : wide) words.push_back(text::Narrow(w));
  *out = JoinList(words);
  return true;
}

bool ReadServiceRow(const VARIANT& element, ServiceRow* row) {
  ComPtr<ISoapStruct> s = SoapStructOf(element);
  if (!s) return false;
  for (size_t c = 0; c < kServiceColumnCount; ++c) {
    const Variant value = SoapStructMember(s.Get(), kSvcInfoMembers[c]);
    bool ok = false;
    // List columns are read as text vectors and joined with spaces. A word that itself contains a
    // space splits into two words when written back.
    if (c == kColHeaderHandlers || c == kColRoles) {
      ok = ReadTextList(value, &(*row)[c]);
    } else if (c == kColEnabled) {
      bool on = false;
      // A missing Enabled member reads as off and is not an error. Any value other than empty,
      // null or VT_BOOL fails the row.
      ok = value.vt == VT_EMPTY || value.vt == VT_NULL || ReadSwitch(value, &on);
      (*row)[c] = on ? texts::kYes : texts::kNo;
    } else {
      ok = ReadText(value, &(*row)[c]);
    }
    // The first bad column fails the row and leaves it partly filled.
    if (!ok) return false;
  }
  return true;
}

bool MakeTextList(const std::vector<std::string>& words, Variant* out) {
  std::vector<std::u16string> texts;
  texts.reserve(words.size());
  for (const std::string& word : words) texts.push_back(text::Widen(word));
  return com::MakeTextVector(texts, out);
}

// Creates a new SoapStruct, sets every member named in kSvcInfoMembers from the row, and hands the
// struct out as an IDispatch.
bool MakeServiceStruct(const ServiceRow& row, Variant* out) {
  ComPtr<ISoapStruct> s;
  if (FAILED(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                              s.ReceiveVoid())) ||
      !s) {
    return false;
  }
  for (size_t c = 0; c < kServiceColumnCount; ++c) {
    Variant value;
    if (c == kColHeaderHandlers || c == kColRoles) {
      if (!MakeTextList(SplitList(row[c]), &value)) return false;
    } else if (c == kColEnabled) {
      // Anything other than exactly kYes, including an empty cell, is sent as false.
      value = Variant::FromBool(row[c] == texts::kYes);
    } else {
      value = Variant::FromText(text::Widen(row[c]));
      // A text value that does not come back as a BSTR fails the build.
      if (value.vt != VT_BSTR) return false;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr name{std::u16string_view(kSvcInfoMembers[c])};
    if (FAILED(s->SetMember(name.Get(), value, &ok)) || !com::IsTrue(ok)) return false;
  }
  ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(s.Get());
  if (!dispatch) return false;
  // Detach moves the interface reference into out, so destroying the ComPtr does not release it.
  out->Receive()->vt = VT_DISPATCH;
  out->pdispVal = dispatch.Detach();
  return true;
}

}  // namespace

bool SameServiceUri(std::string_view a, std::string_view b) {
  return WithoutWildcard(a) == WithoutWildcard(b);
}

bool ReadText(const VARIANT& v, std::string* out) {
  // Empty and null read as an empty string. Any non-text type fails rather than being converted.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) {
    out->clear();
    return true;
  }
  if (v.vt != VT_BSTR) return false;
  *out = text::Narrow(BstrView(v.bstrVal));
  return true;
}

bool ReadSwitch(const VARIANT& v, bool* on) {
  if (v.vt != VT_BOOL) return false;
  *on = com::IsTrue(v.boolVal);
  return true;
}

bool ReadInteger(const VARIANT& v, int32_t* out) {
  Variant i4;
  // Unlike ReadText, this accepts any type that VariantChangeType can turn into VT_I4; for
  // example, the text "42" gives 42.
  if (FAILED(VariantChangeType(&i4, &v, 0, VT_I4)) || i4.vt != VT_I4) return false;
  *out = i4.lVal;
  return true;
}

bool ReadSvcInfo(const VARIANT& svc_info, std::vector<ServiceRow>* rows) {
  // Cleared first, so after a failed read the vector holds only the rows read before the failure.
  rows->clear();
  Variant holder;
  SAFEARRAY* a = nullptr;
  LONG lo = 0, hi = -1;
  if (!com::OpenVariantVector(svc_info, &holder, &a, &lo, &hi)) return false;
  // The bounds are inclusive. An int64_t index keeps i <= hi from looping forever when hi is the
  // largest LONG.
  for (int64_t i = lo; i <= hi; ++i) {
    const LONG index = LONG(i);
    Variant element;
    ServiceRow row;
    if (FAILED(SafeArrayGetElement(a, &index, &element)) || !ReadServiceRow(element, &row)) {
      return false;
    }
    rows->push_back(std::move(row));
  }
  return true;
}

bool MakeSvcInfo(const std::vector<ServiceRow>& rows, Variant* out) {
  // Builds a zero-based vector of VARIANTs. Ownership passes to out only after every row has been
  // stored.
  com::SafeArrayPtr a(SafeArrayCreateVector(VT_VARIANT, 0, ULONG(rows.size())));
  if (!a) return false;
  for (size_t r = 0; r < rows.size(); ++r) {
    const LONG index = LONG(r);
    Variant element;
    if (!MakeServiceStruct(rows[r], &element) ||
        FAILED(SafeArrayPutElement(a.get(), &index, &element))) {
      return false;
    }
  }
  out->Receive()->vt = VT_ARRAY | VT_VARIANT;
  out->parray = a.release();
  return true;
}

bool ReadMimeTypes(const VARIANT& mime_types, std::vector<MimeRow>* rows) {
  rows->clear();
  Variant holder;
  SAFEARRAY* a = nullptr;
  VARTYPE et = VT_EMPTY;
  LONG lo0 = 0, hi0 = -1, lo1 = 0, hi1 = -1;
  // The array needs two dimensions. The first must hold exactly two entries (hi0 - lo0 == 1,
  // computed in 64 bits), and the second runs over the rows.
  if (!Dereferenced(mime_types, &holder) || !com::OpenTextArray(holder, 2, &a, &et) ||
      !com::GetArrayBounds(a, 1, &lo0, &hi0) || !com::GetArrayBounds(a, 2, &lo1, &hi1) ||
      int64_t(hi0) - lo0 != 1) {
    return false;
  }
  for (int64_t i = lo1; i <= hi1; ++i) {
    MimeRow row;
    for (size_t j = 0; j < row.size(); ++j) {
      // Indices are ordered {column, row}, matching the {2, N} bounds that MakeMimeTypes creates.
      const LONG indices[2] = {LONG(lo0 + int64_t(j)), LONG(i)};
      if (!ReadTextElement(a, et, indices, &row[j])) return false;
    }
    rows->push_back(std::move(row));
  }
  return true;
}

bool MakeMimeTypes(const std::vector<MimeRow>& rows, Variant* out) {
  // Each SAFEARRAYBOUND is {count, lower bound}: two columns by N rows, both zero-based. An empty
  // rows vector gives a 2-by-0 array.
  const SAFEARRAYBOUND bounds[2] = {{2, 0}, {ULONG(rows.size()), 0}};
  com::SafeArrayPtr a(SafeArrayCreate(VT_VARIANT, 2, bounds));
  if (!a) return false;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < 2; ++c) {
      const LONG indices[2] = {LONG(c), LONG(r)};
      Variant cell = Variant::FromText(text::Widen(rows[r][c]));
      if (cell.vt != VT_BSTR || FAILED(SafeArrayPutElement(a.get(), indices, &cell))) return false;
    }
  }
  out->Receive()->vt = VT_ARRAY | VT_VARIANT;
  out->parray = a.release();
  return true;
}

}  // namespace controlpanel
