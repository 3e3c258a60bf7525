/*
 * Turns WAV file images into float samples and back. read() loads a regular file and hands its
 * bytes to decode(), which checks the RIFF frame, walks the chunks, lets parse_fmt() settle the
 * layout and only then converts the samples. In the other direction encode() joins header() and
 * encode_samples(), which can also be called apart when audio arrives in blocks. Errors travel as
 * a false result plus an optional text, and nothing is kept between calls.
 */
#include "tools/kel-hal-host/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kel::halhost {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The 14 bytes that follow the format tag in the sub-format GUID of an extensible header.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Building the value from single bytes gives the same result on any host byte order and needs no
// alignment of p.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

void put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(uint8_t(x));
  v->push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(uint8_t(x >> (8 * i)));
}
void put_tag(std::vector<uint8_t>* v, const char* tag) { v->insert(v->end(), tag, tag + 4); }

// The attribute makes the compiler check the arguments against the format; it needs this separate
// declaration.
bool fail(std::string* error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Always returns false, so a caller can report and leave in one statement. A null error drops the
// text, and one longer than 255 characters is cut.
bool fail(std::string* error, const char* fmt, ...) {
  if (error) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    *error = text;
  }
  return false;
}

// Printable form of a chunk id for error texts.
std::string chunk_name(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
  return s;
}

struct FmtChunk {
  WavFormat format;
  uint32_t block_align = 0;
};

// Fills out only after every check has passed. The order matters: the size check guards the fixed
// fields, and an extensible tag is resolved to the real one before the layout is chosen.
bool parse_fmt(const uint8_t* p, uint32_t size, FmtChunk* out, std::string* error) {
  if (size < 16) return fail(error, "fmt chunk of %u bytes is shorter than 16", size);
  uint16_t tag = le16(p);
  const uint16_t channels = le16(p + 2);
  const uint32_t rate = le32(p + 4);
  const uint32_t byte_rate = le32(p + 8);
  const uint16_t block_align = le16(p + 12);
  const uint16_t bits = le16(p + 14);
  if (tag == kTagExtensible) {
    if (size < 40) return fail(error, "extensible fmt chunk of %u bytes is shorter than 40", size);
    const uint16_t extra = le16(p + 16);
    const uint16_t valid_bits = le16(p + 18);
    // The 16 basic bytes, the 2-byte count read here and these 22 extra bytes make up the 40
    // required above.
    if (extra < 22) return fail(error, "extensible fmt chunk declares %u extra bytes, fewer than 22", extra);
    // Fewer valid bits than the container holds are accepted, for example 20 in 24; decoding still
    // scales by the full container width.
    if (valid_bits == 0 || valid_bits > bits)
      return fail(error, "extensible fmt chunk has %u valid bits in %u-bit samples", valid_bits, bits);
    // The first two bytes of the sub-format hold the real tag and the other 14 must match the
    // fixed tail. An inner tag that is itself extensible would resolve nothing, so it is refused.
    if (std::memcmp(p + 26, kGuidTail, sizeof kGuidTail) != 0 || le16(p + 24) == kTagExtensible)
      return fail(error, "extensible fmt chunk names an unknown sub-format");
    tag = le16(p + 24);
  }
  WavSampleFormat layout;
  if (tag == kTagPcm && bits == 16) {
    layout = WavSampleFormat::kPcm16;
  } else if (tag == kTagPcm && bits == 24) {
    layout = WavSampleFormat::kPcm24;
  } else if (tag == kTagFloat && bits == 32) {
    layout = WavSampleFormat::kFloat32;
  } else if (tag == kTagPcm || tag == kTagFloat) {
    return fail(error, "%u-bit %s samples are not supported (16/24-bit PCM or 32-bit float)", bits,
                tag == kTagPcm ? "PCM" : "float");
  } else {
    return fail(error, "format tag 0x%04x is not PCM or float", tag);
  }
  if (channels == 0 || channels > WavFile::kMaxChannels)
    return fail(error, "%u channels (1 to %u are supported)", channels, WavFile::kMaxChannels);
  if (rate == 0 || rate > WavFile::kMaxSampleRate) return fail(error, "sample rate %u Hz is out of range", rate);
  // Two channels of 24 bits must give 2 x 3 = 6. Since neither factor can be zero here, a block
  // align that passes is never zero, which the modulo in decode() relies on.
  const uint32_t expected_align = uint32_t(channels) * wav_bytes_per_sample(layout);
  if (block_align != expected_align)
    return fail(error, "block align %u does not match %u channels of %u bits", block_align, channels, bits);
  if (uint64_t(byte_rate) != uint64_t(block_align) * rate)
    return fail(error, "byte rate %u does not match %u Hz x %u bytes", byte_rate, rate, block_align);
  out->format.channels = channels;
  out->format.sample_rate = rate;
  out->format.sample_format = layout;
  out->block_align = block_align;
  return true;
}

float decode_sample(WavSampleFormat layout, const uint8_t* p) {
  switch (layout) {
    case WavSampleFormat::kPcm16:
      return float(int16_t(le16(p))) / 32768.0f;
    case WavSampleFormat::kPcm24: {
      int32_t v = int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16));
      // Extends the sign of a 24-bit value: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if (v & 0x800000) v -= 0x1000000;
      return float(v) / 8388608.0f;
    }
    case WavSampleFormat::kFloat32: {
      const uint32_t bits = le32(p);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
  }
  return 0.0f;
}

}  // namespace

// out is emptied first and assigned only at the very end, so a failure at any step leaves no
// partial audio behind.
bool WavFile::decode(const uint8_t* data, size_t size, WavAudio* out, std::string* error) {
  *out = WavAudio{};
  if (!data || size < 12) return fail(error, "%zu bytes are too few for a RIFF header", size);
  if (std::memcmp(data, "RIFF", 4) != 0) return fail(error, "not a RIFF file");
  if (std::memcmp(data + 8, "WAVE", 4) != 0) return fail(error, "RIFF file is not of form WAVE");
  const uint32_t riff_size = le32(data + 4);
  if (riff_size < 4) return fail(error, "RIFF size %u is too small", riff_size);
  // The RIFF size leaves out the 8 bytes of tag and size before it. The sum is 64-bit so that a
  // size near the 32-bit maximum cannot wrap. Bytes past this end are ignored, since only a file
  // shorter than it is refused.
  const uint64_t riff_end = uint64_t(riff_size) + 8;
  if (riff_end > size) return fail(error, "file is truncated: RIFF size %u needs %llu bytes, file has %zu", riff_size,
                                   static_cast<unsigned long long>(riff_end), size);

  FmtChunk fmt;
  bool have_fmt = false, have_data = false;
  uint64_t data_offset = 0, data_bytes = 0;
  uint64_t pos = 12;
  // Walks the chunks by their declared sizes. Chunks other than fmt and data are stepped over, but
  // their sizes must still fit.
  while (pos < riff_end) {
    if (riff_end - pos < 8) return fail(error, "%llu stray bytes after the last chunk",
                                        static_cast<unsigned long long>(riff_end - pos));
    const uint8_t* head = data + pos;
    const uint32_t chunk_size = le32(head + 4);
    const uint64_t body = pos + 8;
    // The check above guarantees body <= riff_end, so this subtraction cannot underflow.
    if (chunk_size > riff_end - body)
      return fail(error, "chunk '%s' of %u bytes runs past the end of the file", chunk_name(head).c_str(), chunk_size);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (have_fmt) return fail(error, "more than one fmt chunk");
      if (!parse_fmt(data + body, chunk_size, &fmt, error)) return false;
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      // The frame size used just below comes from the fmt chunk, so that chunk has to be parsed
      // first.
      if (!have_fmt) return fail(error, "data chunk comes before the fmt chunk");
      if (have_data) return fail(error, "more than one data chunk");
      if (chunk_size % fmt.block_align != 0)
        return fail(error, "data chunk of %u bytes is not a whole number of %u-byte frames", chunk_size, fmt.block_align);
      data_offset = body;
      data_bytes = chunk_size;
      have_data = true;
    }
    // Chunks start on even offsets: a 5-byte chunk whose body is at 20 puts the next one at 26,
    // not 25.
    pos = body + chunk_size + (chunk_size & 1u);
    // An odd-sized last chunk may lack its pad byte.
    if (pos > riff_end) pos = riff_end;
  }
  if (!have_fmt) return fail(error, "no fmt chunk");
  if (!have_data) return fail(error, "no data chunk");

  const uint32_t bytes_per_sample = wav_bytes_per_sample(fmt.format.sample_format);
  // Divides without remainder, because the data size was checked to be a multiple of the block
  // align.
  const size_t count = size_t(data_bytes / bytes_per_sample);
  WavAudio audio;
  audio.format = fmt.format;
  audio.samples.resize(count);
  const uint8_t* src = data + data_offset;
  for (size_t i = 0; i < count; ++i) {
    float v = decode_sample(fmt.format.sample_format, src + i * bytes_per_sample);
    // Only the float layout can yield such values. They are replaced and counted, so the caller
    // can report them.
    if (!std::isfinite(v)) {
      v = 0.0f;
      ++audio.non_finite_samples;
    }
    audio.samples[i] = v;
  }
  *out = std::move(audio);
  return true;
}

bool WavFile::read(const std::string& path, WavAudio* out, std::string* error, size_t max_bytes) {
  *out = WavAudio{};
  // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from waiting
  // for a writer when the path is a FIFO, which the type check then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(error, "%s: cannot open (%s)", path.c_str(), std::strerror(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(error, "%s: not a regular file", path.c_str());
  }
  if (uint64_t(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(error, "%s: %lld bytes is more than the limit of %zu", path.c_str(), static_cast<long long>(st.st_size),
                max_bytes);
  }
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t got = 0;
  // read() may deliver less than asked for, so it is repeated. An end of file before the expected
  // size, as when the file shrinks meanwhile, ends the loop and is reported as a short read.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != bytes.size()) return fail(error, "%s: short read (%zu of %zu bytes)", path.c_str(), got, bytes.size());
  // Collected separately so that the path can be put in front of the decoder's text.
  std::string why;
  if (!decode(bytes.data(), bytes.size(), out, &why)) return fail(error, "%s: %s", path.c_str(), why.c_str());
  return true;
}

std::vector<uint8_t> WavFile::header(const WavFormat& format, uint32_t data_bytes) {
  const uint32_t bytes_per_sample = wav_bytes_per_sample(format.sample_format);
  const uint32_t block_align = uint32_t(format.channels) * bytes_per_sample;
  std::vector<uint8_t> h;
  h.reserve(kHeaderBytes);
  put_tag(&h, "RIFF");
  // 36 is the 44-byte header less the first 8 bytes, which the RIFF size does not count. The sum
  // fits 32 bits as long as data_bytes is at most max_data_bytes().
  put32(&h, 36 + data_bytes);
  put_tag(&h, "WAVE");
  put_tag(&h, "fmt ");
  put32(&h, 16);
  put16(&h, format.sample_format == WavSampleFormat::kFloat32 ? kTagFloat : kTagPcm);
  put16(&h, format.channels);
  put32(&h, format.sample_rate);
  put32(&h, format.sample_rate * block_align);
  put16(&h, uint16_t(block_align));
  put16(&h, uint16_t(bytes_per_sample * 8));
  put_tag(&h, "data");
  put32(&h, data_bytes);
  return h;
}

// Appends to out without clearing it, which lets encode() place samples right behind the header.
// Float samples keep their exact bits, including values beyond full scale and NaN.
void WavFile::encode_samples(WavSampleFormat layout, const float* samples, size_t count, std::vector<uint8_t>* out) {
  out->reserve(out->size() + count * wav_bytes_per_sample(layout));
  for (size_t i = 0; i < count; ++i) {
    float v = samples[i];
    if (layout == WavSampleFormat::kFloat32) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      put32(out, bits);
      continue;
    }
    // The comparisons below are false for NaN and would let it reach lrint(), which has no
    // meaningful result for it.
    if (!std::isfinite(v)) v = 0.0f;
    v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
    // Full scale is 2^(bits-1), as in decoding; +1.0 clamps to the largest code.
    if (layout == WavSampleFormat::kPcm16) {
      // +1.0 scales to 32768, one more than int16_t holds, and becomes 32767; -1.0 gives -32768,
      // which fits.
      const long x = std::min(std::lrint(double(v) * 32768.0), 32767L);
      put16(out, uint16_t(int16_t(x)));
    } else {
      // The conversion to unsigned keeps the two's complement bits, so -1 is written as three 0xFF
      // bytes.
      const uint32_t x = uint32_t(int32_t(std::min(std::lrint(double(v) * 8388608.0), 8388607L)));
      out->push_back(uint8_t(x));
      out->push_back(uint8_t(x >> 8));
      out->push_back(uint8_t(x >> 16));
    }
  }
}

std::vector<uint8_t> WavFile::encode(const WavFormat& format, const float* samples, size_t frames) {
  const size_t count = frames * format.channels;
  const uint32_t data_bytes = uint32_t(count * wav_bytes_per_sample(format.sample_format));
  std::vector<uint8_t> file = header(format, data_bytes);
  encode_samples(format.sample_format, samples, count, &file);
  return file;
}

// Rounds down to whole frames: 16-bit stereo has 4-byte frames, so 4294967259 becomes 4294967256.
// A format without channels gives 0 instead of dividing by zero.
uint32_t WavFile::max_data_bytes(const WavFormat& format) {
  const uint32_t block_align = uint32_t(format.channels) * wav_bytes_per_sample(format.sample_format);
  if (block_align == 0) return 0;
  const uint32_t limit = 0xFFFFFFFFu - 36u;
  return limit - limit % block_align;
}

}  // namespace kel::halhost
