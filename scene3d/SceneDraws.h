// The 3D scene's own draws: the terrain patches into the G-buffer (and its wireframe overlay), the stars, the moon
// and the precipitation, with the programs they use. The frame (CSceneFrame) calls them in its passes; tests call
// them with their own inputs.
#pragma once

#include "app/GLObject.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QVector3D>

namespace scenedraw
{
// Fraction of the colour maps' border, for programs that read them.
constexpr float kColorBorderOverSize = 4.0f / 256.0f;

enum ETerrainProgram
{
    TerrainProgram,       // the G-buffer program
    TerrainDepthProgram,  // the wireframe overlay
    TerrainShadowProgram, // the sun's cascades
};
// Builds a terrain program. fragmentDefines: the define lines of the G-buffer fragment stage (normal map, surface
// data, colour compression); defines: further names defined in every stage (test builds). The G-buffer program's
// uniforms are set: COLOR_BORDER_OVER_SIZE, RASTER_BORDER_OVER_SIZE = 1/256, LIGHTMAP_MIX_LEVEL = 14.
GLProgram buildTerrainProgram(ETerrainProgram which, const QByteArray& fragmentDefines,
                              const QList<QByteArray>& defines = {}, float colorBorderOverSize = kColorBorderOverSize);
GLProgram buildMoonProgram();
GLProgram buildStarProgram();
GLProgram buildPrecipitationProgram(const QList<QByteArray>& defines = {});

// The same programs through the program preparation of the calling thread (prepareProgram): each is stored into
// target when it is ready, which is at once without a preparation. target must outlive the preparation's
// collect() calls.
void prepareTerrainProgram(GLProgram* target, ETerrainProgram which, const QByteArray& fragmentDefines,
                           const QList<QByteArray>& defines = {}, float colorBorderOverSize = kColorBorderOverSize);
void prepareMoonProgram(GLProgram* target);
void prepareStarProgram(GLProgram* target);
void preparePrecipitationProgram(GLProgram* target);

// Stencil off, depth test on, back faces culled with counter-clockwise fronts, multisample on, no alpha to coverage.
void setDefaultDrawState();

struct STerrainDraw
{
    GLuint program = 0;           // the terrain program
    GLuint depthProgram = 0;      // the terrain depth program, for the wireframe overlay
    const GLuint* maps = nullptr; // the eleven map arrays for units 0-10
    GLuint perTileBuffer = 0;     // uniform 12, 16 bytes a tile (water bodies)
    int perTileEntries = 0;
    int visibleTiles = 0;
    bool wireframe = false;          // visual-mode bit 18
    bool bindResourceTables = false; // the model and material buffers of the shared resource tables
};
// Eight one-vertex patches per visible tile from the tile block at storage 3; the camera block at uniform 0 and a
// vertex array are bound by the caller. Drawn a tile per draw (drawRecordPatches: a draw's cost on llvmpipe's vertex
// stage grows with the square of its tessellated vertices).
constexpr int kTerrainTileRecordBytes = 160;
constexpr int kTerrainTilesPerDraw = 1;
void drawTerrain(const STerrainDraw& draw);

struct SStarDraw
{
    GLuint program = 0; // its "modelViewMatrix" set by the camera block
    GLuint starBuffer = 0;
    int starCount = 0;
    QSize renderSize;
    double fovxDeg = 0.0, fovyDeg = 0.0;
};
// Returns the fovFactor it set (0 when nothing was drawn).
float drawStars(const SStarDraw& draw);

struct SPrecipitationDraw
{
    GLuint program = 0;
    GLuint rainPoints = 0; // storage 11, 80 bytes a record
    int rainPointCount = 0;
    GLuint dropBuffer = 0;  // storage 10, 16 bytes a drop
    int dropCount = 0;      // drops drawn (the buffer holds one more for the last drop's neighbour)
    GLuint windTexture = 0; // unit 11
    QVector3D velocity;
    double timeSeconds = 0.0;
};
void drawPrecipitation(const SPrecipitationDraw& draw);

// The moon as one point expanded to its disc; uniform blocks 0, 3 and 7 and the moon image at unit 6 are bound by
// the caller.
void drawMoon(GLuint program, GLuint moonTexture);
} // namespace scenedraw
