// Fuzz target: ReadParms over arbitrary file content.
//
// Each input becomes the whole content of a configuration file, read from a fresh start.
// Afterwards every text setting must be terminated, within its width, free of white space
// (a value ends at white space) and a piece of the file itself; and a file from which no
// line set anything must leave every setting at its start value.
#include "fuzz_check.hpp"
#include "settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// One file per process, rewritten for every input.
const std::string& cfg_path() {
    static const std::string path = [] {
        char name[] = "/tmp/fuzz-readparms-XXXXXX";
        const int fd = ::mkstemp(name);
        FUZZ_CHECK(fd >= 0, "temporary file");
        ::close(fd);
        FUZZ_CHECK(std::atexit([] { ::unlink(cfg_path().c_str()); }) == 0, "clean-up at exit");
        return std::string(name);
    }();
    return path;
}

void write_cfg(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(cfg_path().c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "open the temporary file");
    // An empty input may come with a null pointer, which fwrite must not see.
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "write the temporary file");
    FUZZ_CHECK(std::fclose(f) == 0, "close the temporary file");
}

bool has_space(std::string_view t) {
    return t.find_first_of(std::string_view(" \t\n\v\f\r", 6)) != std::string_view::npos;
}

template <typename Text> void check_text(const Text& t, std::string_view file, const char* name) {
    FUZZ_CHECK(text_is_sound(t), name);
    FUZZ_CHECK(t.size() <= kCfgTokenMax, name);
    FUZZ_CHECK(!has_space(t.view()), name);
    FUZZ_CHECK(t.empty() || file.find(t.view()) != std::string_view::npos, name);
}

bool all_at_start(const RunSettings& s) {
    const RunSettings start{};
    return s.com_port == start.com_port && s.com_speed == start.com_speed &&
           s.parity_bit == start.parity_bit && s.data_bit == start.data_bit &&
           s.stop_bit == start.stop_bit && s.save_data.empty() && s.send_data.empty() &&
           s.file_name.empty() && s.file_ext.empty() && s.log_file_name.empty() &&
           s.log_path.empty() && s.server_ip.empty() && s.server_login_user.empty() &&
           s.server_sended_path.empty() && s.local_db_user.empty() && s.local_db_pass.empty() &&
           s.local_db_name.empty() && s.local_db_table.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    write_cfg(data, size);

    reset_settings();
    int lines_set = 0;
    int lines = 0;
    const int result = ReadParmsReport(cfg_path().c_str(), [&](const CfgLineReport& r) {
        ++lines;
        FUZZ_CHECK(r.line_no == lines, "lines are numbered in order");
        FUZZ_CHECK(r.text.size() <= kCfgPieceMax, "a piece is at most 255 characters");
        if (r.kind == CfgLineKind::set) {
            ++lines_set;
            FUZZ_CHECK(r.code >= 1 && r.code <= 18, "a line that sets has a key code");
        }
    });
    FUZZ_CHECK(result == 0, "a readable file is read to its end");

    const RunSettings& s = run_settings();
    check_text(s.save_data, file, "save_data");
    check_text(s.send_data, file, "send_data");
    check_text(s.file_name, file, "file_name");
    check_text(s.file_ext, file, "file_ext");
    check_text(s.log_file_name, file, "log_file_name");
    check_text(s.log_path, file, "log_path");
    check_text(s.server_ip, file, "server_ip");
    check_text(s.server_login_user, file, "server_login_user");
    check_text(s.server_sended_path, file, "server_sended_path");
    check_text(s.local_db_user, file, "local_db_user");
    check_text(s.local_db_pass, file, "local_db_pass");
    check_text(s.local_db_name, file, "local_db_name");
    check_text(s.local_db_table, file, "local_db_table");
    if (lines_set == 0) {
        FUZZ_CHECK(all_at_start(s), "a file that sets nothing leaves the start values");
    }

    // ReadParms itself must agree with the reporting reader it is built on.
    const RunSettings first = s;
    reset_settings();
    FUZZ_CHECK(ReadParms(cfg_path().c_str()) == 0, "ReadParms reads the file to its end");
    FUZZ_CHECK(s.com_port == first.com_port && s.com_speed == first.com_speed &&
                   s.local_db_pass == first.local_db_pass.view() &&
                   s.save_data == first.save_data.view(),
               "ReadParms and ReadParmsReport agree");
    return 0;
}
