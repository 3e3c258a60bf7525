/*
 * Repairs, trims and cuts UTF-8 text. The repairing functions walk the text one sequence at a time
 * through valid_prefix, which tells a complete character from a broken one, and so decide whether
 * to copy, replace or drop it. The cutting functions instead step over continuation bytes to land
 * on a character boundary.
 */
#include "common/text/utf8_repair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/utf8_sequence.h"

namespace kel::driver {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// How many bytes of the well-formed sequence starting at text[at] are present and valid; equal to
// the sequence's full length when it is complete, 0 when the lead byte itself is invalid.
size_t valid_prefix(std::string_view text, size_t at, size_t& full_length) {
  return platform::utf8_sequence_prefix(text.data(), text.size(), at, &full_length);
}

}  // namespace

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t full = 0;
    const size_t n = valid_prefix(text, at, full);
    if (n == full) {
      out.append(text.substr(at, n));
      at += n;
    } else {
      out += kReplacement;
      // An invalid lead byte gives 0, so one byte is skipped to keep the loop moving.
      at += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::string output_tail(std::string_view text, size_t max_bytes) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // Repair comes before the size check because it can lengthen the text: one stray byte becomes
  // three.
  const std::string repaired = repair_utf8(text);
  if (repaired.size() <= max_bytes) return repaired;
  // The start moves forward, so the result may be shorter than max_bytes: the last 1 byte of "aé"
  // is a continuation byte, which leaves an empty string.
  size_t start = repaired.size() - max_bytes;
  while (start < repaired.size() && (static_cast<uint8_t>(repaired[start]) & 0xC0) == 0x80) ++start;
  return repaired.substr(start);
}

size_t clean_network_text(const char* data, size_t length, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  const size_t room = capacity - 1;
  size_t written = 0;
  if (data != nullptr) {
    const std::string_view text(data, ::strnlen(data, length));
    size_t at = 0;
    while (at < text.size()) {
      size_t full = 0;
      const size_t n = valid_prefix(text, at, full);
      const char* piece = nullptr;
      size_t piece_length = 0;
      if (n == full) {
        const auto lead = static_cast<uint8_t>(text[at]);
        // U+0080..U+009F are encoded as C2 80..C2 9F. Reading the second byte is in range because
        // the sequence is complete here.
        const bool control = lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && static_cast<uint8_t>(text[at + 1]) < 0xA0);
        if (!control) {
          piece = text.data() + at;
          piece_length = n;
        }
        at += n;
      } else if (n != 0 && at + n == text.size()) {
        break;  // the sender's field ended inside this character
      } else {
        piece = kReplacement;
        piece_length = sizeof kReplacement - 1;
        at += n == 0 ? 1 : n;
      }
      // A dropped control character has length 0 and so passes even when the buffer is full.
      if (piece_length > room - written) break;
      if (piece_length != 0) std::memcpy(out + written, piece, piece_length);
      written += piece_length;
    }
  }
  out[written] = 0;
  return written;
}

std::string clean_network_text(std::string_view text, size_t max_bytes) {
  // The extra byte holds the NUL that the buffer version writes; resize then removes it and the
  // unused rest.
  std::string out(max_bytes + 1, '\0');
  out.resize(clean_network_text(text.data(), text.size(), out.data(), out.size()));
  return out;
}

size_t utf8_cut_length(const char* text, size_t length, size_t limit) {
  if (text == nullptr || length <= limit) return text == nullptr ? 0 : length;
  // text[n] is the first byte left out; if it continues a character, the cut backs up to that
  // character's lead byte.
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace kel::driver
