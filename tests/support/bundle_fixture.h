#pragma once
// Builds zip archives for the inspector's tests from a table of rows: file entries stored or
// deflated, folder entries, repeated names, large zero-filled entries, a wrong CRC; written whole
// or cut short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kel::test {

enum class ZipMethod { kDeflated, kStored };

struct BundleFixtureRow {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::kDeflated;
  bool folder = false;     // a folder entry: no data, name should end in "/"
  uint64_t zeros = 0;      // when not 0 the content is this many zero bytes (content is ignored)
  bool wrong_crc = false;  // the headers carry a CRC that the data does not have
};

class BundleFixture {
 public:
  BundleFixture() = default;
  explicit BundleFixture(std::vector<BundleFixtureRow> rows) : rows_(std::move(rows)) {}

  // Adds a file entry.
  BundleFixture& add(std::string name, std::string content, ZipMethod method = ZipMethod::kDeflated);
  // Adds any row.
  BundleFixture& add(BundleFixtureRow row);

  // The archive bytes: local headers and data in row order, the central directory, its end record.
  std::string archive() const;
  // Writes the archive, or its first keep_bytes bytes when that is smaller; false on failure.
  bool write(const std::string& path, size_t keep_bytes = static_cast<size_t>(-1)) const;

 private:
  std::vector<BundleFixtureRow> rows_;
};

}  // namespace kel::test
