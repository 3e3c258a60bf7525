/*
 * Covers restarting the box over HTTP and the extra bytes it adds to its discovery message. The
 * rules are first tested as a plain function from method, query, options and stream state to an
 * answer. They are then tested through BoxHttpService, which takes the state from the last
 * published report and holds a restart request until it is collected.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kel-box-emu/box_discovery_extension.h"
#include "tools/kel-box-emu/box_http_service.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_reboot.h"

namespace kel::boxemu {
namespace {

BoxOptions reboot_options(std::vector<const char*> args) {
  BoxOptions options;
  bool help = false;
  std::string error;
  // The real parser builds the options, so they follow the command line's rules. A failure is only
  // recorded here, as an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(parse_box_options(int(args.size()), args.data(), &options, &help, &error)) << error;
  return options;
}

TEST(BoxReboot, AnswerTable) {
  const BoxOptions with_id = reboot_options({"--node-id", "00112233445566FF"});
  const BoxOptions without_id = reboot_options({});
  struct Case {
    const char* method;
    const char* query;
    bool has_id;
    bool streams;
    int status;
  };
  // A wrong method gives 405 and a missing confirm=1 gives 400 even with the right token. With a
  // node id set, a missing or wrong token gives 403, and letter case does not matter; without an
  // id the token is ignored. Running streams give 409 unless force is exactly 1.
  const Case cases[] = {
      {"POST", "confirm=1&token=00112233445566ff", true, false, 200},
      {"POST", "token=00112233445566ff", true, false, 400},
      {"POST", "confirm=yes&token=00112233445566ff", true, false, 400},
      {"POST", "confirm=1", true, false, 403},
      {"POST", "confirm=1&token=00112233445566fe", true, false, 403},
      {"POST", "confirm=1", false, false, 200},
      {"POST", "confirm=1&token=anything", false, false, 200},
      {"POST", "confirm=1", false, true, 409},
      {"POST", "confirm=1&force=yes", false, true, 409},
      {"POST", "confirm=1&force=1", false, true, 200},
      {"POST", "confirm=1&force=1&token=00112233445566ff", true, true, 200},
      {"GET", "confirm=1", false, false, 405},
  };
  for (const Case& c : cases) {
    const RebootAnswer a = answer_reboot(c.method, c.query, c.has_id ? with_id : without_id, c.streams);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(a.restart, c.status == 200) << c.query;
  }
}

TEST(BoxReboot, ServiceAnswersAndRaisesTheRestartOnce) {
  const BoxOptions options = reboot_options({});
  BoxHttpService service(options);
  BoxReport report;
  // An owned output counts as a running stream, so the plain request below is refused until
  // force=1 is added.
  report.owner.state = 1;
  service.publish(report);
  const HttpFault* fault = nullptr;
  std::string reply = service.reply_for("POST /api/v1/reboot?confirm=1 HTTP/1.1\r\n\r\n", &fault);
  EXPECT_EQ(reply.rfind("HTTP/1.1 409", 0), 0u) << reply;
  EXPECT_FALSE(service.take_reboot_request());
  reply = service.reply_for("POST /api/v1/reboot?confirm=1&force=1 HTTP/1.1\r\n\r\n", &fault);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(service.take_reboot_request());
  // Taking the request clears it, so one POST leads to one restart.
  EXPECT_FALSE(service.take_reboot_request());
}

TEST(BoxDiscoveryExtension, CountsAndIdBigEndian) {
  // With neither option given there is no extension at all, rather than twelve zero bytes.
  EXPECT_TRUE(box_discovery_extension(reboot_options({})).empty());
  // Two bytes for inputs, two for outputs, then eight for the id: 256 is 1, 0 and 8 is 0, 8. The
  // id stays zero when not set.
  EXPECT_EQ(box_discovery_extension(reboot_options({"--announce-channels", "--inputs", "256", "--outputs", "8"})),
            (std::vector<uint8_t>{1, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(box_discovery_extension(reboot_options({"--node-id", "0123456789abcdef"})),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  // One digit short, a letter that is not hexadecimal, one digit too many, and empty: the id must
  // be exactly 16 hexadecimal digits.
  for (const char* bad : {"0123456789abcde", "0123456789abcdeg", "0123456789abcdef0", ""}) {
    std::vector<const char*> args = {"--node-id", bad};
    BoxOptions options;
    bool help = false;
    std::string error;
    EXPECT_FALSE(parse_box_options(int(args.size()), args.data(), &options, &help, &error)) << bad;
  }
}

}  // namespace
}  // namespace kel::boxemu
