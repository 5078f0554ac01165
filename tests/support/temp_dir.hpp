// A temporary folder for one test, removed with everything in it afterwards, and small
// file helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

// Writes `content` to `path`, replacing it; aborts the test on failure.
void write_file(const std::string& path, std::string_view content);
// The whole content of `path`, or an empty text when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in `folder` (without . and ..), sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string& folder);
