/*
 * Decodes one serialized vegetation type field by field into a local record, which replaces the
 * object's contents only after the whole stream was read without error.
 */
#include "terrain/vegetation/SVegetationType.h"

#include <QDataStream>
#include <QDebug>

namespace forest
{
bool SVegetationType::read(const QByteArray& bytes)
{
    *this = SVegetationType();
    if (bytes.isEmpty())
        return true;
    QDataStream in(bytes);
    // Version, byte order and precision are fixed because the stream's defaults would read the
    // float as 8 bytes.
    in.setVersion(QDataStream::Qt_5_12);
    in.setByteOrder(QDataStream::BigEndian);
    in.setFloatingPointPrecision(QDataStream::SinglePrecision);

    SVegetationType t;
    quint8 count = 0;
    in >> t.textureA >> t.textureB >> t.parameter >> t.order >> count;
    int dropped = 0;
    for (int i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        quint16 index = 0;
        quint8 share = 0;
        in >> index >> share;
        if (in.status() != QDataStream::Ok)
            break;
        if (index > kMaxResourceIndex) {
            ++dropped;
            continue;
        }
        // Index 5 with share 40 is packed as 0x00280005; entryIndex and entryShare split it again.
        t.entries.push_back(std::uint32_t(index) | (std::uint32_t(share) << 16));
    }
    if (in.status() != QDataStream::Ok) {
        qWarning() << "vegetation type: record of" << bytes.size() << "bytes ends inside its fields; ignored";
        return false;
    }
    if (dropped > 0)
        qWarning() << "vegetation type:" << dropped << "entries name a resource index above" << kMaxResourceIndex
                   << "and are dropped";
    *this = std::move(t);
    return true;
}
} // namespace forest
