// Terrain-intersection and screen-ray queries: the helpers of SceneQueries.h (the steps built on them are
// CSceneQueries).
#include "scene3d/SceneQueries.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace rayquery
{
namespace
{
// This is 180 / pi: angles are divided by it to get radians and multiplied by it to get degrees.
constexpr double kDegrees = 57.29577951308232;
constexpr double kUnitTolerance = 1e-12;

// Normalised unless already of unit length or (near) zero, as the local frame wants it.
Vector3D unitOrSame(const Vector3D& v)
{
    // Both tests work on the squared length, so the near-zero limit is squared too: a vector
    // shorter than 1e-12 comes back as it is instead of being divided by almost nothing. A NaN
    // passes neither test and stays NaN through the division, which queryFor catches.
    const double len2 = v.lengthSquared();
    if (len2 < kUnitTolerance * kUnitTolerance || std::fabs(len2 - 1.0) <= kUnitTolerance)
        return v;
    return v / std::sqrt(len2);
}
} // namespace

Vector3D geodeticToGeocentric(double latitudeDeg, double longitudeDeg, double altitudeM)
{
    const double lat = latitudeDeg / kDegrees;
    const double lon = longitudeDeg / kDegrees;
    // The factor is 1 / 6371000, so an altitude of 6371 m gives r = 1.001. Latitude 0, longitude 0
    // lies on +z, longitude 90 on +x and the north pole on +y.
    const double r = altitudeM * 1.5696123057604772e-7 + 1.0;
    return Vector3D(std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)) * r;
}

void geocentricToGeodetic(const Vector3D& p, double* latitudeDeg, double* longitudeDeg, double* altitudeM)
{
    const double r = p.length();
    // Written as a negated comparison so that a NaN length also takes this branch. Further down,
    // the clamp keeps a ratio that rounding pushed just past 1 from turning asin into NaN.
    if (!(r > 0.0)) {
        *latitudeDeg = *longitudeDeg = *altitudeM = 0.0;
        return;
    }
    *latitudeDeg = std::asin(std::clamp(p.y / r, -1.0, 1.0)) * kDegrees;
    *longitudeDeg = std::atan2(p.x, p.z) * kDegrees;
    *altitudeM = (r - 1.0) * kEarthRadiusMetres;
}

Vector3D rayDirection(const Vector3D& start, double headingDeg, double pitchDeg)
{
    const Vector3D up = unitOrSame(start);
    // At a pole this product is shorter than the tolerance and stays practically zero, and so does
    // north. A pitch of -30 there leaves up * -0.5, which the last line normalises to straight
    // down; a level ray leaves nothing.
    const Vector3D east = unitOrSame(crossProduct(Vector3D(0.0, 1.0, 0.0), up));
    const Vector3D north = crossProduct(up, east);
    const double h = headingDeg / kDegrees;
    const double p = pitchDeg / kDegrees;
    const Vector3D local(std::cos(p) * std::sin(h), std::cos(p) * std::cos(h), std::sin(p));
    return unitOrSame(east * local.x + north * local.y + up * local.z);
}

SRayIntersectionQuery queryFor(const SVisualTerrainIntersectionRequest& request)
{
    SRayIntersectionQuery q;
    q.id = request.requestId;
    q.start = geodeticToGeocentric(request.latitude, request.longitude, request.altitude);
    // Needs q.start to be set already, because the local frame is built there; angle1 is taken as
    // the heading and angle2 as the pitch.
    q.direction = rayDirection(q.start, request.angle1, request.angle2);
    // A direction that is not a unit vector (a level ray at a pole, a NaN angle) has nothing to test.
    if (!(std::fabs(q.direction.length() - 1.0) < 1e-6))
        q.direction = Vector3D();
    // A zeroed direction is the mark that answerFor turns into a miss, whatever distance it is
    // given.
    return q;
}

SRayCamera rayCamera(const SRayIntersectionQuery& query)
{
    SRayCamera c;
    const Vector3D& d = query.direction;
    Vector3D up = unitOrSame(query.start);
    // lookAt needs an up vector that is not parallel to the view direction. Above 0.9 the ray is
    // within about 26 degrees of the vertical, so another vector is used: a vertical of (0, 0, 1)
    // gives (0.707, 0.707, 0).
    if (std::fabs(dotProduct(up, d)) > 0.9)
        up = unitOrSame(Vector3D(up.z, up.z, -up.x - up.y));
    c.view.setToIdentity();
    c.view.lookAt(query.start, query.start + d * kRayLength, up);
    // The near plane lies at the ray's start and the far plane at its reach, so clipping limits
    // the hits to the ray itself.
    c.projection.ortho(-kHalfWidth, kHalfWidth, -kHalfWidth, kHalfWidth, 0.0, kRayLength);
    return c;
}

void writeRayCamera(SCameraBlock& block, const SRayCamera& camera)
{
    // The view matrix is not written here: it reaches the shaders through tileToCamera in each
    // tile record.
    camera.projection.copyToFloats(block.projectionMatrix);
    block.nearPlane = 0.0f;
    block.farPlane = 1.0f;
    block.unitsToMeters = float(kEarthRadiusMetres);
    block.metersToUnits = float(1.0 / kEarthRadiusMetres);
    block.viewport[0] = block.viewport[1] = 0;
    block.viewport[2] = block.viewport[3] = 1;
}

int writeRayTileRecords(STileRecord* records, int capacity, const QList<STile3D_2>& tiles, const Matrix4x4D& view)
{
    int n = 0;
    for (const STile3D_2& tile : tiles) {
        if (n >= capacity)
            break;
        STileRecord& r = records[n++];
        // May be null for a tile without a cache entry; the record then carries only its mask bits
        // and layer 0.
        const CachedTile_2* own = tile.tile().get();
        r.level = tile.level;
        // The low four bits are the quadrant mask. A full mask on a tile with both the water bit
        // and the 0x20 flag gives 0x108F.
        quint32 flag = tile.mask & 0x0Fu;
        if (own && (own->contentFlags & 0x80u))
            flag |= 0x80u;
        if (own && (own->flags & 0x20u))
            flag |= 0x1000u;
        r.visibilityFlag = flag;
        r.lodCount = 1;
        r.ij0[0] = qint32(tile.x);
        r.ij0[1] = qint32(tile.y);
        const Vector3D origin = tile.origin();
        r.origin[0] = origin.x;
        r.origin[1] = origin.y;
        r.origin[2] = origin.z;
        r.originPad = 1.0;
        // The view and the tile origin are combined in double, and only the result is narrowed.
        // Near 1.0 a float steps by up to 1.2e-7 Earth radii, about 0.8 m, which is wider than the
        // 0.2 m square of the test.
        Matrix4x4D toCamera = view;
        toCamera.translate(origin);
        toCamera.copyToFloats(r.tileToCamera);
        // A negative slot is written as layer 0.
        r.lodLayers[0] = own ? std::max(own->slot, 0) : 0;
    }
    // Can be smaller than the list when capacity runs out, so the draw's tileCount has to come
    // from this value.
    return n;
}

SVisualTerrainAnswer missFor(quint32 id)
{
    SVisualTerrainAnswer a;
    a.requestId = id;
    return a;
}

SVisualTerrainAnswer answerFor(const SRayIntersectionQuery& query, float distance, uint material)
{
    // The pick target is cleared to distance 0; the orthographic box ends at the ray's reach.
    const bool hit = std::isfinite(distance) && distance > 0.0f && double(distance) <= kRayLength * (1.0 + 1e-6)
                     && query.direction != Vector3D();
    // The finite check drops NaN and infinity. The slack of 1e-6, half a metre at 500 km, accepts
    // a hit at the very end whose float distance was rounded slightly upwards.
    if (!hit)
        return missFor(query.id);
    SVisualTerrainAnswer a;
    a.requestId = query.id;
    double lat = 0.0, lon = 0.0, alt = 0.0;
    // Start and distance are both in Earth radii and the direction has unit length, so the hit
    // point is a plain sum.
    geocentricToGeodetic(query.start + query.direction * double(distance), &lat, &lon, &alt);
    a.latitude = lat;
    a.longitude = lon;
    a.height = float(alt);
    // Only the low byte of the material is kept: 0x0105 gives 5.
    a.surfaceFlag = quint8(material & 0xFFu);
    a.valid = 1;
    return a;
}

QPointF normalisedScreenPoint(const QPoint& pixel, const QSize& viewport)
{
    // At least 1, so that an empty viewport does not divide by zero.
    const double w = std::max(1, viewport.width());
    const double h = std::max(1, viewport.height());
    // Takes the pixel's centre and turns y upwards: row 0 of a 100-pixel-high viewport gives
    // 0.995.
    return QPointF((pixel.x() + 0.5) / w, (h - pixel.y() - 1.0 + 0.5) / h);
}

QPoint depthTexel(const QPointF& normalised, const QSize& depthSize)
{
    // Negative and NaN products give texel 0, and 1.0 on a size of 256 gives 255 rather than 256.
    // A size of zero also gives 0.
    const auto texel = [](double t, int size) {
        const double v = std::floor(t * size);
        if (!(v > 0.0))
            return 0;
        return int(std::min(v, double(std::max(size, 1) - 1)));
    };
    return QPoint(texel(normalised.x(), depthSize.width()), texel(normalised.y(), depthSize.height()));
}

GLProgram buildIntersectionProgram()
{
    return CShaderProgramBuilder(QStringLiteral("intersection"))
        .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/intersection.csh"))
        .build();
}

GLTexture runRayTest(const SRayTestDraw& d)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // Leaves before any GL state is touched, also when no context is current or there are no
    // tiles.
    if (!f || !d.depthProgram || !d.intersectionProgram || !d.pickFramebuffer || !d.pickColor || !d.cameraBuffer
        || !d.tileBuffer || d.tileCount <= 0)
        return GLTexture();

    // What the test changes, to put back afterwards.
    GLint framebuffer = 0, viewport[4] = {}, clipOrigin = GL_LOWER_LEFT, clipDepth = GL_NEGATIVE_ONE_TO_ONE;
    GLint depthFunc = GL_LESS, frontFace = GL_CCW, cullMode = GL_BACK;
    GLboolean colourMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE}, depthMask = GL_TRUE;
    GLfloat depthRange[2] = {0.0f, 1.0f};
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    f->glGetIntegerv(GL_VIEWPORT, viewport);
    f->glGetIntegerv(GL_CLIP_ORIGIN, &clipOrigin);
    f->glGetIntegerv(GL_CLIP_DEPTH_MODE, &clipDepth);
    f->glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    f->glGetIntegerv(GL_FRONT_FACE, &frontFace);
    f->glGetIntegerv(GL_CULL_FACE_MODE, &cullMode);
    f->glGetBooleanv(GL_COLOR_WRITEMASK, colourMask);
    f->glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    f->glGetFloatv(GL_DEPTH_RANGE, depthRange);
    const GLenum switches[] = {GL_DEPTH_TEST, GL_DEPTH_CLAMP, GL_CULL_FACE, GL_BLEND, GL_STENCIL_TEST, GL_MULTISAMPLE};
    GLboolean enabled[6];
    for (int i = 0; i < 6; ++i)
        enabled[i] = f->glIsEnabled(switches[i]);

    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, d.pickFramebuffer);
    f->glViewport(0, 0, 1, 1);
    // Clears obey the write masks, so the masks are opened first; otherwise a channel masked by an
    // earlier pass would keep its old value.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDepthMask(GL_TRUE);
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glDepthRange(0.0, 1.0);
    const GLuint zero[4] = {0, 0, 0, 0};
    const GLfloat one = 1.0f;
    // The target holds unsigned integers, hence the uiv form. Zero is what remains when no terrain
    // is drawn, and answerFor reads a distance of 0 as a miss.
    f->glClearBufferuiv(GL_COLOR, 1, zero);
    f->glClearBufferfv(GL_DEPTH, 0, &one);
    // View-space z and the material word only.
    f->glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    f->glEnable(GL_DEPTH_TEST);
    // With depth cleared to 1, the smaller depth wins, which leaves the terrain nearest to the
    // ray's start.
    f->glDepthFunc(GL_LEQUAL);
    // No depth clamp: terrain behind the ray's start or beyond its reach must not cover the nearest hit.
    f->glDisable(GL_DEPTH_CLAMP);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_BLEND);
    f->glEnable(GL_CULL_FACE);
    f->glCullFace(GL_BACK);
    f->glFrontFace(GL_CCW);

    if (d.maps && d.mapCount > 0)
        f->glBindTextures(0, d.mapCount, d.maps);
    if (d.waterBuffer && d.waterEntries > 0)
        f->glBindBufferRange(GL_UNIFORM_BUFFER, 12, d.waterBuffer, 0, GLsizeiptr(16) * d.waterEntries);
    f->glBindBufferRange(GL_UNIFORM_BUFFER, 0, d.cameraBuffer, 0, GLsizeiptr(sizeof(SCameraBlock)));
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, d.tileBuffer, 0, GLsizeiptr(sizeof(STileRecord)) * d.tileCount);
    f->glUseProgram(d.depthProgram);
    if (d.vertexArray)
        f->glBindVertexArray(d.vertexArray);
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    // Each patch has a single vertex and each tile takes 8 patches, so 3 tiles draw 24.
    f->glDrawArrays(GL_PATCHES, 0, 8 * d.tileCount);
    f->glBindVertexArray(0);

    GLTexture result = GLTexture::create(GL_TEXTURE_1D);
    f->glTextureStorage1D(result, 1, GL_RG32F, 1);
    // Bound only after the draw, since a long map list may use this unit too. Uniform block 12 is
    // a separate set of bindings and does not clash.
    f->glBindTextureUnit(12, d.pickColor);
    f->glBindImageTexture(0, result, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RG32F);
    f->glUseProgram(d.intersectionProgram);
    f->glDispatchCompute(1, 1, 1);
    // Makes the shader's image write visible to a later glGetTexImage. Sampling the texture in a
    // shader would need a different barrier bit.
    f->glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
    f->glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RG32F);
    f->glUseProgram(0);

    // Only the draw binding was changed, so the read framebuffer needs no restoring.
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(framebuffer));
    f->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    f->glClipControl(GLenum(clipOrigin), GLenum(clipDepth));
    f->glDepthRange(depthRange[0], depthRange[1]);
    f->glDepthFunc(GLenum(depthFunc));
    f->glFrontFace(GLenum(frontFace));
    f->glCullFace(GLenum(cullMode));
    f->glColorMask(colourMask[0], colourMask[1], colourMask[2], colourMask[3]);
    f->glDepthMask(depthMask);
    for (int i = 0; i < 6; ++i) {
        if (enabled[i])
            f->glEnable(switches[i]);
        else
            f->glDisable(switches[i]);
    }
    return result;
}

GLTexture copyDepthTexel(GLuint depthArray, int layer, const QPoint& texel)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f || !depthArray)
        return GLTexture();
    GLTexture result = GLTexture::create(GL_TEXTURE_1D);
    f->glTextureStorage1D(result, 1, GL_R32F, 1);
    // Copies on the GL side without a framebuffer or shader; the layer goes in as the source z.
    // Nothing is clamped here, so the texel must already lie inside the texture, as depthTexel
    // ensures for the size it is given.
    f->glCopyImageSubData(depthArray, GL_TEXTURE_2D_ARRAY, 0, texel.x(), texel.y(), layer, result, GL_TEXTURE_1D, 0, 0,
                          0, 0, 1, 1, 1);
    return result;
}
} // namespace rayquery
