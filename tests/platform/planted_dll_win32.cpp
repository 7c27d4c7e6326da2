// A DLL of the tests' own, planted in a working folder by the library search
// test: loading it runs nothing but the C runtime's start-up.
extern "C" __declspec(dllexport) int ov_planted() {
  return 1;
}
