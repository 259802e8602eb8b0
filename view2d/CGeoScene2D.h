#pragma once

#include "app/GLObject.h"
#include "geo/CGeoProjection.h"
#include "view2d/CTextureDrawer.h"
#include "view2d/CVectorTileCache.h"
#include "view2d/IGeoScene2D.h"
#include "view2d/STile2D.h"
#include "view2d/STileGridMesh.h"
#include "view2d/STileHashKey.h"

#include <QHash>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QSharedPointer>
#include <QWeakPointer>
#include <QtGui/qopengl.h>

#include <array>

class CTileTextureCache;
class ICamera2D;
class IGLFontManager;
class ISceneClientManager;
class IViewer;
class QOpenGLFunctions_4_5_Compatibility;
struct DeletableTexture;

// The map picture of the 2D view: three tile layers drawn into the view's framebuffer once per paint.
//
// - Topographic: vector tiles over the Web-Mercator square quadtree, built and drawn by the vector tile drawer and
//   kept in a cache of 500 built tiles; tiles are wanted on every level from 0 to the camera level, and a
//   missing tile is covered by its nearest present ancestor.
// - Raster: 256 x 256 images in a 500-layer array texture.
// - Relief: 85 x 85 height grids, drawn as height colours and/or hill shading from two 500-layer arrays.
//
// Raster and relief tiles use the quarter-square quadtree and the fixed-slot caches; all their tiles share one
// grid mesh and each tile places it on the map through its 21 x 21 position texture, shared between the raster
// and relief slots of one tile. GUI thread only; every GL call follows makeCurrent of the view.
class CGeoScene2D : public IGeoScene2D
{
public:
    static constexpr int kVectorLevels = 26;
    static constexpr int kRasterSize = 256;
    static constexpr int kTextureUnits = 9;
    static constexpr int kRasterUnit = 1;
    static constexpr int kSlopeUnit = 3;
    static constexpr int kHeightUnit = 4;
    // Bounds of one vector tile selection (a sane view needs a few hundred tiles): tiles looked at, and tiles
    // newly added to the wanted sets. The raster and relief walks are bounded by their slot tables (they do not
    // go below a tile without data).
    static constexpr int kMaxVectorTileVisits = 16384;
    static constexpr int kMaxVectorTilesWanted = 4096;

    // manager: where tile requests go (not owned); fonts: the label text renderer handed to the vector drawer
    // (not owned, may be null). A layer switched on starts at opacity 1, a layer switched off at 0.
    CGeoScene2D(ISceneClientManager* manager, IGLFontManager* fonts, bool topographic, bool raster, bool relief,
                bool coloredRelief);
    ~CGeoScene2D() override;
    CGeoScene2D(const CGeoScene2D&) = delete;
    CGeoScene2D& operator=(const CGeoScene2D&) = delete;

    // IGLResource / IScene
    void initializeResources(IContextProvider* provider) override;
    void releaseResources() override;
    void draw(int pass) override;
    void update() override;
    void clearCache() override;
    bool isInitialized() const override { return m_view != nullptr; }

    // IGeoScene2D
    void reloadVectorTiles() override;
    void setReliefOpacity(float opacity) override;
    void setRasterOpacity(float opacity) override;
    void setTopographicOpacity(float opacity) override;

    // IUpdatableScene
    void updateVectorTiles(QList<QPair<uchar, QList<SVectorAnswer>>> tiles) override;
    void updateRasterTiles(QList<QPair<uchar, QList<SRasterAnswer>>> tiles) override;
    void updateReliefTiles(QList<QPair<uchar, QList<SReliefAnswer>>> tiles) override;

    // Read access for the view and for tests.
    bool topographicVisible() const { return m_topographicOpacity != 0.0f; }
    bool rasterVisible() const { return m_rasterOpacity != 0.0f; }
    bool reliefVisible() const { return m_reliefOpacity != 0.0f; }
    float rasterOpacity() const { return m_rasterOpacity; }
    float topographicOpacity() const { return m_topographicOpacity; }
    float reliefOpacity() const { return m_reliefOpacity; }
    bool coloredRelief() const { return m_coloredRelief; }
    const QList<SCachedTexTile*>& visibleVectorTiles() const { return m_visibleVectorTiles; }
    const QSet<quint64>& wantedVectorKeys(int level) const { return m_wantedVectorKeys[size_t(level)]; }
    const CVectorTileCache& vectorCache() const { return m_vectorCache; }
    CTileTextureCache* rasterTiles() const { return m_rasterTiles; }
    CTileTextureCache* reliefTiles() const { return m_reliefTiles; }
    GLuint texture(int unit) const { return m_textures[size_t(unit)]; }
    int textureLayers(int unit) const { return m_textureLayers[size_t(unit)]; }
    // Layers an array texture starts with.
    static constexpr int kInitialLayers = 32;
    int meshTextureCount() const { return m_meshTextures.size(); }
    const CGeoProjection& projection() const { return m_projection; }
    CTextureDrawer& drawer() { return m_drawer; }
    // Grows with every change of what the map layers draw besides the camera (for the view's frame copies).
    quint64 generation() const { return m_generation; }

    // Fills the visible vector tile list and the wanted sets for the view's camera.
    void selectVectorTiles();

private:
    const ICamera2D* camera() const;
    bool collectVectorTiles(int level, quint64 index, int wantedLevel, const QPolygonF& visible);
    QList<QPair<uchar, QSet<quint64>>> wantedVectorLists() const;
    // Select the layer's tiles for the camera and ask for the missing ones.
    void requestRasterTiles(const ICamera2D& cam);
    void requestReliefTiles(const ICamera2D& cam);
    void clearWanted();
    // Makes the array texture of unit hold at least layers layers (up to the cache's capacity): slots are handed out
    // from layer 0 up, so the array starts small and grows fourfold, keeping the layers it holds.
    void reserveArrayTexture(int unit, int width, int height, GLenum internalFormat, int layers);
    // Layers the answered tiles need: one more than the highest slot among them, 0 for none.
    static int layersFor(const QList<STile2D>& tiles);
    // Places the answered tiles in the cache (one record per key, in order, with its slot or without one) and
    // gives those with a slot their bounds and mesh textures.
    QList<STile2D> placeTiles(CTileTextureCache* cache, const QList<STileHashKey>& keys);
    void attachMeshTexture(STile2D& tile);
    void releaseMeshTexture(DeletableTexture* texture);
    void drawTilePass(CTileTextureCache* tiles, bool relief, bool colored);
    // One tile of a pass (program and mesh bound); visible: the camera's visible rectangle.
    void drawTile(QOpenGLFunctions_4_5_Compatibility* gl, const QRectF& visible, const STile2D& tile);

    ISceneClientManager* m_manager = nullptr;
    IViewer* m_view = nullptr;
    quint64 m_generation = 1;
    bool m_coloredRelief = false;
    bool m_reliefShading = true;
    float m_rasterOpacity = 0.0f;
    float m_topographicOpacity = 0.0f;
    float m_reliefOpacity = 0.0f;
    CTextureDrawer m_drawer;
    QList<SCachedTexTile*> m_visibleVectorTiles;
    int m_selectionVisits = 0;
    int m_selectionWanted = 0;
    std::array<QSet<quint64>, kVectorLevels> m_wantedVectorKeys;
    CVectorTileCache m_vectorCache;
    CTileTextureCache* m_rasterTiles = nullptr;
    CTileTextureCache* m_reliefTiles = nullptr;
    std::array<GLTexture, kTextureUnits> m_textures;
    std::array<int, kTextureUnits> m_textureLayers{}; // layers allocated per unit
    CGeoProjection m_projection;
    GLProgram m_program;
    // Uniform locations of "pos", "layer", "level", "quarter", "ij0", "coloredRelief", "flags".
    std::array<int, 7> m_uniforms{{-1, -1, -1, -1, -1, -1, -1}};
    QHash<STileHashKey, QWeakPointer<DeletableTexture>> m_meshTextures;
    STileGridMesh m_gridMesh;
};
