// collector-fleet's subcommands, one file each, and the program's messages. A subcommand gets
// the database client's options given before it (for the central server) and its own
// arguments, and gives the program's exit status (exit_status.hpp).
#pragma once

#include <string>
#include <vector>

using ClientOptions = std::vector<std::string>;
using Arguments = std::vector<std::string>;

int fleet_add(const ClientOptions& client, const Arguments& args);
int fleet_remove(const ClientOptions& client, const Arguments& args);
int fleet_status(const ClientOptions& client, const Arguments& args);
int fleet_metrics(const ClientOptions& client, const Arguments& args);
int fleet_zone(const ClientOptions& client, const Arguments& args);

// "collector-fleet: MESSAGE" on standard error; fail gives `status`.
int fail(int status, const std::string& message);
void warn(const std::string& message);
// Wrong use: `message` warned, then the subcommand's `usage`; gives kExitUsage.
int wrong_use(const std::string& message, const std::string& usage);
// Each of `said` warned.
void warn_all(const std::vector<std::string>& said);
