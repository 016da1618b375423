#include "test_support.h"

#include <fstream>
#include <random>

void TempDirTest::SetUp() {
    previous_ = std::filesystem::current_path();
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    do {
        dir_ = base / ("mobilestream-test-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(dir_));
    std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void TempDirTest::WriteFile(const std::string& relative, const std::string& content) {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void StartedLibraryTest::SetUp() {
    TempDirTest::SetUp();
    ASSERT_EQ(InitMobileDll(), 0);
}

void StartedLibraryTest::TearDown() {
    EXPECT_EQ(DestroyMobileDll(), 0);
    TempDirTest::TearDown();
}
