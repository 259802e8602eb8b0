#pragma once

#include "app/CResourceBuffer.h"
#include "app/CTripleBuffer.h"
#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "render/objects/DynamicObjects.h"
#include "render/objects/ObjectRecords.h"

#include <QSize>
#include <QVector2D>
#include <QString>

#include <QHash>
#include <QMatrix4x4>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

class CLocalShadowMaps;
class CObjectAnimations;
class CObjectAnnotations;
class CObjectTypeCache;
class CResourceTables;
class IContextProvider;
struct GlobalVisualSettings;
struct SAnimationState;
struct SLightEntry;
struct STileObjects;

// The owner of the GL objects that draw dynamic and static 3D objects and their effects: the culling and command
// programs with their buffers, the object draw programs, the light-range lookup texture, the cloud-noise array of
// the smoke puffs, the particle, smoke and volumetric-light targets and the mesh vertex array. The per-frame passes
// fill its buffers and run its programs; everything runs on the GUI thread with the view's context current.
//
// Life cycle: constructed with the scene (no GL work); initialize() once in the view's context; releaseGL() from
// the scene's GL clean-up. A failed initialize leaves nothing behind and releaseGL() does nothing then; the
// destructor releases only when the clean-up did not run.
class CObjectRenderer
{
public:
    // Programs built by initialize(). A program that does not compile or link is logged and left empty: the pass
    // that uses it is skipped (programValid()).
    enum EProgram
    {
        Object3D,           // G-buffer draw of the "complex" commands (geometry stage)
        Object3DNoGeometry, // G-buffer draw of the "simple" commands
        Object3DShadow,     // sun-shadow caster draw, one layer per cascade
        IndirectCommand,    // node, sub-mesh, light and shadow culling (subroutine per pass)
        FillBuffers,        // rebases the records appended for one tile
        Object3DShadowLocal, // casters of one local shadow map, seen from its light
        ProgramCount
    };
    static const char* programName(EProgram program);

    // Texture units and binding points the object programs use.
    static constexpr int kLightRangeUnit = 21;
    static constexpr int kCloudNoiseUnit = 6;
    static constexpr int kPreviousTransformBinding = 27;

    struct SParameters
    {
        // Cloud-noise layer n (1..16) is read from this pattern with %1 replaced by n.
        QString cloudImagePattern = QStringLiteral(":/Clouds_%1.png");
        int cloudLayers = 16;
        // How long initialize waits for the resource thread's mesh pool; without it the first draw after the pool
        // exists makes the vertex array.
        int meshPoolWaitMs = 10000;
        // Build the programs with the first frame that has objects instead of in initialize.
        bool programsOnFirstUse = false;
        // Elements of the per-frame buffers (each held to 1..its product size): records past them are dropped as
        // described at buildFrameBuffers, draws past them are not written.
        objects::SCapacities capacities;
    };

    // settings: the scene's display settings (not owned, may be null); tables: the resource tables whose mesh pool
    // the vertex array reads (null: the process-wide tables).
    explicit CObjectRenderer(const GlobalVisualSettings* settings, CResourceTables* tables = nullptr);
    CObjectRenderer(const GlobalVisualSettings* settings, const SParameters& parameters,
                    CResourceTables* tables = nullptr);
    ~CObjectRenderer();
    CObjectRenderer(const CObjectRenderer&) = delete;
    CObjectRenderer& operator=(const CObjectRenderer&) = delete;

    // One-time GL set-up in the view's context (made current first when the provider is a view, else the current
    // context). Returns false, leaving the renderer uninitialised, when a required extension is missing (the
    // loaders show their warning; the bindless substitute counts as present).
    bool initialize(IContextProvider* provider);
    // Deletes every GL object initialize made; nothing happens when initialize never succeeded.
    void releaseGL();
    bool isInitialized() const { return m_initialized; }

    // The render-size step: render size and 32 x 32 screen tiles; (re)creates the storage of the particle, smoke
    // and volumetric-light targets when the size changes.
    void setRenderSize(const QSize& size);
    QSize renderSize() const { return QSize(m_renderWidth, m_renderHeight); }
    QSize screenTiles() const { return QSize(m_tilesX, m_tilesY); }

    // The light-range lookup texture (12 x 20, RG16F) filled from lightrange::table(); returns its name.
    GLuint createLightRangeTexture();

    // ---- frame state
    int frameSlot() const { return m_frameSlot; }
    void setFrameSlot(int slot) { m_frameSlot = ((slot % 3) + 3) % 3; }
    int readTransformIndex() const { return m_readTransformIndex; }
    int writeTransformIndex() const { return m_writeTransformIndex; }
    // The draw programs read the previous frame's projection transforms, the node pass writes this frame's: the
    // frame swaps them once it has drawn.
    void swapTransformBuffers() { std::swap(m_readTransformIndex, m_writeTransformIndex); }
    // The start of every frame: the frame slot, the frame's counts zeroed, and the visible-light count of the light
    // pass (the first word of the light draw arguments) set to 0 on the GPU, so that each frame counts its own.
    void beginFrame(int slot);
    // The frame's lights for the deferred passes: the light instances at storage 7, the light draw arguments
    // (visible count first) at uniform 15 and the frame slot's local shadow maps at uniform 13.
    void bindLights();
    int smokeTrailCapacity() const { return m_smokeTrailCapacity; }
    // The capacities the buffers are made with (the parameters' held to their ranges).
    const objects::SCapacities& capacities() const { return m_parameters.capacities; }
    const GlobalVisualSettings* settings() const { return m_settings; }

    // ---- programs
    // Programs are built in initialize, or with the first frame that has objects (SParameters).
    void ensurePrograms();
    GLuint program(EProgram p) const { return m_programs[size_t(p)]; }
    bool programValid(EProgram p) const { return m_programs[size_t(p)].isValid(); }

    // ---- per-frame buffers (triple: the slot of the frame in flight)
    CTripleBuffer<objects::Candidate, objects::kCandidateCapacity>& candidates() { return m_candidates; }
    CTripleBuffer<objects::Node, objects::kNodeCapacity>& nodes() { return m_nodes; }
    CTripleBuffer<objects::LightNode, objects::kLightNodeCapacity>& lightNodes() { return m_lightNodes; }
    CTripleBuffer<objects::PowerLineNode, objects::kPowerLineNodeCapacity>& powerLineNodes()
    {
        return m_powerLineNodes;
    }
    CTripleBuffer<objects::ShadowMap, objects::kLocalShadowMapCapacity>& shadowMaps() { return m_shadowMaps; }
    CTripleBuffer<objects::ProceduralNodeDataBlock, objects::kEffectNodeCapacity>& proceduralNodes()
    {
        return m_proceduralNodes;
    }
    CTripleBuffer<objects::FireNodeDataBlock, objects::kEffectNodeCapacity>& fireNodes() { return m_fireNodes; }
    CTripleBuffer<objects::HelicopterRotorNodeDataBlock, objects::kEffectNodeCapacity>& rotorNodes()
    {
        return m_rotorNodes;
    }
    CTripleBuffer<objects::SmokeNodeDataBlock, objects::kEffectNodeCapacity>& smokeNodes() { return m_smokeNodes; }
    CTripleBuffer<objects::SmokeVertex, objects::kSmokePointCapacity>& smokeVertices() { return m_smokeVertices; }
    CTripleBuffer<quint32, objects::kSmokePointCapacity>& smokeIndexes() { return m_smokeIndexes; }

    // ---- GPU-only buffers
    GLuint lightDrawArguments() const { return m_lightDrawArguments; } // {visible lights, 1, 0, 0}
    const CResourceBuffer<objects::LightInstance>& lightInstances() const { return m_lightInstances; }
    const CResourceBuffer<objects::NodeTransform>& nodeTransforms() const { return m_nodeTransforms; }
    const CResourceBuffer<float[16]>& projectionTransforms(int i) const { return m_projectionTransforms[size_t(i)]; }
    const CResourceBuffer<objects::IndirectDraw>& drawCommands() const { return m_drawCommands; }
    const CResourceBuffer<objects::IndirectDraw>& shadowDrawCommands() const { return m_shadowDrawCommands; }
    const CResourceBuffer<objects::IndirectDraw>& localShadowDrawCommands() const { return m_localShadowDrawCommands; }
    const CResourceBuffer<quint32>& counters() const { return m_counters; }
    // The most commands the frame's two G-buffer draws read from the draw commands: the simple ones from 0, the
    // others from the frame's candidate count; each at most that count and within the buffer.
    int simpleDrawLimit() const { return std::min(m_counts.candidates, m_parameters.capacities.drawCommands); }
    int complexDrawLimit() const
    {
        return std::max(0, std::min(m_counts.candidates, m_parameters.capacities.drawCommands - m_counts.candidates));
    }

    // ---- textures, framebuffers, vertex arrays
    GLuint lightRangeTexture() const { return m_lightRangeTexture; }
    GLuint cloudNoiseArray() const { return m_cloudNoise; } // 0 when the first image is missing
    int cloudNoiseLevels() const { return m_cloudNoiseLevels; }
    GLuint particleDepth() const { return m_particleDepth; }       // R32F, layer 0 smoke, 1 particles
    GLuint particleColor() const { return m_particleColor; }       // RGBA16F
    GLuint particleEmission() const { return m_particleEmission; } // R11F_G11F_B10F
    GLuint volumetricDepth() const { return m_volumetricDepth; }   // R32UI, image 6
    GLuint volumetricColor() const { return m_volumetricColor; }   // RGBA16F
    GLuint volumetricFramebuffer() const { return m_volumetricFbo; }
    GLuint meshVertexArray() const { return m_meshVertexArray; } // 0 when the mesh pool never came

    // Per-frame state of the dynamic-object passes.
    Matrix4x4D& frameMatrixA() { return m_frameMatrices[0]; }
    Matrix4x4D& frameMatrixB() { return m_frameMatrices[1]; }

    // ---- object caches and animation (render thread)
    CObjectTypeCache& typeCache();
    CObjectAnimations& animations();
    // Turns an animation state's commands into its matrix, visible flag and parameter slots; the translation is
    // divided by the pivot's scale. A visibility command of 0 hides the state and ends the evaluation.
    static void evaluateAnimation(SAnimationState& state, const QMatrix4x4& pivot);
    // Poses the animated parts of every animated static type from this frame's animation states; a hidden part
    // hides its descendants.
    void animateStaticTypes();

    // ---- dynamic objects
    // How the preparation polls and releases the fences of model answers: poll is true once the fence has passed
    // (zero time-out), release deletes it. The GL fence calls by default.
    struct SFenceSource
    {
        std::function<bool(void*)> poll;
        std::function<void(void*)> release;
    };
    void setFenceSource(const SFenceSource& source) { m_fences = source; }
    // The tile under a terrain-following object: false when there is none yet.
    using TileLookup = std::function<bool(const SDynamicObject&, SObjectTilePosition&)>;
    // An object's track settings: hideModel keeps its model from being drawn; angularSize (degrees) is the least
    // apparent size of the object in the labels mode.
    void setObjectTrack(quint64 id, bool hideModel, float angularSize);
    // Forgets the track settings of one object, or of all with id 0.
    void clean(quint64 id);
    // Forgets the track settings of exactly this object (also of object 0).
    void removeTrackSettings(quint64 id);
    // Once per frame before any object pass: the state of each queued object (states of objects no longer queued are
    // dropped), its pose relative to the camera, its level of detail, its scripts' values and its parts' transforms.
    // Returns the objects to draw this frame, in queue order.
    const QVector<SObjectFrameState*>& prepareObjects(const QVector<SDynamicObject>& queue,
                                                      const SObjectFrameCamera& camera, const TileLookup& tileLookup,
                                                      quint32 visualMode, double timeSeconds);
    const QVector<SObjectFrameState*>& frameObjects() const { return m_frameObjects; }
    // The annotations whose objects the preparation places on the screen in the labels mode (not owned; null:
    // none).
    void setAnnotations(CObjectAnnotations* annotations) { m_annotations = annotations; }

    // ---- per-frame records, culling and the G-buffer draw
    struct SFrameCounts
    {
        int candidates = 0;
        int nodes = 0;
        int lightNodes = 0;
        int powerLineNodes = 0;
        int localShadowMaps = 0;
    };
    // Zeroes the frame's counts (the start of every frame).
    void resetFrameCounts()
    {
        m_counts = SFrameCounts();
        m_shadowsCulled = false;
    }
    const SFrameCounts& frameCounts() const { return m_counts; }
    // Fills this frame's slot with the records of the prepared dynamic objects and of the visible tiles' static
    // objects (entry i: the objects of visible tile i, null when it has none), then runs the light, node and
    // sub-mesh culling. The tiles' animated parts are posed from the static type table. Records beyond the buffers'
    // capacities are not written; a tile that would not fit stops the tiles of the frame, with one "Oh no!" line.
    void buildFrameBuffers(const QVector<std::shared_ptr<const STileObjects>>& visibleTiles);
    // The G-buffer draw of the frame's objects: the geometry-stage program for the special draws, then the simple
    // one, each with its draw count from the counter buffer.
    void drawObjects();
    // Culls the frame's nodes against the sun-shadow cascades and the local shadow maps (the light projections of
    // the cascades bound at uniform 5, their ranges at 6): writes the sun-shadow and local-shadow draw commands.
    void cullShadowCasters(bool globalShadowsOff, bool localShadowsOff);
    bool shadowCastersCulled() const { return m_shadowsCulled; }
    // Draws the frame's sun-shadow casters (the commands of the shadow culling, their count from the GPU) into the
    // bound cascade target, one layer per cascade; nothing before the culling ran this frame.
    void drawShadowCasters();
    // The local shadow maps of this frame's spot lights: the casters of each map drawn from the light into the
    // shadow target and resolved into the slot's moments with the renderer's compute resolve program (EVSM
    // exponents). Culls first when the sun shadows did not.
    void renderLocalShadowMaps(GLuint resolveProgram, const QVector2D& exponents);
    // The texture of local shadow map slot i (0 until a light used the slot).
    GLuint localShadowMapTexture(int slot) const;
    const QSet<quint64>& frameMaterialHandles() const { return m_materialHandles; }

private:
    struct STrackSettings
    {
        bool hideModel = false;
        float angularSize = 0.0f;
    };
    // Appends the records of one prepared dynamic object.
    void appendDynamicObject(SObjectFrameState& object, int visibleTileCount);
    CObjectAnnotations* m_annotations = nullptr;
    int takeLocalShadowMap(const objects::LightNode& node, const SLightEntry& light);
    // The light instances the frame's light nodes may take: the range the light passes bind.
    int lightInstanceRange() const { return std::min(m_counts.lightNodes, m_parameters.capacities.lightInstances); }
    void runCulling();
    void releaseLocalShadowMaps();

    void buildPrograms();
    bool createBuffers();
    void createMeshVertexArray();
    // The mesh vertex array, made without waiting when the pool has come since initialize.
    bool ensureMeshVertexArray();
    void createCloudNoise();
    void createTargets();
    void createSizedTargets();

    const GlobalVisualSettings* m_settings;
    SParameters m_parameters;
    CResourceTables* m_tables;
    IContextProvider* m_provider = nullptr;
    bool m_initialized = false;
    bool m_programsBuilt = false;

    int m_frameSlot = 0;
    int m_readTransformIndex = 0;
    int m_writeTransformIndex = 1;
    int m_smokeTrailCapacity = objects::kSmokeTrailPoints;
    int m_renderWidth = -1;
    int m_renderHeight = -1;
    int m_tilesX = -1;
    int m_tilesY = -1;
    std::array<Matrix4x4D, 2> m_frameMatrices;

    std::array<GLProgram, ProgramCount> m_programs;

    CTripleBuffer<objects::Candidate, objects::kCandidateCapacity> m_candidates;
    CTripleBuffer<objects::Node, objects::kNodeCapacity> m_nodes;
    CTripleBuffer<objects::LightNode, objects::kLightNodeCapacity> m_lightNodes;
    CTripleBuffer<objects::PowerLineNode, objects::kPowerLineNodeCapacity> m_powerLineNodes;
    CTripleBuffer<objects::ShadowMap, objects::kLocalShadowMapCapacity> m_shadowMaps;
    CTripleBuffer<objects::ProceduralNodeDataBlock, objects::kEffectNodeCapacity> m_proceduralNodes;
    CTripleBuffer<objects::FireNodeDataBlock, objects::kEffectNodeCapacity> m_fireNodes;
    CTripleBuffer<objects::HelicopterRotorNodeDataBlock, objects::kEffectNodeCapacity> m_rotorNodes;
    CTripleBuffer<objects::SmokeNodeDataBlock, objects::kEffectNodeCapacity> m_smokeNodes;
    CTripleBuffer<objects::SmokeVertex, objects::kSmokePointCapacity> m_smokeVertices;
    CTripleBuffer<quint32, objects::kSmokePointCapacity> m_smokeIndexes;
    GLBuffer m_lightDrawArguments;
    CResourceBuffer<objects::LightInstance> m_lightInstances;
    CResourceBuffer<objects::NodeTransform> m_nodeTransforms;
    std::array<CResourceBuffer<float[16]>, 2> m_projectionTransforms;
    CResourceBuffer<objects::IndirectDraw> m_drawCommands;
    CResourceBuffer<objects::IndirectDraw> m_shadowDrawCommands;
    CResourceBuffer<objects::IndirectDraw> m_localShadowDrawCommands;
    CResourceBuffer<quint32> m_counters;

    GLTexture m_lightRangeTexture;
    GLTexture m_cloudNoise;
    int m_cloudNoiseLevels = 0;
    GLTexture m_particleDepth, m_particleColor, m_particleEmission;
    GLTexture m_volumetricDepth, m_volumetricColor;
    GLFramebuffer m_volumetricFbo;
    GLVertexArray m_meshVertexArray;

    std::unique_ptr<CObjectTypeCache> m_typeCache;
    std::unique_ptr<CObjectAnimations> m_animations;
    SFenceSource m_fences;
    QHash<quint64, STrackSettings> m_trackSettings;
    QHash<quint64, SObjectFrameState> m_objectStates;
    QVector<SObjectFrameState*> m_frameObjects;
    SFrameCounts m_counts;
    QSet<quint64> m_materialHandles;
    QSet<quint64> m_lightHandles;
    QSet<quint64> m_shadowHandles;
    std::array<GLuint, objects::kLocalShadowMapCapacity> m_localShadowMaps{};   // the texture or pooled view
    std::array<GLTexture, objects::kLocalShadowMapCapacity> m_localShadowOwned; // the textures not pooled
    std::array<bool, objects::kLocalShadowMapCapacity> m_localShadowPooled{};
    std::array<quint64, objects::kLocalShadowMapCapacity> m_localShadowHandles{};
    bool m_tilesOverflowLogged = false;
    bool m_shadowsCulled = false;
    std::unique_ptr<CLocalShadowMaps> m_localShadowTarget;
};

// Poses the animated parts of every type of the animated type list from the static animation states: a part with a
// parent takes its parent's visible byte (hidden: skipped), an animated part's state is evaluated (hidden: the part
// and, through its visible byte, its descendants are hidden), current = (parent's current *) pivot * animation,
// final = current * second. Only the cache's own copies are written.
void animateStaticTypes(CObjectTypeCache& types, CObjectAnimations& animations);
