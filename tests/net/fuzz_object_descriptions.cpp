// Fuzz target for the readers of the object renderer's caches: an object answer's model record turned into levels
// of detail with their part lists and pivots, an effect description, and an animation description; the first byte
// selects the reader.
#include "net/SObject3DResources.h"
#include "render/objects/SAnimationDescription.h"
#include "render/objects/SObjectModel.h"
#include "scene3d/core/SEmitterDescription.h"

#include <QByteArray>
#include <QDataStream>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0: {
        QDataStream s(body);
        s.setByteOrder(QDataStream::BigEndian);
        s.setVersion(QDataStream::Qt_5_12);
        SObject3DResources resources;
        if (readObject3DResources(s, resources)) {
            QVector<SObjectModelLevel> levels;
            readObjectModelLevels(resources.parts, levels);
        }
        break;
    }
    case 1:
        SEmitterDescription::fromBytes(body);
        break;
    default: {
        SAnimationDescription description;
        readAnimationDescription(body, description);
        break;
    }
    }
    return 0;
}
