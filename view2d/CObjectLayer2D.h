#pragma once

#include "app/CSparseBuffer.h"
#include "app/GLObject.h"
#include "net/CAgeOrder.h"
#include "view2d/ObjectRecords2D.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class CEarthMeteo;
class CGeoProjection;
class ICamera2D;
class IViewer;
class QOpenGLFunctions_4_5_Compatibility;

// One object of the tactical picture.
struct SObject2D
{
    QPointF position;     // normalised Web-Mercator plane
    float heading = 0.0f; // degrees, clockwise on the screen
    QPixmap icon;         // null when the object never named a known symbol
    QString hintText;
    int figureKind = 0;        // 0 none, 1 circle, 2 square
    double figureRadius = 0.0; // map units; 0 draws a 2-pixel figure
    QPen pen;
    QBrush brush;
    QString label;
    QColor colour;    // label frame and leader
    int lifetime = 0; // hide ticks until removal, 0 = unlimited
    int age = 0;      // hide ticks since the last update
    quint32 objectTime = 0;
    bool pickable = false;
    bool showLabel = false;
};

// A route: a line through objects named by id.
struct SRoute2D
{
    QStringList points;
    QRgb colour = 0;
    QRgb fillColour = 0; // 0 = no fill
    bool closed = false;
    QPixmap labelPixmap;   // the label pre-rendered; null without a label
    int labelSegment = -1; // segment that carries the label; -1 = none
};

// The recorded path of an object: its points in one GPU buffer of a large virtual size whose pages are committed
// 64 KiB at a time as the track grows (a growing buffer where the context has no sparse buffers).
struct STrack2D
{
    static constexpr int kElementSize = 16;                           // one point: two doubles
    static constexpr quint32 kMaxPoints = 1u << 23;                   // 8388608
    static constexpr quint32 kBufferSize = kElementSize * kMaxPoints; // 128 MiB
    static constexpr quint32 kCommitStep = 65536;

    CSparseBuffer storage;
    quint32 bufferSize = kBufferSize;
    quint32 committed = 0; // bytes backed by committed pages, a multiple of kCommitStep
    int count = 0;         // points stored
    QVector<float> times;  // time of each stored point
    // The corners of the box around the stored points, in map units (meaningful once count > 0).
    QPointF lowest;
    QPointF highest;
    QColor colour;
    quint32 style = 0; // style bits, masked with kStyleMask

    GLuint buffer() const { return storage.buffer; }

    // Bit 0: the track's object is not drawn; bit 1: the track is not drawn; bit 3: only the time window around the
    // object's time is drawn; bits 4-16 and 17-29: the window's extent before and after it, in thousands.
    static constexpr quint32 kStyleMask = 0x3FFFFFFBu;
    bool hidesObject() const { return (style & 1u) != 0; }
    bool hidden() const { return (style & 2u) != 0; }
    bool windowed() const { return (style & 8u) != 0; }
    float windowBefore() const { return float((style >> 4) & 0x1FFFu) * 1000.0f; }
    float windowAfter() const { return float((style >> 17) & 0x1FFFu) * 1000.0f; }
};

// The tactical picture of the 2D view: objects with symbol icons, headings, labels and range figures, routes that
// join objects, and the tracks of objects. Tracks are drawn with OpenGL, everything else with a QPainter on the
// view's widget. GUI thread only; the operations that say so need the view's context current.
class CObjectLayer2D
{
public:
    // The 22 symbol keys, each with the resource ":/<key>.png".
    static const QStringList& symbolKeys();

    // camera and projection: the view's (not owned; the projection is the normalised Web-Mercator plane).
    // Loads the icons (a missing resource leaves a null pixmap under its key) and the magnetic model.
    CObjectLayer2D(const ICamera2D* camera, const CGeoProjection* projection);
    ~CObjectLayer2D();
    CObjectLayer2D(const CObjectLayer2D&) = delete;
    CObjectLayer2D& operator=(const CObjectLayer2D&) = delete;

    // Context current: takes the GL functions, loads the sparse-buffer entry points (or their substitute) and
    // builds the track program. False when the program does not build.
    bool initializeResources();
    // Context current: deletes every track's buffer and the track program. The layer keeps its objects and routes
    // and can be initialised again.
    void releaseResources();
    bool isInitialized() const { return m_program.isValid(); }

    // Context current, default framebuffer bound: tracks with GL, then routes, figures, icons and labels with a
    // QPainter on the viewer's widget.
    void draw(IViewer* viewer);

    // A frame where only a few objects changed is drawn again only where they were and where they are now; the
    // caller keeps the pixels of the last frame elsewhere. This holds when, since the layer last drew, objects it
    // held then were updated or moved and nothing else changed (no object added or removed, no route, track or
    // GL resource change) and the camera is the one of that frame.
    bool canDrawChanges() const;
    // The region (widget pixels within the viewport) where the picture differs from the last one drawn: the old
    // and new places of every part of the changed objects and of the routes through them. Lays out the changed
    // objects for drawChanges, which must follow. canDrawChanges() must hold.
    QRegion prepareChanges(IViewer* viewer);
    // Context current, default framebuffer bound, within region the pixels under the layer in place: draws there
    // exactly what draw draws (tracks cut to the region, every other part that reaches into it). Parts drawn may
    // also paint pixels around the region, which the caller gives back their last frame's pixels.
    void drawChanges(IViewer* viewer, const QRegion& region);

    // A frame after a pan is the last frame moved by whole pixels with the newly exposed part drawn again. This
    // holds when the last draw laid out for the camera whose visible rectangle was lastVisible, nothing of the
    // layer changed since, and the camera has moved without zooming or turning (and is not turned).
    bool canDrawPanned(const QRectF& lastVisible) const;
    // Context current, default framebuffer bound, within region the pixels under the layer in place: lays out for
    // the camera now, where every part that moved by offset on the screen (widget pixels) keeps its last placement
    // moved with it, and draws within region exactly what draw draws there (as drawChanges does).
    void drawPanned(IViewer* viewer, const QRegion& region, const QPoint& offset);

    // The tables hold at most this many entries (the ids come from the host): one more drops the entry set longest
    // ago, an object without its track (one log line per table). The tracks' point storage together stays within
    // kMaxTrackStorageBytes: points that would pass it are dropped (one log line).
    static constexpr int kMaxObjects = 65536;
    static constexpr int kMaxRoutes = 4096;
    static constexpr int kMaxTracks = 1024;
    static constexpr qint64 kMaxTrackStorageBytes = qint64(256) << 20;
    // The cap on the tracks' point storage together (bytes; the product's is kMaxTrackStorageBytes), and the storage
    // they hold (what their buffers take, CSparseBuffer::committedSize).
    void setTrackStorageCap(qint64 bytes) { m_trackStorageCap = bytes; }
    qint64 trackStorageBytes() const { return m_trackStorageBytes; }

    void updateObject(const QString& id, const SObjectRecord2D& record);
    // Removes the object only; its track stays (see removeTrack).
    void removeObject(const QString& id);
    void setRoute(const QString& id, const SRouteRecord2D& record);
    void removeRoute(const QString& id, bool removePoints);
    // Context current.
    void appendTrack(const QString& id, const STrackRecord2D& record);
    // Context current.
    void removeTrack(const QString& id);
    // Context current: removes every object, route and track.
    void clear();
    // Context current: one hide tick; objects whose lifetime is reached are removed with their tracks.
    void expireObjects();
    // Grows with every change of what the layer draws (for the view's frame copies).
    quint64 generation() const { return m_generation; }

    // The pickable object under a widget pixel; empty when none.
    QString objectAt(const QPoint& pixel) const;
    // (latitude, longitude) in radians of an object; a missing object gives the point of map position (0, 0).
    QPointF objectGeoPosition(const QString& id) const;
    // Moves an object by the map distance between two widget pixels.
    void moveObject(const QString& id, const QPoint& newPixel, const QPoint& previousPixel);

    const SObject2D* object(const QString& id) const;
    const SRoute2D* route(const QString& id) const;
    const STrack2D* track(const QString& id) const;
    const QHash<QString, SObject2D>& objects() const { return m_objects; }
    const QHash<QString, SRoute2D>& routes() const { return m_routes; }
    const QPixmap icon(const QString& key) const { return m_icons.value(key); }

    // Points of a track window: (first, count) of the track's points drawn for its style and its object.
    QPair<int, int> trackRange(const QString& id) const;

private:
    // Where one object's parts go on the screen.
    struct SObjectPlacement
    {
        QString id;
        bool shown = false; // neither hidden by its track nor far off the view
        QPoint screen;
        int figureRadius = 0;
        QRect figureBox; // every pixel the figure paints; empty without a figure
        QRect iconBox;   // every pixel the icon paints; empty without an icon
        int label = -1;  // index among the labels; -1 without a label
    };
    // Where one label goes: the painter's bounding rectangle of its text at the anchor, the top of the icon, the
    // frame and the box that holds everything the label paints.
    struct SLabelPlacement
    {
        QPoint anchor;
        QString text;
        int size = 0;
        QColor colour;
        QRect bounds;
        QRect frame;
        QRect reach;
        int top = 0;
    };
    struct SRoutePlacement
    {
        QVector<QPoint> screen;
        QVector<bool> present;
        QRect box; // every pixel the route and its label paint
    };
    // The camera a layout was made for.
    struct SLayoutCamera
    {
        QRectF visible;
        QRect viewport;
        QPointF center;
        double unitsPerPixel = 0.0;
        float rotation = 0.0f;
        bool operator==(const SLayoutCamera& o) const
        {
            return visible == o.visible && viewport == o.viewport && center == o.center
                   && unitsPerPixel == o.unitsPerPixel && rotation == o.rotation;
        }
    };
    struct SOverlayLayout
    {
        SLayoutCamera camera;
        QVector<SObjectPlacement> objects; // in the order they are drawn
        QVector<SLabelPlacement> labels;
        QVector<SRoutePlacement> routes;
    };

    void drawTracks(IViewer* viewer, const QRegion* region);
    // Whether a track's lines can reach into a region of the widget.
    bool reaches(const STrack2D& track, const QRegion& region) const;
    void setUpTrackState();
    SLayoutCamera layoutCamera() const;
    void placeObject(const QString& id, const SObject2D& o, SObjectPlacement& p) const;
    static SLabelPlacement placeLabel(QPainter& painter, const SObject2D& o, QPoint anchor);
    void placeRoutes(QVector<SRoutePlacement>& routes) const;
    // Lays out everything; the painter gives the labels' text extents.
    void layOut(QPainter& painter, SOverlayLayout& layout) const;
    // The same, after a pan by *panned when that is given: a label whose object moved by exactly that is the last
    // one moved with it. Labels are measured with painter, or without one with a painter of the widget.
    void layOut(QPainter* painter, QWidget* widget, SOverlayLayout& layout, const QPoint* panned) const;
    // Context current, viewer with a widget: draws the next layout within region (tracks cut to it, the other
    // parts that reach into it) and makes it the last draw's.
    void drawNextLayout(IViewer* viewer, const QRegion& region);
    // Routes, figures, icons and labels; with a region only the parts that reach into it.
    void paintOverlay(QPainter& painter, const SOverlayLayout& layout, const QRegion* region) const;
    // Everything since the last draw needs a full draw.
    void changedAll()
    {
        ++m_generation;
        m_changedAll = true;
    }
    int pixelRadius(double mapRadius) const;
    void noteTrackStorageFull();

    const ICamera2D* m_camera = nullptr;
    GLProgram m_program;
    QOpenGLFunctions_4_5_Compatibility* m_gl = nullptr;
    QHash<QString, QPixmap> m_icons;
    quint64 m_generation = 1;
    QHash<QString, SObject2D> m_objects;
    QHash<QString, SRoute2D> m_routes;
    QHash<QString, STrack2D*> m_tracks;
    CAgeOrder<QString> m_objectOrder{"2D objects", kMaxObjects};
    CAgeOrder<QString> m_routeOrder{"2D routes", kMaxRoutes};
    CAgeOrder<QString> m_trackOrder{"2D tracks", kMaxTracks};
    qint64 m_trackStorageCap = kMaxTrackStorageBytes;
    qint64 m_trackStorageBytes = 0; // held by all tracks' buffers
    bool m_trackStorageLogged = false;
    const CGeoProjection* m_projection = nullptr;
    QFont m_font;
    QFontMetrics m_fontMetrics;
    std::unique_ptr<CEarthMeteo> m_meteo;
    SOverlayLayout m_layout;     // what the last draw showed
    SOverlayLayout m_nextLayout; // laid out by prepareChanges for drawChanges
    bool m_laidOut = false;      // m_layout is the last draw's
    bool m_changedAll = true;    // something other than known objects changed since the last draw
    QSet<QString> m_changed;     // objects updated or moved since the last draw
};
