/*
 * Checks WAV encoding, decoding, reading from disk and recording to disk against files that are
 * mostly put together byte by byte in memory. chunk and fmt_body make the pieces, riff wraps them
 * with a matching size, and decodes hands the result to the decoder, so a test can spoil one field
 * while the sizes around it still agree. The tests that touch the disk each work in a temporary
 * folder of their own and look at what is left in it.
 */
#include "tools/kel-hal-host/wav_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <dirent.h>
#include <limits>

#include "tests/support/temp_dir.h"
#include "tools/kel-hal-host/wav_writer.h"

namespace kel::halhost {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The size field holds the body length without the pad byte, as RIFF requires: a body of 3 bytes
// gives 4 + 4 + 3 + 1 = 12 bytes with a size of 3. id has to point to at least four characters.
Bytes chunk(const char* id, const Bytes& body, bool pad = true) {
  Bytes b(id, id + 4);
  put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && (body.size() & 1)) b.push_back(0);
  return b;
}
// Block align and byte rate are derived, so they agree with the other fields: 2 channels of 16
// bits at 44100 Hz give 4 and 176400. The body is 16 bytes long, with the tag at offset 0,
// channels at 2, rate at 4, byte rate at 8, align at 12 and bits at 14; tests below patch by these
// offsets.
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes b;
  const uint16_t align = uint16_t(channels * bits / 8);
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * align);
  put16(b, align);
  put16(b, bits);
  return b;
}
// The RIFF size leaves out its own 8 header bytes. For valid_pcm16 it is 4 for the form, 24 for
// the fmt chunk and 16 for the data chunk, 44 in all, in a file of 52 bytes.
Bytes riff(const std::vector<Bytes>& chunks, const char* form = "WAVE") {
  Bytes body(form, form + 4);
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b{'R', 'I', 'F', 'F'};
  put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Two stereo 16-bit frames.
Bytes pcm16_data() {
  Bytes d;
  for (int16_t v : {int16_t(16384), int16_t(-16384), int16_t(32767), int16_t(-32768)}) put16(d, uint16_t(v));
  return d;
}
Bytes valid_pcm16() { return riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", pcm16_data())}); }

// Both results are copied out even when decoding fails, which lets a test check that a refused
// file gave a reason and no samples.
bool decodes(const Bytes& b, WavAudio* out = nullptr, std::string* error = nullptr) {
  WavAudio audio;
  std::string why;
  const bool ok = WavFile::decode(b.data(), b.size(), &audio, &why);
  if (out) *out = audio;
  if (error) *error = why;
  return ok;
}

TEST(WavFile, FloatHeaderIsByteExact) {
  const float samples[2] = {0.5f, -1.0f};
  const Bytes file = WavFile::encode(WavFormat{2, 48000, WavSampleFormat::kFloat32}, samples, 1);
  // One stereo float frame is 8 bytes, so the RIFF size is 36 + 8 = 44, the byte rate 48000 * 8 =
  // 384000 (0x0005DC00) and the block align 8, all little-endian.
  const Bytes expected = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                          3, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xDC, 0x05, 0, 8, 0, 32, 0, 'd', 'a', 't', 'a', 8, 0,
                          0, 0, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0xBF};
  EXPECT_EQ(file, expected);
}

TEST(WavFile, EveryLayoutRoundTrips) {
  struct Case {
    WavSampleFormat layout;
    uint16_t channels;
    // The largest error allowed per sample: none for float, one quantisation step for the integer
    // layouts.
    float tolerance;
  };
  const Case cases[] = {
      {WavSampleFormat::kFloat32, 1, 0.0f},
      {WavSampleFormat::kFloat32, 3, 0.0f},
      {WavSampleFormat::kPcm16, 2, 1.0f / 32768},
      {WavSampleFormat::kPcm24, 5, 1.0f / 8388608},
  };
  for (const Case& c : cases) {
    std::vector<float> samples;
    for (int i = 0; i < 100 * c.channels; ++i) samples.push_back(float(std::sin(i * 0.1)) * 0.9f);
    // Both ends of the range are forced in, because +1.0 has no exact integer code: the highest
    // 16-bit value, 32767, reads back as 32767/32768, one step short and just within the
    // tolerance.
    samples[0] = 1.0f;
    samples[1 % samples.size()] = -1.0f;
    const WavFormat format{c.channels, 96000, c.layout};
    const Bytes file = WavFile::encode(format, samples.data(), 100);
    WavAudio audio;
    std::string error;
    ASSERT_TRUE(decodes(file, &audio, &error)) << error;
    EXPECT_EQ(audio.format.channels, c.channels);
    EXPECT_EQ(audio.format.sample_rate, 96000u);
    EXPECT_EQ(audio.format.sample_format, c.layout);
    ASSERT_EQ(audio.samples.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(audio.samples[i], samples[i], c.tolerance) << i;
  }
}

TEST(WavFile, IntegerSamplesMapToFullScale) {
  WavAudio audio;
  ASSERT_TRUE(decodes(valid_pcm16(), &audio));
  ASSERT_EQ(audio.frames(), 2u);
  // The divisor is 32768 for both signs, so 16384 gives exactly 0.5 and -32768 exactly -1.0.
  EXPECT_EQ(audio.samples[0], 0.5f);
  EXPECT_EQ(audio.samples[1], -0.5f);
  EXPECT_EQ(audio.samples[3], -1.0f);

  // Two little-endian 24-bit samples at the ends of the range: 0x800000 is -8388608 and gives
  // -1.0, 0x7FFFFF is 8388607 and falls one step short of 1.0, hence the tolerance below.
  Bytes data{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
  WavAudio a24;
  ASSERT_TRUE(decodes(riff({chunk("fmt ", fmt_body(1, 1, 8000, 24)), chunk("data", data)}), &a24));
  ASSERT_EQ(a24.samples.size(), 2u);
  EXPECT_EQ(a24.samples[0], -1.0f);
  EXPECT_NEAR(a24.samples[1], 1.0f, 1e-6);
}

TEST(WavFile, EveryTruncationIsRefused) {
  const Bytes file = valid_pcm16();
  ASSERT_TRUE(decodes(file));
  // Cuts of 0 to 51 bytes are tried. The one at 36 ends exactly after the fmt chunk, so no chunk
  // is broken there, yet the file must still be refused.
  for (size_t n = 0; n < file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + long(n));
    std::string error;
    EXPECT_FALSE(decodes(cut, nullptr, &error)) << "cut at " << n;
    EXPECT_FALSE(error.empty());
  }
}

TEST(WavFile, MalformedFilesAreRefused) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const Bytes data = pcm16_data();
  const Bytes fmt = chunk("fmt ", fmt_body(1, 2, 44100, 16));
  // Overwrites width bytes of an otherwise valid fmt body at offset, low byte first, and leaves
  // the fields derived from it alone, so the header contradicts itself or holds a value that is
  // not supported.
  auto with_fmt_field = [&](size_t offset, uint32_t value, int width) {
    Bytes body = fmt_body(1, 2, 44100, 16);
    for (int i = 0; i < width; ++i) body[offset + size_t(i)] = uint8_t(value >> (8 * i));
    return riff({chunk("fmt ", body), chunk("data", data)});
  };
  Bytes garbage(64, 0xA5);
  // Bytes 40 to 43 are the size of the data chunk: they follow 12 bytes of RIFF header, 24 of fmt
  // chunk and the 4 of the chunk id.
  Bytes huge_chunk = valid_pcm16();
  huge_chunk[40] = 0xFF;  // the data chunk claims far more than the file holds
  huge_chunk[41] = 0xFF;
  huge_chunk[42] = 0xFF;
  huge_chunk[43] = 0x7F;
  Bytes small_riff = valid_pcm16();
  small_riff[4] = 3;
  small_riff[5] = small_riff[6] = small_riff[7] = 0;
  // The RIFF size counts these three bytes, but they are too few for the 8-byte header of another
  // chunk.
  Bytes stray = riff({fmt, chunk("data", data), Bytes{1, 2, 3}});
  // The extensible form adds a length of 22 to the 16-byte body, then 2 bytes of valid bits, 4 of
  // channel mask and 16 of sub-format, which makes 40 bytes.
  Bytes ext = fmt_body(0xFFFE, 2, 44100, 16);
  put16(ext, 22);
  put16(ext, 16);
  put32(ext, 3);
  const Bytes guid_tail{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  Bytes bad_guid = ext;
  bad_guid.insert(bad_guid.end(), guid_tail.begin(), guid_tail.end());
  // Only the last byte differs, so a decoder that compared just the start of the sub-format would
  // wrongly accept it.
  bad_guid[bad_guid.size() - 1] = 0x72;
  Bytes bad_valid_bits = ext;
  bad_valid_bits.insert(bad_valid_bits.end(), guid_tail.begin(), guid_tail.end());
  // Offset 18 is the low byte of the valid bits, after the 16-byte body and the 2-byte extension
  // length; 17 exceeds the 16 bits of the container.
  bad_valid_bits[18] = 17;
  // Data lengths are chosen so that the named fault is the one tested: 300 channels of 16 bits get
  // 600 bytes, one whole frame, while "partial frame" gets 6 bytes against frames of 4.
  const Case cases[] = {
      {"garbage", garbage},
      {"not RIFF", [&] { Bytes b = valid_pcm16(); b[0] = 'X'; return b; }()},
      {"not WAVE", riff({fmt, chunk("data", data)}, "AVI ")},
      {"RIFF size below 4", small_riff},
      {"fmt too short", riff({chunk("fmt ", Bytes(14, 0)), chunk("data", data)})},
      {"ADPCM", with_fmt_field(0, 2, 2)},
      {"8-bit PCM", riff({chunk("fmt ", fmt_body(1, 2, 44100, 8)), chunk("data", data)})},
      {"32-bit PCM", riff({chunk("fmt ", fmt_body(1, 1, 44100, 32)), chunk("data", data)})},
      {"64-bit float", riff({chunk("fmt ", fmt_body(3, 1, 44100, 64)), chunk("data", Bytes(16, 0))})},
      {"no channels", with_fmt_field(2, 0, 2)},
      {"too many channels", riff({chunk("fmt ", fmt_body(1, 300, 44100, 16)), chunk("data", Bytes(600, 0))})},
      {"no rate", with_fmt_field(4, 0, 4)},
      {"wrong byte rate", with_fmt_field(8, 1000, 4)},
      {"wrong block align", with_fmt_field(12, 6, 2)},
      {"partial frame", riff({fmt, chunk("data", Bytes(6, 0))})},
      {"data before fmt", riff({chunk("data", data), fmt})},
      {"two fmt chunks", riff({fmt, fmt, chunk("data", data)})},
      {"two data chunks", riff({fmt, chunk("data", data), chunk("data", data)})},
      {"no data", riff({fmt})},
      {"no fmt", riff({chunk("data", data)})},
      {"chunk past the end", huge_chunk},
      {"stray bytes", stray},
      {"extensible with unknown sub-format", riff({chunk("fmt ", bad_guid), chunk("data", data)})},
      {"extensible with more valid bits than bits", riff({chunk("fmt ", bad_valid_bits), chunk("data", data)})},
  };
  for (const Case& c : cases) {
    std::string error;
    WavAudio audio;
    EXPECT_FALSE(decodes(c.file, &audio, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_TRUE(audio.samples.empty()) << c.name;
  }
}

// The 3-byte LIST chunk is followed by a pad byte; a reader that skipped only 3 bytes would look
// for the fmt chunk one byte too early.
TEST(WavFile, ExtensibleHeaderAndUnknownOddChunksAreRead) {
  Bytes ext = fmt_body(0xFFFE, 1, 48000, 32);
  put16(ext, 22);
  put16(ext, 32);
  put32(ext, 4);
  const Bytes guid{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  ext.insert(ext.end(), guid.begin(), guid.end());
  Bytes data;
  put32(data, 0x3F000000);  // 0.5f
  WavAudio audio;
  std::string error;
  ASSERT_TRUE(decodes(riff({chunk("LIST", Bytes{1, 2, 3}), chunk("fmt ", ext), chunk("data", data)}), &audio, &error))
      << error;
  EXPECT_EQ(audio.format.sample_format, WavSampleFormat::kFloat32);
  ASSERT_EQ(audio.samples.size(), 1u);
  EXPECT_EQ(audio.samples[0], 0.5f);
}

TEST(WavFile, NonFiniteFloatsPlayAsSilenceAndAreCounted) {
  const float samples[4] = {std::numeric_limits<float>::quiet_NaN(), 0.25f, std::numeric_limits<float>::infinity(),
                            -0.25f};
  // The encoder has to store NaN and infinity as they are; it is the decoder that replaces them
  // with 0 and counts them, here 2 of 4.
  const Bytes file = WavFile::encode(WavFormat{1, 48000, WavSampleFormat::kFloat32}, samples, 4);
  WavAudio audio;
  ASSERT_TRUE(decodes(file, &audio));
  EXPECT_EQ(audio.non_finite_samples, 2u);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.0f, 0.25f, 0.0f, -0.25f}));
}

TEST(WavFile, ReadRefusesLinksFoldersAndOversizedFiles) {
  kel::test::TempDir dir;
  const Bytes file = valid_pcm16();
  ASSERT_TRUE(kel::test::write_file(dir.file("a.wav"), std::string(file.begin(), file.end())));
  ASSERT_EQ(::symlink(dir.file("a.wav").c_str(), dir.file("link.wav").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.wav").c_str(), 0755), 0);
  WavAudio audio;
  std::string error;
  EXPECT_TRUE(WavFile::read(dir.file("a.wav"), &audio, &error)) << error;
  // The link leads to the file that was just read successfully, so the refusal can only come from
  // its being a link.
  EXPECT_FALSE(WavFile::read(dir.file("link.wav"), &audio, &error));
  EXPECT_FALSE(WavFile::read(dir.file("folder.wav"), &audio, &error));
  EXPECT_FALSE(WavFile::read(dir.file("missing.wav"), &audio, &error));
  // The limit is one byte below the file's size, and the error must name the limit as the reason.
  EXPECT_FALSE(WavFile::read(dir.file("a.wav"), &audio, &error, file.size() - 1));
  EXPECT_NE(error.find("limit"), std::string::npos) << error;
}

// A folder that can't be opened gives the same empty list as an empty one. Names come in readdir
// order, unsorted, so comparing with a list is reliable only for a single entry.
std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(WavWriter, FileAppearsOnlyWhenFinished) {
  kel::test::TempDir dir;
  const std::string path = dir.file("rec.wav");
  WavWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path, WavFormat{2, 44100, WavSampleFormat::kPcm24}, &error)) << error;
  const float samples[6] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
  ASSERT_TRUE(writer.write(samples, 2, &error)) << error;
  // Continues at sample 4, the third stereo frame; the two writes must join into one run of 3
  // frames.
  ASSERT_TRUE(writer.write(samples + 4, 1, &error)) << error;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The one entry is the unfinished recording under another name, since the final path doesn't
  // exist yet.
  EXPECT_EQ(folder_entries(dir.path()).size(), 1u);
  ASSERT_TRUE(writer.finish(&error)) << error;
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"rec.wav"});
  WavAudio audio;
  ASSERT_TRUE(WavFile::read(path, &audio, &error)) << error;
  EXPECT_EQ(audio.format.sample_format, WavSampleFormat::kPcm24);
  ASSERT_EQ(audio.frames(), 3u);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(audio.samples[i], samples[i], 1.0 / 8388607);
}

TEST(WavWriter, AbandonedRecordingLeavesNothingAndKeepsTheOldFile) {
  kel::test::TempDir dir;
  const std::string path = dir.file("rec.wav");
  ASSERT_TRUE(kel::test::write_file(path, "old"));
  {
    // The writer goes out of scope without finish, so its destructor has to remove the partial
    // recording and leave the earlier file untouched.
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, WavFormat{1, 48000, WavSampleFormat::kFloat32}, &error)) << error;
    const float s = 0.1f;
    ASSERT_TRUE(writer.write(&s, 1, &error));
  }
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"rec.wav"});
  EXPECT_EQ(kel::test::read_file(path), "old");
}

TEST(WavWriter, RefusesFormatsItCannotWrite) {
  kel::test::TempDir dir;
  WavWriter writer;
  std::string error;
  EXPECT_FALSE(writer.open(dir.file("x.wav"), WavFormat{0, 48000, WavSampleFormat::kFloat32}, &error));
  EXPECT_FALSE(writer.open(dir.file("x.wav"), WavFormat{2, 0, WavSampleFormat::kFloat32}, &error));
  EXPECT_FALSE(writer.open(dir.file("missing/x.wav"), WavFormat{2, 48000, WavSampleFormat::kFloat32}, &error));
  // A refused open must not leave a file behind either.
  EXPECT_TRUE(folder_entries(dir.path()).empty());
}

// A frame is 3 channels of 3 bytes, 9 in all, and the 32-bit RIFF size also counts 36 header
// bytes. The three checks together admit only 4294967256: one more frame would overflow the field.
// The sums are made in 64 bits so that they can't wrap.
TEST(WavFile, SizeLimitIsAWholeNumberOfFrames) {
  const WavFormat f{3, 48000, WavSampleFormat::kPcm24};
  const uint32_t limit = WavFile::max_data_bytes(f);
  EXPECT_EQ(limit % 9, 0u);
  EXPECT_LE(uint64_t(limit) + 36, 0xFFFFFFFFull);
  EXPECT_GT(uint64_t(limit) + 36 + 9, 0xFFFFFFFFull);
}

}  // namespace
}  // namespace kel::halhost
