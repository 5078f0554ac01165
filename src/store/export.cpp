#include "export.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "measurement_store.hpp"
#include "run_budget.hpp"
#include "settings.hpp"
#include "shown_bytes.hpp"
#include "stop_signals.hpp"
#include "whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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
            append_latin1_as_utf8(out, b);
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

// "YYYY-MM-DD": the length of an export date.
constexpr std::size_t kDateLength = 10;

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
        const bool unfinished = only_of.empty() ? is_unfinished_name(e->d_name)
                                                : unfinished_name_of(e->d_name, only_of);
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
        std::string why;
        if (to.write(export_text(std::string_view(buffer, static_cast<std::size_t>(n))), why) !=
            0) {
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
    // Read and write for everybody as far as the file-creation mask allows, as the export file
    // has always been made.
    PendingFile pending;
    std::string why;
    if (pending.create(folder.fd.get(), name, 0666, why) != 0) {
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
    if (!convert_output(output.get(), pending) || pending.commit(why) != 0) {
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
    std::string why;
    if (pending.create(target.folder.fd.get(), target.name, 0666, why) != 0) {
        say_copy_not_made("cannot create regular file", target.shown, std::strerror(errno));
        return;
    }
    // A copy that failed has said why on standard error itself.
    if (run_child(copy_arguments(), -1, copy_seconds_left(), source.get(), pending.fd()) != 0 ||
        stop_requested()) {
        return;
    }
    if (pending.commit(why) != 0) {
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
        !unfinished_name_of(name, name.substr(1, final_name.size()))) {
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
    return true;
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
