#include <windows.h>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/result.h"
#include "platform/tree.h"
#include "support/temp_dir.h"
#include "support/win32/long_paths.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

// A model cache's depth: the file's full path is well past 260 characters.
TEST(RemoveTreeWin32, RemovesEntriesPastTheOldPathLimit) {
  testing::TempDir dir;
  const fs::path tree = dir / "runtime.old-1";
  const std::wstring deep = testing::make_deep_file(tree, 300);
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(testing::exists_long(deep));
  const auto removed = remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(testing::exists_long(deep));
  EXPECT_FALSE(fs::exists(tree));
}

// A scanner holding a file without leave to delete it: everything else goes,
// the failure says the tree is in use, and once the handle is closed the rest goes.
TEST(RemoveTreeWin32, AFileHeldOpenIsInUseAndGoesOnceReleased) {
  testing::TempDir dir;
  const fs::path tree = dir / "runtime.old-1";
  fs::create_directories(tree / "python" / "Lib");
  const fs::path held_path = tree / "python" / "python311.dll";
  const fs::path other = tree / "python" / "Lib" / "os.py";
  for (const auto& p : {held_path, other}) {
    OwnedHandle f(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(f.valid());
  }
  OwnedHandle held(::CreateFileW(held_path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  ASSERT_TRUE(held.valid());

  const auto refused = remove_tree(tree);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().in_use) << refused.error().text;
  EXPECT_EQ(refused.error().text,
            held_path.string() + ": " + os_error_text(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(held_path));

  held.reset();
  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace ov
