/*
 * Turns the binary records of 3D object models (textures, materials, meshes and lights) into
 * structs and prepares textures for upload. Each reader resets its result, opens a stream over its
 * bytes and compares the counts it finds there with the bytes left before it allocates for them.
 * Textures take two steps: readTextureRecord only splits a record into layers and header fields,
 * and buildTextureData later decodes the layers into levels. readMaterialProperty runs
 * readTextureRecord on its own stream and may read on after it, so that function must consume
 * exactly one record.
 */
#include "net/ObjectModelRecords.h"

#include "net/SRasterAnswer.h"
#include "net/StreamReading.h"

#include <QBuffer>
#include <QImage>
#include <QThread>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace
{
// Channels of an uncompressed texel and block bytes of a compressed one, by GPU format index (bits 11-14): sRGB8
// alpha8, sRGB8, RGB8, R8, DXT5 sRGB, DXT1 sRGB, DXT5, DXT1, RGBA8, RGTC1, RG8, RGTC2, BPTC, BPTC sRGB, sR8, sRG8.
constexpr int kChannels[16] = {4, 3, 3, 1, 4, 3, 4, 3, 4, 1, 2, 2, 4, 4, 1, 2};
// Bytes of one 4 x 4 block. A zero marks a format stored texel by texel, and the code below tests
// for that zero to tell the two kinds apart.
constexpr int kBlockBytes[16] = {0, 0, 0, 0, 16, 8, 16, 8, 0, 8, 0, 16, 16, 16, 0, 0};
constexpr bool kSrgb[16] = {true,  true,  false, false, true,  true, false, false,
                            false, false, false, false, false, true, true,  true};

// Keeps the first reason, so a general message from an outer step does not replace the precise one
// from an inner step. A caller that passes a string with text in it gets no new reason.
void fail(QString* error, const QString& reason)
{
    if (error && error->isEmpty())
        *error = reason;
}

// Without single precision the stream would take 8 bytes for each float, and every field after the
// first float would be read from the wrong place.
void prepare(QDataStream& stream)
{
    mapstream::prepare(stream);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
}

// Levels of a full chain down to 1 x 1, set by the longer side: 256 x 64 halves 8 times to reach 1
// and so has 9 levels.
int fullLevelCount(int width, int height)
{
    int size = qMax(width, height);
    int levels = 1;
    while (size > 1) {
        size >>= 1;
        ++levels;
    }
    return levels;
}

// Sides are halved rounding down and stop at 1: level 7 of 256 x 64 is 2 x 1, since 64 >> 7 is 0.
QSize levelSize(int width, int height, int level)
{
    return QSize(qMax(1, width >> level), qMax(1, height >> level));
}

// count little-endian 32-bit values into target.
bool readRawWords(QDataStream& stream, void* target, qint64 count)
{
    // The byte count is narrowed to int, so callers check the element count against the stream
    // before they come here.
    if (!mapstream::readRaw(stream, target, int(count * 4)))
        return false;
    // The swap works on the bit patterns, so it serves arrays of floats as well as integers.
    if (QSysInfo::ByteOrder == QSysInfo::BigEndian) {
        quint32* words = static_cast<quint32*>(target);
        for (qint64 i = 0; i < count; ++i)
            words[i] = qFromLittleEndian(words[i]);
    }
    return true;
}

// True means failure. Reads from a stream that has run out change nothing but its status and yield
// zeros, so a run of reads can be checked once here, before its values are used.
bool cutShort(QDataStream& stream, QString* error, const char* what)
{
    if (mapstream::ok(stream))
        return false;
    fail(error, QStringLiteral("%1 cut short or inconsistent").arg(QLatin1String(what)));
    return true;
}

// Texels in the GPU format of a record to what the texture creator uploads: 4 RGBA bytes a texel for the
// uncompressed formats, the blocks as they are for the compressed ones. Empty when the length is not the level's.
QByteArray texelsForUpload(const QByteArray& texels, int formatIndex, const QSize& size)
{
    // The copy loop below trusts this check: it reads width x height x channels bytes with no
    // further test.
    if (texels.size() != textureRecordLevelBytes(formatIndex, size.width(), size.height()))
        return QByteArray();
    if (kBlockBytes[formatIndex] != 0)
        return texels;
    const int channels = kChannels[formatIndex];
    if (channels == 4)
        return texels;
    const qint64 count = qint64(size.width()) * size.height();
    // The zero fill supplies the colours a format lacks: a one-channel texel of 200 becomes 200,
    // 0, 0, 255.
    QByteArray rgba(int(count * 4), '\0');
    const uchar* in = reinterpret_cast<const uchar*>(texels.constData());
    uchar* out = reinterpret_cast<uchar*>(rgba.data());
    for (qint64 i = 0; i < count; ++i, in += channels, out += 4) {
        for (int c = 0; c < channels; ++c)
            out[c] = in[c];
        out[3] = 255;
    }
    return rgba;
}

// An encoded image of exactly the level's size as RGBA bytes; empty when the bytes are no image, announce another
// size (checked before anything of that size is allocated) or do not decode.
QByteArray imageForUpload(const QByteArray& encoded, const QSize& size)
{
    const QImage decoded = decodeRasterImage(encoded, qMax(size.width(), size.height()));
    if (decoded.isNull() || decoded.size() != size)
        return QByteArray();
    const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes(size.width() * size.height() * 4, '\0');
    // Rows are copied one by one through constScanLine, so the result is tightly packed whatever
    // the image's own row stride is.
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(bytes.data() + qint64(y) * size.width() * 4, rgba.constScanLine(y), size_t(size.width()) * 4);
    return bytes;
}

// Qt's compressed form (big-endian uncompressed length, then a zlib stream), after checking the announced length
// against what the layer can hold. Empty when it is too long or does not decompress.
QByteArray uncompressLayer(const QByteArray& compressed, qint64 maxBytes)
{
    if (compressed.size() < 4)
        return QByteArray();
    const quint32 announced = qFromBigEndian<quint32>(compressed.constData());
    // qUncompress sizes its buffer from this prefix, so the length has to be compared before the
    // call. An announced length of 0 counts as a failure, because callers take an empty result as
    // one.
    if (announced == 0 || qint64(announced) > maxBytes)
        return QByteArray();
    return qUncompress(compressed);
}
} // namespace

// The mask keeps the index inside the 16-entry tables for any argument, here and in the three
// functions below.
int textureRecordChannels(int formatIndex)
{
    return kChannels[formatIndex & 15];
}

int textureRecordBlockBytes(int formatIndex)
{
    return kBlockBytes[formatIndex & 15];
}

bool textureRecordIsSrgb(int formatIndex)
{
    return kSrgb[formatIndex & 15];
}

qint64 textureRecordLevelBytes(int formatIndex, int width, int height)
{
    const int block = kBlockBytes[formatIndex & 15];
    // Partial blocks count as whole ones: 10 x 6 texels at 8 bytes a block take 3 x 2 blocks, 48
    // bytes. Uncompressed rows have no padding, so 10 x 6 texels of 3 channels take 180 bytes.
    if (block)
        return qint64((width + 3) / 4) * ((height + 3) / 4) * block;
    return qint64(width) * height * kChannels[formatIndex & 15];
}

bool isHalfSpaceAngle(float degrees)
{
    // A relative comparison, which near 180 allows about 0.0018 degrees: 180.001 gives roughly 100
    // <= 180 and passes, 179.99 gives roughly 1000 and does not. -180 does not pass either.
    return std::fabs(degrees - 180.0f) * 100000.0f <= qMin(std::fabs(degrees), 180.0f);
}

// ---------------------------------------------------------------- texture records

bool readTextureRecord(QDataStream& stream, STextureRecord& texture, QString* error)
{
    texture = STextureRecord();
    quint32 layerCount = 0;
    stream >> layerCount;
    // A layer is at least a byte array length and an id.
    if (!mapstream::checkCount(stream, layerCount, 4 + 16)) {
        fail(error, QStringLiteral("texture record: %1 layers run past its data").arg(layerCount));
        return false;
    }
    texture.layers.resize(int(layerCount));
    for (STextureLayerRecord& layer : texture.layers) {
        if (!mapstream::readByteArray(stream, layer.data))
            break;
        stream >> layer.id;
    }
    stream >> texture.flags >> texture.width >> texture.height;
    // The transform is in the stream only when the flag is clear. Reading it regardless would
    // swallow the bytes that follow the record, such as the percent and intensity of an emission
    // property.
    if (mapstream::ok(stream) && !texture.has(texrecord::kNoTransform))
        for (float& v : texture.transform)
            stream >> v;
    // Decides for the whole record, including a layer loop left early; the half-read record is
    // dropped so that the caller sees either all of it or an empty one.
    if (cutShort(stream, error, "texture record")) {
        texture = STextureRecord();
        return false;
    }
    return true;
}

// Two grades of trouble: limits exceeded or data that runs past its layer return false with an
// error, while a level that cannot be decoded is left empty, adds a warning and still returns
// true. After true a caller therefore has to check each level for emptiness. After false data may
// be partly filled.
bool buildTextureData(const STextureRecord& texture, STextureData& data, QString* error, QString* warnings,
                      qint64 maxBytes)
{
    data = STextureData();
    const int w = texture.width;
    const int h = texture.height;
    const int layers = texture.layers.size();
    const int format = texture.formatIndex();
    const int stored = texture.storedLevelCount();
    if (layers == 0) {
        fail(error, QStringLiteral("texture without layers"));
        return false;
    }
    if (w == 0 || h == 0 || w > modelrecords::kMaxTextureSide || h > modelrecords::kMaxTextureSide) {
        fail(error, QStringLiteral("texture of %1 x %2 texels").arg(w).arg(h));
        return false;
    }
    if (layers > modelrecords::kMaxTextureLayers) {
        fail(error, QStringLiteral("texture of %1 layers").arg(layers));
        return false;
    }
    // Besides refusing impossible chains, this keeps the shift in levelSize small.
    if (stored > fullLevelCount(w, h)) {
        fail(error, QStringLiteral("%1 stored levels for a texture of %2 x %3").arg(stored).arg(w).arg(h));
        return false;
    }

    data.width = w;
    data.height = h;
    data.layers = layers;
    data.formatIndex = format;
    data.wrapS = texture.wrapS();
    data.wrapT = texture.wrapT();
    data.levelCount = stored;
    data.compressedTexels = texture.texelSource() && kBlockBytes[format] != 0;
    // In this layout each level is preceded by its byte length. It also applies to a single level
    // when the flag is set and no levels are stored.
    const bool perLevel = texture.has(texrecord::kReadyMipLevels) || stored > 0;
    // A stored count of 0 still means one level of data, the full-size one.
    const int dataLevels = qMax(1, stored);
    const bool stochastic = texture.has(texrecord::kStochasticData);

    // What the texture decodes to (the generated levels of a single stored level count as a third more) and what
    // one layer's stream may hold: its levels, encoded images twice as large as their texels, the stochastic data.
    qint64 uploadBytes = 0;
    qint64 layerStreamBytes = 65536 + (stochastic ? modelrecords::kMaxStochasticBytesPerLayer : 0);
    for (int i = 0; i < dataLevels; ++i) {
        const QSize s = levelSize(w, h, i);
        const qint64 texels = textureRecordLevelBytes(format, s.width(), s.height());
        const qint64 rgba = qint64(s.width()) * s.height() * 4;
        uploadBytes += data.compressedTexels ? texels : rgba;
        // 4 bytes for the level's length, then room for either kind of content: a 256 x 256 level
        // at 8 bytes a block has 32768 texel bytes but 262144 as RGBA, so 524288 are allowed.
        layerStreamBytes += 4 + 2 * qMax(texels, rgba);
    }
    // Each further level has a quarter of the texels of the one before, and 1/4 + 1/16 + ...
    // approaches 1/3.
    if (stored == 0)
        uploadBytes += uploadBytes / 3;
    // uploadBytes covers one layer up to here, so the limit is applied to the product with the
    // layer count, before any layer is decoded.
    if (uploadBytes * layers > maxBytes) {
        fail(error, QStringLiteral("texture of %1 x %2 x %3 exceeds %4 bytes").arg(w).arg(h).arg(layers).arg(maxBytes));
        return false;
    }
    layerStreamBytes = qMin(layerStreamBytes, maxBytes);

    data.levels.resize(dataLevels);
    for (int i = 0; i < dataLevels; ++i)
        data.levelSizes.append(levelSize(w, h, i));
    // One flag per level for all layers together. A level's bytes are the layers' bytes joined end
    // to end, so one missing layer would shift every later one; the level is given up for the
    // whole texture instead.
    QVector<bool> levelOk(dataLevels, true);
    bool stochasticOk = stochastic;
    // Like fail, keeps only the first reason.
    auto warn = [&](const QString& reason) {
        if (warnings && warnings->isEmpty())
            *warnings = reason;
    };

    for (int l = 0; l < layers; ++l) {
        // A thread asked to stop (the view quits) stops decoding here.
        if (QThread::currentThread()->isInterruptionRequested()) {
            fail(error, QStringLiteral("decoding stopped: the thread is asked to end"));
            return false;
        }
        QByteArray bytes = texture.layers[l].data;
        if (texture.has(texrecord::kCompressedLayers)) {
            bytes = uncompressLayer(bytes, layerStreamBytes);
            if (bytes.isEmpty()) {
                warn(QStringLiteral("layer %1 does not decompress within %2 bytes").arg(l).arg(layerStreamBytes));
                // Nothing of this layer is known, so no level can be complete any more. The loop
                // goes on, and a later layer can still turn the result into an error.
                levelOk.fill(false);
                stochasticOk = false;
                continue;
            }
        }
        QDataStream stream(bytes);
        prepare(stream);
        QVector<QByteArray> levels(dataLevels);
        if (perLevel) {
            for (int i = 0; i < dataLevels; ++i) {
                quint32 size = 0;
                stream >> size;
                // Checked before the array below is allocated, since the size comes straight from
                // the data.
                if (!mapstream::checkCount(stream, size, 1)) {
                    fail(error,
                         QStringLiteral("layer %1 level %2: %3 bytes run past the layer").arg(l).arg(i).arg(size));
                    return false;
                }
                QByteArray level(int(size), '\0');
                mapstream::readRaw(stream, level.data(), int(size));
                const bool texels = texture.texelSource() || texture.has(texrecord::kReadyMipLevels);
                // Content of the wrong size comes back empty and is dealt with after the branches.
                // The stream has already moved by the stated length, so the next level is still
                // read from its right place.
                levels[i] = texels ? texelsForUpload(level, format, data.levelSizes[i])
                                   : imageForUpload(level, data.levelSizes[i]);
            }
        } else if (texture.texelSource()) {
            // No length is stated in this layout. It follows from the format and the size, and
            // whatever comes after it in the stream is the stochastic data.
            const qint64 size = textureRecordLevelBytes(format, w, h);
            if (size > mapstream::remaining(stream)) {
                fail(error, QStringLiteral("layer %1 holds fewer than %2 texel bytes").arg(l).arg(size));
                return false;
            }
            QByteArray level(int(size), '\0');
            mapstream::readRaw(stream, level.data(), int(size));
            levels[0] = texelsForUpload(level, format, data.levelSizes[0]);
        } else {
            // One encoded image fills the layer; where it ends is not stated, so stochastic data cannot follow.
            levels[0] = imageForUpload(bytes, data.levelSizes[0]);
            data.linearize = texture.has(texrecord::kLinearize);
            if (stochastic) {
                warn(QStringLiteral("layer %1: stochastic data after an image of unstated length").arg(l));
                stochasticOk = false;
            }
            stream.skipRawData(bytes.size());
        }
        for (int i = 0; i < dataLevels; ++i) {
            // An empty array stands for a level that failed. Only the first failure of a level
            // reaches warn, as levelOk is cleared here.
            if (levels[i].isEmpty() && levelOk[i]) {
                warn(QStringLiteral("layer %1 level %2 does not hold a %3 x %4 level")
                         .arg(l)
                         .arg(i)
                         .arg(data.levelSizes[i].width())
                         .arg(data.levelSizes[i].height()));
                levelOk[i] = false;
            }
            // Layers are appended in order, so a layer starts at its index times the level's size:
            // with 4 x 4 RGBA levels of 64 bytes, layer 2 starts at 128.
            if (levelOk[i])
                data.levels[i] += levels[i];
        }
        // The table follows the last level directly, so it can be read only because the branches
        // above left the stream exactly there. Once one layer has failed, the rest are not read,
        // since the tables too are joined over all layers.
        if (stochastic && stochasticOk) {
            quint32 n = 0;
            stream >> n;
            // The second test caps the size even when the layer really holds that many bytes.
            if (!mapstream::checkCount(stream, n, 4) || qint64(n) * 4 > modelrecords::kMaxStochasticBytesPerLayer) {
                fail(error, QStringLiteral("layer %1: %2 stochastic floats").arg(l).arg(n));
                return false;
            }
            QVector<float> floats(static_cast<int>(n));
            for (float& f : floats)
                stream >> f;
            quint32 m = 0;
            stream >> m;
            // A vector is three floats, 12 bytes.
            if (!mapstream::checkCount(stream, m, 12) || qint64(m) * 12 > modelrecords::kMaxStochasticBytesPerLayer) {
                fail(error, QStringLiteral("layer %1: %2 stochastic vectors").arg(l).arg(m));
                return false;
            }
            for (quint32 k = 0; k < m; ++k) {
                QVector3D v;
                stream >> v;
                data.stochasticVectors.append(v);
            }
            if (cutShort(stream, error, "stochastic data"))
                return false;
            // The floats went through the stream into host byte order, so the table holds native
            // floats and not a copy of the record's bytes.
            data.stochasticTable.append(reinterpret_cast<const char*>(floats.constData()), int(n) * 4);
        }
    }
    // Drops what earlier layers had added to a level before a later one failed.
    for (int i = 0; i < dataLevels; ++i)
        if (!levelOk[i])
            data.levels[i].clear();
    data.hasStochasticData = stochastic && stochasticOk;
    if (!data.hasStochasticData) {
        data.stochasticTable.clear();
        data.stochasticVectors.clear();
    }
    return true;
}

// ---------------------------------------------------------------- models and materials

bool readModelData(const QByteArray& data, QVector<SMaterialRecord>& materials, QString* error)
{
    materials.clear();
    // Empty data stands for one default material, whereas a stated count of 0 is an error below. A
    // successful read therefore gives at least one material.
    if (data.isEmpty()) {
        materials.append(SMaterialRecord());
        return true;
    }
    QDataStream stream(data);
    prepare(stream);
    quint8 count = 0;
    stream >> count;
    // A material is at least its flags, its property count and its metre size.
    if (count == 0 || !mapstream::checkCount(stream, count, 4 + 1 + 4)) {
        fail(error, QStringLiteral("model data of %1 materials").arg(count));
        return false;
    }
    // Filled apart from the caller's vector, which stays empty when any material fails.
    QVector<SMaterialRecord> result(count);
    for (SMaterialRecord& material : result) {
        quint8 propertyCount = 0;
        stream >> material.flags >> propertyCount;
        // A property is at least its kind byte and a 4-byte array length.
        if (!mapstream::checkCount(stream, propertyCount, 1 + 4)) {
            fail(error, QStringLiteral("material of %1 properties runs past the model data").arg(propertyCount));
            return false;
        }
        material.properties.resize(propertyCount);
        for (SMaterialProperty& property : material.properties) {
            stream >> property.kind;
            mapstream::readByteArray(stream, property.data);
        }
        stream >> material.textureMeterSize;
        // Checked per material, so that a cut record ends the loop at once and does not go on with
        // zeros.
        if (cutShort(stream, error, "model data"))
            return false;
    }
    materials = result;
    return true;
}

bool readMaterialProperty(quint8 kind, const QByteArray& data, SMaterialPropertyValue& value, QString* error)
{
    value = SMaterialPropertyValue();
    // These two start at 1, the value they keep when the property has no data.
    if (kind == RoughnessProperty || kind == NormalMapProperty)
        value.value = 1.0f;
    const bool colourKind = kind == AlbedoProperty || kind == SpecularProperty || kind == EmissionProperty;
    const bool valueKind = kind == RoughnessProperty || kind == NormalMapProperty || kind == HeightMapProperty
                           || kind == UnusedProperty26 || kind == UnusedProperty27 || kind == TransparencyProperty
                           || kind == RoughnessOverrideProperty;
    // The kind is judged before the data, so an unknown kind fails even when its data is empty.
    if (!colourKind && !valueKind) {
        fail(error, QStringLiteral("material property of kind %1 has no layout").arg(kind));
        return false;
    }
    if (data.isEmpty())
        return true;
    QDataStream stream(data);
    prepare(stream);
    if (colourKind)
        stream >> value.colour;
    else
        stream >> value.value;
    // The order matters: the texture is parsed only once the colour or value is known to have been
    // read whole.
    if (cutShort(stream, error, "material property") || !readTextureRecord(stream, value.texture, error)) {
        value = SMaterialPropertyValue();
        return false;
    }
    // Only emission has fields after its texture that are read, and they are found where
    // readTextureRecord stopped.
    if (kind == EmissionProperty) {
        stream >> value.percent >> value.intensity;
        if (cutShort(stream, error, "emission property")) {
            value = SMaterialPropertyValue();
            return false;
        }
    }
    // Albedo and specular end with a byte that has no effect; a record without it is as good.
    return true;
}

// ---------------------------------------------------------------- meshes

bool readObjectMesh(const QByteArray& data, SObjectMesh& mesh, QString* error)
{
    mesh = SObjectMesh();
    if (data.isEmpty())
        return true;
    QDataStream stream(data);
    prepare(stream);
    // Read into a local mesh and handed over at the very end, so every failure leaves the caller
    // with an empty mesh.
    SObjectMesh m;
    stream >> m.bboxMin >> m.bboxMax;
    quint32 vertexCount = 0;
    stream >> vertexCount;
    // Each vertex takes 32 bytes over the three arrays: position 12, texture coordinate 8, normal
    // 12. This one check covers all three allocations.
    if (!mapstream::checkCount(stream, vertexCount, 12 + 8 + 12)) {
        fail(error, QStringLiteral("mesh of %1 vertices runs past its data").arg(vertexCount));
        return false;
    }
    m.positions.resize(int(vertexCount));
    // The arrays are little-endian and are read raw in one go, unlike the counts between them,
    // which go through the stream. The element types must stay packed 32-bit floats for this to
    // work.
    readRawWords(stream, m.positions.data(), qint64(vertexCount) * 3);
    quint32 n = 0;
    stream >> n;
    // The count is repeated before each array and has to agree. On a stream that has already
    // failed n is no real count, so the mismatch is not reported and a later check gives the
    // reason.
    if (n != vertexCount && mapstream::ok(stream)) {
        fail(error, QStringLiteral("mesh of %1 vertices has %2 texture coordinates").arg(vertexCount).arg(n));
        return false;
    }
    m.texCoords.resize(int(vertexCount));
    readRawWords(stream, m.texCoords.data(), qint64(vertexCount) * 2);
    stream >> n;
    if (n != vertexCount && mapstream::ok(stream)) {
        fail(error, QStringLiteral("mesh of %1 vertices has %2 normals").arg(vertexCount).arg(n));
        return false;
    }
    m.normals.resize(int(vertexCount));
    readRawWords(stream, m.normals.data(), qint64(vertexCount) * 3);
    quint32 triangleCount = 0;
    stream >> triangleCount;
    // 6 bytes is the smaller of the two index layouts; the larger one is tested separately below.
    if (!mapstream::checkCount(stream, triangleCount, 6)) {
        fail(error, QStringLiteral("mesh of %1 triangles runs past its data").arg(triangleCount));
        return false;
    }
    // 16-bit indices, or 32-bit ones for a mesh whose vertices they cannot all name when that layout (and only
    // that one) fills the record to its end.
    int indexBytes = 2;
    const qint64 left = mapstream::remaining(stream);
    // 16-bit indices reach vertices 0 to 65535, so up to 65536 vertices the narrow layout is
    // certain. The second test makes sure that the wide indices and a range count would fit.
    if (vertexCount > 65536 && qint64(triangleCount) * 12 + 4 <= left) {
        // Looks ahead to where the range count would stand for a given index width and tests
        // whether the ranges then end exactly with the data. With 10 triangles and 132 bytes left,
        // 4-byte indices take 120, and a count of 1 there fills the rest: 120 + 4 + 8 = 132.
        auto rangesFill = [&](int bytes) {
            const qint64 at = qint64(triangleCount) * 3 * bytes;
            if (at + 4 > left)
                return false;
            // data.size() - left is the stream's present position, so this peeks into the array
            // without moving the stream.
            const qint64 offset = data.size() - left + at;
            const quint32 ranges = qFromBigEndian<quint32>(data.constData() + offset);
            return at + 4 + qint64(ranges) * 8 == left;
        };
        // When both widths fit, or neither does, the narrow one is kept.
        if (rangesFill(4) && !rangesFill(2))
            indexBytes = 4;
    }
    m.triangles.resize(int(triangleCount));
    if (indexBytes == 4) {
        readRawWords(stream, m.triangles.data(), qint64(triangleCount) * 3);
    } else {
        // The narrow indices are read as one block and then widened, since the mesh stores 32-bit
        // indices in either case.
        QVector<quint16> narrow(int(triangleCount) * 3);
        mapstream::readRaw(stream, narrow.data(), int(triangleCount) * 6);
        for (int t = 0; t < int(triangleCount); ++t) {
            m.triangles[t].a = qFromLittleEndian(narrow[3 * t]);
            m.triangles[t].b = qFromLittleEndian(narrow[3 * t + 1]);
            m.triangles[t].c = qFromLittleEndian(narrow[3 * t + 2]);
        }
    }
    // Run for both layouts, so that code using the mesh can index the vertex arrays without
    // testing again. A mesh with triangles but no vertices fails here.
    for (const SMeshTriangle& t : qAsConst(m.triangles)) {
        if (t.a >= vertexCount || t.b >= vertexCount || t.c >= vertexCount) {
            fail(error, QStringLiteral("mesh triangle (%1, %2, %3) names a vertex past its %4")
                            .arg(t.a)
                            .arg(t.b)
                            .arg(t.c)
                            .arg(vertexCount));
            return false;
        }
    }
    quint32 rangeCount = 0;
    stream >> rangeCount;
    // A range is two 32-bit words, the first triangle and the count.
    if (!mapstream::checkCount(stream, rangeCount, 8)) {
        fail(error, QStringLiteral("mesh of %1 ranges runs past its data").arg(rangeCount));
        return false;
    }
    m.ranges.resize(int(rangeCount));
    readRawWords(stream, m.ranges.data(), qint64(rangeCount) * 2);
    if (cutShort(stream, error, "mesh data"))
        return false;
    for (const SMeshRange& r : qAsConst(m.ranges)) {
        // The sum is taken in 64 bits: 4294967295 + 2 would wrap to 1 in 32 bits and pass. An
        // empty range that starts right at the end is accepted.
        if (quint64(r.firstTriangle) + r.triangleCount > triangleCount) {
            fail(error, QStringLiteral("mesh range %1 + %2 runs past its %3 triangles")
                            .arg(r.firstTriangle)
                            .arg(r.triangleCount)
                            .arg(triangleCount));
            return false;
        }
    }
    mesh = m;
    return true;
}

// ---------------------------------------------------------------- lights

bool readLightRecord(const QByteArray& data, SLightRecord& light, QString* error)
{
    light = SLightRecord();
    // No data is a valid record and leaves the default light.
    if (data.isEmpty())
        return true;
    QDataStream stream(data);
    prepare(stream);
    // A local record again, so a cut one leaves the caller's light at its defaults and not half
    // filled.
    SLightRecord r;
    stream >> r.flags >> r.angle1 >> r.angle2 >> r.minRange >> r.maxRange >> r.color >> r.intensity
        >> r.colorTemperature;
    // The distribution bytes are only stored here, not interpreted.
    mapstream::readByteArray(stream, r.distributionData);
    if (cutShort(stream, error, "light data"))
        return false;
    light = r;
    return true;
}

bool readLightDistributions(const QByteArray& data, int count, QVector<SLightDistribution>& distributions,
                            QString* error)
{
    // The number of entries comes from the caller and not from the data. The vector has that many
    // in every outcome, failures included, so indexing by the caller's count stays valid; a
    // negative count gives none.
    distributions = QVector<SLightDistribution>(qMax(0, count));
    if (data.isEmpty() || count <= 0)
        return true;
    QDataStream stream(data);
    prepare(stream);
    for (SLightDistribution& d : distributions) {
        quint32 n = 0;
        stream >> d.minAngle >> d.maxAngle >> n;
        // Compared with the bytes left, at 4 a sample, before the samples are allocated.
        if (!mapstream::checkCount(stream, n, 4)) {
            fail(error, QStringLiteral("light distribution of %1 samples runs past its data").arg(n));
            // Entries already read are dropped as well, so a failure gives defaults throughout and
            // no mixture.
            distributions = QVector<SLightDistribution>(count);
            return false;
        }
        d.samples.resize(int(n));
        // The samples are raw little-endian words, and the name that follows them is found only if
        // exactly n of them are taken.
        readRawWords(stream, d.samples.data(), n);
        mapstream::readString(stream, d.name);
        if (cutShort(stream, error, "light distribution")) {
            distributions = QVector<SLightDistribution>(count);
            return false;
        }
    }
    return true;
}
