/*
 * Turns one command line into one action call. Run lets the tree find the command, has that
 * command parse the remaining words, then shows help or calls the action. Each check returns at
 * once, so an action runs only after all of them have passed.
 */
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "cli/help.h"
#include "cli/suggest.h"

namespace velto::cli {
namespace {

std::unexpected<base::Error> Report(const Command& root, base::Error error) {
  if (error.Is(base::ErrorKind::Reported)) return std::unexpected(std::move(error));
  root.err() << "Error: " << error.text() << "\n";
  return std::unexpected(std::move(error));
}

std::unexpected<base::Error> ReportUnknownCommand(const Command& root, const std::string& word) {
  std::string text =
      fmt::format("unknown command {} for {}", base::Quote(word), base::Quote(root.Path()));
  // Typing "stats", one edit from "status", adds that name under the question; without a near
  // match the question is left out.
  if (const std::vector<std::string> names = Suggestions(root, word); !names.empty()) {
    text += "\n\nDid you mean this?\n";
    for (const std::string& name : names) text += "\t" + name + "\n";
  }
  auto error = Report(root, base::Error(std::move(text)));
  root.err() << "Run '" << root.Path() << " --help' for usage.\n";
  return error;
}

}  // namespace

base::Status Run(Command& root, const Args& args) {
  auto [command, words] = root.Find(args);
  // Below the root, words that name no subcommand are the command's own; only the root rejects
  // them.
  if (command == &root && !root.commands().empty()) {
    if (const Args unknown = root.NonFlagWords(words); !unknown.empty())
      return ReportUnknownCommand(root, unknown.front());
  }
  // Parsing writes the flag variables that the action reads, so it has to come first.
  auto parsed = command->ParseWords(words);
  if (!parsed) return Report(root, parsed.error());
  const CommandInfo& info = command->info();
  // Help is decided before the argument count, so "velto ssh --help" needs no device name. A
  // command without an action, such as "service", shows its help and succeeds.
  if (parsed->help_requested || !info.action) {
    root.out() << HelpText(*command);
    return base::Ok();
  }
  if (parsed->args.size() < info.min_args) {
    return Report(root, base::Error(fmt::format("requires at least {} arg(s), only received {}",
                                                info.min_args, parsed->args.size())));
  }
  if (auto status = info.action(parsed->args); !status) return Report(root, status.error());
  return base::Ok();
}

}  // namespace velto::cli
