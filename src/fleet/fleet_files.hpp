// Files that collector-fleet writes: the central server's option file of filters, whole or
// not at all, and a private folder for what one run needs (the snapshot).
//
// replace_file writes the new text into a temporary file in the target's folder, syncs it
// and only then renames it over the target and syncs the folder: after a crash, a full disk
// or a refused write the target holds either its old text or the new one, never a part. A
// prepared replacement can be made first and put in place later (prepare_file, then
// commit_file), so that a step that cannot be taken back waits until the file is ready.
//
// Results: 0, or 1 with `why`; nothing is left behind by a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A new text for a file, written and synced beside it, not yet in its place; removed when the
// owner goes out of scope uncommitted.
class PreparedFile {
  public:
    PreparedFile() = default;
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    // Writes `text` with `mode` into a temporary file in `target`'s folder and syncs it.
    int prepare(const std::string& target, std::string_view text, unsigned int mode,
                std::string* why);
    // Renames it over the target and syncs the folder.
    int commit(std::string* why);

  private:
    std::string target_;
    std::string temp_;
};

// `text` in place of `target`'s content, whole or not at all.
int replace_file(const std::string& target, std::string_view text, unsigned int mode,
                 std::string* why);

// A folder only the user can enter, in $TMPDIR or /tmp, named with the process's id
// (collector-fleet.PID.XXXXXX), so that a later command can tell and remove one whose process was
// killed.
class PrivateDir {
  public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    int create(std::string* why);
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
