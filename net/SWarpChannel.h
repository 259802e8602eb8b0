#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QPointF>
#include <QString>
#include <QVector>
#include <QtGlobal>

// One view direction of the warp control grid (x to the right, y along the view axis, z up).
struct SWarpDirection
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Edge-blend settings of one screen edge (top, bottom, left, right).
struct SWarpEdge
{
    bool enabled = false;
    qint32 count = 3;
    float gamma[3] = {2.2f, 2.2f, 2.2f};
    float value = 0.5f;
    QVector<QPointF> curveA;
    QVector<QPointF> curveB;
};

// One projector channel of a multi-channel display: orientation offsets and frustum of the channel, the warp
// control grid with its view directions, edge blending, corner brightness and output colour correction.
// Delivered by the controlling host in its stream form (read) and shown by the warp output.
class SWarpChannel
{
public:
    enum Edge
    {
        Top = 0,
        Bottom = 1,
        Left = 2,
        Right = 3
    };

    SWarpChannel();

    // Default control grid: columns x rows points over device coordinates, row 0 at the top, and one view
    // direction per point interpolated (spherically) between the four frustum corners.
    void resetGrid();

    // Reads the stream form from a big-endian data stream (floats at the stream's precision). Returns false,
    // leaving the record unspecified but valid, when the stream ends early or holds an impossible count.
    bool read(QDataStream& in);

    QString hostAddress;
    bool firstSwitch = true;
    bool answering = false; // in controller mode only the answering channel serves queries
    qint32 pixelPair[2] = {0, 0};
    double pitchOffset = 0.0; // degrees
    double rollOffset = 0.0;
    double yawOffset = 0.0;
    double left = 30.0; // frustum angles, degrees, positive; left and bottom apply negated
    double right = 30.0;
    double top = 30.0;
    double bottom = 30.0;
    double pointPair[2] = {2.0, 2.0};
    qint32 columns = 3;
    qint32 rows = 3;
    QVector<QPointF> controlPoints; // row-major, row 0 at the top
    QVector<SWarpDirection> controlDirections;
    SWarpEdge edges[4];
    double cornerBrightness[4] = {1.0, 1.0, 1.0, 1.0}; // top-left, top-right, bottom-left, bottom-right
    double cornerPower[4] = {2.0, 2.0, 2.0, 2.0};
    quint8 mode = 0;
    float gammaPower[3] = {2.2f, 2.2f, 2.2f};
    float brightness[3] = {1.0f, 1.0f, 1.0f};
};

Q_DECLARE_METATYPE(SWarpChannel)
