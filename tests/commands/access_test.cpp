/*
 * Checks the address list the panel shows, the Tailscale lookup behind one of its entries, and the
 * filter on what may be opened. The list tests replace all three sources (LAN address, Tailscale
 * address, clock) with Fakes, so cache expiry is reached by moving a variable instead of waiting.
 * The lookup tests run a fake tailscale program and read back both its arguments and the parsed
 * result.
 */
#include "commands/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/files.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Fakes {
  std::optional<std::string> lan = "192.168.1.20";
  std::optional<std::string> tailscale = "100.64.0.7";
  // When set, the Tailscale lookup answers only once it is released.
  std::shared_future<void> tailscale_hold;
  // Shared with the lookup callback, so the count stays valid even if a lookup thread outlives
  // this struct.
  std::shared_ptr<std::atomic<int>> tailscale_runs = std::make_shared<std::atomic<int>>(0);
  Clock::time_point now = Clock::now();

  // The LAN and clock callbacks read the struct when called, so it must outlive them and later
  // changes show up at once. The Tailscale callback runs on another thread and therefore copies
  // its values: a change to tailscale or tailscale_hold needs a new sources() call.
  AccessUrlSources sources() {
    return {[this] { return lan; },
            [ts = tailscale, hold = tailscale_hold, runs = tailscale_runs] {
              ++*runs;
              // A default-constructed future has no state to wait on, hence the valid() check. The
              // run is counted before the wait, so a held lookup already shows in tailscale_runs.
              if (hold.valid()) hold.wait_for(60s);
              return ts;
            },
            [this] { return now; }};
  }
};

std::vector<std::string> labels(const std::vector<AccessUrl>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.label + " " + u.url);
  return out;
}

// Each test runs in its own process, so the process-wide cache starts empty.
TEST(AccessUrls, ListsThisPcLanAndTailscaleInOrder) {
  Fakes f;
  EXPECT_EQ(
      labels(list_access_urls(f.sources())),
      (std::vector<std::string>{"This PC http://127.0.0.1:8787/", "LAN http://192.168.1.20:8787/",
                                "Tailscale http://100.64.0.7:8787/"}));
  EXPECT_EQ(access_urls_json(list_access_urls(f.sources())).dump(),
            R"([{"label":"This PC","url":"http://127.0.0.1:8787/"},)"
            R"({"label":"LAN","url":"http://192.168.1.20:8787/"},)"
            R"({"label":"Tailscale","url":"http://100.64.0.7:8787/"}])");
}

TEST(AccessUrls, CachesForThirtySeconds) {
  Fakes f;
  auto first = labels(list_access_urls(f.sources()));
  f.lan = "10.0.0.9";
  // At 29 s the old LAN address is still served and no second lookup has run; the 2 s added below
  // make 31 s, past the limit, and the new address appears.
  f.now += 29s;
  EXPECT_EQ(labels(list_access_urls(f.sources())), first);
  EXPECT_EQ(*f.tailscale_runs, 1);
  f.now += 2s;
  EXPECT_EQ(labels(list_access_urls(f.sources()))[1], "LAN http://10.0.0.9:8787/");
  // The lookup runs on a thread of its own, which a loaded machine may start late.
  const auto until = Clock::now() + 60s;
  while (*f.tailscale_runs < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*f.tailscale_runs, 2);
}

TEST(AccessUrls, SkipsLoopbackTailscaleRangeAndSlowAnswers) {
  Fakes f;
  f.lan = "100.101.1.2";  // the default route goes through Tailscale
  f.tailscale = "100.101.1.2";
  EXPECT_EQ(labels(list_access_urls(f.sources())),
            (std::vector<std::string>{"This PC http://127.0.0.1:8787/",
                                      "Tailscale http://100.101.1.2:8787/"}));
  // Steps past the cached list; otherwise the loopback address and the held lookup below would not
  // be consulted.
  f.now += 31s;
  f.lan = "127.0.1.1";
  // The list comes back while the lookup is still held, so it never waited for it.
  std::promise<void> answer;
  f.tailscale_hold = answer.get_future().share();
  EXPECT_EQ(labels(list_access_urls(f.sources())),
            (std::vector<std::string>{"This PC http://127.0.0.1:8787/"}));
  // Lets the held lookup thread finish.
  answer.set_value();
}

class FakeProgramTest : public ::testing::Test {
 protected:
  testing::FakePrograms bin_;
};

TEST_F(FakeProgramTest, TailscaleAddressIsTheFirstTrimmedLine) {
  bin_.add("tailscale", {.out = " 100.64.0.1 \r\nfd7a::1\n"});
  EXPECT_EQ(tailscale_ipv4(), "100.64.0.1");
  EXPECT_THAT(bin_.calls("tailscale").at(0).args, ElementsAre("ip", "-4"));
  bin_.add("tailscale", {.err = "not logged in\n", .exit_code = 1});
  EXPECT_EQ(tailscale_ipv4(), std::nullopt);
  bin_.add("tailscale", {.out = "\n"});
  EXPECT_EQ(tailscale_ipv4(), std::nullopt);
}

TEST_F(FakeProgramTest, ATargetThatIsNoWebOrMailAddressIsNeverOpened) {
  auto refused = open_in_browser("C:\\Windows\\system32\\calc.exe");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("open browser: ")) << refused.error();
}

// The text is judged exactly as given: an uppercase scheme or a leading space is refused, not
// normalised. A known scheme is not enough either, as the empty host and the embedded newline
// show.
TEST(OpenableTarget, AcceptsOnlyTheFourSchemes) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/", true},
      {"https://x.y", true},
      {"mailto:a@b", true},
      {"tel:12", true},
      {"http://a", false},
      {"http:///etc", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTP://x.y", false},
      {"http://a\nb", false},
      {"http://ünï.de", true},
      {"ftp://x.y", false},
      {" http://x.y", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_target(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace ov
