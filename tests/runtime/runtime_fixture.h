// A user data folder, an app handle with a fake shell, and runtime archives
// built with the zip tool, for the runtime search tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/resolve.h"
#include "runtime/tree.h"
#include "storage/locations.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov::testing {

namespace fs = std::filesystem;

inline const std::vector<std::string> kRuntimeItems = {"f:python/bin/python3", "f:run_server.py",
                                                       "f:launch.sh", "f:app/backend/main.py",
                                                       "f:VERSION.txt"};

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ORVIK_VASK_USER_DATA", user().string());
    env_.unset("ORVIK_VASK_RUNTIME");
    env_.unset("ORVIK_VASK_HOME");
    shell_ = std::make_shared<FakeShell>();
    app_ = App::create(shell_);
    search_.resource_dir = dir_ / "res";
    search_.resolved_archive = dir_ / "res" / "runtime.zip";
    search_.exe_dir = dir_ / "app" / "bin";
    search_.work_dir = dir_ / "work";
    search_.runtime_dir = runtime_dir();
    for (const auto& d : {*search_.resource_dir, *search_.exe_dir, *search_.work_dir}) {
      fs::create_directories(d);
    }
    base_time_ = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  }

  fs::path user() const { return dir_ / "user"; }
  fs::path rt() const { return search_.runtime_dir; }
  fs::path exe_zip() const { return *search_.exe_dir / "runtime.zip"; }
  // As the host writes the path (Windows turns every separator into a backslash).
  std::string at(const fs::path& p) const { return fs::path(p).make_preferred().string(); }

  RuntimeFound resolve() { return resolve_runtime(*app_, search_); }

  std::vector<std::string> log() const {
    return lines_of(read_file(backend_log_path()).value_or(""));
  }
  void clear_log() const {
    std::error_code ec;
    fs::remove(backend_log_path(), ec);
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.name == "backend-status")
        out.push_back(nlohmann::json::parse(e.payload_json).get<std::string>());
    }
    return out;
  }

  // Zips a tree laid out by make_tree; every entry is stamped `entries_time`
  // (stored in the archive and restored by the unpack tools), the archive
  // file itself `archive_time`.
  void make_zip(const fs::path& zip, const std::vector<std::string>& items,
                fs::file_time_type entries_time, fs::file_time_type archive_time) {
    const fs::path stage = dir_ / ("stage" + std::to_string(++stages_));
    make_tree(stage, items);
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
      fs::last_write_time(entry.path(), entries_time);
    }
    fs::create_directories(zip.parent_path());
    LaunchOptions options;
    options.program = "zip";
    options.args = {"-q", "-r", "-X", zip.string(), "."};
    options.working_dir = stage;
    auto run = run_captured(options);
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
    fs::last_write_time(zip, archive_time);
  }
  void make_runtime_zip(const fs::path& zip, fs::file_time_type archive_time) {
    make_zip(zip, kRuntimeItems, base_time_ - std::chrono::hours(24 * 400), archive_time);
  }

  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<App> app_;
  RuntimeSearch search_;
  fs::file_time_type base_time_;
  int stages_ = 0;
};

}  // namespace ov::testing
