// Fuzz target for the raster image headers of tile and model answers: the bytes are decoded as a tile image of at
// most 256 pixels a side (a 3D raster tile), of at most 4096 (a 2D tile), and as the first layer of a model
// texture record. Nothing larger than the stated bound may come back.
#include "net/ObjectModelRecords.h"
#include "net/SRasterAnswer.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_raster_images";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv); // the image format plugins are found through it
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    for (int side : {256, 4096}) {
        const QImage image = decodeRasterImage(bytes, side);
        if (image.width() > side || image.height() > side)
            std::abort();
    }
    // The same bytes as an encoded image layer of a 64 x 64 texture record.
    STextureRecord texture;
    texture.layers.append({bytes, QUuid()});
    texture.width = 64;
    texture.height = 64;
    STextureData out;
    buildTextureData(texture, out, nullptr, nullptr, qint64(1) << 20);
    for (const QByteArray& level : out.levels)
        if (level.size() > 64 * 64 * 4)
            std::abort();
    return 0;
}
