/*
 * Checks the POSIX file layer: replacing a file through a staged temporary and a rename, creating
 * private folders and logs, and finding temporaries left by ended writers. Steps that crash, lower
 * limits, change user or mount something run in a forked child, which reports through its exit
 * code so that the test process stays unchanged. The parent then inspects what is left on disk.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "support/forked.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// The marker keeps an unreadable file from passing as an empty one.
std::string content(const fs::path& p) {
  return read_file(p).value_or("<unreadable>");
}

// 01000 lies outside the 0777 mask, so a failed stat cannot equal a real mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class FilesTest : public ::testing::Test {
 protected:
  // A shared file's expected mode depends on the umask: 0666 without the 022 bits is 0644. Fixing
  // it here makes the result independent of the caller's setting.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  testing::TempDir dir_;
  fs::path target_ = dir_ / "settings.json";
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReplacesTheWholeContentWithTheRequestedModeAndNoLeftovers) {
  // The long content comes first so that any tail surviving the short write would show.
  ASSERT_TRUE(write_file_replacing(target_, std::string(5000, 'a'), FileMode::shared));
  EXPECT_EQ(mode_of(target_), 0644u);
  ASSERT_TRUE(write_file_replacing(target_, "short", FileMode::owner_only));
  EXPECT_EQ(content(target_), "short");
  EXPECT_EQ(mode_of(target_), 0600u);  // an existing readable file is closed to others too
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, FoldersAndLogFilesTheHostCreatesAreItsOwnersAlone) {
  const fs::path log = dir_ / "user" / "logs" / "backend.log";
  ASSERT_TRUE(append_file(log, "line\n", MissingFolders::create));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(dir_ / "user" / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "user"), 0700u);

  // A folder that exists keeps its mode; only new ones are made private.
  fs::create_directory(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  ASSERT_TRUE(create_private_folders(dir_ / "shared" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700u);
  // Folders that already exist count as success.
  ASSERT_TRUE(create_private_folders(dir_ / "shared" / "a" / "b"));

  put(dir_ / "file", "x");
  // A plain file in the way is an error, both as the last part of the path and in the middle.
  EXPECT_FALSE(create_private_folders(dir_ / "file"));
  EXPECT_FALSE(create_private_folders(dir_ / "file" / "below"));
}

// The user is 1000 in each row. Write bits for group or others (022) decide: 0755 has none of
// them, 0770 has 020. The sticky bit of 01777 does not help, although it stops others from
// deleting files.
TEST(PrivateFolder, OnlyARealFolderOfTheUserClosedToOthersWrites) {
  using Kind = FolderFacts::Kind;
  struct Case {
    FolderFacts facts;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {{Kind::folder, 1000, 0700}, true},
      {{Kind::folder, 1000, 0755}, true},   // readable, but nobody else can plant files
      {{Kind::folder, 1000, 0770}, false},  // the group may write
      {{Kind::folder, 1000, 0777}, false},
      {{Kind::folder, 1000, 01777}, false},
      {{Kind::folder, 0, 0700}, false},  // another user's
      {{Kind::link, 1000, 0777}, false},
      {{Kind::other, 1000, 0600}, false},
      {{Kind::missing, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_folder_of(c.facts, 1000), c.trusted)
        << static_cast<int>(c.facts.kind) << " " << c.facts.owner << " " << std::oct
        << c.facts.mode;
  }
}

TEST_F(FilesTest, FolderFactsDescribeTheLinkNotItsTarget) {
  fs::create_directory(dir_ / "real");
  ::chmod((dir_ / "real").c_str(), 0750);
  // Following the link would report a folder with mode 0750, so the kind shows that the link
  // itself was examined.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  const auto real = folder_facts(dir_ / "real");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->kind, FolderFacts::Kind::folder);
  EXPECT_EQ(real->owner, ::geteuid());
  EXPECT_EQ(real->mode, 0750u);
  EXPECT_EQ(folder_facts(dir_ / "link")->kind, FolderFacts::Kind::link);
  EXPECT_EQ(folder_facts(dir_ / "absent")->kind, FolderFacts::Kind::missing);
}

TEST_F(FilesTest, CrashAfterStagingLeavesTheOldFileAndTheNextWriteSucceeds) {
  put(target_, "old content");
  // _exit skips destructors, so the staged file is not tidied away, just as in a real crash. The
  // return after it is not reached and only gives the lambda its int result.
  const int code = testing::run_forked([&] {
    auto staged = StagedFile::stage(target_, "new content", FileMode::owner_only);
    ::_exit(staged ? 0 : 1);  // dies with the temporary file written, before the rename
    return 2;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(content(target_), "old content");
  const auto names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  // "settings.json" is a prefix of the temporary's name and so sorts first, leaving the temporary
  // at index 1.
  const fs::path temp = dir_ / names[1];
  EXPECT_EQ(content(temp), "new content");
  EXPECT_EQ(mode_of(temp), 0600u);

  // The leftover must not block a new write.
  ASSERT_TRUE(write_file_replacing(target_, "newer", FileMode::owner_only));
  EXPECT_EQ(content(target_), "newer");
}

// Moves the modification time two minutes back, far enough for the file to count as quiet.
void age(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
}

// Left by a writer that ended, and quiet since: only that is stale. A live
// writer's file, a fresh one and names of any other form stay.
TEST_F(FilesTest, StaleStagedFilesAreThoseOfEndedWritersLeftQuiet) {
  ASSERT_EQ(testing::run_forked([&] {
              auto staged = StagedFile::stage(target_, "token", FileMode::owner_only);
              ::_exit(staged ? 0 : 1);  // dies before the rename
              return 2;
            }),
            0);
  const auto left = names_in(dir_.path());
  ASSERT_EQ(left.size(), 1u);
  const fs::path crashed = dir_ / left[0];
  EXPECT_TRUE(stale_staged_files(target_).empty());  // just written: its writer may be elsewhere
  age(crashed);
  // Takes the writer's process id from the name: "settings.json.tmp-4711-0" gives "4711-0" and
  // then "4711". The forked child has ended, so names built with this id pass the ended-writer
  // test and can only be refused for their form.
  const std::string dead = left[0].substr(std::string("settings.json.tmp-").size());
  const std::string dead_pid = dead.substr(0, dead.find('-'));

  // Staged by this running process and aged as well, so only its living writer keeps it off the
  // list.
  auto live = StagedFile::stage(target_, "live", FileMode::owner_only);
  ASSERT_TRUE(live);
  age(live->temp_path());
  // Each name departs from the expected form in one way: no counter, no id, an id that is not a
  // number, a suffix, another target, another kind of file, and an id too large for a 32-bit
  // process id.
  for (const std::string& name : std::vector<std::string>{
           "settings.json.tmp-" + dead_pid + "-", "settings.json.tmp--1", "settings.json.tmp-x-1",
           "settings.json.tmp-" + dead_pid + "-1.old", "host.json.tmp-" + dead_pid + "-1",
           "settings.json.corrupt-1", "settings.json.tmp-99999999999-1"}) {
    put(dir_ / name, "x");
    age(dir_ / name);
  }
  // The name fits and is old, but a folder is not a staged file.
  fs::create_directory(dir_ / ("settings.json.tmp-" + dead_pid + "-2"));
  age(dir_ / ("settings.json.tmp-" + dead_pid + "-2"));
  EXPECT_EQ(stale_staged_files(target_), std::vector<fs::path>{crashed});
  EXPECT_EQ(stale_staged_files(dir_ / "host.json"),
            std::vector<fs::path>{dir_ / ("host.json.tmp-" + dead_pid + "-1")});
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old(4000, 'o');
  put(target_, old);
  const int code = testing::run_forked([&] {
    // A file-size limit makes the write fail part-way, as a full disk would.
    ::signal(SIGXFSZ, SIG_IGN);
    // 3000 bytes against a limit of 1000 stops the write part-way. SIGXFSZ would by default kill
    // the process, so it is ignored above and the write reports error 27 instead.
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_replacing(target_, std::string(3000, 'n'), FileMode::shared);
    if (written) return 1;
    return written.error() == "File too large (os error 27)" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(content(target_), old);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

// A file mounted over the target refuses the rename (EBUSY), much as a file
// held open elsewhere does on Windows.
TEST_F(FilesTest, RefusedRenameFallsBackToWritingInPlace) {
  // Differs from the child's other exit codes, so a system that forbids namespaces leads to a skip
  // rather than a failure.
  constexpr int kNoNamespace = 77;
  const fs::path source = dir_ / "mounted";
  const fs::path probe = dir_ / "probe";
  put(source, "old");
  put(target_, "");
  put(probe, "");
  const int code = testing::run_forked([&] {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // A mount namespace alone needs privileges. Without them a user namespace is made too, with
    // the caller's ids mapped to themselves; the kernel requires setgroups to be denied before an
    // unprivileged process may write gid_map.
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
      std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    }
    // Making the mounts private first keeps the bind mount from spreading to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kNoNamespace;
    }
    // Confirms the premise: if a plain rename is not refused with EBUSY, the fallback would not be
    // exercised.
    if (::rename(probe.c_str(), target_.c_str()) == 0 || errno != EBUSY) return 3;
    return write_file_replacing(target_, "new", FileMode::owner_only) ? 0 : 1;
  });
  if (code == kNoNamespace) GTEST_SKIP() << "no mount namespace available";
  ASSERT_EQ(code, 0);
  // The mount ended with the child, so the parent reads the result through the source, which is
  // the same file.
  EXPECT_EQ(content(source), "new");
  EXPECT_EQ(mode_of(source), 0600u);  // written in place, yet closed to others like a new file
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"mounted", "probe", "settings.json"}));
}

TEST_F(FilesTest, FolderClosedToNewFilesFallsBackToWritingInPlace) {
  constexpr uid_t kNobody = 65534;
  put(target_, "old and longer");  // nothing of it may stay behind the new content
  const int code = testing::run_forked([&] {
    // Root may create files anywhere; become an ordinary user who owns the file.
    if (::geteuid() == 0) {
      // The group is changed before the user, because after setuid the process may no longer
      // change its group.
      if (::chown(dir_.path().c_str(), kNobody, kNobody) != 0 ||
          ::chown(target_.c_str(), kNobody, kNobody) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        return 4;
      }
    }
    // Without write permission on the folder no temporary can be created, but its owner can still
    // write to the existing file.
    if (::chmod(dir_.path().c_str(), 0555) != 0) return 5;
    auto written = write_file_replacing(target_, "new", FileMode::shared);
    return written ? 0 : 1;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(content(target_), "new");
}

TEST_F(FilesTest, NewFileIsNeverWrittenOverAnExistingOne) {
  const fs::path copy = dir_ / "settings.json.corrupt-1";
  // True means the file was created, and false that one was already there; the latter is an
  // ordinary answer, not an error.
  EXPECT_EQ(write_new_file(copy, "first", FileMode::owner_only), Result<bool>(true));
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(write_new_file(copy, "second", FileMode::owner_only), Result<bool>(false));
  EXPECT_EQ(content(copy), "first");
}

}  // namespace
}  // namespace ov
