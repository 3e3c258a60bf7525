#pragma once
#include <string>

namespace kel::driver::flash {

// Replaces the progress file's content with line and a line feed, by writing a sibling and renaming
// it over the file, so a reader never sees half a line; true at once when path is empty. False with
// error filled (the old line left whole) when it cannot be written; the card writer goes on anyway.
bool write_progress_file(const std::string& path, const std::string& line, std::string* error = nullptr);

}  // namespace kel::driver::flash
