#pragma once
// Answers of the map-server simulator: what each request mode gets back, built from the request body.
#include "SimTerrain.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPair>
#include <QString>

namespace sim
{
// Which server a listening port plays. Only the start request (mode 0) depends on it: the 3D vector ("visual")
// server answers it with object descriptions and stars, the others with an empty answer.
enum class Role
{
    Topographic,
    Relief,
    Raster,
    Visual
};
QString roleName(Role role);

// The wind turbine of the 3D vector tiles, a static object type whose rotor turns: one stands in each tile of level
// 14, delivered with the tile of kLevel that holds it (the one at column kCellX and row kCellY of the 8 x 8 tiles of
// kLevel under the level-14 tile), at (kU, kV) in that tile (from its low corner). The rotor's hub on the turbine
// (metres up and along the model's y axis, north at heading 0: the rotor turns south of the tower, in the plane
// facing north and south), its blades' length, the static animation index of the rotor (a rotation about the model's
// y axis by the script "return (time * kDegreesPerMs) % 360", time in milliseconds) and the type's id.
struct Turbine
{
    static constexpr int kLevel = 17;
    static constexpr int kCellX = 5, kCellY = 0;
    static constexpr double kU = 0.75, kV = 0.25;
    static constexpr float kHubHeight = 30.0f, kHubY = -2.6f;
    static constexpr float kBladeLength = 13.0f;
    static constexpr quint16 kRotorAnimation = 1;
    static constexpr double kDegreesPerMs = 0.06; // 10 turns a minute
    static constexpr quint16 kType = 3;
};

// Emitter posts, model types of the model mode for the host's objects: a grey post kPostHeight metres high with a
// particle emitter on its top. The smoke post's emitter (effect kSmokeType) sends grey puffs of several metres up
// into the air; the wind post's (effect kWindType) blows air outward in a horizontal disk at kWindSpeed m/s, its
// particles fully transparent, so that only what the wind moves shows. Their emitters stay on for longer than a
// test runs.
struct EmitterPost
{
    static constexpr quint16 kSmokeType = 900;
    static constexpr quint16 kWindType = 901;
    static constexpr float kPostHeight = 3.0f;
    static constexpr float kWindSpeed = 16.0f;
    static bool isPost(quint16 type) { return type == kSmokeType || type == kWindType; }
};

struct TileRequest
{
    QList<QPair<quint8, QList<quint64>>> layers; // layer id (the level) and keys, in request order
    double stamp = 0;                            // the request's time stamp, echoed after 3D answers
    int keyCount() const;
};
// Reads a tile request body (uint8 layer count; per layer uint8 id, int32 key count, int64 keys; double time
// stamp). False when the body is shorter than its counts say or a count is negative.
bool parseTileRequest(const QByteArray& body, TileRequest* request);

struct Answer
{
    quint16 status = 0;
    bool hasBody = true;       // false: buffer count 0, no body
    bool list = false;         // true: a list answer, one entry of buffers per buffer
    QList<QByteArray> buffers; // one buffer unless list
    QString type;              // what was asked, for the log line
    int layers = 0;
    int keys = 0;
};

class Content
{
public:
    explicit Content(Role role, bool listAnswers) : m_role(role), m_listAnswers(listAnswers) {}

    Answer answer(quint16 mode, const QByteArray& body);

    // Public for the tests of the simulator's own content. A raster tile is a PNG of 256 x 256 pixels whose
    // rows follow the tile's quarter-square Y and columns its X, as the views upload them: in the background
    // colour of its quarter and level, with a grid, a dark border, a filled triangle of kRasterMarkSize pixels
    // in the corner of low X and high Y (the tile's northern corner on the map) and captions of its level,
    // key, quarter, x and y that read unmirrored on the map. Red and blue are stored exchanged (see the 2D
    // scene's upload), so the colours named here are the colours shown.
    static QByteArray rasterImage(int level, quint64 key);
    static QRgb rasterBackground(int quarter, int level);
    // The winter block of a raster tile (group 2, the snow mask of December to February): a grey 256 x 256 PNG,
    // rows along the tile's Y and columns along its X as the raster image, that is 0 where the terrain lies below
    // kSnowLineLow metres, 153 (full snow) above kSnowLineHigh and in between rises linearly; empty for an invalid key.
    static QByteArray winterSnowImage(int level, quint64 key);
    static constexpr double kSnowLineLow = 900.0, kSnowLineHigh = 1500.0;
    // With imagery on (--imagery), raster tiles show the ground as aerial imagery would, for the 3D view (see
    // SimImagery.h), without the grid, border, mark and captions; off, the pastel map tiles above.
    static void setImagery(bool on);
    static constexpr int kRasterMarkSize = 72;
    static constexpr QRgb kRasterMarkColour = 0xffd02020;

private:
    Answer tileAnswer(quint16 mode, const QByteArray& body);
    QByteArray tileBuffer(quint16 mode, const QList<QPair<quint8, QList<quint64>>>& layers, double stamp);

    Role m_role;
    bool m_listAnswers;
    ReliefSource m_relief;
};
} // namespace sim
