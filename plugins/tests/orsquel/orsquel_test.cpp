/*
 * Checks that FormatTimeOfDay appends UTC time text, and that Orsquel's GET resource fault keeps
 * control and NUL characters out of its reason.
 */
#include "plugins/tests/orsquel/orsquel.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "plugins/tests/testing/service_message.h"

namespace testsvc {
namespace {

// Each element starts with ">", which proves the time is appended, not set. -1 is one second
// before the epoch, so it gives 23:59:59Z.
TEST(FormatTimeOfDay, WritesUtcHoursMinutesSecondsAndAppends) {
  struct Case {
    std::time_t time;
    std::u16string want;
  } cases[] = {
      {0, u"00:00:00Z"},
      {86399, u"23:59:59Z"},
      {1700000000, u"22:13:20Z"},
      {-1, u"23:59:59Z"},
  };
  for (const Case& c : cases) {
    xml::XmlElement e(u"time");
    e.SetText(u">");
    EXPECT_TRUE(FormatTimeOfDay(c.time, e));
    EXPECT_EQ(e.GetText(), u">" + c.want);
  }
}

// A path with a control character (decoded from "%01" by the server) is named
// in the reason with U+FFFD in its place.
TEST(Orsquel, ResourceFaultsKeepTheReasonWritable) {
  const ComPtr<testsvc_testing::ServiceMessage> m =
      com::MakeComObject<testsvc_testing::ServiceMessage>();
  const ComPtr<Orsquel> service = com::MakeComObject<Orsquel>();
  // The explicit length of 5 keeps the embedded NUL that a plain literal would cut off. The path
  // is not "/getTime", so a Sender fault is set and no body is written.
  Bstr svc(u"/soap12/test-doc"), path(std::u16string(u"/\x01x\0y", 5)), query(u"");
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(service->OnProcessSoapGet(m->AsArgument(), svc.Get(), path.Get(), query.Get(), &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  ASSERT_EQ(m->faults.size(), 1u);
  EXPECT_EQ(m->faults[0].code, u"Sender");
  EXPECT_EQ(m->faults[0].text, u"Resource '/\uFFFDx\uFFFDy' not available (HTTP Method: GET).");
  EXPECT_FALSE(m->body_set);
}

}  // namespace
}  // namespace testsvc
