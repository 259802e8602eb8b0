// The terrain and screen-ray queries of the 3D scene: the geodetic frame of a ray, the orthographic camera and tile
// records of the one-texel depth test, its draw and read-out programs, and the answer records. The scene's query
// steps (CSceneQueries) are built on these helpers; they are free functions so that tests can run each step alone.
#pragma once

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"
#include "net/VisualTypes.h"

#include <QList>
#include <QPoint>
#include <QPointF>
#include <QSize>

struct SCameraBlock;
struct STileRecord;
struct STile3D_2;

namespace rayquery
{
// How far a ray reaches: 500 km in Earth radii.
constexpr double kRayLength = 0.07848061621189117;
// Half the side of the test camera's square: 0.1 m in Earth radii.
constexpr double kHalfWidth = 1.5696123057604772e-8;
constexpr double kEarthRadiusMetres = 6371000.0;

// One pending terrain-intersection request.
struct SRayIntersectionQuery
{
    quint32 id = 0;
    Vector3D start;     // geocentric, Earth radii
    Vector3D direction; // unit length; zero when the request names no direction (at a pole, level)
};

// Geodetic (degrees, metres) to geocentric (Earth radii): r (cos lat sin lon, sin lat, cos lat cos lon) with
// r = 1 + h / 6371000.
Vector3D geodeticToGeocentric(double latitudeDeg, double longitudeDeg, double altitudeM);
// The inverse: latitude asin(y / |p|), longitude atan2(x, z), altitude (|p| - 1) 6371000. The origin gives zeros.
void geocentricToGeodetic(const Vector3D& p, double* latitudeDeg, double* longitudeDeg, double* altitudeM);

// The world direction of heading (degrees clockwise from north) and pitch (degrees up) at a point: in the local
// east, north, up frame (cos p sin h, cos p cos h, sin p). At a pole there is no east: only the vertical component
// is kept (zero for a level ray), never a NaN.
Vector3D rayDirection(const Vector3D& start, double headingDeg, double pitchDeg);

// The query of a request.
SRayIntersectionQuery queryFor(const SVisualTerrainIntersectionRequest& request);

// The orthographic camera of the depth test: from the ray's start along it, a 0.2 m square 500 km deep. The up
// vector is the start's vertical, replaced by another one when the ray is nearly vertical.
struct SRayCamera
{
    Matrix4x4D view;
    Matrix4x4D projection;
};
SRayCamera rayCamera(const SRayIntersectionQuery& query);
// Writes the test camera into a camera block (projection, near 0, far 1, the unit factors and a 1 x 1 viewport);
// the other fields stay as they are.
void writeRayCamera(SCameraBlock& block, const SRayCamera& camera);
// One tile record per listed tile: level, the quadrant mask with the water and tile-record bits, one LOD layer,
// tile coordinates, origin and tile-to-camera. Returns the records written (at most capacity).
int writeRayTileRecords(STileRecord* records, int capacity, const QList<STile3D_2>& tiles, const Matrix4x4D& view);

// The answer to a query from the test's distance along the ray (Earth radii) and material: a hit when the test
// found the terrain (a positive distance within the ray's reach); a miss carries the id and zeros.
SVisualTerrainAnswer answerFor(const SRayIntersectionQuery& query, float distance, uint material);
SVisualTerrainAnswer missFor(quint32 id);

// A screen-ray request's point: pixel p (widget pixels, top-left origin) of a viewport gives the normalised point
// ((p.x + 0.5) / w, (h - p.y - 0.5) / h) and the texel of a depth texture of depthSize that holds it (bottom-left
// origin, clamped to the texture).
QPointF normalisedScreenPoint(const QPoint& pixel, const QSize& viewport);
QPoint depthTexel(const QPointF& normalised, const QSize& depthSize);

// The GL side of the depth test, with the view's context current.
struct SRayTestDraw
{
    GLuint depthProgram = 0;        // the terrain depth program with the orthographic camera
    GLuint intersectionProgram = 0; // ":/intersection.csh"
    GLuint pickFramebuffer = 0;     // 1 x 1, packed colour at attachment 1
    GLuint pickColor = 0;           // its RGB32UI texture
    const GLuint* maps = nullptr;   // the surface-map arrays, bound at units 0 ..
    int mapCount = 0;
    GLuint cameraBuffer = 0; // bound at uniform block 0
    GLuint tileBuffer = 0;   // bound at storage block 3, tileCount records
    int tileCount = 0;
    GLuint waterBuffer = 0; // the water-body table at uniform block 12 (16 bytes an entry), none when empty
    int waterEntries = 0;
    GLuint vertexArray = 0; // 0: the one bound
};
// Draws the listed tiles into the pick target (nearest terrain along the ray) and runs the read-out program into a
// new one-texel RG32F texture (distance in Earth radii, material id), which the caller hands on. The GL state the
// test changes is restored. Returns an empty texture when a program or the target is missing.
GLTexture runRayTest(const SRayTestDraw& draw);
// Copies texel of layer of a 2D array R32F texture into a new one-texel R32F texture.
GLTexture copyDepthTexel(GLuint depthArray, int layer, const QPoint& texel);

// Builds the read-out program of the depth test (":/intersection.csh"); logged and empty when it fails.
GLProgram buildIntersectionProgram();
} // namespace rayquery
