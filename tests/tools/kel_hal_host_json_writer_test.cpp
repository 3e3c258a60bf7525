/*
 * Checks the exact text the JSON writer produces for nesting, escaping and numbers, and how
 * four-character codes are printed.
 */
#include "tools/kel-hal-host/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/coreaudio/four_cc.h"

namespace kel::halhost {
namespace {

TEST(JsonWriter, NestedContainersGetCommasOnlyBetweenElements) {
  JsonWriter j;
  j.begin_object();
  j.field("a", 1);
  j.key("b");
  j.begin_array();
  j.value(true);
  j.begin_object();
  j.end_object();
  j.null();
  j.end_array();
  j.field("c", -2.5);
  j.end_object();
  EXPECT_EQ(j.text(), R"({"a":1,"b":[true,{},null],"c":-2.5})");
}

TEST(JsonWriter, StringsAreEscaped) {
  JsonWriter j;
  j.value(std::string("In \"1\"\\\n\t\x01\x7f"));
  EXPECT_EQ(j.text(), R"("In \"1\"\\\n\t\u0001\u007f")");
}

TEST(JsonWriter, NonFiniteNumbersBecomeNull) {
  JsonWriter j;
  j.begin_array();
  j.value(std::numeric_limits<double>::infinity());
  j.value(std::numeric_limits<double>::quiet_NaN());
  // The largest 64-bit value must keep all its digits; as a double it would round up to
  // 18446744073709551616.
  j.value(uint64_t(18446744073709551615ull));
  j.value(int32_t(-7));
  j.end_array();
  EXPECT_EQ(j.text(), "[null,null,18446744073709551615,-7]");
}

TEST(JsonWriter, FourCharacterCodesPrintAsTextOrNumber) {
  EXPECT_EQ(four_cc_string(kel::platform::four_cc("stop")), "stop");
  EXPECT_EQ(four_cc_string(kel::platform::four_cc("pft ")), "pft ");
  // The bytes 80 00 00 04 are not printable text, so the code appears as a decimal number.
  EXPECT_EQ(four_cc_string(0x80000004u), "2147483652");
  EXPECT_EQ(four_cc_string(0), "0");
}

}  // namespace
}  // namespace kel::halhost
