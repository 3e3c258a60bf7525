/*
 * Exercises writing an image to a card and reading it back. Most tests call write_image_to with a
 * device in memory that can lose capacity, stop accepting data or alter the image file between the
 * write and check passes. Others go through write_image_to_device with files, descriptors and a
 * loop device, or through the command line with its progress file. The fixture prepares each image
 * both raw and gzipped, and make_image must run before a test uses either path.
 */
#include "panel/flash/image_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "panel/flash/progress_throttle.h"
#include "panel/flash/write_image_cli.h"
#include "tests/panel/flash/card_image_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::driver::flash {
namespace {

// A disk in memory, kept as 512-byte sectors so that a large reported size costs nothing.
class WriterFakeDevice : public platform::IRawDevice {
 public:
  // Left at 0, the size does not limit the write: tests that never set it still write whole
  // images.
  uint64_t reported_size = 0;
  uint64_t wrap_at = 0;         // a fake-capacity card: offsets wrap around this many bytes
  uint64_t writes_left = ~0ull; // a pulled card: writes fail once this many bytes went in
  std::function<void()> on_first_rewind;  // runs when the check pass starts
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // offset, length

  ssize_t write(const void* buf, size_t len) override {
    if (writes_left == 0) return 0;
    // The write that crosses the limit is shortened, and the following one returns 0. With 10
    // bytes left, a 16-byte write stores 10.
    len = size_t(std::min<uint64_t>(len, writes_left));
    writes_left -= len;
    // Records the offset the writer asked for, before any wrapping, so tests can judge order and
    // placement.
    writes.emplace_back(pos_, len);
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) put(pos_ + i, p[i]);
    pos_ += len;
    return ssize_t(len);
  }
  ssize_t read(void* buf, size_t len) override {
    auto* p = static_cast<uint8_t*>(buf);
    // Reads never come up short and there is no end of device, so the caller has to know how much
    // to check.
    for (size_t i = 0; i < len; ++i) p[i] = get(pos_ + i);
    pos_ += len;
    return ssize_t(len);
  }
  bool seek(uint64_t offset) override {
    // The first return to offset 0 from elsewhere marks the start of the check pass. Zeroing a
    // card's tail first would also move the position, so tests using the hook leave reported_size
    // at 0.
    if (offset == 0 && pos_ != 0 && on_first_rewind) {
      auto hook = std::move(on_first_rewind);
      // Cleared before the call, so the hook runs once even if it causes another seek.
      on_first_rewind = nullptr;
      hook();
    }
    pos_ = offset;
    return true;
  }
  uint64_t size() override { return reported_size; }
  void flush_cache() override { ++flushes; }
  void sync() override { ++syncs; }

  std::string contents(uint64_t from, uint64_t len) {
    std::string out(len, '\0');
    for (uint64_t i = 0; i < len; ++i) out[i] = char(get(from + i));
    return out;
  }
  int flushes = 0, syncs = 0;

 private:
  // With wrap_at at 1 MiB, offset 1 MiB + 5 lands on 5 and overwrites what was there; 0 turns
  // wrapping off.
  uint64_t where(uint64_t at) const { return wrap_at ? at % wrap_at : at; }
  void put(uint64_t at, uint8_t v) {
    at = where(at);
    auto& sector = sectors_[at / 512];
    if (sector.empty()) sector.assign(512, '\0');
    sector[at % 512] = char(v);
  }
  uint8_t get(uint64_t at) const {
    at = where(at);
    // Sectors that were never written read as zeros and are not created by reading.
    const auto it = sectors_.find(at / 512);
    return it == sectors_.end() ? 0 : uint8_t(it->second[at % 512]);
  }
  uint64_t pos_ = 0;
  std::map<uint64_t, std::string> sectors_;
};

// A plain image: boot signature, then varied bytes.
std::string writer_test_image(size_t size) {
  std::string image(size, '\0');
  uint32_t x = 99;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // Every byte is pseudo-random, so the gzipped file stays about as large as the image, and one
    // MiB does not repeat another, which the wrapping card test depends on.
    image[i] = char(x >> 24);
  }
  image[510] = char(0x55);
  image[511] = char(0xAA);
  return image;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are initialised from it, and members are built
  // in declaration order.
  test::TempDir dir_;
  std::string raw_ = dir_.file("image.img");
  std::string gz_ = dir_.file("image.img.gz");

  // A failed ASSERT here leaves only this helper; the test is marked failed but its body goes on.
  void make_image(const std::string& bytes) {
    ASSERT_TRUE(test::write_file(raw_, bytes));
    ASSERT_EQ(test::run_tool({"gzip", "-c", "-n", "-1"}, raw_, gz_), 0);
  }
};

TEST_F(ImageWriterTest, WritesPaddedImageAndReadsItBack) {
  const std::string image = writer_test_image((1 << 20) + 100);
  make_image(image);
  WriterFakeDevice device;
  std::vector<std::string> stages;
  uint64_t last_done = 0, last_total = 0;
  std::string error;
  ASSERT_TRUE(write_image_to(gz_, device, [&](uint64_t done, uint64_t total, const std::string& stage) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    last_done = done;
    last_total = total;
  }, &error)) << error;
  EXPECT_EQ(stages, (std::vector<std::string>{"write_image", "verify_image"}));
  // The image is 100 bytes over 1 MiB, so its last block is filled up: 1048676 bytes become
  // 1052672, of which 3996 are padding. Progress counts the padding too.
  const uint64_t padded = (1 << 20) + 4096;
  EXPECT_EQ(last_done, padded);
  EXPECT_EQ(last_total, padded);
  EXPECT_TRUE(device.contents(0, padded) == image + std::string(padded - image.size(), '\0'));
  for (const auto& [offset, len] : device.writes) EXPECT_EQ(len % 4096, 0u) << offset;
  EXPECT_GE(device.flushes, 2);
}

TEST_F(ImageWriterTest, ZeroesTheTailOfALargerCardOnly) {
  const std::string image = writer_test_image(300000);
  make_image(image);
  const uint64_t expected = image.size();
  // The tail is zeroed only when the card exceeds the image by more than 65536 bytes: 365536 is
  // exactly that much and stays as it is, while 366048 is zeroed.
  const struct {
    uint64_t device_size;
    bool zeroed;
  } cases[] = {{8ull << 30, true}, {expected, false}, {expected + 65536, false}, {expected + 65536 + 512, true}};
  for (const auto& c : cases) {
    WriterFakeDevice device;
    device.reported_size = c.device_size;
    std::string error;
    ASSERT_TRUE(write_image_to(gz_, device, nullptr, &error)) << error;
    // The tail begins 65536 bytes before the last 4096 boundary and runs to the last whole sector.
    // For 366048 bytes that is 364544 - 65536 = 299008 up to 365568, or 66560 bytes.
    const uint64_t start = c.device_size / 4096 * 4096 - 65536, end = c.device_size / 512 * 512;
    uint64_t tail_bytes = 0;
    for (const auto& [offset, len] : device.writes)
      if (offset >= start && c.device_size > expected + 65536) tail_bytes += len;
    EXPECT_EQ(tail_bytes, c.zeroed ? end - start : 0) << c.device_size;
    // The tail has to be zeroed before the image is written. In the 366048-byte case it starts at
    // 299008, inside the 300000-byte image, so the opposite order would wipe the image's end.
    EXPECT_EQ(device.writes.empty() ? 1 : device.writes.front().first == 0, !c.zeroed) << c.device_size;
  }
}

TEST_F(ImageWriterTest, FakeCapacityCardFailsTheCheck) {
  make_image(writer_test_image(3 << 20));
  WriterFakeDevice device;
  // Every write succeeds, but the third MiB ends up over the first, so only reading back reveals
  // the loss.
  device.wrap_at = 1 << 20;
  std::string error;
  EXPECT_FALSE(write_image_to(gz_, device, nullptr, &error));
  EXPECT_EQ(error, "проверка не сошлась: флешка записала не то, что в образе (неисправна или подделка ёмкости)");
}

TEST_F(ImageWriterTest, PulledCardStopsTheWrite) {
  make_image(writer_test_image(3 << 20));
  WriterFakeDevice device;
  // Lets in one MiB and two more 4096-byte blocks, so the failure comes in the middle of the
  // image.
  device.writes_left = (1 << 20) + 8192;
  std::string error;
  EXPECT_FALSE(write_image_to(gz_, device, nullptr, &error));
  EXPECT_EQ(error, "запись на флешку оборвалась (её вынули?)");
  // What was already accepted is synced even though the write failed.
  EXPECT_GE(device.syncs, 1);
}

TEST_F(ImageWriterTest, ImageChangedBetweenThePassesIsNeverSuccess) {
  const std::string image = writer_test_image(3 << 20);
  const struct {
    const char* what;
    bool gzip;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"gzip cut", true, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
      {"gzip emptied", true, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"raw cut", false, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1 << 20), 0); }},
      {"raw grown", false, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), (3 << 20) + 8192), 0); }},
  };
  for (const auto& c : cases) {
    // Rebuilds both files each round, since the previous case has changed one of them.
    make_image(image);
    const std::string path = c.gzip ? gz_ : raw_;
    WriterFakeDevice device;
    // The card already holds the full image at this point; only the file that the check pass reads
    // has changed.
    device.on_first_rewind = [&] { c.change(path); };
    std::string error;
    EXPECT_FALSE(write_image_to(path, device, nullptr, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST_F(ImageWriterTest, ABrokenGzipImageLeavesTheCardUntouched) {
  const std::string image = writer_test_image(3 << 20);
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"cut in the middle", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 40000), 0); }},
      {"wrong CRC",
       [](const std::string& p) {
         // Inverting the lowest CRC byte guarantees a different value. The deflate data stays
         // valid, so the damage shows only once the whole stream is decoded.
         const std::string crc = test::card_fixture_read_at(p, std::filesystem::file_size(p) - 8, 1);
         ASSERT_TRUE(test::card_fixture_poke(p, std::filesystem::file_size(p) - 8, std::string(1, char(~crc[0]))));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_image(image);
    c.damage(gz_);
    WriterFakeDevice device;
    // On a card this large the tail would be zeroed first, so an empty write list shows that the
    // image was checked before even that step.
    device.reported_size = 8ull << 30;
    std::string error;
    EXPECT_FALSE(write_image_to(gz_, device, nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(device.writes.empty()) << device.writes.size() << " writes";
  }
}

TEST_F(ImageWriterTest, ACardSmallerThanTheImageIsRefusedBeforeWriting) {
  make_image(writer_test_image(3 << 20));
  for (const std::string& path : {gz_, raw_}) {
    SCOPED_TRACE(path);
    WriterFakeDevice device;
    // 2 MiB is 2097152 bytes against the image's 3145728. The size must be known before the first
    // write, for the gzipped file as well as the raw one.
    device.reported_size = 2 << 20;
    std::string error;
    EXPECT_FALSE(write_image_to(path, device, nullptr, &error));
    EXPECT_EQ(error, "образ не поместится на флешку: в образе 3145728 байт, а на флешке 2097152 байт");
    EXPECT_TRUE(device.writes.empty());
  }
}

TEST_F(ImageWriterTest, EmptyImageIsRefused) {
  make_image("");
  WriterFakeDevice device;
  std::string error;
  EXPECT_FALSE(write_image_to(gz_, device, nullptr, &error));
  EXPECT_EQ(error, "образ пуст");
}

TEST_F(ImageWriterTest, DeviceArgumentForms) {
  const std::string image = writer_test_image(5000);
  make_image(image);
  // 5000 bytes take two 4096-byte blocks, so 3192 zeros follow the image.
  const std::string padded = image + std::string(8192 - image.size(), '\0');
  std::string error;

  const std::string out = dir_.file("out.img");
  ASSERT_TRUE(write_image_to_device(gz_, out, nullptr, &error)) << error;
  EXPECT_TRUE(test::read_file(out) == padded);

  const std::string via_fd = dir_.file("fd.img");
  // Opened for reading as well, because the check pass reads back through the same descriptor.
  const int fd = ::open(via_fd.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_image_to_device(gz_, "fd:" + std::to_string(fd), nullptr, &error)) << error;
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0);  // the caller's descriptor stays open
  ::close(fd);
  EXPECT_TRUE(test::read_file(via_fd) == padded);

  // An existing character device is refused, and a malformed descriptor number gets the same text
  // as one that is not open.
  const struct {
    std::string device, error;
  } refused[] = {
      {"/dev/null", "не открыть /dev/null: Block device required"},
      {"/dev/kel-no-such-disk", "не открыть /dev/kel-no-such-disk: No such file or directory"},
      {"fd:999999", "не открыть fd:999999: Bad file descriptor"},
      {"fd:x", "не открыть fd:x: Bad file descriptor"},
  };
  for (const auto& r : refused) {
    error.clear();
    EXPECT_FALSE(write_image_to_device(gz_, r.device, nullptr, &error));
    EXPECT_EQ(error, r.error);
  }
  // A regular output path is created on demand, but a missing name under /dev must not turn into
  // an ordinary file there.
  EXPECT_NE(::access("/dev/kel-no-such-disk", F_OK), 0);
}

TEST_F(ImageWriterTest, CommandLineStatusesAndProgressLines) {
  make_image(writer_test_image(3 << 20));
  const std::string progress = dir_.file("progress"), out = dir_.file("out.img");
  // A clock that stands still keeps the 200 ms interval from ever passing, so the progress lines
  // do not depend on how fast the test runs.
  const auto fixed = [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); };
  // Missing arguments give status 2 before the progress file is touched, so those cases must come
  // first, while this text is still in place. Failures of the write itself give 1 and an error
  // line, and a repeated option takes its last value.
  ASSERT_TRUE(test::write_file(progress, "untouched\n"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"--write-image", gz_}, 2, "untouched\n"},
      {{"--device", out, "--progress", progress}, 2, "untouched\n"},
      {{"--write-image", gz_, "--device", out, "--progress", progress}, 0,
       std::to_string(3 << 20) + " " + std::to_string(3 << 20) + " verify_image\n"},
      {{"--write-image", dir_.file("missing.img.gz"), "--device", out, "--progress", progress}, 1,
       "0 0 ошибка: не открыть " + dir_.file("missing.img.gz") + "\n"},
      {{"--write-image", "old", "--write-image", raw_, "--device", "/dev/null", "--progress", progress}, 1,
       "0 0 ошибка: не открыть /dev/null: Block device required\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_write_image_cli(c.args, fixed), c.status);
    EXPECT_EQ(test::read_file(progress), c.line);
  }
  EXPECT_NE(::access((progress + ".part").c_str(), F_OK), 0);
}

TEST(ProgressThrottle, FirstLineStageEndsAndEvery200Ms) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle([&now] { return now; });
  EXPECT_TRUE(throttle.should_write(1, 10));
  now += std::chrono::milliseconds(199);
  EXPECT_FALSE(throttle.should_write(2, 10));
  EXPECT_TRUE(throttle.should_write(10, 10));
  // Only 100 ms after the stage-end line, though 299 ms after the first one: the stage-end line
  // restarted the interval. The next step reaches exactly 200 ms, which is enough.
  now += std::chrono::milliseconds(100);
  EXPECT_FALSE(throttle.should_write(3, 10));
  now += std::chrono::milliseconds(100);
  EXPECT_TRUE(throttle.should_write(4, 10));
}

// A loop device stands in for a card when the kernel grants one.
TEST_F(ImageWriterTest, WritesALoopDevice) {
  const std::string image = writer_test_image((2 << 20) + 4096);
  make_image(image);
  const std::string backing = dir_.file("card.bin"), name = dir_.file("loop.txt");
  ASSERT_EQ(test::run_tool({"truncate", "-s", "8M", backing}), 0);
  if (test::run_tool({"losetup", "--find", "--show", backing}, {}, name) != 0)
    GTEST_SKIP() << "the kernel grants no loop device here";
  std::string loop = test::read_file(name);
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  std::string error;
  // The result is kept rather than asserted here, because an early exit would leave the loop
  // device attached.
  const bool ok = write_image_to_device(gz_, loop, nullptr, &error);
  const std::string decoded = dir_.file("decoded.img"), prefix = dir_.file("prefix.bin");
  // The device is 8 MiB, so only its first image.size() bytes are compared; -1 marks a step that
  // failed before the comparison.
  const int cmp = ok && test::run_tool({"gzip", "-dc"}, gz_, decoded) == 0 &&
                          test::run_tool({"head", "-c", std::to_string(image.size()), loop}, {}, prefix) == 0
                      ? test::run_tool({"cmp", decoded, prefix})
                      : -1;
  test::run_tool({"losetup", "-d", loop});
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(cmp, 0);
}

}  // namespace
}  // namespace kel::driver::flash
