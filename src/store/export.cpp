#include "export.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "measurement_store.hpp"
#include "run_budget.hpp"
#include "settings.hpp"
#include "stop_signals.hpp"

#include <cerrno>
#include <chrono>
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

std::vector<std::string> copy_arguments(std::string_view export_path) {
    // The new file in the hand-off folder, reached through the descriptor that the run holds
    // on it: a name that nobody can replace by a link while the copy runs.
    return {kCopyProgram, "--", std::string(export_path),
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

// The folder part of `path` ("/" for a file in the root folder) and its last part.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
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

// Removes from `folder` the regular files whose names are those of a new file that a run
// stopped midway left (is_unfinished_name); anything else, links of such a name included,
// stays. unlinkat removes the name itself and follows nothing.
void remove_unfinished(int folder) {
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
        struct stat st {};
        if (is_unfinished_name(e->d_name) &&
            ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(folder, e->d_name, 0);
        }
    }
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

// The day's export file, `name` in `folder`, replaced by the client's complete output, or
// left as it was.
void write_export_file(int folder, const std::string& name) {
    PendingFile pending;
    if (!pending.create(folder, name)) {
        return; // no place for the file: the client is not started
    }
    // The client's output stays in memory until it has ended well.
    UniqueFd output(static_cast<int>(::memfd_create("collector-export", MFD_CLOEXEC)));
    if (!output) {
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
            return;
        }
        status = run_child(client_arguments(password.path()), output.get(), db_seconds_left());
        // The password file goes as soon as the client has ended.
    }
    if (status != 0 || stop_requested() || !convert_output(output.get(), pending) ||
        stop_requested()) {
        return;
    }
    (void)pending.commit();
}

// The export file at `path` copied as `name` into the hand-off folder `folder`: the copy
// program writes a new file there, which takes the name only when the copy ended with
// success, so that the hand-off name always holds a complete file.
void hand_off(const std::string& path, int folder, const std::string& name) {
    PendingFile pending;
    if (!pending.create(folder, name)) {
        return;
    }
    if (run_child(copy_arguments(path), -1, copy_seconds_left(), -1, pending.fd()) != 0 ||
        stop_requested()) {
        return;
    }
    (void)pending.commit();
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
    const UniqueFd export_folder = open_folder(folder_of(path));
    const UniqueFd handoff_folder = open_folder(std::string(run_settings().send_data.view()));
    // What a run stopped midway (a power cut, a kill) left goes before anything new is made.
    for (const UniqueFd* folder : {&export_folder, &handoff_folder}) {
        if (*folder) {
            remove_unfinished(folder->get());
        }
    }
    write_export_file(export_folder.get(), name);
    if (!stop_requested()) {
        hand_off(path, handoff_folder.get(), name);
    }
}
