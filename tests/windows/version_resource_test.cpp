// gpusampler.dll's version resource read back the way Explorer and
// installers read it: GetFileVersionInfo and VerQueryValue. The version
// must be the project's. GPUSAMPLER_VERSIONED_DLL names another copy of the
// DLL to check (the one in a release archive), else the built one is read.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *DllPath() {
  const char *path = std::getenv("GPUSAMPLER_VERSIONED_DLL");
  return path != nullptr && *path != '\0' ? path : GPUSAMPLER_TEST_DLL;
}

class VersionResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(DllPath(), &ignored);
    ASSERT_NE(size, 0u) << DllPath() << " has no version resource (error "
                        << GetLastError() << ")";
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(DllPath(), 0, size, block_.data()));
  }

  // The value at `path` in the resource, or null when there is none.
  const void *Query(const std::string &path, UINT *length) {
    void *value = nullptr;
    *length = 0;
    if (!VerQueryValueA(block_.data(), path.c_str(), &value, length)) return nullptr;
    return value;
  }

  std::vector<char> block_;
};

constexpr DWORD HighLow(unsigned high, unsigned low) { return (high << 16) | low; }

TEST_F(VersionResourceTest, FixedInfoCarriesTheProjectVersion) {
  UINT length = 0;
  const auto *info =
      static_cast<const VS_FIXEDFILEINFO *>(Query("\\", &length));
  ASSERT_NE(info, nullptr);
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info->dwFileVersionMS, HighLow(GPUSAMPLER_VERSION_MAJOR, GPUSAMPLER_VERSION_MINOR));
  EXPECT_EQ(info->dwFileVersionLS, HighLow(GPUSAMPLER_VERSION_PATCH, 0));
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);
  EXPECT_EQ(info->dwProductVersionLS, info->dwFileVersionLS);
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
  EXPECT_EQ(info->dwFileFlags & info->dwFileFlagsMask, 0u) << "debug or pre-release flag set";
}

// The one translation that the string values are filed under.
TEST_F(VersionResourceTest, OneTranslationUsEnglishUnicode) {
  UINT length = 0;
  const auto *translation =
      static_cast<const WORD *>(Query("\\VarFileInfo\\Translation", &length));
  ASSERT_NE(translation, nullptr);
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
}

struct StringValue {
  const char *name;
  const char *expected;
};

void PrintTo(const StringValue &value, std::ostream *out) { *out << value.name; }

class VersionStringTest : public VersionResourceTest,
                          public testing::WithParamInterface<StringValue> {};

TEST_P(VersionStringTest, ReadsBackExactly) {
  UINT length = 0;
  const auto *text = static_cast<const char *>(
      Query(std::string("\\StringFileInfo\\040904B0\\") + GetParam().name, &length));
  ASSERT_NE(text, nullptr) << GetParam().name << " is missing";
  EXPECT_STREQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, VersionStringTest,
    testing::Values(StringValue{"FileVersion", GPUSAMPLER_VERSION},
                    StringValue{"ProductVersion", GPUSAMPLER_VERSION},
                    StringValue{"OriginalFilename", "gpusampler.dll"},
                    StringValue{"InternalName", "gpusampler"},
                    StringValue{"ProductName", "gpusampler"},
                    StringValue{"FileDescription", GPUSAMPLER_FILE_DESCRIPTION}),
    [](const testing::TestParamInfo<StringValue> &info) {
      return std::string(info.param.name);
    });

}  // namespace
