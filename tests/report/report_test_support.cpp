/*
 * Turns test data into database rows and program input, and reads back what programs and local
 * servers answer. Measurement rows become one INSERT statement laid out by the column table
 * kRecordColumns, while station names go straight to the database through db_exec. Metrics text is
 * written to a file, fed to promtool by run_with_input and judged by the exit status in the
 * ProcessResult. The socket helpers use loopback only and close what they open.
 */
#include "report_test_support.hpp"

#include "mariadb_server.hpp"
#include "record_values.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes a SQL string literal by putting a backslash before each quote and backslash, so x'y
// becomes 'x\'y' and an empty value becomes ''.
std::string quoted(const std::string& v) {
    std::string out = "'";
    for (const char c : v) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

// Rewinds first because a child writing through a duplicate of this descriptor shares its offset,
// which is left at the end of the output.
std::string slurp(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

// Column names and values both follow the order of kRecordColumns, which keeps them aligned. At
// least one row is needed, as VALUES with nothing after it is not valid SQL.
std::string insert_sql(const std::string& table, const std::vector<KnownRow>& rows) {
    std::string sql = "INSERT INTO " + table + " (";
    for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
        sql += (i == 0 ? "`" : ", `") + std::string(kRecordColumns[i].name) + "`";
    }
    sql += ") VALUES ";
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const KnownRow& r = rows[n];
        MeasurementRecord m;
        m.filter = r.filter;
        m.flowrate = r.flowrate;
        m.samplingtime = r.samplingtime;
        m.stoptime = r.stoptime;
        m.stopdate = day_text(r.day);
        m.standard = r.standard;
        m.operating = r.operating;
        m.tam = r.tam;
        m.tfm = r.tfm;
        m.tim = r.tim;
        m.pam = r.pam;
        m.cloggedfilter = r.cloggedfilter;
        sql += n == 0 ? "(" : ", (";
        for (std::size_t i = 0; i < kRecordColumns.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + quoted(std::string((m.*kRecordColumns[i].member).view()));
        }
        sql += ")";
    }
    return sql;
}

long long today() {
    return local_day(static_cast<long long>(std::time(nullptr)));
}

// The newline put in front lets the first line match like the others. In "up 1\n" the line "up 1"
// is found, but "up" is not.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string promtool_problems(const std::string& text, const std::string& file) {
    write_file(file, text);
    const ProcessResult r = run_with_input({"/usr/bin/promtool", "check", "metrics"}, file);
    return r.exit_status == 0 ? std::string() : "promtool: " + r.out + r.err;
}

// Output goes to unlinked temporary files instead of pipes, so a child that prints a lot cannot
// block while the parent waits for it. The files vanish once their descriptors close. argv[0] must
// be a path, since posix_spawn does not search PATH.
ProcessResult run_with_input(const std::vector<std::string>& argv, const std::string& input_file) {
    ProcessResult r;
    char out_name[] = "/tmp/report-test-out.XXXXXX";
    char err_name[] = "/tmp/report-test-err.XXXXXX";
    const int out = ::mkstemp(out_name);
    const int err = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit code and is reported as -1.
        r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        r.err = "cannot start " + argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out);
    // Appended, so a "cannot start" message from above is kept.
    r.err += slurp(err);
    ::close(out);
    ::close(err);
    return r;
}

std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return {};
    }
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the match is at index 8. A 200 found later in the reply, or none at all
    // (npos), exceeds 12 and is refused.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.find(" 200 ") > 12 || body == std::string::npos) {
        return {};
    }
    return reply.substr(body + 4);
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells which.
// The number is not reserved after the close.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

void list_stations(const std::vector<std::string>& names) {
    db_exec("CREATE DATABASE IF NOT EXISTS collector_fleet");
    db_exec("CREATE TABLE IF NOT EXISTS collector_fleet.station (name VARCHAR(32) NOT NULL "
            "PRIMARY KEY)");
    for (const std::string& name : names) {
        db_exec("INSERT IGNORE INTO collector_fleet.station VALUES ('" + name + "')");
    }
}
