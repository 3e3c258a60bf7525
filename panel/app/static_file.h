#pragma once
// The page's static files: which file a path names (the page itself for every path that names no
// file) and its Content-Type.
#include <string>

#include "panel/sources/panel_reply.h"

namespace kel::driver {

// The Content-Type of a file by its extension (exact, case-sensitive), "application/octet-stream"
// for any other.
const char* static_content_type(const std::string& file);
// The file under ui_root that answers path: the named regular file, else index.html when it is a
// regular file, else driver_panel.html.
std::string static_file_for(const std::string& ui_root, const std::string& path);
// The whole reply for a static path: 403 "Forbidden" for a path with ".." or a second leading "/"
// and for a file that a symbolic link puts outside ui_root,
// 404 "Not Found" when the chosen file cannot be read, else 200 with the file's bytes.
PanelReply serve_static_file(const std::string& ui_root, const std::string& path);

}  // namespace kel::driver
