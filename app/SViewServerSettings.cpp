/*
 * Keeps one set of server addresses for the 2D view and one for the 3D view, and fills them from a
 * configuration file. Each line is split into key and value and compared with a table that links
 * key names to the fields of one set. Fields without a matching line keep their value, so
 * defaults, or the results of an earlier read, remain.
 */
#include "app/SViewServerSettings.h"

#include "app/RegularFile.h"
#include "app/SStartupSettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostInfo>

#include <functional>
#include <initializer_list>

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const is otherwise local to its source file.
const char* const kDefaultMapServerHost = "127.0.0.1";

SViewServerSettings2D& viewServerSettings2D()
{
    static SViewServerSettings2D settings;
    return settings;
}

SViewServerSettings3D& viewServerSettings3D()
{
    // The initialiser runs once, on the first call, so the local host name is in place before a
    // file can replace it.
    static SViewServerSettings3D settings = [] {
        SViewServerSettings3D s;
        s.controllerHost = QHostInfo::localHostName();
        return s;
    }();
    return settings;
}

QString viewConfigPath(const QString& appDir, const QString& extra)
{
    QDir dir(appDir);
    dir.setPath(dir.filePath(QStringLiteral("../Ini")));
    return dir.filePath(extra.isEmpty() ? QStringLiteral("pluginViewer.ini") : extra);
}

namespace
{
// Calls apply(upper-cased key, value) for every line of the file, each line cut at its first zero byte. A file
// that is missing or cannot be read leaves the settings as they are; one that stands there but cannot be read (a
// FIFO, a directory, ...) is named in one line.
void forEachConfigLine(const QString& path, const std::function<void(const QString&, const QString&)>& apply)
{
    QFile file;
    const ERegularFileOpen opened = openRegularFile(file, path, QIODevice::ReadOnly | QIODevice::Text);
    if (opened != ERegularFileOpen::Opened) {
        if (opened != ERegularFileOpen::Missing)
            qWarning().noquote() << QStringLiteral("viewer: cannot read the configuration file %1 (%2); its settings "
                                                   "keep their defaults")
                                        .arg(QDir::toNativeSeparators(path), regularFileProblem(opened));
        return;
    }
    while (!file.atEnd()) {
        QByteArray bytes = file.readLine();
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        // readLine keeps the line end, which would otherwise become part of the value.
        while (bytes.endsWith('\n') || bytes.endsWith('\r'))
            bytes.chop(1);
        const SConfigLine line = splitConfigLine(QString::fromLocal8Bit(bytes));
        apply(line.key.toUpper(), line.value);
    }
}
} // namespace

namespace
{
// Keys must be in upper case, because they are compared with upper-cased ones. The pointers lead
// into the caller's settings.
struct SServerEntry
{
    const char* hostKey;
    const char* portKey;
    QString* host;
    quint16* port;
};

// If a key occurs twice the later line wins, and unknown keys are ignored. An empty host value
// replaces the default too.
void readServerEntries(const QString& path, std::initializer_list<SServerEntry> entries)
{
    forEachConfigLine(path, [&entries](const QString& key, const QString& value) {
        for (const SServerEntry& entry : entries) {
            if (key == QLatin1String(entry.hostKey))
                *entry.host = value;
            else if (key == QLatin1String(entry.portKey))
                *entry.port = configPort(value);
        }
    });
}
} // namespace

void readViewServerSettings(const QString& path, SViewServerSettings2D& s)
{
    readServerEntries(path, {{"HOSTTOPOGRAPHIC", "PORTTOPOGRAPHIC", &s.topographicHost, &s.topographicPort},
                             {"HOSTRELIEF", "PORTRELIEF", &s.reliefHost, &s.reliefPort},
                             {"HOSTRASTER", "PORTRASTER", &s.rasterHost, &s.rasterPort}});
}

// The relief and raster keys are the same as for the 2D view, so one file can serve both.
void readViewServerSettings(const QString& path, SViewServerSettings3D& s)
{
    readServerEntries(path, {{"HOSTRELIEF", "PORTRELIEF", &s.reliefHost, &s.reliefPort},
                             {"HOSTRASTER", "PORTRASTER", &s.rasterHost, &s.rasterPort},
                             {"HOSTVISUAL", "PORTVISUAL", &s.visualHost, &s.visualPort},
                             {"HOSTCONTROLLER", "PORTCONTROLLER", &s.controllerHost, &s.controllerPort}});
}
