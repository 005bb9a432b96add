// The one way the firmware runs an external program.
//
// On the board the command text goes to the shell. In host mode nothing reaches
// /bin/sh: the exact command line is journaled ($ENCODERD_ROOT/commands.log and
// an in-memory journal) and answered by a rule table that the emulated platform
// fills. Outside strict mode a command no rule serves is journaled only and
// succeeds with no output; strict mode (every test) fails it unless it is on
// the short list of commands that need no answer.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Runs a shell command line; the result is the exit status, -1 when it could
// not be run.
int run_command(const std::string& command);

// Runs a shell command line and appends what it writes to standard output to
// out. The result is the exit status, -1 when it could not be run.
int run_command_output(const std::string& command, std::string& out);

// Runs a program with an argument vector, never through a shell, so no
// argument can become shell syntax. argv[0] is the program path. Standard
// output is appended to out when it is given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// ---- host mode: the emulated answers -------------------------------------

// A rule answers one command: it may append to out and returns the exit status.
using command_handler = std::function<int(const std::string& command, std::string& out)>;

// Registers (or replaces) the rule for a key. A key without blanks or '/'
// matches the base name of the command's program ("test_encode" matches
// "/usr/local/bin/test_encode -A ..."); any other key matches as a prefix of the
// whole command text. The longest matching key wins.
void add_command_rule(const std::string& key, command_handler handler);
void remove_command_rule(const std::string& key);

// Commands (keys as for rules) that host mode journals and answers with
// success and no output because nothing needs an answer from them. Strict
// mode accepts them; any other command that no rule serves fails.
void add_journal_only_program(const std::string& program);

// Strict mode (tests): a command that no rule and no journal-only program
// matches calls on_unmatched (default: the command is refused with -1 and
// logged); it still appears in the journal.
void set_command_strict(bool strict, std::function<void(const std::string&)> on_unmatched = {});

std::vector<std::string> command_journal();
void clear_command_journal();

// Joins an argument vector into the journal's one-line form.
std::string join_argv(const std::vector<std::string>& argv);

}  // namespace platform
