#pragma once
// The jobs that load an image: the user picks a compressed boot-card image, or names one, and it is
// inflated into a private temporary file, opened and read as a release. Run on the flash job thread;
// each ends with finish_job on every path.
#include <string>

namespace kel::driver::flash {

// Asks the pick_image hook for a file and inspects it; "pick_cancelled" when none was picked.
void pick_image_job();

// Inflates the image at path into a fresh "kel-flash-image-<n>.img" in the temporary folder, opens
// it and reads its release; on success it replaces the loaded image ("image_ok", or
// "image_unlabeled" when the release has no name), on failure it ends with the reader's error,
// removes the new file and leaves the loaded image and its file as they were.
void inspect_image(const std::string& path);

}  // namespace kel::driver::flash
