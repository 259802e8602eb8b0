#pragma once

#include <QString>
#include <QtGlobal>

// Parameter record of the exported 2D view factory.
struct SMap2DViewParams
{
    QString appDir;           // the application directory
    QString extra;            // name of the view configuration file ("" = "pluginViewer.ini")
    quint16 port = 7021;      // "INPORTMAP2D"
    bool interactive = false; // "-I"
};

// Parameter record of the exported 3D view factory.
struct SMap3DViewParams
{
    QString appDir;
    QString extra;
    QString type;
    int indicator2D = 0;
    quint16 indicationPort = 7011; // "INPORTINDICATION2D"
    quint16 port = 7031;           // "INPORTMAP3D"
    int width = 800;               // window size from "-WH"
    int height = 600;
    bool interactive = false;    // "-I"
    bool stereo = false;         // "STEREO"
    bool controllerMode = false; // "-M"
    bool record = false;         // "-REC"
};
