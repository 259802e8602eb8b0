#pragma once

#include <QRgb>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// The records of the 2D command stream that fill the tactical object layer (CObjectLayer2D), as decoded from the
// host's command blocks. Colours are QRgb values whose alpha the layer ignores.

// Insert or update an object (command 3001).
struct SObjectRecord2D
{
    QString id;
    double latitude = 0.0;  // degrees, north positive
    double longitude = 0.0; // degrees, east positive
    float heading = 0.0f;   // degrees, clockwise on the screen
    QString symbol;         // icon key
    QString label;
    QRgb colour = 0; // label frame and leader line
    QString hintText;
    quint8 figureKind = 0;     // 0 none, 1 circle, 2 square
    float figureRadius = 0.0f; // kilometres; 0 draws a 2-pixel figure
    QRgb penColour = 0;
    QRgb brushColour = 0;
    quint8 lifetime = 0; // hide ticks until removal; 0 = unlimited
    quint32 objectTime = 0;
    bool pickable = false;
    bool magnetic = false; // heading is magnetic and is turned into a true heading
    bool showLabel = false;
};

// Insert or replace a route joining objects (command 3003).
struct SRouteRecord2D
{
    QString id;
    QStringList points; // object ids, in order
    QRgb colour = 0;
    QRgb fillColour = 0; // 0 = no fill
    QString label;
    bool closed = false;
};

// One point of a track: the 20-byte raw record (little-endian double latitude, double longitude, uint32 time).
struct STrackPoint2D
{
    double latitude = 0.0;
    double longitude = 0.0;
    quint32 time = 0;

    static constexpr int kRawSize = 20;
};

// Points appended to an object's track (command 3005).
struct STrackRecord2D
{
    QString id;
    QVector<STrackPoint2D> points;
    QRgb colour = 0;
    quint32 style = 0;
};
