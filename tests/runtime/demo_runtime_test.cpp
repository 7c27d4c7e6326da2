// The demo studio as the build packs it: runtime.zip beside the program, whose
// python/ is a virtual environment with its interpreter a link to the system's.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "runtime/layout.h"
#include "runtime/runtime_fixture.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binds to port 0 on the loopback address, so the system picks an unused port, then reads the
// choice back with getsockname. The socket is closed before returning so that the server under
// test can bind the same port. Returns 0 when either call fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

const fs::path kRuntimeZip = fs::path(OV_BINARY_DIR) / "runtime.zip";

class DemoRuntimeTest : public testing::RuntimeFixture {
 protected:
  // Unpacks with the system's unzip instead of the program's own extraction, so these tests judge
  // the archive by itself. A failure is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; the path is returned either way.
  fs::path unpack() {
    const fs::path root = dir_ / "unpacked";
    LaunchOptions unzip;
    unzip.program = "unzip";
    unzip.args = {"-q", kRuntimeZip.string(), "-d", root.string()};
    auto run = run_captured(unzip);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
    return root;
  }
};

TEST_F(DemoRuntimeTest, UnpacksIntoARuntimeRootWhoseInterpreterImportsTheStudio) {
  const fs::path root = unpack();
  EXPECT_TRUE(is_runtime_root(root)) << runtime_layout_summary(root);
  // symlink_status looks at the link itself; status would follow it and report the system's
  // interpreter as a regular file.
  EXPECT_EQ(fs::symlink_status(root / "python/bin/python3").type(), fs::file_type::symlink);
  auto program = pick_engine_interpreter(root);
  ASSERT_TRUE(program) << program.error();
  // The link's own path must come back, not its target: Python finds pyvenv.cfg from the path it
  // was started by, and the resolved path would lose the virtual environment.
  EXPECT_EQ(*program, root / "python/bin/python3");
  EXPECT_TRUE(log().empty());  // no icon step for a POSIX interpreter

  // The launch's import probe, run as the launch runs it.
  LaunchOptions probe;
  probe.program = *program;
  probe.args = {"-c",
                "import sys; print('exe', sys.executable); print('prefix', sys.prefix); "
                "import backend.app.main; print('backend-import-ok')"};
  probe.working_dir = root;
  // Keeps the import from writing __pycache__ folders into the unpacked tree.
  probe.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  probe.stdin_mode = InputMode::closed;
  auto run = run_captured(probe, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  // The venv is the prefix, so the studio's package and the system's come from it.
  EXPECT_THAT(run->out, HasSubstr("prefix " + (root / "python").string() + "\n"));
  EXPECT_THAT(run->out, HasSubstr("backend-import-ok"));
}

TEST_F(DemoRuntimeTest, ArchiveHoldsOnlyTheRuntimeFilesAndTheVenvLinks) {
  const fs::path root = unpack();
  std::vector<std::string> files;
  std::vector<std::string> links;
  // The iterator does not descend into linked folders by default, so python/lib64 appears once as
  // a link and the contents of lib are not listed twice.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    // Links are tested first because is_regular_file follows them: python3 would otherwise be
    // listed as a file. Plain folders land in neither list.
    if (entry.is_symlink()) {
      links.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      files.push_back(name);
    }
  }
  // Directory order is unspecified, while ElementsAre compares position by position.
  std::sort(files.begin(), files.end());
  std::sort(links.begin(), links.end());
  EXPECT_THAT(files, ::testing::ElementsAre(
                         "VERSION.txt", "app/backend/__init__.py", "app/backend/app/__init__.py",
                         "app/backend/app/edges.py", "app/backend/app/main.py",
                         "app/backend/app/page.py", "app/backend/app/settings_file.py",
                         "app/backend/app/setup_walk.py", "app/backend/app/studio.py", "launch.sh",
                         ::testing::MatchesRegex("python/lib/python3\\.[0-9]+/site-packages/"
                                                 "orvik_vask_studio\\.pth"),
                         "python/pyvenv.cfg", "run_server.py"));
  // Only python3 points outside the runtime; the other links are relative and stay valid wherever
  // the archive is unpacked.
  EXPECT_THAT(links, ::testing::ElementsAre(
                         "python/bin/python -> python3",
                         std::string("python/bin/python3 -> ") + OV_SYSTEM_PYTHON,
                         ::testing::MatchesRegex("python/bin/python3\\.[0-9]+ -> python3"),
                         "python/lib64 -> lib"));
  // The build folder is named nowhere in the runtime.
  const auto cfg = read_file(root / "python/pyvenv.cfg").value_or("");
  EXPECT_THAT(cfg, HasSubstr("include-system-site-packages = true\n"));
  EXPECT_THAT(cfg, ::testing::Not(HasSubstr(OV_BINARY_DIR)));
}

TEST_F(DemoRuntimeTest, ResolvedFromTheShippedArchiveItServesItsHealthEndpoint) {
  fs::copy_file(kRuntimeZip, exe_zip());
  auto found = resolve();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->path, rt());
  // The first resolve unpacks the archive. Clearing the log here makes the last line checked below
  // come from the second one, which must reuse the unpacked folder.
  clear_log();
  ASSERT_TRUE(resolve());
  EXPECT_THAT(log().back(), ::testing::StartsWith("using extracted runtime: "));

  const int port = free_port();
  LaunchOptions server;
  server.program = rt() / "python/bin/python3";
  server.args = {(rt() / "run_server.py").string()};
  server.working_dir = rt();
  server.env = {
      {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  // Nothing here reads the server's output; in a pipe left unread it could fill the buffer and
  // block the server.
  server.stdout_mode = OutputMode::discard;
  server.stderr_mode = OutputMode::discard;
  auto child = start_process(server);
  ASSERT_TRUE(child) << child.error();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(300));
  int status = 0;
  std::string body;
  // True only when the query succeeded and holds no exit status yet, so both an exited server and
  // a failed query end the polling early.
  const auto running = [&] {
    auto exited = child->try_wait();
    return exited && !*exited;
  };
  // Up to 200 tries with 100 ms between failed ones, so about 20 seconds plus connection time for
  // the server to start. The first answer of any status ends the loop, so an error status is
  // reported instead of retried.
  for (int i = 0; i < 200 && status == 0 && running(); ++i) {
    if (auto answer = client.Get("/api/health")) {
      status = answer->status;
      body = answer->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The server is killed and waited for before the checks, so it does not outlive the test
  // whatever they find.
  kill_process_tree(child->pid());
  (void)child->wait();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"status":"ok","model_ready":false})");
}

}  // namespace
}  // namespace ov
