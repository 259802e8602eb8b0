/*
 * Turns the start-up text file into the process-wide settings. readStartupConfig feeds the file
 * line by line to applyStartupLine, which splits off the key and stores the value in the field it
 * names; an ARG value goes on to applyStartOptions as a list of its own. Lines take effect in file
 * order, so the last one for a key wins. Malformed numbers become 0 and do not stop the reading.
 */
#include "app/SStartupSettings.h"

#include "app/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QTextCodec>
#include <QTextStream>

SStartupSettings& startupSettings()
{
    // The lambda runs once, at the first call. The host name set here is only a preset: a
    // HARDWAREHOST line replaces it.
    static SStartupSettings settings = [] {
        SStartupSettings s;
        s.hardwareHost = QHostInfo::localHostName();
        return s;
    }();
    return settings;
}

SConfigLine splitConfigLine(const QString& line)
{
    // A line without "=" gives an empty value, and "A=B=C" gives A and B. simplified() also
    // shrinks inner runs of blanks to one, which the option list of an ARG line relies on, as it
    // is split at single blanks.
    const QStringList parts = line.split(QLatin1Char('='));
    SConfigLine result;
    result.key = parts.value(0).simplified();
    result.value = parts.value(1).simplified();
    return result;
}

quint32 configNumber(const QString& value)
{
    bool ok = false;
    // Base 10 is fixed, so "010" reads as 10 and "0x10" as 0.
    const uint number = value.toUInt(&ok, 10);
    return ok ? number : 0u;
}

quint16 configPort(const QString& value)
{
    // 70000 becomes 70000 - 65536 = 4464; no range error is reported.
    return static_cast<quint16>(configNumber(value) & 0xFFFFu);
}

namespace
{
int viewFromName(const QString& name, int current)
{
    // The position is the number: MAP2D at index 0 gives view 1, MAP3D gives 2. New names belong
    // at the end, and the loop bound must match the length of the list.
    static const char* const names[] = {"MAP2D",    "MAP3D",   "MAPRL",   "MAPSV",
                                        "SYMBOL2D", "MODEL2D", "MODEL3D", "MODEL3DOUBLE"};
    const QString upper = name.toUpper();
    for (int i = 0; i < 8; ++i) {
        if (upper == QLatin1String(names[i]))
            return i + 1;
    }
    // An unknown name keeps the view set so far.
    return current;
}

int intItem(const QStringList& items, int index)
{
    // Text that is not an integer reads as 0 too, just like a missing item.
    return index < items.size() ? items.at(index).toInt() : 0;
}
} // namespace

void applyStartupLine(SStartupSettings& s, const QString& line)
{
    const SConfigLine entry = splitConfigLine(line);
    // Only the key is upper-cased; values such as file names keep their case.
    const QString key = entry.key.toUpper();
    const QString& value = entry.value;

    if (key == QLatin1String("TYPE"))
        s.type = value;
    else if (key == QLatin1String("INPORTMAP2D"))
        s.port2D = configPort(value);
    else if (key == QLatin1String("INPORTMAP3D"))
        s.port3D = configPort(value);
    else if (key == QLatin1String("INPORTINDICATION2D"))
        s.indicationPort = configPort(value);
    else if (key == QLatin1String("INPORTMODEL3D") || key == QLatin1String("INPORTTV")
             || key == QLatin1String("INPORTRADAR") || key == QLatin1String("INPORTMETEO")
             || key == QLatin1String("INPORTNETSTREAM"))
        ; // accepted, no effect
    else if (key == QLatin1String("HARDWAREHOST"))
        s.hardwareHost = value;
    else if (key == QLatin1String("STEREO"))
        s.stereo = configNumber(value) == 1;
    else if (key == QLatin1String("VIEW"))
        s.view = viewFromName(value, s.view);
    else if (key == QLatin1String("INDICATOR2D"))
        s.indicator2D = static_cast<int>(configNumber(value));
    else if (key == QLatin1String("INDICATOR3D"))
        s.indicator3D = value;
    else if (key == QLatin1String("ARG"))
        applyStartOptions(s, value);
    else if (key == QLatin1String("EXTRA"))
        s.extra = value;
}

void applyStartOptions(SStartupSettings& s, const QString& options)
{
    // The list is the whole set of start options: what an earlier "ARG" line set goes back to its default.
    const SStartupSettings defaults;
    // Only fields that an option can set are reset. Ports, view and the rest have keys of their
    // own and keep their values.
    s.windowX = defaults.windowX;
    s.windowY = defaults.windowY;
    s.windowWidth = defaults.windowWidth;
    s.windowHeight = defaults.windowHeight;
    s.interactive = defaults.interactive;
    s.controllerMode = defaults.controllerMode;
    s.record = defaults.record;
    s.fullScreen = defaults.fullScreen;
    s.splash = defaults.splash;
    s.hideCursor = defaults.hideCursor;
    s.stayOnTop = defaults.stayOnTop;

    // Items are separated by single blanks; empty items are kept and match nothing. Missing values at the end
    // of the list read as 0.
    const QStringList items = options.split(QLatin1Char(' '));
    int i = 0;
    while (i < items.size()) {
        const QString option = items.at(i).toUpper();
        // Steps past the option first, so that i is the index of its first value. For "-XY 10 20
        // -F" the values are items 1 and 2, and the loop goes on at item 3.
        ++i;
        if (option == QLatin1String("-XY")) {
            s.windowX = intItem(items, i);
            s.windowY = intItem(items, i + 1);
            i += 2;
        } else if (option == QLatin1String("-WH")) {
            s.windowWidth = intItem(items, i);
            s.windowHeight = intItem(items, i + 1);
            // Both values are consumed whatever they look like: "-WH 1024 -F" gives width 1024 and
            // height 0, and -F is not seen as an option.
            i += 2;
        } else if (option == QLatin1String("-SX") || option == QLatin1String("-SY") || option == QLatin1String("-ROT")
                   || option == QLatin1String("-CAM") || option == QLatin1String("-TV")
                   || option == QLatin1String("-J"))
            i += 1; // one value, consumed without effect
        else if (option == QLatin1String("-F"))
            s.fullScreen = true;
        else if (option == QLatin1String("-S"))
            s.splash = true;
        else if (option == QLatin1String("-CUR"))
            s.hideCursor = true;
        else if (option == QLatin1String("-TOP"))
            s.stayOnTop = true;
        else if (option == QLatin1String("-I"))
            s.interactive = true;
        else if (option == QLatin1String("-M"))
            s.controllerMode = true;
        else if (option == QLatin1String("-REC"))
            s.record = true;
        // "-NET", "-NAV" and unknown items: no effect
    }
}

EConfigRead readStartupConfig(const QString& path, SStartupSettings& settings)
{
    QFile file;
    const ERegularFileOpen opened = openRegularFile(file, path, QIODevice::ReadOnly | QIODevice::Text);
    // Both early returns come before any line is applied, so the settings stay as they were.
    if (opened == ERegularFileOpen::Missing)
        return EConfigRead::Missing;
    if (opened != ERegularFileOpen::Opened)
        return EConfigRead::Unreadable;

    QTextStream in(&file);
    QString line;
    while (in.readLineInto(&line))
        applyStartupLine(settings, line);
    return EConfigRead::Read;
}

QString startupConfigPath(const QString& configDir, const QStringList& arguments)
{
    const QDir dir(configDir);
    // Two arguments mean the program name and one more. The match ignores case and accepts ".ini"
    // anywhere in the text; filePath() returns an absolute path unchanged.
    if (arguments.size() == 2 && arguments.at(1).simplified().toUpper().contains(QLatin1String(".INI")))
        return dir.filePath(arguments.at(1));
    return dir.filePath(QStringLiteral("viewer.ini"));
}

QString decodeWindows1251(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
    return codec ? codec->toUnicode(bytes) : QString();
}
