// The guardian between the supervisor and one tunnel's cloudflared: it runs
// the program with a fixed command line and a cleaned environment, and kills
// it the moment its own standard input ends, so that a supervisor that goes
// away for any reason takes the program with it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"

namespace zorv::tunnel {

using namespace std::chrono_literals;

// After cloudflared was killed, its end is awaited this long.
inline constexpr std::chrono::nanoseconds kConnectorKillWait = 5s;

// The environment cloudflared gets: env in its order, less every entry whose
// name begins with "TUNNEL_" in any letter case.
std::vector<std::string> connectorEnvironment(const std::vector<std::string>& env);

// The configuration file of the connector that uses token_file: beside it,
// named after it, so whoever holds the token file can remove both.
std::string connectorConfigPath(const std::string& token_file);

// Runs helper for one tunnel until it exits, or kills it when stdin_fd
// reaches its end (or fails) or ctx ends. Throws "connector metrics must be
// loopback" or "connector paths must be absolute" before touching any file;
// otherwise the configuration file's failure, the start failure, or
// "cloudflared: exit status N" / "cloudflared: signal: killed" for an
// unsuccessful end. The token file and the configuration file are gone when
// it returns.
void runConnector(const Context& ctx, const std::string& helper, const std::string& token_file,
                  const std::string& metrics, int stdin_fd);

}  // namespace zorv::tunnel
