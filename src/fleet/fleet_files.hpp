// The private folder of one collector-fleet command: what an add needs for itself alone (the
// snapshot, option files with passwords), in a folder that only the user can enter and that a
// later command removes when the process that made it was killed. (The option file of filters
// is written whole by base's PendingFile and write_whole_file.)
//
// Results: 0, or 1 with `why`; nothing is left behind by a failure.
#pragma once

#include <string>
#include <vector>

// A folder only the user can enter, in $TMPDIR or /tmp, named with the process's id
// (collector-fleet.PID.XXXXXX), so that a later command can tell and remove one whose process was
// killed.
class PrivateDir {
  public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    int create(std::string& why);
    const std::string& path() const { return path_; }
    // The folder is removed at scope end with the `name`s that the caller made in it by
    // `note`.
    void note(const std::string& name) { files_.push_back(name); }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Removes every private folder in $TMPDIR or /tmp whose process is gone, with the files in it (a
// snapshot, option files with passwords): the number of folders removed.
int remove_stale_private_dirs();
