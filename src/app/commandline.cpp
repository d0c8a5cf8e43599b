/*
 * Handles the command lines that print and exit instead of opening the window: help, version, a
 * status query and a night-light setting. Status and night-light requests go to the copy already
 * running on this display through SingleInstance::Ask, and AskKeeper turns each failed answer into
 * a line on stderr and an exit code. A status answer must be a JSON array, printed as
 * tab-separated lines or as re-indented JSON, with any character a terminal would act on written
 * as an escape. RejectionReason and UnknownLongOption judge the remaining command lines, whose
 * only accepted options are -start and -hide.
 */
#include "commandline.h"

#include "core/version.h"
#include "singleinstance.h"
#include "xsession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const QString help = QStringLiteral("--help");
const QString version = QStringLiteral("--version");
const QString status = QStringLiteral("--status");
const QString json = QStringLiteral("--json");
const QString start = QStringLiteral("-start");
const QString hide = QStringLiteral("-hide");
const QString nightLight = QStringLiteral("--night-light");

bool IsStatusQuery(const QStringList& arguments)
{
    // A single argument must be --status itself, and two must be --status and --json in either
    // order, so a repeated --status or a lone --json is not a status query.
    if (arguments.size() == 1)
        return arguments[0] == status;
    return arguments.size() == 2
        && ((arguments[0] == status && arguments[1] == json) || (arguments[0] == json && arguments[1] == status));
}

void Print(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The UTF-8 bytes are written as they are and flushed at once, so lines on stdout and stderr
    // appear in the order they were printed.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// What a terminal would act on rather than show: C0 and C1 controls (ESC,
// BEL, CR, NUL, CSI), DEL, line and paragraph separators, and format
// characters such as the bidirectional overrides that reorder a line.
bool ActedOn(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// text with every character ActedOn (but those in keep) written as
// escape(c).
QString Escaped(const QString& text, QStringView keep, QString (*escape)(char32_t))
{
    QString shown;
    for (const char32_t c : text.toUcs4()) {
        // keep holds UTF-16 units, so only characters in the basic plane can be kept; with keep
        // "\n", a line feed passes through while a carriage return is escaped.
        if (ActedOn(c) && !(c < 0x10000 && keep.contains(QChar(static_cast<char16_t>(c)))))
            shown += escape(c);
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

QString ShellEscape(char32_t c)
{
    return c < 0x100 ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                     : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

QString JsonEscape(char32_t c)
{
    // Outside the basic plane, a surrogate pair: JSON has no longer escape.
    QString units;
    for (const QChar unit : QString::fromUcs4(&c, 1))
        units += QStringLiteral("\\u%1").arg(unit.unicode(), 4, 16, QLatin1Char('0'));
    return units;
}

// Tabs and line ends inside a field would break the line into more fields
// (a profile's path may hold either).
QString Field(QString text)
{
    // Replaced before escaping, so tabs and line feeds show as spaces rather than as "\x09" or
    // "\x0a"; other controls, such as a carriage return, still come out escaped.
    text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return Escaped(text, {}, ShellEscape);
}

// " (:0)", or nothing where no display is named.
QString DisplayName()
{
    const QByteArray display = SingleInstance::DisplayVariable();
    return display.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(display));
}

// Sends request to this display's keeper. False, with the exit code and a
// line on stderr, when none answered; olderCopy says what an older copy that
// closes without an answer lacks.
bool AskKeeper(const QByteArray& request, const char* olderCopy, QByteArray& answer, int& code)
{
    // Only Answered returns true and leaves code as it was; every other answer prints one line on
    // stderr and sets code.
    switch (SingleInstance::Ask(request, &answer)) {
    case SingleInstance::Answer::NoKeeper:
        // Without a display to run on, none could: say so instead.
        if (const QByteArray problem = DisplayProblem(); !problem.isEmpty()) {
            Print(stderr, QStringLiteral("rampkeeper: %1.\n").arg(QString::fromLocal8Bit(problem)));
            code = exitFailure;
            return false;
        }
        Print(stderr, QStringLiteral("No Rampkeeper runs on this display%1.\n").arg(DisplayName()));
        // This code is kept for a display that can be reached with no keeper on it; a display that
        // cannot be opened gets exitFailure above.
        code = exitNoKeeper;
        return false;
    case SingleInstance::Answer::Silent:
        Print(stderr,
              QStringLiteral("Rampkeeper runs on this display%1 but did not answer; an older copy %2.\n")
                  .arg(DisplayName(), QLatin1String(olderCopy)));
        code = exitFailure;
        return false;
    case SingleInstance::Answer::Unfinished:
        Print(stderr,
              QStringLiteral("Rampkeeper runs on this display%1 but did not finish its answer within %2 "
                             "seconds.\n")
                  .arg(DisplayName())
                  .arg(SingleInstance::requestTimeoutMs / 1000));
        code = exitFailure;
        return false;
    case SingleInstance::Answer::TooLong:
        Print(stderr,
              QStringLiteral("What answered on this display%1 sent more than %2 bytes; it is not shown.\n")
                  .arg(DisplayName())
                  .arg(SingleInstance::maxAnswerSize));
        code = exitFailure;
        return false;
    case SingleInstance::Answer::Answered:
        break;
    }
    return true;
}

int AskStatus(bool asJson)
{
    QByteArray answer;
    int code = exitOk;
    if (!AskKeeper("status", "does not know the status query", answer, code))
        return code;
    bool valid = false;
    // In JSON mode an answer counts as valid when StatusJson gave any text, since it returns an
    // empty string for anything but a JSON array; the line form reports validity through valid.
    const QString text = asJson ? StatusJson(answer) : StatusLines(answer, &valid);
    if (asJson ? text.isEmpty() : !valid) {
        Print(stderr, QStringLiteral("Rampkeeper answered something other than its status.\n"));
        return exitFailure;
    }
    Print(stdout, text);
    return exitOk;
}

int SetNightLight(const QStringList& arguments)
{
    // The value is checked before any request is made, so a bad value never reaches the running
    // copy and exits with exitBadValue even when no copy runs.
    if (arguments.size() != 2 || !ValidNightLightValue(arguments[1])) {
        Print(stderr,
              QStringLiteral("rampkeeper: --night-light takes on, off or a colour temperature from 1000 to "
                             "6500 (kelvin).\n"));
        return exitBadValue;
    }
    QByteArray answer;
    int code = exitOk;
    if (!AskKeeper("night-light " + arguments[1].toLatin1(), "has no night light", answer, code))
        return code;
    // Anything but "ok" after trimming whitespace counts as a refusal, an empty answer included.
    if (answer.trimmed() != "ok") {
        Print(stderr, QStringLiteral("Rampkeeper refused the night light's value.\n"));
        return exitBadValue;
    }
    return exitOk;
}

} // namespace

QString UnknownLongOption(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        // Returns the first argument of the double-dash form other than --help, --version,
        // --status and --json, or an empty string when there is none.
        if (argument.startsWith(QLatin1String("--")) && argument != help && argument != version && argument != status
            && argument != json)
            return argument;
    }
    return QString();
}

QString RejectionReason(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        // Either status option found here is rejected with its partner named; for example, "-start
        // --json" gives "'--json' goes only with '--status'".
        if (argument == json || argument == status)
            return QStringLiteral("'%1' goes only with '%2'").arg(argument, argument == json ? status : json);
        // An empty argument gets its own wording, since "unknown option ''" would not show what
        // was wrong.
        if (argument != start && argument != hide)
            return argument.isEmpty() ? QStringLiteral("empty argument")
                                      : QStringLiteral("unknown option '%1'").arg(argument);
        // Arguments are checked left to right, and the first problem found is the one reported:
        // "-hide -hide" gives "'-hide' given twice", and an empty list gives an empty string.
        if (arguments.count(argument) > 1)
            return QStringLiteral("'%1' given twice").arg(argument);
    }
    return QString();
}

void PrintRejection(const QString& reason)
{
    Print(stderr, QStringLiteral("rampkeeper: %1\nTry 'rampkeeper --help'.\n").arg(reason));
}

bool ValidNightLightValue(const QString& value)
{
    if (value == QLatin1String("on") || value == QLatin1String("off"))
        return true;
    // At most four characters keeps toInt far from overflow and already rules out values above
    // 9999; a leading "+" or "-", which toInt would accept, fails the digit loop.
    if (value.isEmpty() || value.size() > 4)
        return false;
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int kelvin = value.toInt();
    // For example, "0650" passes the digit check but reads as 650 and fails, while "1000" and
    // "6500" sit at the limits and pass.
    return kelvin >= 1000 && kelvin <= 6500;
}

bool IsToolCommandLine(const QStringList& arguments)
{
    // --help and --version count anywhere in the list, but --night-light only as the first
    // argument.
    return arguments.contains(help) || arguments.contains(version) || IsStatusQuery(arguments)
        || (!arguments.isEmpty() && arguments[0] == nightLight);
}

int RunToolCommandLine(const QStringList& arguments)
{
    // The order decides mixed lines: --help wins over --version and both win over the rest, so
    // "--night-light on --help" prints help and sets nothing. The function expects a list for
    // which IsToolCommandLine holds, since arguments[0] is read without a size check.
    if (arguments.contains(help)) {
        Print(stdout, UsageText());
        return exitOk;
    }
    if (arguments.contains(version)) {
        Print(stdout, QStringLiteral("rampkeeper %1\n").arg(QLatin1String(programVersionText)));
        return exitOk;
    }
    if (arguments[0] == nightLight)
        return SetNightLight(arguments);
    return AskStatus(arguments.contains(json));
}

QString UsageText()
{
    return QStringLiteral("Usage: rampkeeper [-start] [-hide]\n"
                          "       rampkeeper --status [--json]\n"
                          "       rampkeeper --night-light on|off|KELVIN\n"
                          "       rampkeeper --help | --version\n"
                          "\n"
                          "Keeps each monitor's calibration loaded in the video card's gamma ramps.\n"
                          "Started while it runs on this display, it shows the running copy's window.\n"
                          "\n"
                          "  -start      start keeping the ramps loaded at once\n"
                          "  -hide       start without showing the window (it waits in the system tray)\n"
                          "  --status    ask the Rampkeeper running on this display what it keeps: one\n"
                          "              line per attached monitor with its connector, the monitor's\n"
                          "              name, the association in force and whether its ramp was\n"
                          "              loaded (and verified where it can be read back), and the\n"
                          "              night light's temperature in its table, separated by tabs\n"
                          "  --json      with --status: the same as a JSON array, one object per\n"
                          "              monitor with the keys connector, monitor, association,\n"
                          "              loaded, verified, kept, state, mode and temperature (the\n"
                          "              night light's, in kelvin; 6500 when none)\n"
                          "  --night-light on|off|KELVIN\n"
                          "              turn the running Rampkeeper's night light on or off, or\n"
                          "              hold a temperature of 1000 to 6500 K until its schedule's\n"
                          "              next change; takes effect at once, without a fade\n"
                          "  --help      show this help and exit\n"
                          "  --version   show the version and exit\n"
                          "\n"
                          "Exit status: 0 on success, and for other switches (it then says why and ends\n"
                          "at once); 1 when it cannot open the display, or when the running copy does\n"
                          "not answer --status or --night-light; 2 for an unknown option of the long\n"
                          "form (--name) or a --night-light value it does not take; 3 when --status\n"
                          "or --night-light finds no Rampkeeper running on this display.\n"
                          "\n"
                          "Files, environment and desktops: see rampkeeper(1).\n");
}

QString StatusLines(const QByteArray& answer, bool* valid)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    *valid = error.error == QJsonParseError::NoError && document.isArray();
    if (!*valid)
        return QString();
    QString lines;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject monitor = value.toObject();
        // A missing or null association prints as none, while a string, even an empty one, prints
        // as itself through Field; an element that is not an object reads as an empty object.
        const QJsonValue association = monitor.value(QStringLiteral("association"));
        // Each monitor gives five tab-separated fields:
        // {"connector":"DP-1","monitor":"M","state":"S"} gives "DP-1\tM\tnone\tS\t6500 K" plus a
        // line feed, with the temperature falling back to 6500 when it is absent or not an
        // integer.
        lines += QStringList { Field(monitor.value(QStringLiteral("connector")).toString()),
                               Field(monitor.value(QStringLiteral("monitor")).toString()),
                               association.isString() ? Field(association.toString()) : QStringLiteral("none"),
                               Field(monitor.value(QStringLiteral("state")).toString()),
                               QStringLiteral("%1 K").arg(monitor.value(QStringLiteral("temperature")).toInt(6500)) }
                     .join(QLatin1Char('\t'))
            + QLatin1Char('\n');
    }
    return lines;
}

QString StatusJson(const QByteArray& json)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return QString();
    // Written again, a line end can only be the layout's: inside a string
    // it is already "\n".
    return Escaped(QString::fromUtf8(document.toJson(QJsonDocument::Indented)), u"\n", JsonEscape);
}
