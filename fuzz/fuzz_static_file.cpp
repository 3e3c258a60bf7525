// links: kel_panel_app
// The panel server's static-file lookup on arbitrary request targets, over a page folder that
// holds a link to a file outside it and a link to its parent: a reply of 200 carries one of the
// page's own files, never the file outside.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "panel/app/request_target.h"
#include "panel/app/static_file.h"

namespace {

struct PageFolder {
  std::string top;
  std::string ui;
};

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const PageFolder& page_folder() {
  static const PageFolder folder = [] {
    static char dir[] = "/tmp/kel_fuzz_static_XXXXXX";
    PageFolder f;
    f.top = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
    f.ui = f.top + "/ui";
    ::mkdir(f.ui.c_str(), 0755);
    ::mkdir((f.ui + "/css").c_str(), 0755);
    put(f.ui + "/index.html", "<!doctype html>page");
    put(f.ui + "/app.js", "export const a = 1;");
    put(f.ui + "/css/site.css", "body{}");
    put(f.top + "/secret.txt", "SECRET");
    if (::symlink("../secret.txt", (f.ui + "/secret").c_str()) != 0 || ::symlink("..", (f.ui + "/up").c_str()) != 0)
      std::abort();
    std::atexit([] {
      const std::string top = dir;
      for (const char* name : {"/ui/index.html", "/ui/app.js", "/ui/css/site.css", "/ui/secret", "/ui/up", "/secret.txt"})
        ::unlink((top + name).c_str());
      ::rmdir((top + "/ui/css").c_str());
      ::rmdir((top + "/ui").c_str());
      ::rmdir(top.c_str());
    });
    return f;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PageFolder& folder = page_folder();
  const std::string request = "GET " + std::string(reinterpret_cast<const char*>(data), size) + " HTTP/1.1\r\n\r\n";
  kel::driver::RequestTarget target;
  if (!kel::driver::parse_request_target(request, &target)) return 0;
  kel::driver::PanelReply reply;
  try {
    reply = kel::driver::serve_static_file(folder.ui, target.path);
  } catch (const std::exception&) {
    return 0;  // the server answers 500
  }
  if (reply.status == 200 && reply.body.find("SECRET") != std::string::npos) std::abort();
  if (reply.status != 200 && reply.status != 403 && reply.status != 404) std::abort();
  return 0;
}
