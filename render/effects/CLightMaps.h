// Light maps. Object light maps: the lights of one static object type are rendered once into a 128 x 128 footprint
// of the illuminance they cast on the ground within 50 m, stored in one layer (slot) of a 256-layer array (not
// sparse: the view has no sparse textures); the light records of a terrain tile stamp them by slot into the tile's
// light-map layer (the surface-map processor's light-map pass). GUI thread, with the view's context current.
#pragma once

#include "app/GLObject.h"
#include "scene3d/core/SObjectPart.h"

#include <QList>
#include <QPair>
#include <QVector>

#include <functional>

class CObjectLightMaps
{
public:
    static constexpr int kLightRecordCapacity = 819; // 65536 / 80: the lights uniform block
    static constexpr float kRadiusMeters = 50.0f;

    struct SParameters
    {
        int layers = 256; // slots of the array
        int size = 128;   // footprint texels
    };

    CObjectLightMaps();
    explicit CObjectLightMaps(const SParameters& parameters);
    ~CObjectLightMaps();
    CObjectLightMaps(const CObjectLightMaps&) = delete;
    CObjectLightMaps& operator=(const CObjectLightMaps&) = delete;

    // The target, its framebuffer, the array and the program in the current context; false (logged) when the
    // program does not link: no footprint is rendered then.
    bool initialize();
    void releaseGL();
    bool isReady() const { return m_program.isValid(); }

    int layers() const { return m_parameters.layers; }
    int levels() const { return m_levels; }
    GLuint array() const { return m_array; }
    GLuint target() const { return m_target; }

    // artificialLightIntensityFactor of the scene's settings.
    void setIntensityFactor(float factor) { m_intensityFactor = factor; }
    // Called once per light part before it is drawn (the caller binds the light table at uniform 8 beforehand and
    // makes the light's distribution texture resident here).
    void setLightPreparation(std::function<void(int lightIndex)> prepare) { m_prepare = std::move(prepare); }

    using PartsOf = std::function<QList<SObjectPart>(quint16 typeId)>;
    // Renders each requested footprint, (slot, type id) in order, into its slot. A slot at or beyond the array's
    // layers logs "!TOO many lightmaps" and ends the list. makeCurrent runs only when there is something to do.
    // Returns the footprints rendered.
    int updateLightMaps(const QVector<QPair<quint16, quint16>>& requests, const PartsOf& partsOf,
                        const std::function<void()>& makeCurrent = {});
    // The footprint of the light parts (kind 3) of a part list into the target, with its mipmaps. A light index
    // beyond the light records is refused (logged once per index).
    void renderLightMap(const QList<SObjectPart>& parts);

private:
    SParameters m_parameters;
    int m_levels = 0;
    float m_intensityFactor = 1.0f;
    GLProgram m_program;
    GLTexture m_target, m_array;
    GLFramebuffer m_framebuffer;
    GLVertexArray m_emptyLayout;
    std::function<void(int)> m_prepare;
    QVector<int> m_refusedLogged;
};

