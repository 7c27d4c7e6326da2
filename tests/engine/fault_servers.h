// Studio servers that misbehave on 127.0.0.1:8787: one that never answers, one
// whose health answer comes late, one with a 5 MB answer, one that sends invalid
// UTF-8. Every wait of the host ends at its bound with its own text, the host
// log stays valid UTF-8 and no command hangs. The margins absorb a busy machine;
// the lower bounds show that the time-out, not some other failure, ended a wait.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/panel.h"
#include "engine/launch.h"
#include "engine/start.h"
#include "launch_env.h"
#include "platform/text.h"

namespace ov::testing {

using namespace std::chrono_literals;

inline constexpr auto kMargin = 1500ms;
inline constexpr char kOrigin[] = "http://127.0.0.1:8787";
inline constexpr char kModelUrl[] = "http://127.0.0.1:8787/api/setup/model";
inline const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
// The fixture's invalid bytes "bad \xff\xfe bytes \xe3\x81 end", as the host reads them.
inline const std::string kGarbageRead = "bad " + kR + kR + " bytes " + kR + " end";

inline std::string no_answer_text() {
  return std::string("no complete answer from ") + kOrigin +
         " (connection closed or read timed out)";
}

// How long `f` took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

class FaultServers : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // Whatever answers on the port must be this test's own server.
    ASSERT_TRUE(eventually([] { return !probe_port(); }, 60s)) << "port 8787 stays taken";
  }
  std::string log_path() const { return backend_log_path().string(); }
  // The panel's state as it first shows the start over, within `bound`: what
  // it says then is what a user sees the moment the start ends.
  Json panel_as_the_start_ends(std::chrono::milliseconds bound) {
    Json state;
    EXPECT_TRUE(eventually(
        [&] {
          state = get_panel_state(*app_);
          return state["starting"] == false;
        },
        bound));
    return state;
  }
  void expect_log_is_utf8() const {
    const std::string log = log_text();
    EXPECT_TRUE(is_valid_utf8(log)) << log;
  }
};

}  // namespace ov::testing
