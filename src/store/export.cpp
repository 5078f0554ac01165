#include "export.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "measurement_store.hpp"
#include "run_budget.hpp"
#include "settings.hpp"
#include "stop_signals.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

std::string export_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[16] = {};
    if (::localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%F", &local) == 0) {
        return {};
    }
    return text;
}

std::string export_file_path(std::string_view date) {
    const RunSettings& s = run_settings();
    std::string path(s.save_data.view());
    path += '/';
    path += s.file_name.view();
    path += '_';
    path += date;
    path += '.';
    path += s.file_ext.view();
    return path;
}

std::string export_statement(std::string_view table) {
    return "SELECT * FROM (SELECT * FROM " + quoted_identifier(table) +
           " ORDER BY `MeasurementId` DESC LIMIT 1) AS x ORDER BY x.`MeasurementId` ASC";
}

std::vector<std::string> client_arguments(std::string_view password_file) {
    const RunSettings& s = run_settings();
    // The extra option file must come first, or the client refuses it.
    return {kClientProgram,
            "--defaults-extra-file=" + std::string(password_file),
            "--user=" + std::string(s.local_db_user.view()),
            "--database=" + std::string(s.local_db_name.view()),
            "--execute=" + export_statement(s.local_db_table.view()),
            "--xml"};
}

std::vector<std::string> copy_arguments() {
    // Both files are descriptors that the run holds: the export file as the copy's standard
    // input, the new file in the hand-off folder as kPassedDescriptor. Neither name can be
    // replaced by a link, before or while the copy runs.
    return {kCopyProgram, "--", "/proc/self/fd/0",
            "/proc/self/fd/" + std::to_string(kPassedDescriptor)};
}

std::string export_text(std::string_view client_output) {
    std::string out;
    out.reserve(client_output.size() + client_output.size() / 8);
    for (const char c : client_output) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else if (b >= 0x20 || b == '\t' || b == '\n') {
            out += c;
        } else if (b == '\r') {
            out += "&#13;"; // a reader would take a raw one for a line feed
        } else {
            // U+2400 + b, CONTROL PICTURES: E2 90 80+b.
            out += '\xE2';
            out += '\x90';
            out += static_cast<char>(0x80 | b);
        }
    }
    return out;
}

namespace {

constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kSuffixChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// "YYYY-MM-DD": the length of an export date.
constexpr std::size_t kDateLength = 10;

std::string random_suffix() {
    unsigned char bytes[kSuffixLength] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without randomness the exclusive create still refuses every existing name.
        const auto t =
            static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] =
                static_cast<unsigned char>((t >> (i * 5)) ^ static_cast<unsigned>(::getpid()));
        }
    }
    std::string out;
    for (const unsigned char b : bytes) {
        out += kSuffixChars[b % kSuffixChars.size()];
    }
    return out;
}

// The folder part of `path` ("/" for a file in the root folder, "." for a name without a folder)
// and its last part.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A folder of the export, opened once by its path: the new file, its rename, the sync and the
// removal of left-over files then all happen in the same folder, even when a part of the path
// is changed meanwhile. A folder that may be written but not read is still used, without the
// removal and the sync, which need a readable descriptor.
UniqueFd open_folder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == EACCES) {
        fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return fd;
}

// True when `name` is that of a new file made for `final_name`: "." then `final_name`, ".", 8
// letters or digits.
bool is_new_file_of(std::string_view name, std::string_view final_name) {
    return name.size() == 1 + final_name.size() + 1 + kSuffixLength && name[0] == '.' &&
           name.substr(1, final_name.size()) == final_name && name[1 + final_name.size()] == '.' &&
           name.substr(name.size() - kSuffixLength).find_first_not_of(kSuffixChars) ==
               std::string_view::npos;
}

// Removes from `folder` the regular files whose names are those of a new file that a run
// stopped midway left: of the export of any day (is_unfinished_name), or, when `only_of` is
// set, of that name alone (the hand-off file in a folder that is not the collector's own).
// Anything else, links of such a name included, stays. unlinkat removes the name itself and
// follows nothing.
void remove_unfinished(int folder, std::string_view only_of) {
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
        return;
    }
    listing.release(); // closedir closes it
    const CHandle<DIR, &::closedir> owner(dir);
    // A stream of this call alone; readdir_r is deprecated in its favour.
    // cppcheck-suppress readdirCalled
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) {
            continue;
        }
        const bool unfinished =
            only_of.empty() ? is_unfinished_name(e->d_name) : is_new_file_of(e->d_name, only_of);
        struct stat st {};
        if (unfinished && ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            (void)::unlinkat(folder, e->d_name, 0);
        }
    }
}

// One line on standard error for a file of the export that was not made, in the form of the
// copy program's own complaints: "<who>: <what> '<path>': <reason>". Under collector.service
// standard error is the journal, the one trace of a day's file that never arrived (the event
// log records no export failure). A stop signal ends the run and is not worth a line.
void say_not_made(std::string_view who, std::string_view what, std::string_view path,
                  std::string_view reason) {
    if (stop_requested()) {
        return;
    }
    std::string line(who);
    line += ": ";
    line += what;
    line += " '";
    line += path;
    line += "': ";
    line += reason;
    line += '\n';
    (void)write_all(2, line);
}

// The run's own line, for the export file (the run makes it; no program would complain).
void say_export_not_made(std::string_view path, int error) {
    say_not_made("run", "cannot create regular file", path, std::strerror(error));
}

// The line the copy program would have written, for a copy that the run did not start: its
// trace stays the one that operators know.
void say_copy_not_made(std::string_view what, std::string_view path, std::string_view reason) {
    say_not_made("cp", what, path, reason);
}

// A folder of the export opened by its path, or why it could not be.
struct Folder {
    UniqueFd fd;
    int error = 0;
};

Folder folder_at(const std::string& path) {
    Folder f;
    f.fd = open_folder(path);
    f.error = f.fd ? 0 : errno;
    return f;
}

// Where the hand-off copy goes. A SENDDATA that names a folder (or a link to one) gets the copy
// under the export file's name; any other name is the copy's own, in the folder above it, which
// must exist. `only_of` is that name when the folder is not the collector's own, and `shown`
// the copy's path as the copy program names it.
struct HandOffTarget {
    Folder folder;
    std::string name;
    std::string only_of;
    std::string shown;
};

HandOffTarget hand_off_target(const std::string& send_data, const std::string& export_name) {
    HandOffTarget t;
    t.folder = folder_at(send_data);
    if (t.folder.fd) {
        t.name = export_name;
        t.shown = send_data + "/" + export_name;
        return t;
    }
    t.shown = send_data;
    const int error = t.folder.error;
    if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
        return t; // there, but out of reach
    }
    t.name = name_of(send_data);
    t.only_of = t.name;
    t.folder = folder_at(folder_of(send_data));
    if (t.folder.fd && (t.name.empty() || t.name == "." || t.name == "..")) {
        // "x/" or "x/." where x is no folder: no name to give the copy either.
        t.folder = {UniqueFd(), error};
    }
    return t;
}

// A new file in a folder of the export that takes a file's place once it is complete: made
// exclusively under a hidden name of its own (never through a link or over another file),
// and removed again unless it was put in the file's place.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile() {
        fd_.reset();
        if (!name_.empty()) {
            ::unlinkat(folder_, name_.c_str(), 0);
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Makes the file in `folder` (which must outlive this) for `final_name`; false when it
    // cannot be made.
    bool create(int folder, std::string final_name) {
        folder_ = folder;
        final_name_ = std::move(final_name);
        if (folder_ < 0 || final_name_.empty()) {
            return false;
        }
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = "." + final_name_ + "." + random_suffix();
            // Read and write for everybody as far as the file-creation mask allows, as the
            // export file has always been made.
            const int fd = ::openat(folder_, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }

    int fd() const { return fd_.get(); }

    // Writes all of `bytes`; false when the file did not take them (a full disk).
    bool write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

    // Puts the complete file in the final name's place and syncs the folder, so that the
    // name is on the disk too; false (and the file of that name as it was) when the file
    // cannot be completed or its name no longer holds it.
    bool commit() {
        struct stat held {};
        struct stat named {};
        if (::fdatasync(fd_.get()) != 0 || ::fstat(fd_.get(), &held) != 0) {
            return false;
        }
        if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            name_.clear(); // what has the name now is somebody else's
            return false;
        }
        if (::close(fd_.release()) != 0) {
            return false;
        }
        // rename replaces the name itself: a link there is replaced, never followed.
        if (::renameat(folder_, name_.c_str(), folder_, final_name_.c_str()) != 0) {
            return false;
        }
        name_.clear();
        (void)::fsync(folder_);
        return true;
    }

  private:
    int folder_ = -1;
    UniqueFd fd_;
    std::string name_;
    std::string final_name_;
};

// The client's output in `from`, from its start, written to `to` as export_text gives it.
bool convert_output(int from, PendingFile& to) {
    if (::lseek(from, 0, SEEK_SET) != 0) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!to.write(export_text(std::string_view(buffer, static_cast<std::size_t>(n))))) {
            return false;
        }
    }
}

// The day's export file, `name` in `folder` (at `path`), replaced by the client's complete
// output, or left as it was.
void write_export_file(const Folder& folder, const std::string& name, const std::string& path) {
    if (!folder.fd) {
        say_export_not_made(path, folder.error);
        return; // no place for the file: the client is not started
    }
    PendingFile pending;
    if (!pending.create(folder.fd.get(), name)) {
        say_export_not_made(path, errno);
        return;
    }
    // The client's output stays in memory until it has ended well.
    UniqueFd output(static_cast<int>(::memfd_create("collector-export", MFD_CLOEXEC)));
    if (!output) {
        say_export_not_made(path, errno);
        return;
    }
    int status = -1;
    {
        ClientOptionFile password;
        std::string options;
        if (!client_option_text({},
                                {{"password", std::string(run_settings().local_db_pass.view())},
                                 {"default-character-set", kStoreCharset}},
                                options) ||
            !password.create(options)) {
            say_not_made("run", "cannot create the client's password file for", path,
                         std::strerror(errno));
            return;
        }
        status = run_child(client_arguments(password.path()), output.get(), db_seconds_left());
        // The password file goes as soon as the client has ended.
    }
    // A client that failed has said why on standard error itself.
    if (status != 0 || stop_requested()) {
        return;
    }
    if (!convert_output(output.get(), pending) || !pending.commit()) {
        say_export_not_made(path, errno);
    }
}

// The export file, `name` in `export_folder` (at `path`), copied to the hand-off target: the
// copy program writes a new file there, which takes the name only when the copy ended with
// success, so that the hand-off name always holds a complete file. The copy reads the export
// file through a descriptor opened here without following a link, so a link put at the export
// file's name hands over nothing else. Each failure leaves one line, as the copy program gives
// it: about its source first, then about its destination.
void hand_off(const Folder& export_folder, const std::string& name, const std::string& path,
              const HandOffTarget& target) {
    UniqueFd source;
    int error = export_folder.error;
    if (export_folder.fd) {
        source.reset(::openat(export_folder.fd.get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        error = errno;
    }
    if (!source) {
        say_copy_not_made("cannot stat", path, std::strerror(error));
        return;
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        say_copy_not_made("cannot open", path, "not a regular file");
        return;
    }
    if (!target.folder.fd) {
        say_copy_not_made("cannot create regular file", target.shown,
                          std::strerror(target.folder.error));
        return;
    }
    PendingFile pending;
    if (!pending.create(target.folder.fd.get(), target.name)) {
        say_copy_not_made("cannot create regular file", target.shown, std::strerror(errno));
        return;
    }
    // A copy that failed has said why on standard error itself.
    if (run_child(copy_arguments(), -1, copy_seconds_left(), source.get(), pending.fd()) != 0 ||
        stop_requested()) {
        return;
    }
    if (!pending.commit()) {
        say_copy_not_made("cannot create regular file", target.shown, std::strerror(errno));
    }
}

} // namespace

bool is_unfinished_name(std::string_view name) {
    // The final name of any day: the file name of a path made with a placeholder date.
    const std::string_view ext = run_settings().file_ext.view();
    const std::string final_name = name_of(export_file_path(std::string(kDateLength, '0')));
    if (ext.find('/') != std::string_view::npos ||
        final_name.size() < kDateLength + 1 + ext.size() ||
        name.size() != 1 + final_name.size() + 1 + kSuffixLength || name[0] != '.' ||
        name[1 + final_name.size()] != '.') {
        return false;
    }
    const std::size_t date_at = final_name.size() - ext.size() - 1 - kDateLength;
    for (std::size_t i = 0; i < final_name.size(); ++i) {
        const char c = name[1 + i];
        if (i < date_at || i >= date_at + kDateLength) {
            if (c != final_name[i]) {
                return false;
            }
        } else {
            const std::size_t at = i - date_at; // "YYYY-MM-DD"
            if (at == 4 || at == 7 ? c != '-' : (c < '0' || c > '9')) {
                return false;
            }
        }
    }
    return name.substr(name.size() - kSuffixLength).find_first_not_of(kSuffixChars) ==
           std::string_view::npos;
}

void export_records() {
    // First in, last out: a stop signal ends the run only after everything below is undone.
    const StopSignals stop_signals;
    // One date for the file and its copy, even across midnight.
    const std::string path = export_file_path(export_date());
    const std::string name = name_of(path);
    const Folder export_folder = folder_at(folder_of(path));
    const HandOffTarget target =
        hand_off_target(std::string(run_settings().send_data.view()), name);
    // What a run stopped midway (a power cut, a kill) left goes before anything new is made.
    if (export_folder.fd) {
        remove_unfinished(export_folder.fd.get(), {});
    }
    if (target.folder.fd) {
        remove_unfinished(target.folder.fd.get(), target.only_of);
    }
    write_export_file(export_folder, name, path);
    if (!stop_requested()) {
        hand_off(export_folder, name, path, target);
    }
}
