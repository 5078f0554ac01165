#include "export.hpp"

#include "child_process.hpp"
#include "handles.hpp"
#include "settings.hpp"

#include <ctime>
#include <fcntl.h>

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

void export_records() {
    // One date for the file and its copy, even across midnight.
    const std::string path = export_file_path(export_date());
    {
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (out) {
            PasswordFile password;
            if (password.create(run_settings().local_db_pass.view())) {
                run_child(client_arguments(password.path()), out.get());
            }
            // The password file goes first, then the export file is closed.
        }
    }
    run_child(copy_arguments(path), -1);
}
