// A fresh folder under the system's temporary folder, removed with everything in it when the owner
// goes away. Uses nothing but the standard library and GoogleTest, so the stand-in game's tests
// share it with the launcher's.
#pragma once

#include <filesystem>

namespace quarrydon::testing {

class TempDir {
public:
    TempDir();  // fails the current test (and leaves path() empty) when the folder cannot be made
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quarrydon::testing
