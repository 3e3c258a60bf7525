/*
 * Checks how the panel turns a request path into a page file, a content type and a response head,
 * and how it picks the folder the pages come from. A path is first refused for its form, then for
 * where its links lead; one that names no file gets the start page, and 404 is left for a folder
 * without any page. Each test builds its own temporary folder tree, so the results depend only on
 * the files written there.
 */
#include "panel/app/static_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "panel/app/http_response.h"
#include "panel/app/page_folder.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

namespace fs = std::filesystem;

TEST(StaticFile, PathsAndFallbacks) {
  test::TempDir ui;
  ASSERT_TRUE(test::write_file(ui.file("index.html"), "<index>"));
  ASSERT_TRUE(test::write_file(ui.file("app.js"), "js"));
  // Needs a file system that tells upper from lower case, or this write would replace app.js. The
  // ending is compared by case as well, so APP.JS is served as plain bytes.
  ASSERT_TRUE(test::write_file(ui.file("APP.JS"), "JS"));
  ASSERT_TRUE(test::write_file(ui.file("font.woff2"), "w"));
  fs::create_directories(ui.path() + "/sub");
  ASSERT_TRUE(test::write_file(ui.file("sub/s.css"), "css"));
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // Two dots anywhere are refused, even inside a name as in /a..b, and so is a double slash at the
  // start. Percent codes are not decoded: /%2e%2e/secret is just a name that does not exist and
  // gets the start page. So does /sub, which is a folder and not a file.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<index>"},
      {"/app.js", 200, "application/javascript; charset=utf-8", "js"},
      {"/APP.JS", 200, "application/octet-stream", "JS"},
      {"/font.woff2", 200, "font/woff2", "w"},
      {"/sub/s.css", 200, "text/css; charset=utf-8", "css"},
      {"/sub", 200, "text/html; charset=utf-8", "<index>"},
      {"/no/such/file.png", 200, "text/html; charset=utf-8", "<index>"},
      {"/%2e%2e/secret", 200, "text/html; charset=utf-8", "<index>"},
      {"/../index.html", 403, "text/plain", "Forbidden"},
      {"/a..b", 403, "text/plain", "Forbidden"},
      {"//etc/passwd", 403, "text/plain", "Forbidden"},
  };
  for (const Case& c : cases) {
    const PanelReply r = serve_static_file(ui.path(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// None of these paths holds two dots, so the check on the path's form lets them through and only
// following the links can tell them apart.
TEST(StaticFile, LinksThatLeadOutOfTheFolderAreRefusedAndLinksInsideServed) {
  test::TempDir root;
  const std::string ui = root.path() + "/ui";
  fs::create_directories(ui + "/sub");
  ASSERT_TRUE(test::write_file(ui + "/index.html", "<index>"));
  ASSERT_TRUE(test::write_file(ui + "/sub/app.js", "js"));
  ASSERT_TRUE(test::write_file(root.path() + "/secret", "outside"));
  fs::create_symlink(root.path() + "/secret", ui + "/secret.js");
  // A relative link is resolved from the folder that holds it, so ../secret here is the same
  // outside file that the absolute link names.
  fs::create_symlink("../secret", ui + "/relative.js");
  // The link is a folder in the middle of the path: /up/secret ends in a plain file, so checking
  // only the last part for a link would miss it.
  fs::create_symlink(root.path(), ui + "/up");
  fs::create_symlink("sub/app.js", ui + "/inside.js");
  // An absolute target is fine as long as it ends inside the page folder; where the link ends
  // decides, not how it is written.
  fs::create_symlink(ui + "/sub", ui + "/sublink");
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/secret.js", 403, "Forbidden"},    {"/relative.js", 403, "Forbidden"}, {"/up/secret", 403, "Forbidden"},
      {"/inside.js", 200, "js"},           {"/sublink/app.js", 200, "js"},     {"/sub/app.js", 200, "js"},
  };
  for (const Case& c : cases) {
    const PanelReply r = serve_static_file(ui, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // A page folder reached through a link of its own is still served.
  fs::create_symlink(ui, root.path() + "/ui-link");
  // The folder has to be resolved as well as the file. Comparing the real file path with the
  // unresolved ui-link would refuse every page.
  EXPECT_EQ(serve_static_file(root.path() + "/ui-link", "/sub/app.js").body, "js");
  EXPECT_EQ(serve_static_file(root.path() + "/ui-link", "/secret.js").status, 403);
}

TEST(StaticFile, DriverPanelHtmlServesWhenThereIsNoIndex) {
  test::TempDir ui;
  ASSERT_TRUE(test::write_file(ui.file("driver_panel.html"), "<panel>"));
  const PanelReply r = serve_static_file(ui.path(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<panel>");
  test::TempDir empty;
  // With neither page file in the folder there is nothing to fall back to, so any path gives 404.
  const PanelReply none = serve_static_file(empty.path(), "/x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not Found");
}

// Only the last ending counts, so b.html.gz is not HTML, and it has to match in full, so .xhtml is
// not taken for .html.
TEST(StaticFile, ContentTypeTable) {
  EXPECT_STREQ(static_content_type("a/b.json"), "application/json");
  EXPECT_STREQ(static_content_type("b.svg"), "image/svg+xml");
  EXPECT_STREQ(static_content_type("b.png"), "image/png");
  EXPECT_STREQ(static_content_type("b.xhtml"), "application/octet-stream");
  EXPECT_STREQ(static_content_type("b.html.gz"), "application/octet-stream");
  EXPECT_STREQ(static_content_type("noext"), "application/octet-stream");
}

// The length is passed in and not measured, and the head ends with the blank line, so the body can
// be sent right after it.
TEST(HttpResponse, HeadIsByteExact) {
  EXPECT_EQ(http_response_head(200, "application/json", 11),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
            "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  // 502 has no phrase of its own and gets the general word Error, like 201 in the table below.
  EXPECT_EQ(http_response_head(502, "text/plain", 0),
            "HTTP/1.1 502 Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
            "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  const std::pair<int, const char*> phrases[] = {{400, "Bad Request"},        {403, "Forbidden"},
                                                 {404, "Not Found"},          {405, "Method Not Allowed"},
                                                 {409, "Conflict"},           {413, "Payload Too Large"},
                                                 {500, "Internal Server Error"}, {201, "Error"}};
  for (const auto& [code, phrase] : phrases) EXPECT_STREQ(http_reason_phrase(code), phrase) << code;
}

// The folders are created from the last candidate to the first, and the earlier ones stay in
// place. Each new result therefore shows that the new folder wins over all those before it:
// resources, then share, then driver/gui, then ui beside the program.
TEST(PageFolder, CandidatesInOrder) {
  test::TempDir root;
  const std::string exe = root.path() + "/app/bin";
  const std::string resources = root.path() + "/res";
  fs::create_directories(exe);
  EXPECT_EQ(find_page_folder(exe, resources), "");

  fs::create_directories(resources + "/ui");
  ASSERT_TRUE(test::write_file(resources + "/ui/index.html", "r"));
  EXPECT_EQ(find_page_folder(exe, resources), resources + "/ui");
  // With no resources path that candidate drops out, although the folder still exists.
  EXPECT_EQ(find_page_folder(exe, ""), "");

  fs::create_directories(root.path() + "/app/share/kelvane-driver/ui");
  // driver_panel.html alone is enough to make a folder count; index.html is not required.
  ASSERT_TRUE(test::write_file(root.path() + "/app/share/kelvane-driver/ui/driver_panel.html", "d"));
  EXPECT_EQ(find_page_folder(exe, resources), root.path() + "/app/share/kelvane-driver/ui");

  // This candidate lies two levels above the program's folder: from app/bin up to the root, then
  // driver/gui.
  fs::create_directories(root.path() + "/driver/gui");
  ASSERT_TRUE(test::write_file(root.path() + "/driver/gui/index.html", "g"));
  EXPECT_EQ(find_page_folder(exe, resources), root.path() + "/driver/gui");

  // A folder without either page file does not count.
  fs::create_directories(exe + "/ui");
  ASSERT_TRUE(test::write_file(exe + "/ui/other.html", "o"));
  EXPECT_EQ(find_page_folder(exe, resources), root.path() + "/driver/gui");
  ASSERT_TRUE(test::write_file(exe + "/ui/index.html", "i"));
  EXPECT_EQ(find_page_folder(exe, resources), exe + "/ui");
}

}  // namespace
}  // namespace kel::driver
