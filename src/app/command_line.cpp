#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace talvex {

namespace {

const char* const kDescription =
    "Watches render output folders and sends a notification when a render has finished.\n"
    "\n"
    "Commands:\n"
    "  (none)             open the window\n"
    "  test               send the test notification to every target (or --target NAME)\n"
    "  notify FILE        send the ready notification for FILE to every target now";

// The parser names the program only once an application object exists, and there is none yet.
QString help_text(const QCommandLineParser& parser, const QStringList& arguments) {
  const QString program = QFileInfo(arguments.value(0, QStringLiteral("talvex"))).fileName();
  return parser.helpText().replace(QLatin1String("<executable_name>"), program);
}

CommandLine usage_error(const QCommandLineParser& parser, const QStringList& arguments,
                        const QString& why) {
  CommandLine result;
  result.mode = CommandLine::Mode::done;
  result.output = QStringLiteral("talvex: %1\n\n").arg(why) + help_text(parser, arguments);
  result.output_to_stderr = true;
  result.exit_code = kExitUsage;
  return result;
}

}  // namespace

CommandLine parse_command_line(const QStringList& arguments) {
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
  parser.addOptions({background, headless, config, target, wait});
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("test, or notify FILE; none opens the window."),
                               QStringLiteral("[command]"));

  if (!parser.parse(arguments)) return usage_error(parser, arguments, parser.errorText());

  CommandLine result;
  if (parser.isSet(help)) {
    result.mode = CommandLine::Mode::done;
    result.output = help_text(parser, arguments);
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
  result.config_path = parser.value(config);
  result.target = parser.value(target);
  result.background = parser.isSet(background);

  if (parser.isSet(wait) && command != QLatin1String("notify"))
    return usage_error(parser, arguments, QStringLiteral("--wait needs notify"));
  if (command.isEmpty()) {
    if (parser.isSet(target))
      return usage_error(parser, arguments, QStringLiteral("--target needs test"));
    if (parser.isSet(headless)) {
      if (result.background)
        return usage_error(parser, arguments,
                           QStringLiteral("--background and --headless exclude each other"));
      result.mode = CommandLine::Mode::headless;
      return result;
    }
    if (parser.isSet(config))
      return usage_error(parser, arguments,
                         QStringLiteral("--config is for the windowless commands"));
    result.mode = CommandLine::Mode::window;
    return result;
  }

  if (parser.isSet(headless) || result.background)
    return usage_error(parser, arguments, QStringLiteral("%1 runs without a window").arg(command));
  if (command == QLatin1String("test")) {
    if (positional.size() > 1)
      return usage_error(parser, arguments,
                         QStringLiteral("test takes no file; use --target NAME"));
    result.mode = CommandLine::Mode::test;
    return result;
  }
  if (command == QLatin1String("notify")) {
    if (parser.isSet(target))
      return usage_error(parser, arguments, QStringLiteral("notify sends to every target"));
    if (positional.size() != 2)
      return usage_error(parser, arguments, QStringLiteral("notify needs exactly one FILE"));
    if (parser.isSet(wait)) {
      bool number = false;
      result.wait_seconds = parser.value(wait).toInt(&number);
      if (!number || result.wait_seconds < 0)
        return usage_error(parser, arguments,
                           QStringLiteral("--wait needs a whole number of seconds"));
    }
    result.mode = CommandLine::Mode::notify;
    result.file = positional.at(1);
    return result;
  }
  return usage_error(parser, arguments, QStringLiteral("unknown command '%1'").arg(command));
}

}  // namespace talvex
