#pragma once

#include <QString>
#include <QtGlobal>

// The map servers and the controlling host named by the view configuration file ("pluginViewer.ini" in "../Ini",
// or the "EXTRA" name). The 2D and 3D views keep separate copies, so they never share the relief and raster
// entries.

// Address used for a map server that the configuration file does not name (a site setting).
extern const char* const kDefaultMapServerHost;

struct SViewServerSettings2D
{
    QString topographicHost = QLatin1String(kDefaultMapServerHost);
    quint16 topographicPort = 12346;
    QString reliefHost = QLatin1String(kDefaultMapServerHost);
    quint16 reliefPort = 12347;
    QString rasterHost = QLatin1String(kDefaultMapServerHost);
    quint16 rasterPort = 12353;
};

struct SViewServerSettings3D
{
    QString reliefHost = QLatin1String(kDefaultMapServerHost);
    quint16 reliefPort = 12347;
    QString rasterHost = QLatin1String(kDefaultMapServerHost);
    quint16 rasterPort = 12353;
    QString visualHost = QLatin1String(kDefaultMapServerHost);
    quint16 visualPort = 12349;
    QString controllerHost; // the local host by default
    quint16 controllerPort = 21212;
};

// The process-wide copies the factories fill and the views read.
SViewServerSettings2D& viewServerSettings2D();
SViewServerSettings3D& viewServerSettings3D();

// Path of the view configuration file: appDir + "../Ini" + (extra or "pluginViewer.ini"); an absolute extra
// name is used unchanged.
QString viewConfigPath(const QString& appDir, const QString& extra);

// Read the file into the settings; a missing or unreadable file leaves them as they are.
void readViewServerSettings(const QString& path, SViewServerSettings2D& settings);
void readViewServerSettings(const QString& path, SViewServerSettings3D& settings);
