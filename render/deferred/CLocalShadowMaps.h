#pragma once

#include "app/GLObject.h"

#include <QVector2D>

#include <functional>

// Shadow maps of local lights: each map is drawn as multisampled standard depth (LESS, -1..1) of the casters near
// its light inside an any-samples-passed query, then resolved into the light's own RGBA32F moments texture with the
// renderer's compute resolve under conditional rendering on that query, so a map that no caster reached keeps the
// moments of the farthest depth it was cleared to. The caster draws (programs, instance buffers, commands) belong to
// the object renderer and come as a callback.
class CLocalShadowMaps
{
public:
    static constexpr int kDefaultSize = 256;
    static constexpr int kDefaultMaxMaps = 28;

    explicit CLocalShadowMaps(int size = kDefaultSize, int maxMaps = kDefaultMaxMaps);
    ~CLocalShadowMaps();
    CLocalShadowMaps(const CLocalShadowMaps&) = delete;
    CLocalShadowMaps& operator=(const CLocalShadowMaps&) = delete;

    // The depth target, its array view, framebuffer and query (samples clamped to the context).
    bool initialize(int samples);
    void releaseGL();
    int size() const { return m_size; }
    int maxMaps() const { return m_maxMaps; }

    // The whole pass: begin, one map per local shadow slot up to the cap (more are logged once and left out), end.
    // momentsOf(i) is slot i's moments texture, drawCasters(i) draws its casters.
    void render(int count, const std::function<GLuint(int)>& momentsOf, GLuint resolveProgram,
                const QVector2D& exponents, const std::function<void(int)>& drawCasters);

    // Sets the caster state (framebuffer, viewport, standard depth, colour writes off, alpha-to-coverage on).
    void begin();
    // One map: drawCasters(index) draws into the bound target; the result goes to momentsTexture (RGBA32F, size x
    // size, mipmapped) through resolveProgram (shadowResolve.csh) with the given EVSM exponents.
    void renderMap(int index, GLuint momentsTexture, GLuint resolveProgram, const QVector2D& exponents,
                   const std::function<void(int)>& drawCasters);
    // Restores the scene's reversed depth state.
    void end();

    GLuint depthTexture() const { return m_depth; }
    GLuint framebuffer() const { return m_fbo; }

private:
    int m_size;
    int m_maxMaps;
    bool m_warnedCap = false;
    GLTexture m_depth, m_depthView;
    GLFramebuffer m_fbo;
    GLQuery m_query;
};
