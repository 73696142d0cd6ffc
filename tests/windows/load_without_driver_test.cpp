// A host loading gpusampler.dll on a machine without the NVIDIA driver: the
// DLL binds nvml.dll at load time, so LoadLibrary fails with "module not
// found" and the host carries on.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

bool Findable(const wchar_t *name) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module != nullptr) FreeLibrary(module);
  return module != nullptr;
}

TEST(LoadWithoutDriverTest, LoadLibraryFailsAndTheHostGoesOn) {
  ASSERT_FALSE(Findable(L"nvml.dll")) << "an nvml.dll is on the DLL path";
  ASSERT_FALSE(Findable(L"nvcuda.dll")) << "an nvcuda.dll is on the DLL path";
  ASSERT_TRUE(Findable(L"gpusampler.dll")) << "gpusampler.dll is not";

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    SetLastError(0);
    HMODULE module = LoadLibraryW(L"gpusampler.dll");
    DWORD error = GetLastError();
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleW(L"gpusampler.dll"), nullptr);
  }
}

// The failure above is the driver's absence and nothing else: once its
// modules can be found, the same process loads the DLL.
TEST(LoadWithoutDriverTest, LoadsOnceTheDriverModulesCanBeFound) {
  ASSERT_EQ(LoadLibraryW(L"gpusampler.dll"), nullptr);
  ASSERT_TRUE(SetDllDirectoryW(GPUSAMPLER_TEST_FAKES_DIR));
  HMODULE module = LoadLibraryW(L"gpusampler.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  EXPECT_NE(GetProcAddress(module, "CreateSampler"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(L"gpusampler.dll"), nullptr);
}

}  // namespace
