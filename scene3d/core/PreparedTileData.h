// A tile prepared from the controller's answers on the resource thread. It travels by pointer between the scene's
// threads and is freed only by the resource thread's release of answers.
#pragma once

#include "net/SVector3DTile.h"

#include <QByteArray>
#include <QMetaType>
#include <QtGlobal>

#include <array>
#include <limits>

// A tile data buffer: GL buffer name, byte size, element count.
struct SGLBuffer
{
    quint32 name = 0;
    quint32 byteSize = 0;
    quint32 count = 0;
};

struct PreparedTileData
{
    // Level byte of data that carries no tile; it is released at once.
    static constexpr quint8 kNoTile = 0xFF;

    // The five buffers every tile has; the others belong to the renderers.
    enum BufferIndex
    {
        VertexGridBuffer = 0, // 13 x 13 vertices of three floats, 2028 bytes
        HeightGridBuffer,     // 85 x 85 x 4 = 28900 bytes
        BlockABuffer,         // 256 x 256 RGB pixels, 262144 bytes
        BlockBBuffer,         // 256 x 256 grey pixels, 65536 bytes
        SeasonBlockBuffer,    // 256 x 256 grey pixels, 65536 bytes
        SurfaceVertexBuffer,  // the vector surface data's vertex block
        SurfaceCommandBuffer, // its indirect draw commands of every surface data type
        // The building map's footprints (the building renderer): points, four-point records, roof index bytes,
        // polygon records and their indexed indirect commands.
        BuildingVertexBuffer = 7,
        BuildingQuadBuffer,
        BuildingIndexBuffer,
        BuildingPolygonBuffer,
        BuildingCommandBuffer,
        BufferCount = 12
    };

    quint8 level = 0;            // 0 to 25, or kNoTile
    void* uploadFence = nullptr; // GL sync of the resource thread's uploads
    std::array<SGLBuffer, BufferCount> buffers{};
    // Further renderer data: buffer t holds the settings records of surface data type t (0 to 17), or is 0.
    std::array<quint32, 18> furtherBuffers{};
    // Where each surface data type's commands lie in the command buffer: byte offset and command count (0 for a
    // type the tile lacks), and two values that travel with the surface data.
    std::array<quint32, 18> surfaceCommandOffsets{};
    std::array<quint32, 18> surfaceCommandCounts{};
    std::array<quint32, 2> surfaceValues{};
    QByteArray reliefData;
    SVector3DTile vectorTile; // its key is the tile key
    QByteArray blockA;        // encoded 256 x 256 image of 32-bit RGB pixels
    QByteArray blockB;        // encoded 256 x 256 8-bit grey image
    // Encoded 256 x 256 grey images for the seasons 0 (December to February), 1 (March to May), 2 (June to
    // August), 3 (September to November).
    std::array<QByteArray, 4> seasonBlocks;
    float contentTop = -std::numeric_limits<float>::infinity(); // top of the vector content, Earth radii
    quint32 contentFlags = 0;

    quint64 key() const { return quint64(vectorTile.key); }
};

Q_DECLARE_METATYPE(PreparedTileData*)
