/*
 * Writes ustar archives field by field, so that tests can also produce headers with an odd size,
 * magic, checksum or padding. ustar_archive() joins the entries, each a 512-byte header with its
 * content, and ends with the requested number of zero blocks.
 */
#include "tests/modules/support/ustar_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kel::test {

std::string ustar_header(const UstarMember& m) {
  std::string h(512, '\0');
  std::string name = m.path;
  std::string prefix;
  if (name.size() > 100) {
    // Searching back from index 155 keeps the prefix within its 155-byte field; the slash itself
    // is not stored.
    const size_t cut = name.rfind('/', 155);
    if (cut != std::string::npos) {
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
  }
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0001750", 7);
  std::memcpy(&h[116], "0001750", 7);
  if (!m.size_field.empty()) {
    std::memcpy(&h[124], m.size_field.data(), std::min<size_t>(m.size_field.size(), 12));
  } else {
    char size[13];
    // Eleven octal digits: 600 bytes become "00000001130".
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(m.content.size()));
    std::memcpy(&h[124], size, 11);
  }
  std::memcpy(&h[136], "14712345670", 11);
  h[156] = m.typeflag;
  std::memcpy(&h[257], m.magic.data(), std::min<size_t>(m.magic.size(), 8));
  std::memcpy(&h[345], prefix.data(), std::min<size_t>(prefix.size(), 155));
  // The checksum is defined with its own field read as spaces, so this must follow the other
  // fields and precede the sum.
  std::memset(&h[148], ' ', 8);
  long long sum = 0;
  for (char c : h)
    sum += m.checksum == UstarMember::Checksum::kSignedSum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  if (m.checksum == UstarMember::Checksum::kWrong) sum += 1;
  char chk[32];
  std::snprintf(chk, sizeof chk, "%06llo", sum < 0 ? 0LL : sum);
  std::memcpy(&h[148], chk + std::strlen(chk) - 6, 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

std::string ustar_entry(const UstarMember& m) {
  std::string out = ustar_header(m) + m.content;
  if (m.has_padding) return out + m.padding;
  // Content of 600 bytes leaves 88, so 424 zeros follow; an exact multiple gets none.
  const size_t rem = m.content.size() % 512;
  if (rem) out.append(512 - rem, '\0');
  return out;
}

std::string ustar_archive(const std::vector<UstarMember>& members, int end_blocks) {
  std::string out;
  for (const UstarMember& m : members) out += ustar_entry(m);
  out.append(size_t(512) * size_t(end_blocks), '\0');
  return out;
}

UstarMember ustar_file(const std::string& path, const std::string& content) {
  UstarMember m;
  m.path = path;
  m.content = content;
  return m;
}

}  // namespace kel::test
