// The test programs' entry on Windows.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // The verdict is out: end here instead of through the exit sequence, which
  // under Wine now and then never finishes while detached threads of the
  // tested code are still about.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
