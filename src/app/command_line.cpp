/*
 * Turns an argv-style list into a CommandLine without needing an application object. The toolkit's
 * single-dash options are stripped first, and QCommandLineParser reads the rest. Checks then run
 * in a fixed order: help and version end early; misplaced options are caught before the command is
 * known; then each command checks its own arguments. Every mistake becomes a Mode::done result
 * carrying one stderr line and kExitUsage. Callers act on mode and print output themselves.
 */
#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace talvex {

namespace {

// Becomes the application description that heads the --help text, above the option list.
const char* const kDescription =
    "Watches render output folders and sends a notification when a render has finished.\n"
    "\n"
    "Commands:\n"
    "  (none)             open the window\n"
    "  test               send the test notification to every target (or --target NAME)\n"
    "  notify FILE        send the ready notification for FILE to every target now\n"
    "                     (a FILE that is not whole goes as a failure; exit status 65)\n"
    "  history [SEQUENCE] list the recorded renders, or one sequence's frame times";

// The toolkit's options the window reads from the same arguments, and whether each takes a value.
struct ToolkitOption {
  const char* name;
  // True when the option consumes the following argument as its value, unless it is written as
  // -name=value.
  bool value;
};
// Matched by exact name after a single dash. Any name not listed here passes through to the
// parser.
constexpr ToolkitOption kToolkitOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"style", true},         {"stylesheet", true},
    {"session", true},       {"display", true},
    {"geometry", true},      {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true},
    {"name", true},          {"title", true},
    {"reverse", false},      {"widgetcount", false},
    {"nograb", false},       {"dograb", false},
    {"sync", false},
};

// The arguments without the toolkit's options, which the parser would take for unknown ones.
QStringList without_toolkit_options(const QStringList& arguments) {
  QStringList kept;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& arg = arguments.at(i);
    bool skipped = false;
    // Index 0 is the program name and is always kept. Double-dash arguments are never treated as
    // toolkit options, so "--style" reaches the parser and fails there as unknown.
    if (i > 0 && arg.startsWith('-') && !arg.startsWith(QLatin1String("--"))) {
      // Takes the part before any '=', so "-style=fusion" gives "style".
      const QString name = arg.mid(1).section('=', 0, 0);
      for (const ToolkitOption& option : kToolkitOptions) {
        if (name != QLatin1String(option.name)) continue;
        skipped = true;
        // Example: {"talvex", "-style", "fusion", "test"} drops "-style" and also "fusion",
        // leaving {"talvex", "test"}. "-style=fusion" drops only itself, and a trailing "-style"
        // with nothing after it drops alone.
        if (option.value && !arg.contains('=') && i + 1 < arguments.size()) ++i;
        break;
      }
    }
    if (!skipped) kept << arg;
  }
  return kept;
}

const char* const kToolkitHelp =
    "\n"
    "Options of the window's toolkit (window only):\n"
    "  -platform <name>          the display system: xcb, wayland, offscreen, ...\n"
    "  -style <name>             the widget style\n"
    "  -stylesheet <file>        an extra style sheet\n"
    "  -platformtheme <name>     the desktop theme integration\n"
    "  -display <name>           the X display\n"
    "  -reverse                  right-to-left layout\n";

// The parser names the program only once an application object exists, and there is none yet.
QString help_text(const QCommandLineParser& parser, const QStringList& arguments) {
  // Falls back to "talvex" on an empty list, and fileName strips the directory from a path like
  // "/usr/bin/talvex".
  const QString program = QFileInfo(arguments.value(0, QStringLiteral("talvex"))).fileName();
  return parser.helpText().replace(QLatin1String("<executable_name>"), program);
}

// One line and where to read more, as a terminal user expects; the full help buries the mistake.
CommandLine usage_error(const QString& why) {
  CommandLine result;
  result.mode = CommandLine::Mode::done;
  result.output = QStringLiteral("talvex: %1\nTry 'talvex --help'.\n").arg(why);
  result.output_to_stderr = true;
  result.exit_code = kExitUsage;
  return result;
}

}  // namespace

CommandLine parse_command_line(const QStringList& all_arguments) {
  const QStringList arguments = without_toolkit_options(all_arguments);
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(kDescription));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption background(
      QStringLiteral("background"),
      QStringLiteral("Start in the tray and resume the watches that ran when Talvex last ended."));
  const QCommandLineOption headless(
      QStringLiteral("headless"),
      QStringLiteral("Watch without a window or display; log to standard output."));
  const QCommandLineOption config(
      QStringLiteral("config"),
      QStringLiteral("Read the settings from <path> (windowless commands only)."),
      QStringLiteral("path"));
  const QCommandLineOption target(QStringLiteral("target"),
                                  QStringLiteral("test: only the target called <name>."),
                                  QStringLiteral("name"));
  const QCommandLineOption wait(
      QStringLiteral("wait"),
      QStringLiteral("notify: retry for up to <seconds> (120 unless given); what is not sent by "
                     "then waits for the next start."),
      QStringLiteral("seconds"));
  const QCommandLineOption since(
      QStringLiteral("since"),
      QStringLiteral("history: only renders reported since <when> (30m, 12h, 7d, 2w or a date)."),
      QStringLiteral("when"));
  const QCommandLineOption folder(QStringLiteral("folder"),
                                  QStringLiteral("history: only renders in watched folder <path>."),
                                  QStringLiteral("path"));
  const QCommandLineOption failed(QStringLiteral("failed"),
                                  QStringLiteral("history: only failed renders and bad frames."));
  const QCommandLineOption json(QStringLiteral("json"),
                                QStringLiteral("history: one JSON object per render and line."));
  parser.addOptions({background, headless, config, target, wait, since, folder, failed, json});
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("test, notify FILE or history [SEQUENCE]; none opens "
                                              "the window."),
                               QStringLiteral("[command]"));

  // parse rather than process, so the parser never prints or exits itself. An unknown option comes
  // back as a single usage line built from errorText.
  if (!parser.parse(arguments)) return usage_error(parser.errorText());

  CommandLine result;
  // "help-all" is looked up by name because no option object of its own is declared for it. It
  // appends the toolkit options that were stripped earlier.
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    result.mode = CommandLine::Mode::done;
    result.output = help_text(parser, arguments);
    if (parser.isSet(QStringLiteral("help-all"))) result.output += QString::fromUtf8(kToolkitHelp);
    return result;
  }
  if (parser.isSet(version)) {
    result.mode = CommandLine::Mode::done;
    result.output = QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                  QCoreApplication::applicationVersion());
    return result;
  }

  const QStringList positional = parser.positionalArguments();
  const QString command = positional.value(0);
  // value is empty when the option is absent, which leaves config_path meaning the user's own
  // settings.
  result.config_path = parser.value(config);
  result.target = parser.value(target);
  result.background = parser.isSet(background);
  // isSet with an empty value catches "--target=" or "--target ''".
  if (parser.isSet(target) && result.target.isEmpty())
    return usage_error(QStringLiteral("--target needs a name"));
  if (parser.isSet(config) && result.config_path.isEmpty())
    return usage_error(QStringLiteral("--config needs a path"));

  // These pairings are checked before the command itself. As a result, "talvex --wait 5 frob"
  // reports "--wait needs notify" rather than an unknown command.
  if (parser.isSet(wait) && command != QLatin1String("notify"))
    return usage_error(QStringLiteral("--wait needs notify"));
  for (const QCommandLineOption* option : {&since, &folder, &failed, &json})
    if (parser.isSet(*option) && command != QLatin1String("history"))
      return usage_error(QStringLiteral("--%1 needs history").arg(option->names().constFirst()));
  // With no command the result is the window or headless mode. Headless accepts --config, while
  // the window refuses it.
  if (command.isEmpty()) {
    if (parser.isSet(target)) return usage_error(QStringLiteral("--target needs test"));
    if (parser.isSet(headless)) {
      if (result.background)
        return usage_error(QStringLiteral("--background and --headless exclude each other"));
      result.mode = CommandLine::Mode::headless;
      return result;
    }
    if (parser.isSet(config))
      return usage_error(QStringLiteral("--config is for the windowless commands"));
    result.mode = CommandLine::Mode::window;
    return result;
  }

  // Every command is windowless, so --headless and --background are refused before the command
  // name is even checked.
  if (parser.isSet(headless) || result.background)
    return usage_error(QStringLiteral("%1 runs without a window").arg(command));
  if (command == QLatin1String("test")) {
    // positional[0] is "test" itself, so any further positional argument is an error.
    if (positional.size() > 1)
      return usage_error(QStringLiteral("test takes no file; use --target NAME"));
    result.mode = CommandLine::Mode::test;
    return result;
  }
  if (command == QLatin1String("notify")) {
    if (parser.isSet(target)) return usage_error(QStringLiteral("notify sends to every target"));
    // Exactly two positionals, "notify" and the FILE.
    if (positional.size() != 2) return usage_error(QStringLiteral("notify needs exactly one FILE"));
    if (parser.isSet(wait)) {
      bool number = false;
      // toInt leaves number false for "5s" or "". Negatives are refused, 0 is accepted, and
      // without --wait the 120 default stays.
      result.wait_seconds = parser.value(wait).toInt(&number);
      if (!number || result.wait_seconds < 0)
        return usage_error(QStringLiteral("--wait needs a whole number of seconds"));
    }
    result.mode = CommandLine::Mode::notify;
    result.file = positional.at(1);
    return result;
  }
  if (command == QLatin1String("history")) {
    // Both are refused because history always reads beside the user's own settings.
    if (parser.isSet(target) || parser.isSet(config))
      return usage_error(QStringLiteral("history reads the history beside your own settings"));
    if (positional.size() > 2)
      return usage_error(QStringLiteral("history takes at most one SEQUENCE"));
    // trimmed rejects a value of only spaces. The time's format is not checked here.
    if (parser.isSet(since) && parser.value(since).trimmed().isEmpty())
      return usage_error(QStringLiteral("--since needs a time"));
    result.mode = CommandLine::Mode::history;
    result.since = parser.value(since);
    result.folder = parser.value(folder);
    result.failed_only = parser.isSet(failed);
    result.json = parser.isSet(json);
    // value(1) returns an empty string when no SEQUENCE was given.
    result.sequence = positional.value(1);
    return result;
  }
  // Reached only when the first positional matches none of test, notify or history.
  return usage_error(QStringLiteral("unknown command '%1'").arg(command));
}

}  // namespace talvex
