#pragma once

#include "view2d/SCachedTexTile.h"

#include <QHash>
#include <QList>
#include <QRectF>
#include <QStringList>
#include <QVector>
#include <QtGui/qopengl.h>

#include <vector>

class ICamera2D;
class IDrawTechnics;
class IGLFontManager;
class IViewer;
struct SVectorAnswer;
struct SVectorFeatureGroup;

// Turns answers of the topographic map server into drawable vector tiles, draws them per quarter and places and
// draws their labels. Member of the 2D scene; GUI thread only, with the view's context current.
class CTextureDrawer
{
public:
    // fonts: text measuring and drawing, not owned (may be null: no labels are measured or drawn).
    explicit CTextureDrawer(IGLFontManager* fonts = nullptr);
    ~CTextureDrawer();
    CTextureDrawer(const CTextureDrawer&) = delete;
    CTextureDrawer& operator=(const CTextureDrawer&) = delete;

    void setView(IViewer* view) { m_view = view; }
    IViewer* view() const { return m_view; }
    void setFonts(IGLFontManager* fonts) { m_fonts = fonts; }
    IGLFontManager* fonts() const { return m_fonts; }
    void setOpacity(float opacity) { m_opacity = opacity; }
    float opacity() const { return m_opacity; }

    // A new tile from one vector answer (the caller owns it): vertex buffer, draw groups, label candidates.
    // Groups whose runs reach outside the vertex data are left out (logged).
    SCachedTexTile* buildTile(const SVectorAnswer& answer);
    // Draws the tile's groups into the current framebuffer with the view's camera, one draw per quarter of its
    // quarter mask; clip distances 0..3 must be enabled by the caller.
    void drawTile(SCachedTexTile& tile);
    void drawTile(SCachedTexTile& tile, const ICamera2D& camera);
    // Places the labels of the tiles drawn whole (quarter mask 15) by priority without overlap and draws them.
    void drawLabels(const QList<SCachedTexTile*>& tiles, const ICamera2D& camera);

    // One label drawn by the last drawLabels, as placed on the map: its collision rectangle in map units and what
    // it shows. Placement is done in map units, so a label drawn again after the camera moved without zooming or
    // turning is equal to the one drawn before.
    struct SDrawnLabel
    {
        QRectF rect;
        int styleId = 0;
        QStringList lines;
        float t = 0.0f;
        bool operator==(const SDrawnLabel& o) const
        {
            return rect == o.rect && styleId == o.styleId && lines == o.lines && t == o.t;
        }
    };
    const QVector<SDrawnLabel>& drawnLabels() const { return m_drawnLabels; }
    // The camera's visible rectangle of the last drawLabels (empty before any).
    const QRectF& drawnLabelsView() const { return m_drawnLabelsView; }

    // The cached technique for a number, created on first use.
    IDrawTechnics* technique(quint16 number);
    // Fills the style's texture from the pattern cache, creating the texture from the style's data when needed.
    void lookUpPatternTexture(SDrawStyle& style);
    // Releases every technique and pattern texture in the view's context and forgets the view.
    void releaseResources();

    const QHash<quint16, GLuint>& patternTextures() const { return m_patternTextures; }

private:
    QHash<quint16, IDrawTechnics*> m_techniques;
    QHash<quint16, GLuint> m_patternTextures;
    std::vector<GLTexture> m_patternTextureOwners; // the textures named in m_patternTextures
    IGLFontManager* m_fonts = nullptr;
    IViewer* m_view = nullptr;
    float m_opacity = 1.0f;
    QVector<SDrawnLabel> m_drawnLabels;
    QRectF m_drawnLabelsView;
};

// Reads the draw groups of a drawing description (big-endian, single precision): groupCount styles each followed
// by its geometry. Reading stops when the description runs out (the group being read keeps zeros from there
// on; no group starts past the end). Does no GL work: textures and techniques are filled in by the drawer.
QVector<SDrawGroup> readDrawGroups(const QByteArray& description, quint32 groupCount);

// Whether every run of the group lies inside a vertex blob of vertexBytes bytes for a technique that reads
// vertexReach bytes from each vertex's start (see drawTechnicsVertexBytes).
bool drawGroupFits(const SDrawGroup& group, qint64 vertexBytes, int vertexReach);

// Label candidates of one label group over a tile's normalised Mercator rectangle, in placement order of the
// element kinds (point, area, path, marker). fonts measures the texts (null: every size is (-1, -1)).
QList<STileLabel> makeLabelCandidates(const SVectorFeatureGroup& group, const QRectF& mercatorRect,
                                      IGLFontManager* fonts);
