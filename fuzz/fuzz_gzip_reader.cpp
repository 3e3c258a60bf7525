// links: kel_panel_flash
// Feeds arbitrary bytes to the boot-card image reader as an image file: it must end with the image
// or with an error, never deliver bytes after an error, and never loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_card_image_file.h"
#include "panel/flash/gzip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::fuzz::CardImageFile file(data, size);
  if (!file.ok()) return 0;
  kel::driver::flash::GzipReader reader(file.path());
  std::vector<uint8_t> buf(size_t(1) << 16);
  uint64_t total = 0;
  for (;;) {
    const size_t n = reader.read(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
    if (!reader.error.empty()) std::abort();
    if (total > (uint64_t(1) << 30)) return 0;  // a small input that inflates very far
  }
  // The reader stops only at the checked end of the image or with an error.
  if (reader.error.empty() && !reader.done) std::abort();
  return 0;
}
