// Files written whole or not at all, and the parts of a path.
//
// Every file the system puts in a place where somebody reads it (the export and its hand-off
// copy, the fleet's option file of filters, the metrics for the node exporter, the pages and
// their plots) is written the same way: under a hidden name of its own in the target's folder
// (".NAME.XXXXXXXX", made exclusively, never through a link or over another file), synced, and
// only then renamed over NAME, after which the folder is synced too. After a crash, a full disk
// or a refused write the target holds its old content or the new one, never a part, and a reader
// that skips hidden names (the node exporter, a hand-off consumer) never sees the file half
// written. A hidden file that is not committed is removed when its owner goes out of scope; one
// that a killed process left behind has the form unfinished_name_of tells, so the next writer
// can remove it.
//
// Results: 0, or 1 with `why` (errno kept for the caller); the path functions cannot fail.
#pragma once

#include "handles.hpp"

#include <string>
#include <string_view>

// The length of the random part of a hidden name.
inline constexpr std::size_t kUnfinishedSuffixLength = 8;

// A new content for the file NAME in a folder, written beside it and put in its place by commit.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Makes the hidden file for `name` in the open folder `folder` (which must stay open until
    // commit), with `mode` as far as the process's file-creation mask allows.
    int create(int folder, std::string_view name, unsigned int mode, std::string& why);
    // The same in the folder of `target`, opened here and held.
    int create(const std::string& target, unsigned int mode, std::string& why);
    // The descriptor of the hidden file (for a program that writes it); -1 before create.
    int fd() const { return fd_.get(); }
    // Gives the file exactly `mode`, the file-creation mask aside.
    int set_mode(unsigned int mode, std::string& why);
    // Writes all of `bytes`.
    int write(std::string_view bytes, std::string& why);
    // Syncs the file and renames it over NAME, then syncs the folder. When another file took the
    // hidden name meanwhile, nothing is renamed (and that file is left alone).
    int commit(std::string& why);

  private:
    UniqueFd own_folder_;
    int folder_ = -1;
    UniqueFd fd_;
    std::string hidden_;
    std::string name_;
};

// `text` in place of `target`'s content, with exactly `mode`.
int write_whole_file(const std::string& target, std::string_view text, unsigned int mode,
                     std::string& why);

// Whether `entry` is a hidden file that a writer of `name` made (".NAME." and the random part).
bool unfinished_name_of(std::string_view entry, std::string_view name);

// The folder part of `path`: "/" for a file in the root folder, "." for a name without one.
std::string folder_of(std::string_view path);

// The last part of `path` (all of it when it has no slash).
std::string name_of(std::string_view path);

// `name` in `folder` (no slash doubled).
std::string in_folder(std::string_view folder, std::string_view name);

// A folder as a setting names it: empty is the root folder, a relative one leads from `base`.
std::string folder_path(std::string_view folder, std::string_view base);
