// The test programs' entry on Windows.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  // The runner reads our output until every holder of its pipe is gone: no
  // process the tests start may inherit it (one left running would hold it).
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    ::SetHandleInformation(::GetStdHandle(id), HANDLE_FLAG_INHERIT, 0);
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // Wine can still crash on the way out, after the tests have ended; the
  // runner then takes the verdict from here.
  if (const wchar_t* verdict = ::_wgetenv(L"OV_TEST_VERDICT")) {
    std::ofstream(std::filesystem::path(verdict)) << result;
  }
  // The verdict is out: end here instead of through the exit sequence, which
  // under Wine now and then never finishes while detached threads of the
  // tested code are still about.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
