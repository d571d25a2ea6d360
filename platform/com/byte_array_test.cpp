/*
 * Checks the byte array helpers: round trips of empty, embedded-zero and all-value data into both
 * output types, refusal of other shapes and of by-reference variants with the output cleared,
 * release of the data lock on every exit, the automation boolean test, and ScopeGuard running on
 * scope exit or exception unless dismissed.
 */
#include "platform/com/byte_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/scope_guard.h"

namespace {

TEST(ByteArrayTest, RoundTripsEmptyAndFullBytes) {
  std::string all;
  // Every byte value from 0 to 255, so that no value is altered on the way through.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& bytes : {std::string(), std::string("\0a", 2), all}) {
    SCOPED_TRACE(bytes.size());
    SAFEARRAY* array = com::MakeByteArray(bytes.data(), bytes.size());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->rgsabound[0].cElements, bytes.size());
    // Outputs start non-empty, which shows that a copy replaces their contents rather than
    // appending to them.
    std::string text = "stale";
    EXPECT_TRUE(com::CopyByteArray(array, &text));
    EXPECT_EQ(text, bytes);
    std::vector<uint8_t> vector{9};
    EXPECT_TRUE(com::CopyByteArray(array, &vector));
    EXPECT_EQ(std::string(vector.begin(), vector.end()), bytes);
    // A lock count of zero proves that each copy released its access; a locked array could not be
    // destroyed.
    EXPECT_EQ(array->cLocks, 0u) << "each copy gives its access back";
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  }
}

TEST(ByteArrayTest, CopyBothWays) {
  const std::vector<std::vector<uint8_t>> inputs = {{}, {0}, {0, 1, 2, 0xFF, 0x80, 7, 8, 9, 10}};
  for (const auto& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    SAFEARRAY* array = com::MakeByteArray(bytes.data(), bytes.size());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    LONG low = -1;
    SafeArrayGetLBound(array, 1, &low);
    EXPECT_EQ(low, 0);
    std::vector<uint8_t> back = {42};
    EXPECT_TRUE(com::CopyByteArray(array, &back));
    EXPECT_EQ(back, bytes);
    SafeArrayDestroy(array);
  }
  std::vector<uint8_t> out = {42};
  EXPECT_FALSE(com::CopyByteArray(nullptr, &out));
  EXPECT_TRUE(out.empty());
  // A 2x2 array of bytes has the right element size but two dimensions, so it is refused.
  const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* square = SafeArrayCreate(VT_UI1, 2, bounds);
  ASSERT_NE(square, nullptr);
  EXPECT_FALSE(com::CopyByteArray(square, &out));
  SafeArrayDestroy(square);
}

TEST(ByteArrayTest, OtherShapesAreRefusedWithEmptyOut) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* square = SafeArrayCreate(VT_UI1, 2, bounds);
  SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 2);
  SAFEARRAY* bytes = com::MakeByteArray("ab", 2);
  // Destroys all three arrays on every way out of the test, including an assertion that fails.
  const base::ScopeGuard destroy([&] {
    SafeArrayDestroy(square);
    SafeArrayDestroy(longs);
    SafeArrayDestroy(bytes);
  });
  struct Case {
    const char* name;
    SAFEARRAY* array;
  } cases[] = {{"null", nullptr}, {"two dimensions", square}, {"four-byte elements", longs}};
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_FALSE(com::CopyByteArray(c.array, &out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }

  Variant held;
  // By reference, the variant holds a pointer to the array pointer, not the array itself.
  held.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
  held.pparray = &bytes;
  std::string out = "stale";
  EXPECT_FALSE(com::CopyByteVariant(held, &out)) << "by reference is not a byte array value";
  EXPECT_TRUE(out.empty());
  // VariantInit resets the type without freeing anything, since the variant never owned the array.
  VariantInit(&held);
  held.vt = VT_ARRAY | VT_UI1;
  held.parray = bytes;
  EXPECT_TRUE(com::CopyByteVariant(held, &out));
  EXPECT_EQ(out, "ab");
  VariantInit(&held);  // `bytes` stays the guard's
}

// The access is given back on every way out of its scope, so the array can
// still be destroyed (a locked one cannot).
TEST(ByteArrayTest, ScopedAccessUnaccessesOnEarlyReturn) {
  SAFEARRAY* array = com::MakeByteArray("xyz", 3);
  ASSERT_NE(array, nullptr);
  // Either return leaves the scope through the destructor, which undoes the access.
  auto first_byte = [&](bool leave_early) -> int {
    com::ScopedArrayAccess access(array);
    if (!access.ok()) return -1;
    if (leave_early) return 0;
    return access.As<const uint8_t>()[0];
  };
  EXPECT_EQ(first_byte(true), 0);
  EXPECT_EQ(array->cLocks, 0u);
  EXPECT_EQ(first_byte(false), 'x');
  EXPECT_EQ(array->cLocks, 0u);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);

  com::ScopedArrayAccess none(nullptr);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.data(), nullptr);
}

TEST(ByteArrayTest, OnlyVariantTrueIsTrue) {
  EXPECT_TRUE(com::IsTrue(VARIANT_TRUE));
  EXPECT_FALSE(com::IsTrue(VARIANT_FALSE));
  // VARIANT_TRUE is -1, so the value 1 counts as false.
  EXPECT_FALSE(com::IsTrue(1)) << "a C-style true is not an automation true";
}

TEST(ScopeGuardTest, RunsOnExitUnlessDismissed) {
  int runs = 0;
  {
    base::ScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    base::ScopeGuard guard([&] { ++runs; });
    // After Dismiss the callback does not run, so the count stays at 1.
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  try {
    base::ScopeGuard guard([&] { ++runs; });
    // Unwinding from the throw runs the guard before the catch.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2) << "an exception leaves through the guard too";
}

}  // namespace
