/*
 * Drives the device's IO entry points, read_input and write_mix, against a fake transport that
 * records the calls and delivers as many frames as a test asks for. The sample time passed with a
 * call lets the device notice skipped and split cycles, and the frame count lets it learn the
 * host's real buffer size. Several tests depend on start_client having run first, since the buffer
 * stamp belongs to a started IO session. Time between writes comes from the rig's hand-driven
 * clock, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/stagebox/stagebox_device.h"
#include "tests/driver/stagebox/device_rig.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::DeviceRig;

constexpr uint32_t kIn = 18;
constexpr uint32_t kOut = 14;
constexpr float kPi = 3.1415927f;

// The fake delivers samples of 0.5. With 32 of 64 frames delivered, the fade-out gain at j = 15 is
// (cos(pi / 2) + 1) / 2 = 0.5, and at j = 31 it is 0, so the sound meets the zeroed rest without a
// step. The next full read rises over 32 frames from gain 0 at i = 0.
TEST(StageboxDeviceIo, ShortReadFadesOutZeroesTheRestAndFadesInTheNextFullRead) {
  DeviceRig rig;
  rig.transport->frames_to_deliver.store(32);
  // Prefilled with 9 so that the zeros after the delivered frames must have been written by the
  // device.
  std::vector<float> buffer(64 * kIn, 9.0f);
  rig.device->read_input(buffer.data(), 64, -1.0);
  EXPECT_EQ(rig.device->underruns(), 1u);
  EXPECT_TRUE(rig.device->fade_in_pending());
  for (uint32_t j = 0; j < 32; ++j) {
    const float gain = (std::cos(float(j + 1) * kPi / 32.0f) + 1.0f) / 2.0f;
    for (uint32_t c = 0; c < kIn; ++c) ASSERT_FLOAT_EQ(buffer[j * kIn + c], 0.5f * gain) << j;
  }
  EXPECT_NEAR(buffer[31 * kIn], 0.0f, 1e-7f);  // the last delivered frame is silent
  for (uint32_t i = 32 * kIn; i < 64 * kIn; ++i) ASSERT_EQ(buffer[i], 0.0f);

  // -1 makes the fake deliver whatever is asked for.
  rig.transport->frames_to_deliver.store(-1);
  rig.device->read_input(buffer.data(), 64, -1.0);
  EXPECT_EQ(rig.device->underruns(), 1u);
  EXPECT_FALSE(rig.device->fade_in_pending());
  for (uint32_t i = 0; i < 32; ++i) {
    const float gain = (1.0f - std::cos(float(i) * kPi / 32.0f)) / 2.0f;
    ASSERT_FLOAT_EQ(buffer[i * kIn + 5], 0.5f * gain) << i;
  }
  for (uint32_t i = 32; i < 64; ++i) ASSERT_EQ(buffer[i * kIn], 0.5f);

  rig.device->read_input(buffer.data(), 64, -1.0);
  EXPECT_EQ(buffer[0], 0.5f);  // no fade without a shortfall
}

// With 16 frames the ramp is shortened from 32 to 16, so it still completes within the buffer:
// frame 8 has gain (1 - cos(pi / 2)) / 2 = 0.5, a sample of 0.25. A read that delivers nothing
// also arms the fade.
TEST(StageboxDeviceIo, FadeInOfAShortBufferSpansTheWholeBuffer) {
  DeviceRig rig;
  rig.transport->frames_to_deliver.store(0);
  std::vector<float> buffer(16 * kIn, 1.0f);
  rig.device->read_input(buffer.data(), 16, -1.0);
  for (float s : buffer) ASSERT_EQ(s, 0.0f);
  rig.transport->frames_to_deliver.store(-1);
  rig.device->read_input(buffer.data(), 16, -1.0);
  EXPECT_EQ(buffer[0], 0.0f);
  EXPECT_FLOAT_EQ(buffer[8 * kIn], 0.5f * (1.0f - std::cos(8.0f * kPi / 16.0f)) / 2.0f);
}

// Reads with the same sample time add up to one cycle, so the transport hears of 512 frames once,
// not of 256 twice. The next cycle is then due at 512; arriving at 768 means a gap of 256.
TEST(StageboxDeviceIo, ReadPathReportsSkippedCyclesAndSplitCycles) {
  DeviceRig rig;
  std::vector<float> buffer(512 * kIn);
  rig.device->read_input(buffer.data(), 256, 0.0);
  rig.device->read_input(buffer.data(), 256, 0.0);  // the same cycle, split in two
  EXPECT_EQ(rig.transport->cycle_frames_calls.load(), 1u);
  EXPECT_EQ(rig.transport->last_cycle_frames.load(), 512u);

  rig.device->read_input(buffer.data(), 256, 512.0 + 256.0);  // one 256-frame cycle skipped
  EXPECT_EQ(rig.transport->input_gap_calls.load(), 1u);
  EXPECT_EQ(rig.transport->last_input_gap.load(), 256u);
  EXPECT_EQ(rig.device->input_cycles().gap_events(), 1u);
}

// Such calls return before the transport is reached, and they must not count as underruns either.
TEST(StageboxDeviceIo, NothingIsReadIntoANullBufferOrWithoutFramesOrChannels) {
  DeviceRig rig;
  rig.device->read_input(nullptr, 64, 0.0);
  float one[kIn];
  rig.device->read_input(one, 0, 0.0);
  rig.device->write_mix(nullptr, 64, 0.0);
  EXPECT_EQ(rig.transport->read_calls.load(), 0u);
  EXPECT_EQ(rig.transport->write_calls.load(), 0u);
  EXPECT_EQ(rig.device->underruns(), 0u);
}

// The first write covers 1000 to 1256, so a second one at 1512 leaves 256 frames for the transport
// to fill.
TEST(StageboxDeviceIo, WriteMixHandsTheBufferToTheTransportAndFillsSkippedCycles) {
  DeviceRig rig;
  std::vector<float> buffer(256 * kOut, 0.25f);
  rig.device->write_mix(buffer.data(), 256, 1000.0);
  EXPECT_EQ(rig.transport->write_calls.load(), 1u);
  EXPECT_EQ(rig.transport->last_write_frames.load(), 256u);
  EXPECT_EQ(rig.transport->last_write_channels.load(), kOut);
  EXPECT_EQ(rig.transport->written[0], 0.25f);
  rig.device->write_mix(buffer.data(), 256, 1000.0 + 512.0);
  EXPECT_EQ(rig.transport->output_gap_calls.load(), 1u);
  EXPECT_EQ(rig.transport->last_output_gap.load(), 256u);
  EXPECT_EQ(rig.transport->last_output_gap_channels.load(), kOut);
}

// The 2 ms interval must not replace the earlier 5 ms, and stop_io clears the maximum so the next
// session starts from 0.
TEST(StageboxDeviceIo, LongestIntervalBetweenWritesIsKeptUntilIoStops) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  std::vector<float> buffer(256 * kOut);
  rig.device->write_mix(buffer.data(), 256, -1.0);
  rig.steady_ns.fetch_add(5'000'000);
  rig.device->write_mix(buffer.data(), 256, -1.0);
  rig.steady_ns.fetch_add(2'000'000);
  rig.device->write_mix(buffer.data(), 256, -1.0);
  EXPECT_EQ(rig.device->max_write_gap_ns(), 5'000'000u);
  rig.device->stop_io();
  EXPECT_EQ(rig.device->max_write_gap_ns(), 0u);
}

// Until a write has confirmed the size, the first cycle's 512 replaces the HAL's 256 at once. The
// stamp holds a running number in its upper 32 bits and the frames in its lower 32. The packet
// size is handed to the transport again, here still 64.
TEST(StageboxDeviceIo, LargerCyclesThanTheHalBufferAreAdoptedAtOnceWhileUnconfirmed) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  ASSERT_EQ(rig.device->buffer_frames(), 256u);
  const uint32_t packet_calls = rig.transport->packet_frames_calls.load();
  std::vector<float> buffer(512 * kOut);
  rig.device->write_mix(buffer.data(), 512, 0.0);
  EXPECT_EQ(rig.device->buffer_frames(), 512u);
  EXPECT_TRUE(rig.device->buffer_confirmed());
  EXPECT_EQ(rig.transport->last_packet_frames.load(), 64u);
  EXPECT_EQ(rig.transport->packet_frames_calls.load(), packet_calls + 1);
  EXPECT_EQ(rig.transport->last_host_buffer_frames.load(), 512u);
  EXPECT_EQ(rig.device->buffer_stamp(), (uint64_t(1) << 32) | 512u);
}

// A single odd cycle only becomes the candidate; the second 512 in a row is adopted, clears the
// candidate and raises the stamp's number to 2.
TEST(StageboxDeviceIo, OnceConfirmedANewSizeMustBeSeenTwice) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  std::vector<float> buffer(512 * kOut);
  rig.device->write_mix(buffer.data(), 256, 0.0);  // the HAL size: confirmed and stamped
  EXPECT_TRUE(rig.device->buffer_confirmed());
  EXPECT_EQ(rig.device->buffer_stamp(), (uint64_t(1) << 32) | 256u);

  rig.device->write_mix(buffer.data(), 512, 256.0);
  EXPECT_EQ(rig.device->buffer_frames(), 256u);
  EXPECT_EQ(rig.device->buffer_candidate(), 512u);
  rig.device->write_mix(buffer.data(), 512, 768.0);
  EXPECT_EQ(rig.device->buffer_frames(), 512u);
  EXPECT_EQ(rig.device->buffer_candidate(), 0u);
  EXPECT_EQ(rig.device->buffer_stamp(), (uint64_t(2) << 32) | 512u);

  rig.device->write_mix(buffer.data(), 8, 1280.0);  // out of range: never a candidate
  EXPECT_EQ(rig.device->buffer_candidate(), 0u);
  EXPECT_EQ(rig.device->buffer_frames(), 512u);
}

// The size is confirmed even without start_client, but the stamp stays 0, so a non-zero stamp
// implies a started session.
TEST(StageboxDeviceIo, ConfirmationWithoutIoStartLeavesNoStamp) {
  DeviceRig rig;
  std::vector<float> buffer(256 * kOut);
  rig.device->write_mix(buffer.data(), 256, -1.0);
  EXPECT_TRUE(rig.device->buffer_confirmed());
  EXPECT_EQ(rig.device->buffer_stamp(), 0u);
}

// A second is counted in IO operations: 48000 / 256 = 187 in whole numbers. The loop from 1 stops
// at 186, one short, so the line must still be absent. After the state turns to Owner, another 187
// operations add nothing.
TEST(StageboxDeviceIo, OwnershipNoticeComesOncePerSecondOfIoWhileDenied) {
  DeviceRig rig;
  rig.transport->set_error("owned by 10.0.0.5:6138 uid=7");
  rig.transport->return_state_value.store(uint8_t(ReturnState::Denied));
  std::vector<float> buffer(256 * kOut);
  const std::string line = "StageboxDevice: выходы у другого хозяина — owned by 10.0.0.5:6138 uid=7";
  for (int i = 1; i < 187; ++i) {
    rig.device->count_io_op();
    rig.device->write_mix(buffer.data(), 256, -1.0);
  }
  rig.device->report_io_notices();
  EXPECT_FALSE(rig.log.has(line));
  rig.device->count_io_op();  // io_ops 187 = 48000 / 256
  rig.device->write_mix(buffer.data(), 256, -1.0);
  rig.device->report_io_notices();
  EXPECT_EQ(rig.log.count(line), 1u);

  rig.transport->return_state_value.store(uint8_t(ReturnState::Owner));
  for (int i = 0; i < 187; ++i) {
    rig.device->count_io_op();
    rig.device->write_mix(buffer.data(), 256, -1.0);
  }
  rig.device->report_io_notices();
  EXPECT_EQ(rig.log.count(line), 1u);
}

// The remainders mix the rare paths into ordinary cycles: short reads with their fades, changing
// write sizes, and time jumps of 768 that skip 512 frames. 400 operations also pass the 187 at
// which the denied notice falls due. report_io_notices stays out of the loop, as the claim covers
// only the IO thread's calls.
TEST(StageboxDeviceIo, IoThreadOperationsAllocateNothing) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
  rig.transport->return_state_value.store(uint8_t(ReturnState::Denied));
  std::vector<float> in(512 * kIn);
  std::vector<float> out(512 * kOut);
  // Created after the buffers, so that their own allocations are not counted.
  test::AllocationCounter counter;
  double t = 0.0;
  for (int i = 0; i < 400; ++i) {
    rig.transport->frames_to_deliver.store(i % 7 == 0 ? 100 : -1);
    rig.device->count_io_op();
    rig.device->read_input(in.data(), 256, t);
    rig.device->write_mix(out.data(), i % 5 == 0 ? 480 : 256, t);
    t += (i % 9 == 0) ? 768.0 : 256.0;
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kel::driver
