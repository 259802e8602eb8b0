#include "app/SViewServerSettings.h"

#include "app/SStartupSettings.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>

#include <functional>

const char* const kDefaultMapServerHost = "127.0.0.1";

SViewServerSettings2D& viewServerSettings2D()
{
    static SViewServerSettings2D settings;
    return settings;
}

SViewServerSettings3D& viewServerSettings3D()
{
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
// Calls apply(upper-cased key, value) for every line of the file, each line cut at its first zero byte.
void forEachConfigLine(const QString& path, const std::function<void(const QString&, const QString&)>& apply)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    while (!file.atEnd())
    {
        QByteArray bytes = file.readLine();
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        while (bytes.endsWith('\n') || bytes.endsWith('\r'))
            bytes.chop(1);
        const SConfigLine line = splitConfigLine(QString::fromLocal8Bit(bytes));
        apply(line.key.toUpper(), line.value);
    }
}
} // namespace

void readViewServerSettings(const QString& path, SViewServerSettings2D& s)
{
    forEachConfigLine(path, [&s](const QString& key, const QString& value) {
        if (key == QLatin1String("HOSTTOPOGRAPHIC"))
            s.topographicHost = value;
        else if (key == QLatin1String("PORTTOPOGRAPHIC"))
            s.topographicPort = configPort(value);
        else if (key == QLatin1String("HOSTRELIEF"))
            s.reliefHost = value;
        else if (key == QLatin1String("PORTRELIEF"))
            s.reliefPort = configPort(value);
        else if (key == QLatin1String("HOSTRASTER"))
            s.rasterHost = value;
        else if (key == QLatin1String("PORTRASTER"))
            s.rasterPort = configPort(value);
    });
}

void readViewServerSettings(const QString& path, SViewServerSettings3D& s)
{
    forEachConfigLine(path, [&s](const QString& key, const QString& value) {
        if (key == QLatin1String("HOSTRELIEF"))
            s.reliefHost = value;
        else if (key == QLatin1String("PORTRELIEF"))
            s.reliefPort = configPort(value);
        else if (key == QLatin1String("HOSTRASTER"))
            s.rasterHost = value;
        else if (key == QLatin1String("PORTRASTER"))
            s.rasterPort = configPort(value);
        else if (key == QLatin1String("HOSTVISUAL"))
            s.visualHost = value;
        else if (key == QLatin1String("PORTVISUAL"))
            s.visualPort = configPort(value);
        else if (key == QLatin1String("HOSTCONTROLLER"))
            s.controllerHost = value;
        else if (key == QLatin1String("PORTCONTROLLER"))
            s.controllerPort = configPort(value);
    });
}
