#pragma once

#include "terrain/maps/SurfaceData.h"

#include <QtGui/qopengl.h>

class CTerrainMapProcessor;
class CForestRenderer;
class CObjectRenderer;
class CBuildingRenderer;
struct PreparedTileData;
struct STile3D_2;

// What one tile's passes know while they run: the tile, its data source and work flags, and the renderers the
// scene handed to processTile.
struct SSurfacePassContext
{
    CTerrainMapProcessor* processor = nullptr;
    const STile3D_2* tile = nullptr;
    PreparedTileData* data = nullptr;    // the surface data drawn from: the tile's own or its level-18 ancestor's
    PreparedTileData* ownData = nullptr; // the tile's own prepared data (its images)
    surfacemap::SDataSource source;
    surfacemap::SWorkFlags flags;
    int layer = -1; // the tile's layer in the map arrays
    // The rows of the 256 x 256 splatting output a call draws (a band of a tile splatted over several calls; the
    // first call invalidates the outputs); rows 0: every row.
    int splatFirstRow = 0;
    int splatRows = 0;
    // The splatting program the processor chose for the tile (0: the processor's splatting program).
    GLuint splattingProgram = 0;
    CForestRenderer* forest = nullptr;
    CObjectRenderer* objects = nullptr;
    CBuildingRenderer* buildings = nullptr;
};

// Inputs and outputs of the splatting pass; 0 is an absent texture.
struct SSplattingInputs
{
    GLuint colour = 0;      // 384 x 384 foreground colour
    GLuint normal = 0;      // 384 x 384 foreground normal
    GLuint surfaceData = 0; // 384 x 384 foreground surface data
    GLuint mask = 0;        // mask work target
    GLuint material = 0;    // material work target (read and written as image 0)
    GLuint height = 0;      // the 85 x 85 height compute target
    // Bound in place of an absent input (the flags that reach the shader still say it is absent): each splatting
    // then draws with the same texture and image formats at every unit, and the software rasteriser, which compiles
    // a shader again (for seconds) for every new set of bound formats, compiles it once.
    struct SStandIns
    {
        GLuint colour = 0, normal = 0, surfaceData = 0, mask = 0, material = 0;
    } standIns;
};
struct SSplattingOutputs
{
    GLuint colour = 0;         // GL_SRGB8_ALPHA8 256 x 256
    GLuint normal = 0;         // GL_RG16F
    GLuint surfaceData = 0;    // GL_RGBA8
    GLuint surfaceDataOut = 0; // GL_RGBA8
};

// The passes of a tile whose content is drawn by renderers of their own: the processor runs its pass order, targets,
// copies and heights, and calls these at their places. Every one is optional: a pass that is not there (or reports
// false) is skipped and the processor leaves what depends on it (the layer keeps no new content).
class ISurfaceContentPasses
{
public:
    virtual ~ISurfaceContentPasses() = default;

    // At the processor's set-up (with the view's program preparation installed, where it has one): asks for the
    // programs of these passes that every tile uses. normalMaps: tiles get normal maps; warmUps: the programs are
    // warmed up where the preparation builds them.
    virtual void preparePrograms(bool /*normalMaps*/, bool /*warmUps*/) {}
    // Whether the programs of these passes that a tile uses have come (or failed, logged); asks for those not asked
    // for yet. A tile processed before would have passes skipped.
    virtual bool programsReady(bool /*normalMaps*/) { return true; }

    // Whether the building renderer uploaded building records for the tile (its building map is drawn then).
    virtual bool hasBuildingRecords(const SSurfacePassContext&) { return false; }
    // Light map of the tile's light records into its lightMap layer.
    virtual bool renderLightMap(const SSurfacePassContext&) { return false; }
    // The building map composited into the multisampled colour framebuffer (bound, viewport 384).
    virtual bool renderBuildingMap(const SSurfacePassContext&) { return false; }
    // Binds what the forest canopy and field passes read from the forest renderer: the forest types at storage
    // binding 14, the mosaic texture on unit 29, the field material records at storage binding 30 (the processor
    // binds a table without materials there first), and makes the canopy textures' handles resident. False when
    // there are no forest types or no mosaic: the canopy passes are skipped then.
    virtual bool bindVegetationInputs(const SSurfacePassContext&) { return false; }
    // Resolves the multisampled normal and surface data into the splatting normal and surface-data inputs.
    virtual bool blitNormalMap(const SSurfacePassContext&) { return false; }
    // Composes the tile's final surface (the rows of the context's band); fills outputs and returns true when it
    // drew.
    virtual bool renderSplatting(const SSurfacePassContext&, const SSplattingInputs&, SSplattingOutputs*)
    {
        return false;
    }
    // Compresses a 256 x 256 colour into a 64 x 64 GL_RGBA32UI texture of BC3 (YCoCg) blocks; 0 when not done.
    virtual GLuint compressColorBC3(GLuint /*source*/) { return 0; }
    // The same for a normal into BC5 blocks.
    virtual GLuint compressNormalBC5(GLuint /*source*/) { return 0; }
    // The forest renderer's tree generation of the tile from its maps (0 = absent target).
    virtual void generateTileForest(const SSurfacePassContext&, GLuint /*buildingMask*/, GLuint /*mask*/,
                                    GLuint /*material*/, GLuint /*region*/)
    {}
};
