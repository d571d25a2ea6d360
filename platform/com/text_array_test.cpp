/*
 * Checks GetTextVector, MakeTextVector and OpenVariantVector against hand-built VARIANTs. VectorOf
 * builds every test vector with lower bound 3, so code that assumed a zero-based array would read
 * the wrong elements. The first test runs a table of cases, each made fresh by its own function,
 * through GetTextVector and compares the result and the texts. The second builds lists with
 * MakeTextVector and reads them back with GetTextVector. The third checks that OpenVariantVector
 * follows a reference and refuses vectors of other element types.
 */
#include "platform/com/text_array.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace com {
namespace {

Variant VectorOf(VARTYPE et, std::vector<Variant> items) {
  Variant v;
  v.vt = VT_ARRAY | et;
  // Lower bound 3 rather than 0: two items sit at indices 3 and 4.
  v.parray = SafeArrayCreateVector(et, 3, ULONG(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    const LONG index = 3 + LONG(i);
    // A BSTR array is given the BSTR itself and a VARIANT array the Variant's address;
    // SafeArrayPutElement copies either, so items may be freed afterwards.
    void* element = et == VT_BSTR ? static_cast<void*>(items[i].bstrVal) : &items[i];
    EXPECT_EQ(SafeArrayPutElement(v.parray, &index, element), S_OK);
  }
  return v;
}

template <typename... V>
std::vector<Variant> Items(V... values) {
  std::vector<Variant> out;
  (out.push_back(std::move(values)), ...);
  return out;
}

TEST(TextArrayTest, ReadsListsOfTextsAndRefusesOtherShapes) {
  struct Case {
    const char* what;
    std::function<Variant()> value;
    EmptyElement empty;
    bool ok;
    std::vector<std::u16string> texts;
  } cases[] = {
      {"nothing", [] { return Variant(); }, EmptyElement::Refused, true, {}},
      {"variants",
       [] { return VectorOf(VT_VARIANT, Items(Variant::FromText(u"a"), Variant::FromText(u"b"))); },
       EmptyElement::Refused,
       true,
       {u"a", u"b"}},
      {"bstrs",
       [] { return VectorOf(VT_BSTR, Items(Variant::FromText(u"c"))); },
       EmptyElement::Refused,
       true,
       {u"c"}},
      {"empty element refused",
       [] { return VectorOf(VT_VARIANT, Items(Variant())); },
       EmptyElement::Refused,
       false,
       {}},
      {"empty element allowed",
       [] { return VectorOf(VT_VARIANT, Items(Variant())); },
       EmptyElement::Allowed,
       true,
       {u""}},
      {"integer element",
       [] { return VectorOf(VT_VARIANT, Items(Variant::FromI4(1))); },
       EmptyElement::Allowed,
       false,
       {}},
      {"text", [] { return Variant::FromText(u"x"); }, EmptyElement::Allowed, false, {}},
      {"array without array",
       [] {
         // vt announces an array but parray stays null, which OpenTextArray must refuse before
         // reading anything.
         Variant v;
         v.vt = VT_ARRAY | VT_VARIANT;
         return v;
       },
       EmptyElement::Allowed,
       false,
       {}},
      {"two dimensions",
       [] {
         // Two dimensions of one element each; the read wants rank 1.
         const SAFEARRAYBOUND b[2] = {{1, 0}, {1, 0}};
         Variant v;
         v.vt = VT_ARRAY | VT_VARIANT;
         v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
         return v;
       },
       EmptyElement::Allowed,
       false,
       {}},
      {"element type not as announced",
       [] {
         Variant v = VectorOf(VT_BSTR, Items(Variant::FromText(u"c")));
         // Only the label changes: the storage still holds BSTRs, so the element type check has to
         // catch it.
         v.vt = VT_ARRAY | VT_VARIANT;
         return v;
       },
       EmptyElement::Allowed,
       false,
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> texts;
    EXPECT_EQ(GetTextVector(c.value(), c.empty, &texts), c.ok) << c.what;
    // Texts are compared only on success; on failure their content is left unchecked.
    if (c.ok) {
      EXPECT_EQ(texts, c.texts) << c.what;
    }
  }
}

// What is made is what a peer's list is read as, in order, empty texts kept.
TEST(TextArrayTest, MadeListsReadBackAsTheyWere) {
  // The lists cover no entries, an empty text, non-ASCII text and text with spaces, each of which
  // must come back unchanged and in order.
  const std::vector<std::vector<std::u16string>> lists = {
      {}, {u"urn:a"}, {u"", u"\u00e9t\u00e9", u"urn:b urn:c"}};
  for (const std::vector<std::u16string>& list : lists) {
    // It starts holding an integer, to show that MakeTextVector replaces what *out held.
    Variant v = Variant::FromI4(7);
    ASSERT_TRUE(MakeTextVector(list, &v));
    EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    std::vector<std::u16string> read;
    // Refused is enough here, since every element MakeTextVector makes is a VT_BSTR.
    ASSERT_TRUE(GetTextVector(v, EmptyElement::Refused, &read));
    EXPECT_EQ(read, list);
  }
}

TEST(TextArrayTest, OpensOnlyOneDimensionalVariantVectors) {
  Variant holder;
  SAFEARRAY* a = nullptr;
  LONG lo = 0, hi = 0;
  Variant v = VectorOf(VT_VARIANT, Items(Variant::FromI4(1), Variant::FromI4(2)));
  Variant by_ref;
  by_ref.vt = VT_BYREF | VT_VARIANT;
  // by_ref points at v, so OpenVariantVector must follow the reference to reach the array.
  by_ref.pvarVal = &v;
  ASSERT_TRUE(OpenVariantVector(by_ref, &holder, &a, &lo, &hi));
  // 3 is VectorOf's lower bound, and two items give an upper bound of 4.
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 4);
  EXPECT_NE(a, v.parray);  // the holder's copy, alive as long as the holder
  // A BSTR vector is refused, because only VARIANT element types pass.
  EXPECT_FALSE(
      OpenVariantVector(VectorOf(VT_BSTR, Items(Variant::FromText(u"x"))), &holder, &a, &lo, &hi));
  EXPECT_FALSE(OpenVariantVector(Variant::FromI4(1), &holder, &a, &lo, &hi));
}

}  // namespace
}  // namespace com
