// Symbolic links in and around a runtime: file tests follow them, folder
// tests do not, and a dangling link is absent.
#include <gmock/gmock.h>

#include "runtime/layout.h"
#include "runtime/runtime_fixture.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::make_tree;
using ::testing::StartsWith;

class LinksTest : public testing::RuntimeFixture {};

TEST_F(LinksTest, FileTestsFollowLinksAndFolderTestsDoNot) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool file;
    bool folder;
  };
  // Built from dir_ because a link's relative target is read from the folder that holds the link,
  // which here is the case's own folder, not dir_.
  const std::string outside_file = (dir_ / "outside/real").string();
  make_tree(dir_ / "outside", {"f:real"});
  // Both probes look for the name x; the other items only support it. A link to a folder is the
  // odd case, since both answers are false: following it ends at something that is no file, and
  // the folder test does not follow it. A loop must also give a plain false, although the system
  // reports it as an error and not as a missing file.
  const std::vector<Case> cases = {
      {"a regular file", {"f:x"}, true, false},
      {"a link to a file", {"f:real", "l:x>real"}, true, false},
      {"a link to a file elsewhere", {"l:x>" + outside_file}, true, false},
      {"a chain of links to a file", {"f:real", "l:middle>real", "l:x>middle"}, true, false},
      {"a dangling link", {"l:x>absent"}, false, false},
      {"a chain that ends nowhere", {"l:middle>absent", "l:x>middle"}, false, false},
      {"a loop of links", {"l:x>y", "l:y>x"}, false, false},
      {"a link to a folder", {"d:real", "l:x>real"}, false, false},
      {"a folder", {"d:x"}, false, true},
      {"nothing", {}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A separate folder per case, case0, case1 and so on, keeps one case's x from being seen by
    // the next.
    const fs::path dir = dir_ / ("case" + std::to_string(i));
    make_tree(dir, cases[i].items);
    EXPECT_EQ(has_file(dir, "x"), cases[i].file) << cases[i].name;
    EXPECT_EQ(has_folder(dir, "x"), cases[i].folder) << cases[i].name;
  }
}

TEST_F(LinksTest, AnInterpreterReachedThroughLinksIsChosen) {
  // As a venv lays it out: bin/python3 names the system's interpreter, itself
  // a link to the versioned file.
  make_tree(dir_ / "system", {"f:bin/python3.11", "l:bin/python3>python3.11", "d:lib"});
  const std::string system_python = (dir_ / "system/bin/python3").string();
  const std::vector<std::string> rest = {"f:run_server.py", "d:app/backend"};
  struct Case {
    const char* name;
    std::vector<std::string> interpreter;
    // Kept apart from choice because the two answers can differ: with pyvenv.cfg present a folder
    // still counts as a runtime root when its interpreter link dangles, and only the pick then
    // fails.
    bool runtime_root;
    std::string choice;  // relative to the root; empty: incomplete
  };
  const std::vector<Case> cases = {
      {"a venv",
       {"f:python/pyvenv.cfg", "l:python/bin/python3>" + system_python,
        "l:python/bin/python>python3"},
       true,
       "python/bin/python3"},
      {"only bin/python, a link",
       {"l:python/bin/python>" + system_python},
       true,
       "python/bin/python"},
      {"a venv whose interpreter is gone",
       {"f:python/pyvenv.cfg", "l:python/bin/python3>absent"},
       true,
       ""},
      {"a dangling interpreter", {"l:python/bin/python3>absent"}, false, ""},
      {"an interpreter link to a folder",
       {"l:python/bin/python3>" + (dir_ / "system/lib").string()},
       false,
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path root = dir_ / ("root" + std::to_string(i));
    make_tree(root, cases[i].interpreter);
    // The rest of the runtime is the same for each root, so only the interpreter decides the
    // outcome. Calling make_tree again on an existing root works because create_directories
    // accepts folders that are already there.
    make_tree(root, rest);
    EXPECT_EQ(is_runtime_root(root), cases[i].runtime_root) << cases[i].name;
    auto picked = pick_engine_interpreter(root);
    if (cases[i].choice.empty()) {
      ASSERT_FALSE(picked) << cases[i].name;
      EXPECT_THAT(picked.error(), StartsWith("Bundled runtime incomplete at " + root.string()));
    } else {
      ASSERT_TRUE(picked) << cases[i].name << ": " << picked.error();
      // The pick is the path inside the root, not the system file its links lead to. In the venv
      // case both names work and python3 is taken over python.
      EXPECT_EQ(*picked, root / cases[i].choice) << cases[i].name;
    }
  }
}

TEST_F(LinksTest, AnArchiveInstalledAsALinkIsUnpacked) {
  const fs::path store = dir_ / "store/runtime.zip";
  // The real archive sits in a folder the search does not probe, so it can be found only through
  // the link at exe_zip().
  make_runtime_zip(store, base_time_);
  struct Case {
    const char* name;
    fs::path target;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a link to the archive", store, true},
      {"a dangling link", dir_ / "store/absent.zip", false},
      {"a link to a folder", dir_ / "store", false},
  };
  for (const auto& c : cases) {
    // The copy unpacked by the previous case would otherwise be used even with a dangling link.
    // The old link has to go too, as create_symlink fails on a name already taken; remove deletes
    // the link itself and leaves the stored archive for later cases.
    fs::remove_all(rt());
    fs::remove(exe_zip());
    fs::create_symlink(c.target, exe_zip());
    clear_log();
    const auto found = resolve();
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    const auto lines = log();
    // The log names the link's path, not its target, and a link to a folder is reported as
    // exists=false, just like a dangling one.
    EXPECT_THAT(lines, Contains("probe runtime.zip: " + at(exe_zip()) +
                                " exists=" + (c.found ? "true" : "false")))
        << c.name;
    if (!c.found) continue;
    EXPECT_EQ(found->path, rt()) << c.name;
    EXPECT_THAT(lines, Contains("extracting " + at(exe_zip()) + " → " + at(rt()))) << c.name;
    // The link's archive stamps the unpacked copy, so the next start reuses it.
    clear_log();
    ASSERT_TRUE(resolve());
    EXPECT_THAT(log().back(), StartsWith("using extracted runtime: ")) << c.name;
  }
}

}  // namespace
}  // namespace ov
