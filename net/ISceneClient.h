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

    // The server has answered the oldest open request (its worker serves requests in order): the keys it asked
    // for and the answer did not carry are forgotten, so that a later request asks for them again. Returns how
    // many keys were forgotten.
    int requestFinished();
    // A request failed; body is the request body as sent. Its keys are forgotten, so that the scene's next request
    // asks for them again instead of the keys staying asked-for with no answer to come. False when the body is
    // not one of this client's open requests.
    bool requestFailed(const QByteArray& body);
    // Requests sent and not yet answered or failed.
    int openRequests() const { return m_open.size(); }

    const TileKeySets& requestedKeys() const { return m_requested; }
    IUpdatableScene* scene() const { return m_scene; }

signals:
    void execRequest(uchar mode, QByteArray buffer);

protected:
    virtual bool parseAnswer(const QByteArray& answer) = 0;
    // Keeps a sent request open until requestFinished or requestFailed.
    void noteSent(const TileKeyLists& keys, const QByteArray& body);

    TileKeySets m_requested;
    IUpdatableScene* m_scene = nullptr;

private:
    struct SOpenRequest
    {
        TileKeyLists keys;
        QByteArray body;
    };
    // Forgets the keys of the open request at index (removed from the open list), except keys that a later open
    // request asks for again.
    int forgetRequest(int index);

    QList<SOpenRequest> m_open;
};
