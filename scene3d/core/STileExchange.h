// What the 3D scene shares with its tile and resource threads: the tile thread's latest draw queue, the scene's
// pending terrain height requests, the count of processed tiles waiting on the GUI thread and the scene's month.
#pragma once

#include "scene3d/core/STile3D_2.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QReadWriteLock>
#include <QVector>

#include <atomic>

// Where a point lies in the tile quadtree: the covering tile (its index in the matching tile list), the point's
// latitude and longitude (radians) and its position in the face square (0 to 1).
struct STileLocation
{
    int tileIndex = 0;
    double latitude = 0.0;
    double longitude = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// One terrain height query of the scene: its GL fence (null while no query is in flight), its slot of the query
// result buffer (-1 when none), the point (latitude and longitude in radians, and its position in the face square)
// and the result (height in metres, surface flag).
struct SHeightQuery
{
    void* fence = nullptr;
    int slot = -1;
    double latitude = 0.0;
    double longitude = 0.0;
    double x = 0.0;
    double y = 0.0;
    float height = 0.0f;
    int surfaceFlag = 0;
};

// One tile selection as the tile thread publishes it. Copies are shallow (the containers are shared).
struct DrawQueue
{
    QVector<STile3D_2> tiles;                      // the visible tiles, finest level first
    QList<STile3D_2> furtherTiles;                 // further tiles of the selection
    QList<STile3D_2> objectTiles;                  // tiles that cover objects
    QHash<qint64, STileLocation> objectLocations;  // object id -> its tile in objectTiles
    QList<STile3D_2> requestTiles;                 // tiles that cover pending terrain requests
    QHash<qint64, STileLocation> requestLocations; // request id -> its tile in requestTiles
};

struct STileExchange
{
    // The scene's pending terrain height requests (request id -> query), under requestLock.
    QHash<qint64, SHeightQuery> pendingRequests;
    // Clock time (ms) at which the tile thread last published the draw queue, under drawQueueLock.
    double drawQueueTime = 0.0;
    DrawQueue drawQueue;
    QReadWriteLock drawQueueLock; // the tile thread writes, the scene copies; never held with requestLock
    QReadWriteLock requestLock;
    // Processed tiles waiting on the GUI thread; written by the GUI thread, read by the tile thread's budget.
    std::atomic<int> processedTileCount{0};
    // Month (1 to 12) of the scene's date and time: the scene writes it whenever its time changes; the tile and
    // resource threads take the season of a tile from it. Starts at the current UTC month, like the scene's time.
    std::atomic<int> sceneMonth{QDateTime::currentDateTimeUtc().date().month()};
    // Bytes of the object answers handed to the resource thread and not taken yet (scene3d/core/WaitingAnswers.h): the
    // scene adds, the resource thread subtracts.
    std::atomic<qint64> waitingAnswerBytes{0};
};

namespace tile3d
{
// Season of a month: December to February 0, March to May 1, June to August 2, September to November 3.
inline int seasonOfMonth(int month)
{
    return month >= 1 && month <= 12 ? (month % 12) / 3 : 0;
}
} // namespace tile3d

Q_DECLARE_METATYPE(STileLocation)
