// A 2D tile client: stands between one 2D tile layer and its map server. It sends only keys it has not asked for
// yet, keeps only answer records it asked for, forgets their keys and hands the records to the 2D scene.
#pragma once

#include "net/IUpdatableScene.h"
#include "net/TileKeyBookkeeping.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QVector>

class ISceneClient : public QObject
{
    Q_OBJECT
public:
    // levelCount + 1 key sets (one per layer id 0 .. levelCount).
    ISceneClient(IUpdatableScene* scene, uchar levelCount);
    ~ISceneClient() override = default;

    // Empties every key set; the number of sets stays.
    virtual void clear();
    virtual void requestTiles(QList<QPair<uchar, QList<quint64>>> tiles) = 0;
    virtual void requestTiles(QList<QPair<uchar, QSet<quint64>>> tiles) = 0;
    virtual void requestTiles(uchar layer, QSet<quint64> keys) = 0;
    // Decodes one answer buffer of the server; false when it was malformed (records read completely before the
    // fault are still delivered, and every outstanding key is forgotten so that it can be asked for again).
    virtual bool processAnswer(const QByteArray& answer);
    // Clears the key sets and delivers to scene from now on.
    virtual void setScene(IUpdatableScene* scene);

    const TileKeySets& requestedKeys() const { return m_requested; }
    IUpdatableScene* scene() const { return m_scene; }

signals:
    void execRequest(uchar mode, QByteArray buffer);

protected:
    virtual bool parseAnswer(const QByteArray& answer) = 0;

    TileKeySets m_requested;
    IUpdatableScene* m_scene = nullptr;
};
