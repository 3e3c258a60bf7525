#pragma once
#include <string>

namespace kel::driver::flash {

// Replaces the progress file's content with line and a line feed, by writing a sibling and renaming
// it over the file, so a reader never sees half a line; nothing when path is empty; errors ignored.
void write_progress_file(const std::string& path, const std::string& line);

}  // namespace kel::driver::flash
