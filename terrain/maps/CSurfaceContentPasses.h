#pragma once

#include "terrain/maps/ISurfaceContentPasses.h"

#include "app/CPreparedProgramSlots.h"
#include "app/GLObject.h"

#include <array>
#include <functional>
#include <vector>

class CTerrainMapProcessor;

// The surface-map passes that compose and store a tile's surface: the normal resolve of the multisampled
// foreground, the splatting of the raster's ground types with the foreground, and the block compression of the
// colour (BC3 holding YCoCg) and normal (BC5) maps whose blocks the processor copies into its compressed arrays.
// The compression and resolve programs are asked for at the processor's set-up (every tile uses them): through the
// view's program preparation, whose workers link and warm them (queued ahead of the set-up's other programs) while
// the processor's tile gate (programsReady) keeps tiles pending, or built in place without one (also on a first use before any set-up asked for them). A program
// that fails is logged once and its pass skipped. Their targets are made on first use and kept; all other GL work
// runs on the GUI thread in the view's context, inside the processor's tile processing.
class CSurfaceContentPasses : public ISurfaceContentPasses
{
public:
    // The switches of the scene's visual mode that the splatting reads.
    struct SModes
    {
        bool plainColour = false;
        bool winter = false;
        bool autumn = false;
        bool hideSplatting = false;
        bool hideForeground = false;
    };

    explicit CSurfaceContentPasses(CTerrainMapProcessor* processor);
    ~CSurfaceContentPasses() override;
    CSurfaceContentPasses(const CSurfaceContentPasses&) = delete;
    CSurfaceContentPasses& operator=(const CSurfaceContentPasses&) = delete;

    void setModes(const SModes& modes) { m_modes = modes; }
    const SModes& modes() const { return m_modes; }

    // What the building map of a tile draws from: the building renderer's lists of the tile (buffer names, 0 when
    // absent). Records index the vertex list and the type table; the shaders drop a record whose type or points lie
    // beyond them. The polygon commands are indexed indirect commands of 20 bytes whose counts, first indices and
    // base vertices their maker has checked against the index and vertex lists.
    struct SBuildingMapInputs
    {
        GLuint settings = 0;        // BuildingSettings records of 48 bytes (uniform block 19)
        int typeCount = 0;          // records in it
        GLuint vertices = 0;        // footprint points, two floats (metres in the building's frame) each
        GLuint quadRecords = 0;     // PackedProceduralContour records of the four-point footprints
        int quadCount = 0;
        GLuint polygonRecords = 0;  // records of the polygon footprints, one per command
        GLuint roofIndices = 0;     // their triangles, unsigned bytes relative to the footprint's first point
        GLuint polygonCommands = 0; // one indexed indirect command per polygon record
        int polygonCount = 0;
        std::function<void()> makeHandlesResident; // the material handles of the building types
    };
    // Fills the inputs of the tile in the context; false when it has no buildings.
    using BuildingMapSource = std::function<bool(const SSurfacePassContext&, SBuildingMapInputs*)>;
    void setBuildingMapSource(BuildingMapSource source) { m_buildingSource = std::move(source); }

    // What the canopy and field passes read from the forest renderer (buffer and texture names, 0 when absent).
    struct SVegetationInputs
    {
        GLuint forestTypes = 0;    // ForestBlock records of 32 bytes
        GLuint mosaic = 0;         // unsigned 2D texture, a variant index 0..15 per texel
        GLuint fieldMaterials = 0; // FieldMaterialBlock records (field material, mask material; 65535 none)
        std::function<void()> makeHandlesResident; // the canopy textures of the forest types
    };
    using VegetationSource = std::function<bool(const SSurfacePassContext&, SVegetationInputs*)>;
    void setVegetationSource(VegetationSource source) { m_vegetationSource = std::move(source); }
    bool bindVegetationInputs(const SSurfacePassContext& context) override;

    // What the tile light map stamps: the object renderer's footprint array (a 2D array, one footprint per slot)
    // and the factor of its footprints (lightmapIntensityFactor). No array: no light maps.
    struct SLightMapInputs
    {
        GLuint footprints = 0;
        float intensityFactor = 1.0f;
    };
    using LightMapSource = std::function<SLightMapInputs()>;
    void setLightMapSource(LightMapSource source) { m_lightMapSource = std::move(source); }
    // Clears the processor's 256 x 256 light target, adds the footprint of every light record of the tile (surface
    // data type 13, base instance = slot) and blits the sum into the tile's lightMap layer. False when the
    // program, the footprints or the records are missing (the layer is left as it was).
    bool renderLightMap(const SSurfacePassContext& context) override;
    // The tree generation of a tile from its maps (the forest renderer's; called once the tile's maps are drawn).
    using ForestGeneration = std::function<void(const SSurfacePassContext&, GLuint buildingMask, GLuint mask,
                                                GLuint material, GLuint region)>;
    void setForestGeneration(ForestGeneration generation) { m_forestGeneration = std::move(generation); }
    void generateTileForest(const SSurfacePassContext& context, GLuint buildingMask, GLuint mask, GLuint material,
                            GLuint region) override
    {
        if (m_forestGeneration)
            m_forestGeneration(context, buildingMask, mask, material, region);
    }

    bool hasBuildingRecords(const SSurfacePassContext& context) override;
    // Draws the building map (sized by the tile's level) and lays it over the framebuffer bound at the call, which
    // is the 384 x 384 foreground (the processor's multisampled colour framebuffer).
    bool renderBuildingMap(const SSurfacePassContext& context) override;

    bool blitNormalMap(const SSurfacePassContext& context) override;
    bool renderSplatting(const SSurfacePassContext& context, const SSplattingInputs& inputs,
                         SSplattingOutputs* outputs) override;
    GLuint compressColorBC3(GLuint source) override;
    GLuint compressNormalBC5(GLuint source) override;
    void preparePrograms(bool normalMaps, bool warmUps) override;
    bool programsReady(bool normalMaps) override;

    // Deletes the programs, targets and framebuffers (in the view's context).
    void releaseGL();

    // The 64 x 64 GL_RGBA32UI block targets (0 before first use).
    GLuint colourBlocks() const { return m_colourBlocks.id(); }
    GLuint normalBlocks() const { return m_normalBlocks.id(); }
    // The splatting outputs (0 before the first splatting).
    const SSplattingOutputs& splattingOutputs() const { return m_outputs; }

private:
public:
    enum EProgram
    {
        ColourProgram,
        NormalProgram,
        ResolveProgram,
        ProgramCount
    };
    // Where a program is (Unasked before anything asked for it).
    CPreparedProgramSlots::EState programState(int which) const { return m_programs.state(which); }
    GLuint program(int which) const { return m_programs.program(which); }

private:
    // Asks for the program (opening the slots first when no set-up did); true when it is there to draw with.
    bool ensureProgram(int which);
    CPreparedProgramSlots::SRequest programRequest(int which) const;
    static std::vector<int> programsOfTiles(bool normalMaps);
    GLuint compress(int which, GLuint source, GLTexture& target, GLFramebuffer& framebuffer);
    void ensureSplattingTargets();

    CTerrainMapProcessor* m_processor;
    SModes m_modes;
    CPreparedProgramSlots m_programs{ProgramCount};
    bool m_warmUps = false;
    GLTexture m_colourBlocks, m_normalBlocks;
    GLFramebuffer m_colourBlocksFb, m_normalBlocksFb, m_resolveFb, m_splatFb;
    GLVertexArray m_emptyLayout;
    std::array<GLTexture, 4> m_splatTargets;
    SSplattingOutputs m_outputs;
    BuildingMapSource m_buildingSource;
    VegetationSource m_vegetationSource;
    LightMapSource m_lightMapSource;
    ForestGeneration m_forestGeneration;
};
