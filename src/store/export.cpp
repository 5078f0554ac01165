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
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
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

std::string quoted_identifier(std::string_view name) {
    std::string out = "`";
    for (const char c : name) {
        out += c;
        if (c == '`') {
            out += '`';
        }
    }
    out += '`';
    return out;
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
    return {kCopyProgram, "--", std::string(export_path),
            std::string(run_settings().send_data.view())};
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

// A new file beside the day's export file that takes the export until it is complete: made
// exclusively (never through a link or over another file), and removed again unless it was
// put in the export file's place.
class PendingExport {
  public:
    PendingExport() = default;
    ~PendingExport() {
        fd_.reset();
        if (!name_.empty()) {
            ::unlinkat(dir_.get(), name_.c_str(), 0);
        }
    }
    PendingExport(const PendingExport&) = delete;
    PendingExport& operator=(const PendingExport&) = delete;

    // Opens the folder of `path` and makes the file in it; false when either cannot be done.
    bool create(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        final_name_ = path.substr(slash + 1);
        // The folder once, by its path: the file and the rename then both happen in it, even
        // when a part of the path is changed meanwhile.
        dir_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_ || final_name_.empty()) {
            return false;
        }
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = "." + final_name_ + "." + random_suffix();
            // Read and write for everybody as far as the file-creation mask allows, as the
            // export file has always been made.
            const int fd = ::openat(dir_.get(), name.c_str(),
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

    // Writes all of `bytes`; false when the file did not take them (a full disk).
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Puts the complete file in the export file's place; false (and the export file as it
    // was) when it cannot be completed.
    bool commit() {
        if (::fdatasync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
            return false;
        }
        // rename replaces the name itself: a link there is replaced, never followed.
        if (::renameat(dir_.get(), name_.c_str(), dir_.get(), final_name_.c_str()) != 0) {
            return false;
        }
        name_.clear();
        return true;
    }

  private:
    static std::string random_suffix() {
        static constexpr char kChars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        unsigned char bytes[8] = {};
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            // Without randomness the exclusive create still refuses every existing name.
            const auto t = static_cast<unsigned long>(
                std::chrono::steady_clock::now().time_since_epoch().count());
            for (std::size_t i = 0; i < sizeof bytes; ++i) {
                bytes[i] =
                    static_cast<unsigned char>((t >> (i * 5)) ^ static_cast<unsigned>(::getpid()));
            }
        }
        std::string out;
        for (const unsigned char b : bytes) {
            out += kChars[b % (sizeof kChars - 1)];
        }
        return out;
    }

    UniqueFd dir_;
    UniqueFd fd_;
    std::string name_;
    std::string final_name_;
};

// The client's output in `from`, from its start, written to `to` as export_text gives it.
bool convert_output(int from, PendingExport& to) {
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

// The day's export file replaced by the client's complete output, or left as it was.
void write_export_file(const std::string& path) {
    PendingExport pending;
    if (!pending.create(path)) {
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

} // namespace

void export_records() {
    // First in, last out: a stop signal ends the run only after everything below is undone.
    const StopSignals stop_signals;
    // One date for the file and its copy, even across midnight.
    const std::string path = export_file_path(export_date());
    write_export_file(path);
    if (!stop_requested()) {
        run_child(copy_arguments(path), -1, copy_seconds_left());
    }
}
