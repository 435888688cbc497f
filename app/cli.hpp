#pragma once

// The command line: the same program with subcommands that talk to the
// running agent over its control socket (status, watch, pair, unpair,
// printers, test-page, update, autostart), plus --help and --version.
// Nothing here starts an agent, loads Qt or the window module.
//
// Exit statuses: 0 success, 1 the command failed (the agent's error text on
// standard error), 2 wrong usage, 3 no agent running.

namespace agent_app {

inline constexpr int cli_ok = 0;
inline constexpr int cli_failed = 1;
inline constexpr int cli_usage = 2;
inline constexpr int cli_not_running = 3;

// Whether these arguments ask for the command line rather than an agent: a
// first argument that is a word (a subcommand, known or not), or --help,
// -h, --version.
bool is_cli_invocation(int argc, char** argv);

// Runs the subcommand and returns the exit status.
int run_cli(int argc, char** argv);

}  // namespace agent_app
