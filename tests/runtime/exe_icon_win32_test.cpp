#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.h"
#include "runtime/ico.h"
#include "runtime/ico_bytes.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

const fs::path kIcon = fs::path(OV_SOURCE_DIR) / "icons" / "orvik.ico";

struct Group {
  WORD language;
  std::vector<std::pair<int, int>> sizes;  // width, height of each entry
};

BOOL CALLBACK on_language(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                          LONG_PTR param) {
  auto* groups = reinterpret_cast<std::vector<Group>*>(param);
  Group g{language, {}};
  if (HRSRC res = ::FindResourceExW(module, type, name, language)) {
    const auto* data =
        static_cast<const unsigned char*>(::LockResource(::LoadResource(module, res)));
    const int count = data[4] | (data[5] << 8);
    for (int i = 0; i < count; ++i) {
      const unsigned char* e = data + 6 + 14 * i;
      g.sizes.emplace_back(e[0] == 0 ? 256 : e[0], e[1] == 0 ? 256 : e[1]);
    }
  }
  groups->push_back(g);
  return TRUE;
}

BOOL CALLBACK on_name(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  if (IS_INTRESOURCE(name) && reinterpret_cast<ULONG_PTR>(name) == 1)
    ::EnumResourceLanguagesW(module, type, name, on_language, param);
  return TRUE;
}

class ExeIcon : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(testing::kTestChild, exe_); }
  // Every icon group 1 of the file, each in its language.
  std::vector<Group> groups() {
    std::vector<Group> out;
    HMODULE m = ::LoadLibraryExW(exe_.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (m == nullptr) return out;
    ::EnumResourceNamesW(m, RT_GROUP_ICON, on_name, reinterpret_cast<LONG_PTR>(&out));
    ::FreeLibrary(m);
    return out;
  }
  // The system loads the icon of group 1 at a size the group holds.
  bool loads(int size) {
    HMODULE m = ::LoadLibraryExW(exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (m == nullptr) return false;
    HANDLE icon = ::LoadImageW(m, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    const bool ok = icon != nullptr;
    if (icon) ::DestroyIcon(static_cast<HICON>(icon));
    ::FreeLibrary(m);
    return ok;
  }
  // One frame of the product's icon, as an ICO file of its own.
  fs::path single_frame(int size) {
    const std::string ico = read_file(kIcon).value_or("");
    auto frames = parse_ico({reinterpret_cast<const unsigned char*>(ico.data()), ico.size()});
    std::string out;
    for (const auto& f : *frames) {
      if (f.width != size) continue;
      const auto length = static_cast<std::uint32_t>(f.data.size());
      out = testing::ico_bytes(1, {{f.width, f.height, f.planes, f.bit_count, length, 6 + 16}},
                               std::string(reinterpret_cast<const char*>(f.data.data()), length));
    }
    const fs::path p = dir_ / ("frame" + std::to_string(size) + ".ico");
    (void)write_file(p, out);
    return p;
  }
  testing::TempDir dir_;
  fs::path exe_ = dir_ / "OrvikVaskServer.exe";
};

// The executable comes with its group in US English: the new group takes that
// language instead of being added beside it, and the system reads it back.
TEST_F(ExeIcon, TheGroupIsReplacedInItsOwnLanguageAndLoadsBack) {
  const auto before = groups();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].language, 1033);
  ASSERT_EQ(before[0].sizes.size(), 7u);

  ASSERT_TRUE(write_exe_icon(exe_, single_frame(16)));
  auto after = groups();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].language, 1033);
  EXPECT_EQ(after[0].sizes, (std::vector<std::pair<int, int>>{{16, 16}}));
  EXPECT_TRUE(loads(16));

  ASSERT_TRUE(write_exe_icon(exe_, kIcon));
  after = groups();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].sizes.size(), 7u);
  EXPECT_TRUE(loads(48));
  EXPECT_TRUE(loads(256));
  // The program still runs after the update (as a fake program, by its name).
  ASSERT_TRUE(write_file(dir_ / "OrvikVaskServer.fake", "7\n0\n0\n\n0\n\n"));
  auto run = run_captured([&] {
    LaunchOptions o;
    o.program = exe_;
    return o;
  }());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 7);
}

TEST_F(ExeIcon, AFileThatIsNoExecutableIsRefusedAndLeftAlone) {
  const fs::path text = dir_ / "python.exe";
  ASSERT_TRUE(write_file(text, "not a program"));
  auto refused = write_exe_icon(text, kIcon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "BeginUpdateResource failed for " + text.string());
  EXPECT_EQ(read_file(text).value_or(""), "not a program");
}

}  // namespace
}  // namespace ov
