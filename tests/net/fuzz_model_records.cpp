// Fuzz target for the object model records: model data with its material properties and textures (decompressed,
// split and decoded), mesh data and light data with its distributions; the first byte selects the record.
#include "net/ObjectModelRecords.h"
#include "scene3d/core/ObjectPartRecords.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace
{
// Small enough that a fuzzed size cannot make one input allocate much.
constexpr qint64 kFuzzTextureBytes = qint64(16) << 20;

void buildTextures(const QByteArray& model)
{
    QVector<SMaterialRecord> materials;
    if (!readModelData(model, materials))
        return;
    for (const SMaterialRecord& material : materials) {
        for (const SMaterialProperty& property : material.properties) {
            SMaterialPropertyValue value;
            if (!readMaterialProperty(property.kind, property.data, value) || value.texture.layers.isEmpty())
                continue;
            STextureData data;
            buildTextureData(value.texture, data, nullptr, nullptr, kFuzzTextureBytes);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 5) {
    case 0:
        buildTextures(body);
        break;
    case 1: {
        // One property of the kind in the second byte, as a record of its own.
        if (body.isEmpty())
            break;
        SMaterialPropertyValue value;
        if (readMaterialProperty(quint8(body[0]), body.mid(1), value) && !value.texture.layers.isEmpty()) {
            STextureData texture;
            buildTextureData(value.texture, texture, nullptr, nullptr, kFuzzTextureBytes);
        }
        break;
    }
    case 2: {
        SObjectMesh mesh;
        readObjectMesh(body, mesh);
        break;
    }
    case 3: {
        QList<SObjectPart> parts;
        if (readObjectPartRecords(body, parts))
            computePivotTransforms(parts);
        break;
    }
    default: {
        SLightRecord light;
        if (readLightRecord(body, light)) {
            QVector<SLightDistribution> distributions;
            readLightDistributions(light.distributionData, light.distributionMode() >= 2 ? 2 : 1, distributions);
        }
        break;
    }
    }
    return 0;
}
