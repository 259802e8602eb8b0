// Textures sampled through bindless handles: creation from descriptions, the pool substitute with handles that
// change from pixel to pixel, residency, and the image helpers.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CWorkerContext.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>

#include <cmath>

namespace
{
// Returns w * h * layers texels of four bytes each in red, green, blue, alpha order, with no row
// padding. Layers follow one another, so joining two results gives a two-layer image: two 4 x 4
// calls make 64 + 64 = 128 bytes, the second half being layer 1.
QByteArray solid(int w, int h, int layers, QRgb c)
{
    QByteArray out;
    for (int i = 0; i < w * h * layers; ++i) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
        out.append(char(qAlpha(c)));
    }
    return out;
}

// Supplies data and a size entry for level 0 alone; levels is just the requested count. Tests pass
// 0 together with kGenerateMipmaps to ask for the full chain. Width and height are narrowed to 16
// bits in the description while levelSizes keeps the full ints, so sizes above 65535 would make
// the two disagree.
STextureDescription describe(int w, int h, quint32 flags, const QByteArray& level0, int levels = 1)
{
    STextureDescription d;
    d.width = static_cast<quint16>(w);
    d.height = static_cast<quint16>(h);
    d.flags = flags;
    d.levels = levels;
    d.levelData.append(level0);
    // levelSizes runs parallel to levelData: entry n gives the size of data block n, so the two
    // are appended together.
    d.levelSizes.append(qMakePair(w, h));
    return d;
}

// Reads through the current context's function table, so it queries whichever context is current
// on the calling thread. The result starts at 0, so a query that fails compares as 0 rather than
// as stack garbage.
GLint levelParameter(GLuint texture, GLint level, GLenum name)
{
    GLint v = 0;
    currentGLFunctions()->glGetTextureLevelParameteriv(texture, level, name, &v);
    return v;
}

// The full-screen vertex stage and a fragment stage of the bindless header followed by fragmentMain.
std::unique_ptr<QOpenGLShaderProgram> bindlessProgram(const char* fragmentMain)
{
    // GLSL wants the version directive ahead of any other code, so it is put in front of the
    // resource text here and again for the fragment stage.
    const QByteArray vs = QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/fullscreen.vsh"));
    const QByteArray fs =
        QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/bindless.glsl")) + fragmentMain;
    // The tests check the returned pointer before using it, since a stage that fails to build
    // leaves them nothing to draw with.
    return buildGLProgram({{QOpenGLShader::Vertex, vs}, {QOpenGLShader::Fragment, fs}});
}

// An empty vertex array for the full-screen draw, bound while it lives.
class BoundVertexArray
{
public:
    // Needs a current context, and the same one must still be current in the destructor, because
    // vertex array objects are not shared between contexts.
    BoundVertexArray()
    {
        currentGLFunctions()->glCreateVertexArrays(1, &vao);
        currentGLFunctions()->glBindVertexArray(vao);
    }
    // Deleting the bound vertex array also returns the binding to zero, so no separate unbind is
    // needed.
    ~BoundVertexArray() { currentGLFunctions()->glDeleteVertexArrays(1, &vao); }
    // A copy would delete the same vertex array name twice.
    BoundVertexArray(const BoundVertexArray&) = delete;
    BoundVertexArray& operator=(const BoundVertexArray&) = delete;

private:
    GLuint vao = 0;
};

// Binds the program, sets its "handle" uniform to the handle and draws the full-screen quad.
void drawWithHandle(QOpenGLShaderProgram& program, quint64 handle)
{
    // glUniform2ui writes to the program in use, so the bind must come before it.
    program.bind();
    // The shader sees the 64-bit handle as a uvec2 with the low word in x and the high word in y:
    // 0x0000000500000002 becomes (2, 5). The callers make the handle resident beforehand; nothing
    // here binds textures.
    currentGLFunctions()->glUniform2ui(program.uniformLocation("handle"), quint32(handle), quint32(handle >> 32));
    drawFullScreenQuad();
}
} // namespace

class GLBindless : public GLTest
{
protected:
    // The base set-up runs first so that its context is there for the calls that follow. The
    // substitute is then reset, so slot and layer assertions do not depend on pools from an
    // earlier test.
    void SetUp() override
    {
        GLTest::SetUp();
        loadSubstitutes();
        bindless::resetSubstitute();
        // 4 MiB keeps pools small yet leaves room for the largest texture made here: 1024 x 512
        // RGBA8 takes 2 MiB at level 0 and about 2.7 MiB with its mip chain.
        bindless::setPoolByteBudget(4 * 1024 * 1024);
    }
    void TearDown() override { bindless::resetSubstitute(); }
};

// Nine textures of every kind the substitute serves, each sampled through its handle; the handle a pixel uses
// changes from one pixel to the next, which is what breaks plain sampler arrays on this driver.
TEST_F(GLBindless, PerPixelHandlesSampleTheRightTextures)
{
    // The arguments are layer count, the two wrap indices and the format index, here two layers of
    // RGBA8. Optional arguments after these carry the anisotropy field and extra flag bits.
    const quint32 clampRgba8 = texflags::make(2, 0, 0, 8);
    const SBindlessTexture redGreen = createBindlessTexture(
        describe(4, 4, clampRgba8, solid(4, 4, 1, qRgba(255, 0, 0, 255)) + solid(4, 4, 1, qRgba(0, 255, 0, 255))));
    const SBindlessTexture blue =
        createBindlessTexture(describe(4, 4, texflags::make(1, 0, 0, 8), solid(4, 4, 1, qRgba(0, 0, 255, 255))));
    // A different size from the other pooled textures, so it must land in another slot. Its alpha
    // of 128 also shows that alpha reaches the target unchanged.
    const SBindlessTexture yellow =
        createBindlessTexture(describe(8, 8, texflags::make(1, 1, 1, 8), solid(8, 8, 1, qRgba(255, 255, 0, 128))));
    // The source is four bytes per texel although the stored format keeps red alone. Red 100 comes
    // back as (100, 100, 100, 255), because the swizzle copies red to green and blue and sets
    // alpha to one.
    STextureDescription greyDesc = describe(4, 4, texflags::make(1, 0, 0, 3), solid(4, 4, 1, qRgba(100, 0, 0, 0)));
    const SBindlessTexture grey = createBindlessTexture(greyDesc);

    GLuint direct2D = 0;
    gl()->glCreateTextures(GL_TEXTURE_2D, 1, &direct2D);
    gl()->glTextureStorage2D(direct2D, 1, GL_RGBA8, 2, 2);
    const QByteArray magenta = solid(2, 2, 1, qRgba(255, 0, 255, 255));
    gl()->glTextureSubImage2D(direct2D, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, magenta.constData());
    // Filters are set before the handle is requested, because ARB_bindless_texture freezes a
    // texture's parameters once a handle refers to it.
    gl()->glTextureParameteri(direct2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    const quint64 direct2DHandle = ext()->glGetTextureHandleARB(direct2D);
    EXPECT_EQ(ext()->glGetTextureHandleARB(direct2D), direct2DHandle); // one handle per texture

    // Nearest filtering is required for the integer texture made below: an integer format with
    // linear filtering is incomplete and its fetches are undefined.
    bindless::PoolSampling nearest;
    nearest.minFilter = GL_NEAREST;
    nearest.magFilter = GL_NEAREST;
    const bindless::PooledTexture cube =
        bindless::createPooledTexture(GL_TEXTURE_CUBE_MAP, 1, GL_RGBA8, 2, 2, 6, nearest);
    ASSERT_NE(cube.view, 0u);
    // The faces differ so that a wrong face shows up. The shader's direction (0.1, 1.0, -0.2) has
    // +Y as its major axis, which is face index 2, so (30, 40, 50) is expected.
    const QRgb faceColours[6] = {qRgba(10, 0, 0, 255), qRgba(20, 0, 0, 255), qRgba(30, 40, 50, 255),
                                 qRgba(60, 0, 0, 255), qRgba(70, 0, 0, 255), qRgba(80, 0, 0, 255)};
    for (int face = 0; face < 6; ++face) {
        const QByteArray data = solid(2, 2, 1, faceColours[face]);
        // For a cube map the z offset of this call selects the face.
        gl()->glTextureSubImage3D(cube.view, 0, 0, 0, face, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, data.constData());
    }

    STextureDescription vectors;
    vectors.flags = texflags::make(2, 0, 0, 0);
    // Six vectors over two layers make a texture three texels wide. The last vector is index 5 = 1
    // * 3 + 2, that is layer 1, column 2, which the shader fetches with ivec2(2, 1) and shows as
    // magenta.
    vectors.vectorData = {QVector3D(0, 0, 0), QVector3D(0, 0, 0), QVector3D(0, 0, 0),
                          QVector3D(0, 0, 0), QVector3D(0, 0, 0), QVector3D(1, 0, 1)};
    const SBindlessTexture vectorTexture = createTextureVectors(vectors);

    GLuint direct3D = 0;
    gl()->glCreateTextures(GL_TEXTURE_3D, 1, &direct3D);
    gl()->glTextureStorage3D(direct3D, 1, GL_RGBA8, 2, 2, 2);
    const QByteArray teal = solid(2, 2, 2, qRgba(0, 128, 128, 255));
    gl()->glTextureSubImage3D(direct3D, 0, 0, 0, 0, 2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, teal.constData());
    gl()->glTextureParameteri(direct3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Like the 2D texture above, this one is created directly and not through the pool, so the
    // handle entry point itself has to make it samplable.
    const quint64 direct3DHandle = ext()->glGetTextureHandleARB(direct3D);

    const bindless::PooledTexture counts = bindless::createPooledTexture(GL_TEXTURE_2D, 1, GL_R32UI, 4, 4, 1, nearest);
    ASSERT_NE(counts.view, 0u);
    // Sixteen texels of 77. The shader divides the fetched integer by 255, so the 8-bit target
    // holds 77 in red again.
    const QVector<quint32> countData(16, 77u);
    gl()->glTextureSubImage2D(counts.view, 0, 0, 0, 4, 4, GL_RED_INTEGER, GL_UNSIGNED_INT, countData.constData());

    // The order is the contract between this array, the shader's branches and the expected
    // colours. The two-layer texture appears twice: index 0 samples its layer 0 (red) and index 1
    // its layer 1 (green).
    const quint64 handles[9] = {redGreen.handle, redGreen.handle, blue.handle,          yellow.handle, grey.handle,
                                direct2DHandle,  cube.handle,     vectorTexture.handle, direct3DHandle};
    for (quint64 h : handles)
        ASSERT_NE(h, 0u);
    const quint64 countsHandle = counts.handle;
    ASSERT_NE(countsHandle, 0u);
    // The pooled 4 x 4 RGBA8 textures share one slot texture at different layers.
    EXPECT_EQ(bindless::handleSlot(redGreen.handle), bindless::handleSlot(blue.handle));
    EXPECT_NE(bindless::handleLayer(redGreen.handle), bindless::handleLayer(blue.handle));
    EXPECT_NE(bindless::handleSlot(redGreen.handle), bindless::handleSlot(yellow.handle));

    // The unsigned integer texture is added separately as index 9, because handles holds just the
    // first nine.
    QVector<quint64> residentSet(std::begin(handles), std::end(handles));
    residentSet.append(countsHandle);
    makeTextureHandlesResident(residentSet);

    // Horizontal neighbours differ by 1 in the index and vertical ones by 3, so the four pixels of
    // a 2 x 2 quad use four different handles. Pixel (5, 2) gives (5 + 6) % 10 = 1, the green
    // layer. The checking loop below repeats this formula and must change with it.
    auto program = bindlessProgram(R"(
layout(std430, binding = 0) readonly buffer Handles { uvec2 handles[10]; };
out vec4 colour;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    int i = (p.x + 3 * p.y) % 10;
    uvec2 h = handles[i];
    vec4 c;
    if (i <= 4)      // per-pixel handles through one function
        c = bindlessTexture2DArray(h, vec3(0.5, 0.5, i == 1 ? 1.0 : 0.0));
    else if (i == 5)
        c = bindlessTexture2D(h, vec2(0.5));
    else if (i == 6)
        c = bindlessTextureCube(h, vec3(0.1, 1.0, -0.2));
    else if (i == 7)
        c = vec4(bindlessTexelFetch1DArray(h, ivec2(2, 1), 0).rgb, 1.0);
    else if (i == 8)
        c = bindlessTexture3D(h, vec3(0.5));
    else
        c = vec4(float(bindlessTexelFetchU2D(h, ivec2(1, 2), 0).r) / 255.0, 0.0, 0.0, 1.0);
    colour = c;
}
)");
    ASSERT_TRUE(program);

    // A 64-bit record matches one uvec2 of the std430 array, whose stride is 8 bytes; on a
    // little-endian machine the low word comes first, as the shader expects.
    quint64 records[10];
    std::copy(std::begin(handles), std::end(handles), records);
    records[9] = countsHandle;
    GLuint ssbo = 0;
    gl()->glCreateBuffers(1, &ssbo);
    gl()->glNamedBufferStorage(ssbo, sizeof(records), records, 0);
    gl()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, ssbo);

    GLOffscreenTarget target(64, 64);
    // Transparent black is none of the expected colours, so a pixel the draw misses counts as
    // wrong.
    gl()->glClearColor(0, 0, 0, 0);
    gl()->glClear(GL_COLOR_BUFFER_BIT);
    const BoundVertexArray vao;
    program->bind();
    // The slot textures are bound to their units right before the draw, after all the creation
    // calls that may have added pools.
    bindless::bindSlots();
    drawFullScreenQuad();
    program->release();
    expectNoGLError("per-pixel draw");

    // Listed in the order of the records. Index 4 is the grey swizzle of red 100, and index 3
    // keeps its alpha of 128.
    const QRgb expected[10] = {qRgba(255, 0, 0, 255),   qRgba(0, 255, 0, 255),     qRgba(0, 0, 255, 255),
                               qRgba(255, 255, 0, 128), qRgba(100, 100, 100, 255), qRgba(255, 0, 255, 255),
                               qRgba(30, 40, 50, 255),  qRgba(255, 0, 255, 255),   qRgba(0, 128, 128, 255),
                               qRgba(77, 0, 0, 255)};
    const QImage image = target.readImage();
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const int i = (x + 3 * y) % 10;
            // gl_FragCoord counts rows from the bottom and the image from the top, so shader row 0
            // is image row 63.
            const QRgb got = image.pixel(x, 63 - y);
            // The counter is incremented only on a mismatch, thanks to the short circuit. The
            // first five are reported in detail and the rest are just counted, which keeps a total
            // failure from printing 4096 messages.
            if (got != expected[i] && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " texture " << i << ": got " << std::hex << got
                              << " expected " << expected[i];
        }
    }
    EXPECT_EQ(wrong, 0);

    gl()->glDeleteBuffers(1, &ssbo);
    gl()->glDeleteTextures(1, &direct2D);
    gl()->glDeleteTextures(1, &direct3D);
}

TEST_F(GLBindless, FullMipChainIsAllocatedAndGeneratedFromLevelZero)
{
    const QRgb c = qRgba(10, 20, 30, 40);
    // The level count 0 asks for the whole chain: 1024 halves ten times down to 1, which gives 11
    // levels. The height reaches 1 at level 9 and stays there for level 10.
    STextureDescription d =
        describe(1024, 512, texflags::make(1, 1, 1, 8, 0, texflags::kGenerateMipmaps), solid(1024, 512, 1, c), 0);
    const SBindlessTexture t = createBindlessTexture(d);
    ASSERT_NE(t.texture, 0u);
    EXPECT_NE(t.handle, 0u);
    GLint levels = 0;
    gl()->glGetTextureParameteriv(t.texture, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
    EXPECT_EQ(levels, 11);
    EXPECT_EQ(levelParameter(t.texture, 10, GL_TEXTURE_WIDTH), 1);
    EXPECT_EQ(levelParameter(t.texture, 10, GL_TEXTURE_HEIGHT), 1);
    // Starts as zeros, which differ from the expected colour, so a failed readback cannot pass.
    // The source is one flat colour, so averaging it down leaves the value exact and no tolerance
    // is needed.
    uchar texel[4] = {};
    gl()->glGetTextureImage(t.texture, 10, GL_RGBA, GL_UNSIGNED_BYTE, 4, texel);
    EXPECT_EQ(qRgba(texel[0], texel[1], texel[2], texel[3]), c); // generated, not left empty
    expectNoGLError("mip chain");
}

TEST_F(GLBindless, SwizzlesAndWrapModesFollowTheFlagWord)
{
    // stored is the texel as uploaded, sampled is what the shader must return after format
    // conversion, sRGB decoding and swizzle.
    struct Case
    {
        int formatIndex;
        quint32 extra;
        QRgb stored;
        QRgb sampled;
    };
    // For the two sRGB rows, 128 decodes to about 0.216, which is 55 of 255, and 200 decodes to
    // about 0.578, which is 147. In the last row that second channel supplies alpha, while green
    // and blue repeat red.
    const Case cases[] = {
        {3, 0, qRgba(100, 7, 8, 9), qRgba(100, 100, 100, 255)},                        // R8: grey, opaque
        {8, texflags::kGreenAsGrey, qRgba(10, 200, 30, 44), qRgba(200, 200, 200, 44)}, // green read as grey
        {8, 0, qRgba(10, 200, 30, 44), qRgba(10, 200, 30, 44)},                        // plain
        {10, 0, qRgba(10, 200, 0, 0), qRgba(10, 200, 0, 255)},                         // RG8: no swizzle
        {14, 0, qRgba(128, 0, 0, 0), qRgba(55, 55, 55, 255)},                          // SR8: decoded grey, opaque
        {15, 0, qRgba(128, 200, 0, 0), qRgba(55, 55, 55, 147)},                        // SRG8: grey with alpha in green
    };
    auto program = bindlessProgram(R"(
uniform uvec2 handle;
out vec4 colour;
void main() { colour = bindlessTexture2DArray(handle, vec3(0.5, 0.5, 0.0)); }
)");
    ASSERT_TRUE(program);
    GLOffscreenTarget target(8, 8);
    const BoundVertexArray vao;
    for (const Case& c : cases) {
        // Wrap indices 3 and 2 differ on purpose, so that swapped S and T would be noticed: they
        // must give clamp to border and mirrored repeat. The anisotropy field of 2 stands for 4
        // samples.
        const SBindlessTexture t = createBindlessTexture(
            describe(4, 4, texflags::make(1, 3, 2, c.formatIndex, 2, c.extra), solid(4, 4, 1, c.stored)));
        ASSERT_NE(t.handle, 0u);
        makeTextureHandlesResident(QVector<quint64>{t.handle});
        drawWithHandle(*program, t.handle);
        const QRgb got = target.pixel(3, 3);
        const int tolerance = c.formatIndex >= 14 ? 1 : 0; // sRGB decoding may round either way
        EXPECT_LE(std::abs(qRed(got) - qRed(c.sampled)), tolerance) << "format index " << c.formatIndex;
        EXPECT_LE(std::abs(qGreen(got) - qGreen(c.sampled)), tolerance) << "format index " << c.formatIndex;
        EXPECT_LE(std::abs(qBlue(got) - qBlue(c.sampled)), tolerance) << "format index " << c.formatIndex;
        EXPECT_LE(std::abs(qAlpha(got) - qAlpha(c.sampled)), tolerance) << "format index " << c.formatIndex;
        // These are read from the texture itself, not from the pool behind its handle; the
        // sampling coordinate lies inside the texture, so the drawn colour would not reveal a
        // wrong wrap mode.
        GLint wrap[2] = {};
        gl()->glGetTextureParameteriv(t.texture, GL_TEXTURE_WRAP_S, &wrap[0]);
        gl()->glGetTextureParameteriv(t.texture, GL_TEXTURE_WRAP_T, &wrap[1]);
        EXPECT_EQ(wrap[0], GL_CLAMP_TO_BORDER);
        EXPECT_EQ(wrap[1], GL_MIRRORED_REPEAT);
        // The flag word's anisotropy 4 is kept only where anisotropic sampling finishes (not on llvmpipe).
        GLfloat aniso = 0;
        gl()->glGetTextureParameterfv(t.texture, GL_TEXTURE_MAX_ANISOTROPY, &aniso);
        EXPECT_EQ(aniso, anisotropicFilteringUsable() ? 4.0f : 1.0f);
        if (bindless::substituteActive()) { // the pool the handle samples, bound at its slot's unit
            GLint pool = 0;
            // The binding query answers for the active unit, so the slot's unit is selected first.
            // Unit 0 is made active again afterwards so that later code does not bind to a pool's
            // unit by accident.
            gl()->glActiveTexture(GLenum(GL_TEXTURE0 + bindless::kFirstUnit + bindless::handleSlot(t.handle)));
            gl()->glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &pool);
            gl()->glActiveTexture(GL_TEXTURE0);
            ASSERT_NE(pool, 0);
            // The handle samples the pool, so checking the described texture alone would not show
            // which anisotropy the draw uses.
            gl()->glGetTextureParameterfv(GLuint(pool), GL_TEXTURE_MAX_ANISOTROPY, &aniso);
            EXPECT_EQ(aniso, anisotropicFilteringUsable() ? 4.0f : 1.0f);
        }
    }
    program->release();
    expectNoGLError("swizzles");
}

TEST_F(GLBindless, BlockCompressedLevelsAreUploadedAsBlocks)
{
    struct Case
    {
        int formatIndex;
        QByteArray block; // one 4 x 4 block whose texels all take the first endpoint
        QRgb sampled;
    };
    // The length 8 is passed explicitly because the blocks contain zero bytes, at which a plain C
    // string conversion would stop.
    const Case cases[] = {
        {7, QByteArray("\x00\xF8\x00\x00\x00\x00\x00\x00", 8), qRgba(255, 0, 0, 255)},     // DXT1 red
        {9, QByteArray("\xC8\x00\x00\x00\x00\x00\x00\x00", 8), qRgba(200, 200, 200, 255)}, // RGTC1: grey, opaque
    };
    // Layer 1 is sampled, so the result depends on the second block being placed 8 bytes into the
    // data.
    auto program = bindlessProgram(R"(
uniform uvec2 handle;
out vec4 colour;
void main() { colour = bindlessTexture2DArray(handle, vec3(0.5, 0.5, 1.0)); }
)");
    ASSERT_TRUE(program);
    GLOffscreenTarget target(8, 8);
    const BoundVertexArray vao;
    for (const Case& c : cases) {
        // Two layers of one block each; the second is sampled.
        const SBindlessTexture t = createBindlessTexture(
            describe(4, 4, texflags::make(2, 0, 0, c.formatIndex, 0, texflags::kCompressed), c.block + c.block));
        ASSERT_NE(t.handle, 0u);
        makeTextureHandlesResident(QVector<quint64>{t.handle});
        drawWithHandle(*program, t.handle);
        EXPECT_EQ(target.pixel(2, 2), c.sampled) << "format index " << c.formatIndex;
    }
    program->release();
    expectNoGLError("compressed");
}

TEST_F(GLBindless, StochasticTablesAndVectorTablesGetTheirTextureSizes)
{
    STextureDescription d;
    d.width = 256;
    d.height = 256;
    d.flags = texflags::make(2, 0, 0, 8);
    // 128 columns, 8 rows, 2 layers and 4 channels make 8192 floats, or 32768 bytes, for a
    // description of 256 x 256.
    QVector<float> table(128 * 8 * 2 * 4, 0.5f);
    // Skipping layer 0 passes 128 * 8 = 1024 texels, column 3 adds three, and four floats per
    // texel give index 4108. The readback at x 3, y 0, layer 1 finds 255 only if this layout is
    // kept, as the rest of the table is 0.5.
    table[4 * (128 * 8 + 3)] = 1.0f; // layer 1, row 0, column 3, red
    d.tableData = QByteArray(reinterpret_cast<const char*>(table.constData()), table.size() * 4);
    const SBindlessTexture s = createTextureStochastic(d);
    ASSERT_NE(s.handle, 0u);
    EXPECT_EQ(levelParameter(s.texture, 0, GL_TEXTURE_WIDTH), 128);
    EXPECT_EQ(levelParameter(s.texture, 0, GL_TEXTURE_HEIGHT), 8);
    EXPECT_EQ(levelParameter(s.texture, 0, GL_TEXTURE_DEPTH), 2);
    uchar texel[4] = {};
    gl()->glGetTextureSubImage(s.texture, 0, 3, 0, 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 4, texel);
    EXPECT_EQ(texel[0], 255);

    LogCapture log;
    STextureDescription shortTable = d;
    // One float short, 32764 bytes instead of 32768, which is the smallest shortfall in whole
    // floats.
    shortTable.tableData.chop(4);
    const SBindlessTexture none = createTextureStochastic(shortTable); // too little data: no read past the end
    EXPECT_EQ(none.texture, 0u);
    EXPECT_EQ(none.handle, 0u);
    EXPECT_EQ(log.count(QStringLiteral("createTextureStochastic error")), 1);

    STextureDescription v;
    v.flags = texflags::make(2, 0, 0, 0);
    // Six vectors shared by two layers give a width of 6 / 2 = 3, checked below.
    v.vectorData = QVector<QVector3D>(6, QVector3D(1, 2, 3));
    const SBindlessTexture vt = createTextureVectors(v);
    ASSERT_NE(vt.handle, 0u);
    EXPECT_EQ(levelParameter(vt.texture, 0, GL_TEXTURE_WIDTH), 3);
    EXPECT_EQ(levelParameter(vt.texture, 0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGB16F);
    STextureDescription noLayers = v;
    noLayers.flags = 0; // layer count 0: no division by zero, an error line
    EXPECT_EQ(createTextureVectors(noLayers).texture, 0u);
    EXPECT_EQ(log.count(QStringLiteral("createTextureVectors error")), 1);
    expectNoGLError("stochastic and vectors");
}

TEST_F(GLBindless, ShortLevelDataIsNotUploaded)
{
    LogCapture log;
    // A 16 x 16 RGBA8 level needs 1024 bytes and gets 100.
    STextureDescription d = describe(16, 16, texflags::make(1, 0, 0, 8), QByteArray(100, 'x'));
    const SBindlessTexture t = createBindlessTexture(d);
    EXPECT_NE(t.texture, 0u); // the texture exists, the short level was skipped
    EXPECT_EQ(log.count(QStringLiteral("not uploaded")), 1);
    expectNoGLError("short level");
}

TEST_F(GLBindless, ResidencyReleaseAndSlotExhaustion)
{
    const quint32 flags = texflags::make(1, 0, 0, 8);
    SBindlessTexture a = createBindlessTexture(describe(4, 4, flags, solid(4, 4, 1, 0xFF000000)));
    ASSERT_NE(a.handle, 0u);
    // Creating a texture yields a handle but does not make it resident; that takes the separate
    // call below.
    EXPECT_FALSE(ext()->glIsTextureHandleResidentARB(a.handle));
    QHash<int, quint64> set;
    set.insert(1, a.handle);
    set.insert(2, 0); // ignored
    makeTextureHandlesResident(set);
    EXPECT_TRUE(ext()->glIsTextureHandleResidentARB(a.handle));
    makeTextureHandlesNonResident(set); // deliberately nothing
    EXPECT_TRUE(ext()->glIsTextureHandleResidentARB(a.handle));

    // The layer is read before the release, which clears both the texture name and the handle.
    const int layer = bindless::handleLayer(a.handle);
    releaseBindlessTexture(a);
    EXPECT_EQ(a.texture, 0u);
    EXPECT_EQ(a.handle, 0u);
    // The same size and format as the released texture, so it is served from the same pool and
    // takes the free layer.
    const SBindlessTexture b = createBindlessTexture(describe(4, 4, flags, solid(4, 4, 1, 0xFF000000)));
    EXPECT_EQ(bindless::handleLayer(b.handle), layer); // the layer was given back and reused

    // Every distinct size needs its own pool; the 2D-array units run out after the budget.
    LogCapture log;
    // Starts at 1 for the 4 x 4 pool that b already occupies. With N units, the loop asks for N
    // more shapes: N - 1 succeed, bringing the count to N, and the last finds no unit and logs the
    // single expected error.
    int made = 1;
    QVector<SBindlessTexture> made2D;
    for (int size = 5; size < 5 + bindless::kBudget[bindless::Kind2DArray].slotCount; ++size) {
        const SBindlessTexture t = createBindlessTexture(describe(size, size, flags, solid(size, size, 1, 0xFFFFFFFF)));
        made += t.handle ? 1 : 0;
        made2D.append(t);
    }
    EXPECT_EQ(made, bindless::kBudget[bindless::Kind2DArray].slotCount);
    EXPECT_EQ(log.count(QStringLiteral("create bindless Texture error")), 1);
    // A texture deleted directly (not released) gives its layers back when room is needed, and its empty pool
    // gives its unit to the next shape.
    gl()->glDeleteTextures(1, &made2D[3].texture);
    const SBindlessTexture late = createBindlessTexture(describe(40, 40, flags, solid(40, 40, 1, 0xFFFFFFFF)));
    EXPECT_NE(late.handle, 0u);
    EXPECT_EQ(bindless::handleSlot(late.handle), bindless::handleSlot(made2D[3].handle));
    expectNoGLError("residency");
}

// Without a bindless loader (no handle entry in the table) the texture is still made as described and returned
// with handle 0 after the error line; the callers decide.
TEST_F(GLBindless, WithoutHandlesTheTextureIsStillCreated)
{
    // A default table stands in for a context without the handle entry points. It is a local, so
    // the saved table must be put back before this test returns.
    SGLExtensionTable empty;
    SGLExtensionTable* saved = currentGLExtensions();
    setCurrentGLExtensions(&empty);
    LogCapture log;
    SBindlessTexture t = createBindlessTexture(describe(
        64, 32, texflags::make(3, 1, 0, 3, 0, texflags::kGenerateMipmaps), solid(64, 32, 3, qRgba(9, 8, 7, 6)), 0));
    // Restored before the first ASSERT, because a failing ASSERT leaves the function at once and
    // would keep the current table pointing at a dead local.
    setCurrentGLExtensions(saved);
    ASSERT_NE(t.texture, 0u);
    EXPECT_EQ(t.handle, 0u);
    EXPECT_EQ(log.count(QStringLiteral("create bindless Texture error")), 1);
    GLint levels = 0;
    gl()->glGetTextureParameteriv(t.texture, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
    // 64 halves six times down to 1, so the chain has 7 levels; level 6 is 1 x 1, the 32-texel
    // height having reached 1 one level earlier.
    EXPECT_EQ(levels, 7);
    EXPECT_EQ(levelParameter(t.texture, 0, GL_TEXTURE_DEPTH), 3);
    GLint swizzle[4] = {};
    gl()->glGetTextureParameteriv(t.texture, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    // The single red channel is repeated in green and blue and alpha reads as one, the same
    // swizzle the handle path shows for this format index.
    EXPECT_EQ(swizzle[0], GL_RED);
    EXPECT_EQ(swizzle[1], GL_RED);
    EXPECT_EQ(swizzle[2], GL_RED);
    EXPECT_EQ(swizzle[3], GL_ONE);
    uchar texel = 0;
    gl()->glGetTextureSubImage(t.texture, 6, 0, 0, 2, 1, 1, 1, GL_RED, GL_UNSIGNED_BYTE, 1, &texel);
    EXPECT_EQ(texel, 9); // level 6 of layer 2 generated
    gl()->glDeleteTextures(1, &t.texture);
    expectNoGLError("plain texture");
}

TEST_F(GLBindless, HeaderCompilesInEveryStageThatSamples)
{
    const QByteArray header = QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/bindless.glsl"));
    // The programs are just built, never run, so one handle uniform can feed lookups of different
    // texture kinds. A header function relying on fragment-only features such as derivatives would
    // fail to compile here.
    const QByteArray compute = header + R"(
layout(local_size_x = 8) in;
layout(std430, binding = 0) buffer Out { vec4 values[]; };
uniform uvec2 h;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    values[i] = bindlessTexture2DArrayLod(h, vec3(0.5, 0.5, 0.0), 0.0) + bindlessTexture1DArray(h, vec2(0.5, 0.0))
              + vec4(bindlessTexelFetchU2D(h, ivec2(0), 0)) + bindlessTexture3D(h, vec3(0.5));
}
)";
    EXPECT_TRUE(buildGLProgram({{QOpenGLShader::Compute, compute}}));
    const QByteArray vertex = header + R"(
uniform uvec2 h;
void main() { gl_Position = bindlessTexture2DLod(h, vec2(0.5), 0.0) + bindlessTextureCube(h, vec3(1.0, 0.0, 0.0)); }
)";
    // The fragment stage includes the header without calling it, so unused lookups must compile
    // too; the linked pair also declares the slot arrays in both stages.
    const QByteArray fragment = header + "out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    EXPECT_TRUE(buildGLProgram({{QOpenGLShader::Vertex, vertex}, {QOpenGLShader::Fragment, fragment}}));
}

// The resource thread creates textures in its own context that shares the view's; the view samples them through
// the handles once the upload fence has passed.
TEST_F(GLBindless, TexturesMadeOnASharedWorkerContextSampleOnTheView)
{
    // Take the slots of the view's context first, so that the worker's pool must be bound here anew.
    const SBindlessTexture first =
        createBindlessTexture(describe(4, 4, texflags::make(1, 0, 0, 8), solid(4, 4, 1, qRgba(1, 2, 3, 255))));
    makeTextureHandlesResident(QVector<quint64>{first.handle});

    GLTestWorker worker(glContext()->context());
    ASSERT_TRUE(worker.isValid());
    quint64 handle = 0;
    GLsync fence = nullptr;
    bool loaded = false;
    // The lambda writes to locals by reference, and they are read after run has returned. Results
    // are checked back on this thread, where a failing ASSERT ends the whole test and not just the
    // lambda.
    ASSERT_TRUE(worker.run([&]() {
        // The worker's own table is published on its own thread while its context is current.
        EXPECT_EQ(currentGLExtensions(), worker.context().extensions());
        loaded = loadARBBindlessTexture();
        handle =
            createBindlessTexture(describe(8, 2, texflags::make(1, 0, 0, 8), solid(8, 2, 1, qRgba(9, 99, 199, 255))))
                .handle;
        fence = currentGLFunctions()->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // The fence must be flushed by the context that made it. The flush bit of the wait below
        // acts on the waiting context, so without this call the view could wait for a fence that
        // was never submitted.
        currentGLFunctions()->glFlush();
    }));
    glContext()->makeCurrent(); // the fixture's pointers were never touched by the worker (per-thread)
    EXPECT_EQ(currentGLExtensions(), ext());
    ASSERT_TRUE(loaded);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(fence, nullptr);
    // The timeout is in nanoseconds: 10,000,000,000 is ten seconds, so a stalled worker fails the
    // test instead of hanging it.
    EXPECT_NE(gl()->glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 10000000000ull),
              static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    gl()->glDeleteSync(fence);
    // 8 x 2 and 4 x 4 are different shapes and cannot share a pool, which forces a slot that the
    // view has not bound so far.
    EXPECT_NE(bindless::handleSlot(handle), bindless::handleSlot(first.handle));

    // Texture unit bindings belong to a context and are not shared, so residency is requested
    // here, on the context that draws.
    makeTextureHandlesResident(QVector<quint64>{handle});
    auto program = bindlessProgram(R"(
uniform uvec2 handle;
out vec4 colour;
void main() { colour = bindlessTexture2D(handle, vec2(0.5)); }
)");
    ASSERT_TRUE(program);
    GLOffscreenTarget target(8, 8);
    const BoundVertexArray vao;
    drawWithHandle(*program, handle);
    program->release();
    EXPECT_EQ(target.pixel(4, 4), qRgba(9, 99, 199, 255));
    expectNoGLError("worker textures");
}

// ---------------------------------------------------------------- image helpers (no GL)

TEST(ImageHelpers, PremultiplyAlpha)
{
    struct Case
    {
        QImage::Format format;
        bool srgb;
        QRgb in;
        QRgb out;
    };
    // Without sRGB, 255 * 128 / 255 is 128. With it, the multiplication is done on linear light
    // and encoded again: half the light becomes 188. Zero alpha clears the colour, full alpha
    // keeps it, and an already premultiplied image is not multiplied twice, which would turn 100
    // into 50. In the last row 51 * 51 / 255 = 10.2 rounds to 10.
    const Case cases[] = {
        {QImage::Format_ARGB32, false, qRgba(255, 255, 255, 128), qRgba(128, 128, 128, 128)},
        {QImage::Format_ARGB32, true, qRgba(255, 255, 255, 128), qRgba(188, 188, 188, 128)},
        {QImage::Format_ARGB32, false, qRgba(200, 100, 0, 0), qRgba(0, 0, 0, 0)},
        {QImage::Format_ARGB32, true, qRgba(10, 20, 30, 255), qRgba(10, 20, 30, 255)},
        {QImage::Format_ARGB32_Premultiplied, false, qRgba(100, 100, 100, 128), qRgba(100, 100, 100, 128)},
        {QImage::Format_RGBA8888, false, qRgba(255, 0, 51, 51), qRgba(51, 0, 10, 51)},
    };
    for (const Case& c : cases) {
        QImage image(2, 1, c.format);
        // Write raw pixels so that premultiplied formats keep exactly the given bytes.
        for (int x = 0; x < 2; ++x) {
            // RGBA8888 is defined by byte order in memory, whereas the ARGB32 formats store a
            // native 32-bit QRgb, so the two need different raw access.
            if (c.format == QImage::Format_RGBA8888) {
                uchar* p = image.scanLine(0) + 4 * x;
                p[0] = uchar(qRed(c.in));
                p[1] = uchar(qGreen(c.in));
                p[2] = uchar(qBlue(c.in));
                p[3] = uchar(qAlpha(c.in));
            } else {
                reinterpret_cast<QRgb*>(image.scanLine(0))[x] = c.in;
            }
        }
        premultiplyAlpha(image, c.srgb);
        for (int x = 0; x < 2; ++x) {
            QRgb got;
            // Read raw as well, because QImage::pixel would undo the premultiplication and hide
            // the stored bytes.
            if (c.format == QImage::Format_RGBA8888) {
                const uchar* p = image.constScanLine(0) + 4 * x;
                got = qRgba(p[0], p[1], p[2], p[3]);
            } else {
                got = reinterpret_cast<const QRgb*>(image.constScanLine(0))[x];
            }
            EXPECT_EQ(got, c.out) << "format " << c.format << " srgb " << c.srgb << std::hex << " in " << c.in;
        }
    }
    // Formats that are not 32-bit colour-then-alpha are left untouched.
    QImage rgb(1, 1, QImage::Format_RGB888);
    rgb.fill(QColor(1, 2, 3));
    // The copy shares its pixels with rgb until one of them is written; a write through QImage
    // detaches first, so before keeps the old contents for the comparison.
    const QImage before = rgb;
    premultiplyAlpha(rgb, false);
    EXPECT_EQ(rgb, before);
}

TEST(ImageHelpers, LinearizeAndPackedColours)
{
    QImage image(1, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(255, 188, 0, 77));
    // With the flag set the image must stay as it is; decoding here as well would apply the curve
    // twice.
    linearizeImage(image, true); // the sRGB target decodes by itself
    EXPECT_EQ(image.pixel(0, 0), qRgba(255, 188, 0, 77));
    linearizeImage(image, false);
    // 188 decodes to about 0.50, which is 128 of 255. The end points 0 and 255 map to themselves,
    // and alpha is not colour and is not decoded.
    EXPECT_EQ(image.pixel(0, 0), qRgba(255, 128, 0, 77)); // 188 is about half the light; alpha unchanged
    QImage grey(1, 1, QImage::Format_Grayscale8);
    grey.scanLine(0)[0] = 188;
    linearizeImage(grey, false);
    EXPECT_EQ(grey.constScanLine(0)[0], 128);

    // The first float is blue and the last red, so this is full red, half green and no blue. A
    // missing swap would exchange the 255 and the 0 tested below.
    const float bgr[3] = {0.0f, 0.5f, 1.0f};
    EXPECT_EQ(rgbaFromBgrFloats(bgr, 1.0f), QColor::fromRgbF(1.0, 0.5, 0.0, 1.0).rgba());
    EXPECT_EQ(qRed(rgbaFromBgrFloats(bgr, 0.25f)), 255);
    EXPECT_EQ(qBlue(rgbaFromBgrFloats(bgr, 0.25f)), 0);
    EXPECT_EQ(qAlpha(rgbaFromBgrFloats(bgr, 0.25f)), QColor::fromRgbF(0, 0, 0, 0.25).alpha());
}

// The GLSL side declares the slot arrays at the units and counts the substitute binds.
TEST(BindlessHeader, SlotArraysMatchTheUnitBudget)
{
    const QString header = QString::fromUtf8(readFileBytes(QStringLiteral(":/gl/bindless.glsl")));
    // The rows stand in order of ascending units, because the loop below compares each kind's
    // first unit with a running total.
    const struct
    {
        bindless::Kind kind;
        const char* declaration;
    } kinds[] = {
        {bindless::Kind2DArray, "sampler2DArray bindlessSlots2DArray"},
        {bindless::Kind2D, "sampler2D bindlessSlots2D"},
        {bindless::Kind3D, "sampler3D bindlessSlots3D"},
        {bindless::KindCube, "samplerCube bindlessSlotsCube"},
        {bindless::KindCubeArray, "samplerCubeArray bindlessSlotsCubeArray"},
        {bindless::Kind1DArray, "sampler1DArray bindlessSlots1DArray"},
        {bindless::KindU2DArray, "usampler2DArray bindlessSlotsU2DArray"},
        {bindless::KindU2D, "usampler2D bindlessSlotsU2D"},
    };
    // The 2D-array kind's count is a define (a measurement may declare fewer units) whose default is the budget's.
    EXPECT_TRUE(header.contains(QStringLiteral("#define BINDLESS_2D_ARRAY_SLOTS %1\n")
                                    .arg(bindless::kBudget[bindless::Kind2DArray].slotCount)));
    int total = 0;
    for (const auto& k : kinds) {
        const QString count = k.kind == bindless::Kind2DArray ? QStringLiteral("BINDLESS_2D_ARRAY_SLOTS")
                                                              : QString::number(bindless::kBudget[k.kind].slotCount);
        // The comparison is textual, so spacing in the header matters too. firstUnit is relative
        // to the substitute's own range, hence the added kFirstUnit.
        const QString expected = QStringLiteral("layout(binding = %1) uniform %2[%3];")
                                     .arg(bindless::kFirstUnit + bindless::kBudget[k.kind].firstUnit)
                                     .arg(QLatin1String(k.declaration))
                                     .arg(count);
        EXPECT_TRUE(header.contains(expected)) << expected.toStdString();
        // Each kind must begin exactly where the previous one ended, which rules out both
        // overlapping slot arrays and unused gaps.
        EXPECT_EQ(bindless::kBudget[k.kind].firstUnit, total) << k.declaration;
        total += bindless::kBudget[k.kind].slotCount;
    }
    EXPECT_EQ(total, bindless::kUnitCount);
    // The range ends at unit 191, so moving its start or enlarging a kind's count has to be
    // balanced elsewhere.
    EXPECT_EQ(bindless::kFirstUnit + bindless::kUnitCount, 192);
}

TEST(ImageHelpers, FlagWordTables)
{
    // The larger side decides the count, and halving rounds down: 300, 150, 75, 37, 18, 9, 4, 2, 1
    // makes nine levels, whatever the 7 does.
    EXPECT_EQ(fullMipLevelCount(1024, 512), 11);
    EXPECT_EQ(fullMipLevelCount(1, 1), 1);
    EXPECT_EQ(fullMipLevelCount(300, 7), 9);
    EXPECT_EQ(textureFormatOfIndex(0), static_cast<GLenum>(GL_SRGB8_ALPHA8));
    EXPECT_EQ(textureFormatOfIndex(9), static_cast<GLenum>(GL_COMPRESSED_RED_RGTC1));
    EXPECT_EQ(textureFormatOfIndex(15), static_cast<GLenum>(GL_SRG8_EXT));
    EXPECT_EQ(textureChannelsOfIndex(11), 2);
    EXPECT_EQ(textureWrapOfIndex(3), static_cast<GLenum>(GL_CLAMP_TO_BORDER));
    // Pins the packing of the flag word: layers in bits 0 to 7, the wrap indices in bits 8 to 10
    // and 11 to 13, the format index in bits 14 to 17, anisotropy in bits 18 to 20 and the mipmap
    // flag at bit 21. These arguments give 0x2F1105 in the low 22 bits. All values differ, so
    // exchanged fields are caught.
    const quint32 f = texflags::make(5, 1, 2, 12, 3, texflags::kGenerateMipmaps);
    EXPECT_EQ(f & 0xFF, 5u);
    EXPECT_EQ((f >> 8) & 7, 1u);
    EXPECT_EQ((f >> 11) & 7, 2u);
    EXPECT_EQ((f >> 14) & 15, 12u);
    EXPECT_EQ((f >> 18) & 7, 3u);
    EXPECT_TRUE(f & (1u << 21));
}

VIEWER_GL_TEST_MAIN()
