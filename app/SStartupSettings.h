#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Process-wide start-up settings, filled by the program's entry point from "viewer.ini" (or the file named on
// the command line) and read afterwards by the main window and the view factories.
struct SStartupSettings
{
    QString appDir = QStringLiteral(".");
    QString type = QStringLiteral("Generic-4G");
    quint16 port2D = 7021;
    quint16 port3D = 7031;
    quint16 indicationPort = 7011;
    QString hardwareHost; // the local host name by default; stored, never read
    bool stereo = false;
    int view = 0; // 1 builds the 2D view, 2 the 3D view, anything else nothing
    int indicator2D = 0;
    QString indicator3D; // stored, never read
    QString extra;       // name of the view configuration file ("" = "pluginViewer.ini")
    int windowX = 0;
    int windowY = 0;
    int windowWidth = 800;
    int windowHeight = 600;
    bool interactive = false;    // "-I": mouse and keyboard steer the view
    bool controllerMode = false; // "-M": the 3D view takes its channel from the controlling host
    bool record = false;         // "-REC": recording of received commands

    // Window flags that live only while the program starts.
    bool fullScreen = false; // "-F"
    bool splash = false;     // "-S"
    bool hideCursor = false; // "-CUR"
    bool stayOnTop = false;  // "-TOP"
};

// The settings of this process.
SStartupSettings& startupSettings();

// One KEY=VALUE line: the key is the part before the first "=", the value the part between the first and the
// second "="; both simplified. The key is returned as written (callers compare it upper-cased).
struct SConfigLine
{
    QString key;
    QString value;
};
SConfigLine splitConfigLine(const QString& line);

// Unsigned decimal number; text that is not a number or is out of range reads as 0.
quint32 configNumber(const QString& value);
// A port keeps the low 16 bits of the number.
quint16 configPort(const QString& value);

// Applies one line of "viewer.ini" to the settings (unknown keys are ignored).
void applyStartupLine(SStartupSettings& settings, const QString& line);
// Applies the "ARG" option list. It replaces the options of an earlier list: every start option it does not name
// takes its default again.
void applyStartOptions(SStartupSettings& settings, const QString& options);

enum class EConfigRead
{
    Missing,   // no such file: defaults apply
    Read,      // read line by line
    Unreadable // something stands there that is not a regular file, or the file cannot be opened
};

// Reads a start-up configuration file into the settings.
EConfigRead readStartupConfig(const QString& path, SStartupSettings& settings);

// The configuration file to read: "viewer.ini" in the configuration directory, or the only command-line
// argument when it contains ".INI" (resolved against the configuration directory).
QString startupConfigPath(const QString& configDir, const QStringList& arguments);

// Text from the Windows-1251 code page; empty when the codec is not available.
QString decodeWindows1251(const QByteArray& bytes);
