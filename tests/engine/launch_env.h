// Scaffolding for tests that launch fixture servers through the engine.
#pragma once

#include <nlohmann/json.hpp>

#include "fake_runtime.h"

namespace ov::testing {

class LaunchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    use_quick_pauses();
    for (const char* v :
         {"OV_FIXTURE_HEALTH", "OV_FIXTURE_SETUP", "OV_FIXTURE_CHILDREN", "OV_FIXTURE_EXIT_CODE",
          "OV_FIXTURE_READY_FILE", "OV_FIXTURE_IGNORE_TERM", "OV_FIXTURE_FLOOD",
          "OV_FIXTURE_MISBEHAVE", "ORVIK_VASK_HOME", "ORVIK_VASK_RUNTIME"}) {
      env_.unset(v);
    }
    record_path_ = dir_ / "record.json";
    env_.set("OV_FIXTURE_RECORD", record_path_.string());
    root_ = dir_ / "R";
  }

  // What the last fixture server received (waits for it to be written).
  nlohmann::json record() {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record_path_); }));
    auto text = read_file(record_path_);
    if (!text) return nlohmann::json::object();
    return nlohmann::json::parse(*text, nullptr, false);
  }
  void forget_record() { std::filesystem::remove(record_path_); }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.name == "backend-status") out.push_back(nlohmann::json::parse(e.payload_json));
    }
    return out;
  }
  std::string log_text() const { return read_file(backend_log_path()).value_or(""); }

  // Keeps a launched server in the record, so the test's end kills it.
  void keep(ChildProcess child) { app_->state().backend_process.set(std::move(child)); }
  bool has_record() {
    return app_->state().backend_process.with([](auto& c) { return c.has_value(); });
  }

  std::filesystem::path record_path_;
  std::filesystem::path root_;
};

}  // namespace ov::testing
