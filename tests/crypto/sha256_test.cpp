/*
 * Checks the SHA-256 functions against published digests, against the sha256sum tool and against
 * themselves when the input arrives in pieces. Two small helpers hash a text in one call or
 * through init, a run of updates and the final step, so the same text can be sent both ways. Raw
 * digests, SHA-512 and the path conversion get short checks of their own.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/u8_path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::driver::flash {
namespace {

std::string sha_test_digest_of(const std::string& text) {
  return sha256_hex(std::vector<uint8_t>(text.begin(), text.end()));
}

// piece must not be 0, or the loop would not advance. An empty text makes no update call at all.
std::string sha_test_digest_in_pieces(const std::string& text, size_t piece) {
  Sha256State state;
  sha256_init(state);
  for (size_t at = 0; at < text.size(); at += piece)
    sha256_update(state, text.data() + at, std::min(piece, text.size() - at));
  return sha256_final_hex(state);
}

TEST(Sha256, PublishedExamplesInLowerCase) {
  struct Case {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha_test_digest_of(c.message), c.digest) << c.message.size();
    EXPECT_EQ(sha_test_digest_in_pieces(c.message, 7), c.digest) << c.message.size();
  }
}

TEST(Sha256, SplitFeedsGiveTheOneShotDigest) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += char(i * 31 + 7);
  const std::string whole = sha_test_digest_of(text);
  // With 63 and 65 the fill of the 64-byte block shifts by one at each call; 64 hits the block end
  // exactly.
  for (const size_t piece : {1, 55, 56, 63, 64, 65, 999})
    EXPECT_EQ(sha_test_digest_in_pieces(text, piece), whole) << piece;
}

TEST(Sha256, NullPointerOrZeroLengthChangesNothing) {
  Sha256State state;
  sha256_init(state);
  // The 100 bytes announced with a null pointer must not be counted either: total ends at 3.
  sha256_update(state, nullptr, 100);
  sha256_update(state, "xyz", 0);
  sha256_update(state, "abc", 3);
  EXPECT_EQ(state.total, 3u);
  EXPECT_EQ(sha256_final_hex(state), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MatchesSha256sumAroundBlockAndMebibyteBoundaries) {
  test::TempDir dir;
  // Padding needs at least 9 bytes, so 55 still fits one block and 56 takes a second; 119 and 120
  // repeat that one block later.
  const size_t sizes[] = {55, 56, 63, 64, 65, 119, 120, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (1u << 20) + 64};
  for (const size_t size : sizes) {
    std::string data(size, '\0');
    // Seeded by the size, so each run hashes the same data. The top byte is used because the low
    // bits of such a generator repeat quickly.
    uint32_t x = uint32_t(size) * 2654435761u;
    for (char& c : data) {
      x = x * 1664525u + 1013904223u;
      c = char(x >> 24);
    }
    const std::string in = dir.file("in.bin"), out = dir.file("sum.txt");
    ASSERT_TRUE(test::write_file(in, data));
    ASSERT_EQ(test::run_tool({"sha256sum", in}, {}, out), 0);
    // The tool prints the 64 hex digits before the file name.
    const std::string expected = test::read_file(out).substr(0, 64);
    EXPECT_EQ(sha_test_digest_of(data), expected) << size;
    EXPECT_EQ(sha_test_digest_in_pieces(data, 4096 + 13), expected) << size;
  }
}

TEST(Sha256, RawDigestsHaveTheirLengthsAndKnownValues) {
  std::array<uint8_t, 32> d256{};
  ASSERT_TRUE(sha256_digest("abc", 3, &d256));
  EXPECT_EQ(d256[0], 0xba);
  EXPECT_EQ(d256[31], 0xad);
  std::array<uint8_t, 64> d512{};
  ASSERT_TRUE(sha512_digest("abc", 3, &d512));
  EXPECT_EQ(d512[0], 0xdd);  // ddaf35a1...a54ca49f
  EXPECT_EQ(d512[63], 0x9f);
}

TEST(U8Path, RoundTripsAnyBytes) {
  // The bytes ff fe are not valid UTF-8, and a/b/../c must not be shortened.
  const std::string names[] = {"", "plain.img.gz", "Образ коробки.img.gz", std::string("\xff\xfe\x01 x", 5),
                               "a/b/../c"};
  for (const std::string& name : names) EXPECT_EQ(path_to_u8(u8_to_path(name)), name);
}

}  // namespace
}  // namespace kel::driver::flash
