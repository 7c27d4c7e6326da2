// The user data folder on a disk that is full or mounted read-only: every writer
// fails with its own text, nothing already on disk is cut short or lost, and
// writing works again once the disk does.
//
// Each case runs in a forked child inside a mount namespace of its own, on a
// small tmpfs that vanishes with the child. The child reports what it saw as
// JSON in a file outside the mount; the test process checks that report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "commands/panel.h"
#include "platform/files.h"
#include "platform/process.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "storage/prefs_format.h"
#include "storage/pumps.h"
#include "support/fake_shell.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace ov {
namespace {

constexpr char kHostJson[] = "{\n  \"welcomeCompleted\": false,\n  \"modelId\": \"small-music\"\n}";
constexpr char kSettings[] =
    "{\n  \"hf_token\": \"hf_kept\",\n  \"locale\": \"en\",\n  \"studio_volume\": 7\n}\n";
constexpr char kDamagedSettings[] = "[\"hf_kept\", {\"studio_volume\": 7}]";

// One page of log lines: a tmpfs file that fills its page whole has no room
// left for an append once the disk is full.
std::string page_of_log() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string log;
  while (log.size() < page) log += "earlier host line\n";
  log.resize(page - 1);
  log += '\n';
  return log;
}

std::string content(const fs::path& path) {
  return read_file(path).value_or("<missing>");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes until the tmpfs refuses another byte.
bool fill_disk(const fs::path& filler) {
  const std::string block(4096, 'f');
  for (int i = 0; i < 1 << 16; ++i) {
    if (auto wrote = append_file(filler, block); !wrote) return true;
  }
  return false;
}

// Starts a process whose output goes through the pumps into the full log, and
// waits until it has ended and the pumps had time to write.
bool run_through_pumps() {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", "echo pumped stdout; echo pumped stderr >&2"};
  o.stdout_mode = OutputMode::pipe;
  o.stderr_mode = OutputMode::pipe;
  auto child = start_process(o);
  if (!child) return false;
  start_output_pumps(*child);
  auto code = child->wait();
  std::this_thread::sleep_for(300ms);
  return code && *code == 0;
}

std::string error_of(const Status& status) {
  return status ? "ok" : status.error();
}

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int code = testing::run_forked([this] { return enter_tmpfs() ? 0 : 1; });
    if (code != 0)
      GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here (needs root or "
                      "CAP_SYS_ADMIN)";
  }

  // In the child: a private mount namespace and a 1 MiB tmpfs on mnt_.
  bool enter_tmpfs() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(mnt_);
    return ::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }

  // Runs `body` in a child on the tmpfs and returns its report.
  json in_child(const std::function<json()>& body) {
    const fs::path report = dir_ / "report.json";
    fs::remove(report);
    const int code = testing::run_forked([&] {
      if (!enter_tmpfs()) return 3;
      std::ofstream(report) << body().dump(-1, ' ', false, json::error_handler_t::replace);
      return 0;
    });
    EXPECT_EQ(code, 0);
    auto text = read_file(report);
    return text ? json::parse(*text, nullptr, false) : json();
  }

  // The folder as the studio and an earlier run left it.
  void lay_out_user_data(const std::string& settings) {
    fs::create_directories(user_ / "logs");
    std::ofstream(user_ / "host.json", std::ios::binary) << kHostJson;
    std::ofstream(user_ / "settings.json", std::ios::binary) << settings;
    std::ofstream(user_ / "logs" / "backend.log", std::ios::binary) << page_of_log();
  }

  // Every writer of the host once; their errors, and the files afterwards.
  json try_every_writer() {
    json r;
    r["save_host_prefs"] = error_of(save_host_prefs({true, "medium"}));
    r["merge_settings"] = error_of(merge_settings({{"locale", "ja"}}));
    r["save_locale"] = error_of(save_locale("ja"));
    r["complete_welcome"] = error_of(complete_welcome("medium"));
    auto app = App::create(std::make_shared<testing::FakeShell>());
    r["configure_first_run"] = error_of(configure_first_run(*app, "medium", "hf_new"));
    r["configuring"] = app->state().configure_state.busy.load();
    host_log("a host line on a refusing disk");
    append_to_log("raw bytes on a refusing disk\n");
    r["pumped"] = run_through_pumps();
    r["get_panel_state"] = get_panel_state(*app);
    r["host.json"] = content(user_ / "host.json");
    r["settings.json"] = content(user_ / "settings.json");
    r["log"] = content(backend_log_path());
    r["names"] = names_in(user_);
    return r;
  }

  void expect_nothing_changed(const json& r, const std::string& settings, const std::string& os) {
    const std::string host_error = "write host.json: " + os;
    const std::string settings_error = "write settings.json: " + os;
    EXPECT_EQ(r["save_host_prefs"], host_error);
    EXPECT_EQ(r["merge_settings"], settings_error);
    EXPECT_EQ(r["save_locale"], settings_error);
    EXPECT_EQ(r["complete_welcome"], host_error);
    EXPECT_EQ(r["configure_first_run"], settings_error);
    EXPECT_EQ(r["configuring"], false);
    EXPECT_EQ(r["pumped"], true);
    // The panel still reads what is on disk.
    EXPECT_EQ(r["get_panel_state"]["modelId"], "small-music");
    EXPECT_EQ(r["get_panel_state"]["welcomeCompleted"], false);
    EXPECT_EQ(r["host.json"], kHostJson);
    EXPECT_EQ(r["settings.json"], settings);
    EXPECT_EQ(r["log"], page_of_log());
    // No temporary file and no copy of damaged settings stays behind.
    EXPECT_THAT(r["names"].get<std::vector<std::string>>(),
                ::testing::IsSupersetOf({"host.json", "logs", "settings.json"}));
    for (const auto& name : r["names"]) {
      EXPECT_TRUE(name == "host.json" || name == "logs" || name == "settings.json" ||
                  name == "filler")
          << name;
    }
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path mnt_ = dir_ / "mnt";
  fs::path user_ = mnt_ / "OrvikVask";
};

TEST_F(DiskFaultTest, AFullDiskFailsEveryWriterAndKeepsEveryFile) {
  env_.set("ORVIK_VASK_USER_DATA", user_.string());
  for (const std::string settings : {kSettings, kDamagedSettings}) {
    SCOPED_TRACE(settings);
    const json r = in_child([&] {
      lay_out_user_data(settings);
      if (!fill_disk(mnt_ / "filler")) return json{{"error", "the disk never filled"}};
      json report = try_every_writer();
      // Space again: the same writers succeed, nothing stuck from the failure.
      fs::remove(mnt_ / "filler");
      report["after_host"] = error_of(complete_welcome("medium"));
      report["after_settings"] = error_of(save_locale("ja"));
      host_log("space again");
      report["after_log"] = content(backend_log_path());
      report["after_host.json"] = content(user_ / "host.json");
      report["after_settings_locale"] = load_settings().value("locale", "");
      return report;
    });
    ASSERT_FALSE(r.contains("error")) << r;
    expect_nothing_changed(r, settings, "No space left on device (os error 28)");
    EXPECT_EQ(r["after_host"], "ok");
    EXPECT_EQ(r["after_settings"], "ok");
    EXPECT_EQ(r["after_host.json"],
              "{\n  \"welcomeCompleted\": true,\n  \"modelId\": \"medium\"\n}");
    EXPECT_EQ(r["after_settings_locale"], "ja");
    EXPECT_TRUE(r["after_log"].get<std::string>().starts_with(page_of_log()));
    EXPECT_TRUE(r["after_log"].get<std::string>().ends_with("\nspace again\n"));
  }
}

TEST_F(DiskFaultTest, AReadOnlyDiskFailsEveryWriterAndKeepsEveryFile) {
  env_.set("ORVIK_VASK_USER_DATA", user_.string());
  for (const std::string settings : {kSettings, kDamagedSettings}) {
    SCOPED_TRACE(settings);
    const json r = in_child([&] {
      lay_out_user_data(settings);
      if (::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return json{{"error", std::string("remount read-only: ") + std::strerror(errno)}};
      return try_every_writer();
    });
    ASSERT_FALSE(r.contains("error")) << r;
    expect_nothing_changed(r, settings, "Read-only file system (os error 30)");
  }
}

TEST_F(DiskFaultTest, AReadOnlyDiskWithoutTheFolderSaysItCannotCreateIt) {
  const fs::path missing = mnt_ / "Fresh";
  env_.set("ORVIK_VASK_USER_DATA", missing.string());
  const json r = in_child([&] {
    if (::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return json{{"error", std::string("remount read-only: ") + std::strerror(errno)}};
    host_log("nowhere to go");
    return json{{"host", error_of(complete_welcome("medium"))},
                {"settings", error_of(save_locale("ja"))},
                {"setup", json::parse(saved_setup_json(load_saved_setup()))},
                {"exists", fs::exists(missing)}};
  });
  ASSERT_FALSE(r.contains("error")) << r;
  const std::string create_error =
      "create " + missing.string() + ": Read-only file system (os error 30)";
  EXPECT_EQ(r["host"], create_error);
  EXPECT_EQ(r["settings"], create_error);
  EXPECT_EQ(r["setup"], json({{"welcomeCompleted", false},
                              {"modelId", nullptr},
                              {"hasToken", false},
                              {"hfToken", nullptr},
                              {"locale", nullptr}}));
  EXPECT_EQ(r["exists"], false);
}

// A folder closed to new files makes the writer replace the content in place.
// On a full disk the old content must come through whole even then, also when
// the new one needs more room than the old one freed.
TEST_F(DiskFaultTest, AFullDiskNeverCutsAFileRewrittenInPlace) {
  constexpr uid_t kNobody = 65534;
  env_.set("ORVIK_VASK_USER_DATA", user_.string());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const json studio = {{"studio_notes", std::string(page - 100, 'n')}};
  const json r = in_child([&] {
    fs::create_directories(user_);
    std::ofstream(user_ / "settings.json", std::ios::binary) << settings_text(studio);
    // The user owns the file, not the folder; root would create files anyway.
    if (::chown((user_ / "settings.json").c_str(), kNobody, kNobody) != 0 ||
        ::chmod(dir_.path().c_str(), 0711) != 0 || ::chmod(mnt_.c_str(), 0755) != 0 ||
        !fill_disk(mnt_ / "filler") || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      return json{{"error", std::string("set-up: ") + std::strerror(errno)}};
    json report;
    report["merge"] = error_of(merge_settings({{"more", std::string(200, 'm')}}));
    report["settings.json"] = content(user_ / "settings.json");
    return report;
  });
  ASSERT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(r["merge"], "write settings.json: No space left on device (os error 28)");
  EXPECT_EQ(r["settings.json"], settings_text(studio));
}

}  // namespace
}  // namespace ov
