/*
 * Checks how a page is prepared for use and how its sequence moves when a snapshot is written.
 * Stamping wipes a page whose magic or size is wrong and returns true, but leaves a matching one
 * alone and returns false. A publication adds 2 to an even sequence: begin makes it odd for the
 * copy and end makes it even again.
 */
#include "common/telemetry/telemetry_page_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/common/telemetry_test_pages.h"

namespace {

using kel::driver::TelemetryPage;
using kel::driver::TelemetryPageHeader;

std::unique_ptr<TelemetryPage> stamped_page(uint32_t sequence) {
  auto page = std::make_unique<TelemetryPage>();
  page->header = TelemetryPageHeader::stamped();
  page->header.sequence = sequence;
  return page;
}

TEST(TelemetryPageWriter, ForeignPageIsZeroedAndStamped) {
  struct Case {
    uint64_t magic;
    uint32_t size;
  };
  // An empty page, one whose magic ends in 31 instead of 32, and one with the right magic but
  // another size.
  const Case cases[] = {{0, 0}, {0x4B454C5453484D31ull, 8704}, {TelemetryPageHeader::kMagic, 8192}};
  for (const Case& c : cases) {
    auto page = std::make_unique<TelemetryPage>();
    // A non-zero fill, so that any byte the stamping fails to clear shows.
    std::memset(static_cast<void*>(page.get()), 0xA5, sizeof *page);
    page->header.magic = c.magic;
    page->header.size = c.size;
    EXPECT_TRUE(kel::driver::stamp_telemetry_page(page.get()));
    const TelemetryPageHeader want = TelemetryPageHeader::stamped();
    EXPECT_EQ(std::memcmp(&page->header, &want, sizeof want), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(page.get());
    for (size_t i = 128; i < sizeof *page; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST(TelemetryPageWriter, PageWithRightMagicAndSizeKeepsItsContentUntilThePublication) {
  auto page = stamped_page(6);
  // Another version alone does not make the page foreign; the publication raises it to 2.
  page->header.version = 1;
  page->snapshot = kel::test::snapshot_for(5);
  EXPECT_FALSE(kel::driver::stamp_telemetry_page(page.get()));
  EXPECT_EQ(page->header.version, 1u);
  EXPECT_EQ(page->header.sequence, 6u);
  EXPECT_EQ(page->snapshot.mono_ns, 5u);

  EXPECT_EQ(kel::driver::publish_telemetry_snapshot(page.get(), kel::test::snapshot_for(9)), 8u);
  EXPECT_EQ(page->header.version, 2u);
  EXPECT_TRUE(kel::test::consistent(page->snapshot));
  EXPECT_EQ(page->snapshot.mono_ns, 9u);
}

TEST(TelemetryPageWriter, SequenceIsOddDuringTheCopyAndEvenAfter) {
  auto page = stamped_page(0);
  EXPECT_EQ(kel::driver::begin_telemetry_copy(page.get()), 1u);
  EXPECT_EQ(page->header.sequence, 1u);
  EXPECT_EQ(kel::driver::end_telemetry_copy(page.get()), 2u);
  EXPECT_EQ(kel::driver::publish_telemetry_snapshot(page.get(), kel::test::snapshot_for(1)), 4u);
}

TEST(TelemetryPageWriter, OddSequenceLeftByAStoppedWriterIsEvenedFirst) {
  // 7 is first evened to 8, then made odd for the new copy: 9, and 10 at the end.
  auto page = stamped_page(7);
  EXPECT_EQ(kel::driver::begin_telemetry_copy(page.get()), 9u);
  EXPECT_EQ(kel::driver::end_telemetry_copy(page.get()), 10u);
}

}  // namespace
