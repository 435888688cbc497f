#pragma once

// The command line: the same program with subcommands that talk to the
// running agent over its control socket, plus --help and --version. Its
// commands are those of the command table (app/commands/table.hpp) that have
// a spelling on the command line. Nothing here starts an agent, loads Qt or
// the window module: this directory is a library of its own that links no
// part of the agent.
//
// Exit statuses: 0 success, 1 the command failed (the agent's error text on
// standard error), 2 wrong usage, 3 no agent running.

namespace agent_app::cli {

// Whether these arguments ask for the command line rather than an agent: a
// first argument that is a word (a subcommand, known or not), or --help,
// -h, --version anywhere (also after --headless or --hidden: help never
// starts an agent).
bool is_cli_invocation(int argc, char** argv);

// Runs the subcommand and returns the exit status.
int run_cli(int argc, char** argv);

}  // namespace agent_app::cli
