// The record tables the shaders read from uniform blocks (lights, materials, building types, roads, road markings,
// water bodies) are declared as words and read with accessor macros. Each table is filled with words that name their
// own place, a compute program reads one record through the accessor and writes every field back in declaration
// order, and the words that come back must sit where the C++ record puts each field. The programs declaring a table
// keep a small number of active uniforms (an array of structures in a block gives one per member of every element).

#include "GLTestFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLObject.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/maps/SurfaceData.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstddef>
#include <vector>

namespace
{

// One word to check, seen from both sides: the GLSL expression becomes a line of the compute
// program, and the offset tells which word of the buffer that line should have read.
struct SField
{
    // The expression must yield a uint without changing bits: floatBitsToUint for floats, uint()
    // for signed integers. A plain uint() around a float would convert its value and lose the
    // pattern.
    const char* glsl;   // an expression of the record r giving one uint
    // For a component of a vector, offsetof gives the first one and 4 bytes are added per step, so
    // bboxMin.w sits at offsetof + 12.
    std::size_t offset; // of the field's word in the C++ record
};

// What the test needs to build one program and one full buffer for a table; the generated source
// is made from type, accessor and fields alone.
struct STable
{
    const char* name;
    // Handed to the builder with the generated source, which itself declares neither the structure
    // nor the accessor.
    QStringList headers;
    // The uniform block binding the header declares. Roads and road markings share 11, which works
    // because the test binds one table at a time.
    GLuint binding;
    const char* type;     // the record's GLSL structure
    const char* accessor; // the macro reading a record by its index (given as a uint, as most callers do)
    // The stride between records as C++ sees it, padding at the end included; the accessor has to
    // step by the same number of words.
    std::size_t recordBytes;
    // Sets the size of the filled buffer. It must be greater than kRecord, or the record read
    // would lie past the end.
    int recordCount;
    std::vector<SField> fields;
};

// Not 0, because record 0 starts at word 0 whatever the stride. With records of 16 bytes, record 3
// starts at byte 48, so an accessor with a wrong stride returns other words.
constexpr int kRecord = 3;

// Vectors are sampled rather than listed in full (bboxMin at x and w, bboxMax at y and z). A
// member added to a record stays unchecked until it gets an entry here, and the place of an entry
// in its list is also its index in the output buffer.
std::vector<STable> tables()
{
    using buildings::SBuildingSettings;
    using surfacemap::SRoadBlock;
    using surfacemap::SRoadMarkingBlock;
    using surfacemap::SWaterBlock;
    const QString deferred = QStringLiteral(":/deferred_header.glsl");
    const QString materials = QStringLiteral(":/materialHeader.glsl");
    return {
        {"lights",
         {deferred},
         8,
         "Light",
         "lightAt",
         sizeof(Light),
         819,
         {{"floatBitsToUint(r.cosAngles.x)", offsetof(Light, cosAngles)},
          {"floatBitsToUint(r.cosAngles.y)", offsetof(Light, cosAngles) + 4},
          {"floatBitsToUint(r.minRange)", offsetof(Light, minRange)},
          {"floatBitsToUint(r.maxRange)", offsetof(Light, maxRange)},
          {"floatBitsToUint(r.bboxMin.x)", offsetof(Light, bboxMin)},
          {"floatBitsToUint(r.bboxMin.w)", offsetof(Light, bboxMin) + 12},
          {"floatBitsToUint(r.bboxMax.y)", offsetof(Light, bboxMax) + 4},
          {"floatBitsToUint(r.bboxMax.z)", offsetof(Light, bboxMax) + 8},
          {"uint(r.type)", offsetof(Light, type)},
          {"r.flags", offsetof(Light, flags)},
          {"r.color", offsetof(Light, color)},
          {"floatBitsToUint(r.intensity)", offsetof(Light, intensity)},
          {"r.distribution.x", offsetof(Light, distribution)},
          {"r.distribution.y", offsetof(Light, distribution) + 4},
          {"floatBitsToUint(r.reserve.y)", offsetof(Light, reserve) + 4}}},
        {"materials",
         {deferred, materials},
         9,
         "Material",
         "materialAt",
         sizeof(Material),
         512,
         {{"r.flags", offsetof(Material, flags)},
          {"r.albedoColor", offsetof(Material, albedoColor)},
          {"r.specularColor", offsetof(Material, specularColor)},
          {"r.emissionColor", offsetof(Material, emissionColor)},
          {"floatBitsToUint(r.roughness)", offsetof(Material, roughness)},
          {"floatBitsToUint(r.opacity)", offsetof(Material, opacity)},
          {"floatBitsToUint(r.emissionIntensity)", offsetof(Material, emissionIntensity)},
          {"floatBitsToUint(r.heightFactor)", offsetof(Material, heightFactor)},
          {"floatBitsToUint(r.scaleFactor.x)", offsetof(Material, scaleFactor)},
          {"floatBitsToUint(r.scaleFactor.y)", offsetof(Material, scaleFactor) + 4},
          {"uint(r.stochasticIndex)", offsetof(Material, stochasticIndex)},
          {"uint(r.numExtraLayers)", offsetof(Material, numExtraLayers)},
          {"uint(r.maxArrayLayers)", offsetof(Material, maxArrayLayers)},
          {"r.albedoMap.x", offsetof(Material, albedoMap)},
          {"r.albedoMap.y", offsetof(Material, albedoMap) + 4},
          {"r.specularMap.x", offsetof(Material, specularMap)},
          {"r.roughnessMap.y", offsetof(Material, roughnessMap) + 4},
          {"r.normalMap.x", offsetof(Material, normalMap)},
          {"r.opacityMap.y", offsetof(Material, opacityMap) + 4},
          {"r.emissionMap.x", offsetof(Material, emissionMap)},
          {"r.heightMap.y", offsetof(Material, heightMap) + 4},
          {"r.ambientOcclusionMap.x", offsetof(Material, ambientOcclusionMap)},
          {"r.ambientOcclusionMap.y", offsetof(Material, ambientOcclusionMap) + 4}}},
        {"building types",
         {QStringLiteral(":/buildingMapHeader.glsl")},
         19,
         "BuildingSettings",
         "buildingSettingsAt",
         sizeof(SBuildingSettings),
         1365,
         {{"uint(r.roofMatIndex)", offsetof(SBuildingSettings, roofMatIndex)},
          {"uint(r.wallMatIndex)", offsetof(SBuildingSettings, wallMatIndex)},
          {"uint(r.windowMatIndex)", offsetof(SBuildingSettings, windowMatIndex)},
          {"uint(r.bottomMatIndex)", offsetof(SBuildingSettings, bottomMatIndex)},
          {"floatBitsToUint(r.defaultHeight)", offsetof(SBuildingSettings, defaultHeight)},
          {"floatBitsToUint(r.defaultRoofHeight)", offsetof(SBuildingSettings, defaultRoofHeight)},
          {"uint(r.defaultRoofType)", offsetof(SBuildingSettings, defaultRoofType)},
          {"uint(r.hasWindows)", offsetof(SBuildingSettings, hasWindows)},
          {"floatBitsToUint(r.roomSize.x)", offsetof(SBuildingSettings, roomSize)},
          {"floatBitsToUint(r.roomSize.y)", offsetof(SBuildingSettings, roomSize) + 4},
          {"floatBitsToUint(r.baseAboveGround)", offsetof(SBuildingSettings, baseAboveGround)}}},
        {"roads",
         {QStringLiteral(":/roadHeader.glsl")},
         11,
         "RoadBlock",
         "roadAt",
         sizeof(SRoadBlock),
         4096,
         {{"r.shade", offsetof(SRoadBlock, shade)},
          {"uint(r.materialIndexAreal)", offsetof(SRoadBlock, materialIndexAreal)},
          {"uint(r.materialIndexLinear)", offsetof(SRoadBlock, materialIndexLinear)},
          {"uint(r.reserve)", offsetof(SRoadBlock, reserve)}}},
        {"road markings",
         {deferred, materials, QStringLiteral(":/roadMarkingHeader.glsl")},
         11,
         "RoadMarkingBlock",
         "markingAt",
         sizeof(SRoadMarkingBlock),
         4096,
         {{"floatBitsToUint(r.width)", offsetof(SRoadMarkingBlock, width)},
          {"floatBitsToUint(r.strokeLength)", offsetof(SRoadMarkingBlock, strokeLength)},
          {"floatBitsToUint(r.strokeInterval)", offsetof(SRoadMarkingBlock, strokeInterval)},
          {"r.materialIndexType", offsetof(SRoadMarkingBlock, materialIndexType)}}},
        {"water bodies",
         {QStringLiteral(":/waterTable.glsl")},
         12,
         "Water",
         "waterAt",
         sizeof(SWaterBlock),
         256,
         {{"r.waterShade", offsetof(SWaterBlock, waterShade)},
          {"floatBitsToUint(r.meanDepth)", offsetof(SWaterBlock, meanDepth)},
          {"floatBitsToUint(r.coastHeight)", offsetof(SWaterBlock, coastHeight)},
          {"uint(r.bottomMaterialIndex)", offsetof(SWaterBlock, bottomMaterialIndex)}}},
    };
}

// The word at a byte offset of the table: 0x40000000 plus its index (a plain float when read as one).
quint32 wordAt(std::size_t byteOffset)
{
    // Byte 48 is word 12 and gives 0x4000000C. Read as a float, 0x40000000 is 2.0 and a small
    // index touches only the low mantissa bits, so no word is a NaN or a denormal, which a GPU may
    // alter on the way through a float.
    return 0x40000000u + quint32(byteOffset / 4);
}

class RecordTablesGL : public GLTest
{};

// Since every word names its place, a failure shows what was read instead: the value less
// 0x40000000 is the index of the word the accessor took.
TEST_F(RecordTablesGL, AccessorsReadEveryFieldWhereTheRecordPutsIt)
{
    auto* f = gl();
    for (const STable& t : tables()) {
        SCOPED_TRACE(t.name);
        // std430 packs the uint array at 4 bytes an element, so the result reads straight into a
        // vector of quint32; std140 would space the elements 16 bytes apart.
        QByteArray source = "layout(local_size_x = 1) in;\n"
                            "layout(std430, binding = 0) writeonly buffer Fields { uint fields[]; };\n"
                            "void main()\n{\n    ";
        // For the roads this line reads "RoadBlock r = roadAt(uint(3));".
        source += QByteArray(t.type) + " r = " + t.accessor + "(uint(" + QByteArray::number(kRecord) + "));\n";
        // Field i goes to slot i, the same index the comparison at the end uses.
        for (std::size_t i = 0; i < t.fields.size(); ++i)
            source += "    fields[" + QByteArray::number(int(i)) + "] = " + t.fields[i].glsl + ";\n";
        source += "}\n";
        CShaderProgramBuilder builder(QString::fromLatin1(t.name));
        builder.addStageSource(CShaderProgramBuilder::Compute, source, t.headers);
        const GLProgram program = builder.build();
        // A failed build ends the whole test, so the tables after it are not checked in that run.
        ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

        // Few active uniforms: the table is one array of words, not an entry per member of every record.
        GLint uniforms = 0;
        f->glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniforms);
        // The 256 water records declared as structures with their four members would already give
        // 1024 active uniforms.
        EXPECT_LT(uniforms, 200);

        // The whole table is filled, not only the record read: reads from a uniform buffer smaller
        // than its block are undefined.
        std::vector<quint32> words(t.recordBytes * std::size_t(t.recordCount) / 4);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = wordAt(i * 4);
        GLuint buffers[2] = {0, 0};
        f->glCreateBuffers(2, buffers);
        f->glNamedBufferStorage(buffers[0], GLsizeiptr(words.size() * 4), words.data(), 0);
        // Starts at 0, which is no expected value, so a slot the program does not write fails the
        // comparison.
        std::vector<quint32> fields(t.fields.size(), 0u);
        f->glNamedBufferStorage(buffers[1], GLsizeiptr(fields.size() * 4), fields.data(), GL_DYNAMIC_STORAGE_BIT);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, t.binding, buffers[0]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[1]);
        f->glUseProgram(program);
        f->glDispatchCompute(1, 1, 1);
        // Shader writes to a storage buffer are not visible to later buffer reads by themselves;
        // without this barrier the read back could still return the zeros.
        f->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
        f->glGetNamedBufferSubData(buffers[1], 0, GLsizeiptr(fields.size() * 4), fields.data());
        // Unbinds and deletes before the next table, so that no table can read the words of the
        // one before it.
        f->glUseProgram(0);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, t.binding, 0);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
        f->glDeleteBuffers(2, buffers);

        // A field at offset 4 of a 16-byte record is expected to hold wordAt(3 * 16 + 4), word 13
        // or 0x4000000D. EXPECT rather than ASSERT lists every misplaced field of the table in one
        // run.
        for (std::size_t i = 0; i < t.fields.size(); ++i)
            EXPECT_EQ(fields[i], wordAt(kRecord * t.recordBytes + t.fields[i].offset)) << t.fields[i].glsl;
        // Checked once per table, so an error is reported under the name of the table that raised
        // it.
        expectNoGLError(t.name);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
