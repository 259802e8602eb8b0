#pragma once
// Relief tiles: 85 x 85 grids of terrain heights in 1/128 m.
//
// A level-0 tile travels as the whole grid (7225 little-endian int32, 28900 bytes). Every deeper tile travels as
// corrections ("residuals") to a prediction made from its parent tile: the points whose column and row are both
// even are the parent's values unchanged; the other 5376 points are predicted with a four-point midpoint rule and
// corrected by residuals packed in a bit stream of 224 blocks of 24 values (see decodeReliefResiduals).
//
// Grid layout: index = row * 85 + column. The tile's own square is columns and rows 2..82 (80 intervals); the two
// points on each side are an apron shared with the neighbours. A child tile covers the quadrant (qx, qy) of its
// parent, qx = child x mod 2 and qy = child y mod 2.
//
// Every function here is pure apart from the read-only process-wide tables; any thread may call them.
#include <QByteArray>
#include <QPair>
#include <QVector>
#include <QtGlobal>

namespace relief
{
constexpr int kGridSide = 85;
constexpr int kGridSize = kGridSide * kGridSide;         // 7225
constexpr int kResidualGridSize = kGridSize + 1;         // residual grids carry one trailing 0
constexpr int kLevel0DataSize = kGridSize * 4;           // 28900 bytes
constexpr int kOddPointCount = kGridSize - 43 * 43;      // 5376: column or row (or both) odd
constexpr int kBlockSize = 24;                           // residuals per block
constexpr int kBlockCount = kOddPointCount / kBlockSize; // 224
constexpr int kMaxCodeWidth = 25;                        // widest code a 32-bit reading window can hold
} // namespace relief

// The odd points of the grid (grid indices) in ascending Morton order: column bits in the even bit positions,
// row bits in the odd ones. This is the order of the residuals in the bit stream. Built once before main.
const QVector<quint16>& reliefOddPointTable();
// For every grid index its position in reliefOddPointTable, or -1 for points with both coordinates even.
const QVector<qint16>& reliefOddPointIndex();

// Level 0: the raw grid. Returns an empty vector unless data holds exactly 28900 bytes.
QVector<qint32> reliefGridFromLevel0Data(const QByteArray& data);
// Level 0: the grid (7225 entries) as it travels.
QByteArray reliefLevel0Data(const QVector<qint32>& grid);

// Decodes the residual bit stream into residualGrid (relief::kResidualGridSize entries): every entry is set to 0,
// then each decoded residual is stored at its odd point. Never reads outside data: bits past its end read as 0.
// Returns false when data ends before the last block is complete (the grid then holds what could be read).
bool decodeReliefResiduals(const QByteArray& data, qint32* residualGrid);
// Empty when data is empty (a tile without corrections); otherwise a new residual grid of 7226 entries.
// *complete (optional) receives the result of decodeReliefResiduals (true for empty data).
QVector<qint32> decodeReliefResidualGrid(const QByteArray& data, bool* complete = nullptr);

// Encodes the residuals at the odd points of residualGrid (at least relief::kGridSize entries) as a bit stream,
// padded with zero bits to whole bytes. Each block uses the largest shift that divides all its residuals and the
// narrowest code width. Fails (empty result, *ok false) when a point with both coordinates even holds a non-zero
// value or a block would need codes wider than relief::kMaxCodeWidth bits.
QByteArray encodeReliefResiduals(const qint32* residualGrid, bool* ok = nullptr);

// Fills child (7225 entries) with the prediction from parent (7225 entries) for quadrant (qx, qy) at childLevel.
void predictReliefFromParent(const qint32* parent, qint32* child, int qx, int qy, int childLevel);
// Prediction, then child[i] += residualGrid[i] when residualGrid is not null.
void reconstructReliefTile(const qint32* parent, qint32* child, const qint32* residualGrid, int childLevel, int qx,
                           int qy);
// A new child grid. An empty residual grid counts as none. Returns an empty vector when parent does not hold
// 7225 entries or residualGrid is neither empty nor at least 7225 entries long.
QVector<qint32> buildReliefTile(const QVector<qint32>& parent, int qx, int qy, const QVector<qint32>& residualGrid,
                                int childLevel);

// (minimum, maximum) over the tile's own 81 x 81 points; the apron is ignored.
QPair<qint32, qint32> reliefMinMax(const qint32* grid);

// Height in metres at (u, v), 0..1 across the tile's own square (u along the columns, v along the rows),
// interpolated linearly on the two triangles of the cell split along its (x0, y0)-(x1, y1) diagonal.
float reliefHeightAt(const qint32* grid, double u, double v);
