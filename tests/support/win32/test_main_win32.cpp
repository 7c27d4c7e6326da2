// The test programs' entry on Windows.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>

int main(int argc, char** argv) {
  // The runner reads our output until every holder of its pipe is gone: no
  // process the tests start may inherit it (one left running would hold it).
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    ::SetHandleInformation(::GetStdHandle(id), HANDLE_FLAG_INHERIT, 0);
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // The verdict is out: end here instead of through the exit sequence, which
  // under Wine now and then never finishes while detached threads of the
  // tested code are still about.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
