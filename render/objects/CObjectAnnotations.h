// What the controller annotates objects with besides their models: text labels, event labels at fixed points, video
// frames under objects and ground symbols around them; the screen places the frame preparation gives the annotated
// objects; and the painting of labels and video frames over the finished image. Everything runs on the GUI thread.
// The scene owns one and hands it to the object renderer, whose frame preparation places the objects in the labels
// mode (visual-mode bits 0-2 all set).
#pragma once

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "net/CAgeOrder.h"
#include "net/VisualTypes.h"

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class CGeoCamera3D;
class QPainter;

class CObjectAnnotations
{
public:
    struct SObjectLabel
    {
        bool shown = true;
        QColor colour;
        bool flag = false;
        QString text; // the lines joined with "\n"
    };
    struct SEventLabel
    {
        bool flag = false;
        SVisualPoint point;
        QColor colour;
        QString text;
    };
    struct SVideoFrame
    {
        bool shown = false; // enabled
        QPixmap frame;
        QColor colour;
    };
    struct SSymbolGraphics
    {
        int type = 0; // 0 .. 7; 1 is the ground symbol, 2 and 3 lidar sensors
        QColor baseColour;
        QColor eventColour;
        float startAngle = 0.0f; // radians
        float endAngle = 0.0f;
        int radiusFactor = 0; // 0 .. 31
    };
    // Where an annotated object stands this frame.
    struct SScreenRecord
    {
        double latitude = 0.0; // degrees
        double longitude = 0.0;
        double altitude = 0.0; // metres
        bool visible = false;
        double distance = 0.0; // from the camera, Earth radii
        QRect box;             // label records only: the object's projected square
        float halfSize = 0.0f; // metres
        float sizeScale = 0.0f;
    };
    // Event labels are keyed by their exact point.
    struct SPointKey
    {
        double latitude;
        double longitude;
        float altitude;
        bool operator==(const SPointKey& o) const
        {
            return latitude == o.latitude && longitude == o.longitude && altitude == o.altitude;
        }
    };

    // ---- the stores
    // Each store holds at most its capacity of entries (the ids come from the controller): setting one more drops
    // the entry set longest ago (one log line per store). A label's text is cut at kMaxLabelChars; the video frames
    // together hold at most kMaxVideoFrameBytes of pixels.
    static constexpr int kMaxObjectLabels = 4096;
    static constexpr int kMaxEventLabels = 4096;
    static constexpr int kMaxVideoFrames = 256;
    static constexpr qint64 kMaxVideoFrameBytes = qint64(128) << 20;
    static constexpr int kMaxSymbolGraphics = 4096;
    static constexpr int kMaxLabelChars = 4096;

    // Empty lines remove the object's label; otherwise it is made or replaced: shown unless bit 0 of the flag word,
    // colour from the RGB word, the lines joined.
    void setObjectLabel(quint64 id, const QStringList& lines, const SVisualObjectLabelSettings& settings);
    // Empty lines remove the label at exactly that point; otherwise it is made or replaced.
    void setEventLabel(const SVisualPoint& point, const QStringList& lines, const QColor& colour);
    // Type from bits 0-2, radius factor from bits 3-7, colours from the two RGB words, angles from degrees to
    // radians. Entries stay until the stores are cleared (or the oldest go for new ones).
    void setSymbolGraphics(quint64 id, const SVisualObjectSymbolGraphicsSettings& settings);
    void setVideoFrame(quint64 id, const SVideoFrame& frame);
    void clearObjectLabels()
    {
        m_objectLabels.clear();
        m_objectLabelOrder.clear();
    }
    void clearEventLabels()
    {
        m_eventLabels.clear();
        m_eventLabelOrder.clear();
    }
    void clearSymbolGraphics()
    {
        m_symbols.clear();
        m_symbolOrder.clear();
    }

    const QHash<quint64, SObjectLabel>& objectLabels() const { return m_objectLabels; }
    const QHash<SPointKey, SEventLabel>& eventLabels() const { return m_eventLabels; }
    const QHash<quint64, SVideoFrame>& videoFrames() const { return m_videoFrames; }
    const QHash<quint64, SSymbolGraphics>& symbolGraphics() const { return m_symbols; }

    // ---- per frame
    // The camera the objects are placed with and the labels painted with (not owned).
    void setCamera(const CGeoCamera3D* camera) { m_camera = camera; }
    const CGeoCamera3D* camera() const { return m_camera; }
    // The start of a frame's object preparation: empties the screen records; in the labels mode drops the labels,
    // video frames and symbols of objects no longer queued.
    void beginFrame(const QSet<quint64>& queued, bool labelsMode);
    // Places one object (degrees, metres): its symbol record when it has symbol graphics, its label record (with
    // the projected square of projectedSize pixels) when it has a label or a video frame.
    void placeObjectOnScreen(quint64 id, double latitude, double longitude, double altitude, float size,
                             float sizeScale, float projectedSize);
    const QHash<quint64, SScreenRecord>& labelRecords() const { return m_labelRecords; }
    const QHash<quint64, SScreenRecord>& symbolRecords() const { return m_symbolRecords; }

    // ---- painting over the finished image
    // Video frames under their objects, nearer ones first (farther ones cover them).
    void paintVideoFrames(QPainter* painter) const;
    // Object and event labels, nearest first; each label's frame is taken out of the clip, so farther labels never
    // paint over nearer ones. viewport: the camera's viewport.
    void paintLabels(QPainter* painter, const QRect& viewport) const;

    // ---- the ground symbols (GL, with the view's context current)
    // Every visible type-1 symbol as a disc on the ground around its object: base colour with the sector from the
    // start to the end angle (clockwise from north) in the event colour, hidden behind the scene's depth (the
    // nearest-depth texture, bound here at unit 9). The camera block (uniform 0) must be bound.
    void drawSymbols(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld, GLuint sceneDepth);
    // The ground-symbol program (built on first use; 0 when it failed).
    GLuint symbolProgram();
    void releaseGL();
    // The radius (metres) of a symbol: n x half size, times the size scale when that is not 0.
    static double symbolRadius(const SSymbolGraphics& symbol, const SScreenRecord& record);

private:
    QString labelText(const QStringList& lines);

    QHash<quint64, SObjectLabel> m_objectLabels;
    QHash<SPointKey, SEventLabel> m_eventLabels;
    QHash<quint64, SVideoFrame> m_videoFrames;
    QHash<quint64, SSymbolGraphics> m_symbols;
    CAgeOrder<quint64> m_objectLabelOrder{"object labels", kMaxObjectLabels};
    CAgeOrder<SPointKey> m_eventLabelOrder{"event labels", kMaxEventLabels};
    CAgeOrder<quint64> m_videoFrameOrder{"video frames", kMaxVideoFrames};
    CAgeOrder<quint64> m_symbolOrder{"symbol graphics", kMaxSymbolGraphics};
    qint64 m_videoFrameBytes = 0;
    bool m_longLabelLogged = false;
    bool m_videoBytesLogged = false;
    QHash<quint64, SScreenRecord> m_labelRecords;
    QHash<quint64, SScreenRecord> m_symbolRecords;
    const CGeoCamera3D* m_camera = nullptr;
    GLProgram m_symbolProgram;
    GLVertexArray m_symbolVertexArray;
    bool m_symbolProgramFailed = false;
};

uint qHash(const CObjectAnnotations::SPointKey& key, uint seed = 0);
