/*
 * Tests what the engine can tell about its server: whether the port answers, whether the health
 * reply is acceptable, whether the launched process still runs, and what the tray item should say.
 * The health cases talk to a Python fixture in a chosen mode, while the process cases put a small
 * shell child into backend_process. An exit can be noticed by is_backend_running or by
 * reap_backend, and the tests cover both orders.
 */
#include "engine/probes.h"

#include <gtest/gtest.h>

#include "engine/tray_label.h"
#include "engine_env.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;

class Probes : public EngineTest {};

TEST_F(Probes, NothingListening) {
  EXPECT_FALSE(probe_port());
  EXPECT_FALSE(check_health());
  // Whatever the last poll saw.
  EXPECT_EQ(poll_liveness(false), std::make_pair(false, false));
  EXPECT_EQ(poll_liveness(true), std::make_pair(false, false));
}

// (health mode of the fixture, healthy?)
struct HealthCase {
  const char* mode;
  bool healthy;
};

// GoogleTest finds this by the argument's namespace and prints the mode instead of the raw bytes
// of the struct.
void PrintTo(const HealthCase& c, std::ostream* os) {
  *os << c.mode;
}

class HealthAnswers : public EngineTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthAnswers, AreJudgedByStatusMarkerAndTime) {
  start_fixture({"--health", GetParam().mode});
  // Asked once without polling, so the fixture must already be listening when start_fixture
  // returns, whatever its health mode.
  EXPECT_TRUE(probe_port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_health(), GetParam().healthy);
  // Matters for the modes that answer late or not at all: the check must give up by itself instead
  // of waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The pair is healthy first, port open second. A "plain" server therefore gives false, true: it
  // listens but is not accepted.
  EXPECT_EQ(poll_liveness(false), std::make_pair(GetParam().healthy, true));
  EXPECT_EQ(poll_liveness(true), std::make_pair(GetParam().healthy, true));
}

INSTANTIATE_TEST_SUITE_P(Engine, HealthAnswers,
                         ::testing::Values(HealthCase{"ok", true}, HealthCase{"model-ready", true},
                                           HealthCase{"plain", false}, HealthCase{"error", false},
                                           HealthCase{"slow", false}, HealthCase{"none", false}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           // GoogleTest allows no hyphen in a parameter name, so "model-ready"
                           // becomes "modelready".
                           std::erase(name, '-');
                           return name;
                         });

ChildProcess start(const LaunchOptions& o) {
  auto child = start_process(o);
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST_F(Probes, ARunningServerIsOursUntilItEnds) {
  app_->state().backend_process.set(start(testing::lingering_child()));
  EXPECT_TRUE(is_backend_running(*app_));
  EXPECT_EQ(reap_backend(*app_), std::nullopt);
  // Neither check above may take the running child out of its slot.
  EXPECT_TRUE(app_->state().backend_process.with([](auto& c) { return c.has_value(); }));
}

// The panel's status query may notice the exit first; the crash watcher must
// still receive it, once.
TEST_F(Probes, AnExitSeenByAStatusQueryIsKeptForTheWatcher) {
  app_->state().backend_process.set(start(testing::exiting_child(7)));
  ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
  // The query has emptied the slot and kept the exit aside. The first reap_backend below gets code
  // 7, the second gets nothing.
  EXPECT_FALSE(app_->state().backend_process.with([](auto& c) { return c.has_value(); }));
  EXPECT_FALSE(is_backend_running(*app_));
  const auto exit = reap_backend(*app_);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 7);
  EXPECT_EQ(reap_backend(*app_), std::nullopt);
}

TEST_F(Probes, TheWatcherReapsAnExitItselfWhenNoQueryCameFirst) {
  app_->state().backend_process.set(start(testing::exiting_child(3)));
  std::optional<BackendExit> exit;
  // The result is stored inside the polling condition because an exit is handed out once; a second
  // call made to fetch it would return nothing.
  ASSERT_TRUE(testing::eventually([&] { return (exit = reap_backend(*app_)).has_value(); }));
  EXPECT_EQ(exit->code, 3);
  EXPECT_FALSE(app_->state().backend_process.with([](auto& c) { return c.has_value(); }));
  EXPECT_FALSE(is_backend_running(*app_));
  EXPECT_EQ(reap_backend(*app_), std::nullopt);
}

// Stands in for the real tray item and keeps the last text it was given.
class RecordingItem : public TrayItem {
 public:
  Status set_text(std::string_view t) override {
    text = t;
    return {};
  }
  std::string text;
};

TEST_F(Probes, TheTrayToggleFollowsWhetherTheServerLooksRunning) {
  auto item = std::make_shared<RecordingItem>();
  app_->state().tray_toggle_item.set(item);
  request_tray_relabel(*app_);
  EXPECT_EQ(item->text, "Start server");
  app_->state().engine_liveness.port_open.store(true);
  request_tray_relabel(*app_);
  EXPECT_EQ(item->text, "Stop server");
  // With the port flag cleared, the live child alone must keep the label at "Stop server".
  app_->state().engine_liveness.port_open.store(false);
  app_->state().backend_process.set(start(testing::lingering_child()));
  relabel_tray_toggle(*app_);
  EXPECT_EQ(item->text, "Stop server");
  // The two request_tray_relabel calls each post to the shell; relabel_tray_toggle changes the
  // text without posting.
  EXPECT_EQ(shell_->posted(), 2);
}

}  // namespace
}  // namespace ov
