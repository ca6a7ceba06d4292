// The read tap: every byte a Read returns, once, in order; nothing for a read
// that brought nothing or failed.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "serial/serial.h"
#include "support/pty.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

TEST(ReadTap, SeesWhatEveryReadBroughtAndNothingElse) {
  testing::PtyPair pty;
  CSerial port;
  ASSERT_EQ(port.Open(ToUtf16(pty.slave_path()), 0, 0, false), 0);
  std::vector<std::string> tapped;
  port.set_read_tap([&](std::string_view bytes) { tapped.emplace_back(bytes); });

  char buf[4];
  std::uint32_t n = 0;
  ASSERT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(tapped.empty());  // nothing came: no call

  pty.Send("\r\n+CDS: 25\r\n");
  std::string read;
  while (read.size() < 12) {
    pollfd p{port.PortHandle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
    read.append(buf, n);
  }
  std::string seen;
  for (const std::string& t : tapped) seen += t;
  EXPECT_EQ(seen, read);
  EXPECT_EQ(read, "\r\n+CDS: 25\r\n");

  // A hang-up is no data.
  tapped.clear();
  pty.CloseMaster();
  EXPECT_NE(port.Read(buf, sizeof buf, &n, nullptr, kInfinite), 0);
  EXPECT_TRUE(tapped.empty());
}

}  // namespace
}  // namespace tarvel
